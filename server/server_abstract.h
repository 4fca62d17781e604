// The server interface: the abstract server objects a client holds (session, database, cursor)
// with their operation slots, the engine base, extenders and monitors, alias handlers and task
// objects. The implementation is in server/server_engine.h (TnxServerEngine and the TnxServer...
// classes); a client codes against this file and creates the engine from that one.
//
// Error model. Every operation returns a 32-bit error code: 0 success, otherwise a code of
// infra/error_codes.h. Exceptions do not cross this interface, with one exception: a database
// or cursor operation called while another thread is inside an operation of the same session
// raises EnxBaseException 8455 ("System has been illegally re-entered.") and does nothing.
// After a non-zero answer, LastErrorMessage() of the object gives the full message (the
// exception's text, naming the table file where the failure concerns one).
//
// Ownership. The engine owns its sessions, a session its databases, a database its cursors.
// Out pointers stay owned by the parent; the caller frees an object early with `delete` (its
// destructor unlinks it and frees its children first), or leaves it to the parent, which frees
// what is left when it goes. Never free an object after its parent.
//
// Threads. Several sessions may be used from different threads at once; one session (and its
// databases and cursors) by one thread at a time.
//
// A typical use (see server/server_engine.h for the engine):
//
//   TnxServerEngine engine(nullptr);
//   engine.SetActive(true);
//   TnxAbstractSession* session = nullptr;
//   engine.SessionOpen(session, "", 10000, "");
//   TnxAbstractDatabase* database = nullptr;
//   session->DatabaseOpen(database, "Path", "/some/dir", nxomReadWrite, nxsmShared, 10000);
//   TnxAbstractCursor* cursor = nullptr;
//   database->CursorOpen(cursor, "dati", nullptr, 10000, nxsmShared, nxomReadWrite);
//   std::vector<uint8_t> record(cursor->RecordLength());
//   while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) { ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/component/component.h"
#include "infra/exception.h"
#include "infra/memory_stream.h"
#include "infra/sync/padlock.h"
#include "infra/sync/read_write_portal.h"
#include "storage/dict/data_dictionary.h"
#include "storage/index/index_engine.h"

