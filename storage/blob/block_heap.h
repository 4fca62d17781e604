// The block heap: variable-size segments inside one heap data block ("NXHD", layout in
// storage/blob/heap_layout.h) with a slot directory growing down from the block's end. It
// allocates, resizes (keeping the segment number), frees and compacts segments in a block image
// and reports the block's live-segment count and free bytes to the heap above it.
//
// The engine works on a block image in memory and does no I/O; the heap engine takes the block
// for writing in the caller's transaction first. Thread-safety: stateless; one image is changed
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "storage/format/engine_registry.h"

namespace tessera {

// Errors of the BLOB engines, the heap and the block heap.
class EnxBlobEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// A segment inside a block image: offset of its content and its content size.
struct TnxBlockSegment {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// A fault of a heap data block that would make an operation reach outside the block: the
// offset of the field concerned and what is wrong. Sound when `what` is empty.
struct TnxHeapBlockFault {
  uint32_t offset = 0;
  std::string what;
  explicit operator bool() const { return !what.empty(); }
};

class TnxBaseBlockHeapEngine {
 public:
  TnxBaseBlockHeapEngine() = default;
  TnxBaseBlockHeapEngine(const TnxBaseBlockHeapEngine&) = delete;
  TnxBaseBlockHeapEngine& operator=(const TnxBaseBlockHeapEngine&) = delete;
  virtual ~TnxBaseBlockHeapEngine() = default;

