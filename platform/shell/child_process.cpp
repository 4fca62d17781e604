#include "platform/shell/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Owns the spawn attributes and file actions.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = actionsOk_;
  }
  ~SpawnSetup() {
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Configures the child as the header says. Returns 0 or an errno value.
  int Configure() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    int rc = posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    return rc;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
  bool actionsOk_ = false;
};

// What the waiting thread learns, shared with the caller for as long as either needs it.
struct WaitState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  int error = 0;
};

}  // namespace

ChildOutcome RunWithGrace(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  ChildOutcome outcome;
  if (argv.empty()) {
    outcome.error = EINVAL;
    return outcome;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Configure();
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  }
  if (rc != 0) {
    outcome.error = rc;
    return outcome;
  }
  outcome.pid = pid;

  // One thread waits for exactly this child, for as long as it runs; the caller waits for the
  // thread's answer only up to the grace period.
  auto state = std::make_shared<WaitState>();
  try {
    std::thread([state, pid] {
      int status = 0;
      int r;
      do {
        r = waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->status = status;
      state->error = r < 0 ? errno : 0;
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here, but still no longer than the grace period. A child that
    // outlives it then cannot be reaped by us; this only happens when the process is out of
    // threads.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (true) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        state->finished = true;
        state->status = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  state->done.wait_for(lock, grace, [&] { return state->finished; });
  if (!state->finished || state->error != 0) {
    // Also when waitpid failed: the child was reaped elsewhere (SIGCHLD ignored), its status lost.
    outcome.kind = ChildOutcome::Kind::kStillRunning;
  } else if (WIFEXITED(state->status)) {
    outcome.kind = ChildOutcome::Kind::kExited;
    outcome.exitCode = WEXITSTATUS(state->status);
  } else if (WIFSIGNALED(state->status)) {
    outcome.kind = ChildOutcome::Kind::kSignalled;
    outcome.signal = WTERMSIG(state->status);
  } else {
    outcome.kind = ChildOutcome::Kind::kStillRunning;
  }
  return outcome;
}

}  // namespace platform
