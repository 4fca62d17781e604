// Pack and restructure tasks: results, refusals, cancels that leave the table as it was, and
// the field-value conversions of a restructure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "infra/error_codes.h"
#include "server/server_objects.h"
#include "server/server_test_support.h"
#include "server/tasks/server_tasks.h"
#include "storage/dict/record_layout.h"
#include "storage/table/table_store.h"

namespace tessera::server_test {
namespace {

// Binary mode keeps every byte as stored, which the byte-for-byte comparisons rely on. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for the worker to end; returns the final status.
int32_t Finish(TnxAbstractTaskInfo* task) {
  auto* info = static_cast<TnxServerTaskInfo*>(task);
  while (info->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Also works for a task that never had a worker: Running() is false at once and the status is
  // already final.
  bool finished = false;
  TnxTaskStatus status;
  info->GetStatus(finished, status);
  EXPECT_TRUE(finished);
  return status.status;
}

// Holds the n-th record insert of any cursor until released, so that a test can cancel a task
// at a chosen point of its run.
class InsertGate : public TnxBaseEngineMonitor {
 public:
  // Counts from 1: a gate of 20 stops the twentieth insert before it is carried out.
  explicit InsertGate(int stopAt) : stopAt_(stopAt) {}
  // Every object gets its own extender, but all of them count in the one gate, so the n-th insert
  // is the n-th over all cursors.
  std::unique_ptr<TnxBaseServerExtender> CreateExtender(TnxExtendableServerObject&) override {
    return std::make_unique<Extender>(*this);
  }
  void WaitReached() {
    // Blocks for good if fewer than stopAt_ inserts happen, so the number must fit the table at
    // hand.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // The flag stays set. A release that comes before the gate is reached lets the n-th insert
    // pass without stopping.
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct Extender : TnxBaseServerExtender {
    explicit Extender(InsertGate& gate) : gate(gate) {}
    int32_t Notify(TnxExtendableServerObject&, int32_t operation, bool before,
                   std::span<const TnxExtenderArgument>) override {
      // Looks only at the notification before an insert; counting the one after it as well would
      // count each insert twice.
      if (operation != nxopRecordInsert || !before) return 0;
      std::unique_lock lock(gate.mutex_);
      if (++gate.count_ == gate.stopAt_) {
        gate.reached_ = true;
        gate.cv_.notify_all();
        // wait() gives the mutex back while it sleeps. Without that neither WaitReached nor
        // Release could get in, and the test would hang.
        gate.cv_.wait(lock, [&] { return gate.released_; });
      }
      return 0;
    }
    // A plain reference, so the gate must outlive the extenders; the cancel test removes the
    // monitor while its gate still exists.
    InsertGate& gate;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  int stopAt_;
  int count_ = 0;
  bool reached_ = false;
  bool released_ = false;
};

// Starts tasks through db_ and inspects the table file directly. The file is read with the engine
// switched off, and a test that switches it on again opens session_ and db_ anew before using
// them.
class MaintenanceTest : public ServerFixture {
 protected:
  // A people table of `count` records with memos, three of every four deleted.
  void FillPeople(int count) {
    db_ = OpenDatabase();
    TnxAbstractCursor* c = CreatePeople(db_);
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> record = PersonRecord(c->GetDictionary(), "n" + std::to_string(i), i);
      uint64_t blob = 0;
      // The blob is created and filled first, because the record stores its number and must carry
      // it when it is inserted.
      ASSERT_EQ(c->BlobCreate(blob), 0);
      // Length and letter depend on i, so a memo attached to the wrong record shows up: record 27
      // gets 2027 times 'b'.
      const std::string memo(2000 + i % 50, static_cast<char>('a' + i % 26));
      ASSERT_EQ(c->BlobWrite(blob, 0, memo.size(), reinterpret_cast<const uint8_t*>(memo.data())),
                0);
      uint8_t bytes[8];
      putU64(bytes, blob);
      c->GetDictionary().SetField(record.data(), kMemo, bytes);
      ASSERT_EQ(c->RecordInsert(nxltNoLock, record.data()), 0);
      // Keeps i = 1, 5, 9 and so on: 150 of 600 records, 200 of 800, 10 of 40. The delete acts on
      // the record just inserted, where the cursor still stands.
      if (i % 4 != 1) {
        ASSERT_EQ(c->RecordDelete(nullptr), 0);
      }
    }
    // An open cursor would make a later pack fail with nxe_NoExclusiveAccess.
    delete c;
  }
  std::string PeoplePath() const { return dir_.Path() + "/people.nx1"; }
  // (name, memo) of every record in index 0 order.
  std::vector<std::pair<std::string, std::string>> Contents() {
    // The cursor lives only for this call, so that reading the contents does not stand in the way
    // of a task started afterwards.
    TnxAbstractCursor* c = OpenCursor(db_);
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<uint8_t> record(c->RecordLength());
    c->SetToBegin();
    while (c->RecordGetNext(nxltNoLock, record.data()) == 0) {
      // The record holds just the blob's number; the text is fetched through it, so a pack that
      // renumbers blobs still compares equal.
      const uint64_t blob = getU64(c->GetDictionary().FieldPtr(record.data(), kMemo));
      uint32_t length = 0;
      c->BlobGetLength(blob, length);
      std::string memo(length, '\0');
      uint32_t read = 0;
      c->BlobRead(blob, 0, length, read, reinterpret_cast<uint8_t*>(memo.data()));
      out.emplace_back(NameOf(c->GetDictionary(), record.data()), memo);
    }
    delete c;
    return out;
  }
  std::vector<std::string> Tables() {
    std::vector<std::string> names;
    db_->TableGetList(names);
    return names;
  }
  TnxAbstractDatabase* db_ = nullptr;
};

// Compares contents, auto-increment value and table list around a pack, then opens the file
// without the engine to verify its structure and size.
TEST_F(MaintenanceTest, PackKeepsRecordsOrderAndAutoIncInASmallerCleanFile) {
  FillPeople(600);
  const auto before = Contents();
  uint32_t autoIncBefore = 0;
  ASSERT_EQ(db_->TableGetAutoInc("people", autoIncBefore), 0);
  engine_->SetActive(false);  // flush everything, then measure
  const size_t sizeBefore = ReadFile(PeoplePath()).size();
  engine_->SetActive(true);
  // Switching the engine off ended the old session, so session_ and db_ are replaced before the
  // pack.
  ASSERT_EQ(engine_->SessionOpen(session_, "", 2000, ""), 0);
  db_ = OpenDatabase();
  // A table already named "_PACK" makes the task use "_PACK1".
  ASSERT_EQ(db_->TableCreate(false, "_PACK", *PeopleDictionary()), 0);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db_->TablePack("people", task), 0) << db_->LastErrorMessage();
  EXPECT_EQ(static_cast<TnxServerCopyTaskInfo*>(task)->TargetName(), "_PACK1");
  EXPECT_EQ(Finish(task), 0);
  delete task;
  // Read through the same db_ as before the pack: the result is in place under the old name
  // without reopening the database.
  EXPECT_EQ(Contents(), before);
  uint32_t autoIncAfter = 0;
  ASSERT_EQ(db_->TableGetAutoInc("people", autoIncAfter), 0);
  EXPECT_EQ(autoIncAfter, autoIncBefore);
  std::vector<std::string> tables = Tables();
  std::sort(tables.begin(), tables.end());
  // The working table "_PACK1" is gone, and the unrelated "_PACK" was left alone.
  EXPECT_EQ(tables, (std::vector<std::string>{"_PACK", "people"}));
  engine_.reset();
  // 450 of the 600 records, each with a memo of about 2000 bytes, were deleted, so the packed file
  // must come out smaller.
  EXPECT_LT(ReadFile(PeoplePath()).size(), sizeBefore);
  TnxTableOpenOptions options;
  options.readOnly = true;
  auto store = TnxTableStore::Open(PeoplePath(), options);
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

TEST_F(MaintenanceTest, PackRefusesATableInUseAndAReadOnlyDatabase) {
  FillPeople(5);
  TnxAbstractCursor* other = OpenCursor(db_);
  TnxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db_->TablePack("people", task), nxe_NoExclusiveAccess);
  // A refused start hands out no task, so there is nothing to free.
  EXPECT_EQ(task, nullptr);
  delete other;
  // The refusal must come without leaving a half-made new table behind.
  EXPECT_EQ(Tables(), std::vector<std::string>{"people"});
  TnxAbstractDatabase* reader = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(reader, kNxDatabaseByPath, dir_.Path(), nxomReadOnly, nxsmShared,
                                   2000),
            0);
  EXPECT_EQ(reader->TablePack("people", task), nxe_DatabaseReadOnly);
}

// A cancel at 10 %, 50 % and 90 % of the run leaves the table file byte for byte as it was and
// removes the new table.
TEST_F(MaintenanceTest, CancelLeavesTheTableByteIdentical) {
  for (int percent : {10, 50, 90}) {
    SCOPED_TRACE(percent);
    FillPeople(800);
    engine_->SetActive(false);
    const std::string bytes = ReadFile(PeoplePath());
    engine_->SetActive(true);
    ASSERT_EQ(engine_->SessionOpen(session_, "", 2000, ""), 0);
    db_ = OpenDatabase();
    // Gives 20, 100 and 180 for the three percentages, as FillPeople(800) keeps 200 records and
    // the pack inserts each of them once.
    InsertGate gate(200 * percent / 100);  // 200 records remain
    // Added after FillPeople, so that the gate counts the inserts of the pack and not those that
    // built the table.
    engine_->AddMonitor(&gate);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db_->TablePack("people", task), 0);
    gate.WaitReached();
    task->Cancel();
    bool finished = false;
    TnxTaskStatus status;
    static_cast<TnxServerTaskInfo*>(task)->GetStatus(finished, status);
    // The task already reports itself finished and aborted while its worker is still held in the
    // gate; a caller of Cancel sees the outcome without waiting.
    EXPECT_TRUE(finished);
    EXPECT_EQ(status.status, nxe_UpdateAborted);
    // The worker can end only after this, so Finish must not be called earlier.
    gate.Release();
    EXPECT_EQ(Finish(task), nxe_UpdateAborted);
    delete task;
    // The gate is local to this round of the loop and must not stay registered beyond it.
    engine_->RemoveMonitor(&gate);
    EXPECT_EQ(Tables(), std::vector<std::string>{"people"});
    engine_->SetActive(false);
    EXPECT_EQ(ReadFile(PeoplePath()), bytes);
    // The next round creates "people" again, which needs the old file out of the way.
    std::remove(PeoplePath().c_str());
    engine_->SetActive(true);
    ASSERT_EQ(engine_->SessionOpen(session_, "", 2000, ""), 0);
  }
}

// No gate holds the pack, so it may be anywhere, even done, when the task is freed. The checks
// hold either way: a pack changes no contents and leaves no extra table.
TEST_F(MaintenanceTest, FreeingARunningTaskCancelsItAndWaits) {
  FillPeople(300);
  const auto before = Contents();
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db_->TablePack("people", task), 0);
  delete task;
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Tables(), std::vector<std::string>{"people"});
}