  // Formats a new data block (after the common block header): no entries, no free entry, nothing
  // reclaimable, the unallocated area at 20. Requires: `usable` >= 64, a multiple of 4.
  virtual void FormatBlock(uint8_t* block, uint32_t usable) const = 0;
  // As FormatBlock for a block whose bytes after the common block header are unset, when the
  // first segment, of `size` content bytes, is allocated next (AllocSegment writes all of
  // them): the bytes that segment's content takes are left as they are, every other byte is
  // as FormatBlock leaves it. Default: FormatBlock.
  virtual void FormatBlockAround(uint8_t* block, uint32_t usable, uint32_t size) const {
    (void)size;
    FormatBlock(block, usable);
  }
  // As FormatBlockAround for a block whose bytes from offset 20 to `usable` are zero already:
  // those are not written again. Default: FormatBlockAround.
  virtual void FormatZeroedBlockAround(uint8_t* block, uint32_t usable, uint32_t size) const {
    FormatBlockAround(block, usable, size);
  }
  // The largest segment content an empty block takes (usable - 32).
  virtual uint32_t MaxSegmentSize(uint32_t usable) const = 0;
  // The content of a new segment, in pieces.
  using Pieces = std::span<const std::span<const uint8_t>>;
  // Places a segment of `size` content bytes holding the concatenation of `pieces` (cut at
  // `size`) and zero after them; compacts first when that makes room. Returns its segment
  // number, or 0 when the block cannot take it (the block is unchanged then, apart from a
  // compaction).
  virtual uint32_t AllocSegment(uint8_t* block, uint32_t usable, uint32_t size,
                                Pieces pieces) const = 0;
  // A zero-filled segment.
  uint32_t AllocSegment(uint8_t* block, uint32_t usable, uint32_t size) const {
    return AllocSegment(block, usable, size, Pieces());
  }
  // As AllocSegment, but the content bytes after the pieces are left as they are, for the
  // caller to write before the block is used (content that comes from elsewhere).
  // Default: AllocSegment (zero after the pieces).
  virtual uint32_t AllocSegmentLeavingRest(uint8_t* block, uint32_t usable, uint32_t size,
                                           Pieces pieces) const {
    return AllocSegment(block, usable, size, pieces);
  }
  // Changes the content size of a segment inside the block, keeping its number and the first
  // min(old, new) content bytes (new bytes are zero). Returns false when the block cannot hold
  // the new size (nothing changes then, apart from a compaction).
  // Errors: the segment checks of GetSegment.
  virtual bool ResizeSegment(uint8_t* block, uint32_t usable, uint32_t segment,
                             uint32_t size) const = 0;
  // As ResizeSegment, but the content bytes a growth adds are left as they are, for the caller
  // to write before the block is used. Default: ResizeSegment (the new bytes zero).
  virtual bool ResizeSegmentLeavingGrowth(uint8_t* block, uint32_t usable, uint32_t segment,
                                          uint32_t size) const {
    return ResizeSegment(block, usable, segment, size);
  }
  // The segment's content. Errors: 15492 "invalid segment number (%d)" for 0, a number above n
  // or a free entry; 15493 "segment deleted (%d)" for a deleted one; 8962 for a segment whose
  // offset or length reaches outside the segment area.
  virtual TnxBlockSegment GetSegment(const uint8_t* block, uint32_t usable,
                                     uint32_t segment) const = 0;
  // Marks the segment deleted. Errors: 15492 as above; 15493 "segment already deleted (%d)".
  virtual void FreeSegment(uint8_t* block, uint32_t usable, uint32_t segment) const = 0;
  // Live segments in the block.
  virtual uint32_t LiveCount(const uint8_t* block) const = 0;
  // Free bytes as reported to the heap map: unallocated-area length + reclaimable bytes -
  // min(8, reclaimable bytes). An unallocated-area word that points outside the block counts
  // as no unallocated area (FindBoundsFault reports it).
  virtual uint32_t FreeBytes(const uint8_t* block, uint32_t usable) const = 0;
  // Every segment of the block, for FindBoundsFault.
  static constexpr uint32_t kAllSegments = 0xFFFFFFFFu;
  // Checks the fields the operations on a block read before they use them, so that none of
  // them reads or writes outside the block: the directory entry count, the unallocated area
  // (its offset and length word), the reclaimable bytes, the first free entry and the live
  // count (each in constant time; the pieces are walked only when the block has no
  // unallocated area), and the directory entry and length of `segment` (0 = none;
  // kAllSegments = every entry, as a block about to be changed needs, since compaction moves
  // every piece). Returns the first fault found. A block that passes with kAllSegments can be
  // taken by every operation below; one that passes with a segment number can give that
  // segment (GetSegment) and its free bytes.
  virtual TnxHeapBlockFault FindBoundsFault(const uint8_t* block, uint32_t usable,
                                            uint32_t segment) const = 0;
  // Checks the block's structure; returns one text per fault found (empty when sound), each
  // naming the offset concerned. `blockNumber` is only used in the texts.
  virtual std::vector<std::string> CheckBlock(const uint8_t* block, uint32_t usable,
                                              uint32_t blockNumber) const = 0;
};

// The block heap of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xBlockHeapEngine : public TnxBaseBlockHeapEngine {
 public:
  void FormatBlock(uint8_t* block, uint32_t usable) const override;
  void FormatBlockAround(uint8_t* block, uint32_t usable, uint32_t size) const override;
  void FormatZeroedBlockAround(uint8_t* block, uint32_t usable, uint32_t size) const override;
  uint32_t MaxSegmentSize(uint32_t usable) const override;
  using TnxBaseBlockHeapEngine::AllocSegment;
  uint32_t AllocSegment(uint8_t* block, uint32_t usable, uint32_t size,
                        Pieces pieces) const override;
  uint32_t AllocSegmentLeavingRest(uint8_t* block, uint32_t usable, uint32_t size,
                                   Pieces pieces) const override;
  bool ResizeSegment(uint8_t* block, uint32_t usable, uint32_t segment,
                     uint32_t size) const override;
  bool ResizeSegmentLeavingGrowth(uint8_t* block, uint32_t usable, uint32_t segment,
                                  uint32_t size) const override;
  TnxBlockSegment GetSegment(const uint8_t* block, uint32_t usable,
                             uint32_t segment) const override;
  void FreeSegment(uint8_t* block, uint32_t usable, uint32_t segment) const override;
  uint32_t LiveCount(const uint8_t* block) const override;
  uint32_t FreeBytes(const uint8_t* block, uint32_t usable) const override;
  std::vector<std::string> CheckBlock(const uint8_t* block, uint32_t usable,
                                      uint32_t blockNumber) const override;
  TnxHeapBlockFault FindBoundsFault(const uint8_t* block, uint32_t usable,
                                    uint32_t segment) const override;

  // Moves the live segments together from offset 20 in directory order (keeping their numbers),
  // turns deleted entries into free entries and leaves one unallocated area after the last
  // segment. `exclude` (a live segment number, or 0) is left out and its entry kept; the caller
  // places it again. Returns the end of the last segment.
  uint32_t Compact(uint8_t* block, uint32_t usable, uint32_t exclude) const;

 private:
  uint32_t Alloc(uint8_t* block, uint32_t usable, uint32_t size, Pieces pieces,
                 bool clearRest) const;
  bool Resize(uint8_t* block, uint32_t usable, uint32_t segment, uint32_t size,
              bool clearGrowth) const;
};

// The registry of block-heap engines ("BlockHeap"); "nx1xDefault" is registered.
using TnxBlockHeapEngineRegistry = TnxEngineRegistry<TnxBaseBlockHeapEngine>;
TnxBlockHeapEngineRegistry& BlockHeapEngines();

}  // namespace tessera
