// Server transactions: a database's transaction with nested levels, the table claims that tie
// each level to the tables it reads and writes, and the per-folder transaction numbers.
//
// Table claims. A cursor operation claims its table in the database's transaction before it
// reads (read claim) or writes (write claim). One claim per table and transaction: it is made
// at the level current at its first use, moves one level down when that level commits, and is
// released when the level that made it rolls back or the transaction ends. Upgrading a read
// claim to write is recorded with the level it happened at, so rolling that level back turns
// the claim back into a read claim.
//
// Grant rule: a claim is grantable when no claim of the table is granted; a read claim also
// when every granted claim is a read claim; an upgrade when its own read claim is the only
// granted claim. A table has at most one upgrade pending: a second upgrade while one waits is
// a deadlock (10255): every level of the second transaction is marked deadlocked and its read
// claims are released at once (its write claims stay until it rolls back: other transactions
// must not touch tables whose uncommitted changes it still holds). New claims that cannot be
// granted wait FIFO; new readers pass waiting writers. A claim not granted within the thread's
// RemainingTime (waiting only when that exceeds 5 ms) is removed and answers 10249. Snapshot
// transactions' claims on tables not kept in temporary storage are granted at once and block
// nobody. Whenever a claim is released or downgraded the table grants, in order: the pending
// upgrade when grantable, then waiting claims from the head of the queue while each is grantable.
//
// Transaction numbers (TnxServerTransactionMgr, one per folder): the counter file
// "nxTrans.cfg" in the folder holds the next number (exactly 8 bytes, little-endian). When it
// is missing, of another length, older than a table file of the folder by more than one
// second (time stamps), or unreadable, the numbers are rescanned: for every "*.nx1" file the
// 8-byte value at offset 8 (the last transaction number in its header; unreadable files count
// 0), next = largest + 1. The number is written back at once and when the folder is freed.
// A counter file that can be neither opened nor created makes the folder read-only. In-memory
// folders count from 1 without a file.
//
// Thread-safety: a transaction is used by its database's session thread; the claim
// bookkeeping of a table is guarded by that table's claim padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/sync/event.h"
#include "infra/sync/padlock.h"
#include "platform/file/file_system.h"
#include "storage/buffer/transaction.h"

namespace tessera {

class TnxServerTable;
class TnxServerCursor;
class TnxServerDatabase;
class TnxServerFolder;
class TnxServerTransaction;

enum class TnxClaimKind : uint8_t { Read = 1, Write = 2 };
enum class TnxClaimState : uint8_t { Waiting = 0, Converting = 1, Granted = 2 };

// One transaction's participation in one table.
class TnxServerTableClaim {
 public:
  TnxServerTableClaim(TnxServerTransaction& transaction, TnxServerTable& table, int32_t level,
                      TnxClaimKind kind)
      : transaction_(transaction), table_(table), level_(level), kind_(kind) {}

  TnxServerTransaction& Transaction() const { return transaction_; }
  TnxServerTable& Table() const { return table_; }
  // The level that made the claim (lowered by nested commits).
  int32_t Level() const { return level_; }
  TnxClaimKind Kind() const { return kind_; }
  TnxClaimState State() const { return state_; }
  bool Snapshot() const { return snapshot_; }
  // The level at which a read claim became a write claim (-1: made as a write claim or not
  // upgraded).
  int32_t UpgradeLevel() const { return upgradeLevel_; }
  // Cursors working under the claim.
  const std::vector<TnxServerCursor*>& Cursors() const { return cursors_; }

 private:
  friend class TnxServerTransaction;
  friend class TnxTableClaims;

  TnxServerTransaction& transaction_;
  TnxServerTable& table_;
  int32_t level_;
  TnxClaimKind kind_;
  TnxClaimState state_ = TnxClaimState::Waiting;
  bool snapshot_ = false;
  bool upgradePending_ = false;
  int32_t upgradeLevel_ = -1;
  std::unique_ptr<TnxEvent> event_;
  std::vector<TnxServerCursor*> cursors_;
};

// The claim bookkeeping of one table.
class TnxTableClaims {
 public:
  TnxTableClaims() = default;
  TnxTableClaims(const TnxTableClaims&) = delete;
  TnxTableClaims& operator=(const TnxTableClaims&) = delete;

  // Claims (granted, waiting or upgrading) that exist on the table; it may not close while any
  // does.
  size_t ClaimCount() const;
  // For tests: granted claims and waiting claims.
  size_t GrantedCount() const;
  size_t WaitingCount() const;

 private:
  friend class TnxServerTransaction;

  bool Grantable(const TnxServerTableClaim& claim, bool upgrade) const;
  // Grants what the rule allows after a release. Under the padlock.
  void GrantWaiting();
  void RemoveGranted(TnxServerTableClaim* claim);
  void RemoveWaiting(TnxServerTableClaim* claim);

