// The blank report table: every value the file format fixes, checked on the bytes written.
#include "storage/table/report_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/file/scratch_dir.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"
#include "storage/index/index_layout.h"
#include "storage/record/data_block.h"
#include "storage/table/table_store.h"

namespace tessera {
namespace {

constexpr uint32_t kBlock = 8192;

// Returns an empty vector when the file cannot be opened, which the size check in SetUp then turns
// into a failure. Binary mode keeps line-end bytes untouched on platforms that translate them.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BlankTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("dati.nx1");
    WriteBlankReportTable(path_);
    bytes_ = ReadAll(path_);
    // Five blocks of 8192 bytes. Fatal, because the tests index blocks 0 to 4 without further
    // bounds checks.
    ASSERT_EQ(bytes_.size(), 40960u);
  }
  const uint8_t* Block(uint32_t number) const { return bytes_.data() + number * kBlock; }

  ostrevia_test::ScratchDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
};

TEST_F(BlankTableTest, HeaderNamesFiveBlocksOfEightKilobytes) {
  const uint8_t* h = Block(0);
  EXPECT_TRUE(HasBlockSignature(h, kSigFileHeader));
  EXPECT_EQ(getU32(h + kHdrBlockSizeCode), 1u);
  EXPECT_EQ(getU32(h + kHdrUsableBlockSize), kBlock);
  EXPECT_EQ(getU32(h + kHdrBlockCount), 5u);
  EXPECT_EQ(getU32(h + kHdrFreeBlockCount), 0u);
  EXPECT_EQ(getU32(h + kHdrFirstFreeBlock), kNoFreeBlock);
  EXPECT_EQ(h[kHdrEncryptionEngine], 0) << "stored in the clear";
  // Area 1: the dictionary stream starts in block 1; area 5: the index header is block 2.
  EXPECT_EQ(getU32(h + HeaderAreaOffset(TnxHeaderArea::StreamEngine)), 1u);
  EXPECT_EQ(getU32(h + HeaderAreaOffset(TnxHeaderArea::IndicesEngine)), 2u);
  // Area 3: one record, data block 3 first and last.
  const uint8_t* records = h + HeaderAreaOffset(TnxHeaderArea::RecordEngine);
  EXPECT_EQ(getU32(records + kRecHdrRecordCount), 1u);
  EXPECT_EQ(getU32(records + kRecHdrFirstDataBlock), 3u);
  EXPECT_EQ(getU32(records + kRecHdrLastDataBlock), 3u);
}

TEST_F(BlankTableTest, BlocksHoldDictionaryIndexHeaderRecordAndLeaf) {
  struct Case {
    uint32_t block;
    const char* signature;
  };
  const Case cases[] = {
      {1, kSigStreamBlock}, {2, kSigIndexBlock}, {3, kSigDataBlock}, {4, kSigIndexBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block(c.block)), 4), c.signature);
    EXPECT_EQ(GetBlockNumber(Block(c.block)), c.block);
  }
  EXPECT_EQ(Block(2)[kIhRole], static_cast<uint8_t>(TnxIndexBlockRole::Header));
  // The root is block 4, which is itself a leaf: with a single key the tree needs no level above
  // it.
  EXPECT_EQ(GetIhRoot(Block(2), 0), 4u);
  EXPECT_EQ(GetIhKeyCount(Block(2), 0), 1u);
  EXPECT_EQ(Block(4)[kInRole], static_cast<uint8_t>(TnxIndexBlockRole::Leaf));
  // The only entry sits at position 509, not 0, so a reader has to start from the stored first
  // position. Entries are 8 bytes wide, which puts it 4072 bytes into the entry area.
  EXPECT_EQ(GetInFirst(Block(4)), 509u);
  EXPECT_EQ(GetInCount(Block(4)), 1u);
  // The leaf entry is a record reference made of block and slot: data block 3, slot 1, the record
  // checked in the next test.
  EXPECT_EQ(getU64(Block(4) + kInEntries + 509 * 8), MakeRecordRef(3, 1));
}

