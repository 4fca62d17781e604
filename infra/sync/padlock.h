// TnxPadlock: a critical section, re-entrant for the thread that holds it.
//
// The server takes an object's padlock around nearly every engine call (several times per
// record read), so the uncontended paths are kept to one atomic exchange each way and no
// library call. The lock word (state_) is 0 free, 1 held, 2 held with waiters (perhaps); a
// waiter sets 2 and sleeps on the word, and a leaving holder that finds 2 wakes one (the
// three-state mutex). The holder is named by the address of a thread-local byte, so that the
// re-entry test reads no thread id: only the holder ever stores its own address, so a thread
// that reads its own address in holder_ is the holder, and the nesting depth is the holder's
// alone to touch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tessera {

namespace padlock_detail {
// One byte per thread; its address identifies the thread while it runs.
inline thread_local char threadMark = 0;
}  // namespace padlock_detail

// Thread-safety: Lock/Unlock from any thread; Unlock only by the holder, as often as it locked.
class TnxPadlock {
 public:
  TnxPadlock() = default;
  TnxPadlock(const TnxPadlock&) = delete;
  TnxPadlock& operator=(const TnxPadlock&) = delete;

  // Enters; waits while another thread holds the padlock.
  void Lock() {
    const void* const self = &padlock_detail::threadMark;
    if (holder_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    int32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended();
    }
    holder_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Enters when free or already held by the calling thread; false otherwise.
  bool TryLock() {
    const void* const self = &padlock_detail::threadMark;
    if (holder_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    int32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return false;
    }
    holder_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  // Leaves once.
  void Unlock() {
    if (--depth_ > 0) return;
    holder_.store(nullptr, std::memory_order_relaxed);
    // Sequentially consistent: the waker's look for sleepers must follow the release.
    if (state_.exchange(0) == 2) state_.notify_one();
  }

  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  // Marks the word as waited for and sleeps until a holder leaves; owns the padlock on return
  // (with the word at 2, so that its own leave wakes the next waiter, if any).
  void LockContended() {
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      state_.wait(2, std::memory_order_relaxed);
    }
  }

  std::atomic<int32_t> state_{0};
  std::atomic<const void*> holder_{nullptr};
  int32_t depth_ = 0;  // the holder's nesting
};

// Holds a padlock for a scope.
using TnxPadlockGuard = std::lock_guard<TnxPadlock>;

}  // namespace tessera