  mutable TnxPadlock padlock_;
  std::deque<TnxServerTableClaim*> waiting_;
  TnxServerTableClaim* upgrading_ = nullptr;
  std::vector<TnxServerTableClaim*> granted_;
  std::vector<TnxServerTableClaim*> snapshots_;
  size_t count_ = 0;
};

// Transaction numbers of one folder.
class TnxServerTransactionMgr {
 public:
  // `directory` is "" for an in-memory folder. `readOnly`: the folder is read-only already.
  // Sets *becameReadOnly when the counter file can be neither opened nor created.
  TnxServerTransactionMgr(platform::FileSystem& fileSystem, std::string directory, bool inMemory,
                          bool readOnly, bool* becameReadOnly);
  // Writes the number back (not for read-only or in-memory folders) and closes the file.
  ~TnxServerTransactionMgr();
  TnxServerTransactionMgr(const TnxServerTransactionMgr&) = delete;
  TnxServerTransactionMgr& operator=(const TnxServerTransactionMgr&) = delete;

  // The next number (post-increment), written back to the counter file.
  uint64_t NextTransactionNumber();
  uint64_t PeekNextNumber() const { return next_.load(); }

  static constexpr const char* kCounterFileName = "nxTrans.cfg";

 private:
  uint64_t Rescan() const;
  void WriteBack();

  platform::FileSystem& fileSystem_;
  std::string directory_;
  bool inMemory_;
  bool readOnly_;
  std::atomic<uint64_t> next_{1};
  std::mutex fileMutex_;
  platform::FileHandle file_;
};

// A transaction owned by a database.
class TnxServerTransaction : public TnxBaseTransaction {
 public:
  TnxServerTransaction(TnxServerDatabase& database, bool failSafe, bool snapshot);
  ~TnxServerTransaction() override;

  TnxServerDatabase& Database() const { return database_; }
  TnxServerFolder& Folder() const;

  // Server-side level flags (kept beside the storage level flags): failed and deadlocked.
  // 0, 15443 (failed) or 10255 (deadlocked) for the current level.
  int32_t FailureCode() const;
  // Marks the current level and every level below it failed.
  void MarkFailed();
  // Marks every level deadlocked.
  void MarkDeadlocked();
  // Marks the current level failed, and the storage level corrupt: an operation failed half
  // way in it. The levels below stay as they are: rolling the current one back undoes it.
  void MarkLevelFailed();

  // Pushes a nested level (buffer manager and claim bookkeeping).
  void PushLevel();
  // Pushes a level of the claim bookkeeping alone, with no buffer-manager level of its own, for
  // one write that makes every refusal before its first change and marks the storage level
  // corrupt when it fails after that (as the engines' changing parts do): such a write needs
  // no private copies of the blocks it touches to undo itself. Requires: active.
  void PushClaimLevel();
  // Ends the claim level on top. `keep`: its claims move one level down, as a nested commit
  // moves them; otherwise the claims it made are released as a rollback releases them.
  // Requires: the level on top was pushed by PushClaimLevel.
  void PopClaimLevel(bool keep);
  // Whether the level on top was pushed by PushClaimLevel.
  bool OnClaimLevel() const { return !flags_.empty() && flags_.back().claimsOnly; }
  // Commits the current level: a nested one into the one below (claims move down), the
  // outermost with the commit order (commit padlocks and portals of every claimed table,
  // buffer-manager commit with the journal, release of claims and locks, flush, commit
  // padlocks left). Errors: 15443 / 10255 (nothing done), the storage errors (the level is
  // then rolled back). Returns true when the transaction ended.
  bool CommitLevel();
  // Rolls the current level back; returns true when the transaction ended.
  bool RollbackLevel();

  // Claims `cursor`'s table (see the file comment). Returns 0 or an error code (10257 without
  // a level is the caller's business).
  int32_t Claim(TnxServerCursor& cursor, bool write, bool noWait);
  // A cursor leaves its claim (cursor freed).
  void Leave(TnxServerCursor& cursor);
  TnxServerTableClaim* FindClaim(const TnxServerTable& table) const;
  size_t ClaimCount() const { return claims_.size(); }

 protected:
  void BeforeFlush() override;

 private:
  struct LevelFlags {
    bool failed = false;
    bool deadlocked = false;
    bool claimsOnly = false;  // pushed by PushClaimLevel
  };
  // The level of the claim bookkeeping (the buffer manager's level, plus one while a claim
  // level is on top).
  int32_t ClaimLevel() const { return static_cast<int32_t>(flags_.size()) - 1; }
  void MoveClaimsDown(int32_t level);
  int32_t WaitForGrant(TnxServerTableClaim& claim, std::unique_lock<TnxPadlock>& guard, bool noWait,
                       bool upgrade);
  // Releases one claim entirely (under no padlock): clears its cursors' links, grants.
  void ReleaseClaim(TnxServerTableClaim* claim);
  void ReleaseAllClaims();
  // A deadlock gives up the read claims at once; the write claims guard changes that only
  // the rollback undoes, so they stay until then.
  void ReleaseReadClaims();
  void ReleaseClaimsFromLevel(int32_t level);
  void EndOfTransactionCleanup(bool committed);

  TnxServerDatabase& database_;
  std::vector<LevelFlags> flags_;
  // Claims in claim order.
  std::vector<std::unique_ptr<TnxServerTableClaim>> claims_;
  bool committing_ = false;
  // The tables whose portals the running outermost commit holds for writing.
  std::vector<TnxServerTable*> committedTables_;
  bool beforeFlushDone_ = false;
};

}  // namespace tessera
