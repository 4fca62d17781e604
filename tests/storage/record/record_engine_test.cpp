// The record engine: slots in data blocks, the free-slot chain, walks and the
// reference checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "infra/sync/deadline.h"
#include "storage/format/table_fixture.h"

namespace tessera {
namespace {

using testing::ExpectError;
using testing::TableFixture;

// A record whose first 4 bytes hold `id` and whose other bytes follow from it.
std::vector<uint8_t> Record(uint32_t length, uint32_t id) {
  // The length must be at least 4, because the id is written into the first four bytes without a
  // check.
  std::vector<uint8_t> r(length);
  putU32(r.data(), id);
  // The filler keeps the low 8 bits of id * 31 + i: for id 2, byte 4 is 66 and byte 5 is 67.
  // Contents read from a wrong slot or at a shifted offset therefore show up in a comparison of
  // whole records.
  for (uint32_t i = 4; i < length; ++i) r[i] = static_cast<uint8_t>(id * 31 + i);
  return r;
}

// Make comes first in a test: it creates the table and sets the length that Insert and Read use.
// Insert and Delete run in a transaction of their own, while Read, Walk and EngineHeader pass a
// null transaction and so see committed data.
class RecordEngineTest : public ::testing::Test {
 protected:
  void Make(int32_t recordLength) {
    dict_ = testing::DictionaryWithRecordLength(recordLength);
    fixture_.Create(*dict_);
    length_ = static_cast<uint32_t>(recordLength);
  }
  uint64_t Insert(uint32_t id) {
    uint64_t ref = 0;
    fixture_.InTransaction([&](TnxBaseTransaction& t) {
      // The temporary record lives until the end of the full expression, so the pointer from
      // data() stays valid for the whole call.
      ref = fixture_.Records().InsertRecord(t, Record(length_, id).data());
    });
    return ref;
  }
  void Delete(uint64_t ref) {
    fixture_.InTransaction([&](TnxBaseTransaction& t) { fixture_.Records().DeleteRecord(t, ref); });
  }
  std::vector<uint8_t> Read(uint64_t ref) {
    std::vector<uint8_t> r(length_);
    // Errors from ReadRecord are passed on to the caller; the test of deleted references relies on
    // that.
    fixture_.Records().ReadRecord(nullptr, ref, r.data());
    return r;
  }
  // area 3 of the committed header: count, first, last, free slots, chain head.
  std::vector<uint32_t> EngineHeader() {
    auto header = fixture_.Table().EngineFile().AccessHeader(nullptr, false);
    const uint8_t* area = header->Area(TnxHeaderArea::RecordEngine);
    return {getU32(area), getU32(area + 4), getU32(area + 8), getU32(area + 12), getU32(area + 16)};
  }
  std::vector<uint8_t> Block(uint32_t number) {
    // The bytes are copied out, so the result stays usable after the block reference is released
    // at the end of the function.
    TnxBlockRef block = fixture_.Manager().GetBlock(fixture_.File(), nullptr, false, number);
    return std::vector<uint8_t>(block.Data(), block.Data() + block.Size());
  }
  // All references in storage order, forwards or backwards.
  std::vector<uint64_t> Walk(bool forward) {
    std::vector<uint64_t> refs;
    uint64_t ref = 0;
    auto& records = fixture_.Records();
    // Reference 0 has two meanings here: passed in, it starts the walk at the first or last
    // record; returned, it says that no record is left. The reference just found is passed back to
    // get its neighbour.
    while ((ref = forward ? records.NextRecord(nullptr, ref, nullptr)
                          : records.PriorRecord(nullptr, ref, nullptr)) != 0) {
      refs.push_back(ref);
    }
    return refs;
  }

