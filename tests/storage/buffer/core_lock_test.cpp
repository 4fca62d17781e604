// The buffer core's lock: exclusion between threads (sleepers woken on release), re-entry by
// the holder, and try_lock from another thread at every depth.
#include "storage/buffer/core_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tessera {
namespace {

// Whether another thread can take the lock right now (and gives it back if so).
bool FreeForAnotherThread(TnxCoreLock& lock) {
  bool taken = false;
  std::thread([&] {
    taken = lock.try_lock();
    if (taken) lock.unlock();
  }).join();
  return taken;
}

TEST(CoreLockTest, TheHolderReentersAndOnlyTheOutermostUnlockFreesIt) {
  TnxCoreLock lock;
  EXPECT_TRUE(FreeForAnotherThread(lock));
  lock.lock();
  EXPECT_TRUE(lock.try_lock()) << "the holder re-enters through try_lock too";
  lock.lock();
  for (int depth = 3; depth > 0; --depth) {
    EXPECT_FALSE(FreeForAnotherThread(lock)) << "held at depth " << depth;
    lock.unlock();
  }
  EXPECT_TRUE(FreeForAnotherThread(lock));
  // Taken again after a release by another thread: the owner was forgotten.
  std::thread([&] { lock.lock(); lock.unlock(); }).join();
  lock.lock();
  EXPECT_FALSE(FreeForAnotherThread(lock));
  lock.unlock();
}

TEST(CoreLockTest, ThreadsThatWaitAreWokenAndNeverOverlap) {
  TnxCoreLock lock;
  int counter = 0;  // guarded by lock only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard outer(lock);
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Every other round nests, as a callback under the lock calling back in does.
        if ((i + t) % 2 == 0) {
          std::lock_guard inner(lock);
          ++counter;
        } else {
          ++counter;
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_TRUE(FreeForAnotherThread(lock));
}

}  // namespace
}  // namespace tessera
