#include "storage/buffer/transaction.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "infra/error_codes.h"
#include "storage/buffer/buffer_core.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/buffer/file_blocks.h"
#include "storage/file/base_file.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"

namespace tessera {

// ---- TnxBaseTransaction -----------------------------------------------------------------------

TnxBaseTransaction::TnxBaseTransaction(bool failSafe, bool snapshot)
    : failSafe_(failSafe), snapshot_(snapshot) {
  if (failSafe && snapshot) throw EnxBufferManagerException(nxe_InvalidParameter);
}

TnxBaseTransaction::~TnxBaseTransaction() {
  while (IsActive() && manager_ != nullptr) {
    try {
      manager_->RollbackLevel(*this);
    } catch (...) {
      // A destructor cannot report; the rollback of the outermost level frees everything.
      break;
    }
  }
}

void TnxBaseTransaction::SetCorrupt() {
  assert(IsActive());
  if (!levels_.empty()) levels_.back().SetCorrupt();
}

void TnxBaseTransaction::SetDeadlock() {
  assert(IsActive());
  if (!levels_.empty()) levels_.back().SetDeadlock();
}

int32_t TnxBaseTransaction::CommitState() const {
  bool corrupt = false;
  for (const TnxBaseTransactionLevel& level : levels_) {
    if (level.Deadlock()) return nxe_Deadlock;
    corrupt = corrupt || level.Corrupt();
  }
  return corrupt ? nxe_TransactionCorrupt : 0;
}

void TnxBaseTransaction::CheckInvariants() const {
#ifndef NDEBUG
  for (size_t i = 0; i < levels_.size(); ++i) {
    assert(levels_[i].LevelNumber() == static_cast<int32_t>(i));
  }
  size_t nestedCopies = 0;
  for (size_t i = 0; i < changed_.size(); ++i) {
    const TnxReadOnlyBlock* block = changed_[i];
    assert(block->Owner() == this);
    assert(block->TopCopy() != nullptr && block->TopCopy()->Level() <= CurrentLevel());
    int32_t bottom = 0;
    for (const TnxModifiedBlock* copy = block->TopCopy(); copy != nullptr; copy = copy->Below()) {
      bottom = copy->Level();
      if (copy->Level() == 0) continue;
      ++nestedCopies;
      const auto& owned = levels_[static_cast<size_t>(copy->Level())].OwnedBlocks();
      assert(std::find(owned.begin(), owned.end(), block) != owned.end());
    }
    // A block is listed from a level's mark on exactly when it has no copy below that level.
    for (size_t l = 1; l < levels_.size(); ++l) {
      assert((i >= levels_[l].changedMark_) == (static_cast<int32_t>(l) <= bottom));
    }
  }
  size_t listed = 0;
  for (const TnxBaseTransactionLevel& level : levels_) listed += level.OwnedBlocks().size();
  assert(listed == nestedCopies);
  assert(levels_.empty() || levels_[0].OwnedBlocks().empty());
  assert(!snapshot_ || changed_.empty());
#endif
}

// ---- TnxBufferCore: transaction bookkeeping ---------------------------------------------------

void TnxBufferCore::BeginTransaction(TnxBaseTransaction& transaction) {
  if (transaction.IsActive()) throw EnxBufferManagerException(nxe_TransactionInProgress);
  const uint64_t number = numberSource_ ? numberSource_() : nextTransactionNumber_++;
  transaction.transactionNumber_ = number;
  transaction.levels_.emplace_back(0);
  transactions_.push_back(&transaction);
  if (transaction.IsSnapshot()) {
    transaction.snapShotSequence_ = ++snapShotSequence_;
    snapShots_.push_back(&transaction);
  }
  if (transaction.IsFailSafe() && journalFactory_) {
    try {
      transaction.journal_ = journalFactory_(transaction);
    } catch (...) {
      EndTransaction(transaction);
      throw;
    }
  }
}

void TnxBufferCore::BeginLevel(TnxBaseTransaction& transaction) {
  if (!transaction.IsActive()) throw EnxBufferManagerException(nxe_NoTransaction);
  transaction.levels_.emplace_back(transaction.CurrentLevel() + 1, transaction.changed_.size());
}

void TnxBufferCore::CheckWritable(const TnxBaseTransaction* transaction) const {
  if (transaction != nullptr && !transaction->IsActive()) {
    throw EnxBufferManagerException(nxe_NoTransaction);
  }
  if (transaction == nullptr || transaction->IsSnapshot()) {
    throw EnxBufferManagerException(nxe_NotApplicable);
  }
}

// Making a block modifiable in transaction T at level L: one writer per block; a block T
// already changes gets a new top copy only when its top copy belongs to a lower level; the
// first copy is the committed image (zeros for a new block) stamped with T's number.
void TnxBufferCore::MakeModifiable(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block) {
  if (block->owner_ != nullptr && block->owner_ != &transaction) {
    throw EnxBufferManagerException(nxe_ObjectInUse);
  }
  if (block->owner_ == &transaction) {
    if (block->top_->level_ < transaction.CurrentLevel()) PushCopy(transaction, block, false);
    return;
  }
  PushCopy(transaction, block, block->new_);
}

void TnxBufferCore::PushCopy(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block,
                             bool zeroFilled, bool unfilled) {
  const bool first = block->owner_ == nullptr;
  if (first && block->fileBlocks_->needsRecovery) {
    throw EnxBufferManagerException(
        nxe_WriteFailure,
        "An earlier commit to \"%s\" failed after its journal was written; the table must be "
        "closed and opened again (which recovers it) before it is changed",
        block->file_->FileName().c_str());
  }
  const TnxBlockObject* source = nullptr;
  if (!first) {
    EnsureInMemory(block->top_.get());
    source = block->top_.get();
  } else if (!zeroFilled) {
    EnsureCommitted(block);
    source = block;
  }
  auto copy = std::make_unique<TnxModifiedBlock>(block, transaction.CurrentLevel());
  AllocateImage(copy.get());
  if (source != nullptr) {
    std::memcpy(copy->data_, source->data_, block->BlockSize());
  } else if (!unfilled) {
    std::memset(copy->data_, 0, block->BlockSize());
  }
  if (first) SetBlockStamp(copy->data_, transaction.TransactionNumber());
  const int32_t level = copy->level_;
  copy->below_ = std::move(block->top_);
  block->top_ = std::move(copy);
  if (first) {
    block->owner_ = &transaction;
    transaction.changed_.push_back(block);
  }
  if (level > 0) transaction.levels_[static_cast<size_t>(level)].owned_.push_back(block);
}

void TnxBufferCore::DropTopCopy(TnxReadOnlyBlock* block) {
  std::unique_ptr<TnxModifiedBlock> top = std::move(block->top_);
  block->top_ = std::move(top->below_);
  FreeImage(top.get());
}

void TnxBufferCore::MaybeForget(TnxReadOnlyBlock* block) {
  if (block->IsEmpty() && !block->top_ && block->snapShots_.empty() && block->RefCount() == 0 &&
      !block->dirty_ && block->owner_ == nullptr) {
    RemoveBlock(block);
  }
}

// The block leaves the transaction: a new block leaves the cache altogether (its number stays
// allocated only in the abandoned header copy).
void TnxBufferCore::Detach(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block) {
  assert(!block->top_);
  (void)transaction;
  block->owner_ = nullptr;
  if (block->new_ && block->RefCount() == 0) {
    RemoveBlock(block);
    return;
  }
  MaybeForget(block);
}

bool TnxBufferCore::HasSnapShotOf(const TnxBaseTransaction* transaction,
                                  const TnxReadOnlyBlock* block) const {
  for (const auto& snapShot : block->snapShots_) {
    for (const TnxBaseTransaction* linked : snapShot->links_) {
      if (linked == transaction) return true;
    }
  }
  return false;
}

// Walks only the level's own blocks: each top copy either replaces the enclosing level's copy
// or is handed down to that level (joining its list).
void TnxBufferCore::CommitNested(TnxBaseTransaction& transaction) {
  const int32_t level = transaction.CurrentLevel();
  std::vector<TnxReadOnlyBlock*> owned = std::move(transaction.levels_.back().owned_);
  TnxBaseTransactionLevel& enclosing = transaction.levels_[static_cast<size_t>(level - 1)];
  for (TnxReadOnlyBlock* block : owned) {
    TnxModifiedBlock* top = block->top_.get();
    assert(top != nullptr && top->level_ == level);
    TnxModifiedBlock* below = top->below_.get();
    if (below != nullptr && below->level_ == level - 1) {
      // The enclosing level's copy takes the top copy's image.
      FreeImage(below);
      MoveImage(top, below);
      DropTopCopy(block);
    } else {
      top->level_ = level - 1;
      if (level - 1 > 0) {
        enclosing.owned_.push_back(block);
      } else if (top->parkedInPlace_) {
        ++inPlaceSinceShed_;
      }
    }
  }
  transaction.levels_.pop_back();
  MaybeShedInPlace();
}

// ---- Shedding in place ------------------------------------------------------------------------

void TnxBufferCore::ShedInPlaceWhenMany() {
  size_t listed = 0;
  for (const TnxBaseTransaction* transaction : transactions_)
    listed += transaction->changed_.size();
  // A pass costs what the changed lists hold: run it only once a quarter of that lies in place.
  if (inPlaceSinceShed_ * 4 < listed) return;
  inPlaceSinceShed_ = 0;
  for (TnxBaseTransaction* transaction : transactions_) {
    if (!transaction->changed_.empty()) ShedInPlace(*transaction);
  }
}

bool TnxBufferCore::CanShed(const TnxBaseTransaction& transaction,
                            const TnxReadOnlyBlock* block) const {
  const TnxModifiedBlock* top = block->top_.get();
  // Blocks 0, 1 and 2 hold the file header, which the commit stamps and writes last.
  return block->new_ && block->number_ > 2 && block->owner_ == &transaction && top != nullptr &&
         top->level_ == 0 && top->below_ == nullptr && top->parkedInPlace_ &&
         block->RefCount() == 0 && block->snapShots_.empty() && !block->dirty_ &&
         (block->fileBlocks_->shedOwner == nullptr ||
          block->fileBlocks_->shedOwner == &transaction);
}

void TnxBufferCore::ShedInPlace(TnxBaseTransaction& transaction) {
  std::vector<TnxReadOnlyBlock*>& changed = transaction.changed_;
  std::vector<TnxBaseTransactionLevel>& levels = transaction.levels_;
  // A shed block has a copy of level 0 only, so it is listed ahead of every nested level's
  // mark: each mark moves down by the blocks shed ahead of it.
  size_t kept = 0;
  size_t level = 1;
  for (size_t i = 0; i < changed.size(); ++i) {
    while (level < levels.size() && levels[level].changedMark_ <= i) {
      levels[level++].changedMark_ = kept;
    }
    TnxReadOnlyBlock* block = changed[i];
    if (!CanShed(transaction, block)) {
      changed[kept++] = block;
      continue;
    }
    TnxFileBlocks& fileBlocks = *block->fileBlocks_;
    fileBlocks.shedOwner = &transaction;
    fileBlocks.shed.Insert(block->number_);
    DropTopCopy(block);  // the image stays in the file
    block->owner_ = nullptr;
    RemoveBlock(block);
  }
  for (; level < levels.size(); ++level) levels[level].changedMark_ = kept;
  changed.resize(kept);
}

void TnxBufferCore::Unshed(TnxFileBlocks& fileBlocks, TnxReadOnlyBlock* block) {
  TnxBaseTransaction& owner = *fileBlocks.shedOwner;
  fileBlocks.shed.Erase(block->number_);
  if (fileBlocks.shed.Empty()) fileBlocks.shedOwner = nullptr;
  block->new_ = true;
  block->owner_ = &owner;
  block->top_ = std::make_unique<TnxModifiedBlock>(block, 0);
  block->top_->parkedInPlace_ = true;
  ++inPlaceSinceShed_;
  std::vector<TnxReadOnlyBlock*>& changed = owner.changed_;
  size_t at = changed.size();
  if (owner.levels_.size() > 1) at = std::min(owner.levels_[1].changedMark_, at);
  changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), block);
  for (size_t l = 1; l < owner.levels_.size(); ++l) ++owner.levels_[l].changedMark_;
}

void TnxBufferCore::ForgetShed(const TnxBaseTransaction& transaction) {
  for (auto& [file, fileBlocks] : files_) {
    if (fileBlocks->shedOwner != &transaction) continue;
    fileBlocks->shed.Clear();
    fileBlocks->shedOwner = nullptr;
  }
}

// ---- New blocks written in place from the caller's bytes -------------------------------------

// A block goes straight to its place on the terms a trim parks it there (CanParkInPlace): the
// only copy of a new block of a file on disk, so no reader reads those bytes before the commit,
// and a rollback cuts the file back to its length before the first such write (EndInPlace).
// And only once a trim has parked blocks of the transaction in that file: until then nothing
// of the transaction is in the file before its commit (a crash leaves the file as long as it
// was), and a transaction that stays within the memory limit writes nothing ahead.
// The handle must be the only one, so that nobody points into the buffer given up.
void TnxBufferCore::WriteNewInPlace(TnxBaseTransaction& transaction, std::span<TnxBlockRef> blocks,
                                    uint32_t offset, uint32_t length,
                                    std::span<const uint8_t* const> sources) {
  assert(sources.size() == blocks.size());
  const auto goes = [&](const TnxBlockRef& ref) {
    const TnxReadOnlyBlock* block = ref.block_;
    if (block == nullptr) return false;
    const TnxModifiedBlock* top = block->top_.get();
    return block->new_ && block->owner_ == &transaction && top != nullptr &&
           top->below_ == nullptr && top->data_ == ref.image_ && block->RefCount() == 1 &&
           block->fileBlocks_->lengthBeforeInPlace.has_value() && !IsTemporaryFile(*block->file_) &&
           block->file_->EncryptionEngine() == nullptr &&
           uint64_t{offset} + length <= block->BlockSize();
  };
  std::vector<platform::WritePiece> pieces;
  for (size_t first = 0; first < blocks.size();) {
    if (!goes(blocks[first])) {
      ++first;
      continue;
    }
    TnxReadOnlyBlock* block = blocks[first].block_;
    TnxBaseFile& file = *block->file_;
    size_t end = first + 1;
    while (end < blocks.size() && goes(blocks[end]) && blocks[end].block_->file_ == &file &&
           blocks[end].block_->number_ == blocks[end - 1].block_->number_ + 1) {
      ++end;
    }
    const uint32_t size = block->BlockSize();
    pieces.clear();
    for (size_t i = first; i < end; ++i) {
      const uint8_t* image = blocks[i].image_;
      pieces.push_back({image, offset});
      pieces.push_back({sources[i], length});
      pieces.push_back({image + offset + length, size - offset - length});
    }
    bool written = false;
    try {
      file.WriteGatherAt(pieces.data(), pieces.size(), static_cast<int64_t>(block->number_) * size);
      written = true;
    } catch (const EnxBaseException&) {
      // The blocks stay in memory with their handles; the caller fills them.
    }
    for (size_t i = first; written && i < end; ++i) {
      TnxModifiedBlock* top = blocks[i].block_->top_.get();
      blocks[i].Release();
      FreeBuffer(top);
      top->parkedInPlace_ = true;
      ++inPlaceSinceShed_;
    }
    first = end;
  }
}

