// The layout of a journal file ("<number>.n$1" in the database directory): the constants and
// the encoders/decoders shared by the journal writer (journal_engine.cpp) and recovery
// (journal_recovery.cpp). All integers little-endian (infra/endian.h).
//
// Journal header (12 bytes, at offset 0):
//
//   Offset  Size  Meaning
//   0       4     "NXJH"
//   4       4     complete flag: 0 while the journal is being written, 0xFFFFFFFF once complete
//   8       4     journal kind: 0 both images, 1 after images only, 2 before images only
//
// Journal record (kJournalRecordHeaderSize bytes, then one block image), appended one after
// the other without gaps from offset 12:
//
//   Offset  Size        Meaning
//   0       4           "NXJR"
//   4       4           block number
//   8       1           block-size code of the block (0..4: 4096 << code bytes)
//   9       1           image kind: 0xFF before image (the committed image), 0 after image
//   10      2           zero
//   12      256         full name of the table file: length byte, then at most 255 bytes
//   268     256         encryption engine name of the table file for blocks other than block 0
//                       (same form; length 0 when the table is stored in the clear)
//   524     block size  the block image, unencrypted
//
// Every byte of a field beyond its content is zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/exception.h"
#include "storage/file/block_header.h"

namespace tessera {

// Errors of the journal engines and of recovery.
class EnxJournalException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// "NXJH" and "NXJR" as the four bytes on disk.
inline constexpr char kJournalHeaderSignature[4] = {'N', 'X', 'J', 'H'};
inline constexpr char kJournalRecordSignature[4] = {'N', 'X', 'J', 'R'};

inline constexpr uint32_t kJournalHeaderSize = 12;
inline constexpr uint32_t kJournalOffsetCompleteFlag = 4;
inline constexpr uint32_t kJournalOffsetKind = 8;
inline constexpr uint32_t kJournalIncomplete = 0;
inline constexpr uint32_t kJournalComplete = 0xFFFFFFFFu;

inline constexpr uint32_t kJournalRecordHeaderSize = 524;
inline constexpr uint32_t kRecordOffsetBlockNumber = 4;
inline constexpr uint32_t kRecordOffsetBlockSizeCode = 8;
inline constexpr uint32_t kRecordOffsetImageKind = 9;
inline constexpr uint32_t kRecordOffsetFileName = 12;
inline constexpr uint32_t kRecordOffsetEngineName = 268;
inline constexpr uint32_t kRecordNameFieldSize = 256;  // length byte + 255
inline constexpr uint32_t kRecordMaxNameLength = 255;
// kMaxBlockSizeCode (the largest block-size code a record may name): storage/file/block_header.h.

// The extension of journal files (without the full stop).
inline constexpr std::string_view kJournalExtension = "n$1";

// Which images a journal holds (the kind field).
enum class TnxJournalKind : uint32_t {
  kBothImages = 0,
  kAfterImages = 1,   // a commit journal: redone on recovery
  kBeforeImages = 2,  // a rollback journal: undone on recovery
};

// The image kind of a record.
enum class TnxJournalImageKind : uint8_t {
  kAfter = 0x00,
  kBefore = 0xFF,
};

struct TnxJournalHeader {
  uint32_t completeFlag = kJournalIncomplete;
  uint32_t kind = 0;
};

struct TnxJournalRecordHeader {
  uint32_t blockNumber = 0;
  uint8_t blockSizeCode = 0;
  uint8_t imageKind = 0;
  std::string fileName;
  std::string engineName;

  uint32_t BlockSize() const { return 4096u << blockSizeCode; }
};

// Writes the 12 header bytes at `p`.
void nxEncodeJournalHeader(uint8_t* p, const TnxJournalHeader& header);
// Reads the header at `p` (12 bytes). Returns false when the signature is not "NXJH".
bool nxDecodeJournalHeader(const uint8_t* p, TnxJournalHeader* header);

// Writes the 524 record-header bytes at `p` (all of them: unused bytes are zeroed).
// Requires: both names at most kRecordMaxNameLength bytes.
void nxEncodeJournalRecordHeader(uint8_t* p, const TnxJournalRecordHeader& record);
// Reads a record header at `p` (524 bytes). Returns false, with `*problem` naming the check
// that fired, when the signature, block-size code, image kind, filler or a length byte is
// wrong.
bool nxDecodeJournalRecordHeader(const uint8_t* p, TnxJournalRecordHeader* record,
                                 std::string* problem);

}  // namespace tessera
