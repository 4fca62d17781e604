/*
 * Implements the server's table cursor: moving through a table by index or in storage order, and
 * reading, writing, locking and counting its records, BLOBs and streams. Nearly all public
 * operations enter through Run or RunDeferred, which take the session's owner lock and turn
 * exceptions into result codes. Reads then open a ReadScope or PadlockRead and writes go through
 * WriteEnvelope; engine calls are made under the table's engine padlock, taken after the claim.
 * The position is shared by nearly all methods: state_, deleted_, ref_, key_ and path_ must agree,
 * while pathPending_ marks a path still to be looked up. Steps end in StepUnderPadlock or
 * StepOverIndex, and inserts in DoInsert.
 */
#include "server/server_cursor.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <typeinfo>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "infra/sync/deadline.h"
#include "infra/tick_count.h"
#include "server/tasks/server_tasks.h"
#include "storage/dict/field_types.h"
#include "storage/dict/record_layout.h"

namespace tessera {

namespace {

// Atomic because cursors may be constructed on several threads at once; fetch_add gives them
// different numbers without a lock until 32 bits wrap. WriteEnvelope derives the reference of the
// cursor's content lock from this number.
std::atomic<uint32_t> nextCursorIdentity{1};

// Tells CopyRecords which fields hold a BLOB number instead of plain data. Such a number has
// meaning in the source table alone, so the content must be copied into a new BLOB of the target.
bool IsBlobType(TnxFieldType type) {
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

// The ELF hash (System V PJW variant).
uint32_t ElfHash(const uint8_t* data, size_t size) {
  // Worked example for the bytes 0x61 and 0x62: after the first the hash is 0x61, after the second
  // 0x610 + 0x62 = 0x672. No bit above 27 is set yet, so nothing is folded back. An empty input
  // gives 0.
  uint32_t hash = 0;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash << 4) + data[i];
    const uint32_t high = hash & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7 and then cleared. The hash therefore stays
    // below 2^28 after each byte, and the next shift by four pushes no bit out of the 32.
    if (high != 0) hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

// Writes the defaults of the fields still null. The local time (a clock read and a time-zone
// conversion) is read only when one of them may use it: every default but a constant or an
// empty one of exactly those classes.
void ApplyInsertDefaults(const TnxDataDictionary& dictionary, uint8_t* record) {
  bool needsNow = false;
  for (const int32_t number : dictionary.DefaultValueFields()) {
    const TnxBaseDefaultValueDescriptor* value = dictionary.FieldDescriptor(number)->DefaultValue();
    // A field that already has a value keeps it, so its default cannot be a reason to read the
    // clock.
    if (value == nullptr || !dictionary.IsNull(record, number)) continue;
    // typeid of the dereferenced pointer gives the dynamic type. A class derived from one of the
    // two cheap descriptors therefore does not compare equal and counts as needing the time, which
    // costs a clock read but leaves no default without one.
    const std::type_info& kind = typeid(*value);
    if (kind != typeid(TnxConstDefaultValueDescriptor) &&
        kind != typeid(TnxEmptyDefaultValueDescriptor)) {
      needsNow = true;
      break;
    }
  }
  // The empty TnxLocalNow is passed when no default that is about to be written depends on the
  // time. A new descriptor class that ignores the time works without a change here; it just pays
  // for the clock read.
  dictionary.ApplyDefaults(record, needsNow ? CurrentLocalNow() : TnxLocalNow{});
}

// Internal operations that must not reset the thread's deadline.
class TnxNestedScope {
 public:
  // Needed where an operation calls other public operations in its own loop, as CopyRecords does
  // with RecordGetNext and RecordInsert: those pass through Run or RunDeferred too and would
  // otherwise restart the time allowed for the whole copy. The destructor leaves the nested state
  // on early returns and exceptions as well.
  TnxNestedScope() { EnterNested(); }
  ~TnxNestedScope() { LeaveNested(); }
};

}  // namespace

// ---- Scopes -----------------------------------------------------------------------------------

// The read claim of an operation: a read claim in the database's transaction, or outside one
// (for a cursor that is not exclusive) the table's portal for reading.
class TnxServerCursor::ReadScope {
 public:
  // Has three outcomes: in a transaction the table is claimed for reading and the claim may be
  // refused; outside one a shared cursor enters the portal, which can wait for a commit; an
  // exclusive cursor outside a transaction takes nothing. Create it before the engine padlock,
  // since a commit enters the portal first and takes the padlocks after it.
  explicit ReadScope(TnxServerCursor& cursor) : cursor_(cursor) {
    if (TnxServerTransaction* transaction = cursor.ServerTransaction()) {
      code_ = transaction->Claim(cursor, false, false);
    } else if (cursor.shareMode_ != nxsmExclusive) {
      cursor.table_.Portal().BeginRead();
      portal_ = true;
    }
  }
  // Leaves the portal if the constructor entered it. A claim made in a transaction is not given
  // back here but stays with that transaction.
  ~ReadScope() {
    if (portal_) cursor_.table_.Portal().EndRead();
  }
  // Must be tested right after construction: a value other than 0 means the claim was refused, and
  // the caller returns it without touching the engines.
  int32_t Code() const { return code_; }

 private:
  TnxServerCursor& cursor_;
  int32_t code_ = 0;
  bool portal_ = false;
};

// The read claim of a step that reads the table in one engine padlock section, outside a
// transaction, for a cursor without extenders: the engine padlock itself, where the portal's
// reader slot would add nothing. A commit changes what the table's engines see only while it
// holds their padlocks (it enters the portal for writing before it takes them and leaves the
// portal before it leaves them), and nothing else changes what a reader outside a transaction
// sees; so whoever holds the padlock sees either none or all of a commit. While a commit holds
// or waits for the portal, Held() is false and nothing is held: the caller then takes the
// portal's way, where new readers wait behind the commit, so that readers passing it at the
// padlock cannot keep it waiting.
class TnxServerCursor::PadlockRead {
 public:
  explicit PadlockRead(TnxServerCursor& cursor) : padlock_(cursor.table_.EnginePadlock()) {
    if (cursor.ServerTransaction() != nullptr || cursor.shareMode_ == nxsmExclusive ||
        cursor.HasExtenders()) {
      return;
    }
    padlock_.Lock();
    // The padlock is given back before the constructor returns. A caller that finds Held() false
    // goes on to wait at the portal, and doing so with the padlock in hand would block the very
    // commit it waits for, because that commit needs the padlock before it can leave the portal.
    if (cursor.table_.Portal().WriterHoldsOrWaits()) {
      padlock_.Unlock();
      return;
    }
    held_ = true;
  }
  ~PadlockRead() { Leave(); }
  PadlockRead(const PadlockRead&) = delete;
  PadlockRead& operator=(const PadlockRead&) = delete;

  bool Held() const { return held_; }
  // May be called more than once: held_ is cleared on the first call, so the destructor does
  // nothing after an early Leave. ReadNextOrPrior leaves early in order to notify the extenders
  // without the padlock.
  void Leave() {
    if (!held_) return;
    held_ = false;
    padlock_.Unlock();
  }