  // Members are destroyed in reverse order, so the fixture goes away while the dictionary it was
  // created from still exists.
  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture fixture_;
  uint32_t length_ = 0;
};

TEST_F(RecordEngineTest, OneRecordPerBlockTableAddsABlockForTheSecondInsert) {
  Make(4184);
  const auto& g = static_cast<Tnx1xRecordEngine&>(fixture_.Records()).Geometry();
  ASSERT_EQ(g.slotsPerBlock, 1);
  ASSERT_EQ(g.firstSlotOffset, 2048);
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  const uint64_t first = Insert(1);
  // The first data block of a new table is block 2, and slots count from 1, so the reference is
  // 0x0000'0002'0000'0001.
  EXPECT_EQ(first, MakeRecordRef(2, 1));
  // The single slot is taken at once, so there are no free slots and the chain of blocks with free
  // slots is empty (head 0).
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{1, 2, 2, 0, 0}));
  const uint64_t second = Insert(2);
  EXPECT_EQ(second, MakeRecordRef(3, 1));
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{2, 2, 3, 0, 0}));
  fixture_.Reopen();
  const auto b2 = Block(2);
  const auto b3 = Block(3);
  EXPECT_TRUE(HasBlockSignature(b3.data(), kSigDataBlock));
  // The data blocks are linked both ways, and 0 marks the end of the list. The second insert
  // therefore also had to change block 2, whose next link was the end until then.
  EXPECT_EQ(getU32(b2.data() + kDataNextOffset), 3u);
  EXPECT_EQ(getU32(b3.data() + kDataPriorOffset), 2u);
  EXPECT_EQ(getU32(b3.data() + kDataNextOffset), 0u);
  // A full block has no first free slot, which is stored as 0. Slot 1 is bit 0 of the bitmap,
  // hence the bitmap value 1.
  EXPECT_EQ(getU16(b3.data() + kDataFirstFreeSlotOffset), 0u);
  EXPECT_EQ(getU16(b3.data() + kDataUsedSlotsOffset), 1u);
  EXPECT_EQ(b3[kDataBitmapOffset], 1u);
  // The record lies at bytes 2048 .. 2048 + 4184 - 1 of its block.
  const auto expected = Record(4184, 2);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b3.begin() + 2048));
  EXPECT_EQ(Read(second), expected);
  EXPECT_EQ(fixture_.Records().RecordCount(nullptr), 2u);

  // Deleting the first and inserting again reuses its slot.
  Delete(first);
  // The emptied block 2 stays in the block list as the first block and is not given back. It only
  // joins the free-slot chain: one record, one free slot, chain head 2.
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(Insert(3), first);
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{2, 2, 3, 0, 0}));
  EXPECT_EQ(Read(first), Record(4184, 3));
}

TEST_F(RecordEngineTest, ReferenceChecksNameTheFileAndReference) {
  Make(4184);
  const uint64_t only = Insert(1);  // (1, 2) in a 3-block file
  const std::string& name = fixture_.Path();
  std::vector<uint8_t> buffer(length_);
  // The code is matched together with a text that may be just a part of the message: the second
  // row's text is a fragment of the first row's.
  struct Case {
    uint64_t ref;
    int32_t code;
    std::string text;
  } cases[] = {
      {MakeRecordRef(2, 2), 15412,
       "Number is not a valid Tessera record reference number [" + name + ", ref " +
           std::to_string(MakeRecordRef(2, 2)) + "]"},
      {MakeRecordRef(2, 0), 15412, "not a valid Tessera record reference number"},
      {MakeRecordRef(99, 1), 15409,
       "Block number is either < 0, or >= number of blocks in file [" + name + ", block 99]"},
      {MakeRecordRef(0, 1), 15409, "[" + name + ", block 0]"},
      {MakeRecordRef(1, 1), 15413,
       "Block just read from file is not a valid data block [" + name + ", block 1]"},
  };
  // The rows cover a slot above the one slot per block, slot 0, a block past the end of the file,
  // block 0, and an existing block that holds no records. Reading, deleting and updating must
  // reject them with the same code and text.
  for (const Case& c : cases) {
    ExpectError([&] { fixture_.Records().ReadRecord(nullptr, c.ref, buffer.data()); }, c.code,
                c.text);
    fixture_.InTransaction([&](TnxBaseTransaction& t) {
      ExpectError([&] { fixture_.Records().DeleteRecord(t, c.ref); }, c.code, c.text);
      ExpectError([&] { fixture_.Records().UpdateRecord(t, c.ref, buffer.data(), nullptr); },
                  c.code, c.text);
    });
  }
  Delete(only);
  // The reference itself is still well formed and its block is a data block, so a free slot gets
  // an error of its own instead of one of those above.
  const std::string deleted = "Record has been deleted, cannot read/delete/update it [" + name +
                              ", ref " + std::to_string(only) + "]";
  ExpectError([&] { Read(only); }, nxe_RecDeleted, deleted);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    ExpectError([&] { fixture_.Records().DeleteRecord(t, only); }, nxe_RecDeleted, deleted);
    ExpectError([&] { fixture_.Records().UpdateRecord(t, only, buffer.data(), nullptr); },
                nxe_RecDeleted, deleted);
  });
  // The refused second delete must not count down again, which would take an unsigned count below
  // zero.
  EXPECT_EQ(fixture_.Records().RecordCount(nullptr), 0u);
}

