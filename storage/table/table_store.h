// A table file with all its engines bound: the facade a tool (and the server's cursors) uses to
// create, open, fill, read and verify a table without assembling the engines itself.
//
// A TnxTableStore owns its buffer manager, its file object and the engines bound to them: the
// file header and its streams (TnxTableFile), the record engine, the indices engine with one
// index engine per index of the dictionary, and the BLOB engine with its heap. It changes the
// table only inside a transaction: either the caller's (StartTransaction ... Commit / Rollback)
// or, for a single operation outside one, a transaction of its own that the operation commits
// (or rolls back when it fails).
//
// Inserting a record stores, in this order and in one transaction: the BLOBs of its BLOB
// fields, the record, and then the key of every index. Outside the store's transaction a
// failure anywhere undoes the whole insert (the operation's own transaction is rolled back).
// Inside it, the unique keys are checked before anything changes, so a key violation leaves
// the transaction as it was; a failure part-way (the engines' errors) marks the transaction
// corrupt, and it must then be rolled back (Commit fails with 15443). Where a unique key may
// hold an auto-increment value still to be taken, the insert runs in a nested level instead,
// and any failure undoes just the insert.
//
// Fail-safe transactions: with failSafe set, every transaction of the store writes a journal in
// the table's directory (the server's default journal class) before any block of the table is
// written, so that a crash in the middle of a commit is undone by journal recovery when the
// directory is next opened (nxRecoverJournals, storage/journal/journal_recovery.h).
//
// Encryption: a table whose header names an encryption engine is opened with that engine of
// selector 0, its pass phrase from the process's encryption settings (nxEncryptionSettings).
//
// Thread-safety: a store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob/blob_engine.h"
#include "storage/file/base_file.h"
#include "storage/table/table_file.h"
#include "storage/index/indices_engine.h"

namespace tessera {

// Errors of the table facade: 13060 (the file exists), 10763 (the table is open read-only),
// 10256 / 10257 (transaction state), 9729 (key violation), 9999 (a field that is not a BLOB).
class EnxTableStoreException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// What other programs may do with the file while the store has it open: the file's own share
// mode (Exclusive: nobody else may open it; DenyWrite: others may only read; Shared: others may
// read and write), passed to the file as it is.
using TnxTableShare = TnxFileShareMode;

struct TnxTableOpenOptions {
  // Default: true (the table is only read; every changing operation fails with 10763).
  bool readOnly = true;
  // Default: Shared.
  TnxTableShare share = TnxTableShare::Shared;
  // Journal every transaction in the table's directory. Default: false.
  bool failSafe = false;
  // The file system the table file, its journals and the BLOB engine's files go through; must
  // outlive the store. Default: nullptr (the POSIX file system).
  platform::FileSystem* fileSystem = nullptr;
  // A buffer manager shared with other tables (the server engine's); must outlive the store.
  // Its transaction numbers and journals are then its owner's business: failSafe is ignored
  // and the store sets neither. Default: nullptr (the store owns a manager of its own).
  TnxBufferManager* bufferManager = nullptr;
};

struct TnxTableCreateOptions {
  // Replace an existing file. Default: false (13060 "Table already exists [<path>]").
  bool overwrite = false;
  // Default: Exclusive while the store lives.
  TnxTableShare share = TnxTableShare::Exclusive;
  // As in TnxTableOpenOptions. Default: false.
  bool failSafe = false;
  // As in TnxTableOpenOptions. Default: nullptr (the POSIX file system).
  platform::FileSystem* fileSystem = nullptr;
  // As in TnxTableOpenOptions. Default: nullptr (a manager of the store's own).
  TnxBufferManager* bufferManager = nullptr;
  // Keep the table in the buffer manager (and its temporary storage) only: no file is made
  // on disk and everything is gone when the store closes. Default: false.
  bool temporary = false;
};

// The data of one BLOB field of a record to insert. The bytes are borrowed: they must stay
// valid until the InsertRecord that takes them returns (nothing is copied before it writes
// them into the BLOB's segments).
struct TnxBlobFieldValue {
  int32_t field = 0;      // the field number (a BLOB field of the dictionary)
  std::string_view data;  // the BLOB's bytes (memo texts in Windows-1252)
};

class TnxTableStore {
 public:
  TnxTableStore(const TnxTableStore&) = delete;
  TnxTableStore& operator=(const TnxTableStore&) = delete;
  // Rolls back a transaction still open, then closes (see Close; errors are swallowed here:
  // call Close to see them).
  ~TnxTableStore();

