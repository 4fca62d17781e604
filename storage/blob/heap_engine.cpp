/*
 * Keeps variable-size segments in heap data blocks, and a chain of heap map blocks that lists the
 * data blocks with room. A changing call loads the map with EnsureMap, takes a data block through
 * ReadDataBlock, lets the block heap change the image and hands the block to Report, which lists,
 * unlists or frees it. Place is the common path of the allocating calls. mapBlocks_, byBlock_ and
 * bySpace_ are three views of the same map, so a change must reach all of them and the map block
 * itself. They hold for one transaction; CheckHeap reads the chain from the file instead.
 */
#include "storage/blob/heap_engine.h"

#include <algorithm>
#include <cstring>

#include "infra/endian.h"
#include "infra/str_format.h"
#include "storage/blob/heap_layout.h"
#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

Tnx1xHeapEngine::Tnx1xHeapEngine(TnxEngineFile file,
                                 std::unique_ptr<TnxBaseBlockHeapEngine> blockHeap)
    : TnxBaseHeapEngine(file), blockHeap_(std::move(blockHeap)) {}

uint32_t Tnx1xHeapEngine::Usable() const { return file_.file.UsableBlockSize(); }
// Whole entries that fit after the map block's fixed fields; a remainder shorter than one entry
// stays unused.
uint32_t Tnx1xHeapEngine::MapCapacity() const { return (Usable() - kHmEntries) / kHmEntrySize; }
uint32_t Tnx1xHeapEngine::MaxSegmentSize() const { return blockHeap_->MaxSegmentSize(Usable()); }

// Runs a changing operation. Any exception may leave the cached map half updated against the
// blocks, so the cache is dropped before the exception goes on and the next EnsureMap reads the
// chain again. Calls may nest, as ResizeSegment does with FreeSegment.
template <typename F>
auto Tnx1xHeapEngine::Guarded(F&& body) -> decltype(body()) {
  const Operation operation(*this);
  try {
    return body();
  } catch (...) {
    DropHeapCache();
    throw;
  }
}

// Forgets everything known about the heap, including which images were checked and which freed map
// block is still zero. All of it is tied to one transaction's view and must go together.
void Tnx1xHeapEngine::DropHeapCache() {
  cacheValid_ = false;
  cacheTransaction_ = nullptr;
  cacheTransactionNumber_ = 0;
  mapBlocks_.clear();
  byBlock_.clear();
  bySpace_.clear();
  freedZeroedMap_ = 0;
  sound_.fill({});
  nextSound_ = 0;
}

// Compares the transaction number as well as the pointer, since a later transaction object can lie
// at the same address. A null transaction never matches.
bool Tnx1xHeapEngine::CacheBelongsTo(const TnxBaseTransaction* transaction) const {
  return cacheValid_ && transaction != nullptr && cacheTransaction_ == transaction &&
         cacheTransactionNumber_ == transaction->TransactionNumber();
}

// True when this very image of the block has passed the full check or was formatted here. Both the
// number and the image address must match: a block handed out in another buffer is checked again.
bool Tnx1xHeapEngine::KnownSound(TnxBaseTransaction* transaction, uint32_t number,
                                 const uint8_t* image) const {
  if (!CacheBelongsTo(transaction)) return false;
  for (const SoundImage& s : sound_) {
    if (s.image == image && s.number == number) return true;
  }
  return false;
}

// Notes a checked image. Nothing is stored unless the cache belongs to this transaction, because
// the entries are only cleared together with that cache.
void Tnx1xHeapEngine::RememberSound(TnxBaseTransaction* transaction, uint32_t number,
                                    const uint8_t* image) {
  if (!CacheBelongsTo(transaction)) return;
  for (SoundImage& s : sound_) {
    // One entry per block: an older image of it is no longer the one handed out.
    if (s.number == number && s.image != nullptr) {
      s.image = image;
      return;
    }
  }
  // The slots are used in turn, so the oldest one is overwritten when all are taken. The cost of
  // losing an entry is only a repeated check.
  sound_[nextSound_] = {number, image};
  nextSound_ = (nextSound_ + 1) % kSoundImages;
}

// Reads a data block and checks it before the block heap works on it. A read checks just the
// fields that `segment` needs; a write checks every entry, since a compaction moves every segment.
// The full check walks the whole directory, so its result is remembered and later writes to the
// same image skip it.
TnxBlockRef Tnx1xHeapEngine::ReadDataBlock(TnxBaseTransaction* transaction, uint32_t number,
                                           bool forWriting, uint32_t segment) {
  TnxBlockRef block = ReadBlockOfKind(file_.manager, file_.file, transaction, forWriting, number,
                                      kSigHeapDataBlock, TnxBlockKind::Heap);
  if (forWriting && KnownSound(transaction, number, block.Data())) return block;
  const TnxHeapBlockFault fault = blockHeap_->FindBoundsFault(
      block.Data(), Usable(), forWriting ? TnxBaseBlockHeapEngine::kAllSegments : segment);
  if (fault) RaiseCorruption(file_.file, number, fault.offset, "heap block: " + fault.what);
  if (forWriting) RememberSound(transaction, number, block.Data());
  return block;
}