// One block of the outermost commit: keep the old committed image for the snapshot
// transactions that need it, make the private image the committed one, queue it for writing.
void TnxBufferCore::CommitBlock(TnxBaseTransaction& transaction, TnxReadOnlyBlock* block) {
  (void)transaction;
  assert(block->owner_ == &transaction && block->top_ && !block->top_->below_);
  const bool temporary = IsTemporaryFile(*block->file_);
  if (!snapShots_.empty() && !block->new_ && !temporary) {
    std::vector<TnxBaseTransaction*> needing;
    for (TnxBaseTransaction* snapShot : snapShots_) {
      if (!HasSnapShotOf(snapShot, block)) needing.push_back(snapShot);
    }
    if (!needing.empty() && !block->IsEmpty()) {
      auto copy = std::make_unique<TnxBlockSnapShot>(block);
      MoveImage(block, copy.get());
      copy->links_ = needing;
      for (TnxBaseTransaction* snapShot : needing) {
        snapShot->snapShotLinks_.push_back({block, copy.get()});
      }
      block->snapShots_.push_back(std::move(copy));
    }
  }
  FreeImage(block);
  MoveImage(block->top_.get(), block);
  block->top_.reset();
  if (block->parkedInPlace_) {
    // The image is in the file at its place: the committed image is simply not loaded.
    block->parkedInPlace_ = false;
  } else if (!temporary) {
    MarkDirty(*block->file_, *block);
    LruMarkedDirty(block);
  }
  block->owner_ = nullptr;
  block->new_ = false;
}

// A transaction larger than the memory limit has private images parked in the spill storage:
// they are brought back one at a time (journal, then commit), the buffers kept within the limit
// as the commit goes, and committed images written ahead of the final flush once they fill the
// limit (blocks 0, 1 and 2 always wait for the final flush, so the file header still comes
// last). Everything else that may fail on input or output happens before the first committed
// image changes, so that such a failure leaves the transaction as it was.
std::vector<TnxCommitFile> TnxBufferCore::CommitWrite(TnxBaseTransaction& transaction) {
  std::vector<TnxBaseFile*> files;
  for (TnxReadOnlyBlock* block : transaction.changed_) {
    const bool temporary = IsTemporaryFile(*block->file_);
    // Snapshot transactions keep the images a commit replaces: loaded now.
    if (!block->new_ && !temporary && !snapShots_.empty()) EnsureCommitted(block);
    if (std::find(files.begin(), files.end(), block->file_) == files.end()) {
      files.push_back(block->file_);
    }
  }
  for (auto& [file, fileBlocks] : files_) {
    if (fileBlocks->shedOwner == &transaction &&
        std::find(files.begin(), files.end(), fileBlocks->file) == files.end()) {
      files.push_back(fileBlocks->file);
    }
  }
  for (TnxBaseFile* file : files) {
    TnxFileBlocks& fileBlocks = FileBlocksFor(*file);
    TnxReadOnlyBlock* header = fileBlocks.index.Find(0);
    if (header == nullptr) {
      header = CreateBlock(fileBlocks, 0);
      try {
        EnsureCommitted(header);
      } catch (...) {
        RemoveBlock(header);
        throw;
      }
    } else if (header->owner_ != nullptr && header->owner_ != &transaction) {
      throw EnxBufferManagerException(nxe_ObjectInUse);
    } else if (header->owner_ == nullptr) {
      EnsureCommitted(header);
    }
  }

  // Block 0 of every file carries the transaction number. Its stamped image joins the
  // transaction's changed blocks here, before the journal is written, so that the journal holds
  // block 0 like every other block and recovery restores or redoes its stamp with the rest.
  // A header the transaction changed itself may have had its stamp overwritten by the engine
  // that formatted it; it is stamped again in its private image.
  for (TnxBaseFile* file : files) {
    TnxReadOnlyBlock* header = FindBlock(*file, 0);
    if (header == nullptr) continue;
    if (header->owner_ == &transaction) {
      // Changed early in a long transaction, the header's copy may have been parked since.
      EnsureInMemory(header->top_.get());
      uint8_t* image = header->top_->data_;
      if (GetBlockStamp(image) < transaction.TransactionNumber()) {
        SetBlockStamp(image, transaction.TransactionNumber());
      }
    } else if (header->owner_ == nullptr && header->InMemory() &&
               GetBlockStamp(header->data_) < transaction.TransactionNumber()) {
      PushCopy(transaction, header, false);
    }
  }

  // 1. The journal is complete and on disk before any table block is written.
  if (TnxBaseJournalEngine* journal = transaction.journal_.get()) {
    journal->OpenJournal(transaction);
    const bool recordsNew = journal->RecordsNewBlocks();
    for (TnxReadOnlyBlock* block : transaction.changed_) {
      if (IsTemporaryFile(*block->file_)) continue;
      // A new block the journal does not record is not brought back from where it is parked.
      if (block->new_ && !recordsNew) continue;
      EnsureInMemory(block->top_.get());
      if (!block->new_) EnsureCommitted(block);
      TnxJournalBlock view;
      view.file = block->file_;
      view.blockNumber = block->number_;
      view.blockSizeCode = block->blockSizeCode_;
      view.isNew = block->new_;
      if (!block->new_) view.committedImage = {block->data_, block->BlockSize()};
      view.privateImage = {block->top_->data_, block->BlockSize()};
      journal->JournalBlock(transaction, view);
      KeepWithinLimit();
    }
    // The blocks shed in place are read back one at a time into one buffer of their own, for
    // a journal that records new blocks.
    std::vector<uint8_t> image;
    for (TnxBaseFile* file : files) {
      if (!recordsNew) break;
      const TnxFileBlocks& fileBlocks = *FindFileBlocks(*file);
      if (fileBlocks.shedOwner != &transaction) continue;
      image.resize(file->BlockSize());
      fileBlocks.shed.ForEach([&](uint32_t number) {
        LoadBlock(*file, number, image.data());
        TnxJournalBlock view;
        view.file = file;
        view.blockNumber = number;
        view.blockSizeCode = FileBlockSizeCode(*file);
        view.isNew = true;
        view.privateImage = {image.data(), image.size()};
        journal->JournalBlock(transaction, view);
      });
    }
    journal->CompleteJournal();
  }

  // 2. The private images become the committed ones. Those shed in place are in the file
  // already: they only set where the file ends.
  std::vector<uint64_t> ends(files.size(), 0);
  for (size_t f = 0; f < files.size(); ++f) {
    const TnxFileBlocks& fileBlocks = *FindFileBlocks(*files[f]);
    if (fileBlocks.shedOwner == &transaction) ends[f] = uint64_t{fileBlocks.shed.Highest()} + 1;
  }
  ForgetShed(transaction);
  size_t committed = 0;
  try {
    for (; committed < transaction.changed_.size(); ++committed) {
      TnxReadOnlyBlock* block = transaction.changed_[committed];
      const size_t f =
          static_cast<size_t>(std::find(files.begin(), files.end(), block->file_) - files.begin());
      ends[f] = std::max<uint64_t>(ends[f], uint64_t{block->number_} + 1);
      // An image parked in place is in the file already: nothing to bring back or write.
      if (!block->top_->parkedInPlace_) EnsureInMemory(block->top_.get());
      CommitBlock(transaction, block);
      if (HeldMB() > limitMB_) {
        for (TnxBaseFile* file : files) {
          if (!IsTemporaryFile(*file)) FlushBlocks(*file, false, std::nullopt, true);
        }
        KeepWithinLimit();
      }
    }
  } catch (...) {
    // Part of the transaction is committed (and maybe written): the rest is dropped, and the
    // commit ends as one whose table writes failed.
    for (size_t i = committed; i < transaction.changed_.size(); ++i) {
      TnxReadOnlyBlock* block = transaction.changed_[i];
      while (block->top_) DropTopCopy(block);
    }
    std::vector<TnxReadOnlyBlock*> rest(
        transaction.changed_.begin() + static_cast<std::ptrdiff_t>(committed),
        transaction.changed_.end());
    transaction.changed_.clear();
    for (TnxReadOnlyBlock* block : rest) Detach(transaction, block);
    EndInPlace(transaction, files, /*rollback=*/false);
    CommitAbandon(transaction, files);
    throw;
  }
  transaction.changed_.clear();
  EndInPlace(transaction, files, /*rollback=*/false, &ends);

  // 3. The files grow ahead of the writes.
  std::vector<TnxCommitFile> commitFiles;
  try {
    for (TnxBaseFile* file : files) commitFiles.push_back({file, Extend(*file)});
  } catch (...) {
    CommitAbandon(transaction, files);
    throw;
  }
  return commitFiles;
}

void TnxBufferCore::CommitFlush(TnxBaseTransaction& transaction,
                                const std::vector<TnxCommitFile>& files) {
  try {
    for (const TnxCommitFile& f : files) {
      FlushBlocks(*f.file, transaction.IsFailSafe(), f.endBlocks);
    }
    if (transaction.journal_) transaction.journal_->FinishJournal();
  } catch (...) {
    std::vector<TnxBaseFile*> failed;
    for (const TnxCommitFile& f : files) failed.push_back(f.file);
    CommitAbandon(transaction, failed);
    throw;
  }
  EndTransaction(transaction);
  Trim(true);
}

void TnxBufferCore::CommitAbandon(TnxBaseTransaction& transaction,
                                  const std::vector<TnxBaseFile*>& files) {
  if (transaction.journal_) {
    transaction.journal_->KeepForRecovery();
    for (TnxBaseFile* file : files) FileBlocksFor(*file).needsRecovery = true;
  }
  EndTransaction(transaction);
  Trim(true);
}

// A nested level drops exactly its own copies; the blocks first changed inside it (those
// listed from its mark on) leave the transaction. The outermost level drops everything.
void TnxBufferCore::RollbackLevel(TnxBaseTransaction& transaction) {
  if (!transaction.IsActive()) throw EnxBufferManagerException(nxe_NoTransaction);
  const int32_t level = transaction.CurrentLevel();
  std::vector<TnxBaseFile*> files;
  auto noteFile = [&files](TnxReadOnlyBlock* block) {
    if (std::find(files.begin(), files.end(), block->file_) == files.end()) {
      files.push_back(block->file_);
    }
  };
  if (level > 0) {
    TnxBaseTransactionLevel& current = transaction.levels_.back();
    for (TnxReadOnlyBlock* block : current.owned_) {
      noteFile(block);
      assert(block->top_ && block->top_->level_ == level);
      DropTopCopy(block);
    }
    const size_t mark = std::min(current.changedMark_, transaction.changed_.size());
    std::vector<TnxReadOnlyBlock*> leaving(
        transaction.changed_.begin() + static_cast<std::ptrdiff_t>(mark),
        transaction.changed_.end());
    transaction.changed_.resize(mark);
    for (TnxReadOnlyBlock* block : leaving) Detach(transaction, block);
    transaction.levels_.pop_back();
    RestoreBlockCounts(&transaction, files);
    return;
  }
  for (TnxReadOnlyBlock* block : transaction.changed_) {
    noteFile(block);
    while (block->top_) DropTopCopy(block);
  }
  for (auto& [file, fileBlocks] : files_) {
    if (fileBlocks->shedOwner == &transaction &&
        std::find(files.begin(), files.end(), fileBlocks->file) == files.end()) {
      files.push_back(fileBlocks->file);
    }
  }
  ForgetShed(transaction);  // what lies in place is cut off below
  std::vector<TnxReadOnlyBlock*> leaving = std::move(transaction.changed_);
  transaction.changed_.clear();
  for (TnxReadOnlyBlock* block : leaving) Detach(transaction, block);
  EndInPlace(transaction, files, /*rollback=*/true);
  EndTransaction(transaction);
  RestoreBlockCounts(nullptr, files);
  Trim(true);
}

// After a rollback the file object's block count follows the file header the transaction (or,
// after the outermost level, everyone) sees again, so that abandoned allocations do not move
// the next block number.
void TnxBufferCore::RestoreBlockCounts(TnxBaseTransaction* transaction,
                                       const std::vector<TnxBaseFile*>& files) {
  for (TnxBaseFile* file : files) {
    TnxReadOnlyBlock* header = FindBlock(*file, 0);
    if (header == nullptr) continue;
    const uint8_t* image = nullptr;
    if (transaction != nullptr && header->owner_ == transaction) {
      try {
        EnsureInMemory(header->top_.get());
      } catch (const EnxBaseException&) {
        continue;  // the count stays; the next allocation only skips numbers
      }
      image = header->top_->data_;
    } else {
      if (!header->InMemory()) continue;
      image = header->data_;
    }
    if (HasBlockSignature(image, kSigFileHeader)) {
      SetFileBlockCount(*file, getU32(image + kHdrBlockCount));
    }
  }
}

void TnxBufferCore::FreeSnapShotLinks(TnxBaseTransaction& transaction) {
  for (const TnxBlockSnapShotLink& link : transaction.snapShotLinks_) {
    TnxReadOnlyBlock* block = link.block;
    auto& links = link.snapShot->links_;
    links.erase(std::remove(links.begin(), links.end(), &transaction), links.end());
    if (!links.empty()) continue;
    FreeImage(link.snapShot);
    auto& copies = block->snapShots_;
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [&](const auto& c) { return c.get() == link.snapShot; }),
                 copies.end());
    MaybeForget(block);
  }
  transaction.snapShotLinks_.clear();
}

void TnxBufferCore::EndTransaction(TnxBaseTransaction& transaction) {
  ForgetShed(transaction);
  transaction.journal_.reset();
  if (transaction.IsSnapshot()) {
    FreeSnapShotLinks(transaction);
    snapShots_.erase(std::remove(snapShots_.begin(), snapShots_.end(), &transaction),
                     snapShots_.end());
  }
  transactions_.erase(std::remove(transactions_.begin(), transactions_.end(), &transaction),
                      transactions_.end());
  transaction.levels_.clear();
  transaction.changed_.clear();
  transaction.manager_ = nullptr;
}

// A block leaves the cache while transactions still refer to it (its file is released).
void TnxBufferCore::ForgetBlockInTransactions(TnxReadOnlyBlock* block) {
  if (TnxBaseTransaction* owner = block->owner_) {
    while (block->top_) DropTopCopy(block);
    auto& changed = owner->changed_;
    const auto at = std::find(changed.begin(), changed.end(), block);
    if (at != changed.end()) {
      // The levels' marks keep pointing at the same blocks.
      const auto position = static_cast<size_t>(at - changed.begin());
      for (TnxBaseTransactionLevel& level : owner->levels_) {
        if (level.changedMark_ > position) --level.changedMark_;
      }
      changed.erase(at);
    }
    for (TnxBaseTransactionLevel& level : owner->levels_) {
      auto& owned = level.owned_;
      owned.erase(std::remove(owned.begin(), owned.end(), block), owned.end());
    }
    block->owner_ = nullptr;
  }
  for (auto& snapShot : block->snapShots_) {
    for (TnxBaseTransaction* linked : snapShot->links_) {
      auto& links = linked->snapShotLinks_;
      links.erase(std::remove_if(links.begin(), links.end(),
                                 [&](const TnxBlockSnapShotLink& l) { return l.block == block; }),
                  links.end());
    }
    FreeImage(snapShot.get());
  }
  block->snapShots_.clear();
}

// ---- TnxBufferManager: transactions -----------------------------------------------------------

void TnxBufferManager::BeginTransaction(TnxBaseTransaction& transaction) {
  std::lock_guard guard(core_->lock_);
  core_->BeginTransaction(transaction);
  transaction.manager_ = this;
}

std::unique_ptr<TnxBaseTransaction> TnxBufferManager::BeginTransaction(bool failSafe,
                                                                       bool snapshot) {
  auto transaction = std::make_unique<TnxBaseTransaction>(failSafe, snapshot);
  BeginTransaction(*transaction);
  return transaction;
}

void TnxBufferManager::WriteNewInPlace(TnxBaseTransaction& transaction,
                                       std::span<TnxBlockRef> blocks, uint32_t offset,
                                       uint32_t length, std::span<const uint8_t* const> sources) {
  std::lock_guard guard(core_->lock_);
  core_->WriteNewInPlace(transaction, blocks, offset, length, sources);
}

void TnxBufferManager::BeginLevel(TnxBaseTransaction& transaction) {
  std::lock_guard guard(core_->lock_);
  core_->BeginLevel(transaction);
}

void TnxBufferManager::CommitLevel(TnxBaseTransaction& transaction) {
  std::unique_lock guard(core_->lock_);
  if (!transaction.IsActive()) throw EnxBufferManagerException(nxe_NoTransaction);
  if (int32_t state = transaction.CommitState(); state != 0) {
    throw EnxBufferManagerException(state);
  }
  if (transaction.CurrentLevel() > 0) {
    core_->CommitNested(transaction);
    return;
  }
  const std::vector<TnxCommitFile> files = core_->CommitWrite(transaction);
  guard.unlock();
  try {
    transaction.BeforeFlush();
  } catch (...) {
    guard.lock();
    std::vector<TnxBaseFile*> failed;
    for (const TnxCommitFile& f : files) failed.push_back(f.file);
    core_->CommitAbandon(transaction, failed);
    throw;
  }
  guard.lock();
  core_->CommitFlush(transaction, files);
  core_->CheckInvariants();
}

void TnxBufferManager::RollbackLevel(TnxBaseTransaction& transaction) {
  std::lock_guard guard(core_->lock_);
  core_->RollbackLevel(transaction);
  core_->CheckInvariants();
}

int32_t TnxBufferManager::CommitState(const TnxBaseTransaction& transaction) const {
  std::lock_guard guard(core_->lock_);
  return transaction.CommitState();
}

}  // namespace tessera
