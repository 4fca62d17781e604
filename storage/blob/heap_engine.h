// The heap: segments of up to (usable block size - 32) bytes spread over heap data blocks
// ("NXHD"), with a map of the blocks' free space kept in a chain of heap map blocks ("NXHM",
// layouts in storage/blob/heap_layout.h) starting at header area 4. The block heap below places
// the segments inside one block.
//
// Every operation takes the caller's transaction; changes are made in its private block copies.
// The heap map is cached in memory: rebuilt from the map blocks on first use, when another
// transaction (or a new one) uses the engine, and after DropHeapCache. A caller that rolls back
// a nested level after changing the heap calls DropHeapCache.
//
// Thread-safety: bound to one open table and used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/blob/block_heap.h"
#include "storage/format/file_header.h"

namespace tessera {

// One piece of a segment's content; a segment's content is the concatenation of its pieces.
using TnxSegmentPiece = std::span<const uint8_t>;

// A segment held in its block: `data` points at `size` content bytes inside `block`'s image and
// is valid while the handle is held and no other heap operation changes that block. Writable
// only when taken for writing.
struct TnxHeapSegment {
  TnxBlockRef block;
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// What AllocSegmentUpTo granted.
struct TnxGrantedSegment {
  uint64_t address = 0;
  uint32_t size = 0;
};

// What AllocSegmentThenResize made: the segment's address and whether the resize was done.
struct TnxResizedSegment {
  uint64_t address = 0;
  bool resized = false;
};

class TnxBaseHeapEngine {
 public:
  explicit TnxBaseHeapEngine(TnxEngineFile file) : file_(file) {}
  TnxBaseHeapEngine(const TnxBaseHeapEngine&) = delete;
  TnxBaseHeapEngine& operator=(const TnxBaseHeapEngine&) = delete;
  virtual ~TnxBaseHeapEngine() = default;

  // The largest segment content (usable block size - 32).
  virtual uint32_t MaxSegmentSize() const = 0;
  // Allocates a segment whose content is the concatenation of `pieces`; returns its address.
  // Errors: 11896 when the content is larger than MaxSegmentSize(); 9479 when the file is full.
  virtual uint64_t AllocSegment(TnxBaseTransaction& transaction,
                                const std::vector<TnxSegmentPiece>& pieces) = 0;
  // Allocates a segment of headerSize + k x unit bytes, between `minimum` and `wanted`, as large
  // as fits (in a block with room, else in a new block); its content begins with the pieces
  // (zero after them). Requires: headerSize <= minimum <= wanted, minimum <= MaxSegmentSize().
  virtual TnxGrantedSegment AllocSegmentUpTo(TnxBaseTransaction& transaction, uint32_t headerSize,
                                             uint32_t unit, uint32_t minimum, uint32_t wanted,
                                             const std::vector<TnxSegmentPiece>& pieces) = 0;
  // Cuts `count` bytes of `data` into segments that each hold `head` and then the next bytes,
  // as many as AllocSegmentUpTo(transaction, head.size(), 1, minimum, wanted, {head, the bytes
  // left}) grants, one call after the other, `wanted` being head.size() plus the bytes left, up
  // to MaxSegmentSize(). Returns what each call granted, in order; leaves the blocks and the
  // map as those calls do. The bytes of `data` are read before it returns (an engine may write
  // segments that fill new blocks of their own straight from them into the file).
  // Requires: head.size() <= minimum <= MaxSegmentSize().
  virtual std::vector<TnxGrantedSegment> AllocSegmentsUpTo(TnxBaseTransaction& transaction,
                                                           std::span<const uint8_t> head,
                                                           uint32_t minimum, const uint8_t* data,
                                                           uint32_t count);
  // Changes the segment's content size inside its block, keeping its address and the first
  // min(old, new) bytes; then writes the concatenation of `pieces` from the content's first byte
  // (cut at the new size), in the same visit of the block. Returns false (nothing changed) when
  // the block cannot hold it.
  virtual bool ResizeSegmentInBlock(TnxBaseTransaction& transaction, uint64_t address,
                                    uint32_t size, const std::vector<TnxSegmentPiece>& pieces) = 0;
  bool ResizeSegmentInBlock(TnxBaseTransaction& transaction, uint64_t address, uint32_t size) {
    return ResizeSegmentInBlock(transaction, address, size, {});
  }
  // AllocSegment(pieces) followed by ResizeSegmentInBlock(address, size, resizedPieces): leaves
  // the same blocks as the two calls; an engine may do both in one visit of the block. A failure
  // once the segment is allocated marks the transaction corrupt (it holds a half-done change).
  virtual TnxResizedSegment AllocSegmentThenResize(
      TnxBaseTransaction& transaction, const std::vector<TnxSegmentPiece>& pieces, uint32_t size,
      const std::vector<TnxSegmentPiece>& resizedPieces) {
    TnxResizedSegment result;
    result.address = AllocSegment(transaction, pieces);
    try {
      result.resized = ResizeSegmentInBlock(transaction, result.address, size, resizedPieces);
    } catch (...) {
      if (transaction.IsActive()) transaction.SetCorrupt();
      throw;
    }
    return result;
  }
  // As ResizeSegmentInBlock, but when the block cannot hold the new size the content moves to a
  // new segment elsewhere (the old one is freed). Returns the possibly new address.
  virtual uint64_t ResizeSegment(TnxBaseTransaction& transaction, uint64_t address,
                                 uint32_t size) = 0;
  // The segment's content. `transaction` may be nullptr for reading the committed state.
  // Errors: 15416 when the block is not a heap data block; 15492/15493 (block heap).
  virtual TnxHeapSegment GetSegment(TnxBaseTransaction* transaction, uint64_t address,
                                    bool forWriting) = 0;
  // Frees the segment; a block left without live segments is freed.
  virtual void FreeSegment(TnxBaseTransaction& transaction, uint64_t address) = 0;
  // Forgets the in-memory heap map.
  virtual void DropHeapCache() = 0;
  // Checks the heap map against the heap data blocks it names and each of those blocks; returns
  // one text per fault (empty when sound).
  virtual std::vector<std::string> CheckHeap(TnxBaseTransaction* transaction) = 0;