TnxBlockRef Tnx1xHeapEngine::ReadMapBlock(TnxBaseTransaction* transaction, uint32_t number,
                                          bool forWriting) {
  return ReadBlockOfKind(file_.manager, file_.file, transaction, forWriting, number,
                         kSigHeapMapBlock, TnxBlockKind::Heap);
}

// Loads the map chain into memory unless it is already there for this transaction. cacheValid_ is
// set last: when a fault in the chain throws halfway, the part read so far is not taken for a map,
// and the next call starts from an empty cache.
void Tnx1xHeapEngine::EnsureMap(TnxBaseTransaction* transaction) {
  const uint64_t number = transaction != nullptr ? transaction->TransactionNumber() : 0;
  if (cacheValid_ && cacheTransaction_ == transaction && cacheTransactionNumber_ == number) return;
  DropHeapCache();
  uint32_t next;
  {
    auto header = file_.AccessHeader(transaction, false);
    next = getU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock);
  }
  std::set<uint32_t> seen;
  while (next != 0) {
    // A block number met twice means the chain would never end.
    if (!seen.insert(next).second) {
      RaiseCorruption(file_.file, next, kHmNext, "heap map chain loops");
    }
    TnxBlockRef block = ReadMapBlock(transaction, next, false);
    const uint8_t* b = block.Data();
    const uint32_t count = getU16(b + kHmCount);
    // Checked before the entries are read, since a larger count would lead the loop past the end
    // of the block.
    if (count > MapCapacity()) RaiseCorruption(file_.file, next, kHmCount, "heap map count");
    MapBlock map{next, {}};
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = b + kHmEntries + kHmEntrySize * i;
      const uint32_t dataBlock = getU32(e);
      const uint32_t freeBytes = getU16(e + 4);
      // A data block may have one entry only, because byBlock_ keeps a single place for each
      // block.
      if (byBlock_.count(dataBlock) != 0) {
        RaiseCorruption(file_.file, next, kHmEntries + kHmEntrySize * i,
                        "heap map lists a block twice");
      }
      // The map block is appended after this loop, so the current size of mapBlocks_ is the index
      // it will get.
      byBlock_[dataBlock] = {mapBlocks_.size(), map.entries.size()};
      bySpace_.insert({freeBytes, dataBlock});
      map.entries.emplace_back(dataBlock, freeBytes);
    }
    mapBlocks_.push_back(std::move(map));
    next = getU32(b + kHmNext);
  }
  cacheValid_ = true;
  cacheTransaction_ = transaction;
  cacheTransactionNumber_ = number;
}

// Lists a data block with its free bytes, or updates its entry. The entry in the block, its copy
// in mapBlocks_ and the key in bySpace_ change together.
void Tnx1xHeapEngine::SetMapEntry(TnxBaseTransaction& transaction, uint32_t dataBlock,
                                  uint32_t freeBytes) {
  auto it = byBlock_.find(dataBlock);
  if (it != byBlock_.end()) {
    MapBlock& map = mapBlocks_[it->second.mapBlock];
    auto& entry = map.entries[it->second.entry];
    // An unchanged value returns before the map block is taken for writing, so it costs no block
    // change.
    if (entry.second == freeBytes) return;
    TnxBlockRef block = ReadMapBlock(&transaction, map.number, true);
    putU16(block.Data() + kHmEntries + kHmEntrySize * it->second.entry + 4,
           static_cast<uint16_t>(freeBytes));
    // The set's node is reused: a changed entry costs no allocation.
    auto node = bySpace_.extract({entry.second, dataBlock});
    entry.second = freeBytes;
    if (node.empty()) {
      bySpace_.insert({freeBytes, dataBlock});
    } else {
      node.value() = {freeBytes, dataBlock};
      bySpace_.insert(std::move(node));
    }
    return;
  }
  // A new entry goes to the first map block with room, which also refills map blocks that have
  // become empty in the middle of the chain.
  size_t target = mapBlocks_.size();
  for (size_t i = 0; i < mapBlocks_.size(); ++i) {
    if (mapBlocks_[i].entries.size() < MapCapacity()) {
      target = i;
      break;
    }
  }
  if (target == mapBlocks_.size()) {
    // A new map block at the end of the chain.
    auto header = file_.AccessHeader(&transaction, true);
    TnxBlockRef block = header->AllocateBlock();
    uint8_t* b = block.Data();
    SetBlockSignature(b, kSigHeapMapBlock);
    putU32(b + kHmNext, 0);
    putU16(b + kHmCount, 0);
    const uint32_t number = block.BlockNumber();
    // The block is about to hold entries, so it no longer counts as a zeroed one for Place.
    if (number == freedZeroedMap_) freedZeroedMap_ = 0;
    if (mapBlocks_.empty()) {
      putU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock, number);
    } else {
      // The link is written while mapBlocks_.back() is still the old end of the chain; the new
      // block is appended to the vector afterwards.
      TnxBlockRef last = ReadMapBlock(&transaction, mapBlocks_.back().number, true);
      putU32(last.Data() + kHmNext, number);
    }
    mapBlocks_.push_back({number, {}, true});
  }
  // Taken only now, because the push_back above can move the vector's elements.
  MapBlock& map = mapBlocks_[target];
  TnxBlockRef block = ReadMapBlock(&transaction, map.number, true);
  // With 3 entries present the new one goes to index 3 and the count becomes 4.
  const size_t index = map.entries.size();
  uint8_t* e = block.Data() + kHmEntries + kHmEntrySize * index;
  putU32(e, dataBlock);
  putU16(e + 4, static_cast<uint16_t>(freeBytes));
  putU16(block.Data() + kHmCount, static_cast<uint16_t>(index + 1));
  map.entries.emplace_back(dataBlock, freeBytes);
  byBlock_[dataBlock] = {target, index};
  bySpace_.insert({freeBytes, dataBlock});
}

