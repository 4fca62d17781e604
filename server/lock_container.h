// TnxTableLockContainer: the explicit table locks and the record locks of one open table, with
// the requests waiting for them.
//
// Owners are cursors (identified by address) and, for the record-lock reservation, the
// transaction a cursor works in (identified by address; nullptr = none).
//
// Record lock (cursor, transaction, reference) fails when the container is owned by a
// transaction other than the caller's (a caller without one counts as another), when another
// cursor holds the table write lock, when any cursor holds a table read lock, or when another
// cursor holds that record. Unlocking with a transaction makes the container owned by it until
// EndTransaction, so no other transaction can lock records or the table meanwhile (writes in a
// user transaction keep their records reserved until it ends).
//
// Table read lock fails when the caller has a transaction and another owns the container, when
// another cursor holds a record lock or the write lock. Table write lock: the same ownership
// check; re-entrant for its holder; needs no read lock of another cursor and no record lock of
// another cursor.
//
// Waiting: a request that fails queues itself (FIFO) and waits on its event for at most the
// thread's RemainingTime (only when that exceeds 5 ms; a deadline of "none" or a time-out of 0
// never waits), retrying after each wake-up. Every release wakes the waiting requests, which
// retry in queue order. A failed request leaves no trace.
//
// Record locks are kept sorted by reference (binary search), read locks by cursor; the arrays
// grow by 64 and 32 entries.
//
// Thread-safety: every operation takes the container's padlock; waits happen outside it.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "infra/sync/event.h"
#include "infra/sync/padlock.h"

namespace tessera {

class TnxTableLockContainer {
 public:
  using Owner = const void*;

  // The reserved record reference of a cursor's content lock: high half 0x7FFFFFFF, low half
  // the cursor's identity.
  static uint64_t ContentLockRef(uint32_t cursorId) {
    return (uint64_t{0x7FFFFFFF} << 32) | cursorId;
  }

  TnxTableLockContainer() = default;
  TnxTableLockContainer(const TnxTableLockContainer&) = delete;
  TnxTableLockContainer& operator=(const TnxTableLockContainer&) = delete;
  // Requires: no request waits.
  ~TnxTableLockContainer();

  // 0 failed, 1 newly locked, 2 already held by this cursor.
  int32_t RecordLock(Owner cursor, Owner transaction, bool noWait, uint64_t ref);
  // True when this cursor held it. With a transaction, the container becomes owned by it.
  bool RecordUnlock(Owner cursor, Owner transaction, uint64_t ref);
  // 0 not locked, 1 by this cursor, 2 by another.
  int32_t RecordLockState(Owner cursor, uint64_t ref) const;
  void RecordUnlockAll(Owner cursor);

  bool TableReadLock(Owner cursor, Owner transaction, bool noWait);
  bool TableWriteLock(Owner cursor, Owner transaction, bool noWait);
  // Lower the cursor's count by one (the entry goes at 0).
  void TableReadUnlock(Owner cursor);
  void TableWriteUnlock(Owner cursor);
  void TableReadUnlockAll(Owner cursor);
  int32_t ReadLockState(Owner cursor) const;
  int32_t WriteLockState(Owner cursor) const;

  // A transaction ended: clears the owning transaction when it is this one.
  void EndTransaction(Owner transaction);
  // Removes every read lock, the write lock and every record lock of the cursor.
  void ReleaseCursor(Owner cursor);

  Owner OwningTransaction() const;
  // Whether the container holds nothing and owns nothing (the table may close).
  bool Idle() const;

  // Counts for tests and statistics.
  size_t RecordLockCount() const;
  size_t WaitingCount() const;

 private:
  enum class Kind : uint8_t { Record = 0, TableRead = 1, TableWrite = 2 };
  struct Waiting {
    Kind kind;
    TnxEvent event;
    explicit Waiting(Kind k) : kind(k) {}
  };
  struct RecordEntry {
    uint64_t ref;
    Owner cursor;
  };
  struct ReadEntry {
    Owner cursor;
    int32_t count;
  };

  // The attempts, under the padlock. RecordLock's answer 0/1/2.
  int32_t TryRecordLock(Owner cursor, Owner transaction, uint64_t ref);
  bool TryReadLock(Owner cursor, Owner transaction);
  bool TryWriteLock(Owner cursor, Owner transaction);
  bool OwnedByOther(Owner transaction) const {
    return owningTransaction_ != nullptr && owningTransaction_ != transaction;
  }
  bool OtherRecordLock(Owner cursor) const;
  std::vector<RecordEntry>::const_iterator FindRecord(uint64_t ref) const;
  std::vector<ReadEntry>::iterator FindRead(Owner cursor);
  std::vector<ReadEntry>::const_iterator FindRead(Owner cursor) const;
  // Sets every waiting request's event. Under the padlock.
  void WakeWaiters();
  // Runs `attempt` (under the padlock) until it succeeds or the time runs out.
  template <typename Attempt>
  auto Acquire(Kind kind, bool noWait, Attempt attempt) -> decltype(attempt());

  mutable TnxPadlock padlock_;
  Owner owningTransaction_ = nullptr;
  std::list<Waiting> waiting_;
  Owner writeOwner_ = nullptr;
  int32_t writeCount_ = 0;
  std::vector<ReadEntry> readLocks_;
  std::vector<RecordEntry> recordLocks_;
};

}  // namespace tessera
