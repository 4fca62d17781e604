// The table facade: inserts with BLOBs and keys in one transaction, reads in index order,
// BLOB fields, rollback, encryption, and the verification walk on sound and damaged files.
#include "storage/table/table_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file/forwarding_file_system.h"
#include "platform/file/scratch_dir.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"
#include "storage/index/index_layout.h"
#include "storage/record/data_block.h"
#include "storage/table/report_table.h"

namespace tessera {
namespace {

// The bytes are read unformatted and in binary mode, so they match the file one for one and an
// index into the vector is a file offset. A file that cannot be opened yields an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening with both in and out keeps the rest of the file; out alone would empty it. The file must
// already exist, because this mode does not create one. The stream closes on return, so the next
// open sees the change.
void Patch(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(offset);
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  putU32(bytes.data(), value);
  return bytes;
}

// One string to search, so a test can look for a piece of text without knowing which fault in the
// list carries it, and a failed expectation can print the whole list.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An unknown name marks the test as failed but does not stop it: the caller goes on with field 0,
// so later failures in the same test may merely follow from this one.
int32_t FieldNumber(const TnxDataDictionary& dictionary, const std::string& name) {
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    if (dictionary.FieldDescriptor(f)->Name() == name) return f;
  }
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// A report table with records whose memos span many heap blocks.
class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("report.nx1"); }

  std::unique_ptr<TnxTableStore> CreateReportTable() {
    auto dictionary = MakeReportDictionary();
    return TnxTableStore::Create(path_, *dictionary);
  }
  std::unique_ptr<TnxTableStore> OpenForWriting() {
    TnxTableOpenOptions options;
    options.readOnly = false;
    return TnxTableStore::Open(path_, options);
  }
  // Inserts a record with `surname` and, when not empty, the memo "Precedenti".
  uint64_t Insert(TnxTableStore& store, const std::string& surname, const std::string& memo) {
    const TnxDataDictionary& d = store.Dictionary();
    std::vector<uint8_t> record = store.NewRecord();
    // One byte more than the limit of 35 given to PutShortStringField, since a short string stores
    // its length in front of its characters. Surnames reads the field back with the same limit.
    std::vector<uint8_t> value(36, 0);
    PutShortStringField(value.data(), 35, surname);
    d.SetField(record.data(), FieldNumber(d, "Cognome"), value.data());
    std::vector<TnxBlobFieldValue> blobs;
    // With an empty memo no BLOB value is handed over at all, so the field keeps what NewRecord
    // gave it; ReadBlobField later returns an empty string for such a record.
    if (!memo.empty()) blobs.push_back({FieldNumber(d, "Precedenti"), memo});
    // The result is the record's reference number, which ReadRecord, WriteBlobField and
    // DeleteRecord take. Outside a transaction of the store the insert commits by itself.
    return store.InsertRecord(record, blobs);
  }
  // Walks index 0, which yields records in the order they were inserted and not by surname, so the
  // expected lists in the tests also check that order.
  std::vector<std::string> Surnames(TnxTableStore& store) {
    std::vector<std::string> names;
    const TnxDataDictionary& d = store.Dictionary();
    const int32_t field = FieldNumber(d, "Cognome");
    store.ForEachInIndexOrder(0, [&](uint64_t, const uint8_t* record) {
      names.push_back(GetShortStringField(d.FieldPtr(record, field), 35));
      // True asks for the next record; the walk has to reach the end for the list to be complete.
      return true;
    });
    return names;
  }

  // A fixture member, so it outlives the stores that tests hold as local variables: they are gone
  // before the directory object is destroyed.
  ostrevia_test::ScratchDir dir_;
  std::string path_;
};

