#include "storage/buffer/temp_storage.h"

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

// ---- Tnx1xTempStorage -------------------------------------------------------------------------

uint64_t Tnx1xTempStorage::BlockCountForSize(uint64_t sizeBytes) {
  return (sizeBytes / kBlockSize / kBlocksPerGroup + 1) * kBlocksPerGroup;
}

Tnx1xTempStorage::Tnx1xTempStorage(const std::string& folder, uint64_t sizeBytes,
                                   platform::FileSystem* fileSystem)
    : fs_(fileSystem != nullptr ? fileSystem : &platform::defaultFileSystem()),
      file_(std::make_unique<platform::FileHandle>()) {
  const uint64_t blocks = BlockCountForSize(sizeBytes);
  // Temporary block numbers are kept as 32-bit values (-1 ends a list of pieces).
  if (blocks > 0x7FFFFFFF) throw EnxBufferManagerException(nxe_InvalidParameter);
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
  bitmap_.assign((totalBlocks_ + 63) / 64, 0);
}

Tnx1xTempStorage::~Tnx1xTempStorage() = default;

bool Tnx1xTempStorage::InUse(uint32_t number) const {
  return (bitmap_[number / 64] >> (number % 64)) & 1;
}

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
  if (number == 0 || number >= totalBlocks_ || !InUse(number)) {
    throw EnxBufferManagerException(nxe_TempStorageInvalidBlock);
  }
}

uint32_t Tnx1xTempStorage::PutBlock(const uint8_t* block) {
  std::lock_guard guard(lock_);
  uint32_t number = 0;
  bool fromStack = false;
  if (!freeStack_.empty()) {
    number = freeStack_.back();
    fromStack = true;
  } else if (nextUnused_ < totalBlocks_) {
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
  SetInUse(number, false);
  freeStack_.push_back(number);
}

void Tnx1xTempStorage::ReadBlock(uint32_t number, uint8_t* target) {
  std::lock_guard guard(lock_);
  ReadLocked(number, target);
}

void Tnx1xTempStorage::DropBlock(uint32_t number) {
  std::lock_guard guard(lock_);
  CheckNumber(number);
  SetInUse(number, false);
  freeStack_.push_back(number);
}

bool Tnx1xTempStorage::HasRoom(uint32_t count) const {
  std::lock_guard guard(lock_);
  return uint64_t{count} <= freeStack_.size() + (totalBlocks_ - nextUnused_);
}

uint32_t Tnx1xTempStorage::BlocksInUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

uint32_t Tnx1xTempStorage::Capacity() const { return totalBlocks_ - 1; }

}  // namespace tessera
