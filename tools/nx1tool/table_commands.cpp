// nx1tool check and nx1tool blank.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "infra/exception.h"
#include "storage/crypto/encryption_engine.h"
#include "storage/table/report_table.h"
#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"

namespace nx1tool {

namespace {

constexpr const char* kCheckHelp =
    "usage: nx1tool check FILE [--passphrase PFILE]\n"
    "\n"
    "Verifies the whole table file FILE: the free-block chain, the record engine's blocks,\n"
    "every index against the records, the memo heap and every BLOB. Prints each fault found\n"
    "with the block (and offset or slot) where it lies, and exits 1 when there is any.\n"
    "The file is only read.\n"
    "\n"
    "  --passphrase PFILE  the pass phrase of an enciphered table is in PFILE\n"
    "  -h, --help       this text\n";

constexpr const char* kBlankHelp =
    "usage: nx1tool blank OUT [--force] [--encrypt-with PFILE]\n"
    "\n"
    "Writes the blank report table \"dati\" (its dictionary, indexes and one record holding\n"
    "only the defaults) to OUT. The file is written under another name and renamed to OUT\n"
    "when complete.\n"
    "\n"
    "  --force          replace OUT when it exists\n"
    "  --encrypt-with PFILE  encipher the table with the pass phrase in PFILE\n"
    "  -h, --help       this text\n";

int Check(const Arguments& args) {
  // kCheck instead of kRead, because a file cut short or damaged past its header must still open
  // for its faults to be listed.
  auto table = TableAccess::Open(args.positional[0], TableMode::kCheck, args.Value("--passphrase"));
  const std::vector<std::string> faults = table->Check();
  // Closed before anything is printed, so an error raised by Close leaves without a report on
  // standard output.
  table->Close();
  Output out("-");
  for (const std::string& fault : faults) out.Write(Utf8(fault) + "\n");
  if (faults.empty()) {
    out.Write("no faults found\n");
  } else {
    out.Write(std::to_string(faults.size()) +
              (faults.size() == 1 ? " fault found\n" : " faults found\n"));
  }
  out.Finish();
  return faults.empty() ? kExitDone : kExitFailed;
}

int Blank(const Arguments& args) {
  const std::string& path = args.positional[0];
  const bool force = args.Has("--force");
  struct stat info {};
  // These checks run before any work, to give a precise message for each case. A stat failure
  // other than a missing name or path part, such as a refused permission, passes through here and
  // shows up as an error of the writer below.
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw ToolError(kExitCannotOpen, path + ": is a directory");
    if (!S_ISREG(info.st_mode)) {
      throw ToolError(kExitCannotOpen,
                      path + ": not a regular file; a table is written only to a regular file");
    }
    if (!force) throw ToolError(kExitFailed, path + " exists: use --force to replace it");
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // The slash is kept in the directory, so "out/t.nx1" gives "out/" and "/t.nx1" gives "/"
    // instead of an empty name; a bare "t.nx1" is looked up in ".".
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      throw ToolError(kExitCannotOpen, path + ": cannot be written: the directory does not exist");
    }
  }
  tessera::TnxBlankTableOptions options;
  options.overwrite = force;
  if (args.Has("--encrypt-with")) {
    // Must come before the write, which needs the phrase. It also stands outside the try block, so
    // an unreadable PFILE keeps its own ToolError and is not reported as a failed write.
    LoadPassPhrase(args.Value("--encrypt-with"));
    options.encryptionEngine = std::string(tessera::kNx1xEncryptionEngineName);
  }
  try {
    tessera::WriteBlankReportTable(path, options);
  } catch (const tessera::EnxBaseException& e) {
    // The file may have appeared after the stat above, so the writer's own refusal gets the same
    // message and exit status as the early check.
    if (e.ErrorCode() == tessera::nxe_TableExists) {
      throw ToolError(kExitFailed, path + " exists: use --force to replace it", e.Message());
    }
    if (e.ErrorCode() == tessera::nxe_FileInUse) {
      throw ToolError(kExitCannotOpen, path + ": in use by another program", e.Message());
    }
    throw ToolError(kExitFailed,
                    path + ": the blank table could not be written; " +
                        (force ? "the file was left as it was" : "nothing was left"),
                    e.Message());
  } catch (const std::exception& e) {
    // Exceptions from outside the engine get no promise about what is left on disk, unlike the
    // message above.
    throw ToolError(kExitFailed, path + ": the blank table could not be written", e.what());
  }
  Output out("-");
  out.Write("wrote the blank report table to \"" + path + "\"\n");
  out.Finish();
  return kExitDone;
}

}  // namespace

int RunCheckCommand(int argc, char** argv) {
  const CommandDef def{
      .name = "check",
      .help = kCheckHelp,
      .options = {{"--passphrase", true}},
  };
  return RunCommand(def, argc, argv, Check);
}

int RunBlankCommand(int argc, char** argv) {
  // Of the two options, "--encrypt-with" is marked true and has its value read by Blank; "--force"
  // is only tested for presence.
  const CommandDef def{
      .name = "blank",
      .help = kBlankHelp,
      .options = {{"--force"}, {"--encrypt-with", true}},
  };
  return RunCommand(def, argc, argv, Blank);
}

}  // namespace nx1tool
