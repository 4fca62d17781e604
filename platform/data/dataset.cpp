/*
 * Keeps one current record over a cursor that descendants implement, and drives browsing, editing,
 * filtering, calculated fields and notifications around it. Navigation fetches into the scratch
 * slot and swaps it with the active one on success, so a failed fetch leaves the current record
 * readable. An insert parks the current record in the saved slot until Post or Cancel.
 * cursorOnActive_ records whether the descendant's cursor still stands on the active record; code
 * that moves the cursor elsewhere must clear it, and relative operations restore the position
 * first. State changes go through SetState, which tells the data sources, except for the brief
 * calculation and filter passes.
 */
#include "platform/data/dataset.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/data/data_source.h"

namespace platform {
namespace {

// dsSetKey is left out on purpose: CheckBrowseMode posts or cancels an edit state, but a set-key
// state is simply cancelled.
bool IsEditState(TDataSetState s) {
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert;
}

// Restores the state that a calculation or filter pass replaced, also when a handler raises.
class StateRestorer {
 public:
  // Writes the state directly instead of through SetState, so a pass during an edit neither clears
  // modified_ nor sends deUpdateState to the sources.
  StateRestorer(TDataSetState& state, TDataSetState temporary) : state_(state), saved_(state) {
    state_ = temporary;
  }
  ~StateRestorer() { state_ = saved_; }
  StateRestorer(const StateRestorer&) = delete;
  StateRestorer& operator=(const StateRestorer&) = delete;

 private:
  TDataSetState& state_;
  TDataSetState saved_;
};

}  // namespace

std::string_view DataSetStateName(TDataSetState state) {
  switch (state) {
    case TDataSetState::dsInactive:
      return "dsInactive";
    case TDataSetState::dsBrowse:
      return "dsBrowse";
    case TDataSetState::dsEdit:
      return "dsEdit";
    case TDataSetState::dsInsert:
      return "dsInsert";
    case TDataSetState::dsSetKey:
      return "dsSetKey";
    case TDataSetState::dsCalcFields:
      return "dsCalcFields";
    case TDataSetState::dsFilter:
      return "dsFilter";
  }
  // Reached only by a value outside the enumerators; the returned views refer to literals, so they
  // never expire.
  return "dsInactive";
}

TDataSet::TDataSet() : fields_(this) {}

TDataSet::~TDataSet() {
  // The list is copied and emptied first, so a source that calls back to remove itself cannot
  // disturb this loop.
  const std::vector<TDataSource*> sources = dataSources_;
  dataSources_.clear();
  for (TDataSource* s : sources) s->DataSetDestroyed();
}

void TDataSet::DoEvent(const TDataSetNotifyEvent& event) {
  // Calling an empty std::function would throw std::bad_function_call, so an unassigned event is
  // skipped.
  if (event) event(*this);
}

void TDataSet::RaiseClosed() { DatabaseError(TDbText::kDataSetClosed); }

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(TDbText::kDataSetReadOnly);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(TDbText::kDataSetOpen);
}

// --- open and close ----------------------------------------------------------------------------

void TDataSet::BindFields() {
  // Fields present before opening are persistent and only get bound; otherwise one is created per
  // definition. The flag is set before the first field is added, so a failure halfway still lets
  // ReleaseCursorResources destroy the ones already made.
  if (fields_.Count() == 0) {
    defaultFields_ = true;
    for (int i = 0; i < fieldDefs_.Count(); ++i) fields_.Add(fieldDefs_[i].CreateField());
  } else {
    defaultFields_ = false;
  }
  for (auto& f : fields_.fields_) {
    if (f->FieldKind() == TFieldKind::fkCalculated) {
      // A calculated field has no column, so it skips the lookup below and keeps number 0.
      f->fieldNo_ = 0;
      continue;
    }
    const TFieldDef* def = fieldDefs_.Find(f->FieldName());
    if (def == nullptr) DatabaseError(TDbText::kFieldNotFound, {f->FieldName()});
    // ftString and ftFixedChar may stand in for each other; any other difference between field and
    // column type raises.
    const bool stringLike = [](TFieldType a, TFieldType b) {
      auto isString = [](TFieldType t) {
        return t == TFieldType::ftString || t == TFieldType::ftFixedChar;
      };
      return isString(a) && isString(b);
    }(f->DataType(), def->DataType);
    if (f->DataType() != def->DataType && !stringLike) {
      DatabaseError(TDbText::kFieldTypeMismatch,
                    {f->FieldName(), FieldTypeName(f->DataType()), FieldTypeName(def->DataType)});
    }
    // Sized kinds take the size of their column.
    if (f->DataType() == TFieldType::ftString || f->DataType() == TFieldType::ftWideString ||
        f->DataType() == TFieldType::ftBytes) {
      // The column wins over a size set beforehand: a string field declared with 20 and bound to a
      // column of 50 becomes 50.
      f->size_ = def->Size;
    }
    f->fieldNo_ = def->FieldNo;
  }
  // The fields cannot be added, removed or rebound while the set is open.
  hasCalcFields_ = std::any_of(fields_.fields_.begin(), fields_.fields_.end(),
                               [](const auto& f) { return f->Calculated(); });
  // Each slot gets one calculated cell per field, data fields included, so that a field's index
  // addresses its cell directly. This relies on the field list staying fixed while the set is
  // open.
  const std::size_t n = static_cast<std::size_t>(fields_.Count());
  for (Slot* slot : {&active_, &scratch_, &saved_}) {
    slot->buffer = AllocRecordBuffer();
    slot->calc.clear();
    slot->calc.resize(n);
  }
}

// Shared by Close and by a failed Open, so it must cope with slots that were never allocated.
// Default fields are destroyed here, which ends the life of pointers to them; persistent fields
// survive and only lose their column number.
void TDataSet::ReleaseCursorResources() {
  for (Slot* slot : {&active_, &scratch_, &saved_}) {
    slot->buffer.reset();
    slot->calc.clear();
  }
  calcSlot_ = nullptr;
  hasCalcFields_ = false;
  MarkEmpty();
  modified_ = false;
  if (defaultFields_) {
    fields_.fields_.clear();
    defaultFields_ = false;
  } else {
    for (auto& f : fields_.fields_) f->fieldNo_ = 0;
  }
}

void TDataSet::Open() {
  if (Active()) return;
  DoEvent(BeforeOpen);
  try {
    // The order matters: definitions come from the open cursor, binding needs the definitions, and
    // fetching needs the buffers that BindFields allocates.
    InternalOpen();
    InternalInitFieldDefs();
    BindFields();
    InternalFirst();
    // Fetches straight into the active slot, as there is no earlier record to preserve. The state
    // is still dsInactive here, but OnCalcFields and OnFilterRecord run under their own states, so
    // Active() answers true and they can read fields.
    const TGetResult r = FetchRecord(active_, TGetMode::gmNext);
    hasRecord_ = r == TGetResult::grOK;
    cursorOnActive_ = hasRecord_;
    bof_ = true;
    eof_ = !hasRecord_;
  } catch (...) {
    try {
      if (IsCursorOpen()) InternalClose();
    } catch (...) {
      // The first failure is the one to report.
    }
    ReleaseCursorResources();
    throw;
  }
  // Sources hear of the open set only once its first record is in place. From here on an exception
  // from a handler leaves the set open.
  SetState(TDataSetState::dsBrowse);
  DoEvent(AfterOpen);
  if (hasRecord_) DoEvent(AfterScroll);
}

void TDataSet::Close() {
  if (!Active()) return;
  // Must precede the state change, because Cancel needs the edit state and a live cursor to return
  // to the current record.
  if (IsEditState(state_) || state_ == TDataSetState::dsSetKey) Cancel();
  DoEvent(BeforeClose);
  // Sources are told the set is inactive while the buffers and fields still exist, so they can let
  // go of them before these are released.
  SetState(TDataSetState::dsInactive);
  try {
    FreeFieldBuffers();
    InternalClose();
  } catch (...) {
    // The set is already inactive at this point, so the buffers go even when the descendant fails
    // to close; AfterClose is then not fired.
    ReleaseCursorResources();
    throw;
  }
  ReleaseCursorResources();
  DoEvent(AfterClose);
}

// --- fetching
// --------------------------------------------------------------------------------------

