#include "tools/nx1tool/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/nx1tool/command.h"

namespace nx1tool {

Output::Output(const std::string& path) {
  buffer_.reserve(kChunk + 4096);
  if (path.empty() || path == "-") {
    name_ = "standard output";
    fd_ = STDOUT_FILENO;
    return;
  }
  name_ = path;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // A device or a pipe cannot be replaced: it is written in place.
    if (S_ISDIR(info.st_mode)) throw ToolError(kExitCannotOpen, path + ": is a directory");
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw ToolError(kExitCannotOpen, path + ": cannot be written (" + std::strerror(errno) + ")");
    }
    stream_ = true;
    return;
  }
  target_ = path;
  // A symbolic link keeps pointing at the file: the file it names is replaced.
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  const std::string& where = target_;
  const size_t slash = where.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : where.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? where : where.substr(slash + 1);
  std::string pattern = directory + "." + base + ".XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    throw ToolError(kExitCannotOpen,
                    path + ": cannot be written (" + std::strerror(error) +
                        (error == ENOENT ? "): the directory does not exist" : ")"));
  }
  temporary_ = pattern;
  // mkostemp makes the file 0600; give it what a new file of the user's would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

Output::~Output() {
  if (!temporary_.empty()) {
    if (fd_ >= 0) close(fd_);
    unlink(temporary_.c_str());
  } else if (stream_ && fd_ >= 0) {
    close(fd_);
  }
}

void Output::Fail(const char* what, int error) {
  throw ToolError(kExitCannotOpen, name_ + ": " + what + ": " + std::strerror(error) +
                                   (target_.empty() ? "" : " (the file was left as it was)"));
}

void Output::Write(std::string_view text) {
  buffer_.append(text);
  Flushed();
}

void Output::Drain() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        ThrowIfInterrupted();
        continue;
      }
      Fail("cannot write", errno);
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void Output::Finish() {
  if (finished_) return;
  Drain();
  finished_ = true;
  if (target_.empty()) {
    // Standard output or a device. A regular file behind standard output is synced as a named
    // output is; a pipe or a terminal has nothing to sync.
    struct stat info {};
    if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && fsync(fd_) != 0 && errno != EINVAL) {
      Fail("cannot write", errno);
    }
    if (close(fd_) != 0 && errno != EINTR) Fail("cannot write", errno);
    fd_ = -1;
    return;
  }
  if (fsync(fd_) != 0) Fail("cannot write", errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) Fail("cannot write", errno);
  if (rename(temporary_.c_str(), target_.c_str()) != 0) Fail("cannot replace", errno);
  temporary_.clear();
  // The rename reaches the disk with its directory.
  const size_t slash = target_.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

}  // namespace nx1tool