// Unlists a data block; one that is not listed is left alone. Entries stay packed: removing A from
// A, B, C moves C into A's slot, clears the third slot and sets the count to 2. An emptied map
// block stays in the chain until TrimMapChain is called.
void Tnx1xHeapEngine::RemoveMapEntry(TnxBaseTransaction& transaction, uint32_t dataBlock) {
  auto it = byBlock_.find(dataBlock);
  if (it == byBlock_.end()) return;
  // A copy, since the iterator's element is erased below while its position is still needed.
  const Where where = it->second;
  MapBlock& map = mapBlocks_[where.mapBlock];
  // The set's key contains the listed free bytes, so it must be erased before the entry is
  // overwritten.
  bySpace_.erase({map.entries[where.entry].second, dataBlock});
  byBlock_.erase(it);
  TnxBlockRef block = ReadMapBlock(&transaction, map.number, true);
  uint8_t* b = block.Data();
  const size_t last = map.entries.size() - 1;
  if (where.entry != last) {
    // The last entry of the map block takes the removed one's place.
    map.entries[where.entry] = map.entries[last];
    CopyBytes(b + kHmEntries + kHmEntrySize * where.entry, b + kHmEntries + kHmEntrySize * last,
              kHmEntrySize);
    // The moved entry stays in the same map block, so only its index changes.
    byBlock_[map.entries[where.entry].first].entry = where.entry;
  }
  // Clearing the vacated slot keeps the bytes after the last entry zero, which TrimMapChain relies
  // on when it records a freed map block as zeroed.
  std::memset(b + kHmEntries + kHmEntrySize * last, 0, kHmEntrySize);
  map.entries.pop_back();
  putU16(b + kHmCount, static_cast<uint16_t>(map.entries.size()));
}

// Frees empty map blocks from the end of the chain backwards. With entry counts 5, 0, 0 the last
// two go; with 5, 0, 2 nothing goes, because only the last block can be cut off without relinking
// the middle.
void Tnx1xHeapEngine::TrimMapChain(TnxBaseTransaction& transaction) {
  if (mapBlocks_.empty() || !mapBlocks_.back().entries.empty()) return;
  auto header = file_.AccessHeader(&transaction, true);
  while (!mapBlocks_.empty() && mapBlocks_.back().entries.empty()) {
    TnxBlockRef block = ReadMapBlock(&transaction, mapBlocks_.back().number, true);
    header->FreeBlock(block);
    // Its next link is 0 (the chain's last), its count 0 and its entries cleared.
    freedZeroedMap_ = mapBlocks_.back().madeZeroed ? block.BlockNumber() : 0;
    mapBlocks_.pop_back();
    if (mapBlocks_.empty()) {
      putU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock, 0);
    } else {
      // The new last block gets a zero link even if the next turn frees it as well, so a freed map
      // block never keeps a link.
      TnxBlockRef previous = ReadMapBlock(&transaction, mapBlocks_.back().number, true);
      putU32(previous.Data() + kHmNext, 0);
    }
  }
}

// Brings the map in line with a data block after a change. A block without live segments is
// unlisted and freed, one with at least kHeapListThreshold free bytes is listed, and any other is
// unlisted. The reference is empty afterwards if the block was freed, so callers must not use the
// image after this call unless a live segment is certain.
void Tnx1xHeapEngine::Report(TnxBaseTransaction& transaction, TnxBlockRef& block) {
  const uint32_t number = block.BlockNumber();
  const uint32_t live = blockHeap_->LiveCount(block.Data());
  const uint32_t freeBytes = blockHeap_->FreeBytes(block.Data(), Usable());
  if (live == 0) {
    RemoveMapEntry(transaction, number);
    {
      // The header reference ends with this scope, before TrimMapChain takes the header itself.
      auto header = file_.AccessHeader(&transaction, true);
      header->FreeBlock(block);
    }
    block.Release();
    TrimMapChain(transaction);
  } else if (freeBytes >= kHeapListThreshold) {
    SetMapEntry(transaction, number, freeBytes);
  } else {
    RemoveMapEntry(transaction, number);
    TrimMapChain(transaction);
  }
}

