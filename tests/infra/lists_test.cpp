/*
 * Exercises the pointer lists: bounds errors, growth, the optional value stored beside each item,
 * sorting, and shared access from several threads. Items are mostly small integers dressed as
 * pointers by P, so the plain lists are tested without any real objects behind them. TextList
 * swaps in a comparison by text to show that the sorted list orders and finds duplicates through
 * its virtual Compare. The last test has threads add to one list between BeginWrite and EndWrite,
 * then counts the result.
 */
#include "infra/lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "infra/utils.h"

namespace tessera {
namespace {

// The result is only stored and compared; it must not be dereferenced.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Catches EnxListError alone; another exception passes through and fails the test.
std::string ListErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EnxListError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(Lists, MisuseGivesTheListMessages) {
  // The cases share this list by reference, so a refused call that still changed it would show in
  // the checks after the loop. With two items, reads are valid at 0 and 1, and an insert also at
  // 2.
  TnxList list;
  list.Add(P(1));
  list.Add(P(2));
  struct Case {
    const char* name;
    std::function<void()> action;
    const char* message;
  };
  const Case cases[] = {
      {"read past the end", [&] { list.Items(2); }, "List index out of bounds (2)"},
      {"negative index", [&] { list.Items(-1); }, "List index out of bounds (-1)"},
      {"write past the end", [&] { list.SetItems(5, nullptr); }, "List index out of bounds (5)"},
      {"value past the end", [&] { list.Values(2); }, "List index out of bounds (2)"},
      {"delete past the end", [&] { list.Delete(2); }, "List index out of bounds (2)"},
      {"insert beyond the end", [&] { list.Insert(3, P(9)); }, "List index out of bounds (3)"},
      {"capacity below count", [&] { list.SetCapacity(1); }, "List capacity out of bounds (1)"},
      {"capacity too large", [&] { list.SetCapacity(134217728); },
       "List capacity out of bounds (134217728)"},
      {"empty list",
       [] {
         TnxList empty;
         empty.First();
       },
       "List index out of bounds (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListErrorOf(c.action), c.message);
  }
  EXPECT_EQ(list.Count(), 2) << "nothing changed by the refused calls";
  EXPECT_EQ(list.Items(1), P(2));
}

TEST(Lists, CapacityGrowsByFourThenSixteenThenAQuarter) {
  TnxList list;
  std::vector<int32_t> capacities;
  for (uintptr_t i = 0; i < 119; ++i) {
    list.Add(P(i));
    if (capacities.empty() || capacities.back() != list.Capacity()) {
      capacities.push_back(list.Capacity());
    }
  }
  // Steps of 4 lead to 12, steps of 16 to 76, then a quarter is added, rounded down: 76 + 19 = 95,
  // 95 + 23 = 118, 118 + 29 = 147. The 119th item forces the last step.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  list.SetCapacity(119);
  EXPECT_EQ(list.Capacity(), 119);
  for (uintptr_t i = 0; i < 119; ++i) ASSERT_EQ(list.Items(static_cast<int32_t>(i)), P(i));
}

TEST(Lists, InsertDeleteAndRemoveKeepValuesWithTheirItems) {
  TnxList list(/*withValues=*/true);
  list.Add(P(10), 100);
  list.Add(P(30), 300);
  list.Insert(1, P(20), 200);
  // The list is now 5, 10, 20, 30. Remove answers with the index the item had, here 1, and after
  // Delete(0) only 20 and 30 are left.
  list.Insert(0, P(5), 50);
  EXPECT_EQ(list.IndexOf(P(20)), 2);
  EXPECT_EQ(list.Remove(P(10)), 1);
  EXPECT_EQ(list.Remove(P(99)), -1);
  list.Delete(0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0), P(20));
  EXPECT_EQ(list.Values(0), 200u);
  EXPECT_EQ(list.Items(1), P(30));
  EXPECT_EQ(list.Values(1), 300u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(Lists, SortOrdersByTheCallersComparisonMovingValues) {
  TnxList list(true);
  const uintptr_t input[] = {42, 7, 19, 7, 100, 3, 64, 19, 1, 88, 55, 23, 9, 77, 2, 31, 0};
  // Each value is ten times its item, so a value left behind by a swap is noticed. Equal items
  // carry equal values, so their relative order is not tested.
  for (uintptr_t v : input) list.Add(P(v), static_cast<uint32_t>(v * 10));
  list.Sort([](void* a, void* b) {
    return nxCmpPtr(b, a);  // descending
  });
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto value = reinterpret_cast<uintptr_t>(list.Items(i));
    EXPECT_EQ(list.Values(i), value * 10);
    if (i > 0) {
      EXPECT_GE(reinterpret_cast<uintptr_t>(list.Items(i - 1)), value);
    }
  }
}

// Items are C strings, ordered by their text.
class TextList : public TnxSortedList {
 protected:
  int Compare(const void* a, const void* b) const override {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  }
};

TEST(Lists, SortedListKeepsOrderAndRefusesDuplicates) {
  TnxSortedList byAddress;
  const uintptr_t input[] = {50, 10, 40, 10, 30, 50, 20};
  // Add returns the position of the new item or, for a duplicate, of the one already there: the
  // second 50 finds its twin at 3 in 10, 30, 40, 50. The answer alone does not tell the two apart;
  // the count of 5 does.
  const int32_t answers[] = {0, 0, 1, 0, 1, 3, 1};
  for (size_t i = 0; i < std::size(input); ++i) {
    EXPECT_EQ(byAddress.Add(P(input[i])), answers[i]) << input[i];
  }
  ASSERT_EQ(byAddress.Count(), 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(byAddress.Items(i), P(10u * (i + 1)));
  int32_t where = 0;
  EXPECT_FALSE(byAddress.Find(P(35), where));
  // After a miss, this is where the item would belong: 35 goes behind 10, 20 and 30.
  EXPECT_EQ(where, 3);
  EXPECT_EQ(byAddress.IndexOf(P(40)), 3);
  EXPECT_EQ(byAddress.IndexOf(P(41)), -1);

  TextList texts;
  // The list keeps the pointers, so these strings must outlive its use.
  std::string a = "pear", b = "apple", c = "fig", d = "apple";
  texts.Add(a.data());
  texts.Add(b.data());
  texts.Add(c.data());
  EXPECT_EQ(texts.Add(d.data()), 0) << "equal by the virtual comparison";
  ASSERT_EQ(texts.Count(), 3);
  EXPECT_STREQ(static_cast<const char*>(texts.Items(1)), "fig");
}

TEST(Lists, SyncAccessHandsOutTheOwnedListUnderItsLock) {
  std::unique_ptr<TnxListSyncAccess> accesses[] = {std::make_unique<TnxListPortal>(nullptr),
                                                   std::make_unique<TnxListPadlock>(nullptr)};
  for (auto& access : accesses) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&access, t] {
        for (uintptr_t i = 0; i < 200; ++i) {
          // The reference may be used only up to EndWrite. Adds that overlapped could lose items
          // and miss the final 4 * 200 = 800.
          auto& list = static_cast<TnxList&>(access->BeginWrite());
          list.Add(P(t * 1000 + i));
          access->EndWrite();
          const int32_t count = access->BeginRead().Count();
          access->EndRead();
          // This thread has already added an item and nothing removes any, so the count can't be
          // zero.
          EXPECT_GT(count, 0);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(access->BeginRead().Count(), 800);
    access->EndRead();
  }
}

}  // namespace
}  // namespace tessera
