/*
 * Implements the platform's data set on top of a server cursor, with index choice, key search and
 * ranges added in one derived class and the single table in another. Opening activates the hidden
 * cursor component, which brings up the database, then creates the server cursor and maps its
 * dictionary's fields. Closing may start from the data set or from the component, and
 * closingFromCursor_ keeps the two from calling each other in a circle. Record buffers carry a
 * bookmark that leads the server cursor back to their record. Cached BLOB edits wait in caches_
 * until a post writes them together with the record.
 */
#include "client/dataset.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "client/blob_stream.h"
#include "infra/error_codes.h"
#include "platform/time/date_time.h"
#include "platform/text/cp1252.h"

namespace tessera {

using platform::TBlobStreamMode;
using platform::TBookmark;
using platform::TBookmarkFlag;
using platform::TDataSetState;
using platform::TGetMode;
using platform::TGetResult;

namespace {

// The data set's record buffer: engine record, bookmark, bookmark flag.
class TnxRecordBuffer : public platform::TRecordBuffer {
 public:
  std::vector<uint8_t> record;
  // Its length depends on the current index, so GetRecord sizes it again at each fetch.
  std::vector<uint8_t> bookmark;
  TBookmarkFlag flag = TBookmarkFlag::bfCurrent;
};

// The cast is unchecked: it relies on the buffer having been made by AllocRecordBuffer.
TnxRecordBuffer& Cast(platform::TRecordBuffer& buffer) {
  return static_cast<TnxRecordBuffer&>(buffer);
}

// The cursor-position family of answers (beginning or end of table, record deleted, no current
// record, end of BLOB): high byte 0x22.
bool IsPositionCode(int32_t code) { return (code >> 8) == 0x22; }

// The sizes are compared first because std::equal reads as many bytes from b as a has. The lambda
// takes unsigned char since tolower is undefined for negative values.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Runs `body`; when it raises, runs `undo` (whose own errors are swallowed) and raises again.
template <typename Body, typename Undo>
void WithUndo(Body body, Undo undo) {
  try {
    body();
  } catch (...) {
    try {
      undo();
    } catch (...) {
      // The first failure is the one to report.
    }
    // The inner handler has ended by now, so this raises the error of `body` again, not one from
    // `undo`. After a success `undo` does not run; callers that need the same clean-up then repeat
    // it themselves.
    throw;
  }
}

}  // namespace

// ---- TnxDataset -----------------------------------------------------------------------------

TnxDataset::TnxDataset()
    : cursor_(std::make_unique<TnxCursor>(nullptr, static_cast<TnxCursorOwner*>(this))) {}

TnxDataset::~TnxDataset() {
  // Virtual calls no longer reach a derived class here, so a class with overrides needed for
  // closing has to close in its own destructor first, as TnxTable does.
  try {
    Close();
  } catch (...) {
    // A destructor cannot report.
  }
  // Released only after the close, which still uses the component, and while the other members
  // exist, because the component holds a pointer back to this data set.
  cursor_.reset();
}

std::string TnxDataset::Identity() const {
  return nxDataAccessIdentity(Name(), ClassNameForMessages());
}

// Raises the error for a non-zero code, preferring the server object's fuller message. Prefix and
// code suffix are cut from it because EnxDatabaseError adds its own: "Tessera: Lock refused
// [$2202/8706]" is reduced to "Lock refused" before the data set's name is put in front.
void TnxDataset::Check(int32_t code, const TnxAbstractServerObject* source) const {
  if (code == 0) return;
  std::string detail;
  if (source != nullptr) {
    detail = source->LastErrorMessage();
    constexpr std::string_view kPrefix = "Tessera: ";
    if (detail.compare(0, kPrefix.size(), kPrefix) == 0) detail.erase(0, kPrefix.size());
    // The last " [$" is taken, and only when the message ends in "]", so that a bracket inside the
    // text does not cut it short.
    const std::size_t suffix = detail.rfind(" [$");
    if (suffix != std::string::npos && !detail.empty() && detail.back() == ']') {
      detail.erase(suffix);
    }
  }
  if (detail.empty()) throw EnxDatabaseError(Identity(), code);
  throw EnxDatabaseError(Identity(), code, detail);
}

void TnxDataset::RaiseText(std::string_view text) const {
  throw EnxDatabaseError(Identity(), text);
}

// Setting the same database again is allowed while open; a different one needs a closed data set,
// since the server cursor belongs to the old database.
void TnxDataset::SetDatabase(TnxDatabase* database) {
  if (database == cursor_->Database()) return;
  CheckInactive();
  cursor_->SetDatabase(database);
}

void TnxDataset::SetTimeout(int32_t milliseconds) {
  timeout_ = milliseconds;
  // An open cursor gets the resolved value, not the raw one: a negative setting means the
  // database's time-out.
  if (serverCursor_ != nullptr) serverCursor_->SetTimeout(EffectiveTimeout());
}

// Looks at the data set, then its database, then falls back to 10000. Zero counts as an own value:
// with 0 here and 5000 at the database the result is 0, with -1 it is 5000.
int32_t TnxDataset::EffectiveTimeout() const {
  if (timeout_ >= 0) return timeout_;
  if (Database() != nullptr) return Database()->EffectiveTimeout();
  return 10000;
}

void TnxDataset::SetOptions(TnxDataSetOptions options) {
  // Optimistic locking forces BLOB caching on and the option against nested transactions off,
  // whatever the caller passed for those two.
  if (options & nxOption(TnxDataSetOption::dsoOptimisticLocks)) {
    options |= nxOption(TnxDataSetOption::dsoCacheBlobs);
    options &= ~nxOption(TnxDataSetOption::dsoNoNestedTransForCachedBlobs);
  }
  const TnxDataSetOptions watched =
      nxOption(TnxDataSetOption::dsoCacheBlobs) | nxOption(TnxDataSetOption::dsoOptimisticLocks);
  // The exclusive-or leaves the bits that would change. The two watched options decide how the
  // running edit locks its record and holds its BLOBs, so they must not change before it ends;
  // other options may. The error comes before the assignment and leaves options_ as it was.
  if (((options ^ options_) & watched) != 0 &&
      (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert ||
       State() == TDataSetState::dsSetKey)) {
    RaiseText(nxdb_text::kInEditMode);
  }
  options_ = options;
}

bool TnxDataset::CanModify() const {
  if (!Active()) return false;
  if (DataSetReadOnly()) return false;
  return Database() == nullptr || !Database()->ReadOnly();
}

bool TnxDataset::Editing() const {
  return State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert ||
         State() == TDataSetState::dsSetKey;
}

// Null when there is no active buffer. The pointer leads into that buffer's own storage, so it
// must not be kept beyond the buffer.
uint8_t* TnxDataset::ActiveRecord() const {
  platform::TRecordBuffer* buffer = ActiveBuffer();
  if (buffer == nullptr) return nullptr;
  return Cast(*buffer).record.data();
}

// ---- open and close ----

void TnxDataset::InternalOpen() {
  // Comes first because OpenServerCursor needs a started server database. It stands outside the
  // try block: if it fails, no server cursor exists that would have to be undone.
  cursor_->SetActive(true);
  try {
    TnxAbstractCursor* cursor = nullptr;
    OpenServerCursor(cursor);
    serverCursor_ = cursor;
    // The server table's dictionary serves while the cursor lives: no copy is made.
    dictionary_ = &serverCursor_->GetDictionary();
    recRevField_ = dictionary_->RecRevField();
    CursorOpened();
    fieldMap_.Build(*dictionary_);
    // Read after CursorOpened, which may switch the index and with it the bookmark size.
    bookmarkSize_ = serverCursor_->BookmarkSize();
    // The platform's open positions at the beginning next (InternalFirst: SetToBegin).
    if (filterTimeout_ != 500) {
      Check(serverCursor_->SetFilterTimeout(filterTimeout_), serverCursor_);
    }
    InstallServerFilter();
  } catch (...) {
    // A failed open leaves the data set closed, and its cursor component inactive.
    TnxAbstractCursor* cursor = serverCursor_;
    // The member is cleared before the object is deleted, so nothing can reach a dying cursor
    // through it. The dictionary pointer and the filter handle belong to that cursor and are
    // dropped as well.
    serverCursor_ = nullptr;
    delete cursor;
    fieldMap_.Clear();
    dictionary_ = nullptr;
    serverFilter_ = nullptr;
    serverFilterActive_ = false;
    try {
      // With the flag set, CursorStopping returns at once instead of closing a data set that is
      // only half open. Errors of this stop are swallowed so that the reason for the failed open
      // is the one raised.
      closingFromCursor_ = true;
      cursor_->SetActive(false);
      closingFromCursor_ = false;
    } catch (...) {
      closingFromCursor_ = false;
    }
    throw;
  }
  activeRuntime_ = true;
}

// Works from the field map, which is filled only between InternalOpen and InternalClose.
void TnxDataset::InternalInitFieldDefs() {
  platform::TFieldDefs defs;
  fieldMap_.FillFieldDefs(defs);
  // Definitions kept from the last open (or stored with the owner) that still describe the
  // table stay as they are.
  const platform::TFieldDefs& current = FieldDefs();
  // One difference in number, name, type, size, required flag or field number is enough to replace
  // the whole list; the loop stops at the first.
  bool same = current.Count() == defs.Count();
  for (int i = 0; same && i < defs.Count(); ++i) {
    const platform::TFieldDef& a = current[i];
    const platform::TFieldDef& b = defs[i];
    same = a.Name == b.Name && a.DataType == b.DataType && a.Size == b.Size &&
           a.Required == b.Required && a.FieldNo == b.FieldNo;
  }
  if (!same) FieldDefs() = std::move(defs);
}

void TnxDataset::InternalClose() {
  caches_.clear();
  pendingCachedBlobs_ = false;
  // The map, the dictionary pointer and the filter handle all stem from the server cursor, so they
  // are given up before it is deleted.
  fieldMap_.Clear();
  dictionary_ = nullptr;
  serverFilter_ = nullptr;
  serverFilterActive_ = false;
  TnxAbstractCursor* cursor = serverCursor_;
  serverCursor_ = nullptr;
  delete cursor;
  activeRuntime_ = false;
  // The close of the data set takes its cursor component down, unless the component's own stop
  // is what closes it.
  if (!cursor_->Stopping() && !closingFromCursor_) {
    // The flag makes CursorStopping return when the component's stop reports back, otherwise it
    // would call Close again from within this close. WithUndo clears the flag if the stop raises;
    // the line after it does so on success.
    closingFromCursor_ = true;
    WithUndo([&] { cursor_->SetActive(false); }, [&] { closingFromCursor_ = false; });
    closingFromCursor_ = false;
  }
}

// The other direction of closing: the component stops first, for instance because the database
// does. The flag then tells InternalClose not to stop the component a second time. If it is
// already set, the data set itself began the close and nothing is left to do.
void TnxDataset::CursorStopping() {
  if (closingFromCursor_) return;
  closingFromCursor_ = true;
  WithUndo([&] { Close(); }, [&] { closingFromCursor_ = false; });
  closingFromCursor_ = false;
}

// ---- navigation ----

void TnxDataset::InternalFirst() {
  // Filtered may have been changed since the last positioning, so the server filter is brought
  // into line before the cursor moves to the beginning.
  SyncServerFilter();
  Check(serverCursor_->SetToBegin(), serverCursor_);
}

// Replaces the server's filter by one made from filterText_ and filterOptions_. The old one is
// removed before the new text is parsed, so after a parse error no filter is installed; SetFilter
// relies on calling this again to bring the old one back. An empty text just removes.
void TnxDataset::InstallServerFilter() {
  if (serverFilter_ != nullptr) {
    Check(serverCursor_->FilterRemove(serverFilter_), serverCursor_);
    serverFilter_ = nullptr;
    serverFilterActive_ = false;
  }
  if (filterText_.empty()) return;
  std::vector<platform::TFilterField> fields;
  for (int32_t i = 0; i < dictionary_->FieldCount(); ++i) {
    const TnxFieldDescriptor* d = dictionary_->FieldDescriptor(i);
    platform::TFieldType type;
    int size;
    nxDescribeField(*d, &type, &size);
    // Fields without a platform type are left out, so a filter expression cannot refer to them.
    if (type == platform::TFieldType::ftUnknown) continue;
    // Platform field numbers start at 1, dictionary positions at 0: the field at position 0 is
    // passed as number 1.
    fields.push_back({d->Name(), static_cast<uint16_t>(i + 1), type});
  }
  const std::vector<uint8_t> tree =
      platform::ParseFilterExpression(filterText_, fields, filterOptions_);
  TnxFilterHandle handle = nullptr;
  Check(serverCursor_->AddSimpleExpressionFilter(tree, handle), serverCursor_);
  serverFilter_ = handle;
  // serverFilterActive_ is false for a newly added filter, so this activates it when Filtered is
  // on and does nothing otherwise.
  SyncServerFilter();
}

void TnxDataset::SyncServerFilter() {
  if (serverFilter_ == nullptr || serverFilterActive_ == Filtered()) return;
  Check(Filtered() ? serverCursor_->FilterActivate(serverFilter_)
                   : serverCursor_->FilterDeactivate(serverFilter_),
        serverCursor_);
  // Updated only after the server accepted the change, so after a failure the next call tries
  // again.
  serverFilterActive_ = Filtered();
}

void TnxDataset::SetFilter(const std::string& text) {
  if (text == filterText_) return;
  // While closed the text is only stored; a mistake in it shows at the next open, when
  // InternalOpen has it parsed.
  if (!Active()) {
    filterText_ = text;
    return;
  }
  CheckBrowseMode();
  const std::string old = filterText_;
  filterText_ = text;
  try {
    InstallServerFilter();
  } catch (...) {
    // Puts the old text and its filter back, ignoring a failure of that second step, and then
    // reports why the new text was refused. The position stays untouched, as First is not reached.
    filterText_ = old;
    try {
      InstallServerFilter();
    } catch (...) {
    }
    throw;
  }
  First();
}

// The option is an input to parsing, so a filter in use has to be parsed and installed anew.
// Without a text, or while closed, storing the option is enough.
void TnxDataset::SetFilterCaseInsensitive(bool v) {
  if (v == filterOptions_.caseInsensitive) return;
  filterOptions_.caseInsensitive = v;
  if (Active() && !filterText_.empty()) {
    CheckBrowseMode();
    InstallServerFilter();
    First();
  }
}

void TnxDataset::SetFilterNoPartialCompare(bool v) {
  if (v == filterOptions_.noPartialCompare) return;
  filterOptions_.noPartialCompare = v;
  if (Active() && !filterText_.empty()) {
    CheckBrowseMode();
    InstallServerFilter();
    First();
  }
}

void TnxDataset::InternalLast() { Check(serverCursor_->SetToEnd(), serverCursor_); }

// Needs the dictionary and bookmark size that InternalOpen sets, since they give the lengths of
// the two parts.
std::unique_ptr<platform::TRecordBuffer> TnxDataset::AllocRecordBuffer() {
  auto buffer = std::make_unique<TnxRecordBuffer>();
  buffer->record.assign(static_cast<std::size_t>(dictionary_->RecordLength()), 0);
  dictionary_->InitRecord(buffer->record.data());
  buffer->bookmark.assign(bookmarkSize_, 0);
  return buffer;
}

TGetResult TnxDataset::GetRecord(platform::TRecordBuffer& buffer, TGetMode mode, bool doCheck) {
  TnxRecordBuffer& b = Cast(buffer);
  int32_t code = 0;
  // A filter time-out repeats the same fetch until it gives another answer or the handler asks to
  // cancel. Without a handler it keeps repeating.
  for (;;) {
    switch (mode) {
      case TGetMode::gmCurrent:
        code = serverCursor_->RecordGet(nxltNoLock, b.record.data());
        break;
      case TGetMode::gmNext:
        code = serverCursor_->RecordGetNext(nxltNoLock, b.record.data());
        break;
      case TGetMode::gmPrior:
        code = serverCursor_->RecordGetPrior(nxltNoLock, b.record.data());
        break;
    }
    if (code != nxe_FilterTimeout) break;
    bool cancel = false;
    if (OnServerFilterTimeout) OnServerFilterTimeout(*this, cancel);
    // Leaves the time-out code in place, so further down it is raised when doCheck is set and
    // returned as grError when not.
    if (cancel) break;
  }
  if (code == nxe_BOF) return TGetResult::grBOF;
  if (code == nxe_EOF) return TGetResult::grEOF;
  if (code != 0) {
    // No record at the cursor (deleted, or none yet): the platform looks next to it.
    if (mode == TGetMode::gmCurrent && IsPositionCode(code)) return TGetResult::grError;
    if (doCheck) Check(code, serverCursor_);
    return TGetResult::grError;
  }
  // Buffers allocated before an index switch may have a bookmark of the old length. The bookmark
  // is taken right after the fetch, while the cursor stands on this record.
  b.bookmark.resize(bookmarkSize_);
  Check(serverCursor_->GetBookmark(b.bookmark.data(), static_cast<uint32_t>(b.bookmark.size())),
        serverCursor_);
  b.flag = TBookmarkFlag::bfCurrent;
  return TGetResult::grOK;
}

// Clears the record first and then applies the dictionary's defaults, which clearing would
// otherwise wipe out. The bookmark is zeroed because a new record has no position yet.
void TnxDataset::InternalInitRecord(platform::TRecordBuffer& buffer) {
  TnxRecordBuffer& b = Cast(buffer);
  dictionary_->InitRecord(b.record.data());
  dictionary_->ApplyDefaults(b.record.data());
  std::fill(b.bookmark.begin(), b.bookmark.end(), 0);
}

void TnxDataset::InternalSetToRecord(platform::TRecordBuffer& buffer) {
  TnxRecordBuffer& b = Cast(buffer);
  Check(serverCursor_->SetToBookmark(b.bookmark.data(), static_cast<uint32_t>(b.bookmark.size())),
        serverCursor_);
}

void TnxDataset::InternalGotoBookmark(const TBookmark& bookmark) {
  Check(serverCursor_->SetToBookmark(reinterpret_cast<const uint8_t*>(bookmark.data()),
                                     static_cast<uint32_t>(bookmark.size())),
        serverCursor_);
}

TBookmark TnxDataset::GetBookmarkData(platform::TRecordBuffer& buffer) {
  TnxRecordBuffer& b = Cast(buffer);
  // The length is passed explicitly because a bookmark is binary and may contain zero bytes.
  return TBookmark(reinterpret_cast<const char*>(b.bookmark.data()), b.bookmark.size());
}

TBookmarkFlag TnxDataset::GetBookmarkFlag(platform::TRecordBuffer& buffer) {
  return Cast(buffer).flag;
}

void TnxDataset::SetBookmarkFlag(platform::TRecordBuffer& buffer, TBookmarkFlag flag) {
  Cast(buffer).flag = flag;
}

// To be called once the server cursor is on its new index. Resync refetches the records, and
// GetRecord uses the size set here for their bookmarks, so the order matters.
void TnxDataset::IndexSwitched() {
  // The bookmark size follows the index; the buffers take the new size when they are refetched.
  bookmarkSize_ = serverCursor_->BookmarkSize();
  CursorPosChanged();
  Resync();
}

int TnxDataset::GetRecordCount() {
  uint32_t count = 0;
  Check(serverCursor_->GetRecordCount(count), serverCursor_);
  return static_cast<int>(count);
}

// ---- editing ----

void TnxDataset::InternalEdit() {
  TnxRecordBuffer& b = Cast(*ActiveBuffer());
  if (HasOption(TnxDataSetOption::dsoOptimisticLocks)) {
    // Optimistic locking needs a revision field in the table; recRevField_ is negative when the
    // dictionary has none. The record is then re-read without a lock, so that the edit starts from
    // its present content.
    if (recRevField_ < 0) {
      throw EnxDatabaseError(Identity(), nxe_CapabilityNotSupported, nxdb_text::kRecRevRequired);
    }
    Check(serverCursor_->RecordGet(nxltNoLock, b.record.data()), serverCursor_);
  } else {
    // Re-read and lock: a second editor of the same record is refused.
    Check(serverCursor_->RecordGet(nxltWriteLock, b.record.data()), serverCursor_);
  }
}

void TnxDataset::InternalCancel() {
  // An optimistic edit took no lock, so a record that has vanished meanwhile is no reason for its
  // cancel to fail. With a real lock the same codes are raised.
  const int32_t code = serverCursor_->RecordRelLock(false);
  if (HasOption(TnxDataSetOption::dsoOptimisticLocks) &&
      (code == nxe_RecDeleted || code == nxe_NoCurrentRecord)) {
    return;
  }
  Check(code, serverCursor_);
}

void TnxDataset::FreeFieldBuffers() {
  // Streams share ownership of their cache and may outlive its entry in the map. Disconnecting
  // makes them refuse further use rather than work on content that no post will write.
  for (auto& [field, cache] : caches_) cache->Disconnect();
  caches_.clear();
  pendingCachedBlobs_ = false;
}

// Modifies in edit state and inserts in any other, so callers must be in a state that has a record
// to write.
void TnxDataset::WriteRecord() {
  uint8_t* record = ActiveRecord();
  if (State() == TDataSetState::dsEdit) {
    int32_t code = serverCursor_->RecordModify(record, true);
    // Without a lock the record can disappear during the edit; that is reported as deleted or
    // moved rather than as a plain position error.
    if (HasOption(TnxDataSetOption::dsoOptimisticLocks) &&
        (code == nxe_RecDeleted || code == nxe_NoCurrentRecord)) {
      code = nxe_RecordDeletedOrMoved;
    }
    Check(code, serverCursor_);
  } else {
    Check(serverCursor_->RecordInsert(nxltNoLock, record), serverCursor_);
  }
}

// Stores the changed BLOB caches and then the record inside a transaction, so that a failure does
// not leave new BLOBs behind an old record. `opened` records whether this method started the
// transaction or level and therefore has to end it.
void TnxDataset::PostWithCachedBlobs() {
  TnxDatabase* database = Database();
  bool opened = false;
  // With the option set, a running transaction is used as it is and left for its owner to finish.
  // Without it a start is made each time, which inside a running transaction adds a nested level.
  if (HasOption(TnxDataSetOption::dsoNoNestedTransForCachedBlobs)) {
    if (!database->InTransaction()) {
      database->StartTransaction();
      opened = true;
    }
  } else {
    database->StartTransaction();
    opened = true;
  }
  uint8_t* record = ActiveRecord();
  // The record's BLOB references before the caches change them.
  std::vector<std::pair<int, std::pair<uint64_t, bool>>> saved;
  for (auto& [fieldNo, cache] : caches_) {
    if (!cache->Modified()) continue;
    // A rollback restores the server's data but not this client buffer, so each reference and null
    // flag is kept for the undo. The map counts fields from 1 and the dictionary from 0: field 3
    // is asked for as 2.
    saved.push_back(
        {fieldNo,
         {fieldMap_.BlobNumber(record, fieldNo), dictionary_->IsNull(record, fieldNo - 1)}});
  }
  WithUndo(
      [&] {
        // The BLOBs go first because storing them changes their references in the record, and
        // WriteRecord has to write the new ones.
        for (auto& [fieldNo, cache] : caches_) {
          if (!cache->Modified()) continue;
          TnxBlobStream stream(*this, fieldNo, true, false);
          stream.StoreWhole(*cache);
        }
        if (testOnlyBeforeRecordWrite) testOnlyBeforeRecordWrite();
        WriteRecord();
        // Inside the body, so a failing commit also restores the references and rolls back.
        if (opened) database->Commit();
      },
      [&] {
        for (const auto& [fieldNo, value] : saved) {
          // The null flag is set after the number, so that a field that was null ends up null
          // again.
          fieldMap_.SetBlobNumber(record, fieldNo, value.first);
          if (value.second) dictionary_->SetNull(record, fieldNo - 1, true);
        }
        if (opened) database->Rollback();
      });
  // Reached only on success. After a failure the caches stay modified, so the post can be repeated
  // with the same content.
  for (auto& [fieldNo, cache] : caches_) cache->SetModified(false);
  pendingCachedBlobs_ = false;
}

void TnxDataset::InternalPost() {
  if (pendingCachedBlobs_ && !caches_.empty()) {
    PostWithCachedBlobs();
  } else {
    WriteRecord();
  }
}

void TnxDataset::InternalDelete() {
  const int32_t code = serverCursor_->RecordDelete(nullptr);
  // A position code means that there is no record left to delete, which is accepted as done.
  if (code != 0 && !IsPositionCode(code)) Check(code, serverCursor_);
  if (State() == TDataSetState::dsEdit) InternalInitRecord(*ActiveBuffer());
}

// ---- field values ----

void TnxDataset::CheckFieldWritable(const platform::TField* field) {
  const TDataSetState state = State();
  const bool calculated = field->FieldKind() == platform::TFieldKind::fkCalculated;
  const bool writableState = state == TDataSetState::dsEdit || state == TDataSetState::dsInsert ||
                             state == TDataSetState::dsSetKey || state == TDataSetState::dsFilter ||
                             (state == TDataSetState::dsCalcFields);
  if (!writableState) RaiseText(nxdb_text::kNotEditing);
  if (ActiveBuffer() == nullptr) RaiseText(nxdb_text::kNoActiveBuffer);
  // While calculated fields are being worked out only they may be set, so a calculation cannot
  // alter stored values.
  if (field->ReadOnly() || (state == TDataSetState::dsCalcFields && !calculated)) {
    Check(nxe_FieldReadOnly);
  }
}

// Returns false for a null value or when there is no record.
bool TnxDataset::GetFieldData(const platform::TField* field, void* buffer) {
  const uint8_t* record = ActiveRecord();
  if (record == nullptr) return false;
  const int fieldNo = field->FieldNo();
  if (!caches_.empty() && fieldMap_.IsBlob(fieldNo)) {
    // A pending cached edit decides: content present = a value.
    auto it = caches_.find(fieldNo);
    // The record keeps its old BLOB reference until the post, so the cache has to answer: a BLOB
    // emptied in this edit has size 0 and reads as null although the record still refers to the
    // old content.
    if (it != caches_.end() && it->second->Modified()) return it->second->Size() > 0;
  }
  return fieldMap_.ReadValue(record, fieldNo, buffer);
}

// Checks only that there is a buffer; the rules on state and read-only fields are in
// CheckFieldWritable.
void TnxDataset::SetFieldData(platform::TField* field, const void* buffer) {
  uint8_t* record = ActiveRecord();
  if (record == nullptr) RaiseText(nxdb_text::kNoActiveBuffer);
  fieldMap_.WriteField(record, field->FieldNo(), buffer);
}

// Gives all streams on one field the same cache during an edit, so each sees what the others
// wrote. Without `empty` a new cache is loaded with the whole stored BLOB.
std::shared_ptr<TnxBlobCache> TnxDataset::CacheFor(int fieldNo, bool empty) {
  auto it = caches_.find(fieldNo);
  if (it != caches_.end()) {
    if (empty) {
      it->second->Clear();
      // Opening for pure writing counts as a change in itself: if nothing is written afterwards,
      // the post stores an empty BLOB.
      it->second->SetModified(true);
      pendingCachedBlobs_ = true;
    }
    return it->second;
  }
  auto cache = std::make_shared<TnxBlobCache>(fieldNo);
  if (!empty) {
    TnxBlobStream source(*this, fieldNo, false, false);
    std::vector<uint8_t> piece(kBlobPieceSize);
    for (;;) {
      const std::size_t n = source.Read(piece.data(), piece.size());
      if (n > 0) cache->Write(piece.data(), n);
      // A short read marks the end. A BLOB of exactly two pieces takes three reads, the last
      // returning 0 bytes.
      if (n < piece.size()) break;
    }
  } else {
    cache->SetModified(true);
    pendingCachedBlobs_ = true;
  }
  // Entered only once loading has succeeded, so a failed read leaves no partly filled cache
  // behind.
  caches_.emplace(fieldNo, cache);
  return cache;
}

std::unique_ptr<platform::TStream> TnxDataset::InternalCreateBlobStream(platform::TField* field,
                                                                        TBlobStreamMode mode) {
  const int fieldNo = field->FieldNo();
  // Mapped is tested first because only a mapped field has a descriptor to ask.
  if (!fieldMap_.Mapped(fieldNo) || !IsBlobFieldType(fieldMap_.Descriptor(fieldNo).FieldType())) {
    Check(nxe_NotABlob);
  }
  const bool writing = mode != TBlobStreamMode::bmRead;
  // With caching on, an edit works on the cache for reading too, so that a read sees content not
  // yet posted. In other states the stream goes to the stored BLOB.
  if (HasOption(TnxDataSetOption::dsoCacheBlobs) && Editing()) {
    auto cache = CacheFor(fieldNo, mode == TBlobStreamMode::bmWrite);
    return std::make_unique<TnxCachedBlobStream>(*this, std::move(cache), writing);
  }
  if (State() == TDataSetState::dsFilter) RaiseText(nxdb_text::kFiltering);
  if (writing) {
    if (field->ReadOnly()) RaiseText(nxdb_text::kBlobFieldReadOnly);
    if (!Editing() && !Modified()) RaiseText(nxdb_text::kBlobNotEditing);
  }
  // A read in browse state on an empty set finds no record buffer content: an empty stream.
  return std::make_unique<TnxBlobStream>(*this, fieldNo, writing, mode == TBlobStreamMode::bmWrite);
}

// ---- TnxIndexDataSet --------------------------------------------------------------------------

void TnxIndexDataSet::SetIndexName(const std::string& name) {
  if (name == indexName_) return;
  indexName_ = name;
  // Index name and field list exclude each other. A non-empty value clears the other setting,
  // while an empty one leaves it in force.
  if (!name.empty()) indexFieldNames_.clear();
  if (Active()) SwitchIndex();
}

void TnxIndexDataSet::SetIndexFieldNames(const std::string& names) {
  if (names == indexFieldNames_) return;
  indexFieldNames_ = names;
  if (!names.empty()) indexName_.clear();
  if (Active()) SwitchIndex();
}

// The position in the result is the server's index number, which ResolveIndex returns directly.
// Each index must therefore yield exactly one entry, in dictionary order, even when its key has no
// field list.
std::vector<TnxIndexDef> TnxIndexDataSet::BuildIndexDefs(const TnxDataDictionary& dictionary) {
  std::vector<TnxIndexDef> defs;
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    const TnxIndexDescriptor* index = dictionary.IndexDescriptor(i);
    TnxIndexDef def;
    def.Name = index->Name();
    std::vector<std::string> fields, caseIns, desc;
    if (auto* comp = dynamic_cast<const TnxCompKeyDescriptor*>(index->KeyDescriptor())) {
      for (int32_t k = 0; k < comp->KeyFieldCount(); ++k) {
        const TnxKeyFieldDescriptor* kf = comp->KeyField(k);
        const std::string name = dictionary.FieldDescriptor(kf->FieldNumber())->Name();
        fields.push_back(name);
        if (auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(kf);
            text != nullptr && text->IgnoreCase()) {
          caseIns.push_back(name);
        }
        if (!kf->Ascending()) desc.push_back(name);
      }
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ";") + s;
      return out;
    };
    // A key on Name ignoring case and then Date descending gives Fields "Name;Date", CaseInsFields
    // "Name" and DescFields "Date".
    def.Fields = join(fields);
    def.CaseInsFields = join(caseIns);
    def.DescFields = join(desc);
    auto set = [&def](TnxIndexOption o) { def.Options |= 1u << static_cast<uint32_t>(o); };
    if (!index->AllowDups()) set(TnxIndexOption::ixUnique);
    if (i == dictionary.DefaultIndex()) set(TnxIndexOption::ixPrimary);
    if (caseIns.size() == fields.size()) set(TnxIndexOption::ixCaseInsensitive);
    if (desc.size() == fields.size()) set(TnxIndexOption::ixDescending);
    defs.push_back(std::move(def));
  }
  return defs;
}