void Tnx1xHeapEngine::ResizeAndReport(TnxBaseTransaction& transaction, TnxBlockRef& block,
                                      uint32_t segment, Resize& resize) {
  const uint32_t before = blockHeap_->FreeBytes(block.Data(), Usable());
  // The segment is in: a failure from here on leaves a half-done change.
  try {
    resize.done = ResizeForPieces(block, segment, resize.size, *resize.pieces);
    if (resize.done) WritePieces(block, segment, *resize.pieces);
    ReportResized(transaction, block, before);
  } catch (...) {
    // The caller gets no address for the segment already allocated, so an active transaction is
    // marked corrupt rather than left with it.
    if (transaction.IsActive()) transaction.SetCorrupt();
    throw;
  }
}

// Leaves the map as two separate reports, one after the allocation and one after the resize, would
// have left it. `before` is the block's free bytes between the two steps.
void Tnx1xHeapEngine::ReportResized(TnxBaseTransaction& transaction, TnxBlockRef& block,
                                    uint32_t before) {
  const uint32_t after = blockHeap_->FreeBytes(block.Data(), Usable());
  // The block has a live segment either way, so a report only lists or unlists it. A report of
  // the block as it was after the allocation is made only where the report after the resize
  // does not replace it: when one lists the block and the other does not (listing may add a map
  // block, unlisting may free one).
  if ((before >= kHeapListThreshold) != (after >= kHeapListThreshold)) {
    // For example, if the block had room after the allocation and the growth used it up, the entry
    // is made here and removed again by the Report below.
    if (before >= kHeapListThreshold) {
      SetMapEntry(transaction, block.BlockNumber(), before);
    } else {
      RemoveMapEntry(transaction, block.BlockNumber());
      TrimMapChain(transaction);
    }
  }
  Report(transaction, block);
}

// Puts a segment into the listed block with the most free bytes, or into a new block when that one
// is too small or cannot take it. `preferredMinimum` is a further lower bound on the free bytes of
// a listed block. `resize` asks for a resize in the same step; `deferred` lets the last piece of a
// block-filling segment be left for the caller to write.
uint64_t Tnx1xHeapEngine::Place(TnxBaseTransaction& transaction, uint32_t size,
                                uint32_t preferredMinimum,
                                const std::vector<TnxSegmentPiece>& pieces, Resize* resize,
                                Deferred* deferred) {
  if (size > MaxSegmentSize()) {
    throw EnxBlobEngineException(nxe_GeneralBlobError);
  }
  EnsureMap(&transaction);
  if (!bySpace_.empty()) {
    // bySpace_ is ordered by free bytes and then block number, so its last element has the most
    // room. The pair is copied, because Report can erase that element.
    const auto [freeBytes, number] = *bySpace_.rbegin();
    if (freeBytes >= size && freeBytes >= preferredMinimum) {
      TnxBlockRef block = ReadDataBlock(&transaction, number, true);
      const uint32_t segment = blockHeap_->AllocSegment(block.Data(), Usable(), size, pieces);
      if (segment != 0 && resize != nullptr) {
        ResizeAndReport(transaction, block, segment, *resize);
        return MakeHeapAddress(number, segment);
      }
      // Also reached when the allocation failed, since the attempt may have compacted the block
      // and changed its free bytes. Control then goes on to a new block.
      Report(transaction, block);
      if (segment != 0) return MakeHeapAddress(number, segment);
    }
  }
  TnxBlockRef block;
  {
    auto header = file_.AccessHeader(&transaction, true);
    block = header->AllocateBlock(TnxNewImage::HeaderOnly);
  }
  SetBlockSignature(block.Data(), kSigHeapDataBlock);
  const uint32_t number = block.BlockNumber();
  // This block was a map block made and emptied earlier, and its bytes are still zero, so
  // formatting need not clear them again. The mark is reset because the block is now filled.
  if (number == freedZeroedMap_) {
    freedZeroedMap_ = 0;
    blockHeap_->FormatZeroedBlockAround(block.Data(), Usable(), size);
  } else {
    // The segment's content fills its place at once: only the rest of the block is cleared.
    blockHeap_->FormatBlockAround(block.Data(), Usable(), size);
  }
  // An image formatted here needs no bounds check, so later writes to it in this transaction skip
  // the walk over its directory.
  RememberSound(&transaction, number, block.Data());
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  // Deferral needs a segment that takes the whole block and pieces that fill it exactly. Otherwise
  // bytes that nobody writes would remain in the block.
  if (deferred != nullptr && resize == nullptr && !pieces.empty() && size == MaxSegmentSize() &&
      total == size) {
    const TnxBaseBlockHeapEngine::Pieces head(pieces.data(), pieces.size() - 1);
    const uint32_t segment =
        blockHeap_->AllocSegmentLeavingRest(block.Data(), Usable(), size, head);
    Report(transaction, block);
    // The last piece starts after the others: with pieces of 20 and 4044 bytes it begins 20 bytes
    // into the segment's content. The caller must write it before the block is used.
    deferred->offset = blockHeap_->GetSegment(block.Data(), Usable(), segment).offset +
                       static_cast<uint32_t>(total - pieces.back().size());
    deferred->block = std::move(block);
    return MakeHeapAddress(number, segment);
  }
  // The size was checked against MaxSegmentSize at the start, so an empty block has room for it.
  const uint32_t segment = blockHeap_->AllocSegment(block.Data(), Usable(), size, pieces);
  if (resize != nullptr) {
    ResizeAndReport(transaction, block, segment, *resize);
  } else {
    Report(transaction, block);
  }
  return MakeHeapAddress(number, segment);
}

