/*
 * Keeps variable-length segments inside one block. Pieces (a 2-byte length word, then content) are
 * laid upwards from the segment area, while a slot directory grows downwards from the trailer and
 * maps segment numbers to piece offsets. The unallocated area lies between them, its offset kept
 * in the word just below the last directory entry. Freed or cut-off bytes are counted as
 * reclaimable until Alloc or Resize runs short of room and calls Compact. Segment numbers survive
 * a compaction, offsets do not. The state lives in the block; CheckBlock and FindBoundsFault test
 * it without changing it.
 */
#include "storage/blob/block_heap.h"

#include <cstring>

#include "infra/endian.h"
#include "infra/str_format.h"
#include "storage/blob/heap_layout.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {
namespace {

// Piece offsets stay multiples of 4, which leaves the low bits of a live directory entry clear for
// the free flag. A content of 3 bytes takes 5 with its length word, rounded up to 8.
constexpr uint32_t RoundUp4(uint32_t v) { return (v + 3u) & ~3u; }
// Bytes a piece with `length` content bytes occupies.
constexpr uint32_t Occupied(uint32_t length) { return RoundUp4(length + 2); }

uint32_t EntryCount(const uint8_t* b, uint32_t usable) {
  return getU16(b + usable - kHdTrailerEntryCount);
}
// Head of the chain of free entries, 0 when it is empty. The next link sits in the free entry
// itself, shifted left by 2.
uint32_t FirstFree(const uint8_t* b, uint32_t usable) {
  return getU16(b + usable - kHdTrailerFirstFree);
}
// Bytes of the segment area held by no live segment, length words and rounding included: deleted
// pieces, pieces left behind by a move, and cut-off tails.
uint32_t Reclaimable(const uint8_t* b, uint32_t usable) {
  return getU16(b + usable - kHdTrailerReclaimable);
}
// Entries count from 1, downwards from the trailer: with `usable` 1000, entry 1 lies at 992 and
// entry 2 at 990.
uint32_t EntryOffset(uint32_t usable, uint32_t i) { return usable - 6 - 2 * i; }
uint32_t Entry(const uint8_t* b, uint32_t usable, uint32_t i) {
  return getU16(b + EntryOffset(usable, i));
}
// Position of the unallocated-area word (the bottom of the directory) for n entries.
uint32_t DirectoryBottom(uint32_t usable, uint32_t n) { return usable - 8 - 2 * n; }
uint32_t UnallocatedOffset(const uint8_t* b, uint32_t usable) {
  return getU16(b + DirectoryBottom(usable, EntryCount(b, usable)));
}

void SetEntry(uint8_t* b, uint32_t usable, uint32_t i, uint32_t v) {
  putU16(b + EntryOffset(usable, i), static_cast<uint16_t>(v));
}
void SetReclaimable(uint8_t* b, uint32_t usable, uint32_t v) {
  putU16(b + usable - kHdTrailerReclaimable, static_cast<uint16_t>(v));
}
void SetFirstFree(uint8_t* b, uint32_t usable, uint32_t v) {
  putU16(b + usable - kHdTrailerFirstFree, static_cast<uint16_t>(v));
}
void SetLive(uint8_t* b, uint32_t v) { putU16(b + kHdLiveCount, static_cast<uint16_t>(v)); }

// The end of the segment area (offset of the unallocated area, or the end of the last piece when
// there is none).
uint32_t Top(const uint8_t* b, uint32_t usable) {
  const uint32_t unallocated = UnallocatedOffset(b, usable);
  if (unallocated != 0) return unallocated;
  // Dead pieces are stepped over by their length words too. The walk stops when fewer than 4
  // bytes, the smallest piece, are left; the rounding of the last piece may carry the result
  // slightly past the bottom.
  const uint32_t bottom = DirectoryBottom(usable, EntryCount(b, usable));
  uint32_t pos = kHdSegmentArea;
  while (pos + 4 <= bottom) pos += Occupied(getU16(b + pos));
  return pos;
}

// Records `top` as the end of the segment area: an unallocated area after it when the room left
// holds its length word and one more directory entry.
void SetTop(uint8_t* b, uint32_t usable, uint32_t top) {
  // The entry count must be up to date before the call. The length stored is the largest content a
  // new segment can have, after 2 bytes for its length word and 2 for its entry: an empty block
  // with `usable` 1000 has bottom 992 and top 20, so 992 - 20 - 4 = 968.
  const uint32_t bottom = DirectoryBottom(usable, EntryCount(b, usable));
  if (top + 4 <= bottom) {
    putU16(b + top, static_cast<uint16_t>(bottom - top - 4));
    putU16(b + bottom, static_cast<uint16_t>(top));
  } else {
    putU16(b + bottom, 0);
  }
}

// Largest content that fits at the top without a new directory entry.
uint32_t RoomAtTopKeepingEntries(uint32_t usable, uint32_t n, uint32_t top) {
  // This is 2 bytes more than the unallocated area's length word states, since a segment that
  // moves keeps its directory entry.
  const uint32_t bottom = DirectoryBottom(usable, n);
  return top + 2 <= bottom ? bottom - top - 2 : 0;
}

// Validates a segment number: returns its entry value (a live segment's offset).
uint32_t LiveEntry(const uint8_t* b, uint32_t usable, uint32_t segment, bool freeing) {
  const uint32_t n = EntryCount(b, usable);
  if (segment == 0 || segment > n) {
    throw EnxBlobEngineException(nxe_InvalidSegment, "invalid segment number (%d)",
                                 static_cast<int32_t>(segment));
  }
  const uint32_t v = Entry(b, usable, segment);
  // The free flag is tested first, because a free entry holds a chain link and not an offset.
  if (v & kHdEntryFree) {
    throw EnxBlobEngineException(nxe_InvalidSegment, "invalid segment number (%d)",
                                 static_cast<int32_t>(segment));
  }
  if (v & kHdEntryDeleted) {
    throw EnxBlobEngineException(nxe_SegmentDeleted,
                                 freeing ? "segment already deleted (%d)" : "segment deleted (%d)",
                                 static_cast<int32_t>(segment));
  }
  // The range is tested before the length word is read, so that a damaged entry cannot lead that
  // read into the directory or out of the block.
  if (v < kHdSegmentArea || v + 2 > DirectoryBottom(usable, n)) {
    throw EnxBlobEngineException(nxe_InvalidSegment, "invalid segment number (%d)",
                                 static_cast<int32_t>(segment));
  }
  if (v + 2 + getU16(b + v) > DirectoryBottom(usable, n)) {
    throw EnxBlobEngineException(nxe_CorruptFile,
                                 "Corrupt file - other than header. [segment %d at offset %u runs "
                                 "into the slot directory]",
                                 static_cast<int32_t>(segment), v);
  }
  return v;
}

}  // namespace

