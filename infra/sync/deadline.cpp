/*
 * Keeps a time limit and a cancel flag for the operation on the calling thread, and turns them
 * into a remaining time or an exception. SetDeadline stores an absolute tick count; a time-out put
 * off by DeferDeadline becomes one on first use, because RemainingTime and CheckDeadline settle it
 * before they look at the deadline. The idle callback lives in a thread-local of its own, and the
 * record carries just a flag for it.
 */
#include "infra/sync/deadline.h"

#include <cassert>

#include "infra/exception.h"
#include "infra/tick_count.h"

namespace tessera {

namespace {

// The calling thread's idle callback (TnxThreadDeadline::hasIdleCallback tells whether one is set).
std::function<void()>& IdleCallback() {
  thread_local std::function<void()> callback;
  return callback;
}

// now + timeoutMs; a real deadline never reads as "none".
uint64_t DeadlineFromNow(uint32_t timeoutMs) {
  const uint64_t deadline = nxTickCount() + timeoutMs;
  return deadline == kNoDeadline ? deadline + 1 : deadline;
}

}  // namespace

void SetDeadline(uint32_t timeoutMs, bool force) {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.nesting > 0 && !force) return;
  // Drops a time-out deferred earlier, which would otherwise replace this deadline at the next
  // check.
  record.deferredTimeout = 0;
  record.deadline = timeoutMs == 0 ? kNoDeadline : DeadlineFromNow(timeoutMs);
}

void SettleDeferredDeadline(TnxThreadDeadline& record) {
  if (record.deferredTimeout == 0) return;
  record.deadline = DeadlineFromNow(record.deferredTimeout);
  record.deferredTimeout = 0;
}

uint32_t RemainingTime() {
  TnxThreadDeadline& record = nxThreadDeadline();
  SettleDeferredDeadline(record);
  // Cancelled or expired gives 1, since 0 already means that there is no deadline.
  if (record.cancelFlag.load() != 0) return 1;
  if (record.deadline == kNoDeadline) return 0;
  const uint64_t now = nxTickCount();
  if (now >= record.deadline) return 1;
  const uint64_t left = record.deadline - now;
  return left >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

uint32_t CheckDeadline() {
  TnxThreadDeadline& record = nxThreadDeadline();
  SettleDeferredDeadline(record);
  if (record.deadline == kNoDeadline && !record.hasIdleCallback) {
    // Nothing here needs the clock (storage loops check often).
    if (record.cancelFlag.load() != 0) throw EnxServerException(nxe_Timeout);
    return 0;
  }
  const uint64_t now = nxTickCount();
  if (now - record.lastCheck > 1000 || now < record.lastCheck) {
    record.lastCheck = now;
    if (record.hasIdleCallback) IdleCallback()();
  }
  // Read after the callback, so a cancel that arrives while it runs is seen in this call.
  const bool cancelled = record.cancelFlag.load() != 0;
  if (!cancelled && record.deadline == kNoDeadline) return 0;
  const uint64_t left = (cancelled || now >= record.deadline) ? 0 : record.deadline - now;
  // With 10 ms left the call returns 10; with 9 it throws.
  if (cancelled || left < 10) throw EnxServerException(nxe_Timeout);
  return left >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

void EnterNested() { ++nxThreadDeadline().nesting; }

void LeaveNested() {
  TnxThreadDeadline& record = nxThreadDeadline();
  assert(record.nesting > 0 && "LeaveNested without EnterNested");
  --record.nesting;
}

void SetIdleCallback(std::function<void()> callback) {
  // The flag must be taken before the move, after which the content of the parameter is
  // unspecified.
  nxThreadDeadline().hasIdleCallback = static_cast<bool>(callback);
  IdleCallback() = std::move(callback);
}

}  // namespace tessera
