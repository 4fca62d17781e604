// The index engine: node layout, the leaf window, splits, deletes with borrowing and merging,
// searching, walking the leaf chain, revalidating positions and the verification walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "storage/dict/data_dictionary.h"
#include "tests/storage/index/index_test_support.h"

namespace tessera::indextest {
namespace {

// Drives the index engines against real table files and compares both the raw block bytes and the
// search results with worked-out values or with sorted models. Changes run in transactions of the
// buffer manager, and most checks then read with a null transaction, which gives the committed
// state. A reference packs a block number into the high 32 bits and a slot into the low 32, so
// references sort by block first and slot second. Fixed cases pin down the node layout, the splits
// and the merges; the random ones replay the same changes on a model and compare after each step.
// The last part covers the engine that keeps the entries of all indexes in one header block.
constexpr uint64_t Ref(uint32_t block, uint32_t slot) {
  return (static_cast<uint64_t>(block) << 32) | slot;
}

// ---- Geometry ------------------------------------------------------------------------------

TEST(IndexGeometryTest, EntrySizesAndCapacities) {
  // The expected numbers follow from the node layout. Entries start at byte 40; a leaf entry is
  // the stored key plus an 8-byte reference, and an internal entry is a 4-byte child block number
  // plus the stored key, plus the reference where duplicates need it. An internal node ends with
  // one more child number, so 8-byte reference keys give 40 + 679 x 12 + 4 = 8192, and a leaf
  // takes (8192 - 40) / 8 = 1019 entries.
  struct Case {
    uint32_t keyLength;
    bool refKey;
    bool allowDups;
    uint32_t usable;
    // For the 33-byte key the stored length is 36, so an internal entry is 4 + 36 = 40 and a leaf
    // entry 36 + 8 = 44; (4096 - 40) / 44 gives 92 leaf entries. The 5-byte key stays at 5, and
    // 312 entries of 13 bytes fill the 4056 bytes exactly.
    uint32_t stored, internalEntry, leafEntry, internalCapacity, leafCapacity;
  };
  const Case cases[] = {
      {8, true, false, 8192, 8, 12, 8, 679, 1019},     // the sequential access index
      {8, true, true, 8192, 8, 12, 8, 679, 1019},      // a reference key is never unique by ref
      {32, false, true, 8192, 32, 44, 40, 185, 203},   // 32-byte keys with duplicates
      {32, false, false, 8192, 32, 36, 40, 226, 203},  // without duplicates: no ref inside
      {33, false, false, 4096, 36, 40, 44, 101, 92},   // keys above 32 bytes round up to 4
      {5, false, false, 4096, 5, 9, 13, 450, 312},     // short keys are not rounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLength);
    const TnxIndexGeometry g = ComputeIndexGeometry(c.keyLength, c.refKey, c.allowDups, c.usable);
    EXPECT_EQ(g.storedKeyLength, c.stored);
    EXPECT_EQ(g.internalEntry, c.internalEntry);
    EXPECT_EQ(g.leafEntry, c.leafEntry);
    EXPECT_EQ(g.internalCapacity, c.internalCapacity);
    EXPECT_EQ(g.leafCapacity, c.leafCapacity);
  }
}

// A node must have room for three entries, so a longer key forces a larger block size code. With
// 10000 units three keys alone take 30000 bytes, more than 16 KB, which leads to code 3; with
// 30000 units they take 90000 and the dictionary is refused.
TEST(IndexGeometryTest, BlockSizeRuleForThreeEntriesPerNode) {
  struct Case {
    int32_t units;  // one byte-array key field
    bool allowDups;
    int32_t wantCode;  // -1: refused with 15494
  };
  const Case cases[] = {
      {100, false, 0},
      {2000, true, 1},    // 3 x 2004 + 24 + 56 > 4096
      {10000, false, 3},  // needs 32 KB blocks
      {30000, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    TnxDataDictionary dict;
    dict.AddField("Id", "", TnxFieldType::nxtInt32, 0);
    int32_t remaining = c.units;
    int32_t n = 0;
    std::vector<int32_t> fields;
    // One field takes at most 4000 units here, so a longer key is spread over several fields:
    // 10000 becomes 4000 + 4000 + 2000. All of them go into one compound key below, so the key
    // length is their sum.
    while (remaining > 0) {
      const int32_t units = remaining > 4000 ? 4000 : remaining;
      dict.AddField("B" + std::to_string(n++), "", TnxFieldType::nxtByteArray, units);
      fields.push_back(dict.FieldCount() - 1);
      remaining -= units;
    }
    TnxIndexDescriptor* index =
        dict.AddIndex("ByBytes", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", c.allowDups);
    // The cast relies on the key descriptor class named in the AddIndex call just above; with
    // another class name there it would be invalid.
    auto* key = static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t f : fields) key->AddKeyField(f);
    dict.Prepare();
    // Prepare has already run outside ExpectError, so the refusal has to come from CheckDictionary
    // itself. The message counts the new index as #1 because a dictionary starts with index 0, the
    // sequential access index.
    if (c.wantCode < 0) {
      ExpectError([&] { Tnx1xIndexEngine::CheckDictionary(dict); }, nxe_MaxKeySizeExceeded,
                  "Maximum key size has been exceeded. Index: #1 ByBytes");
    } else {
      Tnx1xIndexEngine::CheckDictionary(dict);
      EXPECT_EQ(dict.FileDescriptor(0)->BlockSizeCode(), c.wantCode);
    }
  }
}

// The dictionary has one plain field and no extra index, so the format signature is the one thing
// that CheckDictionary can object to.
TEST(IndexGeometryTest, ForeignFormatIsRefused) {
  TnxDataDictionary dict;
  dict.AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dict.SetFileFormatSignature("XX!9");
  ExpectError([&] { Tnx1xIndexEngine::CheckDictionary(dict); }, nxe_IncompatibleSubEngine,
              "Tnx1xIndexEngine can only be used with Tessera 1.x files");
}

// ---- The sequential access index of a one-record table -------------------------------------

class SequentialIndexTest : public ::testing::Test {
 protected:
  // Two records of 4184 bytes do not fit into one of the 8192-byte blocks these tables use. The
  // tests mostly insert references to records that were never stored: the index treats a reference
  // as a plain number and does not look the record up.
  void SetUp() override { f_.Make(4184); }
  // Inserts one reference in a transaction of its own and returns the engine's answer. The key and
  // the reference hold the same value. A refused insert returns false without an exception, so its
  // transaction is still committed.
  bool Insert(uint64_t ref) {
    bool ok = false;
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      ok = f_.Sequential().InsertKey(t, RefKey(ref).data(), ref, nullptr);
    });
    return ok;
  }
  // Counterpart of Insert: false means that no such entry was there, and the transaction is
  // committed in that case too.
  bool Delete(uint64_t ref) {
    bool ok = false;
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      ok = f_.Sequential().DeleteKey(t, RefKey(ref).data(), ref, nullptr);
    });
    return ok;
  }
  IndexFixture f_;
};