int TDataSet::CalcIndex(const TField* field) const { return fields_.IndexOf(field); }

// Clears the slot's cells and lets OnCalcFields fill them again, so a cell the handler does not
// write reads as null. calcSlot_ directs field reads and writes to this slot during the handler,
// which may be the scratch slot rather than the active one.
void TDataSet::CalculateFields(Slot& slot) {
  // Without calculated fields no cell is ever written: nothing to clear, nothing to compute.
  if (!hasCalcFields_) return;
  for (auto& v : slot.calc) v.reset();
  // The previous slot is put back rather than null, so a pass nested inside another one does not
  // cut off the outer pass.
  Slot* const savedSlot = calcSlot_;
  calcSlot_ = &slot;
  struct SlotReset {
    Slot*& target;
    Slot* value;
    ~SlotReset() { target = value; }
  } slotReset{calcSlot_, savedSlot};
  StateRestorer restore(state_, TDataSetState::dsCalcFields);
  DoEvent(OnCalcFields);
}

// Filtering needs both the flag and a handler; with either absent each record passes. The handler
// reads the candidate through calcSlot_, not the record that is still current.
bool TDataSet::AcceptRecord(Slot& slot) {
  if (!filtered_ || !OnFilterRecord) return true;
  Slot* const savedSlot = calcSlot_;
  calcSlot_ = &slot;
  struct SlotReset {
    Slot*& target;
    Slot* value;
    ~SlotReset() { target = value; }
  } slotReset{calcSlot_, savedSlot};
  StateRestorer restore(state_, TDataSetState::dsFilter);
  return OnFilterRecord(*this);
}

// Fetches until a record passes the filter or the cursor runs out. Each rejected record leaves the
// cursor on itself, so the next round continues from there. Calculation comes before the filter so
// that the handler can test calculated fields.
TGetResult TDataSet::FetchRecord(Slot& slot, TGetMode mode) {
  for (;;) {
    const TGetResult r = GetRecord(*slot.buffer, mode, true);
    if (r != TGetResult::grOK) return r;
    CalculateFields(slot);
    if (AcceptRecord(slot)) return TGetResult::grOK;
    // A rejected current record is simply not there; the caller looks next or before it.
    if (mode == TGetMode::gmCurrent) return TGetResult::grError;
  }
}

void TDataSet::AdoptFetched() {
  // Swapping moves buffer and calculated cells together without allocating; the old active buffer
  // is reused by the next fetch.
  std::swap(active_, scratch_);
  hasRecord_ = true;
  cursorOnActive_ = true;
}

void TDataSet::MarkEmpty() {
  hasRecord_ = false;
  cursorOnActive_ = false;
  eof_ = bof_ = true;
}

void TDataSet::ReturnToCurrent() {
  // Clearing the flag forces a real repositioning, as an insert or edit may have left the cursor
  // elsewhere.
  cursorOnActive_ = false;
  if (hasRecord_) {
    EnsureCursorOnActive();
    Resync();
  } else {
    MarkEmpty();
    DataEvent(TDataEvent::deDataSetChange);
  }
}

void TDataSet::EnsureCursorOnActive() {
  if (!cursorOnActive_ && hasRecord_) {
    InternalSetToRecord(*active_.buffer);
    cursorOnActive_ = true;
  }
}

// Tries the record at the cursor, then the ones after it, then the ones before it. If the last of
// three records was deleted and the cursor is on its gap, the first two attempts find nothing and
// gmPrior makes the second record current. Both end flags are cleared even when the record found
// is the first or last.
void TDataSet::Resync() {
  cursorOnActive_ = false;
  TGetResult r = FetchRecord(scratch_, TGetMode::gmCurrent);
  if (r != TGetResult::grOK) r = FetchRecord(scratch_, TGetMode::gmNext);
  if (r != TGetResult::grOK) r = FetchRecord(scratch_, TGetMode::gmPrior);
  if (r == TGetResult::grOK) {
    AdoptFetched();
    eof_ = bof_ = false;
  } else {
    MarkEmpty();
  }
  DataEvent(TDataEvent::deDataSetChange);
}

// --- navigation
// --------------------------------------------------------------------------------------

