/*
 * Binds one table file to a buffer manager, its index engines and its BLOB engine, and offers
 * whole-record operations over them. Create and Open build a store and call Bind once the table
 * file exists; Close takes everything apart in the reverse direction. Writes go through Change,
 * which runs them in a nested level of the store's transaction or in a transaction of their own,
 * except that InsertRecord may check unique keys first and then write without a level. That check
 * and the insert share one key buffer and path per index. Check reads the stored structures and
 * collects what it finds as text.
 */
#include "storage/table/table_store.h"

#include <algorithm>
#include <bit>
#include <set>

#include "storage/file/posix_file.h"
#include "storage/format/block_check.h"
#include "storage/file/block_header.h"
#include "storage/key/key_engine.h"
#include "storage/table/table_recovery.h"

namespace tessera {

namespace {

// "a.nx1" gives ".", "/a.nx1" gives "/" and "/db/a.nx1" gives "/db". The root has a case of its
// own because cutting at position 0 would leave nothing of the path.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Engine exceptions give their own message; any other standard exception falls back to what().
std::string ErrorTextOf(const std::exception& e) {
  if (const auto* engine = dynamic_cast<const Exception*>(&e)) return engine->Message();
  return e.what();
}

bool IsBlobType(TnxFieldType type) {
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

// After a rollback: blocks the abandoned transaction allocated (and that may have been written
// while it ran) are given back to the file system, down to what the committed header counts
// and what the buffer manager extends a file to ahead of its writes.
uint64_t AllowedFileBlocks(uint64_t blockCount, uint64_t initialSize, uint64_t growSize) {
  // The target is the number of the highest block, at least 3, and the result is a count. With 10
  // blocks, no initial size and a grow size of 8, the target is 9 and the count is rounded up to
  // (9 / 8 + 1) * 8 = 16. With a grow size below 2 it is simply target + 1, here 10.
  const uint64_t target =
      std::max<uint64_t>({3, initialSize, blockCount == 0 ? 0 : blockCount - 1});
  const uint64_t extended = growSize >= 2 ? (target / growSize + 1) * growSize : target + 1;
  return std::max(blockCount, extended);
}

// Shortens the file to the blocks its header counts and never lengthens it. Rollback and Close
// call it after the transaction has been rolled back, so the count read here no longer includes
// blocks that transaction allocated. Temporary, closed and read-only files are left alone.
void CutToBlockCount(TnxTableFile& table, TnxBaseFile& file) {
  if (file.IsTemporary() || !file.IsOpen() || file.OpenMode() == TnxFileOpenMode::ReadOnly) return;
  uint64_t blockCount;
  {
    // The header is read without a transaction, and the inner scope ends the access before the
    // file is resized.
    auto header = table.EngineFile().AccessHeader(nullptr, false);
    blockCount = header->BlockCount();
  }
  const uint64_t length = blockCount * file.BlockSize();
  if (static_cast<uint64_t>(file.Size()) > length) file.SetSize(static_cast<int64_t>(length));
}

std::string RefText(uint64_t ref) {
  return "record " + std::to_string(ref) + " (block " + std::to_string(RefBlock(ref)) + ", slot " +
         std::to_string(RefSlot(ref)) + ")";
}

}  // namespace

TnxTableStore::~TnxTableStore() {
  try {
    Close();
  } catch (...) {
    // Close reports its errors to callers that ask for them; a destructor cannot.
  }
}

// Needs table_ to be set, since both engines are made from its engine file and dictionary. The
// cached keys go first because their paths came from the index engines that are about to be
// replaced.
void TnxTableStore::Bind() {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  indexKeys_.clear();
  indices_ = IndicesEngines().Create(dictionary.IndicesEngine(), table_->EngineFile(), dictionary);
  blobs_ = CreateBlobEngine(table_->EngineFile(), &dictionary, {fileSystem_, nullptr});
}

std::unique_ptr<TnxTableStore> TnxTableStore::Create(const std::string& path,
                                                     TnxDataDictionary& dictionary,
                                                     const TnxTableCreateOptions& options) {
  platform::FileSystem& fileSystem =
      options.fileSystem != nullptr ? *options.fileSystem : platform::defaultFileSystem();
  platform::FileAttributes attributes;
  // The existence test applies only when neither overwrite nor temporary is set; without it,
  // opening with the create flag would go ahead on the existing path.
  if (!options.overwrite && !options.temporary &&
      fileSystem.GetFileAttributes(path, &attributes) == 0) {
    throw EnxTableStoreException(nxe_TableExists, "Table already exists [%s]", path.c_str());
  }
  // Both dictionary checks run before the file is opened, so a dictionary refused here leaves the
  // disk as it was.
  dictionary.Prepare();
  Tnx1xIndexEngine::CheckDictionary(dictionary);

  std::unique_ptr<TnxTableStore> store(new TnxTableStore());
  store->path_ = path;
  store->fileSystem_ = &fileSystem;
  store->readOnly_ = false;
  store->failSafe_ = options.failSafe;
  // A manager passed in by the caller stays the caller's: no journal factory is installed on it,
  // and this store's transactions are begun without fail-safe even if the options ask for it.
  if (options.bufferManager != nullptr) {
    store->manager_ = options.bufferManager;
    store->failSafe_ = false;
  } else {
    store->ownManager_ = std::make_unique<TnxBufferManager>();
    store->manager_ = store->ownManager_.get();
  }
  if (options.failSafe && !options.bufferManager) {
    store->manager_->SetJournalEngineFactory(
        nxTableJournalFactory(DirectoryOf(path), *store->fileSystem_));
  }
  store->file_ = std::make_unique<TnxDualPosixFile>(path, *store->fileSystem_);
  if (options.temporary) store->file_->SetTemporary(true);
  // This stands before the try block, so a file that could not be opened is not deleted by the
  // cleanup below.
  store->file_->Open({.mode = TnxFileOpenMode::ReadWrite, .share = options.share, .create = true});
  try {
    // One transaction makes the whole table (file header, dictionary, every engine's header,
    // the index header): a crash leaves either no table or a whole one.
    std::unique_ptr<TnxBaseTransaction> transaction =
        store->manager_->BeginTransaction(store->failSafe_, false);
    try {
      store->table_ = TnxTableFile::Create(*store->manager_, *store->file_, dictionary,
                                           DefaultHeaderRegistry(), transaction.get());
      // The engines must be bound before their headers can be written, and Bind needs the table
      // file that the line above returns. All of these steps use the same transaction, which
      // TnxTableFile::Create therefore leaves uncommitted.
      store->Bind();
      store->indices_->Create(*transaction);
      store->blobs_->InitializeHeader(*transaction);
      store->manager_->CommitLevel(*transaction);
    } catch (...) {
      // A failed CommitLevel may already have ended the transaction, so the rollback depends on
      // its still being active.
      if (transaction->IsActive()) store->manager_->RollbackLevel(*transaction);
      throw;
    }
  } catch (...) {
    // The transaction object is already gone here, as it was local to the try block. Destroying
    // the store closes the file and releases it from the manager before the path is deleted.
    store.reset();
    if (!options.temporary) fileSystem.DeleteFile(path);
    throw;
  }
  return store;
}

std::unique_ptr<TnxTableStore> TnxTableStore::Open(const std::string& path,
                                                   const TnxTableOpenOptions& options) {
  std::unique_ptr<TnxTableStore> store(new TnxTableStore());
  store->path_ = path;
  store->fileSystem_ =
      options.fileSystem != nullptr ? options.fileSystem : &platform::defaultFileSystem();
  store->readOnly_ = options.readOnly;
  store->failSafe_ = options.failSafe;
  // As in Create, a shared manager switches fail-safe off for this store, while a private one
  // belongs to the store and is destroyed in Close.
  if (options.bufferManager != nullptr) {
    store->manager_ = options.bufferManager;
    store->failSafe_ = false;
  } else {
    store->ownManager_ = std::make_unique<TnxBufferManager>();
    store->manager_ = store->ownManager_.get();
  }
  store->file_ = std::make_unique<TnxDualPosixFile>(path, *store->fileSystem_);
  store->file_->Open(
      {.mode = options.readOnly ? TnxFileOpenMode::ReadOnly : TnxFileOpenMode::ReadWrite,
       .share = options.share});
  store->table_ = TnxTableFile::Open(*store->manager_, *store->file_);
  // A shared manager may serve other tables, so its transaction numbers and journal factory are
  // left as its owner set them, and only the engines are bound.
  if (options.bufferManager != nullptr) {
    store->Bind();
    return store;
  }
  // Transaction numbers go on from the last one the file committed, so that the stamps of
  // blocks changed now are later than every stamp already in the file.
  auto next = std::make_shared<uint64_t>(store->table_->Header().stamp);
  // With a header stamp of 41 the first transaction gets 42. The lambda holds the counter through
  // a shared pointer, so it lives for as long as the manager keeps the source.
  store->manager_->SetTransactionNumberSource([next] { return ++*next; });
  if (options.failSafe && !options.readOnly) {
    store->manager_->SetJournalEngineFactory(
        nxTableJournalFactory(DirectoryOf(path), *store->fileSystem_));
  }
  store->Bind();
  return store;
}

// A null file_ marks a closed store, which makes a second call, or the destructor after an
// explicit Close, do nothing. A transaction still open is rolled back, not committed.
void TnxTableStore::Close() {
  if (!file_) return;
  if (InTransaction()) {
    manager_->RollbackLevel(*transaction_);
    transaction_.reset();
    CutToBlockCount(*table_, *file_);
  }
  transaction_.reset();
  // The order matters: the engines are bound to the table file, and the table file holds
  // references to the file object and the manager, so each goes before what it refers to. The
  // cached paths go before the index engines that made them.
  blobs_.reset();
  indexKeys_.clear();
  indices_.reset();
  table_.reset();
  if (file_->IsOpen()) {
    // A shared manager outlives this store, so it has to let go of the file before the file object
    // is destroyed.
    manager_->ReleaseFile(*file_);
    file_->Close();
  }
  file_.reset();
  ownManager_.reset();
  manager_ = nullptr;
}

// Decodes the header block as the store's transaction sees it, instead of returning the header
// information the table file keeps as a member.
TnxHeaderInfo TnxTableStore::Header() {
  auto header = table_->EngineFile().AccessHeader(Transaction(), false);
  return DecodeHeaderInfo(header->Header());
}

void TnxTableStore::RequireWritable() const {
  if (readOnly_) {
    throw EnxTableStoreException(nxe_TableReadOnly, "Table is open read-only [%s]", path_.c_str());
  }
}

// ---- Transactions ---------------------------------------------------------------------------

void TnxTableStore::StartTransaction() {
  // A store has at most one transaction of its own; deeper levels come from Change, not from a
  // second call here.
  RequireWritable();
  if (InTransaction()) throw EnxTableStoreException(nxe_TransactionInProgress);
  transaction_ = manager_->BeginTransaction(failSafe_, false);
}

// After a failed commit the transaction is rolled back if still active and then dropped, and the
// error is passed on. The caller must not call Rollback afterwards, since that would throw
// nxe_NoTransaction.
void TnxTableStore::Commit() {
  if (!InTransaction()) throw EnxTableStoreException(nxe_NoTransaction);
  try {
    manager_->CommitLevel(*transaction_);
  } catch (...) {
    if (transaction_->IsActive()) manager_->RollbackLevel(*transaction_);
    // What the BLOB engine has cached about the heap may reflect changes that were just undone, so
    // it has to be read afresh.
    blobs_->DropHeapCache();
    transaction_.reset();
    throw;
  }
  transaction_.reset();
}

void TnxTableStore::Rollback() {
  if (!InTransaction()) throw EnxTableStoreException(nxe_NoTransaction);
  manager_->RollbackLevel(*transaction_);
  blobs_->DropHeapCache();
  transaction_.reset();
  // The cut comes last: the header gives the right block count only once the rollback is complete.
  CutToBlockCount(*table_, *file_);
}

// Runs the body so that it takes effect as a whole or not at all. On return its changes are
// committed if the store had no transaction; otherwise they are part of the store's transaction
// and still depend on its Commit.
void TnxTableStore::Change(const std::function<void(TnxBaseTransaction&)>& body) {
  RequireWritable();
  if (InTransaction()) {
    manager_->BeginLevel(*transaction_);
    try {
      body(*transaction_);
      manager_->CommitLevel(*transaction_);
    } catch (...) {
      // Only the level is undone. Changes made earlier in the store's transaction remain, and the
      // caller may go on using it after handling the error.
      manager_->RollbackLevel(*transaction_);
      blobs_->DropHeapCache();
      throw;
    }
    return;
  }
  // This transaction stays local and is never put in transaction_, so a body must use the
  // reference it is given; methods that read through Transaction() would not see its changes.
  std::unique_ptr<TnxBaseTransaction> own = manager_->BeginTransaction(failSafe_, false);
  try {
    body(*own);
    manager_->CommitLevel(*own);
  } catch (...) {
    if (own->IsActive()) manager_->RollbackLevel(*own);
    if (blobs_) blobs_->DropHeapCache();
    throw;
  }
}

// ---- Records --------------------------------------------------------------------------------

std::vector<uint8_t> TnxTableStore::NewRecord() const {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordLength()));
  // InitRecord runs before ApplyDefaults, so that the defaults are laid over an initialised record
  // and not wiped by it.
  dictionary.InitRecord(record.data());
  dictionary.ApplyDefaults(record.data());
  return record;
}