// While closed, the dictionary is fetched from the server just for this call. The returned list is
// a member that the next call rebuilds, so entries must not be held across calls.
const std::vector<TnxIndexDef>& TnxIndexDataSet::IndexDefs() {
  if (Active()) {
    indexDefs_ = BuildIndexDefs(Dictionary());
  } else {
    TnxDataDictionary dictionary;
    FetchDictionary(dictionary);
    indexDefs_ = BuildIndexDefs(dictionary);
  }
  return indexDefs_;
}

// The name decides when it is set, otherwise the field list; with neither, the dictionary's
// default index is used. Case is ignored but the order of fields counts: "name;date" finds
// "Name;Date", not "Date;Name". When several indexes match, the first is taken.
int32_t TnxIndexDataSet::ResolveIndex(const TnxDataDictionary& dictionary) const {
  if (indexName_.empty() && indexFieldNames_.empty()) return dictionary.DefaultIndex();
  const std::vector<TnxIndexDef> defs = BuildIndexDefs(dictionary);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (!indexName_.empty() ? SameIgnoringCase(defs[i].Name, indexName_)
                            : SameIgnoringCase(defs[i].Fields, indexFieldNames_)) {
      return static_cast<int32_t>(i);
    }
  }
  // Raises, so the return after it is never reached.
  Check(nxe_NoSuchIndex);
  return -1;
}

