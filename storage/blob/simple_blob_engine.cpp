/*
 * Stores each BLOB as a singly linked chain of whole blocks, and the number of the first block is
 * the BLOB's number. First opens and verifies that block, Next does the same for each later one,
 * and every walk adds up the used counts to turn a BLOB offset into a place in a block. Blocks
 * written here are full except the last, because WriteBlob links a new block only once the current
 * one has no room. File and handler BLOBs keep a small payload in a single block, and their length
 * and reads go to the external file or the handler. Walks that follow links are bounded by the
 * file's block count, so a damaged chain that loops ends in an error.
 */
#include <algorithm>
#include <cstring>

#include "infra/endian.h"
#include "storage/blob/blob_engine.h"
#include "storage/blob/heap_layout.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

// Block layout: storage/blob/heap_layout.h ("NXBH"). The first block carries the kind and the
// total length; data runs from offset 27 of each block in chain order.

Tnx1xSimpleBlobEngine::Tnx1xSimpleBlobEngine(TnxEngineFile file, TnxBlobEngineContext context)
    : TnxBaseBlobEngine(file, context) {}

// Data bytes that fit in one block after its 27 header bytes: 8192 usable bytes leave 8165.
uint32_t Tnx1xSimpleBlobEngine::Capacity() const { return file_.file.UsableBlockSize() - kBhData; }

namespace {
// The number is printed as a signed 32-bit value. Used for bad chain links and loops as well as
// for numbers that lead to no BLOB.
[[noreturn]] void Deleted(const TnxBaseFile& file, uint64_t number) {
  throw EnxBlobEngineException(nxe_GeneralBlobError,
                               "BLOB has been deleted, cannot read/delete it [%s, (%d)]",
                               file.FileName().c_str(), static_cast<int32_t>(number));
}
}  // namespace

TnxBlockRef Tnx1xSimpleBlobEngine::First(TnxBaseTransaction* transaction, uint64_t number,
                                         bool forWriting) {
  // The full 64-bit number is compared before it is narrowed for GetBlock; otherwise a number with
  // high bits set could be cut down to some other, existing block.
  if (number == 0 || number >= file_.file.BlockCount()) Deleted(file_.file, number);
  TnxBlockRef block =
      file_.manager.GetBlock(file_.file, transaction, forWriting, static_cast<uint32_t>(number));
  // The signature alone would accept any BLOB block, so the number stored in the block must match
  // too.
  if (!HasBlockSignature(block.Data(), kSigBlobBlock) || GetBlockNumber(block.Data()) != number) {
    Deleted(file_.file, number);
  }
  return block;
}

// Follows a link to `block`, while `number` is used just to name the BLOB in the error. Callers
// test for kBhEnd first, since the end mark would fail the range check here and be reported as a
// deleted BLOB.
TnxBlockRef Tnx1xSimpleBlobEngine::Next(TnxBaseTransaction* transaction, uint64_t number,
                                        uint32_t block, bool forWriting) {
  if (block == 0 || block >= file_.file.BlockCount()) Deleted(file_.file, number);
  TnxBlockRef ref = file_.manager.GetBlock(file_.file, transaction, forWriting, block);
  if (!HasBlockSignature(ref.Data(), kSigBlobBlock) || GetBlockNumber(ref.Data()) != block) {
    Deleted(file_.file, number);
  }
  return ref;
}

uint64_t Tnx1xSimpleBlobEngine::CreateWithPayload(TnxBaseTransaction& transaction, uint8_t kind,
                                                  const std::vector<uint8_t>& payload) {
  // Payloads never span blocks. The test comes before AllocateBlock, so a name that is too long
  // leaves no block behind.
  if (payload.size() > Capacity()) throw EnxBlobEngineException(nxe_GeneralBlobError);
  auto header = file_.AccessHeader(&transaction, true);
  TnxBlockRef block = header->AllocateBlock();
  uint8_t* b = block.Data();
  SetBlockSignature(b, kSigBlobBlock);
  putU8(b + kBhKind, kind);
  putU32(b + kBhNext, kBhEnd);
  // Stays 0 for file and handler BLOBs as well; BlobLength gets their length elsewhere.
  putU32(b + kBhTotal, 0);
  putU16(b + kBhUsed, static_cast<uint16_t>(payload.size()));
  CopyBytes(b + kBhData, payload.data(), payload.size());
  return block.BlockNumber();
}

