#include "storage/record/data_block.h"

namespace tessera {

std::optional<TnxDataBlockGeometry> ComputeDataBlockGeometry(uint32_t usable,
                                                             uint32_t recordLength) {
  if (recordLength == 0 || usable < kDataBlockOverhead + recordLength) return std::nullopt;
  // Each record costs its bytes plus one bitmap bit.
  const uint64_t slots =
      (static_cast<uint64_t>(usable - 32) * 8) / (static_cast<uint64_t>(recordLength) * 8 + 1);
  if (slots == 0 || slots > 0xFFFF) return std::nullopt;
  TnxDataBlockGeometry g;
  g.slotsPerBlock = static_cast<uint16_t>(slots);
  g.bitmapBytes = static_cast<uint16_t>((slots + 7) / 8);
  uint32_t z = (usable - g.bitmapBytes - 32) / g.slotsPerBlock;
  // Give the slot size as many low zero bits as the room allows.
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const uint32_t cleared = z & ~(1u << bit);
    if (cleared < recordLength) break;
    z = cleared;
  }
  g.slotSize = static_cast<uint16_t>(z);
  g.firstSlotOffset = static_cast<uint16_t>(usable - z * g.slotsPerBlock);
  // The slots must start after the bitmap. In a 65536-byte block the slots may
  // fill the block so that F wraps to 0: that is the same as no room at all.
  const uint32_t first = usable - z * g.slotsPerBlock;
  if (first < static_cast<uint32_t>(g.bitmapBytes) + 32) return std::nullopt;
  return g;
}

}  // namespace tessera
