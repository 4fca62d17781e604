// The block heap on a block image: placement, directory reuse, compaction, resizing in place
// and by moving, and the structure check after random operations against a model.
#include "storage/blob/block_heap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <span>
#include <string>

#include "infra/endian.h"
#include "storage/blob/heap_layout.h"
#include "storage/format/table_fixture.h"

namespace tessera {
namespace {

using testing::ExpectError;

class BlockHeapTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // The image starts as 0xAA rather than zeros, so bytes the heap has to zero and leaves alone
  // show up when content is compared.
  void SetUp() override {
    usable_ = GetParam();
    image_.assign(usable_, 0xAA);
    heap_.FormatBlock(image_.data(), usable_);
  }
  // Looks the segment up anew on each call, because compaction or a resize may have moved it and
  // an offset kept from before would point at other bytes.
  std::vector<uint8_t> Content(uint32_t segment) {
    const TnxBlockSegment s = heap_.GetSegment(image_.data(), usable_, segment);
    return std::vector<uint8_t>(image_.begin() + s.offset, image_.begin() + s.offset + s.size);
  }
  void Fill(uint32_t segment, uint8_t value) {
    const TnxBlockSegment s = heap_.GetSegment(image_.data(), usable_, segment);
    std::fill(image_.begin() + s.offset, image_.begin() + s.offset + s.size, value);
  }
  void ExpectSound() {
    for (const auto& f : heap_.CheckBlock(image_.data(), usable_, 7)) ADD_FAILURE() << f;
  }

  uint32_t usable_ = 0;
  std::vector<uint8_t> image_;
  Tnx1xBlockHeapEngine heap_;
};

TEST_P(BlockHeapTest, NewBlockTakesTheLargestSegmentOnce) {
  EXPECT_EQ(heap_.FreeBytes(image_.data(), usable_), usable_ - 32);
  // One byte too many is refused with 0 and takes nothing: the next request still gets segment 1
  // and the full usable_ - 32 bytes. Once 0 bytes are free, even an empty segment is refused.
  EXPECT_EQ(heap_.AllocSegment(image_.data(), usable_, usable_ - 31), 0u);
  EXPECT_EQ(heap_.AllocSegment(image_.data(), usable_, usable_ - 32), 1u);
  EXPECT_EQ(heap_.FreeBytes(image_.data(), usable_), 0u);
  EXPECT_EQ(heap_.AllocSegment(image_.data(), usable_, 0), 0u);
  ExpectSound();
}

TEST_P(BlockHeapTest, CompactionKeepsNumbersAndReusesEntries) {
  // With 4096 usable bytes, third is 4064 / 3 - 8 = 1346. Three such segments take 4038 of the
  // 4064 bytes, so at most 26 stay free, and the 1356 bytes asked for below fit neither there nor
  // in the 1346 that b leaves. Only moving c down joins the two.
  const uint32_t third = (usable_ - 32) / 3 - 8;
  const uint32_t a = heap_.AllocSegment(image_.data(), usable_, third);
  const uint32_t b = heap_.AllocSegment(image_.data(), usable_, third);
  const uint32_t c = heap_.AllocSegment(image_.data(), usable_, third);
  Fill(a, 1);
  Fill(c, 3);
  heap_.FreeSegment(image_.data(), usable_, b);
  ExpectError([&] { heap_.GetSegment(image_.data(), usable_, b); }, nxe_SegmentDeleted,
              "segment deleted (2)");
  // Needs the freed room (and b's entry, which compaction frees): c moves down.
  const uint32_t d = heap_.AllocSegment(image_.data(), usable_, third + 10);
  EXPECT_EQ(d, b);
  EXPECT_EQ(Content(a), std::vector<uint8_t>(third, 1));
  EXPECT_EQ(Content(c), std::vector<uint8_t>(third, 3));
  // d is allocated without pieces, so it must read as zeros although it lands on bytes where c's
  // 3s lay before.
  EXPECT_EQ(Content(d), std::vector<uint8_t>(third + 10, 0));
  ExpectSound();
}

// A segment placed with content holds the pieces, cut at its size, and zero after them, also
// where compaction lets it land on the bytes of a segment that moved away.
TEST_P(BlockHeapTest, ContentGoesInWithTheSegment) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  const std::vector<uint8_t> defgh = {'d', 'e', 'f', 'g', 'h'};
  const std::vector<uint8_t> none;
  const uint32_t third = (usable_ - 32) / 3 - 8;
  struct Case {
    uint32_t size;
    std::vector<std::vector<uint8_t>> pieces;
    std::string expected;  // the first bytes of the content; zero after them
  };
  const Case cases[] = {
      {10, {abc}, "abc"},
      {6, {abc, defgh}, "abcdef"},  // cut at the size
      {5, {}, ""},
      {4, {none, defgh}, "defg"},
      {third + 10, {abc, defgh}, "abcdefgh"},  // c moves down; the segment lands on its bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case starts from a fresh block with a hole in the middle. The three fill values differ
    // from each other and from 0xAA, so a stray byte tells where it came from.
    image_.assign(usable_, 0xAA);
    heap_.FormatBlock(image_.data(), usable_);
    const uint32_t a = heap_.AllocSegment(image_.data(), usable_, third);
    const uint32_t b = heap_.AllocSegment(image_.data(), usable_, third);
    const uint32_t d = heap_.AllocSegment(image_.data(), usable_, third);
    Fill(a, 0xEE);
    Fill(b, 0xBB);
    Fill(d, 0xDD);
    heap_.FreeSegment(image_.data(), usable_, b);
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& piece : c.pieces) spans.emplace_back(piece);
    const uint32_t segment = heap_.AllocSegment(image_.data(), usable_, c.size, spans);
    ASSERT_NE(segment, 0u);
    std::vector<uint8_t> expected(c.size, 0);
    std::copy(c.expected.begin(), c.expected.end(), expected.begin());
    EXPECT_EQ(Content(segment), expected);
    EXPECT_EQ(Content(a), std::vector<uint8_t>(third, 0xEE));
    EXPECT_EQ(Content(d), std::vector<uint8_t>(third, 0xDD));
    ExpectSound();
  }
}