uint64_t Tnx1xSimpleBlobEngine::CreateBlob(TnxBaseTransaction& transaction) {
  return CreateWithPayload(transaction, 0, {});
}

uint64_t Tnx1xSimpleBlobEngine::CreateHandlerBlob(TnxBaseTransaction& transaction,
                                                  std::string_view name, uint32_t value1,
                                                  uint32_t value2) {
  // The 10 fixed bytes are value 1 at 0, value 2 at 4 and the name length at 8; the name follows
  // without a terminator.
  std::vector<uint8_t> payload(10 + name.size());
  putU32(payload.data(), value1);
  putU32(payload.data() + 4, value2);
  putU16(payload.data() + 8, static_cast<uint16_t>(name.size()));
  CopyBytes(payload.data() + 10, name.data(), name.size());
  return CreateWithPayload(transaction, 2, payload);
}

uint64_t Tnx1xSimpleBlobEngine::CreateFileBlob(TnxBaseTransaction& transaction,
                                               std::string_view fileName) {
  std::vector<uint8_t> payload(2 + fileName.size());
  putU16(payload.data(), static_cast<uint16_t>(fileName.size()));
  CopyBytes(payload.data() + 2, fileName.data(), fileName.size());
  return CreateWithPayload(transaction, 1, payload);
}

// Frees every block behind `block` but keeps `block` itself, whose link is set to the end mark.
// The caller must hold `block` for writing and decides what becomes of it.
void Tnx1xSimpleBlobEngine::FreeChainAfter(TnxBaseTransaction& transaction, uint64_t number,
                                           TnxBlockRef& block) {
  uint32_t next = getU32(block.Data() + kBhNext);
  putU32(block.Data() + kBhNext, kBhEnd);
  auto header = file_.AccessHeader(&transaction, true);
  uint32_t steps = 0;
  while (next != kBhEnd) {
    if (++steps > file_.file.BlockCount()) Deleted(file_.file, number);
    TnxBlockRef ref = Next(&transaction, number, next, true);
    // The link has to be read before FreeBlock gives the block up.
    next = getU32(ref.Data() + kBhNext);
    header->FreeBlock(ref);
  }
}

void Tnx1xSimpleBlobEngine::DeleteBlob(TnxBaseTransaction& transaction, uint64_t number) {
  TnxBlockRef first = First(&transaction, number, true);
  // The rest of the chain goes first, because the first block holds the only link to it.
  FreeChainAfter(transaction, number, first);
  auto header = file_.AccessHeader(&transaction, true);
  header->FreeBlock(first);
}

// Deletes the BLOB only if it is a data BLOB of length 0 and tells whether it did. File and
// handler BLOBs also store a total of 0, so the kind must be tested too. The inner scope drops the
// read reference before DeleteBlob opens the same block for writing.
bool Tnx1xSimpleBlobEngine::DeleteIfEmpty(TnxBaseTransaction& transaction, uint64_t number) {
  {
    TnxBlockRef first = First(&transaction, number, false);
    if (getU8(first.Data() + kBhKind) != 0 || getU32(first.Data() + kBhTotal) != 0) return false;
  }
  DeleteBlob(transaction, number);
  return true;
}

std::vector<uint8_t> Tnx1xSimpleBlobEngine::Payload(TnxBaseTransaction* transaction,
                                                    uint64_t number, uint8_t kind) {
  TnxBlockRef first = First(transaction, number, false);
  const uint8_t* b = first.Data();
  if (getU8(b + kBhKind) != kind) throw EnxBlobEngineException(nxe_GeneralBlobError);
  // A used count larger than the block is cut to the capacity, so the copy cannot run past the
  // block's end.
  const uint32_t used = std::min<uint32_t>(getU16(b + kBhUsed), Capacity());
  return std::vector<uint8_t>(b + kBhData, b + kBhData + used);
}

