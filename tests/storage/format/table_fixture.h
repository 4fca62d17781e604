// A table file on disk for tests of the engines: a scratch folder, a buffer
// manager, a dual file and a TnxTableFile made from a dictionary; reopening and
// damaging the file on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file/scratch_dir.h"
#include "storage/file/posix_file.h"
#include "storage/table/table_file.h"

namespace tessera::testing {

// A dictionary of `fieldCount` fields whose record is exactly `recordLength`
// bytes long: byte-array fields of up to 255 units (null flags: 4 bytes per
// 32 fields after the field bytes rounded up to 4).
inline std::unique_ptr<TnxDataDictionary> DictionaryWithRecordLength(int32_t recordLength) {
  auto dict = std::make_unique<TnxDataDictionary>();
  // With one field the record is bytes rounded up to 4, plus 4 bytes of null flags.
  int32_t remaining = recordLength - 4;
  int n = 0;
  dict->AddField("Id", "", TnxFieldType::nxtInt32, 0);
  remaining -= 4;
  while (remaining > 0) {
    const int32_t units = remaining > 4000 ? 4000 : remaining;
    dict->AddField("F" + std::to_string(++n), "", TnxFieldType::nxtByteArray, units);
    remaining -= units;
  }
  return dict;
}

// An open table in a scratch folder.
class TableFixture {
 public:
  explicit TableFixture(std::string name = "table.nx1") : path_(dir_.File(name)) {}
  TableFixture(const TableFixture&) = delete;
  TableFixture& operator=(const TableFixture&) = delete;
  ~TableFixture() { Close(); }

  const std::string& Path() const { return path_; }
  TnxBufferManager& Manager() { return *manager_; }
  TnxBaseFile& File() { return *file_; }
  TnxTableFile& Table() { return *table_; }
  TnxBaseRecordEngine& Records() { return table_->RecordEngine(); }
  TnxBaseStreamEngine& Streams() { return table_->StreamEngine(); }
  const ostrevia_test::ScratchDir& Dir() const { return dir_; }

  // Creates the table from `dict`.
  void Create(TnxDataDictionary& dict) {
    Close();
    manager_ = std::make_unique<TnxBufferManager>();
    file_ = std::make_unique<TnxDualPosixFile>(path_);
    file_->Open(
        {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
    table_ = TnxTableFile::Create(*manager_, *file_, dict);
  }

  // Closes (writing what was committed) and opens the file again.
  void Reopen(TnxFileOpenMode openMode = TnxFileOpenMode::ReadWrite) {
    Close();
    OpenOnly(openMode);
    table_ = TnxTableFile::Open(*manager_, *file_);
  }

  // Opens the file object and the buffer manager without opening the table.
  void OpenOnly(TnxFileOpenMode openMode = TnxFileOpenMode::ReadWrite) {
    Close();
    manager_ = std::make_unique<TnxBufferManager>();
    file_ = std::make_unique<TnxDualPosixFile>(path_);
    file_->Open({.mode = openMode, .share = TnxFileShareMode::Shared});
  }

  void Close() {
    table_.reset();
    if (manager_ && file_ && file_->IsOpen()) manager_->ReleaseFile(*file_);
    if (file_ && file_->IsOpen()) file_->Close();
    file_.reset();
    manager_.reset();
  }

  // Runs `body` in a transaction and commits it.
  void InTransaction(const std::function<void(TnxBaseTransaction&)>& body) {
    auto transaction = manager_->BeginTransaction(false, false);
    body(*transaction);
    manager_->CommitLevel(*transaction);
  }

  // Reads block `number` of the file on disk (committed and written images).
  std::vector<uint8_t> DiskBlock(uint32_t number, uint32_t blockSize) const {
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> block(blockSize);
    in.seekg(static_cast<std::streamoff>(number) * blockSize);
    in.read(reinterpret_cast<char*>(block.data()), blockSize);
    return block;
  }
  // Overwrites bytes of the file on disk. Requires: the table is closed.
  void Patch(int64_t offset, const void* bytes, size_t count) const {
    std::fstream io(path_, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  }
  void PatchU32(int64_t offset, uint32_t value) const {
    uint8_t bytes[4];
    putU32(bytes, value);
    Patch(offset, bytes, 4);
  }

 private:
  ostrevia_test::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<TnxBufferManager> manager_;
  std::unique_ptr<TnxBaseFile> file_;
  std::unique_ptr<TnxTableFile> table_;
};

// Runs `action` and expects an EnxBaseException with `code` whose visible
// message contains `text`.
inline void ExpectError(const std::function<void()>& action, int32_t code,
                        const std::string& text = {}) {
  try {
    action();
    ADD_FAILURE() << "expected error " << code;
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    EXPECT_NE(e.Message().find(text), std::string::npos) << e.Message();
  }
}

}  // namespace tessera::testing
