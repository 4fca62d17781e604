// TDataSet: the generic, cursor-like data set of the platform, on which data-aware controls,
// the report generator and the table components of the client layer are built.
//
// A data set is a sequence of records with one current record, held in the active record
// buffer. It is in one of the states below; it moves through them by Open/Close, Edit/Insert/
// Append, Post/Cancel and, briefly, while calculated fields are computed (dsCalcFields) or a
// record is filtered (dsFilter):
//
//   dsInactive --Open--> dsBrowse --Edit--> dsEdit   --Post/Cancel--> dsBrowse
//                        dsBrowse --Insert/Append--> dsInsert --Post/Cancel--> dsBrowse
//                        dsBrowse --(descendant's SetKey)--> dsSetKey
//   any state --Close--> dsInactive (a pending edit or insert is cancelled)
//
// Navigation (First/Next/Prior/Last/MoveBy/GotoBookmark) from dsEdit or dsInsert first posts the
// pending change when a field was modified, else cancels it. Eof answers true after a Next or
// MoveBy that found no further record, after Last, and on an empty set; Bof likewise at the
// start, after First and on an empty set. A successful move clears both before setting the one
// that applies. MoveBy does nothing (no events) when it would move forward at Eof or backward at
// Bof; otherwise BeforeScroll and AfterScroll enclose it.
//
// Calculated fields (FieldKind fkCalculated) hold their values in the base, per record buffer:
// OnCalcFields runs, in state dsCalcFields, whenever a record is fetched (only when the set has
// calculated fields) and, with AutoCalcFields, after each data-field change in edit or insert
// state. Only calculated fields may be written then.
//
// Concrete data sets implement the protected virtual interface (the "cursor" operations): open
// and close the cursor, allocate record buffers, fetch the record next to / before / at the
// cursor into a buffer, position the cursor at a buffer's record or a bookmark, insert, modify
// and delete the record of the active buffer, read and write field data in the active buffer,
// and create BLOB streams. The base keeps the states, the events, the fields and the data links.
//
// Record buffers: the base holds three (active, scratch for fetching, and the one saved while
// inserting); the descendant allocates them (AllocRecordBuffer) and fills them. Cursor model:
// after a successful GetRecord the cursor is on the fetched record; after a failed gmNext it is
// past the end, after a failed gmPrior before the start. The base keeps track of whether the
// cursor is still on the active record and calls InternalSetToRecord(active) before fetching
// relative to it when it is not.
//
// Events fire in the platform's order, e.g. Post: BeforePost, (required check, InternalPost),
// AfterPost; Insert: BeforeInsert, BeforeScroll, OnNewRecord, AfterInsert, AfterScroll. An
// exception from a Before... event aborts the operation with nothing changed.
//
// Not thread-safe: a data set, its fields and its data sources are used on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/db_error.h"
#include "platform/data/field.h"
#include "platform/data/stream.h"

namespace platform {

class TDataSource;

enum class TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter
};
// The enumerator's name ("dsBrowse" ...).
std::string_view DataSetStateName(TDataSetState state);

// What a data set tells its data sources and links.
enum class TDataEvent {
  deFieldChange,      // info: the field whose value changed
  deRecordChange,     // the current record's values changed as a whole (info: field or null)
  deDataSetChange,    // the set changed: reread everything
  deDataSetScroll,    // the current record moved
  deLayoutChange,     // fields were added, removed or changed
  deUpdateRecord,     // controls must write their pending edits into the fields (before post)
  deUpdateState,      // the state changed
  deCheckBrowseMode,  // a change of record or state is about to happen
};

// Fetch modes and results of GetRecord.
enum class TGetMode { gmCurrent, gmNext, gmPrior };
enum class TGetResult { grOK, grBOF, grEOF, grError };
// Where a record buffer's record stands.
enum class TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
// How a BLOB stream is opened.
enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// A bookmark: the descendant's bytes identifying one record; empty = none. BookmarkStr is the
// same bytes as a string.
using TBookmark = std::string;
using TBookmarkStr = std::string;

