// A FileSystem that forwards every call to another one. Derive from it and override the one
// call a test wants to change (a failing write, a full disk, a crash that drops unflushed
// data); everything else behaves as the target does. Handles opened through the wrapper send
// all their I/O through the wrapper.
#pragma once

#include <string>
#include <vector>

#include "platform/file/file_system.h"

namespace platform {

// Thread-safety: as the target's.
class ForwardingFileSystem : public FileSystem {
 public:
  // `target` must outlive the wrapper. Default: the POSIX file system.
  explicit ForwardingFileSystem(FileSystem& target = defaultFileSystem()) : target_(target) {}

  FileSystem& Target() const { return target_; }

  int OpenFile(const std::string& path, const OpenOptions& options, int* fd) override {
    return target_.OpenFile(path, options, fd);
  }
  int OpenTemporaryFile(const std::string& directory, int* fd) override {
    return target_.OpenTemporaryFile(directory, fd);
  }
  int CloseFile(int fd) override { return target_.CloseFile(fd); }
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    return target_.ReadAt(fd, buffer, count, position, done);
  }
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    return target_.WriteAt(fd, buffer, count, position, done);
  }
  int Read(int fd, void* buffer, size_t count, size_t* done) override {
    return target_.Read(fd, buffer, count, done);
  }
  int Write(int fd, const void* buffer, size_t count, size_t* done) override {
    return target_.Write(fd, buffer, count, done);
  }
  int Seek(int fd, int64_t offset, SeekOrigin origin, int64_t* newPosition) override {
    return target_.Seek(fd, offset, origin, newPosition);
  }
  int GetFileSize(int fd, int64_t* size) override { return target_.GetFileSize(fd, size); }
  int SetEndOfFile(int fd, int64_t size) override { return target_.SetEndOfFile(fd, size); }
  int FlushFile(int fd) override { return target_.FlushFile(fd); }
  int LockFile(int fd, bool wait) override { return target_.LockFile(fd, wait); }
  int UnlockFile(int fd) override { return target_.UnlockFile(fd); }
  int IsNamedBy(int fd, const std::string& path, bool* named) override {
    return target_.IsNamedBy(fd, path, named);
  }
  int DeleteFile(const std::string& path) override { return target_.DeleteFile(path); }
  int RenameFile(const std::string& from, const std::string& to) override {
    return target_.RenameFile(from, to);
  }
  int ReplaceFile(const std::string& from, const std::string& to) override {
    return target_.ReplaceFile(from, to);
  }
  int FindFiles(const std::string& directory, const std::string& pattern,
                std::vector<FileEntry>* entries) override {
    return target_.FindFiles(directory, pattern, entries);
  }
  int GetFileAttributes(const std::string& path, FileAttributes* attributes) override {
    return target_.GetFileAttributes(path, attributes);
  }
  int SetReadOnly(const std::string& path, bool readOnly) override {
    return target_.SetReadOnly(path, readOnly);
  }
  int CreateDirectory(const std::string& path) override { return target_.CreateDirectory(path); }
  int GetVolumeInfo(const std::string& path, VolumeInfo* info) override {
    return target_.GetVolumeInfo(path, info);
  }
  int GetFreeDiskSpace(const std::string& path, DiskSpace* space) override {
    return target_.GetFreeDiskSpace(path, space);
  }
  int GetTemporaryPath(std::string* path) override { return target_.GetTemporaryPath(path); }
  int CreateTemporaryFileName(const std::string& directory, const std::string& prefix,
                              std::string* path) override {
    return target_.CreateTemporaryFileName(directory, prefix, path);
  }

 private:
  FileSystem& target_;
};

}  // namespace platform
