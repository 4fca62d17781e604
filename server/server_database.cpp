/*
 * Implements the folder, table and database levels of the server. A database runs each transaction
 * or table operation inside Run, which sets the deadline, takes the session's owner lock, asks the
 * extenders and turns exceptions into codes. The Do... methods hold the work without that
 * envelope, so operations can build on one another. The folder owns the open tables and hands out
 * raw pointers; cursors, claims and locks keep a table in use, and a table in use is not closed.
 * Transactions nest as levels of one transaction_ object, which is dropped when its last level
 * ends. File operations first close the idle table through DropTable.
 */
#include <strings.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "infra/error_codes.h"
#include "infra/sync/deadline.h"
#include "server/server_cursor.h"
#include "server/server_objects.h"
#include "server/tasks/server_tasks.h"
#include "storage/blob/blob_engine.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/file/base_file.h"
#include "storage/index/index_engine.h"
#include "storage/record/record_engine.h"
#include "storage/table/table_recovery.h"

namespace tessera {

namespace {

// With its dot this is four bytes long, which is the 4 that nxIsPlainTableName adds to a name's
// length.
constexpr const char* kTableExtension = ".nx1";

bool SameNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool IsBlobType(TnxFieldType type) {
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

// Raises 10024 with a message that tells a missing table from one another program holds.
[[noreturn]] void RaiseNoSuchTable(const std::string& path, bool inUse) {
  if (inUse) {
    throw EnxServerEngineException(
        nxe_NoSuchTable,
        "The table \"%s\" is in use by another program; close it there (or wait until it is "
        "closed) and try again",
        path.c_str());
  }
  throw EnxServerEngineException(nxe_NoSuchTable, "The table \"%s\" does not exist", path.c_str());
}

}  // namespace

// The length test keeps "<>" from counting as temporary, since it has nothing between the
// brackets; "<a>" is the shortest name that passes.
bool nxIsTemporaryTableName(const std::string& name) {
  return name.size() > 2 && name.front() == '<' && name.back() == '>';
}

// Removes one trailing table extension whatever its case: "Orders.NX1" gives "Orders" and
// "a.nx1.nx1" gives "a.nx1". The name must be longer than the extension, so ".nx1" alone comes
// back unchanged instead of empty.
std::string nxTableBaseName(const std::string& name) {
  const size_t n = std::char_traits<char>::length(kTableExtension);
  if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, kTableExtension) == 0) {
    return name.substr(0, name.size() - n);
  }
  return name;
}

bool nxIsPlainTableName(const std::string& name) {
  // The limit is on bytes of the final file name: 251 bytes plus the four of the extension make
  // 255 and pass, 252 are refused.
  if (name.empty() || name == "." || name == ".." || name.size() + 4 > 255) return false;
  // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up, as in UTF-8
  // names, would be negative and fail the test against 0x20 as if they were control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

// ---- TnxServerFolder --------------------------------------------------------------------------

TnxServerFolder::TnxServerFolder(TnxServerEngine& engine, std::string path)
    : engine_(engine), path_(std::move(path)) {
  // A folder lives in memory when the engine runs that way, when it has no path, or when its path
  // begins with '#'. The other two flags build on this one, so it is set first.
  inMemory_ =
      engine.HasOption(TnxServerEngineOption::seoInMemOnly) || path_.empty() || path_[0] == '#';
  // An in-memory folder is never marked read-only here, even when the engine has the read-only
  // option, because there are no files to protect.
  readOnly_ = !inMemory_ && engine.HasOption(TnxServerEngineOption::seoReadOnly);
  failSafe_ = engine.HasOption(TnxServerEngineOption::seoForceFailSafe);
  bool becameReadOnly = false;
  transactionMgr_ = std::make_unique<TnxServerTransactionMgr>(engine.FileSystem(), path_, inMemory_,
                                                              readOnly_, &becameReadOnly);
  // The transaction manager may find while it is constructed that it cannot write in the folder.
  // That must be taken over before the next line, or a journal factory would be made for a folder
  // that cannot be written.
  if (becameReadOnly) readOnly_ = true;
  if (!inMemory_ && !readOnly_) journalFactory_ = nxTableJournalFactory(path_, engine.FileSystem());
}

TnxServerFolder::~TnxServerFolder() {
  // The list is emptied under the padlock but the tables are destroyed after it is released,
  // because destroying a table closes its store, which can write blocks.
  std::vector<std::unique_ptr<TnxServerTable>> tables;
  {
    TnxPadlockGuard guard(tablePadlock_);
    tables.swap(tables_);
  }
  for (auto& table : tables) {
    table.reset();
    engine_.CountDown(TnxServerEngine::kTables);
  }
  // The tables go before the transaction manager and the journal factory, since closing a store
  // may still have committed blocks to write. Keep this order.
  transactionMgr_.reset();
  journalFactory_ = nullptr;  // deletes the journal file kept for the next commit
}

std::string TnxServerFolder::FilePath(const std::string& fileName) const {
  // An empty path gives the bare file name, and a path that already ends in a slash gets no second
  // one: "/data/" and "/data" both give "/data/x.nx1" for "x.nx1".
  if (path_.empty() || path_.back() == '/') return path_ + fileName;
  return path_ + "/" + fileName;
}

// Recovers the folder's tables from their journals at most once. Callers on other threads wait on
// the padlock until the recovery is through, so none of them goes on with a half recovered folder.
// The flag is set last: if the recovery raises, the next call tries again.
void TnxServerFolder::RecoverOnce() {
  if (inMemory_ || readOnly_ || !engine_.JournalRecovery()) return;
  TnxPadlockGuard guard(recoveryPadlock_);
  if (recovered_) return;
  nxRecoverTableDirectory(path_);
  recovered_ = true;
}

// Compares names without regard to case and answers null when the table is not open. The pointer
// does not keep the table open; a table that has neither cursors, claims nor locks can be closed
// by the methods below once the padlock is free.
TnxServerTable* TnxServerFolder::FindTable(const std::string& name) const {
  TnxPadlockGuard guard(tablePadlock_);
  for (const auto& table : tables_) {
    if (SameNoCase(table->Name(), name)) return table.get();
  }
  return nullptr;
}

// Takes ownership and keeps the list ordered by name without regard to case, which also orders
// what OpenTableNames returns. It does not look for a duplicate: callers check with FindTable
// first.
void TnxServerFolder::AddTable(std::unique_ptr<TnxServerTable> table) {
  TnxPadlockGuard guard(tablePadlock_);
  auto at = std::lower_bound(tables_.begin(), tables_.end(), table->Name(),
                             [](const std::unique_ptr<TnxServerTable>& t, const std::string& n) {
                               return strcasecmp(t->Name().c_str(), n.c_str()) < 0;
                             });
  tables_.insert(at, std::move(table));
  engine_.CountUp(TnxServerEngine::kTables);
}

// Answers true only when this call closed the table; false means that it is in use or is not in
// the list. The pointer is merely compared until it is found, so a table that has already gone
// does no harm. The test and the removal share one hold of the padlock, and the destruction
// follows outside it.
bool TnxServerFolder::CloseTableIfInactive(TnxServerTable* table) {
  std::unique_ptr<TnxServerTable> closing;
  {
    TnxPadlockGuard guard(tablePadlock_);
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
      if (it->get() != table) continue;
      if (table->InUse()) return false;
      closing = std::move(*it);
      tables_.erase(it);
      break;
    }
  }
  if (!closing) return false;
  // Destroyed before the count goes down, so the engine's table count still includes a table that
  // is writing its last blocks.
  closing.reset();
  engine_.CountDown(TnxServerEngine::kTables);
  return true;
}