namespace tessera {

class TnxBaseServerEngine;
class TnxAbstractSession;
class TnxAbstractDatabase;
class TnxAbstractCursor;
class TnxExtendableServerObject;
class TnxBaseFilterEngine;
class TnxSimpleLock;

// ---- Modes and answers ----------------------------------------------------------------------

// Open modes (byte). 1 is accepted and counts as read-write.
constexpr uint8_t nxomReadOnly = 0;
constexpr uint8_t nxomReadWrite = 2;
// Share modes (byte).
constexpr uint8_t nxsmExclusive = 0;
constexpr uint8_t nxsmShared = 1;
constexpr uint8_t nxsmSharedRead = 2;

// Lock types of the record reads and writes: 0 no lock, non-zero take a record lock.
constexpr int32_t nxltNoLock = 0;
constexpr int32_t nxltWriteLock = 1;

// Table lock kinds (TableLockIsHeld / Acquire / Release).
constexpr int32_t nxtlRead = 1;
constexpr int32_t nxtlWrite = 2;

// Lock state answers (RecordIsLocked, TableLockIsHeld).
constexpr int32_t nxlsNotLocked = 0;
constexpr int32_t nxlsLockedByUs = 1;
constexpr int32_t nxlsLockedByOther = 2;

// RecordGetBatch options.
constexpr int32_t gboBlobs = 1;      // bit 0: append the BLOB data of every non-empty BLOB field
constexpr int32_t gboBookmarks = 2;  // bit 1: append each record's bookmark

// GetRecordCountEx modes: 0 the record engine's count; 1 the active index's entry count; 2 a
// count by scanning when a range is active; 3 and above also when a filter is active. See
// TnxAbstractCursor::GetRecordCountEx.
constexpr int32_t nxrcFast = 0;
constexpr int32_t nxrcIndex = 1;
constexpr int32_t nxrcRange = 2;
constexpr int32_t nxrcExact = 4;

// CopyRecords BLOB copy modes (the values are this server's choice).
constexpr int32_t nxbcmCopy = 0;  // copy the BLOB data into new BLOBs of the target
constexpr int32_t nxbcmNone = 1;  // leave the target's BLOB fields null

// The engine's own version number (client versions are compared with it).
constexpr int32_t kNxServerVersion = 10301;

// The kinds of DatabaseOpen.
inline constexpr std::string_view kNxDatabaseByName = "Name";
inline constexpr std::string_view kNxDatabaseByPath = "Path";

// ---- Extenders and monitors -----------------------------------------------------------------

// Operation codes of the extender notifications.
enum TnxServerOperation : int32_t {
  nxopCreated = 0,
  nxopDestroying = 1,
  nxopAliasAdd = 2,
  nxopAliasDelete = 3,
  nxopAliasModify = 4,
  nxopAliasGetList = 5,
  nxopAliasGetPath = 6,
  nxopCloseInactiveFolders = 7,
  nxopCloseInactiveTables = 8,
  nxopTransactionStart = 9,
  nxopTransactionCommit = 10,
  nxopTransactionRollback = 11,
  nxopTableCreate = 12,
  nxopTablePack = 13,
  nxopTableRebuildIndex = 14,
  nxopTableRestructure = 15,
  nxopTableAddIndex = 16,
  nxopTableDropIndex = 17,
  nxopTableRename = 18,
  nxopTableRecover = 19,
  nxopTableDelete = 20,
  nxopTableEmpty = 21,
  nxopTableExists = 22,
  nxopTableGetDictionary = 23,
  nxopTableGetList = 24,
  nxopRecordRead = 25,
  nxopRecordInsert = 26,
  nxopRecordModify = 27,
  nxopRecordDelete = 28,
};

// One tagged argument of a notification.
struct TnxExtenderArgument {
  enum Kind : uint8_t { Integer, Boolean, Text, Pointer } kind = Integer;
  int64_t integer = 0;
  std::string_view text;
  const void* pointer = nullptr;
};

// Attached to one server object; told before and after each operation that carries an
// operation code. Thread-safety: called on the thread running the operation.
class TnxBaseServerExtender {
 public:
  virtual ~TnxBaseServerExtender() = default;
  // `before` is true before the work (a non-zero answer aborts the operation with that code)
  // and false after a successful work (the answer is ignored unless the operation says
  // otherwise). `arguments` are the operation's arguments in order.
  virtual int32_t Notify(TnxExtendableServerObject& object, int32_t operation, bool before,
                         std::span<const TnxExtenderArgument> arguments) = 0;
};

// Registered with an engine; offered every new extendable object, to which it may attach an
// extender while it is active.
class TnxBaseEngineMonitor {
 public:
  virtual ~TnxBaseEngineMonitor() = default;
  // Default: true.
  virtual bool IsActive() const { return true; }
  // An extender for `object`, or none. Ownership: the object's.
  virtual std::unique_ptr<TnxBaseServerExtender> CreateExtender(
      TnxExtendableServerObject& object) = 0;
};

// ---- Aliases --------------------------------------------------------------------------------

// One alias of a listing.
struct TnxAliasDescriptor {
  std::string name;
  std::string path;
};

// Resolves alias names to directories; a component (its name appears in its exceptions).
// Thread-safety: every operation may be called from any thread. Each answers an error code.
class TnxBaseAliasHandler : public TnxComponent {
 public:
  explicit TnxBaseAliasHandler(TnxComponentBase* owner = nullptr) : TnxComponent(owner) {}
  // 10009 when the name exists; 10014 for an empty name.
  virtual int32_t AliasAdd(const std::string& alias, const std::string& path) = 0;
  // 10014 when unknown.
  virtual int32_t AliasDelete(const std::string& alias) = 0;
  // Renames and/or re-points; an empty new name keeps the name. 10014 when unknown, 10009 when
  // the new name is taken by another alias; the alias then stays as it was, under its old name
  // and with its old path (a failed rename loses nothing).
  virtual int32_t AliasModify(const std::string& alias, const std::string& newName,
                              const std::string& newPath) = 0;
  // Replaces `list` with every alias, sorted by name.
  virtual int32_t AliasGetList(std::vector<TnxAliasDescriptor>& list) = 0;
  // 10014 when unknown (path is cleared first).
  virtual int32_t AliasGetPath(const std::string& alias, std::string& path) = 0;
};

// The default alias handler: names (compared without regard to ASCII case) to paths, kept in
// memory. Display name "Aliases".
//
// Its stream form is a component property stream (infra/writer.h): the integer property
// "Aliases" = 1 (the form's version), then one pair of text properties "Name<k>" and
// "Path<k>" per alias, k = 1, 2, ... from the last alias in name order to the first.
class TnxSimpleAliasHandler : public TnxBaseAliasHandler {
 public:
  explicit TnxSimpleAliasHandler(TnxComponentBase* owner = nullptr);

  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  int32_t AliasModify(const std::string& alias, const std::string& newName,
                      const std::string& newPath) override;
  int32_t AliasGetList(std::vector<TnxAliasDescriptor>& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;
  // Removes every alias.
  void Clear();

  // Writes the aliases at the stream's position (the form above).
  void WriteAliases(TnxMemoryStream& stream) const;
  // Clears the handler, then reads the aliases written by WriteAliases from the stream's
  // position. Raises EnxComponentException 15498 ("Incompatible stream") for another version
  // of the form or a damaged stream; the handler is then left empty.
  void ReadAliases(TnxMemoryStream& stream);

  // The handler's component name (Name()) is the engine's name + "_AliasHandler", empty
  // without one.
  static constexpr std::string_view kDisplayName = "Aliases";

 private:
  // Readers list and look up paths; writers change the list (and may nest).
  mutable TnxInternalReadWritePortal portal_;
  std::vector<TnxAliasDescriptor> aliases_;  // sorted by name, case-insensitively
};

// SQL statement support; this system has none (statement operations answer 12289).
class TnxBaseSqlEngine {
 public:
  virtual ~TnxBaseSqlEngine() = default;
};

// ---- Server objects -------------------------------------------------------------------------

// Base of every server object.
class TnxAbstractServerObject {
 public:
  TnxAbstractServerObject() = default;
  TnxAbstractServerObject(const TnxAbstractServerObject&) = delete;
  TnxAbstractServerObject& operator=(const TnxAbstractServerObject&) = delete;
  virtual ~TnxAbstractServerObject() = default;