void Tnx1xBlockHeapEngine::FormatBlock(uint8_t* block, uint32_t usable) const {
  // Clearing comes first, because SetTop takes the entry count from the block. Bytes before the
  // live count are left as they were.
  std::memset(block + kHdLiveCount, 0, usable - kHdLiveCount);
  // Every other field of an empty block is zero.
  SetTop(block, usable, kHdSegmentArea);
}

// Formats an empty block but leaves the `size` content bytes of its first segment untouched. No
// segment is allocated here.
void Tnx1xBlockHeapEngine::FormatBlockAround(uint8_t* block, uint32_t usable,
                                             uint32_t size) const {
  // Such a size cannot become a segment, so the whole block is cleared. A large enough one would
  // also wrap the unsigned length of the second memset.
  if (size > MaxSegmentSize(usable)) {
    FormatBlock(block, usable);
    return;
  }
  // The first segment lies at the start of the segment area: its length word, then content.
  const uint32_t content = kHdSegmentArea + 2;
  std::memset(block + kHdLiveCount, 0, content - kHdLiveCount);
  std::memset(block + content + size, 0, usable - content - size);
  SetTop(block, usable, kHdSegmentArea);
}

// Needs a block already zero from the segment area on, apart from the first segment's content. The
// trailer is not cleared here, and SetTop would use a leftover entry count as it stands.
void Tnx1xBlockHeapEngine::FormatZeroedBlockAround(uint8_t* block, uint32_t usable,
                                                   uint32_t size) const {
  if (size > MaxSegmentSize(usable)) {
    FormatBlock(block, usable);
    return;
  }
  // The fields before the segment area (the live count and the reserved word); the rest is zero.
  std::memset(block + kHdLiveCount, 0, kHdSegmentArea - kHdLiveCount);
  SetTop(block, usable, kHdSegmentArea);
}

