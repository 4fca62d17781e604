// Shared fixtures of the buffer manager and transaction tests: a scratch folder, a file system
// that records (and can fail) the calls a table file makes, and a table file of N blocks whose
// blocks carry recognisable contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "platform/file/forwarding_file_system.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/file/posix_file.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"

namespace tessera::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ostrevia_buffer_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One positioned write as the file system saw it.
struct WriteCall {
  int64_t position;
  size_t count;
  bool operator==(const WriteCall&) const = default;
};

class RecordingFileSystem : public platform::ForwardingFileSystem {
 public:
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    if (failWrites) {
      *done = 0;
      return EIO;
    }
    if (recording) writes.push_back({position, count});
    if (onWrite) onWrite();
    return ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
  }
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    ++reads;
    return ForwardingFileSystem::ReadAt(fd, buffer, count, position, done);
  }
  int SetEndOfFile(int fd, int64_t size) override {
    if (recording) lengths.push_back(size);
    return ForwardingFileSystem::SetEndOfFile(fd, size);
  }
  int FlushFile(int fd) override {
    ++flushes;
    return ForwardingFileSystem::FlushFile(fd);
  }
  void StartRecording() {
    writes.clear();
    lengths.clear();
    recording = true;
  }

  bool recording = false;
  bool failWrites = false;
  std::function<void()> onWrite;
  std::vector<WriteCall> writes;
  std::vector<int64_t> lengths;
  int reads = 0;
  int flushes = 0;
};

// Offset inside a test block of the byte the tests change.
inline constexpr uint32_t kPayload = 100;

// A table file of `blocks` blocks of 4096 << code bytes: block 0 is a file header ("NX!1",
// block count), every other block n has signature "TEST", number n, stamp 0 and the payload
// byte n % 251.
class TestTable {
 public:
  TestTable(const ScratchDir& dir, uint32_t blocks, uint32_t code = 1, const char* name = "t.nx1")
      : file(dir.Path() + "/" + name, fs) {
    file.Open(
        {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
    file.SetBlockSizeCode(code);
    file.SetBlockCount(blocks);
    const uint32_t size = file.BlockSize();
    std::vector<uint8_t> block(size, 0);
    for (uint32_t n = 0; n < blocks; ++n) {
      std::fill(block.begin(), block.end(), 0);
      if (n == 0) {
        SetBlockSignature(block.data(), kSigFileHeader);
        putU32(block.data() + kHdrBlockSizeCode, code);
        putU32(block.data() + kHdrBlockCount, blocks);
      } else {
        putTag(block.data(), "TEST");
        SetBlockNumber(block.data(), n);
        block[kPayload] = static_cast<uint8_t>(n % 251);
      }
      file.WriteAt(size, block.data(), static_cast<int64_t>(n) * size);
    }
  }
  // Reads block n straight from the file.
  std::vector<uint8_t> OnDisk(uint32_t n) {
    std::vector<uint8_t> block(file.BlockSize());
    file.ReadAt(block.size(), block.data(), static_cast<int64_t>(n) * block.size());
    return block;
  }
  int64_t LengthInBlocks() { return file.Size() / file.BlockSize(); }

  RecordingFileSystem fs;
  TnxDualPosixFile file;
};

// The error code an action raises (0 when none).
inline int32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A clock that moves on by `step` milliseconds every time it is read.
class SteppingClock : public TnxClock {
 public:
  explicit SteppingClock(uint64_t step) : step_(step) {}
  uint64_t TickCount() const override { return now_ += step_; }

 private:
  uint64_t step_;
  mutable uint64_t now_ = 0;
};

}  // namespace tessera::testing