  virtual TnxBaseServerEngine& GetEngine() const = 0;
  // Turns a caught exception into an error code through the engine's conversion (which writes
  // "Exception Cvt: <message>" to the engine's event log) and keeps the message for
  // LastErrorMessage. Call only inside a catch block.
  virtual int32_t HandleException();

  // The full message of the last failure of an operation of this object ("Tessera: ..."),
  // empty when the last operation succeeded. For a code answered without an exception, the
  // code's text.
  const std::string& LastErrorMessage() const { return lastError_; }

  bool Destroying() const { return destroying_; }

 protected:
  // Records the outcome of an operation for LastErrorMessage and returns `code`.
  int32_t Answer(int32_t code) {
    if (code == 0) {
      lastError_.clear();
      return 0;
    }
    return AnswerFailure(code);
  }
  void SetLastErrorMessage(std::string message) { lastError_ = std::move(message); }
  void ClearLastErrorMessage() { lastError_.clear(); }

  bool destroying_ = false;

 private:
  // Answer for a non-zero code.
  int32_t AnswerFailure(int32_t code);

  std::string lastError_;
};

// Adds extenders and a padlock.
class TnxExtendableServerObject : public TnxAbstractServerObject {
 public:
  // Thread-safety: Notify runs on the operation's thread; the extender list is guarded by the
  // object's padlock.
  // Notifies every extender in order, stopping at the first non-zero answer (an exception in
  // an extender is converted and counts as its answer). Returns 0 or that answer.
  int32_t NotifyExtenders(int32_t operation, bool before,
                          std::span<const TnxExtenderArgument> arguments = {}) {
    if (extenderCount_.load(std::memory_order_acquire) == 0) return 0;
    return NotifyEachExtender(operation, before, arguments);
  }
  void AddExtender(std::unique_ptr<TnxBaseServerExtender> extender);
  size_t ExtenderCount() const;
  // Whether an extender has been added (no padlock: a look before an operation).
  bool HasExtenders() const { return extenderCount_.load(std::memory_order_acquire) != 0; }

 protected:
  // Offers the object to the engine's active monitors and notifies operation 0; raises
  // EnxServerEngineException with a non-zero answer (the object is then not created).
  void Created();
  // Notifies operation 1 and frees the extenders.
  void Destroyed();

  mutable TnxPadlock padlock_;

 private:
  // NotifyExtenders once there is an extender.
  int32_t NotifyEachExtender(int32_t operation, bool before,
                             std::span<const TnxExtenderArgument> arguments);

  std::vector<std::unique_ptr<TnxBaseServerExtender>> extenders_;
  // Read without the padlock so that an object without extenders pays nothing per operation.
  std::atomic<size_t> extenderCount_{0};
};

// Adds the time-out of lock requests: milliseconds; 0 means that lock requests do not wait.
class TnxAbstractTimeoutObject : public TnxExtendableServerObject {
 public:
  int32_t Timeout() const { return timeout_; }
  virtual void SetTimeout(int32_t milliseconds) { timeout_ = milliseconds; }

