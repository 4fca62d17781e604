// The server objects behind the abstract interface: sessions, databases, cursors, and the
// engine-internal folders and open tables.
//
// A folder (TnxServerFolder) is one directory in use, identified by its resolved path (or an
// in-memory path: "" or "#..."); it owns the open tables of that directory and its transaction
// manager. An open table (TnxServerTable) is one table file shared by every cursor on it: the
// table facade (storage/table/table_store.h) bound to the engine's buffer manager, the lock
// container, the claim bookkeeping, the read/write portal that commits take for writing, the
// commit padlock and the engine padlock that serialises the storage engines' work on the
// table.
//
// Lock order: session owner lock, table claims, lock-container padlock; a commit takes each
// claimed table's commit padlock and portal (for writing), then the buffer manager's lock.
// Readers outside transactions take the portal for reading before the engine padlock; nothing
// waits for a claim or a lock while holding an engine padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/sync/padlock.h"
#include "infra/sync/read_write_portal.h"
#include "infra/sync/simple_lock.h"
#include "server/filter_engine.h"
#include "server/lock_container.h"
#include "server/server_abstract.h"
#include "server/server_engine.h"
#include "server/server_transaction.h"
#include "storage/buffer/journal_engine.h"
#include "storage/key/key_engine.h"
#include "storage/table/table_store.h"

namespace tessera {

class TnxServerDatabase;
class TnxServerCursor;
class TnxServerTable;

// True when `name` is a temporary table name: longer than 2 characters, "<" first, ">" last.
bool nxIsTemporaryTableName(const std::string& name);
// The table name without a trailing ".nx1" (compared without regard to case).
std::string nxTableBaseName(const std::string& name);
// True when `name` (without extension) is a plain file name: not empty, no "/" or "\\", not
// "." or "..", no NUL, no control characters, at most 255 bytes with the extension.
bool nxIsPlainTableName(const std::string& name);

// The sharing rule of databases on a folder and cursors on a table: whether an open with the
// requested modes conflicts with an existing one. Either exclusive conflicts; a shared-read
// side (others may only read) conflicts with a writer on the other side.
bool nxShareConflict(uint8_t openMode, uint8_t shareMode, uint8_t requestOpenMode,
                     uint8_t requestShareMode);

// The transaction manager that numbers transactions begun on the calling thread (set around
// every begin; nullptr: the engine's fallback counter).
void nxSetTransactionNumberSource(TnxServerTransactionMgr* source);
TnxServerTransactionMgr* nxTransactionNumberSource();
// Sets the number source of the calling thread for a scope.
class TnxNumberSourceScope {
 public:
  explicit TnxNumberSourceScope(TnxServerTransactionMgr* source)
      : saved_(nxTransactionNumberSource()) {
    nxSetTransactionNumberSource(source);
  }
  ~TnxNumberSourceScope() { nxSetTransactionNumberSource(saved_); }
  TnxNumberSourceScope(const TnxNumberSourceScope&) = delete;
  TnxNumberSourceScope& operator=(const TnxNumberSourceScope&) = delete;

 private:
  TnxServerTransactionMgr* saved_;
};

class TnxServerSession : public TnxAbstractSession {
 public:
  TnxServerSession(TnxServerEngine& engine, const std::string& userName,
                   const std::string& password, int32_t clientVersion, int32_t timeout);
  ~TnxServerSession() override;

  TnxBaseServerEngine& GetEngine() const override { return engine_; }
  TnxServerEngine& Engine() const { return engine_; }
  TnxSimpleLock& OwnerLock() const { return *ownerLock_; }

  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  int32_t AliasModify(const std::string& alias, const std::string& newName,
                      const std::string& newPath) override;
  int32_t AliasGetList(std::vector<TnxAliasDescriptor>& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;
  int32_t CloseInactiveFolders() override;
  int32_t CloseInactiveTables() override;
  int32_t DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                       const std::string& aliasOrPath, uint8_t openMode, uint8_t shareMode,
                       int32_t timeout) override;

  void LinkDatabase(TnxServerDatabase* database);
  void UnlinkDatabase(TnxServerDatabase* database);