// Changes the size ahead of WritePieces. For a new size of 100 and 60 bytes of pieces the growth
// has to be zeroed, as the pieces do not reach its end; with 100 bytes or more the clearing is
// skipped, and WritePieces must then follow.
bool Tnx1xHeapEngine::ResizeForPieces(TnxBlockRef& block, uint32_t segment, uint32_t size,
                                      const std::vector<TnxSegmentPiece>& pieces) const {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  // Pieces that fill the new size overwrite whatever a growth adds.
  if (total >= size) {
    return blockHeap_->ResizeSegmentLeavingGrowth(block.Data(), Usable(), segment, size);
  }
  return blockHeap_->ResizeSegment(block.Data(), Usable(), segment, size);
}

// Copies the pieces over the start of the segment's content and cuts them at its size: pieces of 6
// and 8 bytes in a segment of 10 give 6 and then 4 bytes. Content after the pieces is left as it
// is.
void Tnx1xHeapEngine::WritePieces(TnxBlockRef& block, uint32_t segment,
                                  const std::vector<TnxSegmentPiece>& pieces) const {
  if (pieces.empty()) return;
  // Looked up after the resize, which may have moved the segment within the block.
  const TnxBlockSegment s = blockHeap_->GetSegment(block.Data(), Usable(), segment);
  uint8_t* data = block.Data() + s.offset;
  uint32_t pos = 0;
  for (const auto& piece : pieces) {
    const uint32_t n =
        static_cast<uint32_t>(piece.size() < s.size - pos ? piece.size() : s.size - pos);
    CopyBytes(data + pos, piece.data(), n);
    pos += n;
  }
}

uint64_t Tnx1xHeapEngine::AllocSegment(TnxBaseTransaction& transaction,
                                       const std::vector<TnxSegmentPiece>& pieces) {
  return Guarded([&] {
    size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    // The sum is kept in size_t and compared before the cast, so a large total cannot wrap to a
    // small 32-bit size.
    if (size > MaxSegmentSize()) throw EnxBlobEngineException(nxe_GeneralBlobError);
    return Place(transaction, static_cast<uint32_t>(size), 0, pieces);
  });
}

// Without a deferred target, all pieces are copied into the block image before this returns.
TnxGrantedSegment Tnx1xHeapEngine::AllocSegmentUpTo(TnxBaseTransaction& transaction,
                                                    uint32_t headerSize, uint32_t unit,
                                                    uint32_t minimum, uint32_t wanted,
                                                    const std::vector<TnxSegmentPiece>& pieces) {
  return PlaceUpTo(transaction, headerSize, unit, minimum, wanted, pieces, nullptr);
}

// Cuts `count` data bytes into segments that each begin with `head`. With a maximum of 4064 and a
// head of 20, 10000 bytes in new blocks become data parts of 4044, 4044 and 1912 bytes. A grant
// may be smaller than wanted, so the position advances by what was granted, less the head; a grant
// of the head alone would make no progress.
std::vector<TnxGrantedSegment> TnxBaseHeapEngine::AllocSegmentsUpTo(TnxBaseTransaction& transaction,
                                                                    std::span<const uint8_t> head,
                                                                    uint32_t minimum,
                                                                    const uint8_t* data,
                                                                    uint32_t count) {
  std::vector<TnxGrantedSegment> granted;
  const uint32_t headSize = static_cast<uint32_t>(head.size());
  std::vector<TnxSegmentPiece> pieces = {head, {}};
  for (uint32_t done = 0; done < count;) {
    // Added in 64 bits, since the remaining count plus the head can exceed 32 bits.
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<uint64_t>(MaxSegmentSize(), uint64_t{count - done} + headSize));
    pieces[1] = TnxSegmentPiece(data + done, wanted - headSize);
    granted.push_back(AllocSegmentUpTo(transaction, headSize, 1, minimum, wanted, pieces));
    done += granted.back().size - headSize;
  }
  return granted;
}

