// TnxCoreLock: the lock of the buffer manager's core (see buffer_core.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tessera {

// The buffer core's lock, taken on every block request. Recursive (a callback under the lock
// may call back into the manager); the owning thread re-enters by a counter. Uncontended,
// taking and giving back the outermost level is one atomic exchange each; a thread that finds
// the lock held sleeps on its word (state 2: held with sleepers, whom the release wakes).
// Meets Lockable (std::lock_guard, std::unique_lock).
class TnxCoreLock {
 public:
  void lock() {
    if (Reenter()) return;
    uint32_t state = 0;
    if (!state_.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      if (state != 2) state = state_.exchange(2, std::memory_order_acquire);
      while (state != 0) {
        state_.wait(2, std::memory_order_relaxed);
        state = state_.exchange(2, std::memory_order_acquire);
      }
    }
    Own();
  }
  bool try_lock() {
    if (Reenter()) return true;
    uint32_t state = 0;
    if (!state_.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return false;
    }
    Own();
    return true;
  }
  // Requires: the calling thread holds the lock.
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  bool Reenter() {
    // Only the holder stores its own id here: a thread that sees its id holds the lock.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    ++depth_;
    return true;
  }
  void Own() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
  }

  std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held and a thread may sleep on it
  std::atomic<std::thread::id> owner_{};
  uint32_t depth_ = 0;  // the holder's levels; touched by the holder only
};

}  // namespace tessera
