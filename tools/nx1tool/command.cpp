#include "tools/nx1tool/command.h"

#include <exception>

#include "infra/exception.h"
#include "platform/text/cp1252.h"

namespace nx1tool {

std::string Utf8(std::string_view cp1252) { return platform::Cp1252ToUtf8(cp1252); }

int RunFileCommand(std::string_view name, std::string_view usage, int argc, char** argv,
                   std::ostream& out, std::ostream& err,
                   const std::function<void(const FileArguments&, std::ostream&)>& body) {
  FileArguments args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      args.json = true;
    } else if (args.path.empty() && !arg.starts_with("--")) {
      args.path = arg;
    } else {
      err << "nx1tool " << name << ": unexpected argument \"" << arg << "\"\n" << usage;
      return 2;
    }
  }
  if (args.path.empty()) {
    err << usage;
    return 2;
  }
  try {
    body(args, out);
    return 0;
  } catch (const tessera::Exception& e) {
    err << e.Message() << '\n';
  } catch (const std::exception& e) {
    err << e.what() << '\n';
  }
  return 1;
}

}  // namespace nx1tool
