// The inside of TnxBufferManager: its state and the steps its operations are made of. Only
// storage/buffer/ includes this header (the manager, the file-block lists and the transactions).
//
// State (all guarded by lock_):
//   - memory limit (MB and bytes) and the bytes of block buffers held;
//   - the least-recently-used order of every block object holding a buffer in memory, kept
//     as several lists by what an object can give up (below), each with the most recently
//     used at its head, and ordered among each other by the objects' use stamps;
//   - the start time of the last trim that has freed nothing yet;
//   - the temporary storage (null storage when none is configured);
//   - per file: block 0's slot and the four-level index of its other cached blocks, and the
//     list of all its cached blocks; the numbers of the blocks shed in place (below);
//   - the live transactions, and the live snapshot transactions in start order.
//
// Invariants (CheckInvariants, debug builds):
//   1. an object is in its LRU list exactly when its image is in memory; stamps decrease from
//      the head of each list to its tail;
//   2. a block with private copies has an owner, and the owner's changed list holds it;
//   3. a dirty block has its committed image in memory;
//   4. bytes held = sum of the block sizes of all in-memory images and retired buffers;
//   5. a number in a file's shed set has no cache entry, and the set's owner is a live
//      transaction.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/sync/padlock.h"
#include "infra/tick_count.h"
#include "storage/buffer/block_index.h"
#include "storage/buffer/block_number_set.h"
#include "storage/buffer/block_objects.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/buffer/temp_storage.h"

namespace tessera {

// The cached blocks of one file.
// A file of a commit and its size in blocks before Extend grew it.
struct TnxCommitFile {
  TnxBaseFile* file;
  uint64_t endBlocks;
};

struct TnxFileBlocks {
  explicit TnxFileBlocks(TnxBaseFile* f) : file(f) {}
  TnxBaseFile* file;
  TnxBlockIndex<TnxReadOnlyBlock> index;
  TnxReadOnlyBlock* first = nullptr;  // the file's list of cached blocks
  size_t count = 0;
  bool headerRead = false;
  // A fail-safe commit failed after its journal was complete: the journal stays for recovery,
  // and recovery will put the file back to the journal's state. Until the file is released and
  // recovered, no transaction may change it (a later commit would be undone by that recovery).
  bool needsRecovery = false;
  // The file's length before the first private image was parked in place (see
  // TnxBlockObject::ParkedInPlace) by the transaction now allocating blocks of it: a rollback
  // of that transaction cuts the file back to it.
  std::optional<int64_t> lengthBeforeInPlace;
  // Blocks shed in place: blocks that `shedOwner` allocated and whose one private copy (of
  // level 0) lies at its place in the file, kept with no cache entry and no copy object at all
  // (see TnxBufferCore::ShedInPlace). Looking one up makes its entry again; the commit reads
  // each back only for the journal and otherwise finds it written; a rollback forgets the set
  // and cuts the file back. Empty and without owner outside that transaction.
  TnxBaseTransaction* shedOwner = nullptr;
  TnxBlockNumberSet shed;
};

// One least-recently-used list: the most recently used object at the head.
struct TnxLruList {
  TnxBlockObject* head = nullptr;
  TnxBlockObject* tail = nullptr;
};

// The least-recently-used order is kept as separate lists by what an object can give up, so
// that a trim never walks objects that cannot give anything up:
//   - list kLruDirect: committed images of files on disk, given up by freeing the buffer or
//     removing the block (a dirty or referenced one keeps its buffer);
//   - list kLruParkedBase + block-size code: snapshot copies and committed images of
//     temporary files, which can be given up only by parking them in temporary storage. While
//     the temporary storage has no room for an image of that size, none of the list can give
//     anything up and the trim leaves the whole list out;
//   - list kLruPrivateBase + block-size code: private copies, given up by parking them: the
//     only copy of a block the transaction allocated beyond the file's committed end goes to
//     its own place in the table file (no reader reads it before the commit, which then needs
//     to write nothing more for it); any other copy goes to the temporary storage or, when
//     that has no room (the null storage included), to the spill storage: a growing scratch
//     file of the manager's own, made on first need, so that a transaction larger than the
//     memory limit keeps only the limit in memory. The trim leaves the list out only while
//     neither storage can take an image;
//   - list kLruDirty: committed images queued for writing, which keep their buffers; the trim
//     never walks it. A block joins it when it is marked dirty and goes back to list
//     kLruDirect, at the place its stamp gives it, once it has been written.
// A global use stamp, raised on every push to a head, merges the lists back into one order:
// the trim always takes the tail with the smallest stamp, so it visits the objects that can
// give something up in exactly the least-recently-used order of the single list.
inline constexpr size_t kLruDirect = 0;
inline constexpr size_t kLruParkedBase = 1;
inline constexpr size_t kLruPrivateBase = kLruParkedBase + 5;
inline constexpr size_t kLruDirty = kLruPrivateBase + 5;
inline constexpr size_t kLruLists = kLruDirty + 1;

class TnxBufferCore {
 public:
  explicit TnxBufferCore(TnxClock* clock);
  ~TnxBufferCore();

