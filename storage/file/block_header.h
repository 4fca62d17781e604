// The common header that begins every block of a table file, and the block
// sizes a table file can use.
//
// Common block header (all integers little-endian):
//
//   Offset  Size  Field
//   0       4     Signature: four ASCII characters naming the block kind
//   4       4     This block's own number
//   8       8     Transaction stamp: number of the transaction that last changed
//                 the block (written by the buffer manager when a transaction
//                 first makes the block modifiable)
//   16      ...   Kind-specific fields
//
// Block 0 (the file header) has the same first 16 bytes with the signature
// "NX!1". Stream blocks carry a zero stamp until a later transaction changes
// them again.
//
// Block sizes: code 0..4 selects 4096 << code bytes.
//
// All functions here are pure (thread-safe); the block pointers must address
// at least kBlockHeaderSize bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "infra/endian.h"

namespace tessera {

inline constexpr uint32_t kBlockSignatureOffset = 0;
inline constexpr uint32_t kBlockNumberOffset = 4;
inline constexpr uint32_t kBlockStampOffset = 8;
inline constexpr uint32_t kBlockHeaderSize = 16;

// Block signatures of a table file (and of a journal file).
inline constexpr char kSigFileHeader[5] = "NX!1";
inline constexpr char kSigFreeBlock[5] = "DEAD";
inline constexpr char kSigStreamBlock[5] = "NXSH";
inline constexpr char kSigDataBlock[5] = "NXDH";
inline constexpr char kSigHeapMapBlock[5] = "NXHM";
inline constexpr char kSigHeapDataBlock[5] = "NXHD";
inline constexpr char kSigBlobBlock[5] = "NXBH";
inline constexpr char kSigIndexBlock[5] = "NXIH";
inline constexpr char kSigJournalHeader[5] = "NXJH";
inline constexpr char kSigJournalRecord[5] = "NXJR";

// Block sizes.
inline constexpr uint32_t kMinBlockSizeCode = 0;
inline constexpr uint32_t kMaxBlockSizeCode = 4;
inline constexpr uint32_t kMinBlockSize = 4096;
inline constexpr uint32_t kMaxBlockSize = 65536;

// Requires: code <= kMaxBlockSizeCode. Returns 4096 << code.
constexpr uint32_t BlockSizeFromCode(uint32_t code) { return kMinBlockSize << code; }
// Requires: code <= kMaxBlockSizeCode. Returns log2 of the block size (12..16).
constexpr uint32_t BlockShiftFromCode(uint32_t code) { return 12 + code; }
constexpr bool IsValidBlockSizeCode(uint32_t code) { return code <= kMaxBlockSizeCode; }
// Returns the code of a block size in bytes, or -1 when it is not one of the five.
constexpr int32_t BlockSizeCodeFromSize(uint32_t size) {
  for (uint32_t code = 0; code <= kMaxBlockSizeCode; ++code) {
    if (BlockSizeFromCode(code) == size) return static_cast<int32_t>(code);
  }
  return -1;
}

// Four ASCII characters (signatures, stream tags) as they lie in a block.
inline bool hasTag(const uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }
inline void putTag(uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

inline bool HasBlockSignature(const uint8_t* block, const char (&sig)[5]) {
  return hasTag(block + kBlockSignatureOffset, sig);
}
inline void SetBlockSignature(uint8_t* block, const char (&sig)[5]) {
  putTag(block + kBlockSignatureOffset, sig);
}
inline uint32_t GetBlockNumber(const uint8_t* block) { return getU32(block + kBlockNumberOffset); }
inline void SetBlockNumber(uint8_t* block, uint32_t number) {
  putU32(block + kBlockNumberOffset, number);
}
inline uint64_t GetBlockStamp(const uint8_t* block) { return getU64(block + kBlockStampOffset); }
inline void SetBlockStamp(uint8_t* block, uint64_t stamp) {
  putU64(block + kBlockStampOffset, stamp);
}

}  // namespace tessera