// 100-byte records in 4096-byte blocks: 40 slots per block.
TEST_F(RecordEngineTest, ManySlotsPerBlockWalkAndReuseFreedSlotsLastFirst) {
  Make(100);
  const auto& g = static_cast<Tnx1xRecordEngine&>(fixture_.Records()).Geometry();
  ASSERT_EQ(g.slotsPerBlock, 40);
  ASSERT_EQ(g.firstSlotOffset, 96);
  std::vector<uint64_t> refs;
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t id = 0; id < 100; ++id) {
      refs.push_back(fixture_.Records().InsertRecord(t, Record(100, id).data()));
    }
  });
  // Blocks 2, 3, 4 hold 40, 40 and 20 records in slot order.
  for (uint32_t id = 0; id < 100; ++id) {
    // With 40 slots per block, id 45 lands in block 2 + 1 = 3 and slot 1 + 5 = 6.
    EXPECT_EQ(refs[id], MakeRecordRef(2 + id / 40, 1 + id % 40));
  }
  // Three blocks have 120 slots, of which 100 are used. The 20 free ones are all in block 4, which
  // is therefore the chain head.
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{100, 2, 4, 20, 4}));
  EXPECT_EQ(Walk(true), refs);
  std::vector<uint64_t> backwards(refs.rbegin(), refs.rend());
  EXPECT_EQ(Walk(false), backwards);

  // Free slots in a full block (2) and in the partly used one (4).
  const std::vector<uint64_t> gone = {refs[5], refs[39], refs[90], refs[7]};
  // In slots these are 6, 40 and 8 of block 2 and 11 of block 4. The order of the deletes matters,
  // because the inserts further down take the slots of a block back in reverse.
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint64_t ref : gone) fixture_.Records().DeleteRecord(t, ref);
  });
  // Block 2 was full and outside the chain, so its first freed slot puts it at the head, before
  // block 4. Block 4 was in the chain already, and freeing a slot there does not move it to the
  // front.
  EXPECT_EQ(EngineHeader(), (std::vector<uint32_t>{96, 2, 4, 24, 2}));
  std::vector<uint64_t> remaining;
  for (uint64_t ref : refs) {
    if (std::find(gone.begin(), gone.end(), ref) == gone.end()) remaining.push_back(ref);
  }
  EXPECT_EQ(Walk(true), remaining);
  // Walks continue from a deleted reference.
  EXPECT_EQ(fixture_.Records().NextRecord(nullptr, refs[39], nullptr), refs[40]);
  // The prior record is found from slot 8 although that slot is now free: slot 7 of the same block
  // is still in use.
  EXPECT_EQ(fixture_.Records().PriorRecord(nullptr, refs[7], nullptr), refs[6]);

  fixture_.Reopen();
  // Block 2 joined the head of the free-slot chain; its slots come back last-freed first.
  std::vector<uint64_t> again;
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t id = 200; id < 206; ++id) {
      again.push_back(fixture_.Records().InsertRecord(t, Record(100, id).data()));
    }
  });
  // Then block 4: its freed slot 11 first, then its never-used slots in order.
  EXPECT_EQ(again, (std::vector<uint64_t>{refs[7], refs[39], refs[5], refs[90],
                                          MakeRecordRef(4, 21), MakeRecordRef(4, 22)}));
  // The 96 remaining records and the 6 new ones make 102.
  EXPECT_EQ(fixture_.Records().RecordCount(nullptr), 102u);
  // Id 201 was the second insert and so went into the second slot handed out, the one of refs[39].
  EXPECT_EQ(Read(refs[39]), Record(100, 201));
}

