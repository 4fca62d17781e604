// Byte layouts of the memo heap and of the BLOB segments kept in it, shared by the code that
// writes them (block heap, heap, BLOB engines) and the code that checks them. All integers are
// little-endian (infra/endian.h).
//
// Heap address (64 bits): low 32 bits = segment number within its block (1-based), high 32 bits =
// block number. A BLOB number is the heap address of the BLOB's root segment (0 = no BLOB).
//
// Heap data block ("NXHD"), usable = usable block size, n = number of directory entries:
//
//   Offset            Size  Field
//   0                 16    Common block header ("NXHD")
//   16                2     Number of live segments in the block
//   18                2     Zero
//   20                ...   Segment area, growing upwards. Every piece (live segment, deleted
//                           segment, free piece, the unallocated area) starts with a 2-byte length
//                           and occupies length + 2 bytes rounded up to a multiple of 4 (the
//                           rounding of the last piece may reach over the unallocated-area word)
//   usable - 8 - 2n   2     Offset of the unallocated area (the free piece after the last
//                           segment), 0 when there is none
//   usable - 6 - 2i   2     Directory entry i (1-based, i = 1..n): the segment's offset (a multiple
//                           of 4); bit 0 set = deleted segment (offset | 1); bit 1 set = free
//                           entry, value >> 2 = next free entry (0 = end of the chain)
//   usable - 6        2     Bytes reclaimable by compaction (deleted segments, cut-off tails)
//   usable - 4        2     First free directory entry, 0 when none
//   usable - 2        2     Number of directory entries n
//
// The unallocated area's length word holds the largest segment content that can still be placed
// there while the directory grows by one entry: (usable - 8 - 2n) - offset - 4. It exists only
// while that is not negative. A new block: n = 0, unallocated area at 20 with length usable - 32,
// so the largest segment content is usable - 32 bytes (8160 for 8192-byte blocks).
//
// Heap map block ("NXHM"):
//
//   Offset        Size  Field
//   0             16    Common block header ("NXHM")
//   16            4     Next heap map block, 0 at the end of the chain
//   20            2     Number of entries in this block
//   22            6 x   Entries: heap data block number (4 bytes), free bytes in it (2 bytes)
//
// A map block holds (usable - 22) / 6 entries. The first map block's number is kept in the first
// 4 bytes of header area 4 of the file header (0 = the heap has no map block).
//
// BLOB segments (first byte = kind):
//
//   Kind  Layout                                                       Length of the BLOB
//   0     kind + 12 bytes (not significant); 13 bytes                  0
//   1     kind + external file name (rest of the segment)              the file's size
//   2     kind + value 1 (4) + value 2 (4) + handler name (rest)       reported by the handler
//   3     kind + up to 11 data bytes; byte 12 = data length (1-11)     the length byte
//   4     kind + data (rest of the segment)                            segment size - 1
//   5     kind + n entries of 12 bytes: child heap address (8) and     last entry's end offset
//         the cumulative end offset within the BLOB of the data
//         under that child (4, unsigned)
//
// A kind-4 root holds at least 12 data bytes; a kind-4 child (under a list) at least 1. A list's
// children are kind 4 or kind 5 segments, in increasing end-offset order.
//
// Simple engine block ("NXBH"):
//
//   Offset  Size  Field
//   0       16    Common block header ("NXBH")
//   16      1     Kind: 0 data, 1 file BLOB, 2 handler BLOB
//   17      4     Next block of this BLOB, -1 at the end
//   21      4     Total length of the BLOB (first block only; 0 in the others)
//   25      2     Bytes used in this block
//   27      ...   Data. File BLOB: name length (2) + name. Handler BLOB: value 1 (4), value 2 (4),
//                 name length (2), name
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessera {

// memcpy that accepts an empty range with null pointers (an empty vector's data()).
inline void CopyBytes(void* target, const void* source, size_t count) {
  if (count != 0) std::memcpy(target, source, count);
}

// Heap addresses.
constexpr uint64_t MakeHeapAddress(uint32_t block, uint32_t segment) {
  return (static_cast<uint64_t>(block) << 32) | segment;
}
constexpr uint32_t HeapAddressBlock(uint64_t address) {
  return static_cast<uint32_t>(address >> 32);
}
constexpr uint32_t HeapAddressSegment(uint64_t address) {
  return static_cast<uint32_t>(address & 0xFFFFFFFFu);
}

// Heap data block.
inline constexpr uint32_t kHdLiveCount = 16;
inline constexpr uint32_t kHdReserved = 18;
inline constexpr uint32_t kHdSegmentArea = 20;
inline constexpr uint32_t kHdTrailerEntryCount = 2;   // from the end
inline constexpr uint32_t kHdTrailerFirstFree = 4;    // from the end
inline constexpr uint32_t kHdTrailerReclaimable = 6;  // from the end
inline constexpr uint32_t kHdOverhead = 32;           // usable - largest segment content
inline constexpr uint16_t kHdEntryDeleted = 1;
inline constexpr uint16_t kHdEntryFree = 2;

// Heap map block.
inline constexpr uint32_t kHmNext = 16;
inline constexpr uint32_t kHmCount = 20;
inline constexpr uint32_t kHmEntries = 22;
inline constexpr uint32_t kHmEntrySize = 6;
// A heap data block is listed in the map from this many free bytes.
inline constexpr uint32_t kHeapListThreshold = 40;

// Header area 4.
inline constexpr uint32_t kBlobAreaFirstMapBlock = 0;

// BLOB segment kinds.
enum class TnxBlobKind : uint8_t {
  Empty = 0,
  File = 1,
  Handler = 2,
  Small = 3,
  Data = 4,
  List = 5,
};
inline constexpr uint32_t kBlobRootSize = 13;
inline constexpr uint32_t kBlobSmallMax = 11;
inline constexpr uint32_t kBlobSmallLength = 12;  // offset of the length byte of kind 3
inline constexpr uint32_t kBlobListEntrySize = 12;

// Simple engine block.
inline constexpr uint32_t kBhKind = 16;
inline constexpr uint32_t kBhNext = 17;
inline constexpr uint32_t kBhTotal = 21;
inline constexpr uint32_t kBhUsed = 25;
inline constexpr uint32_t kBhData = 27;
inline constexpr uint32_t kBhEnd = 0xFFFFFFFFu;

}  // namespace tessera
