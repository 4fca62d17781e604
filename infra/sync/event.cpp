/*
 * Provides two kinds of waitable event, each built on a mutex, a condition variable and a flag.
 * TnxEvent borrows its state from a process-wide pool for its lifetime, and a successful wait
 * consumes the signal; TnxManualResetEvent uses its own members and stays signaled until it is
 * reset. Both wait through the same helper, which must be called with the lock held.
 */
#include "infra/sync/event.h"

#include <atomic>
#include <chrono>
#include <new>

#include "infra/memory_manager.h"
#include "infra/sync/thread_safe_stack.h"

namespace tessera {

struct TnxEvent::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool signaled = false;
};

namespace {

constexpr int kInitialEvents = 250;

// The process-wide pool. Its first 250 events and its stack live in unpaged memory; events
// created when the pool runs dry come from the item pools. None is ever destroyed.
class EventPool {
 public:
  EventPool()
      : free_(new (nxGetUnpagedMem(sizeof(TnxUnpagedThreadSafeStack)))
                  TnxUnpagedThreadSafeStack()) {
    auto* states =
        static_cast<TnxEvent::State*>(nxGetUnpagedMem(sizeof(TnxEvent::State) * kInitialEvents));
    for (int i = 0; i < kInitialEvents; ++i) Give(new (&states[i]) TnxEvent::State());
  }

  TnxEvent::State* Take() {
    void* state = nullptr;
    if (free_->Pop(state)) {
      freeCount_.fetch_sub(1);
      return static_cast<TnxEvent::State*>(state);
    }
    // When the event that uses this state is destroyed, Give pushes it on the stack like the
    // others, so the pool grows to the peak demand.
    return new (nxGetMem(sizeof(TnxEvent::State))) TnxEvent::State();
  }

  void Give(TnxEvent::State* state) {
    free_->Push(state);
    freeCount_.fetch_add(1);
  }

  size_t FreeCount() const { return freeCount_.load(); }

 private:
  TnxUnpagedThreadSafeStack* free_;
  std::atomic<size_t> freeCount_{0};
};

EventPool& Pool() {
  // Held by pointer, so no destructor runs at exit and an event in another static object can still
  // give its state back.
  static EventPool* pool = new (nxGetUnpagedMem(sizeof(EventPool))) EventPool();
  return *pool;
}

// The pool is created with the process, before any component.
[[maybe_unused]] const bool kPoolCreatedAtLoad = (Pool(), true);

// The predicate is tested under the lock before sleeping and after each wake-up, so an earlier
// signal is not missed and a spurious wake-up does not end the wait. A time-out of 0 waits without
// limit.
template <typename Predicate>
TnxWaitResult Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   uint32_t timeoutMs, Predicate ready) {
  if (timeoutMs == 0) {
    changed.wait(lock, ready);
    return TnxWaitResult::Signaled;
  }
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)
             ? TnxWaitResult::Signaled
             : TnxWaitResult::TimedOut;
}

}  // namespace

TnxEvent::TnxEvent() : state_(Pool().Take()) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A reused state may still be signaled from its previous owner.
  state_->signaled = false;
}

TnxEvent::~TnxEvent() { Pool().Give(state_); }

TnxWaitResult TnxEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const TnxWaitResult result =
      Wait(lock, state_->changed, timeoutMs, [this] { return state_->signaled; });
  if (result == TnxWaitResult::Signaled) state_->signaled = false;  // auto-reset
  return result;
}

void TnxEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Signals do not add up: two calls before a wait release one wait.
    state_->signaled = true;
  }
  state_->changed.notify_one();
}

void TnxEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->signaled = false;
}

size_t testOnlyFreeEventCount() { return Pool().FreeCount(); }

TnxWaitResult TnxManualResetEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return Wait(lock, changed_, timeoutMs, [this] { return signaled_; });
}

void TnxManualResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  // All waiters may pass, since WaitFor of this class leaves the flag set.
  changed_.notify_all();
}

void TnxManualResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool TnxManualResetEvent::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

}  // namespace tessera
