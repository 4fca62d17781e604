// The block cache of one server engine: every storage engine sees a table file as an array of
// blocks obtained here. The buffer manager keeps blocks in memory, hands each caller the image
// of a block that its transaction should see, keeps the blocks a transaction changes apart from
// the committed ones until commit, writes committed blocks back to their file, and evicts
// blocks when the memory limit is exceeded (parking images in temporary storage where that is
// the only way to free them).
//
// Changing a block: take it with GetBlock(..., forWriting = true) (or NewBlock for a block
// beyond the file's end) in the transaction; the image returned is the transaction's private
// copy at its current level, already stamped with the transaction number at offset 8. Write
// into it while holding the handle. The change becomes the committed image at CommitLevel of
// level 0 and is dropped by RollbackLevel.
//
// Thread-safety: every operation takes the manager's lock for its whole duration; releasing a
// block handle needs no lock (the reference count is atomic). Files are used only under this
// lock or by the one thread that owns a commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/exception.h"
#include "infra/tick_count.h"
#include "storage/buffer/journal_engine.h"
#include "storage/buffer/transaction.h"

namespace tessera {

class TnxBaseFile;
class TnxReadOnlyBlock;
class TnxBlockObject;
class TnxModifiedBlock;
class TnxBaseTempStorage;
class TnxBlockBufferPool;
class TnxBufferCore;

// Errors raised by the buffer manager, the temporary storage and the transaction bookkeeping.
class EnxBufferManagerException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// What a new block's private copy holds when NewBlock returns it.
enum class TnxNewImage {
  Zeroed,      // zero-filled
  HeaderOnly,  // the block header and the bytes past the usable size zero, the rest unset
};

// Hands out the next transaction number (the server engine's transaction manager).
using TnxTransactionNumberSource = std::function<uint64_t()>;
// Reads and checks the file header of a file the first time the buffer manager sees it:
// fills in the file object's block-size code and the other header fields (the file format).
using TnxHeaderReader = std::function<void(TnxBaseFile& file)>;

// The release handle of one block image. Holding it keeps the image where it is (in memory,
// at this address), also across a commit or rollback that replaces it (the handle then shows
// the image as it was); destroying it (or Release) gives the block back. Move-only.
// Thread-safety: one handle is used by one thread; releasing needs no lock.
class TnxBlockRef {
 public:
  TnxBlockRef() = default;
  // Handles are moved on every block request: the moves and the release of an empty handle
  // stay inline.
  TnxBlockRef(TnxBlockRef&& other) noexcept
      : block_(other.block_), image_(other.image_), forWriting_(other.forWriting_) {
    other.block_ = nullptr;
    other.image_ = nullptr;
  }
  TnxBlockRef& operator=(TnxBlockRef&& other) noexcept {
    if (this != &other) {
      Release();
      block_ = other.block_;
      image_ = other.image_;
      forWriting_ = other.forWriting_;
      other.block_ = nullptr;
      other.image_ = nullptr;
    }
    return *this;
  }
  TnxBlockRef(const TnxBlockRef&) = delete;
  TnxBlockRef& operator=(const TnxBlockRef&) = delete;
  ~TnxBlockRef() { Release(); }

  // The image (block size bytes). Writable only when it was taken for writing (or by
  // NewBlock); a read-only image must not be changed. Requires: the handle holds a block.
  uint8_t* Data() const { return image_; }
  uint32_t BlockNumber() const;
  // Block size in bytes (4096 << code).
  uint32_t Size() const;
  TnxBaseFile& File() const;
  bool ForWriting() const { return forWriting_; }
  explicit operator bool() const { return block_ != nullptr; }

  // Gives the block back (decreases its reference count). Idempotent.
  void Release() noexcept {
    if (block_ != nullptr) ReleaseHeld();
  }

 private:
  friend class TnxBufferCore;
  TnxBlockRef(TnxReadOnlyBlock* block, uint8_t* image, bool forWriting) noexcept
      : block_(block), image_(image), forWriting_(forWriting) {}
  // Release of a handle that holds a block.
  void ReleaseHeld() noexcept;

  TnxReadOnlyBlock* block_ = nullptr;
  uint8_t* image_ = nullptr;
  bool forWriting_ = false;
};

class TnxBufferManager {
 public:
  // Default memory limit in megabytes.
  static constexpr uint32_t kDefaultMemoryLimitMB = 10;
  // A trim that could free nothing suppresses automatic trims for this long.
  static constexpr uint64_t kTrimRetryDelayMs = 1000;
  // An automatic trim that has freed something stops after running this long.
  static constexpr uint64_t kTrimMaxDurationMs = 150;