// Called by InternalOpen before the bookmark size is read, so no buffer has to be refetched here,
// unlike in SwitchIndex.
void TnxIndexDataSet::CursorOpened() {
  const int32_t index = ResolveIndex(Dictionary());
  currentIndex_ = index >= 0 ? Dictionary().IndexDescriptor(index)->Name() : std::string();
  // A new server cursor is on index 0 (storage order without indexes).
  const int32_t current = Dictionary().IndexCount() > 0 ? 0 : -1;
  if (current != index) Check(ServerCursor()->SwitchToIndex("", index, false), ServerCursor());
}

void TnxIndexDataSet::SwitchIndex() {
  CheckBrowseMode();
  const int32_t index = ResolveIndex(Dictionary());
  int32_t code = ServerCursor()->SwitchToIndex("", index, true);
  // The first call cannot succeed without a current record, for example on an empty table, so the
  // switch is repeated with false.
  if (code == nxe_NoCurrentRecord) code = ServerCursor()->SwitchToIndex("", index, false);
  Check(code, ServerCursor());
  // Set after the check, so after a refused switch it still names the index the cursor is on.
  currentIndex_ = index >= 0 ? Dictionary().IndexDescriptor(index)->Name() : std::string();
  IndexSwitched();
}

namespace {

// The native platform buffer of `value` for a field of platform type `type` and size `size`
// (platform/data/field.h). Errors: EDatabaseError "Invalid value for field '%s'" for a value of
// the wrong kind.
void NativeOf(const std::string& name, platform::TFieldType type, int size,
              const platform::Variant& value, std::vector<uint8_t>& out, std::u16string& wide) {
  using platform::TFieldType;
  using platform::TVarType;
  // Raises; the conversions below rely on not continuing after it.
  auto fail = [&] { platform::DatabaseError(platform::TDbText::kInvalidFieldValue, {name}); };
  auto put = [&out](const auto& v) {
    out.resize(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
  };
  auto integer = [&]() -> int64_t {
    if (value.Type() == TVarType::varBoolean) return value.AsBoolean() ? 1 : 0;
    if (value.Type() != TVarType::varInteger) fail();
    return value.AsInteger();
  };
  auto dateTime = [&]() -> double {
    if (value.Type() != TVarType::varDate && value.Type() != TVarType::varDouble) fail();
    return value.AsDouble();
  };
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftWord:
    case TFieldType::ftBoolean: {
      const int64_t v = integer();
      // One range covers the signed and unsigned 16-bit types. A word of 40000 is stored with the
      // bits 0x9C40, which read as a signed value would be -25536.
      if (v < -32768 || v > 65535)
        platform::DatabaseError(platform::TDbText::kFieldOutOfRange, {name});
      // A true boolean is stored as -1, all 16 bits set, whatever non-zero number was given.
      put(static_cast<int16_t>(type == TFieldType::ftBoolean ? (v != 0 ? -1 : 0) : v));
      return;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      put(static_cast<int32_t>(integer()));
      return;
    case TFieldType::ftLargeint:
      put(integer());
      return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      if (value.Type() == TVarType::varString || value.IsNull()) fail();
      put(value.AsDouble());
      return;
    case TFieldType::ftDate:
      put(platform::DateTimeToNativeDate(dateTime()));
      return;
    case TFieldType::ftTime:
      put(platform::DateTimeToNativeTime(dateTime()));
      return;
    case TFieldType::ftDateTime:
      put(platform::DateTimeToNativeDateTime(dateTime()));
      return;
    case TFieldType::ftString: {
      if (value.Type() != TVarType::varString) fail();
      const std::string& text = value.AsString();
      out.assign(text.begin(), text.end());
      // The buffer holds at least the field size plus a closing zero: "ab" for size 5 takes 6
      // bytes, the last four zero. A longer text is kept whole here.
      out.resize(std::max<std::size_t>(out.size(), static_cast<std::size_t>(size)) + 1, 0);
      return;
    }
    case TFieldType::ftWideString:
      if (value.Type() != TVarType::varString) fail();
      // The text goes into `wide`, and KeyRecord passes the address of that string to the field
      // map; `out` is only given the size of a pointer.
      wide = platform::Cp1252ToUtf16(value.AsString());
      out.resize(sizeof(std::u16string*));
      return;
    case TFieldType::ftBytes: {
      if (value.Type() != TVarType::varString) fail();
      const std::string& bytes = value.AsString();
      // Always exactly the field size: for size 4, two bytes are followed by two zeros, and six
      // bytes are cut to the first four.
      out.assign(static_cast<std::size_t>(size), 0);
      std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
      return;
    }
    default:
      fail();
  }
}

}  // namespace

// Builds a whole record in which only the leading key fields are filled, the form in which
// SetToKey and SetRange take their keys. The values belong to the fields of the cursor's current
// index, in key order.
std::vector<uint8_t> TnxIndexDataSet::KeyRecord(const std::vector<platform::Variant>& values) {
  const TnxDataDictionary& d = Dictionary();
  int32_t index = -1;
  Check(ServerCursor()->GetIndex(index), ServerCursor());
  const TnxCompKeyDescriptor* key =
      index >= 0
          ? dynamic_cast<const TnxCompKeyDescriptor*>(d.IndexDescriptor(index)->KeyDescriptor())
          : nullptr;
  // Raises for an index without a composite key, so `key` is not null below.
  if (key == nullptr) Check(nxe_NoAssociatedIndex);
  // Fewer values than key fields are allowed: the callers pass the count on, and the search uses
  // the leading fields.
  if (static_cast<int32_t>(values.size()) > key->KeyFieldCount()) {
    platform::DatabaseError(platform::TDbText::kFieldIndexError);
  }
  std::vector<uint8_t> record(static_cast<std::size_t>(d.RecordLength()));
  d.InitRecord(record.data());
  std::vector<uint8_t> native;
  std::u16string wide;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int32_t field = key->KeyField(static_cast<int32_t>(i))->FieldNumber();
    const int fieldNo = field + 1;
    // A null value leaves the field as InitRecord set it, but still counts as one of the key's
    // values.
    if (values[i].IsNull()) continue;
    platform::TFieldType type;
    int size;
    nxDescribeField(*d.FieldDescriptor(field), &type, &size);
    NativeOf(d.FieldDescriptor(field)->Name(), type, size, values[i], native, wide);
    if (type == platform::TFieldType::ftWideString) {
      FieldMap().WriteField(record.data(), fieldNo, &wide);
    } else {
      FieldMap().WriteField(record.data(), fieldNo, native.data());
    }
  }
  return record;
}

