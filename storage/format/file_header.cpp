/*
 * Creates, reads and updates block 0, the header that holds a file's geometry, engine names, block
 * counts and the head of its free list. CreateHeader and ReadHeader both hand the header's fields
 * to the file object as its layout and then set its block limit; AccessHeader wraps the header
 * block for later allocation and freeing. Allocation takes the head of the free list and extends
 * the file only when the free count is zero. Freeing pushes onto the same list, so the block freed
 * last is reused first. Both change the header image in place, under the caller's transaction.
 */
#include "storage/format/file_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

std::string GetHeaderName(const uint8_t* field) {
  // The field is a length byte followed by the characters. The clamp keeps a damaged length byte
  // from reading past the field.
  const size_t length = std::min<size_t>(field[0], kHdrEngineNameSize - 1);
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

void PutHeaderName(uint8_t* field, std::string_view name) {
  const size_t length = std::min<size_t>(name.size(), kHdrEngineNameSize - 1);
  // Clearing the whole field first leaves no tail of a longer earlier name behind a shorter one. A
  // name too long for the field is cut without an error.
  std::memset(field, 0, kHdrEngineNameSize);
  field[0] = static_cast<uint8_t>(length);
  std::memcpy(field + 1, name.data(), length);
}

// Copies the fields out without judging them; ReadHeader does the checks afterwards. The image
// must reach to the end of the stream engine name.
TnxHeaderInfo DecodeHeaderInfo(const uint8_t* header) {
  TnxHeaderInfo info;
  std::memcpy(info.signature.data(), header + kHdrSignature, 4);
  info.stamp = getU64(header + kHdrStamp);
  info.blockSizeCode = getU32(header + kHdrBlockSizeCode);
  info.usableBlockSize = getU32(header + kHdrUsableBlockSize);
  info.firstFreeBlock = getU32(header + kHdrFirstFreeBlock);
  info.freeBlockCount = getU32(header + kHdrFreeBlockCount);
  info.blockCount = getU32(header + kHdrBlockCount);
  info.version = getU32(header + kHdrVersion);
  info.encryptionEngine = GetHeaderName(header + kHdrEncryptionEngine);
  info.streamEngine = GetHeaderName(header + kHdrStreamEngine);
  return info;
}

uint32_t MaxBlockCountFor(uint64_t maxFileSize, uint32_t blockSizeCode) {
  // A part block at the end is dropped: with a shift of 12, a limit of 10,000 bytes gives 2
  // blocks. The cap on the next line matters because a plain cast would turn 2^32 blocks into 0.
  const uint64_t blocks = maxFileSize >> BlockShiftFromCode(blockSizeCode);
  return blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

// ---- Header access ----------------------------------------------------------------------------

uint32_t TnxBaseFileHeaderAccess::BlockCount() const {
  return getU32(block_.Data() + kHdrBlockCount);
}
uint32_t TnxBaseFileHeaderAccess::FreeBlockCount() const {
  return getU32(block_.Data() + kHdrFreeBlockCount);
}
uint32_t TnxBaseFileHeaderAccess::FirstFreeBlock() const {
  return getU32(block_.Data() + kHdrFirstFreeBlock);
}

namespace {

class Tnx1xFileHeaderAccess final : public TnxBaseFileHeaderAccess {
 public:
  // Allocation and freeing change block 0: the header must be held for writing.
  void RequireWriting() const {
    // The transaction is tested as well as the write hold because AllocateBlock dereferences it
    // for NewBlock.
    if (!ForWriting() || transaction_ == nullptr) {
      throw EnxFileHeaderException(nxe_NotApplicable);
    }
  }

  Tnx1xFileHeaderAccess(TnxBufferManager& manager, TnxBaseFile& file,
                        TnxBaseTransaction* transaction, TnxBlockRef block)
      : TnxBaseFileHeaderAccess(manager, file, transaction, std::move(block)) {}

  TnxBlockRef AllocateBlock(TnxNewImage image) override {
    RequireWriting();
    uint8_t* header = block_.Data();
    TnxBlockRef result;
    const uint32_t freeCount = getU32(header + kHdrFreeBlockCount);
    const uint32_t usable = file_.UsableBlockSize();
    if (freeCount != 0) {
      const uint32_t number = getU32(header + kHdrFirstFreeBlock);
      const uint32_t count = getU32(header + kHdrBlockCount);
      // The link is tested before the fetch, since a damaged one could lead to the header itself
      // or past the end of the file.
      if (number == 0 || number >= count) {
        RaiseCorruption(file_, 0, kHdrFirstFreeBlock, "first free block");
      }
      result = manager_.GetBlock(file_, transaction_, true, number);
      uint8_t* data = result.Data();
      // A block that does not look free may still be in use, and handing it out would overwrite
      // its contents. The test comes before any change, so a refusal leaves the header fields and
      // this block's bytes as they were.
      if (!HasBlockSignature(data, kSigFreeBlock) || GetBlockNumber(data) != number) {
        RaiseCorruption(file_, number, 0, "free block signature");
      }
      // The next link lives inside the free block, so it is taken before the clearing below. With
      // a list of 7 then 4 and a count of 2, block 7 is handed out, the head becomes 4 and the
      // count 1.
      putU32(header + kHdrFirstFreeBlock, getU32(data + kFreeBlockNextOffset));
      putU32(header + kHdrFreeBlockCount, freeCount - 1);
      // Hand the block out clean, keeping the stamp the buffer manager wrote.
      std::memset(data, 0, kBlockStampOffset);
      // For any other image kind the body keeps the bytes of its earlier use, so the caller must
      // not count on zeros.
      if (image == TnxNewImage::Zeroed) {
        std::memset(data + kBlockHeaderSize, 0, usable - kBlockHeaderSize);
      }
    } else {
      const uint32_t number = getU32(header + kHdrBlockCount);
      // Blocks are numbered from 0, so the old count is the new block's number: a count of 12
      // gives block 12 and a count of 13. Testing the limit first leaves a full file unchanged.
      if (number >= file_.MaxBlockCount()) throw EnxFileHeaderException(nxe_TableFull);
      result = manager_.NewBlock(file_, *transaction_, number, image);
      putU32(header + kHdrBlockCount, number + 1);
      // Taking the larger value means the file object's own count is never lowered here.
      file_.SetBlockCount(std::max(file_.BlockCount(), number + 1));
    }
    // Both paths store the number that CheckBlockKind later compares. The signature is left to the
    // caller, who knows what the block is for.
    SetBlockNumber(result.Data(), result.BlockNumber());
    return result;
  }

  void FreeBlock(TnxBlockRef& block) override {
    RequireWriting();
    // Block 0 is the header and can never join the free list. The block must be held for writing
    // because its image is rewritten below.
    if (!block.ForWriting() || block.BlockNumber() == 0) {
      throw EnxFileHeaderException(nxe_InvalidParameter);
    }
    uint8_t* header = block_.Data();
    uint8_t* image = block.Data();
    const uint32_t number = block.BlockNumber();
    SetBlockSignature(image, kSigFreeBlock);
    SetBlockNumber(image, number);
    // The old head is saved in the block before the header is pointed at it; in the other order
    // the rest of the list would be lost. Freeing block 9 when the head is 7 and the count 2 makes
    // 9 link to 7, the head 9 and the count 3.
    putU32(image + kFreeBlockNextOffset, getU32(header + kHdrFirstFreeBlock));
    putU32(header + kHdrFirstFreeBlock, number);
    putU32(header + kHdrFreeBlockCount, getU32(header + kHdrFreeBlockCount) + 1);
  }
};

void ApplyHeaderToFile(TnxBaseFile& file, const TnxHeaderInfo& info,
                       const TnxBaseFileHeaderAccessFactory* format) {
  TnxBaseFileLayout layout;
  layout.blockSizeCode = info.blockSizeCode;
  layout.usableBlockSize = info.usableBlockSize;
  layout.blockCount = info.blockCount;
  layout.encryptionEngineName = info.encryptionEngine;
  layout.streamEngineName = info.streamEngine;
  layout.formatVersion = info.version;
  layout.headerFormat = format;
  file.SetHeaderLayout(layout);
}

uint64_t MaxFileSizeOf(TnxBaseFile& file) {
  const int64_t size = file.MaxFileSize();
  // Without this test a negative size would turn into a huge unsigned limit.
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

[[noreturn]] void RaiseNotFormatted(const TnxBaseFile& file) {
  throw EnxFileHeaderException(nxe_CannotOpenFile,
                               "\"%s\" is not a Tessera formatted file, or its file header is "
                               "corrupt",
                               file.FileName().c_str());
}

}  // namespace

void Tnx1xFileHeaderAccessFactory::CreateHeader(TnxBufferManager& manager, TnxBaseFile& file,
                                                TnxBaseTransaction& transaction,
                                                const TnxNewHeaderParams& params,
                                                std::string_view signature) const {
  // The signature must be exactly four characters because four bytes are copied from it below.
  if (!IsValidBlockSizeCode(params.blockSizeCode) || signature.size() != 4) {
    throw EnxFileHeaderException(nxe_InvalidParameter);
  }
  const uint32_t blockSize = BlockSizeFromCode(params.blockSizeCode);
  // This keeps the usable size within what ReadHeader accepts, which is at least half the block.
  // For 4096-byte blocks the largest overhead is 2047, leaving 2049.
  if (params.encryptionOverhead >= blockSize / 2) {
    throw EnxFileHeaderException(nxe_InvalidParameter);
  }
  TnxHeaderInfo info;
  std::memcpy(info.signature.data(), signature.data(), 4);
  info.blockSizeCode = params.blockSizeCode;
  info.usableBlockSize = blockSize - params.encryptionOverhead;
  info.firstFreeBlock = kNoFreeBlock;
  info.freeBlockCount = 0;
  info.blockCount = 1;
  info.version = params.version;
  // The names are cut to what the header field can hold, so the layout given to the file now
  // matches what ReadHeader will find later.
  info.encryptionEngine = params.encryptionEngine.substr(0, kHdrEngineNameSize - 1);
  info.streamEngine = params.streamEngine.substr(0, kHdrEngineNameSize - 1);
  // The layout is set before NewBlock so that the file already knows its block size when block 0
  // is made.
  ApplyHeaderToFile(file, info, this);
  file.SetMaxBlockCount(MaxBlockCountFor(MaxFileSizeOf(file), params.blockSizeCode));

  TnxBlockRef block = manager.NewBlock(file, transaction, 0);
  uint8_t* header = block.Data();
  std::memset(header, 0, kHdrStructuredSize);
  std::memcpy(header + kHdrSignature, signature.data(), 4);
  putU32(header + kHdrBlockNumber, 0);
  putU64(header + kHdrStamp, 0);
  putU32(header + kHdrBlockSizeCode, info.blockSizeCode);
  putU32(header + kHdrUsableBlockSize, info.usableBlockSize);
  putU32(header + kHdrFirstFreeBlock, kNoFreeBlock);
  putU32(header + kHdrFreeBlockCount, 0);
  putU32(header + kHdrBlockCount, 1);
  putU32(header + kHdrVersion, info.version);
  PutHeaderName(header + kHdrEncryptionEngine, info.encryptionEngine);
  PutHeaderName(header + kHdrStreamEngine, info.streamEngine);
}

TnxHeaderInfo Tnx1xFileHeaderAccessFactory::ReadHeader(TnxBaseFile& file) const {
  std::vector<uint8_t> header(kHeaderProbeSize);
  // Read straight from the file rather than through the buffer manager, because the block size is
  // not known until these bytes are decoded.
  file.ReadAt(kHeaderProbeSize, header.data(), 0);
  TnxHeaderInfo info = DecodeHeaderInfo(header.data());
  // CreateHeader writes whatever four characters it is given, but a file can be read back here
  // only if they were "NX!1".
  if (std::memcmp(info.signature.data(), "NX!1", 4) != 0) RaiseNotFormatted(file);
  // A header whose geometry cannot be right is refused before anything relies on it.
  if (!IsValidBlockSizeCode(info.blockSizeCode) ||
      info.usableBlockSize > BlockSizeFromCode(info.blockSizeCode) ||
      info.usableBlockSize < BlockSizeFromCode(info.blockSizeCode) / 2 || info.blockCount == 0 ||
      GetBlockNumber(header.data()) != 0) {
    RaiseNotFormatted(file);
  }
  ApplyHeaderToFile(file, info, this);
  if (info.version > kNewestFormatVersion) {
    // The version is stored as a whole number of ten-thousandths, so 12345 is shown as 1.2345.
    throw EnxFileHeaderException(
        nxe_NewerTableVersion,
        "Table \"%s\" was created with version %5.4f of Tessera, which is newer than this "
        "server's version (%5.4f).",
        file.FileName().c_str(), info.version / 10000.0, kNewestFormatVersion / 10000.0);
  }
  file.SetMaxBlockCount(MaxBlockCountFor(MaxFileSizeOf(file), info.blockSizeCode));
  return info;
}

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx1xFileHeaderAccessFactory::AccessHeader(
    TnxBufferManager& manager, TnxBaseFile& file, TnxBaseTransaction* transaction,
    bool forWriting) const {
  // The block moves into the access object, which holds it from then on. A null transaction is
  // enough for reading the counts, while AllocateBlock and FreeBlock refuse it.
  TnxBlockRef block = manager.GetHeaderBlock(file, transaction, forWriting);
  return std::make_unique<Tnx1xFileHeaderAccess>(manager, file, transaction, std::move(block));
}

}  // namespace tessera
