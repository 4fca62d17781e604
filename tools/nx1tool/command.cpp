/*
 * Runs a command from its raw words to its exit code. RunCommand parses the words by the command's
 * definition, answers a help request itself, and otherwise calls the body with the parsed
 * arguments. Failures travel as exceptions: UsageError stays inside this file and becomes the
 * usage text, while those from the body are turned into a message and a code at the end of
 * RunCommand. Signals take the same path, because the handler only stores the number and
 * ThrowIfInterrupted later raises it as a ToolError.
 */
#include "tools/nx1tool/command.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "infra/exception.h"
#include "platform/text/cp1252.h"

#ifndef NX1TOOL_VERSION
#define NX1TOOL_VERSION "0"
#endif

namespace nx1tool {

namespace {

// This is the type C and C++ let a signal handler write; volatile makes each check read it afresh.
volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void OnInterrupt(int signal) { interruptSignal = signal; }

// Standard error is where messages go; nothing can be done when it fails.
void ToStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// An empty message means that the usage lines alone are enough.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result points into def.options, so it is valid only as long as the definition is.
const OptionDef* FindOption(const CommandDef& def, std::string_view name) {
  for (const OptionDef& option : def.options) {
    if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
  }
  return nullptr;
}

Arguments Parse(const CommandDef& def, int argc, char** argv, bool* help) {
  Arguments args;
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (optionsEnded || word == "-" || !word.starts_with("-")) {
      // The number of arguments taken so far is the index this one would get. After "--" a lone
      // "-" is not checked.
      if (!optionsEnded && word == "-" &&
          !def.dashAllowed.contains(static_cast<int>(args.positional.size()))) {
        throw UsageError("\"-\" (standard input or output) cannot stand for this argument");
      }
      args.positional.emplace_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      *help = true;
      // Returns before the group and count checks, so help works without the required arguments.
      // An error in an earlier word still comes first.
      return args;
    }
    std::string_view name = word;
    std::string_view inlineValue;
    bool hasInline = false;
    // Only long options are split at "="; "-o=x" is looked up as a whole.
    if (word.starts_with("--")) {
      if (const size_t eq = word.find('='); eq != std::string_view::npos) {
        name = word.substr(0, eq);
        inlineValue = word.substr(eq + 1);
        hasInline = true;
      }
    }
    const OptionDef* option = FindOption(def, name);
    if (option == nullptr) throw UsageError("unknown option \"" + std::string(word) + "\"");
    std::string value;
    if (option->value) {
      if (hasInline) {
        value = inlineValue;
      } else if (i + 1 < argc) {
        // The next word is taken as it stands, even if it starts with "-", so "-o -" gives the
        // value "-".
        value = argv[++i];
      } else {
        throw UsageError("\"" + std::string(name) + "\" needs a value");
      }
    } else if (hasInline) {
      throw UsageError("\"" + std::string(name) + "\" takes no value");
    }
    // Stored under the main name even when the alias was typed, so lookups and exclusive groups
    // must use the main name. A repeated option keeps its last value.
    args.options[std::string(option->name)] = std::move(value);
  }
  for (const auto& group : def.exclusive) {
    std::string given;
    for (std::string_view name : group) {
      if (!args.Has(name)) continue;
      if (!given.empty()) {
        throw UsageError(given + " and " + std::string(name) + " exclude each other");
      }
      given = name;
    }
  }
  const int count = static_cast<int>(args.positional.size());
  if (count < def.minPositional) throw UsageError("");
  if (count > def.maxPositional) {
    // The maximum is also the index of the first surplus argument: with a maximum of 1,
    // positional[1] is named.
    throw UsageError("unexpected argument \"" + args.positional[def.maxPositional] + "\"");
  }
  return args;
}

}  // namespace

std::string_view ToolVersion() { return NX1TOOL_VERSION; }

std::string Utf8(std::string_view cp1252) { return platform::Cp1252ToUtf8(cp1252); }

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART is not set either, so a blocking system call can return early with EINTR.
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void ThrowIfInterrupted() {
  if (interruptSignal != 0) throw ToolError(128 + interruptSignal, "nx1tool: interrupted");
}

std::string Arguments::Value(std::string_view name, std::string_view fallback) const {
  const auto found = options.find(name);
  return std::string(found == options.end() ? fallback : std::string_view(found->second));
}

std::string_view UsageLines(std::string_view help) {
  const size_t end = help.find("\n\n");
  // Keeps the first of the two newlines, so the last usage line stays ended.
  return end == std::string_view::npos ? help : help.substr(0, end + 1);
}

void PrintError(const ToolError& error) {
  std::string text(error.Line());
  text += '\n';
  if (!error.Detail().empty()) text += "  " + error.Detail() + "\n";
  ToStderr(text);
}

int RunCommand(const CommandDef& def, int argc, char** argv,
               const std::function<int(const Arguments&)>& body) {
  Arguments args;
  bool help = false;
  try {
    args = Parse(def, argc, argv, &help);
  } catch (const UsageError& e) {
    std::string text;
    if (*e.what() != '\0') text = "nx1tool " + std::string(def.name) + ": " + e.what() + "\n";
    text += UsageLines(def.help);
    text += "(nx1tool " + std::string(def.name) + " --help for more)\n";
    ToStderr(text);
    return kExitUsage;
  }
  if (help) {
    const std::string_view text = def.help;
    // Output is buffered, so a full disk may show only at the flush.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0 || std::ferror(stdout)) {
      ToStderr("nx1tool: standard output: cannot write the help text\n");
      return kExitCannotOpen;
    }
    return kExitDone;
  }
  try {
    // ToolError has to be caught before std::exception, from which it derives, or its own exit
    // code and detail would be lost.
    return body(args);
  } catch (const ToolError& e) {
    PrintError(e);
    return e.Code();
  } catch (const tessera::Exception& e) {
    PrintError(
        ToolError(kExitFailed, "nx1tool " + std::string(def.name) + ": failed", e.Message()));
  } catch (const std::bad_alloc&) {
    PrintError(ToolError(kExitFailed, "nx1tool " + std::string(def.name) + ": out of memory"));
  } catch (const std::exception& e) {
    PrintError(ToolError(kExitFailed, "nx1tool " + std::string(def.name) + ": " + e.what()));
  }
  return kExitFailed;
}

}  // namespace nx1tool
