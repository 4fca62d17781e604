// nx1tool: makes, inspects, fills and verifies Tessera table files (.nx1).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "tools/nx1tool/dict.h"
#include "tools/nx1tool/info.h"
#include "tools/nx1tool/table_commands.h"

namespace {

constexpr const char* kUsage =
    "usage: nx1tool COMMAND [ARGS]\n"
    "\n"
    "Makes, inspects, fills and verifies Tessera table files (.nx1). Before a\n"
    "table is opened, the journals an interrupted commit left in its directory\n"
    "are recovered. An enciphered table needs --passphrase FILE (the pass phrase\n"
    "is read from FILE and never printed).\n"
    "\n"
    "commands:\n"
    "  help                              print this text\n"
    "  info FILE [--json]                header fields, engines, streams and record count\n"
    "  dict FILE [--json]                files, fields and indexes of the data dictionary\n"
    "  export FILE [--json|--csv]        every record in index order, memos included\n"
    "                                    (JSON by default; UTF-8; null fields as null/empty)\n"
    "  import FILE DATA.json             inserts the records of a JSON array of objects keyed\n"
    "                                    by field name; all or nothing\n"
    "  check FILE                        verifies the whole file; prints every fault found\n"
    "                                    and exits 1 when there is any\n"
    "  blank OUT [--force]               writes the blank report table \"dati\" to OUT\n"
    "        [--encrypt-with FILE]       (--force replaces OUT; --encrypt-with enciphers it\n"
    "                                    with the pass phrase in FILE)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string_view command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "info") return nx1tool::RunInfoCommand(argc - 2, argv + 2, std::cout, std::cerr);
  if (command == "dict") return RunDictCommand(argc, argv);
  if (command == "export") {
    return nx1tool::RunExportCommand(argc - 2, argv + 2, std::cout, std::cerr);
  }
  if (command == "import") {
    return nx1tool::RunImportCommand(argc - 2, argv + 2, std::cout, std::cerr);
  }
  if (command == "check") return nx1tool::RunCheckCommand(argc - 2, argv + 2, std::cout, std::cerr);
  if (command == "blank") return nx1tool::RunBlankCommand(argc - 2, argv + 2, std::cout, std::cerr);
  std::fprintf(stderr, "nx1tool: unknown command \"%s\"\n\n%s", argv[1], kUsage);
  return 2;
}
