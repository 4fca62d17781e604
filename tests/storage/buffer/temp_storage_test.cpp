/*
 * Exercises a store that parks 4096-byte blocks in a temporary file and hands out a number for
 * each one. The tests build a Tnx1xTempStorage in a scratch folder over a recording file system,
 * which shows the file length the store asks for and can make its writes fail. Blocks filled by
 * Pattern go in through PutBlock and come back through ReadBlock or TakeBlock, and the numbers
 * returned reveal how freed blocks are reused. The last test covers the null store, which has no
 * room and refuses the block operations.
 */
#include "storage/buffer/temp_storage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "infra/error_codes.h"
#include "infra/exception.h"
#include "storage/buffer/buffer_test_support.h"

namespace tessera {
namespace {

constexpr uint64_t kMB = 1024 * 1024;

using testing::CodeOf;
using testing::ScratchDir;

std::array<uint8_t, TnxBaseTempStorage::kBlockSize> Pattern(uint8_t seed) {
  // The step of 7 is odd, so the bytes run through all 256 values before they repeat, and two
  // different seeds differ at every position. Pattern(1) starts 1, 8, 15.
  std::array<uint8_t, TnxBaseTempStorage::kBlockSize> block;
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed + i * 7);
  return block;
}

TEST(TempStorageSizeTest, RoundsUpToTheNextMultipleOf512BlocksStrictlyAbove) {
  struct Case {
    uint64_t sizeBytes;
    uint64_t blocks;
  };
  // The expected counts follow (sizeBytes / 4096 / 512 + 1) * 512 in whole-number division, so
  // size 0 still gets a full group and an exact multiple moves up to the next one.
  const Case cases[] = {
      {0, 512},           {4096, 512}, {kMB, 512},  // 256 blocks asked for: one group of 512
      {2 * kMB - 1, 512},                           // 511 blocks
      {2 * kMB, 1024},                              // exactly 512 blocks: strictly above gives 1024
      {10 * kMB, 3072},                             // 2560 blocks -> 5 groups + 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tnx1xTempStorage::BlockCountForSize(c.sizeBytes), c.blocks) << c.sizeBytes;
  }
}

class TempStorageTest : public ::testing::Test {
 protected:
  // Recording has to start before a test constructs its storage, because the file is given its
  // length during that construction.
  TempStorageTest() { fs_.StartRecording(); }
  ScratchDir dir_;
  testing::RecordingFileSystem fs_;
};

TEST_F(TempStorageTest, OneMegabyteHolds511UsableBlocksInATwoMegabyteFile) {
  Tnx1xTempStorage storage(dir_.Path(), kMB, &fs_);
  ASSERT_EQ(fs_.lengths.size(), 1u);
  EXPECT_EQ(fs_.lengths[0], int64_t{2 * kMB});
  EXPECT_EQ(storage.TotalBlocks(), 512u);
  EXPECT_EQ(storage.Capacity(), 511u);
  EXPECT_TRUE(storage.HasRoom(511));
  EXPECT_FALSE(storage.HasRoom(512));

  const auto block = Pattern(1);
  std::vector<uint32_t> numbers;
  // Fresh storage hands out ascending numbers, so 511 puts use exactly 1 to 511 and the next one
  // is refused.
  for (int i = 0; i < 511; ++i) numbers.push_back(storage.PutBlock(block.data()));
  EXPECT_EQ(numbers.front(), 1u) << "temporary block 0 is never used";
  EXPECT_EQ(numbers.back(), 511u);
  EXPECT_FALSE(storage.HasRoom(1));
  EXPECT_EQ(storage.BlocksInUse(), 511u);
  EXPECT_EQ(CodeOf([&] { storage.PutBlock(block.data()); }), nxe_TempStorageFull);

  // Freeing one makes room for exactly one more.
  storage.DropBlock(300);
  EXPECT_EQ(storage.PutBlock(block.data()), 300u);
}

TEST_F(TempStorageTest, ImagesComeBackIntactAndTakingFreesTheBlock) {
  Tnx1xTempStorage storage(dir_.Path(), kMB, &fs_);
  std::vector<uint32_t> numbers;
  for (uint8_t seed = 0; seed < 5; ++seed) {
    numbers.push_back(storage.PutBlock(Pattern(seed).data()));
  }
  std::array<uint8_t, TnxBaseTempStorage::kBlockSize> read{};
  storage.ReadBlock(numbers[2], read.data());
  EXPECT_EQ(read, Pattern(2));
  EXPECT_EQ(storage.BlocksInUse(), 5u) << "reading does not free";
  for (uint8_t seed = 0; seed < 5; ++seed) {
    // TakeBlock returns the image as ReadBlock does but also frees the number, which brings the
    // count from 5 down to 0.
    storage.TakeBlock(numbers[seed], read.data());
    EXPECT_EQ(read, Pattern(seed));
  }
  EXPECT_EQ(storage.BlocksInUse(), 0u);
}

TEST_F(TempStorageTest, FreedNumbersAreReusedLastFreedFirst) {
  Tnx1xTempStorage storage(dir_.Path(), kMB, &fs_);
  const auto block = Pattern(9);
  const uint32_t a = storage.PutBlock(block.data());
  const uint32_t b = storage.PutBlock(block.data());
  const uint32_t c = storage.PutBlock(block.data());
  std::array<uint8_t, TnxBaseTempStorage::kBlockSize> out{};
  // The three puts gave 1, 2 and 3. Freeing 1 and then 3 makes the next puts return 3, then 1, and
  // after that 4.
  storage.DropBlock(a);
  storage.TakeBlock(c, out.data());
  EXPECT_EQ(storage.PutBlock(block.data()), c);
  EXPECT_EQ(storage.PutBlock(block.data()), a);
  EXPECT_EQ(storage.PutBlock(block.data()), c + 1) << "then the next never-used block";
  (void)b;
}

TEST_F(TempStorageTest, NumbersNotInUseAreRefused) {
  Tnx1xTempStorage storage(dir_.Path(), kMB, &fs_);
  const uint32_t used = storage.PutBlock(Pattern(3).data());
  const uint32_t dropped = storage.PutBlock(Pattern(4).data());
  storage.DropBlock(dropped);
  std::array<uint8_t, TnxBaseTempStorage::kBlockSize> out{};
  // In turn: the reserved block 0, a freed number, 6 as a number in range but not handed out, the
  // first number past the 512 blocks, and one far beyond.
  for (uint32_t number : {0u, dropped, used + 5, 512u, 100000u}) {
    EXPECT_EQ(CodeOf([&] { storage.TakeBlock(number, out.data()); }), nxe_TempStorageInvalidBlock)
        << number;
    EXPECT_EQ(CodeOf([&] { storage.ReadBlock(number, out.data()); }), nxe_TempStorageInvalidBlock)
        << number;
    EXPECT_EQ(CodeOf([&] { storage.DropBlock(number); }), nxe_TempStorageInvalidBlock) << number;
  }
  EXPECT_EQ(storage.BlocksInUse(), 1u);
}

TEST_F(TempStorageTest, AFailedWriteNamesTheStorageAndUsesNoBlock) {
  Tnx1xTempStorage storage(dir_.Path(), kMB, &fs_);
  // Set after construction, so that the failure hits the write in PutBlock and not the creation of
  // the file.
  fs_.failWrites = true;
  try {
    storage.PutBlock(Pattern(5).data());
    FAIL() << "the write failure was not reported";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_WriteFailure);
    EXPECT_NE(e.ErrorText().find("Temporary Storage Manager"), std::string::npos) << e.ErrorText();
  }
  EXPECT_EQ(storage.BlocksInUse(), 0u);
  fs_.failWrites = false;
  // The failed put did not consume number 1, so the retry receives it.
  EXPECT_EQ(storage.PutBlock(Pattern(5).data()), 1u);
}

TEST(NullTempStorageTest, RefusesEverythingWithCapabilityNotSupported) {
  TnxNullTempStorage storage;
  std::array<uint8_t, TnxBaseTempStorage::kBlockSize> block{};
  // The queries answer normally instead of raising, so a caller can ask for room before it tries
  // to put a block.
  EXPECT_FALSE(storage.HasRoom(1));
  EXPECT_EQ(storage.BlocksInUse(), 0u);
  const std::function<void()> actions[] = {
      [&] { storage.PutBlock(block.data()); },
      [&] { storage.TakeBlock(1, block.data()); },
      [&] { storage.ReadBlock(1, block.data()); },
      [&] { storage.DropBlock(1); },
  };
  for (const auto& action : actions) {
    EXPECT_EQ(CodeOf(action), nxe_CapabilityNotSupported);
  }
}

}  // namespace
}  // namespace tessera
