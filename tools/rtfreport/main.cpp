// rtfreport: fills an RTF template with report variables and data sets read from JSON files.
//
// Exit status: 0 the report was written; 1 the template or the data were refused (the message
// names the file, and the record and field); 2 the command line is wrong (the usage follows);
// 3 a file cannot be opened, or the output cannot be written; 130 interrupted. Messages go to
// standard error, one line, the file first. Texts on the command line and in the JSON files are
// UTF-8; file names are printed as they were given.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/time/date_time.h"
#include "platform/data/db_error.h"
#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/run/file_stream.h"
#include "report/run/rtf_report.h"
#include "tools/rtfreport/json_dataset.h"
#include "tools/rtfreport/table_dataset.h"

namespace {

// Shared by two paths: --help prints it to standard output ahead of kHelp, and main prints it to
// standard error after a UsageError message. An option added to the parsing loop in Main needs an
// entry here too.
constexpr const char* kUsage =
    "usage: rtfreport [--data NAME=FILE.json]... [--var NAME[:TYPE]=VALUE]...\n"
    "                 [--options [+]eoA,eoB] [--true TEXT] [--false TEXT] [--lang N]\n"
    "                 [--charset N] [--locale NAME] [--open] [--warn-missing] [--]\n"
    "                 TEMPLATE OUT\n"
    "       rtfreport -h | --help | --version\n";

// Starts with an empty line because it is printed directly after kUsage. Its option list, defaults
// and exit statuses are plain text, so they have to be kept in step with Main by hand.
constexpr const char* kHelp =
    "\n"
    "Fills the RTF template TEMPLATE and writes the report to OUT (\"-\": standard output).\n"
    "OUT is never the template.\n"
    "\n"
    "  --data NAME=FILE.json  a data set named NAME, from a JSON array of records (as\n"
    "                    nx1tool export --json writes it) or an object {\"fields\": [...],\n"
    "                    \"records\": [...]} (as nx1tool export --json --with-fields writes it);\n"
    "                    tags name it NAME or by its letter: A the first, B the second, ...\n"
    "                    (a one-letter NAME must be its own letter)\n"
    "  --data NAME=FILE.nx1[:TABLE]  the report table in FILE.nx1, read-only and shared\n"
    "                    (TABLE: the table's name when the file is named otherwise, as \"dati\"\n"
    "                    in a saved report)\n"
    "  --var NAME=VALUE  a string variable; NAME:integer=5, NAME:float=2.5,\n"
    "                    NAME:boolean=true, NAME:date=2026-12-22 give typed ones\n"
    "  --options LIST    the generator's options, replacing the default set\n"
    "                    (eoGraphicsBinary,eoDotAsColon); +LIST adds to the default set.\n"
    "                    Options: eoGraphicsWmfCompatible, eoGraphicsBinary,\n"
    "                    eoClearMissedFields, eoDotAsColon, eoNumericFormatClearZero\n"
    "  --true TEXT, --false TEXT  the texts of true and false (Default: True, False)\n"
    "  --lang N          the language number written before every value (Default: 0)\n"
    "  --charset N       the character set of every font (Default: 0, ANSI, as LibreOffice\n"
    "                    on Linux needs it; 1 is the report component's own default)\n"
    "  --locale NAME     number and date formats of the locale NAME (Default: the C locale)\n"
    "  --open            open the report with the desktop's program for it\n"
    "  --warn-missing    list every tag that named no field, variable or function (written\n"
    "                    back as it stands) on standard error\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status: 0 written; 1 template or data refused; 2 wrong command line; 3 a file cannot\n"
    "be opened or the output cannot be written; 130 interrupted.\n";

// Exit statuses.
constexpr int kDone = 0;
// Also the status for a std::exception that no more specific handler in main() catches.
constexpr int kRefused = 1;
constexpr int kUsageError = 2;
constexpr int kCannotOpen = 3;
constexpr int kInterrupted = 130;

// A wrong command line.
struct UsageError {
  // Printed after "rtfreport: " and followed by kUsage. The type has no std::exception base, so
  // main() needs a handler of its own for it.
  std::string message;
};

// A file that cannot be opened or written: the message starts with its name.
struct FileError {
  // Printed without any prefix, so the code that throws it has to put the file name in front. Like
  // UsageError it has no std::exception base and passes by handlers for that type.
  std::string message;
};

// Matches the whole name with its exact case. On false, *out is left unset, so the caller must not
// read it.
bool ParseOption(const std::string& name, rg::TRgRTFOption* out) {
  // The accepted names are the ones in this table; an option missing here is refused by
  // ParseOptions as unknown.
  static const std::pair<const char*, rg::TRgRTFOption> kNames[] = {
      {"eoGraphicsWmfCompatible", rg::TRgRTFOption::eoGraphicsWmfCompatible},
      {"eoGraphicsBinary", rg::TRgRTFOption::eoGraphicsBinary},
      {"eoClearMissedFields", rg::TRgRTFOption::eoClearMissedFields},
      {"eoDotAsColon", rg::TRgRTFOption::eoDotAsColon},
      {"eoNumericFormatClearZero", rg::TRgRTFOption::eoNumericFormatClearZero},
  };
  for (const auto& [text, option] : kNames) {
    if (name == text) {
      *out = option;
      return true;
    }
  }
  return false;
}

// "--options": a list replaces the default set; "+list" adds to it.
rg::TRgRTFOptions ParseOptions(const std::string& value) {
  // For "+eoDotAsColon" the set starts as the default one, the "+" is cut off and eoDotAsColon is
  // included. Without "+" the set starts as constructed, before any default is applied.
  std::string list = value;
  rg::TRgRTFOptions options;
  if (!list.empty() && list.front() == '+') {
    options = rg::TRgRTFOptions::Default();
    list.erase(0, 1);
  }
  std::size_t from = 0;
  // The bound is <= so that the part after the last comma is also visited, even when empty. With
  // no comma left, comma becomes list.size() and from ends one past it, which stops the loop.
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(from, comma - from);
    rg::TRgRTFOption option;
    // Empty parts are skipped, so "eoDotAsColon,,eoGraphicsBinary" and a trailing comma are
    // accepted.
    if (!name.empty()) {
      if (!ParseOption(name, &option)) throw UsageError{"unknown option " + name};
      options.Include(option);
    }
    from = comma + 1;
  }
  return options;
}

