// Byte layout of the index blocks of a table file ("NXIH") and the key geometry of one index.
// Shared by the index engine, the indices engine and the verification walk, which read and
// write these blocks. All integers are little-endian (infra/endian.h); nothing here is cast
// onto a buffer.
//
// Index header block (one per table; its number is the first 4 bytes of header area 5 of the
// file header, 0xFFFFFFFF before the first index exists):
//
//   Offset  Size  Field
//   0       16    Common block header, signature "NXIH" (storage/file/block_header.h)
//   16      8     Change counter, incremented each time the block is taken for writing
//   24      12    Zero
//   36      1     Block role: 0 = index header
//   37      3     Zero
//   40      512   Key length of each index, 256 x 16-bit
//   552     1024  Number of keys of each index, 256 x 32-bit
//   1576    1024  Root node of each index, 256 x 32-bit, 0xFFFFFFFF = empty index
//   2600    1024  Number of nodes of each index, 256 x 32-bit
//   3624    rest  Zero
//
// Index node:
//
//   Offset  Size  Field
//   0       16    Common block header, signature "NXIH"
//   16      8     Change counter: incremented each time the node is taken for writing; a new
//                 node starts with bits 32-47 = low 16 bits of the creating transaction's
//                 number, bits 48-63 = a random 16-bit value, bits 0-31 = 0
//   24      4     Previous leaf (0xFFFFFFFF none; leaves only)
//   28      4     Next leaf (0xFFFFFFFF none; leaves only)
//   32      2     First used entry slot
//   34      2     Number of entries (keys)
//   36      1     Role: 1 = internal node, 2 = leaf
//   37      1     Index number
//   38      2     Zero
//   40      ...   Entry slots
//
// Leaf entry (L bytes, slot s at 40 + s x L): the key (R bytes, K used, padding zero), then the
// 8-byte record reference; for a reference key the entry is the 8-byte reference alone (the
// key is the reference). The used entries are the window [first, first + count) anywhere in
// the Cl slots.
//
// Internal node with n keys (always from slot 0): child i (4 bytes) at 40 + i x E, key i at
// 44 + i x E (R bytes, then the 8-byte reference when the index is unique by reference);
// child n follows key n - 1. Key i is the greatest entry of child i's subtree; entries
// greater than every key of the node lie under child n.
#pragma once

#include <cstdint>

#include "infra/endian.h"
#include "storage/file/block_header.h"