uint32_t Tnx1xBlockHeapEngine::MaxSegmentSize(uint32_t usable) const {
  return usable - kHdOverhead;
}

// Packs the live pieces in order of segment number and returns the new end of the segment area.
// `exclude` (0 for none) names a segment whose piece is dropped while its entry keeps the old
// offset; the caller has to save the content before and place it again after.
uint32_t Tnx1xBlockHeapEngine::Compact(uint8_t* block, uint32_t usable, uint32_t exclude) const {
  const uint32_t n = EntryCount(block, usable);
  // The block as it was (kept per thread: a compaction allocates nothing).
  thread_local std::vector<uint8_t> scratch;
  // Packing by number may write over a piece that is still to be moved, so lengths and contents
  // are read from this copy.
  scratch.assign(block, block + usable);
  uint32_t pos = kHdSegmentArea;
  uint32_t freeHead = 0;
  // Free entries are chained in increasing order: build the chain from the last entry down.
  for (uint32_t i = n; i >= 1; --i) {
    const uint32_t v = Entry(block, usable, i);
    // Deleted entries become free only here, so their numbers are not reused earlier. With entries
    // 2 and 5 to chain, 5 gets link 0, 2 gets link 5, and 2 becomes the head.
    if ((v & (kHdEntryFree | kHdEntryDeleted)) != 0) {
      SetEntry(block, usable, i, (freeHead << 2) | kHdEntryFree);
      freeHead = i;
    }
  }
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t v = Entry(scratch.data(), usable, i);
    if ((v & (kHdEntryFree | kHdEntryDeleted)) != 0 || i == exclude) continue;
    const uint32_t length = getU16(scratch.data() + v);
    std::memmove(block + pos, scratch.data() + v, length + 2);
    SetEntry(block, usable, i, pos);
    pos += Occupied(length);
  }
  SetFirstFree(block, usable, freeHead);
  SetReclaimable(block, usable, 0);
  SetTop(block, usable, pos);
  return pos;
}

// Content bytes that the pieces do not fill are set to zero.
uint32_t Tnx1xBlockHeapEngine::AllocSegment(uint8_t* block, uint32_t usable, uint32_t size,
                                            Pieces pieces) const {
  return Alloc(block, usable, size, pieces, true);
}

// Content bytes that the pieces do not fill keep what the block held there, so the caller has to
// account for them.
uint32_t Tnx1xBlockHeapEngine::AllocSegmentLeavingRest(uint8_t* block, uint32_t usable,
                                                       uint32_t size, Pieces pieces) const {
  return Alloc(block, usable, size, pieces, false);
}

