// nx1tool: makes, inspects, fills and verifies Tessera table files (.nx1).
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/maintenance.h"

namespace {

// Picks a command by the first argument and hands the remaining arguments to that command's
// function. main installs the interrupt handlers, answers the help and version words itself and
// looks up other words with FindCommand in a fixed table of names and function pointers. What the
// command returns becomes the exit status. The usage and version texts go through Print, which
// turns a failed write into an error status.
constexpr const char* kUsage =
    "usage: nx1tool COMMAND [OPTIONS] ARGUMENTS\n"
    "       nx1tool COMMAND --help\n"
    "       nx1tool --version\n"
    "\n"
    "Makes, inspects, fills and verifies Tessera table files (.nx1).\n"
    "\n"
    "commands:\n"
    "  info FILE [--json]                header fields, engines, streams and record count\n"
    "  dict FILE [--json]                files, fields and indexes of the data dictionary\n"
    "  export FILE [--json [--with-fields] | --csv] [-o OUT]\n"
    "                                    every record in index order, as JSON or CSV\n"
    "  import FILE DATA [--json | --csv] [--replace]\n"
    "                                    inserts the records of DATA (\"-\" = standard input)\n"
    "                                    in one transaction; all or nothing\n"
    "  check FILE                        verifies the whole file; lists every fault\n"
    "  blank OUT [--force] [--encrypt-with PFILE]\n"
    "                                    writes the blank report table \"dati\" to OUT\n"
    "  pack FILE [--quiet]               copies the records into a fresh table that replaces it\n"
    "  rebuild-index FILE [INDEX] [--quiet]\n"
    "                                    enters every record's key into the index again\n"
    "  restructure FILE NEWDICT.json [--map NEW=OLD]... [--quiet]\n"
    "                                    gives the table a new dictionary, converting values\n"
    "  recover FILE                      reads what a damaged table still holds into\n"
    "                                    FILE_Recovered.nx1 and FILE_Failed.nx1\n"
    "  count FILE [--filter EXPR]        the number of records (that the filter accepts)\n"
    "  help [COMMAND]                    this text, or the usage of COMMAND\n"
    "\n"
    "Every command that opens a table takes --passphrase PFILE for an enciphered table (the\n"
    "pass phrase is read from PFILE and never printed), and first recovers the journals an\n"
    "interrupted commit left in the table's directory. Tables are opened through the\n"
    "database server: a reader keeps other programs from writing the table while it reads,\n"
    "import keeps every other program out while it runs. \"--\" ends the options.\n"
    "\n"
    "exit status:\n"
    "  0    done\n"
    "  1    the table has faults (check), the data was refused (import), or the command\n"
    "       was refused (blank over an existing file)\n"
    "  2    usage error\n"
    "  3    a file cannot be opened (missing, not a table, damaged, in use by another\n"
    "       program, a wrong or missing pass phrase) or the output cannot be written\n"
    "  130  interrupted\n";

// Returns `status` only when the whole text was written and flushed, and otherwise
// kExitCannotOpen. The flush matters because fwrite may only fill a buffer, so a full disk can
// show up as late as the flush.
int Print(std::FILE* to, std::string_view text, int status) {
  if (std::fwrite(text.data(), 1, text.size(), to) != text.size() || std::fflush(to) != 0) {
    std::fputs("nx1tool: cannot write to standard output\n", stderr);
    return nx1tool::kExitCannotOpen;
  }
  return status;
}

using Command = int (*)(int, char**);

// An exact, case-sensitive match; nullptr means there is no such command. "help" is not in the
// table because main handles that word before it gets here.
Command FindCommand(std::string_view name) {
  // A new command needs a row here to be reachable and its own lines in kUsage to be listed.
  static const std::pair<std::string_view, Command> kCommands[] = {
      {"info", nx1tool::RunInfoCommand},     {"dict", nx1tool::RunDictCommand},
      {"export", nx1tool::RunExportCommand}, {"import", nx1tool::RunImportCommand},
      {"check", nx1tool::RunCheckCommand},   {"blank", nx1tool::RunBlankCommand},
      {"pack", nx1tool::RunPackCommand},     {"rebuild-index", nx1tool::RunRebuildIndexCommand},
      {"restructure", nx1tool::RunRestructureCommand},
      {"recover", nx1tool::RunRecoverCommand},
      {"count", nx1tool::RunCountCommand},
  };
  for (const auto& [text, command] : kCommands) {
    if (text == name) return command;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Long-running commands poll for an interrupt while they wait, so the handlers are in place
  // before a command is chosen.
  nx1tool::InstallInterruptHandlers();
  // This test must come before argv[1] is read. A bare call is a usage error, so the text goes to
  // standard error; when --help asks for it, the same text goes to standard output and counts as
  // done.
  if (argc < 2) return Print(stderr, kUsage, nx1tool::kExitUsage);
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") return Print(stdout, kUsage, nx1tool::kExitDone);
  if (command == "--version") {
    const std::string text = "nx1tool " + std::string(nx1tool::ToolVersion()) + "\n";
    return Print(stdout, text, nx1tool::kExitDone);
  }
  if (command == "help") {
    if (argc == 2) return Print(stdout, kUsage, nx1tool::kExitDone);
    // "help pack" is run as "pack --help", so each command keeps its own usage text and main needs
    // no copy.
    if (Command run = FindCommand(argv[2]); run != nullptr && argc == 3) {
      // A writable array, because the commands take char** and a string literal does not convert
      // to char*. The closing nullptr mirrors the end of a real argv and is not counted in the 1
      // passed on.
      char help[] = "--help";
      char* words[] = {help, nullptr};
      return run(1, words);
    }
    std::fprintf(stderr, "nx1tool help: unknown command \"%s\"\n\n", argv[2]);
    return Print(stderr, kUsage, nx1tool::kExitUsage);
  }
  // The program name and the command word are dropped: for "nx1tool info a.nx1" argc is 3, and the
  // command gets one argument, "a.nx1", at index 0.
  if (Command run = FindCommand(command); run != nullptr) return run(argc - 2, argv + 2);
  // Only the wording differs here; both cases end with the usage text and the usage status.
  if (command.starts_with("-")) {
    std::fprintf(stderr, "nx1tool: unknown option \"%s\"\n\n", argv[1]);
  } else {
    std::fprintf(stderr, "nx1tool: unknown command \"%s\"\n\n", argv[1]);
  }
  return Print(stderr, kUsage, nx1tool::kExitUsage);
}
