// The maintenance commands: pack, rebuild-index, restructure, recover and count. Each runs the
// work through the database server as a background task (recover in the calling thread) and
// shows its progress on standard error when that is a terminal.
//
// Interrupt safety: a signal makes the command cancel the task and wait until the worker has
// rolled back and removed what it made; the exit code is then 128 + the signal. The server
// builds the new table beside the old one and swaps them by renaming only once it is complete,
// so a kill leaves the old table (and at worst a stray "_PACK"/"_REST" table beside it) or the
// finished one.
#include "tools/nx1tool/maintenance.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "infra/error_codes.h"
#include "infra/tick_count.h"
#include "platform/data/filter_expression.h"
#include "server/server_engine.h"
#include "server/server_objects.h"
#include "server/tasks/server_tasks.h"
#include "tools/nx1tool/command.h"

namespace nx1tool {

namespace {

using tessera::TnxAbstractCursor;
using tessera::TnxAbstractDatabase;
using tessera::TnxAbstractSession;
using tessera::TnxAbstractTaskInfo;
using tessera::TnxDataDictionary;
using tessera::TnxFieldType;
using tessera::TnxServerTaskInfo;
using tessera::TnxTaskStatus;

// Runs the maintenance work on one table through a server engine started inside this process. Each
// command calls OpenServer, starts its work and, where that is a background task, waits in
// WaitForTask, which draws the progress and turns an interrupt into a cancel. Failures travel as
// ToolError: Refused covers a start the server declines, RequireDone a task that ran and ended
// badly. The Run functions at the end declare options and argument counts and leave the parsing to
// RunCommand; restructure alone first takes its repeatable --map values out of the arguments.
constexpr int32_t kMaintenanceCacheMiB = 128;

// The server opened on a table's directory for writing.
struct Server {
  std::string path;   // as typed
  std::string table;  // the table's name (file name without ".nx1")
  // Owned here. The session and the database below are obtained through the engine and are not
  // freed by this code, so they may be used only while the engine lives.
  std::unique_ptr<tessera::TnxServerEngine> engine;
  TnxAbstractSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

// Prefers the database's own last message and falls back to the general text for `code` when there
// is no database or its message is empty.
std::string Message(TnxAbstractDatabase* database, int32_t code) {
  std::string message = database != nullptr ? database->LastErrorMessage() : std::string();
  return message.empty() ? tessera::nxErrorMessage(code) : message;
}

// Checks the file name first, then brings up engine, session and database in that order, since
// each is opened through the one before. Any failure throws, so a returned Server has all three
// set. A bad name, a missing file or a directory that cannot be opened gives kExitCannotOpen; a
// server that does not start gives kExitFailed.
std::unique_ptr<Server> OpenServer(const std::string& path, bool writing) {
  auto server = std::make_unique<Server>();
  server->path = path;
  const std::filesystem::path asPath(path);
  const std::string name = asPath.filename().string();
  // The suffix test is case-sensitive. A file called just ".nx1" is refused because its table name
  // would be empty, and the length test also keeps the subtraction from wrapping for shorter
  // names.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".nx1") != 0) {
    throw ToolError(kExitCannotOpen, path +
                                         ": table files are opened by names ending in \".nx1\"; "
                                         "copy or rename the file to such a name");
  }
  if (!std::filesystem::is_regular_file(asPath)) {
    throw ToolError(kExitCannotOpen, path + ": no such file");
  }
  // The server is given a directory and a bare table name: "data/dati.nx1" becomes table "dati" in
  // directory "data".
  server->table = name.substr(0, name.size() - 4);
  std::string directory = asPath.parent_path().string();
  // A bare file name has an empty parent path, so the current directory is named explicitly.
  if (directory.empty()) directory = ".";
  // Starting the engine reports failure by exception, while the session and database calls below
  // return a code. Both end as a ToolError.
  try {
    server->engine = std::make_unique<tessera::TnxServerEngine>(nullptr);
    server->engine->SetMaxRAM(kMaintenanceCacheMiB);
    server->engine->SetActive(true);
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitFailed, "nx1tool: the database server cannot start", e.Message());
  }
  if (int32_t code = server->engine->SessionOpen(server->session, "", 0, ""); code != 0) {
    throw ToolError(kExitFailed, "nx1tool: the database server cannot start",
                    tessera::nxErrorMessage(code));
  }
  // The directory is opened in shared mode. Only count passes false for `writing`; the other
  // commands change or create tables.
  if (int32_t code = server->session->DatabaseOpen(
          server->database, tessera::kNxDatabaseByPath, directory,
          writing ? tessera::nxomReadWrite : tessera::nxomReadOnly, tessera::nxsmShared, 0);
      code != 0) {
    // The session is asked because the call that failed was its own, and there is no opened
    // database yet whose message could be read.
    std::string message = server->session->LastErrorMessage();
    if (message.empty()) message = tessera::nxErrorMessage(code);
    throw ToolError(kExitCannotOpen, path + ": its directory cannot be opened", message);
  }
  return server;
}

// The ToolError for a refused start of a task.
[[noreturn]] void Refused(const Server& server, const std::string& what, int32_t code) {
  const std::string message = Message(server.database, code);
  // Sorted by what the user can do about it: a table in use or a missing table counts as a file
  // that cannot be opened, and any other code as a refusal of the operation itself. `what`
  // completes the words "cannot be", as in "packed".
  if (code == tessera::nxe_NoExclusiveAccess || code == tessera::nxe_FileInUse) {
    throw ToolError(kExitCannotOpen,
                    server.path + ": in use by another program; close it there and try again",
                    message);
  }
  if (code == tessera::nxe_NoSuchTable) {
    throw ToolError(kExitCannotOpen, server.path + ": cannot be opened", message);
  }
  throw ToolError(kExitFailed, server.path + ": cannot be " + what, message);
}

// Gives m:ss, and h:mm:ss from one hour on: 75 becomes "1:15" and 3725 becomes "1:02:05".
std::string Clock(uint32_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", seconds / 60, seconds % 60);
  }
  return text;
}

