/*
 * Checks an index from 32-bit block numbers to entry pointers: lookups must give back the very
 * pointer inserted, and nodes must come and go with the numbers in use. The index holds addresses,
 * so the tests finish filling their entries before inserting the first one; a vector that grew
 * later would move them.
 */
#include "storage/buffer/block_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessera {
namespace {

struct Entry {
  uint32_t number;
};

TEST(BlockIndexTest, FindsWhatWasInsertedAndNothingElse) {
  const uint32_t numbers[] = {0, 1, 255, 256, 65535, 65536, 0x01020304, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<Entry> entries;
  for (uint32_t n : numbers) entries.push_back({n});
  TnxBlockIndex<Entry> index;
  for (Entry& e : entries) index.Insert(e.number, &e);
  for (const Entry& e : entries) {
    ASSERT_EQ(index.Find(e.number), &e) << e.number;
  }
  // Each absent number is close to a held one: 257 is next to 256, and 0x02020304 differs from
  // 0x01020304 in the top byte alone.
  for (uint32_t absent : {2u, 257u, 0x01020305u, 0x02020304u, 0xFFFFFFFDu}) {
    EXPECT_EQ(index.Find(absent), nullptr) << absent;
  }
}

TEST(BlockIndexTest, NodesExistOnlyForUsedRangesAndGoWhenEmpty) {
  struct Case {
    std::vector<uint32_t> numbers;
    size_t nodes;
  };
  // The counts follow from the bytes of the numbers: 1 needs a top, middle, lower and leaf node;
  // 256 shares the first three and adds a leaf; 0x01000000 shares only the top node and adds
  // three.
  const Case cases[] = {
      {{0}, 0},              // block 0 has its own slot
      {{1}, 4},              // one path of four nodes
      {{1, 2, 255}, 4},      // same leaf
      {{1, 256}, 5},         // two leaves under one lower node
      {{1, 0x10000}, 6},     // two lower nodes
      {{1, 0x01000000}, 7},  // two middle nodes under the top node
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries;
    for (uint32_t n : c.numbers) entries.push_back({n});
    TnxBlockIndex<Entry> index;
    for (Entry& e : entries) index.Insert(e.number, &e);
    EXPECT_EQ(index.NodeCount(), c.nodes);
    for (const Entry& e : entries) index.Remove(e.number);
    EXPECT_EQ(index.NodeCount(), 0u) << "every node is freed once its count returns to 0";
    for (const Entry& e : entries) EXPECT_EQ(index.Find(e.number), nullptr);
  }
}

TEST(BlockIndexTest, RemovingOneEntryKeepsItsNeighbours) {
  Entry a{300}, b{301}, c{0x00010000};
  TnxBlockIndex<Entry> index;
  index.Insert(a.number, &a);
  index.Insert(b.number, &b);
  index.Insert(c.number, &c);
  index.Remove(a.number);
  index.Remove(12345);  // absent: nothing happens
  EXPECT_EQ(index.Find(a.number), nullptr);
  EXPECT_EQ(index.Find(b.number), &b);
  EXPECT_EQ(index.Find(c.number), &c);
  // 300 and 301 share a leaf, so removing 300 frees no node. Removing 301 empties that leaf and
  // the lower node above it, which takes 6 down to 4.
  EXPECT_EQ(index.NodeCount(), 6u);
  index.Remove(b.number);
  EXPECT_EQ(index.NodeCount(), 4u);
}

}  // namespace
}  // namespace tessera