// Returns the new segment's number, or 0 when there is no room. A compaction may move other
// segments, so offsets obtained from GetSegment before the call no longer hold after it.
uint32_t Tnx1xBlockHeapEngine::Alloc(uint8_t* block, uint32_t usable, uint32_t size, Pieces pieces,
                                     bool clearRest) const {
  if (size > MaxSegmentSize(usable)) return 0;
  uint32_t top = Top(block, usable);
  uint32_t unallocated = UnallocatedOffset(block, usable);
  const auto fits = [&]() { return unallocated != 0 && size <= getU16(block + unallocated); };
  if (!fits()) {
    const uint32_t reclaimable = Reclaimable(block, usable);
    const uint32_t bottom = DirectoryBottom(usable, EntryCount(block, usable));
    // Works out where a compaction would end, so that the block is not repacked in vain. The 4
    // bytes cover a length word and a new directory entry, and are asked for even when a free
    // entry could be reused.
    const uint32_t compactTop = top - reclaimable;
    if (reclaimable == 0 || compactTop + 4 + size > bottom) return 0;
    top = Compact(block, usable, 0);
    unallocated = UnallocatedOffset(block, usable);
    if (!fits()) return 0;
  }
  const uint32_t offset = top;
  uint32_t segment = FirstFree(block, usable);
  if (segment != 0) {
    // The link has to be taken out before SetEntry writes the offset over it.
    SetFirstFree(block, usable, Entry(block, usable, segment) >> 2);
  } else {
    // The new entry takes the place of the unallocated-area word, which is why that word was read
    // above and SetTop writes it again one slot lower: for the first segment with `usable` 1000,
    // at 990 instead of 992.
    segment = EntryCount(block, usable) + 1;
    putU16(block + usable - kHdTrailerEntryCount, static_cast<uint16_t>(segment));
  }
  SetEntry(block, usable, segment, offset);
  putU16(block + offset, static_cast<uint16_t>(size));
  uint8_t* content = block + offset + 2;
  uint32_t filled = 0;
  // Joins the pieces in order and cuts them off at `size`.
  for (const auto& piece : pieces) {
    const uint32_t n =
        static_cast<uint32_t>(piece.size() < size - filled ? piece.size() : size - filled);
    CopyBytes(content + filled, piece.data(), n);
    filled += n;
  }
  if (clearRest) std::memset(content + filled, 0, size - filled);
  // A first segment of 10 bytes with `usable` 1000 lies at offset 20 and occupies 12 bytes: the
  // top becomes 32, and 990 - 32 - 4 = 954 is left.
  SetTop(block, usable, offset + Occupied(size));
  SetLive(block, LiveCount(block) + 1);
  return segment;
}

bool Tnx1xBlockHeapEngine::ResizeSegment(uint8_t* block, uint32_t usable, uint32_t segment,
                                         uint32_t size) const {
  return Resize(block, usable, segment, size, true);
}

bool Tnx1xBlockHeapEngine::ResizeSegmentLeavingGrowth(uint8_t* block, uint32_t usable,
                                                      uint32_t segment, uint32_t size) const {
  return Resize(block, usable, segment, size, false);
}

// Tries the cheapest way first: in place, then a move to the top, then a compaction. Returns
// false, with the block unchanged, when the size does not fit. The segment keeps its number but
// may change its offset.
bool Tnx1xBlockHeapEngine::Resize(uint8_t* block, uint32_t usable, uint32_t segment, uint32_t size,
                                  bool clearGrowth) const {
  uint32_t offset = LiveEntry(block, usable, segment, false);
  const uint32_t length = getU16(block + offset);
  if (size == length) return true;
  const uint32_t n = EntryCount(block, usable);
  const uint32_t bottom = DirectoryBottom(usable, n);
  const uint32_t top = Top(block, usable);
  const uint32_t oldOcc = Occupied(length);
  const uint32_t newOcc = Occupied(size);
  const bool last = offset + oldOcc == top;
  if (size < length) {
    putU16(block + offset, static_cast<uint16_t>(size));
    // Cutting 10 bytes to 3 takes a piece from 12 occupied bytes to 8. If another piece follows,
    // the tail gets a length word of 2, which keeps walks over the pieces in step, and reclaimable
    // rises by 4.
    if (newOcc < oldOcc) {
      if (last) {
        SetTop(block, usable, offset + newOcc);
      } else {
        // The cut-off tail becomes a free piece counted as reclaimable.
        putU16(block + offset + newOcc, static_cast<uint16_t>(oldOcc - newOcc - 2));
        SetReclaimable(block, usable, Reclaimable(block, usable) + oldOcc - newOcc);
      }
    }
    return true;
  }
  if (size > MaxSegmentSize(usable)) return false;
  // Growing in place: inside the rounding of the piece, or into the unallocated area after it.
  if ((!last && newOcc == oldOcc) || (last && offset + 2 + size <= bottom)) {
    if (clearGrowth) std::memset(block + offset + 2 + length, 0, size - length);
    putU16(block + offset, static_cast<uint16_t>(size));
    if (last) SetTop(block, usable, offset + newOcc);
    return true;
  }
  // Saved outside the block, because Compact drops this piece and may write over it.
  thread_local std::vector<uint8_t> content;
  content.assign(block + offset + 2, block + offset + 2 + length);
  const auto place = [&](uint32_t at) {
    putU16(block + at, static_cast<uint16_t>(size));
    CopyBytes(block + at + 2, content.data(), length);
    if (clearGrowth) std::memset(block + at + 2 + length, 0, size - length);
    SetEntry(block, usable, segment, at);
    SetTop(block, usable, at + newOcc);
  };
  // The last piece is left out: it could not grow where it is, and starting further up would need
  // still more room.
  if (!last && size <= RoomAtTopKeepingEntries(usable, n, top)) {
    // Moves to the unallocated area; the old piece becomes reclaimable.
    SetReclaimable(block, usable, Reclaimable(block, usable) + oldOcc);
    // The old piece keeps its length word, so walks still step over it, but no entry points at it
    // any more.
    place(top);
    return true;
  }
  const uint32_t reclaimable = Reclaimable(block, usable);
  // Compact skips this segment, so its old piece counts as won too. Beyond the size only a length
  // word is needed, as the directory does not grow.
  const uint32_t compactTop = top - reclaimable - oldOcc;
  if (compactTop + 2 + size > bottom) return false;
  const uint32_t at = Compact(block, usable, segment);
  place(at);
  return true;
}

