/*
 * Checks the state machine that engines, sessions and similar components share. Activation is a
 * walk of single steps through Stopped, each announced to linked components, carried out by an
 * overridable operation and then reported through events. A traced component writes these calls to
 * a common trace, so that tests can compare their exact order, also between components that depend
 * on each other. Other tests make a step fail or be refused and check the state, the log and the
 * exception left behind. The rest cover the checks, loading, the uptime and the event log.
 */
#include "infra/component/state_component.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "infra/tick_count.h"

namespace tessera {
namespace {

// A log that keeps its lines.
class MemoryLog : public TnxBaseLog {
 public:
  MemoryLog() : TnxBaseLog(nullptr) {}
  void WriteString(const std::string& text) override { lines.push_back(text); }
  void WriteStrings(const std::vector<std::string>& more) override {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  // The block's bytes are dropped and its caption alone is kept, which is all the tests compare.
  void WriteBlock(const std::string& text, const void*, size_t) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Records every event and operation of its walk into a shared trace.
class TracedState : public TnxStateComponent {
 public:
  TracedState(const std::string& name, std::vector<std::string>* trace)
      : TnxStateComponent(nullptr), trace_(trace) {
    SetName(name);
    // Both events write to the same trace as the operations below, so their position relative to
    // the operations can be checked as well.
    OnStateChanged = [this](TnxStateComponent& c) {
      Trace(std::string("changed ") + nxStateName(c.State()));
    };
    OnStateTransChanged = [this](TnxStateComponent& c) {
      Trace("trans " + std::to_string(static_cast<int>(c.CurrentTransition())));
    };
  }

  // The component this one reports as its dependency through IsDependentOn; null means none. The
  // test also has to link the two, as the links carry the notifications.
  TnxStateComponent* dependsOn = nullptr;
  bool failStart = false;
  bool refuseSteps = false;

  using TnxStateComponent::TakeStep;

  bool IsDependentOn(const TnxStateComponent* other) const override { return other == dependsOn; }

 protected:
  void scPrepare() override { Trace("prepare"); }
  void scUnprepare() override { Trace("unprepare"); }
  void scStart() override {
    Trace("start");
    // Thrown after the trace entry, so a test can see that the start was attempted.
    if (failStart) throw std::runtime_error("no listener");
  }
  void scStop() override { Trace("stop"); }
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override {
    TnxStateComponent::LinkedNotification(sender, code, data);
    if (code == TnxNotification::StateChanging && refuseSteps) {
      Trace("refuse");
      // This exception type is a quiet refusal: the walk stops where it is and the caller of
      // SetActive sees no error, unlike any other exception from a step.
      throw EnxAbortStateChange();
    }
  }

 private:
  void Trace(const std::string& what) { trace_->push_back(Name() + " " + what); }
  std::vector<std::string>* trace_;
};

TEST(StateTables, NextStateAndTransitionKind) {
  // Rows are the current state and columns the target, numbered Inactive 0, Unsupported 1, Stopped
  // 2, Started 3. From 0 to 3 the table gives 2, and from 2 to 3 it gives 3, so activation takes
  // two steps. Row 1 holds nothing but 1: Unsupported is never left.
  const int next[4][4] = {{0, 1, 2, 2}, {1, 1, 1, 1}, {0, 0, 2, 3}, {2, 2, 2, 3}};
  // The kinds are 0 none, 1 prepare, 2 unprepare, 3 start, 4 stop and 5 invalid. Jumping from
  // Inactive to Started is 5, which is why the walk has to go through the next-state table.
  const int kind[4][4] = {{0, 0, 1, 5}, {5, 0, 5, 5}, {2, 5, 0, 3}, {5, 5, 4, 0}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
      EXPECT_EQ(static_cast<int>(nxNextState(TnxState(row), TnxState(column))), next[row][column]);
      EXPECT_EQ(static_cast<int>(nxTransitionKind(TnxState(row), TnxState(column))),
                kind[row][column]);
    }
  }
  EXPECT_STREQ(nxStateName(TnxState::Unsupported), "Unsupported");
}

TEST(StateComponent, ActivationAndDeactivationPassThroughStopped) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  engine.SetActive(true);
  EXPECT_EQ(engine.State(), TnxState::Started);
  EXPECT_TRUE(engine.ActiveRuntime());
  // Each step leaves four entries: the transition is set, the operation runs, the new state is
  // reported and the transition goes back to 0. The state event comes after the operation, so a
  // handler sees finished work.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"e trans 1", "e prepare", "e changed Stopped", "e trans 0",
                                      "e trans 3", "e start", "e changed Started", "e trans 0"}));
  trace.clear();
  engine.SetActive(false);
  EXPECT_EQ(engine.State(), TnxState::Inactive);
  EXPECT_FALSE(engine.ActiveRuntime());
  EXPECT_EQ(trace, (std::vector<std::string>{"e trans 4", "e stop", "e changed Stopped",
                                             "e trans 0", "e trans 2", "e unprepare",
                                             "e changed Inactive", "e trans 0"}));
}