 protected:
  int32_t timeout_ = 0;
};

// A background task (record counts; the maintenance tasks). This server runs them in the
// calling thread and hands back a finished task.
class TnxAbstractTaskInfo {
 public:
  virtual ~TnxAbstractTaskInfo() = default;
  // Whether the task has ended; its answer code and result value.
  virtual bool Finished() const = 0;
  virtual int32_t ResultCode() const = 0;
  virtual int64_t ResultValue() const = 0;
  // Asks the task to stop (no effect on a finished task).
  virtual void Cancel() = 0;
};

// A session: one client's connection to the engine. Session operations take no owner lock.
class TnxAbstractSession : public TnxAbstractTimeoutObject {
 public:
  // Alias operations go to the engine's alias handler (12289 without one).
  virtual int32_t AliasAdd(const std::string& alias, const std::string& path) = 0;
  virtual int32_t AliasDelete(const std::string& alias) = 0;
  virtual int32_t AliasModify(const std::string& alias, const std::string& newName,
                              const std::string& newPath) = 0;
  virtual int32_t AliasGetList(std::vector<TnxAliasDescriptor>& list) = 0;
  virtual int32_t AliasGetPath(const std::string& alias, std::string& path) = 0;
  // Frees every folder with no database and no table in use.
  virtual int32_t CloseInactiveFolders() = 0;
  // Frees every open table no cursor or transaction uses.
  virtual int32_t CloseInactiveTables() = 0;
  // Opens a database. kind "Name": `aliasOrPath` is an alias (12289 without an alias
  // handler, the handler's code when unknown); "Path": a directory; other kinds 12289. A path
  // that is empty or begins with "#" is an in-memory folder; any other path is resolved
  // (realpath) and must be an existing directory (10018). The resolved path identifies the
  // folder, so two spellings of one directory share one folder, its locks and transactions.
  // Open mode: 0 read-only, 1 or 2 read-write (read-only folders give read-only databases).
  // Sharing against the databases open on the folder: 10253 when either is exclusive, or a
  // writing shared open meets a shared-read database, or a shared-read open meets a writing
  // shared-read database or a read-only one. The first open of a folder on disk that is not
  // read-only runs journal recovery of the directory (its failure is the answer).
  virtual int32_t DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                               const std::string& aliasOrPath, uint8_t openMode, uint8_t shareMode,
                               int32_t timeout) = 0;

  const std::string& UserName() const { return userName_; }
  bool Authenticated() const { return authenticated_; }
  // Set by an extender during creation to accept a session of a secure engine.
  void SetAuthenticated(bool value) { authenticated_ = value; }
  int32_t ClientVersion() const { return clientVersion_; }

 protected:
  std::string userName_;
  std::string password_;
  bool authenticated_ = false;
  int32_t clientVersion_ = 0;
};

// A database: one directory (folder) as a session sees it; owns at most one transaction with
// nested levels, in which all its cursors work. Every operation takes the session's owner lock
// (8455 raised on re-entry from another thread) and answers a code.
class TnxAbstractDatabase : public TnxAbstractTimeoutObject {
 public:
  // ---- Transactions ----
  // Starts a transaction, or a nested level when one runs (its failure code 15443 / 10255 is
  // the answer when it has failed). Fail-safe: journalled commit (not in memory, never for a
  // snapshot; forced by seoForceFailSafe). Snapshot: reads see committed data as of the start;
  // writes only into temporary tables.
  virtual int32_t TransactionStart(bool failSafe, bool snapshot) = 0;
  // As TransactionStart, then claims each cursor's table for writing in order (waiting up to
  // the time-out). 9990 when a cursor is not one of this database; a failed claim rolls the
  // new level back and is the answer (10249, 10255 ...).
  virtual int32_t TransactionStartWith(bool failSafe, bool snapshot,
                                       const std::vector<TnxAbstractCursor*>& cursors) = 0;
  // Commits the current level (outermost: changes reach the files, journalled when fail-safe).
  // 10257 without a transaction; 15443 / 10255 for a failed one (nothing is committed; roll
  // back).
  virtual int32_t TransactionCommit() = 0;
  // Discards the current level's changes. 10257 without a transaction.
  virtual int32_t TransactionRollback() = 0;
  // Marks the current level and those below it failed (commit then answers 15443). 10257.
  virtual int32_t TransactionCorrupted() = 0;
  // The current level number (0 = outermost). 10257 without a transaction.
  virtual int32_t TransactionGetLevel(int32_t& level) = 0;