// Pins the exact bytes after one record and one key. The order of the two inserts decides the
// block numbers: the record takes block 3 first, and the leaf then becomes block 4, with the index
// header already in block 2.
TEST_F(SequentialIndexTest, OneRecordLayout) {
  uint64_t ref = 0;
  uint64_t transactionNumber = 0;
  f_.table_.InTransaction([&](TnxBaseTransaction& t) {
    std::vector<uint8_t> record(4184, 0);
    ref = f_.table_.Records().InsertRecord(t, record.data());
    ASSERT_TRUE(f_.Sequential().InsertKey(t, RefKey(ref).data(), ref, nullptr));
    transactionNumber = t.TransactionNumber();
  });
  ASSERT_EQ(ref, Ref(3, 1));
  ASSERT_EQ(f_.HeaderBlock(), 2u);
  const std::vector<uint8_t> h = f_.Block(2);
  EXPECT_TRUE(HasBlockSignature(h.data(), kSigIndexBlock));
  EXPECT_EQ(getU64(h.data() + kIhChangeCounter), 2u);
  // The role byte tells the kinds of index block apart, since all carry the same signature: 0 is
  // the header, 1 an internal node, 2 a leaf.
  EXPECT_EQ(h[kIhRole], 0);
  EXPECT_EQ(GetIhKeyLength(h.data(), 0), 8);
  EXPECT_EQ(GetIhKeyCount(h.data(), 0), 1u);
  EXPECT_EQ(GetIhRoot(h.data(), 0), 4u);
  EXPECT_EQ(GetIhNodeCount(h.data(), 0), 1u);
  // Header entries without an index hold no root and a key length of 0, so entry 0 is the one in
  // use here.
  for (int32_t i = 1; i < kMaxIndexCount; ++i) {
    ASSERT_EQ(GetIhRoot(h.data(), i), kNoIndexBlock) << i;
    ASSERT_EQ(GetIhKeyLength(h.data(), i), 0) << i;
  }
  const std::vector<uint8_t> leaf = f_.Block(4);
  EXPECT_TRUE(HasBlockSignature(leaf.data(), kSigIndexBlock));
  EXPECT_EQ(GetBlockNumber(leaf.data()), 4u);
  // Bits 32 to 47 of a new node's counter carry the low 16 bits of the number of the transaction
  // that made it, and the low 32 bits start at 0. The top 16 bits are not checked.
  EXPECT_EQ((GetInCounter(leaf.data()) >> 32) & 0xFFFF, transactionNumber & 0xFFFF);
  EXPECT_EQ(GetInCounter(leaf.data()) & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(GetInPrev(leaf.data()), kNoIndexBlock);
  EXPECT_EQ(GetInNext(leaf.data()), kNoIndexBlock);
  // The first entry goes to the middle of the 1019 slots, 1018 / 2 = 509, which leaves equal room
  // for growth on both sides.
  EXPECT_EQ(GetInFirst(leaf.data()), 509u);
  EXPECT_EQ(GetInCount(leaf.data()), 1u);
  EXPECT_EQ(GetInRole(leaf.data()), 2);
  EXPECT_EQ(GetInIndex(leaf.data()), 0);
  // Slot 509 starts at 40 + 509 x 8 = 4112.
  EXPECT_EQ(getU64(leaf.data() + 4112), Ref(3, 1));
  EXPECT_TRUE(f_.indices_->CheckIndexes(nullptr).empty());

  // The next reference goes to slot 510.
  ASSERT_TRUE(Insert(Ref(3, 5)));
  const std::vector<uint8_t> after = f_.Block(4);
  EXPECT_EQ(GetInFirst(after.data()), 509u);
  EXPECT_EQ(GetInCount(after.data()), 2u);
  EXPECT_EQ(getU64(after.data() + 40 + 510 * 8), Ref(3, 5));
  EXPECT_EQ(f_.Sequential().KeyCount(nullptr), 2u);
}

// An append takes the free slot after the window until the window touches the last slot: 510
// entries from slot 509 end at slot 1018. The next append finds room on the left alone, so the
// window is moved to (1019 - 511) / 2 = 254. Such moves go on until all 1019 slots are taken, and
// the 1020th entry splits the leaf into 509 + 511.
TEST_F(SequentialIndexTest, LeafWindowMovesThenSplits) {
  // Ascending references appended one by one; after each step the leaf's window (and the
  // second leaf once the first has split).
  struct Case {
    uint32_t total;  // references inserted so far
    uint32_t first, count;
    // One leaf is its own root and counts as one node; the first split gives two leaves and a new
    // root, hence 3.
    uint32_t nodes;
    uint32_t secondFirst, secondCount;  // the new leaf after the split (nodes 3)
  };
  const Case cases[] = {
      {1, 509, 1, 1, 0, 0},     {2, 509, 2, 1, 0, 0},     {510, 509, 510, 1, 0, 0},
      {511, 254, 511, 1, 0, 0}, {1019, 0, 1019, 1, 0, 0}, {1020, 0, 509, 3, 254, 511},
  };
  // Kept outside the loop over the cases: each case continues the same index and adds what is
  // missing up to its total, so the last case inserts the single reference that causes the split.
  uint32_t inserted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      for (; inserted < c.total; ++inserted) {
        // Keeps the references ascending across the step to a new block number: number 999 is slot
        // 1000 of block 10, and number 1000 is slot 1 of block 11.
        const uint64_t ref = Ref(10 + inserted / 1000, 1 + inserted % 1000);
        ASSERT_TRUE(f_.Sequential().InsertKey(t, RefKey(ref).data(), ref, nullptr));
      }
    });
    const uint32_t root = f_.Sequential().RootBlock(nullptr);
    EXPECT_EQ(f_.Sequential().NodeCount(nullptr), c.nodes);
    uint32_t leafBlock = root;
    if (c.nodes > 1) {
      const std::vector<uint8_t> r = f_.Block(root);
      EXPECT_EQ(GetInRole(r.data()), 1);
      EXPECT_EQ(GetInCount(r.data()), 1u);
      // An internal node begins with child 0 at byte 40, followed by separator 0 at byte 44 and
      // child 1 at byte 52, that is 40 + 12. One entry therefore means two children.
      leafBlock = getU32(r.data() + 40);
      const uint32_t second = getU32(r.data() + 40 + 12);
      const std::vector<uint8_t> s = f_.Block(second);
      EXPECT_EQ(GetInFirst(s.data()), c.secondFirst);
      EXPECT_EQ(GetInCount(s.data()), c.secondCount);
      EXPECT_EQ(GetInPrev(s.data()), leafBlock);
      // The separator is the first leaf's last entry.
      const std::vector<uint8_t> l = f_.Block(leafBlock);
      // The last entry is addressed from slot 0, which holds here because the window of the first
      // leaf starts at 0 after the split.
      EXPECT_EQ(getU64(r.data() + 44), getU64(l.data() + 40 + (c.count - 1) * 8));
    }
    const std::vector<uint8_t> l = f_.Block(leafBlock);
    EXPECT_EQ(GetInFirst(l.data()), c.first);
    EXPECT_EQ(GetInCount(l.data()), c.count);
    EXPECT_EQ(f_.Sequential().KeyCount(nullptr), c.total);
    EXPECT_TRUE(f_.indices_->CheckIndexes(nullptr).empty());
  }
}

// When a new entry falls inside the window, one side has to shift by a slot, and the start of the
// window shows which one did: a smaller first slot means the left part moved, an unchanged one
// that the right part did. Slots 50, 60, 70 sit at 509 to 511; inserting 65 pushes 70 to slot 512
// and leaves the start at 509.
TEST_F(SequentialIndexTest, InsertBeforeTheWindowMovesLeftOrRecentres) {
  struct Case {
    std::vector<uint32_t> slots;  // record slots inserted, in this order (block 9)
    uint32_t first, count;
  };
  const Case cases[] = {
      {{50, 40}, 508, 2},          // before the only entry: the left part moves left
      {{50, 60, 55}, 508, 3},      // at the middle: the left part moves left
      {{50, 60, 70, 65}, 509, 4},  // past the middle: the right part moves right
      {{50, 40, 45}, 507, 3},      // before the middle: the left part moves left
  };
  for (const Case& c : cases) {
    // Each case needs a new table, since the expected slots count from a window that starts at the
    // middle slot 509.
    IndexFixture f;
    f.Make(4184);
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      for (uint32_t s : c.slots) {
        ASSERT_TRUE(f.Sequential().InsertKey(t, RefKey(Ref(9, s)).data(), Ref(9, s), nullptr));
      }
    });
    const std::vector<uint8_t> l = f.Block(f.Sequential().RootBlock(nullptr));
    EXPECT_EQ(GetInFirst(l.data()), c.first);
    EXPECT_EQ(GetInCount(l.data()), c.count);
    EXPECT_TRUE(f.indices_->CheckIndexes(nullptr).empty());
  }
  // A window blocked at slot 0 is re-centred: descending inserts fill slots 509 down to 0,
  // then the next one re-centres the 510 entries around a free slot.
  IndexFixture f;
  f.Make(4184);
  f.table_.InTransaction([&](TnxBaseTransaction& t) {
    // Runs from 1000 down to 490, which is 511 inserts: the first 510 fill slots 509 down to 0 and
    // the last one finds no slot before the window.
    for (uint32_t s = 1000; s > 489; --s) {
      ASSERT_TRUE(f.Sequential().InsertKey(t, RefKey(Ref(9, s)).data(), Ref(9, s), nullptr));
    }
  });
  const std::vector<uint8_t> l = f.Block(f.Sequential().RootBlock(nullptr));
  EXPECT_EQ(GetInFirst(l.data()), 254u);  // (1019 - 510 - 1) / 2, the new entry at the front
  EXPECT_EQ(GetInCount(l.data()), 511u);
  // The smallest reference came last and sits in the gap left in front of the 510 moved entries,
  // so it is the first entry of the window.
  EXPECT_EQ(getU64(l.data() + 40 + 254 * 8), Ref(9, 490));
  EXPECT_TRUE(f.indices_->CheckIndexes(nullptr).empty());
}

// The whole header block is compared, its change counter included, so a refused insert or delete
// must not write to the header at all, although its transaction is committed.
TEST_F(SequentialIndexTest, DuplicateInsertAndMissingDeleteChangeNothing) {
  ASSERT_TRUE(Insert(Ref(3, 1)));
  const std::vector<uint8_t> before = f_.Block(2);
  EXPECT_FALSE(Insert(Ref(3, 1)));
  EXPECT_FALSE(Delete(Ref(3, 2)));
  EXPECT_EQ(f_.Block(2), before);
  EXPECT_EQ(f_.Sequential().KeyCount(nullptr), 1u);
}

// An empty index has no root, not an empty leaf. The leaf goes back to the free blocks, where its
// signature changes, and the next insert has to build a new one.
TEST_F(SequentialIndexTest, DeletingTheOnlyKeyFreesTheLeaf) {
  ASSERT_TRUE(Insert(Ref(3, 1)));
  const uint32_t leaf = f_.Sequential().RootBlock(nullptr);
  const uint32_t freeBefore = f_.FreeBlocks();
  ASSERT_TRUE(Delete(Ref(3, 1)));
  EXPECT_EQ(f_.Sequential().RootBlock(nullptr), kNoIndexBlock);
  EXPECT_EQ(f_.Sequential().NodeCount(nullptr), 0u);
  EXPECT_EQ(f_.Sequential().KeyCount(nullptr), 0u);
  EXPECT_EQ(f_.FreeBlocks(), freeBefore + 1);
  EXPECT_TRUE(HasBlockSignature(f_.Block(leaf).data(), kSigFreeBlock));
  EXPECT_TRUE(f_.indices_->CheckIndexes(nullptr).empty());
  // The index works again afterwards, reusing the freed block.
  ASSERT_TRUE(Insert(Ref(3, 2)));
  EXPECT_EQ(f_.Sequential().RootBlock(nullptr), leaf);
}

// Walks the same path object forward to the end and then back. A new path stands before the first
// key, a failed NextKey leaves it after the last one, and PriorKey can start from there without a
// new search.
TEST_F(SequentialIndexTest, NextAndPriorAlongTheChain) {
  std::vector<uint64_t> refs;
  f_.table_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t i = 0; i < 2600; ++i) {
      // Inserted out of order so that leaves split in the middle as well.
      const uint32_t v = (i * 7919) % 2600;
      const uint64_t ref = Ref(5 + v / 100, 1 + v % 100);
      ASSERT_TRUE(f_.Sequential().InsertKey(t, RefKey(ref).data(), ref, nullptr));
      refs.push_back(ref);
    }
  });
  std::sort(refs.begin(), refs.end());
  // 2600 entries need at least three leaves of 1019, and with the root that makes four nodes, so
  // the walk has to cross from leaf to leaf.
  ASSERT_GT(f_.Sequential().NodeCount(nullptr), 3u);
  EXPECT_TRUE(f_.indices_->CheckIndexes(nullptr).empty());
  auto path = f_.Sequential().NewPath();
  std::vector<uint64_t> forward;
  while (f_.Sequential().NextKey(nullptr, *path)) forward.push_back(path->RefNr());
  EXPECT_EQ(forward, refs);
  EXPECT_EQ(path->State(), TnxIndexPathState::AfterLast);
  std::vector<uint64_t> backward;
  while (f_.Sequential().PriorKey(nullptr, *path)) backward.push_back(path->RefNr());
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, refs);
  EXPECT_EQ(path->State(), TnxIndexPathState::BeforeFirst);
}

// A path remembers its leaf and the change counter it saw there. The 1020th insert splits the full
// leaf into 509 + 511 entries, so the entry of slot 3 stays in the first leaf while those of slots
// 600 and 1019 move to the second. Resync must find the same entry again in each case, and walking
// on must work from there.
TEST_F(SequentialIndexTest, ResyncAfterAnotherTransactionSplitTheLeaf) {
  struct Case {
    uint32_t slot;  // the record the path stands on
  };
  const Case cases[] = {{3}, {600}, {1019}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    IndexFixture f;
    f.Make(4184);
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      for (uint32_t s = 1; s <= 1019; ++s) {
        ASSERT_TRUE(f.Sequential().InsertKey(t, RefKey(Ref(7, s)).data(), Ref(7, s), nullptr));
      }
    });
    auto path = f.Sequential().NewPath();
    ASSERT_TRUE(f.Sequential().FindKey(nullptr, TnxIndexSearchMode::FirstEqual,
                                       RefKey(Ref(7, c.slot)).data(), 0, 0, 0, *path));
    // The counter must differ after Resync even for slot 3, whose entry stays in place: its leaf
    // lost entries in the split, and a path that kept the old counter would not match its node.
    const uint64_t counter = path->LeafChangeCounter();
    ASSERT_EQ(f.Sequential().NodeCount(nullptr), 1u);
    // Another transaction splits the leaf.
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      ASSERT_TRUE(f.Sequential().InsertKey(t, RefKey(Ref(8, 1)).data(), Ref(8, 1), nullptr));
    });
    ASSERT_EQ(f.Sequential().NodeCount(nullptr), 3u);
    f.Sequential().Resync(nullptr, *path);
    EXPECT_TRUE(path->IsOnKey());
    EXPECT_EQ(path->RefNr(), Ref(7, c.slot));
    EXPECT_NE(path->LeafChangeCounter(), counter);
    ASSERT_TRUE(f.Sequential().NextKey(nullptr, *path));
    // Slot 1019 was the last entry before the split, so its successor is the newly inserted Ref(8,
    // 1).
    EXPECT_EQ(path->RefNr(), c.slot == 1019 ? Ref(8, 1) : Ref(7, c.slot + 1));
  }
}

// When the entry under a path is gone, Resync puts the path in the gap and reports the entry after
// it. With 3 deleted from 1 to 5 the path names 4 but is not on it, so PriorKey goes to 2 and
// skips nothing.
TEST_F(SequentialIndexTest, ResyncOfADeletedEntryLandsBetweenKeys) {
  f_.table_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t s = 1; s <= 5; ++s) {
      ASSERT_TRUE(f_.Sequential().InsertKey(t, RefKey(Ref(7, s)).data(), Ref(7, s), nullptr));
    }
  });
  auto path = f_.Sequential().NewPath();
  ASSERT_TRUE(f_.Sequential().FindKey(nullptr, TnxIndexSearchMode::FirstEqual,
                                      RefKey(Ref(7, 3)).data(), 0, 0, 0, *path));
  ASSERT_TRUE(Delete(Ref(7, 3)));
  f_.Sequential().Resync(nullptr, *path);
  EXPECT_EQ(path->State(), TnxIndexPathState::BetweenKeys);
  EXPECT_EQ(path->RefNr(), Ref(7, 4));
  ASSERT_TRUE(f_.Sequential().PriorKey(nullptr, *path));
  EXPECT_EQ(path->RefNr(), Ref(7, 2));
  // Emptying the index sends the position to an end.
  for (uint32_t s : {1u, 2u, 4u, 5u}) ASSERT_TRUE(Delete(Ref(7, s)));
  f_.Sequential().Resync(nullptr, *path);
  // With no entry left there is no gap to stand in, so the path is put after the last key, and
  // PriorKey then fails since nothing lies before it.
  EXPECT_EQ(path->State(), TnxIndexPathState::AfterLast);
  EXPECT_FALSE(f_.Sequential().PriorKey(nullptr, *path));
}

// Clearing must return internal nodes as well as leaves: the free block count has to grow by the
// full node count read before, not by the number of leaves.
TEST_F(SequentialIndexTest, ClearIndexFreesEveryNode) {
  f_.table_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t i = 0; i < 5000; ++i) {
      const uint64_t ref = Ref(20 + i / 500, 1 + i % 500);
      ASSERT_TRUE(f_.Sequential().InsertKey(t, RefKey(ref).data(), ref, nullptr));
    }
  });
  const uint32_t nodes = f_.Sequential().NodeCount(nullptr);
  // 5000 entries at no more than 1019 per leaf need at least five leaves, and with a root above
  // them that is six nodes or more.
  ASSERT_GT(nodes, 5u);
  const uint32_t freeBefore = f_.FreeBlocks();
  f_.table_.InTransaction([&](TnxBaseTransaction& t) { f_.Sequential().ClearIndex(t); });
  EXPECT_EQ(f_.FreeBlocks(), freeBefore + nodes);
  EXPECT_EQ(f_.Sequential().RootBlock(nullptr), kNoIndexBlock);
  EXPECT_EQ(f_.Sequential().NodeCount(nullptr), 0u);
  EXPECT_EQ(f_.Sequential().KeyCount(nullptr), 0u);
  EXPECT_TRUE(f_.indices_->CheckIndexes(nullptr).empty());
  auto path = f_.Sequential().NewPath();
  EXPECT_FALSE(f_.Sequential().NextKey(nullptr, *path));
}

// Damages one field of a leaf on disk at a time. A search must refuse the node with an exception,
// while the verification walk must turn the same damage into a fault text that names the block.
TEST_F(SequentialIndexTest, DamagedNodesAreRefusedAndReported) {
  ASSERT_TRUE(Insert(Ref(3, 1)));
  // Read from the first table and used for the tables of all cases: they are made by the same
  // steps, so their leaf gets the same block number.
  const uint32_t leaf = f_.Sequential().RootBlock(nullptr);
  struct Case {
    uint32_t offset;
    uint32_t value;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x44414544, nxe_NotIndexBlock, "is not a valid index block"},     // "DEAD"
      {4, 77, nxe_NotIndexBlock, "is not a valid index block"},             // another number
      {36, 0x0102, nxe_NotIndexBlock, "is not a valid index block"},        // index 1 at byte 37
      {32, (1u << 16) | 1019, nxe_CorruptFile, "index node entry window"},  // past the end
  };
  // Offset 36 holds the role and offset 37 the index number. The value 0x0102 is stored low byte
  // first, so the role stays 2, a valid leaf, and the index number alone is wrong. At offset 32
  // the two 16-bit halves are the start and the length of the window; 1 + 1019 exceeds the 1019
  // slots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    IndexFixture f;
    f.Make(4184);
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      ASSERT_TRUE(f.Sequential().InsertKey(t, RefKey(Ref(3, 1)).data(), Ref(3, 1), nullptr));
    });
    // The table has to be closed before the patch: closing writes what was committed and drops the
    // buffer manager, so the damaged bytes are read from disk after the reopening.
    f.table_.Close();
    f.table_.PatchU32(static_cast<int64_t>(leaf) * 8192 + c.offset, c.value);
    f.table_.Reopen();
    // Reopen replaces the table file object, so the engines made before it are bound to one that
    // no longer exists. A new indices engine is made on the reopened table.
    Tnx1xIndicesEngine indices(f.table_.Table().EngineFile(), f.table_.Table().Dictionary());
    auto& engine = indices.IndexEngine(0);
    auto path = engine.NewPath();
    ExpectError([&] { engine.NextKey(nullptr, *path); }, c.code, c.text);
    const std::vector<std::string> faults = indices.CheckIndexes(nullptr);
    ASSERT_FALSE(faults.empty());
    // The text after the assertion is evaluated when the assertion fails, and the list is known
    // not to be empty at this point.
    EXPECT_NE(faults[0].find("block " + std::to_string(leaf)), std::string::npos) << faults[0];
  }
}

// ---- Indexes of number keys ----------------------------------------------------------------

class NumberIndexTest : public ::testing::Test {
 protected:
  // Builds the key in the form the engine under test expects, so engine_ must have been set by the
  // test first. Returns the engine's answer; the transaction is committed either way.
  bool Insert(uint32_t value, uint64_t ref) {
    bool ok = false;
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      ok = engine_->InsertKey(t, NumberKey(*engine_, value).data(), ref, nullptr);
    });
    return ok;
  }
  // Both parts must match an entry: the value through its key and the reference of the record it
  // belongs to.
  bool Delete(uint32_t value, uint64_t ref) {
    bool ok = false;
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      ok = engine_->DeleteKey(t, NumberKey(*engine_, value).data(), ref, nullptr);
    });
    return ok;
  }
  // Returns the committed entries in index order, from the first key to the last. The value is
  // read from the first four bytes of the key, which are the same however long the key is padded.
  std::vector<std::pair<uint32_t, uint64_t>> Walk() {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    auto path = engine_->NewPath();
    while (engine_->NextKey(nullptr, *path)) out.emplace_back(getU32(path->Key()), path->RefNr());
    return out;
  }
  IndexFixture f_;
  // Null until a test has made its table and added its index; Insert, Delete and Walk use it
  // without a check.
  Tnx1xIndexEngine* engine_ = nullptr;
};

