// The file-header format of Tessera 1.x table files ("NX!1"): formatting block 0
// of a new file, reading and checking the header of an existing one, access to
// the six header areas in a transaction, and block allocation with the
// free-block chain. The byte layout is in storage/file/file_header_layout.h.
//
// Formats are found through a registry keyed by the four signature bytes
// (storage/format/header_registry.h); the one format of this system is
// Tnx1xFileHeaderAccessFactory.
//
// Thread-safety: a factory is immutable after construction and may be shared.
// A header-access object belongs to one transaction and is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/buffer/buffer_manager.h"
#include "storage/file/block_header.h"
#include "storage/file/file_header_layout.h"

namespace tessera {

class TnxBaseFile;

// Errors of the file-header format, block allocation and block checks.
class EnxFileHeaderException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// What a new file's header is made of (from the data dictionary and its file
// descriptor).
struct TnxNewHeaderParams {
  uint32_t blockSizeCode = 0;                // 0..4
  uint32_t encryptionOverhead = 0;           // bytes per block taken by the encryption engine
  std::string encryptionEngine;              // empty = not encrypted; cut to 31 characters
  std::string streamEngine = "nx1xDefault";  // cut to 31 characters
  uint32_t version = kFormatVersion;
};

// The header fields of an existing file, as ReadHeader finds them.
struct TnxHeaderInfo {
  std::array<char, 4> signature{};
  uint64_t stamp = 0;
  uint32_t blockSizeCode = 0;
  uint32_t usableBlockSize = 0;
  uint32_t firstFreeBlock = kNoFreeBlock;
  uint32_t freeBlockCount = 0;
  uint32_t blockCount = 0;
  uint32_t version = 0;
  std::string encryptionEngine;
  std::string streamEngine;
};

// Block 0 as seen by one transaction, held for reading or for writing. Engines
// reach their header area only through such an object and release it (destroy
// it) when done. Move-only; the block is given back on destruction.
class TnxBaseFileHeaderAccess {
 public:
  TnxBaseFileHeaderAccess(const TnxBaseFileHeaderAccess&) = delete;
  TnxBaseFileHeaderAccess& operator=(const TnxBaseFileHeaderAccess&) = delete;
  virtual ~TnxBaseFileHeaderAccess() = default;

  // The 256 bytes of a header area. Writable only when ForWriting().
  uint8_t* Area(TnxHeaderArea area) const { return block_.Data() + HeaderAreaOffset(area); }
  // The whole block 0 image.
  uint8_t* Header() const { return block_.Data(); }
  bool ForWriting() const { return block_.ForWriting(); }
  TnxBaseFile& File() const { return file_; }
  TnxBufferManager& BufferManager() const { return manager_; }
  TnxBaseTransaction* Transaction() const { return transaction_; }

  uint32_t BlockCount() const;
  uint32_t FreeBlockCount() const;
  uint32_t FirstFreeBlock() const;

  // Returns a new modifiable block for the caller: the head of the free-block
  // chain when there is one, else a new block numbered block count. The image
  // is zero-filled except the transaction stamp (offset 8) and carries its own
  // number at offset 4; the caller writes its signature and the rest. With
  // TnxNewImage::HeaderOnly only the block header is so: the bytes from
  // kBlockHeaderSize up to the usable block size are unset and the caller
  // writes every one of them.
  // Requires: ForWriting(); the transaction is active.
  // Errors: 9479 "Table is full." at the maximum block count (nothing changes;
  // the transaction stays intact); 8962 when the free-block chain names a block
  // that is not a free block; 10756 when the header is not held for writing.
  virtual TnxBlockRef AllocateBlock(TnxNewImage image = TnxNewImage::Zeroed) = 0;

  // Turns a modifiable block into a free block: "DEAD" at 0, the current first
  // free block at 16; it becomes the head of the chain (last in, first out).
  // The rest of the block keeps its former contents. Requires: ForWriting();
  // `block` was taken for writing in the same transaction and is not block 0
  // (else 9986); 10756 when the header is not held for writing.
  virtual void FreeBlock(TnxBlockRef& block) = 0;

 protected:
  TnxBaseFileHeaderAccess(TnxBufferManager& manager, TnxBaseFile& file,
                          TnxBaseTransaction* transaction, TnxBlockRef block)
      : manager_(manager), file_(file), transaction_(transaction), block_(std::move(block)) {}

  TnxBufferManager& manager_;
  TnxBaseFile& file_;
  TnxBaseTransaction* transaction_;
  TnxBlockRef block_;
};

// A registered header format: creates, reads and accesses file headers of one
// signature.
class TnxBaseFileHeaderAccessFactory {
 public:
  virtual ~TnxBaseFileHeaderAccessFactory() = default;

