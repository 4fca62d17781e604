/*
 * Applies the same inserts and erases to the block number set and to a std::set, then requires
 * both to agree on size, rising order, highest number and membership.
 */
#include "storage/buffer/block_number_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace tessera {
namespace {

TEST(BlockNumberSetTest, HoldsExactlyWhatWasInsertedAndNotErased) {
  struct Case {
    const char* name;
    std::vector<uint32_t> inserted;
    std::vector<uint32_t> erased;
  };
  // 63 and 64, like 0xFFFFFFBF and 0xFFFFFFC0, lie on either side of a multiple of 64.
  const Case cases[] = {
      {"one run", {100, 101, 102, 103}, {}},
      {"a number below the window moves it down", {700, 701, 5, 63, 64}, {}},
      {"erasing the highest finds the next one words below", {3, 40, 500, 1000}, {1000, 500}},
      {"erasing everything empties the set", {9, 10}, {9, 10}},
      {"repeated inserts and erases of numbers not held change nothing", {7, 7, 8}, {9, 70000}},
      {"the highest numbers there are", {0xFFFFFFFFu, 0xFFFFFFC0u, 0xFFFFFFBFu}, {0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnxBlockNumberSet set;
    std::set<uint32_t> model;
    for (uint32_t n : c.inserted) {
      set.Insert(n);
      model.insert(n);
    }
    for (uint32_t n : c.erased) {
      set.Erase(n);
      model.erase(n);
    }
    ASSERT_EQ(set.Size(), model.size());
    EXPECT_EQ(set.Empty(), model.empty());
    std::vector<uint32_t> listed;
    set.ForEach([&](uint32_t n) { listed.push_back(n); });
    EXPECT_EQ(listed, std::vector<uint32_t>(model.begin(), model.end())) << "rising, each once";
    // An empty model has no last element to read, so Highest is compared only while something is
    // held.
    if (!model.empty()) {
      EXPECT_EQ(set.Highest(), *model.rbegin());
    }
    for (uint32_t n : c.inserted) EXPECT_EQ(set.Contains(n), model.count(n) == 1) << n;
    // Near misses: 99 and 104 flank the run 100 to 103, and 0xFFFFFFFE lies just below the highest
    // number.
    for (uint32_t n : {0u, 1u, 6u, 65u, 99u, 104u, 0xFFFFFFFEu}) {
      EXPECT_EQ(set.Contains(n), model.count(n) == 1) << n;
    }
  }
}

}  // namespace
}  // namespace tessera
