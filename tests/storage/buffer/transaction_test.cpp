/*
 * Drives a buffer manager and its transactions against small table files, checking both what
 * readers see in the cache and what reaches the disk. A change goes to a private copy owned by the
 * transaction's current level; committing a nested level passes its copies down, and committing
 * level 0 makes them the shared images and writes them out. Fail-safe transactions complete a
 * journal before those writes, and snapshots keep reading the images from before later commits.
 * Payload and SetPayload carry one marker byte along this path, while FillImage and HasImage cover
 * whole blocks once the memory limit forces copies out.
 */
#include "storage/buffer/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/error_codes.h"
#include "infra/tick_count.h"
#include "storage/buffer/block_objects.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/buffer/buffer_test_support.h"
#include "storage/buffer/file_blocks.h"
#include "storage/file/add_one_cipher.h"
#include "storage/file/block_header.h"

namespace tessera {
namespace {

using testing::CodeOf;
using testing::kPayload;
using testing::ScratchDir;
using testing::TestTable;
using testing::WriteCall;

// Reads as transaction t sees the block; a null t gives the committed image. The handle is a
// temporary that is released when the statement ends, so the call leaves no buffer held.
uint8_t Payload(TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction* t, uint32_t n) {
  return bm.GetBlock(file, t, false, n).Data()[kPayload];
}

// Asking for the block as modifiable is what creates the private copy at the transaction's current
// level. The byte is written into that copy, and the handle is released at once.
void SetPayload(TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, uint32_t n,
                uint8_t value) {
  bm.GetBlock(file, &t, true, n).Data()[kPayload] = value;
}

class TransactionTest : public ::testing::Test {
 protected:
  // The table has 20 blocks, numbered 0 to 19, and block n starts with payload n. Tests rely on
  // this when they expect an unchanged block 5 to read 5.
  TransactionTest() : table_(dir_, 20, 0) { bm_.GetHeaderBlock(table_.file, nullptr, false); }

  // The order of these members matters: table_ is built inside dir_, and bm_, which caches blocks
  // of table_.file, comes last so that it is destroyed first.
  ScratchDir dir_;
  TnxManualClock clock_;
  TestTable table_;
  TnxBufferManager bm_{&clock_};
};

TEST_F(TransactionTest, OthersSeeTheOldImagesUntilTheCommitWhichStampsEveryChangedBlock) {
  // The first argument asks for a fail-safe transaction and the second for a snapshot; with both
  // false it is a plain writer.
  auto t = bm_.BeginTransaction(false, false);
  const uint64_t number = t->TransactionNumber();
  ASSERT_NE(number, 0u);
  SetPayload(bm_, table_.file, *t, 3, 200);
  SetPayload(bm_, table_.file, *t, 4, 201);
  EXPECT_EQ(GetBlockStamp(bm_.GetBlock(table_.file, t.get(), false, 3).Data()), number)
      << "the private copy is stamped when first made modifiable";
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 3);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 3), 200);
  EXPECT_EQ(table_.OnDisk(3)[kPayload], 3);

  bm_.CommitLevel(*t);
  EXPECT_FALSE(t->IsActive());
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 200);
  // Block 0 was not changed by the test, yet the commit stamps it along with blocks 3 and 4.
  for (uint32_t n : {0u, 3u, 4u}) {
    EXPECT_EQ(GetBlockStamp(table_.OnDisk(n).data()), number) << "block " << n;
  }
  EXPECT_EQ(table_.OnDisk(4)[kPayload], 201);
  EXPECT_EQ(GetBlockStamp(table_.OnDisk(5).data()), 0u) << "untouched blocks keep their stamp";
}

TEST_F(TransactionTest, HandlesHeldAcrossACommitOrRollbackKeepTheirImage) {
  TnxBlockRef committed = bm_.GetBlock(table_.file, nullptr, false, 3);
  auto t = bm_.BeginTransaction(false, false);
  TnxBlockRef outer = bm_.GetBlock(table_.file, t.get(), true, 4);
  outer.Data()[kPayload] = 40;
  bm_.BeginLevel(*t);
  // Level 1 gets its own copy of block 4, so writing 41 here leaves the 40 seen through the outer
  // handle alone.
  TnxBlockRef inner = bm_.GetBlock(table_.file, t.get(), true, 4);
  inner.Data()[kPayload] = 41;
  TnxBlockRef dropped = bm_.GetBlock(table_.file, t.get(), true, 5);
  dropped.Data()[kPayload] = 50;
  SetPayload(bm_, table_.file, *t, 3, 30);
  bm_.CommitLevel(*t);  // merges level 1 into level 0: the outer copy's buffer is replaced
  EXPECT_EQ(outer.Data()[kPayload], 40);
  EXPECT_EQ(inner.Data()[kPayload], 41);
  bm_.CommitLevel(*t);  // replaces the committed images of blocks 3, 4 and 5
  EXPECT_EQ(committed.Data()[kPayload], 3) << "the old image stays readable while held";
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 30);
  // The inner and dropped handles refer to buffers that have become the committed images of blocks
  // 4 and 5, so releasing them frees nothing. The difference comes from four replaced buffers
  // leaving and one new block arriving: -4 + 1 = -3.
  const uint64_t held = bm_.BytesHeld();
  committed.Release();
  outer.Release();
  inner.Release();
  dropped.Release();
  bm_.GetBlock(table_.file, nullptr, false, 6);
  // Four replaced buffers (old images of blocks 3, 4, 5 and the outer copy of 4) go; block 6
  // comes in.
  EXPECT_EQ(bm_.BytesHeld(), held - 3 * 4096) << "replaced buffers are freed once released";
}

TEST_F(TransactionTest, DirtyBlocksAreWrittenInThreeGroupsWithRunsCoalesced) {
  // 20-block file; the dirty list holds 0, 7, 8, 9, 12 and 25.
  auto t = bm_.BeginTransaction(false, false);
  // Changed out of order on purpose: the expected writes come out by block number within a group,
  // so 7, 8 and 9 can join into one write of three blocks.
  for (uint32_t n : {12u, 8u, 0u, 9u, 7u}) SetPayload(bm_, table_.file, *t, n, 1);
  bm_.NewBlock(table_.file, *t, 25).Data()[kPayload] = 25;
  table_.fs.StartRecording();
  bm_.CommitLevel(*t);
  // The order is the block beyond the old end, then the runs inside the file, then block 0 last. A
  // write sequence that breaks off early therefore has not yet put the new header on disk.
  const std::vector<WriteCall> expected = {
      {25 * 4096, 4096}, {7 * 4096, 3 * 4096}, {12 * 4096, 4096}, {0, 4096}};
  EXPECT_EQ(table_.fs.writes, expected);
  // Extended ahead of the writes to 26 blocks.
  EXPECT_EQ(table_.fs.lengths, std::vector<int64_t>{26 * 4096});
  EXPECT_EQ(table_.OnDisk(25)[kPayload], 25);
  EXPECT_EQ(table_.OnDisk(8)[kPayload], 1);
}