std::string Tnx1xSimpleBlobEngine::FileBlobName(TnxBaseTransaction* transaction, uint64_t number) {
  const std::vector<uint8_t> p = Payload(transaction, number, 1);
  // The size test comes first: with fewer than 2 bytes the subtraction would wrap around to a huge
  // value and let a bad length through.
  if (p.size() < 2 || getU16(p.data()) > p.size() - 2) {
    throw EnxBlobEngineException(nxe_GeneralBlobError);
  }
  return std::string(p.begin() + 2, p.begin() + 2 + getU16(p.data()));
}

TnxHandlerBlobInfo Tnx1xSimpleBlobEngine::HandlerBlobInfo(TnxBaseTransaction* transaction,
                                                          uint64_t number) {
  const std::vector<uint8_t> p = Payload(transaction, number, 2);
  if (p.size() < 10 || getU16(p.data() + 8) > p.size() - 10) {
    throw EnxBlobEngineException(nxe_GeneralBlobError);
  }
  return {std::string(p.begin() + 10, p.begin() + 10 + getU16(p.data() + 8)), getU32(p.data()),
          getU32(p.data() + 4)};
}

// The length of a data BLOB comes straight from the first block without walking the chain. The
// inner scope releases that block before the file and handler branches open it again through
// Payload.
uint32_t Tnx1xSimpleBlobEngine::BlobLength(TnxBaseTransaction* transaction, uint64_t number) {
  uint8_t kind;
  uint32_t total;
  {
    TnxBlockRef first = First(transaction, number, false);
    kind = getU8(first.Data() + kBhKind);
    total = getU32(first.Data() + kBhTotal);
  }
  if (kind == 0) return total;
  if (kind == 1) return ExternalFileLength(FileBlobName(transaction, number));
  if (kind == 2) {
    const TnxHandlerBlobInfo info = HandlerBlobInfo(transaction, number);
    return Handler(info.name).Length(info.value1, info.value2);
  }
  throw EnxBlobEngineException(nxe_GeneralBlobError);
}

// Returns the number of bytes delivered, which is less than `count` when the BLOB ends earlier and
// 0 from its end onwards. For example, with 8165 bytes per block and a total of 10000, reading 300
// bytes at 8000 takes 165 from the first block and 135 from the second.
uint32_t Tnx1xSimpleBlobEngine::ReadBlob(TnxBaseTransaction* transaction, uint64_t number,
                                         uint32_t offset, uint32_t count, uint8_t* target) {
  TnxBlockRef block = First(transaction, number, false);
  const uint8_t kind = getU8(block.Data() + kBhKind);
  if (kind == 1) {
    block.Release();
    return ReadExternalFile(FileBlobName(transaction, number), offset, count, target);
  }
  if (kind == 2) {
    block.Release();
    const TnxHandlerBlobInfo info = HandlerBlobInfo(transaction, number);
    return Handler(info.name).Read(info.value1, info.value2, offset, count, target);
  }
  if (kind != 0) throw EnxBlobEngineException(nxe_GeneralBlobError);
  const uint32_t total = getU32(block.Data() + kBhTotal);
  if (offset >= total) return 0;
  const uint32_t n = std::min(count, total - offset);
  uint32_t pos = 0;  // BLOB offset of the current block's data
  uint32_t copied = 0;
  uint32_t steps = 0;
  while (copied < n) {
    const uint32_t used = getU16(block.Data() + kBhUsed);
    if (used > Capacity()) Deleted(file_.file, number);
    const uint32_t from = offset + copied;
    // Blocks that end at or before the wanted offset are passed over; there is no index, so a read
    // far into the BLOB visits all blocks before it.
    if (from < pos + used) {
      const uint32_t k = std::min(n - copied, pos + used - from);
      CopyBytes(target + copied, block.Data() + kBhData + (from - pos), k);
      copied += k;
    }
    pos += used;
    if (copied == n) break;
    const uint32_t next = getU32(block.Data() + kBhNext);
    // A chain that ends before the stored total is reported as an error instead of giving a short
    // read.
    if (next == kBhEnd || ++steps > file_.file.BlockCount()) Deleted(file_.file, number);
    block = Next(transaction, number, next, false);
  }
  return n;
}