 private:
  TnxPadlock& padlock_;
  bool held_ = false;
};

// ---- Construction -------------------------------------------------------------------------------

TnxServerCursor::TnxServerCursor(TnxServerDatabase& database, TnxServerTable& table,
                                 uint8_t openMode, uint8_t shareMode, int32_t timeout)
    : database_(database), table_(table), identity_(nextCursorIdentity.fetch_add(1)) {
  // The checks below do not make opening fail. They store a code in writeError_, which WriteCheck
  // returns for later writes, while reading through the cursor still works.
  openMode_ = openMode;
  shareMode_ = shareMode;
  timeout_ = timeout;
  if (openMode == nxomReadOnly) {
    // Read-only is tested first, so a read-only cursor on a table with an old dictionary version
    // reports nxe_TableReadOnly and not the table level.
    writeError_ = nxe_TableReadOnly;
  } else if (table.Dictionary().Version() < 2) {
    writeError_ = nxe_HigherTableLevelRequired;
  }
  // record_ is the cursor's own buffer of one record. It receives the data when a caller passes no
  // buffer, and holds the stored image during a modify or delete, so its content does not survive
  // the next operation.
  record_.assign(static_cast<size_t>(table.Dictionary().RecordLength()), 0);
  Created();
  table_.LinkCursor(this);
  database_.LinkCursor(this);
  database_.Engine().CountUp(TnxServerEngine::kCursors);
  // A new cursor starts on index 0 when the table has one; -1 stands for storage order, in which
  // there is no path and no key.
  indexNumber_ = table_.IndexCount() > 0 ? 0 : -1;
  BindIndex();
}

// Rebuilds whatever depends on the index: the path, both key buffers at the new key length, and
// their flags. Position state, ref_ and ranges are left alone, so SwitchToIndex has to clear the
// ranges before the call and set the position after it.
void TnxServerCursor::BindIndex() {
  path_.reset();
  key_.clear();
  searchKey_.clear();
  keyValid_ = false;
  pathPending_ = false;
  refKeyIndex_ = false;
  if (indexNumber_ < 0) return;
  path_ = IndexEngine()->NewPath();
  key_.assign(KeyLength(), 0);
  searchKey_.assign(KeyLength(), 0);
  // Remembered because a bookmark on such an index can be taken over without a lookup:
  // SetToBookmark leaves the path pending and EnsurePath looks it up when a step or a modify needs
  // it.
  refKeyIndex_ = dynamic_cast<const TnxRefKeyDescriptor*>(
                     table_.Dictionary().IndexDescriptor(indexNumber_)->KeyDescriptor()) != nullptr;
}

// Turns a position known by key and reference into a real path. It reads the index, so the engine
// padlock must be held. After the first call the flag is down and further calls cost nothing.
void TnxServerCursor::EnsurePath() {
  if (!pathPending_) return;
  pathPending_ = false;
  IndexEngine()->FindKey(StorageTransaction(), TnxIndexSearchMode::FirstEqual, key_.data(), 0, 0,
                         ref_, *path_);
  // The lookup was put off, so the record may have gone in the meantime. If the path is not on
  // exactly this reference, the position is kept but marked deleted.
  if (state_ == psOnRecord && !(path_->IsOnKey() && path_->RefNr() == ref_)) deleted_ = true;
}

// Teardown runs from the outside in: the count task is ended, locks are released, the transaction
// is left, and then the cursor is unlinked from database and table in the reverse order of the
// constructor.
TnxServerCursor::~TnxServerCursor() {
  if (destroying_) return;
  destroying_ = true;
  // A running count works on this cursor: end it before anything goes.
  if (TnxServerGetRecCountTaskInfo* task = countTask_.load()) task->CursorFreed();
  table_.Locks().ReleaseCursor(this);
  if (TnxServerTransaction* transaction = database_.Transaction()) transaction->Leave(*this);
  filter_.reset();
  database_.UnlinkCursor(this);
  table_.UnlinkCursor(this);
  database_.Engine().CountDown(TnxServerEngine::kCursors);
  Destroyed();
  const bool closeTables =
      database_.Engine().HasOption(TnxServerEngineOption::seoCloseInactiveTables) ||
      (table_.Flags() & TnxServerTable::kFlagFreeOnClose) != 0;
  // Has to be the last step. The cursor is already unlinked and so no longer counts as a user of
  // the table, and the call may close the table, so table_ must not be used afterwards.
  if (closeTables) table_.Folder().CloseTableIfInactive(&table_);
}

// ---- Helpers ----------------------------------------------------------------------------------

template <typename Work>
int32_t TnxServerCursor::Run(Work work) {
  // The deadline is set before Guarded takes the owner lock, so time spent waiting for another
  // thread of the session comes out of the operation's own timeout.
  SetDeadline(static_cast<uint32_t>(timeout_));
  return Guarded(work);
}

// For single steps, which are called very often and usually finish without waiting. The deadline
// is only noted here; code that may wait or loop calls SettleDeadline first, as ReadNextOrPrior
// does.
template <typename Work>
int32_t TnxServerCursor::RunDeferred(Work work) {
  DeferDeadline(static_cast<uint32_t>(timeout_));
  return Guarded(work);
}

// Common frame of the operations: one thread per session at a time, a cleared error text, and a
// result code in place of an exception.
template <typename Work>
int32_t TnxServerCursor::Guarded(Work work) {
  // CopyRecords runs whole operations of both cursors inside its own Run, so the same thread takes
  // this lock again while holding it; the lock has to allow that. ScanCount takes the same lock on
  // the count task's thread.
  TnxSimpleLockGuard owner(database_.ServerSession().OwnerLock());
  ClearLastErrorMessage();
  int32_t code = 0;
  try {
    code = work();
  } catch (...) {
    // Nothing thrown by the work leaves the cursor. Scope objects inside the work are already
    // destroyed at this point, so portal, padlock and nested state have been given back.
    code = HandleException();
  }
  return Answer(code);
}

// Returns 0 in storage order, which makes a bookmark there exactly 24 bytes long, and needs no
// test for an index in the bookmark code.
uint32_t TnxServerCursor::KeyLength() const {
  return indexNumber_ >= 0 ? static_cast<uint32_t>(KeyEngine()->KeyLength()) : 0;
}

// Gives null when the database has no transaction or one that is no longer active. Engine reads
// are then made outside a transaction.
TnxBaseTransaction* TnxServerCursor::StorageTransaction() const {
  TnxServerTransaction* transaction = database_.Transaction();
  return transaction != nullptr && transaction->IsActive() ? transaction : nullptr;
}

// A null result means storage order. StepUnderPadlock uses it as its test, while other callers
// check indexNumber_ themselves before they dereference the result.
TnxBaseIndexEngine* TnxServerCursor::IndexEngine() const {
  if (indexNumber_ < 0) return nullptr;
  return &table_.Store().Indices().IndexEngine(indexNumber_);
}

const TnxBaseKeyEngine* TnxServerCursor::KeyEngine() const {
  if (indexNumber_ < 0) return nullptr;
  return &table_.KeyEngine(indexNumber_);
}

// Search keys are built with reference 0, and keys of stored records with the record's own
// reference. The field count and partial length must match those used in the later comparison.
// There must be a current index.
void TnxServerCursor::BuildKey(const uint8_t* record, uint64_t ref, uint8_t* key,
                               int32_t fieldCount, int32_t partialLength) const {
  KeyEngine()->BuildKey(record, ref, key, fieldCount, partialLength);
}

// Translates the position into a result code, with 0 for a record that can be used. After SetToKey
// the state is psBeforeKey or psAfterKey, so reading gives nxe_NoCurrentRecord until a step has
// been made.
int32_t TnxServerCursor::CheckPosition() const {
  switch (state_) {
    case psOnRecord:
      return deleted_ ? nxe_RecDeleted : 0;
    case psBeginning:
      return nxe_BOF;
    case psEnd:
      return nxe_EOF;
    default:
      return deleted_ ? nxe_RecDeleted : nxe_NoCurrentRecord;
  }
}

// Repairs the path after other cursors may have changed the index, and finds out whether the
// record still exists. Call it under the engine padlock and before CheckPosition, whose answer
// would otherwise rest on an old deleted_ flag.
void TnxServerCursor::Resync() {
  if (indexNumber_ < 0) return;
  if (state_ != psOnRecord && state_ != psBeforeKey && state_ != psAfterKey) return;
  if (deleted_) return;
  // A path left to be positioned stands for the reference itself: reading by it tells whether
  // the record is still there.
  if (pathPending_) return;
  IndexEngine()->Resync(StorageTransaction(), *path_);
  // state_ and key_ stay as they are when the record has gone, so the cursor keeps its place and a
  // later step continues from the gap.
  if (state_ == psOnRecord && !(path_->IsOnKey() && path_->RefNr() == ref_)) deleted_ = true;
}

// The path decides here: reference and key are copied from it, and a pending lookup is dropped.
// The key is copied so that bookmarks and comparisons work without the path. Callers that want to
// stand before or after the key overwrite state_ afterwards.
void TnxServerCursor::SetStateFromPath() {
  pathPending_ = false;
  state_ = psOnRecord;
  deleted_ = false;
  ref_ = path_->RefNr();
  std::memcpy(key_.data(), path_->Key(), key_.size());
  keyValid_ = true;
}

// Moves one key in the given direction without looking at range or filter, which StepUnderPadlock
// applies. It needs the engine padlock and a current index. On false the cursor stands at the edge
// it ran into.
inline bool TnxServerCursor::StepIndex(TnxBaseTransaction* transaction, TnxBaseIndexEngine& index,
                                       bool forward) {
  bool found = false;
  switch (state_) {
    case psBeginning:
      // Going back from the beginning, or forward from the end below, returns at once and leaves
      // the position untouched.
      if (!forward) return false;
      path_->SetToBeginning();
      found = index.NextKey(transaction, *path_);
      break;
    case psEnd:
      if (forward) return false;
      path_->SetToEnd();
      found = index.PriorKey(transaction, *path_);
      break;
    case psOnRecord:
    case psBeforeKey:
    case psAfterKey:
    default: {
      EnsurePath();
      if (state_ == psOnRecord && !deleted_) {
        // Stepping revalidates the path itself.
        found = forward ? index.NextKey(transaction, *path_) : index.PriorKey(transaction, *path_);
        break;
      }
      if (!deleted_) index.Resync(transaction, *path_);
      const bool stillOn = !deleted_ && path_->IsOnKey() && path_->RefNr() == ref_;
      // Standing before a key and going forward, that key itself is the next one. With keys 10, 20
      // and 30 and the cursor before 20, a forward step gives 20 and a backward step gives 10. If
      // the record of 20 has gone in the meantime, stillOn is false and the forward step moves on
      // from the path.
      const bool takeCurrent =
          stillOn && ((forward && state_ == psBeforeKey) || (!forward && state_ == psAfterKey));
      if (takeCurrent) {
        found = true;
      } else if (forward) {
        found = index.NextKey(transaction, *path_);
      } else {
        found = index.PriorKey(transaction, *path_);
      }
      break;
    }
  }
  if (found) {
    SetStateFromPath();
  } else {
    // Parking at the edge makes the next step in the same direction end without a search, and a
    // step back begin with the last key before the edge.
    SetPathToEdge(forward);
  }
  return found;
}

// Sets state, flags and path together so that they cannot disagree. It dereferences path_, so it
// is for positions in an index.
void TnxServerCursor::SetPathToEdge(bool forward) {
  state_ = forward ? psEnd : psBeginning;
  deleted_ = false;
  pathPending_ = false;
  if (forward) {
    path_->SetToEnd();
  } else {
    path_->SetToBeginning();
  }
}

// Tests one side of the range: the end side when going forward, the start side when going
// backward. Keys are compared on the fields the side was built with, so a bound on the first field
// covers keys with any values in the later ones.
inline bool TnxServerCursor::BeyondRangeEnd(const uint8_t* key, bool forward) const {
  const RangeSide& side = forward ? rangeEnd_ : rangeStart_;
  if (!side.active) return false;
  const int c = KeyEngine()->CompareKeys(key, side.key.data(), side.fieldCount, side.partialLength);
  // With an end of 30, key 31 gives c > 0 and is beyond. Key 30 gives c == 0 and is beyond when
  // the side is exclusive, but still inside when it is inclusive.
  if (forward) return c > 0 || (c == 0 && side.exclusive);
  return c < 0 || (c == 0 && side.exclusive);
}

// For records the path does not stand on, such as one about to be written. The key is built from
// the record image and tested against both sides; without an index or an active side the record
// counts as inside.
bool TnxServerCursor::InRange(const uint8_t* record, uint64_t ref) const {
  if (indexNumber_ < 0 || (!rangeStart_.active && !rangeEnd_.active)) return true;
  std::vector<uint8_t> key(KeyLength());
  BuildKey(record, ref, key.data());
  return !BeyondRangeEnd(key.data(), true) && !BeyondRangeEnd(key.data(), false);
}

// Puts the cursor on a known record by building its key in the current index and looking it up.
// The record image must be the stored one, otherwise the key is not found and the position is
// marked deleted. An indexed cursor needs the engine padlock here.
void TnxServerCursor::PositionOn(const uint8_t* record, uint64_t ref) {
  ref_ = ref;
  deleted_ = false;
  state_ = psOnRecord;
  // In storage order the reference alone is the position, so there is no key or path to set.
  if (indexNumber_ < 0) return;
  pathPending_ = false;
  BuildKey(record, ref, key_.data());
  keyValid_ = true;
  IndexEngine()->FindKey(StorageTransaction(), TnxIndexSearchMode::FirstEqual, key_.data(), 0, 0,
                         ref, *path_);
  if (!(path_->IsOnKey() && path_->RefNr() == ref)) deleted_ = true;
}

// Copies the path object too, since later steps change it in place. Index, range and filter are
// not included, so the cursor must still be on the same index when the position is restored.
TnxServerCursor::SavedPosition TnxServerCursor::SavePosition() const {
  SavedPosition saved{state_, deleted_, ref_, key_, nullptr, pathPending_};
  if (path_) {
    saved.path = IndexEngine()->NewPath();
    *saved.path = *path_;
  }
  return saved;
}

void TnxServerCursor::RestorePosition(const SavedPosition& saved) {
  state_ = saved.state;
  deleted_ = saved.deleted;
  ref_ = saved.ref;
  key_ = saved.key;
  pathPending_ = saved.pathPending;
  // The content is copied back into the cursor's own path, so one saved position can be restored
  // more than once.
  if (path_ && saved.path) *path_ = *saved.path;
}

// Reads by ref_ without checking the position; callers have done that. The buffer must hold a full
// record, and the engine padlock must be held.
inline void TnxServerCursor::ReadCurrent(uint8_t* record) {
  table_.Store().Records().ReadRecord(StorageTransaction(), ref_, record);
}

void TnxServerCursor::InsertKeys(TnxBaseTransaction& transaction, const uint8_t* record,
                                 uint64_t ref) {
  TnxBaseIndicesEngine& indices = table_.Store().Indices();
  for (int32_t i = 0; i < table_.IndexCount(); ++i) {
    const TnxBaseKeyEngine& engine = table_.KeyEngine(i);
    TnxKeyBuffer key(engine);
    engine.BuildKey(record, ref, key.Get(), 0, 0);
    // The index the cursor is on gets the cursor's own path, which then stands on the new key;
    // DoInsertChanges reads key_ from it. The other indexes get none.
    TnxBaseIndexPath* path = i == indexNumber_ ? path_.get() : nullptr;
    if (!indices.IndexEngine(i).InsertKey(transaction, key.Get(), ref, path)) {
      // By now the record and the keys of earlier indexes are already in place. This function
      // removes none of them: undoing is left to the rollback of the write level, or the failure
      // is recorded by DoInsert's corrupt mark.
      throw EnxServerException(nxe_KeyViolation);
    }
  }
}

// A trial run of InsertKeys that changes nothing, for writes in a claim level where no rollback
// would remove a half-done insert. It must run before the first change and under the same padlock
// section as the insert.
void TnxServerCursor::CheckUniqueKeys(TnxBaseTransaction& transaction, const uint8_t* record) {
  TnxBaseIndicesEngine& indices = table_.Store().Indices();
  for (int32_t i = 0; i < table_.IndexCount(); ++i) {
    // An index that allows duplicates orders equal keys by reference, and the sequential
    // access index keys by reference: the new record's reference is in neither.
    if (!table_.KeyMustBeUnique(i)) continue;
    const TnxBaseKeyEngine& engine = table_.KeyEngine(i);
    TnxKeyBuffer key(engine);
    // The record has no reference yet, so 0 is used. That is possible because indexes whose keys
    // depend on the reference were skipped above.
    engine.BuildKey(record, 0, key.Get(), 0, 0);
    TnxBaseIndexEngine& index = indices.IndexEngine(i);
    // A path of its own keeps the lookup from moving the cursor.
    auto path = index.NewPath();
    if (index.FindKey(&transaction, TnxIndexSearchMode::FirstEqual, key.Get(), 0, 0, 0, *path)) {
      throw EnxServerException(nxe_KeyViolation);
    }
  }
}

// Keys are rebuilt from the record image, so it must be the image as stored. An image already
// changed by the caller would give keys that are not in the index and end in the exception below.
void TnxServerCursor::DeleteKeys(TnxBaseTransaction& transaction, const uint8_t* record,
                                 uint64_t ref) {
  TnxBaseIndicesEngine& indices = table_.Store().Indices();
  for (int32_t i = 0; i < table_.IndexCount(); ++i) {
    const TnxBaseKeyEngine& engine = table_.KeyEngine(i);
    TnxKeyBuffer key(engine);
    engine.BuildKey(record, ref, key.Get(), 0, 0);
    TnxBaseIndexPath* path = i == indexNumber_ ? path_.get() : nullptr;
    // A stored record without its key means that index and records disagree. This is raised as
    // corruption and not passed over, and the write level is undone.
    if (!indices.IndexEngine(i).DeleteKey(transaction, key.Get(), ref, path)) {
      throw EnxServerException(nxe_CorruptFile,
                               "Index %d of table \"%s\" holds no key for record %llu", i,
                               table_.Store().Path().c_str(), static_cast<unsigned long long>(ref));
    }
  }
}

void TnxServerCursor::DeleteBlobs(TnxBaseTransaction& transaction, const uint8_t* record) {
  const TnxDataDictionary& dictionary = table_.Dictionary();
  for (int32_t field : table_.BlobFields()) {
    uint8_t bytes[8];
    // GetField returns true for a null field. Such a field has no BLOB, and neither has one
    // holding the number 0.
    if (dictionary.GetField(record, field, bytes)) continue;
    const uint64_t number = getU64(bytes);
    if (number != 0) table_.Store().Blobs().DeleteBlob(transaction, number);
  }
}

// Refusals that can be given without claiming anything. RecordModify and RecordDelete call it
// before they take the record lock, and WriteEnvelope calls it again for the rest.
int32_t TnxServerCursor::WriteCheck() const {
  if (writeError_ != 0) return static_cast<int32_t>(writeError_);
  if (TnxServerTransaction* transaction = database_.Transaction()) {
    if (transaction->IsSnapshot()) {
      const uint32_t needed = TnxServerTable::kFlagTempStorage | TnxServerTable::kFlagSingleCursor;
      // Both flags are required: a snapshot transaction may write just to a table that is in
      // temporary storage and limited to a single cursor. With one of the two flags the masked
      // value differs from needed and the write is refused.
      if ((table_.Flags() & needed) != needed) return nxe_TableReadOnly;
    }
    // A transaction that has already failed answers further writes with its stored code, so that
    // nothing is added to work that cannot be committed.
    if (const int32_t failure = transaction->FailureCode(); failure != 0) return failure;
  }
  return 0;
}

// Writes that do not say how they refuse get a level of their own, which is right for any work,
// since a failure halfway is rolled back.
template <typename Work>
int32_t TnxServerCursor::WriteEnvelope(bool contentLock, bool positional, Work work) {
  return WriteEnvelope(contentLock, positional, WriteUndo::OwnLevel, work);
}

template <typename Work>
int32_t TnxServerCursor::WriteEnvelope(bool contentLock, bool positional, WriteUndo undo,
                                       Work work) {
  // The order is fixed: check, content lock, saved position, level, write claim, work, closing of
  // the level, and release of the content lock. The content lock is released last so that it also
  // covers the commit.
  if (const int32_t code = WriteCheck(); code != 0) return code;
  TnxServerTransaction* userTransaction = database_.Transaction();
  const uint64_t contentRef = TnxTableLockContainer::ContentLockRef(identity_);
  bool contentTaken = false;
  if (contentLock && shareMode_ != nxsmExclusive) {
    // The lock answers 0 when it was refused, 1 when it was newly taken, and something else when
    // the cursor held it before. Just a newly taken lock is released at the end; releasing an
    // older one would take it from whoever asked for it.
    const int32_t locked = table_.Locks().RecordLock(this, userTransaction, false, contentRef);
    if (locked == 0) return nxe_FileLocked;
    contentTaken = locked == 1;
  }
  // Every write runs in a level of its own: a new transaction, or a nested level of the
  // user's, so that a write that fails half way undoes itself whole. A write that refuses
  // before its first change needs only a claim level in the user's transaction.
  const bool claimLevel = undo == WriteUndo::RefusesFirst && userTransaction != nullptr &&
                          userTransaction->IsActive() && !userTransaction->IsSnapshot();
  int32_t code = 0;
  bool levelOpen = false;
  SavedPosition saved;
  // positional says that the work moves the cursor. The position is saved before the level opens
  // and put back after a failure, because rolling back the data does not move the cursor back.
  if (positional) saved = SavePosition();
  try {
    if (claimLevel) {
      userTransaction->PushClaimLevel();
    } else {
      database_.StartImplicit(false);
    }
    // Tells the handler below whether a level is still open. It is cleared before the level is
    // closed, so that an exception from the commit itself does not lead to a rollback of a level
    // already being closed.
    levelOpen = true;
    // The write claim comes before the work and so before the engine padlock, which the work takes
    // itself. A refused claim takes the same way out as a refusal by the work.
    code = database_.Transaction()->Claim(*this, true, false);
    if (code == 0) code = work(static_cast<TnxBaseTransaction&>(*database_.Transaction()));
    levelOpen = false;
    if (claimLevel) {
      userTransaction->PopClaimLevel(code == 0);
      if (code != 0 && positional) RestorePosition(saved);
    } else if (code == 0) {
      database_.CommitImplicit();
    } else {
      database_.RollbackImplicit();
      if (positional) RestorePosition(saved);
    }
  } catch (...) {
    if (levelOpen && claimLevel) {
      // A change made before the failure stays in the level below: that level must not
      // commit, and the tables the write touched stay claimed until it is rolled back.
      const bool changed = userTransaction->Level(userTransaction->CurrentLevel()).Corrupt();
      userTransaction->PopClaimLevel(changed);
      if (changed) userTransaction->MarkLevelFailed();
    } else if (levelOpen) {
      try {
        database_.RollbackImplicit();
      } catch (...) {
      }
    }
    if (positional) RestorePosition(saved);
    if (contentTaken) table_.Locks().RecordUnlock(this, nullptr, contentRef);
    throw;
  }
  if (contentTaken) table_.Locks().RecordUnlock(this, nullptr, contentRef);
  return code;
}

// Returns 0 when the lock is refused, 1 when it is new and another value when it was held already.
// Callers use the 1 to decide whether to give the lock back after a failure. Without noWait the
// call may wait, so it must not be made under the engine padlock.
int32_t TnxServerCursor::LockCurrent(bool noWait) {
  return table_.Locks().RecordLock(this, database_.Transaction(), noWait, ref_);
}

// Callers pass true after a successful write inside a user's transaction, and false to give back a
// lock taken by a call that failed or to release one on request.
void TnxServerCursor::UnlockRecord(uint64_t ref, bool withTransaction) {
  table_.Locks().RecordUnlock(this, withTransaction ? database_.Transaction() : nullptr, ref);
}

// ---- Positioning --------------------------------------------------------------------------------

int32_t TnxServerCursor::SetToBegin() {
  // Changes the cursor's memory alone, so it needs neither a claim nor the padlock. An active
  // range is not looked up here: the first forward step finds its start.
  return Run([&] {
    state_ = psBeginning;
    deleted_ = false;
    pathPending_ = false;
    if (path_) path_->SetToBeginning();
    return 0;
  });
}

// Mirror of SetToBegin: the first step backward then finds the last key, or the end of an active
// range.
int32_t TnxServerCursor::SetToEnd() {
  return Run([&] {
    state_ = psEnd;
    deleted_ = false;
    pathPending_ = false;
    if (path_) path_->SetToEnd();
    return 0;
  });
}

int32_t TnxServerCursor::SetToCursor(TnxAbstractCursor* source) {
  return Run([&]() -> int32_t {
    // A dynamic_cast of a null pointer gives null, so a missing source and a cursor of another
    // class both answer nxe_InvalidHandle.
    auto* other = dynamic_cast<TnxServerCursor*>(source);
    if (other == nullptr) return nxe_InvalidHandle;
    if (&other->table_ != &table_) return nxe_CursorOfOtherTable;
    if (&other->database_.ServerSession() != &database_.ServerSession()) {
      return nxe_DifferentSessions;
    }
    // On the same index the position can be copied as it stands, including a lookup still pending.
    // No table access is needed.
    if (other->indexNumber_ == indexNumber_) {
      state_ = other->state_;
      deleted_ = other->deleted_;
      ref_ = other->ref_;
      key_ = other->key_;
      keyValid_ = other->keyValid_;
      pathPending_ = other->pathPending_;
      if (path_ && other->path_) *path_ = *other->path_;
    } else {
      if (other->state_ != psOnRecord || other->deleted_) {
        // A place between two keys of one index has no counterpart in another index. Without a
        // usable record the cursor therefore goes to the end if the source was there, and
        // otherwise to the beginning.
        state_ = other->state_ == psEnd ? psEnd : psBeginning;
        deleted_ = false;
        return 0;
      }
      ReadScope scope(*this);
      if (scope.Code() != 0) return scope.Code();
      TnxPadlockGuard engine(table_.EnginePadlock());
      // On another index the record is read by its reference, and its key in this cursor's index
      // is built from the image.
      table_.Store().Records().ReadRecord(StorageTransaction(), other->ref_, record_.data());
      PositionOn(record_.data(), other->ref_);
    }
    if (state_ == psOnRecord && indexNumber_ >= 0 && keyValid_) {
      // The ranges are not copied, so the position is tested against this cursor's own. A record
      // before the range puts the cursor at the beginning, one past it at the end, and the next
      // step enters the range from there.
      if (BeyondRangeEnd(key_.data(), false)) state_ = psBeginning;
      if (BeyondRangeEnd(key_.data(), true)) state_ = psEnd;
    }
    return 0;
  });
}

int32_t TnxServerCursor::SetToMatch(TnxBaseRecordMatcher& matcher) {
  return Run([&]() -> int32_t {
    // The matcher must know the record layout before its first call. The search is a plain walk
    // from the beginning that obeys range and filter, so its cost grows with the records passed.
    matcher.SetDictionary(table_.Dictionary());
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    const SavedPosition saved = SavePosition();
    state_ = psBeginning;
    deleted_ = false;
    if (path_) path_->SetToBeginning();
    TnxNestedScope nested;
    for (;;) {
      const int32_t code = DoRecordGetNext(nxltNoLock, record_.data(), true);
      if (code == nxe_EOF) {
        // When no record matches, the cursor returns to where it stood. On a match it stays on the
        // record, whose image is in record_.
        RestorePosition(saved);
        return nxe_NoCurrentRecord;
      }
      if (code != 0) return code;
      if (matcher.Matches(record_.data())) return 0;
    }
  });
}

// Layout: checksum at 0, index number at 4, state at 8, key flag at 9, reference at 12, key length
// at 20, key from 24. With a key of 8 bytes the bookmark takes 32 bytes and the checksum covers
// the 28 from offset 4. RecordGetBatch writes the same layout and must be changed along with it.
int32_t TnxServerCursor::GetBookmark(uint8_t* bookmark, uint32_t size) {
  return Run([&]() -> int32_t {
    const uint32_t keyLength = KeyLength();
    if (bookmark == nullptr || size < 24 + keyLength) return nxe_InvalidParameter;
    // Clearing first gives the unused bytes 10 and 11, and the key area when there is no valid
    // key, a fixed value. Without that the checksum would cover leftover memory and equal
    // positions could give different bookmarks.
    std::memset(bookmark, 0, 24 + keyLength);
    putU32(bookmark + 4, static_cast<uint32_t>(indexNumber_));
    bookmark[8] = state_;
    // key_ can still hold the key of an earlier position, so at either edge, or with no position,
    // it is not written.
    const bool keyValid = indexNumber_ >= 0 && keyValid_ && state_ != psBeginning &&
                          state_ != psEnd && state_ != psNone;
    bookmark[9] = keyValid ? 1 : 0;
    putU64(bookmark + 12, ref_);
    putU32(bookmark + 20, keyLength);
    if (keyValid) std::memcpy(bookmark + 24, key_.data(), keyLength);
    putU32(bookmark, ElfHash(bookmark + 4, 20 + keyLength));
    return 0;
  });
}

namespace {
// 0 when the bookmark fits this cursor (index number, key length, checksum), else 10021.
int32_t CheckBookmark(const uint8_t* bookmark, uint32_t size, int32_t indexNumber,
                      uint32_t keyLength) {
  // The length is tested first because the reads below, and the checksum over 20 + keyLength
  // bytes, rely on it.
  if (bookmark == nullptr || size < 24 + keyLength) return nxe_BookmarkMismatch;
  if (static_cast<int32_t>(getU32(bookmark + 4)) != indexNumber) return nxe_BookmarkMismatch;
  if (getU32(bookmark + 20) != keyLength) return nxe_BookmarkMismatch;
  if (getU32(bookmark) != ElfHash(bookmark + 4, 20 + keyLength)) return nxe_BookmarkMismatch;
  // The state byte is later stored straight into state_, so a value above the accepted limit is
  // refused here.
  if (bookmark[8] > 5) return nxe_BookmarkMismatch;
  return 0;
}
}  // namespace

int32_t TnxServerCursor::SetToBookmark(const uint8_t* bookmark, uint32_t size) {
  return Run([&]() -> int32_t {
    const uint32_t keyLength = KeyLength();
    // Tested before anything is changed, so a bookmark refused here leaves the cursor where it
    // was.
    if (const int32_t code = CheckBookmark(bookmark, size, indexNumber_, keyLength); code != 0) {
      return code;
    }
    const uint8_t state = bookmark[8];
    if (state == psNone) return nxe_BookmarkMismatch;
    // Only a record of storage order and a key of an index other than the reference-key one are
    // looked up now (a reference key is looked up on first use); outside a transaction a
    // bookmark that looks nothing up needs neither the portal nor the engines.
    const bool looksUp = indexNumber_ < 0 ? state == psOnRecord
                                          : state != psBeginning && state != psEnd && !refKeyIndex_;
    if (!looksUp && ServerTransaction() == nullptr) return DoSetToBookmark(bookmark, keyLength);
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    return DoSetToBookmark(bookmark, keyLength);
  });
}

// Expects a bookmark that CheckBookmark has accepted, and the read claim and engine padlock
// whenever something is looked up.
int32_t TnxServerCursor::DoSetToBookmark(const uint8_t* bookmark, uint32_t keyLength) {
  const uint8_t state = bookmark[8];
  const uint64_t ref = getU64(bookmark + 12);
  state_ = state;
  deleted_ = false;
  ref_ = ref;
  if (indexNumber_ < 0) {
    if (state == psOnRecord) {
      try {
        // The read is made to learn whether the record still exists. If it throws, the position is
        // kept and marked deleted, so setting the bookmark succeeds and the following read reports
        // the deletion.
        ReadCurrent(record_.data());
      } catch (const EnxBaseException&) {
        deleted_ = true;
      }
    }
    return 0;
  }
  if (state == psBeginning) {
    path_->SetToBeginning();
    return 0;
  }
  if (state == psEnd) {
    path_->SetToEnd();
    return 0;
  }
  // A place inside an index can be found again just by its key, so a bookmark without one does not
  // fit.
  if (bookmark[9] == 0) return nxe_BookmarkMismatch;
  std::memcpy(key_.data(), bookmark + 24, keyLength);
  keyValid_ = true;
  if (refKeyIndex_) {
    // The lookup waits until a step needs the path. A caller that sets the bookmark and then reads
    // the record goes by the reference and saves the index search.
    pathPending_ = true;
    return 0;
  }
  pathPending_ = false;
  IndexEngine()->FindKey(StorageTransaction(), TnxIndexSearchMode::FirstEqual, key_.data(), 0, 0,
                         ref, *path_);
  // A place before or after a key does not need the record itself, so only a cursor that stood on
  // the record is marked deleted.
  if (!(path_->IsOnKey() && path_->RefNr() == ref) && state == psOnRecord) deleted_ = true;
  return 0;
}

int32_t TnxServerCursor::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                          uint32_t size, int32_t& comparison) {
  comparison = 0;
  return Run([&]() -> int32_t {
    const uint32_t keyLength = KeyLength();
    // Both bookmarks are checked against this cursor's current index. The comparison works on
    // their bytes alone, so no claim or padlock is taken.
    for (const uint8_t* b : {bookmark1, bookmark2}) {
      if (const int32_t code = CheckBookmark(b, size, indexNumber_, keyLength); code != 0) {
        return code;
      }
      if (b[8] == psNone) return nxe_BookmarkMismatch;
    }
    // Places the edges around everything else: beginning 0, somewhere between 1, end 2. A bookmark
    // at the beginning compared with one on a record gives 0 < 1, so -1; two at the end give 0.
    const auto rank = [](const uint8_t* b) {
      return b[8] == psBeginning ? 0 : b[8] == psEnd ? 2 : 1;
    };
    const int r1 = rank(bookmark1);
    const int r2 = rank(bookmark2);
    if (r1 != r2 || r1 != 1) {
      comparison = r1 < r2 ? -1 : (r1 > r2 ? 1 : 0);
      return 0;
    }
    const uint64_t ref1 = getU64(bookmark1 + 12);
    const uint64_t ref2 = getU64(bookmark2 + 12);
    // The same reference means the same record, whatever the keys say.
    if (ref1 == ref2) return 0;
    if (indexNumber_ >= 0 && bookmark1[9] && bookmark2[9]) {
      comparison = KeyEngine()->CompareKeys(bookmark1 + 24, bookmark2 + 24, 0, 0);
      if (comparison != 0) return 0;
    }
    // Equal keys are ordered by reference, as an index with duplicates orders them. In storage
    // order the reference is the whole comparison.
    comparison = ref1 < ref2 ? -1 : 1;
    return 0;
  });
}

// ---- Reading ------------------------------------------------------------------------------------

int32_t TnxServerCursor::RecordGet(int32_t lockType, uint8_t* record) {
  return Run([&]() -> int32_t {
    bool newlyLocked = false;
    if (lockType != nxltNoLock) {
      // Tested before the lock, because ref_ names a current record just when this succeeds.
      if (const int32_t code = CheckPosition(); code != 0) return code;
      const int32_t locked = LockCurrent(false);
      if (locked == 0) return nxe_RecordLocked;
      // The lock is taken before the read, so the data returned is what the lock protects. If the
      // read then fails, a lock taken by this call is given back and one held before is kept.
      newlyLocked = locked == 1;
    }
    int32_t code = 0;
    try {
      ReadScope scope(*this);
      code = scope.Code();
      if (code == 0) {
        TnxPadlockGuard engine(table_.EnginePadlock());
        // Another cursor may have deleted the record since the last operation, so the path is
        // brought up to date and the position is tested a second time.
        Resync();
        code = CheckPosition();
        // Without a caller's buffer the record is read just when a filter has to judge it.
        // Otherwise the call confirms the position and saves the read.
        uint8_t* buffer = record != nullptr ? record : (FilterActive() ? record_.data() : nullptr);
        if (code == 0 && buffer != nullptr) {
          ReadCurrent(buffer);
          // A record the filter rejects is treated as if the cursor had no record, in line with
          // the steps, which pass over it.
          if (!Accepts(buffer)) code = nxe_NoCurrentRecord;
        }
      }
      if (code == 0) NotifyExtenders(nxopRecordRead, false);
    } catch (...) {
      if (newlyLocked) UnlockRecord(ref_, false);
      throw;
    }
    if (code != 0 && newlyLocked) UnlockRecord(ref_, false);
    return code;
  });
}

// One step with an optional record lock. The caller holds the read claim. Loops such as SetToMatch
// and DeleteRecords use it directly and so stay inside one claim.
int32_t TnxServerCursor::DoRecordGetNext(int32_t lockType, uint8_t* record, bool forward,
                                         bool readRecord) {
  if (forward && state_ == psEnd) return nxe_EOF;
  if (!forward && state_ == psBeginning) return nxe_BOF;
  int32_t code = 0;
  {
    // The padlock ends with this block. The record lock below may wait for another cursor, and
    // waiting with the padlock held would stop everybody else who needs the table's engines, the
    // holder of that lock included.
    TnxPadlockGuard engine(table_.EnginePadlock());
    code = StepUnderPadlock(record != nullptr ? record : record_.data(), forward, readRecord);
  }
  if (code != 0) return code;
  if (lockType != nxltNoLock) {
    if (LockCurrent(false) == 0) {
      // The cursor has already moved, so it is placed just before the refused record in the
      // direction of travel. Repeating the call then tries the same record again and does not skip
      // it.
      state_ = forward ? psBeforeKey : psAfterKey;
      return nxe_RecordLocked;
    }
  }
  NotifyExtenders(nxopRecordRead, false);
  return 0;
}

// Finds the next record that passes range and filter. readRecord false leaves the buffer unfilled
// in index order unless a filter needs it; in storage order the engine delivers the record with
// the step.
int32_t TnxServerCursor::StepUnderPadlock(uint8_t* buffer, bool forward, bool readRecord) {
  const int32_t endCode = forward ? nxe_EOF : nxe_BOF;
  const bool filtering = FilterActive();
  // A point in time in milliseconds, with 0 for no limit. It bounds one call, however many records
  // the filter rejects.
  const uint64_t filterDeadline =
      filtering && filterTimeout_ > 0 ? nxTickCount() + static_cast<uint64_t>(filterTimeout_) : 0;
  {
    TnxBaseTransaction* transaction = StorageTransaction();
    for (;;) {
      bool found = false;
      if (TnxBaseIndexEngine* const index = IndexEngine()) {
        // The side at which the range is entered: its start when going forward, its end when going
        // backward. BeyondRangeEnd watches the other side.
        const RangeSide& entry = forward ? rangeStart_ : rangeEnd_;
        const bool fromEdge = forward ? state_ == psBeginning : state_ == psEnd;
        if (fromEdge && entry.active) {
          // For a start of 20 going forward, an inclusive side looks for the first key of 20 or
          // more and an exclusive one for the first above 20. Going backward from an end of 20 it
          // is the last key up to 20, or the last below it.
          const TnxIndexSearchMode mode =
              forward ? (entry.exclusive ? TnxIndexSearchMode::FirstGreater
                                         : TnxIndexSearchMode::FirstGreaterOrEqual)
                      : (entry.exclusive ? TnxIndexSearchMode::LastLess
                                         : TnxIndexSearchMode::LastLessOrEqual);
          found = index->FindKey(transaction, mode, entry.key.data(), entry.fieldCount,
                                 entry.partialLength, 0, *path_);
          if (found) SetStateFromPath();
        } else {
          found = StepIndex(transaction, *index, forward);
        }
        // A key past the far side counts as not found, so the common code below moves the cursor
        // to the edge and reports the end.
        if (found && BeyondRangeEnd(path_->Key(), forward)) found = false;
        // A count without a filter passes readRecord false and gets by with the keys alone, saving
        // a record read per step.
        if (found && (readRecord || filtering)) ReadCurrent(buffer);
      } else {
        TnxBaseRecordEngine& records = table_.Store().Records();
        // 0 makes the record engine start from the edge; otherwise the walk continues from the
        // current reference.
        uint64_t from = 0;
        if (state_ == psOnRecord || state_ == psBeforeKey || state_ == psAfterKey) from = ref_;
        // In storage order this state comes from a record whose lock was refused. That record is
        // tried first, and if reading it throws, it has gone and the walk goes on to its
        // neighbour.
        if ((state_ == psBeforeKey && forward) || (state_ == psAfterKey && !forward)) {
          try {
            records.ReadRecord(transaction, ref_, buffer);
            found = true;
          } catch (const EnxBaseException&) {
          }
        }
        if (!found) {
          const uint64_t next = forward ? records.NextRecord(transaction, from, buffer)
                                        : records.PriorRecord(transaction, from, buffer);
          if (next != 0) {
            ref_ = next;
            found = true;
          }
        }
        if (found) {
          state_ = psOnRecord;
          deleted_ = false;
        }
      }
      if (!found) {
        state_ = forward ? psEnd : psBeginning;
        deleted_ = false;
        if (path_) {
          if (forward) {
            path_->SetToEnd();
          } else {
            path_->SetToBeginning();
          }
        }
        return endCode;
      }
      if (!filtering || filter_->AcceptRecord(buffer)) break;
      // Looked at just after a rejected record, so a record that passes is returned even when it
      // was found late. After a timeout the cursor stands on the rejected record and the next call
      // continues from there.
      if (filterDeadline != 0 && nxTickCount() > filterDeadline) {
        if (scanNesting_ > 0 && RemainingTime() == 1) return nxe_Timeout;
        return nxe_FilterTimeout;
      }
    }
  }
  return 0;
}

// Short form of StepUnderPadlock for an index step without a filter and outside a transaction,
// with the padlock held. It handles the common case of standing on an existing record and passes
// other positions to the general step.
inline int32_t TnxServerCursor::StepOverIndex(uint8_t* buffer, bool forward) {
  if (state_ != psOnRecord || deleted_ || pathPending_) {
    return StepUnderPadlock(buffer, forward, true);
  }
  // From a record still there: stepping revalidates the path itself.
  TnxBaseIndexEngine& index = table_.Store().Indices().IndexEngine(indexNumber_);
  // The engines are called with a null transaction, which is right here because PadlockRead is not
  // held inside one.
  if (forward ? index.NextKey(nullptr, *path_) : index.PriorKey(nullptr, *path_)) {
    SetStateFromPath();
    if (!BeyondRangeEnd(path_->Key(), forward)) {
      table_.Store().Records().ReadRecord(nullptr, ref_, buffer);
      return 0;
    }
  }
  // Reached when there is no further key and also when the key found lies beyond the range: in
  // both cases the position already taken is replaced by the edge.
  SetPathToEdge(forward);
  return forward ? nxe_EOF : nxe_BOF;
}

int32_t TnxServerCursor::ReadNextOrPrior(int32_t lockType, uint8_t* record, bool forward) {
  // Answered before a claim is made, so a caller that keeps reading past the end costs almost
  // nothing.
  if (state_ == (forward ? psEnd : psBeginning)) return forward ? nxe_EOF : nxe_BOF;
  if (lockType == nxltNoLock) {
    // A step without a record lock reads the table in one engine padlock section and then only
    // notifies the extenders: where the padlock alone is the read claim, the step runs under
    // it and leaves it before the notification.
    PadlockRead read(*this);
    // Held() is false in a transaction, for an exclusive cursor, with extenders, or while a commit
    // holds or waits for the portal. Those cases take the longer way at the bottom.
    if (read.Held()) {
      uint8_t* const buffer = record != nullptr ? record : record_.data();
      int32_t code = 0;
      if (indexNumber_ >= 0 && !FilterActive()) {
        // An index step without a filter neither waits nor loops: its deadline stays deferred.
        code = StepOverIndex(buffer, forward);
      } else {
        // A walk in storage order checks the deadline in its loop, a filter may.
        SettleDeadline();
        code = StepUnderPadlock(buffer, forward, true);
      }
      read.Leave();
      if (code == 0) NotifyExtenders(nxopRecordRead, false);
      return code;
    }
  }
  // Reached for reads with a record lock and for reads the padlock alone does not cover. Portal,
  // claim and record lock may wait, so the deadline must be in force before the scope is opened.
  SettleDeadline();
  ReadScope scope(*this);
  if (scope.Code() != 0) return scope.Code();
  return DoRecordGetNext(lockType, record, forward);
}

// Passes forward as true; RecordGetPrior is the same step with false. A null record makes the step
// read into the cursor's own buffer.
int32_t TnxServerCursor::RecordGetNext(int32_t lockType, uint8_t* record) {
  return RunDeferred([&]() -> int32_t { return ReadNextOrPrior(lockType, record, true); });
}

int32_t TnxServerCursor::RecordGetPrior(int32_t lockType, uint8_t* record) {
  return RunDeferred([&]() -> int32_t { return ReadNextOrPrior(lockType, record, false); });
}

// ---- Writing ----------------------------------------------------------------------------------

int32_t TnxServerCursor::DoInsert(TnxBaseTransaction& transaction, uint8_t* record,
                                  int32_t lockType, bool applyDefaults) {
  const TnxDataDictionary& dictionary = table_.Dictionary();
  // Defaults come first because the checks below have to see the finished record. They depend on
  // dictionary and record alone and are written before the padlock is taken.
  if (applyDefaults && !dictionary.DefaultValueFields().empty()) {
    ApplyInsertDefaults(dictionary, record);
  }
  TnxPadlockGuard engine(table_.EnginePadlock());
  const TnxServerTransaction* server = ServerTransaction();
  const bool claimLevel = server != nullptr && server->OnClaimLevel();
  // In a claim level nothing would undo the draw of a refused insert, so the value is drawn
  // once nothing can refuse; until then the record holds the value the draw will give (the
  // counter plus one, under the engine padlock and the write claim), so that the checks and
  // the extenders see, and a refusal leaves in the caller's record, what they did before: the
  // counter is not moved by a refused insert, and the next insert gets the same value.
  const int32_t autoInc = dictionary.AutoIncField();
  bool drawLater = false;
  uint32_t drawn = 0;
  if (autoInc >= 0) {
    uint8_t bytes[4] = {};
    // A null field and a field holding 0 both ask for a drawn number. A value given by the caller
    // is kept and the counter is not drawn from.
    if (dictionary.GetField(record, autoInc, bytes) || getU32(bytes) == 0) {
      TnxBaseAutoIncEngine& counter = table_.Store().Table().AutoIncEngine();
      if (claimLevel) {
        // With the counter at 41 the record receives 42 while the counter stays at 41. If the
        // insert is refused the next one gets 42 again; if not, the draw further down has to
        // return 42.
        drawn = counter.AutoIncValue(&transaction) + 1u;
        drawLater = true;
      } else {
        drawn = counter.NextAutoInc(transaction);
      }
      putU32(bytes, drawn);
      dictionary.SetField(record, autoInc, bytes);
    }
  }
  // Tested after defaults and auto-increment, so a required field filled by either of them does
  // not lead to a refusal.
  if (dictionary.HasRequiredFields() && !dictionary.CheckRequired(record)) {
    return nxe_FieldValueRequired;
  }
  // A lock is asked for on a record the cursor can then stand on. A record outside the range or
  // rejected by the filter would not be visible to it, so the insert is refused before anything is
  // stored.
  if (lockType != nxltNoLock && (!InRange(record, 0) || !Accepts(record))) {
    return nxe_RecordLockFailed;
  }
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Pointer, 0, {}, record}};
  // The extenders may refuse with a code of their own. In a level of its own, a drawn
  // auto-increment value is rolled back with it.
  if (const int32_t answer = NotifyExtenders(nxopRecordInsert, true, args); answer != 0) {
    return answer;
  }
  const int32_t recRev = dictionary.RecRevField();
  // A new record starts with revision 0, the number RecordModify compares with and then raises.
  if (recRev >= 0 && dictionary.IsNull(record, recRev)) {
    uint8_t zero[4] = {};
    dictionary.SetField(record, recRev, zero);
  }
  if (!claimLevel) return DoInsertChanges(transaction, record, lockType);
  // In a claim level nothing undoes a change: a key violation is refused before the first
  // one, and a failure after it leaves the level marked corrupt.
  CheckUniqueKeys(transaction, record);
  try {
    // The draw is the first change of the insert. A different number would mean that the record
    // already shown to checks and extenders carries a wrong value, so the insert fails and stores
    // nothing.
    if (drawLater && table_.Store().Table().AutoIncEngine().NextAutoInc(transaction) != drawn) {
      throw EnxServerException(nxe_UnexpectedException,
                               "The auto-increment counter of \"%s\" moved during an insert",
                               table_.Store().Path().c_str());
    }
    return DoInsertChanges(transaction, record, lockType);
  } catch (...) {
    // The mark tells WriteEnvelope that something may have been changed in a level that cannot
    // undo it. WriteEnvelope then keeps the claims and marks the level below as failed.
    if (transaction.IsActive()) transaction.SetCorrupt();
    throw;
  }
}