// Opaque record buffer; the descendant derives its own and casts back in its overrides.
class TRecordBuffer {
 public:
  TRecordBuffer() = default;
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;
  virtual ~TRecordBuffer() = default;
};

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
// Answers whether the record in the filter buffer is accepted.
using TFilterRecordEvent = std::function<bool(TDataSet&)>;

class TDataSet {
 public:
  TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;
  // Requires: the descendant's destructor closed the set (virtual operations cannot run here).
  // Detaches the data sources (they see no data set); destroys the fields.
  virtual ~TDataSet();

  // --- identity --------------------------------------------------------------------------------
  // The component name (the report generator refers to a data set by it). Default: empty.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // --- open and close --------------------------------------------------------------------------
  // Opens the cursor: BeforeOpen; InternalOpen, InternalInitFieldDefs, fields made (from
  // FieldDefs when none were added) or bound, the first record read; browse state; AfterOpen;
  // AfterScroll when the set is not empty. A failure leaves the set closed (fields added before
  // stay) and raises. No effect when already open.
  void Open();
  // Cancels a pending edit or insert, then BeforeClose, InternalClose, AfterClose. No effect when
  // closed.
  void Close();
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  TDataSetState State() const { return state_; }

  // --- navigation ------------------------------------------------------------------------------
  // Requires (all): the set open, else "Cannot perform this operation on a closed dataset".
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves up to |distance| records; answers how many it moved (negative backwards).
  int MoveBy(int distance);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // Records in the set as the descendant counts them (-1 when it cannot tell). Requires: open.
  int RecordCount();
  // 1-based position of the current record, or -1 when the descendant has none.
  int RecNo();
  // Whether the open set has no record (a new record being inserted counts as one).
  bool IsEmpty() const { return Active() && !hasRecord_ && state_ != TDataSetState::dsInsert; }
  // Posts or cancels a pending change (CheckBrowseMode), then rereads the current record from the
  // cursor; when it is gone, the next (else the prior) record becomes current. Requires: open.
  void Refresh();

  // --- editing ---------------------------------------------------------------------------------
  // Edit the current record. On an empty set, Insert instead. No effect in edit or insert state.
  // Requires: open, CanModify ("Cannot modify a read-only dataset").
  void Edit();
  // A new record before the current one (Insert) or at the end (Append), fields null except the
  // descendant's defaults; then OnNewRecord. Requires: as Edit.
  void Insert();
  void Append();
  // Writes the pending edit or insert: controls store their pending values (deUpdateRecord),
  // BeforePost, required fields checked, InternalPost, browse state on the posted record,
  // AfterPost. Requires: edit or insert state ("DataSet not in editing mode"). A failure leaves
  // the set in its edit or insert state with the values kept.
  void Post();
  // Drops the pending edit or insert; no effect in browse state.
  void Cancel();
  // Deletes the current record (in insert state: cancels the insert). Requires: open, CanModify,
  // a current record ("Cannot perform this operation on an empty dataset").
  void Delete();
  // Whether a field was written since the last Edit/Insert.
  bool Modified() const { return modified_; }
  // Whether records may be changed. Default: the descendant's answer (true for TMemoryDataSet
  // unless its ReadOnly is set).
  virtual bool CanModify() const { return true; }
  // Asks the links to store pending edits into the fields. Requires: edit or insert state.
  void UpdateRecord();
  // Posts when modified, cancels otherwise; no effect in browse state.
  void CheckBrowseMode();

