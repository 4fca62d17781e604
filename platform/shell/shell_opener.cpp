/*
 * Opens a document by passing its absolute path to a helper program and reports how that went as a
 * ShellOpenStatus, which ShellResult can turn into a plain number. OpenDocument works in a fixed
 * order: reject an empty name, make the path absolute, let Check test it, then call RunWithGrace.
 * The first failure ends the call, so a missing or unreadable file starts no process. The helper's
 * exit code is consulted only if it ended by itself within the grace period.
 */
#include "platform/shell/shell_opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/shell/child_process.h"

namespace platform {
namespace {

ShellOpenResult Result(ShellOpenStatus status, std::string detail, int exitCode = -1) {
  ShellOpenResult r;
  r.status = status;
  r.exitCode = exitCode;
  r.detail = std::move(detail);
  return r;
}

// `path` made absolute against the current directory.
bool Absolute(const std::string& path, std::string* out) {
  // The result begins with "/", so the helper can't mistake a name such as "-a.txt" for an option.
  // In "/home/u", "docs/a.odt" becomes "/home/u/docs/a.odt"; ".." parts are kept as written.
  if (!path.empty() && path[0] == '/') {
    *out = path;
    return true;
  }
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles from 4096 bytes. The last attempt uses 2
    // MiB; any other error, such as a deleted current directory, ends the search at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
  std::string dir(buf.data());
  // In the root directory the name already ends in "/", and a second one is not added.
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  *out = dir + path;
  return true;
}

// Checks the path before anything is started; returns true when it may be opened.
bool Check(const std::string& path, ShellOpenResult* failure) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // Missing file, or missing folder on the way?
      const std::size_t slash = path.find_last_of('/');
      // The path must be absolute, as OpenDocument ensures, so a slash is found. For "/a.txt" the
      // part before it is empty, hence the explicit "/". For "/data/x/a.txt" the answer is
      // kFileNotFound if "/data/x" is a folder, else kPathNotFound.
      const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
      struct stat dst;
      const bool dirOk = stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
      *failure = Result(dirOk ? ShellOpenStatus::kFileNotFound : ShellOpenStatus::kPathNotFound,
                        "'" + path + "' does not exist");
    } else if (err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
      *failure = Result(ShellOpenStatus::kPathNotFound, "'" + path + "': " + std::strerror(err));
    } else if (err == EACCES) {
      *failure = Result(ShellOpenStatus::kAccessDenied, "'" + path + "': " + std::strerror(err));
    } else {
      *failure = Result(ShellOpenStatus::kFailed, "'" + path + "': " + std::strerror(err));
    }
    return false;
  }
  // stat needs no read permission on the file itself, so readability is asked separately. A
  // readable folder passes both tests.
  if (access(path.c_str(), R_OK) != 0) {
    *failure = Result(ShellOpenStatus::kAccessDenied, "'" + path + "' may not be read");
    return false;
  }
  return true;
}

}  // namespace

int ShellOpenResult::ShellResult() const {
  // Three statuses share the number 1, so a caller that must tell them apart has to look at status
  // itself.
  switch (status) {
    case ShellOpenStatus::kOpened:
      return kShellResultOpened;
    case ShellOpenStatus::kFileNotFound:
      return 2;
    case ShellOpenStatus::kPathNotFound:
      return 3;
    case ShellOpenStatus::kAccessDenied:
      return 5;
    case ShellOpenStatus::kNoAssociation:
      return 31;
    case ShellOpenStatus::kOutOfResources:
      return 0;
    case ShellOpenStatus::kProgramFailed:
    case ShellOpenStatus::kBadArguments:
    case ShellOpenStatus::kFailed:
      return 1;
  }
  // Covers a status value without a case above. Leaving out a default label lets the compiler warn
  // about an enumerator that was forgotten.
  return 1;
}

XdgShellOpener::XdgShellOpener(std::chrono::milliseconds grace, std::string program)
    : grace_(grace), program_(std::move(program)) {}

// The show command is ignored: the helper receives the path as its one argument.
ShellOpenResult XdgShellOpener::OpenDocument(const std::string& path, int /*showCommand*/) {
  if (path.empty()) return Result(ShellOpenStatus::kFileNotFound, "no file name given");
  std::string target;
  if (!Absolute(path, &target)) {
    return Result(ShellOpenStatus::kPathNotFound, "the current directory cannot be determined");
  }
  ShellOpenResult failure;
  if (!Check(target, &failure)) return failure;

  const ChildOutcome outcome = RunWithGrace({program_, target}, grace_);
  switch (outcome.kind) {
    case ChildOutcome::Kind::kNotStarted:
      // The helper is missing or can't be executed, so nothing is there to open the file with;
      // other start errors count as a lack of resources.
      if (outcome.error == ENOENT || outcome.error == EACCES || outcome.error == ENOEXEC) {
        return Result(ShellOpenStatus::kNoAssociation,
                      program_ + " cannot be started: " + std::strerror(outcome.error));
      }
      return Result(ShellOpenStatus::kOutOfResources,
                    program_ + " cannot be started: " + std::strerror(outcome.error));
    case ChildOutcome::Kind::kStillRunning:
      // The exit code stays -1 here, which distinguishes this success from a helper that ended
      // with 0.
      return Result(ShellOpenStatus::kOpened, program_ + " is still running: taken as opened");
    case ChildOutcome::Kind::kSignalled:
      return Result(ShellOpenStatus::kFailed,
                    program_ + " was killed by signal " + std::to_string(outcome.signal));
    // The one outcome that goes on to the exit code below; the other cases have returned.
    case ChildOutcome::Kind::kExited:
      break;
  }
  const int code = outcome.exitCode;
  switch (code) {
    case 0:
      return Result(ShellOpenStatus::kOpened, "opened", code);
    case 1:
      return Result(ShellOpenStatus::kBadArguments, program_ + ": bad arguments", code);
    // Still possible after Check, since the file can disappear before the helper looks at it.
    case 2:
      return Result(ShellOpenStatus::kFileNotFound, program_ + ": file not found", code);
    case 3:
      return Result(ShellOpenStatus::kNoAssociation, program_ + ": no program for the file", code);
    case 4:
      return Result(ShellOpenStatus::kProgramFailed, program_ + ": the program failed", code);
    default:
      return Result(ShellOpenStatus::kFailed,
                    program_ + " ended with exit code " + std::to_string(code), code);
  }
}

}  // namespace platform
