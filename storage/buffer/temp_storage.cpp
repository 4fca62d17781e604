/*
 * Parks 4096-byte block images in one scratch file and hands back a block number as the key for
 * reading or freeing them. Numbers come from a stack of freed ones or from the never-used tail
 * that starts at nextUnused_, while a bitmap records which are in use and guards reads and frees.
 * The Locked helpers, CheckNumber and SetInUse expect the caller to hold lock_, which is not
 * recursive. File space is never given back before the file closes: freeing only changes the
 * bookkeeping.
 */
#include "storage/buffer/temp_storage.h"

#include <algorithm>

#include "infra/error_codes.h"
#include "infra/exception.h"
#include "platform/file/file_system.h"
#include "storage/buffer/buffer_manager.h"

namespace tessera {

namespace {

constexpr char kTempStorageText[] = "Temporary Storage Manager";
constexpr uint64_t kBlocksPerGroup = 512;

[[noreturn]] void RaiseOSError(int32_t code, int osError) {
  throw EnxBufferManagerException(code, nxOSErrorText(osError, kTempStorageText));
}

}  // namespace

// ---- TnxNullTempStorage -----------------------------------------------------------------------

uint32_t TnxNullTempStorage::PutBlock(const uint8_t*) {
  // HasRoom answers false here, so a caller that asks first never reaches this throw. The
  // inherited PutImage fails on its first piece, with nothing to drop.
  throw EnxBufferManagerException(nxe_CapabilityNotSupported);
}
void TnxNullTempStorage::TakeBlock(uint32_t, uint8_t*) {
  throw EnxBufferManagerException(nxe_CapabilityNotSupported);
}
void TnxNullTempStorage::ReadBlock(uint32_t, uint8_t*) {
  throw EnxBufferManagerException(nxe_CapabilityNotSupported);
}
void TnxNullTempStorage::DropBlock(uint32_t) {
  throw EnxBufferManagerException(nxe_CapabilityNotSupported);
}

// ---- TnxBaseTempStorage -----------------------------------------------------------------------

void TnxBaseTempStorage::PutImage(const uint8_t* image, uint32_t pieces, int32_t* numbers) {
  uint32_t done = 0;
  try {
    for (; done < pieces; ++done) {
      numbers[done] = static_cast<int32_t>(PutBlock(image + size_t{done} * kBlockSize));
    }
  } catch (...) {
    for (uint32_t i = 0; i < done; ++i) {
      // A failing drop is swallowed so that the remaining blocks are still dropped and the caller
      // sees the original error.
      try {
        DropBlock(static_cast<uint32_t>(numbers[i]));
      } catch (...) {
      }
    }
    throw;
  }
}

void TnxBaseTempStorage::ReadImage(const int32_t* numbers, uint32_t pieces, uint8_t* target) {
  for (uint32_t i = 0; i < pieces; ++i) {
    ReadBlock(static_cast<uint32_t>(numbers[i]), target + size_t{i} * kBlockSize);
  }
}

// ---- Tnx1xTempStorage -------------------------------------------------------------------------

uint64_t Tnx1xTempStorage::BlockCountForSize(uint64_t sizeBytes) {
  // The division rounds down before the 1 is added: 0 bytes give 512 blocks, 2097151 bytes still
  // 512, and 2097152 bytes give 1024.
  return (sizeBytes / kBlockSize / kBlocksPerGroup + 1) * kBlocksPerGroup;
}

Tnx1xTempStorage::Tnx1xTempStorage(const std::string& folder, uint64_t sizeBytes,
                                   platform::FileSystem* fileSystem, bool growable)
    : fs_(fileSystem != nullptr ? fileSystem : &platform::defaultFileSystem()),
      file_(std::make_unique<platform::FileHandle>()),
      growable_(growable) {
  const uint64_t blocks = BlockCountForSize(sizeBytes);
  // Must come before the narrowing to 32 bits, which would otherwise cut off a huge request
  // silently.
  if (blocks > kMaxBlocks) throw EnxBufferManagerException(nxe_InvalidParameter);
  totalBlocks_ = static_cast<uint32_t>(blocks);
  std::string directory = folder;
  if (directory.empty()) {
    if (int error = fs_->GetTemporaryPath(&directory); error != 0) {
      RaiseOSError(nxe_FileInUse, error);
    }
  }
  // An anonymous file of the platform: hidden, reachable only through this handle, and gone
  // when it is closed or the process ends.
  if (int error = fs_->CreateTemporaryFile(directory, file_.get()); error != 0) {
    RaiseOSError(nxe_FileInUse, error);
  }
  if (int error = file_->SetEndOfFile(static_cast<int64_t>(blocks * kBlockSize)); error != 0) {
    RaiseOSError(nxe_FileInUse, error);
  }
  // One bit per block, rounded up to whole 64-bit words: 512 blocks take 8 words.
  bitmap_.assign((totalBlocks_ + 63) / 64, 0);
}

// Defined here because the header only forward-declares FileHandle, and unique_ptr needs the
// complete type to delete it.
Tnx1xTempStorage::~Tnx1xTempStorage() = default;

bool Tnx1xTempStorage::InUse(uint32_t number) const {
  return (bitmap_[number / 64] >> (number % 64)) & 1;
}

// inUse_ moves even if the bit already has the wanted value, so call this only for a real change
// of state.
void Tnx1xTempStorage::SetInUse(uint32_t number, bool inUse) {
  const uint64_t bit = uint64_t{1} << (number % 64);
  if (inUse) {
    bitmap_[number / 64] |= bit;
    ++inUse_;
  } else {
    bitmap_[number / 64] &= ~bit;
    --inUse_;
  }
}

void Tnx1xTempStorage::CheckNumber(uint32_t number) const {
  // The range test must precede InUse, which indexes the bitmap unchecked. A list end of -1
  // becomes 4294967295 after the cast and is refused as out of range.
  if (number == 0 || number >= totalBlocks_ || !InUse(number)) {
    throw EnxBufferManagerException(nxe_TempStorageInvalidBlock);
  }
}

bool Tnx1xTempStorage::GrowLocked(uint32_t count) {
  if (!growable_ || count > kMaxBlocks - totalBlocks_) return false;
  // Doubles, or adds count if that is more: from 512 blocks, a count of 1 gives 1024 and a count
  // of 600 gives 1112. The file is lengthened before totalBlocks_ changes, so a refusal leaves the
  // bookkeeping as it was.
  const uint64_t wanted =
      std::max<uint64_t>(uint64_t{totalBlocks_} * 2, uint64_t{totalBlocks_} + count);
  const auto blocks = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxBlocks));
  if (file_->SetEndOfFile(static_cast<int64_t>(uint64_t{blocks} * kBlockSize)) != 0) return false;
  totalBlocks_ = blocks;
  bitmap_.resize((totalBlocks_ + 63) / 64, 0);
  return true;
}

