// Opening a document with the program the desktop associates with its type.
//
// ShellOpener is the interface (tests replace it); XdgShellOpener opens through xdg-open. The
// result carries both our own status and the number the platform's shell would have answered
// (ShellResult): above 32 for success, else the error numbers of the platform's shell-result
// table (2 file not found, 3 path not found, 5 access denied, 31 no associated program, 0 out
// of resources, ...), so that callers can keep reporting failures with that table's messages.
#pragma once

#include <chrono>
#include <string>

namespace platform {

enum class ShellOpenStatus {
  kOpened,          // handed to its program (or the opener still running after the grace period)
  kFileNotFound,    // the file does not exist (its folder does)
  kPathNotFound,    // a folder on the way does not exist or is no folder
  kAccessDenied,    // the file or a folder on the way may not be read
  kNoAssociation,   // no program for the file's type, or no opener installed
  kProgramFailed,   // the associated program was found but failed
  kBadArguments,    // the opener refused its arguments
  kOutOfResources,  // no process could be started (memory, process limits)
  kFailed,          // anything else (the opener killed, an unknown exit code)
};

struct ShellOpenResult {
  ShellOpenStatus status = ShellOpenStatus::kFailed;
  // The opener's exit code when it ended within the grace period, else -1.
  int exitCode = -1;
  // A short English description of what happened, for diagnostics.
  std::string detail;

  // The platform shell's number for this result: 42 for kOpened; 2, 3, 5, 31, 0 for the
  // statuses of the same meaning; 1 (a number without message of its own: "reason unknown")
  // for kProgramFailed, kBadArguments and kFailed.
  int ShellResult() const;
};

// The shell's number for success (any value above 32 means success).
inline constexpr int kShellResultOpened = 42;

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;

  // Opens `path` with its associated program. `showCommand` is the platform's window show
  // command (5: show normally); desktop openers always show the program's window normally, so
  // it is accepted for every value and has no further effect.
  // Returns: the result; never throws for a failure to open. Blocks at most about the grace
  // period of the implementation.
  virtual ShellOpenResult OpenDocument(const std::string& path, int showCommand) = 0;
};

// Opens through xdg-open, started without a shell (a path with blanks, quotes or "$(...)" is
// passed as one argument, unchanged). A relative path is made absolute against the current
// directory first, so that xdg-open never reads it as an option or a URL. Before starting, the
// path is checked: a missing file, a missing folder or a refused read is answered without
// starting anything. xdg-open's exit codes: 0 opened, 1 bad arguments, 2 file missing, 3 no
// program found, 4 the program failed; still running after the grace period counts as opened
// (desktops where xdg-open waits for the program to end).
// Thread-safe: holds no state beyond its settings.
class XdgShellOpener : public ShellOpener {
 public:
  // Default: 3 seconds.
  static constexpr std::chrono::milliseconds kDefaultGrace{3000};

  // `program`: the opener to run, looked up on PATH. Default: "xdg-open".
  explicit XdgShellOpener(std::chrono::milliseconds grace = kDefaultGrace,
                          std::string program = "xdg-open");

  ShellOpenResult OpenDocument(const std::string& path, int showCommand) override;

 private:
  std::chrono::milliseconds grace_;
  std::string program_;
};

}  // namespace platform
