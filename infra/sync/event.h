// Events: TnxEvent, an auto-reset event taken from a process-wide pool, and
// TnxManualResetEvent for the few places that need one that stays signalled.
//
// Locks and claims create an event for every wait, so events are pooled: 250 are created with
// the process; an event given back is kept for reuse and reset when taken again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessera {

enum class TnxWaitResult { Signaled, TimedOut };

// An auto-reset event: Set wakes one waiter (or lets the next wait pass) and resets itself.
// Thread-safety: Set and WaitFor from any thread.
class TnxEvent {
 public:
  // Takes an event from the pool, reset.
  TnxEvent();
  // Gives the event back to the pool.
  ~TnxEvent();
  TnxEvent(const TnxEvent&) = delete;
  TnxEvent& operator=(const TnxEvent&) = delete;

  // Waits until the event is set, at most `timeoutMs` milliseconds; 0 waits without limit.
  TnxWaitResult WaitFor(uint32_t timeoutMs);
  void SetEvent();
  void ResetEvent();

  // Implementation detail shared with the pool.
  struct State;

 private:
  State* state_;
};

// Number of pooled events currently free (for tests and statistics).
size_t testOnlyFreeEventCount();

// A manual-reset event: stays signalled until reset; Set wakes every waiter.
class TnxManualResetEvent {
 public:
  explicit TnxManualResetEvent(bool signaled = false) : signaled_(signaled) {}
  TnxManualResetEvent(const TnxManualResetEvent&) = delete;
  TnxManualResetEvent& operator=(const TnxManualResetEvent&) = delete;

  // As TnxEvent::WaitFor; the event stays signalled.
  TnxWaitResult WaitFor(uint32_t timeoutMs);
  void SetEvent();
  void ResetEvent();
  bool IsSet();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signaled_;
};

}  // namespace tessera