  TnxEngineFile& EngineFile() { return file_; }

 protected:
  TnxEngineFile file_;
};

// The heap engine of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xHeapEngine : public TnxBaseHeapEngine {
 public:
  // `blockHeap` places segments inside a block (not null).
  Tnx1xHeapEngine(TnxEngineFile file, std::unique_ptr<TnxBaseBlockHeapEngine> blockHeap);

  uint32_t MaxSegmentSize() const override;
  uint64_t AllocSegment(TnxBaseTransaction& transaction,
                        const std::vector<TnxSegmentPiece>& pieces) override;
  TnxGrantedSegment AllocSegmentUpTo(TnxBaseTransaction& transaction, uint32_t headerSize,
                                     uint32_t unit, uint32_t minimum, uint32_t wanted,
                                     const std::vector<TnxSegmentPiece>& pieces) override;
  std::vector<TnxGrantedSegment> AllocSegmentsUpTo(TnxBaseTransaction& transaction,
                                                   std::span<const uint8_t> head, uint32_t minimum,
                                                   const uint8_t* data, uint32_t count) override;
  using TnxBaseHeapEngine::ResizeSegmentInBlock;
  bool ResizeSegmentInBlock(TnxBaseTransaction& transaction, uint64_t address, uint32_t size,
                            const std::vector<TnxSegmentPiece>& pieces) override;
  TnxResizedSegment AllocSegmentThenResize(
      TnxBaseTransaction& transaction, const std::vector<TnxSegmentPiece>& pieces, uint32_t size,
      const std::vector<TnxSegmentPiece>& resizedPieces) override;
  uint64_t ResizeSegment(TnxBaseTransaction& transaction, uint64_t address, uint32_t size) override;
  TnxHeapSegment GetSegment(TnxBaseTransaction* transaction, uint64_t address,
                            bool forWriting) override;
  void FreeSegment(TnxBaseTransaction& transaction, uint64_t address) override;
  void DropHeapCache() override;
  std::vector<std::string> CheckHeap(TnxBaseTransaction* transaction) override;

  // The map as cached (block number -> free bytes), rebuilt for `transaction` when needed.
  std::map<uint32_t, uint32_t> testOnlyHeapMap(TnxBaseTransaction& transaction);
  // Map block numbers in chain order.
  std::vector<uint32_t> testOnlyMapBlocks(TnxBaseTransaction& transaction);

 private:
  struct MapBlock {
    uint32_t number = 0;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // data block, free bytes
    // Made by this engine in the cached map's transaction (from a zeroed image): every byte
    // after its entries is zero, as only this engine writes it and a removed entry is cleared.
    bool madeZeroed = false;
  };
  struct Where {
    size_t mapBlock = 0;
    size_t entry = 0;
  };