void TnxTableStore::CheckBlobField(int32_t field) const {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  // The range tests come first and short-circuit, so the descriptor is looked up only for a valid
  // field number.
  if (field < 0 || field >= dictionary.FieldCount() ||
      !IsBlobType(dictionary.FieldDescriptor(field)->FieldType())) {
    throw EnxTableStoreException(nxe_InvalidDescriptorNumber, "Field %d is not a BLOB field",
                                 field);
  }
}

// Returns the cached key engine, key buffer and path of an index, making them on first use. An
// entry counts as made once its engine is set. The reference is good until the cache is cleared,
// as Bind and Close do.
TnxTableStore::IndexKeys& TnxTableStore::KeysOf(int32_t index) {
  // Every insert asks once per index: the usual answer stays out of the making's frame.
  if (indexKeys_.size() == static_cast<size_t>(indices_->IndexCount())) {
    IndexKeys& keys = indexKeys_[static_cast<size_t>(index)];
    if (keys.engine) return keys;
  }
  return MakeKeysOf(index);
}

TnxTableStore::IndexKeys& TnxTableStore::MakeKeysOf(int32_t index) {
  // The whole cache is sized at once, so making the entry of a later index does not move the
  // entries of earlier ones to which a reference may be held.
  if (indexKeys_.size() != static_cast<size_t>(indices_->IndexCount())) {
    indexKeys_.clear();
    indexKeys_.resize(static_cast<size_t>(indices_->IndexCount()));
  }
  IndexKeys& keys = indexKeys_[static_cast<size_t>(index)];
  if (!keys.engine) {
    const TnxIndexDescriptor& descriptor = *table_->Dictionary().IndexDescriptor(index);
    keys.engine = CreateKeyEngine(*descriptor.KeyDescriptor());
    keys.key = std::make_unique<TnxKeyBuffer>(*keys.engine);
    keys.path = indices_->IndexEngine(index).NewPath();
    // An index that allows duplicates orders equal keys by reference, and the sequential
    // access index keys by reference: the new record's reference is in neither.
    keys.checked = !descriptor.AllowDups() &&
                   dynamic_cast<const TnxRefKeyDescriptor*>(descriptor.KeyDescriptor()) == nullptr;
  }
  return keys;
}

