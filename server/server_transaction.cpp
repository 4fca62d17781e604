/*
 * Runs the transactions of a server database: numbering them, arbitrating which transaction may
 * read or write a table, and committing or rolling back nested levels through the buffer manager.
 * A cursor asks for a claim on its table; the claim sits in the table's shared TnxTableClaims,
 * guarded by its padlock, while the transaction owns the claim object and the level it belongs to.
 * Claims are released when their level rolls back or the transaction ends, and each release grants
 * whatever waiters have become compatible. The outermost commit also shuts out portal readers and
 * engine work on the written tables until BeforeFlush reopens the portals. The manager class hands
 * out transaction numbers and keeps the next one in a counter file.
 */
#include "server/server_transaction.h"

#include <algorithm>
#include <cassert>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "infra/sync/deadline.h"
#include "server/server_cursor.h"
#include "server/server_objects.h"
#include "storage/buffer/buffer_manager.h"

namespace tessera {

namespace {
// A wait with this much time or less remaining is given up as a timeout instead of sleeping again.
constexpr uint32_t kMinimumWaitMs = 5;

// Holds the engine padlocks of tables (given in address order) until unlocked or destroyed.
class EnginePadlocks {
 public:
  // Callers must agree on the order of the tables, otherwise two threads could each hold a padlock
  // the other is waiting for.
  explicit EnginePadlocks(const std::vector<TnxServerTable*>& tables) : tables_(tables) {
    for (TnxServerTable* table : tables_) table->EnginePadlock().Lock();
  }
  ~EnginePadlocks() { Unlock(); }
  // Clearing the list makes a second call harmless, so the destructor can run after an early
  // Unlock.
  void Unlock() {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->EnginePadlock().Unlock();
    tables_.clear();
  }

 private:
  std::vector<TnxServerTable*> tables_;
};

// An empty directory adds no separator: "" with "a.nx1" stays "a.nx1", while "/d" gives
// "/d/a.nx1".
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}
}  // namespace

// ---- TnxTableClaims ---------------------------------------------------------------------------

size_t TnxTableClaims::ClaimCount() const {
  TnxPadlockGuard guard(padlock_);
  return count_;
}

size_t TnxTableClaims::GrantedCount() const {
  TnxPadlockGuard guard(padlock_);
  return granted_.size();
}

size_t TnxTableClaims::WaitingCount() const {
  TnxPadlockGuard guard(padlock_);
  // A pending upgrade counts as a waiter although its claim is still in granted_ as a reader, so
  // it appears in both counts.
  return waiting_.size() + (upgrading_ != nullptr ? 1 : 0);
}

// The caller holds padlock_. An upgrade needs the claim to be the sole granted one; a new write
// claim needs granted_ to be empty; a new read claim may join other readers. Snapshot claims live
// in a separate list and so block nobody.
bool TnxTableClaims::Grantable(const TnxServerTableClaim& claim, bool upgrade) const {
  if (upgrade) return granted_.size() == 1 && granted_[0] == &claim;
  if (granted_.empty()) return true;
  if (claim.kind_ != TnxClaimKind::Read) return false;
  return std::all_of(granted_.begin(), granted_.end(),
                     [](const TnxServerTableClaim* c) { return c->kind_ == TnxClaimKind::Read; });
}

// Must be called with padlock_ held after anything that could unblock a waiter. The upgrade goes
// first, and since a write claim excludes the rest, nothing else is granted after it. Its claim
// never left granted_, so it is not added again.
void TnxTableClaims::GrantWaiting() {
  if (upgrading_ != nullptr && Grantable(*upgrading_, true)) {
    TnxServerTableClaim* claim = upgrading_;
    upgrading_ = nullptr;
    claim->upgradePending_ = false;
    claim->kind_ = TnxClaimKind::Write;
    claim->state_ = TnxClaimState::Granted;
    if (claim->event_) claim->event_->SetEvent();
    return;
  }
  // Waiters are served strictly from the front. With nothing granted and read, read, write, read
  // queued, the first two reads are granted and the last stays behind the write.
  while (!waiting_.empty() && Grantable(*waiting_.front(), false)) {
    TnxServerTableClaim* claim = waiting_.front();
    waiting_.pop_front();
    claim->state_ = TnxClaimState::Granted;
    granted_.push_back(claim);
    if (claim->event_) claim->event_->SetEvent();
  }
}