int32_t TnxServerCursor::DoInsertChanges(TnxBaseTransaction& transaction, uint8_t* record,
                                         int32_t lockType) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Pointer, 0, {}, record}};
  // The record goes in first because its reference is part of what the keys are built from and
  // stored with.
  const uint64_t ref = table_.Store().Records().InsertRecord(transaction, record);
  InsertKeys(transaction, record, ref);
  pathPending_ = false;
  ref_ = ref;
  state_ = psOnRecord;
  deleted_ = false;
  if (indexNumber_ >= 0) {
    // InsertKeys has left the cursor's path on the new key, so key_ is copied from there and not
    // built again.
    std::memcpy(key_.data(), path_->Key(), key_.size());
    keyValid_ = true;
  }
  // Asked without waiting, since the engine padlock is held by DoInsert. A refusal after the
  // insert has to be undone, which is why RecordInsert gives a level of its own whenever a lock is
  // wanted.
  if (lockType != nxltNoLock &&
      table_.Locks().RecordLock(this, database_.Transaction(), true, ref) == 0) {
    return nxe_RecordLockFailed;
  }
  NotifyExtenders(nxopRecordInsert, false, args);
  // A record inserted outside the range must not become the current one. With a range of 10 to 20
  // and a new key of 25 the cursor goes to the end; with a key of 5 it goes to the beginning.
  if (indexNumber_ >= 0 && (rangeStart_.active || rangeEnd_.active)) {
    if (BeyondRangeEnd(key_.data(), false)) {
      state_ = psBeginning;
      path_->SetToBeginning();
    } else if (BeyondRangeEnd(key_.data(), true)) {
      state_ = psEnd;
      path_->SetToEnd();
    }
  }
  return 0;
}