  // `clock` times the trims; it must outlive the manager. Default (nullptr): infra's current
  // clock (nxCurrentClock()).
  explicit TnxBufferManager(TnxClock* clock = nullptr);
  TnxBufferManager(const TnxBufferManager&) = delete;
  TnxBufferManager& operator=(const TnxBufferManager&) = delete;
  // Requires: no handle outstanding. Frees every cached block (dirty blocks are discarded:
  // release files first to have them written; the files themselves are not touched). Live
  // transactions are detached: they become idle and lose their changes.
  ~TnxBufferManager();

  // ---- Blocks -------------------------------------------------------------------------------

  // Finds the block or loads it from the file and returns the image `transaction` sees: with
  // forWriting, the transaction's private copy at its current level (made on first use, stamped
  // with the transaction number); for a snapshot transaction, the snapshot copy kept for it,
  // if any; otherwise the committed image. `transaction` may be nullptr for a read outside any
  // transaction (committed image). Ends with an automatic trim.
  // Requires: the file is open and its block size known (GetHeaderBlock has been called once);
  // forWriting needs an active, non-snapshot transaction.
  // Errors: the file layer's read errors (the cache is left as it was); 10756 "Operation not
  // applicable." for writing in a snapshot transaction or without one; 10257 "No user
  // transaction is currently in progress." for writing in an idle one; 15502 "Object is
  // currently in use" when another transaction changes the block.
  TnxBlockRef GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction, bool forWriting,
                       uint32_t blockNumber);

  // GetBlock for a block the caller may go on to change: taken for writing (ForWriting() true)
  // when `transaction` already holds its private copy of the block at its current level, so
  // that taking it changes nothing; otherwise taken for reading, as GetBlock with forWriting
  // false (the caller then takes it for writing when it decides to change it). Spares a second
  // request for a block a transaction changes again and again.
  // Requires, errors: those of GetBlock for reading.
  TnxBlockRef GetBlockIfChanging(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                 uint32_t blockNumber);

  // Creates the block `blockNumber` beyond the file's end in `transaction`: marked new, never
  // read from the file, with a private copy (stamped) at the current level. With
  // TnxNewImage::Zeroed the copy is zero-filled; with TnxNewImage::HeaderOnly only the block
  // header (the first kBlockHeaderSize bytes) and the bytes from the file's usable block size
  // on are zero, and the caller writes every byte between before the handle goes (for a block
  // that is filled at once, a fill that would only be overwritten).
  // Making block 0 this way (a file being created) counts as the file's header being seen.
  // Requires: an active, non-snapshot transaction; the number is not cached.
  // Errors: 10756 as above; 9986 "Invalid parameter." when the block is already cached.
  TnxBlockRef NewBlock(TnxBaseFile& file, TnxBaseTransaction& transaction, uint32_t blockNumber,
                       TnxNewImage image = TnxNewImage::Zeroed);

  // Writes new blocks straight to their places in the file, each image taken from the block's
  // own bytes but for the `length` bytes from `offset`, which come from `sources[i]` (a filled
  // block whose bulk lies in the caller's memory needs no copy through the image). A block so
  // written gives up its handle and its buffer: its private copy lies in place, as a trim parks
  // the only copy of a new block, and is read back from the file when it is needed again.
  // Consecutive numbers go in one gathered write. Blocks go so only once a trim has parked
  // blocks of the transaction in place in that file (until then the transaction writes nothing
  // into the file before its commit). Left as they were, the handle still held, are the blocks
  // that cannot go so (that, not a new block's only copy held by this one handle, a temporary
  // or enciphered file) and those of a write that failed: the caller fills those.
  // Requires: `sources.size() == blocks.size()`, every handle from NewBlock (or GetBlock for
  // writing) in `transaction` on one file, offset + length within the block.
  void WriteNewInPlace(TnxBaseTransaction& transaction, std::span<TnxBlockRef> blocks,
                       uint32_t offset, uint32_t length, std::span<const uint8_t* const> sources);

  // GetBlock for block 0. The first time the file is seen, its header is read and checked
  // through the header reader (SetHeaderReader) before block 0 is loaded.
  TnxBlockRef GetHeaderBlock(TnxBaseFile& file, TnxBaseTransaction* transaction, bool forWriting);

  // Upgrades a handle taken for reading to the transaction's private copy (as GetBlock with
  // forWriting). The old handle stays valid for reading.
  TnxBlockRef MakeModifiable(TnxBaseTransaction& transaction, const TnxBlockRef& block);

  // Frees all cached blocks of the file and its block index (when its table is closed). Dirty
  // blocks are written first (Extend, Flush), so committed changes are never lost.
  // Requires: no handle on a block of the file is outstanding; transactions lose their private
  // copies of the file's blocks.
  // Errors: the file layer's write errors (nothing is released then).
  void ReleaseFile(TnxBaseFile& file);

  // Writes the committed, not yet written blocks of one file: Extend then Flush. `hard`
  // forces the data to the disk on the open handle (fdatasync; the handle stays open).
  void FlushFile(TnxBaseFile& file, bool hard);