  // The four signature bytes this format is registered under.
  virtual std::array<char, 4> Signature() const = 0;

  // Formats block 0 of a new, empty file in `transaction` (see Tnx1x below) and
  // sets the file object's header fields. Requires: the transaction is active;
  // the file is open for writing and holds no blocks.
  virtual void CreateHeader(TnxBufferManager& manager, TnxBaseFile& file,
                            TnxBaseTransaction& transaction, const TnxNewHeaderParams& params,
                            std::string_view signature) const = 0;

  // Reads the header of an existing file (its first 4096 bytes, straight from
  // the file, not through the cache) and sets the file object's header fields,
  // its header format and its maximum block count. Errors: the file layer's
  // short-read error 9217; 9992 "\"<file>\" is not a Tessera formatted file,
  // or its file header is corrupt" for another signature or a header whose
  // block size, usable size or block count cannot be right; 15415 for a
  // version above 10301 (see TnxTableFile::Open for the order of checks).
  virtual TnxHeaderInfo ReadHeader(TnxBaseFile& file) const = 0;

  // Returns block 0 as `transaction` sees it (nullptr: the committed image).
  // With forWriting the block is made modifiable in the transaction and
  // stamped. Requires for writing: an active, non-snapshot transaction.
  virtual std::unique_ptr<TnxBaseFileHeaderAccess> AccessHeader(TnxBufferManager& manager,
                                                                TnxBaseFile& file,
                                                                TnxBaseTransaction* transaction,
                                                                bool forWriting) const = 0;
};

// The format of Tessera 1.x files, signature "NX!1".
class Tnx1xFileHeaderAccessFactory : public TnxBaseFileHeaderAccessFactory {
 public:
  std::array<char, 4> Signature() const override { return {'N', 'X', '!', '1'}; }
  void CreateHeader(TnxBufferManager& manager, TnxBaseFile& file, TnxBaseTransaction& transaction,
                    const TnxNewHeaderParams& params, std::string_view signature) const override;
  TnxHeaderInfo ReadHeader(TnxBaseFile& file) const override;
  std::unique_ptr<TnxBaseFileHeaderAccess> AccessHeader(TnxBufferManager& manager,
                                                        TnxBaseFile& file,
                                                        TnxBaseTransaction* transaction,
                                                        bool forWriting) const override;
};

// The table file an engine is bound to: the buffer manager holding its blocks,
// the file object and the file's header format. A plain bundle of references;
// the referenced objects outlive the engines bound to them.
struct TnxEngineFile {
  TnxBufferManager& manager;
  TnxBaseFile& file;
  const TnxBaseFileHeaderAccessFactory& format;

  // Block 0 as `transaction` sees it (see AccessHeader above).
  std::unique_ptr<TnxBaseFileHeaderAccess> AccessHeader(TnxBaseTransaction* transaction,
                                                        bool forWriting) const {
    return format.AccessHeader(manager, file, transaction, forWriting);
  }
  // The 32-bit field at `offset` of header area `area` of block 0 as `transaction` sees it:
  // what AccessHeader(transaction, false)->Area(area) shows there, read without making an
  // access object (the areas lie where Area finds them in every format). For engines that
  // read one field of their area on every operation. Requires: offset + 4 <= 256.
  uint32_t HeaderAreaU32(TnxBaseTransaction* transaction, TnxHeaderArea area,
                         uint32_t offset = 0) const {
    const TnxBlockRef block = manager.GetHeaderBlock(file, transaction, false);
    return getU32(block.Data() + HeaderAreaOffset(area) + offset);
  }
  // Block 0 as `transaction` sees it, held by a plain handle: what AccessHeader holds, without
  // the access object (its header area `area` at HeaderArea(block, area)). For an engine's
  // most frequent change that touches its own area only; allocating or freeing blocks needs
  // AccessHeader. Requires for writing: as AccessHeader.
  TnxBlockRef HeaderBlock(TnxBaseTransaction* transaction, bool forWriting) const {
    return manager.GetHeaderBlock(file, transaction, forWriting);
  }
  static uint8_t* HeaderArea(const TnxBlockRef& block, TnxHeaderArea area) {
    return block.Data() + HeaderAreaOffset(area);
  }
};

// Decodes the header fields of a block 0 image (at least 1792 bytes). Pure.
TnxHeaderInfo DecodeHeaderInfo(const uint8_t* header);

// Largest file size of a volume -> maximum block count: size >> block shift,
// capped at 4,294,967,295. Pure.
uint32_t MaxBlockCountFor(uint64_t maxFileSize, uint32_t blockSizeCode);

// Length-prefixed engine name in a 32-byte header field (at most 31 characters).
std::string GetHeaderName(const uint8_t* field);
void PutHeaderName(uint8_t* field, std::string_view name);

}  // namespace tessera
