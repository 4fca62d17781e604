// Eight threads, each with its own session, run random transactions (inserts, modifies,
// deletes, reads, nested levels, rollbacks) over three shared tables for a bounded time. A
// model of what each committed transaction wrote must match the tables afterwards, no rolled
// back change may be there, every table file must verify, and no thread may hang (a watchdog
// fails the test). Short in the normal suite; OSTREVIA_FULL_SWEEP=1 runs it longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "server/server_test_support.h"
#include "storage/table/table_store.h"

namespace tessera::server_test {
namespace {

using namespace std::chrono_literals;

// Also the lower bound on commits: the test wants more than this many in all, so a run in which
// nearly every transaction fails does not pass.
constexpr int kThreads = 8;
constexpr int kTables = 3;

// What one thread has committed: table -> code -> name.
using Model = std::map<int, std::map<int32_t, std::string>>;

// One successful write. An insert and a modify look the same here, because the model keeps just
// the latest name of a code; with erase set, name is empty.
struct Change {
  int table;
  int32_t code;
  bool erase;
  std::string name;
};

// Writes only to records it created itself: codes start at id * 1000000, so worker 1 uses 1000000
// and up, worker 2 uses 2000000 and up. That keeps each model independent of the other threads, as
// long as next_ stays below 1000000.
class Worker {
 public:
  Worker(TnxServerEngine& engine, const std::string& directory, int id, uint32_t seed)
      : id_(id), random_(seed) {
    // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(engine.SessionOpen(session_, "", 50, ""), 0);
    EXPECT_EQ(session_->DatabaseOpen(database_, kNxDatabaseByPath, directory, nxomReadWrite,
                                     nxsmShared, 50),
              0);
    for (int t = 0; t < kTables; ++t) {
      TnxAbstractCursor* cursor = nullptr;
      EXPECT_EQ(database_->CursorOpen(cursor, "t" + std::to_string(t), nullptr, 50, nxsmShared,
                                      nxomReadWrite),
                0);
      cursors_.push_back(cursor);
    }
  }
  // Deletes the session alone; database_ and cursors_ were obtained through it and are not freed
  // by this class.
  ~Worker() { delete session_; }

  // The time is checked between transactions only, so one that has begun still reaches its commit
  // or rollback and the thread may end a little after `until`.
  void Run(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) OneTransaction();
  }
  // Unlocked, so it may be read only once the thread has ended; the test calls it after get() on
  // every future.
  const Model& Committed() const { return committed_; }
  int Commits() const { return commits_; }

 private:
  // Uniform in 0..n-1. n must be at least 1, because an empty range is undefined for the
  // distribution; Write therefore checks for an empty map before picking from it.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // One write; false when the transaction must be given up.
  bool Write(std::vector<Change>& level) {
    const int t = Pick(kTables);
    TnxAbstractCursor* cursor = cursors_[static_cast<size_t>(t)];
    const TnxDataDictionary& d = cursor->GetDictionary();
    std::map<int32_t, std::string> mine = Visible(t);
    // 0 inserts, 1 modifies, 2 deletes. With no visible record of its own the worker can only
    // insert.
    const int kind = mine.empty() ? 0 : Pick(3);
    if (kind == 0) {
      // Worker 3 with next_ at 5 gets 3000005. The counter moves on even if the insert then fails,
      // so a code is not tried twice.
      const int32_t code = id_ * 1000000 + next_++;
      const std::string name = "n" + std::to_string(code);
      std::vector<uint8_t> record = PersonRecord(d, name, code);
      if (cursor->RecordInsert(nxltNoLock, record.data()) != 0) return false;
      // Logged after the engine accepted the write, here and below, so the log never holds a
      // refused change.
      level.push_back({t, code, false, name});
      return true;
    }
    auto it = mine.begin();
    std::advance(it, Pick(static_cast<int>(mine.size())));
    std::vector<uint8_t> key = PersonRecord(d, "", it->first);
    if (cursor->SwitchToIndex("", kByCode, false) != 0) return false;
    if (cursor->SetToKey(TnxIndexSearchMode::FirstEqual, 0, 0, key.data()) != 0) return false;
    std::vector<uint8_t> record(cursor->RecordLength());
    // The write lock is taken with the read, so the record checked against the model is the one
    // then changed. The failure paths below release it.
    if (cursor->RecordGetNext(nxltWriteLock, record.data()) != 0) return false;
    EXPECT_EQ(CodeOf(d, record.data()), it->first);
    EXPECT_EQ(NameOf(d, record.data()), it->second) << "thread " << id_ << " table " << t;
    if (kind == 1) {
      const std::string name = "m" + std::to_string(next_++);
      std::vector<uint8_t> text(21, 0);
      PutShortStringField(text.data(), 20, name);
      d.SetField(record.data(), kName, text.data());
      if (cursor->RecordModify(record.data(), true) != 0) {
        cursor->RecordRelLock(false);
        return false;
      }
      level.push_back({t, it->first, false, name});
    } else {
      if (cursor->RecordDelete(nullptr) != 0) {
        cursor->RecordRelLock(false);
        return false;
      }
      level.push_back({t, it->first, true, {}});
    }
    return true;
  }