  // ---- Tables ----
  // Table names are plain file names (the ".nx1" extension may be given): no directory
  // separator, no "..", not absolute, not empty: 10039 otherwise. Names "<...>" (longer than 2)
  // are temporary in-memory tables. Operations that change the folder answer 10501 for a
  // read-only database.
  // Creates the table from `dictionary` (copied). 10031 when open and busy; 13060 when it
  // exists and !overwrite; storage errors.
  virtual int32_t TableCreate(bool overwrite, const std::string& tableName,
                              const TnxDataDictionary& dictionary) = 0;
  // Maintenance tasks (pack, rebuild an index, restructure) belong to the maintenance
  // component; this engine answers 12289.
  virtual int32_t TablePack(const std::string& tableName, TnxAbstractTaskInfo*& task) = 0;
  virtual int32_t TableRebuildIndex(const std::string& tableName, const std::string& indexName,
                                    TnxAbstractTaskInfo*& task, int32_t indexNumber) = 0;
  virtual int32_t TableRestructure(const std::string& tableName,
                                   const TnxDataDictionary& newDictionary,
                                   TnxAbstractTaskInfo*& task) = 0;
  // Adds an index (empty: the keys of stored records are entered by a rebuild). 12040, 10023,
  // 10027, 9487, 10253 when another cursor has the table open.
  virtual int32_t TableAddIndex(const std::string& tableName, const TnxIndexDescriptor& index) = 0;
  // Drops the index named (or, with an empty name, numbered). 9997, 12040, 10253.
  virtual int32_t TableDropIndex(const std::string& tableName, const std::string& indexName,
                                 int32_t indexNumber) = 0;
  // 10024 when it does not exist, 13060 when the new name does, 10031 when open.
  virtual int32_t TableRename(const std::string& tableName, const std::string& newName) = 0;
  // Copies every readable record of the damaged table, read directly from its record storage,
  // into "<name>_Recovered" (same dictionary) and the records that cannot be stored there into
  // "<name>_Failed" (no indexes). The damaged table is opened read-only and never written.
  virtual int32_t TableRecover(const std::string& tableName) = 0;
  // Deletes the main file and the file of every further file descriptor.
  virtual int32_t TableDelete(const std::string& tableName) = 0;
  // Re-creates the table with its own dictionary. 10024, 10031.
  virtual int32_t TableEmpty(const std::string& tableName) = 0;
  // A missing table is not an error.
  virtual int32_t TableExists(const std::string& tableName, bool& exists) = 0;
  // Copies the table's dictionary into `dictionary`. 10024.
  virtual int32_t TableGetDictionary(const std::string& tableName,
                                     TnxDataDictionary& dictionary) = 0;
  // The open tables and the "*.nx1" files of the directory (without extension), sorted.
  virtual int32_t TableGetList(std::vector<std::string>& tableNames) = 0;
  // The table's current auto-increment value. 10024.
  virtual int32_t TableGetAutoInc(const std::string& tableName, uint32_t& value) = 0;

  // Opens a cursor on the table (see the sharing rules of DatabaseOpen, with the cursor's
  // modes). 10024 when it does not exist, or (message "... is in use by another program")
  // when another process holds the file so that even reading is refused; 10763 for a writing
  // cursor on a file only readable; 10501 for a writing cursor of a read-only database;
  // 10253 for a sharing conflict. `dictionary`, when given, receives a copy of the table's.
  // The cursor starts on index 0 (storage order when the table has none), at the beginning.
  virtual int32_t CursorOpen(TnxAbstractCursor*& cursor, const std::string& tableName,
                             TnxDataDictionary* dictionary, int32_t timeout, uint8_t shareMode,
                             uint8_t openMode) = 0;

  // ---- Statements and folder ----
  // 12289: this engine has no SQL engine.
  virtual int32_t StatementAlloc(void*& statement, int32_t timeout) = 0;
  virtual int32_t StatementExecDirect(int32_t timeout, const std::string& query, uint8_t& stage,
                                      TnxAbstractCursor*& cursor) = 0;
  // Free space of the folder's volume in KiB. 11047 when the system call fails.
  virtual int32_t GetFreeSpace(int64_t& kilobytes) = 0;
  // The folder's path as registered (resolved), "" or "#..." for in-memory folders.
  virtual int32_t GetPath(std::string& path) = 0;

  uint8_t OpenMode() const { return openMode_; }
  uint8_t ShareMode() const { return shareMode_; }
  const std::string& AliasName() const { return aliasName_; }
  virtual TnxAbstractSession& Session() const = 0;

