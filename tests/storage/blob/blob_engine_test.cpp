// The BLOB engines: segment kinds of the tree engine, list building and collapsing, the heap map's
// upkeep, a random workload against an in-memory model, file and handler BLOBs, the simple
// engine's block chains.
#include "storage/blob/blob_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "platform/file/forwarding_file_system.h"
#include "platform/file/scratch_dir.h"
#include "storage/blob/heap_layout.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/format/table_fixture.h"
#include "storage/table/table_store.h"

namespace tessera {
namespace {

using testing::ExpectError;
using testing::TableFixture;

std::vector<uint8_t> Bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return v;
}

class BlobTest : public ::testing::Test {
 protected:
  void Make(const std::string& engine = "nx1xDefault", platform::FileSystem* fs = nullptr,
            int32_t blockSizeCode = 1) {
    dict_ = testing::DictionaryWithRecordLength(64);
    dict_->FileDescriptor(0)->SetBlockSizeCode(blockSizeCode);  // default 8192-byte blocks
    if (engine != "nx1xDefault")
      dict_->SetBlobDescriptor("TnxBaseBlobDescriptor")->SetEngineName(engine);
    fixture_.Create(*dict_);
    TnxBlobEngineContext context;
    context.fileSystem = fs;
    context.handlers = &handlers_;
    blobs_ = CreateBlobEngine(fixture_.Table().EngineFile(), dict_.get(), context);
    txn_ = fixture_.Manager().BeginTransaction(false, false);
  }
  void TearDown() override {
    if (txn_ && txn_->IsActive()) fixture_.Manager().RollbackLevel(*txn_);
    txn_.reset();
    blobs_.reset();
  }
  Tnx1xBlobEngine& Tree() { return static_cast<Tnx1xBlobEngine&>(*blobs_); }
  Tnx1xHeapEngine& Heap() { return static_cast<Tnx1xHeapEngine&>(Tree().Heap()); }
  std::vector<uint8_t> Segment(uint64_t address) {
    TnxHeapSegment s = Tree().Heap().GetSegment(txn_.get(), address, false);
    return std::vector<uint8_t>(s.data, s.data + s.size);
  }
  std::vector<uint8_t> Read(uint64_t number) {
    const uint32_t length = blobs_->BlobLength(txn_.get(), number);
    std::vector<uint8_t> out(length);
    EXPECT_EQ(blobs_->ReadBlob(txn_.get(), number, 0, length, out.data()), length);
    return out;
  }
  void Write(uint64_t number, uint32_t offset, const std::vector<uint8_t>& data) {
    blobs_->WriteBlob(*txn_, number, offset, static_cast<uint32_t>(data.size()), data.data());
  }
  uint32_t Area4() {
    auto header = fixture_.Table().EngineFile().AccessHeader(txn_.get(), false);
    return getU32(header->Area(TnxHeaderArea::BlobEngine));
  }
  void ExpectClean(uint64_t number) {
    for (const auto& f : blobs_->CheckBlob(txn_.get(), number)) ADD_FAILURE() << f;
    for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  }

  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture fixture_;
  TnxBlobHandlerRegistry handlers_;
  std::unique_ptr<TnxBaseBlobEngine> blobs_;
  std::unique_ptr<TnxBaseTransaction> txn_;
};

TEST_F(BlobTest, RootKindFollowsTheLengthWritten) {
  struct Case {
    uint32_t length;
    uint8_t kind;
    uint32_t rootSize;
  } cases[] = {{5, 3, 13}, {11, 3, 13}, {12, 4, 13}, {100, 4, 101}, {20000, 5, 37}};
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const uint64_t number = blobs_->CreateBlob(*txn_);
    EXPECT_EQ(Segment(number), std::vector<uint8_t>(13, 0));
    const auto data = Bytes(c.length, c.length);
    Write(number, 0, data);
    const auto root = Segment(number);
    EXPECT_EQ(root[0], c.kind);
    EXPECT_EQ(root.size(), c.rootSize);
    if (c.kind == 3) {
      EXPECT_EQ(root[12], c.length);
    }
    EXPECT_EQ(Read(number), data);
    ExpectClean(number);
  }
}

// Two tables of one dictionary, each with a BLOB engine of its own, filled the same way by two
// paths that must leave the same blocks.
struct TwoBlobTables {
  TwoBlobTables() {
    a.Create(*dict);
    b.Create(*dict);
    first = CreateBlobEngine(a.Table().EngineFile(), dict.get(), {});
    second = CreateBlobEngine(b.Table().EngineFile(), dict.get(), {});
  }
  // Every block of the two files is the same.
  void ExpectSameBlocks() {
    const uint32_t blocks = a.File().BlockCount();
    ASSERT_EQ(b.File().BlockCount(), blocks);
    for (uint32_t n = 0; n < blocks; ++n) {
      TnxBlockRef x = a.Manager().GetBlock(a.File(), nullptr, false, n);
      TnxBlockRef y = b.Manager().GetBlock(b.File(), nullptr, false, n);
      ASSERT_EQ(std::memcmp(x.Data(), y.Data(), x.Size()), 0) << "block " << n;
    }
  }

  std::unique_ptr<TnxDataDictionary> dict = testing::DictionaryWithRecordLength(64);
  TableFixture a{"a.nx1"};
  TableFixture b{"b.nx1"};
  std::unique_ptr<TnxBaseBlobEngine> first;
  std::unique_ptr<TnxBaseBlobEngine> second;
};

// CreateBlobWith makes exactly what CreateBlob and a first WriteBlob make: two tables get the
// same BLOBs, one each way, and end up with the same blocks. The lengths take every root kind,
// roots that no longer fit in the block with room (lists of one or two data segments) and long
// lists.
TEST(BlobCreateWithTest, SameBlocksAsCreateThenWrite) {
  const uint32_t lengths[] = {0, 5, 11, 12, 2048, 2048, 3000, 8159, 8160, 2047, 20000, 1, 70000};
  TwoBlobTables tables;
  TableFixture& a = tables.a;
  TableFixture& b = tables.b;
  TnxBaseBlobEngine* withContent = tables.first.get();
  TnxBaseBlobEngine* inTwoSteps = tables.second.get();
  for (uint32_t round = 0; round < 6; ++round) {
    auto ta = a.Manager().BeginTransaction(false, false);
    auto tb = b.Manager().BeginTransaction(false, false);
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
      const std::vector<uint8_t> data = Bytes(lengths[i], round * 100 + i);
      const uint64_t x = withContent->CreateBlobWith(*ta, lengths[i], data.data());
      const uint64_t y = inTwoSteps->CreateBlob(*tb);
      if (!data.empty()) inTwoSteps->WriteBlob(*tb, y, 0, lengths[i], data.data());
      ASSERT_EQ(x, y) << "round " << round << ", length " << lengths[i];
      std::vector<uint8_t> back(lengths[i]);
      ASSERT_EQ(withContent->ReadBlob(ta.get(), x, 0, lengths[i], back.data()), lengths[i]);
      ASSERT_EQ(back, data);
    }
    a.Manager().CommitLevel(*ta);
    b.Manager().CommitLevel(*tb);
  }
  ASSERT_NO_FATAL_FAILURE(tables.ExpectSameBlocks());
  EXPECT_TRUE(withContent->CheckStorage(nullptr).empty());
}

// The same between BLOBs deleted again: blocks with gaps (a resize that does not fit may compact
// them) and blocks left with a few free bytes, where the root's block leaves the heap map after
// the root's growth though it was listed after the root alone, or the other way round. Random
// lengths up to a segment's size, every step compared by its address and every round's end by
// every block of the two files.
TEST(BlobCreateWithTest, SameBlocksAsCreateThenWriteBetweenDeletes) {
  TwoBlobTables tables;
  TableFixture& a = tables.a;
  TableFixture& b = tables.b;
  TnxBaseBlobEngine* withContent = tables.first.get();
  TnxBaseBlobEngine* inTwoSteps = tables.second.get();
  const uint32_t most = static_cast<Tnx1xBlobEngine&>(*withContent).Heap().MaxSegmentSize() - 1;
  std::mt19937 random(20261222);
  // Mostly memo-sized, some that nearly fill a block (the most a root holds, and a few bytes
  // less), some just past the small root, some lists.
  const auto length = [&] {
    switch (random() % 5) {
      case 0: return 12 + static_cast<uint32_t>(random() % 200);
      case 1: return most - static_cast<uint32_t>(random() % 40);
      case 2: return most + 1 + static_cast<uint32_t>(random() % (2 * most));
      default: return 1000 + static_cast<uint32_t>(random() % 2000);
    }
  };
  std::vector<uint64_t> live;
  for (uint32_t round = 0; round < 8; ++round) {
    auto ta = a.Manager().BeginTransaction(false, false);
    auto tb = b.Manager().BeginTransaction(false, false);
    // The first round holds one BLOB that fills its block alone: the block is listed in the
    // heap map (on a new map block) after the root alone and unlisted after the root's growth.
    for (uint32_t i = 0; i < (round == 0 ? 1 : 150); ++i) {
      if (!live.empty() && random() % 3 == 0) {
        const size_t at = random() % live.size();
        withContent->DeleteBlob(*ta, live[at]);
        inTwoSteps->DeleteBlob(*tb, live[at]);
        live.erase(live.begin() + static_cast<ptrdiff_t>(at));
        continue;
      }
      const uint32_t n = round == 0 ? most : length();
      const std::vector<uint8_t> data = Bytes(n, round * 1000 + i);
      const uint64_t x = withContent->CreateBlobWith(*ta, n, data.data());
      const uint64_t y = inTwoSteps->CreateBlob(*tb);
      inTwoSteps->WriteBlob(*tb, y, 0, n, data.data());
      ASSERT_EQ(x, y) << "round " << round << ", step " << i << ", length " << n;
      live.push_back(x);
    }
    a.Manager().CommitLevel(*ta);
    b.Manager().CommitLevel(*tb);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_NO_FATAL_FAILURE(tables.ExpectSameBlocks());
  }
  EXPECT_TRUE(withContent->CheckStorage(nullptr).empty());
}

// A new heap block is written in full by the heap, not cleared first: what its buffer or its
// place in the file held before must not show. Two tables take the same steps with different
// leftovers: BLOBs of 0xFF bytes in one and of zeros in the other, once rolled back (their
// buffers come back for the next new blocks) and once committed and deleted (their blocks go
// to the free chain and are handed out again); the BLOBs written afterwards leave the same
// blocks in both.
TEST(BlobNewBlockTest, LeftoversOfEarlierBlocksDoNotShow) {
  const uint32_t lengths[] = {5, 12, 300, 2048, 8159, 8160, 8161, 20000, 70000, 1};
  TwoBlobTables tables;
  struct Side {
    TableFixture& table;
    TnxBaseBlobEngine* blobs;
    uint8_t leftover;
  } sides[] = {{tables.a, tables.first.get(), 0xFF}, {tables.b, tables.second.get(), 0x00}};
  for (Side& side : sides) {
    TnxBufferManager& manager = side.table.Manager();
    const auto fill = [&](TnxBaseTransaction& t) {
      std::vector<uint64_t> numbers;
      for (uint32_t length : lengths) {
        const std::vector<uint8_t> data(length, side.leftover);
        numbers.push_back(side.blobs->CreateBlobWith(t, length, data.data()));
      }
      return numbers;
    };
    auto rolledBack = manager.BeginTransaction(false, false);
    fill(*rolledBack);
    manager.RollbackLevel(*rolledBack);
    auto kept = manager.BeginTransaction(false, false);
    const std::vector<uint64_t> numbers = fill(*kept);
    manager.CommitLevel(*kept);
    auto deleting = manager.BeginTransaction(false, false);
    for (uint64_t number : numbers) side.blobs->DeleteBlob(*deleting, number);
    manager.CommitLevel(*deleting);
    for (uint32_t round = 0; round < 2; ++round) {
      auto t = manager.BeginTransaction(false, false);
      for (uint32_t i = 0; i < std::size(lengths); ++i) {
        const std::vector<uint8_t> data = Bytes(lengths[i], round * 100 + i);
        side.blobs->CreateBlobWith(*t, lengths[i], data.data());
      }
      manager.CommitLevel(*t);
    }
    EXPECT_TRUE(side.blobs->CheckStorage(nullptr).empty());
  }
  ASSERT_NO_FATAL_FAILURE(tables.ExpectSameBlocks());
}

// A heap map block read from the file holds bytes after its entries (left by another writer;
// table a) or zeros (table b). Memos then fill its only listed block, so the map block is freed
// and taken for the next data segment's block within one operation: that block must be cleared
// around its segment as any other, and both files end the same. A map block made in the
// transaction itself is known clear and need not be.
TEST(BlobNewBlockTest, MapBlockFromTheFileIsClearedWhenItBecomesADataBlock) {
  TwoBlobTables tables;
  const std::vector<uint8_t> memo = Bytes(2048, 1);
  uint32_t mapBlock = 0;
  struct Side {
    TableFixture& table;
    TnxBaseBlobEngine* blobs;
    uint8_t leftover;
  } sides[] = {{tables.a, tables.first.get(), 0xAB}, {tables.b, tables.second.get(), 0x00}};
  for (Side& side : sides) {
    TnxBufferManager& manager = side.table.Manager();
    auto first = manager.BeginTransaction(false, false);
    side.blobs->CreateBlobWith(*first, 2048, memo.data());
    manager.CommitLevel(*first);
    {
      auto header = side.table.Table().EngineFile().AccessHeader(nullptr, false);
      mapBlock = getU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock);
    }
    ASSERT_NE(mapBlock, 0u);
    auto writer = manager.BeginTransaction(false, false);
    {
      TnxBlockRef b = manager.GetBlock(side.table.File(), writer.get(), true, mapBlock);
      const uint32_t used = kHmEntries + kHmEntrySize * getU16(b.Data() + kHmCount);
      std::memset(b.Data() + used, side.leftover, side.table.File().UsableBlockSize() - used);
    }
    manager.CommitLevel(*writer);
    auto memos = manager.BeginTransaction(false, false);
    for (int i = 0; i < 8; ++i) side.blobs->CreateBlobWith(*memos, 2048, memo.data());
    manager.CommitLevel(*memos);
    TnxBlockRef reused = manager.GetBlock(side.table.File(), nullptr, false, mapBlock);
    ASSERT_TRUE(HasBlockSignature(reused.Data(), kSigHeapDataBlock))
        << "the map block was to become a data block";
    EXPECT_TRUE(side.blobs->CheckStorage(nullptr).empty());
  }
  ASSERT_NO_FATAL_FAILURE(tables.ExpectSameBlocks());
}

// A transaction larger than the memory limit has the blocks its long BLOBs fill written to
// their places in the file as it goes, straight from the caller's bytes: the file must end as
// that of a transaction kept in memory to its commit. Table a runs within 1 MB (so the trim
// parks new blocks in place early), table b within 1000 MB (nothing is written before the
// commit); both take the same BLOBs, read them back inside the transaction (from the file for
// a), scribble over the caller's bytes once each call has returned, and roll back a nested
// level and a whole transaction on the way. Every block and the files' lengths compared.
TEST(BlobInPlaceTest, BlocksWrittenAheadFromTheCallersBytesEndAsInMemory) {
  const uint32_t lengths[] = {300000, 8159, 70000, 2048, 16318, 1048576, 8160, 12, 200000};
  TwoBlobTables tables;
  tables.a.Manager().SetMemoryLimit(1);
  tables.b.Manager().SetMemoryLimit(1000);
  struct Side {
    TableFixture& table;
    TnxBaseBlobEngine* blobs;
  } sides[] = {{tables.a, tables.first.get()}, {tables.b, tables.second.get()}};
  std::vector<uint64_t> numbers[2];
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s == 0 ? "table a" : "table b");
    TnxBufferManager& manager = sides[s].table.Manager();
    TnxBaseBlobEngine& blobs = *sides[s].blobs;
    const auto fill = [&](TnxBaseTransaction& t, uint32_t seed) {
      for (uint32_t i = 0; i < std::size(lengths); ++i) {
        std::vector<uint8_t> data = Bytes(lengths[i], seed + i);
        const std::vector<uint8_t> expected = data;
        const uint64_t number = blobs.CreateBlobWith(t, lengths[i], data.data());
        std::fill(data.begin(), data.end(), uint8_t{0xA5});
        std::vector<uint8_t> back(lengths[i]);
        ASSERT_EQ(blobs.ReadBlob(&t, number, 0, lengths[i], back.data()), lengths[i]);
        ASSERT_EQ(back, expected) << "length " << lengths[i];
        numbers[s].push_back(number);
      }
    };
    for (uint32_t round = 0; round < 3; ++round) {
      auto t = manager.BeginTransaction(false, false);
      ASSERT_NO_FATAL_FAILURE(fill(*t, round * 100));
      manager.BeginLevel(*t);
      ASSERT_NO_FATAL_FAILURE(fill(*t, round * 100 + 50));
      manager.RollbackLevel(*t);
      blobs.DropHeapCache();
      numbers[s].resize(numbers[s].size() - std::size(lengths));
      ASSERT_NO_FATAL_FAILURE(fill(*t, round * 100 + 70));
      if (round == 1) {
        manager.RollbackLevel(*t);
        blobs.DropHeapCache();
        numbers[s].resize(numbers[s].size() - 2 * std::size(lengths));
      } else {
        manager.CommitLevel(*t);
      }
    }
    EXPECT_TRUE(blobs.CheckStorage(nullptr).empty());
  }
  EXPECT_EQ(numbers[0], numbers[1]);
  EXPECT_EQ(tables.a.File().Size(), tables.b.File().Size());
  ASSERT_NO_FATAL_FAILURE(tables.ExpectSameBlocks());
}

// Gathered writes fail while `failing` is set (single-block writes still go through).
class FailingGatherFileSystem : public platform::ForwardingFileSystem {
 public:
  int WriteGatherAt(int fd, const platform::WritePiece* pieces, size_t pieceCount, int64_t position,
                    size_t* done) override {
    if (failing) {
      *done = 0;
      return EIO;
    }
    return ForwardingFileSystem::WriteGatherAt(fd, pieces, pieceCount, position, done);
  }
  bool failing = false;
};

// Where blocks a BLOB fills cannot go into the file ahead of the commit from the caller's
// bytes, they keep those bytes in memory (and a trim parks them as any other): a failing
// gathered write while the records go in, and an enciphered table, whose images the trim
// writes enciphered. One transaction of long BLOBs over a 1 MB memory limit; after the commit
// the table reopened reads every BLOB back and passes its check.
TEST(BlobInPlaceTest, BlocksThatCannotGoAheadKeepTheCallersBytes) {
  struct Case {
    const char* name;
    bool failWrites;
    bool enciphered;
  } cases[] = {{"written ahead", false, false},
               {"gathered writes failing", true, false},
               {"enciphered", false, true}};
  nxEncryptionSettings().SetPassPhrase(0, "pass phrase of the BLOB test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrevia_test::ScratchDir dir;
    const std::string path = dir.File("t.nx1");
    TnxDataDictionary dictionary;
    dictionary.FileDescriptor(0)->SetBlockSizeCode(1);
    if (c.enciphered) dictionary.SetEncryptionEngine("nx1xDefault");
    dictionary.AddField("Id", "", TnxFieldType::nxtInt32, 0);
    dictionary.AddField("Data", "", TnxFieldType::nxtBlob, 0);
    FailingGatherFileSystem fileSystem;
    TnxTableCreateOptions options;
    options.fileSystem = &fileSystem;
    std::vector<std::string> blobs;
    {
      auto store = TnxTableStore::Create(path, dictionary, options);
      store->BufferManager().SetMemoryLimit(1);
      fileSystem.failing = c.failWrites;
      store->StartTransaction();
      for (uint32_t i = 0; i < 24; ++i) {
        const std::vector<uint8_t> bytes = Bytes(100000 + 8159 * i, i);
        std::string data(bytes.begin(), bytes.end());
        std::vector<uint8_t> record = store->NewRecord();
        store->InsertRecord(record, {{1, data}});
        // The caller's bytes are its own again once the insert has returned.
        blobs.push_back(data);
        std::fill(data.begin(), data.end(), '\xA5');
      }
      fileSystem.failing = false;
      store->Commit();
    }
    auto store = TnxTableStore::Open(path);
    std::vector<std::string> read;
    store->ForEachInIndexOrder(0, [&](uint64_t, const uint8_t* record) {
      read.push_back(store->ReadBlobField(record, 1));
      return true;
    });
    EXPECT_TRUE(read == blobs);
    EXPECT_EQ(store->Check(), std::vector<std::string>{});
  }
  nxEncryptionSettings().ClearPassPhrase(0);
}

TEST_F(BlobTest, LargeBlobIsAListAndTruncationCollapsesIt) {
  Make();
  const uint64_t number = blobs_->CreateBlob(*txn_);
  const auto data = Bytes(20000, 3);
  Write(number, 0, data);
  const auto root = Segment(number);
  ASSERT_EQ(root[0], 5);
  const uint32_t entries = static_cast<uint32_t>((root.size() - 1) / 12);
  EXPECT_EQ(getU32(root.data() + 1 + 12 * (entries - 1) + 8), 20000u);
  for (uint32_t i = 0; i < entries; ++i) {
    const auto child = Segment(getU64(root.data() + 1 + 12 * i));
    EXPECT_EQ(child[0], 4);
    EXPECT_LE(child.size() - 1, 8159u);
  }
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), number), 20000u);
  ExpectClean(number);
  blobs_->TruncateBlob(*txn_, number, 100);
  const auto collapsed = Segment(number);
  EXPECT_EQ(collapsed[0], 4);
  EXPECT_EQ(collapsed.size(), 101u);
  EXPECT_EQ(Read(number), std::vector<uint8_t>(data.begin(), data.begin() + 100));
  ExpectClean(number);
}

TEST_F(BlobTest, LongBlobsNestListsAndShrinkBack) {
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t chunk;  // written in appends of this size
    bool nested;     // more entries than one list segment holds: lists under the root
  } cases[] = {
      {"one write past one list segment", 6'000'000, 6'000'000, true},
      {"appends smaller than a segment", 300'000, 1000, false},
      {"appends of whole segments", 200'000, 8159, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Make();
    const uint64_t number = blobs_->CreateBlob(*txn_);
    const auto data = Bytes(c.length, 9);
    for (uint32_t at = 0; at < c.length; at += c.chunk) {
      const uint32_t n = std::min(c.chunk, c.length - at);
      blobs_->WriteBlob(*txn_, number, at, n, data.data() + at);
    }
    ASSERT_EQ(blobs_->BlobLength(txn_.get(), number), c.length);
    if (c.nested) {
      EXPECT_EQ(Segment(getU64(Segment(number).data() + 1))[0], 5);
    }
    EXPECT_EQ(Read(number), data);
    ExpectClean(number);
    // Overwrite across segment boundaries in the middle.
    auto expected = data;
    const auto patch = Bytes(20000, 77);
    Write(number, c.length / 3, patch);
    std::copy(patch.begin(), patch.end(), expected.begin() + c.length / 3);
    EXPECT_EQ(Read(number), expected);
    for (uint32_t to : {c.length / 2 + 1, 9000u, 8159u, 100u, 5u, 0u}) {
      SCOPED_TRACE(to);
      blobs_->TruncateBlob(*txn_, number, to);
      expected.resize(to);
      EXPECT_EQ(Read(number), expected);
      ExpectClean(number);
    }
    EXPECT_EQ(Segment(number), std::vector<uint8_t>(13, 0));
    blobs_->DeleteBlob(*txn_, number);
    EXPECT_EQ(Area4(), 0u);
  }
}

TEST_F(BlobTest, RolledBackChangesLeaveNoStaleHeapMap) {
  Make();
  const uint64_t kept = blobs_->CreateBlob(*txn_);
  Write(kept, 0, Bytes(3000, 1));
  fixture_.Manager().CommitLevel(*txn_);
  txn_ = fixture_.Manager().BeginTransaction(false, false);
  const uint64_t lost = blobs_->CreateBlob(*txn_);
  Write(lost, 0, Bytes(50000, 2));
  blobs_->DeleteBlob(*txn_, kept);
  fixture_.Manager().RollbackLevel(*txn_);
  txn_ = fixture_.Manager().BeginTransaction(false, false);
  ExpectClean(kept);
  EXPECT_EQ(Read(kept), Bytes(3000, 1));
  const uint64_t fresh = blobs_->CreateBlob(*txn_);
  Write(fresh, 0, Bytes(20000, 3));
  ExpectClean(fresh);
  EXPECT_EQ(Read(kept), Bytes(3000, 1));
}

TEST_F(BlobTest, DamagedSegmentsAreRefusedAndReported) {
  Make();
  const uint64_t number = blobs_->CreateBlob(*txn_);
  Write(number, 0, Bytes(20000, 4));
  const auto root = Segment(number);
  const uint64_t child = getU64(root.data() + 1);
  struct Case {
    const char* name;
    uint64_t address;
    uint32_t offset;
    uint8_t value;
    const char* fault;
  } cases[] = {
      {"child kind", child, 0, 3, "child of kind 3"},
      {"entry end", number, 1 + 8, 0x10, "holds"},
      {"root kind", number, 0, 9, "unknown kind 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t old;
    {
      TnxHeapSegment s = Tree().Heap().GetSegment(txn_.get(), c.address, true);
      old = s.data[c.offset];
      s.data[c.offset] = c.value;
    }
    const auto faults = blobs_->CheckBlob(txn_.get(), number);
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
    EXPECT_NE(faults.front().find("block"), std::string::npos);
    ExpectError([&] { Read(number); }, nxe_GeneralBlobError);
    TnxHeapSegment s = Tree().Heap().GetSegment(txn_.get(), c.address, true);
    s.data[c.offset] = old;
  }
  ExpectClean(number);
}

// A heap block that one transaction changed (and so walked whole) is damaged by another writer
// after the commit: the next transaction that changes the block must walk it again, even
// though its copy of the block may sit in a buffer an earlier transaction's copy used (the
// rounds let the buffers come round). The damage is in the second BLOB's directory entry,
// which reading or writing the first BLOB alone does not look at; only the walk a change
// needs finds it.
TEST_F(BlobTest, HeapBlockDamagedAfterACommitIsRefusedByTheNextChange) {
  struct Case {
    const char* name;
    uint16_t entryValue;  // the new value of the second segment's directory entry
  } cases[] = {
      {"entry beyond the block", 0xFFFC},
      {"entry unaligned", 22},
      {"entry inside the directory", 8100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    const std::vector<uint8_t> data = Bytes(100, 1);
    const uint64_t first = blobs_->CreateBlobWith(*txn_, 100, data.data());
    const uint64_t second = blobs_->CreateBlobWith(*txn_, 100, data.data());
    const uint32_t block = HeapAddressBlock(first);
    ASSERT_EQ(HeapAddressBlock(second), block);
    ASSERT_EQ(HeapAddressSegment(second), 2u);
    const uint32_t usable = fixture_.File().UsableBlockSize();
    const uint32_t entryOffset = usable - 6 - 2 * 2;
    const auto setEntry = [&](uint16_t value) {
      auto other = fixture_.Manager().BeginTransaction(false, false);
      {
        TnxBlockRef b = fixture_.Manager().GetBlock(fixture_.File(), other.get(), true, block);
        putU16(b.Data() + entryOffset, value);
      }
      fixture_.Manager().CommitLevel(*other);
    };
    uint16_t sound = 0;
    {
      TnxBlockRef b = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), false, block);
      sound = getU16(b.Data() + entryOffset);
    }
    fixture_.Manager().CommitLevel(*txn_);
    for (uint32_t round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      txn_ = fixture_.Manager().BeginTransaction(false, false);
      Write(first, 0, Bytes(100, 2 + round));
      fixture_.Manager().CommitLevel(*txn_);
      txn_.reset();
      setEntry(c.entryValue);
      txn_ = fixture_.Manager().BeginTransaction(false, false);
      EXPECT_EQ(Read(first), Bytes(100, 2 + round));
      ExpectError([&] { Write(first, 0, Bytes(100, 9)); }, nxe_CorruptFile);
      ExpectError([&] { blobs_->DeleteBlob(*txn_, first); }, nxe_CorruptFile);
      fixture_.Manager().RollbackLevel(*txn_);
      txn_.reset();
      setEntry(sound);
    }
    blobs_.reset();
  }
}

TEST_F(BlobTest, WriteFailingHalfWayMarksTheLevelCorrupt) {
  Make();
  const uint64_t number = blobs_->CreateBlob(*txn_);
  Write(number, 0, Bytes(20000, 4));
  ExpectError([&] { Write(number, 20001, Bytes(1, 1)); }, nxe_InvalidBlobOffset);
  EXPECT_EQ(txn_->CommitState(), 0);  // refused before anything changed
  {
    const uint64_t last = getU64(Segment(number).data() + 1 + 12 * 2);
    TnxHeapSegment s = Tree().Heap().GetSegment(txn_.get(), last, true);
    s.data[0] = 3;  // damaged child
  }
  ExpectError([&] { Write(number, 0, Bytes(20000, 5)); }, nxe_GeneralBlobError);
  EXPECT_EQ(txn_->CommitState(), nxe_TransactionCorrupt);
}

TEST_F(BlobTest, WriteAndTruncateLimits) {
  Make();
  const uint64_t number = blobs_->CreateBlob(*txn_);
  const uint64_t other = blobs_->CreateBlob(*txn_);  // keeps the block alive
  Write(number, 0, Bytes(10, 1));
  ExpectError([&] { Write(number, 11, Bytes(1, 1)); }, nxe_InvalidBlobOffset,
              "Offset value is greater than the length of the BLOB");
  Write(number, 10, Bytes(5, 2));  // exactly at the length: appends
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), number), 15u);
  ExpectError([&] { blobs_->TruncateBlob(*txn_, number, 16); }, nxe_InvalidBlobLength,
              "Truncate length is greater than length of BLOB");
  blobs_->TruncateBlob(*txn_, number, 0);
  EXPECT_EQ(Segment(number)[0], 0);
  EXPECT_TRUE(blobs_->DeleteIfEmpty(*txn_, number));
  ExpectError([&] { blobs_->BlobLength(txn_.get(), number); }, nxe_SegmentDeleted,
              "segment deleted");
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), other), 0u);
}

TEST_F(BlobTest, HeapMapUpkeep) {
  Make();
  EXPECT_EQ(Area4(), 0u);
  auto& heap = Heap();
  // A 13-byte root in a new block: 20 + 16 used, one entry.
  const uint64_t root = blobs_->CreateBlob(*txn_);
  const uint32_t block = HeapAddressBlock(root);
  const std::vector<uint32_t> maps = heap.testOnlyMapBlocks(*txn_);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(Area4(), maps[0]);
  EXPECT_EQ(heap.testOnlyHeapMap(*txn_)[block], 8192u - 32 - 16 - 2);
  const std::vector<uint8_t> big(8098, 7), tiny(2, 1);
  // 8098 bytes occupy 8100: exactly 40 free bytes remain (listed).
  const uint64_t a = heap.AllocSegment(*txn_, {TnxSegmentPiece(big)});
  EXPECT_EQ(HeapAddressBlock(a), block);
  EXPECT_EQ(heap.testOnlyHeapMap(*txn_)[block], 40u);
  // Another entry and 4 bytes: 34 free bytes (not listed, still allocated).
  const uint64_t b = heap.AllocSegment(*txn_, {TnxSegmentPiece(tiny)});
  EXPECT_EQ(HeapAddressBlock(b), block);
  auto map = heap.testOnlyHeapMap(*txn_);
  EXPECT_EQ(map.count(block), 0u);
  heap.FreeSegment(*txn_, b);  // 4 reclaimable bytes, less the 8-byte allowance: still 34
  EXPECT_EQ(heap.testOnlyHeapMap(*txn_).count(block), 0u);
  heap.FreeSegment(*txn_, a);  // 8104 reclaimable: listed again
  map = heap.testOnlyHeapMap(*txn_);
  ASSERT_EQ(map.count(block), 1u);
  EXPECT_EQ(map[block], 34u + 8104 - 8);
  for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  // The last segment frees the block, its map entry, the map block and area 4.
  blobs_->DeleteBlob(*txn_, root);
  EXPECT_EQ(Area4(), 0u);
  EXPECT_TRUE(heap.testOnlyMapBlocks(*txn_).empty());
  for (uint32_t n : {block, maps[0]}) {
    TnxBlockRef freed = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), false, n);
    EXPECT_TRUE(HasBlockSignature(freed.Data(), kSigFreeBlock)) << n;
  }
  EXPECT_TRUE(blobs_->CheckStorage(txn_.get()).empty());
}

// A segment grown with new content over bytes an earlier, longer segment left in the block:
// the content is the pieces (cut at the new size), then zero, whether the segment grows where
// it lies or moves (a segment after it), and whether the pieces fall short of the new size,
// fill it or run past it. Both the resize alone and the allocation followed by a resize.
TEST_F(BlobTest, GrownSegmentHoldsThePiecesThenZero) {
  struct Case {
    const char* name;
    uint32_t size;        // the new content size
    uint32_t piecesSize;  // the bytes the pieces bring
    bool neighbour;       // a segment after it, so that growing moves it
  } cases[] = {
      {"in place, pieces short", 3000, 1000, false},
      {"in place, pieces fill", 3000, 3000, false},
      {"in place, pieces longer", 3000, 4000, false},
      {"moved, pieces short", 3000, 1000, true},
      {"moved, pieces fill", 3000, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    auto& heap = Heap();
    const std::vector<uint8_t> leftover(6000, 0xFF);
    const uint64_t address = heap.AllocSegment(*txn_, {TnxSegmentPiece(leftover)});
    ASSERT_TRUE(heap.ResizeSegmentInBlock(*txn_, address, 10));
    if (c.neighbour) heap.AllocSegment(*txn_, {TnxSegmentPiece(Bytes(20, 9))});
    const std::vector<uint8_t> pieces = Bytes(c.piecesSize, 3);
    const size_t half = pieces.size() / 2;
    ASSERT_TRUE(
        heap.ResizeSegmentInBlock(*txn_, address, c.size,
                                  {TnxSegmentPiece(pieces.data(), half),
                                   TnxSegmentPiece(pieces.data() + half, pieces.size() - half)}));
    std::vector<uint8_t> expected(c.size, 0);
    std::copy_n(pieces.begin(), std::min<size_t>(c.size, pieces.size()), expected.begin());
    EXPECT_EQ(Segment(address), expected);

    const TnxResizedSegment made = heap.AllocSegmentThenResize(
        *txn_, {TnxSegmentPiece(Bytes(13, 4))}, c.size, {TnxSegmentPiece(pieces)});
    if (made.resized) EXPECT_EQ(Segment(made.address), expected);
    for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  }
}

TEST_F(BlobTest, ListedAtFortyFreeBytes) {
  // After a 13-byte root, a segment of `size` leaves `freeBytes` in the block.
  struct Case {
    uint32_t size;
    uint32_t freeBytes;
    bool listed;
  } cases[] = {{8098, 40, true}, {8099, 36, false}, {8094, 44, true}, {8102, 36, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TearDown();
    Make();
    auto& heap = Heap();
    const uint64_t root = blobs_->CreateBlob(*txn_);
    const std::vector<uint8_t> bytes(c.size, 1);
    const uint64_t a = heap.AllocSegment(*txn_, {TnxSegmentPiece(bytes)});
    ASSERT_EQ(HeapAddressBlock(a), HeapAddressBlock(root));
    auto map = heap.testOnlyHeapMap(*txn_);
    EXPECT_EQ(map.count(HeapAddressBlock(root)) == 1, c.listed);
    if (c.listed) {
      EXPECT_EQ(map[HeapAddressBlock(root)], c.freeBytes);
    }
    for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  }
}

TEST_F(BlobTest, MapBlocksChainAndEmptyTailIsFreed) {
  Make("nx1xDefault", nullptr, 0);  // 4096-byte blocks: 679 entries per map block
  auto& heap = Heap();
  const uint32_t perMap = (4096 - 22) / 6;
  // Each segment fills most of a new block and leaves it listed (with more than 40 free bytes).
  const std::vector<uint8_t> bytes(heap.MaxSegmentSize() - 60, 1);
  std::vector<uint64_t> segments;
  for (uint32_t i = 0; i < perMap + 1; ++i) {
    segments.push_back(heap.AllocSegment(*txn_, {TnxSegmentPiece(bytes)}));
  }
  EXPECT_EQ(heap.testOnlyHeapMap(*txn_).size(), perMap + 1);
  const std::vector<uint32_t> maps = heap.testOnlyMapBlocks(*txn_);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(Area4(), maps[0]);
  for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  // Freeing a block listed in the first map block moves that block's last entry into its place;
  // the second map block keeps its entry.
  heap.FreeSegment(*txn_, segments.front());
  EXPECT_EQ(heap.testOnlyMapBlocks(*txn_).size(), 2u);
  // Emptying the second map block frees it and ends the chain at the first.
  heap.FreeSegment(*txn_, segments.back());
  EXPECT_EQ(heap.testOnlyMapBlocks(*txn_), std::vector<uint32_t>{maps[0]});
  {
    TnxBlockRef first = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), false, maps[0]);
    EXPECT_EQ(getU32(first.Data() + kHmNext), 0u);
    TnxBlockRef second = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), false, maps[1]);
    EXPECT_TRUE(HasBlockSignature(second.Data(), kSigFreeBlock));
  }
  for (const auto& f : blobs_->CheckStorage(txn_.get())) ADD_FAILURE() << f;
  // The map survives being rebuilt from the blocks.
  const auto before = heap.testOnlyHeapMap(*txn_);
  blobs_->DropHeapCache();
  EXPECT_EQ(heap.testOnlyHeapMap(*txn_), before);
  for (size_t i = 1; i + 1 < segments.size(); ++i) heap.FreeSegment(*txn_, segments[i]);
  EXPECT_EQ(Area4(), 0u);
  EXPECT_TRUE(heap.testOnlyMapBlocks(*txn_).empty());
}