// The returned pointer leads into the index's one key buffer: the next key built for the same
// index overwrites it, so it must be used before that.
const uint8_t* TnxTableStore::BuildKeyOf(int32_t index, const uint8_t* record, uint64_t ref) {
  return BuildKeyIn(KeysOf(index), record, ref);
}

const uint8_t* TnxTableStore::BuildKeyIn(IndexKeys& keys, const uint8_t* record, uint64_t ref) {
  // BuildKey writes every byte of the key.
  keys.engine->BuildKey(record, ref, keys.key->Get(), 0, 0);
  return keys.key->Get();
}

void TnxTableStore::InsertKeys(TnxBaseTransaction& transaction, const uint8_t* record, uint64_t ref,
                               bool checkedKeysBuilt) {
  for (int32_t i = 0; i < indices_->IndexCount(); ++i) {
    IndexKeys& keys = KeysOf(i);
    // A checked index's key does not hold the reference: the check's key is this one.
    const uint8_t* key =
        checkedKeysBuilt && keys.checked ? keys.key->Get() : BuildKeyIn(keys, record, ref);
    // The index's path stands where the unique-key check found the key's place, or on the
    // entry of the previous insert (the next reference of an ascending run goes after it).
    if (!indices_->IndexEngine(i).InsertKeyNear(transaction, key, ref, *keys.path)) {
      // Keys already put into earlier indexes, and the record itself, are still there at this
      // point. The caller undoes them: Change by rolling back, InsertRecord's direct path by
      // marking the transaction corrupt.
      throw EnxTableStoreException(nxe_KeyViolation);
    }
  }
}