// The offset returned is that of the content, past the length word. It holds until a resize or a
// compaction moves the piece.
TnxBlockSegment Tnx1xBlockHeapEngine::GetSegment(const uint8_t* block, uint32_t usable,
                                                 uint32_t segment) const {
  const uint32_t offset = LiveEntry(block, usable, segment, false);
  return {offset + 2, getU16(block + offset)};
}

// The entry keeps its offset beside the deleted flag, and the piece its length word, so walks and
// CheckBlock still find it. Even the last piece goes to the reclaimable count and not back to the
// unallocated area.
void Tnx1xBlockHeapEngine::FreeSegment(uint8_t* block, uint32_t usable, uint32_t segment) const {
  const uint32_t offset = LiveEntry(block, usable, segment, true);
  SetEntry(block, usable, segment, offset | kHdEntryDeleted);
  SetReclaimable(block, usable, Reclaimable(block, usable) + Occupied(getU16(block + offset)));
  SetLive(block, LiveCount(block) - 1);
}

uint32_t Tnx1xBlockHeapEngine::LiveCount(const uint8_t* block) const {
  return getU16(block + kHdLiveCount);
}

uint32_t Tnx1xBlockHeapEngine::FreeBytes(const uint8_t* block, uint32_t usable) const {
  const uint32_t n = EntryCount(block, usable);
  // A damaged block gives a low figure instead of a read out of bounds: 0 for too large an entry
  // count, and no area for an unallocated offset beyond the block.
  if (kHdSegmentArea + 8 + 2 * n > usable) return 0;
  const uint32_t unallocated = UnallocatedOffset(block, usable);
  const uint32_t area =
      unallocated != 0 && unallocated + 2 <= usable ? getU16(block + unallocated) : 0;
  const uint32_t reclaimable = Reclaimable(block, usable);
  // Up to 8 reclaimable bytes are held back: an area of 100 with 30 reclaimable gives 122, with 4
  // reclaimable it gives 100.
  return area + reclaimable - (reclaimable < 8 ? reclaimable : 8);
}