int32_t TnxServerCursor::RunWriteLevel(const std::function<int32_t(TnxBaseTransaction&)>& work) {
  // Gives other code the write frame for work of its own: one level around several changes,
  // without a content lock and without putting the cursor's position back after a failure.
  return Run([&]() -> int32_t { return WriteEnvelope(false, false, work); });
}

int32_t TnxServerCursor::RecordInsert(int32_t lockType, uint8_t* record) {
  return Run([&]() -> int32_t {
    if (record == nullptr) return nxe_InvalidParameter;
    // Without a lock to take on the new record an insert makes every refusal before its first
    // change (an auto-increment value is drawn after them, see DoInsert). An extender could
    // move the counter between the checks and the draw: with extenders a table with an
    // auto-increment field keeps a level of its own.
    const bool drawsFirst = table_.Dictionary().AutoIncField() >= 0 && ExtenderCount() != 0;
    const WriteUndo undo =
        lockType == nxltNoLock && !drawsFirst ? WriteUndo::RefusesFirst : WriteUndo::OwnLevel;
    return WriteEnvelope(true, true, undo, [&](TnxBaseTransaction& transaction) {
      return DoInsert(transaction, record, lockType, true);
    });
  });
}

int32_t TnxServerCursor::RecordModify(uint8_t* record, bool releaseLock) {
  return Run([&]() -> int32_t {
    if (record == nullptr) return nxe_InvalidParameter;
    if (const int32_t code = WriteCheck(); code != 0) return code;
    const TnxDataDictionary& dictionary = table_.Dictionary();
    // Keeping the lock means staying on the record, so the new image must lie in the range and
    // pass the filter. With releaseLock the record may leave the cursor's view.
    if (!releaseLock && (!InRange(record, ref_) || !Accepts(record))) return nxe_RecordLockFailed;
    if (dictionary.HasRequiredFields() && !dictionary.CheckRequired(record)) {
      return nxe_FieldValueRequired;
    }
    if (const int32_t code = CheckPosition(); code != 0) return code;
    // The record lock is taken before the write level is opened, and the stored image is read
    // under it later. Between that read and the update no other cursor can change the record.
    const int32_t locked = LockCurrent(false);
    if (locked == 0) return nxe_RecordLockFailed;
    const bool newlyLocked = locked == 1;
    // Must be asked now: inside WriteEnvelope there is a transaction in any case, because one is
    // started when the user has none.
    const bool userTransaction = database_.Transaction() != nullptr;
    // Kept apart from ref_, which may change while the position is moved or restored; the lock has
    // to be released on the reference it was taken on.
    const uint64_t ref = ref_;
    int32_t code = 0;
    try {
      code = WriteEnvelope(false, true, [&](TnxBaseTransaction& transaction) -> int32_t {
        TnxPadlockGuard engine(table_.EnginePadlock());
        // Waiting for the lock and the claim may have let another cursor delete the record, so the
        // position is tested again under the padlock.
        Resync();
        if (const int32_t position = CheckPosition(); position != 0) return position;
        std::vector<uint8_t>& old = record_;
        ReadCurrent(old.data());
        if (FilterActive() && !filter_->AcceptRecord(old.data())) return nxe_NoCurrentRecord;
        const int32_t recRev = dictionary.RecRevField();
        if (recRev >= 0) {
          uint8_t stored[4] = {};
          // Detects a change made since the caller read the record. Stored 7 and given 7 pass, and
          // 8 is written; given 6 ends in nxe_RecordChanged. A null revision counts as 0 on both
          // sides.
          uint8_t given[4] = {};
          const uint32_t storedRev =
              dictionary.GetField(old.data(), recRev, stored) ? 0 : getU32(stored);
          const uint32_t givenRev = dictionary.GetField(record, recRev, given) ? 0 : getU32(given);
          if (storedRev != givenRev) return nxe_RecordChanged;
          putU32(given, storedRev + 1);
          dictionary.SetField(record, recRev, given);
        }
        const TnxExtenderArgument args[] = {
            {TnxExtenderArgument::Pointer, 0, {}, record},
            {TnxExtenderArgument::Pointer, 0, {}, old.data()},
            {TnxExtenderArgument::Boolean, releaseLock, {}, nullptr}};
        if (const int32_t answer = NotifyExtenders(nxopRecordModify, true, args); answer != 0) {
          return answer;
        }
        // The index changes below work on the cursor's path, and the saved position is a copy of
        // it, so a lookup still pending must be done first.
        EnsurePath();
        const SavedPosition saved = SavePosition();
        table_.Store().Records().UpdateRecord(transaction, ref, record, nullptr);
        TnxBaseIndicesEngine& indices = table_.Store().Indices();
        for (int32_t i = 0; i < table_.IndexCount(); ++i) {
          const TnxBaseKeyEngine& engineKey = table_.KeyEngine(i);
          TnxKeyBuffer oldKey(engineKey);
          TnxKeyBuffer newKey(engineKey);
          engineKey.BuildKey(old.data(), ref, oldKey.Get(), 0, 0);
          engineKey.BuildKey(record, ref, newKey.Get(), 0, 0);
          // An index whose key stays the same is not touched. A change to a field outside the
          // indexes therefore costs just the record update.
          if (std::memcmp(oldKey.Get(), newKey.Get(), static_cast<size_t>(engineKey.KeyLength())) ==
              0) {
            continue;
          }
          TnxBaseIndexPath* path = i == indexNumber_ ? path_.get() : nullptr;
          if (!indices.IndexEngine(i).DeleteKey(transaction, oldKey.Get(), ref, path)) {
            throw EnxServerException(
                nxe_CorruptFile, "Index %d of table \"%s\" holds no key for record %llu", i,
                table_.Store().Path().c_str(), static_cast<unsigned long long>(ref));
          }
          if (!indices.IndexEngine(i).InsertKey(transaction, newKey.Get(), ref, path)) {
            // Record and some indexes may have been changed by now. The code goes back to
            // WriteEnvelope, which rolls the level back and restores the cursor.
            return nxe_KeyViolation;
          }
        }
        if (indexNumber_ >= 0) {
          std::memcpy(key_.data(), path_->Key(), key_.size());
          // If the path is not left standing on a key after the updates, the cursor is placed
          // again by looking up the key of the new record.
          if (!path_->IsOnKey()) PositionOn(record, ref);
        }
        state_ = psOnRecord;
        deleted_ = false;
        // The record has left the range or the filter. The cursor goes back to its old place,
        // marked deleted, so that a walk continues from there: a record moved from key 15 to 40
        // does not carry the walk to 40.
        if (!InRange(record, ref) || !Accepts(record)) {
          RestorePosition(saved);
          if (state_ == psOnRecord) deleted_ = true;
        }
        NotifyExtenders(nxopRecordModify, false, args);
        return 0;
      });
    } catch (...) {
      if (newlyLocked) UnlockRecord(ref, false);
      throw;
    }
    if (code == 0) {
      // After success the lock is released if the caller asked for that. After a failure it is
      // released just when this call took it.
      if (releaseLock) UnlockRecord(ref, userTransaction);
    } else if (newlyLocked) {
      UnlockRecord(ref, false);
    }
    return code;
  });
}

