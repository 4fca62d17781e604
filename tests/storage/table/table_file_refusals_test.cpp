// Table files whose header or dictionary cannot be right, files longer than their block count,
// rolled-back work, creation in one transaction, enciphered index geometry and dictionaries
// with companion files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/storage_targets.h"
#include "infra/endian.h"
#include "infra/error_codes.h"
#include "platform/file/forwarding_file_system.h"
#include "platform/file/scratch_dir.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/file/file_header_layout.h"
#include "storage/table/report_table.h"
#include "storage/table/table_recovery.h"

namespace tessera {
namespace {

constexpr uint32_t kBlock = 4096;  // the sample table's block size

std::string WriteSample(const ostrevia_test::ScratchDir& dir, const std::string& name,
                        const std::function<void(std::vector<uint8_t>&)>& change = {}) {
  std::vector<uint8_t> bytes = ostrevia_fuzz::MakeSampleTable();
  if (change) change(bytes);
  const std::string path = dir.File(name);
  ostrevia_fuzz::WriteBytes(path, bytes.data(), bytes.size());
  return path;
}

int32_t OpenError(const std::string& path, std::string* message = nullptr) {
  try {
    TnxTableStore::Open(path)->Close();
  } catch (const EnxBaseException& e) {
    if (message != nullptr) *message = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

// Every engine lays out its blocks within the usable size: a header whose usable size is not
// the block size less the named engine's overhead is refused, naming the file.
TEST(TableFileRefusalsTest, UsableSizeMustBeTheBlockSizeLessTheEnginesOverhead) {
  ostrevia_test::ScratchDir dir;
  for (const uint32_t usable : {kBlock - 16, kBlock - 4, kBlock / 2}) {
    const std::string path = WriteSample(dir, "usable.nx1", [usable](std::vector<uint8_t>& b) {
      putU32(b.data() + kHdrUsableBlockSize, usable);
    });
    std::string message;
    EXPECT_EQ(OpenError(path, &message), nxe_CannotOpenFile) << usable;
    EXPECT_NE(message.find(path), std::string::npos) << message;
  }
  EXPECT_EQ(OpenError(WriteSample(dir, "sound.nx1")), 0);
}

// Bytes beyond the blocks the header counts are reported by the check, with the length the
// file should have.
TEST(TableFileRefusalsTest, CheckReportsBytesBeyondTheBlockCount) {
  ostrevia_test::ScratchDir dir;
  size_t length = 0;
  const std::string path = WriteSample(dir, "long.nx1", [&length](std::vector<uint8_t>& b) {
    length = b.size();
    b.resize(b.size() + 25 * kBlock, 0);
  });
  auto store = TnxTableStore::Open(path);
  const std::vector<std::string> faults = store->Check();
  ASSERT_EQ(faults.size(), 1u) << (faults.empty() ? "" : faults.front());
  EXPECT_NE(faults[0].find("block 0, offset 32"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("should be " + std::to_string(length) + " bytes"), std::string::npos)
      << faults[0];
}

// A transaction that allocated many blocks and is rolled back (or given up by closing the
// store) leaves the file no longer than its committed blocks, and the check clean.
TEST(TableFileRefusalsTest, RolledBackWorkLeavesTheFileAtItsBlockCount) {
  ostrevia_test::ScratchDir dir;
  for (const bool byClose : {false, true}) {
    const std::string path = WriteSample(dir, byClose ? "closed.nx1" : "rolled.nx1");
    const uint64_t before = std::filesystem::file_size(path);
    {
      TnxTableOpenOptions options;
      options.readOnly = false;
      auto store = TnxTableStore::Open(path, options);
      store->StartTransaction();
      const std::string memo(60000, 'r');
      for (uint32_t i = 0; i < 400; ++i) {
        std::vector<uint8_t> record = store->NewRecord();
        store->InsertRecord(record, {{ostrevia_fuzz::kMemoField, memo}});
      }
      if (byClose) {
        store->Close();
      } else {
        store->Rollback();
        store->Close();
      }
    }
    EXPECT_EQ(std::filesystem::file_size(path), before) << (byClose ? "closed" : "rolled back");
    EXPECT_EQ(TnxTableStore::Open(path)->Check(), std::vector<std::string>{});
  }
}

// Fails, once armed, every write of a file header (offset 0 of a table file), so that a commit
// fails after its other blocks were written (the header is written last).
class FailingHeaderWrites : public platform::ForwardingFileSystem {
 public:
  bool armed = false;
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    if (armed && position == 0 && count >= kBlock) {
      *done = 0;
      return EIO;
    }
    return ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
  }
};

// A fail-safe commit that allocated many blocks fails after writing them: the journal stays,
// and recovery gives the table back its old blocks and its old length.
TEST(TableFileRefusalsTest, FailedCommitIsUndoneToTheOldLength) {
  ostrevia_test::ScratchDir dir;
  const std::string path = WriteSample(dir, "failed.nx1");
  const std::vector<uint8_t> before = ostrevia_fuzz::ReadBytes(path);
  FailingHeaderWrites fs;
  {
    TnxTableOpenOptions options;
    options.readOnly = false;
    options.failSafe = true;
    options.fileSystem = &fs;
    auto store = TnxTableStore::Open(path, options);
    store->StartTransaction();
    const std::string memo(30000, 'f');
    for (uint32_t i = 0; i < 100; ++i) {
      std::vector<uint8_t> record = store->NewRecord();
      store->InsertRecord(record, {{ostrevia_fuzz::kMemoField, memo}});
    }
    fs.armed = true;
    EXPECT_THROW(store->Commit(), EnxBaseException);
    fs.armed = false;
    store->Close();
  }
  EXPECT_GT(std::filesystem::file_size(path), before.size()) << "the commit wrote its blocks";
  const TnxDirectoryRecovery recovery = nxRecoverTableDirectory(dir.Path());
  EXPECT_EQ(recovery.applied.size(), 1u);
  EXPECT_EQ(ostrevia_fuzz::ReadBytes(path), before);
  EXPECT_EQ(TnxTableStore::Open(path)->Check(), std::vector<std::string>{});
}

// Counts the writes that reach each file at offset 0 (the file header).
class HeaderWriteCounter : public platform::ForwardingFileSystem {
 public:
  int OpenFile(const std::string& path, const platform::OpenOptions& options, int* fd) override {
    const int error = ForwardingFileSystem::OpenFile(path, options, fd);
    std::lock_guard guard(lock_);
    if (error == 0) paths_[*fd] = path;
    return error;
  }
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    if (position == 0) {
      std::lock_guard guard(lock_);
      ++headerWrites_[paths_[fd]];
    }
    return ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
  }
  int HeaderWrites(const std::string& path) {
    std::lock_guard guard(lock_);
    return headerWrites_[path];
  }

 private:
  std::mutex lock_;
  std::map<int, std::string> paths_;
  std::map<std::string, int> headerWrites_;
};

// The header, the dictionary, the engines' headers and the index header are made in one
// commit: the file header reaches the disk once, and nothing of the table can be on disk
// without the rest.
TEST(TableFileRefusalsTest, CreationCommitsOnce) {
  ostrevia_test::ScratchDir dir;
  HeaderWriteCounter counter;
  TnxDataDictionary dictionary;
  dictionary.AddField("Id", "", TnxFieldType::nxtInt32, 0);
  TnxTableCreateOptions options;
  options.fileSystem = &counter;
  const std::string path = dir.File("once.nx1");
  TnxTableStore::Create(path, dictionary, options)->Close();
  EXPECT_EQ(counter.HeaderWrites(path), 1);
  auto store = TnxTableStore::Open(path);
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

// An enciphered table whose index needs more than the smallest block: the index's block size
// is chosen on the enciphered usable size.
TEST(TableFileRefusalsTest, EncipheredIndexBlockSizeAllowsForTheEnginesOverhead) {
  ostrevia_test::ScratchDir dir;
  TnxEncryptionSettings& settings = nxEncryptionSettings();
  settings.SetPassPhrase(0, "index geometry pass phrase");
  // Three leaf entries of a 1336-byte key and its reference fill a plain 4096-byte block
  // exactly: with the engine's overhead taken off, the index needs 8192-byte blocks.
  TnxDataDictionary dictionary;
  dictionary.AddField("Code", "", TnxFieldType::nxtByteArray, 1336);
  TnxIndexDescriptor* index =
      dictionary.AddIndex("ByCode", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  dictionary.SetEncryptionEngine("nx1xDefault");
  const std::string path = dir.File("enciphered.nx1");
  std::unique_ptr<TnxTableStore> store;
  ASSERT_NO_THROW(store = TnxTableStore::Create(path, dictionary));
  EXPECT_EQ(store->Header().blockSizeCode, 1u);
  for (uint8_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> record = store->NewRecord();
    std::vector<uint8_t> code(1336, i);
    store->Dictionary().SetField(record.data(), 0, code.data());
    store->InsertRecord(record, {});
  }
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
  store->Close();
  settings.ClearPassPhrase(0);
}

// A dictionary that describes further files (here an index kept in file 1) is refused when a
// table is made from it and when a file holding one is opened: nothing is ever read from or
// written into the main file for them.
TEST(TableFileRefusalsTest, DictionaryWithCompanionFilesIsRefused) {
  ostrevia_test::ScratchDir dir;
  const auto companion = [](TnxDataDictionary& dictionary) {
    dictionary.AddFile("ix1", 0, "TnxFileDescriptor", "", 1);
    TnxIndexDescriptor* index =
        dictionary.AddIndex("ById", 1, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  };
  TnxDataDictionary dictionary;
  dictionary.AddField("Id", "", TnxFieldType::nxtInt32, 0);
  companion(dictionary);
  const std::string path = dir.File("companion.nx1");
  try {
    TnxTableStore::Create(path, dictionary);
    ADD_FAILURE() << "created";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_CapabilityNotSupported) << e.Message();
    EXPECT_NE(e.Message().find("ix1"), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file from elsewhere whose dictionary names a companion file.
  const std::string other = dir.File("other.nx1");
  {
    TnxDataDictionary plain;
    plain.AddField("Id", "", TnxFieldType::nxtInt32, 0);
    auto store = TnxTableStore::Create(other, plain);
    TnxDataDictionary changed;
    changed.Assign(store->Dictionary());
    changed.SetReadOnly(false);
    companion(changed);
    store->StartTransaction();
    store->Table().StreamEngine().WriteStream(*store->Transaction(), "DICT",
                                              changed.SaveToStream());
    store->Commit();
    store->Close();
  }
  std::string message;
  EXPECT_EQ(OpenError(other, &message), nxe_CapabilityNotSupported);
  EXPECT_NE(message.find(other), std::string::npos) << message;
}

// Replacing a table (the blank table written over it) while another process has it open for
// writing is refused with the in-use message, and the table stays; once that process has let
// go, the table is replaced.
TEST(TableFileRefusalsTest, ReplacingATableAnotherProcessWritesIsRefused) {
  ostrevia_test::ScratchDir dir;
  const std::string path = WriteSample(dir, "in_use.nx1");
  const std::vector<uint8_t> before = ostrevia_fuzz::ReadBytes(path);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer: holds the table as an import does (read and write, others may only read)
    // until told to let go. Only system calls here (the child of a threaded parent).
    platform::OpenOptions options;
    options.access = platform::FileAccess::kReadWrite;
    options.share = platform::FileShare::kReadOnly;
    platform::FileHandle handle;
    const char answer = platform::defaultFileSystem().Open(path, options, &handle) == 0 ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) _exit(2);
    char go;
    if (::read(release[0], &go, 1) != 1) _exit(2);
    handle.Close();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  TnxBlankTableOptions options;
  options.overwrite = true;
  try {
    WriteBlankReportTable(path, options);
    ADD_FAILURE() << "replaced a table another process writes";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_FileInUse) << e.Message();
    EXPECT_NE(e.Message().find("in use"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(ostrevia_fuzz::ReadBytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
  ASSERT_EQ(::write(release[1], "g", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NO_THROW(WriteBlankReportTable(path, options));
  EXPECT_EQ(TnxTableStore::Open(path)->RecordCount(), 1u);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace tessera