// Segments that fill new blocks of their own are placed without their data, and each run of
// them is written into the file from `data` in one go (TnxBufferManager::WriteNewInPlace): the
// bytes on disk are those the copy through the block images would have left. A block the
// buffer manager does not take gets its data copied in, as then every block would.
std::vector<TnxGrantedSegment> Tnx1xHeapEngine::AllocSegmentsUpTo(TnxBaseTransaction& transaction,
                                                                  std::span<const uint8_t> head,
                                                                  uint32_t minimum,
                                                                  const uint8_t* data,
                                                                  uint32_t count) {
  // One operation: a map block the trim frees for one segment may hold the next.
  const Operation operation(*this);
  // A run holds at most as many buffers as a trim parks in one write.
  constexpr size_t kRun = 64;
  std::vector<TnxGrantedSegment> granted;
  // Blocks whose data part is still unwritten; sources[i] is the data for run[i]. The two lists
  // grow and are cleared together.
  std::vector<TnxBlockRef> run;
  std::vector<const uint8_t*> sources;
  const uint32_t headSize = static_cast<uint32_t>(head.size());
  // A deferred segment has the maximum size, so each block in a run lacks exactly this many bytes.
  const uint32_t length = MaxSegmentSize() - headSize;
  std::vector<TnxSegmentPiece> pieces = {head, {}};
  uint32_t offset = 0;
  const auto fillLeft = [&] {
    for (size_t i = 0; i < run.size(); ++i) {
      // A reference that is still set after WriteNewInPlace belongs to a block that was not taken.
      // Before that call all of them are set, so the same loop serves the failure path.
      if (run[i]) CopyBytes(run[i].Data() + offset, sources[i], length);
    }
    run.clear();
    sources.clear();
  };
  const auto writeRun = [&] {
    if (!run.empty()) file_.manager.WriteNewInPlace(transaction, run, offset, length, sources);
    fillLeft();
  };
  try {
    for (uint32_t done = 0; done < count;) {
      const uint32_t wanted = static_cast<uint32_t>(
          std::min<uint64_t>(MaxSegmentSize(), uint64_t{count - done} + headSize));
      Deferred deferred;
      pieces[1] = TnxSegmentPiece(data + done, wanted - headSize);
      granted.push_back(PlaceUpTo(transaction, headSize, 1, minimum, wanted, pieces, &deferred));
      if (deferred.block) {
        // A run is written at one offset into consecutive blocks, so it ends when it is full, the
        // data offset differs or the block number does not follow the previous one. Blocks 7, 8
        // and 10 make two runs: 7 to 8, and 10.
        if (!run.empty() && (run.size() == kRun || deferred.offset != offset ||
                             deferred.block.BlockNumber() != run.back().BlockNumber() + 1)) {
          writeRun();
        }
        offset = deferred.offset;
        run.push_back(std::move(deferred.block));
        sources.push_back(data + done);
      }
      // A segment in a listed block may be granted less than wanted; the next turn continues right
      // after the data it took.
      done += granted.back().size - headSize;
    }
    writeRun();
  } catch (...) {
    // The images taken so far hold their data before the failure goes on.
    fillLeft();
    throw;
  }
  return granted;
}

// Chooses a size between `minimum` and `wanted`, then places the segment. The size is headerSize
// plus whole units where the minimum allows it, and the pieces are cut at the size granted.
TnxGrantedSegment Tnx1xHeapEngine::PlaceUpTo(TnxBaseTransaction& transaction, uint32_t headerSize,
                                             uint32_t unit, uint32_t minimum, uint32_t wanted,
                                             const std::vector<TnxSegmentPiece>& pieces,
                                             Deferred* deferred) {
  return Guarded([&] {
    if (unit == 0 || minimum < headerSize || wanted < minimum || minimum > MaxSegmentSize()) {
      throw EnxBlobEngineException(nxe_InvalidParameter);
    }
    // Largest size that fits in `room`, or 0 when not even the minimum does. With a header of 20
    // and units of 8, a room of 99 gives 20 + 72 = 92. Rounding down can end below the minimum, so
    // callers compare again.
    const auto grant = [&](uint32_t room) -> uint32_t {
      const uint32_t limit = room < wanted ? room : wanted;
      if (limit < minimum) return 0;
      return headerSize + (limit - headerSize) / unit * unit;
    };
    EnsureMap(&transaction);
    uint32_t size = grant(MaxSegmentSize());
    // A block that already has room is used when it gives the whole wanted size or at least half
    // of what a new block would: long data is not cut into small pieces.
    if (!bySpace_.empty()) {
      const uint32_t inBest = grant(bySpace_.rbegin()->first);
      // If a new block would give 4064, a listed block offering 2500 is used and one offering 1500
      // is not, as half is 2032.
      if (inBest >= minimum && (inBest == size || inBest >= size / 2)) size = inBest;
    }
    // Covers rounding below the minimum: header 20, unit 8, minimum 30 and wanted 33 round to 28,
    // so 30 is granted, which is not a whole number of units.
    if (size < minimum) size = minimum;
    // The size is settled before placing, so it also holds when the listed block refuses the
    // segment and Place takes a new one.
    return TnxGrantedSegment{Place(transaction, size, size, pieces, nullptr, deferred), size};
  });
}

