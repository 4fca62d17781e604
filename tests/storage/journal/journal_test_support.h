// Shared pieces of the journal tests: a scratch folder, table files of recognisable blocks
// written and read with plain POSIX calls, hand-made journals, and a recovery hook that
// records what it is told.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "storage/journal/journal_format.h"
#include "storage/journal/journal_recovery.h"

namespace tessera::testing {

inline constexpr uint32_t kTestBlockSize = 4096;  // block-size code 0

class JournalScratchDir {
 public:
  // `base` is the folder the scratch folder is made in. Default: /tmp.
  explicit JournalScratchDir(const std::string& base = "/tmp") {
    std::string pattern = base + "/ostrevia_journal_XXXXXX";
    const char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~JournalScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  JournalScratchDir(const JournalScratchDir&) = delete;
  JournalScratchDir& operator=(const JournalScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The block count the file header of every test table (block 0 of Image) holds: more than
// the tests' tables have, so that every block a test journals lies inside it.
inline constexpr uint32_t kTestHeaderBlockCount = 9;

// A recognisable block image: block `number` of generation `generation`. Block 0 is a file
// header as far as recovery reads one: signature "NX!1", block-size code 0, block count
// `headerBlockCount`.
inline std::vector<uint8_t> Image(uint32_t number, uint32_t generation,
                                  uint32_t headerBlockCount = kTestHeaderBlockCount) {
  std::vector<uint8_t> image(kTestBlockSize);
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<uint8_t>(i * 13 + number * 7 + generation * 101);
  }
  if (number == 0) {
    std::memcpy(image.data(), "NX!1", 4);
    putU32(image.data() + 16, 0);
    putU32(image.data() + 32, headerBlockCount);
  }
  putU32(image.data() + 4, number);
  putU64(image.data() + 8, generation);
  return image;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A table file of `blocks` blocks of generation `generation`.
inline void WriteTable(const std::string& path, uint32_t blocks, uint32_t generation) {
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; n < blocks; ++n) {
    const std::vector<uint8_t> image = Image(n, generation);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  WriteWholeFile(path, bytes);
}

// Block `number` of the file as it is on disk (empty when the file is shorter).
inline std::vector<uint8_t> BlockOnDisk(const std::string& path, uint32_t number) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  const size_t start = static_cast<size_t>(number) * kTestBlockSize;
  if (bytes.size() < start + kTestBlockSize) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(start + kTestBlockSize));
}

// Builds a journal file by hand (for journals the engines would never write).
class JournalBuilder {
 public:
  JournalBuilder(uint32_t completeFlag, uint32_t kind) : bytes_(kJournalHeaderSize) {
    nxEncodeJournalHeader(bytes_.data(), {completeFlag, kind});
  }
  JournalBuilder& Record(const std::string& fileName, uint32_t blockNumber,
                         TnxJournalImageKind kind, const std::vector<uint8_t>& image,
                         const std::string& engineName = "") {
    TnxJournalRecordHeader record;
    record.blockNumber = blockNumber;
    record.blockSizeCode = 0;
    record.imageKind = static_cast<uint8_t>(kind);
    record.fileName = fileName;
    record.engineName = engineName;
    const size_t start = bytes_.size();
    bytes_.resize(start + kJournalRecordHeaderSize);
    nxEncodeJournalRecordHeader(bytes_.data() + start, record);
    bytes_.insert(bytes_.end(), image.begin(), image.end());
    return *this;
  }
  void WriteTo(const std::string& path) const { WriteWholeFile(path, bytes_); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Records every notification; answers the kind-0 question with `afterImages`.
class RecordingHook : public TnxJournalRecoveryHook {
 public:
  bool ApplyAfterImages(const std::string& journalName) override {
    events.push_back("ask " + Name(journalName));
    return afterImages;
  }
  void JournalSkipped(const std::string& journalName) override {
    events.push_back("skipped " + Name(journalName));
  }
  void ApplyFailed(const std::string& journalName, const EnxBaseException& error) override {
    events.push_back("apply failed " + Name(journalName));
    lastError = error.ErrorCode();
  }
  void JournalFailed(const std::string& journalName, const EnxBaseException& error) override {
    events.push_back("failed " + Name(journalName));
    lastError = error.ErrorCode();
  }
  static std::string Name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }

  bool afterImages = true;
  std::vector<std::string> events;
  int32_t lastError = 0;
};

}  // namespace tessera::testing