// Works on a copy of the record and hands it back only on success, so after an exception the
// caller's record is unchanged. Keys are checked ahead where possible; otherwise a violation shows
// up during the insert and Change undoes it.
uint64_t TnxTableStore::InsertRecord(std::vector<uint8_t>& record,
                                     const std::vector<TnxBlobFieldValue>& blobs) {
  RequireWritable();
  const TnxDataDictionary& dictionary = table_->Dictionary();
  for (const TnxBlobFieldValue& blob : blobs) CheckBlobField(blob.field);
  std::vector<uint8_t>& stored = stored_;
  stored.assign(record.begin(), record.end());
  // A record shorter than the dictionary's length is filled up with zero bytes, and a longer one
  // is cut.
  stored.resize(static_cast<size_t>(dictionary.RecordLength()));
  uint64_t ref = 0;
  // Whether the unique-key check has built the keys of the checked indexes from `stored` as
  // the insert stores it.
  bool checkedKeysBuilt = false;
  // The order is fixed by what each step needs: BLOB numbers and the auto-increment value are
  // fields of the record, so they are set before it is stored, and the index keys need the
  // reference that storing it returns.
  const auto body = [&](TnxBaseTransaction& transaction) {
    for (const TnxBlobFieldValue& blob : blobs) {
      const uint64_t number =
          blobs_->CreateBlobWith(transaction, static_cast<uint32_t>(blob.data.size()),
                                 reinterpret_cast<const uint8_t*>(blob.data.data()));
      uint8_t bytes[8];
      putU64(bytes, number);
      dictionary.SetField(stored.data(), blob.field, bytes);
    }
    const int32_t autoInc = dictionary.AutoIncField();
    // Only a null field takes a new number. A value supplied by the caller is stored as it is, and
    // the auto-increment engine is not asked.
    if (autoInc >= 0 && dictionary.IsNull(stored.data(), autoInc)) {
      uint8_t bytes[4];
      putU32(bytes, table_->AutoIncEngine().NextAutoInc(transaction));
      dictionary.SetField(stored.data(), autoInc, bytes);
    }
    ref = table_->RecordEngine().InsertRecord(transaction, stored.data());
    InsertKeys(transaction, stored.data(), ref, checkedKeysBuilt);
  };
  // When the keys cannot be checked ahead, the insert goes through Change even inside the store's
  // transaction, because a violation found half-way then needs a level to roll back.
  if (InTransaction() && UniqueKeysCheckable(stored.data())) {
    // In the store's transaction the keys are checked first, so that a key violation is
    // refused before anything changes and the insert needs no nested level of its own (which
    // would copy every block it touches once more). A failure part-way leaves the transaction
    // corrupt: its commit then fails and it must be rolled back.
    CheckUniqueKeys(*transaction_, stored.data());
    // The BLOB fields are set inside the insert; without them the record is the one checked
    // (an auto-increment value still to be taken is in no checked key, see
    // UniqueKeysCheckable).
    checkedKeysBuilt = blobs.empty();
    try {
      body(*transaction_);
    } catch (...) {
      if (transaction_->IsActive()) transaction_->SetCorrupt();
      blobs_->DropHeapCache();
      throw;
    }
  } else {
    Change(body);
  }
  // The caller gets the record as stored, with its BLOB numbers and auto-increment value filled
  // in. The swap leaves the caller's old buffer in stored_, where the next insert can reuse its
  // memory.
  record.swap(stored);
  return ref;
}

