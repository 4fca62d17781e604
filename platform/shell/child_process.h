// Starting a desktop helper program (xdg-open, xdg-email) and waiting a short while for its answer.
//
// The program is found on PATH and started directly with its argument vector: no shell is
// involved, so no argument is ever split, expanded or interpreted ("$(...)", quotes, blanks and
// semicolons arrive as written). The child reads standard input from /dev/null, inherits no
// descriptor above 2 (an open table file's locks must not live on in a word processor), starts
// in a session of its own with default signal handling and an empty signal mask, and keeps the
// caller's environment.
//
// The caller waits at most the grace period. A program still running then is left alone (it may
// be the word processor itself, or a helper that waits for it): it is reaped in the background
// when it ends, so it never stays behind as a zombie. Only that one process id is ever waited
// for; other children of the process are not touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// How a started program fared within the grace period.
struct ChildOutcome {
  enum class Kind {
    kExited,        // ended by itself; exitCode holds its status
    kSignalled,     // killed by a signal; signal holds it
    kStillRunning,  // still running at the end of the grace period (left alone)
    kNotStarted,    // could not be started; error holds the errno (ENOENT: not found on PATH)
  };
  Kind kind = Kind::kNotStarted;
  int exitCode = 0;
  int signal = 0;
  int error = 0;
  pid_t pid = -1;  // the child's process id; -1 for kNotStarted
};

// Starts argv[0] (searched on PATH unless it contains "/") with argv and waits up to `grace`.
// Requires: argv is not empty. Thread-safe; blocks the calling thread for at most about `grace`.
ChildOutcome RunWithGrace(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

}  // namespace platform
