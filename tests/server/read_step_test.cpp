// Record steps outside a transaction with real threads: readers beside commits, the session
// moving between threads between calls, and the deadline of a step that has to wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "infra/tick_count.h"
#include "server/server_test_support.h"

namespace tessera::server_test {
namespace {

using namespace std::chrono_literals;

class ReadStepTest : public ServerFixture {
 protected:
  // A people table with the codes 1 .. count, every name `name`, and a cursor on it for
  // session A (this fixture's session) in code order.
  void Fill(int32_t count, const std::string& name) {
    dbA_ = OpenDatabase();
    a_ = CreatePeople(dbA_);
    for (int32_t code = 1; code <= count; ++code) ASSERT_EQ(Insert(a_, name, code), 0);
    ASSERT_EQ(a_->SwitchToIndex("", kByCode, false), 0);
    record_.resize(a_->RecordLength());
  }
  // A second session with its own database and cursor on the table.
  TnxAbstractCursor* SecondSession(int32_t timeout = 2000) {
    sessionB_ = NewSession();
    dbB_ = OpenDatabase(sessionB_);
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(dbB_->CursorOpen(cursor, "people", nullptr, timeout, nxsmShared, nxomReadWrite), 0);
    return cursor;
  }
  // The code of the next record of `cursor` from the calling thread; -answer when none.
  int32_t NextCode(TnxAbstractCursor* cursor) {
    std::vector<uint8_t> record(cursor->RecordLength());
    const int32_t code = cursor->RecordGetNext(nxltNoLock, record.data());
    return code == 0 ? CodeOf(cursor->GetDictionary(), record.data()) : -code;
  }

  TnxAbstractDatabase* dbA_ = nullptr;
  TnxAbstractDatabase* dbB_ = nullptr;
  TnxAbstractSession* sessionB_ = nullptr;
  TnxAbstractCursor* a_ = nullptr;
  std::vector<uint8_t> record_;
};

// Gives an extender to every cursor made while it is registered (such a cursor's steps take
// the portal's way).
class ExtenderGiver : public TnxBaseEngineMonitor {
 public:
  std::unique_ptr<TnxBaseServerExtender> CreateExtender(
      TnxExtendableServerObject& object) override {
    if (dynamic_cast<TnxAbstractCursor*>(&object) == nullptr) return nullptr;
    return std::make_unique<Extender>();
  }

