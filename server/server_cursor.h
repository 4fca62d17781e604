// TnxServerCursor: the server's cursor on one open table.
//
// Position (the index path): a state byte (0 none, 1 beginning, 2 between records before the
// current key, 3 between records after the current key, 4 on a record, 5 end), the
// record-deleted flag, the record reference and, with an index, the current key (and the
// index engine's path standing on that entry). With an index, stepping from state 2 returns
// the current entry itself when it still exists; from state 3 stepping back does. Without an
// index the order is the record engine's storage order.
//
// Read claim: every reading operation claims the table for reading in the database's
// transaction; outside a transaction a cursor that is not exclusive reads inside the table's
// portal, so that it never sees a commit half applied.
//
// Write envelope (inserts, modifies, deletes, batch inserts, auto-increment, BLOB and stream
// writers): the cursor's write error (10763 read-only, 12040 old table level); the
// transaction's state (a snapshot writes only temporary tables, 10763; failed transactions
// answer their code); the content lock for writes that lock no record (10245); an implicit
// level when needed; the write claim; the work; commit or roll back the implicit level.
// Inside a user transaction the implicit level of a write that makes every refusal before its
// first change (WriteUndo::RefusesFirst) is a claim level only: a refusal has nothing of the
// storage to undo, and the write copies no block once more for a level of its own (an insert
// draws its auto-increment value after every check, so a refused one draws none). When such
// a write fails after its first change (an engine failure: the storage level is then marked
// corrupt), the change cannot be undone alone: the level it was made in is marked failed
// (15443 until that level is rolled back) and keeps the claims the write made. Snapshot
// transactions (they write only temporary tables) keep nested levels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/server_objects.h"

namespace tessera {

class TnxServerGetRecCountTaskInfo;

class TnxServerCursor : public TnxAbstractCursor {
 public:
  enum PositionState : uint8_t {
    psNone = 0,
    psBeginning = 1,
    psBeforeKey = 2,
    psAfterKey = 3,
    psOnRecord = 4,
    psEnd = 5,
  };

  // Links into the table and the database; starts on index 0 (or none) at the beginning.
  TnxServerCursor(TnxServerDatabase& database, TnxServerTable& table, uint8_t openMode,
                  uint8_t shareMode, int32_t timeout);
  // Releases locks and claims, unlinks; the table may close (engine options).
  ~TnxServerCursor() override;

  TnxBaseServerEngine& GetEngine() const override { return database_.Engine(); }
  TnxAbstractDatabase& Database() const override { return database_; }
  TnxServerDatabase& ServerDatabase() const { return database_; }
  TnxServerTable& Table() const { return table_; }
  uint32_t Identity() const { return identity_; }
  TnxServerTableClaim*& ClaimSlot() { return claim_; }