// The progress line: bar, percentage, records done and total, rate, time left.
std::string ProgressLine(const TnxTaskStatus& s, uint32_t nowTick) {
  // The unsigned difference stays right even if the tick counter wraps between the two readings.
  const uint32_t elapsed = nowTick - s.startTick;
  // Ticks are milliseconds, so 5000 records in 2000 ticks make 2500 per second. The test avoids a
  // division by zero when the first look falls in the same tick as the start.
  const double rate = elapsed > 0 ? s.done * 1000.0 / elapsed : 0.0;
  constexpr int kWidth = 30;
  // Rounded down to whole cells: 50 percent fills 15 of 30 and 99 percent fills 29. The percentage
  // must lie between 0 and 100, because both string lengths below are derived from it.
  const int filled = s.percentage * kWidth / 100;
  std::string line = "\r[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
  char text[160];
  std::snprintf(text, sizeof text, "%3u%%  %u/%u records  %.0f/s", s.percentage, s.done, s.total,
                rate);
  line += text;
  // The time left assumes that the rate so far holds: 2500 records to go at 500 per second show
  // "0:05". The tests avoid a division by zero and keep the unsigned difference from wrapping.
  if (rate > 0 && s.total > s.done) {
    line += "  " + Clock(static_cast<uint32_t>((s.total - s.done) / rate)) + " left";
  }
  // Erases the rest of the row. The line begins with a carriage return and is drawn over the
  // previous one, which may have been longer.
  line += "\x1b[K";
  return line;
}

// Waits for `task`, drawing its progress at most ten times a second when standard error is a
// terminal and `quiet` is off. A signal cancels the task; the worker is waited for and the
// interrupt raised. Returns the final status.
int32_t WaitForTask(TnxServerTaskInfo& info, bool quiet) {
  const bool draw = !quiet && isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  for (;;) {
    bool finished = false;
    TnxTaskStatus status;
    info.GetStatus(finished, status);
    if (draw) {
      const std::string line = ProgressLine(status, static_cast<uint32_t>(tessera::nxTickCount()));
      std::fputs(line.c_str(), stderr);
      drawn = true;
    }
    if (!info.Running()) {
      // Ends the progress row so that later output starts on a line of its own; without a bar
      // there is nothing to end.
      if (drawn) std::fputs("\n", stderr);
      return status.status;
    }
    // The interrupt arrives as a ToolError. It is caught only so that the task can be cancelled
    // and waited for, and is then rethrown unchanged with the exit code it carries.
    try {
      ThrowIfInterrupted();
    } catch (const ToolError&) {
      // Cancel only asks the worker to stop. Leaving before it has stopped would free the task,
      // and then the server, while the worker is still rolling back.
      info.Cancel();
      while (info.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (drawn) std::fputs("\n", stderr);
      throw;
    }
    // Sets the redraw rate, and is also about how long a signal or the end of the task can go
    // unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// As above, and frees the task.
int32_t WaitForTask(TnxAbstractTaskInfo* owned, bool quiet) {
  // Ownership is taken before the wait, so the task is also freed when an interrupt throws.
  std::unique_ptr<TnxAbstractTaskInfo> task(owned);
  // The cast relies on the task coming from the server's own database. The pointer is
  // dereferenced, so call this only after a start that succeeded.
  return WaitForTask(*static_cast<TnxServerTaskInfo*>(owned), quiet);
}

// Ends with the task's failure as a ToolError.
void RequireDone(const Server& server, const std::string& what, int32_t status) {
  // Zero is success. `what` is a noun here, as in "packing", since it stands before "failed".
  if (status == 0) return;
  throw ToolError(kExitFailed, server.path + ": " + what + " failed; the table is as it was",
                  tessera::nxErrorMessage(status));
}

// Used for the summaries. It opens a short-lived read-only cursor and asks for the fast count,
// where Count below asks for the exact one. `table` need not be the table the server was opened
// for: Recover passes the names of its two result tables.
uint32_t CountRecords(Server& server, const std::string& table) {
  TnxAbstractCursor* cursor = nullptr;
  if (int32_t code = server.database->CursorOpen(cursor, table, nullptr, 0, tessera::nxsmShared,
                                                 tessera::nxomReadOnly);
      code != 0) {
    Refused(server, "read", code);
  }
  uint32_t count = 0;
  cursor->GetRecordCountEx(tessera::nxrcFast, count);
  delete cursor;
  return count;
}

// TablePack only starts the work: a refused start goes to Refused, a failure while running to
// RequireDone. The count afterwards opens the table that now bears the name, and it is made even
// with --quiet, so a table that cannot be opened after packing still ends in an error.
int Pack(const Arguments& args) {
  auto server = OpenServer(args.positional[0], true);
  TnxAbstractTaskInfo* task = nullptr;
  if (int32_t code = server->database->TablePack(server->table, task); code != 0) {
    Refused(*server, "packed", code);
  }
  RequireDone(*server, "packing", WaitForTask(task, args.Has("--quiet")));
  const uint32_t count = CountRecords(*server, server->table);
  if (!args.Has("--quiet")) std::printf("%s: packed, %u records\n", server->path.c_str(), count);
  return kExitDone;
}

// Rebuilds the chosen indexes one after the other, each as a task of its own. The first failure or
// interrupt ends the loop, and the remaining indexes are not started.
int RebuildIndex(const Arguments& args) {
  auto server = OpenServer(args.positional[0], true);
  // Gives the number of indexes when none was named, and the index names for the summary lines.
  TnxDataDictionary dictionary;
  if (int32_t code = server->database->TableGetDictionary(server->table, dictionary); code != 0) {
    Refused(*server, "read", code);
  }
  std::vector<std::pair<std::string, int32_t>> targets;  // name or number
  if (args.positional.size() > 1) {
    const std::string& index = args.positional[1];
    // An argument made only of digits is a number, anything else a name: "2" selects index 2,
    // while "2a" is looked up as a name. An index whose name is all digits can thus be reached
    // only by its number.
    const bool number =
        !index.empty() && index.find_first_not_of("0123456789") == std::string::npos;
    // One half of each pair is a filler: a number comes with an empty name, and a name comes with
    // 0. The error message below tells the two apart by whether the name is empty.
    targets.emplace_back(number ? "" : index, number ? std::stoi(index) : 0);
  } else {
    for (int32_t i = 0; i < dictionary.IndexCount(); ++i) targets.emplace_back("", i);
  }
  for (const auto& [name, number] : targets) {
    TnxAbstractTaskInfo* task = nullptr;
    if (int32_t code = server->database->TableRebuildIndex(server->table, name, task, number);
        code != 0) {
      // An unknown index gets a message of its own that points to nx1tool dict. Other codes go on
      // to Refused, which does not return.
      if (code == tessera::nxe_NoSuchIndex) {
        throw ToolError(kExitFailed,
                        server->path + ": has no index \"" +
                            (name.empty() ? std::to_string(number) : name) +
                            "\" (nx1tool dict lists its indexes)",
                        Message(server->database, code));
      }
      Refused(*server, "reindexed", code);
    }
    // Read before the wait, because WaitForTask frees the task. The task knows the number even
    // when the index was given by name, and the messages and the descriptor lookup need it.
    const int32_t index = static_cast<tessera::TnxServerRebuildIndexTaskInfo*>(task)->IndexNumber();
    RequireDone(*server, "rebuilding index " + std::to_string(index),
                WaitForTask(task, args.Has("--quiet")));
    if (!args.Has("--quiet")) {
      std::printf("%s: index %d \"%s\" rebuilt\n", server->path.c_str(), index,
                  Utf8(dictionary.IndexDescriptor(index)->Name()).c_str());
    }
  }
  return kExitDone;
}

// A dictionary in the form "nx1tool dict --json" prints: files and engines are the defaults,
// the fields and the composite-key indexes are taken (the sequential access index is made by
// the dictionary itself).
std::unique_ptr<TnxDataDictionary> DictionaryFromJson(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ToolError(kExitCannotOpen, file + ": cannot be read");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    throw ToolError(kExitFailed, file + ": not a dictionary in JSON (see nx1tool dict --json)",
                    e.what());
  }
  auto d = std::make_unique<TnxDataDictionary>();
  // at() throws when a required key is missing, and value() supplies the default for an optional
  // one. The handlers below go from special to general: a ToolError raised here passes unchanged,
  // an engine exception means an invalid dictionary, and anything else is JSON of the wrong shape.
  try {
    if (!j.contains("fields") || !j["fields"].is_array()) {
      throw ToolError(kExitFailed, file +
                                       ": \"fields\" is missing; write the dictionary in the "
                                       "form nx1tool dict --json prints");
    }
    // Fields go in before the indexes, because a key field may look up its field by name in the
    // dictionary being built.
    for (const auto& f : j["fields"]) {
      const std::string typeName = f.at("type").get<std::string>();
      const auto type = tessera::FieldTypeFromName(typeName);
      if (!type) {
        throw ToolError(kExitFailed, file + ": field \"" + f.at("name").get<std::string>() +
                                         "\" has the unknown type \"" + typeName + "\"");
      }
      // Name and type are required; a field without the other keys gets an empty description, 0
      // units, 0 decimals and is not required.
      d->AddField(f.at("name").get<std::string>(), f.value("description", std::string()), *type,
                  f.value("units", 0), f.value("decimals", 0), f.value("required", false));
    }
    // The list may be absent, which reads as an empty array, so a dictionary of fields alone is
    // accepted.
    for (const auto& x : j.value("indexes", nlohmann::json::array())) {
      const auto& key = x.at("key");
      // A key that states no class counts as not composite and is skipped as well.
      if (key.value("class", std::string()) != "TnxCompKeyDescriptor") continue;
      auto* index = d->AddIndex(x.at("name").get<std::string>(), x.value("file", 0),
                                "TnxIndexDescriptor", "TnxCompKeyDescriptor",
                                x.value("description", std::string()), x.value("allow_dups", true));
      // Holds because AddIndex was just asked for this key class by name.
      auto* comp = static_cast<tessera::TnxCompKeyDescriptor*>(index->KeyDescriptor());
      for (const auto& kf : key.at("fields")) {
        // The name wins over the number when both are given, so moving fields around in an edited
        // file does not point a key at the wrong field.
        const int32_t number = kf.contains("name") ? d->FieldByName(kf["name"].get<std::string>())
                                                   : kf.at("field").get<int32_t>();
        auto* field =
            comp->AddKeyField(number, kf.value("class", std::string("TnxKeyFieldDescriptor")));
        field->SetAscending(kf.value("ascending", true));
        // Only text key fields have this setting. For other classes the cast gives null and
        // "ignore_case" is passed over.
        if (auto* text = dynamic_cast<tessera::TnxTextKeyFieldDescriptor*>(field)) {
          text->SetIgnoreCase(kf.value("ignore_case", false));
        }
      }
    }
    // Comes last, once all fields and indexes are in.
    d->Prepare();
  } catch (const ToolError&) {
    throw;
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitFailed, file + ": not a valid dictionary", e.Message());
  } catch (const std::exception& e) {
    throw ToolError(kExitFailed, file + ": not a dictionary in JSON (see nx1tool dict --json)",
                    e.what());
  }
  return d;
}

// RunRestructureCommand clears and fills this list and Restructure reads it, since the callback
// receives only the parsed Arguments.
std::vector<std::string> mapEntries;  // the --map values, in order (collected before parsing)

// Builds the new dictionary, works out the field map and runs the restructure as a task. The map
// is a list of NEW=OLD texts: first NAME=NAME for the fields carried over unchanged, then the
// --map entries as given.
int Restructure(const Arguments& args) {
  auto server = OpenServer(args.positional[0], true);
  auto target = DictionaryFromJson(args.positional[1]);
  TnxDataDictionary source;
  if (int32_t code = server->database->TableGetDictionary(server->table, source); code != 0) {
    Refused(*server, "read", code);
  }
  // Fields of the same name are carried unless a --map names their target.
  std::vector<std::string> map;
  // All entries are checked before one is used, because the loop below cuts them at the equals
  // sign.
  for (const std::string& entry : mapEntries) {
    if (entry.find('=') == std::string::npos) {
      throw ToolError(kExitUsage,
                      "nx1tool restructure: --map needs NEW=OLD, not \"" + entry + "\"");
    }
  }
  // With Code and Name in the old table, Code and Title in the new one and --map Title=Name, this
  // loop adds "Code=Code", and the entry itself is appended after it.
  for (int32_t t = 0; t < target->FieldCount(); ++t) {
    const std::string& name = target->FieldDescriptor(t)->Name();
    bool mapped = false;
    for (const std::string& entry : mapEntries) {
      // Takes the part before the first equals sign and ignores case, so --map title=Name also
      // covers the field Title.
      if (strcasecmp(entry.substr(0, entry.find('=')).c_str(), name.c_str()) == 0) mapped = true;
    }
    // A negative number means the old table has no such field. A new field that is neither mapped
    // nor found there gets no entry.
    if (!mapped && source.FieldByName(name) >= 0) map.push_back(name + "=" + name);
  }
  map.insert(map.end(), mapEntries.begin(), mapEntries.end());
  // The mapped restructure is called on the server's own database class. The cast holds because
  // OpenServer got the database from a TnxServerEngine.
  auto* database = static_cast<tessera::TnxServerDatabase*>(server->database);
  TnxAbstractTaskInfo* task = nullptr;
  if (int32_t code = database->TableRestructureMapped(server->table, *target, map, task);
      code != 0) {
    // These codes concern the field map, which the user can correct, so they are told apart before
    // the general Refused.
    if (code == tessera::nxe_InvalidFieldName || code == tessera::nxe_InvalidFieldTransformation) {
      throw ToolError(kExitFailed,
                      server->path + ": the field map cannot be used; the table is as it was",
                      Message(server->database, code));
    }
    Refused(*server, "restructured", code);
  }
  RequireDone(*server, "restructuring", WaitForTask(task, args.Has("--quiet")));
  const uint32_t count = CountRecords(*server, server->table);
  if (!args.Has("--quiet")) {
    std::printf("%s: restructured, %u records\n", server->path.c_str(), count);
  }
  return kExitDone;
}

// There is no task to wait for and no progress bar, because the work is done when TableRecover
// returns. The counts are then read from the two result tables, found by their suffixes in the
// same directory.
int Recover(const Arguments& args) {
  auto server = OpenServer(args.positional[0], true);
  if (int32_t code = server->database->TableRecover(server->table); code != 0) {
    Refused(*server, "recovered", code);
  }
  const uint32_t recovered = CountRecords(*server, server->table + "_Recovered");
  const uint32_t failed = CountRecords(*server, server->table + "_Failed");
  const std::string directory = std::filesystem::path(server->path).parent_path().string();
  // Keeps the directory as the user typed it, so the printed names can be used directly:
  // "data/dati.nx1" gives "data/", and a bare file name gives no prefix.
  const std::string prefix = directory.empty() ? "" : directory + "/";
  std::printf("%s: %u records to %s%s_Recovered.nx1, %u to %s%s_Failed.nx1\n", server->path.c_str(),
              recovered, prefix.c_str(), server->table.c_str(), failed, prefix.c_str(),
              server->table.c_str());
  return kExitDone;
}

// The platform field type a filter compares a field as.
platform::TFieldType FilterType(TnxFieldType type) {
  using F = platform::TFieldType;
  // Several engine types share one platform type, the smaller integers being widened. A type with
  // no counterpart gives ftUnknown, and Count then leaves that field out of those a filter can
  // name.
  switch (type) {
    case TnxFieldType::nxtBoolean:
      return F::ftBoolean;
    case TnxFieldType::nxtChar:
    case TnxFieldType::nxtShortString:
    case TnxFieldType::nxtNullString:
      return F::ftString;
    case TnxFieldType::nxtWideChar:
    case TnxFieldType::nxtWideString:
      return F::ftWideString;
    case TnxFieldType::nxtByte:
    case TnxFieldType::nxtWord16:
      return F::ftWord;
    case TnxFieldType::nxtInt8:
    case TnxFieldType::nxtInt16:
      return F::ftSmallint;
    case TnxFieldType::nxtInt32:
      return F::ftInteger;
    // Goes to the 64-bit type because values from 2147483648 up do not fit a signed 32-bit
    // integer.
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtRecRev:
    case TnxFieldType::nxtInt64:
      return F::ftLargeint;
    case TnxFieldType::nxtAutoInc:
      return F::ftAutoInc;
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtExtended:
      return F::ftFloat;
    case TnxFieldType::nxtCurrency:
      return F::ftCurrency;
    case TnxFieldType::nxtDate:
      return F::ftDate;
    case TnxFieldType::nxtTime:
      return F::ftTime;
    case TnxFieldType::nxtDateTime:
    case TnxFieldType::nxtInterval:
      return F::ftDateTime;
    default:
      return F::ftUnknown;
  }
}

// Counts through a cursor, with the filter attached first if there is one. Only the number goes to
// standard output and the progress goes to standard error, so the result can be piped.
int Count(const Arguments& args) {
  auto server = OpenServer(args.positional[0], false);
  TnxAbstractCursor* cursor = nullptr;
  if (int32_t code = server->database->CursorOpen(cursor, server->table, nullptr, 0,
                                                  tessera::nxsmShared, tessera::nxomReadOnly);
      code != 0) {
    Refused(*server, "read", code);
  }
  if (args.Has("--filter")) {
    std::vector<platform::TFilterField> fields;
    const TnxDataDictionary& d = cursor->GetDictionary();
    for (int32_t i = 0; i < d.FieldCount(); ++i) {
      const platform::TFieldType type = FilterType(d.FieldDescriptor(i)->FieldType());
      if (type != platform::TFieldType::ftUnknown) {
        // Field numbers in a filter start at 1 and follow the dictionary, gaps included: if the
        // first field has no platform type, the list begins with number 2.
        fields.push_back({d.FieldDescriptor(i)->Name(), static_cast<uint16_t>(i + 1), type});
      }
    }
    std::vector<uint8_t> tree;
    // Parsing turns the text into a byte tree, which the cursor may still refuse below. Both count
    // as a mistake in the command line, hence the usage status.
    try {
      tree = platform::ParseFilterExpression(args.Value("--filter"), fields);
    } catch (const std::exception& e) {
      throw ToolError(kExitUsage, "nx1tool count: the filter cannot be read", e.what());
    }
    tessera::TnxFilterHandle handle = nullptr;
    if (int32_t code = cursor->AddSimpleExpressionFilter(tree, handle); code != 0) {
      throw ToolError(kExitUsage, "nx1tool count: the filter cannot be used",
                      cursor->LastErrorMessage());
    }
    // Activated before the count is started, so that the task counts only the records the filter
    // accepts.
    cursor->FilterActivate(handle);
  }
  TnxAbstractTaskInfo* task = nullptr;
  if (int32_t code = cursor->GetRecordCountTask(tessera::nxrcExact, task); code != 0) {
    throw ToolError(kExitFailed, server->path + ": the records cannot be counted",
                    cursor->LastErrorMessage());
  }
  // A count that scans (a filter) runs as a task of its own with a progress bar; one the
  // table answers at once comes back finished.
  std::unique_ptr<TnxAbstractTaskInfo> owned(task);
  // This form of the wait does not free the task, because its result is read afterwards; `owned`
  // does that on return, before the server goes. The false leaves the bar on, as count has no
  // --quiet.
  const int32_t status = WaitForTask(*static_cast<TnxServerTaskInfo*>(task), false);
  if (status != 0) {
    throw ToolError(kExitFailed, server->path + ": the records cannot be counted",
                    tessera::nxErrorMessage(status));
  }
  std::printf("%lld\n", static_cast<long long>(task->ResultValue()));
  return kExitDone;
}

constexpr std::string_view kPackHelp =
    "usage: nx1tool pack [--quiet] TABLE.nx1\n"
    "\n"
    "Copies the records of TABLE.nx1 into a fresh table that then replaces it, leaving out the\n"
    "space of deleted records. Interrupting it leaves the table as it was.\n"
    "  --quiet   no progress bar and no summary\n";
constexpr std::string_view kRebuildHelp =
    "usage: nx1tool rebuild-index [--quiet] TABLE.nx1 [INDEX]\n"
    "\n"
    "Empties the index INDEX (a name or a number; every index when none is given) and enters\n"
    "the key of every stored record again. Interrupting it leaves the index as it was.\n"
    "  --quiet   no progress bar and no summary\n";
constexpr std::string_view kRestructureHelp =
    "usage: nx1tool restructure [--quiet] TABLE.nx1 NEWDICT.json [--map NEW=OLD]...\n"
    "\n"
    "Copies the records of TABLE.nx1 into a table with the dictionary NEWDICT.json (in the form\n"
    "nx1tool dict --json prints), converting each value; the new table then replaces the old\n"
    "one. Fields of the same name are carried; --map NEW=OLD fills field NEW from field OLD.\n"
    "A value that cannot be converted ends the command and leaves the table as it was.\n"
    "  --quiet   no progress bar and no summary\n";
constexpr std::string_view kRecoverHelp =
    "usage: nx1tool recover TABLE.nx1\n"
    "\n"
    "Reads every record TABLE.nx1 still holds, whatever its indexes say, into\n"
    "TABLE_Recovered.nx1 beside it, and those that cannot be stored there into\n"
    "TABLE_Failed.nx1; prints how many records went where. TABLE.nx1 is not changed.\n";
constexpr std::string_view kCountHelp =
    "usage: nx1tool count TABLE.nx1 [--filter EXPR]\n"
    "\n"
    "Prints the number of records, or of those the filter EXPR accepts (a data-set filter:\n"
    "Name = 'Rossi' and Code > 3).\n";

}  // namespace

