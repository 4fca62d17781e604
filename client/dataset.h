// The data sets of the client layer: TnxDataset (the platform's TDataSet on one server cursor),
// TnxIndexDataSet (index selection and index definitions) and TnxTable (a data set on one
// table by name). Every data-set request becomes server cursor operations; every non-zero
// result becomes an EnxDatabaseError naming the data set ("Tessera: nxDati: ... [$hex/dec]").
//
// Requests and the server operations they cost:
//   open                 (the cursor component is activated: database, session, engine start)
//                        database CursorOpen (table, dictionary, time-out, share 0/1, open 0/2);
//                        SwitchToIndex when an index other than the default is asked; SetToBegin
//   current/next/prior   RecordGet / RecordGetNext / RecordGetPrior (no lock), then GetBookmark
//   first, last          SetToBegin, SetToEnd
//   edit                 RecordGet with a record lock (no lock with dsoOptimisticLocks)
//   cancel an edit       RecordRelLock(false)
//   post an edit/insert  RecordModify (release lock) / RecordInsert; with cached BLOBs pending,
//                        inside a transaction that also writes the BLOBs first (below)
//   delete               RecordDelete (cursor-position answers 0x22xx ignored)
//   EmptyTable           DeleteRecords, SetToBegin
//   record count         GetRecordCount
//   bookmarks            SetToBookmark
//   BLOB read / write    BlobGetLength, BlobRead / BlobCreate, BlobWrite, BlobTruncate, in
//                        pieces of at most 524,288 bytes (client/blob_stream.h)
//   close                the server cursor is freed; the cursor component is deactivated
//
// Record buffer (one per platform slot; TnxRecordBuffer): the engine record (the dictionary's
// RecordLength bytes, layout storage/dict/record_layout.h), the bookmark (the cursor's BookmarkSize
// bytes for the index in use) and the platform's bookmark flag. Calculated fields keep their
// values in the platform base. New buffers: all bytes zero, every field null, then the
// dictionary's defaults.
//
// Posting with cached BLOBs (the default options): memo and BLOB edits are kept in memory
// (TnxBlobCache) until post; post then opens a transaction (with dsoNoNestedTransForCachedBlobs
// only when none runs), writes each modified cache to the server, writes the record and commits.
// On any failure the BLOB references in the record buffer are restored, the transaction this
// post opened is rolled back, the error passes and the data set stays in edit or insert state.
// A fail-safe database journals that commit, so a crash in the middle leaves the old record and
// memo. Cancel writes nothing to the server.
//
// Read-only fall-back (TnxTable): when the server answers a read-write open with 10501 or 10763,
// the table sets its ReadOnly and opens read-only; when it was already read-only the answer is
// raised.
//
// Server-side filters from the Filter text, key search and ranges (TnxIndexDataSet) serve the
// tools. Left out (not used by this system or its tools): block reads, batch append,
// master-detail links, cloning, implicit databases from an alias name.
//
// Thread-safety: a data set is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/data_access.h"
#include "client/field_mapping.h"
#include "platform/data/dataset.h"
#include "platform/data/filter_expression.h"

namespace tessera {

class TnxBlobCache;

// Options of a data set (bit = ordinal).
enum class TnxDataSetOption : uint32_t {
  dsoCacheBlobs = 0,
  dsoNoNestedTransForCachedBlobs = 1,
  dsoOptimisticLocks = 2,
};
using TnxDataSetOptions = uint32_t;
constexpr TnxDataSetOptions nxOption(TnxDataSetOption option) {
  return 1u << static_cast<uint32_t>(option);
}
inline constexpr TnxDataSetOptions kDefaultDataSetOptions =
    nxOption(TnxDataSetOption::dsoCacheBlobs) |
    nxOption(TnxDataSetOption::dsoNoNestedTransForCachedBlobs);

// Largest piece of a BLOB read or write sent to the server.
inline constexpr uint32_t kBlobPieceSize = 524288;

// Asked whether a scan that timed out on the server's filter should stop.
using TnxServerFilterTimeoutEvent = std::function<void(platform::TDataSet& sender, bool& cancel)>;

class TnxDataset : public platform::TDataSet, protected TnxCursorOwner {
 public:
  TnxDataset();
  // Closes (discarding a pending change) and frees the cursor component.
  ~TnxDataset() override;