// Erasing a claim that is not in a list does nothing, so ReleaseClaim can call this and
// RemoveWaiting without knowing the claim's state.
void TnxTableClaims::RemoveGranted(TnxServerTableClaim* claim) {
  granted_.erase(std::remove(granted_.begin(), granted_.end(), claim), granted_.end());
  snapshots_.erase(std::remove(snapshots_.begin(), snapshots_.end(), claim), snapshots_.end());
}

void TnxTableClaims::RemoveWaiting(TnxServerTableClaim* claim) {
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), claim), waiting_.end());
}

// ---- TnxServerTransactionMgr --------------------------------------------------------------------

TnxServerTransactionMgr::TnxServerTransactionMgr(platform::FileSystem& fileSystem,
                                                 std::string directory, bool inMemory,
                                                 bool readOnly, bool* becameReadOnly)
    : fileSystem_(fileSystem),
      directory_(std::move(directory)),
      inMemory_(inMemory),
      readOnly_(readOnly) {
  if (becameReadOnly != nullptr) *becameReadOnly = false;
  if (inMemory_) return;
  const std::string path = JoinPath(directory_, kCounterFileName);
  // The counter file is trusted only when it is exactly 8 bytes and no table file is newer
  // than it by more than a second (a table changed while the counter was not kept).
  bool trusted = false;
  // The attributes are read before the file is opened, because opening with kOpenAlways may create
  // it.
  platform::FileAttributes counter;
  if (fileSystem_.GetFileAttributes(path, &counter) == 0 && !counter.directory &&
      counter.size == 8) {
    trusted = true;
    std::vector<platform::FileEntry> tables;
    if (fileSystem_.FindFiles(directory_, "*.nx1", &tables) == 0) {
      for (const platform::FileEntry& entry : tables) {
        // With the counter written at second 100, a table modified at 101 is still accepted, but
        // one at 102 forces a rescan.
        if (entry.attributes.modifiedSeconds > counter.modifiedSeconds + 1) trusted = false;
      }
    }
  }
  platform::OpenOptions options;
  options.access = readOnly_ ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite;
  options.creation =
      readOnly_ ? platform::FileCreation::kOpenExisting : platform::FileCreation::kOpenAlways;
  options.regularOnly = true;
  if (fileSystem_.Open(path, options, &file_) != 0) {
    // A writable folder whose counter cannot be opened falls back to read-only, and the caller is
    // told. A folder that was read-only from the start is not reported as a change.
    if (!readOnly_) {
      readOnly_ = true;
      if (becameReadOnly != nullptr) *becameReadOnly = true;
    }
    trusted = false;
  }
  uint64_t next = 0;
  if (trusted) {
    uint8_t bytes[8];
    size_t done = 0;
    if (file_.ReadAt(bytes, 8, 0, &done) == 0 && done == 8) next = getU64(bytes);
  }
  // Zero stands for an untrusted counter, a failed or short read, or a stored zero; each leads to
  // a rescan.
  if (next == 0) next = Rescan();
  next_.store(next);
  WriteBack();
}

TnxServerTransactionMgr::~TnxServerTransactionMgr() {
  WriteBack();
  file_.Close();
}

// Takes the largest number found in the table files plus one: tables carrying 7 and 12 give 13,
// and a directory without tables gives 1.
uint64_t TnxServerTransactionMgr::Rescan() const {
  uint64_t largest = 0;
  std::vector<platform::FileEntry> tables;
  if (fileSystem_.FindFiles(directory_, "*.nx1", &tables) != 0) return 1;
  for (const platform::FileEntry& entry : tables) {
    platform::FileHandle handle;
    platform::OpenOptions options;
    options.regularOnly = true;
    if (fileSystem_.Open(JoinPath(directory_, entry.name), options, &handle) != 0) continue;
    uint8_t bytes[8];
    size_t done = 0;
    if (handle.ReadAt(bytes, 8, 8, &done) == 0 && done == 8) {
      largest = std::max(largest, getU64(bytes));
    }
  }
  return largest + 1;
}

void TnxServerTransactionMgr::WriteBack() {
  if (inMemory_ || readOnly_ || !file_.IsOpen()) return;
  std::lock_guard guard(fileMutex_);
  uint8_t bytes[8];
  // The value is loaded inside the mutex, so when two threads write back, the later write can't
  // put an older number in the file.
  putU64(bytes, next_.load());
  size_t done = 0;
  // Write errors are ignored: the table headers still carry the numbers for a rescan.
  (void)file_.WriteAt(bytes, 8, 0, &done);
}

