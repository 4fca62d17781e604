/*
 * Translates journal headers and record headers between structs and their fixed little-endian
 * bytes. The encoders trust their input, while the record decoder checks each field that has
 * illegal values and names the first bad one, so recovery can refuse a journal before using it.
 */
#include "storage/journal/journal_format.h"

#include <cstring>

#include "infra/endian.h"

namespace tessera {

namespace {

// A name field: length byte, the bytes, zero filler up to kRecordNameFieldSize.
void PutName(uint8_t* p, const std::string& name) {
  // Clearing first leaves zeros behind the name: "ab" becomes 2, 'a', 'b' and 253 zero bytes.
  std::memset(p, 0, kRecordNameFieldSize);
  const size_t length = name.size() < kRecordMaxNameLength ? name.size() : kRecordMaxNameLength;
  putU8(p, static_cast<uint8_t>(length));
  std::memcpy(p + 1, name.data(), length);
}

std::string GetName(const uint8_t* p) {
  // One byte holds at most 255, so the read cannot leave the 256-byte field whatever the length
  // says.
  const uint8_t length = getU8(p);
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}

}  // namespace

void nxEncodeJournalHeader(uint8_t* p, const TnxJournalHeader& header) {
  std::memcpy(p, kJournalHeaderSignature, 4);
  putU32(p + kJournalOffsetCompleteFlag, header.completeFlag);
  putU32(p + kJournalOffsetKind, header.kind);
}

bool nxDecodeJournalHeader(const uint8_t* p, TnxJournalHeader* header) {
  // Only the signature is judged here; the flag and kind are passed on unchecked for the caller to
  // test.
  if (std::memcmp(p, kJournalHeaderSignature, 4) != 0) return false;
  header->completeFlag = getU32(p + kJournalOffsetCompleteFlag);
  header->kind = getU32(p + kJournalOffsetKind);
  return true;
}

void nxEncodeJournalRecordHeader(uint8_t* p, const TnxJournalRecordHeader& record) {
  // This also zeroes bytes 10 and 11, which the decoder requires to be zero.
  std::memset(p, 0, kJournalRecordHeaderSize);
  std::memcpy(p, kJournalRecordSignature, 4);
  putU32(p + kRecordOffsetBlockNumber, record.blockNumber);
  putU8(p + kRecordOffsetBlockSizeCode, record.blockSizeCode);
  putU8(p + kRecordOffsetImageKind, record.imageKind);
  PutName(p + kRecordOffsetFileName, record.fileName);
  PutName(p + kRecordOffsetEngineName, record.engineName);
}

bool nxDecodeJournalRecordHeader(const uint8_t* p, TnxJournalRecordHeader* record,
                                 std::string* problem) {
  if (std::memcmp(p, kJournalRecordSignature, 4) != 0) {
    *problem = "record signature";
    return false;
  }
  record->blockNumber = getU32(p + kRecordOffsetBlockNumber);
  record->blockSizeCode = getU8(p + kRecordOffsetBlockSizeCode);
  record->imageKind = getU8(p + kRecordOffsetImageKind);
  // BlockSize() shifts 4096 by this code, so it must be bounded first: 4 gives 65536, while 32 or
  // more would be an undefined shift.
  if (record->blockSizeCode > kMaxBlockSizeCode) {
    *problem = "block-size code";
    return false;
  }
  if (record->imageKind != static_cast<uint8_t>(TnxJournalImageKind::kAfter) &&
      record->imageKind != static_cast<uint8_t>(TnxJournalImageKind::kBefore)) {
    *problem = "image kind";
    return false;
  }
  if (getU16(p + 10) != 0) {
    *problem = "record filler";
    return false;
  }
  record->fileName = GetName(p + kRecordOffsetFileName);
  record->engineName = GetName(p + kRecordOffsetEngineName);
  // An empty engine name is valid and means a table stored in the clear, but a record without a
  // file name has no target.
  if (record->fileName.empty()) {
    *problem = "table file name";
    return false;
  }
  return true;
}

}  // namespace tessera
