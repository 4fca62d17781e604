// Temporary storage: a scratch file of fixed size where the buffer manager parks block images
// when memory runs short. Its unit is a temporary block of 4096 bytes; temporary block 0 is
// never used. An image of S bytes is parked as S / 4096 temporary blocks.
//
// Tnx1xTempStorage keeps a bitmap of the blocks in use and a stack of freed numbers that are
// reused first; otherwise the next never-used block is taken. The file is a hidden temporary
// file of the platform that disappears when it is closed (or the process ends), set to its full
// length when the storage is created.
//
// TnxNullTempStorage has no room and refuses everything with 12289 "Capability not supported.".
//
// Errors: 15497 "Temporary Storage: Full" when no block is left; 15496 "Temporary Storage:
// Invalid block number" for a number not in use; operating-system failures with the
// description "Temporary Storage Manager" (9221 creating, 9217 reading, 9218 writing).
// Thread-safety: every operation of Tnx1xTempStorage may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class FileSystem;
class FileHandle;
}  // namespace platform

namespace tessera {

class TnxBaseTempStorage {
 public:
  static constexpr uint32_t kBlockSize = 4096;

  TnxBaseTempStorage() = default;
  TnxBaseTempStorage(const TnxBaseTempStorage&) = delete;
  TnxBaseTempStorage& operator=(const TnxBaseTempStorage&) = delete;
  virtual ~TnxBaseTempStorage() = default;

  // Stores 4096 bytes; returns the temporary block number (>= 1).
  virtual uint32_t PutBlock(const uint8_t* block) = 0;
  // Reads the block into `target` (4096 bytes) and frees it. On a read failure the block stays
  // in use.
  virtual void TakeBlock(uint32_t number, uint8_t* target) = 0;
  // Reads the block into `target` without freeing it.
  virtual void ReadBlock(uint32_t number, uint8_t* target) = 0;
  // Frees the block.
  virtual void DropBlock(uint32_t number) = 0;
  // Whether `count` more blocks fit.
  virtual bool HasRoom(uint32_t count) const = 0;
  // Blocks currently in use.
  virtual uint32_t BlocksInUse() const = 0;
  // Blocks that can be in use at the same time (the file's blocks less block 0).
  virtual uint32_t Capacity() const = 0;

  // Stores an image of `pieces` x 4096 bytes; its temporary block numbers go to `numbers`.
  // On a failure nothing stays in use. Default: PutBlock piece by piece.
  virtual void PutImage(const uint8_t* image, uint32_t pieces, int32_t* numbers);
  // Reads the image stored as `numbers` (`pieces` of them) into `target` without freeing it.
  // Default: ReadBlock piece by piece.
  virtual void ReadImage(const int32_t* numbers, uint32_t pieces, uint8_t* target);
};

class TnxNullTempStorage final : public TnxBaseTempStorage {
 public:
  uint32_t PutBlock(const uint8_t* block) override;
  void TakeBlock(uint32_t number, uint8_t* target) override;
  void ReadBlock(uint32_t number, uint8_t* target) override;
  void DropBlock(uint32_t number) override;
  bool HasRoom(uint32_t) const override { return false; }
  uint32_t BlocksInUse() const override { return 0; }
  uint32_t Capacity() const override { return 0; }
};

class Tnx1xTempStorage final : public TnxBaseTempStorage {
 public:
  // Temporary blocks for a requested size in bytes: the next multiple of 512 strictly above
  // size / 4096 / 512 groups, that is (size / 4096 / 512 + 1) x 512.
  static uint64_t BlockCountForSize(uint64_t sizeBytes);

  // Creates the storage file in `folder` with room for BlockCountForSize(sizeBytes) blocks.
  // With `growable`, a full storage doubles its file instead of refusing a block (up to
  // kMaxBlocks; 15497 only when the file cannot grow): the buffer manager's storage for the
  // private copies of transactions larger than its memory limit.
  // `fileSystem`: Default (nullptr): the platform's file system; must outlive the storage.
  // Errors: 9221 when the file cannot be created or sized.
  Tnx1xTempStorage(const std::string& folder, uint64_t sizeBytes,
                   platform::FileSystem* fileSystem = nullptr, bool growable = false);

  // The most temporary blocks a storage can have (numbers are kept as 32-bit values, -1 ends
  // a list of pieces).
  static constexpr uint32_t kMaxBlocks = 0x7FFFFFFF;
  ~Tnx1xTempStorage() override;

  uint32_t PutBlock(const uint8_t* block) override;
  void TakeBlock(uint32_t number, uint8_t* target) override;
  void ReadBlock(uint32_t number, uint8_t* target) override;
  void DropBlock(uint32_t number) override;
  bool HasRoom(uint32_t count) const override;
  uint32_t BlocksInUse() const override;
  uint32_t Capacity() const override;
  // A run of consecutive never-used blocks is written with one write and read back with one.
  void PutImage(const uint8_t* image, uint32_t pieces, int32_t* numbers) override;
  void ReadImage(const int32_t* numbers, uint32_t pieces, uint8_t* target) override;

  bool Growable() const { return growable_; }
  // Number of temporary blocks of the file, block 0 included.
  uint32_t TotalBlocks() const { return totalBlocks_; }

 private:
  bool InUse(uint32_t number) const;
  void SetInUse(uint32_t number, bool inUse);
  void CheckNumber(uint32_t number) const;
  void ReadLocked(uint32_t number, uint8_t* target);
  // Makes room for `count` more never-used blocks when the storage can grow; false when it
  // cannot (full, or the file could not be lengthened).
  bool GrowLocked(uint32_t count);
  uint32_t FreeLocked() const;
  uint32_t TakeNumberLocked();

  mutable std::mutex lock_;
  platform::FileSystem* fs_;
  std::unique_ptr<platform::FileHandle> file_;
  uint32_t totalBlocks_ = 0;
  uint32_t nextUnused_ = 1;
  uint32_t inUse_ = 0;
  bool growable_ = false;
  std::vector<uint64_t> bitmap_;
  // Freed numbers, reused first.
  std::vector<uint32_t> freeStack_;
};

}  // namespace tessera
