#include "infra/sync/simple_lock.h"

#include <chrono>
#include <thread>

#include "infra/exception.h"
#include "infra/sync/deadline.h"
#include "infra/sync/process_barrier.h"
#include "infra/utils.h"

namespace tessera {

// A leaving owner clears the lock word and then looks at the spin flag; a setter sets the spin
// flag and then looks at the lock word (infra/sync/process_barrier.h): leaving happens on every
// operation and setting almost never, so the setter makes the heavy barrier.

void TnxSimpleLock::LockSpin() {
  int32_t expected = 0;
  while (!spin_.compare_exchange_weak(expected, 1)) {
    expected = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TnxSimpleLock::UnlockSpin() {
  if (spin_.exchange(0) != 1) throw EnxBaseException(nxe_IllegalReentry);
}

void TnxSimpleLock::CopyCancelValue(std::atomic<uint8_t>& flag) {
  // The owner has published its record before it reads the value; a setter stores the value
  // before it looks for the record. A setter that missed the record is thus seen here, and one
  // that found it may have written the flag before the copy below: the value is read again
  // until it stands still.
  for (;;) {
    const uint8_t value = cancelValue_.load();
    if (flag.load() != value) flag.store(value);
    if (cancelValue_.load() == value) return;
  }
}

void TnxSimpleLock::Acquire() {
  TnxThreadDeadline* const self = &nxThreadDeadline();
  if (holder_.load(std::memory_order_relaxed) == self) {  // re-entry by the owner
    nesting_.store(nesting_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  TnxThreadDeadline* previous = nullptr;
  if (!holder_.compare_exchange_strong(previous, self)) throw EnxBaseException(nxe_IllegalReentry);
  owner_.store(nxCurrentThreadId(), std::memory_order_relaxed);
  nesting_.store(1, std::memory_order_relaxed);
  CopyCancelValue(self->cancelFlag);
}

void TnxSimpleLock::Release() {
  if (holder_.load(std::memory_order_relaxed) != &nxThreadDeadline()) {
    throw EnxBaseException(nxe_IllegalReentry);
  }
  const int32_t nesting = nesting_.load(std::memory_order_relaxed);
  nesting_.store(nesting - 1, std::memory_order_relaxed);
  if (nesting > 1) return;
  owner_.store(0, std::memory_order_relaxed);
  holder_.store(nullptr, std::memory_order_release);
  LightBarrier();
  // A setter that found the record before it went may still be writing the flag: wait for it,
  // the flag belongs to this thread.
  while (spin_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void TnxSimpleLock::SetCancelValue(uint8_t value) {
  LockSpin();
  cancelValue_.store(value);
  HeavyBarrier();
  if (TnxThreadDeadline* holder = holder_.load()) holder->cancelFlag.store(value);
  UnlockSpin();
}

}  // namespace tessera
