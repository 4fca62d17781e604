/*
 * Keeps fixed-length records in the numbered slots of data blocks and finds them again by
 * references made of block and slot number. The engine's area of block 0 holds the counts and the
 * starts of two chains: one of all data blocks, which the ordered walks follow, and one of blocks
 * with free slots, from which inserts take their slot. Reads, updates and deletes of a given
 * reference first pass through UsedSlotBlock. Inserts and deletes must change the bitmap, the
 * free-slot chain, the block's count and the header together, since CheckStorage expects them to
 * agree.
 */
#include "storage/record/record_engine.h"

#include <cstring>

#include "infra/sync/deadline.h"
#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

namespace {

// Slots visited between two checks of the thread's time limit.
constexpr uint32_t kDeadlineCheckInterval = 1000;

// Ends a long walk with 15461 once the operation's time limit has passed.
void CheckOperationDeadline() { CheckDeadline(); }

// Slots count from 1 and bitmap bits from 0: slot 10 is bit 9, found as bit 1 of byte 32 + 1 = 33.
// The slot must be at least 1, as 0 would wrap to a huge bit number, so callers check the range
// first.
bool SlotUsed(const uint8_t* block, uint32_t slot) {
  const uint32_t bit = slot - 1;
  return (block[kDataBitmapOffset + bit / 8] >> (bit % 8)) & 1u;
}
// Changes the bitmap bit alone; the used-slot count, the slot chain and the header counts are left
// to the caller.
void SetSlotUsed(uint8_t* block, uint32_t slot, bool used) {
  const uint32_t bit = slot - 1;
  uint8_t& byte = block[kDataBitmapOffset + bit / 8];
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = used ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

uint8_t* RecordArea(const TnxBaseFileHeaderAccess& header) {
  return header.Area(TnxHeaderArea::RecordEngine);
}

[[noreturn]] void RaiseDeleted(const TnxBaseFile& file, uint64_t ref) {
  throw EnxRecordEngineException(nxe_RecDeleted,
                                 "Record has been deleted, cannot read/delete/update it "
                                 "[%s, ref %llu]",
                                 file.FileName().c_str(), static_cast<unsigned long long>(ref));
}

}  // namespace

// Tries the block sizes from the smallest code upward and returns the first whose usable bytes
// hold at least one record. Raises when even the largest is too small. An empty `overhead`
// function counts as no overhead.
uint32_t ChooseRecordBlockSizeCode(uint32_t recordLength,
                                   const std::function<uint32_t(uint32_t)>& overhead) {
  for (uint32_t code = kMinBlockSizeCode; code <= kMaxBlockSizeCode; ++code) {
    const uint32_t size = BlockSizeFromCode(code);
    const uint32_t encryptionOverhead = overhead ? overhead(size) : 0;
    // Keeps the unsigned subtraction below from wrapping when the overhead takes up the whole
    // block.
    if (size <= encryptionOverhead) continue;
    const uint64_t usable = size - encryptionOverhead;
    // The sum is made in 64 bits, so a record length near the 32-bit limit cannot wrap and seem to
    // fit.
    if (usable >= static_cast<uint64_t>(recordLength) + kDataBlockOverhead &&
        ComputeDataBlockGeometry(static_cast<uint32_t>(usable), recordLength)) {
      return code;
    }
  }
  throw EnxRecordEngineException(nxe_MaxRecordSizeExceeded);
}

Tnx1xRecordEngine::Tnx1xRecordEngine(TnxEngineFile file, uint32_t recordLength)
    : TnxBaseRecordEngine(file, recordLength) {
  if (file.format.Signature() != std::array<char, 4>{'N', 'X', '!', '1'}) {
    throw EnxRecordEngineException(nxe_IncompatibleSubEngine,
                                   "%s can only be used with Tessera 1.x files",
                                   "Tnx1xRecordEngine");
  }
  // The geometry is not stored in the file but computed again from block size and record length at
  // each opening. Both must therefore stay the same for a table, or its slots would be looked for
  // at other offsets.
  auto geometry = ComputeDataBlockGeometry(file.file.UsableBlockSize(), recordLength);
  if (!geometry) throw EnxRecordEngineException(nxe_MaxRecordSizeExceeded);
  geometry_ = *geometry;
}

void Tnx1xRecordEngine::CheckDictionary(TnxDataDictionary& dictionary) {
  if (dictionary.FileFormatSignature() != "NX!1") {
    throw EnxRecordEngineException(nxe_IncompatibleSubEngine,
                                   "%s can only be used with Tessera 1.x files",
                                   "Tnx1xRecordEngine");
  }
  const uint32_t code = ChooseRecordBlockSizeCode(
      static_cast<uint32_t>(dictionary.RecordLength()),
      [&dictionary](uint32_t size) { return dictionary.BlockOverhead(size); });
  TnxFileDescriptor* main = dictionary.FileDescriptor(0);
  // The block size is only ever raised to what the record needs; a larger size already chosen
  // stays.
  if (static_cast<uint32_t>(main->BlockSizeCode()) < code) {
    main->SetBlockSizeCode(static_cast<int32_t>(code));
  }
}

void Tnx1xRecordEngine::InitializeHeader(TnxBaseTransaction& transaction) {
  auto header = file_.AccessHeader(&transaction, true);
  // All zeros is the valid state of an empty table: no records, no free slots, and both chains
  // ended by 0. The first insert then adds the first data block.
  std::memset(RecordArea(*header), 0, kRecHdrSize);
}

// Slot numbers start at 1. With 4096 usable bytes and 100-byte records the geometry is 40 slots of
// 100 bytes from offset 96, so slot 3 starts at 96 + 200 = 296.
uint8_t* Tnx1xRecordEngine::Slot(uint8_t* block, uint32_t slot) const {
  return block + geometry_.firstSlotOffset + static_cast<uint32_t>(geometry_.slotSize) * (slot - 1);
}

TnxBlockRef Tnx1xRecordEngine::DataBlock(TnxBaseTransaction* transaction, uint32_t block,
                                         bool forWriting) {
  return ReadBlockOfKind(file_.manager, file_.file, transaction, forWriting, block, kSigDataBlock,
                         TnxBlockKind::Data);
}

// Turns a reference into its block after checking, in this order, the block number, the slot range
// and the bitmap bit. The range check has to come before SlotUsed, which would otherwise read
// outside the bitmap. It also guarantees that the slot number fits in the 16-bit fields
// DeleteRecord writes.
TnxBlockRef Tnx1xRecordEngine::UsedSlotBlock(TnxBaseTransaction* transaction, uint64_t ref,
                                             bool forWriting) {
  const uint32_t blockNumber = RefBlock(ref);
  const uint32_t slot = RefSlot(ref);
  CheckBlockNumber(file_.file, blockNumber);
  if (slot < 1 || slot > geometry_.slotsPerBlock) {
    throw EnxRecordEngineException(
        nxe_BadRecordReference,
        "Number is not a valid Tessera record reference number [%s, ref %llu]",
        file_.file.FileName().c_str(), static_cast<unsigned long long>(ref));
  }
  TnxBlockRef block = DataBlock(transaction, blockNumber, forWriting);
  if (!SlotUsed(block.Data(), slot)) RaiseDeleted(file_.file, ref);
  return block;
}

// Appends an empty data block to the end of the storage chain and puts it at the head of the
// free-slot chain. The record count stays as it is; only the free-slot count grows.
TnxBlockRef Tnx1xRecordEngine::AddDataBlock(TnxBaseTransaction& transaction,
                                            TnxBaseFileHeaderAccess& header) {
  uint8_t* area = RecordArea(header);
  TnxBlockRef block = header.AllocateBlock();
  const uint32_t number = block.BlockNumber();
  uint8_t* image = block.Data();
  // Read before the header field is replaced below, because the old last block is needed for both
  // links between the two blocks.
  const uint32_t last = getU32(area + kRecHdrLastDataBlock);
  SetBlockSignature(image, kSigDataBlock);
  putU32(image + kDataNextOffset, 0);
  putU32(image + kDataPriorOffset, last);
  if (last != 0) {
    TnxBlockRef previous = DataBlock(&transaction, last, true);
    putU32(previous.Data() + kDataNextOffset, number);
  } else {
    putU32(area + kRecHdrFirstDataBlock, number);
  }
  putU32(area + kRecHdrLastDataBlock, number);
  putU32(image + kDataNextFreeChainOffset, getU32(area + kRecHdrFirstFreeChainBlock));
  putU32(area + kRecHdrFirstFreeChainBlock, number);
  putU16(image + kDataFirstFreeSlotOffset, 1);
  putU16(image + kDataUsedSlotsOffset, 0);
  std::memset(image + kDataBitmapOffset, 0, geometry_.bitmapBytes);
  const uint32_t slots = geometry_.slotsPerBlock;
  // Chains the slots in ascending order: with 40 slots, slot 1 names 2, slot 39 names 40 and slot
  // 40 holds 0 as the end. A new block is thus filled from slot 1 upward.
  for (uint32_t slot = 1; slot <= slots; ++slot) {
    putU32(Slot(image, slot), slot < slots ? slot + 1 : 0);
  }
  putU32(area + kRecHdrFreeSlotCount, getU32(area + kRecHdrFreeSlotCount) + slots);
  return block;
}

// Takes the first free slot of the first block on the free-slot chain and returns the new
// reference. In a new block of 40 slots the record goes to slot 1, the first free slot becomes 2,
// and the block counts 1 used slot while the header's free-slot count drops by 1.
uint64_t Tnx1xRecordEngine::InsertRecord(TnxBaseTransaction& transaction, const uint8_t* record) {
  // Most inserts find a free slot and change only this engine's area of block 0: the header
  // access object, made on every insert it would cost a heap allocation, is made only to add
  // a data block (it holds the same image of block 0).
  const TnxBlockRef headerBlock = file_.HeaderBlock(&transaction, true);
  uint8_t* area = TnxEngineFile::HeaderArea(headerBlock, TnxHeaderArea::RecordEngine);
  TnxBlockRef block;
  if (getU32(area + kRecHdrFirstFreeChainBlock) == 0) {
    auto header = file_.AccessHeader(&transaction, true);
    block = AddDataBlock(transaction, *header);
  } else {
    block = DataBlock(&transaction, getU32(area + kRecHdrFirstFreeChainBlock), true);
  }
  const uint32_t blockNumber = block.BlockNumber();
  uint8_t* image = block.Data();
  const uint32_t slot = getU16(image + kDataFirstFreeSlotOffset);
  // Checked before the slot is touched: a number out of range would address memory beyond the
  // slots, and a used one would overwrite a record.
  if (slot < 1 || slot > geometry_.slotsPerBlock || SlotUsed(image, slot)) {
    RaiseCorruption(file_.file, blockNumber, kDataFirstFreeSlotOffset, "first free slot");
  }
  uint8_t* target = Slot(image, slot);
  // The link sits in the slot's first bytes and must be read before the record is copied over it.
  // It is stored as 32 bits little-endian, but slot numbers never exceed 65535, so the low 16 bits
  // are the whole number.
  const uint16_t nextFree = getU16(target);
  putU16(image + kDataFirstFreeSlotOffset, nextFree);
  // The block is now full and must leave the free-slot chain. As it is always the head of that
  // chain, moving the header to the next block is enough and no other block needs changing.
  if (nextFree == 0) {
    putU32(area + kRecHdrFirstFreeChainBlock, getU32(image + kDataNextFreeChainOffset));
    putU32(image + kDataNextFreeChainOffset, 0);
  }
  // Copies the record length, not the slot size, so any padding at the end of the slot keeps its
  // old bytes.
  std::memcpy(target, record, recordLength_);
  SetSlotUsed(image, slot, true);
  putU16(image + kDataUsedSlotsOffset,
         static_cast<uint16_t>(getU16(image + kDataUsedSlotsOffset) + 1));
  putU32(area + kRecHdrRecordCount, getU32(area + kRecHdrRecordCount) + 1);
  putU32(area + kRecHdrFreeSlotCount, getU32(area + kRecHdrFreeSlotCount) - 1);
  return MakeRecordRef(blockNumber, slot);
}

// Puts the slot at the head of its block's free chain. The next insert into this block takes it
// again, so the same reference can later name a different record. A block that becomes empty stays
// on the storage chain.
void Tnx1xRecordEngine::DeleteRecord(TnxBaseTransaction& transaction, uint64_t ref) {
  TnxBlockRef block = UsedSlotBlock(&transaction, ref, true);
  auto header = file_.AccessHeader(&transaction, true);
  uint8_t* area = RecordArea(*header);
  uint8_t* image = block.Data();
  const uint32_t slot = RefSlot(ref);
  const uint16_t firstFree = getU16(image + kDataFirstFreeSlotOffset);
  // No free slot until now means that the block was full and therefore on no free-slot chain, so
  // it is put at the head. A block that already had a free slot is on the chain, and adding it
  // again would make a loop.
  if (firstFree == 0) {
    putU32(image + kDataNextFreeChainOffset, getU32(area + kRecHdrFirstFreeChainBlock));
    putU32(area + kRecHdrFirstFreeChainBlock, RefBlock(ref));
  }
  // Overwrites the start of the deleted record with the link. If slot 7 and then slot 3 of a full
  // block are deleted, slot 7 holds 0, slot 3 holds 7 and the first free slot is 3.
  putU32(Slot(image, slot), firstFree);
  putU16(image + kDataFirstFreeSlotOffset, static_cast<uint16_t>(slot));
  putU16(image + kDataUsedSlotsOffset,
         static_cast<uint16_t>(getU16(image + kDataUsedSlotsOffset) - 1));
  SetSlotUsed(image, slot, false);
  putU32(area + kRecHdrFreeSlotCount, getU32(area + kRecHdrFreeSlotCount) + 1);
  putU32(area + kRecHdrRecordCount, getU32(area + kRecHdrRecordCount) - 1);
}

// Finds the nearest used slot after or before `from` in storage order, copies its record when
// `buffer` is given, and returns its reference, or 0 at the end. `from` need not name an existing
// record, only a valid position, so stepping can go on from a record deleted in the meantime.
uint64_t Tnx1xRecordEngine::Step(TnxBaseTransaction* transaction, uint64_t from, bool forward,
                                 uint8_t* buffer) {
  const uint32_t slots = geometry_.slotsPerBlock;
  uint32_t blockNumber;
  uint32_t slot;
  if (from == 0) {
    auto header = file_.AccessHeader(transaction, false);
    blockNumber =
        getU32(RecordArea(*header) + (forward ? kRecHdrFirstDataBlock : kRecHdrLastDataBlock));
    // A position just outside the block, so that the loops below start at slot 1 or at the last
    // slot.
    slot = forward ? 0 : slots + 1;
  } else {
    blockNumber = RefBlock(from);
    slot = RefSlot(from);
    CheckBlockNumber(file_.file, blockNumber);
    if (slot < 1 || slot > slots) {
      throw EnxRecordEngineException(
          nxe_BadRecordReference,
          "Number is not a valid Tessera record reference number [%s, ref %llu]",
          file_.file.FileName().c_str(), static_cast<unsigned long long>(from));
    }
  }
  uint32_t visited = 0;
  while (blockNumber != 0) {
    // A chain without a loop cannot have more blocks than the file, so passing that count proves a
    // loop.
    if (++visited > file_.file.BlockCount()) {
      RaiseCorruption(file_.file, blockNumber, kDataNextOffset, "data block chain loops");
    }
    TnxBlockRef block = DataBlock(transaction, blockNumber, false);
    const uint8_t* image = block.Data();
    // An empty block is passed over without looking at its bitmap.
    if (getU16(image + kDataUsedSlotsOffset) != 0) {
      if (forward) {
        for (uint32_t s = slot + 1; s <= slots; ++s) {
          if (SlotUsed(image, s)) {
            if (buffer) std::memcpy(buffer, Slot(block.Data(), s), recordLength_);
            return MakeRecordRef(blockNumber, s);
          }
        }
      } else {
        // From slot 1 the loop starts at 0 and does not run, and the search moves on to the prior
        // block.
        for (uint32_t s = slot - 1; s >= 1; --s) {
          if (SlotUsed(image, s)) {
            if (buffer) std::memcpy(buffer, Slot(block.Data(), s), recordLength_);
            return MakeRecordRef(blockNumber, s);
          }
        }
      }
    }
    blockNumber = getU32(image + (forward ? kDataNextOffset : kDataPriorOffset));
    slot = forward ? 0 : slots + 1;
  }
  return 0;
}

uint64_t Tnx1xRecordEngine::NextRecord(TnxBaseTransaction* transaction, uint64_t from,
                                       uint8_t* buffer) {
  return Step(transaction, from, true, buffer);
}

uint64_t Tnx1xRecordEngine::PriorRecord(TnxBaseTransaction* transaction, uint64_t from,
                                        uint8_t* buffer) {
  return Step(transaction, from, false, buffer);
}

void Tnx1xRecordEngine::ReadRecord(TnxBaseTransaction* transaction, uint64_t ref, uint8_t* buffer) {
  TnxBlockRef block = UsedSlotBlock(transaction, ref, false);
  std::memcpy(buffer, Slot(block.Data(), RefSlot(ref)), recordLength_);
}

// Replaces the record in its slot, so the reference, the chains and the counts stay as they are
// and the header is not needed.
void Tnx1xRecordEngine::UpdateRecord(TnxBaseTransaction& transaction, uint64_t ref,
                                     const uint8_t* newRecord, uint8_t* oldRecord) {
  TnxBlockRef block = UsedSlotBlock(&transaction, ref, true);
  uint8_t* slot = Slot(block.Data(), RefSlot(ref));
  // The old bytes must be saved before the next line overwrites them.
  if (oldRecord) std::memcpy(oldRecord, slot, recordLength_);
  // memmove allows `newRecord` to overlap the slot itself.
  std::memmove(slot, newRecord, recordLength_);
}

// Returns the count kept in the header by inserts and deletes, without visiting a data block.
uint32_t Tnx1xRecordEngine::RecordCount(TnxBaseTransaction* transaction) {
  auto header = file_.AccessHeader(transaction, false);
  return getU32(RecordArea(*header) + kRecHdrRecordCount);
}

// Calls `visit` for each used slot in storage order until it returns false, and returns the
// reference it stopped at, or 0 when the walk reached the end. ScanRecords and ForEachRecord are
// both built on it.
uint64_t Tnx1xRecordEngine::WalkUsedSlots(TnxBaseTransaction* transaction, bool forWriting,
                                          const TnxSlotVisitor& visit) {
  uint32_t blockNumber;
  {
    auto header = file_.AccessHeader(transaction, false);
    blockNumber = getU32(RecordArea(*header) + kRecHdrFirstDataBlock);
  }
  const uint32_t slots = geometry_.slotsPerBlock;
  uint32_t sinceCheck = 0;
  uint32_t visited = 0;
  while (blockNumber != 0) {
    if (++visited > file_.file.BlockCount()) {
      RaiseCorruption(file_.file, blockNumber, kDataNextOffset, "data block chain loops");
    }
    TnxBlockRef block = DataBlock(transaction, blockNumber, forWriting);
    uint8_t* image = block.Data();
    const bool anyUsed = getU16(image + kDataUsedSlotsOffset) != 0;
    for (uint32_t s = 1; s <= slots; ++s) {
      // Free slots count too, even in empty blocks, so a long walk through a nearly empty table
      // still meets the time limit check.
      if (++sinceCheck == kDeadlineCheckInterval) {
        sinceCheck = 0;
        CheckOperationDeadline();
      }
      if (!anyUsed || !SlotUsed(image, s)) continue;
      const uint64_t ref = MakeRecordRef(blockNumber, s);
      if (!visit(ref, Slot(image, s))) return ref;
    }
    blockNumber = getU32(image + kDataNextOffset);
  }
  return 0;
}

uint64_t Tnx1xRecordEngine::ScanRecords(TnxBaseTransaction* transaction,
                                        const TnxRecordFilter& filter,
                                        const TnxRecordCallback& callback, uint8_t* buffer) {
  return WalkUsedSlots(transaction, false, [&](uint64_t ref, uint8_t* slot) {
    const uint8_t* record = slot;
    // A rejected record returns true to go on with the walk; only the callback can end it.
    if (filter && !filter(record)) return true;
    // With a buffer the callback gets a copy; without one it gets a pointer into the block itself.
    // The filter sees the block's bytes in both cases.
    if (buffer) {
      std::memcpy(buffer, record, recordLength_);
      record = buffer;
    }
    return callback(ref, record);
  });
}

// Finds data blocks by number and signature instead of following the chain, so records are reached
// even where links are broken. They come in order of block number, which may differ from the
// storage order.
void Tnx1xRecordEngine::ScanBlocks(const TnxRecordCallback& callback) {
  const uint32_t slots = geometry_.slotsPerBlock;
  uint32_t count;
  {
    // The committed block count: blocks of a rolled-back allocation are not in the file.
    auto header = file_.AccessHeader(nullptr, false);
    count = header->BlockCount();
  }
  uint32_t sinceCheck = 0;
  // Starts at 1 because block 0 is the file header.
  for (uint32_t number = 1; number < count; ++number) {
    TnxBlockRef block = file_.manager.GetBlock(file_.file, nullptr, false, number);
    uint8_t* image = block.Data();
    if (!HasBlockSignature(image, kSigDataBlock) || GetBlockNumber(image) != number) continue;
    for (uint32_t s = 1; s <= slots; ++s) {
      if (++sinceCheck == kDeadlineCheckInterval) {
        sinceCheck = 0;
        CheckOperationDeadline();
      }
      if (!SlotUsed(image, s)) continue;
      if (!callback(MakeRecordRef(number, s), Slot(image, s))) return;
    }
  }
}

// Returns whether the filter accepted the record; the callback's own result is ignored. A
// reference to a deleted record raises an error and does not count as a rejection.
bool Tnx1xRecordEngine::ReadFiltered(TnxBaseTransaction* transaction, uint64_t ref,
                                     const TnxRecordFilter& filter,
                                     const TnxRecordCallback& callback) {
  TnxBlockRef block = UsedSlotBlock(transaction, ref, false);
  const uint8_t* record = Slot(block.Data(), RefSlot(ref));
  if (filter && !filter(record)) return false;
  if (callback) callback(ref, record);
  return true;
}

// The blocks are fetched for writing, so the callback may change a record in place through its
// pointer. Its first nonzero result ends the walk and is returned; 0 means that all records were
// visited.
int32_t Tnx1xRecordEngine::ForEachRecord(TnxBaseTransaction& transaction,
                                         const TnxRecordChangeCallback& callback) {
  int32_t result = 0;
  WalkUsedSlots(&transaction, true, [&](uint64_t ref, uint8_t* slot) {
    result = callback(ref, slot);
    return result == 0;
  });
  return result;
}

TnxRecordEngineRegistry& RecordEngines() {
  // Built once on first use, even with several threads calling, and never deleted, so it stays
  // usable while other static objects are destroyed at exit.
  static TnxRecordEngineRegistry* registry = [] {
    auto* r = new TnxRecordEngineRegistry("Record");
    r->Register(std::string(kDefaultEngineName), [](TnxEngineFile file, uint32_t length) {
      return std::unique_ptr<TnxBaseRecordEngine>(new Tnx1xRecordEngine(file, length));
    });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