// Works like CloseTableIfInactive for the whole list: idle tables are moved out under the padlock
// and destroyed after it, while tables in use stay where they are.
void TnxServerFolder::CloseInactiveTables() {
  std::vector<std::unique_ptr<TnxServerTable>> closing;
  {
    TnxPadlockGuard guard(tablePadlock_);
    for (auto it = tables_.begin(); it != tables_.end();) {
      if (!(*it)->InUse()) {
        closing.push_back(std::move(*it));
        // The iterator is taken from erase, since erasing invalidates the old one; the other
        // branch advances it by hand.
        it = tables_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& table : closing) {
    table.reset();
    engine_.CountDown(TnxServerEngine::kTables);
  }
}

// True means that the name is free of an open table afterwards, whether it was not open at all or
// was idle and is now closed. False means that something still uses it, which callers answer as
// nxe_TableOpen. A caller's own pointer to the table is invalid after true.
bool TnxServerFolder::DropTable(const std::string& name) {
  TnxServerTable* table = FindTable(name);
  if (table == nullptr) return true;
  return CloseTableIfInactive(table);
}

std::vector<std::string> TnxServerFolder::OpenTableNames() const {
  TnxPadlockGuard guard(tablePadlock_);
  std::vector<std::string> names;
  for (const auto& table : tables_) {
    // Single-cursor tables stay out of the list; TableExists likewise reports them as not
    // existing.
    if ((table->Flags() & TnxServerTable::kFlagSingleCursor) == 0) names.push_back(table->Name());
  }
  return names;
}

// A linked database keeps the folder in use even when it has no table open. The two padlocks are
// taken one after the other, never together, so this method sets no lock order between them.
bool TnxServerFolder::InUse() const {
  {
    TnxPadlockGuard guard(const_cast<TnxPadlock&>(databasePadlock_));
    if (!databases_.empty()) return true;
  }
  TnxPadlockGuard guard(tablePadlock_);
  for (const auto& table : tables_) {
    if (table->InUse()) return true;
  }
  return false;
}

// ---- TnxServerTable ---------------------------------------------------------------------------

TnxServerTable::TnxServerTable(TnxServerFolder& folder, std::string name,
                               std::unique_ptr<TnxTableStore> store, uint32_t flags)
    : folder_(folder), name_(std::move(name)), store_(std::move(store)), flags_(flags) {
  // Bind reads the dictionary through the store, so it can run only once store_ has been
  // initialised.
  Bind();
}

TnxServerTable::~TnxServerTable() {
  try {
    store_->Close();
  } catch (...) {
    // The committed blocks could not be written; nothing more can be done here (the journal
    // of a fail-safe commit is still in place for recovery).
  }
}

// Caches what the dictionary says about keys and BLOB fields, so that record operations need not
// work it out each time. The caches hold positions in the dictionary and go stale when it changes;
// RebindKeys refreshes the part that depends on the indexes.
void TnxServerTable::Bind() {
  RebindKeys();
  blobFields_.clear();
  const TnxDataDictionary& dictionary = Dictionary();
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    if (IsBlobType(dictionary.FieldDescriptor(f)->FieldType())) blobFields_.push_back(f);
  }
  blobWritesRefuseFirst_ = dynamic_cast<const Tnx1xBlobEngine*>(&store_->Blobs()) != nullptr;
}

// Builds two lists that run parallel to the dictionary's indexes, one entry for each index number.
// It must run again after an index is added or removed, as DoIndexChange does, or an index number
// would pick the wrong key engine.
void TnxServerTable::RebindKeys() {
  keyEngines_.clear();
  uniqueKeys_.clear();
  const TnxDataDictionary& dictionary = Dictionary();
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    const TnxIndexDescriptor& index = *dictionary.IndexDescriptor(i);
    keyEngines_.push_back(CreateKeyEngine(*index.KeyDescriptor()));
    // A reference-key index is not marked for the uniqueness check even when it forbids
    // duplicates: its key is the record reference itself, not field values that two records could
    // share.
    uniqueKeys_.push_back(!index.AllowDups() && dynamic_cast<const TnxRefKeyDescriptor*>(
                                                    index.KeyDescriptor()) == nullptr);
  }
}

// Opens the file exclusively for writing and falls back to a read-only open that denies writing
// when another program has it. The table then still serves readers, and DoCursorOpen refuses
// cursors that want to write. An error other than a file in use is passed on at once.
std::unique_ptr<TnxServerTable> TnxServerTable::Open(TnxServerFolder& folder,
                                                     const std::string& name) {
  TnxServerEngine& engine = folder.Engine();
  const std::string path = folder.FilePath(name + kTableExtension);
  TnxTableOpenOptions options;
  options.fileSystem = &engine.FileSystem();
  options.bufferManager = &engine.BufferManager();
  const auto open = [&](bool readOnly) {
    options.readOnly = readOnly;
    options.share = readOnly ? TnxTableShare::DenyWrite : TnxTableShare::Exclusive;
    return TnxTableStore::Open(path, options);
  };
  std::unique_ptr<TnxTableStore> store;
  try {
    store = open(folder.ReadOnly());
  } catch (const EnxBaseException& e) {
    if (e.ErrorCode() != nxe_FileInUse) throw;
    // In a read-only folder the first attempt was already the read-only one, so there is no weaker
    // mode left to try.
    if (folder.ReadOnly()) RaiseNoSuchTable(path, true);
    try {
      store = open(true);
    } catch (const EnxBaseException& again) {
      if (again.ErrorCode() == nxe_FileInUse) RaiseNoSuchTable(path, true);
      throw;
    }
  }
  return std::make_unique<TnxServerTable>(folder, name, std::move(store), 0);
}

void TnxServerTable::LinkCursor(TnxServerCursor* cursor) {
  TnxPadlockGuard guard(cursorPadlock_);
  cursors_.push_back(cursor);
}