TEST_F(MaintenanceTest, RebuildIndexMendsADamagedIndex) {
  FillPeople(40);
  engine_->SetActive(false);
  {
    uint32_t blockSize = 0;
    {
      // The inner scope closes the store before the file is read and rewritten below.
      auto store = TnxTableStore::Open(PeoplePath());
      ASSERT_TRUE(store->Check().empty());
      blockSize = store->File().BlockSize();
    }
    // Change the first key of the "ByCode" leaf on purpose.
    std::string bytes = ReadFile(PeoplePath());
    int damaged = 0;
    // Walks the file block by block and skips the first one.
    for (size_t at = blockSize; at + blockSize <= bytes.size(); at += blockSize) {
      // Only blocks with this signature, and with 2 and kByCode in bytes 36 and 37, are touched,
      // so the records and the other indexes stay intact.
      if (bytes.compare(at, 4, "NXIH") != 0 || bytes[at + 36] != 2 || bytes[at + 37] != kByCode) {
        continue;
      }
      // The start moves by 13 bytes for each unit of byte 32: with a 2 there, it is at + 66. The
      // cast keeps a byte of 128 or more from becoming a negative offset.
      const size_t first = at + 40 + static_cast<uint8_t>(bytes[at + 32]) * 13;
      bytes[first + 3] = '\x7F';
      ++damaged;
    }
    // If no block matched, for instance after a change of the block layout, the rebuild below
    // would prove nothing.
    ASSERT_GT(damaged, 0);
    // The temporary stream is closed at the end of this statement, so the store opened next sees
    // the whole damaged file.
    std::ofstream(PeoplePath(), std::ios::binary | std::ios::trunc) << bytes;
    auto store = TnxTableStore::Open(PeoplePath());
    // The damage must be visible to Check, otherwise the clean result at the end would say nothing
    // about the rebuild.
    ASSERT_FALSE(store->Check().empty());
  }
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 2000, ""), 0);
  db_ = OpenDatabase();
  TnxAbstractTaskInfo* task = nullptr;
  // An unknown name and an index number that does not exist are both refused at the start. The
  // accepted call below writes the name in lower case, so index names match regardless of case.
  EXPECT_EQ(db_->TableRebuildIndex("people", "NoSuchIndex", task, 0), nxe_NoSuchIndex);
  EXPECT_EQ(db_->TableRebuildIndex("people", "", task, 3), nxe_NoSuchIndex);
  ASSERT_EQ(db_->TableRebuildIndex("people", "bycode", task, 0), 0) << db_->LastErrorMessage();
  EXPECT_EQ(Finish(task), 0);
  // The ten records that FillPeople(40) keeps.
  EXPECT_EQ(task->ResultValue(), 10);
  delete task;
  engine_->SetActive(false);
  auto store = TnxTableStore::Open(PeoplePath());
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

