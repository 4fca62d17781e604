// Background tasks of the server: packing a table, restructuring it into a new dictionary
// through a field map, rebuilding an index, counting the records of a range or filter, and the
// task object a client polls and cancels.
//
// A task runs on a thread of its own (TnxServerTaskThread) with a private database on the
// caller's folder that shares the caller's session (and so its owner lock). The client polls
// GetStatus, which takes only the task's padlock, and may Cancel; freeing a running task
// cancels it and waits for the worker. The worker works through the private database's own
// operations, in a transaction committed every few thousand changed blocks, and at the end
// replaces the source table by the result (pack, restructure); a failure or a cancel rolls
// back what is not committed and deletes the new table, so the source stays as it was.
//
// Thread-safety: GetStatus, Cancel, Finished, ResultCode and ResultValue from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/sync/padlock.h"
#include "server/server_abstract.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {

class TnxServerCursor;
class TnxServerDatabase;
class TnxServerSession;

// The status record of a task, in the order GetStatus gives it.
struct TnxTaskStatus {
  uint32_t startTick = 0;  // tick count (ms) when the task was created
  uint32_t lastTick = 0;   // tick of the last progress report or of the cancel
  uint32_t total = 0;      // expected number of records
  uint32_t done = 0;       // records processed so far
  uint32_t committed = 0;  // records processed up to the last commit
  int32_t status = 0;      // the code the task ended with (13062 after a cancel)
  uint8_t percentage = 0;  // done x 100 / total
  uint8_t finished = 0;    // 1 once ended or cancelled
};

class TnxServerTaskInfo : public TnxAbstractTaskInfo {
 public:
  // `total`: the expected number of records. The start tick is taken now.
  explicit TnxServerTaskInfo(uint32_t total);
  // Cancels a running worker and waits (100 ms at a time) until it has ended.
  ~TnxServerTaskInfo() override;
  TnxServerTaskInfo(const TnxServerTaskInfo&) = delete;
  TnxServerTaskInfo& operator=(const TnxServerTaskInfo&) = delete;

  // Answers 0; `finished` as the status record's flag.
  int32_t GetStatus(bool& finished, TnxTaskStatus& status);
  // Sets cancelled, status 13062, the last tick and finished (nothing when already cancelled).
  // The worker stops at its next progress report.
  void Cancel() override;

  bool Finished() const override;
  int32_t ResultCode() const override;
  // The records done.
  int64_t ResultValue() const override;

  // Starts the worker thread and waits at most 2000 ms for it to begin (its initialisation
  // step done).
  void Start();
  // True while the worker runs (a cancelled task is finished at once but its worker still
  // rolls back and removes what it made; wait for this before ending the process).
  bool Running() const { return running_.load(); }

 protected:
  // Runs on the new thread before the task counts as started. An exception ends the task with
  // its code and Work is not called. Default: nothing.
  virtual void Initialise() {}
  // The work; returns the status. Exceptions are converted to their codes.
  virtual int32_t Work() = 0;
  // Ends a task that never runs a worker: done = committed = `done`, the status, finished.
  void MarkFinished(uint32_t done, int32_t status);
  // Stores done and committed; false ("stop") when the task was cancelled (nothing changes).
  bool Report(uint32_t done, uint32_t committed);
  bool Cancelled() const { return cancelled_.load(); }
  // Cancels a running worker and waits until it has ended (derived destructors call it first).
  void WaitForWorker();
  // Sets the expected total (before the worker starts).
  void SetTotal(uint32_t total) { status_.total = total; }
  // The last report of a worker whose expected total turned out different: total = done =
  // committed = `done`. False ("stop") when the task was cancelled.
  bool ReportFinal(uint32_t done);

 private:
  void Run();
  void SetPercentage();

  mutable TnxPadlock padlock_;
  TnxTaskStatus status_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
};

// A pack or a restructure: copies the records of the source table into a new table
// ("_PACK..." or "_REST...") that then replaces it. Created by TnxServerDatabase::TablePack /
// TableRestructure, which own nothing of it afterwards.
class TnxServerCopyTaskInfo : public TnxServerTaskInfo {
 public:
  enum class Kind { kPack, kRestructure };
  // Prepares the task: opens the private database, the source cursor (exclusive, read-only)
  // and creates and opens the target table. Errors (as codes): 10501 read-only database, 10253
  // another cursor has the table open, 10024 no such table, 10038 a field map naming an unknown
  // field, 10002 a pair of types that cannot be converted, the engine's. `fieldMap` entries are
  // "TARGET=SOURCE"; for a restructure an empty map copies nothing.
  static int32_t Create(TnxServerDatabase& database, Kind kind, const std::string& tableName,
                        const TnxDataDictionary* newDictionary,
                        const std::vector<std::string>& fieldMap,
                        std::unique_ptr<TnxServerCopyTaskInfo>& task);
  ~TnxServerCopyTaskInfo() override;

  // The target table's name.
  const std::string& TargetName() const { return targetName_; }

 protected:
  int32_t Work() override;

 private:
  struct Mapping {
    int32_t target = 0;
    int32_t source = 0;
  };
  TnxServerCopyTaskInfo(Kind kind, uint32_t total);
  int32_t CopyRecords();
  int32_t CopyBlob(uint64_t sourceBlob, uint64_t& targetBlob);
  int32_t ConvertRecord(const uint8_t* source, uint8_t* target);
  int32_t ReplaceTable(int32_t status);

  Kind kind_;
  std::string sourceName_;
  std::string targetName_;
  std::vector<Mapping> map_;
  std::vector<int32_t> defaulted_;         // target fields that match no source field
  TnxServerDatabase* database_ = nullptr;  // the private database (owned)
  TnxAbstractCursor* source_ = nullptr;    // owned by the private database
  TnxAbstractCursor* target_ = nullptr;
  uint64_t paceBytes_ = 0;
};

// An index rebuild: empties one index of a table and enters the key of every stored record,
// in one level of the private database's transaction (rolled back on a failure or a cancel,
// so the index stays as it was).
class TnxServerRebuildIndexTaskInfo : public TnxServerTaskInfo {
 public:
  // Opens the private database and the table exclusively for writing and resolves the index:
  // by name when `indexName` is not empty, else by number. Errors: 10501, 10253, 10024, 9997
  // for an index that does not exist, the engine's.
  static int32_t Create(TnxServerDatabase& database, const std::string& tableName,
                        const std::string& indexName, int32_t indexNumber,
                        std::unique_ptr<TnxServerRebuildIndexTaskInfo>& task);
  ~TnxServerRebuildIndexTaskInfo() override;
  int32_t IndexNumber() const { return index_; }

 protected:
  int32_t Work() override;

 private:
  explicit TnxServerRebuildIndexTaskInfo(uint32_t total) : TnxServerTaskInfo(total) {}
  int32_t index_ = 0;
  TnxServerDatabase* database_ = nullptr;  // owned
  TnxAbstractCursor* cursor_ = nullptr;    // owned by the private database
};

// A record count that has to scan (a range, or a filter the mode honours): counts on a thread
// of its own while the client polls. The worker holds the session's owner lock for its whole
// run, so every other operation of that session is refused with 8455 until it ends; it clears
// its thread's deadline, saves the cursor's position (and, for modes below 3, detaches the
// filter), steps to the end without reading records and puts both back. Progress reports come
// every max(1, total / 100) records seen; the final report sets total = done = committed = the
// count, so a progress bar ends at 100 %. Counts that need no scan are answered by a task
// created finished (NewFinished).
//
// Ownership: the caller owns the task. The cursor knows its running count task (at most one)
// and, when it is freed first, cancels it and waits for the worker; the task then stays the
// caller's, finished with 13062.
class TnxServerGetRecCountTaskInfo : public TnxServerTaskInfo {
 public:
  // A scanning count of `cursor` in `mode`; `total` is the first count (index entries or
  // stored records). Start() runs it.
  TnxServerGetRecCountTaskInfo(TnxServerCursor& cursor, int32_t mode, uint32_t total);
  ~TnxServerGetRecCountTaskInfo() override;
  // A finished task: total = done = committed = `count`, status 0.
  static std::unique_ptr<TnxServerGetRecCountTaskInfo> NewFinished(uint32_t count);

  // Called by the cursor's destructor: cancels a running worker and waits until it has left
  // the cursor.
  void CursorFreed();
  int32_t Mode() const { return mode_; }

 protected:
  // Takes the session's owner lock for the worker thread (8455 when another thread holds it).
  void Initialise() override;
  int32_t Work() override;

 private:
  TnxServerGetRecCountTaskInfo() : TnxServerTaskInfo(0) {}
  TnxServerCursor* cursor_ = nullptr;
  int32_t mode_ = 0;
  bool ownerLocked_ = false;
};

// Converts one field value of a restructure. `source` points at the source field's bytes
// (not null) of type `sourceField`; writes the target field's Length() bytes to `target`.
// Answers 0, 10002 for a pair that cannot be converted or a value that does not fit, 15521
// for text that is no number. `thousandSeparator` and `decimalPoint` are the locale's.
int32_t nxConvertFieldValue(const TnxFieldDescriptor& sourceField, const uint8_t* source,
                            const TnxFieldDescriptor& targetField, uint8_t* target,
                            char thousandSeparator = '.', char decimalPoint = ',');
// Whether a field of type `source` may be converted into `target` at all (the BLOB targets
// included).
bool nxFieldConvertible(TnxFieldType source, TnxFieldType target);

}  // namespace tessera
