// The order in which a trim asks objects to give up their buffers when committed images,
// private copies and images of temporary files are mixed, with and without room in temporary
// storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "infra/error_codes.h"
#include "infra/tick_count.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/buffer/buffer_test_support.h"
#include "storage/file/posix_file.h"

namespace tessera {
namespace {

using testing::kPayload;
using testing::ScratchDir;
using testing::TestTable;

// "C<n>" for n = from down to to (most recent first), likewise for copies.
std::vector<std::string> Run(char kind, uint32_t from, uint32_t to) {
  std::vector<std::string> names;
  for (uint32_t n = from; n >= to; --n) names.push_back(kind + std::to_string(n));
  return names;
}
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Committed image and private copy of blocks from..to, alternating, most recent first.
std::vector<std::string> Pairs(uint32_t from, uint32_t to) {
  std::vector<std::string> names;
  for (uint32_t n = from; n >= to; --n) {
    names.push_back("P" + std::to_string(n));
    names.push_back("C" + std::to_string(n));
  }
  return names;
}

struct TrimOrderCase {
  const char* name;
  uint32_t copies;  // blocks 1..copies changed in one transaction, in this order
  uint32_t plain;   // then blocks copies+1 .. copies+plain read
  uint32_t tempMB;  // temporary storage (0: none)
  // With 64 KiB blocks and limit 0 the trim runs until at most 15 images are held.
  std::vector<std::string> expectedLru;
  uint64_t expectedParkedImages;
  // The manager's spill storage takes the private copies the temporary storage has no room
  // for. Default: off (the configured storage alone).
  bool spill = false;
};

class TrimOrderTest : public ::testing::TestWithParam<TrimOrderCase> {
 protected:
  static constexpr uint32_t kCode = 4;  // 64 KiB: 16 images make one megabyte
  ScratchDir dir_;
  TnxManualClock clock_;
};

TEST_P(TrimOrderTest, TheTrimVisitsWhatCanBeGivenUpInLeastRecentlyUsedOrder) {
  const TrimOrderCase& c = GetParam();
  TestTable table(dir_, 48, kCode);
  TnxBufferManager bm(&clock_);
  bm.SetSpillPrivateCopies(c.spill);
  if (c.tempMB > 0) {
    bm.SetTempStorageFolder(dir_.Path());
    bm.SetTempStorage(c.tempMB);
  }
  auto transaction = bm.BeginTransaction(false, false);
  for (uint32_t n = 1; n <= c.copies; ++n) {
    bm.GetBlock(table.file, transaction.get(), true, n).Data()[kPayload] = 200;
  }
  for (uint32_t n = c.copies + 1; n <= c.copies + c.plain; ++n) {
    bm.GetBlock(table.file, nullptr, false, n);
  }
  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  EXPECT_EQ(bm.testOnlyLruObjects(), c.expectedLru);
  EXPECT_EQ(bm.TempStorageBytes(), c.expectedParkedImages * 65536);
  // Nothing was lost: every changed block still shows its change, every other its contents.
  for (uint32_t n = 1; n <= c.copies + c.plain; ++n) {
    const uint8_t expected = n <= c.copies ? 200 : static_cast<uint8_t>(n);
    EXPECT_EQ(bm.GetBlock(table.file, transaction.get(), false, n).Data()[kPayload], expected) << n;
  }
  bm.RollbackLevel(*transaction);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimOrderTest,
    ::testing::Values(
        // Oldest first: C1 P1 C2 P2 ... C10 P10 C11 ... C20; fifteen objects must go and every
        // one can (committed images are freed, copies parked).
        TrimOrderCase{"CopiesParkInTurnWithPlainBlocks", 10, 10, 1,
                      Join({Run('C', 20, 11), Pairs(10, 9), {"P8"}}), 7},
        // Without temporary storage no copy can go: the committed images behind the copies are
        // still found and freed, plain blocks first by age.
        TrimOrderCase{"CopiesThatCannotGoAreLeftAndTheBlocksBehindThemFreed", 10, 10, 0,
                      Join({Run('C', 20, 16), Run('P', 10, 1)}), 0},
        // 1 MB of temporary storage has room for 31 images of 64 KiB: once it is full the
        // walk goes on with the committed images only.
        TrimOrderCase{"AStorageThatFillsUpMidWayLeavesTheRemainingCopies", 40, 0, 1,
                      Join({Pairs(40, 35), Run('P', 34, 32)}), 31},
        // With the spill storage, copies go on parking where the temporary storage has no
        // room (none at all, or full), exactly as with room to spare.
        TrimOrderCase{"WithoutTemporaryStorageCopiesGoToTheSpillStorage", 10, 10, 0,
                      Join({Run('C', 20, 11), Pairs(10, 9), {"P8"}}), 7, true},
        TrimOrderCase{"AFullStorageOverflowsIntoTheSpillStorage", 40, 0, 1,
                      Join({Pairs(40, 34), {"P33"}}), 32, true}),
    [](const ::testing::TestParamInfo<TrimOrderCase>& info) { return info.param.name; });

// A committed block whose write is still owed keeps its buffer and is passed over by the
// trim; once written it can go again, in its place in the least-recently-used order.
TEST(TrimOrderDirtyTest, AnUnwrittenBlockIsPassedOverUntilWrittenThenGoesInItsTurn) {
  ScratchDir dir;
  TnxManualClock clock;
  TestTable table(dir, 48, 4);  // 64 KiB blocks: 16 images make one megabyte
  TnxBufferManager bm(&clock);
  auto transaction = bm.BeginTransaction(false, false);
  for (uint32_t n : {1u, 2u}) {
    bm.GetBlock(table.file, transaction.get(), true, n).Data()[kPayload] = 201;
  }
  table.fs.failWrites = true;
  EXPECT_EQ(testing::CodeOf([&] { bm.CommitLevel(*transaction); }), nxe_WriteFailure);
  // Blocks 1, 2 and the stamped header are committed in the cache, their writes owed.
  for (uint32_t n = 3; n <= 20; ++n) bm.GetBlock(table.file, nullptr, false, n);
  bm.SetMemoryLimit(0);
  bm.testOnlyTrim();
  using Entry = std::pair<const TnxBaseFile*, uint32_t>;
  auto order = [&](std::vector<uint32_t> numbers) {
    std::vector<Entry> entries;
    for (uint32_t n : numbers) entries.emplace_back(&table.file, n);
    return entries;
  };
  EXPECT_EQ(bm.testOnlyLruOrder(), order({20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 0, 2, 1}))
      << "the six oldest clean blocks went; the unwritten ones stayed";

  table.fs.failWrites = false;
  bm.FlushFile(table.file, false);
  EXPECT_EQ(bm.testOnlyLruOrder(), order({20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 0, 2, 1}))
      << "writing does not change the order";
  bm.GetBlock(table.file, nullptr, false, 21);
  bm.GetBlock(table.file, nullptr, false, 22);
  EXPECT_EQ(bm.testOnlyLruOrder(),
            order({22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 0}))
      << "the written blocks were the least recently used and went first";
  EXPECT_EQ(table.OnDisk(1)[kPayload], 201);
  EXPECT_EQ(bm.GetBlock(table.file, nullptr, false, 2).Data()[kPayload], 201);
}

// Committed images of a temporary file (given up by parking) and of a table file (freed) are
// kept apart internally; the order seen from outside is still one least-recently-used order.
TEST(TrimOrderMergeTest, ImagesOfTemporaryAndTableFilesShareOneOrder) {
  ScratchDir dir;
  TnxManualClock clock;
  TestTable table(dir, 8, 0);
  TnxDualPosixFile scratch("scratch-object");
  scratch.SetTemporary(true);
  scratch.SetBlockSizeCode(0);
  scratch.Open(
      {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
  TnxBufferManager bm(&clock);
  using Entry = std::pair<const TnxBaseFile*, uint32_t>;
  const std::vector<std::pair<TnxBaseFile*, uint32_t>> touches = {
      {&table.file, 1}, {&scratch, 1},    {&table.file, 2}, {&scratch, 2},
      {&scratch, 3},    {&table.file, 1}, {&scratch, 1},    {&table.file, 3}};
  for (const auto& [file, n] : touches) bm.GetBlock(*file, nullptr, false, n);
  const std::vector<Entry> expected = {{&table.file, 3}, {&scratch, 1}, {&table.file, 1},
                                       {&scratch, 3},    {&scratch, 2}, {&table.file, 2}};
  EXPECT_EQ(bm.testOnlyLruOrder(), expected);
  bm.ReleaseFile(scratch);
}

}  // namespace
}  // namespace tessera