// Tells whether the unique keys can be built before the insert has run. They can when there is no
// auto-increment field or its value is already given.
bool TnxTableStore::UniqueKeysCheckable(const uint8_t* record) const {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  const int32_t autoInc = dictionary.AutoIncField();
  // The auto-increment value is taken inside the insert: a key that may hold it cannot be
  // checked before.
  if (autoInc < 0 || !dictionary.IsNull(record, autoInc)) return true;
  // The test does not look at which fields a key uses. A null auto-increment field together with a
  // unique index on a name alone still gives false, which costs a nested level but misses no
  // violation.
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    const TnxIndexDescriptor* index = dictionary.IndexDescriptor(i);
    if (!index->AllowDups() &&
        dynamic_cast<const TnxRefKeyDescriptor*>(index->KeyDescriptor()) == nullptr) {
      return false;
    }
  }
  return true;
}

void TnxTableStore::CheckUniqueKeys(TnxBaseTransaction& transaction, const uint8_t* record) {
  for (int32_t i = 0; i < indices_->IndexCount(); ++i) {
    IndexKeys& keys = KeysOf(i);
    if (!keys.checked) continue;
    // The reference does not exist yet, and 0 can stand in for it because a checked key does not
    // contain one.
    const uint8_t* key = BuildKeyIn(keys, record, 0);
    TnxBaseIndexEngine& engine = indices_->IndexEngine(i);
    // Besides answering whether the key exists, the search leaves the index's path at the key's
    // place, from which InsertKeyNear starts afterwards.
    if (engine.FindKey(&transaction, TnxIndexSearchMode::FirstEqual, key, 0, 0, 0, *keys.path)) {
      throw EnxTableStoreException(nxe_KeyViolation);
    }
  }
}

// Reads the record first, because its index keys and BLOB numbers can only be found from its
// bytes, and deletes it last. Change makes the whole removal one unit.
void TnxTableStore::DeleteRecord(uint64_t ref) {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  Change([&](TnxBaseTransaction& transaction) {
    std::vector<uint8_t> record(table_->RecordEngine().RecordLength());
    table_->RecordEngine().ReadRecord(&transaction, ref, record.data());
    for (int32_t i = 0; i < indices_->IndexCount(); ++i) {
      const uint8_t* key = BuildKeyOf(i, record.data(), ref);
      // Every stored record should have an entry in each index. A missing one is raised as
      // corruption, and Change then rolls back the keys already removed.
      if (!indices_->IndexEngine(i).DeleteKey(transaction, key, ref, nullptr)) {
        RaiseCorruption(
            *file_, RefBlock(ref), RefSlot(ref),
            "index " + dictionary.IndexDescriptor(i)->Name() + " holds no key for the record");
      }
    }
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      if (!IsBlobType(dictionary.FieldDescriptor(f)->FieldType())) continue;
      uint8_t bytes[8];
      // GetField returns true for a null field. Null and the number 0 both mean that there is no
      // BLOB to delete.
      if (dictionary.GetField(record.data(), f, bytes)) continue;
      const uint64_t number = getU64(bytes);
      if (number != 0) blobs_->DeleteBlob(transaction, number);
    }
    table_->RecordEngine().DeleteRecord(transaction, ref);
  });
}

void TnxTableStore::ReadRecord(uint64_t ref, std::vector<uint8_t>& record) {
  record.resize(table_->RecordEngine().RecordLength());
  table_->RecordEngine().ReadRecord(Transaction(), ref, record.data());
}

uint32_t TnxTableStore::RecordCount() { return table_->RecordEngine().RecordCount(Transaction()); }

// Visits records in the order of the index until the entries end or the visitor returns false. The
// record pointer is valid only during the call, since one buffer serves all entries.
void TnxTableStore::ForEachInIndexOrder(
    int32_t index, const std::function<bool(uint64_t ref, const uint8_t* record)>& visit) {
  TnxBaseIndexEngine& engine = indices_->IndexEngine(index);
  auto path = engine.NewPath();
  std::vector<uint8_t> record(table_->RecordEngine().RecordLength());
  // A damaged leaf chain may loop: the walk ends with 8962 once it has met more entries than
  // the index and the table count.
  const uint64_t limit =
      uint64_t{engine.KeyCount(Transaction())} + table_->RecordEngine().RecordCount(Transaction());
  uint64_t seen = 0;
  while (engine.NextKey(Transaction(), *path)) {
    // With 10 keys and 10 records the limit is 20, and the error is raised on the 22nd entry.
    if (++seen > limit + 1) {
      RaiseCorruption(*file_, path->LeafBlock(), 0,
                      "the leaves of index " + std::to_string(index) + " do not end");
    }
    table_->RecordEngine().ReadRecord(Transaction(), path->RefNr(), record.data());
    if (!visit(path->RefNr(), record.data())) break;
  }
}

