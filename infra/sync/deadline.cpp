#include "infra/sync/deadline.h"

#include <time.h>

#include <cassert>

#include "infra/exception.h"
#include "infra/tick_count.h"

namespace tessera {

namespace {

// The coarse monotonic clock's resolution in whole milliseconds (rounded up), or 0 when it
// cannot stand in for the exact one (not there, or coarser than 10 ms).
uint64_t CoarseSlack() {
  static const uint64_t slack = [] {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return uint64_t{0};
    const uint64_t ns = static_cast<uint64_t>(resolution.tv_sec) * 1000000000u +
                        static_cast<uint64_t>(resolution.tv_nsec);
    if (ns == 0 || ns > 10000000u) return uint64_t{0};
    return (ns + 999999u) / 1000000u;
  }();
  return slack;
}

// The tick count a deadline starts from. Every server call sets one, and the exact monotonic
// clock costs tens of nanoseconds a read where the kernel's last tick (the coarse clock, the
// same time line) costs a few: with the system's clock the start is that tick plus the coarse
// clock's resolution, so a deadline is never earlier than the exact "now + time-out" and at
// most one kernel tick (4 ms at 250 Hz) later. A test's clock is read as it is.
uint64_t DeadlineStart() {
  TnxClock& clock = nxCurrentClock();
  const uint64_t slack = CoarseSlack();
  if (&clock != &TnxMonotonicClock::Instance() || slack == 0) return clock.TickCount();
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return clock.TickCount();
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u +
         slack;
}

}  // namespace

TnxThreadDeadline& nxThreadDeadline() {
  thread_local TnxThreadDeadline record;
  return record;
}

void SetDeadline(uint32_t timeoutMs, bool force) {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.nesting > 0 && !force) return;
  if (timeoutMs == 0) {
    record.deadline = kNoDeadline;
    return;
  }
  uint64_t deadline = DeadlineStart() + timeoutMs;
  if (deadline == kNoDeadline) ++deadline;  // a real deadline never reads as "none"
  record.deadline = deadline;
}

uint32_t RemainingTime() {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.cancelFlag.load() != 0) return 1;
  if (record.deadline == kNoDeadline) return 0;
  const uint64_t now = nxTickCount();
  if (now >= record.deadline) return 1;
  const uint64_t left = record.deadline - now;
  return left >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

uint32_t CheckDeadline() {
  TnxThreadDeadline& record = nxThreadDeadline();
  if (record.deadline == kNoDeadline && !record.idleCallback) {
    // Nothing here needs the clock (storage loops check often).
    if (record.cancelFlag.load() != 0) throw EnxServerException(nxe_Timeout);
    return 0;
  }
  const uint64_t now = nxTickCount();
  if (now - record.lastCheck > 1000 || now < record.lastCheck) {
    record.lastCheck = now;
    if (record.idleCallback) record.idleCallback();
  }
  const bool cancelled = record.cancelFlag.load() != 0;
  if (!cancelled && record.deadline == kNoDeadline) return 0;
  const uint64_t left = (cancelled || now >= record.deadline) ? 0 : record.deadline - now;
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
  nxThreadDeadline().idleCallback = std::move(callback);
}

}  // namespace tessera