TEST_F(TransactionTest, ExtendGrowsTheFileOnlyWhenTheDirtyBlocksReachBeyondItsEnd) {
  struct Case {
    const char* name;
    uint32_t initialSize;
    uint32_t growSize;
    uint32_t dirtyBlock;
    int64_t lengthBlocks;  // -1: the length is not set
  };
  // With 20 blocks on disk, dirty block 25 needs 26 blocks. A grow size of 8 takes that to 32, a
  // multiple of 8, and not to 20 + 8 = 28. Blocks 20 and 21 cause no extension, while 22 gives 23.
  // An initial size of 40 lengthens the file to 41 blocks even though dirty block 5 lies well
  // inside it.
  const Case cases[] = {
      {"beyond the end", 0, 0, 25, 26},
      {"in steps of the grow size", 0, 8, 25, 32},
      {"grow size 1 counts as none", 0, 1, 25, 26},
      {"number equal to the size counts as inside", 0, 0, 20, -1},
      {"one past the end is written by the write itself", 0, 0, 21, -1},
      {"two past the end", 0, 0, 22, 23},
      {"initial size", 40, 0, 5, 41},
      {"inside the file", 0, 0, 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    TestTable table(dir, 20, 0);
    table.file.SetGrowth(c.initialSize, c.growSize);
    // This block is built directly, without a buffer manager, so that Extend can be tried on a
    // dirty list holding exactly one chosen number.
    TnxReadOnlyBlock block(nullptr, &table.file, c.dirtyBlock, 0);
    MarkDirty(table.file, block);
    table.fs.StartRecording();
    // The return value is the length before any growth, 20 blocks, whether or not the file was
    // extended.
    EXPECT_EQ(Extend(table.file), 20u);
    // The block must leave the dirty list while it still exists: it is declared after table and so
    // is destroyed before it.
    Discard(table.file);
    EXPECT_FALSE(block.Dirty());
    if (c.lengthBlocks < 0) {
      EXPECT_TRUE(table.fs.lengths.empty());
    } else {
      EXPECT_EQ(table.fs.lengths, std::vector<int64_t>{c.lengthBlocks * 4096});
    }
  }
}

TEST_F(TransactionTest, CoalescedRunsAreEncipheredBlockByBlockExceptBlockZero) {
  auto t = bm_.BeginTransaction(false, false);
  for (uint32_t n : {1u, 2u, 3u}) SetPayload(bm_, table_.file, *t, n, 50);
  // The engine is set after the blocks have been read, because the file on disk is still in the
  // clear and reading it through the cipher would alter the bytes. The commit is then the first
  // step to encipher: 50 is stored as 51.
  table_.file.SetEncryptionEngine(std::make_unique<AddOneCipher>());
  bm_.CommitLevel(*t);
  for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(table_.OnDisk(n)[kPayload], 51) << n;
  EXPECT_EQ(table_.OnDisk(0)[0], 'N') << "block 0 is written in the clear";
  // Releasing the file drops its cached images, so the next read has to come from disk and pass
  // through the cipher again, 51 back to 50.
  bm_.ReleaseFile(table_.file);
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 2), 50) << "read back deciphered";
}

TEST_F(TransactionTest, ANestedRollbackRestoresTheEnclosingLevelsImage) {
  auto t = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *t, 3, 10);
  bm_.BeginLevel(*t);
  EXPECT_EQ(t->CurrentLevel(), 1);
  // Block 3 now has a copy at both levels, while block 5 has one at level 1 alone. The rollback
  // must uncover the 10 of level 0 for the first and the committed image for the second.
  SetPayload(bm_, table_.file, *t, 3, 11);
  SetPayload(bm_, table_.file, *t, 5, 12);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 3), 11);
  bm_.RollbackLevel(*t);
  EXPECT_EQ(t->CurrentLevel(), 0);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 3), 10) << "the enclosing change stays";
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 5), 5) << "the nested change is gone";
  // Block 5 has left the transaction altogether, so the final commit neither writes it nor stamps
  // it.
  EXPECT_EQ(t->ChangedBlocks().size(), 1u);
  bm_.CommitLevel(*t);
  EXPECT_EQ(table_.OnDisk(3)[kPayload], 10);
  EXPECT_EQ(table_.OnDisk(5)[kPayload], 5);
  EXPECT_EQ(GetBlockStamp(table_.OnDisk(5).data()), 0u);
}

TEST_F(TransactionTest, ANestedCommitHandsItsImagesToTheEnclosingLevel) {
  struct Case {
    const char* name;
    bool changeAtOuterLevelFirst;
    bool commitOuter;
    uint8_t expectedOnDisk;
  };
  // When the outer level already holds a copy, the nested image 21 replaces its 20; otherwise
  // level 0 takes over the nested copy as its own. Both routes must end the same way, with 21
  // after a commit and the original 3 after a rollback.
  const Case cases[] = {
      {"merged into the outer copy, committed", true, true, 21},
      {"handed down, committed", false, true, 21},
      {"merged, then the outer level rolls back", true, false, 3},
      {"handed down, then the outer level rolls back", false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = bm_.BeginTransaction(false, false);
    if (c.changeAtOuterLevelFirst) SetPayload(bm_, table_.file, *t, 3, 20);
    bm_.BeginLevel(*t);
    bm_.BeginLevel(*t);
    SetPayload(bm_, table_.file, *t, 3, 21);
    // The first commit moves the copy from level 2 to level 1, which has none of its own. The
    // second moves it to level 0, where the two routes part.
    bm_.CommitLevel(*t);
    bm_.CommitLevel(*t);
    EXPECT_EQ(t->CurrentLevel(), 0);
    EXPECT_EQ(Payload(bm_, table_.file, t.get(), 3), 21);
    // Both nested commits stay private to the transaction: a reader without one still gets the old
    // image.
    EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 3);
    if (c.commitOuter) {
      bm_.CommitLevel(*t);
    } else {
      bm_.RollbackLevel(*t);
    }
    EXPECT_EQ(table_.OnDisk(3)[kPayload], c.expectedOnDisk);
    EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), c.expectedOnDisk);
    if (c.commitOuter) {  // put block 3 back for the next case
      auto undo = bm_.BeginTransaction(false, false);
      SetPayload(bm_, table_.file, *undo, 3, 3);
      bm_.CommitLevel(*undo);
    }
  }
}

