/*
 * Grants record, table read and table write locks on one table by testing each request against
 * shared state guarded by one padlock. The public lock calls pass a Try... attempt to Acquire,
 * which runs it at once and, if it fails and waiting is allowed, queues the request and retries
 * after each wake-up. The attempts decide conflicts from the write owner, the two sorted vectors
 * and the owning transaction, and change state only when they succeed. Unlocking, ending a
 * transaction or releasing a cursor edits that state and sets the event of each queued request,
 * which then repeats its own test.
 */
#include "server/lock_container.h"

#include <algorithm>
#include <cassert>

#include "infra/sync/deadline.h"

namespace tessera {

namespace {
// A wait shorter than this is not worth queueing for.
constexpr uint32_t kMinimumWaitMs = 5;
}  // namespace

// A waiting thread still uses its list node and relocks the padlock after its wait, so the
// container must outlive every request. The assert checks this only in builds without NDEBUG.
TnxTableLockContainer::~TnxTableLockContainer() { assert(waiting_.empty()); }

// Gives the first entry whose ref is not below the one sought, which is a match or the place to
// insert. With refs 10, 20, 30, seeking 20 finds 20, seeking 25 gives 30 and seeking 40 gives end,
// so callers must test for end and compare ref.
std::vector<TnxTableLockContainer::RecordEntry>::const_iterator TnxTableLockContainer::FindRecord(
    uint64_t ref) const {
  return std::lower_bound(recordLocks_.begin(), recordLocks_.end(), ref,
                          [](const RecordEntry& e, uint64_t r) { return e.ref < r; });
}

std::vector<TnxTableLockContainer::ReadEntry>::iterator TnxTableLockContainer::FindRead(
    Owner cursor) {
  return std::lower_bound(readLocks_.begin(), readLocks_.end(), cursor,
                          [](const ReadEntry& e, Owner c) { return e.cursor < c; });
}

std::vector<TnxTableLockContainer::ReadEntry>::const_iterator TnxTableLockContainer::FindRead(
    Owner cursor) const {
  return std::lower_bound(readLocks_.begin(), readLocks_.end(), cursor,
                          [](const ReadEntry& e, Owner c) { return e.cursor < c; });
}

bool TnxTableLockContainer::OtherRecordLock(Owner cursor) const {
  // The vector is ordered by ref, not by cursor, so finding another owner takes a linear scan.
  return std::any_of(recordLocks_.begin(), recordLocks_.end(),
                     [cursor](const RecordEntry& e) { return e.cursor != cursor; });
}

void TnxTableLockContainer::WakeWaiters() {
  // The kind of request is not considered: whether a release helps a waiter is settled by its own
  // retry, which can run only once the caller gives up the padlock.
  for (Waiting& waiting : waiting_) waiting.event.SetEvent();
}

template <typename Attempt>
auto TnxTableLockContainer::Acquire(Kind kind, bool noWait, Attempt attempt)
    -> decltype(attempt()) {
  std::unique_lock<TnxPadlock> guard(padlock_);
  auto result = attempt();
  // Record locks answer 0, 1 or 2, so both 1 and 2 end the request here as success.
  if (result || noWait) return result;
  // A list keeps this iterator valid while other threads add or remove their own requests during
  // the unlocked wait.
  auto request = waiting_.emplace(waiting_.end(), kind);
  for (;;) {
    // The time left is read again on every round, so a wake-up that brings no lock does not
    // restart the full wait. With 6 ms left the thread waits; with 5 it gives up.
    const uint32_t remaining = RemainingTime();
    if (remaining <= kMinimumWaitMs) break;
    guard.unlock();
    request->event.WaitFor(remaining);
    guard.lock();
    // The attempt is repeated whether the wait ended by event or by time-out, so a lock freed at
    // the last moment is still taken.
    result = attempt();
    if (result) break;
  }
  // The padlock is held on both ways out of the loop, as the erase requires. Leaving the queue
  // first also keeps the wake-up below from setting this request's own event.
  waiting_.erase(request);
  // A request that got what it waited for may have consumed a wake-up meant for the next one.
  if (result) WakeWaiters();
  return result;
}

// ---- Record locks ----------------------------------------------------------------------------

int32_t TnxTableLockContainer::TryRecordLock(Owner cursor, Owner transaction, uint64_t ref) {
  if (OwnedByOther(transaction)) return 0;
  if (writeOwner_ != nullptr && writeOwner_ != cursor) return 0;
  // Even the caller's own read lock blocks a new record lock, whereas TryReadLock accepts record
  // locks the caller already holds.
  if (!readLocks_.empty()) return 0;
  auto at = FindRecord(ref);
  // Record locks are not counted: a repeat by the holder answers 2 and adds no entry, so one
  // unlock frees the record.
  if (at != recordLocks_.end() && at->ref == ref) return at->cursor == cursor ? 2 : 0;
  if (recordLocks_.size() == recordLocks_.capacity()) {
    recordLocks_.reserve(recordLocks_.capacity() + 64);
    // Reserving moves the elements and invalidates the iterator, so the insertion point must be
    // looked up again.
    at = FindRecord(ref);
  }
  recordLocks_.insert(at, RecordEntry{ref, cursor});
  return 1;
}

int32_t TnxTableLockContainer::RecordLock(Owner cursor, Owner transaction, bool noWait,
                                          uint64_t ref) {
  return Acquire(Kind::Record, noWait, [&] { return TryRecordLock(cursor, transaction, ref); });
}

bool TnxTableLockContainer::RecordUnlock(Owner cursor, Owner transaction, uint64_t ref) {
  TnxPadlockGuard guard(padlock_);
  // The reservation is set under the same padlock hold that removes the lock, so no other
  // transaction can slip in between the two steps.
  if (transaction != nullptr) owningTransaction_ = transaction;
  const auto at = FindRecord(ref);
  if (at == recordLocks_.end() || at->ref != ref || at->cursor != cursor) return false;
  recordLocks_.erase(at);
  WakeWaiters();
  return true;
}

int32_t TnxTableLockContainer::RecordLockState(Owner cursor, uint64_t ref) const {
  TnxPadlockGuard guard(padlock_);
  const auto at = FindRecord(ref);
  if (at == recordLocks_.end() || at->ref != ref) return 0;
  return at->cursor == cursor ? 1 : 2;
}

void TnxTableLockContainer::RecordUnlockAll(Owner cursor) {
  TnxPadlockGuard guard(padlock_);
  // remove_if keeps the remaining entries in their order, so the vector stays sorted for
  // FindRecord.
  const auto end = std::remove_if(recordLocks_.begin(), recordLocks_.end(),
                                  [cursor](const RecordEntry& e) { return e.cursor == cursor; });
  if (end == recordLocks_.end()) return;
  recordLocks_.erase(end, recordLocks_.end());
  WakeWaiters();
}

// ---- Table locks -----------------------------------------------------------------------------

bool TnxTableLockContainer::TryReadLock(Owner cursor, Owner transaction) {
  if (transaction != nullptr && OwnedByOther(transaction)) return false;
  if (OtherRecordLock(cursor)) return false;
  if (writeOwner_ != nullptr && writeOwner_ != cursor) return false;
  auto at = FindRead(cursor);
  // A repeated read lock raises the count of the one entry per cursor, and TableReadUnlock must be
  // called as often to remove it.
  if (at != readLocks_.end() && at->cursor == cursor) {
    ++at->count;
    return true;
  }
  if (readLocks_.size() == readLocks_.capacity()) {
    readLocks_.reserve(readLocks_.capacity() + 32);
    at = FindRead(cursor);
  }
  readLocks_.insert(at, ReadEntry{cursor, 1});
  return true;
}

bool TnxTableLockContainer::TryWriteLock(Owner cursor, Owner transaction) {
  if (transaction != nullptr && OwnedByOther(transaction)) return false;
  // Re-entry is tested before the conflict checks. A second call raises the count from 1 to 2, and
  // two TableWriteUnlock calls are then needed.
  if (writeOwner_ == cursor) {
    ++writeCount_;
    return true;
  }
  if (writeOwner_ != nullptr) return false;
  // The caller's own read lock does not stand in the way, so a sole reader can go on to take the
  // write lock while keeping its read entry.
  for (const ReadEntry& entry : readLocks_) {
    if (entry.cursor != cursor) return false;
  }
  if (OtherRecordLock(cursor)) return false;
  writeOwner_ = cursor;
  writeCount_ = 1;
  return true;
}

bool TnxTableLockContainer::TableReadLock(Owner cursor, Owner transaction, bool noWait) {
  return Acquire(Kind::TableRead, noWait, [&] { return TryReadLock(cursor, transaction); });
}

bool TnxTableLockContainer::TableWriteLock(Owner cursor, Owner transaction, bool noWait) {
  return Acquire(Kind::TableWrite, noWait, [&] { return TryWriteLock(cursor, transaction); });
}

void TnxTableLockContainer::TableReadUnlock(Owner cursor) {
  TnxPadlockGuard guard(padlock_);
  const auto at = FindRead(cursor);
  if (at == readLocks_.end() || at->cursor != cursor) return;
  // The entry goes only when the count reaches 0: from 2 it drops to 1 and the cursor still blocks
  // writers.
  if (--at->count <= 0) readLocks_.erase(at);
  WakeWaiters();
}

void TnxTableLockContainer::TableWriteUnlock(Owner cursor) {
  TnxPadlockGuard guard(padlock_);
  if (writeOwner_ != cursor) return;
  if (--writeCount_ <= 0) {
    writeOwner_ = nullptr;
    writeCount_ = 0;
  }
  WakeWaiters();
}

void TnxTableLockContainer::TableReadUnlockAll(Owner cursor) {
  TnxPadlockGuard guard(padlock_);
  const auto at = FindRead(cursor);
  if (at == readLocks_.end() || at->cursor != cursor) return;
  readLocks_.erase(at);
  WakeWaiters();
}

int32_t TnxTableLockContainer::ReadLockState(Owner cursor) const {
  TnxPadlockGuard guard(padlock_);
  if (readLocks_.empty()) return 0;
  const auto at = FindRead(cursor);
  // The caller's own lock takes precedence: 1 is answered even when other cursors read too, and 2
  // means that only others do.
  if (at != readLocks_.end() && at->cursor == cursor) return 1;
  return 2;
}

int32_t TnxTableLockContainer::WriteLockState(Owner cursor) const {
  TnxPadlockGuard guard(padlock_);
  if (writeOwner_ == nullptr) return 0;
  return writeOwner_ == cursor ? 1 : 2;
}

void TnxTableLockContainer::EndTransaction(Owner transaction) {
  TnxPadlockGuard guard(padlock_);
  // Only the owner's end lifts the reservation. Locks still held by cursors are left in place.
  if (owningTransaction_ != transaction) return;
  owningTransaction_ = nullptr;
  WakeWaiters();
}

void TnxTableLockContainer::ReleaseCursor(Owner cursor) {
  TnxPadlockGuard guard(padlock_);
  const auto read = FindRead(cursor);
  // The whole entry goes whatever its count, unlike TableReadUnlock. The owning transaction is not
  // touched here, so a reservation outlasts the cursor that caused it.
  if (read != readLocks_.end() && read->cursor == cursor) readLocks_.erase(read);
  if (writeOwner_ == cursor) {
    writeOwner_ = nullptr;
    writeCount_ = 0;
  }
  recordLocks_.erase(std::remove_if(recordLocks_.begin(), recordLocks_.end(),
                                    [cursor](const RecordEntry& e) { return e.cursor == cursor; }),
                     recordLocks_.end());
  WakeWaiters();
}

TnxTableLockContainer::Owner TnxTableLockContainer::OwningTransaction() const {
  TnxPadlockGuard guard(padlock_);
  return owningTransaction_;
}

bool TnxTableLockContainer::Idle() const {
  TnxPadlockGuard guard(padlock_);
  // A reservation or a queued request counts as use even when no lock is held.
  return owningTransaction_ == nullptr && waiting_.empty() && writeOwner_ == nullptr &&
         readLocks_.empty() && recordLocks_.empty();
}

size_t TnxTableLockContainer::RecordLockCount() const {
  TnxPadlockGuard guard(padlock_);
  return recordLocks_.size();
}

size_t TnxTableLockContainer::WaitingCount() const {
  TnxPadlockGuard guard(padlock_);
  return waiting_.size();
}

}  // namespace tessera