// Resizes without changing the address and writes the pieces over the start of the content.
// Returns false when the block has no room for the new size.
bool Tnx1xHeapEngine::ResizeSegmentInBlock(TnxBaseTransaction& transaction, uint64_t address,
                                           uint32_t size,
                                           const std::vector<TnxSegmentPiece>& pieces) {
  return Guarded([&] {
    // Loaded before the data block is read, so that the result of the full check can be remembered
    // and Report finds the map in place.
    EnsureMap(&transaction);
    TnxBlockRef block = ReadDataBlock(&transaction, HeapAddressBlock(address), true);
    const bool done = ResizeForPieces(block, HeapAddressSegment(address), size, pieces);
    if (done) WritePieces(block, HeapAddressSegment(address), pieces);
    // Reported even when the resize failed, because the attempt may have compacted the block and
    // changed its free bytes.
    Report(transaction, block);
    return done;
  });
}

// Allocates with the first pieces and resizes in the same step, taking the block and reporting it
// once. A false result for the resize still comes with a valid address: the segment is there at
// its first size.
TnxResizedSegment Tnx1xHeapEngine::AllocSegmentThenResize(
    TnxBaseTransaction& transaction, const std::vector<TnxSegmentPiece>& pieces, uint32_t size,
    const std::vector<TnxSegmentPiece>& resizedPieces) {
  return Guarded([&] {
    size_t first = 0;
    for (const auto& piece : pieces) first += piece.size();
    if (first > MaxSegmentSize()) throw EnxBlobEngineException(nxe_GeneralBlobError);
    Resize resize{size, &resizedPieces, false};
    const uint64_t address = Place(transaction, static_cast<uint32_t>(first), 0, pieces, &resize);
    return TnxResizedSegment{address, resize.done};
  });
}

// Resizes in place if possible and otherwise moves the segment, so the caller must keep the
// returned address. A moved segment of 100 bytes grown to 300 has its old 100 bytes followed by
// 200 zero bytes.
uint64_t Tnx1xHeapEngine::ResizeSegment(TnxBaseTransaction& transaction, uint64_t address,
                                        uint32_t size) {
  if (ResizeSegmentInBlock(transaction, address, size)) return address;
  return Guarded([&] {
    std::vector<uint8_t> content;
    {
      // The content is copied out and the block reference dropped before Place, which may take and
      // change blocks itself.
      TnxHeapSegment old = GetSegment(&transaction, address, false);
      content.assign(old.data, old.data + old.size);
    }
    if (content.size() > size) content.resize(size);
    const uint64_t moved = Place(transaction, size, 0, {TnxSegmentPiece(content)});
    // The old segment is freed only after the new one is placed, so a failure to place it leaves
    // the old content where it was.
    FreeSegment(transaction, address);
    return moved;
  });
}

// Gives direct access to a segment's bytes without loading the map. When the map is not loaded for
// this transaction, a write access repeats the full block check each time, since its result cannot
// be remembered.
TnxHeapSegment Tnx1xHeapEngine::GetSegment(TnxBaseTransaction* transaction, uint64_t address,
                                           bool forWriting) {
  TnxHeapSegment result;
  result.block = ReadDataBlock(transaction, HeapAddressBlock(address), forWriting,
                               HeapAddressSegment(address));
  const TnxBlockSegment s =
      blockHeap_->GetSegment(result.block.Data(), Usable(), HeapAddressSegment(address));
  // Points into the block image, so it can be used only while result.block is held. A later change
  // to the block may move the segment.
  result.data = result.block.Data() + s.offset;
  result.size = s.size;
  return result;
}

// Frees one segment. If it was the last live one in its block, Report returns the block to the
// file, and map blocks left empty at the end of the chain go with it.
void Tnx1xHeapEngine::FreeSegment(TnxBaseTransaction& transaction, uint64_t address) {
  Guarded([&] {
    EnsureMap(&transaction);
    TnxBlockRef block = ReadDataBlock(&transaction, HeapAddressBlock(address), true);
    blockHeap_->FreeSegment(block.Data(), Usable(), HeapAddressSegment(address));
    Report(transaction, block);
    return 0;
  });
}