// Follows one pair of leaves down to a single one. A leaf entry is 400 + 8 bytes, so 4056 / 408
// gives 9 entries, and a leaf that drops to 3 has to be refilled from its sibling or joined with
// it.
TEST_F(NumberIndexTest, BorrowingThenMergingLeaves) {
  f_.Make(16);
  // 400-byte keys in 4096-byte blocks: 9 entries per leaf and per internal node.
  engine_ = &f_.AddNumberIndex(400, false);
  ASSERT_EQ(engine_->Geometry().leafCapacity, 9u);
  for (uint32_t v = 1; v <= 10; ++v) ASSERT_TRUE(Insert(v, Ref(3, v)));
  // 9 entries filled the leaf, the 10th split it into 4 + 6.
  ASSERT_EQ(engine_->NodeCount(nullptr), 3u);
  const uint32_t root = engine_->RootBlock(nullptr);
  // Reads the root block again on each call because the merge below replaces it. A root with role
  // 2 is itself the one leaf. An internal root with n entries has n + 1 children, hence the loop
  // up to and including the count; children lie 404 bytes apart, a 4-byte number plus a 400-byte
  // key.
  auto leafCounts = [&] {
    const std::vector<uint8_t> r = f_.Block(engine_->RootBlock(nullptr));
    std::vector<uint32_t> counts;
    if (GetInRole(r.data()) == 2) return std::vector<uint32_t>{GetInCount(r.data())};
    for (uint32_t i = 0; i <= GetInCount(r.data()); ++i) {
      counts.push_back(GetInCount(f_.Block(getU32(r.data() + 40 + i * 404)).data()));
    }
    return counts;
  };
  EXPECT_EQ(leafCounts(), (std::vector<uint32_t>{4, 6}));
  // Down to 3 entries with a sibling holding 6: one entry is borrowed.
  ASSERT_TRUE(Delete(1, Ref(3, 1)));
  // The left leaf held 2, 3, 4 after the delete and took 5 from its right sibling. The separator
  // has to become 5, the new last entry of the left leaf, or a search for 5 would go down to the
  // right leaf and miss it.
  EXPECT_EQ(leafCounts(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(engine_->NodeCount(nullptr), 3u);
  EXPECT_EQ(getU32(f_.Block(root).data() + 44), 5u);  // the separator follows
  EXPECT_TRUE(engine_->CheckIndex(nullptr).empty());
  // Down to 3 again with a sibling of 5: the two merge and the root goes.
  ASSERT_TRUE(Delete(2, Ref(3, 2)));
  // 3 + 5 = 8 entries fit into one leaf of 9. The root would be left with a single child, so it is
  // freed and the leaf becomes the root, with no neighbour on either side.
  EXPECT_EQ(leafCounts(), (std::vector<uint32_t>{8}));
  EXPECT_EQ(engine_->NodeCount(nullptr), 1u);
  const std::vector<uint8_t> leaf = f_.Block(engine_->RootBlock(nullptr));
  EXPECT_EQ(GetInPrev(leaf.data()), kNoIndexBlock);
  EXPECT_EQ(GetInNext(leaf.data()), kNoIndexBlock);
  EXPECT_TRUE(engine_->CheckIndex(nullptr).empty());
  EXPECT_EQ(Walk().size(), 8u);
}

// Among equal keys the reference decides the order, whatever the order of insertion. An entry is
// identified by key and reference together: the same pair is refused on insert, and a delete with
// another reference finds nothing.
TEST_F(NumberIndexTest, DuplicatesAreOrderedByReference) {
  f_.Make(16);
  engine_ = &f_.AddNumberIndex(32, true);
  // 4 + 32 + 8 bytes: the separator carries the reference too, since equal keys can lie on both
  // sides of it and the key alone would not tell which child to take.
  EXPECT_EQ(engine_->Geometry().internalEntry, 44u);
  EXPECT_EQ(engine_->Geometry().leafEntry, 40u);
  ASSERT_TRUE(Insert(7, Ref(3, 9)));
  ASSERT_TRUE(Insert(7, Ref(3, 2)));
  ASSERT_TRUE(Insert(5, Ref(3, 5)));
  EXPECT_FALSE(Insert(7, Ref(3, 2)));
  EXPECT_EQ(Walk(), (std::vector<std::pair<uint32_t, uint64_t>>{
                        {5, Ref(3, 5)}, {7, Ref(3, 2)}, {7, Ref(3, 9)}}));
  EXPECT_FALSE(Delete(7, Ref(3, 3)));
  ASSERT_TRUE(Delete(7, Ref(3, 9)));
  EXPECT_EQ(Walk(), (std::vector<std::pair<uint32_t, uint64_t>>{{5, Ref(3, 5)}, {7, Ref(3, 2)}}));
}

// Without duplicates the key alone decides whether an insert is refused, but a delete still
// compares the reference, so one record cannot remove the entry of another.
TEST_F(NumberIndexTest, UniqueKeysRefuseASecondReference) {
  f_.Make(16);
  engine_ = &f_.AddNumberIndex(12, false);
  ASSERT_TRUE(Insert(7, Ref(3, 1)));
  EXPECT_FALSE(Insert(7, Ref(3, 2)));
  EXPECT_FALSE(Delete(7, Ref(3, 2)));  // the entry of key 7 belongs to another record
  EXPECT_TRUE(Delete(7, Ref(3, 1)));
}

// The sorted entries by slot are 1: 100, 2 to 7: 150, 8: 199, 9: 200, 10: 300, 11: 301, 12 and 13:
// 350. A missed Equal search returns false yet leaves the path in the gap before the next greater
// entry; the other modes return true for the neighbour they find. OnKeyExact means that the entry
// equals the searched key over the compared fields, OnKey that it is a neighbour.
TEST_F(NumberIndexTest, FindKeyModes) {
  f_.Make(16);
  engine_ = &f_.AddNumberIndex(400, true);  // small nodes: the equal keys span leaves
  const uint32_t values[] = {100, 150, 150, 150, 150, 150, 150, 199, 200, 300, 301, 350, 350};
  uint32_t slot = 0;
  for (uint32_t v : values) ASSERT_TRUE(Insert(v, Ref(4, ++slot)));
  // Thirteen entries exceed the 9 that fit into a leaf, so the run of equal keys is searched
  // across a tree and not inside one node.
  ASSERT_GT(engine_->NodeCount(nullptr), 1u);
  ASSERT_TRUE(engine_->CheckIndex(nullptr).empty());
  using M = TnxIndexSearchMode;
  struct Case {
    M mode;
    uint32_t value;
    // 0 compares the whole key. With 1 the search value 123 stands for all entries from 100 to
    // 199, so the first equal one is slot 1 and the last is slot 8.
    int32_t fieldCount;  // 1: compare hundreds only
    // 0 searches by key alone. Another value picks one entry among equal keys: 150 with Ref(4, 5)
    // lands on slot 5 and not on slot 2, the first of the run.
    uint64_t refNr;
    bool found;
    uint32_t wantValue;  // the entry the path is on (found) or before (between keys)
    uint64_t wantRef;
    TnxIndexPathState state;
  };
  const Case cases[] = {
      {M::FirstEqual, 150, 0, 0, true, 150, Ref(4, 2), TnxIndexPathState::OnKeyExact},
      {M::LastEqual, 150, 0, 0, true, 150, Ref(4, 7), TnxIndexPathState::OnKeyExact},
      {M::FirstEqual, 150, 0, Ref(4, 5), true, 150, Ref(4, 5), TnxIndexPathState::OnKeyExact},
      {M::FirstEqual, 160, 0, 0, false, 199, Ref(4, 8), TnxIndexPathState::BetweenKeys},
      {M::LastEqual, 160, 0, 0, false, 199, Ref(4, 8), TnxIndexPathState::BetweenKeys},
      {M::FirstEqual, 999, 0, 0, false, 0, 0, TnxIndexPathState::AfterLast},
      {M::FirstGreaterOrEqual, 160, 0, 0, true, 199, Ref(4, 8), TnxIndexPathState::OnKey},
      {M::FirstGreaterOrEqual, 200, 0, 0, true, 200, Ref(4, 9), TnxIndexPathState::OnKeyExact},
      {M::FirstGreater, 150, 0, 0, true, 199, Ref(4, 8), TnxIndexPathState::OnKey},
      {M::FirstGreater, 350, 0, 0, false, 0, 0, TnxIndexPathState::AfterLast},
      {M::LastLessOrEqual, 160, 0, 0, true, 150, Ref(4, 7), TnxIndexPathState::OnKey},
      {M::LastLess, 150, 0, 0, true, 100, Ref(4, 1), TnxIndexPathState::OnKey},
      {M::LastLess, 100, 0, 0, false, 0, 0, TnxIndexPathState::BeforeFirst},
      {M::LastLessOrEqual, 99, 0, 0, false, 0, 0, TnxIndexPathState::BeforeFirst},
      // Over the first "field" only: 1xx and 3xx are groups of equal keys.
      {M::FirstEqual, 123, 1, 0, true, 100, Ref(4, 1), TnxIndexPathState::OnKeyExact},
      {M::LastEqual, 123, 1, 0, true, 199, Ref(4, 8), TnxIndexPathState::OnKeyExact},
      {M::FirstGreater, 123, 1, 0, true, 200, Ref(4, 9), TnxIndexPathState::OnKey},
      {M::LastLess, 399, 1, 0, true, 200, Ref(4, 9), TnxIndexPathState::OnKey},
      {M::LastEqual, 399, 1, 0, true, 350, Ref(4, 13), TnxIndexPathState::OnKeyExact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.mode) << " " << c.value << " fc " << c.fieldCount);
    auto path = engine_->NewPath();
    const bool found = engine_->FindKey(nullptr, c.mode, NumberKey(*engine_, c.value).data(),
                                        c.fieldCount, 0, c.refNr, *path);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(path->State(), c.state);
    // Before the first or after the last key there is no entry to read, so key and reference are
    // compared for the other states alone.
    if (c.state != TnxIndexPathState::AfterLast && c.state != TnxIndexPathState::BeforeFirst) {
      EXPECT_EQ(getU32(path->Key()), c.wantValue);
      EXPECT_EQ(path->RefNr(), c.wantRef);
    }
  }
}

// Searches in wide nodes (4-byte keys with the direct order: hundreds of entries per leaf),
// whose numbers are spread evenly, in clusters, geometrically or with runs of equal keys,
// find what a sorted model finds, for every number around the stored ones and every mode.
TEST(IndexWideNodeSearchTest, FindKeyMatchesASortedModel) {
  // The distributions differ in how far a position guessed from the size of the number lies from
  // the true one: close for even spacing, far off for clusters, powers of two or one huge outlier.
  // The last formula puts 1 and 0xFFFFFFF0 around values that lie close together from 100002 on.
  struct Case {
    const char* what;
    bool allowDups;
    std::function<uint32_t(uint32_t i)> value;  // the i-th stored number
  };
  const Case cases[] = {
      {"even", false, [](uint32_t i) { return 1000 + i * 7; }},
      {"clusters", false, [](uint32_t i) { return i % 2 == 0 ? 500 + i : 4'000'000'000u - i * 3; }},
      {"geometric", false, [](uint32_t i) { return i < 31 ? 1u << i : 0x80000000u + i; }},
      {"equal runs", true, [](uint32_t i) { return 10 + (i / 97) * 1000; }},
      {"one outlier", false,
       [](uint32_t i) { return i == 0   ? 1u
                               : i == 1 ? 0xFFFFFFF0u
                                        : 100'000 + i; }},
  };
  using M = TnxIndexSearchMode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexFixture f;
    f.Make(16);
    Tnx1xIndexEngine& engine = f.AddNumberIndex(4, c.allowDups, true);
    std::vector<std::pair<uint32_t, uint64_t>> model;
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      for (uint32_t i = 0; i < 1500; ++i) {
        const uint32_t v = c.value(i);
        const uint64_t ref = Ref(3, 1 + i);
        // The model takes what the engine accepted. Inserts come in the order of i, not of the
        // value, so the model is sorted afterwards by value and then reference, which is the order
        // of the index.
        if (engine.InsertKey(t, NumberKey(engine, v).data(), ref, nullptr)) {
          model.emplace_back(v, ref);
        }
      }
    });
    std::sort(model.begin(), model.end());
    ASSERT_GT(engine.NodeCount(nullptr), 2u);
    std::vector<uint32_t> probes;
    for (const auto& [v, ref] : model) {
      // The neighbours on both sides test the gaps as well as the hits. No probe wraps around: the
      // smallest stored number is 1 and the largest 0xFFFFFFF0.
      for (uint32_t p : {v - 1, v, v + 1}) probes.push_back(p);
    }
    for (uint32_t p : probes) {
      // The two bounds enclose the run of entries equal to p, and they coincide if there is none.
      // All four expected positions follow from them.
      const auto firstNotBelow = std::lower_bound(
          model.begin(), model.end(), p, [](const auto& e, uint32_t x) { return e.first < x; });
      const auto firstAbove = std::upper_bound(
          model.begin(), model.end(), p, [](uint32_t x, const auto& e) { return x < e.first; });
      struct Want {
        M mode;
        std::vector<std::pair<uint32_t, uint64_t>>::const_iterator at;  // end: none
      };
      // The Last modes want the entry just before a bound. If the bound is the beginning of the
      // model there is no such entry, and stepping back would leave the vector, so end() stands
      // for "not found" there.
      const Want wants[] = {
          {M::FirstGreaterOrEqual, firstNotBelow},
          {M::FirstGreater, firstAbove},
          {M::LastLessOrEqual, firstAbove == model.begin() ? model.end() : firstAbove - 1},
          {M::LastLess, firstNotBelow == model.begin() ? model.end() : firstNotBelow - 1},
      };
      for (const Want& w : wants) {
        auto path = engine.NewPath();
        const bool found =
            engine.FindKey(nullptr, w.mode, NumberKey(engine, p).data(), 0, 0, 0, *path);
        ASSERT_EQ(found, w.at != model.end()) << p << " mode " << static_cast<int>(w.mode);
        if (found) {
          ASSERT_EQ(getU32(path->Key()), w.at->first) << p << " mode " << static_cast<int>(w.mode);
          ASSERT_EQ(path->RefNr(), w.at->second) << p << " mode " << static_cast<int>(w.mode);
        }
      }
    }
  }
}

// A number index made with `keyLength`, `allowDups` and `direct`, changed at random with values
// below `valueRange` from the seed `seed` (the random-change tests of trees against models).
struct RandomTreeCase {
  int32_t keyLength;
  bool allowDups;
  // True makes the index with the key engine's direct order, in which searches compare the numbers
  // directly.
  bool direct;
  uint32_t valueRange;
  uint32_t seed;
};

// A search may start from the root an earlier operation read (the engine's root hint), which
// a root split, a collapse to the only child, a freed root taken again for another node or a
// rolled-back transaction may have made stale. Random changes, some rolled back, each followed
// by searches in every mode, by the same engine: every search finds what a sorted model finds.
TEST(IndexRootHintTest, SearchesAfterTheRootChangedMatchAModel) {
  using Case = RandomTreeCase;
  const Case cases[] = {
      {400, false, false, 400, 21},  // 9 entries per node: the root changes often
      {400, true, true, 60, 22},     // equal keys that span leaves
      {120, false, true, 2000, 23},
  };
  using M = TnxIndexSearchMode;
  using Model = std::vector<std::pair<uint32_t, uint64_t>>;
  // Every case starts with a new table and its own generator, so a failure can be followed with
  // the seed in the trace alone, without running the cases before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    IndexFixture f;
    f.Make(16);
    Tnx1xIndexEngine& engine = f.AddNumberIndex(c.keyLength, c.allowDups, c.direct);
    // Kept sorted by value and then reference at all times, since the searches are checked with
    // binary searches over it.
    Model model;
    std::mt19937 random(c.seed);
    // Every mode for `p` in `transaction` against `want` (sorted).
    const auto expectSearches = [&](TnxBaseTransaction* transaction, const Model& want,
                                    uint32_t p) {
      const auto less = [](const auto& e, uint32_t x) { return e.first < x; };
      const auto firstNotBelow = std::lower_bound(want.begin(), want.end(), p, less);
      const auto firstAbove = std::upper_bound(
          want.begin(), want.end(), p, [](uint32_t x, const auto& e) { return x < e.first; });
      const std::pair<M, Model::const_iterator> wants[] = {
          {M::FirstGreaterOrEqual, firstNotBelow},
          {M::FirstGreater, firstAbove},
          {M::LastLessOrEqual, firstAbove == want.begin() ? want.end() : firstAbove - 1},
          {M::LastLess, firstNotBelow == want.begin() ? want.end() : firstNotBelow - 1},
      };
      for (const auto& [mode, at] : wants) {
        auto path = engine.NewPath();
        const bool found =
            engine.FindKey(transaction, mode, NumberKey(engine, p).data(), 0, 0, 0, *path);
        // A failed assertion leaves this lambda and not the test, so the loop over the steps asks
        // for a fatal failure at its end and stops there.
        ASSERT_EQ(found, at != want.end()) << p << " mode " << static_cast<int>(mode);
        if (found) {
          ASSERT_EQ(getU32(path->Key()), at->first) << p << " mode " << static_cast<int>(mode);
          ASSERT_EQ(path->RefNr(), at->second) << p << " mode " << static_cast<int>(mode);
        }
      }
    };
    // Half the inserts go near the previous one's entry: they read no root, and leave the
    // hint as it was.
    auto near = engine.NewPath();
    // Makes one random change in `t` and repeats it in `m`. About 60 of 100 changes are inserts,
    // and an empty model forces one, because the delete branch divides by the number of entries.
    const auto change = [&](TnxBaseTransaction& t, Model& m) {
      const bool insert = random() % 100 < 60u || m.empty();
      if (insert) {
        const uint32_t v = random() % c.valueRange;
        const uint64_t ref = Ref(3 + random() % 4, 1 + random() % 8);
        const std::vector<uint8_t> key = NumberKey(engine, v);
        // Both ways get the same path, so an insert from the root moves it for the next insert
        // near it. A refused insert leaves the model alone.
        if (random() % 2 == 0 ? engine.InsertKeyNear(t, key.data(), ref, *near)
                              : engine.InsertKey(t, key.data(), ref, near.get())) {
          // Inserting at the lower bound of the pair keeps the model sorted without sorting it
          // again.
          m.insert(std::lower_bound(m.begin(), m.end(), std::make_pair(v, ref)), {v, ref});
        }
      } else {
        const auto it = m.begin() + static_cast<std::ptrdiff_t>(random() % m.size());
        ASSERT_TRUE(engine.DeleteKey(t, NumberKey(engine, it->first).data(), it->second, nullptr));
        m.erase(it);
      }
    };
    // The 600 steps make three rounds of 200. In each, steps 0 to 119 make 1 to 6 changes and
    // steps 120 to 199 one; these delete while more than 3 entries remain and fall back to a
    // random change below that.
    for (int step = 0; step < 600; ++step) {
      // Grow, shrink to a few entries (the root collapses and its blocks are freed), grow again.
      const int phase = step % 200;
      const int changes = phase < 120 ? 1 + static_cast<int>(random() % 6) : 1;
      const bool shrink = phase >= 120 && model.size() > 3;
      // One step in five on average is rolled back, after searches inside the transaction may have
      // read a root that the rollback takes away.
      const bool rolledBack = random() % 5 == 0;
      auto t = f.table_.Manager().BeginTransaction(false, false);
      // The changes go to a copy, which replaces the model after a commit and is dropped after a
      // rollback.
      Model changed = model;
      for (int i = 0; i < changes; ++i) {
        if (shrink) {
          const auto it = changed.begin() + static_cast<std::ptrdiff_t>(random() % changed.size());
          ASSERT_TRUE(
              engine.DeleteKey(*t, NumberKey(engine, it->first).data(), it->second, nullptr));
          changed.erase(it);
        } else {
          change(*t, changed);
        }
      }
      // Inside the transaction, then in the committed state after its commit or rollback.
      for (int i = 0; i < 4; ++i) expectSearches(t.get(), changed, random() % c.valueRange);
      if (rolledBack) {
        f.table_.Manager().RollbackLevel(*t);
      } else {
        f.table_.Manager().CommitLevel(*t);
        model = changed;
      }
      // The null transaction reads the committed state, so after a rollback these searches must
      // match the model from before the step.
      for (int i = 0; i < 8; ++i) expectSearches(nullptr, model, random() % c.valueRange);
      // Adds searches for stored values, about one entry in eight. In the wide value ranges a
      // random number would often hit a gap.
      for (const auto& [v, ref] : model) {
        if (random() % 8 == 0) expectSearches(nullptr, model, v);
      }
      // Ends the test at the first step that failed; later steps would compare with a model that
      // no longer matches the index.
      if (::testing::Test::HasFatalFailure()) FAIL() << "step " << step;
    }
    ASSERT_TRUE(engine.CheckIndex(nullptr).empty());
  }
}

// Random inserts and deletes against a model, with the verification walk after every step.
TEST_F(NumberIndexTest, RandomChangesMatchAModel) {
  struct Case {
    int32_t keyLength;
    bool allowDups;
    uint32_t valueRange;
    uint32_t seed;
    // The default value lets the first three rows leave this member out.
    bool direct = false;  // the key engine's direct order: searches compare numbers directly
  };
  const Case cases[] = {
      {400, true, 60, 1},    // tiny nodes, many equal keys: deep trees, borrowing, merging
      {400, false, 400, 2},  // unique keys
      {120, true, 300, 3},   // roomier nodes
      {400, true, 60, 4, true},
      {400, false, 400, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    IndexFixture f;
    f.Make(16);
    Tnx1xIndexEngine& engine = f.AddNumberIndex(c.keyLength, c.allowDups, c.direct);
    // Equal values stay in the order of insertion here, not in the order of their references,
    // which matters for the comparison of the full walk below.
    std::multimap<uint32_t, uint64_t> model;
    std::mt19937 random(c.seed);
    // True if the exact pair of value and reference is stored. The scan covers the entries of one
    // value.
    auto has = [&](uint32_t v, uint64_t ref) {
      auto [lo, hi] = model.equal_range(v);
      for (auto it = lo; it != hi; ++it) {
        if (it->second == ref) return true;
      }
      return false;
    };
    for (int step = 0; step < 900; ++step) {
      // Grow for the first two thirds, then shrink.
      const bool insert = random() % 100 < (step < 600 ? 70u : 25u) || model.empty();
      const uint32_t v = random() % c.valueRange;
      uint64_t ref = Ref(3 + random() % 4, 1 + random() % 8);
      bool expected = false;
      bool ok = false;
      if (insert) {
        // The rule of refusal in one line: with duplicates the same pair of value and reference is
        // refused, without them a second entry for the value, whatever its reference.
        expected = c.allowDups ? !has(v, ref) : model.count(v) == 0;
        f.table_.InTransaction([&](TnxBaseTransaction& t) {
          ok = engine.InsertKey(t, NumberKey(engine, v).data(), ref, nullptr);
        });
        if (ok) model.emplace(v, ref);
      } else {
        // Mostly an existing entry, sometimes a missing one.
        if (random() % 4 != 0) {
          // Picks a stored entry by its position and copies value and reference out of it, because
          // the iterator is erased once the engine has deleted the entry.
          auto it = model.begin();
          std::advance(it, random() % model.size());
          ref = it->second;
          const uint32_t existing = it->first;
          expected = true;
          f.table_.InTransaction([&](TnxBaseTransaction& t) {
            ok = engine.DeleteKey(t, NumberKey(engine, existing).data(), ref, nullptr);
          });
          if (ok) model.erase(it);
        } else {
          // The random pair may exist after all, so the expected answer is looked up and not
          // assumed to be false.
          expected = has(v, ref);
          f.table_.InTransaction([&](TnxBaseTransaction& t) {
            ok = engine.DeleteKey(t, NumberKey(engine, v).data(), ref, nullptr);
          });
          if (ok) {
            auto [lo, hi] = model.equal_range(v);
            // Erases the one entry with this reference. Erasing by value would drop all equal
            // entries, and the loop must stop at once because the iterator is no longer valid.
            for (auto it = lo; it != hi; ++it) {
              if (it->second == ref) {
                model.erase(it);
                break;
              }
            }
          }
        }
      }
      ASSERT_EQ(ok, expected) << "step " << step;
      const std::vector<std::string> faults = engine.CheckIndex(nullptr);
      // The first fault is read when the list is not empty, since the message of an assertion is
      // built after it has failed.
      ASSERT_TRUE(faults.empty()) << "step " << step << ": " << faults[0];
      ASSERT_EQ(engine.KeyCount(nullptr), model.size());
      // The tree is verified and counted after every step; the comparison of all entries runs
      // every 50 steps and once more after step 899, the last one.
      if (step % 50 == 0 || step == 899) {
        std::vector<std::pair<uint32_t, uint64_t>> want;
        for (const auto& [key, r] : model) want.emplace_back(key, r);
        // Brings equal values into the order of their references, the order in which the index
        // returns them.
        std::sort(want.begin(), want.end());
        std::vector<std::pair<uint32_t, uint64_t>> got;
        auto path = engine.NewPath();
        while (engine.NextKey(nullptr, *path)) got.emplace_back(getU32(path->Key()), path->RefNr());
        ASSERT_EQ(got, want) << "step " << step;
      }
    }
    // Deleting everything leaves an empty index with no nodes.
    f.table_.InTransaction([&](TnxBaseTransaction& t) {
      // Reads the model without changing it, so the loop stays valid. Removing all entries in one
      // transaction takes the tree through its last merges down to no root.
      for (const auto& [key, r] : model) {
        ASSERT_TRUE(engine.DeleteKey(t, NumberKey(engine, key).data(), r, nullptr));
      }
    });
    EXPECT_EQ(engine.RootBlock(nullptr), kNoIndexBlock);
    EXPECT_EQ(engine.NodeCount(nullptr), 0u);
    EXPECT_TRUE(engine.CheckIndex(nullptr).empty());
  }
}

// The 40 extra inserts split nodes and change the header's counts. A rollback has to restore all
// of these blocks together, or the walk and the counts would no longer agree.
TEST_F(NumberIndexTest, RolledBackInsertsLeaveTheIndexAsItWas) {
  f_.Make(16);
  engine_ = &f_.AddNumberIndex(400, false);
  for (uint32_t v = 1; v <= 20; ++v) ASSERT_TRUE(Insert(v, Ref(3, v)));
  const auto before = Walk();
  // The transaction is opened by hand because InTransaction would commit it.
  auto t = f_.table_.Manager().BeginTransaction(false, false);
  for (uint32_t v = 21; v <= 60; ++v) {
    ASSERT_TRUE(engine_->InsertKey(*t, NumberKey(*engine_, v).data(), Ref(3, v), nullptr));
  }
  // Passing the transaction makes the check read its uncommitted blocks. The count of 60 is the 20
  // committed entries plus the 40 new ones.
  EXPECT_TRUE(engine_->CheckIndex(t.get()).empty());
  EXPECT_EQ(engine_->KeyCount(t.get()), 60u);
  f_.table_.Manager().RollbackLevel(*t);
  EXPECT_EQ(Walk(), before);
  EXPECT_TRUE(engine_->CheckIndex(nullptr).empty());
}

// InsertKeyNear must put every entry exactly where InsertKey puts it, whatever the path it
// starts from: the previous insert's entry (ascending and descending runs), a search for
// another key, a leaf freed by a merge, a leaf of a rolled-back transaction. Two tables get
// the same changes, one through InsertKey, one through InsertKeyNear with one path; after
// every step both files hold the same blocks (the nodes' change counters aside: a new node
// starts its counter from a random value).
TEST(IndexInsertNearTest, EntriesGoWhereAnInsertFromTheRootPutsThem) {
  using Case = RandomTreeCase;
  const Case cases[] = {
      {400, false, false, 300, 11},  // 9 entries per node: deep trees, frequent splits, merges
      {400, true, false, 60, 12},    // equal keys ordered by reference
      {400, false, true, 300, 13},   // the direct order
      {120, true, true, 200, 14},
      {4, false, true, 5000, 15},  // roomy leaves: the slot guesses do most of the work
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // Two tables made by the same steps give out block numbers in the same order. That is what
    // allows comparing them block by block later.
    IndexFixture a;
    IndexFixture b;
    a.Make(16);
    b.Make(16);
    Tnx1xIndexEngine& plain = a.AddNumberIndex(c.keyLength, c.allowDups, c.direct);
    Tnx1xIndexEngine& near = b.AddNumberIndex(c.keyLength, c.allowDups, c.direct);
    auto path = near.NewPath();
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    std::mt19937 random(c.seed);
    // Inserts the same entry into both tables and requires the same answer. After a successful
    // insert the path must stand on the new entry, since the next insert starts from there.
    auto insert = [&](TnxBaseTransaction& ta, TnxBaseTransaction& tb, uint32_t v, uint64_t ref) {
      const bool want = plain.InsertKey(ta, NumberKey(plain, v).data(), ref, nullptr);
      const bool got = near.InsertKeyNear(tb, NumberKey(near, v).data(), ref, *path);
      EXPECT_EQ(got, want) << v;
      if (got && getU32(path->Key()) != v) ADD_FAILURE() << "the path is not on " << v;
      return want;
    };
    // Runs `body` with one transaction for each table and ends both the same way. If one were
    // committed and the other rolled back, the files would differ from then on.
    auto both = [&](bool commit,
                    const std::function<void(TnxBaseTransaction&, TnxBaseTransaction&)>& body) {
      auto ta = a.table_.Manager().BeginTransaction(false, false);
      auto tb = b.table_.Manager().BeginTransaction(false, false);
      body(*ta, *tb);
      if (commit) {
        a.table_.Manager().CommitLevel(*ta);
        b.table_.Manager().CommitLevel(*tb);
      } else {
        a.table_.Manager().RollbackLevel(*ta);
        b.table_.Manager().RollbackLevel(*tb);
      }
    };
    auto randomRef = [&] { return Ref(3 + random() % 4, 1 + random() % 8); };
    for (int step = 0; step < 700; ++step) {
      // Splits the steps by percentage: 45 single inserts, 15 runs, 20 deletes, 10 searches that
      // move the path and 10 rolled-back inserts. With no entries stored, each step is an insert.
      const uint32_t op = random() % 100;
      const uint32_t v = random() % c.valueRange;
      if (op < 45 || entries.empty()) {
        both(true, [&](TnxBaseTransaction& ta, TnxBaseTransaction& tb) {
          const uint64_t ref = randomRef();
          if (insert(ta, tb, v, ref)) entries.emplace_back(v, ref);
        });
      } else if (op < 60) {
        // A run up or down from v in one transaction.
        const bool up = op < 53;
        both(true, [&](TnxBaseTransaction& ta, TnxBaseTransaction& tb) {
          for (uint32_t i = 0; i < 12; ++i) {
            // Up gives v to v + 11, down gives v + 12 to v + 1. In a run each entry lies next to
            // the one before, the case in which starting from the path saves the way from the
            // root.
            const uint32_t w = up ? v + i : v + 12 - i;
            const uint64_t ref = Ref(7, 1 + i);
            if (insert(ta, tb, w, ref)) entries.emplace_back(w, ref);
          }
        });
      } else if (op < 80) {
        // Deletes, freeing and merging leaves under the path.
        both(true, [&](TnxBaseTransaction& ta, TnxBaseTransaction& tb) {
          for (int n = 0; n < 4 && !entries.empty(); ++n) {
            const size_t i = random() % entries.size();
            // A copy, not a reference into the vector: the entry is erased below while value and
            // reference are still needed for both deletes.
            const auto [w, ref] = entries[i];
            ASSERT_TRUE(plain.DeleteKey(ta, NumberKey(plain, w).data(), ref, nullptr));
            // DeleteKey is not given the path, so nothing tells the path that its leaf was merged
            // or freed. The next InsertKeyNear has to find that out by itself.
            ASSERT_TRUE(near.DeleteKey(tb, NumberKey(near, w).data(), ref, nullptr));
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
          }
        });
      } else if (op < 90) {
        // The path moves to another key's place.
        near.FindKey(nullptr, static_cast<TnxIndexSearchMode>(random() % 6),
                     NumberKey(near, v).data(), 0, 0, 0, *path);
      } else {
        // Inserts (and splits) that are rolled back: the path stays on a leaf that is gone.
        both(false, [&](TnxBaseTransaction& ta, TnxBaseTransaction& tb) {
          // The answers are not recorded in the entries, because the rollback removes whatever was
          // inserted.
          for (uint32_t i = 0; i < 15; ++i) insert(ta, tb, v + i * 7, Ref(9, 1 + i));
        });
      }
      ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
      // The same number of blocks shows that both ways of inserting took and freed blocks alike.
      // The comparison below depends on it to read both files up to the same end.
      const uint32_t blocks = a.table_.File().BlockCount();
      ASSERT_EQ(b.table_.File().BlockCount(), blocks) << "step " << step;
      for (uint32_t n = 1; n < blocks; ++n) {
        std::vector<uint8_t> x = a.Block(n);
        std::vector<uint8_t> y = b.Block(n);
        for (std::vector<uint8_t>* image : {&x, &y}) {
          // Excludes the index header, which has the same signature but role 0. Its change counter
          // stays in the comparison, so both ways must also change the header equally often.
          const bool node =
              HasBlockSignature(image->data(), kSigIndexBlock) && GetInRole(image->data()) != 0;
          if (node || HasBlockSignature(image->data(), kSigFreeBlock)) {
            std::memset(image->data() + kInChangeCounter, 0, 8);
          }
        }
        ASSERT_EQ(x, y) << "step " << step << ", block " << n;
      }
    }
    // One check is enough: the other table holds the same blocks, apart from the cleared counters.
    EXPECT_TRUE(near.CheckIndex(nullptr).empty());
  }
}

// An index engine remembers the index header's block number so that its operations need not
// read block 0 for it. A header made in a transaction that was rolled back must not be found
// through that number afterwards, nor once the number is another block's; a header made
// again is found.
TEST(IndexHeaderTest, AHeaderOfARolledBackTransactionIsNotFoundAgain) {
  auto dict = tessera::testing::DictionaryWithRecordLength(16);
  TableFixture table;
  table.Create(*dict);
  Tnx1xIndicesEngine indices(table.Table().EngineFile(), table.Table().Dictionary());
  // An engine of its own: the indices engine binds new engines whenever it adds an index.
  Tnx1xIndexEngine numbers(table.Table().EngineFile(), 1, "Numbers",
                           std::make_unique<NumberKeyEngine>(4, true), false, false);
  TnxBufferManager& manager = table.Manager();
  // Inserts into index 1 in the given transaction, with the value also used as the slot of the
  // reference. The engine stays the same through the whole test, so it carries what it remembers
  // from one transaction to the next.
  const auto insert = [&](TnxBaseTransaction& t, uint32_t v) {
    return numbers.InsertKey(t, NumberKey(numbers, v).data(), Ref(3, v), nullptr);
  };

  auto t = manager.BeginTransaction(false, false);
  indices.Create(*t);
  const uint32_t header = indices.HeaderBlock(t.get());
  ASSERT_NE(header, kNoIndexBlock);
  // Makes the engine use the header inside the transaction, so that it knows the block number
  // before the rollback takes the header away.
  ASSERT_TRUE(insert(*t, 5));
  EXPECT_EQ(numbers.KeyCount(t.get()), 1u);
  manager.RollbackLevel(*t);

  struct Step {
    const char* what;
    std::function<void(TnxBaseTransaction&)> before;
  };
  // First the number leads to a block that is no longer allocated to the header, then to one that
  // holds other data under a valid signature of its own. In both cases the engine must behave as
  // for a file without an index header: no keys, no root, and an insert refused.
  const Step steps[] = {
      {"after the rollback", [](TnxBaseTransaction&) {}},
      {"its block allocated for other data",
       [&](TnxBaseTransaction& u) {
         TnxBlockRef block = table.Table().EngineFile().AccessHeader(&u, true)->AllocateBlock();
         // Guards the meaning of the step: if the allocation gave another number, the remembered
         // one would not point to foreign data and the checks below would prove nothing.
         ASSERT_EQ(block.BlockNumber(), header) << "the test needs the number taken again";
         SetBlockSignature(block.Data(), kSigDataBlock);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto u = manager.BeginTransaction(false, false);
    step.before(*u);
    EXPECT_EQ(numbers.KeyCount(u.get()), 0u);
    EXPECT_EQ(numbers.RootBlock(u.get()), kNoIndexBlock);
    ExpectError([&] { insert(*u, 6); }, nxe_NoSuchIndex);
    EXPECT_EQ(numbers.KeyCount(nullptr), 0u);
    // Undoes the allocation of the step, so each step starts from the state right after the first
    // rollback.
    manager.RollbackLevel(*u);
  }

  table.InTransaction([&](TnxBaseTransaction& u) {
    indices.Create(u);
    TnxBlockRef made = manager.GetBlock(table.File(), &u, true, indices.HeaderBlock(&u));
    // Index 1 is not in the dictionary, so its key length of 4 is put into the new header by hand.
    PutIhKeyLength(made.Data(), 1, 4);
    // Gives up the writable reference to the header before the insert, which works on the same
    // block.
    made.Release();
    ASSERT_TRUE(insert(u, 7));
  });
  EXPECT_EQ(numbers.KeyCount(nullptr), 1u);
  // A second transaction inserts with a header that is now committed; the count of 2 shows that it
  // was found again and not started anew.
  table.InTransaction([&](TnxBaseTransaction& u) { ASSERT_TRUE(insert(u, 8)); });
  EXPECT_EQ(numbers.KeyCount(nullptr), 2u);
  for (const std::string& fault : numbers.CheckIndex(nullptr)) ADD_FAILURE() << fault;
}

// Damages counts, the leaf chain and the order of the keys one by one, and expects the
// verification walk to name each of them.
TEST_F(NumberIndexTest, CheckReportsDamagedCountsAndChain) {
  f_.Make(16);
  engine_ = &f_.AddNumberIndex(400, false);
  for (uint32_t v = 1; v <= 30; ++v) ASSERT_TRUE(Insert(v, Ref(3, v)));
  ASSERT_TRUE(engine_->CheckIndex(nullptr).empty());
  const uint32_t header = f_.HeaderBlock();
  // Goes down through child 0, stored at byte 40 of an internal node, until a block is no longer
  // an internal one. That leaf holds the smallest keys and starts the chain.
  const uint32_t leftmost = [&] {
    uint32_t b = engine_->RootBlock(nullptr);
    while (GetInRole(f_.Block(b).data()) == 1) b = getU32(f_.Block(b).data() + 40);
    return b;
  }();
  struct Case {
    uint32_t block;
    uint32_t offset;
    uint32_t value;
    const char* text;
  };
  // The header keeps its counts as 4-byte numbers per index, so + 4 addresses index 1. In the
  // leaf, 408 is the size of one entry, so the last case overwrites the second key with 999, which
  // is greater than the key after it. A missing neighbour appears as -1 in the fault text.
  const Case cases[] = {
      {header, kIhKeyCounts + 4, 31, "key count 31, the tree holds 30 entries"},
      {header, kIhNodeCounts + 4, 99, "node count 99"},
      {leftmost, kInNextLeaf, kNoIndexBlock, "next leaf -1"},
      {leftmost, kInEntries + 408, 999, "out of order"},  // slot 1 of the window [0, 4)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Damage and repair happen in one transaction, and the check reads through that same
    // transaction to see the damage. The old value is put back before the commit, so each case
    // starts from an intact index.
    f_.table_.InTransaction([&](TnxBaseTransaction& t) {
      TnxBlockRef b = f_.table_.Manager().GetBlock(f_.table_.File(), &t, true, c.block);
      const uint32_t old = getU32(b.Data() + c.offset);
      putU32(b.Data() + c.offset, c.value);
      const std::vector<std::string> faults = engine_->CheckIndex(&t);
      bool seen = false;
      // Looks through all faults, because one damaged field can upset several checks and the
      // expected text need not come first.
      for (const std::string& text : faults) seen = seen || text.find(c.text) != std::string::npos;
      EXPECT_TRUE(seen) << (faults.empty() ? "no fault" : faults[0]);
      putU32(b.Data() + c.offset, old);
    });
  }
  EXPECT_TRUE(engine_->CheckIndex(nullptr).empty());
}

}  // namespace
}  // namespace tessera::indextest

namespace tessera::indextest {
namespace {

// ---- The indices engine --------------------------------------------------------------------

class IndicesEngineTest : public ::testing::Test {
 protected:
  // The order matters: the indexes are added before Prepare, the table is created from the
  // prepared dictionary, and the index header is made last, with the entries of all three indexes.
  // Both added indexes have the Id field as their key and differ in whether they allow duplicates.
  void SetUp() override {
    dict_ = tessera::testing::DictionaryWithRecordLength(16);
    struct IndexShape {
      const char* name;
      bool allowDups;
    };
    for (const IndexShape& shape : {IndexShape{"ById", true}, IndexShape{"ByIdUnique", false}}) {
      TnxIndexDescriptor* index = dict_->AddIndex(shape.name, 0, "TnxIndexDescriptor",
                                                  "TnxCompKeyDescriptor", "", shape.allowDups);
      static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
    }
    dict_->Prepare();
    table_.Create(*dict_);
    indices_ = std::make_unique<Tnx1xIndicesEngine>(table_.Table().EngineFile(), *dict_);
    table_.InTransaction([&](TnxBaseTransaction& t) { indices_->Create(t); });
  }
  // Returns a copy of the committed header, since the block reference is released on return. It
  // has to be read again after each change.
  std::vector<uint8_t> Header() {
    TnxBlockRef b =
        table_.Manager().GetBlock(table_.File(), nullptr, false, indices_->HeaderBlock(nullptr));
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
  }
  // Inserts the key of a record with Id `id` into index `number`.
  void InsertId(int32_t number, int32_t id, uint64_t ref) {
    auto& engine = static_cast<Tnx1xIndexEngine&>(indices_->IndexEngine(number));
    std::vector<uint8_t> record(static_cast<size_t>(dict_->RecordLength()), 0);
    putI32(record.data(), id);
    std::vector<uint8_t> key(engine.Geometry().keyLength);
    // Builds the key from a whole record, as the index of a table would. Id is the first field and
    // lies at the start of the record; the other bytes stay zero.
    engine.KeyEngine().BuildKey(record.data(), ref, key.data(), 0, 0);
    table_.InTransaction(
        [&](TnxBaseTransaction& t) { ASSERT_TRUE(engine.InsertKey(t, key.data(), ref, nullptr)); });
  }

  // Members are destroyed in reverse order, so the indices engine goes first, then the table it
  // works on, and the dictionary that both were given goes last.
  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture table_;
  std::unique_ptr<Tnx1xIndicesEngine> indices_;
};

// The header keeps the entries of the indexes by number without gaps. Removing index 1 must move
// root, key count, node count and key length of index 2 down together and clear the last entry; if
// one were left behind, the counts would describe another tree.
TEST_F(IndicesEngineTest, AddAndRemoveIndexesShiftTheHeaderEntries) {
  ASSERT_EQ(indices_->IndexCount(), 3);
  // Both added indexes have the same single key field, so one length serves for both.
  const int32_t keyLength = dict_->IndexDescriptor(1)->KeyDescriptor()->KeyLength();
  std::vector<uint8_t> h = Header();
  EXPECT_EQ(GetIhKeyLength(h.data(), 0), 8);
  EXPECT_EQ(GetIhKeyLength(h.data(), 1), keyLength);
  EXPECT_EQ(GetIhKeyLength(h.data(), 2), keyLength);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(GetIhRoot(h.data(), i), kNoIndexBlock);

  InsertId(2, 42, Ref(3, 1));
  InsertId(2, 43, Ref(3, 2));
  // The root block number identifies the tree: if it turns up under entry 1 later, the entry was
  // moved and the tree itself was not rebuilt.
  const uint32_t root2 = GetIhRoot(Header().data(), 2);
  ASSERT_NE(root2, kNoIndexBlock);

  // Dropping index 1: index 2's entries move down.
  dict_->RemoveIndex(1);
  dict_->Prepare();
  // The dictionary has already dropped the index at this point; the engine is told the former
  // number afterwards to bring the header and its own list of engines in line.
  table_.InTransaction([&](TnxBaseTransaction& t) { indices_->RemoveIndex(t, 1); });
  h = Header();
  EXPECT_EQ(GetIhRoot(h.data(), 1), root2);
  EXPECT_EQ(GetIhKeyCount(h.data(), 1), 2u);
  EXPECT_EQ(GetIhNodeCount(h.data(), 1), 1u);
  EXPECT_EQ(GetIhKeyLength(h.data(), 1), keyLength);
  EXPECT_EQ(GetIhRoot(h.data(), 2), kNoIndexBlock);
  EXPECT_EQ(GetIhKeyLength(h.data(), 2), 0);
  EXPECT_EQ(GetIhKeyCount(h.data(), 2), 0u);
  ASSERT_EQ(indices_->IndexCount(), 2);
  // Reads through the engine and not from the header bytes, to show that engine 1 now stands for
  // the tree that belonged to index 2.
  EXPECT_EQ(indices_->IndexEngine(1).KeyCount(nullptr), 2u);
  EXPECT_TRUE(indices_->CheckIndexes(nullptr).empty());

  // Dropping an index that still holds a tree frees its nodes.
  const uint32_t freeBefore =
      table_.Table().EngineFile().AccessHeader(nullptr, false)->FreeBlockCount();
  dict_->RemoveIndex(1);
  dict_->Prepare();
  // The remaining index holds two keys in a single leaf, so exactly one block becomes free.
  table_.InTransaction([&](TnxBaseTransaction& t) { indices_->RemoveIndex(t, 1); });
  EXPECT_EQ(table_.Table().EngineFile().AccessHeader(nullptr, false)->FreeBlockCount(),
            freeBefore + 1);

  // Adding an index again.
  TnxIndexDescriptor* index =
      dict_->AddIndex("Again", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  dict_->Prepare();
  table_.InTransaction([&](TnxBaseTransaction& t) { indices_->AddIndex(t, 1); });
  EXPECT_EQ(GetIhKeyLength(Header().data(), 1), keyLength);
  InsertId(1, 7, Ref(3, 3));
  EXPECT_EQ(indices_->IndexEngine(1).KeyCount(nullptr), 1u);
  EXPECT_TRUE(indices_->CheckIndexes(nullptr).empty());

  struct Case {
    std::function<void()> action;
  };
  // Two indexes are left, numbered 0 and 1, so 2 is the first number past the end. The other rows
  // take a negative number, an addition that would leave a gap, and a number far too high. In the
  // last two the exception passes through InTransaction before its commit.
  const Case refused[] = {
      {[&] { indices_->IndexEngine(2); }},
      {[&] { indices_->IndexEngine(-1); }},
      {[&] { table_.InTransaction([&](TnxBaseTransaction& t) { indices_->AddIndex(t, 5); }); }},
      {[&] {
        table_.InTransaction([&](TnxBaseTransaction& t) { indices_->RemoveIndex(t, 256); });
      }},
  };
  for (const Case& c : refused) {
    ExpectError(c.action, nxe_IndexNumberOutOfRange,
                "Index number passed to routine is out of range");
  }
}

// The name is set on index 0, which the dictionary has from the start. The refusal has to come
// when the indices engine is constructed, before any of its methods is called.
TEST_F(IndicesEngineTest, UnknownIndexEngineIsRefused) {
  TnxDataDictionary dict;
  dict.AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dict.IndexDescriptor(0)->SetIndexEngineName("Elsewhere");
  dict.Prepare();
  ExpectError([&] { Tnx1xIndicesEngine(table_.Table().EngineFile(), dict); },
              nxe_SubEngineNotSupported, "Unknown index engine: \"Elsewhere\"");
}

}  // namespace
}  // namespace tessera::indextest