// The blocks a level lists, as block numbers in listing order.
std::vector<uint32_t> LevelBlocks(const TnxBaseTransaction& t, int32_t level) {
  std::vector<uint32_t> numbers;
  for (const TnxReadOnlyBlock* block : t.Level(level).OwnedBlocks()) {
    numbers.push_back(block->BlockNumber());
  }
  return numbers;
}

// Collects the blocks changed at any level. A block with copies at several levels appears once,
// and the order is the one ChangedBlocks gives, as nothing is sorted here.
std::vector<uint32_t> ChangedNumbers(const TnxBaseTransaction& t) {
  std::vector<uint32_t> numbers;
  for (const TnxReadOnlyBlock* block : t.ChangedBlocks()) numbers.push_back(block->BlockNumber());
  return numbers;
}

// Level k (1..8) changes block 1 (payload 10 + k) and block 1 + k, which no lower level has
// touched (payload 100 + k); level 0 changed block 1 (payload 10) and block 2 (payload 20).
TEST_F(TransactionTest, EachLevelListsExactlyTheBlocksWhoseTopCopyItOwns) {
  auto t = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *t, 1, 10);
  SetPayload(bm_, table_.file, *t, 2, 20);
  for (int32_t k = 1; k <= 8; ++k) {
    bm_.BeginLevel(*t);
    // Block 1 gathers a copy at each of the nine levels, with payloads 10 to 18, so each rollback
    // or commit below shows which copy is on top.
    SetPayload(bm_, table_.file, *t, 1, static_cast<uint8_t>(10 + k));
    SetPayload(bm_, table_.file, *t, static_cast<uint32_t>(1 + k), static_cast<uint8_t>(100 + k));
    // Changing a block again at the same level makes no second copy.
    SetPayload(bm_, table_.file, *t, 1, static_cast<uint8_t>(10 + k));
    t->CheckInvariants();
  }
  // The list of level 0 stays empty although that level changed blocks 1 and 2; ChangedBlocks is
  // where they are found. Level 1 keeps listing block 1 even though levels 2 to 8 hold newer
  // copies of it.
  EXPECT_TRUE(t->Level(0).OwnedBlocks().empty());
  EXPECT_EQ(LevelBlocks(*t, 1), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(LevelBlocks(*t, 8), (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(ChangedNumbers(*t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Rolling back level 8 drops exactly its two copies; block 9 leaves the transaction.
  bm_.RollbackLevel(*t);
  t->CheckInvariants();
  EXPECT_EQ(ChangedNumbers(*t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Level 7 is on top again: block 1 reads 10 + 7 and block 8 reads 100 + 7. Block 9 had a copy at
  // level 8 alone, so it shows its committed 9, and no reference to it may remain.
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 1), 17);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 8), 107);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 9), 9);
  EXPECT_EQ(bm_.testOnlyRefCount(table_.file, 9), 0);

  // Committing level 7 into 6: block 1 replaces level 6's copy, block 8 is handed down.
  bm_.CommitLevel(*t);
  t->CheckInvariants();
  EXPECT_EQ(LevelBlocks(*t, 6), (std::vector<uint32_t>{1, 7, 8}));
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 1), 17);

  // Rolling back level 6 now drops what level 7 handed down as well.
  bm_.RollbackLevel(*t);
  t->CheckInvariants();
  EXPECT_EQ(ChangedNumbers(*t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // Block 1 falls back to level 5's copy, 10 + 5. The 17 that level 7 had merged into level 6 went
  // with that level, and blocks 7 and 8 are back at their committed images.
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 1), 15);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 7), 7);
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 8), 8);

  // The rest commits level by level; level 1's copy of block 2 replaces level 0's.
  while (t->CurrentLevel() > 0) {
    bm_.CommitLevel(*t);
    t->CheckInvariants();
  }
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 2), 101);
  bm_.CommitLevel(*t);
  // Indexed by block number, with entry 0 as filler. Levels 1 to 5 survive: block 1 keeps level
  // 5's 15, blocks 2 to 6 hold 101 to 105, and blocks 7 to 9 were rolled back.
  const uint8_t expected[] = {0, 15, 101, 102, 103, 104, 105, 7, 8, 9};
  for (uint32_t n = 1; n <= 9; ++n) {
    EXPECT_EQ(table_.OnDisk(n)[kPayload], expected[n]) << "block " << n;
  }
}

// The shape of a long import: every insert in a nested level of its own. A nested level's list
// holds only what that level changed however many levels came before, so committing or
// rolling one back costs what it changed, not what the transaction changed.
TEST_F(TransactionTest, NestedLevelsOfALongTransactionListOnlyTheirOwnBlocks) {
  auto t = bm_.BeginTransaction(false, false);
  for (uint32_t round = 0; round < 200; ++round) {
    const uint32_t data = 2 + round % 17;  // blocks 2..18, each changed many times
    bm_.BeginLevel(*t);
    SetPayload(bm_, table_.file, *t, 1, static_cast<uint8_t>(round));  // the "header"
    SetPayload(bm_, table_.file, *t, data, static_cast<uint8_t>(round));
    // From the second round on, level 0 already holds a copy of block 1, and later of the data
    // blocks too. The nested list must still name exactly the two blocks of this round.
    ASSERT_EQ(LevelBlocks(*t, 1), (std::vector<uint32_t>{1, data}));
    // Rounds 9, 19 and so on up to 199 are undone, so the last round to commit is 198.
    if (round % 10 == 9) {
      bm_.RollbackLevel(*t);  // a failed insert
    } else {
      bm_.CommitLevel(*t);
    }
    ASSERT_TRUE(t->Level(0).OwnedBlocks().empty());
  }
  t->CheckInvariants();
  // Block 1 and the 17 data blocks 2 to 18, each counted once after 200 rounds.
  EXPECT_EQ(t->ChangedBlocks().size(), 18u);
  bm_.CommitLevel(*t);
  EXPECT_EQ(table_.OnDisk(1)[kPayload], 198);
  EXPECT_EQ(table_.OnDisk(2 + 198 % 17)[kPayload], 198);
  // Block 2 + 199 % 17 was last changed by a committed round before the rolled-back 199.
  EXPECT_EQ(table_.OnDisk(2 + 199 % 17)[kPayload], 199 - 17);
}