void TDataSet::MoveToEnd(bool last) {
  CheckActive();
  CheckBrowseMode();
  DoEvent(BeforeScroll);
  cursorOnActive_ = false;
  if (last) {
    // The cursor goes beyond the end, so the fetch runs backwards: after InternalLast, gmPrior
    // yields the last accepted record, and after InternalFirst, gmNext yields the first.
    InternalLast();
  } else {
    InternalFirst();
  }
  const TGetResult r = FetchRecord(scratch_, last ? TGetMode::gmPrior : TGetMode::gmNext);
  if (r == TGetResult::grOK) {
    AdoptFetched();
    // Only the end that was asked for is flagged. With a single record, First gives Bof without
    // Eof, so a loop running until Eof still visits it.
    bof_ = !last;
    eof_ = last;
  } else {
    MarkEmpty();
  }
  DataEvent(TDataEvent::deDataSetChange);
  DoEvent(AfterScroll);
}

void TDataSet::First() { MoveToEnd(false); }

void TDataSet::Last() { MoveToEnd(true); }

// Steps one record at a time, so records rejected by the filter do not count. With two records
// before the current one, MoveBy(-3) adopts both, fails on the third fetch, sets bof_ and returns
// -2.
int TDataSet::MoveBy(int distance) {
  CheckActive();
  CheckBrowseMode();
  if (distance == 0) return 0;
  const bool forward = distance > 0;
  // Tested after CheckBrowseMode, since posting or cancelling there resynchronises the set and can
  // change the flags.
  if ((forward && eof_) || (!forward && bof_)) return 0;
  DoEvent(BeforeScroll);
  bof_ = eof_ = false;
  int moved = 0;
  int left = forward ? distance : -distance;
  while (left > 0) {
    EnsureCursorOnActive();
    const TGetResult r = FetchRecord(scratch_, forward ? TGetMode::gmNext : TGetMode::gmPrior);
    if (r != TGetResult::grOK) {
      // The cursor is past the end (or before the start); the active record stays current.
      cursorOnActive_ = false;
      (forward ? eof_ : bof_) = true;
      break;
    }
    AdoptFetched();
    ++moved;
    --left;
  }
  const int result = forward ? moved : -moved;
  // Sources receive a pointer to the signed distance; it points at a local and is valid only
  // during the notification.
  DataEvent(TDataEvent::deDataSetScroll, &result);
  DoEvent(AfterScroll);
  return result;
}

int TDataSet::RecordCount() {
  CheckActive();
  return GetRecordCount();
}

int TDataSet::RecNo() {
  CheckActive();
  return GetRecNo();
}

void TDataSet::Refresh() {
  CheckActive();
  CheckBrowseMode();
  // Repositions by the record's own bookmark even if the cursor was believed to be there, then
  // rereads it.
  cursorOnActive_ = false;
  EnsureCursorOnActive();
  Resync();
}

// --- editing
// ----------------------------------------------------------------------------------------

void TDataSet::Edit() {
  CheckActive();
  if (IsEditState(state_)) return;
  if (!hasRecord_) {
    Insert();
    return;
  }
  // Edit states have already returned, so this only leaves dsSetKey.
  CheckBrowseMode();
  CheckCanModify();
  DoEvent(BeforeEdit);
  EnsureCursorOnActive();
  InternalEdit();
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange);
  DoEvent(AfterEdit);
}

void TDataSet::Insert() { BeginInsertOrAppend(false); }

void TDataSet::Append() { BeginInsertOrAppend(true); }