// ---- Record count task ----------------------------------------------------------------------

// Holds the filter's judgement of the n-th record until released, so that a test acts while the
// count worker is inside its scan.
class FilterGate {
 public:
  // Counts from 1, like InsertGate, but is called by the filter and therefore stops whichever
  // thread is judging a record.
  explicit FilterGate(int stopAt) : stopAt_(stopAt) {}
  void Judged() {
    std::unique_lock lock(mutex_);
    // Only the n-th call stops. Earlier and later ones return at once, so the filter stays usable
    // on the cursor after the gate has been released.
    if (++seen_ != stopAt_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void WaitReached() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    // Must be called before anything waits for the count to end, since the worker sleeps inside
    // the filter until then.
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int stopAt_;
  int seen_ = 0;
  bool reached_ = false;
  bool released_ = false;
};

class RecordCountTaskTest : public ServerFixture {
 protected:
  // Divisible by 3 and by 100, which makes the expected values exact: 1000 records pass the
  // filter, and progress moves in steps of 30.
  static constexpr int kRecords = 3000;
  // kRecords people with codes 0, 1, 2, ... in one transaction.
  void SetUp() override {
    ServerFixture::SetUp();
    db_ = OpenDatabase();
    cursor_ = CreatePeople(db_);
    ASSERT_EQ(db_->TransactionStart(false, false), 0);
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(Insert(cursor_, "p" + std::to_string(i), i), 0);
    ASSERT_EQ(db_->TransactionCommit(), 0);
  }
  // A filter accepting every third code; `gate` (optional) is told of every record judged.
  void FilterThirds(FilterGate* gate = nullptr) {
    TnxFilterHandle handle = nullptr;
    const TnxDataDictionary& d = cursor_->GetDictionary();
    ASSERT_EQ(cursor_->AddCallbackFilter(
                  nullptr,
                  [this, gate, &d](void*, const uint8_t* record) {
                    // The gate comes before the sampler. The progress test needs this order: the
                    // first judgement is held until the task pointer is set, and only then does
                    // the sampler look at it.
                    if (gate != nullptr) gate->Judged();
                    if (sampler_) sampler_();
                    return CodeOf(d, record) % 3 == 0;
                  },
                  handle),
              0);
    ASSERT_EQ(cursor_->FilterActivate(handle), 0);
  }
  // Codes first..last on the "ByCode" index.
  void RangeOfCodes(int32_t first, int32_t last) {
    // The bounds are given as records, and SetRange reads them by the fields of the active index,
    // so the switch has to come first.
    ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
    const auto low = PersonRecord(cursor_->GetDictionary(), "", first);
    const auto high = PersonRecord(cursor_->GetDictionary(), "", last);
    // Both ends belong to the range: 100 to 199 gives 100 records.
    ASSERT_EQ(cursor_->SetRange(low.data(), 1, 0, true, high.data(), 1, 0, true), 0);
  }
  static TnxTaskStatus StatusOf(TnxAbstractTaskInfo* task) {
    bool finished = false;
    TnxTaskStatus status;
    static_cast<TnxServerTaskInfo*>(task)->GetStatus(finished, status);
    return status;
  }
  // Expects `work` to raise the owner lock's refusal.
  template <typename Work>
  static void ExpectReentryRefused(const char* what, Work work) {
    try {
      // The refusal arrives as an exception, not as a return value, so any answer here is a
      // failure, even an error code.
      const int32_t code = work();
      ADD_FAILURE() << what << ": no exception, answer " << code;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_IllegalReentry) << what;
    }
  }

  TnxAbstractDatabase* db_ = nullptr;
  TnxAbstractCursor* cursor_ = nullptr;
  std::function<void()> sampler_;  // called by the filter on the worker's thread
};

// Which counts answer at once and which scan, and what each counts.
TEST_F(RecordCountTaskTest, CountsOfEveryModeFilterAndRange) {
  // One row of the table below: how the cursor is set up, which mode is asked for, and the
  // expected count.
  struct Case {
    const char* name;
    int32_t mode;
    bool filter;
    bool range;    // codes 100..199 on "ByCode"
    bool noIndex;  // storage order
    uint32_t count;
    bool atOnce;  // a finished task without a worker
  };
  // The 33 comes from the multiples of 3 between 100 and 199, which run from 102 to 198. The mode
  // 2 rows show that this mode leaves the filter out of the count, whether it scans or answers at
  // once.
  const Case cases[] = {
      {"mode 4 plain", nxrcExact, false, false, false, kRecords, true},
      {"mode 0 ignores the filter", nxrcFast, true, false, false, kRecords, true},
      {"mode 1 index entries", nxrcIndex, true, false, false, kRecords, true},
      {"mode 4 filter", nxrcExact, true, false, false, kRecords / 3, false},
      {"mode 2 scans without the filter", nxrcRange, true, false, false, kRecords, false},
      {"mode 2 range", nxrcRange, false, true, false, 100, false},
      {"mode 4 range and filter", nxrcExact, true, true, false, 33, false},
      {"storage order mode 4 filter", nxrcExact, true, false, true, kRecords / 3, false},
      {"storage order mode 2 filter", nxrcRange, true, false, true, kRecords, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one cursor, so the filter and index of the previous row are cleared first.
    // Index -1 selects storage order.
    ASSERT_EQ(cursor_->FilterRemove(nullptr), 0);
    ASSERT_EQ(cursor_->SwitchToIndex("", c.noIndex ? -1 : 0, false), 0);
    if (c.filter) FilterThirds();
    if (c.range) RangeOfCodes(100, 199);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor_->GetRecordCountTask(c.mode, task), 0) << cursor_->LastErrorMessage();
    ASSERT_NE(task, nullptr);
    if (c.atOnce) {
      // Checked before Finish, which would wait for a worker and so hide one that should not
      // exist.
      EXPECT_TRUE(task->Finished());
      EXPECT_FALSE(static_cast<TnxServerTaskInfo*>(task)->Running());
    }
    EXPECT_EQ(Finish(task), 0);
    const TnxTaskStatus status = StatusOf(task);
    EXPECT_EQ(task->ResultValue(), c.count);
    // At the end total, done and committed all hold the count, not the number of records scanned:
    // 1000 for the filtered rows, although 3000 were judged.
    EXPECT_EQ(status.total, c.count);
    EXPECT_EQ(status.done, c.count);
    EXPECT_EQ(status.committed, c.count);
    EXPECT_EQ(status.percentage, 100);
    delete task;
    uint32_t synchronous = 0;
    ASSERT_EQ(cursor_->GetRecordCountEx(c.mode, synchronous), 0);
    // For mode 2 with a filter only the success of the synchronous call is checked, not its
    // number.
    if (c.mode != nxrcRange || !c.filter) {
      EXPECT_EQ(synchronous, c.count);
    }
  }
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor_->FilterRemove(nullptr), 0);
  ASSERT_EQ(cursor_->GetRecordCountAsync(task), 0);
  EXPECT_TRUE(task->Finished());
  EXPECT_EQ(task->ResultValue(), kRecords);
  delete task;
}

