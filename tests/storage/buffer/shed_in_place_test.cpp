// Blocks a large transaction allocates beyond the committed end of a file, whose copies lie at
// their own places in the file, keep no cache entry: a lookup brings the block back as it was,
// a rollback leaves the file as before, and a crash during the commit leaves the old table or
// the new one, never a mixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "infra/error_codes.h"
#include "infra/tick_count.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/buffer/buffer_test_support.h"
#include "storage/file/add_one_cipher.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"
#include "storage/file/posix_file.h"
#include "storage/journal/journal_engines.h"
#include "storage/journal/journal_recovery.h"
#include "storage/journal/journal_test_support.h"
#include "support/fault/fault_file_system.h"

namespace tessera {
namespace {

using testing::CodeOf;
using testing::ScratchDir;
using testing::TestTable;

// ---- A transaction that sheds its new blocks ---------------------------------------------

// Fills block n's image past the block header with bytes that follow from n and `salt`.
void Fill(uint8_t* image, uint32_t size, uint32_t n, uint8_t salt) {
  for (uint32_t i = kBlockHeaderSize; i < size; ++i) {
    image[i] = static_cast<uint8_t>(n * 31 + i * 7 + salt);
  }
}
bool Holds(const uint8_t* image, uint32_t size, uint32_t n, uint8_t salt) {
  for (uint32_t i = kBlockHeaderSize; i < size; ++i) {
    if (image[i] != static_cast<uint8_t>(n * 31 + i * 7 + salt)) return false;
  }
  return true;
}
bool AllZero(const uint8_t* image, uint32_t size) {
  return std::all_of(image, image + size, [](uint8_t b) { return b == 0; });
}

constexpr uint32_t kOld = 10;
constexpr uint32_t kNew = 900;
// Allocated among the first, so shed long before the transaction ends.
constexpr uint32_t kShed = kOld + 3;

// A table of kOld blocks of 4096 bytes, a manager with a limit of 0 MB (so that it keeps less
// than 1 MB) and a transaction that has allocated blocks kOld .. kOld + kNew - 1 (3.5 MB) with
// salt 1 and raised the header's block count.
// `setUp` runs before the transaction begins.
struct ShedRun {
  explicit ShedRun(const std::function<void(ShedRun&)>& setUp = nullptr) : table_(dir_, kOld, 0) {
    bm_.SetTempStorageFolder(dir_.Path());
    bm_.SetMemoryLimit(0);
    bm_.GetHeaderBlock(table_.file, nullptr, false);
    size_ = table_.file.BlockSize();
    before_ = FileBytes();
    if (setUp) setUp(*this);
    t_ = bm_.BeginTransaction(false, false);
    // The header: the block count the allocations raise.
    putU32(bm_.GetBlock(table_.file, t_.get(), true, 0).Data() + kHdrBlockCount, kOld + kNew);
    for (uint32_t n = kOld; n < kOld + kNew; ++n) {
      Fill(bm_.NewBlock(table_.file, *t_, n).Data(), size_, n, 1);
    }
  }

  std::vector<uint8_t> FileBytes() {
    std::vector<uint8_t> bytes(static_cast<size_t>(table_.file.Size()));
    table_.file.ReadAt(bytes.size(), bytes.data(), 0);
    return bytes;
  }