  // The thread's records of table t as its open transaction sees them.
  std::map<int32_t, std::string> Visible(int t) const {
    // Replays the open levels over the committed state, outermost first, so later changes win. If
    // level 0 renames a code and level 1 erases it, the code is missing; once level 1 is rolled
    // back and popped, the new name shows again.
    std::map<int32_t, std::string> view =
        committed_.count(t) ? committed_.at(t) : std::map<int32_t, std::string>{};
    for (const auto& level : levels_) {
      for (const Change& c : level) {
        if (c.table != t) continue;
        if (c.erase) {
          view.erase(c.code);
        } else {
          view[c.code] = c.name;
        }
      }
    }
    return view;
  }

  // levels_ mirrors the engine's nesting, one entry per open level. Changes reach committed_ only
  // when the outermost commit succeeds; every other way out ends in the rollback loop.
  void OneTransaction() {
    levels_.clear();
    if (database_->TransactionStart(Pick(4) == 0, false) != 0) return;
    levels_.emplace_back();
    bool ok = true;
    const int steps = 1 + Pick(6);
    for (int s = 0; s < steps && ok; ++s) {
      // Of ten values, 0-5 write, 6-7 scan and 8 opens a level while fewer than three are open. 9,
      // or 8 at full depth, closes a nested level; with just the outermost open, 9 does nothing.
      const int action = Pick(10);
      if (action < 6) {
        ok = Write(levels_.back());
      } else if (action < 8) {
        // A read of a whole table.
        std::vector<uint8_t> record(cursors_[0]->RecordLength());
        TnxAbstractCursor* cursor = cursors_[static_cast<size_t>(Pick(kTables))];
        cursor->SetToBegin();
        int32_t code = 0;
        while ((code = cursor->RecordGetNext(nxltNoLock, record.data())) == 0) {
        }
        // Any code other than 0 ends the scan, but only the end of the table counts as success; an
        // error gives up the transaction.
        ok = code == nxe_EOF;
      } else if (action == 8 && levels_.size() < 3) {
        ok = database_->TransactionStart(false, false) == 0;
        if (ok) levels_.emplace_back();
      } else if (levels_.size() > 1) {
        if (Pick(2) == 0) {
          ok = database_->TransactionRollback() == 0;
          levels_.pop_back();
        } else {
          ok = database_->TransactionCommit() == 0;
          std::vector<Change> inner = std::move(levels_.back());
          levels_.pop_back();
          // Appended behind the outer level's own changes, which keeps the order of writes for the
          // replay.
          levels_.back().insert(levels_.back().end(), inner.begin(), inner.end());
        }
      }
    }
    // One in four transactions that went well is still rolled back, so the rollback path runs
    // without any error too.
    const bool commit = ok && Pick(4) != 0;
    if (commit) {
      while (levels_.size() > 1) {
        // Leaves more than one level in levels_, so the outermost commit below is skipped and
        // everything is rolled back.
        if (database_->TransactionCommit() != 0) break;
        std::vector<Change> inner = std::move(levels_.back());
        levels_.pop_back();
        levels_.back().insert(levels_.back().end(), inner.begin(), inner.end());
      }
      if (levels_.size() == 1 && database_->TransactionCommit() == 0) {
        for (const Change& c : levels_.back()) {
          if (c.erase) {
            committed_[c.table].erase(c.code);
          } else {
            committed_[c.table][c.code] = c.name;
          }
        }
        ++commits_;
        levels_.clear();
        return;
      }
    }
    int32_t level = 0;
    // The loop ends when no transaction is open and the level query fails. Each pass undoes one
    // level; the number itself is not used.
    while (database_->TransactionGetLevel(level) == 0) {
      EXPECT_EQ(database_->TransactionRollback(), 0);
    }
    levels_.clear();
  }