// A filtered count reports rising progress in steps of total / 100 records, ends with done =
// total = the count, and leaves the cursor where it was with its filter.
TEST_F(RecordCountTaskTest, ScanReportsRisingProgressAndKeepsThePosition) {
  // Five filtered reads give the codes 0, 3, 6, 9 and 12, so the cursor stands on 12 when the
  // count begins.
  FilterThirds();
  std::vector<uint8_t> record(cursor_->RecordLength());
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), 0);
  const int32_t before = CodeOf(cursor_->GetDictionary(), record.data());
  // Atomic because the test thread sets it while the worker's sampler reads it.
  std::atomic<TnxServerTaskInfo*> running{nullptr};
  // Read by the test thread only after Finish, when the worker no longer appends.
  std::vector<uint32_t> seen;  // written by the worker only
  sampler_ = [&] {
    if (TnxServerTaskInfo* task = running.load()) {
      bool finished = false;
      TnxTaskStatus status;
      task->GetStatus(finished, status);
      // Keeps one entry for each change of the value and not one for each record judged.
      if (seen.empty() || seen.back() != status.done) seen.push_back(status.done);
    }
  };
  FilterGate gate(1);  // holds the first judgement until `running` is set
  // The same filter again, now with the gate. Swapping it does not move the cursor, as the last
  // checks show.
  ASSERT_EQ(cursor_->FilterRemove(nullptr), 0);
  FilterThirds(&gate);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor_->GetRecordCountTask(nxrcExact, task), 0);
  // Has to happen before the release; otherwise the sampler would find a null pointer and miss the
  // first values.
  running = static_cast<TnxServerTaskInfo*>(task);
  gate.Release();
  EXPECT_EQ(Finish(task), 0);
  EXPECT_EQ(task->ResultValue(), kRecords / 3);
  const TnxTaskStatus status = StatusOf(task);
  EXPECT_EQ(status.done, status.total);
  EXPECT_EQ(status.committed, status.total);
  delete task;
  // The sampler refers to locals of this test and to the freed task, while the reads below run the
  // filter again.
  sampler_ = nullptr;
  EXPECT_GE(seen.size(), 10u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // 3000 / 100 = 30, so samples are 0, 30, 60 and so on. The final value 1000 is no multiple of
  // 30, but it cannot appear here because samples are taken only while a record is being judged.
  for (uint32_t done : seen) EXPECT_EQ(done % (kRecords / 100), 0u) << done;
  ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record.data()), 0);
  EXPECT_EQ(CodeOf(cursor_->GetDictionary(), record.data()), before);
  ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), 0);
  EXPECT_EQ(CodeOf(cursor_->GetDictionary(), record.data()), before + 3);  // still filtered
}