// Returns a value from 0 to max, which lets callers cast it to a narrower type. For --lang,
// "70000" parses but exceeds 65535 and is refused.
long ParseNumber(const std::string& text, const char* what, long max) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this one.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol then returns 0 with end on the terminating zero,
  // which looks like a complete number.
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > max) {
    throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(max)};
  }
  return v;
}

// Names and texts are handed to the report in Windows-1252, so a character without a place there
// is refused instead of replaced. The message quotes the original UTF-8 text, with `what` telling
// which argument it was.
std::string Cp1252Argument(const std::string& text, const std::string& what) {
  std::string out;
  platform::Cp1252Failure failure;
  if (!platform::TryUtf8ToCp1252(text, &out, &failure)) {
    throw UsageError{what + " \"" + text + "\" has a character not in Windows-1252"};
  }
  return out;
}

// Whether `name` can be written in a tag: a letter, "_" or a byte from 192 up, then letters,
// digits, "_" and bytes from 192 up.
bool IsTagName(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 192 up would be negative and fail the
    // >= 192 test.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 192;
    // A digit is accepted from the second byte on: "a1" passes and "1a" does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Expects Windows-1252 input. Used where case must not matter: for comparing data set names and
// for the words true and false.
std::string Upper(const std::string& s) { return platform::Cp1252UpperCase(s); }

// One "--var": NAME[:TYPE]=VALUE, stored as the variable list keeps its type.
struct Variable {
  std::string name;   // Windows-1252
  // Kept as typed by ParseVariable; an unknown type is refused later, in AddVariable.
  std::string type;   // string, integer, float, boolean, date
  // Stays unconverted because its treatment depends on the type: a string is converted to
  // Windows-1252, the other types are parsed.
  std::string value;  // UTF-8, as given
};

// Splits at the first "=" and looks for ":" only in the part before it, so a value may hold both
// characters. "note:string=a:b=c" gives the name "note", the type "string" and the value "a:b=c".
Variable ParseVariable(const std::string& v) {
  const std::size_t eq = v.find('=');
  if (eq == 0 || eq == std::string::npos) throw UsageError{"--var needs NAME=VALUE"};
  Variable var;
  std::string name = v.substr(0, eq);
  var.value = v.substr(eq + 1);
  var.type = "string";
  const std::size_t colon = name.find(':');
  if (colon != std::string::npos) {
    var.type = name.substr(colon + 1);
    name.erase(colon);
  }
  var.name = Cp1252Argument(name, "variable name");
  // Also catches the empty name of ":integer=5", which the test on "=" lets through. Since "=" is
  // not a tag character, the name cannot disturb the NAME=text entry that AddVariable builds.
  if (!IsTagName(var.name)) {
    throw UsageError{"--var " + name +
                     ": a variable name is letters, digits and \"_\", "
                     "starting with a letter or \"_\""};
  }
  return var;
}

// The stored text of `var` by its type (as the variable list keeps it).
void AddVariable(rg::TRgRTF& report, const Variable& var) {
  const std::string where = "--var " + platform::Cp1252ToUtf8(var.name) + ":" + var.type;
  // Throws on each call, so the code after a bad(...) line can rely on the value having been
  // accepted.
  auto bad = [&](const char* expected) {
    throw UsageError{where + "=" + var.value + ": " + expected + " is expected"};
  };
  std::string stored;
  rg::TRgValueType type = rg::TRgValueType::vtString;
  if (var.type == "string") {
    stored = Cp1252Argument(var.value, "--var " + platform::Cp1252ToUtf8(var.name));
  } else if (var.type == "integer" || var.type == "float") {
    char* end = nullptr;
    // Cleared because strtoll and strtod report a range error only through errno and leave an
    // earlier value in place.
    errno = 0;
    if (var.type == "integer") {
      const long long n = std::strtoll(var.value.c_str(), &end, 10);
      if (var.value.empty() || *end != '\0' || errno != 0) bad("an integer");
      // The number is written anew instead of copying the argument, so "+007" is stored as "7".
      stored = std::to_string(n);
    } else {
      const double d = std::strtod(var.value.c_str(), &end);  // the C locale: "." decimals
      if (var.value.empty() || *end != '\0' || errno != 0) bad("a number with \".\" decimals");
      stored = rg::NumberToStoredText(d);
    }
    type = rg::TRgValueType::vtNumber;
  } else if (var.type == "boolean") {
    const std::string v = Upper(var.value);
    bool value = false;
    if (v == "TRUE" || v == "1") {
      value = true;
    } else if (v != "FALSE" && v != "0") {
      bad("true or false");
    }
    // A temporary variable list carries the report's two texts so that BooleanText picks the
    // wording. With --true Yes, the argument "1" is therefore stored by way of "Yes".
    rg::TRgVariables texts;
    texts.trueValue = report.TrueValue();
    texts.falseValue = report.FalseValue();
    stored = texts.BooleanText(value);
    type = rg::TRgValueType::vtBoolean;
  } else if (var.type == "date") {
    const std::string& s = var.value;
    int y = 0, m = 0, d = 0;
    char tail = 0;
    platform::TDateTime when = 0;
    // The %c catches leftover text: exactly 3 conversions means that nothing follows the day.
    // "2026-1-022" also has 10 characters, but the day takes "02", tail takes "2", and the result
    // of 4 is refused. TryEncodeDate then rejects dates that do not exist.
    if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
        !platform::TryEncodeDate(y, m, d, &when)) {
      bad("a date YYYY-MM-DD");
    }
    stored = rg::DateToStoredText(when);
    type = rg::TRgValueType::vtDateTime;
  } else {
    throw UsageError{where + ": the type is one of string, integer, float, boolean, date"};
  }
  // The entry is one string, NAME=text, with the value type passed beside it.
  report.VarList().Add(var.name + "=" + stored, type);
}