int32_t TnxServerCursor::DoDeleteCurrent(TnxBaseTransaction& transaction, bool inScan) {
  TnxPadlockGuard engine(table_.EnginePadlock());
  // In a scan the step before has put the cursor on the record, applied the filter and filled
  // record_. A single delete must do that itself, because record_ may hold something else.
  if (!inScan) {
    Resync();
    if (const int32_t position = CheckPosition(); position != 0) return position;
    ReadCurrent(record_.data());
    if (FilterActive() && !filter_->AcceptRecord(record_.data())) return nxe_NoCurrentRecord;
  }
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Pointer, 0, {}, record_.data()}};
  if (const int32_t answer = NotifyExtenders(nxopRecordDelete, true, args); answer != 0) {
    return answer;
  }
  // Keys and BLOB numbers are taken from the image in record_, so this buffer must not be reused
  // before the deletion is complete.
  DeleteKeys(transaction, record_.data(), ref_);
  pathPending_ = false;
  if (table_.Dictionary().HasBlobFields()) DeleteBlobs(transaction, record_.data());
  table_.Store().Records().DeleteRecord(transaction, ref_);
  // The cursor keeps its place with the deleted mark. The next step goes to the neighbour, which
  // lets DeleteRecords delete and step in turn.
  state_ = psOnRecord;
  deleted_ = true;
  NotifyExtenders(nxopRecordDelete, false, args);
  return 0;
}

int32_t TnxServerCursor::RecordDelete(const uint8_t*) {
  return Run([&]() -> int32_t {
    // The unnamed parameter is not used: what is deleted is the stored record at the current
    // position.
    if (const int32_t code = WriteCheck(); code != 0) return code;
    if (const int32_t code = CheckPosition(); code != 0) return code;
    const int32_t locked = LockCurrent(false);
    if (locked == 0) return nxe_RecordLocked;
    const bool newlyLocked = locked == 1;
    const bool userTransaction = database_.Transaction() != nullptr;
    const uint64_t ref = ref_;
    int32_t code = 0;
    try {
      code = WriteEnvelope(false, true, [&](TnxBaseTransaction& transaction) {
        return DoDeleteCurrent(transaction, false);
      });
    } catch (...) {
      if (newlyLocked) UnlockRecord(ref, false);
      throw;
    }
    if (code == 0) {
      // The record is gone, so its lock is released even if the cursor held it before the call.
      // After a failure an older lock stays.
      UnlockRecord(ref, userTransaction);
    } else if (newlyLocked) {
      UnlockRecord(ref, false);
    }
    return code;
  });
}

int32_t TnxServerCursor::DeleteRecords() {
  return Run([&]() -> int32_t {
    const bool userTransaction = database_.Transaction() != nullptr;
    // One level surrounds the whole loop, so a failure at the last record also brings back those
    // deleted before it. The walk starts at the beginning and obeys range and filter, so what they
    // hide is kept.
    return WriteEnvelope(false, true, [&](TnxBaseTransaction& transaction) -> int32_t {
      state_ = psBeginning;
      deleted_ = false;
      if (path_) path_->SetToBeginning();
      for (;;) {
        int32_t code = DoRecordGetNext(nxltNoLock, record_.data(), true);
        // Running out of records is how the loop succeeds. The cursor then stands at the end.
        if (code == nxe_EOF) return 0;
        if (code != 0) return code;
        // No lock is asked for in the step, so that a refusal can be answered here with
        // nxe_RecordLocked before the deletion starts.
        const int32_t locked = LockCurrent(false);
        if (locked == 0) return nxe_RecordLocked;
        code = DoDeleteCurrent(transaction, true);
        UnlockRecord(ref_, userTransaction);
        if (code != 0) return code;
      }
    });
  });
}

int32_t TnxServerCursor::RecordIsLocked(int32_t, int32_t& lockState) {
  // Set before Run, so the caller has a defined answer even when the position check fails.
  lockState = nxlsNotLocked;
  return Run([&]() -> int32_t {
    if (const int32_t code = CheckPosition(); code != 0) return code;
    lockState = table_.Locks().RecordLockState(this, ref_);
    return 0;
  });
}

int32_t TnxServerCursor::RecordRelLock(bool all) {
  return Run([&]() -> int32_t {
    if (all) {
      // Releases the record locks of this cursor. Otherwise the lock on the current reference
      // goes, and the position is not checked first, so this also works after the record was
      // deleted.
      table_.Locks().RecordUnlockAll(this);
    } else {
      UnlockRecord(ref_, false);
    }
    return 0;
  });
}