TEST_F(BlobTest, SegmentNumberErrors) {
  Make();
  const uint64_t a = blobs_->CreateBlob(*txn_);
  const uint64_t b = blobs_->CreateBlob(*txn_);
  blobs_->DeleteBlob(*txn_, a);
  struct Case {
    uint64_t address;
    int32_t code;
    const char* text;
  } cases[] = {
      {a, nxe_SegmentDeleted, "segment deleted (1)"},
      {MakeHeapAddress(HeapAddressBlock(b), 9), nxe_InvalidSegment, "invalid segment number (9)"},
      {MakeHeapAddress(HeapAddressBlock(b), 0), nxe_InvalidSegment, "invalid segment number (0)"},
      {MakeHeapAddress(1, 1), nxe_NotHeapBlock, "not a valid heap block"},
  };
  for (const Case& c : cases) {
    ExpectError([&] { blobs_->BlobLength(txn_.get(), c.address); }, c.code, c.text);
  }
  ExpectError([&] { Heap().FreeSegment(*txn_, a); }, nxe_SegmentDeleted,
              "segment already deleted (1)");
}

TEST_F(BlobTest, RandomWorkloadMatchesModel) {
  Make();
  std::mt19937 rng(12345);
  std::map<uint64_t, std::vector<uint8_t>> model;
  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (model.empty() || op == 0) {
      model[blobs_->CreateBlob(*txn_)] = {};
      continue;
    }
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    const uint64_t number = it->first;
    auto& bytes = it->second;
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    if (op <= 5) {
      const uint32_t offset = length == 0 ? 0 : static_cast<uint32_t>(rng() % (length + 1));
      const uint32_t count = (rng() % 4 == 0) ? static_cast<uint32_t>(rng() % 30000)
                                              : static_cast<uint32_t>(rng() % 300);
      const auto data = Bytes(count, static_cast<uint32_t>(step));
      Write(number, offset, data);
      if (offset + count > bytes.size()) bytes.resize(offset + count);
      std::copy(data.begin(), data.end(), bytes.begin() + offset);
    } else if (op <= 7) {
      const uint32_t to = length == 0 ? 0 : static_cast<uint32_t>(rng() % (length + 1));
      blobs_->TruncateBlob(*txn_, number, to);
      bytes.resize(to);
    } else {
      blobs_->DeleteBlob(*txn_, number);
      model.erase(it);
    }
    for (auto& [n, b] : model) {
      ASSERT_EQ(Read(n), b) << "step " << step;
      for (const auto& f : blobs_->CheckBlob(txn_.get(), n)) FAIL() << "step " << step << ": " << f;
    }
    for (const auto& f : blobs_->CheckStorage(txn_.get())) FAIL() << "step " << step << ": " << f;
    if (step % 50 == 49) blobs_->DropHeapCache();
  }
  fixture_.Manager().CommitLevel(*txn_);
  fixture_.Reopen();
  blobs_ = CreateBlobEngine(fixture_.Table().EngineFile(), &fixture_.Table().Dictionary());
  txn_ = fixture_.Manager().BeginTransaction(false, false);
  for (auto& [n, b] : model) EXPECT_EQ(Read(n), b);
  EXPECT_TRUE(blobs_->CheckStorage(txn_.get()).empty());
}

// Fails one kind of external-file call.
class FailingFileSystem : public platform::ForwardingFileSystem {
 public:
  int failOpen = 0, failRead = 0, failClose = 0;
  int OpenFile(const std::string& path, const platform::OpenOptions& options, int* fd) override {
    opened = options;
    return failOpen ? failOpen : ForwardingFileSystem::OpenFile(path, options, fd);
  }
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    return failRead ? failRead : ForwardingFileSystem::ReadAt(fd, buffer, count, position, done);
  }
  int CloseFile(int fd) override {
    const int rc = ForwardingFileSystem::CloseFile(fd);
    return failClose ? failClose : rc;
  }
  platform::OpenOptions opened;
};