  // ---- Settings ----
  // The database the data set opens on (borrowed). Requires the data set closed.
  // Default: none.
  TnxDatabase* Database() const { return cursor_->Database(); }
  void SetDatabase(TnxDatabase* database);
  // Time-out in ms; -1 means the database's, else the session's, else 10000. Default: -1.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t milliseconds);
  int32_t EffectiveTimeout() const;
  // Default: dsoCacheBlobs + dsoNoNestedTransForCachedBlobs. Setting dsoOptimisticLocks forces
  // dsoCacheBlobs on and dsoNoNestedTransForCachedBlobs off. Changing dsoCacheBlobs or
  // dsoOptimisticLocks in edit, insert or set-key state raises "DataSet in editing mode".
  TnxDataSetOptions Options() const { return options_; }
  void SetOptions(TnxDataSetOptions options);
  bool HasOption(TnxDataSetOption o) const { return (options_ & nxOption(o)) != 0; }
  // Whether the data set is opened when its owner finishes loading. Follow every open and
  // close. Default: false.
  bool ActiveRuntime() const { return activeRuntime_; }
  void SetActiveRuntime(bool active) { activeRuntime_ = active; }
  bool ActiveDesigntime() const { return activeDesigntime_; }
  void SetActiveDesigntime(bool active) { activeDesigntime_ = active; }
  // The server-side filter: a filter text (the syntax of platform/data/filter_expression.h over
  // the data set's field names) that the server evaluates on every record, so that rejected
  // records never travel. It takes part while Filtered() is set (changing Filtered while open
  // refetches from the first record and switches the server filter with it); a client-side
  // OnFilterRecord applies as well. Setting it while open replaces the server filter and goes
  // to the first record. Errors: the parser's EDatabaseError ("Filter: unknown field ..."),
  // raised at open or when set while open. Default: empty (no server filter).
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text);
  // String comparisons of the filter ignore case; a trailing "*" is not a partial comparison.
  // Default: false, false.
  bool FilterCaseInsensitive() const { return filterOptions_.caseInsensitive; }
  void SetFilterCaseInsensitive(bool v);
  bool FilterNoPartialCompare() const { return filterOptions_.noPartialCompare; }
  void SetFilterNoPartialCompare(bool v);
  // Server filter time-out in ms. Default: 500.
  int32_t FilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(int32_t milliseconds) { filterTimeout_ = milliseconds; }
  TnxServerFilterTimeoutEvent OnServerFilterTimeout;

  // ---- State ----
  // The hidden cursor component (owned).
  TnxCursor& CursorComponent() const { return *cursor_; }
  // The server cursor while open, else null.
  TnxAbstractCursor* ServerCursor() const { return serverCursor_; }
  // The table's dictionary (the server table's own, read-only). Requires: open.
  const TnxDataDictionary& Dictionary() const { return *dictionary_; }
  // Whether records can be changed now.
  bool CanModify() const override;
  // This data set's name in messages ("<unnamed TnxTable instance>" without a name).
  std::string Identity() const;

  // ---- Used by the BLOB streams ----
  // The engine record of the buffer reads and writes apply to; null when none.
  uint8_t* ActiveRecord() const;
  const TnxFieldMapTable& FieldMap() const { return fieldMap_; }
  // Raises EnxDatabaseError for a non-zero code, naming this data set.
  void Check(int32_t code, const TnxAbstractServerObject* source = nullptr) const;
  [[noreturn]] void RaiseText(std::string_view text) const;
  // Whether the data set is in a state in which fields are written (edit, insert, set-key).
  bool Editing() const;
  // Marks that a cached BLOB was written.
  void NoteCachedBlobWrite() { pendingCachedBlobs_ = true; }

  // Test hook: runs during a post with cached BLOBs after the BLOBs were written and before the
  // record is (inside the post's transaction). Default: none.
  std::function<void()> testOnlyBeforeRecordWrite;

