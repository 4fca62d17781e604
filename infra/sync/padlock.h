// TnxPadlock: a critical section, re-entrant for the thread that holds it.
#pragma once

#include <mutex>

namespace tessera {

// Thread-safety: Lock/Unlock from any thread; Unlock only by the holder, as often as it locked.
class TnxPadlock {
 public:
  TnxPadlock() = default;
  TnxPadlock(const TnxPadlock&) = delete;
  TnxPadlock& operator=(const TnxPadlock&) = delete;

  // Enters; waits while another thread holds the padlock.
  void Lock() { mutex_.lock(); }
  // Enters when free or already held by the calling thread; false otherwise.
  bool TryLock() { return mutex_.try_lock(); }
  // Leaves once.
  void Unlock() { mutex_.unlock(); }

  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a padlock for a scope.
using TnxPadlockGuard = std::lock_guard<TnxPadlock>;

}  // namespace tessera