bool TnxIndexDataSet::SeekKey(TnxIndexSearchMode mode,
                              const std::vector<platform::Variant>& values) {
  CheckActive();
  CheckBrowseMode();
  const std::vector<uint8_t> key = KeyRecord(values);
  const int32_t code =
      ServerCursor()->SetToKey(mode, static_cast<int32_t>(values.size()), 0, key.data());
  // Reported before the result is looked at, because a search without a match may have moved the
  // cursor too.
  CursorPosChanged();
  if (code == nxe_RecordNotFound) return false;
  Check(code, ServerCursor());
  return true;
}

// Without a match it returns before the scroll events and the refetch, so the displayed records
// stay as they are.
bool TnxIndexDataSet::FindKey(const std::vector<platform::Variant>& values) {
  if (!SeekKey(TnxIndexSearchMode::FirstEqual, values)) return false;
  DoEvent(BeforeScroll);
  Resync();
  DoEvent(AfterScroll);
  return true;
}

void TnxIndexDataSet::FindNearest(const std::vector<platform::Variant>& values) {
  // The result is ignored on purpose: with no record at or after the key the cursor is at the end,
  // and Resync settles on the last record.
  SeekKey(TnxIndexSearchMode::FirstGreaterOrEqual, values);
  DoEvent(BeforeScroll);
  // The cursor is before the found record (or at the end, and the last record is current).
  Resync();
  DoEvent(AfterScroll);
}