// The atomic increment gives concurrent callers different numbers. The file holds the next number
// to use: when 41 is returned, at least 42 is stored.
uint64_t TnxServerTransactionMgr::NextTransactionNumber() {
  const uint64_t number = next_.fetch_add(1);
  WriteBack();
  return number;
}

// ---- TnxServerTransaction ---------------------------------------------------------------------

TnxServerTransaction::TnxServerTransaction(TnxServerDatabase& database, bool failSafe,
                                           bool snapshot)
    : TnxBaseTransaction(failSafe, snapshot), database_(database) {}

// Exceptions are swallowed because one leaving a destructor would terminate the process.
TnxServerTransaction::~TnxServerTransaction() {
  // Every level ends by commit or rollback before the database lets go of it; what is left
  // (an error path) is rolled back here.
  try {
    while (IsActive()) RollbackLevel();
  } catch (...) {
  }
}

TnxServerFolder& TnxServerTransaction::Folder() const { return database_.Folder(); }

// Only the innermost level is consulted, and a deadlock takes precedence over a plain failure.
int32_t TnxServerTransaction::FailureCode() const {
  if (flags_.empty()) return 0;
  const LevelFlags& current = flags_.back();
  if (current.deadlocked) return nxe_Deadlock;
  if (current.failed) return nxe_TransactionCorrupt;
  return 0;
}

// Marks the whole nesting, so rolling back an inner level doesn't clear the failure;
// MarkLevelFailed marks just the innermost entry, which goes away with its level.
void TnxServerTransaction::MarkFailed() {
  for (LevelFlags& level : flags_) level.failed = true;
  if (IsActive()) SetCorrupt();
}

void TnxServerTransaction::MarkLevelFailed() {
  if (!flags_.empty()) flags_.back().failed = true;
  if (IsActive()) SetCorrupt();
}

void TnxServerTransaction::MarkDeadlocked() {
  for (LevelFlags& level : flags_) level.deadlocked = true;
  if (IsActive()) SetDeadlock();
}

void TnxServerTransaction::PushLevel() {
  TnxBufferManager& manager = database_.Engine().BufferManager();
  if (!IsActive()) {
    // The buffer manager draws the transaction number from the calling thread's source, so this
    // folder's manager is installed for the duration of the begin.
    TnxNumberSourceScope scope(&Folder().TransactionMgr());
    manager.BeginTransaction(*this);
  } else {
    manager.BeginLevel(*this);
  }
  LevelFlags flags;
  // A new level inherits the failure marks of the one around it, so nesting cannot hide a failure.
  // The entry is pushed after the manager call, which leaves flags_ unchanged if that throws.
  if (!flags_.empty()) flags = flags_.back();
  flags.claimsOnly = false;
  flags_.push_back(flags);
}

// Opens a level for claims alone, without a matching level in the buffer manager, so claims taken
// inside it can be dropped as a group. It must be closed with PopClaimLevel before an ordinary
// level is ended.
void TnxServerTransaction::PushClaimLevel() {
  if (!IsActive() || flags_.empty()) throw EnxServerException(nxe_NoTransaction);
  LevelFlags flags = flags_.back();
  flags.claimsOnly = true;
  flags_.push_back(flags);
}

void TnxServerTransaction::PopClaimLevel(bool keep) {
  assert(!flags_.empty() && flags_.back().claimsOnly && "PopClaimLevel without PushClaimLevel");
  const int32_t level = ClaimLevel();
  if (keep) {
    MoveClaimsDown(level);
  } else {
    ReleaseClaimsFromLevel(level);
  }
  flags_.pop_back();
}

// Hands the claims of an ending level to its parent. For a claim read at level 0 and upgraded at
// level 2, ending level 2 sets upgradeLevel_ to 1; ending level 1 then sets it to -1, since claim
// and upgrade now belong to the same level.
void TnxServerTransaction::MoveClaimsDown(int32_t level) {
  for (auto& claim : claims_) {
    if (claim->level_ == level) claim->level_ = level - 1;
    if (claim->upgradeLevel_ == level) {
      claim->upgradeLevel_ = claim->level_ == level - 1 ? -1 : level - 1;
    }
  }
}