TEST_F(RecordEngineTest, UpdateScanFilterAndForEach) {
  Make(100);
  std::vector<uint64_t> refs;
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t id = 0; id < 90; ++id) {
      refs.push_back(fixture_.Records().InsertRecord(t, Record(100, id).data()));
    }
  });
  std::vector<uint8_t> old(100);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    // The last argument receives the record as it was before the update.
    fixture_.Records().UpdateRecord(t, refs[10], Record(100, 1010).data(), old.data());
  });
  EXPECT_EQ(old, Record(100, 10));
  EXPECT_EQ(Read(refs[10]), Record(100, 1010));

  auto idOf = [](const uint8_t* r) { return getU32(r); };
  std::vector<uint32_t> seen;
  std::vector<uint8_t> buffer(100);
  // The filter runs before the visitor, so the visitor gets even ids only. Returning false stops
  // the walk, and the reference of that record is the result.
  const uint64_t stoppedAt = fixture_.Records().ScanRecords(
      nullptr, [&](const uint8_t* r) { return idOf(r) % 2 == 0; },
      [&](uint64_t, const uint8_t* r) {
        // When the caller passes a buffer, the visitor sees the record in that buffer and not in
        // the block.
        EXPECT_EQ(r, buffer.data());
        seen.push_back(idOf(r));
        return idOf(r) != 50;
      },
      buffer.data());
  EXPECT_EQ(stoppedAt, refs[50]);
  // 0, 2, ..., 48 (10 became 1010, still even), then 50 stops the walk.
  EXPECT_EQ(seen.size(), 26u);
  // An empty filter accepts the records as they are, and the buffer may be null. A walk that runs
  // to its end returns 0, which is no valid reference.
  EXPECT_EQ(fixture_.Records().ScanRecords(
                nullptr, {}, [](uint64_t, const uint8_t*) { return true; }, nullptr),
            0u);

  size_t blocksSeen = 0;
  fixture_.Records().ScanBlocks([&](uint64_t ref, const uint8_t* r) {
    // The counter runs over records, not blocks, and doubles as the index of the reference
    // expected next.
    EXPECT_EQ(ref, refs[blocksSeen]);
    EXPECT_EQ(r[4], Record(100, idOf(r))[4]);
    ++blocksSeen;
    return true;
  });
  EXPECT_EQ(blocksSeen, 90u);

  EXPECT_TRUE(fixture_.Records().ReadFiltered(nullptr, refs[3], {}, {}));
  EXPECT_FALSE(fixture_.Records().ReadFiltered(
      nullptr, refs[3], [](const uint8_t* r) { return getU32(r) != 3; }, {}));

  int32_t result = 0;
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    // The visitor gets a writable record, and what it changes in place is stored. Returning 0
    // continues the walk; the next case returns another value at the fifth record, which becomes
    // the result of the call.
    result = fixture_.Records().ForEachRecord(t, [](uint64_t, uint8_t* r) {
      putU32(r, getU32(r) + 100000);
      return int32_t{0};
    });
  });
  EXPECT_EQ(result, 0);
  // Id 89 plus 100000 gives 100089, read here from the committed data.
  EXPECT_EQ(idOf(Read(refs[89]).data()), 100089u);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    int visited = 0;
    result = fixture_.Records().ForEachRecord(
        t, [&](uint64_t, uint8_t*) { return ++visited == 5 ? nxe_UpdateAborted : 0; });
  });
  EXPECT_EQ(result, nxe_UpdateAborted);
}