void TnxIndexDataSet::SetRange(const std::vector<platform::Variant>& start,
                               const std::vector<platform::Variant>& end) {
  CheckActive();
  CheckBrowseMode();
  // Both keys are built before the server is called, so a value of the wrong kind leaves the range
  // in force unchanged.
  const std::vector<uint8_t> startKey = KeyRecord(start);
  const std::vector<uint8_t> endKey = KeyRecord(end);
  // An empty list is passed as a null key and leaves that side open: start {10} with an empty end
  // bounds only the beginning.
  Check(ServerCursor()->SetRange(
            start.empty() ? nullptr : startKey.data(), static_cast<int32_t>(start.size()), 0, true,
            end.empty() ? nullptr : endKey.data(), static_cast<int32_t>(end.size()), 0, true),
        ServerCursor());
  First();
}

void TnxIndexDataSet::CancelRange() {
  CheckActive();
  CheckBrowseMode();
  Check(ServerCursor()->ResetRange(), ServerCursor());
  First();
}

// ---- TnxTable ---------------------------------------------------------------------------------

TnxTable::~TnxTable() {
  // Closed here, while calls still reach this class's overrides; the base destructor then finds
  // the data set closed.
  try {
    Close();
  } catch (...) {
  }
}

void TnxTable::SetTableName(const std::string& name) {
  // Names that differ only in case mean the same table, so the spelling may change even while
  // open.
  if (SameIgnoringCase(name, tableName_)) {
    tableName_ = name;
    return;
  }
  CheckInactive();
  tableName_ = name;
}

