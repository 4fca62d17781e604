// Two bytes changed in a heap data block of a table file: whatever the field (the directory's
// entry count, the unallocated-area word, a segment's length, a directory entry, the
// reclaimable bytes, the first free entry), `check` reports the block, reading and writing the
// BLOBs fail with an engine error naming the file and the block (8962 for a field that points
// outside the block), and nothing reads or writes outside the block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/storage_targets.h"
#include "infra/endian.h"
#include "infra/error_codes.h"

namespace tessera {
namespace {

constexpr uint32_t kBlock = 4096;  // the sample table's block size (no cipher)

struct DamageCase {
  const char* name;
  // The offset within the block of the 16-bit field to change, given the block's entry count.
  uint32_t (*offset)(const uint8_t* block, uint32_t entries);
  uint16_t value;
};

uint32_t EntryCountField(const uint8_t*, uint32_t) { return kBlock - 2; }
uint32_t UnallocatedField(const uint8_t*, uint32_t n) { return kBlock - 8 - 2 * n; }
uint32_t ReclaimableField(const uint8_t*, uint32_t) { return kBlock - 6; }
uint32_t FirstFreeField(const uint8_t*, uint32_t) { return kBlock - 4; }
uint32_t FirstEntryField(const uint8_t*, uint32_t) { return kBlock - 8; }
uint32_t FirstSegmentLength(const uint8_t* block, uint32_t) { return getU16(block + kBlock - 8); }

const DamageCase kCases[] = {
    {"EntryCountHuge", EntryCountField, 0xFFFF},
    {"EntryCountTooLarge", EntryCountField, 2100},
    {"UnallocatedOffsetBeyondTheBlock", UnallocatedField, 0xFFF0},
    {"UnallocatedOffsetInsideASegment", UnallocatedField, 24},
    {"UnallocatedOffsetUnaligned", UnallocatedField, 22},
    {"SegmentLength0xFFFF", FirstSegmentLength, 0xFFFF},
    {"SegmentLength9000", FirstSegmentLength, 9000},
    {"EntryBeyondTheBlock", FirstEntryField, 0xFFFC},
    {"EntryUnaligned", FirstEntryField, 22},
    {"ReclaimableHuge", ReclaimableField, 0xFFFF},
    {"FirstFreeEntryHuge", FirstFreeField, 0xFFFF},
};

class HeapDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HeapDamageTest, IsReportedAndRefusedInsideTheBlock) {
  const DamageCase& c = GetParam();
  std::vector<uint8_t> table = ostrevia_fuzz::MakeSampleTable();
  // The first heap data block.
  uint32_t number = 0;
  for (uint32_t n = 1; n * kBlock < table.size(); ++n) {
    if (std::memcmp(table.data() + n * kBlock, "NXHD", 4) == 0) {
      number = n;
      break;
    }
  }
  ASSERT_NE(number, 0u);
  uint8_t* block = table.data() + size_t{number} * kBlock;
  const uint32_t entries = getU16(block + kBlock - 2);
  putU16(block + c.offset(block, entries), c.value);
  const std::string path = ostrevia_fuzz::ScratchDirectory() + "/damaged.nx1";
  ostrevia_fuzz::WriteBytes(path, table.data(), table.size());

  TnxTableOpenOptions options;
  options.readOnly = false;
  std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(path, options);
  const std::vector<std::string> faults = store->Check();
  const std::string blockText = "block " + std::to_string(number);
  bool named = false;
  for (const std::string& fault : faults)
    named = named || fault.find(blockText) != std::string::npos;
  EXPECT_TRUE(named) << "check must report " << blockText;

  // Every BLOB of the table: read, then written in a transaction that is rolled back.
  const TnxDataDictionary& dictionary = store->Dictionary();
  std::vector<uint64_t> numbers;
  std::vector<uint8_t> buffer(store->Records().RecordLength());
  store->Records().ScanRecords(
      nullptr, {},
      [&](uint64_t, const uint8_t* record) {
        for (const int32_t f : {ostrevia_fuzz::kMemoField, ostrevia_fuzz::kPictureField}) {
          uint8_t bytes[8];
          if (!dictionary.GetField(record, f, bytes)) numbers.push_back(getU64(bytes));
        }
        return true;
      },
      buffer.data());
  int refused = 0;
  const std::vector<uint8_t> text(9000, 'x');
  for (const uint64_t blob : numbers) {
    const bool inBlock = (blob >> 32) == number;
    try {
      ostrevia_fuzz::ReadBlobInPieces(*store, blob);
      store->StartTransaction();
      store->Blobs().WriteBlob(*store->Transaction(), blob, 0, 9000, text.data());
      store->Rollback();
    } catch (const EnxBaseException& e) {
      if (store->InTransaction()) store->Rollback();
      ++refused;
      if (inBlock) {
        EXPECT_TRUE(e.ErrorCode() == nxe_CorruptFile || e.ErrorCode() == nxe_InvalidSegment ||
                    e.ErrorCode() == nxe_SegmentDeleted || e.ErrorCode() == nxe_GeneralBlobError)
            << e.Message();
      }
      if (e.ErrorCode() == nxe_CorruptFile) {
        EXPECT_NE(e.Message().find(path), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(blockText), std::string::npos) << e.Message();
      }
    }
  }
  EXPECT_GT(refused, 0);
  store->Close();
}

INSTANTIATE_TEST_SUITE_P(Fields, HeapDamageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera
