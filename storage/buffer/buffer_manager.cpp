/*
 * Keeps blocks of files in memory and hands out counted references to them, reading a block from
 * its file on a miss and giving buffers up again once the bytes held pass the limit. The manager's
 * methods take lock_ and pass the work to the core, whose methods here take no lock themselves. A
 * request finds or makes the cache entry, picks the image its transaction may see, brings that
 * image into memory, counts a reference and then trims. The reference has to be counted before the
 * trim, because the count is what keeps the trim away from the block. An image leaves memory by
 * being dropped, when its file can supply it again, or by being parked in the table file, the
 * temporary storage or the spill storage.
 */
#include "storage/buffer/buffer_manager.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "infra/error_codes.h"
#include "infra/memory_manager.h"
#include "storage/buffer/buffer_core.h"
#include "storage/buffer/file_blocks.h"
#include "storage/file/base_file.h"
#include "storage/file/block_header.h"

namespace tessera {

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;

// Rounds down to whole kilobytes: 1535 bytes gives "1 kbyte" and 1023 bytes gives "0 kbyte".
std::string Kilobytes(uint64_t bytes) { return std::to_string(bytes / 1024) + " kbyte"; }

// Bytes parked in the temporary storage and the spill storage.
uint64_t TempStorageBytesLocked(const TnxBufferCore& core) {
  // temp_ can be asked without a check because the constructor puts a null storage there; spill_
  // stays empty until the first private copy needs it.
  uint64_t blocks = core.temp_->BlocksInUse();
  if (core.spill_) blocks += core.spill_->BlocksInUse();
  return blocks * kTempBlockSize;
}

}  // namespace

// ---- TnxBlockRef ------------------------------------------------------------------------------

uint32_t TnxBlockRef::BlockNumber() const { return block_->BlockNumber(); }
uint32_t TnxBlockRef::Size() const { return block_->BlockSize(); }
TnxBaseFile& TnxBlockRef::File() const { return block_->File(); }

// Takes no lock: it lowers an atomic count and frees no memory. A buffer that was retired while
// this reference existed goes back later, when a request or trim under lock_ sweeps the retired
// buffers.
void TnxBlockRef::ReleaseHeld() noexcept {
  // The release half of the ordering puts the holder's last accesses to the image before the
  // decrement, so they cannot drift past the point where the buffer may be reused. The old value
  // is read by the assert alone, hence maybe_unused for builds without asserts.
  [[maybe_unused]] int32_t before = block_->refCount_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0);
  block_ = nullptr;
  image_ = nullptr;
}

// ---- TnxBufferCore: files and blocks ----------------------------------------------------------

TnxBufferCore::TnxBufferCore(TnxClock* clock)
    : clock_(clock != nullptr ? clock : &nxCurrentClock()),
      temp_(std::make_unique<TnxNullTempStorage>()) {}

// Transactions are cut loose first because their lists point at blocks that the loop below
// deletes. The temporary and spill storages are members and outlive this body, so FreeImage can
// still drop parked pieces in them.
TnxBufferCore::~TnxBufferCore() {
  // Live transactions become idle; their copies go with the blocks below.
  for (TnxBaseTransaction* transaction : transactions_) {
    transaction->journal_.reset();
    transaction->levels_.clear();
    transaction->changed_.clear();
    transaction->snapShotLinks_.clear();
    transaction->manager_ = nullptr;
  }
  transactions_.clear();
  snapShots_.clear();
  // Files are not touched here: they may already be gone. Every block object is freed.
  for (auto& [file, fileBlocks] : files_) {
    TnxReadOnlyBlock* block = fileBlocks->first;
    while (block != nullptr) {
      // Read before the delete below, which takes the link with it.
      TnxReadOnlyBlock* next = block->fileNext_;
      while (block->top_) DropTopCopy(block);
      for (auto& snapShot : block->snapShots_) FreeImage(snapShot.get());
      block->snapShots_.clear();
      FreeImage(block);
      // Comes after the images: if a reference is still counted, FreeBuffer has just moved their
      // buffers to the retired list, and this frees them whatever the count.
      FreeRetired(block);
      delete block;
      block = next;
    }
  }
  files_.clear();
  lastFile_ = nullptr;
  lastFileBlocks_ = nullptr;
  // Last of all, since freeing the images above hands buffers to these spare lists. The index in
  // spare_ is the block-size code the pool expects back.
  for (uint32_t code = 0; code < spare_.size(); ++code) {
    for (uint8_t* buffer : spare_[code]) nxFreeBlock(buffer, static_cast<int>(code));
  }
}

// The map holds the entries through unique_ptr, so a rehash moves the pointers but not the
// entries. The blocks' fileBlocks_ and the remembered lastFileBlocks_ rely on that.
TnxFileBlocks& TnxBufferCore::FileBlocksFor(TnxBaseFile& file) {
  if (TnxFileBlocks* found = FindFileBlocks(file)) return *found;
  auto inserted = files_.emplace(&file, std::make_unique<TnxFileBlocks>(&file));
  lastFile_ = &file;
  lastFileBlocks_ = inserted.first->second.get();
  return *lastFileBlocks_;
}

// Changes the remembered file although it is const, so it needs lock_ like the changing methods. A
// miss leaves the remembered pair as it was, and that pair is still valid.
TnxFileBlocks* TnxBufferCore::FindFileBlocks(const TnxBaseFile& file) const {
  if (lastFile_ == &file) return lastFileBlocks_;
  auto found = files_.find(&file);
  if (found == files_.end()) return nullptr;
  lastFile_ = &file;
  lastFileBlocks_ = found->second.get();
  return lastFileBlocks_;
}

// The remembered pair is cleared along with the map entry. Otherwise a later file object placed at
// the same address would match lastFile_ and be given a freed entry.
void TnxBufferCore::ForgetFile(const TnxBaseFile& file) {
  if (lastFile_ == &file) {
    lastFile_ = nullptr;
    lastFileBlocks_ = nullptr;
  }
  files_.erase(&file);
}

// nullptr means that no entry exists, which includes a block shed in place: its number is in the
// file's shed set but not in the index. Callers that must tell the two apart ask the set.
TnxReadOnlyBlock* TnxBufferCore::FindBlock(const TnxBaseFile& file, uint32_t number) const {
  // The file of the last request, without a call (every block request comes here).
  TnxFileBlocks* fileBlocks = lastFile_ == &file ? lastFileBlocks_ : FindFileBlocks(file);
  return fileBlocks == nullptr ? nullptr : fileBlocks->index.Find(number);
}

// Makes an entry without an image; the image comes later from EnsureCommitted or PushCopy. The
// number must not be in the index yet. Index, list and count change together, as CheckInvariants
// compares them.
TnxReadOnlyBlock* TnxBufferCore::CreateBlock(TnxFileBlocks& fileBlocks, uint32_t number) {
  auto* block = new TnxReadOnlyBlock(&fileBlocks, fileBlocks.file, number,
                                     FileBlockSizeCode(*fileBlocks.file));
  fileBlocks.index.Insert(number, block);
  block->fileNext_ = fileBlocks.first;
  if (fileBlocks.first != nullptr) fileBlocks.first->filePrev_ = block;
  fileBlocks.first = block;
  ++fileBlocks.count;
  return block;
}

