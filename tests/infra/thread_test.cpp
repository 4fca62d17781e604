#include "infra/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "infra/utils.h"

namespace tessera {
namespace {

// Records the order of its steps; fails where it is told to.
class StepThread : public TnxInitThread {
 public:
  enum class FailIn { Nothing, Init, Execute };
  explicit StepThread(FailIn failIn) : failIn_(failIn) {}
  ~StepThread() override {
    Terminate();
    WaitFor();
  }

  std::vector<std::string> steps;
  int32_t initThreadId = 0;

 protected:
  void InitThread() override {
    initThreadId = nxCurrentThreadId();
    steps.push_back("init");
    if (failIn_ == FailIn::Init) throw EnxThread(nxe_InvalidParameter, "init failed");
  }
  void Execute() override {
    steps.push_back("execute");
    if (failIn_ == FailIn::Execute) throw std::runtime_error("work failed");
  }
  void DoneThread() override { steps.push_back("done"); }

 private:
  FailIn failIn_;
};

TEST(InitThread, StartWaitsForInitialisationAndRunsTheSteps) {
  struct Case {
    StepThread::FailIn failIn;
    std::vector<std::string> steps;
    bool startRaises;
    bool fatal;
  };
  const Case cases[] = {
      {StepThread::FailIn::Nothing, {"init", "execute", "done"}, false, false},
      {StepThread::FailIn::Init, {"init"}, true, false},
      {StepThread::FailIn::Execute, {"init", "execute", "done"}, false, true},
  };
  for (const Case& c : cases) {
    StepThread thread(c.failIn);
    bool raised = false;
    try {
      thread.Start();
      // Initialisation is complete when Start returns.
      EXPECT_NE(thread.initThreadId, 0);
    } catch (const EnxThread& e) {
      raised = true;
      EXPECT_EQ(e.ErrorCode(), nxe_InvalidParameter);
      EXPECT_EQ(e.ErrorText(), "init failed");
      EXPECT_TRUE(thread.Finished()) << "the thread has ended";
    }
    thread.WaitFor();
    EXPECT_EQ(raised, c.startRaises);
    EXPECT_EQ(thread.steps, c.steps);
    EXPECT_EQ(thread.FatalException() != nullptr, c.fatal);
    EXPECT_NE(thread.initThreadId, nxCurrentThreadId()) << "runs on a thread of its own";
  }
}

class CountingThread : public TnxThread {
 public:
  using TnxThread::TnxThread;
  ~CountingThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> loops{0};

 protected:
  void Execute() override {
    while (!Terminated()) ++loops;
  }
};

TEST(Thread, RunsUntilTerminatedAndRefusesASecondStart) {
  CountingThread thread(TnxThreadPriority::Lower);
  thread.Start();
  EXPECT_THROW(thread.Start(), EnxThread);
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.FatalException(), nullptr);
}

}  // namespace
}  // namespace tessera