// ---- BLOB fields ----------------------------------------------------------------------------

std::string TnxTableStore::ReadBlobField(const uint8_t* record, int32_t field) {
  CheckBlobField(field);
  const TnxDataDictionary& dictionary = table_->Dictionary();
  uint8_t bytes[8];
  // A null field and a field with number 0 both read as an empty string, so the caller cannot tell
  // them apart from an empty BLOB here.
  if (dictionary.GetField(record, field, bytes)) return {};
  const uint64_t number = getU64(bytes);
  if (number == 0) return {};
  const uint32_t length = blobs_->BlobLength(Transaction(), number);
  // Read in pieces: a damaged BLOB may claim a length its segments do not hold, and that
  // must fail on the first missing piece, not on a buffer of the claimed size.
  constexpr uint32_t kPiece = 1 << 20;
  std::string data;
  while (data.size() < length) {
    // A BLOB of 2,500,000 bytes is read as two pieces of 1,048,576 and a last one of 402,848.
    const uint32_t want = std::min<uint32_t>(kPiece, length - static_cast<uint32_t>(data.size()));
    const size_t at = data.size();
    data.resize(at + want);
    const uint32_t read = blobs_->ReadBlob(Transaction(), number, static_cast<uint32_t>(at), want,
                                           reinterpret_cast<uint8_t*>(data.data() + at));
    // The string is cut back to what was really read, so a short read makes the next piece start
    // right behind it. A read of 0 bytes must end the loop, which would otherwise repeat the same
    // request for ever.
    data.resize(at + read);
    if (read == 0) break;
  }
  return data;
}

// Replaces the whole content of a BLOB field, creating the BLOB if the field has none. Everything
// happens inside Change, so a failure after the truncation brings the old content back.
void TnxTableStore::WriteBlobField(uint64_t ref, int32_t field, std::string_view data) {
  CheckBlobField(field);
  const TnxDataDictionary& dictionary = table_->Dictionary();
  Change([&](TnxBaseTransaction& transaction) {
    std::vector<uint8_t> record(table_->RecordEngine().RecordLength());
    table_->RecordEngine().ReadRecord(&transaction, ref, record.data());
    uint8_t bytes[8] = {};
    uint64_t number = dictionary.GetField(record.data(), field, bytes) ? 0 : getU64(bytes);
    if (number == 0) {
      number = blobs_->CreateBlob(transaction);
      putU64(bytes, number);
      dictionary.SetField(record.data(), field, bytes);
      // The record is rewritten only when it gets a new BLOB number. An existing BLOB keeps its
      // number, so its record stays as it is.
      table_->RecordEngine().UpdateRecord(transaction, ref, record.data(), nullptr);
    } else {
      blobs_->TruncateBlob(transaction, number, 0);
    }
    // Empty data writes nothing more: the field then names a BLOB of length 0 and does not become
    // null.
    if (!data.empty()) {
      blobs_->WriteBlob(transaction, number, 0, static_cast<uint32_t>(data.size()),
                        reinterpret_cast<const uint8_t*>(data.data()));
    }
  });
}

// ---- Verification ---------------------------------------------------------------------------

std::vector<std::string> TnxTableStore::Check() {
  std::vector<std::string> faults;
  // An exception ends only the part it came from: it is added as a fault, those already collected
  // stay, and the next part still runs.
  const auto part = [&faults](const char* what, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      faults.push_back(std::string(what) + " could not be read: " + ErrorTextOf(e));
    }
  };
  part("The free-block chain", [&] { CheckFreeChain(faults); });
  part("The record engine's data blocks", [&] {
    for (std::string& fault : table_->RecordEngine().CheckStorage(nullptr)) {
      faults.push_back(std::move(fault));
    }
  });
  part("The indexes", [&] {
    for (std::string& fault : indices_->CheckIndexes(nullptr)) faults.push_back(std::move(fault));
  });
  part("The index entries", [&] { CheckIndexEntries(faults); });
  part("The heap", [&] {
    for (std::string& fault : blobs_->CheckStorage(nullptr)) {
      faults.push_back("heap: " + std::move(fault));
    }
  });
  part("The records' BLOBs", [&] { CheckBlobs(faults); });
  return faults;
}

