/*
 * Runs a subclass's work on its own kernel thread. The new thread applies its priority, goes
 * through the virtual Run and marks itself finished last. The init variant overrides Run and uses
 * a semaphore to tell its creator how initialisation ended.
 */
#include "infra/thread.h"

#include <sys/resource.h>

#include "infra/exception.h"
#include "infra/utils.h"

namespace tessera {

TnxThread::TnxThread(TnxThreadPriority priority) : priority_(priority) {}

TnxThread::~TnxThread() {
  Terminate();
  WaitFor();
}

void TnxThread::Start() {
  if (started_.exchange(true)) throw EnxThread(nxe_NotApplicable, "Thread already started");
  thread_ = std::thread([this] {
    ApplyPriority();
    Run();
    finished_.store(true);
  });
}

void TnxThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TnxThread::ApplyPriority() {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  // Indexed by enum order: Higher is 4 and gives -5.
  const int nice = kNice[static_cast<int>(priority_)];
  if (nice == 0) return;
  // A thread's nice value is set through its kernel thread id. Raising the priority may be
  // refused without privilege; the thread then keeps the normal priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(nxCurrentThreadId()), nice);
}

void TnxThread::Run() {
  try {
    Execute();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TnxInitThread::Start() {
  TnxThread::Start();
  initialised_.acquire();
  if (initError_) {
    // Joins first, so the thread has ended before the caller sees the error.
    WaitFor();
    std::rethrow_exception(initError_);
  }
}

void TnxInitThread::Run() {
  try {
    InitThread();
  } catch (...) {
    initError_ = std::current_exception();
    // Released after the error is stored, so the creator reads it after its acquire; without this
    // release Start would wait forever.
    initialised_.release();
    return;
  }
  initialised_.release();
  try {
    Execute();
  } catch (...) {
    HandleException(std::current_exception());
  }
  try {
    DoneThread();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

}  // namespace tessera