 protected:
  // Opens the server cursor into `cursor`. Raises on failure.
  virtual void OpenServerCursor(TnxAbstractCursor*& cursor) = 0;
  // Called after the cursor opened and before the fields are built (index selection).
  virtual void CursorOpened() {}
  // After the server cursor switched to another index while open: rereads the current record.
  void IndexSwitched();

  // TnxCursorOwner
  void CursorStopping() override;
  void TimeoutChanged() override { SetTimeout(timeout_); }
  std::string OwnerIdentity() const override { return Identity(); }

  // platform::TDataSet
  void InternalOpen() override;
  void InternalInitFieldDefs() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return serverCursor_ != nullptr; }
  void InternalFirst() override;
  void InternalLast() override;
  std::unique_ptr<platform::TRecordBuffer> AllocRecordBuffer() override;
  platform::TGetResult GetRecord(platform::TRecordBuffer& buffer, platform::TGetMode mode,
                                 bool doCheck) override;
  void InternalInitRecord(platform::TRecordBuffer& buffer) override;
  void InternalSetToRecord(platform::TRecordBuffer& buffer) override;
  void InternalGotoBookmark(const platform::TBookmark& bookmark) override;
  platform::TBookmark GetBookmarkData(platform::TRecordBuffer& buffer) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer& buffer) override;
  void SetBookmarkFlag(platform::TRecordBuffer& buffer, platform::TBookmarkFlag flag) override;
  void InternalEdit() override;
  void InternalCancel() override;
  void FreeFieldBuffers() override;
  void InternalPost() override;
  void InternalDelete() override;
  bool GetFieldData(const platform::TField* field, void* buffer) override;
  void SetFieldData(platform::TField* field, const void* buffer) override;
  std::unique_ptr<platform::TStream> InternalCreateBlobStream(
      platform::TField* field, platform::TBlobStreamMode mode) override;
  int GetRecordCount() override;
  int GetRecNo() override { return -1; }
  void CheckFieldWritable(const platform::TField* field) override;

  // The class name used in messages.
  virtual std::string ClassNameForMessages() const { return "TnxDataset"; }
  // Whether the data set itself refuses changes (TnxTable: its ReadOnly).
  virtual bool DataSetReadOnly() const { return false; }
  // Whether the dictionary has a record-revision field.
  bool RecRevPresent() const { return recRevField_ >= 0; }

 private:
  friend class TnxCachedBlobStream;
  // The cache of BLOB field `fieldNo` (created on first use: loaded with the BLOB, or empty
  // when `empty`).
  std::shared_ptr<TnxBlobCache> CacheFor(int fieldNo, bool empty);
  void WriteRecord();
  void PostWithCachedBlobs();
  // Installs the filter text on the server cursor (replacing an earlier one).
  void InstallServerFilter();
  // Activates or deactivates the installed server filter to follow Filtered().
  void SyncServerFilter();

  std::unique_ptr<TnxCursor> cursor_;
  TnxAbstractCursor* serverCursor_ = nullptr;
  const TnxDataDictionary* dictionary_ = nullptr;
  TnxFieldMapTable fieldMap_;
  uint32_t bookmarkSize_ = 0;
  int32_t recRevField_ = -1;
  int32_t timeout_ = -1;
  TnxDataSetOptions options_ = kDefaultDataSetOptions;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  int32_t filterTimeout_ = 500;
  std::string filterText_;
  platform::TFilterParseOptions filterOptions_;
  TnxFilterHandle serverFilter_ = nullptr;
  bool serverFilterActive_ = false;
  bool closingFromCursor_ = false;
  // BLOB caches of the pending edit, by field number.
  std::map<int, std::shared_ptr<TnxBlobCache>> caches_;
  bool pendingCachedBlobs_ = false;
};

// One index as the data set lists it.
enum class TnxIndexOption : uint32_t {
  ixPrimary = 0,
  ixUnique = 1,
  ixDescending = 2,
  ixCaseInsensitive = 3
};
struct TnxIndexDef {
  std::string Name;
  // Key field names joined by ";" (empty for a reference index).
  std::string Fields;
  std::string CaseInsFields;
  std::string DescFields;
  uint32_t Options = 0;  // bits of TnxIndexOption
  bool Has(TnxIndexOption o) const { return (Options & (1u << static_cast<uint32_t>(o))) != 0; }
};