void TnxBufferCore::RemoveBlock(TnxReadOnlyBlock* block) {
  // Checked in debug builds alone, so callers test these conditions first. With a count of 0,
  // FreeImage below hands the buffer back instead of retiring it on a block that is about to go.
  assert(!block->top_ && block->snapShots_.empty() && block->RefCount() == 0 && !block->dirty_);
  TnxFileBlocks* fileBlocks = block->fileBlocks_;
  FreeImage(block);
  FreeRetired(block);
  fileBlocks->index.Remove(block->number_);
  if (block->filePrev_ != nullptr) {
    block->filePrev_->fileNext_ = block->fileNext_;
  } else {
    fileBlocks->first = block->fileNext_;
  }
  if (block->fileNext_ != nullptr) block->fileNext_->filePrev_ = block->filePrev_;
  --fileBlocks->count;
  delete block;
}

// Works through the sources in order: the image in memory, its parked form, zeros, and last the
// file. It may throw while loading, and then the block is left without an image, as before the
// call.
void TnxBufferCore::EnsureCommitted(TnxReadOnlyBlock* block) {
  if (block->InMemory()) return;
  // EnsureInMemory comes back here only for an object that is neither in memory nor parked, so the
  // two cannot call each other in a circle.
  if (block->IsParked()) {
    EnsureInMemory(block);
    return;
  }
  AllocateImage(block);
  // Neither kind has anything to read: a new block is not written yet, and a temporary file's
  // images live in memory or parked. The clearing is needed because a spare buffer still holds its
  // last user's bytes.
  if (block->new_ || IsTemporaryFile(*block->file_)) {
    std::memset(block->data_, 0, block->BlockSize());
    return;
  }
  try {
    LoadBlock(*block->file_, block->number_, block->data_);
  } catch (...) {
    // With the buffer left in place the block would count as in memory, and the next request would
    // be handed its unloaded contents.
    FreeBuffer(block);
    throw;
  }
}

// The transaction that owns the block sees its topmost private copy, a snapshot transaction sees
// the copy linked to it, and everyone else sees the committed image. The object returned is in
// memory, but until MakeRef counts a reference a trim may take its buffer away again.
TnxBlockObject* TnxBufferCore::PickImage(TnxBaseTransaction* transaction, TnxReadOnlyBlock* block) {
  TnxBlockObject* image = block;
  if (transaction != nullptr && block->owner_ == transaction) {
    image = block->top_.get();
  } else if (transaction != nullptr && transaction->IsSnapshot()) {
    // Without a linked copy the snapshot transaction falls back to the committed image.
    for (const auto& snapShot : block->snapShots_) {
      for (TnxBaseTransaction* linked : snapShot->links_) {
        if (linked == transaction) image = snapShot.get();
      }
    }
  }
  if (image == block) {
    EnsureCommitted(block);
  } else {
    EnsureInMemory(image);
  }
  Touch(image);
  return image;
}

// The count belongs to the block and not to the image, so one reference holds back the giving up
// of the committed image, the private copies and the snapshot copies alike. The handle keeps the
// buffer's address as it is now, so the image must be in memory.
TnxBlockRef TnxBufferCore::MakeRef(TnxReadOnlyBlock* block, TnxBlockObject* image,
                                   bool forWriting) {
  block->refCount_.fetch_add(1, std::memory_order_acq_rel);
  return TnxBlockRef(block, image->data_, forWriting);
}

TnxBlockRef TnxBufferCore::GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                    bool forWriting, uint32_t number) {
  SweepRetired();
  if (forWriting) CheckWritable(transaction);
  // The file of the last request, without a call (every block request comes here).
  TnxFileBlocks& fileBlocks = lastFile_ == &file ? *lastFileBlocks_ : FileBlocksFor(file);
  TnxReadOnlyBlock* block = fileBlocks.index.Find(number);
  // Marks an entry made by this call with nothing behind it. An entry brought back by Unshed is
  // left out: it carries a transaction's private copy and has to survive a failure below.
  bool created = false;
  if (block == nullptr) {
    block = CreateBlock(fileBlocks, number);
    if (fileBlocks.shed.Contains(number)) {
      Unshed(fileBlocks, block);
    } else {
      created = true;
    }
  }
  try {
    // Comes before PickImage, so that a writer is shown its own copy and not the committed image.
    if (forWriting) MakeModifiable(*transaction, block);
    TnxBlockObject* image = PickImage(transaction, block);
    TnxBlockRef ref = MakeRef(block, image, forWriting);
    // Both of these may drop unreferenced blocks or delete their entries. They run once `ref`
    // holds the count, which keeps this block and its image where they are.
    AutoTrim();
    MaybeShedInPlace();
    return ref;
  } catch (...) {
    // A failure while loading a newly cached entry removes that entry again.
    if (created && block->RefCount() == 0 && !block->top_ && block->snapShots_.empty() &&
        !block->dirty_) {
      RemoveBlock(block);
    }
    throw;
  }
}

// Either refuses before anything has changed or drops the whole file from the cache. A failing
// flush also leaves the blocks cached, because the freeing starts after it.
void TnxBufferCore::ReleaseFile(TnxBaseFile& file) {
  TnxFileBlocks* fileBlocks = FindFileBlocks(file);
  if (fileBlocks == nullptr) return;
  // A pass of its own over the whole list, so that a reference found on the last block does not
  // leave the earlier ones already freed.
  for (TnxReadOnlyBlock* block = fileBlocks->first; block != nullptr; block = block->fileNext_) {
    if (block->RefCount() > 0) {
      throw EnxBufferManagerException(nxe_ObjectInUse);
    }
  }
  // Committed changes not written yet are written now rather than lost.
  bool anyDirty = false;
  for (TnxReadOnlyBlock* block = fileBlocks->first; block != nullptr; block = block->fileNext_) {
    anyDirty = anyDirty || block->dirty_;
  }
  if (anyDirty) FlushBlocks(file, false, std::nullopt);
  TnxReadOnlyBlock* block = fileBlocks->first;
  while (block != nullptr) {
    TnxReadOnlyBlock* next = block->fileNext_;
    // Transactions can hold pointers to this block in their lists; they have to be gone before the
    // delete.
    ForgetBlockInTransactions(block);
    FreeImage(block);
    FreeRetired(block);
    delete block;
    block = next;
  }
  // Until this line the index and the file's list still name deleted blocks, so nothing may look a
  // block up in between. Dropping both at once spares the unlinking that RemoveBlock does per
  // block.
  ForgetFile(file);
}

// ---- images and memory ------------------------------------------------------------------------

uint32_t TnxBufferCore::SizeOf(const TnxBlockObject* object) const {
  return object->block_->BlockSize();
}

// The buffer's contents are whatever its last user left, so the caller must fill it. Size codes
// run from 0 to 4, for blocks of 4096 to 65536 bytes.
uint8_t* TnxBufferCore::TakeBuffer(uint32_t blockSizeCode) {
  std::vector<uint8_t*>& spare = spare_[blockSizeCode];
  if (!spare.empty()) {
    uint8_t* buffer = spare.back();
    spare.pop_back();
    return buffer;
  }
  return static_cast<uint8_t*>(nxGetBlock(static_cast<int>(blockSizeCode)));
}