int32_t TnxServerCursor::CopyRecords(TnxAbstractCursor* source, int32_t blobCopyMode, int32_t,
                                     int32_t count) {
  return Run([&]() -> int32_t {
    auto* other = dynamic_cast<TnxServerCursor*>(source);
    if (other == nullptr) return nxe_InvalidHandle;
    if (&other->database_.ServerSession() != &database_.ServerSession()) {
      return nxe_DifferentSessions;
    }
    // Reading and inserting in one table could make the walk meet its own copies.
    if (&other->table_ == &table_) return nxe_SameTable;
    const TnxDataDictionary& target = table_.Dictionary();
    const TnxDataDictionary& from = other->table_.Dictionary();
    if (target.FieldCount() != from.FieldCount()) return nxe_IncompatibleDictionaries;
    // For each target field, the number of the source field with the same name. The two tables may
    // hold their fields in a different order, but their number must be equal.
    std::vector<int32_t> map(static_cast<size_t>(target.FieldCount()));
    for (int32_t f = 0; f < target.FieldCount(); ++f) {
      const TnxFieldDescriptor* t = target.FieldDescriptor(f);
      const int32_t s = from.FieldByName(t->Name());
      if (s < 0) return nxe_IncompatibleDictionaries;
      const TnxFieldDescriptor* o = from.FieldDescriptor(s);
      // Values are moved as raw bytes through a buffer of the source field's length. Compatible
      // types alone are therefore not enough: length, units and decimals must agree as well.
      if (!FieldTypesCompatible(t->FieldType(), o->FieldType()) || t->Length() != o->Length() ||
          t->Units() != o->Units() || t->Decimals() != o->Decimals()) {
        return nxe_IncompatibleDictionaries;
      }
      map[static_cast<size_t>(f)] = s;
    }
    TnxNestedScope nested;
    const SavedPosition savedSource = other->SavePosition();
    const SavedPosition savedTarget = SavePosition();
    std::vector<uint8_t> in(static_cast<size_t>(from.RecordLength()));
    std::vector<uint8_t> out(static_cast<size_t>(target.RecordLength()));
    int32_t copied = 0;
    int32_t code = 0;
    other->state_ = psBeginning;
    other->deleted_ = false;
    if (other->path_) other->path_->SetToBeginning();
    // A count of 0 or less means no limit. Otherwise the loop ends after that many inserted
    // records.
    while (count <= 0 || copied < count) {
      code = other->RecordGetNext(nxltNoLock, in.data());
      if (code == nxe_EOF) {
        code = 0;
        break;
      }
      if (code != 0) break;
      target.InitRecord(out.data());
      for (int32_t f = 0; f < target.FieldCount(); ++f) {
        const int32_t s = map[static_cast<size_t>(f)];
        std::vector<uint8_t> value(static_cast<size_t>(from.FieldDescriptor(s)->Length()));
        // A null source field is left as InitRecord set it in the target record.
        if (from.GetField(in.data(), s, value.data())) continue;
        if (IsBlobType(target.FieldDescriptor(f)->FieldType())) {
          if (blobCopyMode == nxbcmNone) continue;
          // The number is replaced by that of a new BLOB in the target table, filled with the same
          // bytes. Copied as it is, it would point to something else there.
          const uint64_t number = getU64(value.data());
          if (number == 0) continue;
          uint32_t length = 0;
          // break leaves just the loop over the fields; the test of code after that loop then ends
          // the copy.
          if ((code = other->BlobGetLength(number, length)) != 0) break;
          std::vector<uint8_t> data(length);
          uint32_t read = 0;
          if (length > 0 && (code = other->BlobRead(number, 0, length, read, data.data())) != 0) {
            break;
          }
          uint64_t created = 0;
          if ((code = BlobCreate(created)) != 0) break;
          if (length > 0 && (code = BlobWrite(created, 0, length, data.data())) != 0) break;
          putU64(value.data(), created);
        }
        target.SetField(out.data(), f, value.data());
      }
      if (code != 0) break;
      // RecordInsert and the BLOB calls open and close a write level for each record. Records
      // copied before a failure therefore stay, unless the caller has a transaction around the
      // copy and rolls it back.
      if ((code = RecordInsert(nxltNoLock, out.data())) != 0) break;
      ++copied;
    }
    // Both cursors return to their positions from before the copy, on success as well as on a
    // failure code.
    other->RestorePosition(savedSource);
    RestorePosition(savedTarget);
    return code;
  });
}

// ---- Auto-increment -----------------------------------------------------------------------------

int32_t TnxServerCursor::AutoIncGet(uint32_t& value) {
  value = 0;
  return Run([&]() -> int32_t {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    // Reads the counter without drawing from it. It is the last number used, since an insert takes
    // this value plus one.
    value = table_.Store().Table().AutoIncEngine().AutoIncValue(StorageTransaction());
    return 0;
  });
}

int32_t TnxServerCursor::AutoIncSet(uint32_t value) {
  return Run([&]() -> int32_t {
    // Takes the content lock like an insert does. After setting 100, the next drawn number is 101.
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      table_.Store().Table().AutoIncEngine().SetAutoInc(transaction, value);
      return 0;
    });
  });
}

// ---- Filters ------------------------------------------------------------------------------------

void TnxServerCursor::InstallFilter(std::unique_ptr<TnxBaseFilterEngine> filter) {
  // Takes over the filter. A single one is kept directly; when a second arrives, both go into a
  // hub, and further ones are added to that hub. Cursors with one filter so avoid the extra call
  // per record.
  filter->SetDictionary(&table_.Dictionary());
  if (!filter_) {
    filter_ = std::move(filter);
    return;
  }
  if (auto* hub = dynamic_cast<TnxFilterHub*>(filter_.get())) {
    hub->AddFilter(std::move(filter));
    return;
  }
  auto hub = std::make_unique<TnxFilterHub>();
  hub->SetDictionary(&table_.Dictionary());
  // filter_ is empty after this move and is set again just below, once the hub owns both filters.
  hub->AddFilter(std::move(filter_));
  hub->AddFilter(std::move(filter));
  filter_ = std::move(hub);
}

int32_t TnxServerCursor::FilterAdd(std::unique_ptr<TnxBaseFilterEngine> filter,
                                   TnxFilterHandle& handle) {
  handle = nullptr;
  return Run([&]() -> int32_t {
    if (!filter) return nxe_InvalidParameter;
    // Must be read before the move, after which the pointer is empty.
    handle = filter->Handle();
    InstallFilter(std::move(filter));
    return 0;
  });
}

int32_t TnxServerCursor::AddSimpleExpressionFilter(std::span<const uint8_t> expression,
                                                   TnxFilterHandle& handle) {
  handle = nullptr;
  return Run([&]() -> int32_t {
    auto filter = std::make_unique<TnxSimpleExpressionFilter>(expression);
    handle = filter->Handle();
    InstallFilter(std::move(filter));
    return 0;
  });
}

int32_t TnxServerCursor::AddCallbackFilter(void* userData, TnxFilterCallback callback,
                                           TnxFilterHandle& handle) {
  handle = nullptr;
  return Run([&]() -> int32_t {
    // The callback is kept for as long as the filter exists and is called for records during
    // steps, with the engine padlock held. It must therefore not wait for another user of this
    // table.
    auto filter = std::make_unique<TnxCallbackFilter>(userData, std::move(callback));
    handle = filter->Handle();
    InstallFilter(std::move(filter));
    return 0;
  });
}

int32_t TnxServerCursor::SetFilterTimeout(int32_t milliseconds) {
  return Run([&] {
    // A value of 0 or less switches the limit off, as StepUnderPadlock tests for a positive one.
    filterTimeout_ = milliseconds;
    return 0;
  });
}

int32_t TnxServerCursor::FilterActivate(TnxFilterHandle handle) {
  return Run([&]() -> int32_t {
    if (!filter_) return nxe_InvalidFilterHandle;
    return filter_->Activate(handle);
  });
}

int32_t TnxServerCursor::FilterDeactivate(TnxFilterHandle handle) {
  return Run([&]() -> int32_t {
    if (!filter_) return nxe_InvalidFilterHandle;
    return filter_->Deactivate(handle);
  });
}

int32_t TnxServerCursor::FilterRemove(TnxFilterHandle handle) {
  return Run([&]() -> int32_t {
    // A null handle removes the whole filter or hub at once, and is accepted even when there is
    // none.
    if (handle == nullptr) {
      filter_.reset();
      return 0;
    }
    if (!filter_) return nxe_InvalidFilterHandle;
    // The owning pointer is handed over by reference, so the removal can also replace or clear the
    // cursor's filter.
    return filter_->Remove(handle, filter_);
  });
}

// ---- Indexes, keys and ranges
// -----------------------------------------------------------------------

void TnxServerCursor::ClearRange() {
  // Drops both sides and leaves the position alone. Callers that need a new position set it
  // themselves.
  rangeStart_ = RangeSide{};
  rangeEnd_ = RangeSide{};
}

int32_t TnxServerCursor::SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                                       bool keepPosition) {
  return Run([&]() -> int32_t {
    const TnxDataDictionary& dictionary = table_.Dictionary();
    int32_t number = indexNumber;
    // A name that is not empty takes precedence over the number.
    if (!indexName.empty()) {
      number = dictionary.IndexByName(indexName);
      if (number < 0) return nxe_NoSuchIndex;
    }
    // In a table without indexes, 0 and -1 both mean storage order, so callers that ask for the
    // first index work there too.
    if (table_.IndexCount() == 0) {
      if (number != -1 && number != 0) return nxe_NoSuchIndex;
      number = -1;
    }
    if (number < -1 || number >= table_.IndexCount()) return nxe_NoSuchIndex;
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    bool onRecord = false;
    if (keepPosition) {
      // The record must be read before BindIndex, which throws the old path and key away. From its
      // image the key in the new index is built.
      Resync();
      if (CheckPosition() != 0) return nxe_NoCurrentRecord;
      ReadCurrent(record_.data());
      onRecord = true;
    }
    // Range keys were built for the old index and cannot be compared with keys of the new one, so
    // they go before the number changes.
    ClearRange();
    indexNumber_ = number;
    BindIndex();
    if (onRecord) {
      // ref_ is unchanged by BindIndex and still names the record read above.
      PositionOn(record_.data(), ref_);
    } else {
      state_ = psBeginning;
      deleted_ = false;
    }
    return 0;
  });
}

int32_t TnxServerCursor::GetIndex(int32_t& indexNumber) {
  // A plain member read without Run: it takes no owner lock and leaves the last error text as it
  // is.
  indexNumber = indexNumber_;
  return 0;
}

int32_t TnxServerCursor::SetToKey(TnxIndexSearchMode mode, int32_t fieldCount,
                                  int32_t partialLength, const uint8_t* keyRecord) {
  return Run([&]() -> int32_t {
    if (indexNumber_ < 0) return nxe_NoAssociatedIndex;
    if (keyRecord == nullptr) return nxe_InvalidParameter;
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    BuildKey(keyRecord, 0, searchKey_.data(), fieldCount, partialLength);
    // Depends on the order of the enum: modes up to 2 leave the cursor before the key found, the
    // others after it. A new mode must be put on the right side of this border.
    const bool before = static_cast<int32_t>(mode) <= 2;
    const bool exact =
        mode == TnxIndexSearchMode::FirstEqual || mode == TnxIndexSearchMode::LastEqual;
    bool found = IndexEngine()->FindKey(StorageTransaction(), mode, searchKey_.data(), fieldCount,
                                        partialLength, 0, *path_);
    if (found && exact) {
      // An exact search succeeds just if the key agrees on the fields searched for, so a
      // neighbouring key is not taken for a match.
      found =
          KeyEngine()->CompareKeys(path_->Key(), searchKey_.data(), fieldCount, partialLength) == 0;
    }
    // A key outside the active range counts as not found, as it would for a step.
    if (found && (BeyondRangeEnd(path_->Key(), true) || BeyondRangeEnd(path_->Key(), false))) {
      found = false;
    }
    if (found) {
      SetStateFromPath();
      // Overwrites the state set by SetStateFromPath. A step in the matching direction then
      // returns the key found, and reading without a step reports that there is no current record.
      state_ = before ? psBeforeKey : psAfterKey;
      return 0;
    }
    deleted_ = false;
    if (before) {
      state_ = psEnd;
      path_->SetToEnd();
    } else {
      state_ = psBeginning;
      path_->SetToBeginning();
    }
    // A search for the nearest key succeeds even when there is none and leaves the cursor at an
    // edge; the following step then reports the end. An exact search says nxe_RecordNotFound.
    return exact ? nxe_RecordNotFound : 0;
  });
}

int32_t TnxServerCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool first,
                                         int32_t direction, uint8_t* record,
                                         const uint8_t* keyRecord) {
  return Run([&]() -> int32_t {
    if (indexNumber_ < 0) return nxe_NoAssociatedIndex;
    const bool forward = direction != 0;
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    // The first call builds the key and finds the starting point. Later calls step on and compare
    // with the same searchKey_, so a SetToKey in between would change what they compare with.
    if (first) {
      if (keyRecord == nullptr) return nxe_InvalidParameter;
      TnxPadlockGuard engine(table_.EnginePadlock());
      BuildKey(keyRecord, 0, searchKey_.data(), fieldCount, partialLength);
      const TnxIndexSearchMode mode =
          forward ? TnxIndexSearchMode::FirstGreaterOrEqual : TnxIndexSearchMode::LastLessOrEqual;
      if (IndexEngine()->FindKey(StorageTransaction(), mode, searchKey_.data(), fieldCount,
                                 partialLength, 0, *path_)) {
        SetStateFromPath();
        // Placed beside the key, so the step below returns this record and not its neighbour.
        // Range and filter are applied by that step.
        state_ = forward ? psBeforeKey : psAfterKey;
      } else {
        state_ = forward ? psEnd : psBeginning;
      }
    }
    uint8_t* buffer = record != nullptr ? record : record_.data();
    const int32_t code = DoRecordGetNext(nxltNoLock, buffer, forward);
    if (code == nxe_EOF || code == nxe_BOF) return nxe_RecordNotFound;
    if (code != 0) return code;
    // With keys 5, 5 and 7 and a search for 5 going forward, two calls return records and the
    // third meets 7. The cursor is then sent to the edge, so that further calls in the same
    // direction also find nothing.
    if (KeyEngine()->CompareKeys(key_.data(), searchKey_.data(), fieldCount, partialLength) != 0) {
      state_ = forward ? psEnd : psBeginning;
      if (forward) {
        path_->SetToEnd();
      } else {
        path_->SetToBeginning();
      }
      return nxe_RecordNotFound;
    }
    return 0;
  });
}