  // Taken on every block request; re-entrant, as a callback under it may call back into the
  // manager.
  TnxPadlock lock_;
  TnxClock* clock_;
  uint32_t limitMB_ = TnxBufferManager::kDefaultMemoryLimitMB;
  uint64_t bytesHeld_ = 0;
  std::array<TnxLruList, kLruLists> lru_;
  uint64_t lruClock_ = 0;
  std::optional<uint64_t> trimStart_;
  std::unique_ptr<TnxBaseTempStorage> temp_;
  // Where private copies are parked when temp_ has no room (see the LRU lists above); made on
  // first need in tempFolder_. After it could not be made, private copies stay in memory.
  std::unique_ptr<Tnx1xTempStorage> spill_;
  bool spillFailed_ = false;
  bool spillEnabled_ = true;
  std::string tempFolder_;
  std::unordered_map<const TnxBaseFile*, std::unique_ptr<TnxFileBlocks>> files_;
  // The file looked up last: most calls in a row are for one file, and then finding its
  // blocks needs no hashing.
  mutable const TnxBaseFile* lastFile_ = nullptr;
  mutable TnxFileBlocks* lastFileBlocks_ = nullptr;
  // Blocks holding retired buffers (see TnxReadOnlyBlock::retired_).
  std::vector<TnxReadOnlyBlock*> retiredBlocks_;
  std::vector<TnxBaseTransaction*> transactions_;
  std::vector<TnxBaseTransaction*> snapShots_;
  uint64_t nextTransactionNumber_ = 1;
  uint64_t snapShotSequence_ = 0;
  TnxTransactionNumberSource numberSource_;
  TnxJournalEngineFactory journalFactory_;
  TnxHeaderReader headerReader_;

  // ---- files and blocks ----
  TnxFileBlocks& FileBlocksFor(TnxBaseFile& file);
  TnxFileBlocks* FindFileBlocks(const TnxBaseFile& file) const;
  void ForgetFile(const TnxBaseFile& file);
  TnxReadOnlyBlock* FindBlock(const TnxBaseFile& file, uint32_t number) const;
  TnxReadOnlyBlock* CreateBlock(TnxFileBlocks& fileBlocks, uint32_t number);
  // Removes the block from the cache entirely. Requires: no copies, not referenced, not dirty.
  void RemoveBlock(TnxReadOnlyBlock* block);
  // The shared path of GetBlock and GetHeaderBlock.
  TnxBlockRef GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction, bool forWriting,
                       uint32_t number);
  // Brings the committed image into memory (loading it, unparking it, or zero-filling a new
  // block or a block of a temporary file).
  void EnsureCommitted(TnxReadOnlyBlock* block);
  // The object whose image `transaction` sees, in memory.
  TnxBlockObject* PickImage(TnxBaseTransaction* transaction, TnxReadOnlyBlock* block);
  TnxBlockRef MakeRef(TnxReadOnlyBlock* block, TnxBlockObject* image, bool forWriting);
  void ReleaseFile(TnxBaseFile& file);