// A transaction holds one claim per table, shared by its cursors on that table.
TnxServerTableClaim* TnxServerTransaction::FindClaim(const TnxServerTable& table) const {
  for (const auto& claim : claims_) {
    if (&claim->table_ == &table) return claim.get();
  }
  return nullptr;
}

// Expects the claim to be registered already, in waiting_ or as upgrading_, with guard holding the
// claims padlock. Returns 0 once granted; otherwise it withdraws the request and returns
// nxe_LockTimeout. With noWait the withdrawal is immediate.
int32_t TnxServerTransaction::WaitForGrant(TnxServerTableClaim& claim,
                                           std::unique_lock<TnxPadlock>& guard, bool noWait,
                                           bool upgrade) {
  TnxTableClaims& claims = claim.table_.Claims();
  const auto granted = [&] {
    return upgrade ? !claim.upgradePending_ : claim.state_ == TnxClaimState::Granted;
  };
  if (granted()) return 0;
  if (!noWait) {
    claim.event_ = std::make_unique<TnxEvent>();
    for (;;) {
      const uint32_t remaining = RemainingTime();
      if (remaining <= kMinimumWaitMs) break;
      // The padlock has to be free during the wait, or no other transaction could release its
      // claim. The grant is checked again under the padlock, so waking without a grant just
      // continues the loop.
      guard.unlock();
      claim.event_->WaitFor(remaining);
      guard.lock();
      if (granted()) {
        claim.event_.reset();
        return 0;
      }
    }
    // The event is destroyed with the padlock held, so GrantWaiting, which runs under the same
    // padlock, cannot signal a destroyed event.
    claim.event_.reset();
  }
  // A failed upgrade falls back to the read claim it already had. A failed new claim is taken out
  // of the queue and the count, because the caller is about to destroy it.
  if (upgrade) {
    claims.upgrading_ = nullptr;
    claim.upgradePending_ = false;
    claim.state_ = TnxClaimState::Granted;
  } else {
    claims.RemoveWaiting(&claim);
    --claims.count_;
  }
  // The withdrawn request may have been blocking the queue: a write at the front that gives up
  // lets the reads behind it join the current readers.
  claims.GrantWaiting();
  return nxe_LockTimeout;
}

int32_t TnxServerTransaction::Claim(TnxServerCursor& cursor, bool write, bool noWait) {
  TnxServerTable& table = cursor.Table();
  TnxServerTableClaim*& slot = cursor.ClaimSlot();
  // A cursor without a claim first joins the one its transaction already has on the table, so two
  // cursors of one transaction never compete.
  if (slot == nullptr) {
    if (TnxServerTableClaim* existing = FindClaim(table)) {
      slot = existing;
      existing->cursors_.push_back(&cursor);
    }
  }
  if (const int32_t failure = FailureCode(); failure != 0) return failure;
  TnxTableClaims& claims = table.Claims();
  const int32_t level = ClaimLevel();
  if (slot != nullptr) {
    TnxServerTableClaim& claim = *slot;
    if (!write) return 0;
    if (claim.snapshot_) return nxe_TableReadOnly;
    if (claim.kind_ == TnxClaimKind::Write) return 0;
    std::unique_lock<TnxPadlock> guard(claims.padlock_);
    // -1 means the claim was taken at this same level, so losing the level drops it entirely. Read
    // at level 0 and written at level 2 records 2, and rolling back level 2 then returns the claim
    // to Read.
    const int32_t upgradeLevel = claim.level_ == level ? -1 : level;
    if (claims.Grantable(claim, true)) {
      claim.kind_ = TnxClaimKind::Write;
      claim.upgradeLevel_ = upgradeLevel;
      return 0;
    }
    // Two upgrades on one table would each wait for the other's read claim to go. The second
    // requester is therefore marked deadlocked and gives up its read claims, which can let the
    // first proceed. The padlock is released beforehand because ReleaseClaim takes it, and claim
    // must not be used afterwards because it has been destroyed.
    if (claims.upgrading_ != nullptr) {
      guard.unlock();
      MarkDeadlocked();
      ReleaseReadClaims();
      return nxe_Deadlock;
    }
    claims.upgrading_ = &claim;
    claim.upgradePending_ = true;
    claim.state_ = TnxClaimState::Converting;
    const int32_t answer = WaitForGrant(claim, guard, noWait, true);
    if (answer == 0) claim.upgradeLevel_ = upgradeLevel;
    return answer;
  }
  auto claim = std::make_unique<TnxServerTableClaim>(
      *this, table, level, write ? TnxClaimKind::Write : TnxClaimKind::Read);
  {
    std::unique_lock<TnxPadlock> guard(claims.padlock_);
    ++claims.count_;
    // In a snapshot transaction, a table outside temporary storage gets a read claim that never
    // waits and is kept out of granted_, so writers carry on. Asking to write it is refused.
    if (IsSnapshot() && (table.Flags() & TnxServerTable::kFlagTempStorage) == 0) {
      if (write) {
        --claims.count_;
        return nxe_TableReadOnly;
      }
      claim->snapshot_ = true;
      claim->state_ = TnxClaimState::Granted;
      claims.snapshots_.push_back(claim.get());
    } else if (claims.Grantable(*claim, false)) {
      claim->state_ = TnxClaimState::Granted;
      claims.granted_.push_back(claim.get());
    } else {
      claims.waiting_.push_back(claim.get());
      if (const int32_t answer = WaitForGrant(*claim, guard, noWait, false); answer != 0) {
        return answer;
      }
    }
  }
  // The claim is attached to the cursor and handed to the transaction only after it is granted; on
  // the earlier returns it is simply destroyed.
  slot = claim.get();
  claim->cursors_.push_back(&cursor);
  claims_.push_back(std::move(claim));
  return 0;
}