// Parks the current record in saved_, turns the active slot into a blank record and enters
// dsInsert. hasRecord_ keeps describing the parked record until Post resynchronises or Cancel
// swaps it back.
void TDataSet::BeginInsertOrAppend(bool append) {
  CheckActive();
  CheckBrowseMode();
  CheckCanModify();
  DoEvent(BeforeInsert);
  DoEvent(BeforeScroll);
  // The cursor stays on the record the new one goes before.
  EnsureCursorOnActive();
  if (append) {
    InternalLast();
    cursorOnActive_ = false;
  }
  std::swap(active_, saved_);
  savedHadRecord_ = hasRecord_;
  try {
    InternalInitRecord(*active_.buffer);
    for (auto& v : active_.calc) v.reset();
    SetBookmarkFlag(*active_.buffer, append ? TBookmarkFlag::bfEOF : TBookmarkFlag::bfInserted);
    InternalInsert();
  } catch (...) {
    // The state has not changed yet, so swapping the slots back is enough; the cursor is marked as
    // off the record because Append may have moved it.
    std::swap(active_, saved_);
    cursorOnActive_ = false;
    throw;
  }
  bof_ = false;
  eof_ = append;
  SetState(TDataSetState::dsInsert);
  try {
    CalculateFields(active_);
    DoEvent(OnNewRecord);
  } catch (...) {
    // Here dsInsert has already been announced, so undoing it also needs the state change and a
    // reread of the former record.
    std::swap(active_, saved_);
    hasRecord_ = savedHadRecord_;
    SetState(TDataSetState::dsBrowse);
    ReturnToCurrent();
    throw;
  }
  // Values set in OnNewRecord do not count as changes: navigating away from an otherwise untouched
  // new record cancels it instead of posting it.
  modified_ = false;
  DataEvent(TDataEvent::deDataSetChange);
  DoEvent(AfterInsert);
  DoEvent(AfterScroll);
}

void TDataSet::UpdateRecord() {
  if (!IsEditState(state_) && state_ != TDataSetState::dsSetKey) {
    DatabaseError(TDbText::kNotEditing);
  }
  DataEvent(TDataEvent::deUpdateRecord);
}

void TDataSet::CheckRequiredFields() {
  for (const auto& f : fields_.fields_) {
    // Read-only and auto-increment fields are exempt.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == TFieldKind::fkData &&
        f->DataType() != TFieldType::ftAutoInc && f->IsNull()) {
      DatabaseError(TDbText::kFieldRequired, {f->DisplayName()});
    }
  }
}

// The state leaves edit or insert only after InternalPost succeeds, so an exception from a check,
// BeforePost or the descendant keeps the pending values. Required fields are checked after
// BeforePost, which gives that handler a chance to fill them.
void TDataSet::Post() {
  CheckActive();
  if (!IsEditState(state_)) DatabaseError(TDbText::kNotEditing);
  UpdateRecord();
  DataEvent(TDataEvent::deCheckBrowseMode);
  DoEvent(BeforePost);
  CheckRequiredFields();
  InternalPost();
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  // Rereads the stored record through the filter; if the new values are rejected, a neighbouring
  // record becomes current instead.
  Resync();
  DoEvent(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ == TDataSetState::dsSetKey) {
    SetState(TDataSetState::dsBrowse);
    DataEvent(TDataEvent::deDataSetChange);
    return;
  }
  if (!IsEditState(state_)) return;
  DoEvent(BeforeCancel);
  if (state_ == TDataSetState::dsInsert) {
    // Bringing the parked record back discards the new one, which was never stored; InternalCancel
    // is meant for edits only.
    std::swap(active_, saved_);
    hasRecord_ = savedHadRecord_;
  } else {
    InternalCancel();
  }
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  ReturnToCurrent();
  DoEvent(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // The new record is not stored yet, so deleting it means dropping the insert.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (!hasRecord_) DatabaseError(TDbText::kDataSetEmpty);
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode);
  DoEvent(BeforeDelete);
  DoEvent(BeforeScroll);
  EnsureCursorOnActive();
  InternalDelete();
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  // The deleted record's buffer is still active until this call; Resync replaces it with a
  // neighbour or marks the set empty.
  Resync();
  DoEvent(AfterDelete);
  DoEvent(AfterScroll);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (IsEditState(state_)) {
    // Controls hand over their pending input first, as that may be what sets modified_ and so
    // decides between Post and Cancel.
    UpdateRecord();
    if (modified_) {
      Post();
    } else {
      Cancel();
    }
  } else if (state_ == TDataSetState::dsSetKey) {
    Cancel();
  }
}

void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  // Cleared before the sources are told, so a fresh edit starts unmodified; a call with the same
  // state changes nothing.
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState);
}

void TDataSet::SetFiltered(bool v) {
  if (filtered_ == v) return;
  if (Active()) {
    // A pending change is settled under the old filter setting before the switch; First then
    // refetches from the start under the new one.
    CheckBrowseMode();
    filtered_ = v;
    First();
  } else {
    filtered_ = v;
  }
}