uint32_t Tnx1xTempStorage::FreeLocked() const {
  return static_cast<uint32_t>(freeStack_.size()) + (totalBlocks_ - nextUnused_);
}

void Tnx1xTempStorage::PutImage(const uint8_t* image, uint32_t pieces, int32_t* numbers) {
  std::lock_guard guard(lock_);
  // Taken only while no freed number waits, since reuse comes first. The sum is widened to 64 bits
  // so that it cannot wrap.
  if (freeStack_.empty() &&
      (nextUnused_ + uint64_t{pieces} <= totalBlocks_ || GrowLocked(pieces))) {
    // One write for the whole image, into never-used blocks.
    const size_t bytes = size_t{pieces} * kBlockSize;
    size_t done = 0;
    const int error =
        file_->WriteAt(image, bytes, static_cast<int64_t>(nextUnused_) * kBlockSize, &done);
    if (error != 0) RaiseOSError(nxe_WriteFailure, error);
    if (done != bytes) RaiseOSError(nxe_WriteFailure, EIO);
    // Numbers are claimed only after the full write, so a failure above needs no release.
    for (uint32_t i = 0; i < pieces; ++i) {
      numbers[i] = static_cast<int32_t>(nextUnused_);
      SetInUse(nextUnused_++, true);
    }
    return;
  }
  // Room for the whole image is secured before the first number is taken, so the loop cannot run
  // out. With 7 and 9 on the stack (9 on top) and nextUnused_ at 20, three pieces get 9, 7 and 20.
  if (FreeLocked() < pieces && !GrowLocked(pieces)) {
    throw EnxBufferManagerException(nxe_TempStorageFull);
  }
  uint32_t taken = 0;
  try {
    for (; taken < pieces; ++taken) {
      uint32_t number = 0;
      if (!freeStack_.empty()) {
        number = freeStack_.back();
        freeStack_.pop_back();
      } else {
        number = nextUnused_++;
      }
      SetInUse(number, true);
      numbers[taken] = static_cast<int32_t>(number);
      size_t done = 0;
      const int error = file_->WriteAt(image + size_t{taken} * kBlockSize, kBlockSize,
                                       static_cast<int64_t>(number) * kBlockSize, &done);
      if (error != 0 || done != kBlockSize) {
        ++taken;  // released below with the others
        RaiseOSError(nxe_WriteFailure, error != 0 ? error : EIO);
      }
    }
  } catch (...) {
    // Numbers taken from the tail also go to the stack; nextUnused_ is not moved back.
    for (uint32_t i = 0; i < taken; ++i) {
      SetInUse(static_cast<uint32_t>(numbers[i]), false);
      freeStack_.push_back(static_cast<uint32_t>(numbers[i]));
    }
    throw;
  }
}

void Tnx1xTempStorage::ReadImage(const int32_t* numbers, uint32_t pieces, uint8_t* target) {
  std::lock_guard guard(lock_);
  uint32_t i = 0;
  while (i < pieces) {
    // A run of consecutive numbers is read with one call.
    uint32_t run = 1;
    CheckNumber(static_cast<uint32_t>(numbers[i]));
    // Numbers 5, 6, 7, 20 take two reads: three blocks from 5, then one from 20. Each number is
    // checked before its run is read.
    while (i + run < pieces && numbers[i + run] == numbers[i] + static_cast<int32_t>(run)) {
      CheckNumber(static_cast<uint32_t>(numbers[i + run]));
      ++run;
    }
    const size_t bytes = size_t{run} * kBlockSize;
    size_t done = 0;
    const int error = file_->ReadAt(target + size_t{i} * kBlockSize, bytes,
                                    static_cast<int64_t>(numbers[i]) * kBlockSize, &done);
    if (error != 0) RaiseOSError(nxe_ReadFailure, error);
    if (done != bytes) RaiseOSError(nxe_ReadFailure, EIO);
    i += run;
  }
}

uint32_t Tnx1xTempStorage::PutBlock(const uint8_t* block) {
  std::lock_guard guard(lock_);
  uint32_t number = 0;
  bool fromStack = false;
  if (!freeStack_.empty()) {
    // The number is only peeked at; it leaves the stack, or the tail advances, after the write
    // succeeds, so a failed write leaves the block free.
    number = freeStack_.back();
    fromStack = true;
  } else if (nextUnused_ < totalBlocks_ || GrowLocked(1)) {
    number = nextUnused_;
  } else {
    throw EnxBufferManagerException(nxe_TempStorageFull);
  }
  size_t done = 0;
  const int error =
      file_->WriteAt(block, kBlockSize, static_cast<int64_t>(number) * kBlockSize, &done);
  if (error != 0) RaiseOSError(nxe_WriteFailure, error);
  if (done != kBlockSize) RaiseOSError(nxe_WriteFailure, EIO);
  if (fromStack) {
    freeStack_.pop_back();
  } else {
    ++nextUnused_;
  }
  SetInUse(number, true);
  return number;
}

void Tnx1xTempStorage::ReadLocked(uint32_t number, uint8_t* target) {
  CheckNumber(number);
  size_t done = 0;
  const int error =
      file_->ReadAt(target, kBlockSize, static_cast<int64_t>(number) * kBlockSize, &done);
  if (error != 0) RaiseOSError(nxe_ReadFailure, error);
  if (done != kBlockSize) RaiseOSError(nxe_ReadFailure, EIO);
}

void Tnx1xTempStorage::TakeBlock(uint32_t number, uint8_t* target) {
  std::lock_guard guard(lock_);
  ReadLocked(number, target);
  // Freed only after the read, which may throw. The number is now on top of the stack and is the
  // next one reused.
  SetInUse(number, false);
  freeStack_.push_back(number);
}

void Tnx1xTempStorage::ReadBlock(uint32_t number, uint8_t* target) {
  std::lock_guard guard(lock_);
  ReadLocked(number, target);
}

void Tnx1xTempStorage::DropBlock(uint32_t number) {
  std::lock_guard guard(lock_);
  // Also stops a second drop, which would put the number on the stack twice and give one block to
  // two images.
  CheckNumber(number);
  SetInUse(number, false);
  freeStack_.push_back(number);
}

bool Tnx1xTempStorage::HasRoom(uint32_t count) const {
  std::lock_guard guard(lock_);
  // Counts what kMaxBlocks still allows without trying to lengthen the file, so a later put can
  // still fail. Other threads may also take the room once the lock is released.
  const uint64_t growth = growable_ ? kMaxBlocks - totalBlocks_ : 0;
  return uint64_t{count} <= freeStack_.size() + (totalBlocks_ - nextUnused_) + growth;
}

uint32_t Tnx1xTempStorage::BlocksInUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

uint32_t Tnx1xTempStorage::Capacity() const {
  std::lock_guard guard(lock_);
  // A file of 512 blocks gives 511; the value rises when GrowLocked succeeds.
  return totalBlocks_ - 1;
}

}  // namespace tessera