// ---- Transactions larger than the memory limit -----------------------------------------

// Fills block n's image past the block header with bytes that follow from n and `salt`.
void FillImage(uint8_t* image, uint32_t size, uint32_t n, uint8_t salt) {
  // Starting past the header leaves the block number and stamp as the buffer manager set them.
  for (uint32_t i = kBlockHeaderSize; i < size; ++i) {
    image[i] = static_cast<uint8_t>(n * 31 + i * 7 + salt);
  }
}
// Recomputes the bytes FillImage wrote. The salt shifts every byte, so an image of the same block
// filled with another salt fails at the first comparison.
bool HasImage(const uint8_t* image, uint32_t size, uint32_t n, uint8_t salt) {
  for (uint32_t i = kBlockHeaderSize; i < size; ++i) {
    if (image[i] != static_cast<uint8_t>(n * 31 + i * 7 + salt)) return false;
  }
  return true;
}

// 600 blocks of 4096 bytes (2.3 MB of private copies) changed and 700 new ones allocated in one
// transaction under a 1 MB limit and no temporary storage: the copies beyond the limit go to
// the spill storage, the new blocks' to their own places in the file; every one comes back
// intact, a nested level over parked copies rolls back to them, and the transaction ends
// either way with nothing left parked and the memory within the limit; a rollback leaves the
// file as long as it was.
// A journal that checks every block's images as they come, and that it is complete before
// the first write of a committed block (only images parked in place, beyond the committed
// end, may be written before).
class CheckingJournal : public TnxBaseJournalEngine {
 public:
  // The counter is passed by reference because the journal belongs to the transaction and is gone
  // by the time the test compares the count.
  CheckingJournal(uint32_t size, testing::RecordingFileSystem& fs, uint32_t& blocks,
                  int64_t committedEnd)
      : size_(size), fs_(fs), blocks_(blocks), committedEnd_(committedEnd) {}
  // Recording starts here, so CompleteJournal judges the writes made while the blocks are being
  // journaled. Fetching parked copies back can push other images out during that time.
  void OpenJournal(TnxBaseTransaction&) override { fs_.StartRecording(); }
  void JournalBlock(TnxBaseTransaction&, const TnxJournalBlock& block) override {
    ++blocks_;
    const uint32_t n = block.blockNumber;
    // Block 0 is counted but not compared, since it holds the file header and was not filled with
    // the test pattern.
    if (n == 0) return;
    if (block.isNew) {
      EXPECT_TRUE(block.committedImage.empty()) << n;
    } else {
      // The test table gives block n the payload n % 251, which fits a byte: block 300 holds 49.
      // Finding it here shows that the journal receives the image from before the transaction.
      EXPECT_EQ(block.committedImage[kPayload], n % 251) << n;
    }
    EXPECT_TRUE(HasImage(block.privateImage.data(), size_, n, 1)) << n;
  }
  void CompleteJournal() override {
    // The committed end is 601 * 4096, the first byte after block 600. A write below it would have
    // changed a committed block before the journal could restore it.
    for (const WriteCall& write : fs_.writes) EXPECT_GE(write.position, committedEnd_);
  }
  void KeepForRecovery() override {}

 private:
  uint32_t size_;
  testing::RecordingFileSystem& fs_;
  uint32_t& blocks_;
  int64_t committedEnd_;
};

TEST(LargeTransactionTest, ParkedCopiesComeBackIntactAndEndWithTheTransaction) {
  // Blocks 1 to 600 exist in the file and 601 to 1300 are new. Together their images take 1300 *
  // 4096 = 5,324,800 bytes, about five times the limit.
  constexpr uint32_t kBlocks = 600;
  constexpr uint32_t kNew = 700;
  enum class End { kRollback, kCommit, kFailSafeCommit };
  for (const End end : {End::kRollback, End::kCommit, End::kFailSafeCommit}) {
    SCOPED_TRACE(static_cast<int>(end));
    const bool commit = end != End::kRollback;
    ScratchDir dir;
    TestTable table(dir, kBlocks + 1, 0);
    TnxManualClock clock;
    TnxBufferManager bm(&clock);
    uint32_t journaled = 0;
    // The factory is installed in all three runs, but the count stays 0 in two of them because
    // their transactions are not fail-safe.
    bm.SetJournalEngineFactory([&](TnxBaseTransaction&) {
      return std::make_unique<CheckingJournal>(table.file.BlockSize(), table.fs, journaled,
                                               int64_t{kBlocks + 1} * table.file.BlockSize());
    });
    bm.SetTempStorageFolder(dir.Path());
    bm.SetMemoryLimit(1);
    bm.GetHeaderBlock(table.file, nullptr, false);
    const uint32_t size = table.file.BlockSize();
    auto t = bm.BeginTransaction(end == End::kFailSafeCommit, false);
    uint64_t peak = 0;
    for (uint32_t n = 1; n <= kBlocks; ++n) {
      FillImage(bm.GetBlock(table.file, t.get(), true, n).Data(), size, n, 1);
      // Sampled after each block, because a total taken at the end would miss a temporary rise.
      peak = std::max(peak, bm.BytesHeld());
    }
    const int64_t length = table.LengthInBlocks();
    for (uint32_t n = kBlocks + 1; n <= kBlocks + kNew; ++n) {
      FillImage(bm.NewBlock(table.file, *t, n).Data(), size, n, 1);
      peak = std::max(peak, bm.BytesHeld());
    }
    // The new blocks lie beyond the committed end, so parking them in the file itself harms
    // nobody: no committed block is overwritten, and a rollback can shorten the file again.
    EXPECT_GT(table.LengthInBlocks(), length) << "new blocks parked at their places";
    EXPECT_LE(peak, uint64_t{2} << 20) << "within the limit's whole megabytes, plus one";
    EXPECT_GT(bm.TempStorageBytes(), uint64_t{1} << 20);
    // A nested level changes parked blocks and rolls back: the level-0 images return.
    bm.BeginLevel(*t);
    // These blocks were changed first, long before the memory filled up. Salt 2 marks the nested
    // copies, so one surviving the rollback would fail the salt 1 check below.
    for (uint32_t n = 1; n <= 50; ++n) {
      FillImage(bm.GetBlock(table.file, t.get(), true, n).Data(), size, n, 2);
    }
    bm.RollbackLevel(*t);
    // Going through all 1300 blocks under the 1 MB limit cannot be served from memory alone, so
    // this fetches parked images from both places.
    for (uint32_t n = 1; n <= kBlocks + kNew; ++n) {
      ASSERT_TRUE(HasImage(bm.GetBlock(table.file, t.get(), false, n).Data(), size, n, 1)) << n;
      if (n <= kBlocks) {
        EXPECT_EQ(table.OnDisk(n)[kPayload], n % 251) << "nothing written before the commit";
      }
    }
    t->CheckInvariants();
    if (commit) {
      bm.CommitLevel(*t);
    } else {
      bm.RollbackLevel(*t);
    }
    EXPECT_EQ(bm.TempStorageBytes(), 0u);
    EXPECT_LE(bm.BytesHeld(), uint64_t{2} << 20);
    // A fail-safe commit journals 600 changed blocks, 700 new ones and block 0, which makes 1301.
    EXPECT_EQ(journaled, end == End::kFailSafeCommit ? kBlocks + kNew + 1 : 0u);
    if (!commit) {
      EXPECT_EQ(table.LengthInBlocks(), length) << "cut back by the rollback";
    }
    // After a rollback the check stops at block 600, because the file no longer reaches the new
    // blocks.
    for (uint32_t n = 1; n <= (commit ? kBlocks + kNew : kBlocks); ++n) {
      const std::vector<uint8_t> disk = table.OnDisk(n);
      // One comparison serves both endings: the pattern must be on disk after a commit and absent
      // after a rollback.
      ASSERT_EQ(HasImage(disk.data(), size, n, 1), commit) << n;
      if (commit) {
        EXPECT_EQ(GetBlockStamp(disk.data()), t->TransactionNumber());
      }
    }
    EXPECT_EQ(GetBlockStamp(table.OnDisk(0).data()), commit ? t->TransactionNumber() : 0u);
  }
}