// Follows the free-block chain, then compares the header's counts with the chain and with the
// file's length, and last reads the blocks one by one.
void TnxTableStore::CheckFreeChain(std::vector<std::string>& faults) {
  auto header = table_->EngineFile().AccessHeader(nullptr, false);
  const uint32_t blockCount = header->BlockCount();
  const uint32_t freeCount = header->FreeBlockCount();
  std::set<uint32_t> chain;
  // These two remember where the link being followed was read, first in the file header and then
  // in the previous free block, so that a fault points to the bad link and not to its target.
  uint32_t from = 0;
  uint32_t fromOffset = kHdrFirstFreeBlock;
  for (uint32_t number = header->FirstFreeBlock(); number != kNoFreeBlock;) {
    // Block 0 is the file header and cannot be free. With a block count of 10, valid links are 1
    // to 9.
    if (number == 0 || number >= blockCount) {
      faults.push_back(nxFaultAt(from, fromOffset) + "the free-block chain names block " +
                       std::to_string(number) + ", which is outside the file (blocks 1 to " +
                       std::to_string(blockCount - 1) + ")");
      break;
    }
    // A block met for the second time proves a loop. Since a number can enter the set only once,
    // the walk is bounded by the block count.
    if (!chain.insert(number).second) {
      faults.push_back(nxFaultAt(from, fromOffset) + "the free-block chain returns to block " +
                       std::to_string(number) + " (a loop)");
      break;
    }
    TnxBlockRef block = manager_->GetBlock(*file_, nullptr, false, number);
    // The walk stops at a block of another kind, because the bytes at the next-link offset would
    // not be a link there. A wrong block number, below, is reported without stopping.
    if (!HasBlockSignature(block.Data(), kSigFreeBlock)) {
      faults.push_back(nxFaultAt(number, kBlockSignatureOffset) +
                       "the block is on the free-block chain but is not a free block (signature "
                       "\"" +
                       nxBlockSignatureText(block.Data()) + "\")");
      break;
    }
    if (GetBlockNumber(block.Data()) != number) {
      faults.push_back(nxFaultAt(number, kBlockNumberOffset) +
                       "the free block carries the number " +
                       std::to_string(GetBlockNumber(block.Data())));
    }
    from = number;
    fromOffset = kFreeBlockNextOffset;
    number = getU32(block.Data() + kFreeBlockNextOffset);
  }
  // A walk that broke off above has not met the rest of the chain, so a single bad link can
  // produce this fault as well.
  if (chain.size() != freeCount) {
    faults.push_back(nxFaultAt(0, kHdrFreeBlockCount) + "the file header counts " +
                     std::to_string(freeCount) + " free blocks but the free-block chain holds " +
                     std::to_string(chain.size()));
  }
  // The file holds every block its header counts.
  const uint32_t blockSize = BlockSizeFromCode(file_->BlockSizeCode());
  // The file's length through its own handle (a temporary file has none: no length check).
  bool ec = false;
  uint64_t fileSize = 0;
  try {
    fileSize = static_cast<uint64_t>(file_->Size());
  } catch (const EnxFileException&) {
    ec = true;
  }
  uint32_t present = blockCount;
  if (!ec && fileSize < uint64_t{blockCount} * blockSize) {
    // With 10 blocks of 4096 bytes counted and a file of 34,000 bytes, 8 whole blocks are present,
    // and blocks 8 to 9 are reported missing.
    present = static_cast<uint32_t>(fileSize / blockSize);
    faults.push_back(nxFaultAt(0, kHdrBlockCount) + "the file header counts " +
                     std::to_string(blockCount) + " blocks (" +
                     std::to_string(uint64_t{blockCount} * blockSize) + " bytes) but the file is " +
                     std::to_string(fileSize) + " bytes long: blocks " + std::to_string(present) +
                     " to " + std::to_string(blockCount - 1) + " are missing (cut short)");
  }
  // Bytes beyond the blocks the header counts belong to no block (a commit that never took
  // place, or damage); only the buffer manager's extension ahead of its writes may be there.
  const uint64_t allowed = AllowedFileBlocks(blockCount, file_->InitialSize(), file_->GrowSize());
  // With 10 blocks counted, no initial size and a grow size of 8, a file of up to 16 blocks
  // passes. The message still names the 10-block length as the proper one.
  if (!ec && fileSize > allowed * blockSize) {
    faults.push_back(nxFaultAt(0, kHdrBlockCount) + "the file header counts " +
                     std::to_string(blockCount) + " blocks (" +
                     std::to_string(uint64_t{blockCount} * blockSize) + " bytes) but the file is " +
                     std::to_string(fileSize) + " bytes long: the " +
                     std::to_string(fileSize - uint64_t{blockCount} * blockSize) +
                     " bytes beyond the last block belong to no block (the file should be " +
                     std::to_string(uint64_t{blockCount} * blockSize) + " bytes long)");
  }
  // Every block of the file is of a known kind and carries its own number.
  static constexpr const char* kKinds[] = {kSigFreeBlock,    kSigStreamBlock,   kSigDataBlock,
                                           kSigHeapMapBlock, kSigHeapDataBlock, kSigBlobBlock,
                                           kSigIndexBlock};
  // Starts behind the file header and ends at the last block present, so blocks already reported
  // as missing are not read. The try inside the loop lets the check go on after an unreadable
  // block.
  for (uint32_t number = 1; number < present; ++number) {
    try {
      TnxBlockRef block = manager_->GetBlock(*file_, nullptr, false, number);
      bool known = false;
      for (const char* kind : kKinds) known = known || std::memcmp(block.Data(), kind, 4) == 0;
      if (!known) {
        faults.push_back(nxFaultAt(number, kBlockSignatureOffset) + "unknown block signature \"" +
                         nxBlockSignatureText(block.Data()) + "\"");
      } else if (GetBlockNumber(block.Data()) != number) {
        faults.push_back(nxFaultAt(number, kBlockNumberOffset) + "the block carries the number " +
                         std::to_string(GetBlockNumber(block.Data())));
      } else if (HasBlockSignature(block.Data(), kSigFreeBlock) && !chain.contains(number)) {
        // Blocks behind a break in the chain are not in the set either, so they can be reported
        // here although the link before them is the real damage.
        faults.push_back(nxFaultAt(number, kBlockSignatureOffset) +
                         "a free block that is not on the free-block chain (its space is lost)");
      }
    } catch (const std::exception& e) {
      faults.push_back("block " + std::to_string(number) +
                       ": the block cannot be read: " + ErrorTextOf(e));
    }
  }
}