 private:
  template <typename Work>
  int32_t Run(int32_t operation, std::span<const TnxExtenderArgument> arguments, Work work);

  TnxServerEngine& engine_;
  std::unique_ptr<TnxSimpleLock> ownerLock_;
  TnxPadlock databasePadlock_;
  std::vector<TnxServerDatabase*> databases_;
};

class TnxServerFolder {
 public:
  TnxServerFolder(TnxServerEngine& engine, std::string path);
  // Frees every open table (closing its files), then the transaction manager.
  ~TnxServerFolder();
  TnxServerFolder(const TnxServerFolder&) = delete;
  TnxServerFolder& operator=(const TnxServerFolder&) = delete;

  TnxServerEngine& Engine() const { return engine_; }
  const std::string& Path() const { return path_; }
  bool InMemory() const { return inMemory_; }
  bool ReadOnly() const { return readOnly_; }
  bool FailSafe() const { return failSafe_; }
  TnxServerTransactionMgr& TransactionMgr() { return *transactionMgr_; }
  // The journal engines of the folder's fail-safe commits; one factory for the folder's
  // lifetime, so that a commit reuses the journal file the last one finished with (it is
  // deleted with the folder). Empty for a folder in memory or read-only.
  const TnxJournalEngineFactory& JournalFactory() const { return journalFactory_; }
  // The full path of a file of the folder (its directory joined with `fileName`).
  std::string FilePath(const std::string& fileName) const;

  // Database list (under the database padlock).
  TnxPadlock& DatabasePadlock() { return databasePadlock_; }
  std::vector<TnxServerDatabase*>& Databases() { return databases_; }
  // Runs journal recovery once (first database open). Errors: the recovery's.
  void RecoverOnce();

  // Table list (under the table padlock), sorted by name case-insensitively.
  TnxPadlock& TablePadlock() { return tablePadlock_; }
  TnxServerTable* FindTable(const std::string& name) const;
  void AddTable(std::unique_ptr<TnxServerTable> table);
  // Frees the table when nothing uses it; true when it did.
  bool CloseTableIfInactive(TnxServerTable* table);
  // Frees every table nothing uses.
  void CloseInactiveTables();
  // Removes a table that nothing uses (for delete/rename/create with overwrite); false when
  // it is in use.
  bool DropTable(const std::string& name);
  std::vector<std::string> OpenTableNames() const;
  bool InUse() const;

 private:
  TnxServerEngine& engine_;
  std::string path_;
  bool inMemory_;
  bool readOnly_;
  bool failSafe_;
  std::unique_ptr<TnxServerTransactionMgr> transactionMgr_;
  TnxJournalEngineFactory journalFactory_;
  TnxPadlock databasePadlock_;
  std::vector<TnxServerDatabase*> databases_;
  mutable TnxPadlock tablePadlock_;
  std::vector<std::unique_ptr<TnxServerTable>> tables_;
  TnxPadlock recoveryPadlock_;
  bool recovered_ = false;
};

class TnxServerTable {
 public:
  // Table flags.
  static constexpr uint32_t kFlagTempStorage = 1;   // kept in temporary storage
  static constexpr uint32_t kFlagTemporary = 2;     // a temporary table
  static constexpr uint32_t kFlagFreeOnClose = 4;   // freed when its last cursor closes
  static constexpr uint32_t kFlagSingleCursor = 8;  // owned by a single cursor

  // Opens the table file (files open read-write exclusive, or read-only shared-read in a
  // read-only folder or after the first open was refused). Errors: 10024 (missing, or in use
  // by another program: the message tells which), the storage's open errors.
  static std::unique_ptr<TnxServerTable> Open(TnxServerFolder& folder, const std::string& name);
  // Wraps a store just created (temporary tables stay open this way).
  TnxServerTable(TnxServerFolder& folder, std::string name, std::unique_ptr<TnxTableStore> store,
                 uint32_t flags);
  ~TnxServerTable();
  TnxServerTable(const TnxServerTable&) = delete;
  TnxServerTable& operator=(const TnxServerTable&) = delete;