  // ---- TnxAbstractCursor ----
  const TnxDataDictionary& GetDictionary() const override { return table_.Dictionary(); }
  void UseNestedTransactions() override { nestedWrites_ = true; }
  int32_t SetToBegin() override;
  int32_t SetToEnd() override;
  int32_t SetToCursor(TnxAbstractCursor* source) override;
  int32_t SetToMatch(TnxBaseRecordMatcher& matcher) override;
  int32_t GetBookmark(uint8_t* bookmark, uint32_t size) override;
  int32_t CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, uint32_t size,
                           int32_t& comparison) override;
  int32_t SetToBookmark(const uint8_t* bookmark, uint32_t size) override;
  uint32_t BookmarkSize() const override { return 24 + KeyLength(); }
  int32_t RecordGet(int32_t lockType, uint8_t* record) override;
  int32_t RecordGetNext(int32_t lockType, uint8_t* record) override;
  int32_t RecordGetPrior(int32_t lockType, uint8_t* record) override;
  int32_t RecordInsert(int32_t lockType, uint8_t* record) override;
  int32_t RecordModify(uint8_t* record, bool releaseLock) override;
  int32_t RecordDelete(const uint8_t* record) override;
  int32_t RecordIsLocked(int32_t lockType, int32_t& lockState) override;
  int32_t RecordRelLock(bool all) override;
  int32_t DeleteRecords() override;
  int32_t CopyRecords(TnxAbstractCursor* source, int32_t blobCopyMode, int32_t options,
                      int32_t count) override;
  int32_t AutoIncGet(uint32_t& value) override;
  int32_t AutoIncSet(uint32_t value) override;
  int32_t AddSimpleExpressionFilter(std::span<const uint8_t> expression,
                                    TnxFilterHandle& handle) override;
  int32_t AddCallbackFilter(void* userData, TnxFilterCallback callback,
                            TnxFilterHandle& handle) override;
  int32_t FilterAdd(std::unique_ptr<TnxBaseFilterEngine> filter, TnxFilterHandle& handle) override;
  int32_t SetFilterTimeout(int32_t milliseconds) override;
  int32_t FilterActivate(TnxFilterHandle handle) override;
  int32_t FilterDeactivate(TnxFilterHandle handle) override;
  int32_t FilterRemove(TnxFilterHandle handle) override;
  int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                        bool keepPosition) override;
  int32_t GetIndex(int32_t& indexNumber) override;
  int32_t SetToKey(TnxIndexSearchMode mode, int32_t fieldCount, int32_t partialLength,
                   const uint8_t* keyRecord) override;
  int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool first, int32_t direction,
                          uint8_t* record, const uint8_t* keyRecord) override;
  int32_t ResetRange() override;
  int32_t SetRange(const uint8_t* startKeyRecord, int32_t startFieldCount,
                   int32_t startPartialLength, bool startInclusive, const uint8_t* endKeyRecord,
                   int32_t endFieldCount, int32_t endPartialLength, bool endInclusive) override;
  int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& comparison,
                      const uint8_t* keyRecord1, const uint8_t* keyRecord2) override;
  int32_t RecordGetBatch(int32_t byteLimit, int32_t options, int32_t recordLimit,
                         TnxMemoryStream& stream) override;
  int32_t RecordInsertBatch(TnxMemoryStream& stream) override;
  int32_t BlobCreate(uint64_t& blobNumber) override;
  int32_t BlobCreateFile(const std::string& fileName, uint64_t& blobNumber) override;
  int32_t BlobDelete(uint64_t blobNumber) override;
  int32_t BlobFree(uint64_t blobNumber) override;
  int32_t BlobRead(uint64_t blobNumber, uint32_t offset, uint32_t length, uint32_t& bytesRead,
                   uint8_t* buffer) override;
  int32_t BlobWrite(uint64_t blobNumber, uint32_t offset, uint32_t length,
                    const uint8_t* buffer) override;
  int32_t BlobTruncate(uint64_t blobNumber, uint32_t newLength) override;
  int32_t BlobGetLength(uint64_t blobNumber, uint32_t& length) override;
  int32_t StreamGetList(std::vector<std::string>& names) override;
  int32_t StreamRead(const std::string& name, TnxMemoryStream& stream) override;
  int32_t StreamWrite(const std::string& name, TnxMemoryStream& stream) override;
  int32_t StreamDelete(const std::string& name) override;
  int32_t TableLockIsHeld(int32_t kind, int32_t& lockState) override;
  int32_t TableLockAcquire(int32_t kind) override;
  int32_t TableLockRelease(int32_t kind, bool all) override;
  int32_t CursorClone(uint8_t openMode, TnxAbstractCursor*& cursor) override;
  int32_t GetRecordCount(uint32_t& count) override;
  int32_t GetRecordCountAsync(TnxAbstractTaskInfo*& task) override;
  int32_t GetRecordCountEx(int32_t mode, uint32_t& count) override;
  int32_t GetRecordCountTask(int32_t mode, TnxAbstractTaskInfo*& task) override;

  // Runs `work` with the storage transaction of one write level of this cursor (a new
  // transaction, or a nested level of the database's) after claiming the table for writing;
  // the level commits when `work` answers 0 and rolls back otherwise (also when it raises).
  // Used by the maintenance tasks to work on the table's engines directly.
  int32_t RunWriteLevel(const std::function<int32_t(TnxBaseTransaction&)>& work);

  // The scan of a record count task (server/tasks/server_tasks.h), on the worker's thread,
  // which holds the session's owner lock: takes the read claim, saves the position, detaches
  // the filter for modes below 3, marks the cursor as scanning, steps from the beginning to
  // the end without reading records (the filter reads those it judges) and puts position and
  // filter back. `progress` is called with the records seen after every `step` of them; its
  // false answer stops the scan with 13062. Answers 0 with `count`, or the error; the cursor's
  // error text (the client thread's) is not touched.
  int32_t ScanCount(int32_t mode, uint32_t step, const std::function<bool(uint32_t)>& progress,
                    uint32_t& count);
  // Called by the count task when its worker leaves the cursor.
  void ReleaseCountTask(TnxServerGetRecCountTaskInfo* task);

  // For tests: the position state and whether the current record was deleted.
  uint8_t testOnlyState() const { return state_; }
  bool testOnlyDeleted() const { return deleted_; }

 private:
  struct RangeSide {
    std::vector<uint8_t> key;
    int32_t fieldCount = 0;
    int32_t partialLength = 0;
    bool exclusive = false;
    bool active = false;
  };
  struct SavedPosition {
    uint8_t state = 0;
    bool deleted = false;
    uint64_t ref = 0;
    std::vector<uint8_t> key;
    std::unique_ptr<TnxBaseIndexPath> path;
    bool pathPending = false;
  };
  class ReadScope;
  class PadlockRead;
  class WriteScope;
  // How the implicit level of a write undoes it (see the file comment).
  enum class WriteUndo : uint8_t {
    OwnLevel,      // a level of its own: a new transaction, or a nested level of the user's
    RefusesFirst,  // in a user transaction (not a snapshot) a claim level; else as OwnLevel
  };

  uint32_t KeyLength() const;
  TnxBaseTransaction* StorageTransaction() const;
  TnxServerTransaction* ServerTransaction() const { return database_.Transaction(); }
  TnxBaseIndexEngine* IndexEngine() const;
  const TnxBaseKeyEngine* KeyEngine() const;
  bool FilterActive() const { return filter_ && filter_->IsActive(); }
  bool Accepts(const uint8_t* record) { return !FilterActive() || filter_->AcceptRecord(record); }
  // The position check: 0 on a record, else 8708 / 8705 / 8706 / 8709.
  int32_t CheckPosition() const;
  // Re-validates the index path; a vanished record leaves the position between records with
  // the deleted flag set.
  void Resync();
  // One step (no filter, no range-end check for storage order); false at the end.
  bool StepIndex(TnxBaseTransaction* transaction, TnxBaseIndexEngine& index, bool forward);
  int32_t StepRecord(bool forward, uint8_t* record, int32_t lockType);
  bool BeyondRangeEnd(const uint8_t* key, bool forward) const;
  // Whether the record lies in the active range (builds its key).
  bool InRange(const uint8_t* record, uint64_t ref) const;
  // Positions on (record, ref) in the active index, state 4.
  void PositionOn(const uint8_t* record, uint64_t ref);
  void SetStateFromPath();
  // Positions the index path on the current key when a bookmark left it to be positioned on
  // first use (reference-key index only: there the key is the reference).
  void EnsurePath();
  void BindIndex();
  SavedPosition SavePosition() const;
  void RestorePosition(const SavedPosition& saved);
  // SetToBookmark once the bookmark is checked (under the read claim and the engine padlock
  // when it looks anything up).
  int32_t DoSetToBookmark(const uint8_t* bookmark, uint32_t keyLength);
  void ReadCurrent(uint8_t* record);
  void BuildKey(const uint8_t* record, uint64_t ref, uint8_t* key, int32_t fieldCount = 0,
                int32_t partialLength = 0) const;
  // Index keys of a record.
  void InsertKeys(TnxBaseTransaction& transaction, const uint8_t* record, uint64_t ref);
  void DeleteKeys(TnxBaseTransaction& transaction, const uint8_t* record, uint64_t ref);
  void DeleteBlobs(TnxBaseTransaction& transaction, const uint8_t* record);
  // Checks the unique indexes for the keys of `record` before an insert changes anything.
  // Raises EnxServerException 9729 as the insert of the key would.
  void CheckUniqueKeys(TnxBaseTransaction& transaction, const uint8_t* record);
  // Runs the write envelope around `work` (in a level of its own).
  template <typename Work>
  int32_t WriteEnvelope(bool contentLock, bool positional, Work work);
  template <typename Work>
  int32_t WriteEnvelope(bool contentLock, bool positional, WriteUndo undo, Work work);
  int32_t WriteCheck() const;
  // The operation envelope: deadline, owner lock, guard.
  template <typename Work>
  int32_t Run(Work work);
  // Run with the deadline deferred (infra/sync/deadline.h): `work` settles it unless it stays
  // on a path that neither waits nor loops.
  template <typename Work>
  int32_t RunDeferred(Work work);
  // The envelope after the deadline: owner lock, guard.
  template <typename Work>
  int32_t Guarded(Work work);
  int32_t LockCurrent(bool noWait);
  void UnlockRecord(uint64_t ref, bool withTransaction);
  // `readRecord` false: with no active filter an index step does not read the record (the
  // buffer is then not filled).
  int32_t DoRecordGetNext(int32_t lockType, uint8_t* record, bool forward, bool readRecord = true);
  // The engine part of DoRecordGetNext (the caller has checked the edge and holds the engine
  // padlock): 0 on the next record of the range that the filter accepts (read into `buffer`
  // when `readRecord` or filtering), else 8706 / 8705 or a time-out of the filter.
  int32_t StepUnderPadlock(uint8_t* buffer, bool forward, bool readRecord);
  // StepUnderPadlock over the index without a filter, outside a transaction (the caller holds
  // the padlock as the read claim); the common step from a record still there takes no detour.
  int32_t StepOverIndex(uint8_t* buffer, bool forward);
  // Past the last (forward) or before the first record of the index path's range: the state
  // and the path at that edge, nothing pending.
  void SetPathToEdge(bool forward);
  // RecordGetNext (forward) and RecordGetPrior inside the envelope.
  int32_t ReadNextOrPrior(int32_t lockType, uint8_t* record, bool forward);
  int32_t DoInsert(TnxBaseTransaction& transaction, uint8_t* record, int32_t lockType,
                   bool applyDefaults);
  // The changing part of DoInsert, after every check: record, keys, position, the lock.
  int32_t DoInsertChanges(TnxBaseTransaction& transaction, uint8_t* record, int32_t lockType);
  int32_t DoDeleteCurrent(TnxBaseTransaction& transaction, bool inScan);
  int32_t DoCount(int32_t mode, uint32_t& count);
  // Whether GetRecordCountTask scans, and the first count (index entries or stored records).
  bool CountTaskScans(int32_t mode) const;
  uint32_t FirstCount(int32_t mode) const;
  // The scan of DoCount and ScanCount (the read claim taken by the caller).
  int32_t DoScanCount(int32_t mode, uint32_t step, const std::function<bool(uint32_t)>& progress,
                      uint32_t& count);
  void ClearRange();
  void InstallFilter(std::unique_ptr<TnxBaseFilterEngine> filter);

  TnxServerDatabase& database_;
  TnxServerTable& table_;
  uint32_t identity_;
  TnxServerTableClaim* claim_ = nullptr;
  uint32_t writeError_ = 0;
  bool nestedWrites_ = false;
  int32_t indexNumber_ = -1;
  std::unique_ptr<TnxBaseIndexPath> path_;
  bool pathPending_ = false;
  bool refKeyIndex_ = false;
  uint8_t state_ = psBeginning;
  bool deleted_ = false;
  uint64_t ref_ = 0;
  std::vector<uint8_t> key_;
  bool keyValid_ = false;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> searchKey_;
  RangeSide rangeStart_;
  RangeSide rangeEnd_;
  std::unique_ptr<TnxBaseFilterEngine> filter_;
  int32_t filterTimeout_ = 0;
  uint64_t filterDeadline_ = 0;
  int32_t scanNesting_ = 0;
  // The running count task (its worker sets it back to null when it leaves the cursor).
  std::atomic<TnxServerGetRecCountTaskInfo*> countTask_{nullptr};
};

}  // namespace tessera