  // Creates the table file `path` from `dictionary` (prepared on the way; its block sizes raised
  // to what records and index nodes need): the file header, the "DICT" stream, the record,
  // BLOB and auto-increment engines' headers and the index header with every index of the
  // dictionary, in one transaction. The store is then open for reading and writing.
  // A file left half-made by a failure is removed. The dictionary is copied.
  // Errors: 13060 when the file exists and !overwrite; the dictionary's Prepare errors; the
  // engines' creation errors (15495, 15494, 15503, 10503 for an encryption engine without a
  // pass phrase); the file layer's.
  static std::unique_ptr<TnxTableStore> Create(const std::string& path,
                                               TnxDataDictionary& dictionary,
                                               const TnxTableCreateOptions& options = {});

  // Opens the table file `path`. Errors: the file layer's open errors (9221 ...); those of
  // TnxTableFile::Open (9992, 15415, 15503, 10503, the dictionary's); the engines'.
  static std::unique_ptr<TnxTableStore> Open(const std::string& path,
                                             const TnxTableOpenOptions& options = {});

  // Rolls back a transaction still open, writes every committed block and closes the file.
  // Idempotent. Afterwards only Path() may be used. Errors: the file layer's write errors.
  void Close();

  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return readOnly_; }
  const TnxDataDictionary& Dictionary() const { return table_->Dictionary(); }
  TnxTableFile& Table() { return *table_; }
  TnxBaseRecordEngine& Records() { return table_->RecordEngine(); }
  TnxBaseIndicesEngine& Indices() { return *indices_; }
  TnxBaseBlobEngine& Blobs() { return *blobs_; }
  TnxBufferManager& BufferManager() { return *manager_; }
  TnxBaseFile& File() { return *file_; }
  // The header as the file holds it now (committed).
  TnxHeaderInfo Header();

  // ---- Transactions -----------------------------------------------------------------------
  // Starts the store's transaction. Errors: 10256 when one is open; 10763 when read-only.
  void StartTransaction();
  // Commits it. Errors: 10257 without one; the buffer manager's commit errors (the
  // transaction is then rolled back and the error passed on).
  void Commit();
  // Rolls it back. Errors: 10257 without one.
  void Rollback();
  bool InTransaction() const { return transaction_ && transaction_->IsActive(); }
  // The store's transaction, nullptr outside one (reads then see the committed state).
  TnxBaseTransaction* Transaction() const { return InTransaction() ? transaction_.get() : nullptr; }

  // ---- Records ----------------------------------------------------------------------------
  // A new record buffer: all fields null, then the dictionary's defaults applied.
  std::vector<uint8_t> NewRecord() const;
  // Inserts `record` (RecordLength() bytes) with the BLOB data given for its BLOB fields:
  // each BLOB is created and written and its number put into the record (the field no longer
  // null), a null "nxtAutoInc" field takes the table's next auto-increment value, then the
  // record is stored, then every index key. `record` receives the BLOB numbers and the value.
  // Returns the new record's reference.
  // Errors: 10763 read-only; 9999 "Field <n> is not a BLOB field" for a non-BLOB field in
  // `blobs`; 9729 "Key violation." when an index refuses the key; the engines' errors (9479
  // "Table is full."). Outside the store's transaction nothing of the insert remains after an
  // error; inside it see the note at the top (key violations change nothing, other failures
  // leave the transaction corrupt).
  uint64_t InsertRecord(std::vector<uint8_t>& record, const std::vector<TnxBlobFieldValue>& blobs);
  // Deletes the stored record `ref`: the key of every index, the BLOBs its BLOB fields name,
  // then the record. Errors: 10763 read-only; the record engine's reference checks; 8962 when
  // an index holds no key for the record. Nothing changes after an error.
  void DeleteRecord(uint64_t ref);
  // Copies the record into `record` (resized to RecordLength()). Errors: the record engine's
  // reference checks (15409, 15412, 15413, 8708).
  void ReadRecord(uint64_t ref, std::vector<uint8_t>& record);
  uint32_t RecordCount();
  // Visits the records in the order of index `index` (0 = the sequential access index), with
  // the reference and record; `visit` returns false to stop. Errors: 15425 for an unknown
  // index; the engines' read errors.
  void ForEachInIndexOrder(int32_t index,
                           const std::function<bool(uint64_t ref, const uint8_t* record)>& visit);