TEST(StateComponent, LinkedComponentRefusalStopsTheWalkWithoutError) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  TracedState watcher("w", &trace);
  engine.LinkComponent(&watcher);
  engine.SetActive(true);
  // Drops the entries of the activation, so the comparison below covers the refused deactivation
  // alone.
  trace.clear();
  watcher.refuseSteps = true;
  EXPECT_NO_THROW(engine.SetActive(false));
  EXPECT_EQ(engine.State(), TnxState::Started);
  EXPECT_EQ(engine.CurrentTransition(), TnxStateTransition::None);
  // There is no "e stop": linked components are asked before the operation runs, so a refusal
  // leaves nothing to undo. The transition is still reset to 0.
  EXPECT_EQ(trace, (std::vector<std::string>{"e trans 4", "w refuse", "e trans 0"}));
}

TEST(StateComponent, InvalidTransitionIsRefusedAndLogged) {
  std::vector<std::string> trace;
  MemoryLog log;
  TracedState engine("e", &trace);
  engine.SetEventLog(&log);
  engine.SetEventLogEnabled(true);
  try {
    // TakeStep performs one step as given, without looking up the states in between, which is how
    // the invalid kind can be reached at all.
    engine.TakeStep(TnxState::Started);  // Inactive -> Started directly
    FAIL();
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.Message(), "Tessera: e: Invalid state transition. [no error code]");
  }
  EXPECT_EQ(engine.State(), TnxState::Inactive);
  ASSERT_EQ(log.lines.size(), 1u);
  // The logged line gives the step, the exception's class and its message; the caller gets the
  // same exception.
  EXPECT_EQ(log.lines[0],
            "Error while changing state (Inactive -> Started): EnxComponentException: "
            "Tessera: e: Invalid state transition. [no error code]");
}

TEST(StateComponent, FailedStepIsLoggedUndoneAndRaisedAgain) {
  std::vector<std::string> trace;
  MemoryLog log;
  TracedState engine("e", &trace);
  engine.SetEventLog(&log);
  engine.SetEventLogEnabled(true);
  engine.failStart = true;
  EXPECT_THROW(engine.SetActive(true), std::runtime_error);
  // Prepare had succeeded when start failed, so the component was in Stopped. The walk returns to
  // where it began, which is why "e unprepare" has to be in the trace.
  EXPECT_EQ(engine.State(), TnxState::Inactive) << "went back to Inactive";
  ASSERT_FALSE(log.lines.empty());
  // The first line is the original failure, recorded before the way back begins. The caller gets
  // the same runtime_error and not a wrapped one.
  EXPECT_EQ(log.lines[0],
            "Error while changing state (Stopped -> Started): runtime_error: no listener");
  EXPECT_EQ(trace.back(), "e trans 0");
  EXPECT_NE(std::find(trace.begin(), trace.end(), "e unprepare"), trace.end());
}

TEST(StateComponent, DisabledComponentCannotPrepare) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  // Disabling blocks the first step out of Inactive, so no operation has run and there is nothing
  // to take back.
  engine.SetEnabled(false);
  try {
    engine.SetActive(true);
    FAIL();
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.ErrorText(), "The Component is disabled.");
  }
  EXPECT_EQ(engine.State(), TnxState::Inactive);
}

TEST(StateComponent, DependentsFollowDownAndDependenciesGoUpFirst) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  TracedState session("s", &trace);
  session.dependsOn = &engine;
  engine.LinkComponent(&session);
  // The events are removed so that the trace holds the operations alone and shows their order
  // between the two components.
  session.OnStateChanged = engine.OnStateChanged = nullptr;
  session.OnStateTransChanged = engine.OnStateTransChanged = nullptr;

  session.SetActive(true);
  // The dependency is one step ahead at each level: both are prepared before either is started,
  // and the engine comes first each time.
  EXPECT_EQ(trace, (std::vector<std::string>{"e prepare", "s prepare", "e start", "s start"}));
  trace.clear();
  engine.SetActive(false);
  // The exact mirror on the way down, although only the engine was told to stop: the session
  // leaves each level before the engine it relies on.
  EXPECT_EQ(trace, (std::vector<std::string>{"s stop", "e stop", "s unprepare", "e unprepare"}));
  EXPECT_EQ(session.State(), TnxState::Inactive);
}