  // ---- images and memory ----
  // Block buffers from the pools, through a few spare ones per block size: a trim that frees
  // a buffer is mostly followed by a load that needs one, and handing it straight on saves the
  // pool's round trip (which gives the pages back to the operating system, one system call
  // per buffer, and takes a page fault per page when they come back). A trim that parks a run
  // in place frees the whole run at once and the allocations that follow take as many again,
  // so the spare buffers of a size hold up to kSpareBytes (at least kSpareBuffers). Spare
  // buffers are not counted in the bytes held.
  static constexpr size_t kSpareBuffers = 8;
  static constexpr size_t kSpareBytes = 512 * 1024;
  static constexpr size_t SpareLimit(uint32_t blockSizeCode) {
    return std::max(kSpareBuffers, kSpareBytes >> (12 + blockSizeCode));
  }
  std::array<std::vector<uint8_t*>, 5> spare_;
  uint8_t* TakeBuffer(uint32_t blockSizeCode);
  void GiveBuffer(uint8_t* buffer, uint32_t blockSizeCode);
  void AllocateImage(TnxBlockObject* object);  // uninitialised buffer, joins the LRU head
  void FreeImage(TnxBlockObject* object);      // buffer and parked pieces
  // Buffer only. While the block is referenced the buffer is retired instead of freed.
  void FreeBuffer(TnxBlockObject* object);
  // Frees the retired buffers of blocks that are no longer referenced (all of them with
  // `block`: that block's, whatever its count).
  // Runs on every block request: mostly there is nothing retired, and the check stays inline.
  void SweepRetired() {
    if (!retiredBlocks_.empty()) SweepRetiredBlocks();
  }
  void SweepRetiredBlocks();
  void FreeRetired(TnxReadOnlyBlock* block);
  void EnsureInMemory(TnxBlockObject* object);
  // Moves the image of `from` into `to` (buffer or parked pieces); `to` must be empty.
  void MoveImage(TnxBlockObject* from, TnxBlockObject* to);
  bool Park(TnxBlockObject* object);
  // The storage a parked image lies in.
  TnxBaseTempStorage& StorageOf(const TnxBlockObject* object) const {
    return object->parkedInSpill_ ? *spill_ : *temp_;
  }
  // Whether the spill storage can take `pieces` more (making it when needed and allowed).
  bool SpillHasRoom(uint32_t pieces) const;
  Tnx1xTempStorage* Spill();
  // During a commit: keeps the buffers held within the limit (unbounded trim) once they
  // exceed it.
  void KeepWithinLimit();
  // Parks the private copy in place (see TnxBlockObject::ParkedInPlace) when it is the only
  // copy of a new block of a file on disk. False when it is not such a copy or writing failed.
  bool ParkInPlace(TnxBlockObject* object);
  // Whether the object is such a copy, in memory.
  static bool CanParkInPlace(const TnxBlockObject* object);
  // Parks such copies (none referenced) in place, each run of consecutive block numbers of a
  // file with one gathered write (block by block when the file has a cipher); a copy whose
  // run could not be written is parked on its own (Park). Returns how many were parked.
  static constexpr size_t kInPlaceRun = 64;
  size_t ParkRunsInPlace(std::vector<TnxBlockObject*>& objects);
  // TnxBufferManager::WriteNewInPlace.
  void WriteNewInPlace(TnxBaseTransaction& transaction, std::span<TnxBlockRef> blocks,
                       uint32_t offset, uint32_t length, std::span<const uint8_t* const> sources);
  // At the end of `transaction`: after a commit the files of the commit forget their length
  // before; after a rollback every file whose header block no other transaction changes is
  // cut back to it (what lies beyond is no committed block's).
  // `committedEnds` (commit only, one per file): one past the highest block number the commit
  // holds; nullptr leaves the files as long as they are.
  void EndInPlace(const TnxBaseTransaction& transaction, const std::vector<TnxBaseFile*>& files,
                  bool rollback, const std::vector<uint64_t>* committedEnds = nullptr);
  void UnparkAll();
  // Shedding in place: a large transaction allocates far more blocks than the memory limit
  // holds, and once the copy of such a block lies in place, its cache entry and copy object
  // (some 300 bytes) are all that is left of it in memory. ParkInPlace and CommitNested count
  // the copies that came to lie in place; once they are many against the changed lists,
  // MaybeShedInPlace sheds them (one pass over each changed list, so the cost per block stays
  // constant). Called only where no caller holds a block pointer without a reference: at the
  // end of GetBlock, NewBlock and a nested commit, never inside a trim or a commit.
  static constexpr size_t kShedBatch = 256;
  size_t inPlaceSinceShed_ = 0;
  // Runs at the end of every block request: the check stays inline.
  void MaybeShedInPlace() {
    if (inPlaceSinceShed_ >= kShedBatch) ShedInPlaceWhenMany();
  }
  void ShedInPlaceWhenMany();
  // Sheds every block of the transaction's changed list that can go (CanShed) and compacts
  // the list, keeping the levels' marks on the same blocks.
  void ShedInPlace(TnxBaseTransaction& transaction);
  bool CanShed(const TnxBaseTransaction& transaction, const TnxReadOnlyBlock* block) const;
  // Gives the shed block `block` (just created for a lookup) back its state: new, owned by the
  // set's owner, its level-0 copy parked in place, listed ahead of every nested level's blocks.
  void Unshed(TnxFileBlocks& fileBlocks, TnxReadOnlyBlock* block);
  // The sets owned by `transaction` are forgotten (the transaction ends).
  void ForgetShed(const TnxBaseTransaction& transaction);
  void Touch(TnxBlockObject* object);
  void LruRemove(TnxBlockObject* object);
  void LruPushFront(TnxBlockObject* object);
  // Links `object` into list `listNumber` between `after` and `before` (nullptr: the head or
  // the tail), which are neighbours in that list.
  void LruLinkBetween(size_t listNumber, TnxBlockObject* after, TnxBlockObject* before,
                      TnxBlockObject* object);
  // The list `object` belongs to by its kind, its file and (committed image) dirty flag.
  static size_t LruListOf(const TnxBlockObject* object);
  // Puts `object` (in memory, not in a list) into `list` at the place its stamp gives it,
  // searching from the head.
  void LruInsertByStamp(size_t list, TnxBlockObject* object);
  // After MarkDirty: moves the block into the dirty list.
  void LruMarkedDirty(TnxReadOnlyBlock* block);
  // After a flush of `written` (the file's dirty list before it): the blocks no longer dirty
  // go back to list kLruDirect in stamp order.
  void LruWritten(const std::vector<TnxReadOnlyBlock*>& written);
  // Extend (when `end` is not given) and Flush of one file, keeping the LRU lists in step
  // whether or not the writing succeeds. With `holdHeader`, blocks 0, 1 and 2 stay dirty (a
  // commit writing ahead of its final flush).
  void FlushBlocks(TnxBaseFile& file, bool hard, std::optional<uint64_t> end,
                   bool holdHeader = false);
  // Every object holding a buffer, most recently used first (the lists merged by stamp).
  std::vector<const TnxBlockObject*> LruOrder() const;
  uint32_t SizeOf(const TnxBlockObject* object) const;
  uint64_t HeldMB() const { return bytesHeld_ / (1024 * 1024); }