  // ---- BLOB fields ------------------------------------------------------------------------
  // The bytes of the BLOB that field `field` of `record` names; empty when the field is null
  // or names no BLOB. Errors: 9999 for a field that is not a BLOB field; the BLOB engine's.
  std::string ReadBlobField(const uint8_t* record, int32_t field);
  // Replaces the BLOB of field `field` of the stored record `ref` with `data` (the BLOB is
  // created when the field names none; an empty `data` leaves an empty BLOB); the record is
  // updated when its BLOB number changes. Errors: as InsertRecord and ReadRecord.
  void WriteBlobField(uint64_t ref, int32_t field, std::string_view data);

  // ---- Verification -----------------------------------------------------------------------
  // Walks the whole file and returns one text per fault found, each naming the block (and the
  // offset or slot where it can): the free-block chain against the header's count; the record
  // engine's header against its data blocks (storage order, back links, slot bitmaps, the
  // free-slot chains and counts); every index (the index engine's walk, its key count against
  // the record count, every entry naming a stored record); the heap map against the heap
  // blocks; the tree of every BLOB a record names. A part that cannot be read at all is
  // reported as a fault of its own and the walk goes on with the next part. Empty when the
  // file is sound. Reads only, in the committed state.
  std::vector<std::string> Check();

 private:
  TnxTableStore() = default;
  void Bind();
  void RequireWritable() const;
  void CheckBlobField(int32_t field) const;
  // Inserts the keys of `record` into every index. With `checkedKeysBuilt` the key buffers of
  // the checked indexes hold the keys of `record` already (CheckUniqueKeys built them).
  void InsertKeys(TnxBaseTransaction& transaction, const uint8_t* record, uint64_t ref,
                  bool checkedKeysBuilt);
  // Whether every unique key of `record` is known before the insert (no auto-increment value
  // still to be taken, or no unique index that could hold it).
  bool UniqueKeysCheckable(const uint8_t* record) const;
  // Raises 9729 when a unique index already holds the key of `record`.
  void CheckUniqueKeys(TnxBaseTransaction& transaction, const uint8_t* record);
  // The key engine of index `index` with a key buffer and a search path, made on first use (a
  // bulk insert would otherwise make them anew for every record); dropped when the engines are
  // bound again or the store closes.
  struct IndexKeys {
    std::unique_ptr<TnxBaseKeyEngine> engine;
    std::unique_ptr<TnxKeyBuffer> key;
    std::unique_ptr<TnxBaseIndexPath> path;
    // Whether a new record's key may already be in the index (see CheckUniqueKeys).
    bool checked = false;
  };
  IndexKeys& KeysOf(int32_t index);
  // KeysOf when the keys of `index` are not made yet.
  IndexKeys& MakeKeysOf(int32_t index);
  // Builds the key of `record` (reference `ref`) for index `index` in its cached buffer.
  const uint8_t* BuildKeyOf(int32_t index, const uint8_t* record, uint64_t ref);
  // The same in `keys` (KeysOf of the index), for the loops that hold them already.
  static const uint8_t* BuildKeyIn(IndexKeys& keys, const uint8_t* record, uint64_t ref);
  // Runs `body` in the store's transaction (in a nested level) or in a transaction of its own.
  void Change(const std::function<void(TnxBaseTransaction&)>& body);
  void CheckFreeChain(std::vector<std::string>& faults);
  void CheckIndexEntries(std::vector<std::string>& faults);
  void CheckBlobs(std::vector<std::string>& faults);

  std::string path_;
  platform::FileSystem* fileSystem_ = nullptr;
  bool readOnly_ = true;
  bool failSafe_ = false;
  std::unique_ptr<TnxBufferManager> ownManager_;
  TnxBufferManager* manager_ = nullptr;  // ownManager_ or the shared one
  std::unique_ptr<TnxBaseFile> file_;
  std::unique_ptr<TnxTableFile> table_;
  std::unique_ptr<TnxBaseIndicesEngine> indices_;
  std::unique_ptr<TnxBaseBlobEngine> blobs_;
  std::unique_ptr<TnxBaseTransaction> transaction_;
  std::vector<IndexKeys> indexKeys_;
  // The record an insert stores, kept between inserts for its buffer.
  std::vector<uint8_t> stored_;
};

}  // namespace tessera