  // --- fields ----------------------------------------------------------------------------------
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  int FieldCount() const { return fields_.Count(); }
  // Throws: EDatabaseError "Field '%s' not found".
  TField* FieldByName(std::string_view name) const { return fields_.FieldByName(name); }
  TField* FindField(std::string_view name) const { return fields_.FindField(name); }
  // The column definitions (filled when the set opens, or by the user before).
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  const TFieldDefs& FieldDefs() const { return fieldDefs_; }
  // Whether the fields were made from FieldDefs at open (and are destroyed at close) rather than
  // added by the user beforehand (persistent fields).
  bool DefaultFields() const { return defaultFields_; }
  // Creates a BLOB stream on `field` of the current record. Requires: a BLOB field of this set
  // ("Field '%s' is not a BLOB field"); bmWrite/bmReadWrite need the field writable now (see
  // WriteFieldData). bmWrite starts with an empty content. The stream is valid until the record
  // is posted or cancelled or the current record changes. After writing through it, call
  // BlobModified(field) so that the record counts as modified and controls hear of the change
  // (TBlobField's own setters do). On an empty set in browse state, reading gives no bytes.
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);

  // --- bookmarks -------------------------------------------------------------------------------
  // The bookmark of the current record; empty when none is available (closed, empty, inserting).
  TBookmark GetBookmark();
  // Makes the bookmarked record current. Throws: "Record not found" when it no longer exists,
  // "Invalid bookmark" for an empty one.
  void GotoBookmark(const TBookmark& bookmark);
  // Releases a bookmark (empties it).
  void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
  // Whether `bookmark` names an existing record of this set.
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // -1, 0, 1 by the records' order; an empty bookmark sorts first; two empty ones are equal.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  TBookmarkStr Bookmark() { return GetBookmark(); }
  void SetBookmark(const TBookmarkStr& b) { GotoBookmark(b); }
  TBookmarkStr BookmarkStr() { return GetBookmark(); }
  void SetBookmarkStr(const TBookmarkStr& b) { GotoBookmark(b); }

  // --- controls --------------------------------------------------------------------------------
  // DisableControls stops notifications to data links (nesting: a count); EnableControls undoes
  // one DisableControls, and when the count returns to 0 the links are told once: the state if
  // it changed meanwhile, then a data-set change when the set is open.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }

  // --- filtering and calculation ---------------------------------------------------------------
  // When Filtered and OnFilterRecord is set, records it rejects are skipped. Changing either while
  // open refetches from the first record. Default: false.
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool v);
  // When set (default), calculated fields are recomputed after every field change in edit or
  // insert state, not only when a record is fetched.
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool v) { autoCalcFields_ = v; }

  // --- events ----------------------------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TFilterRecordEvent OnFilterRecord;

  // --- used by fields, data sources and links ---------------------------------------------------
  // Reads the native value of `field` in the buffer that the state selects (see ActiveBuffer);
  // calculated fields come from the base's own store. `buffer` may be null (null test only).
  // Answers false for null. Requires: open.
  bool ReadFieldData(const TField* field, void* buffer) {
    CheckActive();
    if (field->Calculated()) return ReadCalculatedData(field, buffer);
    // An empty set in browse state has no record to read from: every field is null.
    if (state_ == TDataSetState::dsBrowse && !hasRecord_) return false;
    if (ActiveBuffer() == nullptr) return false;
    return GetFieldData(field, buffer);
  }
  // As ReadFieldData for a reader that only looks at the native bytes: shows them in `*bytes`
  // (at most DataSize of them, valid until the set moves, changes or closes) without a copy.
  // kNotKept for calculated fields and where the descendant keeps no such bytes.
  // Requires: open.
  TFieldPeek PeekFieldData(const TField* field, std::string_view* bytes) {
    CheckActive();
    if (field->Calculated()) return TFieldPeek::kNotKept;
    if (state_ == TDataSetState::dsBrowse && !hasRecord_) return TFieldPeek::kNull;
    if (ActiveBuffer() == nullptr) return TFieldPeek::kNull;
    return PeekActiveFieldData(field, bytes);
  }
  // Validates and writes the native value (null buffer: null), then signals the change. Requires:
  // a writable state (edit, insert, set-key, calc for calculated fields, filter), the field not
  // read-only.
  void WriteFieldData(TField* field, const void* buffer);
  // Sends `event` to the data sources (unless controls are disabled) and reacts to it
  // (deFieldChange marks the record modified and recomputes calculated fields).
  void DataEvent(TDataEvent event, const void* info = nullptr);
  // Called by a BLOB stream that wrote, when it is closed: marks modified, signals the change.
  void BlobModified(TField* field);
  // Raises "Cannot perform this operation on a closed dataset" unless open.
  void CheckActive() const {
    if (!Active()) RaiseClosed();
  }
  // Raises "Cannot perform this operation on an open dataset" when open.
  void CheckInactive() const;

 protected:
  // --- the cursor interface for descendants ---------------------------------------------------
  // Opens the cursor (called by Open after BeforeOpen). Afterwards the base calls
  // InternalInitFieldDefs, makes or binds the fields, allocates the record buffers and calls
  // InternalFirst. A failure raises; the base then calls InternalClose if IsCursorOpen().
  virtual void InternalOpen() = 0;
  // Fills FieldDefs from the cursor's description (called right after InternalOpen). FieldDefs
  // that the user filled before Open may be kept.
  virtual void InternalInitFieldDefs() = 0;
  // Closes the cursor (called by Close after BeforeClose and the state change). The base then
  // frees the record buffers and destroys default fields.
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  // Positions the cursor before the first record / after the last.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  // A new buffer for one record; the base owns it.
  virtual std::unique_ptr<TRecordBuffer> AllocRecordBuffer() = 0;
  // Fetches the record at (gmCurrent), after (gmNext) or before (gmPrior) the cursor into
  // `buffer` and moves the cursor onto it. grBOF/grEOF when there is none; grError for a failure
  // when `doCheck` is false (with doCheck the descendant raises instead).
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) = 0;
  // Makes `buffer` a blank new record (all fields null, then the descendant's defaults).
  virtual void InternalInitRecord(TRecordBuffer& buffer) = 0;
  // Positions the cursor on the record held in `buffer` (by its bookmark).
  virtual void InternalSetToRecord(TRecordBuffer& buffer) = 0;
  // Positions the cursor on the bookmarked record. The base then fetches gmCurrent.
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  // The bookmark bytes held in a buffer, and its flag.
  virtual TBookmark GetBookmarkData(TRecordBuffer& buffer) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer& buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) = 0;
  // Called on Edit before the state changes (for instance: reread and lock the record into the
  // active buffer), and on Cancel of an edit (release the lock). Defaults: nothing.
  virtual void InternalEdit() {}
  virtual void InternalCancel() {}
  // Called on Insert/Append after the buffer is initialised. Default: nothing.
  virtual void InternalInsert() {}
  // Called when the pending values of an edit or insert are done with: after a successful
  // InternalPost, on Cancel (edit and insert), after InternalDelete and before InternalClose.
  // Descendants drop per-record helpers here (for instance cached BLOB contents). Default:
  // nothing.
  virtual void FreeFieldBuffers() {}
  // Writes the active buffer: insert (state dsInsert; the buffer's flag says bfInserted = before
  // the record that was current, bfEOF = at the end) or modify (dsEdit). Afterwards the cursor
  // must be on the written record.
  virtual void InternalPost() = 0;
  // Deletes the record under the cursor (the active record). Afterwards the cursor may be on the
  // next record or on the gap where the record was.
  virtual void InternalDelete() = 0;
  // Reads `field` from the active (state-selected) buffer into `buffer` (null: test only);
  // false for null. Data fields only.
  virtual bool GetFieldData(const TField* field, void* buffer) = 0;
  // The native bytes of a data field in the active buffer, as GetFieldData would copy them (see
  // PeekFieldData). Default: kNotKept.
  virtual TFieldPeek PeekActiveFieldData(const TField* /*field*/, std::string_view* /*bytes*/) {
    return TFieldPeek::kNotKept;
  }
  // Stores `buffer` (null: null) for a data field into the active buffer. Called after checks
  // and validation.
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  // A stream over the BLOB field's content in the active buffer. The base has checked field kind
  // and state.
  virtual std::unique_ptr<TStream> InternalCreateBlobStream(TField* field,
                                                            TBlobStreamMode mode) = 0;
  // Record count and position, when the descendant knows them. Defaults: -1.
  virtual int GetRecordCount() { return -1; }
  virtual int GetRecNo() { return -1; }
  // Raises when a field may not be written now. Default: "DataSet not in editing mode" unless the
  // state is edit, insert, set-key, filter, or calc for calculated fields; "Field '%s' cannot be
  // modified" for a read-only field or a data field during calculation.
  virtual void CheckFieldWritable(const TField* field);

  // --- helpers for descendants -----------------------------------------------------------------
  // The buffer reads and writes apply to: the calculation buffer during dsCalcFields / dsFilter,
  // else the active buffer. Null when no record buffer is available (closed).
  TRecordBuffer* ActiveBuffer() const {
    if ((state_ == TDataSetState::dsCalcFields || state_ == TDataSetState::dsFilter) &&
        calcSlot_ != nullptr) {
      return calcSlot_->buffer.get();
    }
    return active_.buffer.get();
  }
  // Whether the active buffer holds a record (false on an empty set).
  bool HasCurrentRecord() const { return hasRecord_; }
  // Changes the state and tells the links (for dsSetKey and other descendant states).
  void SetState(TDataSetState state);
  // Rereads the current record at the cursor (gmCurrent, then gmNext, then gmPrior; none: the set
  // is empty) and tells the links that the set changed.
  void Resync();
  // Marks that the cursor no longer stands on the active record.
  void CursorPosChanged() { cursorOnActive_ = false; }
  // Runs one of the event handlers above (nothing when it is empty); for descendants' own
  // operations that fire the platform's events (for instance emptying a table).
  void DoEvent(const TDataSetNotifyEvent& event);

 private:
  friend class TDataSource;

  struct Slot {
    std::unique_ptr<TRecordBuffer> buffer;
    // Values of calculated fields, by field index (native bytes), absent = null.
    std::vector<std::unique_ptr<std::string>> calc;
  };

  [[noreturn]] static void RaiseClosed();
  // ReadFieldData for a calculated field: the value kept in the slot the state selects.
  bool ReadCalculatedData(const TField* field, void* buffer) const;
  void BindFields();
  void ReleaseCursorResources();
  void MoveToEnd(bool last);
  TGetResult FetchRecord(Slot& slot, TGetMode mode);
  bool AcceptRecord(Slot& slot);
  void CalculateFields(Slot& slot);
  void EnsureCursorOnActive();
  // The scratch slot holds the record just fetched: make it the active one.
  void AdoptFetched();
  // No current record: Eof and Bof.
  void MarkEmpty();
  // Back in browse state after a cancel: reread the record that is current, or show none.
  void ReturnToCurrent();
  void CheckCanModify() const;
  void ClearBuffers();
  void BeginInsertOrAppend(bool append);
  void CheckRequiredFields();
  void NotifySources(TDataEvent event, const void* info);
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  int CalcIndex(const TField* field) const;

  std::string name_;
  TDataSetState state_ = TDataSetState::dsInactive;
  TFields fields_;
  TFieldDefs fieldDefs_;
  bool defaultFields_ = false;
  Slot active_;
  Slot scratch_;
  Slot saved_;  // the record that was current while inserting
  bool savedHadRecord_ = false;
  Slot* calcSlot_ = nullptr;    // slot read during dsCalcFields / dsFilter
  bool hasCalcFields_ = false;  // whether a bound field is calculated (set at open)
  TDataSetState stateBeforeCalc_ = TDataSetState::dsInactive;
  bool hasRecord_ = false;
  bool cursorOnActive_ = false;
  bool eof_ = true;
  bool bof_ = true;
  bool modified_ = false;
  bool filtered_ = false;
  bool autoCalcFields_ = true;
  int disableCount_ = 0;
  TDataSetState disableState_ = TDataSetState::dsInactive;
  std::vector<TDataSource*> dataSources_;
};

}  // namespace platform
