// Reading a block by number for a given kind, with the checks every engine
// makes: the number lies inside the file, and the block carries the kind's
// signature and its own number. Also the one place where corruption found
// inside a block is reported.
//
// Thread-safety: as TnxBufferManager::GetBlock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/buffer/buffer_manager.h"
#include "storage/file/block_header.h"

namespace tessera {

class TnxBaseFile;

// Block kinds read through ReadBlockOfKind; each has its own refusal.
enum class TnxBlockKind {
  Stream,  // 15421 "Block just read from file is not a valid stream block [%s, block %d]"
  Data,    // 15413 "Block just read from file is not a valid data block [%s, block %d]"
  Heap,    // 15416 "Block just read from file is not a valid heap block [%s, block %d]"
  Index,   // 15424 "Block just read from file is not a valid index block [%s, block %d]"
  Memo,    // 11896 "Block just read from file is not a valid BLOB data block [%s, %d]"
};

// Refuses a block number that is 0 or not below the file's block count:
// 15409 "Block number is either < 0, or >= number of blocks in file [%s, block %d]".
void CheckBlockNumber(const TnxBaseFile& file, uint32_t blockNumber);

// Refuses an image that does not carry `signature` and `blockNumber` at offset 4,
// with the kind's code and message.
void CheckBlockKind(const TnxBaseFile& file, const uint8_t* image, uint32_t blockNumber,
                    const char (&signature)[5], TnxBlockKind kind);

// CheckBlockNumber, GetBlock, then CheckBlockKind (the handle is given back when
// the check fails).
TnxBlockRef ReadBlockOfKind(TnxBufferManager& manager, TnxBaseFile& file,
                            TnxBaseTransaction* transaction, bool forWriting, uint32_t blockNumber,
                            const char (&signature)[5], TnxBlockKind kind);

// Reports corruption found inside a block: error 8962 "Corrupt file - other
// than header." with the file, block, offset and the name of the check that
// fired. Set a breakpoint here to stop at every corruption found.
[[noreturn]] void RaiseCorruption(const TnxBaseFile& file, uint32_t blockNumber, uint32_t offset,
                                  std::string_view check);

// The prefix of a fault a structure check reports: "block <block>, offset <offset>: ".
std::string nxFaultAt(uint32_t block, uint32_t offset);

// A block's 4-byte signature as text: printable ASCII as it is, any other byte as \xNN.
std::string nxBlockSignatureText(const uint8_t* image);

}  // namespace tessera