TEST_F(TableStoreTest, RecordsAndMemosSurviveReopening) {
  // 102400 bytes are 12.5 times the 8192-byte block, so the memo needs at least 13 blocks. The
  // byte lies above 0x7F, so a conversion of the text on the way in or out would show.
  const std::string big(100 * 1024, '\xE8');  // "è" in Windows-1252
  const std::string accents = "citt\xE0 di Forl\xEC, perch\xE9";
  {
    // The store is destroyed at the end of this scope, so the checks below work on what reached
    // the file and not on blocks cached by the writer.
    auto store = CreateReportTable();
    Insert(*store, "Rossi", big);
    Insert(*store, "Bianchi", accents);
    Insert(*store, "Verdi", "");
    EXPECT_EQ(store->Check(), std::vector<std::string>{});
  }
  auto store = TnxTableStore::Open(path_);
  EXPECT_EQ(store->RecordCount(), 3u);
  // The names are not in alphabetical order, which tells insertion order apart from an order by
  // surname.
  EXPECT_EQ(Surnames(*store), (std::vector<std::string>{"Rossi", "Bianchi", "Verdi"}));
  const int32_t memo = FieldNumber(store->Dictionary(), "Precedenti");
  std::vector<std::string> memos;
  store->ForEachInIndexOrder(0, [&](uint64_t, const uint8_t* record) {
    memos.push_back(store->ReadBlobField(record, memo));
    return true;
  });
  EXPECT_EQ(memos, (std::vector<std::string>{big, accents, ""}));
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, ReadOnlyStoreRefusesChanges) {
  CreateReportTable();
  // Open without options gives a read-only store. NewRecord still works on it, as it only prepares
  // a buffer; the refusal comes from InsertRecord.
  auto store = TnxTableStore::Open(path_);
  std::vector<uint8_t> record = store->NewRecord();
  try {
    store->InsertRecord(record, {});
    ADD_FAILURE() << "insert into a read-only table";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_TableReadOnly);
  }
}

TEST_F(TableStoreTest, RollbackAndFailedInsertLeaveNothing) {
  auto store = CreateReportTable();
  // Inserted before StartTransaction, so it is already committed and the rollback below must not
  // touch it.
  Insert(*store, "Kept", "memo");
  store->StartTransaction();
  Insert(*store, "Dropped", std::string(30000, 'x'));
  store->Rollback();
  // A BLOB value for a field that is not a BLOB field is refused before anything is written.
  std::vector<uint8_t> record = store->NewRecord();
  try {
    store->InsertRecord(record, {{FieldNumber(store->Dictionary(), "Cognome"), "x"}});
    ADD_FAILURE() << "BLOB data for a string field";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_InvalidDescriptorNumber);
  }
  // Count, index walk and check are tested together because a leftover could sit in one place
  // alone: a record without its key, a key without its record, or blocks that belong to nothing.
  EXPECT_EQ(store->RecordCount(), 1u);
  EXPECT_EQ(Surnames(*store), std::vector<std::string>{"Kept"});
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

// Inside the store's transaction an insert runs without a nested level of its own: a key
// violation is found before anything changes, and the transaction goes on.
TEST_F(TableStoreTest, AKeyViolationInATransactionChangesNothing) {
  TnxDataDictionary dictionary;
  dictionary.AddField("Key", "", TnxFieldType::nxtInt32, 0);
  dictionary.AddField("Data", "", TnxFieldType::nxtBlob, 0);
  TnxIndexDescriptor* index =
      dictionary.AddIndex("ByKey", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  // The cast is valid because AddIndex was told to build its key descriptor from the class
  // TnxCompKeyDescriptor. The index is keyed on field 0, the integer.
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  auto store = TnxTableStore::Create(path_, dictionary);
  auto insert = [&](uint32_t key) {
    std::vector<uint8_t> record = store->NewRecord();
    const std::vector<uint8_t> value = U32(key);
    store->Dictionary().SetField(record.data(), 0, value.data());
    // The fill letter follows from the key: 1 gives 'b', 2 gives 'c', 3 gives 'd'. The refused
    // second key 1 also brings 20000 bytes of BLOB, which must not stay behind in the transaction.
    return store->InsertRecord(record, {{1, std::string(20000, static_cast<char>('a' + key))}});
  };
  store->StartTransaction();
  insert(1);
  insert(2);
  try {
    insert(1);
    ADD_FAILURE() << "a second key 1";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_KeyViolation);
  }
  // Zero means the transaction can still commit. A failure after changes had begun would leave
  // nxe_TransactionCorrupt here, as the test with failing reads shows.
  EXPECT_EQ(store->BufferManager().CommitState(*store->Transaction()), 0);
  insert(3);
  store->Commit();
  // Keys 1, 2 and 3; the refused duplicate is not counted.
  EXPECT_EQ(store->RecordCount(), 3u);
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

// A file system whose reads fail while `failReads` is set.
class FailingReads : public platform::ForwardingFileSystem {
 public:
  // Reports the failure as an error number, with zero bytes done so that the caller does not take
  // stale buffer contents for data. With the flag off, the call passes straight through.
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    if (failReads) {
      *done = 0;
      return EIO;
    }
    return ForwardingFileSystem::ReadAt(fd, buffer, count, position, done);
  }
  bool failReads = false;
};