  uint32_t Usable() const;
  uint32_t MapCapacity() const;
  void EnsureMap(TnxBaseTransaction* transaction);
  // Reads a heap data block and checks its fields against the block before anything uses
  // them (FindBoundsFault: every segment when for writing, else `segment`, 0 = none).
  // Errors: 15409, 15416; 8962 naming the file, block and offset of the fault.
  TnxBlockRef ReadDataBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWriting,
                            uint32_t segment = 0);
  TnxBlockRef ReadMapBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWriting);
  // A resize of the segment Place makes, done before the block is reported to the map.
  struct Resize {
    uint32_t size = 0;
    const std::vector<TnxSegmentPiece>* pieces = nullptr;
    bool done = false;
  };
  // Allocates `size` bytes: in the block with the most free bytes when it has `size`, else in a
  // new block. Returns the address; the segment holds the pieces (cut at `size`), zero after them.
  // With `resize` the segment is then resized in the same visit of its block, and the map left as
  // a report of the block after the allocation and another after the resize would leave it.
  // A segment that fills a new block of its own, its last piece not copied in: the block's
  // handle, and where in the image that piece goes.
  struct Deferred {
    TnxBlockRef block;
    uint32_t offset = 0;
  };
  // With `deferred`, a segment that fills a new block of its own and whose pieces fill it is
  // placed without its last piece, and its block handed back in `deferred` (else left empty).
  uint64_t Place(TnxBaseTransaction& transaction, uint32_t size, uint32_t preferredMinimum,
                 const std::vector<TnxSegmentPiece>& pieces, Resize* resize = nullptr,
                 Deferred* deferred = nullptr);
  // AllocSegmentUpTo inside Guarded, with Place's `deferred`.
  TnxGrantedSegment PlaceUpTo(TnxBaseTransaction& transaction, uint32_t headerSize, uint32_t unit,
                              uint32_t minimum, uint32_t wanted,
                              const std::vector<TnxSegmentPiece>& pieces, Deferred* deferred);
  // Resizes segment `segment` of `block` as `resize` says and reports the block (see Place).
  void ResizeAndReport(TnxBaseTransaction& transaction, TnxBlockRef& block, uint32_t segment,
                       Resize& resize);
  // Reports a block with `before` free bytes after the allocation, resized since.
  void ReportResized(TnxBaseTransaction& transaction, TnxBlockRef& block, uint32_t before);
  // Copies the concatenation of `pieces` into segment `segment` of `block` (held for writing and
  // checked in this operation), cut at the segment's size.
  void WritePieces(TnxBlockRef& block, uint32_t segment,
                   const std::vector<TnxSegmentPiece>& pieces) const;
  // The block heap's resize of segment `segment` to `size` content bytes, ahead of
  // WritePieces(block, segment, pieces): the bytes a growth adds are not cleared when the pieces
  // fill the new size.
  bool ResizeForPieces(TnxBlockRef& block, uint32_t segment, uint32_t size,
                       const std::vector<TnxSegmentPiece>& pieces) const;
  // Updates the map for a changed data block (frees it when it has no live segment).
  void Report(TnxBaseTransaction& transaction, TnxBlockRef& block);
  void SetMapEntry(TnxBaseTransaction& transaction, uint32_t dataBlock, uint32_t freeBytes);
  void RemoveMapEntry(TnxBaseTransaction& transaction, uint32_t dataBlock);
  void TrimMapChain(TnxBaseTransaction& transaction);
  // Runs `body`; any failure drops the cached map (it may no longer match the blocks).
  template <typename F>
  auto Guarded(F&& body) -> decltype(body());

  // The images of heap data blocks this transaction holds for writing whose every segment is
  // known sound: checked whole when read for writing, or formatted here. Only the block heap's
  // operations change a heap data block's fields, and each keeps a sound block sound, so such
  // an image is not walked again when read for writing (a nested level's own copy, or a copy
  // brought back from the spill storage, may sit in another buffer and is checked anew).
  // Belongs to the cached map's transaction and goes with the map (DropHeapCache, EnsureMap).
  bool KnownSound(TnxBaseTransaction* transaction, uint32_t number, const uint8_t* image) const;
  void RememberSound(TnxBaseTransaction* transaction, uint32_t number, const uint8_t* image);
  bool CacheBelongsTo(const TnxBaseTransaction* transaction) const;
  struct SoundImage {
    uint32_t number = 0;
    const uint8_t* image = nullptr;
  };
  static constexpr size_t kSoundImages = 8;
  std::array<SoundImage, kSoundImages> sound_{};
  size_t nextSound_ = 0;

  // A map block made zeroed that the chain's trim freed in the current operation: its image
  // is zero from offset 16 (the free-block link there aside), so a heap data block made from
  // it in the same operation needs no clearing after its first segment (0 = none). Within one
  // operation nothing else takes blocks from the free chain of the transaction's header.
  uint32_t freedZeroedMap_ = 0;
  // The operations running (an operation may run others); freedZeroedMap_ is cleared as the
  // outermost one starts and ends.
  int operationDepth_ = 0;
  struct Operation {
    explicit Operation(Tnx1xHeapEngine& engine) : engine(engine) {
      if (engine.operationDepth_++ == 0) engine.freedZeroedMap_ = 0;
    }
    ~Operation() {
      if (--engine.operationDepth_ == 0) engine.freedZeroedMap_ = 0;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    Tnx1xHeapEngine& engine;
  };

  std::unique_ptr<TnxBaseBlockHeapEngine> blockHeap_;
  bool cacheValid_ = false;
  const TnxBaseTransaction* cacheTransaction_ = nullptr;
  uint64_t cacheTransactionNumber_ = 0;
  std::vector<MapBlock> mapBlocks_;
  std::map<uint32_t, Where> byBlock_;
  std::set<std::pair<uint32_t, uint32_t>> bySpace_;  // (free bytes, block)
};

// The registry of heap engines ("Heap"); "nx1xDefault" is registered. The factory's second
// argument is the block-heap engine name.
using TnxHeapEngineRegistry = TnxEngineRegistry<TnxBaseHeapEngine, TnxEngineFile, std::string_view>;
TnxHeapEngineRegistry& HeapEngines();

}  // namespace tessera