// Compares the map chain with the data blocks and returns one text per fault. The chain is
// followed first, then every block from 1 on is scanned for data blocks the chain missed. A fault
// that makes the chain impossible to follow ends the first part, so data blocks listed further on
// may then be reported as not in the map.
std::vector<std::string> Tnx1xHeapEngine::CheckHeap(TnxBaseTransaction* transaction) {
  std::vector<std::string> faults;
  uint32_t next;
  {
    auto header = file_.AccessHeader(transaction, false);
    next = getU32(header->Area(TnxHeaderArea::BlobEngine) + kBlobAreaFirstMapBlock);
  }
  std::set<uint32_t> seenMaps;
  std::set<uint32_t> listed;
  while (next != 0) {
    if (!seenMaps.insert(next).second) {
      faults.push_back(nxFormat("heap map block %u, offset %u: chain loops", next, kHmNext));
      break;
    }
    TnxBlockRef map;
    try {
      map = ReadMapBlock(transaction, next, false);
    } catch (const EnxBaseException& e) {
      faults.push_back(nxFormat("heap map block %u, offset 0: %s", next, e.ErrorText().c_str()));
      break;
    }
    const uint8_t* b = map.Data();
    const uint32_t count = getU16(b + kHmCount);
    if (count > MapCapacity()) {
      faults.push_back(
          nxFormat("heap map block %u, offset %u: entry count too large", next, kHmCount));
      break;
    }
    const bool lastInChain = getU32(b + kHmNext) == 0;
    // Only an empty block at the end is a fault, since TrimMapChain leaves empty ones in the
    // middle.
    if (count == 0 && lastInChain) {
      faults.push_back(nxFormat(
          "heap map block %u, offset %u: empty map block at the end of the chain", next, kHmCount));
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t entryOffset = kHmEntries + kHmEntrySize * i;
      const uint32_t dataBlock = getU32(b + entryOffset);
      const uint32_t freeBytes = getU16(b + entryOffset + 4);
      // Recorded before the block is read, so a listed block that fails to read is not reported
      // again by the scan below.
      if (!listed.insert(dataBlock).second) {
        faults.push_back(nxFormat("heap map block %u, offset %u: block %u listed twice", next,
                                  entryOffset, dataBlock));
        continue;
      }
      TnxBlockRef data;
      try {
        data = ReadDataBlock(transaction, dataBlock, false);
      } catch (const EnxBaseException& e) {
        faults.push_back(
            nxFormat("heap map block %u, offset %u: %s", next, entryOffset, e.ErrorText().c_str()));
        continue;
      }
      const uint32_t actual = blockHeap_->FreeBytes(data.Data(), Usable());
      if (actual != freeBytes) {
        faults.push_back(
            nxFormat("heap map block %u, offset %u: block %u listed with %u free bytes, has %u",
                     next, entryOffset + 4, dataBlock, freeBytes, actual));
      }
      if (freeBytes < kHeapListThreshold) {
        faults.push_back(
            nxFormat("heap map block %u, offset %u: block %u listed with fewer than %u free bytes",
                     next, entryOffset + 4, dataBlock, kHeapListThreshold));
      }
      if (blockHeap_->LiveCount(data.Data()) == 0) {
        faults.push_back(nxFormat("heap block %u, offset %u: no live segment but not freed",
                                  dataBlock, kHdLiveCount));
      }
      for (auto& f : blockHeap_->CheckBlock(data.Data(), Usable(), dataBlock)) {
        faults.push_back(std::move(f));
      }
    }
    next = getU32(b + kHmNext);
  }
  // Heap data blocks with room that the map does not list.
  const uint32_t blockCount = file_.file.BlockCount();
  for (uint32_t number = 1; number < blockCount; ++number) {
    TnxBlockRef block = file_.manager.GetBlock(file_.file, transaction, false, number);
    if (!HasBlockSignature(block.Data(), kSigHeapDataBlock)) continue;
    // Listed blocks were already dealt with through their map entry.
    if (listed.count(number) != 0) continue;
    const uint32_t freeBytes = blockHeap_->FreeBytes(block.Data(), Usable());
    if (freeBytes >= kHeapListThreshold) {
      faults.push_back(nxFormat("heap block %u, offset 0: %u free bytes but not in the heap map",
                                number, freeBytes));
    }
    if (blockHeap_->LiveCount(block.Data()) == 0) {
      faults.push_back(nxFormat("heap block %u, offset %u: no live segment but not freed", number,
                                kHdLiveCount));
    }
    for (auto& f : blockHeap_->CheckBlock(block.Data(), Usable(), number)) {
      faults.push_back(std::move(f));
    }
  }
  return faults;
}

// Gives the cached map as data block number to free bytes, loading it first if needed.
std::map<uint32_t, uint32_t> Tnx1xHeapEngine::testOnlyHeapMap(TnxBaseTransaction& transaction) {
  EnsureMap(&transaction);
  std::map<uint32_t, uint32_t> result;
  for (const auto& map : mapBlocks_) {
    for (const auto& [block, freeBytes] : map.entries) result[block] = freeBytes;
  }
  return result;
}

// Gives the map block numbers in chain order.
std::vector<uint32_t> Tnx1xHeapEngine::testOnlyMapBlocks(TnxBaseTransaction& transaction) {
  EnsureMap(&transaction);
  std::vector<uint32_t> result;
  for (const auto& map : mapBlocks_) result.push_back(map.number);
  return result;
}

// The registry is built on the first call and never destroyed, so it stays usable while other
// static objects are torn down. Each heap engine created gets a block heap engine of its own,
// chosen by name.
TnxHeapEngineRegistry& HeapEngines() {
  static TnxHeapEngineRegistry* registry = [] {
    auto* r = new TnxHeapEngineRegistry("Heap");
    r->Register(
        std::string(kDefaultEngineName), [](TnxEngineFile file, std::string_view blockHeap) {
          return std::make_unique<Tnx1xHeapEngine>(file, BlockHeapEngines().Create(blockHeap));
        });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
