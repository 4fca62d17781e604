// The record engine's check of its own storage: the chain of data blocks, each block's slot
// bitmap and chain of free slots, the header's counts, and the chain of blocks with free slots.
#include <set>
#include <string>
#include <vector>

#include "storage/format/block_check.h"
#include "storage/record/record_engine.h"

namespace tessera {

// Walks both block chains and compares what it finds with the stored links and counts, changing
// nothing. Each disagreement becomes one text in the result, which stays empty when everything
// matches. A wrong count or back link does not stop the walk, but a link that cannot be followed
// does. The totals then cover only the blocks reached, so one broken link can bring further faults
// about counts and the last block.
std::vector<std::string> Tnx1xRecordEngine::CheckStorage(TnxBaseTransaction* transaction) {
  std::vector<std::string> faults;
  const uint32_t areaOffset = HeaderAreaOffset(TnxHeaderArea::RecordEngine);
  uint32_t blockCount = 0;
  uint32_t recordCount = 0, first = 0, last = 0, freeSlots = 0, freeChain = 0;
  {
    auto header = file_.AccessHeader(transaction, false);
    const uint8_t* area = header->Area(TnxHeaderArea::RecordEngine);
    blockCount = header->BlockCount();
    recordCount = getU32(area + kRecHdrRecordCount);
    first = getU32(area + kRecHdrFirstDataBlock);
    last = getU32(area + kRecHdrLastDataBlock);
    freeSlots = getU32(area + kRecHdrFreeSlotCount);
    freeChain = getU32(area + kRecHdrFirstFreeChainBlock);
  }
  const TnxDataBlockGeometry& geometry = geometry_;
  const uint32_t slots = geometry.slotsPerBlock;

  std::set<uint32_t> storage;
  std::set<uint32_t> withFreeSlots;
  uint64_t used = 0;
  uint64_t free = 0;
  uint32_t prior = 0;
  // These two name the place that holds the link being followed, so a bad number is reported where
  // it is stored: first the header area in block 0, later the next field of the block before.
  uint32_t from = 0;
  uint32_t fromOffset = areaOffset + kRecHdrFirstDataBlock;
  for (uint32_t number = first; number != 0;) {
    // Tested before GetBlock, so that a number beyond the file is reported and not fetched.
    if (number >= blockCount) {
      faults.push_back(nxFaultAt(from, fromOffset) + "the chain of data blocks names block " +
                       std::to_string(number) + ", which is outside the file");
      break;
    }
    // A second visit to a block means the chain would never reach 0, so the walk has to end here.
    if (!storage.insert(number).second) {
      faults.push_back(nxFaultAt(from, fromOffset) + "the chain of data blocks returns to block " +
                       std::to_string(number) + " (a loop)");
      break;
    }
    TnxBlockRef block = file_.manager.GetBlock(file_.file, transaction, false, number);
    const uint8_t* image = block.Data();
    // Without the signature the bytes at the link and bitmap offsets mean something else, so the
    // walk cannot go on from this block.
    if (!HasBlockSignature(image, kSigDataBlock)) {
      faults.push_back(nxFaultAt(number, kBlockSignatureOffset) +
                       "the block is on the chain of data blocks but is not a data block "
                       "(signature \"" +
                       nxBlockSignatureText(image) + "\")");
      break;
    }
    if (getU32(image + kDataPriorOffset) != prior) {
      faults.push_back(nxFaultAt(number, kDataPriorOffset) +
                       "the data block's back link names block " +
                       std::to_string(getU32(image + kDataPriorOffset)) + " instead of " +
                       std::to_string(prior));
    }
    // Indexed by the 1-based slot number, which leaves entry 0 unused.
    std::vector<bool> inUse(slots + 1, false);
    uint32_t usedHere = 0;
    for (uint32_t slot = 1; slot <= slots; ++slot) {
      const uint32_t bit = slot - 1;
      inUse[slot] = (image[kDataBitmapOffset + bit / 8] >> (bit % 8)) & 1u;
      usedHere += inUse[slot] ? 1 : 0;
    }
    const uint16_t usedField = getU16(image + kDataUsedSlotsOffset);
    if (usedField != usedHere) {
      faults.push_back(nxFaultAt(number, kDataUsedSlotsOffset) + "the data block counts " +
                       std::to_string(usedField) + " used slots but its bitmap marks " +
                       std::to_string(usedHere));
    }
    // The block's chain of free slots holds exactly the slots the bitmap leaves free.
    std::set<uint32_t> freeList;
    uint32_t slotFrom = kDataFirstFreeSlotOffset;
    for (uint32_t slot = getU16(image + kDataFirstFreeSlotOffset); slot != 0;) {
      // The order of the tests matters: the range test keeps the index into inUse valid, and only
      // a free slot within the block is entered in freeList. The message below picks its reason in
      // the same order.
      if (slot > slots || inUse[slot] || !freeList.insert(slot).second) {
        faults.push_back(nxFaultAt(number, slotFrom) + "the chain of free slots names slot " +
                         std::to_string(slot) +
                         (slot > slots  ? ", which is outside the block"
                          : inUse[slot] ? ", which holds a record"
                                        : " twice (a loop)"));
        break;
      }
      // A free slot starts with the number of the next one. With 40 slots of 100 bytes from offset
      // 96, the link of slot 3 is at 96 + 2 * 100 = 296.
      slotFrom = geometry.firstSlotOffset + (slot - 1) * geometry.slotSize;
      slot = getU32(image + slotFrom);
    }
    // The list has only distinct slots that the bitmap leaves free, so equal sizes prove that it
    // holds all of them.
    if (freeList.size() != slots - usedHere) {
      faults.push_back(nxFaultAt(number, kDataFirstFreeSlotOffset) +
                       "the chain of free slots holds " + std::to_string(freeList.size()) +
                       " slots but " + std::to_string(slots - usedHere) + " are free");
    }
    used += usedHere;
    free += slots - usedHere;
    // Decided by the bitmap and not by the block's stored count, so the check of the second chain
    // does not depend on that field.
    if (usedHere < slots) withFreeSlots.insert(number);
    prior = number;
    from = number;
    fromOffset = kDataNextOffset;
    number = getU32(image + kDataNextOffset);
  }
  // For an empty table no block was visited and prior is still 0, which the header's last block
  // must then be too.
  if (prior != last) {
    faults.push_back(nxFaultAt(0, areaOffset + kRecHdrLastDataBlock) + "the last data block is " +
                     std::to_string(last) + " but the chain of data blocks ends at " +
                     std::to_string(prior));
  }
  if (used != recordCount) {
    faults.push_back(nxFaultAt(0, areaOffset + kRecHdrRecordCount) + "the record count is " +
                     std::to_string(recordCount) + " but the data blocks hold " +
                     std::to_string(used) + " records");
  }
  if (free != freeSlots) {
    faults.push_back(nxFaultAt(0, areaOffset + kRecHdrFreeSlotCount) + "the free-slot count is " +
                     std::to_string(freeSlots) + " but the data blocks have " +
                     std::to_string(free) + " free slots");
  }
  // The chain of blocks with free slots holds every such block once.
  std::set<uint32_t> chain;
  from = 0;
  fromOffset = areaOffset + kRecHdrFirstFreeChainBlock;
  for (uint32_t number = freeChain; number != 0;) {
    // The set holds only numbers below the block count, so this test also keeps the GetBlock call
    // below within the file.
    if (!storage.contains(number)) {
      faults.push_back(nxFaultAt(from, fromOffset) +
                       "the chain of blocks with free slots names block " + std::to_string(number) +
                       ", which is not a data block of the table");
      break;
    }
    if (!chain.insert(number).second) {
      faults.push_back(nxFaultAt(from, fromOffset) +
                       "the chain of blocks with free slots returns to block " +
                       std::to_string(number) + " (a loop)");
      break;
    }
    // A full block is reported but its link is still followed, so the rest of the chain gets
    // checked.
    if (!withFreeSlots.contains(number)) {
      faults.push_back(nxFaultAt(from, fromOffset) +
                       "the chain of blocks with free slots names block " + std::to_string(number) +
                       ", which has no free slot");
    }
    TnxBlockRef block = file_.manager.GetBlock(file_.file, transaction, false, number);
    from = number;
    fromOffset = kDataNextFreeChainOffset;
    number = getU32(block.Data() + kDataNextFreeChainOffset);
  }
  // The walk above finds blocks that should not be on the chain; this loop finds those missing
  // from it, including any that lie behind a link where the walk stopped.
  for (uint32_t number : withFreeSlots) {
    if (!chain.contains(number)) {
      faults.push_back(nxFaultAt(number, kDataNextFreeChainOffset) +
                       "the data block has free slots but is not on the chain of blocks with "
                       "free slots");
    }
  }
  return faults;
}

}  // namespace tessera