void TnxTable::SetReadOnly(bool readOnly) {
  if (readOnly == readOnly_) return;
  CheckInactive();
  readOnly_ = readOnly;
}

void TnxTable::SetExclusive(bool exclusive) {
  if (exclusive == exclusive_) return;
  CheckInactive();
  exclusive_ = exclusive;
}

// Opens with the wanted mode and, when the database or table turns out to be read-only, once more
// read-only. The second round has readOnly set, so the fallback cannot repeat; any other code is
// raised. readOnly_ stays set afterwards, and fellBack_ tells that it was not the caller's choice.
void TnxTable::OpenServerCursor(TnxAbstractCursor*& cursor) {
  TnxDatabase* database = Database();
  fellBack_ = false;
  for (;;) {
    TnxAbstractDatabase* server = database->ServerDatabase();
    if (server == nullptr) RaiseText(nxdb_text::kNoDatabase);
    const bool readOnly = readOnly_ || database->ReadOnly();
    cursor = nullptr;
    const int32_t code = server->CursorOpen(cursor, tableName_, nullptr, EffectiveTimeout(),
                                            exclusive_ ? nxsmExclusive : nxsmShared,
                                            readOnly ? nxomReadOnly : nxomReadWrite);
    if (code == 0) return;
    delete cursor;
    cursor = nullptr;
    if ((code == nxe_DatabaseReadOnly || code == nxe_TableReadOnly) && !readOnly) {
      readOnly_ = true;
      fellBack_ = true;
      continue;
    }
    Check(code, server);
  }
}