// Overwrites and appends in one pass. The offset may equal the length (append) but not exceed it,
// so no gap of undefined bytes can arise. An offset that is too large is refused even when `count`
// is 0.
void Tnx1xSimpleBlobEngine::WriteBlob(TnxBaseTransaction& transaction, uint64_t number,
                                      uint32_t offset, uint32_t count, const uint8_t* data) {
  TnxBlockRef first = First(&transaction, number, true);
  if (getU8(first.Data() + kBhKind) != 0) throw EnxBlobEngineException(nxe_FieldReadOnly);
  const uint32_t total = getU32(first.Data() + kBhTotal);
  if (offset > total) RaiseOffsetBeyondLength(number, offset, total);
  if (count == 0) return;
  // Summed in 64 bits, so the 32-bit `end` below cannot wrap.
  if (static_cast<uint64_t>(offset) + count > 0xFFFFFFFFull) {
    throw EnxBlobEngineException(nxe_GeneralBlobError);
  }
  // Example with 8165 bytes per block: a BLOB of 100 bytes gets 9000 bytes at offset 100, so `end`
  // is 9100. The first block grows from 100 to 8165 used bytes and takes 8065 of the new ones; a
  // fresh block takes the other 935.
  Changing(transaction, [&] {
    const uint32_t end = offset + count;
    // The larger value is kept, since overwriting bytes in the middle must not shorten the BLOB.
    putU32(first.Data() + kBhTotal, std::max(total, end));
    const uint32_t cap = Capacity();
    TnxBlockRef block = std::move(first);
    uint32_t pos = 0;
    uint32_t steps = 0;
    for (;;) {
      uint8_t* b = block.Data();
      uint32_t used = getU16(b + kBhUsed);
      if (used > cap) {
        RaiseCorruption(file_.file, block.BlockNumber(), kBhUsed,
                        "BLOB block: more bytes used than the block holds");
      }
      // Fill this block up to what the write needs.
      if (pos + used < end && used < cap) {
        used = std::min(cap, end - pos);
        putU16(b + kBhUsed, static_cast<uint16_t>(used));
      }
      // Copies the overlap of the write range with this block's range; blocks wholly before the
      // offset are left as they are.
      if (offset < pos + used && end > pos) {
        const uint32_t from = std::max(offset, pos);
        const uint32_t to = std::min(end, pos + used);
        CopyBytes(b + kBhData + (from - pos), data + (from - offset), to - from);
      }
      pos += used;
      // Later blocks stay linked, as they hold the data behind the overwritten range.
      if (pos >= end) break;
      uint32_t next = getU32(b + kBhNext);
      if (next == kBhEnd) {
        auto header = file_.AccessHeader(&transaction, true);
        TnxBlockRef fresh = header->AllocateBlock();
        uint8_t* f = fresh.Data();
        SetBlockSignature(f, kSigBlobBlock);
        putU8(f + kBhKind, 0);
        putU32(f + kBhNext, kBhEnd);
        putU32(f + kBhTotal, 0);
        // Starts empty; the next round of the loop sets the used count and copies the data.
        putU16(f + kBhUsed, 0);
        // `b` points into the current block, so the link must be set before `block` is moved on to
        // the new one.
        putU32(b + kBhNext, fresh.BlockNumber());
        block = std::move(fresh);
      } else {
        if (++steps > file_.file.BlockCount()) Deleted(file_.file, number);
        block = Next(&transaction, number, next, true);
      }
    }
  });
}