void TnxTableStore::CheckIndexEntries(std::vector<std::string>& faults) {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  const uint32_t records = table_->RecordEngine().RecordCount(nullptr);
  std::vector<uint8_t> record(table_->RecordEngine().RecordLength());
  for (int32_t i = 0; i < indices_->IndexCount(); ++i) {
    const std::string name = "index \"" + dictionary.IndexDescriptor(i)->Name() + "\": ";
    TnxBaseIndexEngine& engine = indices_->IndexEngine(i);
    const uint32_t keys = engine.KeyCount(nullptr);
    // An insert adds one entry per record to every index and a delete removes it, so both counts
    // must agree, whether or not the index allows duplicates.
    if (keys != records) {
      faults.push_back(name + "the index counts " + std::to_string(keys) +
                       " keys but the table holds " + std::to_string(records) + " records");
    }
    // Every entry names a stored record; the walk is bounded so that a damaged leaf chain
    // cannot make it endless.
    const uint64_t limit = uint64_t{keys} + records + 1;
    uint64_t seen = 0;
    auto path = engine.NewPath();
    try {
      // With 5 keys and 5 records the limit is 11, and a walk that does not end stops with 12
      // entries seen, which the test after the loop recognises.
      while (seen <= limit && engine.NextKey(nullptr, *path)) {
        ++seen;
        // A record that cannot be read is a fault of this one entry, so it is caught here and the
        // walk goes on to the next.
        try {
          table_->RecordEngine().ReadRecord(nullptr, path->RefNr(), record.data());
        } catch (const std::exception& e) {
          faults.push_back(name + "the entry in leaf block " + std::to_string(path->LeafBlock()) +
                           ", slot " + std::to_string(path->Slot()) + " names " +
                           RefText(path->RefNr()) + ", which cannot be read: " + ErrorTextOf(e));
        }
      }
    } catch (const std::exception& e) {
      faults.push_back(name + "the walk along the leaves stopped after " + std::to_string(seen) +
                       " entries: " + ErrorTextOf(e));
      // The number of entries seen is incomplete after a failed walk, so the comparison with the
      // index's count is skipped.
      continue;
    }
    if (seen > limit) {
      faults.push_back(name + "the walk along the leaves does not end (more than " +
                       std::to_string(limit) + " entries)");
    } else if (seen != keys) {
      faults.push_back(name + "the leaves hold " + std::to_string(seen) +
                       " entries but the index counts " + std::to_string(keys));
    }
  }
}

// Scans all records and checks each BLOB they name. It starts from the records, so a BLOB that no
// record names is not noticed here.
void TnxTableStore::CheckBlobs(std::vector<std::string>& faults) {
  const TnxDataDictionary& dictionary = table_->Dictionary();
  std::vector<int32_t> blobFields;
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    if (IsBlobType(dictionary.FieldDescriptor(f)->FieldType())) blobFields.push_back(f);
  }
  if (blobFields.empty()) return;
  std::vector<uint8_t> buffer(table_->RecordEngine().RecordLength());
  // Shared by all records and fields of the scan. A BLOB may have one owner only, since
  // DeleteRecord deletes it along with its record and a second owner would be left with a dead
  // number.
  std::set<uint64_t> owners;
  table_->RecordEngine().ScanRecords(
      nullptr, {},
      [&](uint64_t ref, const uint8_t* record) {
        for (int32_t field : blobFields) {
          uint8_t bytes[8];
          if (dictionary.GetField(record, field, bytes)) continue;
          const uint64_t number = getU64(bytes);
          if (number == 0) continue;
          const std::string where = RefText(ref) + ", field \"" +
                                    dictionary.FieldDescriptor(field)->Name() + "\", BLOB " +
                                    std::to_string(number) + ": ";
          if (!owners.insert(number).second) {
            faults.push_back(where + "the BLOB is named by another record or field as well");
            // The BLOB was already checked for its first owner, so its own faults are not listed
            // twice.
            continue;
          }
          try {
            std::vector<std::string> found = blobs_->CheckBlob(nullptr, number);
            for (std::string& fault : found) faults.push_back(where + std::move(fault));
            // The length itself is not used. The call is made because it may throw, which the
            // catch below turns into a fault, and only when CheckBlob has found nothing.
            if (found.empty()) blobs_->BlobLength(nullptr, number);
          } catch (const std::exception& e) {
            faults.push_back(where + ErrorTextOf(e));
          }
        }
        // The scan goes on after faults, so that one damaged BLOB does not hide those of later
        // records.
        return true;
      },
      buffer.data());
}

}  // namespace tessera