  // ---- trimming ----
  void Trim(bool unbounded);
  // Trim(false), as every block request ends: inline while the buffers held are within the
  // limit (the retired buffers swept first, as Trim does).
  void AutoTrim() {
    SweepRetired();
    if (HeldMB() > limitMB_) Trim(false);
  }
  bool GiveUp(TnxBlockObject* object);

  // ---- transactions (storage/buffer/) ----
  void BeginTransaction(TnxBaseTransaction& transaction);
  void BeginLevel(TnxBaseTransaction& transaction);
  void MakeModifiable(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block);
  void RollbackLevel(TnxBaseTransaction& transaction);
  void CheckWritable(const TnxBaseTransaction* transaction) const;
  // `unfilled` (a new block's first copy only): the copy's buffer is left as it is, for the
  // caller to fill.
  void PushCopy(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block, bool zeroFilled,
                bool unfilled = false);
  void DropTopCopy(TnxReadOnlyBlock* block);
  void Detach(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block);
  void CommitBlock(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block);
  // Level > 0: merges the innermost level into its enclosing one.
  void CommitNested(TnxBaseTransaction& transaction);
  // Level 0, up to the flush: journal, committed images replaced, block 0 of each file
  // stamped, files extended. Returns the files of the commit.
  std::vector<TnxCommitFile> CommitWrite(TnxBaseTransaction& transaction);
  // Level 0 after the server's commit work: flush, journal destroyed, transaction ended,
  // unbounded trim.
  void CommitFlush(TnxBaseTransaction& transaction, const std::vector<TnxCommitFile>& files);
  // Writing the table files failed after the committed images were replaced: the journal is
  // kept for recovery and the transaction ends (its changes stay committed in the cache).
  void CommitAbandon(TnxBaseTransaction& transaction, const std::vector<TnxBaseFile*>& files);
  void MaybeForget(TnxReadOnlyBlock* block);
  bool HasSnapShotOf(const TnxBaseTransaction* transaction, const TnxReadOnlyBlock* block) const;
  void EndTransaction(TnxBaseTransaction& transaction);
  void FreeSnapShotLinks(TnxBaseTransaction& transaction);
  void ForgetBlockInTransactions(TnxReadOnlyBlock* block);
  void RestoreBlockCounts(TnxBaseTransaction* transaction, const std::vector<TnxBaseFile*>& files);

  void CheckInvariants() const;
};

}  // namespace tessera