// Shortens a BLOB and never extends it. A file or handler BLOB can only be cut to 0, which turns
// it into an empty data BLOB under the same number.
void Tnx1xSimpleBlobEngine::TruncateBlob(TnxBaseTransaction& transaction, uint64_t number,
                                         uint32_t length) {
  TnxBlockRef block = First(&transaction, number, true);
  const uint8_t kind = getU8(block.Data() + kBhKind);
  if (kind == 1 || kind == 2) {
    if (length != 0) throw EnxBlobEngineException(nxe_FieldReadOnly);
    FreeChainAfter(transaction, number, block);
    putU8(block.Data() + kBhKind, 0);
    putU32(block.Data() + kBhTotal, 0);
    putU16(block.Data() + kBhUsed, 0);
    return;
  }
  const uint32_t total = getU32(block.Data() + kBhTotal);
  if (length > total) RaiseTruncateBeyondLength(number, length, total);
  if (length == total) return;
  Changing(transaction, [&] {
    putU32(block.Data() + kBhTotal, length);
    uint32_t pos = 0;
    uint32_t steps = 0;
    for (;;) {
      const uint32_t used = getU16(block.Data() + kBhUsed);
      // The block in which the new end falls stays, also when the end is exactly its last byte:
      // length 8165 keeps a full first block and frees the rest. Length 0 stops at the first
      // block, which keeps the BLOB's number valid.
      if (pos + used >= length) {
        putU16(block.Data() + kBhUsed, static_cast<uint16_t>(length - pos));
        FreeChainAfter(transaction, number, block);
        return;
      }
      pos += used;
      const uint32_t next = getU32(block.Data() + kBhNext);
      if (next == kBhEnd || ++steps > file_.file.BlockCount()) Deleted(file_.file, number);
      block = Next(&transaction, number, next, true);
    }
  });
}

// Collects faults as text instead of throwing EnxBaseException errors. For file and handler BLOBs
// just the first block is verified, as they have no data chain to add up.
std::vector<std::string> Tnx1xSimpleBlobEngine::CheckBlob(TnxBaseTransaction* transaction,
                                                          uint64_t number) {
  std::vector<std::string> faults;
  try {
    TnxBlockRef block = First(transaction, number, false);
    const uint32_t total = getU32(block.Data() + kBhTotal);
    if (getU8(block.Data() + kBhKind) != 0) return faults;
    // 64 bits wide, so that adding up a damaged chain cannot wrap and match the total by chance.
    uint64_t sum = 0;
    uint32_t steps = 0;
    for (;;) {
      const uint32_t used = getU16(block.Data() + kBhUsed);
      // The walk goes on after this fault, so one call can report several blocks.
      if (used > Capacity()) {
        faults.push_back(nxFormat("BLOB block %u, offset %u: %u bytes used", block.BlockNumber(),
                                  kBhUsed, used));
      }
      sum += used;
      const uint32_t next = getU32(block.Data() + kBhNext);
      if (next == kBhEnd) break;
      if (++steps > file_.file.BlockCount()) {
        faults.push_back(
            nxFormat("BLOB block %u, offset %u: chain loops", block.BlockNumber(), kBhNext));
        // The sum of a looping chain means nothing, so the comparison with the total is skipped.
        return faults;
      }
      block = Next(transaction, number, next, false);
    }
    if (sum != total) {
      faults.push_back(nxFormat("BLOB block %u, offset %u: total length %u, chain holds %llu",
                                static_cast<uint32_t>(number), kBhTotal, total,
                                static_cast<unsigned long long>(sum)));
    }
  } catch (const EnxBaseException& e) {
    // Errors thrown by First and Next, such as a wrong signature, end the walk and become one more
    // entry after the faults already found.
    faults.push_back(
        nxFormat("BLOB block %u: %s", static_cast<uint32_t>(number), e.ErrorText().c_str()));
  }
  return faults;
}

}  // namespace tessera
