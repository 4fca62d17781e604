/*
 * Guards block reads from both sides: the number is tested against the file's block count before
 * the buffer manager is asked for the block, and the signature and stored number are tested on the
 * image that comes back. ReadBlockOfKind runs these steps in that order, and a refusal at either
 * end leaves by exception. The remaining functions build the exception or the text for corruption
 * found later.
 */
#include "storage/format/block_check.h"

#include <cstdio>

#include "storage/file/base_file.h"
#include "storage/format/file_header.h"

namespace tessera {

void CheckBlockNumber(const TnxBaseFile& file, uint32_t blockNumber) {
  // Block 0 is the file header, so it is refused here like a number past the end. With a block
  // count of 8, numbers 1 to 7 pass.
  if (blockNumber == 0 || blockNumber >= file.BlockCount()) {
    // The cast makes numbers from 2^31 up print as negative: 0xFFFFFFFF appears as -1.
    throw EnxFileHeaderException(
        nxe_BadBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        file.FileName().c_str(), static_cast<int32_t>(blockNumber));
  }
}

void CheckBlockKind(const TnxBaseFile& file, const uint8_t* image, uint32_t blockNumber,
                    const char (&signature)[5], TnxBlockKind kind) {
  // A block with the right signature but another block's number is refused too, with the same
  // message as a wrong signature.
  if (HasBlockSignature(image, signature) && GetBlockNumber(image) == blockNumber) return;
  const char* name = file.FileName().c_str();
  const auto number = static_cast<int32_t>(blockNumber);
  switch (kind) {
    case TnxBlockKind::Stream:
      throw EnxFileHeaderException(
          nxe_NotStreamBlock,
          "Block just read from file is not a valid stream block [%s, block %d]", name, number);
    case TnxBlockKind::Data:
      throw EnxFileHeaderException(
          nxe_NotDataBlock, "Block just read from file is not a valid data block [%s, block %d]",
          name, number);
    case TnxBlockKind::Heap:
      throw EnxFileHeaderException(
          nxe_NotHeapBlock, "Block just read from file is not a valid heap block [%s, block %d]",
          name, number);
    case TnxBlockKind::Index:
      throw EnxFileHeaderException(
          nxe_NotIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
          name, number);
    case TnxBlockKind::Memo:
      throw EnxFileHeaderException(
          nxe_GeneralBlobError, "Block just read from file is not a valid BLOB data block [%s, %d]",
          name, number);
  }
  // Reached only when `kind` holds a value outside the enumeration, since each case above throws.
  throw EnxFileHeaderException(nxe_CorruptFile);
}

TnxBlockRef ReadBlockOfKind(TnxBufferManager& manager, TnxBaseFile& file,
                            TnxBaseTransaction* transaction, bool forWriting, uint32_t blockNumber,
                            const char (&signature)[5], TnxBlockKind kind) {
  CheckBlockNumber(file, blockNumber);
  TnxBlockRef block = manager.GetBlock(file, transaction, forWriting, blockNumber);
  CheckBlockKind(file, block.Data(), blockNumber, signature, kind);
  return block;
}

void RaiseCorruption(const TnxBaseFile& file, uint32_t blockNumber, uint32_t offset,
                     std::string_view check) {
  // A string_view need not end in a null character, which %s relies on, hence the copy.
  const std::string what(check);
  throw EnxFileHeaderException(nxe_CorruptFile,
                               "Corrupt file - other than header. [%s, block %u, offset %u: %s]",
                               file.FileName().c_str(), blockNumber, offset, what.c_str());
}

std::string nxFaultAt(uint32_t block, uint32_t offset) {
  return "block " + std::to_string(block) + ", offset " + std::to_string(offset) + ": ";
}

std::string nxBlockSignatureText(const uint8_t* image) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The byte is unsigned, so %02X gives exactly two digits. The bytes 4E 58 00 31 become
    // NX\x001.
    const uint8_t c = image[i];
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

}  // namespace tessera