  TnxServerFolder& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  uint32_t Flags() const { return flags_; }
  bool FilesReadOnly() const { return store_->ReadOnly(); }
  TnxTableStore& Store() const { return *store_; }
  const TnxDataDictionary& Dictionary() const { return store_->Dictionary(); }
  // The key engine of index `i` (built once; immutable).
  const TnxBaseKeyEngine& KeyEngine(int32_t i) const {
    return *keyEngines_[static_cast<size_t>(i)];
  }
  int32_t IndexCount() const { return static_cast<int32_t>(keyEngines_.size()); }
  // Whether a key of index `i` may be in the index once only: not for an index that allows
  // duplicates, nor for a reference-key index (its keys are the references).
  bool KeyMustBeUnique(int32_t i) const { return uniqueKeys_[static_cast<size_t>(i)]; }
  // Whether the BLOB engine makes every refusal of a write before it changes anything, and
  // marks the level corrupt when its changing part fails (the tree engine does; the simple
  // engine takes the BLOB's first block for writing before it refuses).
  bool BlobWritesRefuseFirst() const { return blobWritesRefuseFirst_; }
  // Re-creates the key engines after the indexes changed.
  void RebindKeys();
  const std::vector<int32_t>& BlobFields() const { return blobFields_; }

  TnxTableLockContainer& Locks() { return locks_; }
  TnxTableClaims& Claims() { return claims_; }
  TnxInternalReadWritePortal& Portal() { return portal_; }
  TnxPadlock& CommitPadlock() { return commitPadlock_; }
  TnxPadlock& EnginePadlock() { return enginePadlock_; }

  // Cursor list.
  void LinkCursor(TnxServerCursor* cursor);
  void UnlinkCursor(TnxServerCursor* cursor);
  std::vector<TnxServerCursor*> Cursors() const;
  TnxPadlock& CursorPadlock() { return cursorPadlock_; }
  // No cursor, no claim, no lock owner.
  bool InUse() const;

 private:
  void Bind();

  TnxServerFolder& folder_;
  std::string name_;
  std::unique_ptr<TnxTableStore> store_;
  uint32_t flags_;
  std::vector<std::unique_ptr<TnxBaseKeyEngine>> keyEngines_;
  std::vector<bool> uniqueKeys_;
  bool blobWritesRefuseFirst_ = false;
  std::vector<int32_t> blobFields_;
  TnxTableLockContainer locks_;
  TnxTableClaims claims_;
  TnxInternalReadWritePortal portal_;
  TnxPadlock commitPadlock_;
  TnxPadlock enginePadlock_;
  mutable TnxPadlock cursorPadlock_;
  std::vector<TnxServerCursor*> cursors_;
};

class TnxServerDatabase : public TnxAbstractDatabase {
 public:
  TnxServerDatabase(TnxServerSession& session, TnxServerFolder& folder, std::string aliasName,
                    uint8_t openMode, uint8_t shareMode, int32_t timeout);
  ~TnxServerDatabase() override;

  TnxBaseServerEngine& GetEngine() const override { return session_.Engine(); }
  TnxServerEngine& Engine() const { return session_.Engine(); }
  TnxAbstractSession& Session() const override { return session_; }
  TnxServerSession& ServerSession() const { return session_; }
  TnxServerFolder& Folder() const { return folder_; }
  TnxServerTransaction* Transaction() const { return transaction_.get(); }
  bool ReadOnly() const { return openMode_ == nxomReadOnly; }