TEST(StateComponent, UnsupportedIgnoresDeactivation) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  engine.SetState(TnxState::Unsupported);
  EXPECT_EQ(engine.State(), TnxState::Unsupported);
  // Neither call raises an error or moves the state, so code that switches a group of components
  // need not treat an unsupported one separately.
  engine.SetActive(false);
  engine.SetActive(true);
  EXPECT_EQ(engine.State(), TnxState::Unsupported);
}

TEST(StateComponent, InactiveAndStartedChecks) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  struct Case {
    bool designing;
    bool startedBefore;
    bool checkInactive;
    const char* error;  // nullptr: passes
    TnxState after;
  };
  // At run time a wrong state raises an error and is left alone. In the designer the same check
  // corrects it: CheckInactive stops a started component, and CheckStarted starts an inactive one.
  const Case cases[] = {
      {false, true, true, "This component must be inactive when performing this operation.",
       TnxState::Started},
      {true, true, true, nullptr, TnxState::Inactive},
      {false, false, false, "This component must be started when performing this operation.",
       TnxState::Inactive},
      {true, false, false, nullptr, TnxState::Started},
  };
  for (const Case& c : cases) {
    // The engine is shared by the cases, so design mode is switched off before the starting state
    // is set and then turned to the value of the case.
    engine.SetDesigning(false);
    engine.SetActive(c.startedBefore);
    engine.SetDesigning(c.designing);
    std::string error;
    try {
      if (c.checkInactive) {
        engine.CheckInactive();
      } else {
        engine.CheckStarted();
      }
    } catch (const EnxComponentException& e) {
      error = e.ErrorText();
    }
    EXPECT_EQ(error, c.error != nullptr ? c.error : "");
    EXPECT_EQ(engine.State(), c.after);
  }
}

TEST(StateComponent, LoadingRestoresTheStoredState) {
  std::vector<std::string> trace;
  TracedState runtime("r", &trace);
  runtime.BeginLoading();
  runtime.SetActiveRuntime(true);
  runtime.EndLoading();
  EXPECT_EQ(runtime.State(), TnxState::Started);

  TracedState designed("d", &trace);
  designed.SetDesigning(true);
  designed.BeginLoading();
  // The value is remembered but not acted on: the component stays Inactive after loading, yet
  // ActiveRuntime is still true at the end. A design-time activation therefore does not overwrite
  // the stored run-time setting.
  designed.SetActiveRuntime(true);  // ignored in the designer
  designed.EndLoading();
  EXPECT_EQ(designed.State(), TnxState::Inactive);
  designed.SetActive(true);
  EXPECT_TRUE(designed.ActiveDesigntime());
  EXPECT_TRUE(designed.ActiveRuntime()) << "unchanged by the designer";
}

TEST(StateComponent, UptimeStatistic) {
  TnxManualClock clock(1000);
  testOnlySetClock(&clock);
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  std::vector<std::pair<std::string, std::string>> statistics;
  engine.GetStatistics(statistics);
  EXPECT_EQ(statistics,
            (std::vector<std::pair<std::string, std::string>>{{"Uptime", "0.00:00:00"}}));
  engine.SetActive(true);
  // 90,061 seconds and 999 milliseconds make one day, one hour, one minute and one second. The
  // remaining 999 milliseconds are cut off, not rounded up to a further second.
  clock.Advance((86400 + 3600 + 60 + 1) * 1000ull + 999);
  statistics.clear();
  engine.GetStatistics(statistics);
  EXPECT_EQ(statistics.at(0).second, "1.01:01:01");
  // The clock is a local variable, so the global pointer to it has to be cleared before the test
  // returns, or later tests would read a dead object.
  testOnlySetClock(nullptr);
}

TEST(LoggableComponent, WritesOnlyWithLogAndFlagAndForgetsADestroyedLog) {
  std::vector<std::string> trace;
  TracedState engine("e", &trace);
  // Allocated by hand so that it can be destroyed while the engine still refers to it.
  auto* log = new MemoryLog();
  engine.lcLog("lost");  // no log
  engine.SetEventLog(log);
  engine.lcLog("lost too");  // not enabled
  engine.SetEventLogEnabled(true);
  engine.lcLogFmt("value %d", 7);
  engine.lcLogStrings({"a", "b"});
  engine.lcLogBlock("block", "xy", 2);
  // Both early lines are missing: a log without the flag is not enough, and lines refused earlier
  // are not delivered later.
  EXPECT_EQ(log->lines, (std::vector<std::string>{"value 7", "a", "b", "block"}));
  delete log;
  // The destroyed log has told its user, which cleared its pointer. The call that follows
  // therefore does nothing instead of using freed memory.
  EXPECT_EQ(engine.EventLog(), nullptr);
  engine.lcLog("safe");
}

}  // namespace
}  // namespace tessera