 protected:
  uint8_t openMode_ = nxomReadOnly;
  uint8_t shareMode_ = nxsmShared;
  std::string aliasName_;
};

// Receives the candidate records of SetToMatch.
class TnxBaseRecordMatcher {
 public:
  virtual ~TnxBaseRecordMatcher() = default;
  // Called once before the search with the table's dictionary.
  virtual void SetDictionary(const TnxDataDictionary& dictionary) = 0;
  virtual bool Matches(const uint8_t* record) = 0;
};

// Answers whether a record is visible (AddCallbackFilter).
using TnxFilterCallback = std::function<bool(void* userData, const uint8_t* record)>;
// A filter's handle: the filter object itself; nullptr addresses all filters.
using TnxFilterHandle = const TnxBaseFilterEngine*;

// A cursor: a position in one open table (in the order of one index, or storage order), with
// an optional range and filters. Positions: at the beginning, between records, on a record,
// at the end. Position errors: 8705 at the beginning, 8706 at the end, 8708 the record was
// deleted (or left the cursor's view), 8709 no current record. Every operation takes the
// session's owner lock and answers a code. Record buffers are RecordLength() bytes.
class TnxAbstractCursor : public TnxAbstractTimeoutObject {
 public:
  // The table's dictionary (not an error code).
  virtual const TnxDataDictionary& GetDictionary() const = 0;
  // From now on every write of the cursor runs in its own transaction level.
  virtual void UseNestedTransactions() = 0;

  // ---- Positioning ----
  virtual int32_t SetToBegin() = 0;
  virtual int32_t SetToEnd() = 0;
  // Takes the position of `source` (same table): 9990 not a server cursor, 10020 another
  // table, 10760 another session.
  virtual int32_t SetToCursor(TnxAbstractCursor* source) = 0;
  // Goes to the first record (in the cursor's order, honouring range and filter) that the
  // matcher accepts; 8709 when none.
  virtual int32_t SetToMatch(TnxBaseRecordMatcher& matcher) = 0;
  // Bookmarks: 24 bytes + the active index's key length (BookmarkSize()); little-endian:
  //   0  4  checksum: ELF (PJW) hash of the bytes from offset 4 (20 + key length bytes)
  //   4  4  index number (-1 without index)
  //   8  1  position state (0 none, 1 beginning, 2 before the key, 3 after the key, 4 on a
  //         record, 5 end)
  //   9  1  key valid (0/1)
  //  10  2  zero
  //  12  8  record reference
  //  20  4  key length of the index (0 without index)
  //  24  n  the key (zeros when not valid)
  // GetBookmark: 9986 when `size` is too small. SetToBookmark / CompareBookmarks: 10021 when a
  // bookmark is missing, too short, of another index or key length, or its checksum fails.
  virtual int32_t GetBookmark(uint8_t* bookmark, uint32_t size) = 0;
  // -1, 0 or 1: beginning first, end last, same record equal, else by key then reference.
  virtual int32_t CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                   uint32_t size, int32_t& comparison) = 0;
  virtual int32_t SetToBookmark(const uint8_t* bookmark, uint32_t size) = 0;
  virtual uint32_t BookmarkSize() const = 0;

  // ---- Reading ----
  // The current record into `record` (nullptr: only checks the position). With a lock type,
  // locks it first (10241 when another holds it). A filter rejecting it: 8709.
  virtual int32_t RecordGet(int32_t lockType, uint8_t* record) = 0;
  // Steps to the next / prior record (range and filter honoured; 8706 / 8705 at the ends,
  // leaving the cursor there; 15444 when a filter runs past its time-out).
  virtual int32_t RecordGetNext(int32_t lockType, uint8_t* record) = 0;
  virtual int32_t RecordGetPrior(int32_t lockType, uint8_t* record) = 0;

  // ---- Writing (each in an implicit transaction level unless a user transaction runs) ----
  // Inserts `record`: defaults for null fields, the next auto-increment value when the field
  // is null or 0 (written back into `record`), 9732 for a null required field, revision 0;
  // the cursor is then on the new record. 9729 key violation. With a lock type, the record
  // must lie in range and filter (10258) and is locked.
  virtual int32_t RecordInsert(int32_t lockType, uint8_t* record) = 0;
  // Replaces the current record. 10258 lock failed (or the image leaves range/filter while the
  // lock is kept); 10259 when the stored record revision differs from `record`'s (another
  // cursor changed it); the new revision is written back into `record`. `releaseLock` frees
  // the record lock afterwards (inside a user transaction the table stays reserved for it
  // until it ends).
  virtual int32_t RecordModify(uint8_t* record, bool releaseLock) = 0;
  // Deletes the current record (`record` is ignored); the cursor is then between records and
  // RecordGet answers 8708 until it moves. 10241 when locked by another.
  virtual int32_t RecordDelete(const uint8_t* record) = 0;
  virtual int32_t RecordIsLocked(int32_t lockType, int32_t& lockState) = 0;
  virtual int32_t RecordRelLock(bool all) = 0;
  // Deletes every record in the cursor's view (range and filter).
  virtual int32_t DeleteRecords() = 0;
  // Copies `count` records (0 = all) from `source` in its order into this table: 9990, 10760,
  // 15489 same table, 15488 dictionaries that cannot be mapped by field names.
  virtual int32_t CopyRecords(TnxAbstractCursor* source, int32_t blobCopyMode, int32_t options,
                              int32_t count) = 0;