void TnxServerTable::UnlinkCursor(TnxServerCursor* cursor) {
  TnxPadlockGuard guard(cursorPadlock_);
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

// Returns a copy of the list, taken under the padlock. The cursors in it can be destroyed once the
// padlock is free, so a caller that uses them must hold CursorPadlock around the walk, as
// DoCursorOpen does.
std::vector<TnxServerCursor*> TnxServerTable::Cursors() const {
  TnxPadlockGuard guard(cursorPadlock_);
  return cursors_;
}

// Having no cursor is not enough to be idle: remaining claims or locks also keep the table open,
// so its store is not closed beneath a transaction that still holds something on it.
bool TnxServerTable::InUse() const {
  {
    TnxPadlockGuard guard(cursorPadlock_);
    if (!cursors_.empty()) return true;
  }
  if (claims_.ClaimCount() != 0) return true;
  return !locks_.Idle();
}

// ---- TnxServerDatabase ------------------------------------------------------------------------

TnxServerDatabase::TnxServerDatabase(TnxServerSession& session, TnxServerFolder& folder,
                                     std::string aliasName, uint8_t openMode, uint8_t shareMode,
                                     int32_t timeout)
    : session_(session), folder_(folder) {
  aliasName_ = std::move(aliasName);
  openMode_ = openMode;
  shareMode_ = shareMode;
  timeout_ = timeout;
  Created();
  // From here on the folder counts as in use, until the destructor takes the database out of the
  // list again.
  folder_.Databases().push_back(this);
  session_.LinkDatabase(this);
  Engine().CountUp(TnxServerEngine::kDatabases);
}

// Takes the database down in a fixed order: out of the session, roll back, destroy the cursors,
// out of the folder, and last perhaps the folder itself. The flag makes a second entry during the
// teardown return at once.
TnxServerDatabase::~TnxServerDatabase() {
  if (destroying_) return;
  destroying_ = true;
  session_.UnlinkDatabase(this);
  if (transaction_) {
    try {
      // Rolls back level by level until RollbackLevel reports that the transaction has ended. An
      // exception stops the loop but must not leave a destructor, so it is swallowed and the
      // transaction object is dropped anyway.
      while (transaction_->IsActive()) {
        if (transaction_->RollbackLevel()) break;
      }
    } catch (...) {
    }
    transaction_.reset();
  }
  // Each cursor unlinks itself in its destructor, which is what makes this loop end. The padlock
  // is held just to pick the last cursor and is released before the delete.
  for (;;) {
    TnxServerCursor* cursor = nullptr;
    {
      TnxPadlockGuard guard(cursorPadlock_);
      if (cursors_.empty()) break;
      cursor = cursors_.back();
    }
    delete cursor;
  }
  {
    TnxPadlockGuard guard(folder_.DatabasePadlock());
    auto& list = folder_.Databases();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  Engine().CountDown(TnxServerEngine::kDatabases);
  Destroyed();
  if (Engine().HasOption(TnxServerEngineOption::seoCloseInactiveFolders)) {
    // The folder can go only after this database has left its list, since InUse would otherwise
    // still find it there. Idle tables are closed first; tables that are in use keep the folder
    // alive.
    TnxServerFolder* folder = &folder_;
    folder->CloseInactiveTables();
    if (!folder->InUse()) {
      Engine().UnlinkFolder(folder);
      delete folder;
    }
  }
}

void TnxServerDatabase::LinkCursor(TnxServerCursor* cursor) {
  TnxPadlockGuard guard(cursorPadlock_);
  cursors_.push_back(cursor);
}

void TnxServerDatabase::UnlinkCursor(TnxServerCursor* cursor) {
  TnxPadlockGuard guard(cursorPadlock_);
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

template <typename Work>
int32_t TnxServerDatabase::Run(int32_t operation, std::span<const TnxExtenderArgument> arguments,
                               Work work) {
  // The deadline is set before the owner lock is requested, so it is already in force while this
  // thread waits for the lock.
  SetDeadline(static_cast<uint32_t>(timeout_));
  // The owner lock comes before the guard: a refusal (8455) reaches the caller as raised.
  TnxSimpleLockGuard owner(session_.OwnerLock());
  ClearLastErrorMessage();
  int32_t code = 0;
  try {
    // An operation of -1 runs without telling the extenders. Otherwise they are asked first, and
    // an answer other than 0 becomes the result without the work being done. They are told
    // afterwards only if the work answered 0, and what they answer then is ignored, because the
    // work is already done.
    if (operation >= 0) code = NotifyExtenders(operation, true, arguments);
    if (code == 0) code = work();
    if (code == 0 && operation >= 0) NotifyExtenders(operation, false, arguments);
  } catch (...) {
    code = HandleException();
  }
  return Answer(code);
}

int32_t TnxServerDatabase::TransactionFailure() const {
  return transaction_ ? transaction_->FailureCode() : 0;
}

// Opens the first level of a new transaction, or one more level in the running one. For a nested
// level both arguments are ignored: journal and snapshot were settled when the transaction began.
// A failed transaction takes no further level and answers its failure code.
int32_t TnxServerDatabase::StartTransactionLevel(bool failSafe, bool snapshot) {
  if (transaction_) {
    if (const int32_t failure = transaction_->FailureCode(); failure != 0) return failure;
    transaction_->PushLevel();
    return 0;
  }
  bool journal = failSafe;
  // In-memory folders and snapshots go without a journal whatever was asked for. Elsewhere the
  // folder's fail-safe setting forces one: failSafe false in a fail-safe folder on disk still
  // gives a journal.
  if (folder_.InMemory() || snapshot) {
    journal = false;
  } else if (folder_.FailSafe()) {
    journal = true;
  }
  auto transaction = std::make_unique<TnxServerTransaction>(*this, journal, snapshot);
  // The level is pushed before the object is stored, so if that raises, transaction_ stays null
  // and the database is still outside a transaction.
  transaction->PushLevel();
  transaction_ = std::move(transaction);
  return 0;
}

// The raising form of StartTransactionLevel, for writes that open a level of their own inside a
// larger operation. Each call must be matched by CommitImplicit or RollbackImplicit.
void TnxServerDatabase::StartImplicit(bool failSafe) {
  if (const int32_t code = StartTransactionLevel(failSafe, false); code != 0) {
    throw EnxServerException(code);
  }
}

// Commits the innermost level only. With two levels open the first call leaves transaction_ in
// place, and the second ends it and frees the object.
void TnxServerDatabase::CommitImplicit() {
  if (!transaction_) throw EnxServerException(nxe_NoTransaction);
  bool ended = false;
  try {
    ended = transaction_->CommitLevel();
  } catch (...) {
    // A commit that raises may or may not have ended the transaction. The object is dropped only
    // if no level is active any more; otherwise it stays, so that the caller can still roll back.
    if (!transaction_->IsActive()) transaction_.reset();
    throw;
  }
  if (ended) transaction_.reset();
}

// Does nothing without a transaction, so it can be called from an error path where the transaction
// may already be gone.
void TnxServerDatabase::RollbackImplicit() {
  if (!transaction_) return;
  if (transaction_->RollbackLevel()) transaction_.reset();
}

int32_t TnxServerDatabase::TransactionStart(bool failSafe, bool snapshot) {
  return Run(nxopTransactionStart, {}, [&] { return StartTransactionLevel(failSafe, snapshot); });
}

int32_t TnxServerDatabase::TransactionStartWith(bool failSafe, bool snapshot,
                                                const std::vector<TnxAbstractCursor*>& cursors) {
  return Run(nxopTransactionStart, {}, [&]() -> int32_t {
    // All the cursors are checked before a level is opened, so a foreign or null cursor is refused
    // with nothing to undo. The check also allows the static_cast in the second loop.
    for (TnxAbstractCursor* cursor : cursors) {
      auto* server = dynamic_cast<TnxServerCursor*>(cursor);
      if (server == nullptr || &server->ServerDatabase() != this) return nxe_InvalidHandle;
    }
    if (const int32_t code = StartTransactionLevel(failSafe, snapshot); code != 0) return code;
    // A snapshot writes only temporary tables, so the tables of the listed cursors are not claimed
    // for writing.
    if (snapshot) return 0;
    for (TnxAbstractCursor* cursor : cursors) {
      auto* server = static_cast<TnxServerCursor*>(cursor);
      // The start is all or nothing: if the third of three tables cannot be claimed, the level
      // opened above is rolled back and the caller has no new level.
      if (const int32_t code = transaction_->Claim(*server, true, false); code != 0) {
        RollbackImplicit();
        return code;
      }
    }
    return 0;
  });
}

int32_t TnxServerDatabase::TransactionCommit() {
  return Run(nxopTransactionCommit, {}, [&]() -> int32_t {
    if (!transaction_) return nxe_NoTransaction;
    // A failed transaction is not committed and is not ended here either: the caller gets the
    // failure code and has to roll back.
    if (const int32_t failure = transaction_->FailureCode(); failure != 0) return failure;
    CommitImplicit();
    return 0;
  });
}

int32_t TnxServerDatabase::TransactionRollback() {
  return Run(nxopTransactionRollback, {}, [&]() -> int32_t {
    if (!transaction_) return nxe_NoTransaction;
    RollbackImplicit();
    return 0;
  });
}

// Marks the current transaction as failed without undoing anything. TransactionCommit and further
// starts then answer the failure code until the rollback.
int32_t TnxServerDatabase::TransactionCorrupted() {
  return Run(-1, {}, [&]() -> int32_t {
    if (!transaction_) return nxe_NoTransaction;
    transaction_->MarkFailed();
    return 0;
  });
}

int32_t TnxServerDatabase::TransactionGetLevel(int32_t& level) {
  return Run(-1, {}, [&]() -> int32_t {
    if (!transaction_) return nxe_NoTransaction;
    level = transaction_->CurrentLevel();
    return 0;
  });
}

int32_t TnxServerDatabase::CheckWritable() const {
  if (openMode_ == nxomReadOnly || folder_.ReadOnly()) return nxe_DatabaseReadOnly;
  return 0;
}

// Accepts a temporary name without a slash, or a plain file name. The extension is removed before
// the test, so "orders" and "orders.nx1" are judged alike. Callers run this before they build a
// path from the name.
int32_t TnxServerDatabase::CheckName(const std::string& tableName) const {
  const std::string base = nxTableBaseName(tableName);
  if (nxIsTemporaryTableName(base)) {
    return base.find('/') == std::string::npos ? 0 : nxe_InvalidTableName;
  }
  if (!nxIsPlainTableName(base)) {
    // The check changes no state of the database but the error text, which is why the const is
    // cast away for this call.
    const_cast<TnxServerDatabase*>(this)->SetLastErrorMessage(EnxBaseException::FormatMessage(
        "\"" + tableName +
            "\" is not a valid table name: give a plain file name without a directory",
        nxe_InvalidTableName));
    return nxe_InvalidTableName;
  }
  return 0;
}

// Creates the table without the envelope, for TableCreate, TableEmpty and DoTableRecover. A disk
// table is created and closed again, to be opened by its first cursor; a temporary one has no file
// to come back to, so it stays open in the folder's list.
int32_t TnxServerDatabase::DoTableCreate(bool overwrite, const std::string& tableName,
                                         const TnxDataDictionary& dictionary) {
  if (const int32_t code = CheckWritable(); code != 0) return code;
  if (const int32_t code = CheckName(tableName); code != 0) return code;
  const std::string name = nxTableBaseName(tableName);
  const bool temporary = nxIsTemporaryTableName(name) || folder_.InMemory();
  TnxServerTable* open = folder_.FindTable(name);
  if (open != nullptr) {
    // A temporary table exists only as an open table, so finding it open settles the question. A
    // disk table goes on: it is closed if idle, and the file check further down decides whether it
    // exists.
    if (!overwrite && temporary) return nxe_TableExists;
    if (!folder_.DropTable(name)) return nxe_TableOpen;
  }
  // The block size of a temporary table is changed below, so the work goes on with a copy and the
  // caller's dictionary stays as it was.
  TnxDataDictionary copy;
  copy.Assign(dictionary);
  if (temporary) {
    for (int32_t i = 0; i < copy.FileCount(); ++i) copy.FileDescriptor(i)->SetBlockSizeCode(0);
  }
  const std::string path = folder_.FilePath(name + kTableExtension);
  TnxTableCreateOptions options;
  options.overwrite = overwrite;
  options.share = TnxTableShare::Exclusive;
  options.fileSystem = &Engine().FileSystem();
  options.bufferManager = &Engine().BufferManager();
  options.temporary = temporary;
  if (!temporary) {
    platform::FileAttributes attributes;
    if (Engine().FileSystem().GetFileAttributes(path, &attributes) == 0) {
      if (!overwrite) {
        SetLastErrorMessage(EnxBaseException::FormatMessage(
            "The table \"" + path + "\" already exists", nxe_TableExists));
        return nxe_TableExists;
      }
      // The old files are deleted, not just overwritten, because the old dictionary may name
      // further files that the new table does not have.
      if (const int32_t code = DeleteTableFiles(name); code != 0) return nxe_TableReadOnly;
    }
  }
  TnxNumberSourceScope scope(&folder_.TransactionMgr());
  std::unique_ptr<TnxTableStore> store = TnxTableStore::Create(path, copy, options);
  if (temporary) {
    folder_.AddTable(std::make_unique<TnxServerTable>(
        folder_, name, std::move(store),
        TnxServerTable::kFlagTempStorage | TnxServerTable::kFlagTemporary));
    return 0;
  }
  store->Close();
  return 0;
}

int32_t TnxServerDatabase::TableCreate(bool overwrite, const std::string& tableName,
                                       const TnxDataDictionary& dictionary) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Boolean, overwrite, {}, nullptr},
                                      {TnxExtenderArgument::Text, 0, tableName, nullptr},
                                      {TnxExtenderArgument::Pointer, 0, {}, &dictionary}};
  return Run(nxopTableCreate, args,
             [&] { return DoTableCreate(overwrite, tableName, dictionary); });
}

