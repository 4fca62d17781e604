// Shared plumbing of the nx1tool commands: exit codes, the one error a command raises for a
// person to read, the argument parser every command uses, and the interrupt flag.
//
// Exit codes (each means one thing):
//   0    done
//   1    the table has faults (check), the data was refused (import), or the command was
//        refused (blank over an existing file without --force); a failure of the engine
//   2    usage error (the command's usage follows the message)
//   3    a file cannot be opened: missing, a directory, not a table, damaged beyond opening,
//        in use by another program, a wrong or missing pass phrase; or the output cannot be
//        written (a full disk)
//   130  interrupted (SIGINT; 128 + the signal's number for SIGTERM and SIGHUP)
//
// Messages: the first line says what happened to which file and, where there is something to
// do, what; the engine's own message (text and code) follows on the next line. File names are
// printed exactly as typed (bytes, never re-encoded).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nx1tool {

enum ExitCode : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitCannotOpen = 3,
  kExitInterrupted = 130,
};

// The version nx1tool --version prints.
std::string_view ToolVersion();

// Text stored in a table file (Windows-1252) as UTF-8 for printing.
std::string Utf8(std::string_view cp1252);

// A failure for a person to read. `Line()` (what()) is the first line: what happened to which
// file and what to do; `Detail()` is the engine's message (may be empty); `Code()` the exit code.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exitCode, const std::string& line, std::string detail = {})
      : std::runtime_error(line), code_(exitCode), detail_(std::move(detail)) {}
  int Code() const { return code_; }
  std::string_view Line() const { return what(); }
  const std::string& Detail() const { return detail_; }

 private:
  int code_;
  std::string detail_;
};

// ---- Interrupts -----------------------------------------------------------------------------

// Catches SIGINT, SIGTERM and SIGHUP once: the first sets the interrupt flag (and puts the
// default action back, so a second one ends the process at once); work loops call
// ThrowIfInterrupted between records, so that files are left whole and transactions are rolled
// back. Call once, from main.
void InstallInterruptHandlers();
// Raises ToolError(128 + signal, "interrupted") when a signal has come.
void ThrowIfInterrupted();

// ---- Arguments ------------------------------------------------------------------------------

// One option a command takes: "--json", "-o" ...; with `value`, the next word (or the text after
// "=" for a long option) is its value.
struct OptionDef {
  std::string_view name;
  bool value = false;
  std::string_view alias = {};  // another name for it ("--output" for "-o")
};

// What a command's words must be.
struct CommandDef {
  std::string_view name;
  // The whole help text ("usage: nx1tool NAME ..." first), printed by -h/--help; its first
  // paragraph follows a usage error.
  std::string_view help;
  std::vector<OptionDef> options;
  int minPositional = 1;
  int maxPositional = 1;
  // Positional arguments (by index) that may be "-" (standard input or output).
  std::set<int> dashAllowed = {};
  // Options of which at most one may be given.
  std::vector<std::vector<std::string_view>> exclusive = {};
};

// The words of a command, parsed.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;  // name -> value ("" for a flag)

  bool Has(std::string_view name) const { return options.find(name) != options.end(); }
  // The option's value, `fallback` when it was not given.
  std::string Value(std::string_view name, std::string_view fallback = {}) const;
};

// Parses `argc`/`argv` (the words after the command name) by `def`: options anywhere before
// "--", which ends them; a word starting with "-" is never a positional argument unless it comes
// after "--" or is a lone "-" where the def allows it. Unknown options, missing values and a
// wrong count of positional arguments are usage errors. "-h"/"--help" prints the help on
// standard output and gives 0. Then runs `body` and returns its exit code; a ToolError gives its
// code with its message on standard error; any other failure gives 1 with its text.
int RunCommand(const CommandDef& def, int argc, char** argv,
               const std::function<int(const Arguments&)>& body);

// Prints `error` on standard error as the commands do ("LINE\n  DETAIL\n").
void PrintError(const ToolError& error);

// The first paragraph of a help text (its usage lines).
std::string_view UsageLines(std::string_view help);

}  // namespace nx1tool
