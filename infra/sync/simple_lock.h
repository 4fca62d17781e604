// TnxSimpleLock: the owner lock that keeps one session on one thread at a time.
//
// It does not wait: a thread that tries to take it while another thread holds it gets error
// 8455 ("System has been illegally re-entered."). The owner may take it again (nesting). While
// it is held, the owner thread's cancel flag (infra/sync/deadline.h) is known to the lock, so
// that another thread can cancel the running operation through SetCancelValue.
//
// The lock word is the owner's deadline record (one per thread), so that taking the lock and
// publishing the owner's cancel flag are one compare-and-swap, and leaving is one store; the
// nesting count and the owner's thread id are the owner's alone to write. SetCancelValue
// serialises with other setters through a small spin lock, which a leaving owner also watches:
// it clears the lock word and then waits until no setter holds the spin lock, so that a setter
// either finds the lock word empty or finishes writing the flag before the owner is out (and
// its thread, with the flag, may end). Where the system allows, the setter makes the barrier
// that orders both sides (infra/sync/process_barrier.h), so that leaving takes no locked
// instruction.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessera {

struct TnxThreadDeadline;

// Thread-safety: Acquire/Release from any thread (refusals as described); SetCancelValue from
// any thread.
class TnxSimpleLock {
 public:
  TnxSimpleLock() = default;
  TnxSimpleLock(const TnxSimpleLock&) = delete;
  TnxSimpleLock& operator=(const TnxSimpleLock&) = delete;

  // Takes the lock for the calling thread, or enters it again when the thread holds it.
  // Raises EnxBaseException 8455 when another thread holds it.
  void Acquire();
  // Leaves once; at the last leave the lock is free again.
  // Raises EnxBaseException 8455 when the calling thread does not hold it.
  void Release();

  // Stores the cancel value copied into the owner's cancel flag whenever the lock is taken,
  // and writes it into the current owner's flag at once. Default: 0.
  void SetCancelValue(uint8_t value);
  uint8_t CancelValue() const { return cancelValue_.load(); }

  int32_t OwnerThreadId() const { return owner_.load(); }
  int32_t NestingCount() const { return nesting_.load(); }

 private:
  void LockSpin();
  void UnlockSpin();
  // Copies the stored cancel value into the new owner's flag, so that neither this copy nor a
  // concurrent SetCancelValue overwrites the other with an older value.
  void CopyCancelValue(std::atomic<uint8_t>& flag);

  std::atomic<TnxThreadDeadline*> holder_{nullptr};  // the owner's deadline record; the lock word
  std::atomic<int32_t> owner_{0};                   // the owner's thread id
  std::atomic<int32_t> nesting_{0};
  std::atomic<int32_t> spin_{0};  // held by SetCancelValue
  std::atomic<uint8_t> cancelValue_{0};
};

// Holds the owner lock for a scope.
class TnxSimpleLockGuard {
 public:
  explicit TnxSimpleLockGuard(TnxSimpleLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~TnxSimpleLockGuard() { lock_.Release(); }
  TnxSimpleLockGuard(const TnxSimpleLockGuard&) = delete;
  TnxSimpleLockGuard& operator=(const TnxSimpleLockGuard&) = delete;

 private:
  TnxSimpleLock& lock_;
};

}  // namespace tessera