// The task is prepared inside the envelope and started after it, when Run has released the owner
// lock. On any error task stays null; on success the caller owns it.
int32_t TnxServerDatabase::TablePack(const std::string& tableName, TnxAbstractTaskInfo*& task) {
  task = nullptr;
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  std::unique_ptr<TnxServerCopyTaskInfo> made;
  const int32_t code = Run(nxopTablePack, args, [&] {
    return TnxServerCopyTaskInfo::Create(*this, TnxServerCopyTaskInfo::Kind::kPack, tableName,
                                         nullptr, {}, made);
  });
  if (code != 0) return code;
  // Ownership passes to the caller only after Start has returned; if Start raises, the unique_ptr
  // still destroys the task.
  made->Start();
  task = made.release();
  return 0;
}

int32_t TnxServerDatabase::TableRebuildIndex(const std::string& tableName,
                                             const std::string& indexName,
                                             TnxAbstractTaskInfo*& task, int32_t indexNumber) {
  task = nullptr;
  std::unique_ptr<TnxServerRebuildIndexTaskInfo> made;
  const int32_t code = Run(-1, {}, [&]() -> int32_t {
    if (int32_t failed = TnxServerRebuildIndexTaskInfo::Create(*this, tableName, indexName,
                                                               indexNumber, made);
        failed != 0) {
      return failed;
    }
    // The extenders hear of the rebuild once the index is known.
    const TnxExtenderArgument args[] = {
        {TnxExtenderArgument::Text, 0, tableName, nullptr},
        {TnxExtenderArgument::Text, 0, indexName, nullptr},
        {TnxExtenderArgument::Integer, made->IndexNumber(), {}, nullptr}};
    if (int32_t answer = NotifyExtenders(nxopTableRebuildIndex, true, args); answer != 0) {
      return answer;
    }
    return 0;
  });
  if (code != 0) return code;
  made->Start();
  task = made.release();
  return 0;
}

// The plain restructure is the mapped one with an empty field map.
int32_t TnxServerDatabase::TableRestructure(const std::string& tableName,
                                            const TnxDataDictionary& newDictionary,
                                            TnxAbstractTaskInfo*& task) {
  return TableRestructureMapped(tableName, newDictionary, {}, task);
}

int32_t TnxServerDatabase::TableRestructureMapped(const std::string& tableName,
                                                  const TnxDataDictionary& newDictionary,
                                                  const std::vector<std::string>& fieldMap,
                                                  TnxAbstractTaskInfo*& task) {
  task = nullptr;
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr},
                                      {TnxExtenderArgument::Pointer, 0, {}, &newDictionary}};
  std::unique_ptr<TnxServerCopyTaskInfo> made;
  const int32_t code = Run(nxopTableRestructure, args, [&] {
    return TnxServerCopyTaskInfo::Create(*this, TnxServerCopyTaskInfo::Kind::kRestructure,
                                         tableName, &newDictionary, fieldMap, made);
  });
  if (code != 0) return code;
  made->Start();
  task = made.release();
  return 0;
}