// Collects the faults instead of stopping at the first, except where a bad entry count or an
// overrunning piece leaves the later steps nothing to build on.
std::vector<std::string> Tnx1xBlockHeapEngine::CheckBlock(const uint8_t* block, uint32_t usable,
                                                          uint32_t blockNumber) const {
  std::vector<std::string> faults;
  const auto fault = [&](uint32_t offset, const char* text) {
    faults.push_back(nxFormat("heap block %u, offset %u: %s", blockNumber, offset, text));
  };
  const uint32_t n = EntryCount(block, usable);
  if (kHdSegmentArea + 8 + 2 * n > usable) {
    fault(usable - kHdTrailerEntryCount, "directory entry count too large");
    return faults;
  }
  const uint32_t bottom = DirectoryBottom(usable, n);
  const uint32_t unallocated = getU16(block + bottom);
  // Walk the pieces of the segment area.
  std::vector<uint32_t> pieces;
  uint32_t pos = kHdSegmentArea;
  const uint32_t end = unallocated != 0 ? unallocated : bottom;
  // With an unallocated area the walk should end exactly on it; without one it ends when less than
  // the smallest piece remains.
  while (unallocated != 0 ? pos < end : pos + 4 <= end) {
    const uint32_t length = getU16(block + pos);
    if (pos + 2 + length > bottom) {
      fault(pos, "piece runs into the slot directory");
      return faults;
    }
    pieces.push_back(pos);
    pos += Occupied(length);
  }
  if (unallocated != 0) {
    if (pos != unallocated) fault(bottom, "unallocated area does not follow the last piece");
    if (unallocated + 4 > bottom || getU16(block + unallocated) != bottom - unallocated - 4) {
      fault(unallocated, "unallocated area length wrong");
    }
  } else if (pos + 4 <= bottom) {
    fault(bottom, "room after the last piece is not recorded as unallocated");
  }
  // Directory entries.
  uint32_t live = 0;
  uint64_t liveBytes = 0;
  std::vector<bool> isFree(n + 1, false);
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t v = Entry(block, usable, i);
    if (v & kHdEntryFree) {
      isFree[i] = true;
      continue;
    }
    const uint32_t offset = v & ~kHdEntryDeleted;
    bool found = false;
    for (uint32_t p : pieces) found = found || p == offset;
    if (!found) {
      fault(EntryOffset(usable, i), "directory entry does not point at a piece");
      continue;
    }
    if ((v & kHdEntryDeleted) == 0) {
      ++live;
      liveBytes += Occupied(getU16(block + offset));
    }
  }
  if (live != LiveCount(block)) fault(kHdLiveCount, "live segment count wrong");
  const uint32_t areaEnd = unallocated != 0 ? unallocated : pos;
  // A piece is either live or reclaimable: a live one of 12 bytes and a deleted one of 8 fill
  // offsets 20 to 40, and 40 - 20 = 12 + 8.
  if (areaEnd - kHdSegmentArea != liveBytes + Reclaimable(block, usable)) {
    fault(usable - kHdTrailerReclaimable, "reclaimable byte count wrong");
  }
  // The free-entry chain.
  uint32_t next = FirstFree(block, usable);
  uint32_t steps = 0;
  uint32_t chained = 0;
  while (next != 0) {
    // The step count ends a walk that runs in a circle.
    if (next > n || !isFree[next] || ++steps > n) {
      fault(usable - kHdTrailerFirstFree, "free directory entry chain broken");
      break;
    }
    ++chained;
    next = Entry(block, usable, next) >> 2;
  }
  uint32_t freeEntries = 0;
  for (uint32_t i = 1; i <= n; ++i) freeEntries += isFree[i] ? 1 : 0;
  // Tested only when the walk reached its end, since a broken chain has been reported already.
  if (next == 0 && chained != freeEntries) {
    fault(usable - kHdTrailerFirstFree, "free directory entry not on the chain");
  }
  return faults;
}

