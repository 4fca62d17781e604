// The storage side of a transaction: its number, its kind, its stack of levels with their
// error states, the blocks it has changed and, for a snapshot transaction, its links to the
// snapshot copies it reads.
//
// A transaction is begun, nested, committed and rolled back through the buffer manager that
// holds its blocks (TnxBufferManager::BeginTransaction, BeginLevel, CommitLevel,
// RollbackLevel, in storage/buffer/buffer_manager.h). The server's transaction class derives
// from TnxBaseTransaction.
//
// States:
//   idle      constructed, or ended (committed or rolled back at level 0); no levels, no
//             blocks, not registered with a buffer manager. BeginTransaction -> active.
//   active    registered with one buffer manager, level stack not empty (levels 0..n).
//             BeginLevel pushes, CommitLevel / RollbackLevel pop; popping level 0 -> idle.
// Invariants of an active transaction (checked by CheckInvariants in debug builds):
//   1. levels are numbered 0, 1, ... from the outermost inwards;
//   2. every block in the changed list is owned by this transaction and its top private copy
//      belongs to one of the current levels;
//   3. a snapshot transaction has no changed blocks;
//   4. a nested level lists exactly the blocks that have a private copy of that level, each
//      once; the blocks of the changed list from the level's mark on have no copy of a lower
//      level.
//
// Thread-safety: a transaction is used by one thread at a time; all its bookkeeping happens
// under its buffer manager's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/buffer/journal_engine.h"

namespace tessera {

class TnxBufferManager;
class TnxBufferCore;
class TnxReadOnlyBlock;
class TnxBlockSnapShot;

// One level of a transaction: its number (0 = outermost), its error state and, for a nested
// level, the blocks whose top private copy it owns.
class TnxBaseTransactionLevel {
 public:
  explicit TnxBaseTransactionLevel(int32_t levelNumber, size_t changedMark = 0)
      : levelNumber_(levelNumber), changedMark_(changedMark) {}

  int32_t LevelNumber() const { return levelNumber_; }
  // An operation failed half-way at this level or an enclosing one.
  bool Corrupt() const { return corrupt_; }
  // A deadlock was detected while this level was current.
  bool Deadlock() const { return deadlock_; }
  void SetCorrupt() { corrupt_ = true; }
  void SetDeadlock() { deadlock_ = true; }

  // A nested level (number > 0): the blocks that have a private copy owned by this level, in
  // the order the level got them (empty for level 0, whose blocks are the transaction's whole
  // changed list). Committing the level hands exactly these down to the enclosing level;
  // rolling it back drops exactly these copies, so both cost what the level changed.
  const std::vector<TnxReadOnlyBlock*>& OwnedBlocks() const { return owned_; }

 private:
  friend class TnxBufferCore;
  friend class TnxBaseTransaction;

  int32_t levelNumber_;
  bool corrupt_ = false;
  bool deadlock_ = false;
  // The length of the transaction's changed list when the level began: every block listed
  // from there on was first changed inside this level (or a deeper one since committed into
  // it), so a rollback of the level detaches exactly those.
  size_t changedMark_ = 0;
  std::vector<TnxReadOnlyBlock*> owned_;
};

// Ties one snapshot copy of a block to one snapshot transaction.
struct TnxBlockSnapShotLink {
  TnxReadOnlyBlock* block = nullptr;
  TnxBlockSnapShot* snapShot = nullptr;
};

class TnxBaseTransaction {
 public:
  // Requires: not both failSafe and snapshot (a snapshot transaction never writes).
  // Errors: 9986 "Invalid parameter." when both are asked for.
  TnxBaseTransaction(bool failSafe, bool snapshot);
  TnxBaseTransaction(const TnxBaseTransaction&) = delete;
  TnxBaseTransaction& operator=(const TnxBaseTransaction&) = delete;
  // An active transaction is rolled back (all levels) by its destructor.
  virtual ~TnxBaseTransaction();

  // The number handed out when the transaction last began; 0 before that. Stamped at offset 8 of
  // every block the transaction changes and of block 0 of every file it commits.
  uint64_t TransactionNumber() const { return transactionNumber_; }
  bool IsFailSafe() const { return failSafe_; }
  bool IsSnapshot() const { return snapshot_; }
  bool IsActive() const { return !levels_.empty(); }
  // The innermost level's number, or -1 while idle.
  int32_t CurrentLevel() const { return static_cast<int32_t>(levels_.size()) - 1; }
  // The buffer manager the transaction is registered with (nullptr while idle).
  TnxBufferManager* BufferManager() const { return manager_; }
  // The journal engine of a fail-safe transaction (nullptr when none).
  TnxBaseJournalEngine* JournalEngine() const { return journal_.get(); }

  // Marks the current level and every level inside it "corrupt": an operation failed half-way.
  // Requires: active. Any commit then fails with 15443 until the level is rolled back.
  void SetCorrupt();
  // Marks the current level "deadlock": any commit then fails with 10255.
  void SetDeadlock();
  // 0, or 15443 when a current level is corrupt, or 10255 when one is marked deadlock
  // (deadlock wins when both are set). 0 while idle.
  int32_t CommitState() const;

  // Level `levelNumber` (0 .. CurrentLevel()). Requires: active, the number in range.
  const TnxBaseTransactionLevel& Level(int32_t levelNumber) const {
    return levels_[static_cast<size_t>(levelNumber)];
  }

  // The blocks this transaction has changed, in the order it first changed them.
  const std::vector<TnxReadOnlyBlock*>& ChangedBlocks() const { return changed_; }
  // A snapshot transaction's links to the snapshot copies it reads.
  const std::vector<TnxBlockSnapShotLink>& SnapShotLinks() const { return snapShotLinks_; }

  // Debug check of the invariants above (assert).
  void CheckInvariants() const;

 protected:
  // Called while committing the outermost level, after every file of the commit carries the
  // transaction's stamp in block 0 and has been extended, before the dirty blocks are written
  // (a transaction whose images exceed the memory limit has had blocks other than 0, 1 and 2
  // written ahead already, during the commit).
  // The server engine does its own commit work here. Called without the buffer manager's lock.
  // An exception leaves the committed images in the cache (they are written by the next
  // commit of the file or when the file is released) and is passed on.
  virtual void BeforeFlush() {}

 private:
  friend class TnxBufferManager;
  friend class TnxBufferCore;

  const bool failSafe_;
  const bool snapshot_;
  uint64_t transactionNumber_ = 0;
  TnxBufferManager* manager_ = nullptr;
  std::unique_ptr<TnxBaseJournalEngine> journal_;
  std::vector<TnxBaseTransactionLevel> levels_;
  std::vector<TnxReadOnlyBlock*> changed_;
  std::vector<TnxBlockSnapShotLink> snapShotLinks_;
  // Position in the buffer manager's start order of snapshot transactions.
  uint64_t snapShotSequence_ = 0;
};

}  // namespace tessera