TEST_F(RecordCountTaskTest, TheSessionIsRefusedWhileTheWorkerRuns) {
  FilterGate gate(10);
  FilterThirds(&gate);
  // Opened before the count starts, because the whole session is refused once the worker runs.
  TnxAbstractCursor* other = OpenCursor(db_);
  TnxAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor_->GetRecordCountTask(nxrcExact, task), 0);
  // From here on the worker is surely inside its scan; without the gate the count could be over
  // before the calls below.
  gate.WaitReached();
  std::vector<uint8_t> record(cursor_->RecordLength());
  ExpectReentryRefused("same cursor",
                       [&] { return cursor_->RecordGetNext(nxltNoLock, record.data()); });
  ExpectReentryRefused("second count", [&] {
    TnxAbstractTaskInfo* second = nullptr;
    return cursor_->GetRecordCountTask(nxrcExact, second);
  });
  // The refusal covers the session, not just the counting cursor: an unfiltered cursor and the
  // database object are turned away as well.
  ExpectReentryRefused("other cursor", [&] { return other->SetToBegin(); });
  ExpectReentryRefused("database", [&] { return db_->TransactionStart(false, false); });
  // Another session works on (the gate holds the table's engine, so it opens another table).
  TnxAbstractDatabase* elsewhere = OpenDatabase(NewSession());
  TnxAbstractCursor* reader = CreatePeople(elsewhere, "others");
  EXPECT_EQ(Insert(reader, "x", 1), 0);
  gate.Release();
  EXPECT_EQ(Finish(task), 0);
  EXPECT_EQ(task->ResultValue(), kRecords / 3);
  delete task;
  // Each object that was refused is tried again, to show that the end of the worker gave the
  // session back.
  EXPECT_EQ(other->SetToBegin(), 0);
  EXPECT_EQ(cursor_->SetToBegin(), 0);
  EXPECT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), 0);
}