// Only detaches the cursor. The claim stays with the transaction even when its last cursor leaves,
// so the table remains protected until the level or transaction ends.
void TnxServerTransaction::Leave(TnxServerCursor& cursor) {
  TnxServerTableClaim*& slot = cursor.ClaimSlot();
  if (slot == nullptr) return;
  auto& cursors = slot->cursors_;
  cursors.erase(std::remove(cursors.begin(), cursors.end(), &cursor), cursors.end());
  slot = nullptr;
}

// The caller must still remove the claim from claims_. Clearing the cursors' slots here keeps them
// from pointing at the destroyed object.
void TnxServerTransaction::ReleaseClaim(TnxServerTableClaim* claim) {
  TnxTableClaims& claims = claim->table_.Claims();
  {
    TnxPadlockGuard guard(claims.padlock_);
    claims.RemoveGranted(claim);
    claims.RemoveWaiting(claim);
    if (claims.upgrading_ == claim) claims.upgrading_ = nullptr;
    --claims.count_;
    claims.GrantWaiting();
  }
  for (TnxServerCursor* cursor : claim->cursors_) cursor->ClaimSlot() = nullptr;
  claim->cursors_.clear();
}

void TnxServerTransaction::ReleaseAllClaims() {
  for (auto& claim : claims_) {
    // The transaction's entries in the lock container end before its claim does, so a transaction
    // granted the table next does not meet them.
    claim->table_.Locks().EndTransaction(this);
    ReleaseClaim(claim.get());
  }
  claims_.clear();
}