  int32_t TransactionStart(bool failSafe, bool snapshot) override;
  int32_t TransactionStartWith(bool failSafe, bool snapshot,
                               const std::vector<TnxAbstractCursor*>& cursors) override;
  int32_t TransactionCommit() override;
  int32_t TransactionRollback() override;
  int32_t TransactionCorrupted() override;
  int32_t TransactionGetLevel(int32_t& level) override;
  int32_t TableCreate(bool overwrite, const std::string& tableName,
                      const TnxDataDictionary& dictionary) override;
  int32_t TablePack(const std::string& tableName, TnxAbstractTaskInfo*& task) override;
  int32_t TableRebuildIndex(const std::string& tableName, const std::string& indexName,
                            TnxAbstractTaskInfo*& task, int32_t indexNumber) override;
  int32_t TableRestructure(const std::string& tableName, const TnxDataDictionary& newDictionary,
                           TnxAbstractTaskInfo*& task) override;
  // TableRestructure with a field map ("TARGET=SOURCE" entries; an empty map copies nothing).
  int32_t TableRestructureMapped(const std::string& tableName,
                                 const TnxDataDictionary& newDictionary,
                                 const std::vector<std::string>& fieldMap,
                                 TnxAbstractTaskInfo*& task);
  int32_t TableAddIndex(const std::string& tableName, const TnxIndexDescriptor& index) override;
  int32_t TableDropIndex(const std::string& tableName, const std::string& indexName,
                         int32_t indexNumber) override;
  int32_t TableRename(const std::string& tableName, const std::string& newName) override;
  // Puts the table file `tableName` in the place of `replacedName` in one step (the maintenance
  // tasks' final swap): `replacedName` names the old file or the new one at every moment, so a
  // crash never leaves the table missing. Both tables must be closed (10031 otherwise); a disk
  // folder only (12289 otherwise). Errors: 10039 for an invalid name, 10024 when `tableName`
  // does not exist, 15394 when the file system refuses.
  int32_t TableReplace(const std::string& tableName, const std::string& replacedName);
  int32_t TableRecover(const std::string& tableName) override;
  int32_t TableDelete(const std::string& tableName) override;
  int32_t TableEmpty(const std::string& tableName) override;
  int32_t TableExists(const std::string& tableName, bool& exists) override;
  int32_t TableGetDictionary(const std::string& tableName, TnxDataDictionary& dictionary) override;
  int32_t TableGetList(std::vector<std::string>& tableNames) override;
  int32_t TableGetAutoInc(const std::string& tableName, uint32_t& value) override;
  int32_t CursorOpen(TnxAbstractCursor*& cursor, const std::string& tableName,
                     TnxDataDictionary* dictionary, int32_t timeout, uint8_t shareMode,
                     uint8_t openMode) override;
  int32_t StatementAlloc(void*& statement, int32_t timeout) override;
  int32_t StatementExecDirect(int32_t timeout, const std::string& query, uint8_t& stage,
                              TnxAbstractCursor*& cursor) override;
  int32_t GetFreeSpace(int64_t& kilobytes) override;
  int32_t GetPath(std::string& path) override;

  // ---- Used by cursors ----
  // Starts an implicit level: a nested level of the running transaction, or a new
  // transaction. Errors: as TransactionStart.
  void StartImplicit(bool failSafe);
  // Commits / rolls back the implicit level started by StartImplicit.
  void CommitImplicit();
  void RollbackImplicit();
  // The internal work of the table operations (under the owner lock, inside the guard).
  int32_t DoCursorOpen(TnxServerCursor*& cursor, const std::string& tableName, int32_t timeout,
                       uint8_t shareMode, uint8_t openMode);
  int32_t DoTableCreate(bool overwrite, const std::string& tableName,
                        const TnxDataDictionary& dictionary);
  void LinkCursor(TnxServerCursor* cursor);
  void UnlinkCursor(TnxServerCursor* cursor);
  const std::vector<TnxServerCursor*>& Cursors() const { return cursors_; }
  // The transaction's failure code, 0 without one.
  int32_t TransactionFailure() const;

  // The operation envelope: deadline, owner lock, exception guard, extenders.
  template <typename Work>
  int32_t Run(int32_t operation, std::span<const TnxExtenderArgument> arguments, Work work);

 private:
  int32_t StartTransactionLevel(bool failSafe, bool snapshot);
  int32_t CheckWritable() const;
  int32_t CheckName(const std::string& tableName) const;
  int32_t DeleteTableFiles(const std::string& name);
  int32_t DoTableDelete(const std::string& tableName);
  int32_t DoTableRecover(const std::string& tableName);
  int32_t DoIndexChange(const std::string& tableName, const TnxIndexDescriptor* add,
                        const std::string& dropName, int32_t dropNumber);

  TnxServerSession& session_;
  TnxServerFolder& folder_;
  std::unique_ptr<TnxServerTransaction> transaction_;
  TnxPadlock cursorPadlock_;
  std::vector<TnxServerCursor*> cursors_;
};

}  // namespace tessera