 private:
  struct Extender : TnxBaseServerExtender {
    int32_t Notify(TnxExtendableServerObject&, int32_t, bool,
                   std::span<const TnxExtenderArgument>) override {
      return 0;
    }
  };
};

// Steps along a range while another session deletes and inserts records between them (the
// current one among them), at both ends of the range and in both directions: a cursor without
// extenders (its steps hold only the engine padlock) and one with an extender (its steps go
// through the portal) answer the same.
TEST_F(ReadStepTest, StepsBesideAnotherSessionsChangesAnswerAlikeOnBothPaths) {
  enum class Op { Next, Prior, Delete, Add };
  struct Step {
    Op op;
    int32_t code;  // expected code (-answer at an end) for Next / Prior; the record for Delete / Add
  };
  const std::vector<Step> script = {
      {Op::Next, 30},   {Op::Next, 40},      {Op::Delete, 50},     {Op::Next, 60},
      {Op::Add, 45},    {Op::Prior, 45},     {Op::Delete, 45},     {Op::Next, 60},
      {Op::Delete, 60}, {Op::Next, 70},      {Op::Next, -nxe_EOF}, {Op::Next, -nxe_EOF},
      {Op::Prior, 70},  {Op::Delete, 70},    {Op::Prior, 40},      {Op::Add, 35},
      {Op::Prior, 35},  {Op::Prior, 30},     {Op::Prior, -nxe_BOF}, {Op::Delete, 30},
      {Op::Next, 35},   {Op::Add, 70},       {Op::Next, 40},       {Op::Next, 70},
      {Op::Next, -nxe_EOF},
  };
  dbA_ = OpenDatabase();
  ExtenderGiver giver;
  TnxAbstractSession* other = NewSession();
  TnxAbstractDatabase* otherDb = OpenDatabase(other);
  for (const bool withExtender : {false, true}) {
    SCOPED_TRACE(withExtender ? "with an extender" : "without extenders");
    const std::string table = withExtender ? "people_x" : "people";
    TnxAbstractCursor* filler = CreatePeople(dbA_, table);
    for (int32_t code = 10; code <= 90; code += 10) ASSERT_EQ(Insert(filler, "p", code), 0);
    if (withExtender) engine_->AddMonitor(&giver);
    TnxAbstractCursor* cursor = OpenCursor(dbA_, table);
    if (withExtender) engine_->RemoveMonitor(&giver);
    TnxAbstractCursor* changer = OpenCursor(otherDb, table);
    ASSERT_EQ(cursor->SwitchToIndex("", kByCode, false), 0);
    ASSERT_EQ(changer->SwitchToIndex("", kByCode, false), 0);
    const TnxDataDictionary& d = cursor->GetDictionary();
    const std::vector<uint8_t> low = PersonRecord(d, "", 30);
    const std::vector<uint8_t> high = PersonRecord(d, "", 70);
    ASSERT_EQ(cursor->SetRange(low.data(), 1, 0, true, high.data(), 1, 0, true), 0);
    std::vector<uint8_t> record(cursor->RecordLength());
    for (size_t i = 0; i < script.size(); ++i) {
      const Step& step = script[i];
      SCOPED_TRACE(i);
      if (step.op == Op::Add) {
        ASSERT_EQ(Insert(changer, "p", step.code), 0);
      } else if (step.op == Op::Delete) {
        const std::vector<uint8_t> key = PersonRecord(d, "", step.code);
        ASSERT_EQ(changer->SetToKey(TnxIndexSearchMode::FirstEqual, 1, 0, key.data()), 0);
        ASSERT_EQ(changer->RecordGetNext(nxltNoLock, record.data()), 0);
        ASSERT_EQ(CodeOf(d, record.data()), step.code);
        ASSERT_EQ(changer->RecordDelete(nullptr), 0);
      } else {
        const int32_t answer = step.op == Op::Next ? cursor->RecordGetNext(nxltNoLock, record.data())
                                                   : cursor->RecordGetPrior(nxltNoLock, record.data());
        EXPECT_EQ(answer == 0 ? CodeOf(d, record.data()) : -answer, step.code);
      }
    }
    delete changer;
    delete cursor;
    delete filler;
  }
}

// A writer renames every record from "a" to "b" and back, one transaction per rename, while a
// reader walks the range of each name over the name index. Each step reads an index entry and
// then the record it names: a reader that saw a commit half applied would get a record whose
// name is not the name of its range.
TEST_F(ReadStepTest, ReadersOutsideATransactionNeverSeeACommitHalfApplied) {
  constexpr int32_t kRecords = 40;
  constexpr int kCommits = 100;
  ASSERT_NO_FATAL_FAILURE(Fill(kRecords, "a"));
  TnxAbstractCursor* writer = SecondSession();
  ASSERT_EQ(writer->SwitchToIndex("", kByCode, false), 0);
  const TnxDataDictionary& d = a_->GetDictionary();

  std::atomic<bool> done{false};
  std::atomic<int> writerFailures{0};
  std::thread renamer([&] {
    std::vector<uint8_t> record(writer->RecordLength());
    for (int commit = 1; commit <= kCommits; ++commit) {
      const std::string name = commit % 2 == 1 ? "b" : "a";
      if (dbB_->TransactionStart(false, false) != 0) ++writerFailures;
      writer->SetToBegin();
      int32_t renamed = 0;
      while (writer->RecordGetNext(nxltNoLock, record.data()) == 0) {
        std::vector<uint8_t> text(21, 0);
        PutShortStringField(text.data(), 20, name);
        d.SetField(record.data(), kName, text.data());
        if (writer->RecordModify(record.data(), true) != 0) ++writerFailures;
        ++renamed;
      }
      if (renamed != kRecords || dbB_->TransactionCommit() != 0) ++writerFailures;
    }
    done = true;
  });

  ASSERT_EQ(a_->SwitchToIndex("ByName", 0, false), 0);
  int walks = 0;
  int64_t read = 0;
  int wrongNames = 0;
  int wrongAnswers = 0;
  while (!done.load() || walks < 2) {
    for (const std::string name : {"a", "b"}) {
      std::vector<uint8_t> key = PersonRecord(d, name, 0);
      ASSERT_EQ(a_->SetRange(key.data(), 1, 0, true, key.data(), 1, 0, true), 0);
      int32_t code = 0;
      while ((code = a_->RecordGetNext(nxltNoLock, record_.data())) == 0) {
        ++read;
        if (NameOf(d, record_.data()) != name) ++wrongNames;
      }
      if (code != nxe_EOF) ++wrongAnswers;
      ++walks;
    }
  }
  renamer.join();
  EXPECT_EQ(writerFailures.load(), 0);
  EXPECT_EQ(wrongNames, 0) << "of " << read << " records read in " << walks << " walks";
  EXPECT_EQ(wrongAnswers, 0);
  // The last commit named every record "a" (an even number of renames).
  ASSERT_EQ(a_->ResetRange(), 0);
  EXPECT_EQ(Names(a_), std::vector<std::string>(kRecords, "a"));
}

// The owner lock is taken and left by each call: a walk goes on from another thread between
// two calls, and a step refused because another thread is inside the session leaves the
// position where it was.
TEST_F(ReadStepTest, AWalkMovesBetweenThreadsBetweenCallsAndARefusedStepKeepsThePosition) {
  ASSERT_NO_FATAL_FAILURE(Fill(6, "a"));
  std::vector<int32_t> codes;
  std::thread([&] {
    codes.push_back(NextCode(a_));
    codes.push_back(NextCode(a_));
  }).join();
  codes.push_back(NextCode(a_));

  // A second cursor of the same session holds the session inside a count on another thread
  // (its filter waits), while this thread steps the first cursor.
  TnxAbstractCursor* busy = OpenCursor(dbA_);
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TnxFilterHandle handle = nullptr;
  std::atomic<bool> once{false};
  ASSERT_EQ(busy->AddCallbackFilter(
                nullptr,
                [&](void*, const uint8_t*) {
                  if (!once.exchange(true)) {
                    inside.set_value();
                    released.wait();
                  }
                  return true;
                },
                handle),
            0);
  ASSERT_EQ(busy->FilterActivate(handle), 0);
  uint32_t count = 0;
  auto counting = std::async(std::launch::async, [&] {
    return busy->GetRecordCountEx(nxrcExact, count);
  });
  inside.get_future().wait();
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "next" : "prior");
    try {
      const int32_t code = forward ? a_->RecordGetNext(nxltNoLock, record_.data())
                                   : a_->RecordGetPrior(nxltNoLock, record_.data());
      ADD_FAILURE() << "no exception, answer " << code;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_IllegalReentry);
    }
  }
  release.set_value();
  EXPECT_EQ(counting.get(), 0);
  EXPECT_EQ(count, 6u);

  std::thread([&] { codes.push_back(NextCode(a_)); }).join();
  codes.push_back(NextCode(a_));
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A step that takes a record lock may wait for it, for at most the cursor's time-out counted
// from that step's own start, however long ago the cursor's last step without a lock was.
// The clock is driven by hand: it moves only where a case says so.
TEST_F(ReadStepTest, ALockingStepAfterAnIdleGapWaitsByItsOwnDeadline) {
  constexpr int32_t kTimeout = 150;
  struct Case {
    const char* name;
    bool releaseLock;     // the other session releases its lock while the step waits
    bool passDeadline;    // the clock passes the step's deadline while it waits
    int32_t answer;
  };
  const Case cases[] = {
      {"the lock comes free in time", true, false, 0},
      {"the deadline passes first", false, true, nxe_RecordLocked},
  };
  ASSERT_NO_FATAL_FAILURE(Fill(3, "a"));
  TnxAbstractCursor* waiter = nullptr;
  ASSERT_EQ(dbA_->CursorOpen(waiter, "people", nullptr, kTimeout, nxsmShared, nxomReadWrite), 0);
  ASSERT_EQ(waiter->SwitchToIndex("", kByCode, false), 0);
  TnxAbstractCursor* holder = SecondSession();
  ASSERT_EQ(holder->SwitchToIndex("", kByCode, false), 0);
  std::vector<uint8_t> held(holder->RecordLength());

  TnxManualClock clock(nxTickCount());
  testOnlySetClock(&clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(waiter->SetToBegin(), 0);
    ASSERT_EQ(NextCode(waiter), 1);        // a step without a lock: its deadline was deferred
    clock.Advance(10 * kTimeout);          // idle far beyond that step's time-out
    ASSERT_EQ(holder->SetToBegin(), 0);
    ASSERT_EQ(holder->RecordGetNext(nxltNoLock, held.data()), 0);
    ASSERT_EQ(holder->RecordGetNext(nxltWriteLock, held.data()), 0);  // code 2
    std::atomic<bool> stepDone{false};
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (c.passDeadline) clock.Advance(kTimeout + 1);
      if (c.releaseLock) holder->RecordRelLock(true);
      for (int i = 0; i < 5000 && !stepDone.load(); ++i) std::this_thread::sleep_for(1ms);
    });
    const int32_t answer = waiter->RecordGetNext(nxltWriteLock, record_.data());
    stepDone = true;
    other.join();
    EXPECT_EQ(answer, c.answer);
    if (answer == 0) {
      EXPECT_EQ(CodeOf(waiter->GetDictionary(), record_.data()), 2);
    }
    waiter->RecordRelLock(true);
    holder->RecordRelLock(true);
  }
  testOnlySetClock(nullptr);
}

}  // namespace
}  // namespace tessera::server_test
