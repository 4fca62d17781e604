// Data blocks ("NXDH") of the record engine: their byte layout, the slot
// geometry computed from the usable block size and the record length, and the
// record engine's header kept in header area 3 of the file header.
//
// Data block (all integers little-endian):
//
//   Offset  Size           Field
//   0       4              "NXDH"
//   4       4              Block number
//   8       8              Transaction stamp
//   16      4              Next data block in storage order, 0 at the end
//   20      4              Previous data block, 0 at the start
//   24      4              Next data block on the chain of blocks with free
//                          slots, 0 at its end
//   28      2              First free slot of this block (1-based), 0 = full
//   30      2              Number of used slots in this block
//   32      bitmap bytes   Slot-in-use bitmap, bit (slot - 1) set = slot used
//   F       S x Z          The slots (F = first-slot offset, S slots of Z
//                          bytes). A free slot's first 4 bytes hold the number
//                          of the next free slot of the block (0 = none).
//   The gap between the bitmap and F is unused and zero.
//
// Record engine header (header area 3), five unsigned 32-bit values:
//
//   Offset  Field
//   0       Number of records in the table
//   4       First data block (0 = none)
//   8       Last data block (0 = none)
//   12      Number of free slots in all data blocks
//   16      First block of the chain of data blocks with free slots (0 = none)
//
// Invariant: the free-slot count is 0 exactly when the free-slot chain is empty.
//
// Everything here is pure (thread-safe).
#pragma once

#include <cstdint>
#include <optional>

namespace tessera {

inline constexpr uint32_t kDataNextOffset = 16;
inline constexpr uint32_t kDataPriorOffset = 20;
inline constexpr uint32_t kDataNextFreeChainOffset = 24;
inline constexpr uint32_t kDataFirstFreeSlotOffset = 28;
inline constexpr uint32_t kDataUsedSlotsOffset = 30;
inline constexpr uint32_t kDataBitmapOffset = 32;
// A data block header (32 bytes) plus at least one bitmap byte.
inline constexpr uint32_t kDataBlockOverhead = 33;

inline constexpr uint32_t kRecHdrRecordCount = 0;
inline constexpr uint32_t kRecHdrFirstDataBlock = 4;
inline constexpr uint32_t kRecHdrLastDataBlock = 8;
inline constexpr uint32_t kRecHdrFreeSlotCount = 12;
inline constexpr uint32_t kRecHdrFirstFreeChainBlock = 16;
inline constexpr uint32_t kRecHdrSize = 20;

// Slot geometry of the data blocks of one open table.
struct TnxDataBlockGeometry {
  uint16_t slotsPerBlock = 0;    // S
  uint16_t bitmapBytes = 0;      // B
  uint16_t slotSize = 0;         // Z
  uint16_t firstSlotOffset = 0;  // F
};

// Computes the geometry for usable block size `usable` (4096..65536) and record
// length `recordLength`. The quantities are 16-bit: F is computed modulo 65536,
// which gives the right offsets in 65536-byte blocks. Returns nothing when no
// slot fits or the first-slot offset would overlap the bitmap.
std::optional<TnxDataBlockGeometry> ComputeDataBlockGeometry(uint32_t usable,
                                                             uint32_t recordLength);

// Record reference: block number in the high half, 1-based slot in the low half.
inline constexpr uint64_t MakeRecordRef(uint32_t block, uint32_t slot) {
  return (static_cast<uint64_t>(block) << 32) | slot;
}
inline constexpr uint32_t RefBlock(uint64_t ref) { return static_cast<uint32_t>(ref >> 32); }
inline constexpr uint32_t RefSlot(uint64_t ref) { return static_cast<uint32_t>(ref); }

}  // namespace tessera
