#include "infra/sync/simple_lock.h"

#include <chrono>
#include <thread>

#include "infra/exception.h"
#include "infra/sync/deadline.h"
#include "infra/utils.h"

namespace tessera {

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

void TnxSimpleLock::Acquire() {
  const int32_t self = nxCurrentThreadId();
  int32_t previous = 0;
  if (!owner_.compare_exchange_strong(previous, self) && previous != self) {
    throw EnxBaseException(nxe_IllegalReentry);
  }
  if (nesting_.fetch_add(1) > 0) return;  // re-entry by the owner
  LockSpin();
  cancelFlag_ = &nxThreadDeadline().cancelFlag;
  cancelFlag_->store(cancelValue_.load());
  UnlockSpin();
}

void TnxSimpleLock::Release() {
  if (owner_.load() != nxCurrentThreadId()) throw EnxBaseException(nxe_IllegalReentry);
  if (nesting_.fetch_sub(1) > 1) return;
  LockSpin();
  cancelFlag_ = nullptr;
  UnlockSpin();
  owner_.store(0);
}

void TnxSimpleLock::SetCancelValue(uint8_t value) {
  LockSpin();
  cancelValue_.store(value);
  if (cancelFlag_ != nullptr) cancelFlag_->store(value);
  UnlockSpin();
}

}  // namespace tessera
