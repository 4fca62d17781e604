/*
 * Checks the building blocks that threads share: pooled events, a re-entrant padlock and two
 * stacks. The event tests watch the pool's free count and whether a signal survives a wait. The
 * padlock tests ask from a second thread whether the lock can be had, then let several threads
 * compete for it. The stack tests run one body for both stack types and account for each pushed
 * value after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "infra/sync/event.h"
#include "infra/sync/padlock.h"
#include "infra/sync/thread_safe_stack.h"

namespace tessera {
namespace {

TEST(Event, AutoResetsAndComesFromThePool) {
  // Other events may be in the pool already, so the counts are compared with this one instead of
  // with fixed numbers.
  const size_t freeBefore = testOnlyFreeEventCount();
  {
    TnxEvent event;
    EXPECT_EQ(testOnlyFreeEventCount(), freeBefore - 1);
    EXPECT_EQ(event.WaitFor(1), TnxWaitResult::TimedOut);
    event.SetEvent();
    EXPECT_EQ(event.WaitFor(1), TnxWaitResult::Signaled);
    EXPECT_EQ(event.WaitFor(1), TnxWaitResult::TimedOut) << "reset by the wait";
    event.SetEvent();
  }
  EXPECT_EQ(testOnlyFreeEventCount(), freeBefore);
  TnxEvent reused;  // taken again: reset, although given back signalled
  EXPECT_EQ(reused.WaitFor(1), TnxWaitResult::TimedOut);
}

TEST(Event, PoolHoldsAtLeast250AndGrowsBeyond) {
  std::vector<std::unique_ptr<TnxEvent>> events;
  for (int i = 0; i < 300; ++i) events.push_back(std::make_unique<TnxEvent>());
  // All 300 are held at once, so none is free; clear() then gives them back and the pool keeps
  // them.
  EXPECT_EQ(testOnlyFreeEventCount(), 0u);
  events.clear();
  EXPECT_GE(testOnlyFreeEventCount(), 300u);
}

TEST(Event, InfiniteWaitEndsWhenAnotherThreadSets) {
  TnxEvent event;
  std::thread setter([&] { event.SetEvent(); });
  // 0 means no time limit here, not a poll. The result is the same whether the setter runs before
  // or after the wait begins, since the signal stays until a wait takes it.
  EXPECT_EQ(event.WaitFor(0), TnxWaitResult::Signaled);
  setter.join();
  TnxManualResetEvent manual;
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(1), TnxWaitResult::Signaled);
  EXPECT_EQ(manual.WaitFor(1), TnxWaitResult::Signaled) << "stays set";
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(1), TnxWaitResult::TimedOut);
}

TEST(Padlock, ReentrantForItsHolderExclusiveForOthers) {
  TnxPadlock padlock;
  padlock.Lock();
  padlock.Lock();
  // Starts as the wrong answer, so the first check cannot pass on the initial value.
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = padlock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt);
  // This success is a third hold, which is why three calls of Unlock follow before another thread
  // gets in.
  EXPECT_TRUE(padlock.TryLock()) << "the holder re-enters through TryLock too";
  padlock.Unlock();
  padlock.Unlock();
  std::thread([&] { otherGotIt = padlock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt) << "held until the outermost Unlock";
  padlock.Unlock();
  std::thread([&] {
    otherGotIt = padlock.TryLock();
    // The holder has to release the padlock itself, before its thread ends.
    if (otherGotIt) padlock.Unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
  // Taken again after another thread's hold: that thread is not taken for the holder.
  padlock.Lock();
  std::thread([&] { otherGotIt = padlock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt);
  padlock.Unlock();
}

// Threads that enter nested, hold the padlock across a yield (so that others go to sleep on
// it) and count with plain increments: a lost wake-up hangs, a broken exclusion miscounts, and
// a re-entry taken for another thread's hold lets two in at once.
TEST(Padlock, ExcludesUnderContentionAndWakesEverySleeper) {
  TnxPadlock padlock;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  int64_t counter = 0;
  int inside = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Some entries come in by spinning on TryLock, mixed with sleepers in Lock; adding t
        // spreads them over different rounds of the threads.
        if ((i + t) % 7 == 0) {
          while (!padlock.TryLock()) std::this_thread::yield();
        } else {
          padlock.Lock();
        }
        if (++inside != 1) overlapped = true;
        {
          // The guard's release must leave the outer hold in place, as `inside` is still changed
          // after it.
          TnxPadlockGuard nested(padlock);
          ++counter;
        }
        if (i % 64 == 0) std::this_thread::yield();
        // Must come before Unlock, or the next holder could find the count above 0.
        --inside;
        padlock.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_TRUE(padlock.TryLock()) << "free again after every holder left";
  padlock.Unlock();
}

template <typename Stack>
class ThreadSafeStackTest : public testing::Test {};
using StackKinds = testing::Types<TnxThreadSafeStack, TnxUnpagedThreadSafeStack>;
TYPED_TEST_SUITE(ThreadSafeStackTest, StackKinds);

TYPED_TEST(ThreadSafeStackTest, LastInFirstOut) {
  TypeParam stack;
  EXPECT_TRUE(stack.IsEmpty());
  for (uintptr_t v = 1; v <= 1000; ++v) stack.PushValue(v);  // spans several node blocks
  uintptr_t value = 0;
  // v is unsigned; stopping at 0 ends the loop before it could wrap.
  for (uintptr_t v = 1000; v >= 1; --v) {
    ASSERT_TRUE(stack.PopValue(value));
    ASSERT_EQ(value, v);
  }
  EXPECT_FALSE(stack.PopValue(value));
  EXPECT_TRUE(stack.IsEmpty());
}

TYPED_TEST(ThreadSafeStackTest, ConcurrentPushAndPopLoseAndDuplicateNothing) {
  TypeParam stack;
  constexpr int kThreads = 8;
  constexpr uintptr_t kPerThread = 5000;
  std::vector<std::vector<uintptr_t>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uintptr_t i = 0; i < kPerThread; ++i) {
        // Each thread pushes a range of its own: thread 0 gives 1 to 5000, thread 7 gives 35001 to
        // 40000, so together they cover 1 to 40000 once.
        stack.PushValue(static_cast<uintptr_t>(t) * kPerThread + i + 1);
        if (i % 2 == 1) {
          uintptr_t value;
          // The value may come from another thread's pushes. Each thread writes only to its own
          // list, so the lists need no lock.
          if (stack.PopValue(value)) popped[t].push_back(value);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A multiset keeps duplicates, which a set would hide.
  std::multiset<uintptr_t> all;
  for (const auto& list : popped) all.insert(list.begin(), list.end());
  uintptr_t value;
  while (stack.PopValue(value)) all.insert(value);
  ASSERT_EQ(all.size(), kThreads * kPerThread);
  uintptr_t expected = 1;
  // Catches a loss and a duplicate that cancel out in the size: with 7 twice and 8 missing, 7
  // turns up where 8 is expected.
  for (uintptr_t v : all) ASSERT_EQ(v, expected++);
}

}  // namespace
}  // namespace tessera