// Allocations of a nested level that went to their places in the file and were rolled back
// leave nothing behind the last block the commit holds.
TEST(LargeTransactionTest, RolledBackAllocationsParkedInPlaceAreCutOffAtTheCommit) {
  ScratchDir dir;
  TestTable table(dir, 601, 0);
  TnxManualClock clock;
  TnxBufferManager bm(&clock);
  bm.SetTempStorageFolder(dir.Path());
  bm.SetMemoryLimit(1);
  bm.GetHeaderBlock(table.file, nullptr, false);
  const uint32_t size = table.file.BlockSize();
  auto t = bm.BeginTransaction(false, false);
  bm.BeginLevel(*t);
  // 700 new blocks take 2,867,200 bytes, well over the 1 MB limit, so some are written to their
  // places beyond block 600 while the level is still open.
  for (uint32_t n = 601; n <= 1300; ++n)
    FillImage(bm.NewBlock(table.file, *t, n).Data(), size, n, 3);
  EXPECT_GT(table.LengthInBlocks(), 601);
  bm.RollbackLevel(*t);
  // The same numbers are allocated again, now at level 0 and with salt 4, so an image left over
  // from the rolled-back salt 3 would be noticed.
  for (uint32_t n = 601; n <= 610; ++n)
    FillImage(bm.NewBlock(table.file, *t, n).Data(), size, n, 4);
  bm.CommitLevel(*t);
  // The last block committed is 610, so the file must end after 611 blocks even though it had
  // grown further.
  EXPECT_EQ(table.LengthInBlocks(), 611);
  for (uint32_t n = 601; n <= 610; ++n) EXPECT_TRUE(HasImage(table.OnDisk(n).data(), size, n, 4));
}

TEST_F(TransactionTest, ASnapshotKeepsReadingThePreCommitImages) {
  // The snapshot begins before the writer commits, and this start decides which images it sees;
  // its blocks are first read after the commit.
  auto snapshot = bm_.BeginTransaction(false, true);
  auto writer = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *writer, 3, 30);
  SetPayload(bm_, table_.file, *writer, 4, 40);
  bm_.CommitLevel(*writer);

  // Started after the first commit, so 30 is the oldest image of block 3 this snapshot may see.
  auto later = bm_.BeginTransaction(false, true);
  EXPECT_EQ(Payload(bm_, table_.file, snapshot.get(), 3), 3);
  EXPECT_EQ(Payload(bm_, table_.file, snapshot.get(), 4), 4);
  EXPECT_EQ(GetBlockStamp(bm_.GetBlock(table_.file, snapshot.get(), false, 0).Data()), 0u)
      << "the header as it was";
  EXPECT_EQ(Payload(bm_, table_.file, snapshot.get(), 5), 5) << "untouched block";
  EXPECT_EQ(Payload(bm_, table_.file, later.get(), 3), 30);
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 30);

  // A second commit: the first snapshot still holds the oldest image, the later one gets the
  // image of the first commit.
  auto second = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *second, 3, 31);
  bm_.CommitLevel(*second);
  EXPECT_EQ(Payload(bm_, table_.file, snapshot.get(), 3), 3);
  EXPECT_EQ(Payload(bm_, table_.file, later.get(), 3), 30);
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 31);

  // Snapshot copies survive trims (they move to temporary storage or stay in memory).
  bm_.SetMemoryLimit(0);
  bm_.testOnlyTrim();
  EXPECT_EQ(Payload(bm_, table_.file, snapshot.get(), 3), 3);

  const uint64_t held = bm_.BytesHeld();
  // One snapshot ends by a commit and the other by a rollback; either way its links to old images
  // have to go.
  bm_.CommitLevel(*snapshot);
  bm_.RollbackLevel(*later);
  EXPECT_TRUE(snapshot->SnapShotLinks().empty());
  EXPECT_LT(bm_.BytesHeld(), held) << "the snapshot copies are freed with their last link";
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 3), 31);
}

