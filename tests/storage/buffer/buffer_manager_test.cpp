/*
 * Exercises the block cache through its handles, its transactions and its memory limit. A
 * transaction's writes go to a private copy of the block, which reaches the file's committed image
 * at commit and vanishes at rollback. The trim tests lower the limit to 0 and load blocks until a
 * whole megabyte is held, then look at what was given up. A block can be cached and yet not in
 * memory, when its entry stays but its buffer is gone, so the two are checked separately. Time
 * comes from a clock handed to the manager, which makes the time limits of a trim repeatable.
 */
#include "storage/buffer/buffer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "infra/error_codes.h"
#include "infra/tick_count.h"
#include "storage/buffer/buffer_test_support.h"
#include "storage/file/posix_file.h"

namespace tessera {
namespace {

using testing::CodeOf;
using testing::kPayload;
using testing::ScratchDir;
using testing::SteppingClock;
using testing::TestTable;

constexpr uint64_t kMB = 1024 * 1024;

// The clock moves only when a test sets it. Tests declare the table before the manager, so the
// manager is destroyed first, while the file it caches still exists.
class BufferManagerTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  TnxManualClock clock_;
};

TEST_F(BufferManagerTest, HandsOutTheFileContentsAndCountsReferencesPerHandle) {
  TestTable table(dir_, 6);
  TnxBufferManager bm(&clock_);
  bm.GetHeaderBlock(table.file, nullptr, false);
  {
    // The table's blocks carry their own number at kPayload, so block 4 must show 4 there.
    TnxBlockRef a = bm.GetBlock(table.file, nullptr, false, 4);
    EXPECT_EQ(a.Data()[kPayload], 4);
    EXPECT_EQ(GetBlockNumber(a.Data()), 4u);
    EXPECT_EQ(a.Size(), 8192u);
    EXPECT_EQ(bm.testOnlyRefCount(table.file, 4), 1);
    TnxBlockRef b = bm.GetBlock(table.file, nullptr, false, 4);
    EXPECT_EQ(b.Data(), a.Data()) << "one cached image";
    EXPECT_EQ(bm.testOnlyRefCount(table.file, 4), 2);
    // Moving hands the reference over instead of adding one: the count stays at 2 and b is left
    // empty, so its destructor releases nothing.
    TnxBlockRef moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(bm.testOnlyRefCount(table.file, 4), 2);
    moved.Release();
    moved.Release();  // idempotent
    EXPECT_EQ(bm.testOnlyRefCount(table.file, 4), 1);
  }
  // Dropping the last reference does not evict the block; it stays cached until a trim or the
  // release of its file.
  EXPECT_EQ(bm.testOnlyRefCount(table.file, 4), 0);
  EXPECT_TRUE(bm.testOnlyIsCached(table.file, 4));
}

// GetBlockIfChanging hands out a writable handle only where taking the block for writing
// changes nothing: the transaction's own copy at its current level. Everywhere else it reads,
// and the block stays as it was: no private copy, no stamp, nothing written at the commit.
TEST_F(BufferManagerTest, GetBlockIfChangingWritesOnlyThroughTheTransactionsOwnCopy) {
  struct Case {
    const char* what;
    // Prepares block 3 in `t` (and `other`); returns the transaction to ask for.
    std::function<TnxBaseTransaction*(TnxBufferManager&, TnxBaseFile&, TnxBaseTransaction& t,
                                      TnxBaseTransaction& other)>
        prepare;
    bool writable;
    bool changed;  // block 3 holds 77 after the commit
  };
  // The handle is a temporary and is released at the end of the statement, so the 77 stays behind
  // in t's private copy with no reference on it.
  const auto change = [](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t) {
    bm.GetBlock(file, &t, true, 3).Data()[kPayload] = 77;
  };
  // The level decides as well as the owner. After BeginLevel the existing copy belongs to the
  // level below, and writing would need another copy for the new level, so the request only reads;
  // the 77 written earlier still reaches the file at commit. With no transaction the reader gets
  // the committed image, whatever t has changed.
  const Case cases[] = {
      {"not cached", [](auto&, auto&, auto& t, auto&) { return &t; }, false, false},
      {"read before",
       [](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, TnxBaseTransaction&) {
         bm.GetBlock(file, &t, false, 3);
         return &t;
       },
       false, false},
      {"changed by the transaction",
       [&](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, TnxBaseTransaction&) {
         change(bm, file, t);
         return &t;
       },
       true, true},
      {"changed at a lower level",
       [&](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, TnxBaseTransaction&) {
         change(bm, file, t);
         bm.BeginLevel(t);
         return &t;
       },
       false, true},
      {"changed at the level just begun",
       [&](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, TnxBaseTransaction&) {
         bm.BeginLevel(t);
         change(bm, file, t);
         return &t;
       },
       true, true},
      {"changed by another transaction",
       [&](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t,
           TnxBaseTransaction& other) {
         change(bm, file, other);
         return &t;
       },
       false, false},
      {"no transaction",
       [&](TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, TnxBaseTransaction&) {
         change(bm, file, t);
         return static_cast<TnxBaseTransaction*>(nullptr);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory, table and manager of its own for each case, because some cases leave 77 in
    // block 3 on disk.
    ScratchDir dir;
    TestTable table(dir, 6);
    TnxBufferManager bm(&clock_);
    bm.GetHeaderBlock(table.file, nullptr, false);
    auto t = bm.BeginTransaction(false, false);
    auto other = bm.BeginTransaction(false, false);
    TnxBaseTransaction* asking = c.prepare(bm, table.file, *t, *other);
    // Taken after the preparation, so copies made by the case itself do not count against the
    // request.
    const std::vector<std::string> objectsBefore = bm.testOnlyLruObjects();
    {
      TnxBlockRef block = bm.GetBlockIfChanging(table.file, asking, 3);
      EXPECT_EQ(block.ForWriting(), c.writable);
      EXPECT_EQ(block.Data(), bm.GetBlock(table.file, asking, false, 3).Data())
          << "the image a reading request shows";
      // Asked only where a copy at the current level exists. In the other cases this request would
      // itself make a private copy and spoil the count below.
      if (c.writable) {
        EXPECT_EQ(block.Data(), bm.GetBlock(table.file, asking, true, 3).Data())
            << "the image a writing request shows";
      }
    }
    // No private copy was made for the request.
    const auto copies = [](const std::vector<std::string>& objects) {
      return std::count_if(objects.begin(), objects.end(),
                           [](const std::string& o) { return o[0] == 'P'; });
    };
    EXPECT_EQ(copies(bm.testOnlyLruObjects()), copies(objectsBefore));
    // Rolling back discards the other transaction's 77, so that only t's changes can reach the
    // file. The loop then commits t level by level, since one commit ends just one level.
    bm.RollbackLevel(*other);
    while (t->IsActive()) bm.CommitLevel(*t);
    bm.FlushFile(table.file, false);
    EXPECT_EQ(table.OnDisk(3)[kPayload], c.changed ? 77 : 3);
    // A stamp of 0 shows that the commit did not touch the block, which the payload alone could
    // not prove.
    if (!c.changed) {
      EXPECT_EQ(GetBlockStamp(table.OnDisk(3).data()), 0u) << "not stamped";
    }
  }
}

TEST_F(BufferManagerTest, AnExceptionPassingAHandleReleasesTheBlock) {
  TestTable table(dir_, 4);
  TnxBufferManager bm(&clock_);
  auto use = [&] {
    TnxBlockRef ref = bm.GetBlock(table.file, nullptr, false, 2);
    TnxBlockRef other = bm.GetBlock(table.file, nullptr, false, 3);
    throw std::runtime_error("engine failure");
  };
  // Both handles are alive when the exception leaves the lambda; their destructors must drop the
  // references during unwinding, or the blocks could never be trimmed.
  EXPECT_THROW(use(), std::runtime_error);
  EXPECT_EQ(bm.testOnlyRefCount(table.file, 2), 0);
  EXPECT_EQ(bm.testOnlyRefCount(table.file, 3), 0);
}

TEST_F(BufferManagerTest, AFailedLoadLeavesNoCacheEntry) {
  TestTable table(dir_, 4);
  TnxBufferManager bm(&clock_);
  // The table has blocks 0 to 3, so reading block 9 fails. The entry, its memory and the index
  // nodes set up for it must all be gone afterwards, or a later request could find a block that
  // was never loaded.
  EXPECT_EQ(CodeOf([&] { bm.GetBlock(table.file, nullptr, false, 9); }), nxe_ReadFailure);
  EXPECT_FALSE(bm.testOnlyIsCached(table.file, 9));
  EXPECT_EQ(bm.BytesHeld(), 0u);
  EXPECT_EQ(bm.testOnlyIndexNodes(table.file), 0u);
}

TEST_F(BufferManagerTest, TheLeastRecentlyUsedListPutsTheLatestTouchFirst) {
  TestTable table(dir_, 5);
  TnxBufferManager bm(&clock_);
  for (uint32_t n : {1u, 2u, 3u, 1u, 4u, 2u}) bm.GetBlock(table.file, nullptr, false, n);
  using Entry = std::pair<const TnxBaseFile*, uint32_t>;
  // Newest first: the second touch of 1 lifts it over 3, then 4 and the second touch of 2 go in
  // front, which leaves 2, 4, 1, 3.
  const std::vector<Entry> expected = {
      {&table.file, 2}, {&table.file, 4}, {&table.file, 1}, {&table.file, 3}};
  EXPECT_EQ(bm.testOnlyLruOrder(), expected);
}

TEST_F(BufferManagerTest, NoTrimBeforeElevenWholeMegabytesAtTheDefaultLimit) {
  // 1408 blocks of 8192 bytes are 11 MB; the file holds 1410 blocks (block 0 + 1409) and is
  // sparse beyond the header.
  TestTable table(dir_, 1);
  table.file.SetSize(int64_t{1410} * 8192);
  TnxBufferManager bm(&clock_);
  EXPECT_EQ(bm.MemoryLimit(), 10u);
  for (uint32_t n = 1; n <= 1407; ++n) bm.GetBlock(table.file, nullptr, false, n);
  // The limit is compared in whole megabytes: 1407 * 8192 = 11,526,144 bytes is 8192 short of 11
  // MB, so it counts as 10 and does not exceed the limit of 10.
  EXPECT_EQ(bm.BytesHeld(), uint64_t{1407} * 8192);
  for (uint32_t n = 1; n <= 1407; ++n) ASSERT_TRUE(bm.testOnlyIsCached(table.file, n)) << n;

  // The 1408th block makes 11 whole MB: the least recently used clean block goes.
  bm.GetBlock(table.file, nullptr, false, 1408);
  EXPECT_FALSE(bm.testOnlyIsCached(table.file, 1));
  EXPECT_TRUE(bm.testOnlyIsCached(table.file, 2));
  EXPECT_TRUE(bm.testOnlyIsCached(table.file, 1408));
  EXPECT_LE(bm.BytesHeld() / kMB, 10u);
  EXPECT_EQ(bm.BytesHeld(), uint64_t{1407} * 8192);
}

// 64 KiB blocks: 16 of them make one megabyte; with limit 0 a trim runs as soon as 16 are held.
class TrimTest : public BufferManagerTest {
 protected:
  // Block size code 4 stands for 64 KiB, where code 0 gives 4 KiB.
  static constexpr uint32_t kCode = 4;
  static constexpr uint32_t kBlocks = 40;
  TrimTest() : table_(dir_, kBlocks, kCode) {}

  // Counts blocks whose buffer is loaded, not entries that are merely cached. Block 0, the header,
  // is left out.
  size_t InMemory(const TnxBufferManager& bm) {
    size_t count = 0;
    for (uint32_t n = 1; n < kBlocks; ++n) count += bm.testOnlyIsInMemory(table_.file, n);
    return count;
  }
  TestTable table_;
};

TEST_F(TrimTest, ATrimThatFreedNothingHoldsOffAutomaticTrimsForOneSecond) {
  TnxBufferManager bm(&clock_);
  bm.SetMemoryLimit(0);
  {
    std::vector<TnxBlockRef> held;
    for (uint32_t n = 1; n <= 16; ++n) held.push_back(bm.GetBlock(table_.file, nullptr, false, n));
    EXPECT_EQ(InMemory(bm), 16u) << "referenced blocks are never given up";
  }
  // The 16th block made a whole megabyte at time 0, but every block was referenced, so that trim
  // freed nothing and the hold-off runs until 1000. The handles are gone by now, so only the clock
  // stands in the way.
  clock_.Set(999);
  bm.GetBlock(table_.file, nullptr, false, 17);
  EXPECT_EQ(InMemory(bm), 17u) << "skipped: within a second of the trim that freed nothing";
  clock_.Set(1000);
  bm.GetBlock(table_.file, nullptr, false, 18);
  // 18 blocks shrink to 15, because 15 * 64 KiB = 960 KiB is the most that stays below one
  // megabyte.
  EXPECT_EQ(InMemory(bm), 15u) << "trimmed until less than one whole MB is held";
  EXPECT_TRUE(bm.testOnlyIsCached(table_.file, 18));
  EXPECT_FALSE(bm.testOnlyIsCached(table_.file, 1));
}

TEST_F(TrimTest, AnAutomaticTrimStopsAfter150MsButACommitOrRollbackTrimDoesNot) {
  SteppingClock slow(100);  // every reading of the clock moves it by 100 ms
  TnxBufferManager bm(&slow);
  // 30 blocks of 64 KiB are under 2 MB, far below the default limit, so nothing is trimmed while
  // they load.
  for (uint32_t n = 1; n <= 30; ++n) bm.GetBlock(table_.file, nullptr, false, n);
  ASSERT_EQ(InMemory(bm), 30u);
  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  const size_t afterAutomatic = InMemory(bm);
  EXPECT_LT(afterAutomatic, 30u) << "it freed something";
  EXPECT_GT(afterAutomatic, 15u) << "and stopped before reaching the limit";

  // The trim at the end of a rollback runs to the limit whatever the time.
  auto transaction = bm.BeginTransaction(false, false);
  // The transaction changed nothing; ending it is enough to start the trim.
  bm.RollbackLevel(*transaction);
  EXPECT_EQ(InMemory(bm), 15u);
}

TEST_F(TrimTest, TheRollbackTrimIgnoresTheOneSecondHoldOff) {
  TnxBufferManager bm(&clock_);
  bm.SetMemoryLimit(0);
  std::vector<TnxBlockRef> held;
  for (uint32_t n = 1; n <= 20; ++n) held.push_back(bm.GetBlock(table_.file, nullptr, false, n));
  held.clear();  // the trims so far freed nothing: automatic trims are held off
  // The clock has not moved since the failed trim, so this automatic trim is skipped although no
  // block is referenced any more.
  bm.testOnlyTrim();
  EXPECT_EQ(InMemory(bm), 20u);
  auto transaction = bm.BeginTransaction(false, false);
  bm.RollbackLevel(*transaction);
  EXPECT_EQ(InMemory(bm), 15u);
}

// What each kind of object gives up on a trim.
TEST_F(TrimTest, EachObjectGivesUpWhatItCan) {
  TnxBufferManager bm(&clock_);
  // The folder has to be set first, because the storage is created in it; SetTempStorage fails
  // when the folder is missing.
  bm.SetTempStorageFolder(dir_.Path());
  bm.SetTempStorage(4);
  bm.GetHeaderBlock(table_.file, nullptr, false);
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(table_.file, transaction.get(), true, 1).Data()[kPayload] = 77;  // private copy
  bm.GetBlock(table_.file, nullptr, false, 2);                                 // plain
  TnxBlockRef referenced = bm.GetBlock(table_.file, nullptr, false, 3);
  // Loaded last on purpose: the objects under test are now the least recently used, so the trim
  // reaches them first. Blocks 2 to 20 alone are 19 * 64 KiB, more than one megabyte.
  for (uint32_t n = 4; n <= 20; ++n) bm.GetBlock(table_.file, nullptr, false, n);

  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  // Plain committed blocks: gone from the cache.
  EXPECT_FALSE(bm.testOnlyIsCached(table_.file, 0));
  EXPECT_FALSE(bm.testOnlyIsCached(table_.file, 2));
  // Committed image of a changed block: only its buffer goes.
  EXPECT_TRUE(bm.testOnlyIsCached(table_.file, 1));
  EXPECT_FALSE(bm.testOnlyIsInMemory(table_.file, 1));
  // Referenced block: kept.
  EXPECT_TRUE(bm.testOnlyIsInMemory(table_.file, 3));
  // The private copy went to temporary storage (64 KiB = 16 temporary blocks).
  EXPECT_EQ(bm.TempStorageBytes(), 65536u);
  EXPECT_LT(bm.BytesHeld(), kMB);

  // Everything comes back as it was.
  EXPECT_EQ(bm.GetBlock(table_.file, transaction.get(), false, 1).Data()[kPayload], 77);
  EXPECT_EQ(bm.TempStorageBytes(), 0u);
  EXPECT_EQ(bm.GetBlock(table_.file, nullptr, false, 1).Data()[kPayload], 1);
  EXPECT_EQ(bm.GetBlock(table_.file, nullptr, false, 2).Data()[kPayload], 2);
  referenced.Release();
  bm.RollbackLevel(*transaction);
}

TEST_F(TrimTest, WithoutTemporaryStorageAPrivateCopyStaysInMemory) {
  TnxBufferManager bm(&clock_);
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(table_.file, transaction.get(), true, 1).Data()[kPayload] = 5;
  for (uint32_t n = 2; n <= 20; ++n) bm.GetBlock(table_.file, nullptr, false, n);
  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  // With nowhere to park it, the private copy is skipped and the trim goes on to newer blocks,
  // still reaching 15 images in all.
  EXPECT_EQ(bm.BytesHeld() / 65536, 15u);
  EXPECT_FALSE(bm.testOnlyIsCached(table_.file, 2)) << "younger plain blocks went instead";
  // An unchanged count of file reads shows that the copy was served from memory.
  const int readsBefore = table_.fs.reads;
  EXPECT_EQ(bm.GetBlock(table_.file, transaction.get(), false, 1).Data()[kPayload], 5);
  EXPECT_EQ(table_.fs.reads, readsBefore) << "the private copy never left memory";
  bm.RollbackLevel(*transaction);
}

TEST_F(BufferManagerTest, BlocksOfATemporaryFileLiveInMemoryAndTemporaryStorageOnly) {
  TnxDualPosixFile file("scratch-object");
  file.SetTemporary(true);
  file.SetBlockSizeCode(0);
  file.Open(
      {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
  TnxBufferManager bm(&clock_);
  bm.SetTempStorageFolder(dir_.Path());
  bm.SetTempStorage(1);
  EXPECT_EQ(bm.GetBlock(file, nullptr, false, 7).Data()[kPayload], 0) << "never read: zeros";
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(file, transaction.get(), true, 7).Data()[kPayload] = 42;
  // The committed 42 has no file to go to, so from here on the cached image is the only one and a
  // trim must not simply drop it.
  bm.CommitLevel(*transaction);

  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  // 4 KiB blocks never make a whole megabyte: nothing is trimmed yet.
  EXPECT_TRUE(bm.testOnlyIsInMemory(file, 7));
  // 256 blocks of 4 KiB make one megabyte, so these 300 push the cache over the limit with block 7
  // among the oldest.
  for (uint32_t n = 100; n < 400; ++n) bm.GetBlock(file, nullptr, false, n);
  EXPECT_TRUE(bm.testOnlyIsCached(file, 7));
  EXPECT_FALSE(bm.testOnlyIsInMemory(file, 7)) << "parked in temporary storage";
  EXPECT_GT(bm.TempStorageBytes(), 0u);
  EXPECT_EQ(bm.GetBlock(file, nullptr, false, 7).Data()[kPayload], 42);
  // Releasing the file also gives back the temporary storage its parked blocks occupy.
  bm.ReleaseFile(file);
  EXPECT_EQ(bm.TempStorageBytes(), 0u);
}

TEST_F(BufferManagerTest, StatisticsShowKilobytesOfCacheAndTemporaryStorage) {
  TestTable table(dir_, 5);
  TnxBufferManager bm(&clock_);
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(bm.Statistics(), (Lines{{"Block Cache", "0 kbyte"}, {"Temporary Storage", "0 kbyte"}}));
  for (uint32_t n = 1; n <= 3; ++n) bm.GetBlock(table.file, nullptr, false, n);
  // Three blocks of 8 KiB make 24 kbyte.
  EXPECT_EQ(bm.Statistics(),
            (Lines{{"Block Cache", "24 kbyte"}, {"Temporary Storage", "0 kbyte"}}));

  bm.SetTempStorageFolder(dir_.Path());
  bm.SetTempStorage(1);
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(table.file, transaction.get(), true, 1);
  bm.SetMemoryLimit(0);
  // 8 KiB blocks: bring the cache over one megabyte so that the private copy is parked.
  table.file.SetSize(int64_t{200} * 8192);
  // 128 images of 8 KiB make a megabyte. These 135 start a trim that parks the private copy of
  // block 1, one block of 8 KiB, hence the 8 kbyte below.
  for (uint32_t n = 5; n < 140; ++n) bm.GetBlock(table.file, nullptr, false, n);
  const auto lines = bm.Statistics();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"Temporary Storage", "8 kbyte"}));
  EXPECT_EQ(lines[0].second, std::to_string(bm.BytesHeld() / 1024) + " kbyte");
  bm.RollbackLevel(*transaction);
}

TEST_F(BufferManagerTest, ReplacingTheTemporaryStorageBringsParkedImagesBack) {
  TestTable table(dir_, 40, 4);
  TnxBufferManager bm(&clock_);
  bm.SetTempStorageFolder(dir_.Path());
  bm.SetTempStorage(2);
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(table.file, transaction.get(), true, 1).Data()[kPayload] = 99;
  bm.SetMemoryLimit(0);
  for (uint32_t n = 2; n < 20; ++n) bm.GetBlock(table.file, nullptr, false, n);
  ASSERT_EQ(bm.TempStorageBytes(), 65536u);
  // The old storage holds the only image of the transaction's change, so it has to be read back
  // into memory before the storage goes away.
  bm.SetTempStorage(0);
  EXPECT_EQ(bm.TempStorageBytes(), 0u);
  EXPECT_EQ(bm.GetBlock(table.file, transaction.get(), false, 1).Data()[kPayload], 99);
  bm.RollbackLevel(*transaction);
}

TEST_F(BufferManagerTest, AFailedTemporaryStorageLeavesTheNullStorageInPlace) {
  TestTable table(dir_, 40, 4);
  TnxBufferManager bm(&clock_);
  bm.SetTempStorageFolder(dir_.Path() + "/missing-folder");
  // The failed call must leave the manager usable. Without storage nothing is parked below, and
  // the private copy of block 1 stays in memory through the trims.
  EXPECT_EQ(CodeOf([&] { bm.SetTempStorage(1); }), nxe_FileInUse);
  auto transaction = bm.BeginTransaction(false, false);
  bm.GetBlock(table.file, transaction.get(), true, 1);
  bm.SetMemoryLimit(0);
  for (uint32_t n = 2; n < 20; ++n) bm.GetBlock(table.file, nullptr, false, n);
  EXPECT_EQ(bm.TempStorageBytes(), 0u);
  EXPECT_TRUE(bm.GetBlock(table.file, transaction.get(), false, 1));
  bm.RollbackLevel(*transaction);
}

TEST_F(BufferManagerTest, TheHeaderIsReadOnceWhenTheFileIsFirstSeen) {
  TestTable table(dir_, 3);
  TnxBufferManager bm(&clock_);
  int calls = 0;
  bool fail = true;
  // The lambda sees fail by reference, so clearing it later lets the second call succeed. Only a
  // reader that returns normally marks the file as seen: one failed call and one good one make 2,
  // and the third request adds none.
  bm.SetHeaderReader([&](TnxBaseFile& file) {
    ++calls;
    if (fail) throw EnxBufferManagerException(nxe_CannotOpenFile);
    file.SetBlockSizeCode(1);
  });
  EXPECT_EQ(CodeOf([&] { bm.GetHeaderBlock(table.file, nullptr, false); }), nxe_CannotOpenFile);
  fail = false;
  bm.GetHeaderBlock(table.file, nullptr, false);
  bm.GetHeaderBlock(table.file, nullptr, false);
  EXPECT_EQ(calls, 2) << "checked again after a failure, then never";
}

TEST_F(BufferManagerTest, ReleasingAFileFreesItsBlocksAndIndex) {
  TestTable table(dir_, 300, 0);
  TnxBufferManager bm(&clock_);
  for (uint32_t n : {0u, 1u, 2u, 256u, 299u}) bm.GetBlock(table.file, nullptr, false, n);
  // Block 0 needs no node; 1 and 2 share a leaf at the end of a path of four nodes, and 256 and
  // 299 share a second leaf, which makes 5.
  EXPECT_EQ(bm.testOnlyIndexNodes(table.file), 5u);
  {
    TnxBlockRef held = bm.GetBlock(table.file, nullptr, false, 2);
    // A block still referenced makes the release fail as a whole and stay without effect on that
    // block; the caller has to drop its handles first and call again.
    EXPECT_EQ(CodeOf([&] { bm.ReleaseFile(table.file); }), nxe_ObjectInUse);
    EXPECT_TRUE(bm.testOnlyIsCached(table.file, 2));
  }
  bm.ReleaseFile(table.file);
  EXPECT_EQ(bm.BytesHeld(), 0u);
  EXPECT_EQ(bm.testOnlyIndexNodes(table.file), 0u);
  for (uint32_t n : {0u, 1u, 2u, 256u, 299u}) EXPECT_FALSE(bm.testOnlyIsCached(table.file, n));
}

}  // namespace
}  // namespace tessera