class TnxIndexDataSet : public TnxDataset {
 public:
  // The index by name; switching while open (SwitchToIndex, keeping the position). Setting one
  // clears the other. Default: empty (the dictionary's default index).
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& name);
  // The index whose key fields are these (";"-separated).
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);
  // The index definitions of the dictionary (rebuilt at every open; for a closed data set the
  // dictionary is fetched with TableGetDictionary, starting the chain for that call).
  const std::vector<TnxIndexDef>& IndexDefs();
  // The name of the index in use; empty without one. Requires: open.
  const std::string& CurrentIndexName() const { return currentIndex_; }

  // ---- Key search and ranges on the index in use ----
  // `values` are key values in key-field order (fewer values than key fields compare only that
  // many fields; strings Windows-1252, dates as TDateTime). Requires: open, browse state (a
  // pending change is posted or cancelled first), an index with key fields (else 10764).
  // Errors: values the key fields cannot hold ("Value of field '%s' is out of range" ...).
  // Makes the first record whose key equals `values` current; false (the current record stays)
  // when there is none.
  bool FindKey(const std::vector<platform::Variant>& values);
  // Makes the first record whose key is not below `values` current; the last record when none.
  void FindNearest(const std::vector<platform::Variant>& values);
  // Limits the data set to the records whose keys lie from `start` to `end` (both inclusive;
  // an empty list leaves that side open) and goes to the first of them.
  void SetRange(const std::vector<platform::Variant>& start,
                const std::vector<platform::Variant>& end);
  // Lifts the range and goes to the first record.
  void CancelRange();

 protected:
  void CursorOpened() override;
  // Fetches the dictionary while the data set is closed (TnxTable: TableGetDictionary).
  virtual void FetchDictionary(TnxDataDictionary& dictionary) = 0;
  static std::vector<TnxIndexDef> BuildIndexDefs(const TnxDataDictionary& dictionary);

 private:
  // The index number of the requested index (-1 without index). Raises 9997 for an unknown one.
  int32_t ResolveIndex(const TnxDataDictionary& dictionary) const;
  void SwitchIndex();
  // A record buffer holding `values` in the key fields of the index in use.
  std::vector<uint8_t> KeyRecord(const std::vector<platform::Variant>& values);
  // Positions with SetToKey; false for 8710 (no match).
  bool SeekKey(TnxIndexSearchMode mode, const std::vector<platform::Variant>& values);

  std::string indexName_;
  std::string indexFieldNames_;
  std::string currentIndex_;
  std::vector<TnxIndexDef> indexDefs_;
};

class TnxTable : public TnxIndexDataSet {
 public:
  TnxTable() = default;
  ~TnxTable() override;

  // Requires closed unless equal ignoring case. Default: empty.
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  // Open read-only. Requires closed. Default: false. Set by the read-only fall-back.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  // Share mode: exclusive (0) or shared (1). Requires closed. Default: false.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);
  // Whether field and index definitions are kept with the owner. Default: false.
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool store) { storeDefs_ = store; }
  // Whether the last open fell back to read-only.
  bool FellBackToReadOnly() const { return fellBack_; }

  // Cancels a pending insert (or set-key state), posts a pending edit, then deletes every
  // record on the server and leaves the table positioned at its (empty) beginning: before-
  // scroll, delete, position, reread, data-set change, after-scroll. Requires: open, CanModify.
  void EmptyTable();

 protected:
  void OpenServerCursor(TnxAbstractCursor*& cursor) override;
  void FetchDictionary(TnxDataDictionary& dictionary) override;
  std::string ClassNameForMessages() const override { return "TnxTable"; }
  bool DataSetReadOnly() const override { return readOnly_; }

 private:
  std::string tableName_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  bool storeDefs_ = false;
  bool fellBack_ = false;
};

}  // namespace tessera
