// Shared plumbing of the nx1tool commands: the argument parser, the error path, and what every
// command does before it opens a table (journal recovery of the table's directory, the pass
// phrase of an enciphered table).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nx1tool {

// Text stored in a table file (Windows-1252) as UTF-8 for printing.
std::string Utf8(std::string_view cp1252);

// The options a command accepts (each command names the ones it takes).
enum class Option : unsigned {
  kJson = 1u << 0,        // --json
  kCsv = 1u << 1,         // --csv
  kForce = 1u << 2,       // --force
  kPassphrase = 1u << 3,  // --passphrase FILE
  kEncryptWith = 1u << 4  // --encrypt-with FILE
};
constexpr unsigned operator|(Option a, Option b) {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr unsigned operator|(unsigned a, Option b) { return a | static_cast<unsigned>(b); }

// The arguments of a command.
struct FileArguments {
  std::string path;                // the first positional argument
  std::vector<std::string> extra;  // further positional arguments
  bool json = false;
  bool csv = false;
  bool force = false;
  std::string passphraseFile;   // "" = none
  std::string encryptWithFile;  // "" = none
};

// What a command's words must be: its name, usage text, the options it accepts and how many
// positional arguments it takes (the first is `path`).
struct CommandShape {
  std::string_view name;
  std::string_view usage;
  unsigned options = 0;
  int positional = 1;
};

// Parses the words after the command name (`argc`/`argv`) by `shape`, then runs `body`.
// Returns: the value `body` returns; 2 on a usage error (the usage text goes to `err`); 1 when
// `body` raises, with the exception's message (the engine's exact text) on `err`.
int RunCommand(const CommandShape& shape, int argc, char** argv, std::ostream& out,
               std::ostream& err,
               const std::function<int(const FileArguments&, std::ostream&)>& body);

// The older form for the read-only file commands ("COMMAND FILE [--json] [--passphrase FILE]"):
// `body` returning normally gives 0.
int RunFileCommand(std::string_view name, std::string_view usage, int argc, char** argv,
                   std::ostream& out, std::ostream& err,
                   const std::function<void(const FileArguments&, std::ostream&)>& body);

// What every command that opens the table file `path` does first: loads the pass phrase of
// encryption selector 0 from `passphraseFile` (when not empty; the phrase is never printed),
// then recovers the journals a crash left in the table's directory, as the server does when a
// database opens a directory. Recovered journals are listed on `err`.
// Errors: the pass-phrase file's (9992, 9986); the recovery's.
void PrepareTableAccess(const std::string& path, const std::string& passphraseFile,
                        std::ostream& err);

}  // namespace nx1tool