// Adds the index when `add` is given, otherwise drops one by name or, with an empty name, by
// number. The memory dictionary, the stored dictionary, the index engine and the cached keys all
// have to change together, inside one write level and under an exclusive cursor, so that no other
// cursor stands on the old set of indexes.
int32_t TnxServerDatabase::DoIndexChange(const std::string& tableName,
                                         const TnxIndexDescriptor* add, const std::string& dropName,
                                         int32_t dropNumber) {
  if (const int32_t code = CheckWritable(); code != 0) return code;
  if (const int32_t code = CheckName(tableName); code != 0) return code;
  if (const int32_t failure = TransactionFailure(); failure != 0) return failure;
  TnxServerCursor* cursor = nullptr;
  if (const int32_t code = DoCursorOpen(cursor, tableName, timeout_, nxsmExclusive, nxomReadWrite);
      code != 0) {
    return code;
  }
  // Declared outside the try block, so on an error the rollback in the handler runs before the
  // cursor is destroyed.
  std::unique_ptr<TnxServerCursor> owned(cursor);
  TnxServerTable& table = cursor->Table();
  TnxTableFile& file = table.Store().Table();
  TnxDataDictionary& dictionary = file.Dictionary();
  if (dictionary.Version() < 2) return nxe_HigherTableLevelRequired;
  int32_t number = -1;
  if (add != nullptr) {
    if (dictionary.IndexByName(add->Name()) >= 0) return nxe_IndexExists;
    if (dictionary.IndexCount() >= 256) return nxe_TooManyIndexes;
  } else {
    // The name wins over the number when both are given. A name that is not found comes back
    // negative and is refused with the numbers that are out of range.
    number = dropName.empty() ? dropNumber : dictionary.IndexByName(dropName);
    if (number < 0 || number >= dictionary.IndexCount()) return nxe_NoSuchIndex;
  }
  // Inside a user's transaction this is a nested level, so a failure undoes the index change and
  // leaves the user's earlier work alone.
  StartImplicit(false);
  const bool wasReadOnly = dictionary.ReadOnly();
  try {
    if (const int32_t code = transaction_->Claim(*cursor, true, false); code != 0) {
      throw EnxServerException(code);
    }
    TnxPadlockGuard engine(table.EnginePadlock());
    TnxServerTransaction& transaction = *transaction_;
    dictionary.SetReadOnly(false);
    if (add != nullptr) {
      try {
        dictionary.AddIndex(*add);
        dictionary.Prepare();
        Tnx1xIndexEngine::CheckDictionary(dictionary);
      } catch (const EnxBaseException&) {
        // AddIndex may have failed before or after the index entered the dictionary, so it is
        // looked up by name and taken out only if present. The exception raised here still passes
        // through the outer handler, which rolls back the level.
        const int32_t added = dictionary.IndexByName(add->Name());
        if (added >= 0) dictionary.RemoveIndex(added);
        dictionary.Prepare();
        dictionary.SetReadOnly(wasReadOnly);
        throw EnxServerException(nxe_InvalidIndexDescriptor);
      }
      // The engine works with index numbers, and the new index has one only after it has been
      // added and the dictionary prepared.
      number = dictionary.IndexByName(add->Name());
    } else {
      dictionary.RemoveIndex(number);
      dictionary.Prepare();
    }
    const std::vector<uint8_t> stream = dictionary.SaveToStream();
    file.StreamEngine().WriteStream(transaction, "DICT", stream);
    if (add != nullptr) {
      table.Store().Indices().AddIndex(transaction, number);
    } else {
      // The dictionary no longer holds this index, so `number` is the position it had before the
      // removal.
      table.Store().Indices().RemoveIndex(transaction, number);
    }
    dictionary.SetReadOnly(wasReadOnly);
    // Indexes behind a dropped one have moved down by one. With four indexes, dropping number 1
    // turns 2 and 3 into 1 and 2, so the cached key engines must be rebuilt before a record is
    // written.
    table.RebindKeys();
  } catch (...) {
    dictionary.SetReadOnly(wasReadOnly);
    RollbackImplicit();
    throw;
  }
  CommitImplicit();
  // The cursor's index path belongs to the old set of indexes; it goes now.
  owned.reset();
  return 0;
}

int32_t TnxServerDatabase::TableAddIndex(const std::string& tableName,
                                         const TnxIndexDescriptor& index) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableAddIndex, args, [&] { return DoIndexChange(tableName, &index, {}, -1); });
}

int32_t TnxServerDatabase::TableDropIndex(const std::string& tableName,
                                          const std::string& indexName, int32_t indexNumber) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr},
                                      {TnxExtenderArgument::Text, 0, indexName, nullptr},
                                      {TnxExtenderArgument::Integer, indexNumber, {}, nullptr}};
  return Run(nxopTableDropIndex, args,
             [&] { return DoIndexChange(tableName, nullptr, indexName, indexNumber); });
}

// Deletes the main file and the further files its dictionary names. The dictionary has to be read
// first, because it goes with the main file. The store is closed at the end of the try block,
// before anything is deleted.
int32_t TnxServerDatabase::DeleteTableFiles(const std::string& name) {
  platform::FileSystem& fs = Engine().FileSystem();
  const std::string main = folder_.FilePath(name + kTableExtension);
  // The further files of the table are named by its dictionary.
  std::vector<std::string> extensions;
  try {
    TnxTableOpenOptions options;
    options.fileSystem = &fs;
    options.readOnly = true;
    options.share = TnxTableShare::DenyWrite;
    auto store = TnxTableStore::Open(main, options);
    const TnxDataDictionary& dictionary = store->Dictionary();
    // File 0 is the main file, which is deleted by its own path below, so the list begins at 1.
    for (int32_t i = 1; i < dictionary.FileCount(); ++i) {
      extensions.push_back(dictionary.FileDescriptor(i)->Extension());
    }
  } catch (...) {
    // Without a readable dictionary only the main file is deleted.
  }
  // A main file that is already gone counts as deleted. Any other error raises before the further
  // files are touched.
  if (const int error = fs.DeleteFile(main); error != 0 && error != ENOENT) {
    throw EnxServerEngineException(nxe_FileDeleteFailed, "Could not delete \"%s\": %s",
                                   main.c_str(), nxSystemErrorText(error).c_str());
  }
  for (const std::string& extension : extensions) {
    // The extension becomes part of a path, so one that holds a separator or control characters is
    // skipped; it could otherwise name a file outside the folder.
    if (!nxIsPlainTableName(extension)) continue;
    (void)fs.DeleteFile(folder_.FilePath(name + "." + extension));
  }
  return 0;
}

int32_t TnxServerDatabase::DoTableDelete(const std::string& tableName) {
  if (const int32_t code = CheckWritable(); code != 0) return code;
  if (const int32_t code = CheckName(tableName); code != 0) return code;
  const std::string name = nxTableBaseName(tableName);
  TnxServerTable* open = folder_.FindTable(name);
  // The flag is read before DropTable, which destroys the table on success and leaves `open`
  // dangling. After that the pointer is only compared with null.
  const bool temporary = open != nullptr && (open->Flags() & TnxServerTable::kFlagTemporary);
  if (open != nullptr && !folder_.DropTable(name)) return nxe_TableOpen;
  // For a table held in memory, closing it was the deletion. If it was not open, it did not exist.
  if (temporary || folder_.InMemory() || nxIsTemporaryTableName(name)) {
    return open != nullptr ? 0 : nxe_NoSuchTable;
  }
  platform::FileAttributes attributes;
  const std::string path = folder_.FilePath(name + kTableExtension);
  if (Engine().FileSystem().GetFileAttributes(path, &attributes) != 0) {
    RaiseNoSuchTable(path, false);
  }
  return DeleteTableFiles(name);
}