TEST_P(BlockHeapTest, ResizeKeepsContentAndNumber) {
  const uint32_t a = heap_.AllocSegment(image_.data(), usable_, 100);
  const uint32_t b = heap_.AllocSegment(image_.data(), usable_, 100);
  Fill(a, 5);
  // The sizes are applied in turn to the same segment. With 4096 usable bytes, 3936 for a and 100
  // for b make 4036, which fits in 4064; 3976 and 100 make 4076, which does not.
  struct Case {
    uint32_t size;
    bool fits;
  } cases[] = {
      {50, true}, {101, true}, {usable_ / 2, true}, {usable_ - 160, true}, {usable_ - 120, false},
      {13, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint32_t before = static_cast<uint32_t>(Content(a).size());
    EXPECT_EQ(heap_.ResizeSegment(image_.data(), usable_, a, c.size), c.fits);
    const auto content = Content(a);
    const uint32_t now = c.fits ? c.size : before;
    ASSERT_EQ(content.size(), now);
    // The first case cuts a to 50 bytes, so from then on no more than the first 50 are sure to
    // hold 5.
    const uint32_t kept = std::min<uint32_t>(now, 50);
    EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.begin() + kept),
              std::vector<uint8_t>(kept, 5));
    EXPECT_EQ(Content(b).size(), 100u);
    ExpectSound();
  }
}

TEST_P(BlockHeapTest, RandomOperationsAgainstModel) {
  // A fixed seed for each block size repeats the same operations on every run, so a failing step
  // can be reproduced.
  std::mt19937 rng(GetParam());
  std::map<uint32_t, std::vector<uint8_t>> model;
  for (int step = 0; step < 2000; ++step) {
    const uint32_t op = rng() % 3;
    if (op == 0 || model.empty()) {
      // About a quarter of the requests range up to a third of the block, the rest stay below 64
      // bytes. Size 0 can come up and still counts as a live segment.
      const uint32_t size = rng() % 4 == 0 ? rng() % (usable_ / 3) : rng() % 64;
      const uint32_t s = heap_.AllocSegment(image_.data(), usable_, size);
      if (s != 0) {
        ASSERT_EQ(model.count(s), 0u);
        Fill(s, static_cast<uint8_t>(step));
        model[s] = std::vector<uint8_t>(size, static_cast<uint8_t>(step));
      } else {
        // A refusal is accepted only when room is short: for size 60, refusing with 68 bytes free
        // fails the test.
        EXPECT_LT(heap_.FreeBytes(image_.data(), usable_), size + 8);
      }
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op == 1) {
        heap_.FreeSegment(image_.data(), usable_, it->first);
        model.erase(it);
      } else {
        const uint32_t size = rng() % (usable_ / 4);
        if (heap_.ResizeSegment(image_.data(), usable_, it->first, size)) {
          // Bytes gained by growing must read as zero. After a refusal the model keeps its old
          // bytes, and so must the block.
          it->second.resize(size, 0);
        }
      }
    }
    EXPECT_EQ(heap_.LiveCount(image_.data()), model.size());
    for (auto& [s, bytes] : model) ASSERT_EQ(Content(s), bytes) << "step " << step;
    const auto faults = heap_.CheckBlock(image_.data(), usable_, 7);
    ASSERT_TRUE(faults.empty()) << "step " << step << ": " << faults.front();
  }
}

// 65536 is one more than a 16-bit number can hold, so the largest size also tries the limits of
// the block's 16-bit fields.
INSTANTIATE_TEST_SUITE_P(BlockSizes, BlockHeapTest, ::testing::Values(4096u, 8192u, 65536u));

}  // namespace
}  // namespace tessera