// A failure part-way through an insert in the store's transaction leaves the transaction
// corrupt: its commit is refused (and the transaction rolled back), the table as it was.
TEST_F(TableStoreTest, AFailurePartWayInATransactionLeavesItCorrupt) {
  Insert(*CreateReportTable(), "Kept", "memo");
  // Declared ahead of the store, which reaches it through the pointer in the options, so that it
  // is still there when the store is destroyed.
  FailingReads fs;
  TnxTableOpenOptions options;
  options.readOnly = false;
  options.fileSystem = &fs;
  {
    auto store = TnxTableStore::Open(path_, options);
    store->StartTransaction();
    fs.failReads = true;  // the blocks the insert needs are not cached yet
    EXPECT_THROW(Insert(*store, "Lost", "memo"), EnxBaseException);
    // Reads work again before the state is queried and the commit tried, so the refusal can come
    // only from the state the transaction remembers and not from a fresh read error.
    fs.failReads = false;
    EXPECT_EQ(store->BufferManager().CommitState(*store->Transaction()), nxe_TransactionCorrupt);
    try {
      store->Commit();
      ADD_FAILURE() << "a corrupt transaction committed";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_TransactionCorrupt);
    }
    // The refused commit has ended the transaction itself; no Rollback call is needed after it.
    EXPECT_FALSE(store->InTransaction());
  }
  auto store = TnxTableStore::Open(path_);
  EXPECT_EQ(Surnames(*store), std::vector<std::string>{"Kept"});
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, FailSafeCommitJournalsAndCleansUp) {
  CreateReportTable();
  TnxTableOpenOptions options;
  options.readOnly = false;
  options.failSafe = true;
  {
    auto store = TnxTableStore::Open(path_, options);
    // Taken before the insert, which commits on its own and must raise the stamp above the value
    // found in the file.
    const uint64_t before = store->Header().stamp;
    Insert(*store, "Journaled", std::string(20000, 'j'));
    EXPECT_GT(store->Header().stamp, before) << "stamps go on from the file's last commit";
  }
  // Looks after the store is gone, so a journal that is removed at commit or at closing passes
  // alike. extension() starts at the last dot, so a file "x.n$1" gives ".n$1".
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_NE(entry.path().extension(), ".n$1") << "journal left: " << entry.path();
  }
  auto store = TnxTableStore::Open(path_);
  EXPECT_EQ(Surnames(*store), std::vector<std::string>{"Journaled"});
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, BlobFieldRewrittenAndRecordDeleted) {
  auto store = CreateReportTable();
  const uint64_t first = Insert(*store, "One", std::string(50000, 'a'));
  const uint64_t second = Insert(*store, "Two", "");
  const int32_t memo = FieldNumber(store->Dictionary(), "Precedenti");
  // Covers both directions: a record without a memo gains one, and a memo of 50000 bytes shrinks
  // to five.
  store->WriteBlobField(second, memo, "now a memo");
  store->WriteBlobField(first, memo, "short");
  std::vector<uint8_t> record;
  // Read again after the rewrite, because the record's own bytes hold the number by which
  // ReadBlobField finds the BLOB; a copy from before could name the old one.
  store->ReadRecord(first, record);
  EXPECT_EQ(store->ReadBlobField(record.data(), memo), "short");
  store->ReadRecord(second, record);
  EXPECT_EQ(store->ReadBlobField(record.data(), memo), "now a memo");
  store->DeleteRecord(first);
  EXPECT_EQ(Surnames(*store), std::vector<std::string>{"Two"});
  EXPECT_GT(store->Header().freeBlockCount, 0u) << "the long memo's blocks are free again";
  EXPECT_EQ(store->Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, EncipheredTableNeedsItsPassPhrase) {
  // A reference to settings shared by the whole process, so the pass phrase must be in place
  // before the table is written and is cleared at the end to keep it from other tests.
  TnxEncryptionSettings& settings = nxEncryptionSettings();
  settings.SetPassPhrase(0, "first pass phrase of the test");
  TnxBlankTableOptions options;
  options.encryptionEngine = "nx1xDefault";
  WriteBlankReportTable(path_, options);
  {
    auto store = TnxTableStore::Open(path_);
    EXPECT_EQ(store->Header().encryptionEngine, "nx1xDefault");
    EXPECT_EQ(store->RecordCount(), 1u);
    EXPECT_EQ(store->Check(), std::vector<std::string>{});
  }
  // The dictionary is not readable in the file.
  const std::vector<uint8_t> bytes = ReadAll(path_);
  const std::string text(bytes.begin(), bytes.end());
  // The index name is part of the dictionary, so finding it as plain text would mean the
  // dictionary was stored unenciphered.
  EXPECT_EQ(text.find("Sequential Access Index"), std::string::npos);

  struct Case {
    const char* name;
    const char* passPhrase;  // nullptr: none configured
    int32_t code;
  };
  // The two cases must be told apart: without a pass phrase the engine cannot be used at all,
  // while a different one is accepted as a setting and the file then reads as corrupt.
  const Case cases[] = {{"no pass phrase", nullptr, nxe_EncryptionNotSupported},
                        {"another pass phrase", "second pass phrase", nxe_CorruptFile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.passPhrase) {
      settings.SetPassPhrase(0, c.passPhrase);
    } else {
      settings.ClearPassPhrase(0);
    }
    try {
      TnxTableStore::Open(path_);
      ADD_FAILURE() << "opened";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << e.Message();
    }
  }
  settings.ClearPassPhrase(0);
}

// ---- Damage found by the verification walk --------------------------------------------------

// A table of three records, one of whose memos was shortened so that free blocks exist, then
// damaged on disk by one case.
class DamagedTableTest : public TableStoreTest {
 protected:
  // The base SetUp comes first because it sets path_. The asserts guard the starting point: if one
  // fails, the test body does not run, so no damage is judged on a table that was already
  // unsuitable.
  void SetUp() override {
    TableStoreTest::SetUp();
    auto store = CreateReportTable();
    refA_ = Insert(*store, "A", std::string(40000, 'a'));
    Insert(*store, "B", "bee");
    Insert(*store, "C", std::string(40000, 'c'));
    // Shrinking 40000 bytes, at least five blocks of 8192, to one byte is what puts blocks on the
    // free chain that several cases damage.
    store->WriteBlobField(refA_, FieldNumber(store->Dictionary(), "Precedenti"), "a");
    header_ = store->Header();
    memoOffset_ = store->Dictionary()
                      .FieldDescriptor(FieldNumber(store->Dictionary(), "Precedenti"))
                      ->Offset();
    ASSERT_GT(header_.freeBlockCount, 1u);
    ASSERT_EQ(store->Check(), std::vector<std::string>{});
    // Closed before the file is read, so bytes_ holds the finished table. It serves both as the
    // image each case is restored from and as the place where offsets are looked up.
    store->Close();
    bytes_ = ReadAll(path_);
  }
  // The block number is widened before the multiplication, so the offset is computed in 64 bits.
  // Block 2 starts at 16384.
  int64_t BlockAt(uint32_t block) const { return int64_t{block} * 8192; }
  // The sequential access index's leaf (its root while the table is small).
  uint32_t Leaf() const {
    const uint8_t* indexHeader = bytes_.data() + BlockAt(2);
    return GetIhRoot(indexHeader, 0);
  }

  // Where record A lies in the file.
  int64_t RecordA() const {
    // Must match the report table's block size and record length. Two records of 4184 bytes would
    // need 8368 bytes, more than a block, so record A is alone in its block.
    const auto geometry = ComputeDataBlockGeometry(8192, 4184);
    // Slots are numbered from 1, hence the subtraction: slot 1 lies exactly at firstSlotOffset.
    return BlockAt(RefBlock(refA_)) + geometry->firstSlotOffset +
           int64_t{RefSlot(refA_) - 1} * geometry->slotSize;
  }

  uint64_t refA_ = 0;
  TnxHeaderInfo header_;
  int32_t memoOffset_ = 0;
  std::vector<uint8_t> bytes_;
};

TEST_F(DamagedTableTest, EachDamageIsReported) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string fault;  // part of the text of one fault
  };
  const std::string path = path_;
  const Case cases[] = {
      {"free count too high",
       [&] { Patch(path, kHdrFreeBlockCount, U32(header_.freeBlockCount + 1)); },
       "free-block chain holds"},
      {"free chain leaves the file",
       [&] { Patch(path, BlockAt(header_.firstFreeBlock) + 16, U32(9999)); },
       "names block 9999, which is outside the file"},
      {"free block overwritten",
       [&] {
         // Replaces the first four bytes of the block and nothing else, so its link to the next
         // free block stays as it was.
         Patch(path, BlockAt(header_.firstFreeBlock), {'X', 'X', 'X', 'X'});
       },
       "not a free block"},
      {"index out of order",
       [&] {
         const uint8_t* leaf = bytes_.data() + BlockAt(Leaf());
         const uint32_t first = GetInFirst(leaf);
         // Entries are 8 bytes wide and the used ones start at number first; with first at 3, the
         // entry would lie 24 bytes after kInEntries.
         const int64_t at = BlockAt(Leaf()) + kInEntries + first * 8;
         std::vector<uint8_t> a(leaf + kInEntries + first * 8, leaf + kInEntries + first * 8 + 8);
         std::vector<uint8_t> b(leaf + kInEntries + first * 8 + 8,
                                leaf + kInEntries + first * 8 + 16);
         // Swaps the first two entries. Their number and contents stay the same, so the order is
         // the one thing wrong with the leaf.
         Patch(path, at, b);
         Patch(path, at + 8, a);
       },
       "Sequential Access Index: block " + std::to_string(Leaf())},
      {"BLOB pointing nowhere",
       [&] {
         std::vector<uint8_t> number(8);
         // Puts 4000 in the upper 32 bits and 1 in the lower, giving 0x00000FA000000001.
         putU64(number.data(), (uint64_t{4000} << 32) | 1);
         Patch(path, RecordA() + memoOffset_, number);
       },
       "field \"Precedenti\", BLOB"},
      {"record count wrong", [&] { Patch(path, 1024 + kRecHdrRecordCount, U32(7)); },
       "the record count is 7 but the data blocks hold 3 records"},
      {"used-slot count flipped",
       [&] {
         // Two bytes, low byte first, so the count reads 9 while the bitmap beside it still marks
         // the single record.
         Patch(path, BlockAt(RefBlock(refA_)) + kDataUsedSlotsOffset, {9, 0});
       },
       "counts 9 used slots but its bitmap marks 1"},
      {"block number flipped", [&] { Patch(path, BlockAt(Leaf()) + 4, U32(77)); },
       "block " + std::to_string(Leaf()) + ", offset 4"},
      {"file cut short", [&] { std::filesystem::resize_file(path, bytes_.size() - 8192); },
       "are missing (cut short)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Writes back the whole sound image, so damage does not add up from case to case and a file
      // cut short regains its length. The inner scope closes the stream before the damage is done.
      std::ofstream restore(path_, std::ios::binary | std::ios::trunc);
      restore.write(reinterpret_cast<const char*>(bytes_.data()),
                    static_cast<std::streamsize>(bytes_.size()));
    }
    c.damage();
    std::vector<std::string> faults;
    // Some damage may already stop Open, while other damage is found by Check; turning the
    // exception into a fault lets one expectation serve both.
    try {
      faults = TnxTableStore::Open(path_)->Check();
    } catch (const EnxBaseException& e) {
      faults.push_back("open failed: " + e.Message());
    }
    // Looks for the expected text anywhere in the list, because one damaged spot can lead to
    // further faults.
    EXPECT_NE(Joined(faults).find(c.fault), std::string::npos) << Joined(faults);
  }
}

}  // namespace
}  // namespace tessera