int32_t TnxServerDatabase::TableDelete(const std::string& tableName) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableDelete, args, [&] { return DoTableDelete(tableName); });
}

int32_t TnxServerDatabase::TableRename(const std::string& tableName, const std::string& newName) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr},
                                      {TnxExtenderArgument::Text, 0, newName, nullptr}};
  return Run(nxopTableRename, args, [&]() -> int32_t {
    if (const int32_t code = CheckWritable(); code != 0) return code;
    if (const int32_t code = CheckName(tableName); code != 0) return code;
    if (const int32_t code = CheckName(newName); code != 0) return code;
    const std::string from = nxTableBaseName(tableName);
    const std::string to = nxTableBaseName(newName);
    if (folder_.InMemory() || nxIsTemporaryTableName(from) || nxIsTemporaryTableName(to)) {
      return nxe_CapabilityNotSupported;
    }
    // The source must be closed, since an open table keeps its file and its old name. An open
    // target is refused even when idle, because a rename does not replace an existing table.
    if (!folder_.DropTable(from)) return nxe_TableOpen;
    if (folder_.FindTable(to) != nullptr) return nxe_TableOpen;
    platform::FileSystem& fs = Engine().FileSystem();
    const std::string source = folder_.FilePath(from + kTableExtension);
    const std::string target = folder_.FilePath(to + kTableExtension);
    platform::FileAttributes attributes;
    if (fs.GetFileAttributes(source, &attributes) != 0) RaiseNoSuchTable(source, false);
    if (fs.GetFileAttributes(target, &attributes) == 0) {
      SetLastErrorMessage(EnxBaseException::FormatMessage(
          "The table \"" + target + "\" already exists", nxe_TableExists));
      return nxe_TableExists;
    }
    // The extensions are collected before the rename, while the source path still leads to the
    // dictionary. The store is closed again at the end of the try block.
    std::vector<std::string> extensions;
    try {
      TnxTableOpenOptions options;
      options.fileSystem = &fs;
      options.share = TnxTableShare::DenyWrite;
      auto store = TnxTableStore::Open(source, options);
      for (int32_t i = 1; i < store->Dictionary().FileCount(); ++i) {
        extensions.push_back(store->Dictionary().FileDescriptor(i)->Extension());
      }
    } catch (const EnxBaseException& e) {
      if (e.ErrorCode() == nxe_FileInUse) RaiseNoSuchTable(source, true);
    }
    if (const int error = fs.RenameFile(source, target); error != 0) {
      throw EnxServerEngineException(nxe_FileRenameFailed, "Could not rename \"%s\": %s",
                                     source.c_str(), nxSystemErrorText(error).c_str());
    }
    for (const std::string& extension : extensions) {
      if (!nxIsPlainTableName(extension)) continue;
      (void)fs.RenameFile(folder_.FilePath(from + "." + extension),
                          folder_.FilePath(to + "." + extension));
    }
    return 0;
  });
}

// Puts tableName's file in the place of replacedName's. Unlike TableRename the target is expected
// to go, so its table is closed too and an existing file is no error. The extenders get the
// operation as a rename with these two names.
int32_t TnxServerDatabase::TableReplace(const std::string& tableName,
                                        const std::string& replacedName) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr},
                                      {TnxExtenderArgument::Text, 0, replacedName, nullptr}};
  return Run(nxopTableRename, args, [&]() -> int32_t {
    if (const int32_t code = CheckWritable(); code != 0) return code;
    if (const int32_t code = CheckName(tableName); code != 0) return code;
    if (const int32_t code = CheckName(replacedName); code != 0) return code;
    const std::string from = nxTableBaseName(tableName);
    const std::string to = nxTableBaseName(replacedName);
    if (folder_.InMemory() || nxIsTemporaryTableName(from) || nxIsTemporaryTableName(to)) {
      return nxe_CapabilityNotSupported;
    }
    if (!folder_.DropTable(from) || !folder_.DropTable(to)) return nxe_TableOpen;
    platform::FileSystem& fs = Engine().FileSystem();
    const std::string source = folder_.FilePath(from + kTableExtension);
    const std::string target = folder_.FilePath(to + kTableExtension);
    platform::FileAttributes attributes;
    if (fs.GetFileAttributes(source, &attributes) != 0) RaiseNoSuchTable(source, false);
    if (const int error = fs.ReplaceFile(source, target); error != 0) {
      throw EnxServerEngineException(nxe_FileRenameFailed, "Could not replace \"%s\" with \"%s\": %s",
                                     target.c_str(), source.c_str(),
                                     nxSystemErrorText(error).c_str());
    }
    return 0;
  });
}

// Empties the table by creating it anew over itself with its own dictionary. It is refused with
// nxe_TableOpen while something uses the table.
int32_t TnxServerDatabase::TableEmpty(const std::string& tableName) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableEmpty, args, [&]() -> int32_t {
    if (const int32_t code = CheckWritable(); code != 0) return code;
    if (const int32_t code = CheckName(tableName); code != 0) return code;
    // This has to be a copy: DoTableCreate closes the open table and deletes its files, and a
    // reference into either would not outlive that.
    TnxDataDictionary dictionary;
    const std::string name = nxTableBaseName(tableName);
    if (TnxServerTable* open = folder_.FindTable(name)) {
      dictionary.Assign(open->Dictionary());
    } else {
      if (folder_.InMemory() || nxIsTemporaryTableName(name)) return nxe_NoSuchTable;
      const std::string path = folder_.FilePath(name + kTableExtension);
      platform::FileAttributes attributes;
      if (Engine().FileSystem().GetFileAttributes(path, &attributes) != 0) {
        RaiseNoSuchTable(path, false);
      }
      TnxTableOpenOptions options;
      options.fileSystem = &Engine().FileSystem();
      options.share = TnxTableShare::DenyWrite;
      try {
        // The store lives only to the end of this block, so the file is free again when
        // DoTableCreate deletes it.
        auto store = TnxTableStore::Open(path, options);
        dictionary.Assign(store->Dictionary());
      } catch (const EnxBaseException& e) {
        if (e.ErrorCode() == nxe_FileInUse) RaiseNoSuchTable(path, true);
        throw;
      }
    }
    return DoTableCreate(true, tableName, dictionary);
  });
}

int32_t TnxServerDatabase::TableExists(const std::string& tableName, bool& exists) {
  exists = false;
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableExists, args, [&]() -> int32_t {
    if (const int32_t code = CheckName(tableName); code != 0) return code;
    const std::string name = nxTableBaseName(tableName);
    if (TnxServerTable* open = folder_.FindTable(name)) {
      // A table for a single cursor is private to it, so its name is reported as not existing and
      // the disk is not asked.
      exists = (open->Flags() & TnxServerTable::kFlagSingleCursor) == 0;
      return 0;
    }
    if (folder_.InMemory() || nxIsTemporaryTableName(name)) return 0;
    platform::FileAttributes attributes;
    // A directory that happens to bear a table's file name does not count as a table.
    exists = Engine().FileSystem().GetFileAttributes(folder_.FilePath(name + kTableExtension),
                                                     &attributes) == 0 &&
             !attributes.directory;
    return 0;
  });
}

