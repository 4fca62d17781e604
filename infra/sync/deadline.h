// The thread deadline: how long the operation running on a thread may take, and the flag that
// asks it to stop. Kept per thread; every server operation sets it from its object's time-out
// and long storage loops call CheckDeadline periodically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tessera {

// No deadline: the value 0xFFFFFFFF with a zero high half.
constexpr uint64_t kNoDeadline = 0xFFFFFFFFu;

// The calling thread's deadline record. Trivially destructible and constant-initialised, so
// that the thread-local record is reached without an initialisation check (every server
// operation reads it several times); the idle callback itself is kept beside it.
struct TnxThreadDeadline {
  uint64_t deadline = kNoDeadline;     // tick count by which the operation must be done
  int32_t nesting = 0;                 // internal operations that must not reset the deadline
  uint32_t deferredTimeout = 0;        // DeferDeadline's time-out, not yet read into `deadline`
  bool hasIdleCallback = false;        // SetIdleCallback registered a callback
  uint64_t lastCheck = 0;              // tick count of the last idle-callback check
  std::atomic<uint8_t> cancelFlag{0};  // set when the running operation is to be abandoned
};

namespace deadline_detail {
inline thread_local TnxThreadDeadline threadDeadline;
}  // namespace deadline_detail

// The calling thread's record. Thread-safety: the record belongs to its thread; only the cancel
// flag may be written by other threads (through the owner lock, infra/sync/simple_lock.h).
inline TnxThreadDeadline& nxThreadDeadline() { return deadline_detail::threadDeadline; }

// When the nesting count is <= 0 or `force` is set: deadline = now + timeoutMs, or no deadline
// when timeoutMs is 0. Otherwise nothing changes.
void SetDeadline(uint32_t timeoutMs, bool force = false);

// As SetDeadline (without `force`), but the clock is not read yet: the deadline becomes now +
// timeoutMs when SettleDeadline is called, or else when RemainingTime or CheckDeadline first
// looks at it. For operations whose common path neither waits nor loops: they settle the
// deadline as soon as they leave that path, so that what bounds their waits and loops is the
// deadline of their start, and the common path reads no clock.
inline void DeferDeadline(uint32_t timeoutMs) {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.nesting > 0) return;
  if (timeoutMs == 0) {
    record.deadline = kNoDeadline;
    record.deferredTimeout = 0;
    return;
  }
  record.deferredTimeout = timeoutMs;
}

// Reads the clock for a deferred deadline (nothing when none is deferred).
void SettleDeferredDeadline(TnxThreadDeadline& record);
inline void SettleDeadline() {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.deferredTimeout != 0) SettleDeferredDeadline(record);
}

// 1 when the cancel flag is set or the deadline has passed; 0 when there is no deadline;
// otherwise the milliseconds left (at most 0xFFFFFFFE).
uint32_t RemainingTime();

// Returns the milliseconds left as RemainingTime does. Raises EnxServerException 15461 ("The
// operation could not be completed in the allotted time.") when the cancel flag is set or fewer
// than 10 ms remain. At most once a second (tick difference above 1000, or the tick count went
// back) it first calls the thread's idle callback, when one is registered; without a deadline
// and without a callback it does not read the clock.
uint32_t CheckDeadline();

// Raise / lower the nesting count. Lowering below 0 is a programming error (assertion).
void EnterNested();
void LeaveNested();

// Registers the calling thread's idle callback (empty function: none). Default: none.
void SetIdleCallback(std::function<void()> callback);

}  // namespace tessera