  ScratchDir dir_;
  TnxManualClock clock_;
  TestTable table_;
  TnxBufferManager bm_{&clock_};
  uint32_t size_ = 0;
  std::vector<uint8_t> before_;
  std::unique_ptr<TnxBaseTransaction> t_;
};

TEST(ShedInPlaceTest, AShedBlockComesBackAsItWasForEveryKindOfRequest) {
  struct Case {
    const char* name;
    // Works on block kShed; returns the salt block kShed holds after a commit.
    std::function<uint8_t(ShedRun&)> request;
  };
  const Case cases[] = {
      {"the transaction reads its image",
       [](ShedRun& f) {
         EXPECT_TRUE(Holds(f.bm_.GetBlock(f.table_.file, f.t_.get(), false, kShed).Data(), f.size_,
                           kShed, 1));
         return uint8_t{1};
       }},
      {"the transaction changes it again",
       [](ShedRun& f) {
         TnxBlockRef block = f.bm_.GetBlock(f.table_.file, f.t_.get(), true, kShed);
         EXPECT_TRUE(Holds(block.Data(), f.size_, kShed, 1));
         EXPECT_EQ(GetBlockStamp(block.Data()), f.t_->TransactionNumber());
         Fill(block.Data(), f.size_, kShed, 2);
         return uint8_t{2};
       }},
      {"a nested level changes it and rolls back",
       [](ShedRun& f) {
         f.bm_.BeginLevel(*f.t_);
         Fill(f.bm_.GetBlock(f.table_.file, f.t_.get(), true, kShed).Data(), f.size_, kShed, 3);
         f.bm_.RollbackLevel(*f.t_);
         EXPECT_TRUE(Holds(f.bm_.GetBlock(f.table_.file, f.t_.get(), false, kShed).Data(), f.size_,
                           kShed, 1));
         return uint8_t{1};
       }},
      {"a nested level changes it and commits",
       [](ShedRun& f) {
         f.bm_.BeginLevel(*f.t_);
         Fill(f.bm_.GetBlock(f.table_.file, f.t_.get(), true, kShed).Data(), f.size_, kShed, 4);
         f.bm_.CommitLevel(*f.t_);
         return uint8_t{4};
       }},
      {"a nested level reads it, allocates one more block and rolls back",
       [](ShedRun& f) {
         f.bm_.BeginLevel(*f.t_);
         EXPECT_TRUE(Holds(f.bm_.GetBlock(f.table_.file, f.t_.get(), false, kShed).Data(), f.size_,
                           kShed, 1));
         Fill(f.bm_.NewBlock(f.table_.file, *f.t_, kOld + kNew).Data(), f.size_, kOld + kNew, 5);
         f.bm_.RollbackLevel(*f.t_);
         f.t_->CheckInvariants();
         return uint8_t{1};
       }},
      {"a reader outside the transaction sees no committed image yet",
       [](ShedRun& f) {
         EXPECT_TRUE(AllZero(f.bm_.GetBlock(f.table_.file, nullptr, false, kShed).Data(), f.size_));
         return uint8_t{1};
       }},
      {"another transaction may not change it",
       [](ShedRun& f) {
         auto other = f.bm_.BeginTransaction(false, false);
         EXPECT_EQ(CodeOf([&] { f.bm_.GetBlock(f.table_.file, other.get(), true, kShed); }),
                   nxe_ObjectInUse);
         f.bm_.RollbackLevel(*other);
         return uint8_t{1};
       }},
      {"allocating its number again is refused",
       [](ShedRun& f) {
         EXPECT_EQ(CodeOf([&] { f.bm_.NewBlock(f.table_.file, *f.t_, kShed); }),
                   nxe_InvalidParameter);
         return uint8_t{1};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShedRun f;
    ASSERT_FALSE(f.bm_.testOnlyIsCached(f.table_.file, kShed)) << "shed before the case starts";
    const uint8_t salt = c.request(f);
    f.t_->CheckInvariants();
    f.bm_.CommitLevel(*f.t_);
    ASSERT_EQ(f.table_.LengthInBlocks(), int64_t{kOld + kNew});
    for (uint32_t n = kOld; n < kOld + kNew; ++n) {
      const std::vector<uint8_t> disk = f.table_.OnDisk(n);
      ASSERT_TRUE(Holds(disk.data(), f.size_, n, n == kShed ? salt : 1)) << n;
      ASSERT_EQ(GetBlockStamp(disk.data()), f.t_->TransactionNumber()) << n;
    }
    EXPECT_LE(f.bm_.BytesHeld(), uint64_t{1} << 20);
  }
}

// Copies are parked in place in runs of consecutive blocks, one write per run, enciphered
// block by block when the file has a cipher; when writing in place fails they go to the spill
// storage. Every way, each block comes back as written, and the commit leaves it on disk.
TEST(ShedInPlaceTest, ParkedRunsComeBackWhateverWayTheyWereWritten) {
  struct Case {
    const char* name;
    std::function<void(ShedRun&)> setUp;
    bool enciphered;
  };
  const Case cases[] = {
      {"gathered writes", nullptr, false},
      {"a cipher",
       [](ShedRun& f) { f.table_.file.SetEncryptionEngine(std::make_unique<AddOneCipher>()); },
       true},
      {"the writes in place fail", [](ShedRun& f) { f.table_.fs.failWrites = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShedRun f(c.setUp);
    const bool failing = f.table_.fs.failWrites;
    EXPECT_EQ(f.table_.LengthInBlocks() > int64_t{kOld}, !failing);
    EXPECT_EQ(f.bm_.TempStorageBytes() > uint64_t{kNew / 2} * f.size_, failing)
        << "the new blocks' copies in the spill storage";
    for (uint32_t n = kOld; n < kOld + kNew; ++n) {
      ASSERT_TRUE(Holds(f.bm_.GetBlock(f.table_.file, f.t_.get(), false, n).Data(), f.size_, n, 1))
          << n;
    }
    f.table_.fs.failWrites = false;
    f.bm_.CommitLevel(*f.t_);
    for (uint32_t n = kOld; n < kOld + kNew; ++n) {
      std::vector<uint8_t> disk = f.table_.OnDisk(n);
      if (c.enciphered) {
        for (uint8_t& b : disk) b = static_cast<uint8_t>(b - 1);
      }
      ASSERT_TRUE(Holds(disk.data(), f.size_, n, 1)) << n;
    }
  }
}

// A rollback, at once or after a nested level brought shed blocks back, leaves the file byte
// for byte as it was, and the next allocation gets the same number again.
TEST(ShedInPlaceTest, ARollbackLeavesTheFileAsItWas) {
  for (const bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "shed blocks read again in a nested level" : "at once");
    ShedRun f;
    ASSERT_GT(f.table_.LengthInBlocks(), int64_t{kOld}) << "the copies lie in the file";
    if (touched) {
      f.bm_.BeginLevel(*f.t_);
      for (uint32_t n = kOld; n < kOld + 40; ++n) {
        Fill(f.bm_.GetBlock(f.table_.file, f.t_.get(), true, n).Data(), f.size_, n, 6);
      }
      f.bm_.CommitLevel(*f.t_);
    }
    f.bm_.RollbackLevel(*f.t_);
    EXPECT_EQ(f.FileBytes(), f.before_);
    EXPECT_EQ(f.table_.file.BlockCount(), kOld);
    EXPECT_FALSE(f.bm_.testOnlyIsCached(f.table_.file, kShed));
    auto next = f.bm_.BeginTransaction(false, false);
    EXPECT_TRUE(AllZero(f.bm_.NewBlock(f.table_.file, *next, kOld).Data() + kBlockHeaderSize,
                        f.size_ - kBlockHeaderSize))
        << "a block made anew starts empty";
    f.bm_.RollbackLevel(*next);
  }
}

// ---- Crashes during the commit of a transaction that shed its new blocks -----------------

using testing::FaultFileSystem;
using testing::Image;
using testing::JournalScratchDir;
using testing::kTestBlockSize;
using testing::WriteWholeFile;

constexpr uint32_t kCrashOld = 6;
constexpr uint32_t kCrashNew = 700;

struct CrashCase {
  const char* name;
  const char* journalClass;
};

// The images of the new blocks (generation 2), made once.
const std::vector<std::vector<uint8_t>>& NewImages() {
  static const std::vector<std::vector<uint8_t>> images = [] {
    std::vector<std::vector<uint8_t>> all;
    for (uint32_t n = kCrashOld; n < kCrashOld + kCrashNew; ++n) all.push_back(Image(n, 2));
    return all;
  }();
  return images;
}

// The whole file in one read.
std::vector<uint8_t> FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The fault-free run's counts: the calls before the commit and all calls, per operation.
struct CallCounts {
  uint64_t beforeCommit[3] = {};
  uint64_t total[3] = {};
};

// The transaction: block 2 changed, kCrashNew blocks allocated under a limit of 0 MB, the
// header's block count raised; then the commit. Returns whether the commit succeeded.
bool RunLargeCommit(const CrashCase& c, const std::string& dir, FaultFileSystem& fs,
                    CallCounts* counts = nullptr) {
  TnxDualPosixFile file(dir + "/t.nx1", fs);
  file.Open({.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive});
  file.SetBlockSizeCode(0);
  file.SetBlockCount(kCrashOld);
  bool committed = false;
  {
    TnxBufferManager manager;
    manager.SetTempStorageFolder(dir);
    manager.SetMemoryLimit(0);
    manager.SetTransactionNumberSource([] { return uint64_t{7}; });
    manager.SetJournalEngineFactory(nxJournalEngineFactory(c.journalClass, dir, fs));
    TnxBaseTransaction transaction(true, false);
    try {
      manager.BeginTransaction(transaction);
      putU32(manager.GetBlock(file, &transaction, true, 0).Data() + kHdrBlockCount,
             kCrashOld + kCrashNew);
      std::memcpy(manager.GetBlock(file, &transaction, true, 2).Data() + 16,
                  Image(2, 2).data() + 16, kTestBlockSize - 16);
      for (uint32_t n = kCrashOld; n < kCrashOld + kCrashNew; ++n) {
        TnxBlockRef block = manager.NewBlock(file, transaction, n);
        const uint8_t* image = NewImages()[n - kCrashOld].data();
        std::memcpy(block.Data(), image, 8);
        std::memcpy(block.Data() + 16, image + 16, kTestBlockSize - 16);
      }
      if (counts != nullptr) {
        EXPECT_FALSE(manager.testOnlyIsCached(file, kCrashOld)) << "shed before the commit";
        for (int op = 0; op < 3; ++op) {
          counts->beforeCommit[op] = fs.Calls(static_cast<FaultFileSystem::Operation>(op));
        }
      }
      manager.CommitLevel(transaction);
      committed = true;
    } catch (const EnxBaseException&) {
      // A commit that did not take place is rolled back by the destructor.
    }
  }
  try {
    file.Close();
  } catch (const EnxBaseException&) {
  }
  if (counts != nullptr) {
    for (int op = 0; op < 3; ++op) {
      counts->total[op] = fs.Calls(static_cast<FaultFileSystem::Operation>(op));
    }
  }
  return committed;
}

// The table before: kCrashOld blocks of generation 1, the header counting them.
std::vector<uint8_t> OldTable() {
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; n < kCrashOld; ++n) {
    const std::vector<uint8_t> image = Image(n, 1, kCrashOld);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  return bytes;
}

class LargeCommitCrashTest : public ::testing::TestWithParam<CrashCase> {};

// Faults of every kind on the commit's own calls (the calls of the transaction before it only
// park copies beyond the committed end), sampled where the journal writes a long run of
// records: after recovery the table holds exactly its old blocks, or exactly the new ones.
TEST_P(LargeCommitCrashTest, EveryFaultLeavesTheOldTableOrTheNewOne) {
  const CrashCase& c = GetParam();
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::vector<uint8_t> oldTable = OldTable();
  std::vector<uint8_t> newTable;
  CallCounts counts;
  {
    JournalScratchDir dir(base);
    FaultFileSystem fs;
    WriteWholeFile(dir.File("t.nx1"), oldTable);
    fs.MarkDurable(dir.File("t.nx1"));
    fs.ResetCounts();
    ASSERT_TRUE(RunLargeCommit(c, dir.Path(), fs, &counts));
    newTable = FileContents(dir.File("t.nx1"));
    ASSERT_EQ(newTable.size(), size_t{kCrashOld + kCrashNew} * kTestBlockSize);
  }
  using Op = FaultFileSystem::Operation;
  using Fault = FaultFileSystem::Fault;
  struct Point {
    Op operation;
    uint64_t n;
    Fault fault;
    bool keepAll;
  };
  std::vector<Point> points;
  for (int op = 0; op < 3; ++op) {
    const uint64_t first = counts.beforeCommit[op] + 1;
    const uint64_t last = counts.total[op];
    const uint64_t stride = std::max<uint64_t>(1, (last + 1 - first) / 30);
    for (uint64_t n = first; n <= last; ++n) {
      if (n > first + 3 && n + 6 < last && (n - first) % stride != 0) continue;
      const Op operation = static_cast<Op>(op);
      points.push_back({operation, n, Fault::kFail, false});
      points.push_back({operation, n, Fault::kCrash, false});
      points.push_back({operation, n, Fault::kCrash, true});
      if (operation == Op::kWrite) points.push_back({operation, n, Fault::kTornCrash, false});
    }
  }
  ASSERT_FALSE(points.empty());
  int oldSeen = 0;
  int newSeen = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(::testing::Message()
                 << "operation " << static_cast<int>(point.operation) << " call " << point.n
                 << " fault " << static_cast<int>(point.fault)
                 << (point.keepAll ? " keeping all" : ""));
    JournalScratchDir dir(base);
    bool committed = false;
    {
      FaultFileSystem fs;
      WriteWholeFile(dir.File("t.nx1"), oldTable);
      fs.MarkDurable(dir.File("t.nx1"));
      fs.ResetCounts();
      fs.Arm(point.operation, point.n, point.fault);
      committed = RunLargeCommit(c, dir.Path(), fs);
      ASSERT_TRUE(fs.Fired());
      if (point.fault != Fault::kFail) fs.Crash(point.keepAll ? FaultFileSystem::kKeepAll : 0);
    }
    TnxJournalRecoveryContext context;
    nxJournalEngineClassKind(c.journalClass, &context.configuredKind);
    ASSERT_NO_THROW(nxRecoverJournals(context, dir.Path()));
    std::vector<uint8_t> table = FileContents(dir.File("t.nx1"));
    const bool isNew = table.size() >= newTable.size() &&
                       std::equal(newTable.begin(), newTable.end(), table.begin());
    table.resize(std::min(table.size(), oldTable.size()));
    const bool isOld = table == oldTable;
    EXPECT_TRUE(isOld || isNew) << "neither the old table nor the new one";
    if (committed) {
      EXPECT_TRUE(isNew) << "a commit that returned is durable";
    }
    oldSeen += isOld;
    newSeen += isNew;
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(Journals, LargeCommitCrashTest,
                         ::testing::Values(CrashCase{"RollbackJournal",
                                                     "Tnx1xRollbackJournalEngine"},
                                           CrashCase{"CommitJournal", "Tnx1xCommitJournalEngine"},
                                           CrashCase{"BothImages", "Tnx1xJournalEngine"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera
