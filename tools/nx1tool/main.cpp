// nx1tool: inspects and maintains Tessera table files (.nx1).
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: nx1tool COMMAND [ARGS]\n"
    "\n"
    "Inspects and maintains Tessera table files (.nx1). Files are opened\n"
    "read-only unless the command writes one.\n"
    "\n"
    "commands:\n"
    "  help                 print this text\n";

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
  std::fprintf(stderr, "nx1tool: unknown command \"%s\"\n\n%s", argv[1], kUsage);
  return 2;
}
