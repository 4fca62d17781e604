/*
 * Supplies millisecond time through one atomic clock pointer, where null means the system's
 * monotonic clock. The release store pairs with the acquire loads, so a reader that sees a new
 * clock also sees it constructed.
 */
#include "infra/tick_count.h"

#include <time.h>

namespace tessera {
namespace {

std::atomic<TnxClock*> gClock{nullptr};

uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Drops the fraction of a millisecond: 12 s and 345,678,901 ns give 12,345.
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t TnxMonotonicClock::TickCount() const { return MonotonicMilliseconds(); }

TnxMonotonicClock& TnxMonotonicClock::Instance() {
  static TnxMonotonicClock clock;
  return clock;
}

TnxClock& nxCurrentClock() {
  TnxClock* clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : TnxMonotonicClock::Instance();
}

uint64_t nxTickCount() {
  const TnxClock* clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock->TickCount() : MonotonicMilliseconds();
}

void testOnlySetClock(TnxClock* clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace tessera