TEST_F(TransactionTest, RollingBackAnAllocationLeavesBlockCountAndFileLengthUnchanged) {
  struct Case {
    const char* name;
    bool nested;
  };
  // Both cases use the same table, so the second one also depends on the first having put the
  // count back to 20.
  for (const Case& c : {Case{"outermost level", false}, Case{"nested level", true}}) {
    SCOPED_TRACE(c.name);
    const int64_t lengthBefore = table_.LengthInBlocks();
    auto t = bm_.BeginTransaction(false, false);
    if (c.nested) bm_.BeginLevel(*t);
    {
      // Allocation as the header format does it: the header's count and the file object's.
      TnxBlockRef header = bm_.GetHeaderBlock(table_.file, t.get(), true);
      // Numbers start at 0, so a count of 20 is also the number of the next new block.
      const uint32_t number = getU32(header.Data() + kHdrBlockCount);
      ASSERT_EQ(number, 20u);
      putU32(header.Data() + kHdrBlockCount, number + 1);
      // The count is kept in two places, the header image and the file object. The private header
      // copy disappears with the level, but the number in the file object must be restored
      // separately.
      table_.file.SetBlockCount(number + 1);
      TnxBlockRef block = bm_.NewBlock(table_.file, *t, number);
      EXPECT_EQ(GetBlockStamp(block.Data()), t->TransactionNumber());
      EXPECT_EQ(block.Data()[kPayload], 0) << "zero-filled";
    }
    // The handles to the header and the new block were released at the end of the inner scope,
    // before the rollback discards their copies.
    bm_.RollbackLevel(*t);
    EXPECT_EQ(table_.file.BlockCount(), 20u);
    EXPECT_FALSE(bm_.testOnlyIsCached(table_.file, 20)) << "the new block left the cache";
    EXPECT_EQ(getU32(bm_.GetHeaderBlock(table_.file, t.get(), false).Data() + kHdrBlockCount), 20u);
    // In the nested case level 0 is still open at this point. Its commit must not bring back the
    // rolled-back count or lengthen the file.
    if (c.nested) bm_.CommitLevel(*t);
    EXPECT_FALSE(t->IsActive());
    EXPECT_EQ(getU32(table_.OnDisk(0).data() + kHdrBlockCount), 20u);
    EXPECT_EQ(table_.LengthInBlocks(), lengthBefore);
  }
}

TEST_F(TransactionTest, LevelErrorStatesRefuseTheCommitUntilRolledBack) {
  struct Case {
    const char* name;
    bool corrupt;
    bool deadlock;
    int32_t code;
  };
  const Case cases[] = {
      {"corrupt", true, false, nxe_TransactionCorrupt},
      {"deadlock", false, true, nxe_Deadlock},
      {"deadlock wins", true, true, nxe_Deadlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = bm_.BeginTransaction(false, false);
    SetPayload(bm_, table_.file, *t, 6, 60);
    if (c.corrupt) t->SetCorrupt();
    if (c.deadlock) t->SetDeadlock();
    // CommitState returns the code that CommitLevel would raise, without trying to commit. When
    // both marks are set, the deadlock code comes first.
    EXPECT_EQ(bm_.CommitState(*t), c.code);
    EXPECT_EQ(CodeOf([&] { bm_.CommitLevel(*t); }), c.code);
    EXPECT_TRUE(t->IsActive()) << "no commit took place";
    EXPECT_EQ(table_.OnDisk(6)[kPayload], 6);
    bm_.RollbackLevel(*t);
    EXPECT_EQ(Payload(bm_, table_.file, nullptr, 6), 6);
  }
}

TEST_F(TransactionTest, AFailedNestedLevelCanBeRolledBackAndTheRestCommitted) {
  auto t = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *t, 6, 61);
  bm_.BeginLevel(*t);
  SetPayload(bm_, table_.file, *t, 7, 71);
  // The mark belongs to the current level. Rolling back level 1 removes it, after which
  // CommitState returns 0 and level 0 can commit its own change to block 6.
  t->SetCorrupt();
  EXPECT_EQ(CodeOf([&] { bm_.CommitLevel(*t); }), nxe_TransactionCorrupt);
  EXPECT_EQ(t->CurrentLevel(), 1);
  bm_.RollbackLevel(*t);
  EXPECT_EQ(bm_.CommitState(*t), 0);
  bm_.CommitLevel(*t);
  EXPECT_EQ(table_.OnDisk(6)[kPayload], 61);
  EXPECT_EQ(table_.OnDisk(7)[kPayload], 7);
}

TEST_F(TransactionTest, MisuseIsRefusedWithItsCode) {
  auto reader = bm_.BeginTransaction(false, true);
  auto owner = bm_.BeginTransaction(false, false);
  auto other = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *owner, 2, 9);
  // Constructed but not begun with any manager, which makes it the idle transaction in the cases
  // below.
  TnxBaseTransaction idle(false, false);
  struct Case {
    const char* name;
    std::function<void()> action;
    int32_t code;
  };
  const Case cases[] = {
      {"writing outside a transaction", [&] { bm_.GetBlock(table_.file, nullptr, true, 1); },
       nxe_NotApplicable},
      {"writing in a snapshot", [&] { bm_.GetBlock(table_.file, reader.get(), true, 1); },
       nxe_NotApplicable},
      {"writing in an idle transaction", [&] { bm_.GetBlock(table_.file, &idle, true, 1); },
       nxe_NoTransaction},
      {"a block another transaction changes",
       [&] { bm_.GetBlock(table_.file, other.get(), true, 2); }, nxe_ObjectInUse},
      {"a new block that is cached", [&] { bm_.NewBlock(table_.file, *other, 2); },
       nxe_InvalidParameter},
      {"committing an idle transaction", [&] { bm_.CommitLevel(idle); }, nxe_NoTransaction},
      {"rolling back an idle transaction", [&] { bm_.RollbackLevel(idle); }, nxe_NoTransaction},
      {"beginning an active transaction", [&] { bm_.BeginTransaction(*owner); },
       nxe_TransactionInProgress},
      {"fail-safe snapshot", [&] { TnxBaseTransaction both(true, true); }, nxe_InvalidParameter},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.action), c.code) << c.name;
  // The refused calls must leave both views as they were: the other transaction reads the
  // committed 2, and the owner still has its private 9.
  EXPECT_EQ(Payload(bm_, table_.file, other.get(), 2), 2);
  EXPECT_EQ(Payload(bm_, table_.file, owner.get(), 2), 9);
}

