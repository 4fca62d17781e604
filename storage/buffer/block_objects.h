// The objects the buffer manager keeps per cached block: the cached block itself with its
// committed image (TnxReadOnlyBlock), the private copies a transaction makes of it, one per
// level (TnxModifiedBlock), and the snapshot copies kept for snapshot transactions
// (TnxBlockSnapShot). All three derive from TnxBlockObject, which holds one image: a buffer
// from the block pools, or up to 16 pieces of 4096 bytes parked in temporary storage, or
// nothing.
//
// These are the buffer manager's internal bookkeeping, visible so that the transaction code
// and the journal can walk them; only the buffer manager creates, changes or frees them.
// Thread-safety: everything is guarded by the buffer manager's lock, except the reference
// count, which is atomic so that a block handle can be released without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessera {

class TnxBaseFile;
class TnxBaseTransaction;
class TnxReadOnlyBlock;
struct TnxFileBlocks;

// The unit of temporary storage, and the largest number of pieces one image is parked as
// (65536 / 4096).
inline constexpr uint32_t kTempBlockSize = 4096;
inline constexpr uint32_t kMaxParkedPieces = 16;

// Anything that holds one block image.
class TnxBlockObject {
 public:
  enum class Kind : uint8_t { Committed, Private, SnapShot };

  // The piece numbers of an image parked in temporary storage (-1 ends the list).
  using Pieces = std::array<int32_t, kMaxParkedPieces>;

  TnxBlockObject(Kind kind, TnxReadOnlyBlock* block) : kind_(kind), block_(block) {}
  TnxBlockObject(const TnxBlockObject&) = delete;
  TnxBlockObject& operator=(const TnxBlockObject&) = delete;
  virtual ~TnxBlockObject() = default;

  Kind ObjectKind() const { return kind_; }
  // The cached block this image belongs to (the object itself for a committed image).
  TnxReadOnlyBlock* Block() const { return block_; }
  // The image in memory, or nullptr.
  uint8_t* Data() const { return data_; }
  bool InMemory() const { return data_ != nullptr; }
  // The image lies in temporary storage (pieces listed in Parked(), -1 ends the list) or in
  // place (below).
  bool IsParked() const { return pieces_ != nullptr || parkedInPlace_; }
  // The parked image lies in the buffer manager's own storage for the private copies of large
  // transactions, not in the configured temporary storage.
  bool ParkedInSpill() const { return parkedInSpill_; }
  // The parked image lies in the table file itself, at the block's own place: the private copy
  // of a block the transaction allocated beyond the committed end of the file, which no reader
  // reads before the commit (Parked() then lists no piece).
  bool ParkedInPlace() const { return parkedInPlace_; }
  const Pieces& Parked() const { return pieces_ ? *pieces_ : NoPieces(); }
  // Neither in memory nor parked.
  bool IsEmpty() const { return !InMemory() && !IsParked(); }

 private:
  friend class TnxBufferCore;
  friend class TnxBufferManager;

  Kind kind_;
  TnxReadOnlyBlock* block_;
  uint8_t* data_ = nullptr;
  static const Pieces& NoPieces() {
    static const Pieces none = [] {
      Pieces p;
      p.fill(-1);
      return p;
    }();
    return none;
  }

  // Only while parked in temporary storage: a block's objects are many in a large transaction,
  // and most of them are in memory or parked in place.
  std::unique_ptr<Pieces> pieces_;
  bool parkedInSpill_ = false;
  bool parkedInPlace_ = false;
  // Least-recently-used list of the objects holding a buffer (head = most recent). The
  // buffer manager keeps several such lists (see TnxBufferCore); the stamp orders an object
  // among all of them: a larger stamp was used more recently.
  TnxBlockObject* lruPrev_ = nullptr;
  TnxBlockObject* lruNext_ = nullptr;
  uint64_t lruStamp_ = 0;
  uint8_t lruList_ = 0;  // which list, while inLru_
  bool inLru_ = false;
};