  // ---- Auto-increment ----
  virtual int32_t AutoIncGet(uint32_t& value) = 0;
  virtual int32_t AutoIncSet(uint32_t value) = 0;

  // ---- Filters ----
  // `expression` is a filter tree of the platform's data-set filter format
  // (platform/data/filter_expression.h).
  virtual int32_t AddSimpleExpressionFilter(std::span<const uint8_t> expression,
                                            TnxFilterHandle& handle) = 0;
  virtual int32_t AddCallbackFilter(void* userData, TnxFilterCallback callback,
                                    TnxFilterHandle& handle) = 0;
  // Installs `filter` (inactive until activated); ownership passes to the cursor.
  virtual int32_t FilterAdd(std::unique_ptr<TnxBaseFilterEngine> filter,
                            TnxFilterHandle& handle) = 0;
  // Milliseconds a scan may run through rejected records before 15444. Default: 0 (none).
  virtual int32_t SetFilterTimeout(int32_t milliseconds) = 0;
  // 10050 for an unknown handle (nullptr addresses all).
  virtual int32_t FilterActivate(TnxFilterHandle handle) = 0;
  virtual int32_t FilterDeactivate(TnxFilterHandle handle) = 0;
  // nullptr frees all filters.
  virtual int32_t FilterRemove(TnxFilterHandle handle) = 0;