// Activates the cursor component for the duration of the call, as only that starts the database it
// asks. The earlier state is restored in both outcomes: by the undo after an error, by the last
// line after a success. A component that was already active stays so.
void TnxTable::FetchDictionary(TnxDataDictionary& dictionary) {
  TnxCursor& cursor = CursorComponent();
  const bool wasActive = cursor.Active();
  cursor.SetActive(true);
  WithUndo(
      [&] {
        TnxAbstractDatabase* server = Database()->ServerDatabase();
        dictionary.Clear();
        Check(server->TableGetDictionary(tableName_, dictionary), server);
      },
      [&] {
        if (!wasActive) cursor.SetActive(false);
      });
  if (!wasActive) cursor.SetActive(false);
}

void TnxTable::EmptyTable() {
  CheckActive();
  // A pending insert is dropped, while a pending edit is posted first, so its errors appear before
  // anything is deleted.
  if (State() == TDataSetState::dsInsert || State() == TDataSetState::dsSetKey) {
    Cancel();
  } else if (State() == TDataSetState::dsEdit) {
    Post();
  }
  if (!CanModify()) platform::DatabaseError(platform::TDbText::kDataSetReadOnly);
  DoEvent(BeforeScroll);
  Check(ServerCursor()->DeleteRecords(), ServerCursor());
  // The record the cursor stood on is gone, so it needs a valid position before Resync fetches
  // again.
  Check(ServerCursor()->SetToBegin(), ServerCursor());
  CursorPosChanged();
  Resync();
  DoEvent(AfterScroll);
}

}  // namespace tessera