// A private copy: the image of the block as changed by one level of one transaction. A block
// changed at several levels has a stack of copies, the deepest level on top.
class TnxModifiedBlock final : public TnxBlockObject {
 public:
  TnxModifiedBlock(TnxReadOnlyBlock* block, int32_t level)
      : TnxBlockObject(Kind::Private, block), level_(level) {}

  // Number of the level that owns this copy.
  int32_t Level() const { return level_; }
  // The copy of the enclosing level, or nullptr.
  TnxModifiedBlock* Below() const { return below_.get(); }

 private:
  friend class TnxBufferCore;
  int32_t level_;
  std::unique_ptr<TnxModifiedBlock> below_;
};

// A committed image kept alive after a newer commit replaced it, for the snapshot
// transactions linked to it; freed when its last link goes.
class TnxBlockSnapShot final : public TnxBlockObject {
 public:
  explicit TnxBlockSnapShot(TnxReadOnlyBlock* block) : TnxBlockObject(Kind::SnapShot, block) {}

  // The snapshot transactions that read this image.
  const std::vector<TnxBaseTransaction*>& Links() const { return links_; }

 private:
  friend class TnxBufferCore;
  std::vector<TnxBaseTransaction*> links_;
};

// A cached block: file, number, committed image, reference count, dirty and new flags, the
// transaction that changes it with its stack of private copies, and its snapshot copies.
class TnxReadOnlyBlock final : public TnxBlockObject {
 public:
  TnxReadOnlyBlock(TnxFileBlocks* fileBlocks, TnxBaseFile* file, uint32_t number,
                   uint32_t blockSizeCode)
      : TnxBlockObject(Kind::Committed, this),
        fileBlocks_(fileBlocks),
        file_(file),
        number_(number),
        blockSizeCode_(blockSizeCode) {}

  TnxBaseFile& File() const { return *file_; }
  uint32_t BlockNumber() const { return number_; }
  uint32_t BlockSizeCode() const { return blockSizeCode_; }
  uint32_t BlockSize() const { return uint32_t{4096} << blockSizeCode_; }
  int32_t RefCount() const { return refCount_.load(std::memory_order_acquire); }
  // Committed, queued in the file's dirty list, not yet written.
  bool Dirty() const { return dirty_; }
  // Allocated by a transaction that has not committed: the file does not hold it yet.
  bool IsNew() const { return new_; }
  // The transaction that currently changes the block, or nullptr.
  TnxBaseTransaction* Owner() const { return owner_; }
  // The private copy of the owner's deepest level, or nullptr.
  TnxModifiedBlock* TopCopy() const { return top_.get(); }
  // Snapshot copies, oldest first.
  const std::vector<std::unique_ptr<TnxBlockSnapShot>>& SnapShots() const { return snapShots_; }

  // Used by the file layer's MarkDirty / Flush / Discard.
  void SetDirty(bool dirty) { dirty_ = dirty; }

 private:
  friend class TnxBufferCore;
  friend class TnxBufferManager;
  friend class TnxBlockRef;

  TnxFileBlocks* fileBlocks_;
  TnxBaseFile* file_;
  uint32_t number_;
  uint32_t blockSizeCode_;
  std::atomic<int32_t> refCount_{0};
  bool dirty_ = false;
  bool new_ = false;
  TnxBaseTransaction* owner_ = nullptr;
  std::unique_ptr<TnxModifiedBlock> top_;
  std::vector<std::unique_ptr<TnxBlockSnapShot>> snapShots_;
  // Buffers replaced (by a commit, a rollback or a merge of levels) while a handle on the block
  // was outstanding: a handle may still point into one, so they are freed only once the
  // reference count is back to 0.
  std::vector<uint8_t*> retired_;
  // The file's list of cached blocks.
  TnxReadOnlyBlock* filePrev_ = nullptr;
  TnxReadOnlyBlock* fileNext_ = nullptr;
};

}  // namespace tessera
