// Slot geometry of data blocks.
#include <gtest/gtest.h>

#include "storage/record/data_block.h"

namespace tessera {
namespace {

struct GeometryCase {
  uint32_t usable;
  uint32_t recordLength;
  uint16_t slots, bitmap, slotSize, firstSlot;
};

class DataBlockGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(DataBlockGeometry, MatchesTheWorkedValues) {
  const GeometryCase& c = GetParam();
  auto g = ComputeDataBlockGeometry(c.usable, c.recordLength);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->slotsPerBlock, c.slots);
  EXPECT_EQ(g->bitmapBytes, c.bitmap);
  EXPECT_EQ(g->slotSize, c.slotSize);
  EXPECT_EQ(g->firstSlotOffset, c.firstSlot);
  // The slots fill the end of the block and never overlap the bitmap.
  EXPECT_EQ(static_cast<uint32_t>(g->firstSlotOffset) + g->slotSize * g->slotsPerBlock, c.usable);
  EXPECT_GE(g->firstSlotOffset, g->bitmapBytes + 32u);
  EXPECT_GE(g->slotSize, c.recordLength);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DataBlockGeometry,
    ::testing::Values(
        // The report table: one 4184-byte record per 8192-byte block.
        GeometryCase{8192, 4184, 1, 1, 6144, 2048}, GeometryCase{4096, 100, 40, 5, 100, 96},
        // Largest record in the largest block: no room to clear bit 0.
        GeometryCase{65536, 65503, 1, 1, 65503, 33},
        // Tiny records in a 64 KiB block: S does not fit 8 bits, F stays in range.
        GeometryCase{65536, 1, 58225, 7279, 1, 7311},
        // Slot size rounded down to a power-of-two multiple.
        GeometryCase{4096, 1000, 4, 1, 1008, 64}));

TEST(DataBlockGeometry, RefusesRecordsThatDoNotFit) {
  EXPECT_FALSE(ComputeDataBlockGeometry(65536, 65504).has_value());
  EXPECT_FALSE(ComputeDataBlockGeometry(4096, 4064).has_value());
  EXPECT_TRUE(ComputeDataBlockGeometry(4096, 4063).has_value());
  EXPECT_FALSE(ComputeDataBlockGeometry(4096, 0).has_value());
}

TEST(RecordRef, PacksBlockHighAndSlotLow) {
  EXPECT_EQ(MakeRecordRef(3, 1), 0x0000000300000001ull);
  EXPECT_EQ(RefBlock(MakeRecordRef(0xFFFFFFFEu, 7)), 0xFFFFFFFEu);
  EXPECT_EQ(RefSlot(MakeRecordRef(0xFFFFFFFEu, 7)), 7u);
}

}  // namespace
}  // namespace tessera