// Checks that `path` can be opened for reading; a FileError names it otherwise.
void CheckReadable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw FileError{
        path + (errno == ENOENT ? ": no such file" : ": " + std::string(std::strerror(errno)))};
  }
  // Tested separately because open() with O_RDONLY succeeds on a directory.
  if (S_ISDIR(st.st_mode)) throw FileError{path + ": is a directory"};
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. The
  // descriptor serves as a probe and is closed at once.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileError{path + ": cannot be opened: " + std::strerror(errno)};
  close(fd);
}

// Whether the output `out` would be the template `in` (after resolving links and "..").
bool SameFile(const std::string& in, const std::string& out) {
  std::error_code ec;
  // equivalent() compares the files themselves, so it also recognises hard links and symbolic
  // links. It cannot answer when OUT does not exist yet; the path comparison below covers that
  // case.
  if (std::filesystem::equivalent(in, out, ec)) return true;
  const auto a = std::filesystem::weakly_canonical(in, ec);
  if (ec) return false;
  // weakly_canonical accepts a path whose last parts do not exist, as is usual for a new output
  // file.
  const auto b = std::filesystem::weakly_canonical(out, ec);
  return !ec && a == b;
}

// Writes `bytes` to the descriptor, checking every write.
void WriteAll(int fd, const std::string& bytes, const std::string& name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than offered, so each round continues from `done`: after 4096
    // of 10000 bytes the next call offers the remaining 5904.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that arrives before anything was written is no failure; the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, since repeating it could loop forever. It sets no
    // errno, so EIO stands in for the reason.
    if (n <= 0) {
      throw FileError{name + ": cannot be written: " + std::strerror(n < 0 ? errno : EIO)};
    }
    done += static_cast<std::size_t>(n);
  }
}