// Write claims are kept, since they cover changes that have not been rolled back yet.
void TnxServerTransaction::ReleaseReadClaims() {
  for (auto it = claims_.begin(); it != claims_.end();) {
    TnxServerTableClaim* claim = it->get();
    if (claim->kind_ == TnxClaimKind::Read) {
      ReleaseClaim(claim);
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
}

void TnxServerTransaction::ReleaseClaimsFromLevel(int32_t level) {
  for (auto it = claims_.begin(); it != claims_.end();) {
    TnxServerTableClaim* claim = it->get();
    if (claim->level_ >= level) {
      ReleaseClaim(claim);
      it = claims_.erase(it);
      continue;
    }
    // The claim is older than the ending level but its upgrade is not, so only the write right is
    // taken back. Becoming a reader may admit waiting readers.
    if (claim->kind_ == TnxClaimKind::Write && claim->upgradeLevel_ >= level) {
      TnxTableClaims& claims = claim->table_.Claims();
      TnxPadlockGuard guard(claims.padlock_);
      claim->kind_ = TnxClaimKind::Read;
      claim->upgradeLevel_ = -1;
      claims.GrantWaiting();
    }
    ++it;
  }
}

// Returns true when the whole transaction has ended, false when only a nested level was merged
// into its parent. A failed or deadlocked level throws here and is left active for the caller to
// roll back.
bool TnxServerTransaction::CommitLevel() {
  if (const int32_t failure = FailureCode(); failure != 0) throw EnxServerException(failure);
  TnxBufferManager& manager = database_.Engine().BufferManager();
  const int32_t level = CurrentLevel();
  if (level > 0) {
    manager.CommitLevel(*this);
    MoveClaimsDown(level);
    flags_.pop_back();
    return false;
  }
  // The outermost level: no reader outside a transaction may see the commit half applied.
  // Only tables this transaction wrote can change: their commit padlocks and portals are
  // taken, in one order for every transaction (by address), so that two commits never wait for
  // each other's padlocks.
  std::vector<TnxServerTable*> tables;
  if (!IsSnapshot()) {
    for (auto& claim : claims_) {
      if (claim->snapshot_ || claim->kind_ != TnxClaimKind::Write) continue;
      tables.push_back(&claim->table_);
    }
    std::sort(tables.begin(), tables.end());
  }
  // BeforeFlush needs this list to reopen the portals, as it runs without access to the local one.
  committedTables_ = tables;
  for (TnxServerTable* table : tables) {
    table->CommitPadlock().Lock();
    table->Portal().BeginWrite();
  }
  // The commit changes what the engines of these tables see (committed images, block counts):
  // no engine work on them runs meanwhile.
  EnginePadlocks engines(tables);
  committing_ = true;
  beforeFlushDone_ = false;
  try {
    manager.CommitLevel(*this);
  } catch (...) {
    // The engine padlocks go first because the cleanup below locks them again table by table.
    engines.Unlock();
    committing_ = false;
    // Portals are ended here only if BeforeFlush has not already done so; ending them twice would
    // unbalance them.
    if (!beforeFlushDone_) {
      for (TnxServerTable* table : tables) table->Portal().EndWrite();
    }
    for (TnxServerTable* table : tables) table->CommitPadlock().Unlock();
    if (IsActive()) {
      // A second failure during this rollback is dropped so that the cleanup still runs and the
      // original exception is the one rethrown.
      try {
        manager.RollbackLevel(*this);
      } catch (...) {
      }
    }
    EndOfTransactionCleanup(false);
    throw;
  }
  // No portal is ended on this path, so it relies on BeforeFlush having run during the manager's
  // commit.
  committing_ = false;
  engines.Unlock();
  for (TnxServerTable* table : tables) table->CommitPadlock().Unlock();
  EndOfTransactionCleanup(true);
  return true;
}

// Acts only during an outermost commit. Readers and waiting transactions can proceed from here,
// while the commit padlocks stay held, so another commit of the same tables still waits for this
// one to finish.
void TnxServerTransaction::BeforeFlush() {
  if (!committing_) return;
  for (TnxServerTable* table : committedTables_) table->Portal().EndWrite();
  beforeFlushDone_ = true;
  ReleaseAllClaims();
}

// Must be called without engine padlocks held, since it takes them itself. After a commit that
// went through BeforeFlush, claims_ is already empty.
void TnxServerTransaction::EndOfTransactionCleanup(bool committed) {
  for (auto& claim : claims_) {
    if (!committed && claim->kind_ == TnxClaimKind::Write) {
      TnxPadlockGuard guard(claim->table_.EnginePadlock());
      claim->table_.Store().Blobs().DropHeapCache();
    }
  }
  ReleaseAllClaims();
  flags_.clear();
}

bool TnxServerTransaction::RollbackLevel() {
  TnxBufferManager& manager = database_.Engine().BufferManager();
  const int32_t level = CurrentLevel();
  if (level < 0) throw EnxServerException(nxe_NoTransaction);
  // The rollback changes what the engines of the written tables see (block counts, cached
  // images), and their heap caches may hold state of the rolled-back changes.
  {
    std::vector<TnxServerTable*> tables;
    for (auto& claim : claims_) {
      if (claim->kind_ == TnxClaimKind::Write) tables.push_back(&claim->table_);
    }
    std::sort(tables.begin(), tables.end());
    // Held through both the cache drop and the rollback, so no engine can refill a cache from the
    // old state in between. The block ends before EndOfTransactionCleanup, which takes the same
    // padlocks.
    EnginePadlocks engines(tables);
    for (TnxServerTable* table : tables) table->Store().Blobs().DropHeapCache();
    manager.RollbackLevel(*this);
  }
  // A nested rollback gives up the claims and upgrades made at this level and leaves those of the
  // outer levels in place.
  if (level > 0) {
    ReleaseClaimsFromLevel(level);
    flags_.pop_back();
    return false;
  }
  EndOfTransactionCleanup(false);
  return true;
}

}  // namespace tessera