int32_t TnxServerDatabase::TableGetDictionary(const std::string& tableName,
                                              TnxDataDictionary& dictionary) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableGetDictionary, args, [&]() -> int32_t {
    if (const int32_t code = CheckName(tableName); code != 0) return code;
    const std::string name = nxTableBaseName(tableName);
    // An open table answers from memory. Otherwise a shared read-only cursor opens it for the
    // length of this call, with the usual checks of DoCursorOpen.
    if (TnxServerTable* open = folder_.FindTable(name)) {
      dictionary.Assign(open->Dictionary());
      return 0;
    }
    TnxServerCursor* cursor = nullptr;
    if (const int32_t code = DoCursorOpen(cursor, tableName, timeout_, nxsmShared, nxomReadOnly);
        code != 0) {
      return code;
    }
    std::unique_ptr<TnxServerCursor> owned(cursor);
    dictionary.Assign(cursor->GetDictionary());
    return 0;
  });
}

int32_t TnxServerDatabase::TableGetList(std::vector<std::string>& tableNames) {
  return Run(nxopTableGetList, {}, [&]() -> int32_t {
    // The set joins the open tables with the files on disk: a table that is both appears once if
    // the spelling is the same, and the result comes out sorted.
    std::set<std::string> names;
    for (const std::string& name : folder_.OpenTableNames()) names.insert(name);
    if (!folder_.InMemory()) {
      std::vector<platform::FileEntry> entries;
      if (Engine().FileSystem().FindFiles(folder_.Path(), "*", &entries) == 0) {
        for (const platform::FileEntry& entry : entries) {
          if (entry.attributes.directory) continue;
          const std::string base = nxTableBaseName(entry.name);
          // A name that came back shorter had the table extension. "orders.nx1" shrinks from 10 to
          // 6 characters and is listed; "notes.txt" keeps its 9 and is not.
          if (base.size() != entry.name.size()) names.insert(base);
        }
      }
    }
    tableNames.assign(names.begin(), names.end());
    return 0;
  });
}

int32_t TnxServerDatabase::TableGetAutoInc(const std::string& tableName, uint32_t& value) {
  value = 0;
  return Run(-1, {}, [&]() -> int32_t {
    TnxServerCursor* cursor = nullptr;
    if (const int32_t code = DoCursorOpen(cursor, tableName, timeout_, nxsmShared, nxomReadOnly);
        code != 0) {
      return code;
    }
    std::unique_ptr<TnxServerCursor> owned(cursor);
    return cursor->AutoIncGet(value);
  });
}

// Opens a cursor without the envelope; on success the caller owns it. It finds or opens the table,
// checks the new cursor's modes against every cursor already on it, and only then constructs the
// cursor, which links itself into the table and the database.
int32_t TnxServerDatabase::DoCursorOpen(TnxServerCursor*& cursor, const std::string& tableName,
                                        int32_t timeout, uint8_t shareMode, uint8_t openMode) {
  cursor = nullptr;
  // Mode 1 is turned into nxomReadWrite at the start, so that the checks below and the cursor
  // itself see one value for it.
  if (openMode == 1) openMode = nxomReadWrite;
  if (openMode != nxomReadOnly && (openMode_ == nxomReadOnly || folder_.ReadOnly())) {
    return nxe_DatabaseReadOnly;
  }
  if (const int32_t code = CheckName(tableName); code != 0) return code;
  const std::string name = nxTableBaseName(tableName);
  TnxServerTable* table = nullptr;
  {
    // Held across the search, the opening and AddTable, so two threads cannot both miss the table
    // and open its file twice. FindTable and AddTable take the same padlock again, so it must
    // allow that to the thread that holds it.
    TnxPadlockGuard guard(folder_.TablePadlock());
    table = folder_.FindTable(name);
    if (table == nullptr) {
      const std::string path = folder_.FilePath(name + kTableExtension);
      if (folder_.InMemory() || nxIsTemporaryTableName(name)) RaiseNoSuchTable(path, false);
      platform::FileAttributes attributes;
      if (Engine().FileSystem().GetFileAttributes(path, &attributes) != 0 || attributes.directory) {
        RaiseNoSuchTable(path, false);
      }
      auto opened = TnxServerTable::Open(folder_, name);
      table = opened.get();
      folder_.AddTable(std::move(opened));
    }
  }
  int32_t answer = 0;
  {
    // The conflict check and the construction share one hold of the padlock. Were it released
    // between them, two exclusive opens could both find no conflict and both succeed.
    TnxPadlockGuard guard(table->CursorPadlock());
    for (const TnxServerCursor* other : table->Cursors()) {
      if (nxShareConflict(other->OpenMode(), other->ShareMode(), openMode, shareMode)) {
        answer = nxe_NoExclusiveAccess;
        break;
      }
    }
    // The table may have been opened read-only as the fallback of TnxServerTable::Open; readers
    // are still welcome, a cursor that writes is refused with a text that explains why.
    if (answer == 0 && openMode != nxomReadOnly && table->FilesReadOnly()) {
      answer = nxe_TableReadOnly;
      SetLastErrorMessage(EnxBaseException::FormatMessage(
          "The table \"" + table->Store().Path() +
              "\" can only be read: another program is using it, or the folder is read-only",
          nxe_TableReadOnly));
    }
    if (answer == 0) cursor = new TnxServerCursor(*this, *table, openMode, shareMode, timeout);
  }
  if (answer != 0) {
    // The refused open may have been what opened the table, in which case no cursor exists whose
    // end would close it. If others use it, the call changes nothing.
    if (Engine().HasOption(TnxServerEngineOption::seoCloseInactiveTables)) {
      folder_.CloseTableIfInactive(table);
    }
  }
  return answer;
}

int32_t TnxServerDatabase::CursorOpen(TnxAbstractCursor*& cursor, const std::string& tableName,
                                      TnxDataDictionary* dictionary, int32_t timeout,
                                      uint8_t shareMode, uint8_t openMode) {
  cursor = nullptr;
  return Run(-1, {}, [&]() -> int32_t {
    TnxServerCursor* created = nullptr;
    const int32_t code = DoCursorOpen(created, tableName, timeout, shareMode, openMode);
    if (code != 0) return code;
    // Owns the cursor while the dictionary is copied, so an exception there does not leave a
    // cursor that nobody knows.
    std::unique_ptr<TnxServerCursor> owned(created);
    if (dictionary != nullptr) dictionary->Assign(created->GetDictionary());
    cursor = owned.release();
    return 0;
  });
}

// Statements are not supported at this level: both statement methods clear their outputs and
// answer nxe_CapabilityNotSupported through Run.
int32_t TnxServerDatabase::StatementAlloc(void*& statement, int32_t) {
  statement = nullptr;
  return Run(-1, {}, [] { return nxe_CapabilityNotSupported; });
}

int32_t TnxServerDatabase::StatementExecDirect(int32_t, const std::string&, uint8_t& stage,
                                               TnxAbstractCursor*& cursor) {
  stage = 0;
  cursor = nullptr;
  return Run(-1, {}, [] { return nxe_CapabilityNotSupported; });
}

int32_t TnxServerDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  return Run(-1, {}, [&]() -> int32_t {
    std::string path = folder_.Path();
    // An in-memory folder has no disk of its own, so the space of the temporary directory is
    // reported. For a folder on disk the first test fails and `path` stays the folder's.
    if (folder_.InMemory() && Engine().FileSystem().GetTemporaryPath(&path) != 0) {
      return nxe_UnknownOSError;
    }
    platform::DiskSpace space;
    if (Engine().FileSystem().GetFreeDiskSpace(path, &space) != 0) return nxe_UnknownOSError;
    // Rounds down: 1535 free bytes are reported as 1 kilobyte.
    kilobytes = static_cast<int64_t>(space.freeBytes / 1024);
    return 0;
  });
}

