// Shared plumbing of the nx1tool commands that read one table file: "COMMAND FILE [--json]".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace nx1tool {

// Text stored in a table file (Windows-1252) as UTF-8 for printing.
std::string Utf8(std::string_view cp1252);

// The arguments of a file command.
struct FileArguments {
  std::string path;
  bool json = false;
};

// Parses the words after the command name (`argc`/`argv`), then runs `body`.
// Returns: 0 when `body` returns normally; 2 on a usage error (the usage text goes to `err`);
// 1 when `body` raises, with the exception's message (the engine's exact text) on `err`.
int RunFileCommand(std::string_view name, std::string_view usage, int argc, char** argv,
                   std::ostream& out, std::ostream& err,
                   const std::function<void(const FileArguments&, std::ostream&)>& body);

}  // namespace nx1tool
