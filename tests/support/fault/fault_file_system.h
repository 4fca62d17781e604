// A file system for tests that injects faults and simulates crashes.
//
// Faults: Arm(operation, n, fault) makes the n-th call of that operation from now on (counting
// writes, flushes or set-end-of-file calls on any file) fail, be cut short, or crash the
// "process": after a crash fault nothing more reaches the disk (every call that would change
// a file or a directory fails with EIO) until Crash() is called.
//
// Crashes: the file system keeps, per file it has seen opened, a model of the file's durable
// contents. Bytes written (and lengths set) are volatile until the file is flushed (FlushFile)
// or unless the descriptor was opened with write-through; creating, deleting and renaming a
// file are taken as durable at once. Crash(k) rewrites every tracked file to its durable image
// plus the first k volatile changes in the order they were made (0: everything unflushed is
// lost; kKeepAll: the operating system had written everything), and lets the disk be changed
// again. All handles opened through this object must be closed before Crash().
//
// Files are read and rewritten for the model with plain POSIX calls, past the share modes of
// the wrapped file system (which a table file opened exclusively would otherwise refuse).
//
// Thread-safety: every call takes the object's lock.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file/forwarding_file_system.h"

namespace tessera::testing {

class FaultFileSystem : public platform::ForwardingFileSystem {
 public:
  enum class Operation { kWrite = 0, kFlush = 1, kSetEndOfFile = 2 };
  enum class Fault {
    kFail,       // the call changes nothing and returns the error; later calls work
    kCutShort,   // a write writes the first half of its bytes and returns ENOSPC (others: kFail)
    kCrash,      // the call changes nothing and returns EIO; then nothing reaches the disk
    kTornCrash,  // a write writes the first half of its bytes (volatile), then as kCrash
  };
  static constexpr size_t kKeepAll = std::numeric_limits<size_t>::max();

  explicit FaultFileSystem(platform::FileSystem& target = platform::defaultFileSystem())
      : ForwardingFileSystem(target) {}

  // The n-th (1-based) call of `operation` from now fires `fault`. One fault is armed at a
  // time; arming replaces the previous one.
  void Arm(Operation operation, uint64_t n, Fault fault, int error = EIO) {
    std::lock_guard guard(lock_);
    armed_ = true;
    fired_ = false;
    armedOperation_ = operation;
    countdown_ = n;
    fault_ = fault;
    error_ = error;
  }
  void Disarm() {
    std::lock_guard guard(lock_);
    armed_ = false;
  }
  // The armed fault has fired.
  bool Fired() const {
    std::lock_guard guard(lock_);
    return fired_;
  }
  // A crash fault has fired and Crash() has not been called since.
  bool Frozen() const {
    std::lock_guard guard(lock_);
    return frozen_;
  }
  // Calls of `operation` since construction (or ResetCounts), faulted ones included.
  uint64_t Calls(Operation operation) const {
    std::lock_guard guard(lock_);
    return calls_[static_cast<int>(operation)];
  }
  void ResetCounts() {
    std::lock_guard guard(lock_);
    for (uint64_t& c : calls_) c = 0;
  }

  // Takes the current contents of every file (existing or not yet tracked) at `path` as
  // durable, as if the disk had been synced.
  void MarkDurable(const std::string& path) {
    std::lock_guard guard(lock_);
    const std::string key = Key(path);
    files_[key] = ReadWhole(key);
    DropChanges(key);
  }

  // Rewrites every tracked file to its durable image plus the first `keepVolatile` volatile
  // changes; the disk can be changed again afterwards. Requires: no handle open.
  void Crash(size_t keepVolatile = 0) {
    std::lock_guard guard(lock_);
    std::map<std::string, std::vector<uint8_t>> images;
    for (const auto& [path, image] : files_) images[path] = image;
    for (size_t i = 0; i < changes_.size() && i < keepVolatile; ++i) {
      const Change& change = changes_[i];
      auto found = images.find(change.path);
      if (found == images.end()) continue;
      ApplyChange(found->second, change);
    }
    for (const auto& [path, image] : images) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) continue;
      size_t done = 0;
      while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
    files_ = images;
    changes_.clear();
    frozen_ = false;
    armed_ = false;
  }