// --- field data
// ------------------------------------------------------------------------------------

bool TDataSet::ReadCalculatedData(const TField* field, void* buffer) const {
  // During a pass the record in question may be in the scratch slot, so the cells must come from
  // there and not from the active slot.
  const Slot* slot = (state_ == TDataSetState::dsCalcFields || state_ == TDataSetState::dsFilter)
                         ? calcSlot_
                         : &active_;
  const int i = CalcIndex(field);
  if (slot == nullptr || i < 0 || static_cast<std::size_t>(i) >= slot->calc.size() ||
      !slot->calc[static_cast<std::size_t>(i)]) {
    return false;
  }
  const std::string& bytes = *slot->calc[static_cast<std::size_t>(i)];
  if (buffer != nullptr) {
    if (field->DataType() == TFieldType::ftWideString) {
      // Wide strings are kept as raw bytes, two per unit, so 6 stored bytes become 3 units. For
      // this type the caller's buffer is a std::u16string object; for others it must have room for
      // the stored bytes.
      std::u16string w(bytes.size() / 2, u'\0');
      std::memcpy(w.data(), bytes.data(), w.size() * 2);
      *static_cast<std::u16string*>(buffer) = std::move(w);
    } else {
      std::memcpy(buffer, bytes.data(), bytes.size());
    }
  }
  return true;
}

void TDataSet::CheckFieldWritable(const TField* field) {
  // The read-only flag protects stored records; search keys and filter values are exempt from it.
  const bool keyOrFilter = state_ == TDataSetState::dsSetKey || state_ == TDataSetState::dsFilter;
  if (field->ReadOnly() && !keyOrFilter) {
    DatabaseError(TDbText::kFieldReadOnly, {field->DisplayName()});
  }
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsSetKey:
    case TDataSetState::dsFilter:
      return;
    case TDataSetState::dsCalcFields:
      if (field->Calculated()) return;
      DatabaseError(TDbText::kFieldReadOnly, {field->DisplayName()});
    default:
      DatabaseError(TDbText::kNotEditing);
  }
}

void TDataSet::WriteFieldData(TField* field, const void* buffer) {
  CheckActive();
  CheckFieldWritable(field);
  if (ActiveBuffer() == nullptr) DatabaseError(TDbText::kNoActiveBuffer);
  // Validation runs before anything is stored, so a value it refuses by raising leaves the old one
  // in place.
  field->Validate(buffer);
  if (field->Calculated()) {
    Slot* slot = state_ == TDataSetState::dsCalcFields ? calcSlot_ : &active_;
    const int i = CalcIndex(field);
    if (slot == nullptr || i < 0) DatabaseError(TDbText::kNoActiveBuffer);
    auto& cell = slot->calc.at(static_cast<std::size_t>(i));
    if (buffer == nullptr) {
      cell.reset();
    } else if (field->DataType() == TFieldType::ftWideString) {
      const auto& w = *static_cast<const std::u16string*>(buffer);
      cell = std::make_unique<std::string>(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    } else {
      // Copies DataSize() bytes, so the caller must supply at least that many even for a shorter
      // value.
      cell = std::make_unique<std::string>(static_cast<const char*>(buffer),
                                           static_cast<std::size_t>(field->DataSize()));
    }
  } else {
    SetFieldData(field, buffer);
  }
  // Values written during a pass are not announced, so a handler filling five fields does not send
  // controls five changes in the middle of a fetch.
  if (state_ != TDataSetState::dsCalcFields && state_ != TDataSetState::dsFilter) {
    DataEvent(TDataEvent::deFieldChange, field);
  }
}

void TDataSet::BlobModified(TField* field) {
  if (state_ != TDataSetState::dsCalcFields && state_ != TDataSetState::dsFilter) {
    DataEvent(TDataEvent::deFieldChange, field);
  }
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  CheckActive();
  if (field == nullptr || field->DataSet() != this || !field->IsBlob()) {
    DatabaseError(TDbText::kNotBlobField, {field == nullptr ? "" : field->DisplayName()});
  }
  if (mode != TBlobStreamMode::bmRead) {
    CheckFieldWritable(field);
  } else if (state_ == TDataSetState::dsBrowse && !hasRecord_) {
    // An empty set has no record to open a stream on, so reading gets an empty stream instead of
    // an error.
    return std::make_unique<TMemoryStream>();
  }
  if (ActiveBuffer() == nullptr) DatabaseError(TDbText::kNoActiveBuffer);
  return InternalCreateBlobStream(field, mode);
}

// --- bookmarks
// ----------------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  // A record being inserted has no stored position to return to, so it yields an empty bookmark.
  if (!Active() || !hasRecord_ || state_ == TDataSetState::dsInsert) return {};
  return GetBookmarkData(*active_.buffer);
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  CheckActive();
  if (bookmark.empty()) DatabaseError(TDbText::kInvalidBookmark);
  CheckBrowseMode();
  DoEvent(BeforeScroll);
  cursorOnActive_ = false;
  InternalGotoBookmark(bookmark);
  // The filter applies here too, so a bookmarked record it rejects is reported as not found. The
  // old record then stays active, and the cleared flag makes the next relative move reposition the
  // cursor.
  if (FetchRecord(scratch_, TGetMode::gmCurrent) != TGetResult::grOK) {
    DatabaseError(TDbText::kRecordNotFound);
  }
  AdoptFetched();
  eof_ = bof_ = false;
  DataEvent(TDataEvent::deDataSetChange);
  DoEvent(AfterScroll);
}

