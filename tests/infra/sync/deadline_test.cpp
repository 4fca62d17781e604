/*
 * Checks the per-thread deadline with its nesting, deferral, cancel flag and idle callback,
 * against a clock moved by hand so that no test has to sleep. The state sits in a record that
 * belongs to the thread, and the tests also reach into it directly. SetDeadline, DeferDeadline and
 * SettleDeadline decide when time runs out, RemainingTime reports the milliseconds left, and
 * CheckDeadline runs the idle callback and raises the time-out.
 */
#include "infra/sync/deadline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "infra/exception.h"
#include "infra/tick_count.h"

namespace tessera {
namespace {

// The record outlives a single test, as gtest runs the test bodies on one thread, so both ends of
// the fixture reset it to keep one test's deadline or callback out of the next.
class DeadlineTest : public testing::Test {
 protected:
  void SetUp() override {
    testOnlySetClock(&clock_);
    TnxThreadDeadline& record = nxThreadDeadline();
    record.deadline = kNoDeadline;
    record.nesting = 0;
    // The idle second is counted from here, so a callback is not due at the start of a test.
    record.lastCheck = clock_.TickCount();
    record.cancelFlag = 0;
    SetIdleCallback({});
  }
  void TearDown() override {
    // Callbacks capture locals of the test body by reference, and those are gone by now.
    SetIdleCallback({});
    // Forced, so that the deadline goes even if a test ended while still nested.
    SetDeadline(0, true);
    // clock_ dies with the fixture, so it must be uninstalled first.
    testOnlySetClock(nullptr);
  }

