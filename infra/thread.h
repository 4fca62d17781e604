// TnxThread and TnxInitThread: the storage side's thread classes.
//
// TnxThread runs Execute() on a thread of its own at a given priority; an exception escaping
// Execute is caught and handed to HandleException (Default: kept, see FatalException()).
// TnxInitThread adds a start handshake: Start() returns only after the new thread has run
// InitThread(); an exception raised there ends the thread and is raised again by Start() in
// the creating thread. DoneThread() runs after Execute() even when Execute() fails.
//
// Lifetime: the object must outlive its thread; the destructor of a derived class must call
// Terminate() and WaitFor() first (the base destructor does so as a last resort, but by then
// the derived part is gone, so Execute must not touch it). There is no window-message loop
// below the application, so a creator that is the main thread simply waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <semaphore>
#include <thread>

namespace tessera {

// Thread priorities, mapped to Linux nice values of the thread: Idle 19, Lowest 10, Lower 5,
// Normal 0, Higher -5, Highest -10, TimeCritical -20. Raising a priority above Normal needs a
// privilege (CAP_SYS_NICE); without it the thread runs at Normal.
enum class TnxThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class TnxThread {
 public:
  // The thread is created by Start(). `priority` Default: Normal.
  explicit TnxThread(TnxThreadPriority priority = TnxThreadPriority::Normal);
  virtual ~TnxThread();
  TnxThread(const TnxThread&) = delete;
  TnxThread& operator=(const TnxThread&) = delete;

  // Starts the thread. Requires: not started before (else EnxThread 10756).
  virtual void Start();
  // Asks Execute to stop: sets Terminated().
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the thread to end (returns at once when it never started or already joined).
  // Requires: not called from the thread itself.
  void WaitFor();
  bool Finished() const { return finished_.load(); }

  TnxThreadPriority Priority() const { return priority_; }
  // The exception that escaped Execute, when HandleException kept it.
  // Requires: WaitFor() has returned (the thread writes it without a lock while it runs).
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  // The thread's work. Runs on the new thread.
  virtual void Execute() = 0;
  // Receives an exception that escaped the work. Runs on the thread. Default: keeps it in
  // FatalException().
  virtual void HandleException(std::exception_ptr error) { fatal_ = error; }
  // Runs the thread's steps; TnxInitThread adds its handshake here.
  virtual void Run();

 private:
  void ApplyPriority();

  TnxThreadPriority priority_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;
};

class TnxInitThread : public TnxThread {
 public:
  using TnxThread::TnxThread;

  // Starts the thread and waits until InitThread has run. Raises again what InitThread raised
  // (the thread has then ended, without running Execute or DoneThread).
  void Start() override;

 protected:
  // Initialisation on the new thread, before Execute. Default: nothing.
  virtual void InitThread() {}
  // Finishing step on the thread after Execute, also when Execute failed. Default: nothing.
  virtual void DoneThread() {}

  void Run() override;

 private:
  std::binary_semaphore initialised_{0};
  std::exception_ptr initError_;
};

}  // namespace tessera