// Cancelling, freeing the task and freeing the cursor all end a running count with 13062, and
// the session works again afterwards.
TEST_F(RecordCountTaskTest, CancelOrFreeingEndsARunningCount) {
  enum class End { kCancel, kFreeTask, kFreeCursor };
  for (End end : {End::kCancel, End::kFreeTask, End::kFreeCursor}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The kFreeCursor case leaves no cursor behind, so a case placed after it gets a new one.
    if (cursor_ == nullptr) cursor_ = OpenCursor(db_);
    FilterGate gate(10);
    // The filter left from the previous round points to a gate that no longer exists, so it has to
    // go before any record is judged.
    ASSERT_EQ(cursor_->FilterRemove(nullptr), 0);
    FilterThirds(&gate);
    std::vector<uint8_t> record(cursor_->RecordLength());
    ASSERT_EQ(cursor_->SetToBegin(), 0);
    // This read runs the filter on the test's own thread and counts towards the gate's ten. The
    // gate's number must stay above what is judged here, or the test would stop itself.
    ASSERT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), 0);
    TnxAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor_->GetRecordCountTask(nxrcExact, task), 0);
    gate.WaitReached();
    auto* info = static_cast<TnxServerTaskInfo*>(task);
    switch (end) {
      case End::kCancel: {
        task->Cancel();
        // Taken while the worker is still held: the cancelled state is visible before the worker
        // has stopped.
        const TnxTaskStatus status = StatusOf(task);
        EXPECT_EQ(status.finished, 1);
        EXPECT_EQ(status.status, nxe_UpdateAborted);
        gate.Release();
        EXPECT_EQ(Finish(task), nxe_UpdateAborted);
        delete task;
        // The position came back.
        ASSERT_EQ(cursor_->RecordGet(nxltNoLock, record.data()), 0);
        EXPECT_EQ(CodeOf(cursor_->GetDictionary(), record.data()), 0);
        break;
      }
      case End::kFreeTask: {
        // Freeing the task blocks until the worker ends, and the worker sits in the gate, so
        // another thread has to open it. The pause lets the delete begin and cancel the count
        // first.
        std::thread releaser([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          gate.Release();
        });
        delete task;  // cancels and waits for the worker
        // The thread uses the gate by reference and must be joined before the gate goes out of
        // scope.
        releaser.join();
        break;
      }
      case End::kFreeCursor: {
        std::thread releaser([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          gate.Release();
        });
        delete cursor_;  // ends the count before the cursor goes
        cursor_ = nullptr;
        releaser.join();
        // The task outlives its cursor: `info` points to the same object and stays valid until the
        // delete below, with the aborted status still readable.
        EXPECT_FALSE(info->Running());
        EXPECT_EQ(Finish(task), nxe_UpdateAborted);
        delete task;
        break;
      }
    }
    // Any call on the database would do here; with the lock still held it would raise
    // nxe_IllegalReentry.
    bool exists = false;
    EXPECT_EQ(db_->TableExists("people", exists), 0);  // the owner lock is free again
  }
}

// ---- Restructure ------------------------------------------------------------------------------

struct Conversion {
  const char* name;
  TnxFieldType from;
  // 0 for the types that take no length.
  int32_t fromUnits;
  TnxFieldValue value;
  TnxFieldType to;
  int32_t toUnits;
  int32_t code;          // the task's status (or the start's answer when refusedAtStart)
  TnxFieldValue result;  // the stored value when code is 0
  // Set where the pair of types itself is refused, before any record is read. In the other failing
  // rows the pair is allowed, the task starts, and the stored value makes it fail.
  bool refusedAtStart = false;
};

// Each row runs with a table of its own that holds a single record, so one value decides the
// result of the task.
class RestructureTest : public ServerFixture, public ::testing::WithParamInterface<Conversion> {};

// The tests reach the converted field by its number, so "A" must stay field 1, behind "Key".
// Prepare comes after the last AddField.
std::unique_ptr<TnxDataDictionary> OneField(TnxFieldType type, int32_t units) {
  auto d = std::make_unique<TnxDataDictionary>();
  d->AddField("Key", "", TnxFieldType::nxtInt32, 0);
  d->AddField("A", "", type, units);
  d->Prepare();
  return d;
}