int32_t TnxServerCursor::ResetRange() {
  return Run([&] {
    ClearRange();
    return 0;
  });
}

int32_t TnxServerCursor::SetRange(const uint8_t* startKeyRecord, int32_t startFieldCount,
                                  int32_t startPartialLength, bool startInclusive,
                                  const uint8_t* endKeyRecord, int32_t endFieldCount,
                                  int32_t endPartialLength, bool endInclusive) {
  return Run([&]() -> int32_t {
    // Done before the other checks, so a call that fails leaves the cursor without a range and not
    // with half of the old one.
    ClearRange();
    if (indexNumber_ < 0) return nxe_NoAssociatedIndex;
    const auto build = [&](RangeSide& side, const uint8_t* keyRecord, int32_t fields,
                           int32_t partial, bool inclusive) {
      // A missing key record leaves that side open. With a start of 10 inclusive and no end, the
      // range holds every key from 10 on.
      if (keyRecord == nullptr) return;
      side.key.assign(KeyLength(), 0);
      BuildKey(keyRecord, 0, side.key.data(), fields, partial);
      side.fieldCount = fields;
      side.partialLength = partial;
      side.exclusive = !inclusive;
      side.active = true;
    };
    try {
      build(rangeStart_, startKeyRecord, startFieldCount, startPartialLength, startInclusive);
      build(rangeEnd_, endKeyRecord, endFieldCount, endPartialLength, endInclusive);
    } catch (...) {
      // If building the second side throws, the first is already active; clearing both prevents a
      // range open at one end that nobody asked for.
      ClearRange();
      throw;
    }
    // The old position may lie outside the new range. From the beginning, the first forward step
    // looks up the start side.
    state_ = psBeginning;
    deleted_ = false;
    path_->SetToBeginning();
    return 0;
  });
}

int32_t TnxServerCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& comparison,
                                     const uint8_t* keyRecord1, const uint8_t* keyRecord2) {
  comparison = 0;
  return Run([&]() -> int32_t {
    if (indexNumber_ < 0) return nxe_NoAssociatedIndex;
    // Both keys are built with reference 0, so two records with equal fields compare as equal.
    // Nothing is read from the table.
    std::vector<uint8_t> key1(KeyLength());
    std::vector<uint8_t> key2(KeyLength());
    BuildKey(keyRecord1, 0, key1.data(), fieldCount, partialLength);
    BuildKey(keyRecord2, 0, key2.data(), fieldCount, partialLength);
    comparison = KeyEngine()->CompareKeys(key1.data(), key2.data(), fieldCount, partialLength);
    return 0;
  });
}

// ---- Batches ------------------------------------------------------------------------------------

int32_t TnxServerCursor::RecordGetBatch(int32_t byteLimit, int32_t options, int32_t recordLimit,
                                        TnxMemoryStream& stream) {
  return Run([&]() -> int32_t {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    stream.Clear();
    uint8_t header[8] = {};
    // Room for status and count, which are known at the end and written then. Each entry follows
    // as its length, the record, an optional bookmark and optional BLOB data.
    stream.Write(header, sizeof header);
    const TnxDataDictionary& dictionary = table_.Dictionary();
    const uint32_t recordLength = static_cast<uint32_t>(dictionary.RecordLength());
    std::vector<uint8_t> bookmark(BookmarkSize());
    int32_t count = 0;
    int32_t status = 0;
    for (;;) {
      if (recordLimit > 0 && count >= recordLimit) break;
      // Tested before an entry is begun, so the last one may go past the limit. The header counts
      // too: a limit of 8 or less gives no record.
      if (byteLimit > 0 && stream.Size() >= byteLimit) break;
      const int64_t entryStart = stream.Size();
      const int32_t code = DoRecordGetNext(nxltNoLock, record_.data(), true);
      if (code != 0) {
        // The reason for stopping travels in the header, and the stream is cut back to the last
        // complete entry.
        status = code;
        stream.SetSize(entryStart);
        break;
      }
      stream.Seek(0, TnxSeekOrigin::End);
      uint8_t length[4] = {};
      stream.Write(length, 4);
      const int64_t recordAt = stream.Position();
      stream.Write(record_.data(), recordLength);
      if ((options & gboBookmarks) != 0) {
        std::fill(bookmark.begin(), bookmark.end(), 0);
        // The same bytes that GetBookmark would give for this record. They are built here because
        // GetBookmark is an operation with a Run of its own.
        putU32(bookmark.data() + 4, static_cast<uint32_t>(indexNumber_));
        bookmark[8] = state_;
        const uint32_t keyLength = KeyLength();
        const bool keyValid = indexNumber_ >= 0 && keyValid_;
        bookmark[9] = keyValid ? 1 : 0;
        putU64(bookmark.data() + 12, ref_);
        putU32(bookmark.data() + 20, keyLength);
        if (keyValid) std::memcpy(bookmark.data() + 24, key_.data(), keyLength);
        putU32(bookmark.data(), ElfHash(bookmark.data() + 4, 20 + keyLength));
        stream.Write(bookmark.data(), bookmark.size());
      }
      if ((options & gboBlobs) != 0) {
        for (int32_t field : table_.BlobFields()) {
          uint8_t bytes[8];
          if (dictionary.GetField(record_.data(), field, bytes)) continue;
          const uint64_t number = getU64(bytes);
          if (number == 0) continue;
          uint8_t* stored = stream.Memory() + recordAt;
          try {
            TnxPadlockGuard engine(table_.EnginePadlock());
            TnxBaseBlobEngine& blobs = table_.Store().Blobs();
            // The padlock is taken anew for each BLOB and not kept from the step. The read claim
            // of the whole batch keeps the record's state consistent in between.
            const uint32_t blobLength = blobs.BlobLength(StorageTransaction(), number);
            std::vector<uint8_t> data(blobLength);
            const uint32_t read =
                blobs.ReadBlob(StorageTransaction(), number, 0, blobLength, data.data());
            // The field in the copy gets the place of the data in the stream in place of the BLOB
            // number. RecordInsertBatch reads it as such a place.
            const int64_t at = stream.Size();
            uint8_t lengthBytes[4];
            putU32(lengthBytes, read);
            stream.Write(lengthBytes, 4);
            stream.Write(data.data(), read);
            // Writing may move the stream's memory, so the pointer is fetched again before the
            // record in it is changed.
            stored = stream.Memory() + recordAt;
            putU64(bytes, static_cast<uint64_t>(at));
            dictionary.SetField(stored, field, bytes);
          } catch (const EnxBaseException&) {
            stored = stream.Memory() + recordAt;
            // A BLOB that cannot be read becomes null in the copy, and the batch goes on with the
            // next field.
            dictionary.SetNull(stored, field, true);
          }
        }
      }
      // The length leaves out its own four bytes: an entry with a record of 100 bytes and nothing
      // else holds 100 here and takes 104 in the stream.
      putU32(stream.Memory() + entryStart, static_cast<uint32_t>(stream.Size() - entryStart - 4));
      ++count;
    }
    putU32(stream.Memory(), static_cast<uint32_t>(status));
    putU32(stream.Memory() + 4, static_cast<uint32_t>(count));
    stream.SetPosition(0);
    // Reaching the end is not an error of the call: it returns 0 and the reader finds the status
    // in the header. A filter timeout is returned just when not one record was delivered.
    return status == nxe_FilterTimeout && count == 0 ? nxe_FilterTimeout : 0;
  });
}

int32_t TnxServerCursor::RecordInsertBatch(TnxMemoryStream& stream) {
  return Run([&]() -> int32_t {
    const TnxDataDictionary& dictionary = table_.Dictionary();
    const int64_t size = stream.Size();
    const uint8_t* data = stream.Memory();
    const uint32_t recordLength = static_cast<uint32_t>(dictionary.RecordLength());
    if (size < 8) return nxe_InvalidParameter;
    // A negative count makes the loop below run zero times, so nothing is inserted.
    const int32_t count = static_cast<int32_t>(getU32(data + 4));
    // One level for the whole stream: a bad entry or a refused record undoes the inserts made
    // before it. The default undo fits, since the work changes data before its last check.
    return WriteEnvelope(true, true, [&](TnxBaseTransaction& transaction) -> int32_t {
      std::vector<uint8_t> record(recordLength);
      int64_t at = 8;
      for (int32_t i = 0; i < count; ++i) {
        if (at + 4 > size) return nxe_InvalidParameter;
        const int64_t length = getU32(data + at);
        const int64_t entryEnd = at + 4 + length;
        // The entry must hold at least a full record and end inside the stream. Offsets are
        // 64-bit, so adding a large length cannot wrap.
        if (length < recordLength || entryEnd > size) return nxe_InvalidParameter;
        std::memcpy(record.data(), data + at + 4, recordLength);
        const int64_t tailStart = at + 4 + recordLength;
        for (int32_t field : table_.BlobFields()) {
          uint8_t bytes[8];
          if (dictionary.GetField(record.data(), field, bytes)) continue;
          const uint64_t position = getU64(bytes);
          // Only data carried in this entry becomes a BLOB; anything else (a BLOB number of
          // the source table) is not this table's and leaves the field null.
          if (position < static_cast<uint64_t>(tailStart) ||
              position + 4 > static_cast<uint64_t>(entryEnd)) {
            dictionary.SetNull(record.data(), field, true);
            continue;
          }
          // First the place of the length and then the data itself must lie within this entry; a
          // length that runs past it ends the batch.
          const uint32_t blobLength = getU32(data + position);
          if (position + 4 + blobLength > static_cast<uint64_t>(entryEnd)) {
            return nxe_InvalidParameter;
          }
          // An empty BLOB is stored as a null field, so no BLOB is created for it.
          if (blobLength == 0) {
            dictionary.SetNull(record.data(), field, true);
            continue;
          }
          // Held for this one BLOB and released at the end of the pass; DoInsert takes the padlock
          // itself.
          TnxPadlockGuard engine(table_.EnginePadlock());
          TnxBaseBlobEngine& blobs = table_.Store().Blobs();
          const uint64_t number = blobs.CreateBlob(transaction);
          blobs.WriteBlob(transaction, number, 0, blobLength, data + position + 4);
          putU64(bytes, number);
          dictionary.SetField(record.data(), field, bytes);
        }
        if (const int32_t code = DoInsert(transaction, record.data(), nxltNoLock, true);
            code != 0) {
          return code;
        }
        at = entryEnd;
      }
      return 0;
    });
  });
}

// ---- BLOBs --------------------------------------------------------------------------------------

int32_t TnxServerCursor::BlobCreate(uint64_t& blobNumber) {
  blobNumber = 0;
  return Run([&]() -> int32_t {
    // Creating refuses nothing: whatever fails, fails while changing.
    const auto create = [&](TnxBaseTransaction& transaction) {
      // Taken inside the level, after the write claim, as in the other writes.
      TnxPadlockGuard engine(table_.EnginePadlock());
      try {
        blobNumber = table_.Store().Blobs().CreateBlob(transaction);
      } catch (...) {
        // In a claim level nothing rolls the change back, so the mark makes WriteEnvelope fail the
        // user's level. An inactive transaction is already over and is not marked.
        if (transaction.IsActive()) transaction.SetCorrupt();
        throw;
      }
      return 0;
    };
    return WriteEnvelope(true, false, WriteUndo::RefusesFirst, create);
  });
}

int32_t TnxServerCursor::BlobCreateFile(const std::string& fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  return Run([&]() -> int32_t {
    // Runs in a level of its own, in contrast to BlobCreate, so a failure while creating is rolled
    // back without failing the user's transaction.
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      blobNumber = table_.Store().Blobs().CreateFileBlob(transaction, fileName);
      return 0;
    });
  });
}

int32_t TnxServerCursor::BlobDelete(uint64_t blobNumber) {
  return Run([&]() -> int32_t {
    // The number 0 stands for no BLOB, so there is nothing to delete and the call succeeds.
    // Reading or writing number 0 is an error instead.
    if (blobNumber == 0) return 0;
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      table_.Store().Blobs().DeleteBlob(transaction, blobNumber);
      return 0;
    });
  });
}

int32_t TnxServerCursor::BlobFree(uint64_t blobNumber) {
  return Run([&]() -> int32_t {
    if (blobNumber == 0) return 0;
    bool freed = false;
    const int32_t code = WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      // Removes the BLOB just when it is empty. One with content stays, and the call returns 0.
      freed = table_.Store().Blobs().DeleteIfEmpty(transaction, blobNumber);
      return 0;
    });
    if (code != 0) return code;
    // The field must be set to null by the caller: this code is not an error here.
    if (freed) {
      SetLastErrorMessage("BLOB freed: set the field to null");
      return nxe_BlobModified;
    }
    return 0;
  });
}

int32_t TnxServerCursor::BlobRead(uint64_t blobNumber, uint32_t offset, uint32_t length,
                                  uint32_t& bytesRead, uint8_t* buffer) {
  bytesRead = 0;
  return Run([&]() -> int32_t {
    if (blobNumber == 0) return nxe_InvalidBlobHandle;
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    bytesRead =
        table_.Store().Blobs().ReadBlob(StorageTransaction(), blobNumber, offset, length, buffer);
    // A read past the end still delivers what there is: asking for 100 bytes of a BLOB of 60 from
    // offset 0 gives 60 bytes and nxe_EndOfBlob. Callers must look at bytesRead and not take the
    // code for a total failure.
    return bytesRead < length ? nxe_EndOfBlob : 0;
  });
}

int32_t TnxServerCursor::BlobWrite(uint64_t blobNumber, uint32_t offset, uint32_t length,
                                   const uint8_t* buffer) {
  return Run([&]() -> int32_t {
    if (blobNumber == 0) return nxe_InvalidBlobHandle;
    // The table says whether its BLOB writes refuse before they change anything. Just then is the
    // cheaper claim level enough; otherwise a partial write needs a level that can be rolled back.
    const WriteUndo undo =
        table_.BlobWritesRefuseFirst() ? WriteUndo::RefusesFirst : WriteUndo::OwnLevel;
    return WriteEnvelope(true, false, undo, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      table_.Store().Blobs().WriteBlob(transaction, blobNumber, offset, length, buffer);
      return 0;
    });
  });
}

