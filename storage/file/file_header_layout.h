// Byte layout of the file header (block 0 of a table file) and of free blocks.
// Shared by the code that writes the header (creation, allocation) and the
// code that reads it (opening, nx1tool).
//
// File header (block 0), little-endian. The first 1792 bytes are structured;
// the rest of block 0 is zero.
//
//   Offset  Size  Field                                        New file
//   0       4     Signature "NX!1"                             "NX!1"
//   4       4     Block number                                 0
//   8       8     Transaction stamp                            0
//   16      4     Block-size code (0-4)                        from the dictionary
//   20      4     Usable block size                            block size - encryption overhead
//   24      4     First block of the free-block chain, -1 = none   -1
//   28      4     Number of blocks on the free-block chain     0
//   32      4     Block count: blocks in use, free ones included;  1
//                 the number the next new block gets
//   36      4     Format version x 10000                       10000
//   40      32    Encryption engine name (length byte + at most    from the dictionary
//                 31 characters; empty = not encrypted)
//   72      32    Stream engine name (same form)               "nx1xDefault"
//   104     152   Zero
//   256     256   Header area 0: reserved, zero
//   512     256   Header area 1: stream engine
//   768     256   Header area 2: auto-increment engine
//   1024    256   Header area 3: record engine
//   1280    256   Header area 4: memo (BLOB) engine
//   1536    256   Header area 5: indices engine
//
// Header areas: only their leading bytes are used, the rest stays zero.
//   Area 1 (8 bytes): first block of the "DICT" stream (0 = none); first block
//                     of the stream map (0 = none)
//   Area 2 (4 bytes): last auto-increment value handed out (starts at 0)
//   Area 3 (20 bytes): record engine header (storage/record/data_block.h)
//   Area 4 (4 bytes): block of the memo heap's header block (0 = none yet)
//   Area 5 (4 bytes): block of the index header block, -1 until the first index
//
// Free block ("DEAD"): the common block header, then at offset 16 the next
// block on the free-block chain (-1 at the end). The rest keeps its former
// contents. The chain is last-in, first-out.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr uint32_t kHdrSignature = 0;
inline constexpr uint32_t kHdrBlockNumber = 4;
inline constexpr uint32_t kHdrStamp = 8;
inline constexpr uint32_t kHdrBlockSizeCode = 16;
inline constexpr uint32_t kHdrUsableBlockSize = 20;
inline constexpr uint32_t kHdrFirstFreeBlock = 24;
inline constexpr uint32_t kHdrFreeBlockCount = 28;
inline constexpr uint32_t kHdrBlockCount = 32;
inline constexpr uint32_t kHdrVersion = 36;
inline constexpr uint32_t kHdrEncryptionEngine = 40;
inline constexpr uint32_t kHdrStreamEngine = 72;
inline constexpr uint32_t kHdrEngineNameSize = 32;  // length byte + at most 31 characters
inline constexpr uint32_t kHdrStructuredSize = 1792;
inline constexpr uint32_t kHeaderAreaSize = 256;
inline constexpr uint32_t kHeaderAreaCount = 6;

// The six header areas; area n lies at 256 x (n + 1).
enum class TnxHeaderArea : uint32_t {
  Reserved = 0,
  StreamEngine = 1,
  AutoIncEngine = 2,
  RecordEngine = 3,
  BlobEngine = 4,
  IndicesEngine = 5,
};

constexpr uint32_t HeaderAreaOffset(TnxHeaderArea area) {
  return kHeaderAreaSize * (static_cast<uint32_t>(area) + 1);
}

// Area 1 (stream engine).
inline constexpr uint32_t kStreamAreaDictBlock = 0;
inline constexpr uint32_t kStreamAreaMapBlock = 4;
// Area 2 (auto-increment engine).
inline constexpr uint32_t kAutoIncAreaValue = 0;

// "No block" in the free-block chain fields.
inline constexpr uint32_t kNoFreeBlock = 0xFFFFFFFFu;
// Offset of the next-free field in a free block.
inline constexpr uint32_t kFreeBlockNextOffset = 16;

// Format versions (x 10000).
inline constexpr uint32_t kFormatVersion = 10000;        // written into new files
inline constexpr uint32_t kNewestFormatVersion = 10301;  // newest this engine opens

// The smallest block size: opening a file reads this many bytes of block 0.
inline constexpr uint32_t kHeaderProbeSize = 4096;

}  // namespace tessera
