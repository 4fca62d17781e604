// Background maintenance tasks of the server: packing a table, restructuring it into a new
// dictionary through a field map, and the task object a client polls and cancels.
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

  // Starts the worker thread and waits at most 2000 ms for it to begin.
  void Start();
  // True while the worker runs (a cancelled task is finished at once but its worker still
  // rolls back and removes what it made; wait for this before ending the process).
  bool Running() const { return running_.load(); }

 protected:
  // The work; returns the status. Exceptions are converted to their codes.
  virtual int32_t Work() = 0;
  // Stores done and committed; false ("stop") when the task was cancelled (nothing changes).
  bool Report(uint32_t done, uint32_t committed);
  bool Cancelled() const { return cancelled_.load(); }
  // Cancels a running worker and waits until it has ended (derived destructors call it first).
  void WaitForWorker();
  // Sets the expected total (before the worker starts).
  void SetTotal(uint32_t total) { status_.total = total; }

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