  // ---- Memory and temporary storage ---------------------------------------------------------

  // Default: 10.
  void SetMemoryLimit(uint32_t megabytes);
  uint32_t MemoryLimit() const;

  // The folder the temporary storage file is created in. Default: the platform's temporary
  // folder.
  void SetTempStorageFolder(std::string folder);
  // Replaces the temporary storage: a Tnx1xTempStorage of `megabytes` when positive, else the
  // null storage (the default). Images parked in the old storage are brought back into memory
  // first. If creating the storage fails, the null storage is put in place and the error is
  // passed on.
  void SetTempStorage(uint32_t megabytes);

  // Two lines: ("Block Cache", "<kilobytes of block buffers held> kbyte") and
  // ("Temporary Storage", "<kilobytes in temporary storage> kbyte").
  std::vector<std::pair<std::string, std::string>> Statistics() const;

  // Bytes of block buffers currently held.
  uint64_t BytesHeld() const;
  // Bytes of images parked in temporary storage (the spill storage included).
  uint64_t TempStorageBytes() const;

  // Private copies of transactions go to a spill storage of the manager's own (a growing,
  // hidden scratch file in the temporary storage folder, made on first need) when the memory
  // limit is exceeded and the temporary storage has no room for them, so that a transaction
  // larger than the limit keeps only the limit in memory. Committed images and snapshot copies
  // are never parked there. Turning it off leaves what is parked there in place.
  // Default: on.
  void SetSpillPrivateCopies(bool enabled);

  // ---- Transactions -------------------------------------------------------------------------

  // Default: numbers 1, 2, 3, ... counted by this manager.
  void SetTransactionNumberSource(TnxTransactionNumberSource source);
  // Default: none (fail-safe transactions get no journal engine).
  void SetJournalEngineFactory(TnxJournalEngineFactory factory);
  // Default: none (the header is not checked; the file's block-size code must be set).
  void SetHeaderReader(TnxHeaderReader reader);

  // Starts `transaction`: takes the next number, registers it, pushes level 0; a snapshot
  // transaction joins the snapshot list; a fail-safe one gets a journal engine object (its file
  // is not created yet). Requires: the transaction is idle.
  // Errors: 10256 "A user transaction is already in progress." when it is active.
  void BeginTransaction(TnxBaseTransaction& transaction);
  // Creates and starts a TnxBaseTransaction. Errors: 9986 when both kinds are asked for.
  std::unique_ptr<TnxBaseTransaction> BeginTransaction(bool failSafe, bool snapshot);

  // Pushes a nested level (number = enclosing + 1). Requires: active.
  void BeginLevel(TnxBaseTransaction& transaction);

  // Commits the innermost level into its enclosing level; at level 0 commits the transaction:
  // journal (fail-safe), committed images replaced (snapshot copies kept for live snapshot
  // transactions), block 0 of each file stamped, files extended, BeforeFlush, files flushed
  // (hard when fail-safe), journal destroyed, unbounded trim.
  // Errors: 15443 or 10255 from the level error states (nothing changes; roll back); 10257
  // "No user transaction is currently in progress." when idle; the journal's and file layer's
  // errors.
  void CommitLevel(TnxBaseTransaction& transaction);

  // Drops the innermost level's changes; at level 0 ends the transaction (new blocks leave the
  // cache, the journal engine object is destroyed, snapshot links freed, unbounded trim).
  // Errors: 10257 when idle.
  void RollbackLevel(TnxBaseTransaction& transaction);

  // The transaction's commit state: 0, 15443 or 10255.
  int32_t CommitState(const TnxBaseTransaction& transaction) const;

  // ---- Test-only views ----------------------------------------------------------------------

  // (file, block number) of the committed images in the least-recently-used list, most recently
  // used first (private and snapshot copies are skipped).
  std::vector<std::pair<const TnxBaseFile*, uint32_t>> testOnlyLruOrder() const;
  // Every object holding a buffer in least-recently-used order, most recent first, as "C<n>"
  // (committed image of block n), "P<n>" (private copy) or "S<n>" (snapshot copy).
  std::vector<std::string> testOnlyLruObjects() const;
  // Whether the block is cached (a new block shed in place by its transaction is not), and
  // whether its committed image is in memory.
  bool testOnlyIsCached(const TnxBaseFile& file, uint32_t blockNumber) const;
  bool testOnlyIsInMemory(const TnxBaseFile& file, uint32_t blockNumber) const;
  // Reference count of a cached block (0 when not cached).
  int32_t testOnlyRefCount(const TnxBaseFile& file, uint32_t blockNumber) const;
  // Number of nodes of the file's four-level block index.
  size_t testOnlyIndexNodes(const TnxBaseFile& file) const;
  // Runs an automatic trim now.
  void testOnlyTrim();

 private:
  std::unique_ptr<TnxBufferCore> core_;
};

}  // namespace tessera