int32_t TnxServerDatabase::GetPath(std::string& path) {
  path = folder_.Path();
  return 0;
}

// Copies what can be read of a damaged table into two new tables. For "orders" the whole records
// go to "orders_Recovered"; records with an unreadable BLOB, or which that table refuses, go to
// "orders_Failed". Earlier tables of these names are overwritten. The answer is the first error of
// a record that fitted in neither.
int32_t TnxServerDatabase::DoTableRecover(const std::string& tableName) {
  if (const int32_t code = CheckWritable(); code != 0) return code;
  if (const int32_t code = CheckName(tableName); code != 0) return code;
  const std::string name = nxTableBaseName(tableName);
  if (nxIsTemporaryTableName(name) || folder_.InMemory()) return nxe_CapabilityNotSupported;
  if (folder_.FindTable(name) != nullptr && !folder_.DropTable(name)) return nxe_TableOpen;
  const std::string path = folder_.FilePath(name + kTableExtension);
  platform::FileAttributes attributes;
  if (Engine().FileSystem().GetFileAttributes(path, &attributes) != 0)
    RaiseNoSuchTable(path, false);
  // The damaged table is opened read-only and exclusively for this work: it is never written.
  TnxTableOpenOptions options;
  options.fileSystem = &Engine().FileSystem();
  options.readOnly = true;
  options.share = TnxTableShare::DenyWrite;
  std::unique_ptr<TnxTableStore> damaged;
  try {
    damaged = TnxTableStore::Open(path, options);
  } catch (const EnxBaseException& e) {
    if (e.ErrorCode() == nxe_FileInUse) RaiseNoSuchTable(path, true);
    throw;
  }
  const TnxDataDictionary& dictionary = damaged->Dictionary();
  TnxDataDictionary failedDictionary;
  failedDictionary.Assign(dictionary);
  // The failed table has no indexes, so a record that was refused over a key, such as a duplicate
  // in a unique index, can still be stored there. Removing from the last to the first keeps the
  // remaining numbers valid.
  for (int32_t i = failedDictionary.IndexCount() - 1; i >= 0; --i) failedDictionary.RemoveIndex(i);
  failedDictionary.Prepare();
  const std::string recoveredName = name + "_Recovered";
  const std::string failedName = name + "_Failed";
  if (int32_t code = DoTableCreate(true, recoveredName, dictionary); code != 0) return code;
  if (int32_t code = DoTableCreate(true, failedName, failedDictionary); code != 0) return code;
  TnxServerCursor* recovered = nullptr;
  TnxServerCursor* failed = nullptr;
  if (int32_t code = DoCursorOpen(recovered, recoveredName, timeout_, nxsmExclusive, nxomReadWrite);
      code != 0) {
    return code;
  }
  std::unique_ptr<TnxServerCursor> ownRecovered(recovered);
  if (int32_t code = DoCursorOpen(failed, failedName, timeout_, nxsmExclusive, nxomReadWrite);
      code != 0) {
    return code;
  }
  std::unique_ptr<TnxServerCursor> ownFailed(failed);
  // Replaces the deadline that Run set from the database's timeout, which is meant for single
  // operations and not for a scan of a whole table.
  SetDeadline(86400000, true);
  int32_t recorded = 0;
  const uint32_t autoInc = damaged->Table().AutoIncEngine().AutoIncValue(nullptr);
  // Must be read before StartImplicit, after which transaction_ is set in either case.
  const bool ownTransaction = !transaction_;
  StartImplicit(false);
  recovered->AutoIncSet(autoInc);
  failed->AutoIncSet(autoInc);
  // Sets how much may gather before an intermediate commit. Each record adds two blocks, and the
  // sum is weighed eightfold against 128 MiB: with 4096-byte blocks a record counts 8192 * 8 =
  // 65536, so a commit comes after 2048 records.
  const uint64_t commitBytes = uint64_t{128} << 20;
  const uint64_t blockSize = damaged->File().BlockSize();
  uint64_t pending = 0;
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordLength()));
  damaged->Records().ScanBlocks([&](uint64_t, const uint8_t* stored) {
    // The stored bytes are copied because the BLOB fields are set to null below, and the damaged
    // table must stay untouched.
    std::copy(stored, stored + record.size(), record.begin());
    std::vector<std::pair<int32_t, std::string>> blobs;
    std::vector<int32_t> lost;
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      if (!IsBlobType(dictionary.FieldDescriptor(f)->FieldType())) continue;
      if (dictionary.IsNull(record.data(), f)) continue;
      try {
        blobs.emplace_back(f, damaged->ReadBlobField(record.data(), f));
      } catch (...) {
        lost.push_back(f);
      }
      // The BLOB number in the field refers to the damaged table's file and means nothing in the
      // new ones. Readable BLOBs get a new number in `store`; lost ones remain null.
      dictionary.SetNull(record.data(), f, true);
    }
    // Writes the record into one of the new tables. It works on its own copy, since the BLOB
    // numbers it fills in are valid only in that target and the same record may be offered to the
    // other table next.
    const auto store = [&](TnxServerCursor& target) -> int32_t {
      std::vector<uint8_t> copy = record;
      for (auto& [field, data] : blobs) {
        uint64_t number = 0;
        if (int32_t code = target.BlobCreate(number); code != 0) return code;
        // An empty BLOB is created without a write, so the field stays an empty BLOB and does not
        // turn into null.
        if (!data.empty()) {
          if (int32_t code = target.BlobWrite(number, 0, static_cast<uint32_t>(data.size()),
                                              reinterpret_cast<const uint8_t*>(data.data()));
              code != 0) {
            return code;
          }
        }
        uint8_t bytes[8];
        putU64(bytes, number);
        dictionary.SetField(copy.data(), field, bytes);
      }
      return target.RecordInsert(nxltNoLock, copy.data());
    };
    // Each attempt gets a level of its own. If the insert fails after some BLOBs were written, the
    // rollback removes those too and the scan goes on with the records stored so far.
    transaction_->PushLevel();
    // The -1 never reaches the caller: it only sends a record with a lost BLOB straight to the
    // failed table, where `code` is set anew.
    int32_t code = lost.empty() ? store(*recovered) : -1;
    if (code == 0) {
      transaction_->CommitLevel();
    } else {
      transaction_->RollbackLevel();
      transaction_->PushLevel();
      code = store(*failed);
      if (code == 0) {
        transaction_->CommitLevel();
      } else {
        transaction_->RollbackLevel();
        if (recorded == 0) recorded = code;
      }
    }
    pending += 2 * blockSize;
    // Intermediate commits are made only in a transaction begun here. In the caller's transaction
    // they would end a level that is not this method's to commit.
    if (ownTransaction && pending * 8 >= commitBytes) {
      CommitImplicit();
      StartImplicit(false);
      pending = 0;
    }
    return true;
  });
  if (ownTransaction) {
    CommitImplicit();
    if (transaction_) {
      RollbackImplicit();
      if (recorded == 0) recorded = nxe_UnknownExceptionCode;
    }
  }
  return recorded;
}

int32_t TnxServerDatabase::TableRecover(const std::string& tableName) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, tableName, nullptr}};
  return Run(nxopTableRecover, args, [&] { return DoTableRecover(tableName); });
}

}  // namespace tessera