class FileBlobTest : public BlobTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FileBlobTest, ExternalFileIsReadOnlyAndItsFailuresAreReported) {
  FailingFileSystem fs;
  Make(GetParam(), &fs);
  const std::string path = fixture_.Dir().File("picture.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out << "external data";
  }
  const uint64_t number = blobs_->CreateFileBlob(*txn_, path);
  EXPECT_EQ(blobs_->FileBlobName(txn_.get(), number), path);
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), number), 13u);
  uint8_t buffer[8] = {};
  EXPECT_EQ(blobs_->ReadBlob(txn_.get(), number, 9, 8, buffer), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "data");
  EXPECT_EQ(fs.opened.access, platform::FileAccess::kRead);
  EXPECT_EQ(fs.opened.share, platform::FileShare::kReadWrite);
  ExpectError([&] { Write(number, 0, Bytes(1, 1)); }, nxe_FieldReadOnly);
  struct Case {
    int FailingFileSystem::*which;
    int32_t code;
    const char* text;
  } cases[] = {
      {&FailingFileSystem::failOpen, nxe_FileBlobOpenFailed, "opening the external file"},
      {&FailingFileSystem::failRead, nxe_FileBlobReadFailed, "reading the external file"},
      {&FailingFileSystem::failClose, nxe_FileBlobCloseFailed, "closing the external file"},
  };
  for (const Case& c : cases) {
    fs.*c.which = EIO;
    ExpectError([&] { blobs_->ReadBlob(txn_.get(), number, 0, 8, buffer); }, c.code, c.text);
    fs.*c.which = 0;
  }
  ExpectError([&] { blobs_->TruncateBlob(*txn_, number, 1); }, nxe_FieldReadOnly);
  blobs_->TruncateBlob(*txn_, number, 0);
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), number), 0u);
}

class EchoHandler : public TnxBlobHandler {
 public:
  uint32_t Length(uint32_t value1, uint32_t) override { return value1; }
  uint32_t Read(uint32_t value1, uint32_t value2, uint32_t offset, uint32_t count,
                uint8_t* target) override {
    uint32_t n = offset >= value1 ? 0 : std::min(count, value1 - offset);
    for (uint32_t i = 0; i < n; ++i) target[i] = static_cast<uint8_t>(value2 + offset + i);
    return n;
  }
};

TEST_P(FileBlobTest, HandlerBlobAsksTheRegisteredHandler) {
  Make(GetParam());
  handlers_.Register("Echo", std::make_shared<EchoHandler>());
  const uint64_t number = blobs_->CreateHandlerBlob(*txn_, "echo", 6, 10);
  const TnxHandlerBlobInfo info = blobs_->HandlerBlobInfo(txn_.get(), number);
  EXPECT_EQ(info.name, "echo");
  EXPECT_EQ(info.value1, 6u);
  EXPECT_EQ(info.value2, 10u);
  EXPECT_EQ(blobs_->BlobLength(txn_.get(), number), 6u);
  uint8_t buffer[6];
  EXPECT_EQ(blobs_->ReadBlob(txn_.get(), number, 4, 6, buffer), 2u);
  EXPECT_EQ(buffer[0], 14);
  const uint64_t unknown = blobs_->CreateHandlerBlob(*txn_, "nobody", 1, 1);
  ExpectError([&] { blobs_->BlobLength(txn_.get(), unknown); }, nxe_GeneralBlobError);
}

INSTANTIATE_TEST_SUITE_P(Engines, FileBlobTest, ::testing::Values("nx1xDefault", "nx1xSimple"));

TEST_F(BlobTest, SimpleEngineChains) {
  Make("nx1xSimple");
  struct Case {
    uint32_t length;
    uint32_t truncateTo;
    uint32_t blocksAfter;
  } cases[] = {{0, 0, 1}, {5, 2, 1}, {8165, 8165, 1}, {8166, 100, 1}, {30000, 16331, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const uint64_t number = blobs_->CreateBlob(*txn_);
    const auto data = Bytes(c.length, c.length);
    Write(number, 0, data);
    EXPECT_EQ(Read(number), data);
    EXPECT_TRUE(blobs_->CheckBlob(txn_.get(), number).empty());
    blobs_->TruncateBlob(*txn_, number, c.truncateTo);
    EXPECT_EQ(Read(number), std::vector<uint8_t>(data.begin(), data.begin() + c.truncateTo));
    uint32_t blocks = 0;
    for (uint32_t b = static_cast<uint32_t>(number); b != kBhEnd; ++blocks) {
      TnxBlockRef ref = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), false, b);
      b = getU32(ref.Data() + kBhNext);
    }
    EXPECT_EQ(blocks, c.blocksAfter);
    EXPECT_TRUE(blobs_->CheckBlob(txn_.get(), number).empty());
    blobs_->DeleteBlob(*txn_, number);
    ExpectError([&] { blobs_->BlobLength(txn_.get(), number); }, nxe_GeneralBlobError,
                "BLOB has been deleted, cannot read/delete it");
  }
}

// A chain block whose used-bytes count is beyond the block: reading reports the BLOB, and a
// write is refused (8962) instead of copying past the block.
TEST_F(BlobTest, SimpleEngineBlockUsingMoreThanItHoldsIsRefused) {
  Make("nx1xSimple");
  const uint64_t number = blobs_->CreateBlob(*txn_);
  Write(number, 0, Bytes(100, 1));
  {
    TnxBlockRef block = fixture_.Manager().GetBlock(fixture_.File(), txn_.get(), true,
                                                    static_cast<uint32_t>(number));
    putU16(block.Data() + kBhUsed, 0xFFFF);
  }
  EXPECT_FALSE(blobs_->CheckBlob(txn_.get(), number).empty());
  const auto data = Bytes(20000, 2);
  try {
    Write(number, 0, data);
    ADD_FAILURE() << "written";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_CorruptFile) << e.Message();
  }
}

TEST_F(BlobTest, UnknownEngineNamesAreRefused) {
  dict_ = testing::DictionaryWithRecordLength(64);
  fixture_.Create(*dict_);
  dict_->SetBlobDescriptor("TnxBaseBlobDescriptor")->SetEngineName("nx9");
  ExpectError([&] { CreateBlobEngine(fixture_.Table().EngineFile(), dict_.get()); },
              nxe_SubEngineNotSupported, "Unknown BLOB engine: \"nx9\"");
}

}  // namespace
}  // namespace tessera