TEST_F(RecordEngineTest, UncommittedChangesStayInTheirTransaction) {
  Make(100);
  const uint64_t kept = Insert(1);
  auto t = fixture_.Manager().BeginTransaction(false, false);
  const uint64_t added = fixture_.Records().InsertRecord(*t, Record(100, 2).data());
  fixture_.Records().DeleteRecord(*t, kept);
  // One insert and one delete leave both counts at 1, so the counts alone prove nothing about
  // isolation. The first record found tells the two views apart: the added one inside the
  // transaction, the kept one outside.
  EXPECT_EQ(fixture_.Records().RecordCount(t.get()), 1u);
  EXPECT_EQ(fixture_.Records().RecordCount(nullptr), 1u);
  EXPECT_EQ(fixture_.Records().NextRecord(t.get(), 0, nullptr), added);
  EXPECT_EQ(fixture_.Records().NextRecord(nullptr, 0, nullptr), kept);
  fixture_.Manager().RollbackLevel(*t);
  fixture_.Reopen();
  // After the rollback the deleted record is back under its old reference and the added one is
  // gone.
  EXPECT_EQ(Walk(true), std::vector<uint64_t>{kept});
  EXPECT_EQ(Read(kept), Record(100, 1));
}

// Clears the thread's cancel flag however the test ends.
struct CancelFlagGuard {
  // The flag belongs to the thread and not to the fixture. Left set, it would make long walks in
  // later tests on the same thread fail with nxe_Timeout.
  CancelFlagGuard() { nxThreadDeadline().cancelFlag = 1; }
  ~CancelFlagGuard() { nxThreadDeadline().cancelFlag = 0; }
};

TEST_F(RecordEngineTest, LongWalksEndWhenTheTimeLimitHasPassed) {
  Make(100);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    for (uint32_t id = 0; id < 30; ++id) fixture_.Records().InsertRecord(t, Record(100, id).data());
  });
  // 30 records in one block of 40 slots: no check fires before the 1000th slot.
  size_t seen = 0;
  {
    // The guard has its own scope, so the flag is cleared again before the inserts that follow.
    CancelFlagGuard cancelled;
    fixture_.Records().ScanRecords(
        nullptr, {},
        [&](uint64_t, const uint8_t*) {
          ++seen;
          return true;
        },
        nullptr);
  }
  EXPECT_EQ(seen, 30u);
  // 1000 slots and more: every walk that visits all records checks the limit.
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    // Together with the 30 records from above the table now holds 1030, which is enough to reach
    // the 1000th slot.
    for (uint32_t id = 0; id < 1000; ++id) {
      fixture_.Records().InsertRecord(t, Record(100, id).data());
    }
  });
  CancelFlagGuard cancelled;
  seen = 0;
  ExpectError(
      [&] {
        fixture_.Records().ScanRecords(
            nullptr, {},
            [&](uint64_t, const uint8_t*) {
              ++seen;
              return true;
            },
            nullptr);
      },
      nxe_Timeout);
  // The check fires at the 1000th slot before its record is handed over, so the visitor has seen
  // 999. The count works out because the used slots have no gaps.
  EXPECT_EQ(seen, 999u);
  ExpectError([&] { fixture_.Records().ScanBlocks([](uint64_t, const uint8_t*) { return true; }); },
              nxe_Timeout);
  // This transaction is started by hand, because the walk inside it is expected to fail and its
  // partial work is then rolled back. The flag is still set at that point, since the guard lasts
  // until the end of the test.
  auto t = fixture_.Manager().BeginTransaction(false, false);
  ExpectError(
      [&] { fixture_.Records().ForEachRecord(*t, [](uint64_t, uint8_t*) { return int32_t{0}; }); },
      nxe_Timeout);
  fixture_.Manager().RollbackLevel(*t);
}

}  // namespace
}  // namespace tessera