  // The code CheckDeadline raised, 0 when it returned.
  static int32_t CheckCode() {
    try {
      CheckDeadline();
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  TnxManualClock clock_{5000};
};

TEST_F(DeadlineTest, RemainingTimeAndCheckAlongTheClock) {
  SetDeadline(100);
  struct Case {
    uint64_t advance;
    uint32_t remaining;
    int32_t code;
  };
  // The rows share one deadline, so the advances add up to 0, 50, 90, 91, 100 and 200 ms. The
  // check passes with 10 ms left and raises with 9. An expired deadline still reports 1, because 0
  // means that there is none.
  const Case cases[] = {
      {0, 100, 0},         {50, 50, 0},         {40, 10, 0},
      {1, 9, nxe_Timeout}, {9, 1, nxe_Timeout}, {100, 1, nxe_Timeout},
  };
  for (const Case& c : cases) {
    clock_.Advance(c.advance);
    SCOPED_TRACE(clock_.TickCount());
    EXPECT_EQ(RemainingTime(), c.remaining);
    EXPECT_EQ(CheckCode(), c.code);
  }
  SetDeadline(0);
  EXPECT_EQ(RemainingTime(), 0u) << "no deadline";
  EXPECT_EQ(CheckCode(), 0);
}

TEST_F(DeadlineTest, TimeoutMessage) {
  // 5 ms is already too little for the check, so it raises without the clock moving.
  SetDeadline(5);
  try {
    CheckDeadline();
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.Message(),
              "Tessera: The operation could not be completed in the allotted time. [$3c65/15461]");
  }
}

TEST_F(DeadlineTest, CancelFlagEndsTheOperation) {
  nxThreadDeadline().cancelFlag = 1;
  // No deadline is set here; the flag alone turns the answer from 0 into 1.
  EXPECT_EQ(RemainingTime(), 1u);
  EXPECT_EQ(CheckCode(), nxe_Timeout);
  nxThreadDeadline().cancelFlag = 0;
}

TEST_F(DeadlineTest, NestedOperationsKeepTheDeadlineUnlessForced) {
  SetDeadline(1000);
  EnterNested();
  SetDeadline(50);
  EXPECT_EQ(RemainingTime(), 1000u);
  SetDeadline(50, true);
  EXPECT_EQ(RemainingTime(), 50u);
  LeaveNested();
  SetDeadline(70);
  EXPECT_EQ(RemainingTime(), 70u);
}

// A deferred deadline counts from the moment it is settled (explicitly or by the first look),
// once; what a SetDeadline, a nested operation or a time-out of 0 decide is not undone by it.
TEST_F(DeadlineTest, DeferredDeadlineIsReadFromTheClockOnceWhenSettledOrFirstLookedAt) {
  enum class Step { Defer, DeferNested, Set, Settle, Advance, Look };
  struct Action {
    Step step;
    uint32_t value;  // time-out for Defer / Set, milliseconds for Advance
  };
  struct Case {
    const char* name;
    std::vector<Action> actions;
    uint32_t remaining;  // RemainingTime at the end
    int32_t check;       // CheckDeadline's code at the end
  };
  // In the second row the settle fixes the end 100 ms ahead, so 95 ms later 5 are left, too few
  // for the check. In the third row the 40 ms before the look do not count, and 100 - 60 = 40
  // remain.
  const Case cases[] = {
      {"settled after an idle gap counts from the settle",
       {{Step::Defer, 100}, {Step::Advance, 5000}, {Step::Settle, 0}, {Step::Advance, 30}},
       70, 0},
      {"a second settle does not move it",
       {{Step::Defer, 100}, {Step::Settle, 0}, {Step::Advance, 95}, {Step::Settle, 0}},
       5, nxe_Timeout},
      {"the first look settles it",
       {{Step::Defer, 100}, {Step::Advance, 40}, {Step::Look, 0}, {Step::Advance, 60}},
       40, 0},
      {"a deadline set afterwards replaces it",
       {{Step::Defer, 100}, {Step::Set, 50}, {Step::Advance, 20}, {Step::Settle, 0}},
       30, 0},
      {"a deferral replaces a deadline set before",
       {{Step::Set, 50}, {Step::Advance, 45}, {Step::Defer, 100}, {Step::Settle, 0}},
       100, 0},
      {"a time-out of 0 deferred means no deadline",
       {{Step::Set, 50}, {Step::Defer, 0}, {Step::Advance, 1000}, {Step::Settle, 0}},
       0, 0},
      {"a nested operation keeps the outer deadline",
       {{Step::Set, 1000}, {Step::DeferNested, 50}, {Step::Advance, 100}, {Step::Settle, 0}},
       900, 0},
      {"a nested operation keeps the outer deferral",
       {{Step::Defer, 1000}, {Step::DeferNested, 50}, {Step::Advance, 100}, {Step::Settle, 0}},
       1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case left behind. The clock is not set back, so the rows rely on
    // differences only.
    SetDeadline(0, true);
    for (const Action& a : c.actions) {
      switch (a.step) {
        case Step::Defer:
          DeferDeadline(a.value);
          break;
        case Step::DeferNested:
          // The nesting ends within this step, so the steps after it run at the outer level again.
          EnterNested();
          DeferDeadline(a.value);
          LeaveNested();
          break;
        case Step::Set:
          SetDeadline(a.value);
          break;
        case Step::Settle:
          SettleDeadline();
          break;
        case Step::Advance:
          clock_.Advance(a.value);
          break;
        case Step::Look:
          // Called for its side effect of settling a deferral; the result is not needed.
          RemainingTime();
          break;
      }
    }
    EXPECT_EQ(RemainingTime(), c.remaining);
    EXPECT_EQ(CheckCode(), c.check);
  }
}

TEST_F(DeadlineTest, IdleCallbackAtMostOnceASecondAndAfterTheClockWentBack) {
  int calls = 0;
  SetIdleCallback([&] { ++calls; });
  struct Case {
    int64_t move;
    int calls;
  };
  // From 5000 the clock goes to 6000 (exactly 1000 elapsed, no call), 6001 (call), 6501, 7002
  // (1001 since the last call, call), 4002 (behind the last call, call) and 4012.
  const Case cases[] = {
      {0, 0}, {1000, 0}, {1, 1}, {500, 1}, {501, 2}, {-3000, 3}, {10, 3},
  };
  for (const Case& c : cases) {
    // Added as signed numbers because a move can be negative: 7002 - 3000 = 4002.
    clock_.Set(static_cast<uint64_t>(static_cast<int64_t>(clock_.TickCount()) + c.move));
    CheckDeadline();
    EXPECT_EQ(calls, c.calls) << "at " << clock_.TickCount();
  }
}

// Each thread has its own callback, and a callback cleared is not called again.
TEST_F(DeadlineTest, IdleCallbackBelongsToItsThreadAndEndsWhenCleared) {
  int calls = 0;
  SetIdleCallback([&] { ++calls; });
  // Joined at once, so the clock and the plain counter are not touched by two threads at the same
  // time.
  std::thread([this] {
    // The other thread's record starts without a deadline and without a callback.
    EXPECT_FALSE(nxThreadDeadline().hasIdleCallback);
    clock_.Advance(2000);
    EXPECT_EQ(CheckCode(), 0);
  }).join();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(CheckCode(), 0);
  EXPECT_EQ(calls, 1);
  SetIdleCallback({});
  clock_.Advance(2000);
  EXPECT_EQ(CheckCode(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(DeadlineTest, IdleCallbackMayCancel) {
  SetIdleCallback([] { nxThreadDeadline().cancelFlag = 1; });
  clock_.Advance(2000);
  // One call both runs the callback and raises, so the flag has to be looked at after the
  // callback.
  EXPECT_EQ(CheckCode(), nxe_Timeout);
  nxThreadDeadline().cancelFlag = 0;
}

}  // namespace
}  // namespace tessera