  // Volatile changes not yet flushed.
  size_t VolatileChanges() const {
    std::lock_guard guard(lock_);
    return changes_.size();
  }

  // ---- The overridden calls -------------------------------------------------------------

  int OpenFile(const std::string& path, const platform::OpenOptions& options, int* fd) override {
    std::lock_guard guard(lock_);
    const std::string key = Key(path);
    const bool exists = ::access(key.c_str(), F_OK) == 0;
    const bool creates = options.creation == platform::FileCreation::kCreateAlways ||
                         options.creation == platform::FileCreation::kCreateNew ||
                         (options.creation == platform::FileCreation::kOpenAlways && !exists);
    if (frozen_ && creates) return EIO;
    if (files_.count(key) == 0 && exists) files_[key] = ReadWhole(key);
    const int error = ForwardingFileSystem::OpenFile(path, options, fd);
    if (error != 0) return error;
    if (!exists) {
      files_[key] = {};  // a new file exists, empty, at once
    } else if (options.creation == platform::FileCreation::kCreateAlways) {
      changes_.push_back({key, true, 0, {}});  // the truncation is volatile
    }
    descriptors_[*fd] = {key,
                         options.writeThrough && options.access != platform::FileAccess::kRead};
    return 0;
  }

  int CloseFile(int fd) override {
    std::lock_guard guard(lock_);
    descriptors_.erase(fd);
    return ForwardingFileSystem::CloseFile(fd);
  }

  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    std::lock_guard guard(lock_);
    return DoWrite(fd, buffer, count, position, done);
  }

  int Write(int fd, const void* buffer, size_t count, size_t* done) override {
    std::lock_guard guard(lock_);
    int64_t position = 0;
    if (const int error = Target().Seek(fd, 0, platform::SeekOrigin::kCurrent, &position);
        error != 0) {
      return error;
    }
    const int error = DoWrite(fd, buffer, count, position, done);
    int64_t ignored = 0;
    Target().Seek(fd, position + static_cast<int64_t>(*done), platform::SeekOrigin::kBegin,
                  &ignored);
    return error;
  }

  int SetEndOfFile(int fd, int64_t size) override {
    std::lock_guard guard(lock_);
    ++calls_[static_cast<int>(Operation::kSetEndOfFile)];
    if (frozen_) return EIO;
    if (const int fault = Fire(Operation::kSetEndOfFile); fault != 0) return fault;
    const int error = ForwardingFileSystem::SetEndOfFile(fd, size);
    if (error == 0) Record(fd, {"", true, size, {}});
    return error;
  }

  int FlushFile(int fd) override {
    std::lock_guard guard(lock_);
    ++calls_[static_cast<int>(Operation::kFlush)];
    if (frozen_) return EIO;
    if (const int fault = Fire(Operation::kFlush); fault != 0) return fault;
    const int error = ForwardingFileSystem::FlushFile(fd);
    if (error == 0) {
      auto found = descriptors_.find(fd);
      if (found != descriptors_.end()) {
        files_[found->second.path] = ReadWhole(found->second.path);
        DropChanges(found->second.path);
      }
    }
    return error;
  }

  int DeleteFile(const std::string& path) override {
    std::lock_guard guard(lock_);
    if (frozen_) return EIO;
    const int error = ForwardingFileSystem::DeleteFile(path);
    if (error == 0) {
      const std::string key = Key(path);
      files_.erase(key);
      DropChanges(key);
    }
    return error;
  }

  int RenameFile(const std::string& from, const std::string& to) override {
    std::lock_guard guard(lock_);
    if (frozen_) return EIO;
    const int error = ForwardingFileSystem::RenameFile(from, to);
    if (error == 0) {
      const std::string source = Key(from), target = Key(to);
      auto found = files_.find(source);
      if (found != files_.end()) {
        files_[target] = std::move(found->second);
        files_.erase(source);
      }
      for (Change& change : changes_) {
        if (change.path == source) change.path = target;
      }
      for (auto& [fd, descriptor] : descriptors_) {
        if (descriptor.path == source) descriptor.path = target;
      }
    }
    return error;
  }

  int SetReadOnly(const std::string& path, bool readOnly) override {
    std::lock_guard guard(lock_);
    if (frozen_) return EIO;
    return ForwardingFileSystem::SetReadOnly(path, readOnly);
  }
  int CreateDirectory(const std::string& path) override {
    std::lock_guard guard(lock_);
    if (frozen_) return EIO;
    return ForwardingFileSystem::CreateDirectory(path);
  }
  int CreateTemporaryFileName(const std::string& directory, const std::string& prefix,
                              std::string* path) override {
    std::lock_guard guard(lock_);
    if (frozen_) return EIO;
    return ForwardingFileSystem::CreateTemporaryFileName(directory, prefix, path);
  }

 private:
  // One volatile change: bytes written at `offset`, or (`setSize`) the length set to `offset`.
  struct Change {
    std::string path;
    bool setSize = false;
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  struct Descriptor {
    std::string path;
    bool writeThrough = false;
  };

  static std::string Key(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
  }

  static std::vector<uint8_t> ReadWhole(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
  }

  static void ApplyChange(std::vector<uint8_t>& image, const Change& change) {
    if (change.setSize) {
      image.resize(static_cast<size_t>(change.offset), 0);
      return;
    }
    const size_t end = static_cast<size_t>(change.offset) + change.bytes.size();
    if (image.size() < end) image.resize(end, 0);
    std::memcpy(image.data() + change.offset, change.bytes.data(), change.bytes.size());
  }

  void DropChanges(const std::string& path) {
    std::erase_if(changes_, [&](const Change& change) { return change.path == path; });
  }

  // Logs (or, for a write-through descriptor, makes durable) one change made through `fd`.
  void Record(int fd, Change change) {
    auto found = descriptors_.find(fd);
    if (found == descriptors_.end()) return;  // an anonymous temporary file
    change.path = found->second.path;
    if (found->second.writeThrough) {
      ApplyChange(files_[change.path], change);
    } else {
      changes_.push_back(std::move(change));
    }
  }

  // The error the armed fault gives this call (0: none). Counts the countdown down.
  int Fire(Operation operation) {
    if (!armed_ || armedOperation_ != operation) return 0;
    if (--countdown_ != 0) return 0;
    armed_ = false;
    fired_ = true;
    firedFault_ = fault_;
    if (fault_ == Fault::kCrash || fault_ == Fault::kTornCrash) {
      frozen_ = true;
      return EIO;
    }
    return fault_ == Fault::kCutShort ? ENOSPC : error_;
  }

  int DoWrite(int fd, const void* buffer, size_t count, int64_t position, size_t* done) {
    ++calls_[static_cast<int>(Operation::kWrite)];
    *done = 0;
    if (frozen_) return EIO;
    if (const int fault = Fire(Operation::kWrite); fault != 0) {
      if (firedFault_ == Fault::kCutShort || firedFault_ == Fault::kTornCrash) {
        const size_t half = count / 2;
        size_t written = 0;
        if (half > 0 && Target().WriteAt(fd, buffer, half, position, &written) == 0 &&
            written > 0) {
          const auto* bytes = static_cast<const uint8_t*>(buffer);
          Record(fd, {"", false, position, std::vector<uint8_t>(bytes, bytes + written)});
        }
        *done = written;
      }
      return fault;
    }
    const int error = ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
    if (*done > 0) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      Record(fd, {"", false, position, std::vector<uint8_t>(bytes, bytes + *done)});
    }
    return error;
  }

  mutable std::mutex lock_;
  std::map<std::string, std::vector<uint8_t>> files_;  // durable images by full name
  std::vector<Change> changes_;                        // volatile changes, oldest first
  std::map<int, Descriptor> descriptors_;
  uint64_t calls_[3] = {0, 0, 0};
  bool armed_ = false;
  bool fired_ = false;
  bool frozen_ = false;
  Operation armedOperation_ = Operation::kWrite;
  uint64_t countdown_ = 0;
  Fault fault_ = Fault::kFail;
  Fault firedFault_ = Fault::kFail;
  int error_ = EIO;
};

}  // namespace tessera::testing