TEST_F(TransactionTest, DestroyingAnActiveTransactionRollsItBack) {
  {
    auto t = bm_.BeginTransaction(false, false);
    bm_.BeginLevel(*t);
    SetPayload(bm_, table_.file, *t, 8, 80);
    // The transaction goes out of scope two levels deep, with a changed block and a new one, so
    // its destructor has to undo both levels.
    bm_.NewBlock(table_.file, *t, 30);
  }
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 8), 8);
  EXPECT_FALSE(bm_.testOnlyIsCached(table_.file, 30));
  auto next = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *next, 8, 81);  // the block is free for a new writer
  bm_.CommitLevel(*next);
  EXPECT_EQ(table_.OnDisk(8)[kPayload], 81);
}

TEST_F(TransactionTest, AManagerGoingFirstLeavesItsTransactionsIdle) {
  // Declared outside the inner scope so that it outlives its manager. The manager's destructor
  // must end it and clear its pointer, or the transaction would later reach for a manager that is
  // gone.
  TnxBaseTransaction t(false, false);
  {
    TnxBufferManager other(&clock_);
    other.BeginTransaction(t);
    other.GetBlock(table_.file, &t, true, 8).Data()[kPayload] = 1;
  }
  EXPECT_FALSE(t.IsActive());
  EXPECT_EQ(t.BufferManager(), nullptr);
  EXPECT_TRUE(t.ChangedBlocks().empty());
}

TEST_F(TransactionTest, TransactionNumbersComeFromTheConfiguredSource) {
  uint64_t next = 1000;
  bm_.SetTransactionNumberSource([&] { return next++; });
  // The numbers are drawn when the transactions begin, 1000 and then 1001, but the commits come in
  // the opposite order.
  auto a = bm_.BeginTransaction(false, false);
  auto b = bm_.BeginTransaction(false, false);
  EXPECT_EQ(a->TransactionNumber(), 1000u);
  EXPECT_EQ(b->TransactionNumber(), 1001u);
  SetPayload(bm_, table_.file, *b, 2, 1);
  bm_.CommitLevel(*b);
  EXPECT_EQ(GetBlockStamp(table_.OnDisk(0).data()), 1001u);
  // Block 0 already carries a higher stamp: an older transaction's commit leaves it.
  SetPayload(bm_, table_.file, *a, 3, 1);
  bm_.CommitLevel(*a);
  EXPECT_EQ(GetBlockStamp(table_.OnDisk(0).data()), 1001u);
  EXPECT_EQ(GetBlockStamp(table_.OnDisk(3).data()), 1000u);
}

TEST_F(TransactionTest, AFailedFlushKeepsTheCommittedBlocksDirtyUntilWritten) {
  auto t = bm_.BeginTransaction(false, false);
  SetPayload(bm_, table_.file, *t, 9, 90);
  table_.fs.failWrites = true;
  EXPECT_EQ(CodeOf([&] { bm_.CommitLevel(*t); }), nxe_WriteFailure);
  // The commit raises an error and yet ends the transaction. The new image is already the shared
  // one, so there is nothing left to roll back; the block simply stays dirty.
  EXPECT_FALSE(t->IsActive()) << "committed in the cache; the write is still owed";
  EXPECT_EQ(Payload(bm_, table_.file, nullptr, 9), 90);
  bm_.SetMemoryLimit(0);
  // The file is lengthened so that blocks 100 to 399 can be read. These 300 blocks exceed the 256
  // at which limit 0 starts to trim, while writes still fail and block 9 cannot be cleaned.
  table_.file.SetSize(int64_t{400} * 4096);
  for (uint32_t n = 100; n < 400; ++n) bm_.GetBlock(table_.file, nullptr, false, n);
  EXPECT_TRUE(bm_.testOnlyIsInMemory(table_.file, 9)) << "a dirty block keeps its buffer";
  table_.fs.failWrites = false;
  bm_.ReleaseFile(table_.file);  // writes what is owed before letting go
  EXPECT_EQ(table_.OnDisk(9)[kPayload], 90);
}

// Records what the commit tells its journal.
class RecordingJournal : public TnxBaseJournalEngine {
 public:
  RecordingJournal(std::vector<std::string>& log, testing::RecordingFileSystem& fs)
      : log_(log), fs_(fs) {}
  // Logging from the destructor shows when the journal is let go, and whether it was told to stay
  // for recovery first.
  ~RecordingJournal() override { log_.push_back(kept_ ? "destroyed, kept" : "destroyed"); }
  void OpenJournal(TnxBaseTransaction&) override {
    // Raised before anything is logged, so a failed opening leaves no "open" entry.
    if (failOpen) throw EnxBufferManagerException(nxe_WriteFailure);
    log_.push_back("open");
  }
  void JournalBlock(TnxBaseTransaction& t, const TnxJournalBlock& block) override {
    std::string line = "block " + std::to_string(block.blockNumber);
    if (block.isNew) {
      line += " new";
      EXPECT_TRUE(block.committedImage.empty());
    } else {
      line += " before " + std::to_string(block.committedImage[kPayload]);
    }
    line += " after " + std::to_string(block.privateImage[kPayload]);
    // The private image carries the transaction's stamp when it reaches the journal, so the
    // journaled copy matches what the table file is about to receive.
    EXPECT_EQ(GetBlockStamp(block.privateImage.data()), t.TransactionNumber());
    log_.push_back(line);
  }
  void CompleteJournal() override {
    log_.push_back("complete, table writes so far: " + std::to_string(fs_.writes.size()));
  }
  void KeepForRecovery() override { kept_ = true; }

  // Static because the factory creates the journals, leaving a test no instance to configure. The
  // value outlasts a test, so the fixture's constructor resets it.
  static inline bool failOpen = false;

 private:
  std::vector<std::string>& log_;
  testing::RecordingFileSystem& fs_;
  bool kept_ = false;
};

class JournalTest : public TransactionTest {
 protected:
  // The factory captures the fixture, and its journals write to log_, which is destroyed before
  // the base class's bm_. Each test therefore has to end its transactions before the fixture goes.
  JournalTest() {
    bm_.SetJournalEngineFactory([this](TnxBaseTransaction&) {
      return std::make_unique<RecordingJournal>(log_, table_.fs);
    });
    RecordingJournal::failOpen = false;
  }
  std::vector<std::string> log_;
};

// The server's transaction: notes when its own commit work runs.
class ServerTransaction : public TnxBaseTransaction {
 public:
  ServerTransaction(std::vector<std::string>& log, testing::RecordingFileSystem& fs)
      : TnxBaseTransaction(true, false), log_(log), fs_(fs) {}