// Pack reads the first positional argument without a test, so it relies on the default argument
// counts of CommandDef.
int RunPackCommand(int argc, char** argv) {
  const CommandDef def{.name = "pack", .help = kPackHelp, .options = {{"--quiet"}}};
  return RunCommand(def, argc, argv, Pack);
}

// The index is optional, which is why RebuildIndex tests the number of arguments before it reads
// the second.
int RunRebuildIndexCommand(int argc, char** argv) {
  const CommandDef def{.name = "rebuild-index",
                       .help = kRebuildHelp,
                       .options = {{"--quiet"}},
                       .minPositional = 1,
                       .maxPositional = 2};
  return RunCommand(def, argc, argv, RebuildIndex);
}

int RunRestructureCommand(int argc, char** argv) {
  // --map may be given many times: its values are taken out before the common parser runs.
  std::vector<char*> rest;
  // The list outlives a call, so entries from an earlier one are dropped first.
  mapEntries.clear();
  bool ended = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    // After "--" the words are left alone, so a later "--map" is an ordinary argument. The "--"
    // itself is passed on, because the common parser has to see it too.
    if (!ended && word == "--") ended = true;
    // A --map at the very end has no value to take. It stays in `rest` for the common parser,
    // which is why the option is still declared below.
    if (!ended && word == "--map" && i + 1 < argc) {
      mapEntries.emplace_back(argv[++i]);
    } else if (!ended && word.starts_with("--map=")) {
      // Drops the six characters of "--map=", so "--map=Title=Name" stores "Title=Name".
      mapEntries.emplace_back(word.substr(6));
    } else {
      rest.push_back(argv[i]);
    }
  }
  const CommandDef def{.name = "restructure",
                       .help = kRestructureHelp,
                       .options = {{"--quiet"}, {"--map", true}},
                       .minPositional = 2,
                       .maxPositional = 2};
  // `rest` holds the original argument pointers, not copies of the words, and lives until
  // RunCommand returns.
  return RunCommand(def, static_cast<int>(rest.size()), rest.data(), Restructure);
}

int RunRecoverCommand(int argc, char** argv) {
  const CommandDef def{.name = "recover", .help = kRecoverHelp};
  return RunCommand(def, argc, argv, Recover);
}

int RunCountCommand(int argc, char** argv) {
  // The filter text is the option's value, and Count asks Has first to tell a plain count from a
  // filtered one.
  const CommandDef def{.name = "count", .help = kCountHelp, .options = {{"--filter", true}}};
  return RunCommand(def, argc, argv, Count);
}

}  // namespace nx1tool