  // ---- Indexes, keys and ranges ----
  // By name (9997 unknown) or, with an empty name, by number (-1 storage order; 9997 outside).
  // keepPosition: stays on the current record (8709 without one). The range is cleared.
  virtual int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber,
                                bool keepPosition) = 0;
  virtual int32_t GetIndex(int32_t& indexNumber) = 0;
  // Keys are given as record buffers holding the key fields; fieldCount/partialLength select
  // the fields compared (0/0 all). 10764 without an index.
  // Mode 0 (first equal) and 3 (last equal) answer 8710 without a match; modes 0-2 leave the
  // cursor before the found record, 3-5 after it; nothing found: end (0-2) / beginning (3-5).
  virtual int32_t SetToKey(TnxIndexSearchMode mode, int32_t fieldCount, int32_t partialLength,
                           const uint8_t* keyRecord) = 0;
  // first: positions on the key; later calls step forwards (direction != 0) or backwards.
  // 8710 when the next entry's key differs (cursor at the end / beginning).
  virtual int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool first,
                                  int32_t direction, uint8_t* record, const uint8_t* keyRecord) = 0;
  virtual int32_t ResetRange() = 0;
  // Either key may be nullptr (that side open). The cursor goes to the beginning.
  virtual int32_t SetRange(const uint8_t* startKeyRecord, int32_t startFieldCount,
                           int32_t startPartialLength, bool startInclusive,
                           const uint8_t* endKeyRecord, int32_t endFieldCount,
                           int32_t endPartialLength, bool endInclusive) = 0;
  virtual int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, int32_t& comparison,
                              const uint8_t* keyRecord1, const uint8_t* keyRecord2) = 0;

  // ---- Batches ----
  // Appends records from the next one on into `stream` (emptied first), until the stream
  // holds `byteLimit` bytes, `recordLimit` records (<= 0: no limit) or an error. Format
  // (little-endian): int32 status (the code that ended the batch, 0 at a limit), int32 count;
  // per record: int32 entry length (bytes after it), the record, the bookmark when
  // gboBookmarks, for each non-empty BLOB field when gboBlobs an int32 length and the data
  // (the field then holds the 64-bit stream position of that length). Answers 15444 only
  // when the filter timed out before the first record, else 0.
  virtual int32_t RecordGetBatch(int32_t byteLimit, int32_t options, int32_t recordLimit,
                                 TnxMemoryStream& stream) = 0;
  // Inserts every record of a stream of that format, creating BLOBs from the data it holds,
  // in one implicit level (rolled back on the first error).
  virtual int32_t RecordInsertBatch(TnxMemoryStream& stream) = 0;

  // ---- BLOBs (number 0 = none) ----
  virtual int32_t BlobCreate(uint64_t& blobNumber) = 0;
  virtual int32_t BlobCreateFile(const std::string& fileName, uint64_t& blobNumber) = 0;
  virtual int32_t BlobDelete(uint64_t blobNumber) = 0;
  // Deletes the BLOB only when it holds no data: then 13058 (set the field null); else 0.
  virtual int32_t BlobFree(uint64_t blobNumber) = 0;
  // Reads up to `length` bytes from `offset`; fewer than asked: 8711 (bytesRead tells).
  virtual int32_t BlobRead(uint64_t blobNumber, uint32_t offset, uint32_t length,
                           uint32_t& bytesRead, uint8_t* buffer) = 0;
  virtual int32_t BlobWrite(uint64_t blobNumber, uint32_t offset, uint32_t length,
                            const uint8_t* buffer) = 0;
  virtual int32_t BlobTruncate(uint64_t blobNumber, uint32_t newLength) = 0;
  virtual int32_t BlobGetLength(uint64_t blobNumber, uint32_t& length) = 0;

  // ---- Named streams of the table file ----
  virtual int32_t StreamGetList(std::vector<std::string>& names) = 0;
  // 8712 when the stream does not exist.
  virtual int32_t StreamRead(const std::string& name, TnxMemoryStream& stream) = 0;
  virtual int32_t StreamWrite(const std::string& name, TnxMemoryStream& stream) = 0;
  virtual int32_t StreamDelete(const std::string& name) = 0;

  // ---- Table locks (kind nxtlRead / nxtlWrite) ----
  virtual int32_t TableLockIsHeld(int32_t kind, int32_t& lockState) = 0;
  // 10245 when it cannot be had within the time-out.
  virtual int32_t TableLockAcquire(int32_t kind) = 0;
  virtual int32_t TableLockRelease(int32_t kind, bool all) = 0;

  // ---- Cloning and counts ----
  // A new cursor of this database on the same table, same index, position, range and a copy
  // of the filter; read-only when this one is.
  virtual int32_t CursorClone(uint8_t openMode, TnxAbstractCursor*& cursor) = 0;
  // Mode 4 of GetRecordCountEx.
  virtual int32_t GetRecordCount(uint32_t& count) = 0;
  virtual int32_t GetRecordCountAsync(TnxAbstractTaskInfo*& task) = 0;
  // mode 0 (or no index): the stored record count (with a filter and mode > 2: scanned);
  // mode 1: the index's entries; mode >= 2: scanned when a range (or, above 2, a filter) is
  // active.
  virtual int32_t GetRecordCountEx(int32_t mode, uint32_t& count) = 0;
  // The task is owned by the caller (delete it).
  virtual int32_t GetRecordCountTask(int32_t mode, TnxAbstractTaskInfo*& task) = 0;

  // ---- Not slots ----
  uint32_t RecordLength() const { return static_cast<uint32_t>(GetDictionary().RecordLength()); }
  uint8_t OpenMode() const { return openMode_; }
  uint8_t ShareMode() const { return shareMode_; }
  virtual TnxAbstractDatabase& Database() const = 0;

 protected:
  uint8_t openMode_ = nxomReadOnly;
  uint8_t shareMode_ = nxsmShared;
};

// ---- The engine base ------------------------------------------------------------------------

class TnxBaseServerEngine {
 public:
  virtual ~TnxBaseServerEngine() = default;
  // The class name of the exceptions the engine raises: "EnxServerEngineException".
  virtual std::string_view ExceptionClass() const { return "EnxServerEngineException"; }
  // SessionOpenVersioned with kNxServerVersion.
  virtual int32_t SessionOpen(TnxAbstractSession*& session, const std::string& userName,
                              int32_t timeout, const std::string& password) = 0;
  // Requires the engine started (raises the state component's "This component must be
  // started when performing this operation." otherwise). 10036 for a secure engine when no
  // extender marked the session authenticated.
  virtual int32_t SessionOpenVersioned(TnxAbstractSession*& session, const std::string& userName,
                                       int32_t clientVersion, int32_t timeout,
                                       const std::string& password) = 0;
  // The conversion of a caught exception (see TnxAbstractServerObject::HandleException):
  // EnxBaseException and descendants give their code (15520 for 0), operating-system errors
  // 11047, out of memory 9473, anything else 15521. `message` receives the text.
  virtual int32_t ConvertException(std::exception_ptr error, std::string& message) = 0;
  // Registered monitors (not owned).
  virtual const std::vector<TnxBaseEngineMonitor*>& Monitors() const = 0;
};

}  // namespace tessera