TEST_F(BlankTableTest, RecordSitsInSlotOneWithOnlyTheDefaults) {
  const uint8_t* data = Block(3);
  EXPECT_EQ(getU16(data + kDataUsedSlotsOffset), 1u);
  EXPECT_EQ(data[kDataBitmapOffset] & 1u, 1u);
  // Bytes 2048 to 6231 of block 3: the 4184-byte record.
  const uint8_t* record = data + 2048;
  // A clear bit means the field has a value. 0xC3 clears bits 50 to 53, 0x3F and 0xFC clear 62 to
  // 65, and 0xF9 clears 81 and 82, ten fields in all. The final byte is padding up to the 4-byte
  // word.
  const uint8_t nullFlags[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xC3, 0x3F, 0xFC, 0xFF, 0xF9, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(record + 4172, record + 4184),
            std::vector<uint8_t>(nullFlags, nullFlags + 12));
  // Null fields leave zero bytes and the ten set fields hold zero, so everything before the flags
  // is zero.
  for (int i = 0; i < 4172; ++i) ASSERT_EQ(record[i], 0) << "record byte " << i;
  // Nothing after the slot.
  for (uint32_t i = 6232; i < kBlock; ++i) ASSERT_EQ(data[i], 0) << "block 3 byte " << i;

  // Reads the same record through the store, which ties the flag bits above to field names:
  // exactly the fields with a zero default must be non-null.
  auto store = TnxTableStore::Open(path_);
  const TnxDataDictionary& dictionary = store->Dictionary();
  ASSERT_EQ(dictionary.FieldCount(), kReportFieldCount);
  std::vector<uint8_t> read;
  store->ReadRecord(MakeRecordRef(3, 1), read);
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    const std::string& name = dictionary.FieldDescriptor(f)->Name();
    EXPECT_EQ(dictionary.IsNull(read.data(), f), !ReportFieldHasZeroDefault(name)) << name;
  }
}

TEST_F(BlankTableTest, DictionaryStreamHoldsTheReportDictionary) {
  auto store = TnxTableStore::Open(path_);
  std::vector<uint8_t> stream;
  store->Table().StreamEngine().ReadStream(nullptr, kDictStreamName, stream);
  // Less than the 8160 payload bytes of one stream block, which is why the dictionary needs block
  // 1 alone.
  EXPECT_EQ(stream.size(), 6801u);
  // Byte equality also requires that building and saving the dictionary gives the same result each
  // time.
  EXPECT_EQ(stream, MakeReportDictionary()->SaveToStream());
  const TnxDataDictionary& dictionary = store->Dictionary();
  EXPECT_EQ(dictionary.RecordLength(), 4184);
  EXPECT_EQ(dictionary.FileDescriptor(0)->Description(), "");
  ASSERT_EQ(dictionary.IndexCount(), 1);
  EXPECT_EQ(dictionary.IndexDescriptor(0)->Description(), "Sequential Access Index");
}

TEST_F(BlankTableTest, InsertingTransactionStampsHeaderIndexRecordAndLeaf) {
  // Stamps are compared with each other, not with fixed numbers. The header's serves as the
  // reference: blocks changed by the inserting transaction must carry the same one.
  const uint64_t stamp = GetBlockStamp(Block(0));
  EXPECT_GT(stamp, GetBlockStamp(Block(1))) << "the dictionary was written before the insert";
  for (uint32_t block : {2u, 3u, 4u}) EXPECT_EQ(GetBlockStamp(Block(block)), stamp) << block;
}

TEST_F(BlankTableTest, IsSoundAndRefusesToBeOverwritten) {
  {
    // The inner scope closes the store before the file is written again.
    auto store = TnxTableStore::Open(path_);
    EXPECT_EQ(store->Check(), std::vector<std::string>{});
  }
  try {
    WriteBlankReportTable(path_);
    // Reached only when no error was raised. It records a failure without throwing, so the handler
    // below does not see it.
    ADD_FAILURE() << "existing file overwritten";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_TableExists);
  }
  // The refusal must come before the file is opened for writing, or the existing contents would
  // already be lost.
  EXPECT_EQ(ReadAll(path_), bytes_);
  TnxBlankTableOptions replace;
  // Replacing a file has to be asked for; the call above without options refused.
  replace.overwrite = true;
  WriteBlankReportTable(path_, replace);
  EXPECT_EQ(ReadAll(path_).size(), bytes_.size());
}

}  // namespace
}  // namespace tessera