int32_t TnxServerCursor::BlobTruncate(uint64_t blobNumber, uint32_t newLength) {
  return Run([&]() -> int32_t {
    if (blobNumber == 0) return nxe_InvalidBlobHandle;
    // Truncating uses a level of its own whatever BlobWritesRefuseFirst says, since that answer is
    // asked for writes alone.
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      table_.Store().Blobs().TruncateBlob(transaction, blobNumber, newLength);
      return 0;
    });
  });
}

int32_t TnxServerCursor::BlobGetLength(uint64_t blobNumber, uint32_t& length) {
  length = 0;
  return Run([&]() -> int32_t {
    if (blobNumber == 0) return nxe_InvalidBlobHandle;
    ReadScope scope(*this);
    // length was set to 0 before, so a refused claim does not leave an old value with the caller.
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    length = table_.Store().Blobs().BlobLength(StorageTransaction(), blobNumber);
    return 0;
  });
}

// ---- Streams ------------------------------------------------------------------------------------

int32_t TnxServerCursor::StreamGetList(std::vector<std::string>& names) {
  names.clear();
  return Run([&]() -> int32_t {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    TnxPadlockGuard engine(table_.EnginePadlock());
    return table_.Store().Table().StreamEngine().ListStreams(StorageTransaction(), names);
  });
}

int32_t TnxServerCursor::StreamRead(const std::string& name, TnxMemoryStream& stream) {
  return Run([&]() -> int32_t {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    // The content is first read into a local buffer, so the padlock is free again while the
    // caller's stream is filled.
    std::vector<uint8_t> bytes;
    int32_t code = 0;
    {
      TnxPadlockGuard engine(table_.EnginePadlock());
      code = table_.Store().Table().StreamEngine().ReadStream(StorageTransaction(), name, bytes);
    }
    // The stream is emptied even when reading gave an error code, so that it does not keep content
    // from an earlier call.
    stream.Clear();
    if (!bytes.empty()) stream.Write(bytes.data(), bytes.size());
    stream.SetPosition(0);
    return code;
  });
}

int32_t TnxServerCursor::StreamWrite(const std::string& name, TnxMemoryStream& stream) {
  return Run([&]() -> int32_t {
    // The stream of this name cannot be written through a cursor, nor deleted below. The
    // comparison ignores case, so "dict" is refused as well, and this happens before a lock is
    // taken.
    if (name.empty() || strcasecmp(name.c_str(), "DICT") == 0) return nxe_InvalidParameter;
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      // The span refers to the caller's memory without a copy, so the stream must not change while
      // the call runs.
      return table_.Store().Table().StreamEngine().WriteStream(
          transaction, name,
          std::span<const uint8_t>(stream.Memory(), static_cast<size_t>(stream.Size())));
    });
  });
}

int32_t TnxServerCursor::StreamDelete(const std::string& name) {
  return Run([&]() -> int32_t {
    if (name.empty() || strcasecmp(name.c_str(), "DICT") == 0) return nxe_InvalidParameter;
    return WriteEnvelope(true, false, [&](TnxBaseTransaction& transaction) {
      TnxPadlockGuard engine(table_.EnginePadlock());
      return table_.Store().Table().StreamEngine().DeleteStream(transaction, name);
    });
  });
}

// ---- Table locks --------------------------------------------------------------------------------

int32_t TnxServerCursor::TableLockIsHeld(int32_t kind, int32_t& lockState) {
  lockState = nxlsNotLocked;
  return Run([&]() -> int32_t {
    if (kind == nxtlRead) {
      // Asks from this cursor's point of view, since the cursor itself is passed along. A kind
      // other than read or write is refused, with lockState left at not locked.
      lockState = table_.Locks().ReadLockState(this);
    } else if (kind == nxtlWrite) {
      lockState = table_.Locks().WriteLockState(this);
    } else {
      return nxe_InvalidParameter;
    }
    return 0;
  });
}

int32_t TnxServerCursor::TableLockAcquire(int32_t kind) {
  return Run([&]() -> int32_t {
    TnxServerTransaction* transaction = database_.Transaction();
    bool locked = false;
    if (kind == nxtlRead) {
      // The last argument lets the call wait for the lock; a refusal then becomes nxe_FileLocked.
      // The transaction is handed over so that the lock can be held on its behalf.
      locked = table_.Locks().TableReadLock(this, transaction, false);
    } else if (kind == nxtlWrite) {
      locked = table_.Locks().TableWriteLock(this, transaction, false);
    } else {
      return nxe_InvalidParameter;
    }
    return locked ? 0 : nxe_FileLocked;
  });
}

int32_t TnxServerCursor::TableLockRelease(int32_t kind, bool all) {
  return Run([&]() -> int32_t {
    if (kind == nxtlRead) {
      // Read locks can be released one at a time or together. For the write lock there is one
      // release, and all makes no difference.
      if (all) {
        table_.Locks().TableReadUnlockAll(this);
      } else {
        table_.Locks().TableReadUnlock(this);
      }
    } else if (kind == nxtlWrite) {
      table_.Locks().TableWriteUnlock(this);
    } else {
      return nxe_InvalidParameter;
    }
    return 0;
  });
}

// ---- Cloning and counts -------------------------------------------------------------------------

int32_t TnxServerCursor::CursorClone(uint8_t openMode, TnxAbstractCursor*& cursor) {
  cursor = nullptr;
  return Run([&]() -> int32_t {
    // A read-only cursor gives read-only clones whatever is asked for. Otherwise 1 is turned into
    // read-write and other modes are passed on.
    const uint8_t mode =
        openMode_ == nxomReadOnly ? nxomReadOnly : (openMode == 1 ? nxomReadWrite : openMode);
    auto clone = std::make_unique<TnxServerCursor>(database_, table_, mode, nxsmShared, timeout_);
    clone->indexNumber_ = indexNumber_;
    // The constructor has bound the clone to the table's first index, or to none. Its path is
    // replaced by one of this cursor's index with the same content.
    clone->path_.reset();
    if (indexNumber_ >= 0) {
      clone->path_ = IndexEngine()->NewPath();
      *clone->path_ = *path_;
    }
    // From here both cursors move independently: position, keys and ranges are copies. Record and
    // table locks of this cursor are not carried over.
    clone->state_ = state_;
    clone->deleted_ = deleted_;
    clone->ref_ = ref_;
    clone->key_ = key_;
    clone->keyValid_ = keyValid_;
    clone->pathPending_ = pathPending_;
    clone->searchKey_ = searchKey_;
    clone->rangeStart_ = rangeStart_;
    clone->rangeEnd_ = rangeEnd_;
    clone->filterTimeout_ = filterTimeout_;
    if (filter_) {
      // The clone gets filters of its own, so switching one off in one cursor does not affect the
      // other.
      clone->filter_ = filter_->Clone();
      clone->filter_->SetDictionary(&table_.Dictionary());
    }
    // Ownership passes to the caller. Until here an exception destroys the clone.
    cursor = clone.release();
    return 0;
  });
}

int32_t TnxServerCursor::DoCount(int32_t mode, uint32_t& count) {
  count = 0;
  const bool range = rangeStart_.active || rangeEnd_.active;
  const bool filtering = FilterActive();
  // A walk is needed just when the engines' counters do not fit. With an index, mode 2 walks when
  // a range is set and ignores the filter; above 2 a filter is enough. In storage order just a
  // filter in a mode above 2 makes it walk.
  const bool scan = (indexNumber_ >= 0 && mode >= 2 && (range || (mode > 2 && filtering))) ||
                    (indexNumber_ < 0 && mode > 2 && filtering);
  ReadScope scope(*this);
  if (scope.Code() != 0) return scope.Code();
  if (!scan) {
    TnxPadlockGuard engine(table_.EnginePadlock());
    // Mode 1 asks the index for its number of keys; the other unscanned counts take the number of
    // records.
    if (mode == 1 && indexNumber_ >= 0) {
      count = IndexEngine()->KeyCount(StorageTransaction());
    } else {
      count = table_.Store().Records().RecordCount(StorageTransaction());
    }
    return 0;
  }
  // Step 0 does no harm here: without a progress function the division in DoScanCount is not
  // reached.
  return DoScanCount(mode, 0, {}, count);
}

int32_t TnxServerCursor::DoScanCount(int32_t mode, uint32_t step,
                                     const std::function<bool(uint32_t)>& progress,
                                     uint32_t& count) {
  count = 0;
  const SavedPosition saved = SavePosition();
  std::unique_ptr<TnxBaseFilterEngine> detached;
  // Up to mode 2 the filter must not take part, so it is taken off the cursor for the walk and put
  // back by Restore.
  if (mode <= 2) detached = std::move(filter_);
  // Puts position and filter back on every path out, also when an exception passes.
  struct Restore {
    TnxServerCursor& cursor;
    const SavedPosition& saved;
    std::unique_ptr<TnxBaseFilterEngine>& detached;
    ~Restore() {
      // The destructor undoes the increment made just before the object was created. Between the
      // two nothing may return or throw, or the counter would drift.
      --cursor.scanNesting_;
      if (detached) cursor.filter_ = std::move(detached);
      cursor.RestorePosition(saved);
    }
  };
  state_ = psBeginning;
  deleted_ = false;
  if (path_) path_->SetToBeginning();
  ++scanNesting_;
  Restore restore{*this, saved, detached};
  int32_t code = 0;
  for (;;) {
    // false leaves out reading the record in index order when no filter needs it.
    code = DoRecordGetNext(nxltNoLock, record_.data(), true, false);
    if (code != 0) break;
    ++count;
    // The progress function is called after each step records, for 1000 at 1000, 2000 and so on.
    // If it returns false the count ends early, with the number so far left in count.
    if (progress && count % step == 0 && !progress(count)) return nxe_UpdateAborted;
  }
  return code == nxe_EOF ? 0 : code;
}

int32_t TnxServerCursor::GetRecordCountEx(int32_t mode, uint32_t& count) {
  count = 0;
  return Run([&] { return DoCount(mode, count); });
}

int32_t TnxServerCursor::GetRecordCount(uint32_t& count) {
  return GetRecordCountEx(nxrcExact, count);
}

bool TnxServerCursor::CountTaskScans(int32_t mode) const {
  const bool range = rangeStart_.active || rangeEnd_.active;
  const bool filtering = FilterActive();
  // With an index the task walks from mode 2 on, for a range or a filter. In mode 0 or storage
  // order just a filter in a mode above 2 makes it walk, which differs from the cases in DoCount.
  if (mode != 0 && indexNumber_ >= 0) return mode > 1 && (range || filtering);
  return mode > 2 && filtering;
}

uint32_t TnxServerCursor::FirstCount(int32_t mode) const {
  // Takes the padlock itself, so it must be called without it but under a read claim, as
  // GetRecordCountTask does. The number is the whole count, without range or filter.
  TnxPadlockGuard engine(table_.EnginePadlock());
  if (mode != 0 && indexNumber_ >= 0) return IndexEngine()->KeyCount(StorageTransaction());
  return table_.Store().Records().RecordCount(StorageTransaction());
}

int32_t TnxServerCursor::GetRecordCountTask(int32_t mode, TnxAbstractTaskInfo*& task) {
  task = nullptr;
  bool scan = false;
  uint32_t first = 0;
  const int32_t code = Run([&]() -> int32_t {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    scan = CountTaskScans(mode);
    first = FirstCount(mode);
    // Nothing to walk: the caller still gets a task object, already finished, and no thread is
    // needed.
    if (!scan) task = TnxServerGetRecCountTaskInfo::NewFinished(first).release();
    return 0;
  });
  if (code != 0 || !scan) return code;
  // The owner lock is released: the worker takes it for its whole run.
  auto made = std::make_unique<TnxServerGetRecCountTaskInfo>(*this, mode, first);
  TnxServerGetRecCountTaskInfo* none = nullptr;
  // A cursor has room for one running count. If another is registered, the exchange fails, the new
  // task object is destroyed unstarted and the call is refused.
  if (!countTask_.compare_exchange_strong(none, made.get())) return Answer(nxe_IllegalReentry);
  // The cursor's error text is the client thread's: cleared before the worker runs, and the
  // worker answers through the task's status only.
  Answer(0);
  // Started after it was registered, so that the cursor's destructor can find and end it from its
  // first moment on.
  made->Start();
  task = made.release();
  return 0;
}

int32_t TnxServerCursor::GetRecordCountAsync(TnxAbstractTaskInfo*& task) {
  return GetRecordCountTask(nxrcExact, task);
}

int32_t TnxServerCursor::ScanCount(int32_t mode, uint32_t step,
                                   const std::function<bool(uint32_t)>& progress, uint32_t& count) {
  count = 0;
  // Held for the whole walk, because the count moves the client's own cursor. Other operations of
  // the session wait until it has finished and the position is back.
  TnxSimpleLockGuard owner(database_.ServerSession().OwnerLock());
  // Runs on the count task's thread beside the client's: the code goes into the task's status,
  // and the cursor's error text (the client's) is left alone.
  try {
    ReadScope scope(*this);
    if (scope.Code() != 0) return scope.Code();
    // A step of at least 1 keeps the remainder in DoScanCount from dividing by zero.
    return DoScanCount(mode, std::max<uint32_t>(step, 1), progress, count);
  } catch (...) {
    std::string message;
    // The text is dropped on purpose; the code is all the task passes on.
    return GetEngine().ConvertException(std::current_exception(), message);
  }
}

void TnxServerCursor::ReleaseCountTask(TnxServerGetRecCountTaskInfo* task) {
  TnxServerGetRecCountTaskInfo* expected = task;
  // Clears the slot just if it still holds this task, so a late release cannot remove one
  // registered afterwards.
  countTask_.compare_exchange_strong(expected, nullptr);
}

}  // namespace tessera