// The base cannot interpret a descendant's bookmark bytes, so without an override no bookmark
// counts as valid.
bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Only emptiness is compared here: an empty bookmark against a filled one gives -1, the reverse
  // 1. Two filled ones give 0 unless a descendant overrides this.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  return 0;
}

// --- controls and events
// ------------------------------------------------------------------------------

void TDataSet::DisableControls() {
  // Only the outermost call records the state, so nested pairs compare against the state the
  // sources last heard of.
  if (disableCount_ == 0) disableState_ = state_;
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  if (disableState_ != state_) NotifySources(TDataEvent::deUpdateState, nullptr);
  // A set opened or closed meanwhile is covered by the state event alone. After Edit and Post
  // within the pair the state is dsBrowse again, so only the data-set change is sent.
  if (disableState_ != TDataSetState::dsInactive && state_ != TDataSetState::dsInactive) {
    NotifySources(TDataEvent::deDataSetChange, nullptr);
  }
}

// For a field change the order matters: calculated fields are recomputed before the sources are
// told, so controls read current values, and the field's own Change runs last. Disabling controls
// silences only the sources; modified_ and the recalculation still follow.
void TDataSet::DataEvent(TDataEvent event, const void* info) {
  TField* changed = nullptr;
  if (event == TDataEvent::deFieldChange && info != nullptr) {
    changed = const_cast<TField*>(static_cast<const TField*>(info));
    if (changed->FieldKind() == TFieldKind::fkData) modified_ = true;
    if (autoCalcFields_ && state_ != TDataSetState::dsSetKey && IsEditState(state_) &&
        !changed->Calculated()) {
      CalculateFields(active_);
    }
  }
  if (disableCount_ == 0) NotifySources(event, info);
  if (changed != nullptr) changed->Change();
}

void TDataSet::NotifySources(TDataEvent event, const void* info) {
  // Handlers may add or remove sources. The copy keeps the iteration valid, and the lookup skips a
  // source removed by an earlier handler, whose pointer may no longer be usable; one added
  // meanwhile misses this event.
  const std::vector<TDataSource*> sources = dataSources_;
  for (TDataSource* s : sources) {
    if (std::find(dataSources_.begin(), dataSources_.end(), s) != dataSources_.end()) {
      s->DataEvent(event, info);
    }
  }
}

void TDataSet::AddDataSource(TDataSource* source) {
  // Registering twice has no effect, so a source gets each event once. The pointers are not owned,
  // so a source must be removed before it is destroyed.
  if (std::find(dataSources_.begin(), dataSources_.end(), source) == dataSources_.end()) {
    dataSources_.push_back(source);
  }
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source),
                     dataSources_.end());
}

}  // namespace platform
