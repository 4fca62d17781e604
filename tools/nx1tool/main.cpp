// nx1tool: inspects Tessera table files (.nx1).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "tools/nx1tool/dict.h"
#include "tools/nx1tool/info.h"

namespace {

constexpr const char* kUsage =
    "usage: nx1tool COMMAND [ARGS]\n"
    "\n"
    "Inspects Tessera table files (.nx1). Files are opened read-only and\n"
    "never changed.\n"
    "\n"
    "commands:\n"
    "  help                 print this text\n"
    "  info FILE [--json]   header fields, engines, streams and record count\n"
    "  dict FILE [--json]   files, fields and indexes of the data dictionary\n";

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
  std::fprintf(stderr, "nx1tool: unknown command \"%s\"\n\n%s", argv[1], kUsage);
  return 2;
}
