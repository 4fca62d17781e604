#include "app/core/working_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/core/file_copy.h"

namespace ostrevia {

WorkingFiles::WorkingFiles(std::string dir) : directory(std::move(dir)) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  templatePath = directory + "/relazione.rtf";
  workingCopy = directory + "/dati.nx1";
  outputPath = directory + "/OutFile.doc";
  lockPath = directory + "/ostrevia.lock";
  markPath = directory + "/dati.nx1.unsaved";
}

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::Acquire() {
  if (fd_ >= 0) return true;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open file " + path_ + ": " + std::strerror(errno));
  // An open-file-description lock: it belongs to this descriptor, not to the process, so a
  // second open in the same process conflicts too and closing another descriptor of the file
  // does not drop it.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InstanceLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void UnsavedMark::Set(const std::string& reportFile) {
  try {
    WriteFileAtomically(path_, reportFile);
  } catch (const std::exception&) {
  }
}

void UnsavedMark::Clear() { ::unlink(path_.c_str()); }

std::optional<std::string> UnsavedMark::Read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ostrevia