 protected:
  // Called during the commit after the journal is complete and before the table is written. The
  // write count in the message lets a test check that position.
  void BeforeFlush() override {
    log_.push_back("server work, table writes so far: " + std::to_string(fs_.writes.size()));
  }

 private:
  std::vector<std::string>& log_;
  testing::RecordingFileSystem& fs_;
};

TEST_F(JournalTest, TheJournalIsCompleteBeforeTheFirstTableWriteAndGoesAfterTheFlush) {
  // The transaction is owned by the test and handed to BeginTransaction, which is how a derived
  // class with its own commit work can be used.
  ServerTransaction t(log_, table_.fs);
  bm_.BeginTransaction(t);
  SetPayload(bm_, table_.file, t, 4, 44);
  bm_.NewBlock(table_.file, t, 20).Data()[kPayload] = 45;
  table_.fs.StartRecording();
  const int flushesBefore = table_.fs.flushes;
  bm_.CommitLevel(t);
  const std::vector<std::string> expected = {
      "open",
      "block 4 before 4 after 44",
      "block 20 new after 45",
      // Block 0 changes only by the commit's stamp; that change is journaled too.
      "block 0 before 0 after 0",
      "complete, table writes so far: 0",
      "server work, table writes so far: 0",
      "destroyed",
  };
  EXPECT_EQ(log_, expected);
  EXPECT_GT(table_.fs.writes.size(), 0u);
  EXPECT_GT(table_.fs.flushes, flushesBefore) << "a fail-safe commit flushes hard";
}

TEST_F(JournalTest, AFailingJournalLeavesTheTransactionIntact) {
  auto t = bm_.BeginTransaction(true, false);
  SetPayload(bm_, table_.file, *t, 4, 44);
  RecordingJournal::failOpen = true;
  table_.fs.StartRecording();
  EXPECT_EQ(CodeOf([&] { bm_.CommitLevel(*t); }), nxe_WriteFailure);
  EXPECT_TRUE(t->IsActive());
  EXPECT_TRUE(table_.fs.writes.empty()) << "the table file is untouched";
  EXPECT_EQ(Payload(bm_, table_.file, t.get(), 4), 44);
  bm_.RollbackLevel(*t);
  // The journal existed from the start of the transaction and stays attached through the failed
  // commit; the rollback is what destroys it.
  EXPECT_EQ(log_, std::vector<std::string>{"destroyed"});
}

TEST_F(JournalTest, AFailedTableWriteAfterTheJournalKeepsTheJournalForRecovery) {
  auto t = bm_.BeginTransaction(true, false);
  SetPayload(bm_, table_.file, *t, 4, 44);
  table_.fs.failWrites = true;
  EXPECT_EQ(CodeOf([&] { bm_.CommitLevel(*t); }), nxe_WriteFailure);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "destroyed, kept");
  // Writes work again from here, so the refusal below comes from the kept journal and not from the
  // file system, although the code is the same.
  table_.fs.failWrites = false;

  // Recovery of the kept journal will put the file back to the journal's state, so a later
  // commit would be undone by it: until the file is released (and recovered on reopening), it
  // cannot be changed, while reading goes on.
  auto next = bm_.BeginTransaction(true, false);
  EXPECT_EQ(CodeOf([&] { SetPayload(bm_, table_.file, *next, 5, 55); }), nxe_WriteFailure);
  bm_.RollbackLevel(*next);
  EXPECT_NO_THROW(Payload(bm_, table_.file, nullptr, 4));
  bm_.ReleaseFile(table_.file);
  auto afterRelease = bm_.BeginTransaction(false, false);
  EXPECT_NO_THROW(SetPayload(bm_, table_.file, *afterRelease, 5, 55));
  bm_.RollbackLevel(*afterRelease);
}

TEST_F(JournalTest, ARollbackDestroysTheUnwrittenJournal) {
  auto t = bm_.BeginTransaction(true, false);
  ASSERT_NE(t->JournalEngine(), nullptr);
  SetPayload(bm_, table_.file, *t, 4, 44);
  bm_.RollbackLevel(*t);
  // No "open" entry comes first: a fail-safe transaction gets its journal object at the start, but
  // it is opened during a commit.
  EXPECT_EQ(log_, std::vector<std::string>{"destroyed"});
  auto plain = bm_.BeginTransaction(false, false);
  EXPECT_EQ(plain->JournalEngine(), nullptr) << "only fail-safe transactions get one";
}

TEST_F(TransactionTest, ReadersOnOtherThreadsAlwaysSeeAWholeCommittedImage) {
  // Readers take and release blocks while a writer commits new images and the cache trims
  // (64 KiB would be needed for a whole megabyte; limit 0 with 4 KiB blocks trims at 256
  // blocks, so the readers also touch a wide range).
  table_.file.SetSize(int64_t{600} * 4096);
  bm_.SetMemoryLimit(0);
  std::atomic<bool> failed{false};
  auto reader = [&](uint32_t seed) {
    uint32_t n = seed;
    for (int i = 0; i < 400; ++i) {
      // Each seed produces a repeatable sequence of numbers from 1 to 599; the unsigned arithmetic
      // wraps by design. Blocks from 20 upwards are there to fill the cache and cause trims.
      n = (n * 1103515245u + 12345u) % 599 + 1;
      TnxBlockRef ref = bm_.GetBlock(table_.file, nullptr, false, n);
      if (n < 20) {
        // A test block: its number and a payload of n or n + 100 (as committed below).
        const uint8_t payload = ref.Data()[kPayload];
        if (GetBlockNumber(ref.Data()) != n || (payload != n && payload != n + 100)) failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t seed = 1; seed <= 4; ++seed) threads.emplace_back(reader, seed);
  for (int round = 0; round < 20; ++round) {
    auto t = bm_.BeginTransaction(false, false);
    for (uint32_t n = 1; n < 20; ++n) {
      TnxBlockRef ref = bm_.GetBlock(table_.file, t.get(), true, n);
      // Even rounds store n + 100 and odd ones n, at most 119, so both fit a byte. A reader may
      // meet either value but nothing else, since the writer fills a private copy that is shared
      // at the commit.
      ref.Data()[kPayload] = static_cast<uint8_t>(round % 2 == 0 ? n + 100 : n);
    }
    bm_.CommitLevel(*t);
  }
  // All readers must be finished before the flag is read and before the locals they captured by
  // reference go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tessera