// The generator's messages are Windows-1252 text; file names in them stay as given.
std::string MessageText(const std::string& message, const std::vector<std::string>& names) {
  std::string out;
  std::size_t from = 0;
  while (from < message.size()) {
    std::size_t best = std::string::npos, length = 0;
    for (const std::string& name : names) {
      // An empty name would match at every position with length 0, and `from` would never advance.
      if (name.empty()) continue;
      const std::size_t at = message.find(name, from);
      // npos is the largest size_t value, so a name that is not found never wins. On equal
      // positions the earlier name in the list is kept.
      if (at < best) {
        best = at;
        length = name.size();
      }
    }
    if (best == std::string::npos) break;
    out += platform::Cp1252ToUtf8(message.substr(from, best - from));
    out += message.substr(best, length);
    from = best + length;
  }
  return out + platform::Cp1252ToUtf8(message.substr(std::min(from, message.size())));
}

// Uses _exit because it may be called from a signal handler, whereas exit would run static
// destructors and flush streams in the middle of whatever was interrupted.
void OnInterrupt(int) { _exit(kInterrupted); }

// The template of the run, for the messages of the generator.
std::string gTemplate;

// Works in stages: parse the arguments, check names, add variables, probe the input files, load
// the data sets, then generate. Wrong command lines are thus mostly refused before any data is
// loaded. Failures leave as exceptions, which main() turns into exit statuses.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> data;  // name (Windows-1252), file
  std::vector<Variable> variables;
  rg::TRgRTF report;
  // Set before the options are read, so that --charset can override it.
  report.Charset = 0;
  bool open = false, warnMissing = false, optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as positional; the emptiness test must come before
    // a[0]. After "--", names that start with a dash are accepted as files.
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    // Consumes the next argument by advancing i, so call it once per option. The text is taken as
    // it is, even when it starts with a dash. The references stay valid because args is not
    // changed after it is built.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "--data") {
      const std::string& v = value();
      // The first "=" ends the name, so the file name may contain further ones.
      const std::size_t eq = v.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == v.size()) {
        throw UsageError{"--data needs NAME=FILE.json"};
      }
      data.emplace_back(Cp1252Argument(v.substr(0, eq), "data set name"), v.substr(eq + 1));
    } else if (a == "--var") {
      variables.push_back(ParseVariable(value()));
    } else if (a == "--options") {
      report.Options = ParseOptions(value());
    } else if (a == "--true") {
      report.SetTrueValue(Cp1252Argument(value(), "--true"));
    } else if (a == "--false") {
      report.SetFalseValue(Cp1252Argument(value(), "--false"));
    } else if (a == "--lang") {
      // The limit 65535 is the largest uint16_t, so the cast loses nothing; 255 does the same for
      // --charset.
      report.Lang = static_cast<uint16_t>(ParseNumber(value(), "--lang", 65535));
    } else if (a == "--charset") {
      report.Charset = static_cast<uint8_t>(ParseNumber(value(), "--charset", 255));
    } else if (a == "--locale") {
      const std::string& name = value();
      try {
        platform::SetCurrentFormatSettings(platform::TFormatSettings::FromLocale(name));
      } catch (const std::exception& e) {
        // A locale that cannot be loaded is rethrown as a command-line error, which gives status
        // 2; left alone it would reach the std::exception handler and give 1.
        throw UsageError{"--locale " + name + ": " + e.what()};
      }
    } else if (a == "--open") {
      open = true;
    } else if (a == "--warn-missing") {
      warnMissing = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage << kHelp;
      // Flushing before the test makes a failed write show in the stream state, so that a full
      // disk does not end with status 0.
      std::cout.flush();
      if (!std::cout) throw FileError{"standard output: cannot be written"};
      return kDone;
    } else if (a == "--version") {
      std::cout << "rtfreport " << RTFREPORT_VERSION << "\n";
      std::cout.flush();
      if (!std::cout) throw FileError{"standard output: cannot be written"};
      return kDone;
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  if (positional.size() != 2) throw UsageError{"TEMPLATE and OUT are required"};
  const std::string& templatePath = positional[0];
  const std::string& outPath = positional[1];
  // Set before the generator runs, because the last handler in main() puts this name in front of
  // the generator's messages.
  gTemplate = templatePath;
  if (templatePath == "-") throw UsageError{"the template must be a file, not \"-\""};
  if (outPath != "-" && SameFile(templatePath, outPath)) {
    throw UsageError{outPath + " is the template: give another OUT"};
  }
  if (open && outPath == "-") throw UsageError{"--open needs an output file, not \"-\""};

  // Data set names: each tag-writable, each once; a single letter is the letter of its place.
  std::set<std::string> names;
  for (std::size_t n = 0; n < data.size(); ++n) {
    const std::string& name = data[n].first;
    const std::string shown = platform::Cp1252ToUtf8(name);
    if (!IsTagName(name)) {
      throw UsageError{"--data " + shown +
                       ": a data set name is letters, digits and \"_\", "
                       "starting with a letter or \"_\""};
    }
    if (!names.insert(Upper(name)).second) {
      throw UsageError{"--data " + shown + ": the name is given twice"};
    }
    // Meaningful for the first 26 data sets; the n >= 26 test below comes first, so later values
    // are not compared.
    const char letter = static_cast<char>('A' + n);
    // "--data B=x.json" given first has n = 0 and letter 'A', so it is refused with the advice to
    // name it A or use a longer name. From the 27th data set on, no single letter is accepted.
    if (name.size() == 1 && (n >= 26 || Upper(name)[0] != letter)) {
      throw UsageError{"--data " + shown +
                       ": a single letter addresses the data set at that "
                       "position (A the first, B the second, ...), and this is data set " +
                       std::to_string(n + 1) + "; name it " +
                       (n < 26 ? std::string(1, letter) + " or " : std::string()) +
                       "give it a longer name"};
    }
  }
  // Done after the parsing loop, so that --true and --false take effect on boolean variables
  // wherever they stand on the command line.
  for (const Variable& v : variables) {
    if (report.VarList().IndexOfName(v.name) >= 0) {
      throw UsageError{"--var " + platform::Cp1252ToUtf8(v.name) + ": the variable is given twice"};
    }
    AddVariable(report, v);
  }

  CheckReadable(templatePath);
  // DataSourceFile drops a table suffix: for "x.nx1:dati" the file probed is "x.nx1".
  for (const auto& [name, file] : data) CheckReadable(rtfreport::DataSourceFile(file));

  std::vector<std::unique_ptr<platform::TMemoryDataSet>> owned;
  std::vector<std::unique_ptr<rtfreport::TableDataSet>> tables;
  // Non-owning pointers in command-line order, across both kinds of source; the order matters
  // because tags can address a data set by its position letter. The owners above hold unique_ptrs,
  // so the data sets stay put when those vectors grow, and they outlive the run below.
  std::vector<platform::TDataSet*> sets;
  for (const auto& [name, file] : data) {
    if (rtfreport::IsTableSource(file)) {
      tables.push_back(rtfreport::OpenTableDataSet(name, file));
      sets.push_back(&tables.back()->DataSet());
      continue;
    }
    owned.push_back(rtfreport::LoadJsonDataSet(name, file));
    sets.push_back(owned.back().get());
  }

  // Remembers the lines already printed, so a tag repeated for many records is reported once per
  // kind.
  std::set<std::string> missing;
  if (warnMissing) {
    report.OnTagMissed = [&](rg::TRgMissedKind kind, const std::string& tag) {
      // Indexed by the numeric value of TRgMissedKind, so the order has to match that enumeration.
      static const char* const kWhat[] = {"field", "variable", "function"};
      const std::string line =
          "\\" + tag + "\\ names no known " + kWhat[static_cast<int>(kind)] + "; " +
          (report.Options.Has(rg::TRgRTFOption::eoClearMissedFields) ? "cleared"
                                                                     : "written back as it stands");
      if (missing.insert(line).second) {
        std::cerr << templatePath << ": " << platform::Cp1252ToUtf8(line) << "\n";
      }
    };
  }
  report.SetInFile(templatePath);

  // The output: a regular file is written by the generator; standard output and other kinds of
  // file (a device, a pipe) are filled in memory and written here, so that nothing such is ever
  // deleted or replaced.
  struct stat st;
  // For "-", stat is not called and st stays unset, which is why the directory test below checks
  // outPath again first. A path that does not exist fails stat and is handled as a regular file.
  const bool special = outPath == "-" || (stat(outPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
  try {
    if (special) {
      if (outPath != "-" && S_ISDIR(st.st_mode)) throw FileError{outPath + ": is a directory"};
      platform::TMemoryStream out;
      // The whole report is built in memory before the target is opened, so a refused template
      // sends nothing to the device or pipe.
      report.ExecuteToStream(sets, out);
      // The "::" is needed because the local bool `open` hides the function. With O_NONBLOCK, a
      // named pipe without a reader fails at once instead of blocking the open.
      const int fd = outPath == "-" ? STDOUT_FILENO
                                    : ::open(outPath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) throw FileError{outPath + ": cannot be opened: " + std::strerror(errno)};
      const std::string name = outPath == "-" ? "standard output" : outPath;
      WriteAll(fd, out.Bytes(), name);
      // A write error can surface as late as close(), so its result is checked. Standard output
      // was not opened here and is left open.
      if (fd != STDOUT_FILENO && close(fd) != 0) {
        throw FileError{name + ": cannot be written: " + std::strerror(errno)};
      }
    } else {
      const std::string dir = std::filesystem::path(outPath).parent_path().string();
      // A bare file name such as "out.rtf" has an empty parent path, meaning the current
      // directory, and skips this test.
      if (!dir.empty() && !std::filesystem::is_directory(dir)) {
        throw FileError{outPath + ": no such directory: " + dir};
      }
      report.OutFile = outPath;
      if (open) {
        report.ExecuteOpen(sets, 5);
      } else {
        report.Execute(sets);
      }
    }
  } catch (const rg::EFCreateError& e) {
    // Rethrown as FileError so that an output failure gives status 3 and not 1. OUT is passed to
    // MessageText to keep its bytes as given.
    throw FileError{outPath + ": cannot be written: " + MessageText(e.what(), {outPath})};
  } catch (const platform::EDatabaseError& e) {
    // A stream that cannot take the bytes: a full disk.
    throw FileError{outPath + ": cannot be written: " + MessageText(e.what(), {outPath})};
  }
  return kDone;
}

}  // namespace

// Maps each kind of failure to its message form and exit status; the general std::exception
// handler stands last so that the specific ones are tried first.
int main(int argc, char** argv) {
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  // With SIGPIPE ignored, writing to a closed pipe makes write() fail with EPIPE, which WriteAll
  // reports as a FileError; by default the signal would end the process without a message.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "rtfreport: " << e.message << "\n" << kUsage;
    return kUsageError;
  } catch (const FileError& e) {
    std::cerr << e.message << "\n";
    return kCannotOpen;
  } catch (const rtfreport::EDataSetJson& e) {
    std::cerr << e.what() << "\n";
    // The same exception type covers missing files and refused contents; its flag decides between
    // status 3 and 1.
    return e.CannotOpen() ? kCannotOpen : kRefused;
  } catch (const std::exception& e) {
    // The template, a value or a picture was refused: the generator's message, after the
    // template's name.
    std::cerr << gTemplate << ": " << MessageText(e.what(), {gTemplate}) << "\n";
    return kRefused;
  }
}