// Returns the first fault found, or an empty one. The block's own fields are checked whatever
// `segment` is; then every entry, the one named, or none for 0 or a number above the count, which
// LiveEntry refuses itself.
TnxHeapBlockFault Tnx1xBlockHeapEngine::FindBoundsFault(const uint8_t* block, uint32_t usable,
                                                        uint32_t segment) const {
  const auto fault = [](uint32_t offset, const char* what) {
    return TnxHeapBlockFault{offset, what};
  };
  const uint32_t n = EntryCount(block, usable);
  if (kHdSegmentArea + 8 + 2 * n > usable) {
    return fault(usable - kHdTrailerEntryCount, "directory entry count too large");
  }
  const uint32_t bottom = DirectoryBottom(usable, n);
  const uint32_t unallocated = getU16(block + bottom);
  if (unallocated != 0) {
    if (unallocated < kHdSegmentArea || unallocated % 4 != 0 || unallocated + 4 > bottom) {
      return fault(bottom, "unallocated area offset out of range");
    }
    if (getU16(block + unallocated) != bottom - unallocated - 4) {
      return fault(unallocated, "unallocated area length wrong");
    }
  }
  // The end of the segment area: the unallocated area, or, without one, found by walking the
  // pieces.
  uint32_t areaEnd = unallocated;
  if (unallocated == 0) {
    areaEnd = kHdSegmentArea;
    // Top makes the same walk without tests, so the pieces are checked here to stay below the
    // directory.
    while (areaEnd + 4 <= bottom) {
      const uint32_t length = getU16(block + areaEnd);
      if (areaEnd + 2 + length > bottom) {
        return fault(areaEnd, "piece runs into the slot directory");
      }
      areaEnd += Occupied(length);
    }
  }
  if (Reclaimable(block, usable) > bottom - kHdSegmentArea) {
    return fault(usable - kHdTrailerReclaimable, "reclaimable byte count too large");
  }
  const uint32_t firstFree = FirstFree(block, usable);
  // Alloc takes this entry and follows its link, so it has to lie in the directory and carry the
  // free flag.
  if (firstFree > n || (firstFree != 0 && (Entry(block, usable, firstFree) & kHdEntryFree) == 0)) {
    return fault(usable - kHdTrailerFirstFree, "first free directory entry is not a free entry");
  }
  if (LiveCount(block) > n) return fault(kHdLiveCount, "live segment count too large");
  const uint32_t top = unallocated != 0 ? unallocated : bottom;
  const auto checkEntry = [&](uint32_t i) -> TnxHeapBlockFault {
    const uint32_t v = Entry(block, usable, i);
    // Only the range of the link is tested here; CheckBlock follows the whole chain.
    if ((v & kHdEntryFree) != 0) {
      return (v >> 2) > n ? fault(EntryOffset(usable, i), "free directory entry chain broken")
                          : TnxHeapBlockFault{};
    }
    const uint32_t offset = v & ~uint32_t{kHdEntryDeleted};
    if (offset < kHdSegmentArea || offset % 4 != 0 || offset + 2 > top) {
      return fault(EntryOffset(usable, i), "directory entry points outside the segment area");
    }
    if (offset + 2 + getU16(block + offset) > top) {
      return fault(offset, "segment length runs past the segment area");
    }
    return {};
  };
  if (segment == kAllSegments) {
    uint64_t live = 0;
    for (uint32_t i = 1; i <= n; ++i) {
      if (TnxHeapBlockFault f = checkEntry(i)) return f;
      const uint32_t v = Entry(block, usable, i);
      if ((v & (kHdEntryFree | kHdEntryDeleted)) == 0) live += Occupied(getU16(block + v));
    }
    // Compaction packs the live pieces from offset 20: they must fit below the directory (the
    // rounding of the last one may reach over the unallocated-area word), and the room a
    // compaction is expected to win (the reclaimable bytes) must be the room it wins.
    if (kHdSegmentArea + live > bottom + 3) {
      return fault(usable - kHdTrailerEntryCount, "live segments larger than the segment area");
    }
    // Two entries naming the same live piece would count its bytes twice and upset this sum.
    if (areaEnd - kHdSegmentArea != live + Reclaimable(block, usable)) {
      return fault(usable - kHdTrailerReclaimable,
                   "reclaimable byte count does not match the segment area");
    }
  } else if (segment != 0 && segment <= n) {
    if (TnxHeapBlockFault f = checkEntry(segment)) return f;
  }
  return {};
}

// The registry is built on first use, which C++ makes thread-safe for a local static, and is never
// deleted, so the reference stays valid until the process ends.
TnxBlockHeapEngineRegistry& BlockHeapEngines() {
  static TnxBlockHeapEngineRegistry* registry = [] {
    auto* r = new TnxBlockHeapEngineRegistry("BlockHeap");
    r->Register(std::string(kDefaultEngineName),
                [] { return std::make_unique<Tnx1xBlockHeapEngine>(); });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
