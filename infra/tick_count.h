// The millisecond tick count of the storage side: a monotonic clock (CLOCK_MONOTONIC) behind a
// small interface, so that tests can drive time by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessera {

// A source of milliseconds since an arbitrary fixed point; never goes backwards.
// Thread-safety: implementations are safe to call from any thread.
class TnxClock {
 public:
  virtual ~TnxClock() = default;
  // Milliseconds of the monotonic clock.
  virtual uint64_t TickCount() const = 0;
};

// The system's monotonic clock.
class TnxMonotonicClock final : public TnxClock {
 public:
  uint64_t TickCount() const override;
  // The process-wide instance.
  static TnxMonotonicClock& Instance();
};

// A clock that moves only when told to; for tests.
class TnxManualClock final : public TnxClock {
 public:
  explicit TnxManualClock(uint64_t start = 0) : now_(start) {}
  uint64_t TickCount() const override { return now_.load(); }
  void Set(uint64_t now) { now_.store(now); }
  void Advance(uint64_t milliseconds) { now_.fetch_add(milliseconds); }

 private:
  std::atomic<uint64_t> now_;
};

// The clock that nxTickCount() reads. Default: TnxMonotonicClock::Instance().
TnxClock& nxCurrentClock();

// Replaces the clock nxTickCount() reads; nullptr restores the monotonic clock.
// Requires: `clock` outlives its use; called while no other thread reads the tick count
// (tests set it up before they start threads).
void testOnlySetClock(TnxClock* clock);

// Milliseconds of the current clock. Reads the monotonic clock without a virtual call unless a
// test has set a clock of its own (every server operation reads it once to set its deadline).
uint64_t nxTickCount();

}  // namespace tessera