// Leaves bytesHeld_ alone; the callers lower it. By SpareLimit up to 128 buffers of 4096 bytes
// (512 KB / 4 KB) are kept, but 8 of 65536 bytes; beyond that the buffer goes back to the pool.
void TnxBufferCore::GiveBuffer(uint8_t* buffer, uint32_t blockSizeCode) {
  std::vector<uint8_t*>& spare = spare_[blockSizeCode];
  if (spare.size() < SpareLimit(blockSizeCode)) {
    spare.push_back(buffer);
    return;
  }
  nxFreeBlock(buffer, static_cast<int>(blockSizeCode));
}

// The bytes count as held from here on, before the buffer has useful contents. A caller whose
// loading fails must undo this with FreeBuffer.
void TnxBufferCore::AllocateImage(TnxBlockObject* object) {
  assert(object->data_ == nullptr);
  object->data_ = TakeBuffer(object->block_->BlockSizeCode());
  bytesHeld_ += SizeOf(object);
  LruPushFront(object);
}

// Leaves the parked form alone, which is why Park can call it after storing the image. A block
// enters retiredBlocks_ with its first retired buffer and not with later ones, so it is listed
// there once.
void TnxBufferCore::FreeBuffer(TnxBlockObject* object) {
  if (object->data_ == nullptr) return;
  LruRemove(object);
  TnxReadOnlyBlock* block = object->block_;
  if (block->RefCount() > 0) {
    // A handle may point into this image: keep the memory (still counted) until released.
    if (block->retired_.empty()) retiredBlocks_.push_back(block);
    block->retired_.push_back(object->data_);
  } else {
    GiveBuffer(object->data_, block->BlockSizeCode());
    bytesHeld_ -= SizeOf(object);
  }
  object->data_ = nullptr;
}

// Ignores the reference count, since its callers here are about to delete the block. The block
// also leaves retiredBlocks_, where a later sweep would otherwise follow a dangling pointer.
void TnxBufferCore::FreeRetired(TnxReadOnlyBlock* block) {
  if (block->retired_.empty()) return;
  for (uint8_t* buffer : block->retired_) {
    GiveBuffer(buffer, block->BlockSizeCode());
    bytesHeld_ -= block->BlockSize();
  }
  block->retired_.clear();
  retiredBlocks_.erase(std::remove(retiredBlocks_.begin(), retiredBlocks_.end(), block),
                       retiredBlocks_.end());
}

// Compacts the list in place rather than copying it.
void TnxBufferCore::SweepRetiredBlocks() {
  // `kept` is the next slot for a block that must stay. With A, B and C listed and B alone
  // referenced, B moves to slot 0, `kept` ends at 1 and the list shrinks to B.
  size_t kept = 0;
  for (size_t i = 0; i < retiredBlocks_.size(); ++i) {
    TnxReadOnlyBlock* block = retiredBlocks_[i];
    // The count does not say which image a handle points into, so a block's retired buffers are
    // kept or freed together.
    if (block->RefCount() != 0) {
      retiredBlocks_[kept++] = block;
      continue;
    }
    for (uint8_t* buffer : block->retired_) {
      GiveBuffer(buffer, block->BlockSizeCode());
      bytesHeld_ -= block->BlockSize();
    }
    block->retired_.clear();
  }
  retiredBlocks_.resize(kept);
}

// Drops the image in whatever form it exists, leaving the object empty. For a private or snapshot
// copy that is the end of its contents.
void TnxBufferCore::FreeImage(TnxBlockObject* object) {
  FreeBuffer(object);
  if (object->parkedInPlace_) {
    object->parkedInPlace_ = false;  // the bytes in the file are simply left behind
  } else if (object->pieces_) {
    TnxBaseTempStorage& storage = StorageOf(object);
    for (int32_t piece : *object->pieces_) {
      // Park fills the array with -1 before storing, so the first -1 marks the end of an image
      // that needs fewer pieces than the array holds.
      if (piece == -1) break;
      try {
        storage.DropBlock(static_cast<uint32_t>(piece));
      } catch (const EnxBaseException&) {
        // The piece is not in use: nothing to free.
      }
    }
  }
  object->pieces_.reset();
  object->parkedInSpill_ = false;
}

// Afterwards the image is in memory and its parked form is given up. The parked marks are cleared
// after a successful read, so a failed one leaves the image parked as before and can be tried
// again.
void TnxBufferCore::EnsureInMemory(TnxBlockObject* object) {
  if (object->data_ != nullptr) return;
  if (!object->IsParked()) {
    // A committed image can be fetched from its file again. A private or snapshot copy that is
    // neither in memory nor parked would be lost, so that state must not occur.
    assert(object->kind_ == TnxBlockObject::Kind::Committed);
    EnsureCommitted(static_cast<TnxReadOnlyBlock*>(object));
    return;
  }
  if (object->parkedInPlace_) {
    TnxReadOnlyBlock* block = object->block_;
    AllocateImage(object);
    try {
      LoadBlock(*block->file_, block->number_, object->data_);
    } catch (...) {
      FreeBuffer(object);
      throw;
    }
    // The bytes in the file become stale as soon as the copy is changed, so the next parking
    // writes them anew.
    object->parkedInPlace_ = false;
    return;
  }
  AllocateImage(object);
  const uint32_t pieces = SizeOf(object) / kTempBlockSize;
  TnxBaseTempStorage& storage = StorageOf(object);
  try {
    storage.ReadImage(object->pieces_->data(), pieces, object->data_);
  } catch (...) {
    // The pieces stay parked; nothing is lost.
    FreeBuffer(object);
    throw;
  }
  // The pieces are freed once the whole image has been read. A piece that cannot be dropped is
  // passed over, because the image is already complete in memory.
  for (uint32_t i = 0; i < pieces; ++i) {
    try {
      storage.DropBlock(static_cast<uint32_t>((*object->pieces_)[i]));
    } catch (const EnxBaseException&) {
    }
  }
  object->pieces_.reset();
  object->parkedInSpill_ = false;
}

// The buffer changes owner at the same address, so bytesHeld_ stays as it is and handles pointing
// into it remain valid. Pushing `to` at the head picks its list by its own kind, which may differ
// from the list `from` was in, and makes it the most recently used object.
void TnxBufferCore::MoveImage(TnxBlockObject* from, TnxBlockObject* to) {
  assert(to->IsEmpty());
  if (from->data_ != nullptr) {
    LruRemove(from);
    to->data_ = from->data_;
    from->data_ = nullptr;
    LruPushFront(to);
  }
  to->pieces_ = std::move(from->pieces_);
  to->parkedInSpill_ = from->parkedInSpill_;
  to->parkedInPlace_ = from->parkedInPlace_;
  from->parkedInSpill_ = false;
  from->parkedInPlace_ = false;
}

// The file has one place per block, so the copy must be the only one (nothing below it), and the
// block must be new, as otherwise that place holds the committed image. The kind is tested before
// the cast that depends on it.
bool TnxBufferCore::CanParkInPlace(const TnxBlockObject* object) {
  if (object->kind_ != TnxBlockObject::Kind::Private || object->data_ == nullptr) return false;
  const TnxReadOnlyBlock* block = object->block_;
  return block->new_ && !IsTemporaryFile(*block->file_) &&
         static_cast<const TnxModifiedBlock*>(object)->below_ == nullptr;
}

// Reorders `objects`. With blocks 10, 12, 11 and 20 of one file the order becomes 10, 11, 12, 20:
// the first three go out in one write, and 20, a run of one, goes through Park.
size_t TnxBufferCore::ParkRunsInPlace(std::vector<TnxBlockObject*>& objects) {
  // By file in the order the walk met them, then by number: runs of consecutive numbers.
  std::vector<const TnxBaseFile*> fileOrder;
  for (const TnxBlockObject* object : objects) {
    if (std::find(fileOrder.begin(), fileOrder.end(), object->block_->file_) == fileOrder.end()) {
      fileOrder.push_back(object->block_->file_);
    }
  }
  // File position in the upper 32 bits, block number in the lower: block 5 of the second file gets
  // 4294967296 + 5, so it sorts behind every block of the first file.
  auto key = [&](const TnxBlockObject* object) {
    const auto f = std::find(fileOrder.begin(), fileOrder.end(), object->block_->file_);
    return (uint64_t(f - fileOrder.begin()) << 32) | object->block_->number_;
  };
  std::sort(objects.begin(), objects.end(),
            [&](const TnxBlockObject* a, const TnxBlockObject* b) { return key(a) < key(b); });
  size_t parked = 0;
  std::vector<platform::WritePiece> pieces;
  for (size_t first = 0; first < objects.size();) {
    TnxReadOnlyBlock* block = objects[first]->block_;
    size_t end = first + 1;
    TnxBaseFile& file = *block->file_;
    // `end` stops one past the run: at a gap in the numbers, at another file or at the end of the
    // list.
    while (end < objects.size() && objects[end]->block_->file_ == &file &&
           objects[end]->block_->number_ == objects[end - 1]->block_->number_ + 1) {
      ++end;
    }
    bool written = false;
    if (end - first > 1 && file.EncryptionEngine() == nullptr) {
      TnxFileBlocks& fileBlocks = *block->fileBlocks_;
      const uint32_t size = block->BlockSize();
      pieces.clear();
      for (size_t i = first; i < end; ++i) pieces.push_back({objects[i]->data_, size});
      try {
        // Has to be read before the first write, which may lengthen the file. A length taken
        // afterwards would make a rollback keep the parked blocks.
        if (!fileBlocks.lengthBeforeInPlace.has_value()) {
          fileBlocks.lengthBeforeInPlace = file.Size();
        }
        // The number is widened before the multiplication: block 600000 of 8192 bytes starts at
        // 4915200000, which does not fit in 32 bits.
        file.WriteGatherAt(pieces.data(), pieces.size(),
                           static_cast<int64_t>(block->number_) * size);
        written = true;
      } catch (const EnxBaseException&) {
        // Each block on its own below: in place again, or elsewhere, or kept in memory.
      }
    }
    for (size_t i = first; i < end; ++i) {
      TnxBlockObject* object = objects[i];
      // The buffers are let go after the write has succeeded. When it failed they are all still in
      // memory, and Park tries each block by itself.
      if (written) {
        FreeBuffer(object);
        object->parkedInPlace_ = true;
        ++inPlaceSinceShed_;
        ++parked;
      } else if (Park(object)) {
        ++parked;
      }
    }
    first = end;
  }
  return parked;
}

// On failure the image is still in memory and unmarked, so Park can go on to another storage. A
// length recorded before a failed write may stay, since EndInPlace cuts a file only if it is
// longer than that.
bool TnxBufferCore::ParkInPlace(TnxBlockObject* object) {
  if (!CanParkInPlace(object)) return false;
  TnxReadOnlyBlock* block = object->block_;
  TnxBaseFile& file = *block->file_;
  TnxFileBlocks& fileBlocks = *block->fileBlocks_;
  try {
    if (!fileBlocks.lengthBeforeInPlace.has_value()) fileBlocks.lengthBeforeInPlace = file.Size();
    const uint32_t size = block->BlockSize();
    file.WriteBlockAt(size, object->data_, static_cast<int64_t>(block->number_) * size);
  } catch (const EnxBaseException&) {
    return false;  // parked elsewhere, or kept in memory
  }
  FreeBuffer(object);
  object->parkedInPlace_ = true;
  ++inPlaceSinceShed_;
  return true;
}

// A commit looks at the files it is given, while a rollback goes through every cached file that
// has a recorded length and does not use `files`.
void TnxBufferCore::EndInPlace(const TnxBaseTransaction& transaction,
                               const std::vector<TnxBaseFile*>& files, bool rollback,
                               const std::vector<uint64_t>* committedEnds) {
  if (!rollback) {
    for (size_t i = 0; i < files.size(); ++i) {
      TnxBaseFile* file = files[i];
      TnxFileBlocks* fileBlocks = FindFileBlocks(*file);
      if (fileBlocks == nullptr || !fileBlocks->lengthBeforeInPlace.has_value()) continue;
      // Images of allocations that nested levels rolled back may lie beyond the last block
      // the commit holds: cut them off (Extend grows the file ahead of the writes afterwards).
      const int64_t before = *fileBlocks->lengthBeforeInPlace;
      // Cleared before the file is touched, so that the next transaction records a fresh length
      // even if the cut fails.
      fileBlocks->lengthBeforeInPlace.reset();
      if (committedEnds == nullptr) continue;
      // With 4096-byte blocks, a length before of 40960 and a last committed block 14 (end 15),
      // the file is cut to 61440, dropping an image parked at block 18. If the commit ends at
      // block 3, the length before is larger and wins, so older blocks are not cut off.
      const int64_t length =
          std::max(before, static_cast<int64_t>((*committedEnds)[i] * file->BlockSize()));
      try {
        if (file->Size() > length) file->SetSize(length);
      } catch (const EnxBaseException&) {
        // Only the length stays longer; those blocks are never read.
      }
    }
    return;
  }
  for (auto& [key, fileBlocks] : files_) {
    if (!fileBlocks->lengthBeforeInPlace.has_value()) continue;
    // Another transaction allocating blocks of the file now parks beyond the same length.
    const TnxReadOnlyBlock* header = fileBlocks->index.Find(0);
    // The recorded length is kept for the other transaction, whose parked blocks a cut would
    // destroy. It is used when that transaction ends.
    if (header != nullptr && header->owner_ != nullptr && header->owner_ != &transaction) continue;
    const int64_t length = *fileBlocks->lengthBeforeInPlace;
    fileBlocks->lengthBeforeInPlace.reset();
    try {
      if (fileBlocks->file->Size() > length) fileBlocks->file->SetSize(length);
    } catch (const EnxBaseException&) {
      // The blocks beyond the committed end are never read; only the length stays longer.
    }
  }
}

// Tries the block's own place in the file, then the temporary storage, then for private copies the
// spill storage. On false the image is still in memory, untouched.
bool TnxBufferCore::Park(TnxBlockObject* object) {
  const uint32_t pieces = SizeOf(object) / kTempBlockSize;
  if (object->data_ == nullptr) return false;
  if (ParkInPlace(object)) return true;
  TnxBaseTempStorage* storage = nullptr;
  bool inSpill = false;
  if (temp_->HasRoom(pieces)) {
    storage = temp_.get();
  } else if (object->kind_ == TnxBlockObject::Kind::Private && SpillHasRoom(pieces)) {
    // May return nullptr when the spill file could not be made, although SpillHasRoom just said
    // yes; the check below covers that.
    storage = Spill();
    inSpill = true;
  }
  if (storage == nullptr) return false;
  auto numbers = std::make_unique<TnxBlockObject::Pieces>();
  // Slots beyond `pieces` keep -1, the end mark FreeImage looks for.
  numbers->fill(-1);
  try {
    storage->PutImage(object->data_, pieces, numbers->data());
  } catch (const EnxBaseException&) {
    // Full or failing storage: the image stays in memory, as when there is no room.
    return false;
  }
  // The buffer goes after the storage has taken the whole image, so a failure above loses nothing.
  FreeBuffer(object);
  object->pieces_ = std::move(numbers);
  object->parkedInSpill_ = inSpill;
  return true;
}

// Answers yes before the storage exists, without trying to make it. If making it then fails,
// spillFailed_ turns later answers to no.
bool TnxBufferCore::SpillHasRoom(uint32_t pieces) const {
  if (!spillEnabled_ || spillFailed_) return false;
  return spill_ == nullptr || spill_->HasRoom(pieces);
}

Tnx1xTempStorage* TnxBufferCore::Spill() {
  if (spill_ == nullptr && spillEnabled_ && !spillFailed_) {
    try {
      // Starts small (2 MB on disk) and doubles as it fills.
      spill_ = std::make_unique<Tnx1xTempStorage>(tempFolder_, 0, nullptr, /*growable=*/true);
    } catch (const EnxBaseException&) {
      spillFailed_ = true;  // private copies stay in memory from now on
    }
  }
  return spill_.get();
}

void TnxBufferCore::KeepWithinLimit() {
  if (HeldMB() > limitMB_) Trim(true);
}

// Brings back what lies in the configured temporary storage (the spill storage stays).
void TnxBufferCore::UnparkAll() {
  auto inTemp = [](const TnxBlockObject* o) {
    return o->IsParked() && !o->parkedInSpill_ && !o->parkedInPlace_;
  };
  // Loads committed images, private copies and snapshot copies without trimming, so the bytes held
  // may pass the limit until the next trim. If a load throws, the images not reached yet are still
  // parked in the old storage.
  for (auto& [file, fileBlocks] : files_) {
    for (TnxReadOnlyBlock* block = fileBlocks->first; block != nullptr; block = block->fileNext_) {
      if (inTemp(block)) EnsureInMemory(block);
      for (TnxModifiedBlock* copy = block->top_.get(); copy != nullptr; copy = copy->below_.get()) {
        if (inTemp(copy)) EnsureInMemory(copy);
      }
      for (auto& snapShot : block->snapShots_) {
        if (inTemp(snapShot.get())) EnsureInMemory(snapShot.get());
      }
    }
  }
}

// For 8 KB blocks (size code 1) a snapshot copy belongs to list 1 + 1 = 2 and a private copy to
// list 6 + 1 = 7. A committed image of a temporary file shares the snapshot copies' list, dirty or
// not.
size_t TnxBufferCore::LruListOf(const TnxBlockObject* object) {
  const TnxReadOnlyBlock* block = object->block_;
  if (object->kind_ == TnxBlockObject::Kind::Committed && !IsTemporaryFile(*block->file_)) {
    return block->dirty_ ? kLruDirty : kLruDirect;
  }
  if (object->kind_ == TnxBlockObject::Kind::Private) {
    return kLruPrivateBase + block->BlockSizeCode();
  }
  return kLruParkedBase + block->BlockSizeCode();
}

// The raised clock gives the object the largest stamp of all lists, which is what keeps stamps
// falling from head to tail.
void TnxBufferCore::LruPushFront(TnxBlockObject* object) {
  assert(!object->inLru_);
  object->lruList_ = static_cast<uint8_t>(LruListOf(object));
  TnxLruList& list = lru_[object->lruList_];
  object->lruStamp_ = ++lruClock_;
  LruLinkBetween(object->lruList_, nullptr, list.head, object);
}

// Sets links, list number and mark but not the stamp. The caller must have chosen neighbours whose
// stamps fit, as nothing is checked here.
void TnxBufferCore::LruLinkBetween(size_t listNumber, TnxBlockObject* after,
                                   TnxBlockObject* before, TnxBlockObject* object) {
  TnxLruList& list = lru_[listNumber];
  object->lruPrev_ = after;
  object->lruNext_ = before;
  if (after != nullptr) {
    after->lruNext_ = object;
  } else {
    list.head = object;
  }
  if (before != nullptr) {
    before->lruPrev_ = object;
  } else {
    list.tail = object;
  }
  object->lruList_ = static_cast<uint8_t>(listNumber);
  object->inLru_ = true;
}

void TnxBufferCore::LruRemove(TnxBlockObject* object) {
  if (!object->inLru_) return;
  // Uses the list recorded at linking and not LruListOf, whose answer may have changed since: a
  // block just marked dirty is still linked in list kLruDirect.
  TnxLruList& list = lru_[object->lruList_];
  if (object->lruPrev_ != nullptr) {
    object->lruPrev_->lruNext_ = object->lruNext_;
  } else {
    list.head = object->lruNext_;
  }
  if (object->lruNext_ != nullptr) {
    object->lruNext_->lruPrev_ = object->lruPrev_;
  } else {
    list.tail = object->lruPrev_;
  }
  object->lruPrev_ = object->lruNext_ = nullptr;
  object->inLru_ = false;
}

// An object whose stamp equals the clock was the last one pushed and is already the newest, so
// repeated requests for one block cost no relinking.
void TnxBufferCore::Touch(TnxBlockObject* object) {
  if (!object->inLru_ || object->lruStamp_ == lruClock_) return;
  LruRemove(object);
  LruPushFront(object);
}

// Keeps the object's stamp, so changing lists does not make it look recently used. The search
// costs one step per newer object in the list.
void TnxBufferCore::LruInsertByStamp(size_t listNumber, TnxBlockObject* object) {
  assert(!object->inLru_);
  TnxLruList& list = lru_[listNumber];
  TnxBlockObject* after = nullptr;  // the object to insert behind (nullptr: at the head)
  TnxBlockObject* before = list.head;
  while (before != nullptr && before->lruStamp_ > object->lruStamp_) {
    after = before;
    before = before->lruNext_;
  }
  LruLinkBetween(listNumber, after, before, object);
}

void TnxBufferCore::LruMarkedDirty(TnxReadOnlyBlock* block) {
  // Blocks of temporary files sit in another list and stay there when dirty. A second call for a
  // block already moved does nothing either.
  if (!block->inLru_ || block->lruList_ != kLruDirect || !block->dirty_) return;
  LruRemove(block);
  LruInsertByStamp(kLruDirty, block);  // usually the newest: found at the head
}

// Blocks still dirty, because they were held back or their write failed, stay in the dirty list.
// The others keep their stamps, so having been written does not count as use.
void TnxBufferCore::LruWritten(const std::vector<TnxReadOnlyBlock*>& written) {
  std::vector<TnxReadOnlyBlock*> clean;
  for (TnxReadOnlyBlock* block : written) {
    if (block->inLru_ && block->lruList_ == kLruDirty && !block->dirty_) {
      LruRemove(block);
      clean.push_back(block);
    }
  }
  if (clean.empty()) return;
  // Newest first, then one merge pass over list kLruDirect.
  // The dirty list is usually in marking order, which is stamp order: reversed it is sorted.
  auto newer = [](const TnxBlockObject* a, const TnxBlockObject* b) {
    return a->lruStamp_ > b->lruStamp_;
  };
  if (!std::is_sorted(clean.begin(), clean.end(), newer)) {
    std::reverse(clean.begin(), clean.end());
    if (!std::is_sorted(clean.begin(), clean.end(), newer)) {
      std::sort(clean.begin(), clean.end(), newer);
    }
  }
  TnxLruList& list = lru_[kLruDirect];
  // `before` moves one way through the list for the whole merge. Stamps 9 and 4 going into 10, 7,
  // 3: it stops at 7 and 9 is linked ahead of it, then stops at 3 and 4 is linked there, giving
  // 10, 9, 7, 4, 3.
  TnxBlockObject* before = list.head;
  for (TnxBlockObject* object : clean) {
    while (before != nullptr && before->lruStamp_ > object->lruStamp_) before = before->lruNext_;
    // Taken from the links anew each round, so that it finds a block linked in the round before.
    // With the list exhausted, the tail is the neighbour.
    TnxBlockObject* after = before != nullptr ? before->lruPrev_ : list.tail;
    LruLinkBetween(kLruDirect, after, before, object);
  }
}

void TnxBufferCore::FlushBlocks(TnxBaseFile& file, bool hard, std::optional<uint64_t> end,
                                bool holdHeader) {
  // Copied before the flush, which takes blocks off the file's dirty list. On failure the copy
  // still allows the blocks that did get written to change lists.
  const std::vector<TnxReadOnlyBlock*> written = DirtyBlocks(file);
  try {
    if (!end.has_value()) end = Extend(file);
    Flush(file, hard, end, holdHeader);
  } catch (...) {
    LruWritten(written);
    throw;
  }
  LruWritten(written);
}

std::vector<const TnxBlockObject*> TnxBufferCore::LruOrder() const {
  std::vector<const TnxBlockObject*> order;
  std::array<const TnxBlockObject*, kLruLists> cursor;
  for (size_t i = 0; i < kLruLists; ++i) cursor[i] = lru_[i].head;
  for (;;) {
    // Points at the cursor slot and not at the object, so that the list the newest object came
    // from is the one that advances.
    const TnxBlockObject** next = nullptr;
    for (const TnxBlockObject*& c : cursor) {
      if (c != nullptr && (next == nullptr || c->lruStamp_ > (*next)->lruStamp_)) next = &c;
    }
    if (next == nullptr) return order;
    order.push_back(*next);
    *next = (*next)->lruNext_;
  }
}

// ---- trimming ---------------------------------------------------------------------------------

// Walks the LRU list from its least recently used end, asking each object to give up its
// buffer, until the whole megabytes held are within the limit. An automatic trim is skipped
// within kTrimRetryDelayMs of a trim that could free nothing, and stops after
// kTrimMaxDurationMs once it has freed something; a trim after commit or rollback is neither.
//
// The walk runs over the LRU lists merged by use stamp (see buffer_core.h), leaving out every
// list of images that could only be parked while the temporary storage has no room for them:
// each of those objects would refuse, so the walk costs what it frees plus the referenced and
// dirty objects it meets, not every private copy of a large transaction.
void TnxBufferCore::Trim(bool unbounded) {
  // Retired buffers count as held, so sweeping them may already bring the total under the limit.
  SweepRetired();
  // HeldMB rounds down: with a limit of 4 MB, 5242879 bytes still pass as 4 and the trim starts at
  // 5242880.
  if (HeldMB() <= limitMB_) return;
  const uint64_t start = clock_->TickCount();
  if (!unbounded && trimStart_.has_value() &&
      start - *trimStart_ < TnxBufferManager::kTrimRetryDelayMs) {
    return;
  }
  // Set in advance and cleared at the first success. A trim that frees nothing thus leaves its
  // start time behind, which holds back automatic trims for the retry delay.
  trimStart_ = start;
  bool freed = false;
  std::array<TnxBlockObject*, kLruLists> cursor;
  for (size_t i = 0; i < kLruLists; ++i) cursor[i] = lru_[i].tail;
  cursor[kLruDirty] = nullptr;  // dirty images keep their buffers
  // Parking only ever takes room during a walk, so a list left out stays out.
  auto dropFullLists = [&] {
    for (size_t i = kLruParkedBase; i < kLruDirty; ++i) {
      const bool privateCopies = i >= kLruPrivateBase;
      // Turns the list number back into a size code: list 8 is 8 - 6 = 2, private copies of 16384
      // bytes. For a committed or snapshot list the base taken off is 1.
      const size_t code = i - (privateCopies ? kLruPrivateBase : kLruParkedBase);
      const uint32_t pieces = (uint32_t{4096} << code) / kTempBlockSize;
      if (cursor[i] == nullptr || temp_->HasRoom(pieces)) continue;
      if (privateCopies && SpillHasRoom(pieces)) continue;
      cursor[i] = nullptr;
    }
  };
  dropFullLists();
  // Copies that go to their places in the file are gathered and written in runs of
  // consecutive blocks, one write each; they count as given up from the moment they join.
  std::vector<TnxBlockObject*> inPlace;
  uint64_t inPlaceBytes = 0;
  auto parkInPlace = [&] {
    if (ParkRunsInPlace(inPlace) > 0) {
      freed = true;
      trimStart_.reset();
    }
    // Emptied even if nothing could be parked. The gathered bytes then count as held again, and
    // the walk goes on to other objects to make up for them.
    inPlace.clear();
    inPlaceBytes = 0;
  };
  while ((bytesHeld_ - inPlaceBytes) / (1024 * 1024) > limitMB_) {
    // Among the lists' cursors the smallest stamp is the least recently used object still to be
    // visited.
    TnxBlockObject** next = nullptr;
    for (TnxBlockObject*& c : cursor) {
      if (c != nullptr && (next == nullptr || c->lruStamp_ < (*next)->lruStamp_)) next = &c;
    }
    if (next == nullptr) break;
    // The time limit applies once something has been freed or gathered, so a slow walk at the
    // start does not end an automatic trim empty-handed.
    if (!unbounded && (freed || !inPlace.empty()) &&
        clock_->TickCount() - start > TnxBufferManager::kTrimMaxDurationMs) {
      break;
    }
    // The cursor moves on before the object is handled, because giving it up unlinks it and may
    // delete it.
    TnxBlockObject* object = *next;
    *next = object->lruPrev_;
    if (object->block_->RefCount() == 0 && CanParkInPlace(object)) {
      inPlace.push_back(object);
      inPlaceBytes += SizeOf(object);
      if (inPlace.size() == kInPlaceRun) parkInPlace();
      continue;
    }
    // Read before GiveUp, after which `object` may no longer exist. Images of list kLruDirect are
    // not parked and take no storage, so after them the storages need no new check.
    const bool parkable = object->lruList_ != kLruDirect;
    if (GiveUp(object)) {
      freed = true;
      trimStart_.reset();
      if (parkable) dropFullLists();
    }
  }
  // A trim that parks in place mostly frees one block more than the limit: the next oldest
  // copies that go to their places too join it, so that one write takes a whole run.
  while (!inPlace.empty() && inPlace.size() < kInPlaceRun) {
    TnxBlockObject** next = nullptr;
    for (TnxBlockObject*& c : cursor) {
      if (c != nullptr && (next == nullptr || c->lruStamp_ < (*next)->lruStamp_)) next = &c;
    }
    if (next == nullptr) break;
    TnxBlockObject* object = *next;
    // Stops at the first object that does not qualify instead of skipping it, so that filling up
    // the run does not take newer copies ahead of an older one.
    if (object->block_->RefCount() != 0 || !CanParkInPlace(object)) break;
    *next = object->lruPrev_;
    inPlace.push_back(object);
  }
  if (!inPlace.empty()) parkInPlace();
}

// On false the object is unchanged. After true for a committed image the whole entry may have been
// deleted, so the caller must not use the pointer again.
bool TnxBufferCore::GiveUp(TnxBlockObject* object) {
  TnxReadOnlyBlock* block = object->block_;
  if (block->RefCount() > 0) return false;
  if (object->kind_ != TnxBlockObject::Kind::Committed) return Park(object);
  // The file does not have this committed change yet; dropping the buffer would lose it.
  if (block->dirty_) return false;
  // Dropping is no choice here: EnsureCommitted would bring the block back filled with zeros.
  if (IsTemporaryFile(*block->file_)) return Park(object);
  // Copies, snapshots or an owner still need the entry, so just the buffer goes. Otherwise nothing
  // refers to the block and its entry is removed too.
  if (block->top_ || !block->snapShots_.empty() || block->owner_ != nullptr) {
    FreeBuffer(block);  // reloaded from the file when needed
    return true;
  }
  RemoveBlock(block);
  return true;
}

// Walks every list and cached block, so its cost grows with the cache; with NDEBUG defined the
// body is empty.
void TnxBufferCore::CheckInvariants() const {
#ifndef NDEBUG
  uint64_t held = 0;
  for (size_t i = 0; i < kLruLists; ++i) {
    for (const TnxBlockObject* o = lru_[i].head; o != nullptr; o = o->lruNext_) {
      assert(o->inLru_ && o->data_ != nullptr && o->lruList_ == i);
      assert(o->lruNext_ == nullptr || o->lruNext_->lruStamp_ < o->lruStamp_);
      held += SizeOf(o);
    }
  }
  // These buffers are in no LRU list but stay counted until they are swept, so the sum needs them.
  for (const TnxReadOnlyBlock* b : retiredBlocks_) held += b->retired_.size() * b->BlockSize();
  assert(held == bytesHeld_);
  for (const auto& [file, fileBlocks] : files_) {
    size_t count = 0;
    for (const TnxReadOnlyBlock* b = fileBlocks->first; b != nullptr; b = b->fileNext_) {
      ++count;
      assert(fileBlocks->index.Find(b->number_) == b);
      assert(!b->top_ || b->owner_ != nullptr);
      assert(!b->dirty_ || b->data_ != nullptr);
      assert(!b->dirty_ || b->lruList_ == kLruDirty);
      assert((b->data_ != nullptr) == b->inLru_);
    }
    assert(count == fileBlocks->count);
    if (!fileBlocks->shed.Empty()) {
      assert(std::find(transactions_.begin(), transactions_.end(), fileBlocks->shedOwner) !=
             transactions_.end());
      fileBlocks->shed.ForEach([&](uint32_t n) { assert(fileBlocks->index.Find(n) == nullptr); });
    }
  }
#endif
}

// ---- TnxBufferManager -------------------------------------------------------------------------

TnxBufferManager::TnxBufferManager(TnxClock* clock)
    : core_(std::make_unique<TnxBufferCore>(clock)) {}

// Defined here, where the core's type is complete, as destroying the core needs its full
// definition.
TnxBufferManager::~TnxBufferManager() = default;

TnxBlockRef TnxBufferManager::GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                       bool forWriting, uint32_t blockNumber) {
  std::lock_guard guard(core_->lock_);
  return core_->GetBlock(file, transaction, forWriting, blockNumber);
}

// Gives a writable reference if the transaction already has a copy at its current level, and
// otherwise a read-only one without making a copy. A block shed in place has no entry to find and
// takes the second way, where GetBlock makes its entry again.
TnxBlockRef TnxBufferManager::GetBlockIfChanging(TnxBaseFile& file,
                                                 TnxBaseTransaction* transaction,
                                                 uint32_t blockNumber) {
  std::lock_guard guard(core_->lock_);
  TnxReadOnlyBlock* block = core_->FindBlock(file, blockNumber);
  // The transaction's copy at its level is what a reading request shows it too: the same
  // image, handed out as writable.
  const bool changing = transaction != nullptr && block != nullptr &&
                        block->owner_ == transaction && transaction->IsActive() &&
                        block->top_->Level() == transaction->CurrentLevel();
  if (!changing) return core_->GetBlock(file, transaction, false, blockNumber);
  // GetBlock for writing with the block found: the checks pass and the copy is in place. The
  // retired buffers are swept by the automatic trim that follows.
  TnxBlockObject* image = core_->PickImage(transaction, block);
  TnxBlockRef ref = core_->MakeRef(block, image, true);
  core_->AutoTrim();
  core_->MaybeShedInPlace();
  return ref;
}

// Makes the block without reading the file. The number must be unused: one that is cached or shed
// is refused with nxe_InvalidParameter, apart from the abandoned leftover handled below.
TnxBlockRef TnxBufferManager::NewBlock(TnxBaseFile& file, TnxBaseTransaction& transaction,
                                       uint32_t blockNumber, TnxNewImage image) {
  std::lock_guard guard(core_->lock_);
  core_->SweepRetired();
  core_->CheckWritable(&transaction);
  TnxFileBlocks& fileBlocks = core_->FileBlocksFor(file);
  if (TnxReadOnlyBlock* existing = fileBlocks.index.Find(blockNumber)) {
    // Left over from a rolled-back allocation that was still referenced then: never written,
    // so it can be made anew.
    const bool abandoned = existing->new_ && existing->owner_ == nullptr &&
                           existing->RefCount() == 0 && existing->snapShots_.empty();
    if (!abandoned) throw EnxBufferManagerException(nxe_InvalidParameter);
    core_->RemoveBlock(existing);
  }
  // A block shed in place is allocated and changed by its transaction.
  if (fileBlocks.shed.Contains(blockNumber)) throw EnxBufferManagerException(nxe_InvalidParameter);
  TnxReadOnlyBlock* block = core_->CreateBlock(fileBlocks, blockNumber);
  // Tells EnsureCommitted to fill with zeros rather than read the file, and lets CanParkInPlace
  // accept the copy.
  block->new_ = true;
  // A file whose header block is being made has no header on disk to check.
  if (blockNumber == 0) fileBlocks.headerRead = true;
  const bool unfilled = image == TnxNewImage::HeaderOnly;
  try {
    core_->PushCopy(transaction, block, /*zeroFilled=*/true, unfilled);
  } catch (...) {
    // Without this an empty entry would stay behind in the index for a block that was not made.
    core_->RemoveBlock(block);
    throw;
  }
  if (unfilled) {
    // The stamp (the header's last 8 bytes) is in already: the header is cleared before it.
    static_assert(kBlockStampOffset + 8 == kBlockHeaderSize);
    uint8_t* data = block->top_->data_;
    std::memset(data, 0, kBlockStampOffset);
    // The minimum keeps the subtraction below from wrapping. With 4096-byte blocks and 4080 usable
    // bytes the last 16 are cleared; what lies between header and tail still holds old bytes and
    // is the caller's to fill.
    const uint32_t usable = std::min(file.UsableBlockSize(), block->BlockSize());
    std::memset(data + usable, 0, block->BlockSize() - usable);
  }
  TnxBlockObject* picked = core_->PickImage(&transaction, block);
  TnxBlockRef ref = core_->MakeRef(block, picked, true);
  core_->AutoTrim();
  core_->MaybeShedInPlace();
  return ref;
}

// Runs the header reader before the first use of block 0 for as long as the file has its entry.
// Releasing the file drops that entry, so the check runs again afterwards.
TnxBlockRef TnxBufferManager::GetHeaderBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                             bool forWriting) {
  std::lock_guard guard(core_->lock_);
  TnxFileBlocks& fileBlocks = core_->FileBlocksFor(file);
  if (!fileBlocks.headerRead) {
    if (core_->headerReader_) {
      try {
        core_->headerReader_(file);
      } catch (...) {
        // An entry without blocks was of no use to anyone else and goes. In either case headerRead
        // stays false, so the next call runs the reader again.
        if (fileBlocks.count == 0) core_->ForgetFile(file);
        throw;
      }
    }
    // Set even when no reader is configured, so a reader installed later is not run for this file
    // while its entry lives.
    fileBlocks.headerRead = true;
  }
  return core_->GetBlock(file, transaction, forWriting, 0);
}

// Returns a second reference with a count of its own. The one passed in still has to be released,
// and it goes on showing the image it was made with, which may be the committed one.
TnxBlockRef TnxBufferManager::MakeModifiable(TnxBaseTransaction& transaction,
                                             const TnxBlockRef& block) {
  std::lock_guard guard(core_->lock_);
  return core_->GetBlock(block.File(), &transaction, true, block.BlockNumber());
}

void TnxBufferManager::ReleaseFile(TnxBaseFile& file) {
  std::lock_guard guard(core_->lock_);
  core_->ReleaseFile(file);
}

void TnxBufferManager::FlushFile(TnxBaseFile& file, bool hard) {
  std::lock_guard guard(core_->lock_);
  core_->FlushBlocks(file, hard, std::nullopt);
}

void TnxBufferManager::SetMemoryLimit(uint32_t megabytes) {
  std::lock_guard guard(core_->lock_);
  // Frees nothing by itself; a lower limit takes effect with the trim that ends the next block
  // request.
  core_->limitMB_ = megabytes;
}

uint32_t TnxBufferManager::MemoryLimit() const {
  std::lock_guard guard(core_->lock_);
  return core_->limitMB_;
}

void TnxBufferManager::SetTempStorageFolder(std::string folder) {
  std::lock_guard guard(core_->lock_);
  // Read when a storage is made, so storages that exist already stay where they are.
  core_->tempFolder_ = std::move(folder);
}

void TnxBufferManager::SetTempStorage(uint32_t megabytes) {
  std::lock_guard guard(core_->lock_);
  // Images parked in the old storage come back into memory before it goes.
  core_->UnparkAll();
  // Put in place before the new storage is made: if that throws, temp_ is still a usable storage
  // without room. With 0 megabytes it simply stays.
  core_->temp_ = std::make_unique<TnxNullTempStorage>();
  if (megabytes > 0) {
    core_->temp_ =
        std::make_unique<Tnx1xTempStorage>(core_->tempFolder_, uint64_t{megabytes} * kMegabyte);
  }
}

// The block cache figure includes retired buffers but not the spare ones, which are not counted as
// held.
std::vector<std::pair<std::string, std::string>> TnxBufferManager::Statistics() const {
  std::lock_guard guard(core_->lock_);
  return {{"Block Cache", Kilobytes(core_->bytesHeld_)},
          {"Temporary Storage", Kilobytes(TempStorageBytesLocked(*core_))}};
}

uint64_t TnxBufferManager::BytesHeld() const {
  std::lock_guard guard(core_->lock_);
  return core_->bytesHeld_;
}

uint64_t TnxBufferManager::TempStorageBytes() const {
  std::lock_guard guard(core_->lock_);
  return TempStorageBytesLocked(*core_);
}

void TnxBufferManager::SetSpillPrivateCopies(bool enabled) {
  std::lock_guard guard(core_->lock_);
  // Stops further spilling but leaves an existing spill storage in place, because copies already
  // parked there are read back from it.
  core_->spillEnabled_ = enabled;
}

void TnxBufferManager::SetTransactionNumberSource(TnxTransactionNumberSource source) {
  std::lock_guard guard(core_->lock_);
  core_->numberSource_ = std::move(source);
}

void TnxBufferManager::SetJournalEngineFactory(TnxJournalEngineFactory factory) {
  std::lock_guard guard(core_->lock_);
  core_->journalFactory_ = std::move(factory);
}

void TnxBufferManager::SetHeaderReader(TnxHeaderReader reader) {
  std::lock_guard guard(core_->lock_);
  core_->headerReader_ = std::move(reader);
}

// Lists committed images alone, most recently used first; private and snapshot copies are left
// out.
std::vector<std::pair<const TnxBaseFile*, uint32_t>> TnxBufferManager::testOnlyLruOrder() const {
  std::lock_guard guard(core_->lock_);
  std::vector<std::pair<const TnxBaseFile*, uint32_t>> order;
  for (const TnxBlockObject* o : core_->LruOrder()) {
    if (o->ObjectKind() == TnxBlockObject::Kind::Committed) {
      order.emplace_back(&o->Block()->File(), o->Block()->BlockNumber());
    }
  }
  return order;
}

// Names each image by kind and block number, so a block 5 with a committed image and a private
// copy in memory appears as both "C5" and "P5". Files are not told apart.
std::vector<std::string> TnxBufferManager::testOnlyLruObjects() const {
  std::lock_guard guard(core_->lock_);
  std::vector<std::string> order;
  for (const TnxBlockObject* o : core_->LruOrder()) {
    const char kind = o->ObjectKind() == TnxBlockObject::Kind::Committed ? 'C'
                      : o->ObjectKind() == TnxBlockObject::Kind::Private ? 'P'
                                                                         : 'S';
    order.push_back(kind + std::to_string(o->Block()->BlockNumber()));
  }
  return order;
}

// False for a block shed in place, as that has no entry.
bool TnxBufferManager::testOnlyIsCached(const TnxBaseFile& file, uint32_t blockNumber) const {
  std::lock_guard guard(core_->lock_);
  return core_->FindBlock(file, blockNumber) != nullptr;
}

bool TnxBufferManager::testOnlyIsInMemory(const TnxBaseFile& file, uint32_t blockNumber) const {
  std::lock_guard guard(core_->lock_);
  const TnxReadOnlyBlock* block = core_->FindBlock(file, blockNumber);
  return block != nullptr && block->InMemory();
}

// 0 stands both for a block that is not cached and for one nobody references.
int32_t TnxBufferManager::testOnlyRefCount(const TnxBaseFile& file, uint32_t blockNumber) const {
  std::lock_guard guard(core_->lock_);
  const TnxReadOnlyBlock* block = core_->FindBlock(file, blockNumber);
  return block == nullptr ? 0 : block->RefCount();
}

size_t TnxBufferManager::testOnlyIndexNodes(const TnxBaseFile& file) const {
  std::lock_guard guard(core_->lock_);
  const TnxFileBlocks* fileBlocks = core_->FindFileBlocks(file);
  return fileBlocks == nullptr ? 0 : fileBlocks->index.NodeCount();
}

void TnxBufferManager::testOnlyTrim() {
  std::lock_guard guard(core_->lock_);
  // An automatic trim, so it does nothing within the retry delay after one that freed nothing.
  core_->Trim(false);
  core_->CheckInvariants();
}

}  // namespace tessera
