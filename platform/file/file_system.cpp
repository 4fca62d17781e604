/*
 * Ties an open descriptor to the file system that opened it and sends each operation on the handle
 * back to that owner. Open and CreateTemporaryFile get a descriptor from the raw virtual calls and
 * put it into the handle together with the owner; Close takes both out again before the descriptor
 * is closed. A closed handle answers its I/O calls with EBADF and never touches the null owner.
 * The gathered write and the existence tests are built here on other virtual calls.
 */
#include "platform/file/file_system.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

// The source is left with no owner and -1, so its destructor closes nothing and the descriptor has
// one owner at a time.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fileSystem_(std::exchange(other.fileSystem_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed before its descriptor is overwritten, or it would leak;
    // its close error is dropped.
    Close();
    fileSystem_ = std::exchange(other.fileSystem_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { Close(); }

int FileHandle::Close() {
  if (fd_ < 0) return 0;
  // Both members are cleared before the call, so a failing CloseFile still leaves the handle
  // closed, and a second Close returns 0 without closing a descriptor number that may since have
  // been reused.
  FileSystem* owner = std::exchange(fileSystem_, nullptr);
  const int fd = std::exchange(fd_, -1);
  return owner->CloseFile(fd);
}

int FileHandle::ReadAt(void* buffer, size_t count, int64_t position, size_t* done) {
  *done = 0;
  return IsOpen() ? fileSystem_->ReadAt(fd_, buffer, count, position, done) : EBADF;
}

int FileHandle::WriteAt(const void* buffer, size_t count, int64_t position, size_t* done) {
  *done = 0;
  return IsOpen() ? fileSystem_->WriteAt(fd_, buffer, count, position, done) : EBADF;
}

int FileHandle::WriteGatherAt(const WritePiece* pieces, size_t pieceCount, int64_t position,
                              size_t* done) {
  *done = 0;
  return IsOpen() ? fileSystem_->WriteGatherAt(fd_, pieces, pieceCount, position, done) : EBADF;
}

int FileSystem::WriteGatherAt(int fd, const WritePiece* pieces, size_t pieceCount, int64_t position,
                              size_t* done) {
  *done = 0;
  size_t total = 0;
  for (size_t i = 0; i < pieceCount; ++i) total += pieces[i].count;
  std::vector<uint8_t> gathered(total);
  size_t at = 0;
  for (size_t i = 0; i < pieceCount; ++i) {
    // An empty piece may carry a null pointer, which memcpy must not be given even for 0 bytes.
    // Pieces of 3 and 5 bytes land at offsets 0 and 3 of an 8-byte buffer.
    if (pieces[i].count != 0) std::memcpy(gathered.data() + at, pieces[i].data, pieces[i].count);
    at += pieces[i].count;
  }
  return WriteAt(fd, gathered.data(), total, position, done);
}

int FileHandle::Read(void* buffer, size_t count, size_t* done) {
  *done = 0;
  return IsOpen() ? fileSystem_->Read(fd_, buffer, count, done) : EBADF;
}

int FileHandle::Write(const void* buffer, size_t count, size_t* done) {
  *done = 0;
  return IsOpen() ? fileSystem_->Write(fd_, buffer, count, done) : EBADF;
}

int FileHandle::Seek(int64_t offset, SeekOrigin origin, int64_t* newPosition) {
  return IsOpen() ? fileSystem_->Seek(fd_, offset, origin, newPosition) : EBADF;
}

int FileHandle::GetSize(int64_t* size) {
  return IsOpen() ? fileSystem_->GetFileSize(fd_, size) : EBADF;
}

int FileHandle::SetEndOfFile(int64_t size) {
  return IsOpen() ? fileSystem_->SetEndOfFile(fd_, size) : EBADF;
}

int FileHandle::Flush() { return IsOpen() ? fileSystem_->FlushFile(fd_) : EBADF; }

int FileHandle::Lock(bool wait) { return IsOpen() ? fileSystem_->LockFile(fd_, wait) : EBADF; }

int FileHandle::Unlock() { return IsOpen() ? fileSystem_->UnlockFile(fd_) : EBADF; }

int FileHandle::IsNamedBy(const std::string& path, bool* named) {
  return IsOpen() ? fileSystem_->IsNamedBy(fd_, path, named) : EBADF;
}

int FileSystem::Open(const std::string& path, const OpenOptions& options, FileHandle* handle) {
  // Closing comes first, so when the open then fails the handle is left closed and its former file
  // is not kept.
  handle->Close();
  int fd = -1;
  const int error = OpenFile(path, options, &fd);
  if (error != 0) return error;
  handle->fileSystem_ = this;
  handle->fd_ = fd;
  return 0;
}

int FileSystem::CreateTemporaryFile(const std::string& directory, FileHandle* handle) {
  handle->Close();
  int fd = -1;
  const int error = OpenTemporaryFile(directory, &fd);
  if (error != 0) return error;
  handle->fileSystem_ = this;
  handle->fd_ = fd;
  return 0;
}

bool FileSystem::FileExists(const std::string& path) {
  FileAttributes attributes;
  // Any error from the attribute query counts as not existing, not just a missing name; callers
  // that need the reason must ask for the attributes themselves.
  return GetFileAttributes(path, &attributes) == 0 && !attributes.directory;
}

bool FileSystem::DirectoryExists(const std::string& path) {
  FileAttributes attributes;
  return GetFileAttributes(path, &attributes) == 0 && attributes.directory;
}

}  // namespace platform