namespace tessera {

inline constexpr uint32_t kNoIndexBlock = 0xFFFFFFFFu;
inline constexpr int32_t kMaxIndexCount = 256;
// The deepest tree the engine walks (a deeper one is corrupt).
inline constexpr int32_t kMaxIndexDepth = 32;

// Header block offsets.
inline constexpr uint32_t kIhChangeCounter = 16;
inline constexpr uint32_t kIhRole = 36;
inline constexpr uint32_t kIhKeyLengths = 40;
inline constexpr uint32_t kIhKeyCounts = 552;
inline constexpr uint32_t kIhRoots = 1576;
inline constexpr uint32_t kIhNodeCounts = 2600;
inline constexpr uint32_t kIhEnd = 3624;

// Node offsets.
inline constexpr uint32_t kInChangeCounter = 16;
inline constexpr uint32_t kInPrevLeaf = 24;
inline constexpr uint32_t kInNextLeaf = 28;
inline constexpr uint32_t kInFirstSlot = 32;
inline constexpr uint32_t kInCount = 34;
inline constexpr uint32_t kInRole = 36;
inline constexpr uint32_t kInIndexNumber = 37;
inline constexpr uint32_t kInEntries = 40;

// The role byte at offset 36 of an "NXIH" block.
enum class TnxIndexBlockRole : uint8_t { Header = 0, Internal = 1, Leaf = 2 };

// ---- Header block fields (index number 0..255) ---------------------------------------------
inline uint16_t GetIhKeyLength(const uint8_t* b, int32_t i) {
  return getU16(b + kIhKeyLengths + 2 * i);
}
inline void PutIhKeyLength(uint8_t* b, int32_t i, uint16_t v) {
  putU16(b + kIhKeyLengths + 2 * i, v);
}
inline uint32_t GetIhKeyCount(const uint8_t* b, int32_t i) {
  return getU32(b + kIhKeyCounts + 4 * i);
}
inline void PutIhKeyCount(uint8_t* b, int32_t i, uint32_t v) {
  putU32(b + kIhKeyCounts + 4 * i, v);
}
inline uint32_t GetIhRoot(const uint8_t* b, int32_t i) {
  return getU32(b + kIhRoots + 4 * i);
}
inline void PutIhRoot(uint8_t* b, int32_t i, uint32_t v) { putU32(b + kIhRoots + 4 * i, v); }
inline uint32_t GetIhNodeCount(const uint8_t* b, int32_t i) {
  return getU32(b + kIhNodeCounts + 4 * i);
}
inline void PutIhNodeCount(uint8_t* b, int32_t i, uint32_t v) {
  putU32(b + kIhNodeCounts + 4 * i, v);
}

// ---- Node fields ---------------------------------------------------------------------------
inline uint64_t GetInCounter(const uint8_t* b) {
  return getU64(b + kInChangeCounter);
}
inline void PutInCounter(uint8_t* b, uint64_t v) { putU64(b + kInChangeCounter, v); }
inline uint32_t GetInPrev(const uint8_t* b) { return getU32(b + kInPrevLeaf); }
inline void PutInPrev(uint8_t* b, uint32_t v) { putU32(b + kInPrevLeaf, v); }
inline uint32_t GetInNext(const uint8_t* b) { return getU32(b + kInNextLeaf); }
inline void PutInNext(uint8_t* b, uint32_t v) { putU32(b + kInNextLeaf, v); }
inline uint32_t GetInFirst(const uint8_t* b) { return getU16(b + kInFirstSlot); }
inline void PutInFirst(uint8_t* b, uint32_t v) {
  putU16(b + kInFirstSlot, static_cast<uint16_t>(v));
}
inline uint32_t GetInCount(const uint8_t* b) { return getU16(b + kInCount); }
inline void PutInCount(uint8_t* b, uint32_t v) { putU16(b + kInCount, static_cast<uint16_t>(v)); }
inline uint8_t GetInRole(const uint8_t* b) { return getU8(b + kInRole); }
inline uint8_t GetInIndex(const uint8_t* b) { return getU8(b + kInIndexNumber); }

// The key geometry of one index, fixed when its engine is created.
struct TnxIndexGeometry {
  uint32_t keyLength = 0;         // K: bytes of a key as the key engine builds it
  uint32_t storedKeyLength = 0;   // R: K, rounded up to a multiple of 4 when K > 32
  bool refKey = false;            // the key is the record reference itself
  bool uniqueByRef = false;       // duplicates allowed, ordered by reference
  uint32_t internalEntry = 0;     // E = R (+ 8) + 4
  uint32_t leafEntry = 0;         // L = R + 8, or 8 for a reference key
  uint32_t internalCapacity = 0;  // Ci = (usable - 44) / E
  uint32_t leafCapacity = 0;      // Cl = (usable - 40) / L

  // Offset of leaf slot s and of internal child / key i.
  uint32_t LeafSlot(uint32_t s) const { return kInEntries + s * leafEntry; }
  uint32_t Child(uint32_t i) const { return kInEntries + i * internalEntry; }
  uint32_t InternalKey(uint32_t i) const { return kInEntries + 4 + i * internalEntry; }
  // Bytes of a key as stored in an internal node (key, and the reference when unique by ref).
  uint32_t SeparatorSize() const { return internalEntry - 4; }
};

// The geometry of an index with keys of `keyLength` bytes in blocks of `usableSize` usable
// bytes. Pure.
inline TnxIndexGeometry ComputeIndexGeometry(uint32_t keyLength, bool refKey, bool allowDups,
                                             uint32_t usableSize) {
  TnxIndexGeometry g;
  g.keyLength = keyLength;
  g.storedKeyLength = keyLength > 32 ? (keyLength + 3) / 4 * 4 : keyLength;
  g.refKey = refKey;
  g.uniqueByRef = allowDups && !refKey;
  g.internalEntry = g.storedKeyLength + (g.uniqueByRef ? 8 : 0) + 4;
  g.leafEntry = refKey ? 8 : g.storedKeyLength + 8;
  g.internalCapacity = usableSize > 44 ? (usableSize - 44) / g.internalEntry : 0;
  g.leafCapacity = usableSize > 40 ? (usableSize - 40) / g.leafEntry : 0;
  return g;
}

// The usable block size a node needs to hold at least three entries of this geometry:
// max(24 x d + 3 x R + 56, 3 x L + 40), d = 1 when unique by reference. Pure.
inline uint32_t RequiredIndexUsableSize(const TnxIndexGeometry& g) {
  const uint32_t internal = 24u * (g.uniqueByRef ? 1u : 0u) + 3u * g.storedKeyLength + 56u;
  const uint32_t leaf = 3u * g.leafEntry + 40u;
  return internal > leaf ? internal : leaf;
}

}  // namespace tessera