TEST_P(RestructureTest, ConvertsOrRefuses) {
  const Conversion& c = GetParam();
  TnxAbstractDatabase* db = OpenDatabase();
  auto source = OneField(c.from, c.fromUnits);
  ASSERT_EQ(db->TableCreate(false, "t", *source), 0);
  TnxAbstractCursor* cursor = OpenCursor(db, "t");
  std::vector<uint8_t> record(source->RecordLength());
  source->InitRecord(record.data());
  const TnxFieldDescriptor& sf = *source->FieldDescriptor(1);
  ASSERT_TRUE(WriteFieldValue(c.from, sf.Units(), source->FieldPtr(record.data(), 1), c.value));
  source->SetNull(record.data(), 1, false);
  // Written again after the null mark is cleared, so the field holds the value whatever the change
  // of the mark does to its bytes.
  ASSERT_TRUE(WriteFieldValue(c.from, sf.Units(), source->FieldPtr(record.data(), 1), c.value));
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
  delete cursor;
  auto target = OneField(c.to, c.toUnits);
  TnxAbstractTaskInfo* task = nullptr;
  auto* server = static_cast<TnxServerDatabase*>(db);
  // The "a" matches the field "A", so names in the mapping are not case-sensitive.
  const int32_t start = server->TableRestructureMapped("t", *target, {"Key=Key", "a=A"}, task);
  if (c.refusedAtStart) {
    EXPECT_EQ(start, c.code);
    EXPECT_EQ(task, nullptr);
  } else {
    ASSERT_EQ(start, 0) << db->LastErrorMessage();
    EXPECT_EQ(Finish(task), c.code);
    delete task;
  }
  std::vector<std::string> tables;
  db->TableGetList(tables);
  // Whether the task succeeds, fails or never starts, no working table may remain.
  EXPECT_EQ(tables, std::vector<std::string>{"t"});
  cursor = OpenCursor(db, "t");
  const TnxDataDictionary& now = cursor->GetDictionary();
  std::vector<uint8_t> stored(now.RecordLength());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, stored.data()), 0);
  const TnxFieldDescriptor& field = *now.FieldDescriptor(1);
  if (c.code == 0) {
    EXPECT_EQ(field.FieldType(), c.to);
    if (IsBlobFieldType(c.to)) {
      // For a blob type the record holds only a number, so the converted text has to be read
      // through the cursor before it can be compared.
      const uint64_t blob = getU64(now.FieldPtr(stored.data(), 1));
      uint32_t length = 0;
      cursor->BlobGetLength(blob, length);
      std::string data(length, '\0');
      uint32_t read = 0;
      cursor->BlobRead(blob, 0, length, read, reinterpret_cast<uint8_t*>(data.data()));
      EXPECT_EQ(TnxFieldValue{data}, c.result);
    } else {
      // Type and units come from the table as it is now stored, not from the target dictionary.
      EXPECT_EQ(ReadFieldValue(c.to, field.Units(), now.FieldPtr(stored.data(), 1)), c.result);
    }
  } else {
    // Unchanged: the old type and value.
    EXPECT_EQ(field.FieldType(), c.from);
    EXPECT_EQ(ReadFieldValue(c.from, field.Units(), now.FieldPtr(stored.data(), 1)), c.value);
  }
}

using T = TnxFieldType;
using V = TnxFieldValue;
// Numbers in text use a dot for thousands and a comma for decimals: "1.234" is 1234 and "12,5" is
// 12.5. Currency is an integer of ten-thousandths, so -7 becomes -70000 and 1.23456 rounds to
// 12346. A single holds whole numbers exactly up to 16777216, so 16777217 is refused rather than
// rounded. A date-time counts milliseconds: day 693594 times 86400000, plus 1000, is
// 59926521601000, the day a bare time is placed on.
const Conversion kConversions[] = {
    {"TextWithThousandsToInt", T::nxtShortString, 10, V{std::string("1.234")}, T::nxtInt32, 0, 0,
     V{int64_t{1234}}},
    {"TextNoNumberToInt",
     T::nxtShortString,
     10,
     V{std::string("abc")},
     T::nxtInt32,
     0,
     nxe_InvalidFieldTransformation,
     {}},
    {"IntOutOfByteRange",
     T::nxtInt32,
     0,
     V{int64_t{300}},
     T::nxtByte,
     0,
     nxe_InvalidFieldTransformation,
     {}},
    {"IntTooLongForText",
     T::nxtInt32,
     0,
     V{int64_t{300}},
     T::nxtShortString,
     2,
     nxe_InvalidFieldTransformation,
     {}},
    {"IntToText", T::nxtInt32, 0, V{int64_t{300}}, T::nxtShortString, 3, 0, V{std::string("300")}},
    {"IntToCurrency", T::nxtInt16, 0, V{int64_t{-7}}, T::nxtCurrency, 0, 0, V{int64_t{-70000}}},
    {"IntToSingleExact", T::nxtInt32, 0, V{int64_t{16777216}}, T::nxtSingle, 0, 0, V{16777216.0}},
    {"IntToSingleInexact",
     T::nxtInt32,
     0,
     V{int64_t{16777217}},
     T::nxtSingle,
     0,
     nxe_InvalidFieldTransformation,
     {}},
    {"Int64ToByteRefused",
     T::nxtInt64,
     0,
     V{int64_t{1}},
     T::nxtByte,
     0,
     nxe_InvalidFieldTransformation,
     {},
     true},
    {"BooleanToText", T::nxtBoolean, 0, V{true}, T::nxtShortString, 5, 0, V{std::string("Y")}},
    {"CharToBoolean", T::nxtChar, 1, V{std::string("N")}, T::nxtBoolean, 0, 0, V{false}},
    {"CharToBooleanFails",
     T::nxtChar,
     1,
     V{std::string("x")},
     T::nxtBoolean,
     0,
     nxe_InvalidFieldTransformation,
     {}},
    {"TextToBoolean", T::nxtNullString, 10, V{std::string("TRUE")}, T::nxtBoolean, 0, 0, V{true}},
    {"WholeDoubleToInt", T::nxtDouble, 0, V{2.0}, T::nxtInt32, 0, 0, V{int64_t{2}}},
    {"FractionToIntFails",
     T::nxtDouble,
     0,
     V{2.5},
     T::nxtInt32,
     0,
     nxe_InvalidFieldTransformation,
     {}},
    {"DoubleToCurrencyRounds", T::nxtDouble, 0, V{1.23456}, T::nxtCurrency, 0, 0,
     V{int64_t{12346}}},
    {"CurrencyToDouble", T::nxtCurrency, 0, V{int64_t{25000}}, T::nxtDouble, 0, 0, V{2.5}},
    {"TextToDoubleLocale", T::nxtShortString, 20, V{std::string("1.234,5")}, T::nxtDouble, 0, 0,
     V{1234.5}},
    {"TextNoNumberToDouble",
     T::nxtShortString,
     20,
     V{std::string("x")},
     T::nxtDouble,
     0,
     nxe_UnexpectedException,
     {}},
    {"TextToCurrency", T::nxtShortString, 20, V{std::string("12,5")}, T::nxtCurrency, 0, 0,
     V{int64_t{125000}}},
    {"TextCut", T::nxtShortString, 10, V{std::string("abcdef")}, T::nxtNullString, 3, 0,
     V{std::string("abc")}},
    {"TextToWide", T::nxtShortString, 10, V{std::string("caff\xe8")}, T::nxtWideString, 10, 0,
     V{std::u16string(u"caff\u00e8")}},
    {"DateToDateTime", T::nxtDate, 0, V{int64_t{693594}}, T::nxtDateTime, 0, 0,
     V{693594.0 * 86400000.0}},
    {"TimeToDateTime", T::nxtTime, 0, V{int64_t{1000}}, T::nxtDateTime, 0, 0, V{59926521601000.0}},
    {"DateTimeToDate", T::nxtDateTime, 0, V{693594.0 * 86400000.0 + 5000}, T::nxtDate, 0, 0,
     V{int64_t{693594}}},
    {"DateTimeToTime", T::nxtDateTime, 0, V{693594.0 * 86400000.0 + 5000}, T::nxtTime, 0, 0,
     V{int64_t{5000}}},
    {"DateToTimeRefused",
     T::nxtDate,
     0,
     V{int64_t{1}},
     T::nxtTime,
     0,
     nxe_InvalidFieldTransformation,
     {},
     true},
    {"ByteArrayCut", T::nxtByteArray, 4, V{std::vector<uint8_t>{1, 2, 3, 4}}, T::nxtByteArray, 2, 0,
     V{std::vector<uint8_t>{1, 2}}},
    {"TextToMemo", T::nxtShortString, 10, V{std::string("memo")}, T::nxtBlobMemo, 0, 0,
     V{std::string("memo")}},
    {"BlobToIntRefused",
     T::nxtBlobMemo,
     0,
     V{uint64_t{0}},
     T::nxtInt32,
     0,
     nxe_InvalidFieldTransformation,
     {},
     true},
};

// The row's name becomes part of the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Conversions, RestructureTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaintenanceTest, RestructureRefusesAnUnknownFieldAndDefaultsNewFields) {
  FillPeople(6);
  auto server = static_cast<TnxServerDatabase*>(db_);
  auto target = PeopleDictionary();
  TnxAbstractTaskInfo* task = nullptr;
  // Both sides of a mapping are checked: first the name on the right is unknown, then the one on
  // the left. Each is refused before a task exists.
  EXPECT_EQ(server->TableRestructureMapped("people", *target, {"Name=Nope"}, task),
            nxe_InvalidFieldName);
  EXPECT_EQ(server->TableRestructureMapped("people", *target, {"Nope=Name"}, task),
            nxe_InvalidFieldName);
  EXPECT_EQ(Tables(), std::vector<std::string>{"people"});
  // Id not carried: ids come from the new table's auto-increment engine.
  ASSERT_EQ(server->TableRestructureMapped("people", *target, {"Name=Name", "Code=Code"}, task), 0);
  EXPECT_EQ(Finish(task), 0);
  delete task;
  TnxAbstractCursor* c = OpenCursor(db_);
  // FillPeople(6) keeps i = 1 and i = 5.
  EXPECT_EQ(Names(c), (std::vector<std::string>{"n1", "n5"}));
  std::vector<uint8_t> record(c->RecordLength());
  c->SetToBegin();
  ASSERT_EQ(c->RecordGetNext(nxltNoLock, record.data()), 0);
  // "n1" was the second record inserted into the old table, so an id of 1 shows that the numbering
  // started afresh.
  EXPECT_EQ(U32Of(c->GetDictionary(), record.data(), kId), 1u);
  // The memo was not in the mapping, so the new field is null although the old record had a memo.
  EXPECT_TRUE(c->GetDictionary().IsNull(record.data(), kMemo));
  delete c;
}

}  // namespace
}  // namespace tessera::server_test