  int id_;
  std::mt19937 random_;
  TnxAbstractSession* session_ = nullptr;
  TnxAbstractDatabase* database_ = nullptr;
  std::vector<TnxAbstractCursor*> cursors_;
  Model committed_;
  // Index 0 is the outermost level.
  std::vector<std::vector<Change>> levels_;
  // Feeds both the codes of inserts and the names of modifies, and is never reset.
  int next_ = 0;
  int commits_ = 0;
};

TEST(ServerStress, RandomTransactionsOfEightSessionsKeepExactlyWhatWasCommitted) {
  // Only the presence of the variable counts, so even the value 0 selects the long run.
  const bool full = std::getenv("OSTREVIA_FULL_SWEEP") != nullptr;
  const auto runFor = full ? 20s : 1500ms;
  ostrevia_test::ScratchDir dir;
  auto engine = std::make_unique<TnxServerEngine>(nullptr);
  engine->SetMaxRAM(64);
  engine->SetTempStoreSize(0);
  engine->SetActive(true);
  {
    TnxAbstractSession* session = nullptr;
    ASSERT_EQ(engine->SessionOpen(session, "", 1000, ""), 0);
    TnxAbstractDatabase* database = nullptr;
    ASSERT_EQ(session->DatabaseOpen(database, kNxDatabaseByPath, dir.Path(), nxomReadWrite,
                                    nxsmShared, 1000),
              0);
    // Table t1 has no auto-increment field: its inserts take the other path through the
    // write envelope inside the transactions.
    for (int t = 0; t < kTables; ++t) {
      auto dictionary = PeopleDictionary(true, t != 1);
      ASSERT_EQ(database->TableCreate(false, "t" + std::to_string(t), *dictionary), 0);
    }
    delete session;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<Worker>(*engine, dir.Path(), i + 1, 1234u + i));
  }
  const auto until = std::chrono::steady_clock::now() + runFor;
  std::vector<std::future<void>> running;
  for (auto& worker : workers) {
    // The async policy forces a real thread; a deferred task would never report ready to the
    // watchdog. The reference stays valid because `workers` is not resized while threads run.
    running.push_back(std::async(std::launch::async, [&worker, until] { worker->Run(until); }));
  }
  // The watchdog: a worker that has not finished well after the end hangs.
  const auto deadline = until + 60s;
  for (auto& f : running) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "a worker thread hangs";
      std::fflush(nullptr);
      // Returning would block in the destructor of the hanging future. abort() need not flush
      // streams, hence the flush before it.
      std::abort();
    }
    // Rethrows an exception that escaped the worker.
    f.get();
  }
  int commits = 0;
  Model expected;
  for (auto& worker : workers) {
    commits += worker->Commits();
    for (const auto& [table, records] : worker->Committed()) {
      // The code ranges are disjoint, so no worker's entry overwrites another's.
      for (const auto& [code, name] : records) expected[table][code] = name;
    }
  }
  EXPECT_GT(commits, kThreads);
  std::printf("%d transactions committed\n", commits);
  workers.clear();
  // What the tables hold, read through a fresh session.
  {
    TnxAbstractSession* session = nullptr;
    ASSERT_EQ(engine->SessionOpen(session, "", 1000, ""), 0);
    TnxAbstractDatabase* database = nullptr;
    ASSERT_EQ(session->DatabaseOpen(database, kNxDatabaseByPath, dir.Path(), nxomReadOnly,
                                    nxsmShared, 1000),
              0);
    for (int t = 0; t < kTables; ++t) {
      TnxAbstractCursor* cursor = nullptr;
      ASSERT_EQ(database->CursorOpen(cursor, "t" + std::to_string(t), nullptr, 1000, nxsmShared,
                                     nxomReadOnly),
                0);
      std::map<int32_t, std::string> found;
      std::vector<uint8_t> record(cursor->RecordLength());
      const TnxDataDictionary& d = cursor->GetDictionary();
      while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
        found[CodeOf(d, record.data())] = NameOf(d, record.data());
      }
      // A table without committed records gets an empty map from expected[t] and must then be
      // empty itself.
      EXPECT_EQ(found, expected[t]) << "table t" << t;
    }
    delete session;
  }
  // The engine has to let go of the files before they are opened directly below.
  engine.reset();
  for (int t = 0; t < kTables; ++t) {
    auto store = TnxTableStore::Open(dir.File("t" + std::to_string(t) + ".nx1"));
    EXPECT_EQ(store->Check(), std::vector<std::string>{}) << "table t" << t;
  }
}

}  // namespace
}  // namespace tessera::server_test
