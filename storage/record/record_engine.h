// The record engine: fixed-length records kept whole in the slots of data
// blocks ("NXDH", layout in storage/record/data_block.h), named by 64-bit
// record references (block number high, 1-based slot low). It inserts, reads,
// changes and deletes records, walks them in storage order and counts them.
// Its header (record count, first/last data block, free slots, free-slot
// chain) is header area 3 of the file header.
//
// Every operation takes the caller's transaction, which decides what the
// engine sees and whom its changes belong to; nullptr reads the committed
// state. The engine holds no locks of its own: the server serialises writers.
// An engine object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/format/engine_registry.h"
#include "storage/format/file_header.h"
#include "storage/record/data_block.h"

namespace tessera {

class TnxDataDictionary;

// Errors of the record engines.
class EnxRecordEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// Decides whether a record takes part in a scan. An empty filter accepts all.
using TnxRecordFilter = std::function<bool(const uint8_t* record)>;
// Receives one record; returns false to stop the walk.
using TnxRecordCallback = std::function<bool(uint64_t ref, const uint8_t* record)>;
// Receives one record that it may change in place; a non-zero result stops the
// walk with that error code.
using TnxRecordChangeCallback = std::function<int32_t(uint64_t ref, uint8_t* record)>;

// The smallest block-size code whose usable size (block size less
// overhead(block size)) holds one record of `recordLength` bytes (length + 33).
// Errors: 15495 "Maximum record size has been exceeded" when none does.
uint32_t ChooseRecordBlockSizeCode(uint32_t recordLength,
                                   const std::function<uint32_t(uint32_t)>& overhead);

class TnxBaseRecordEngine {
 public:
  TnxBaseRecordEngine(TnxEngineFile file, uint32_t recordLength)
      : file_(file), recordLength_(recordLength) {}
  TnxBaseRecordEngine(const TnxBaseRecordEngine&) = delete;
  TnxBaseRecordEngine& operator=(const TnxBaseRecordEngine&) = delete;
  virtual ~TnxBaseRecordEngine() = default;

  uint32_t RecordLength() const { return recordLength_; }

  // Zeroes the engine's header area in a new file (table creation).
  virtual void InitializeHeader(TnxBaseTransaction& transaction) = 0;

  // Stores a copy of `record` (RecordLength() bytes); returns its new reference.
  // Errors: 9479 when the file is full.
  virtual uint64_t InsertRecord(TnxBaseTransaction& transaction, const uint8_t* record) = 0;
  // Frees the record's slot (the bytes stay until the slot is reused).
  // Errors: the reference checks (below); 8708 for a deleted record.
  virtual void DeleteRecord(TnxBaseTransaction& transaction, uint64_t ref) = 0;
  // The next used slot in storage order after `from` (0 = from the start);
  // returns 0 at the end. Copies the record into `buffer` when given.
  virtual uint64_t NextRecord(TnxBaseTransaction* transaction, uint64_t from, uint8_t* buffer) = 0;
  // The same backwards (`from` 0 = from the end).
  virtual uint64_t PriorRecord(TnxBaseTransaction* transaction, uint64_t from, uint8_t* buffer) = 0;
  // Copies the record. Errors: the reference checks; 8708 for a deleted record.
  virtual void ReadRecord(TnxBaseTransaction* transaction, uint64_t ref, uint8_t* buffer) = 0;
  // Copies the old record into `oldRecord` (when given) and overwrites the slot.
  virtual void UpdateRecord(TnxBaseTransaction& transaction, uint64_t ref, const uint8_t* newRecord,
                            uint8_t* oldRecord) = 0;
  // The record count from header area 3.
  virtual uint32_t RecordCount(TnxBaseTransaction* transaction) = 0;
  // Walks all records in storage order; each one `filter` accepts is copied
  // into `buffer` (when given) and handed to `callback` (the record pointer is
  // `buffer`, or the slot itself while its block is held). Returns the
  // reference where the callback stopped, or 0. Checks the thread's deadline
  // every 1000 slots (15461).
  virtual uint64_t ScanRecords(TnxBaseTransaction* transaction, const TnxRecordFilter& filter,
                               const TnxRecordCallback& callback, uint8_t* buffer) = 0;
  // Walks every block from 1 to the last committed one, outside any
  // transaction, and hands each record of each data block to `callback`
  // (blocks of other kinds are skipped; the callback returns false to stop).
  // For reading tables whose chains are damaged. 15461 as above.
  virtual void ScanBlocks(const TnxRecordCallback& callback) = 0;
  // Reads one record and, when `filter` accepts it, calls `callback`. Returns
  // whether the record was accepted.
  virtual bool ReadFiltered(TnxBaseTransaction* transaction, uint64_t ref,
                            const TnxRecordFilter& filter, const TnxRecordCallback& callback) = 0;
  // Walks all records with their blocks held for writing; the callback may
  // change each record in place. Returns 0, or the callback's non-zero code.
  virtual int32_t ForEachRecord(TnxBaseTransaction& transaction,
                                const TnxRecordChangeCallback& callback) = 0;

  // Checks the engine's storage against its header area, as `transaction` sees it (nullptr =
  // the committed state): the chain of data blocks (inside the file, no loop, back links, data
  // block signatures), each block's used-slot count against its bitmap and its chain of free
  // slots against the slots the bitmap leaves free, the header's record, free-slot and
  // last-block fields, and the chain of blocks with free slots (each such block once, no
  // other). Returns one text per fault ("block n, offset m: ..."), empty when sound.
  // Errors: a block that cannot be read raises the buffer manager's error.
  virtual std::vector<std::string> CheckStorage(TnxBaseTransaction* transaction) = 0;

  const TnxEngineFile& EngineFile() const { return file_; }

 protected:
  TnxEngineFile file_;
  uint32_t recordLength_;
};

// The record engine of Tessera 1.x files, registered as "nx1xDefault".
//
// Reference checks (every operation that takes a reference):
//   block outside 1 .. block count - 1  -> 15409 "Block number is either < 0, or >=
//                                          number of blocks in file [%s, block %d]"
//   slot outside 1 .. slots per block   -> 15412 "Number is not a valid Tessera record
//                                          reference number [%s, ref %d]"
//   not a data block / other number     -> 15413 "Block just read from file is not a
//                                          valid data block [%s, block %d]"
//   slot not in use                      -> 8708 "Record has been deleted, cannot
//                                          read/delete/update it [%s, ref %d]"
class Tnx1xRecordEngine : public TnxBaseRecordEngine {
 public:
  // Computes the geometry from the file's usable block size.
  // Errors: 15491 when the file's format is not "NX!1"; 15495 when a record does
  // not fit a block of the file.
  Tnx1xRecordEngine(TnxEngineFile file, uint32_t recordLength);

  // Requires the dictionary's signature "NX!1" (else 15491) and raises the
  // block-size code of its file 0 to the smallest whose usable size (block
  // size less the dictionary's encryption overhead) holds one record (15495
  // when none does). Called before a table is created.
  static void CheckDictionary(TnxDataDictionary& dictionary);

  const TnxDataBlockGeometry& Geometry() const { return geometry_; }

  void InitializeHeader(TnxBaseTransaction& transaction) override;
  uint64_t InsertRecord(TnxBaseTransaction& transaction, const uint8_t* record) override;
  void DeleteRecord(TnxBaseTransaction& transaction, uint64_t ref) override;
  uint64_t NextRecord(TnxBaseTransaction* transaction, uint64_t from, uint8_t* buffer) override;
  uint64_t PriorRecord(TnxBaseTransaction* transaction, uint64_t from, uint8_t* buffer) override;
  void ReadRecord(TnxBaseTransaction* transaction, uint64_t ref, uint8_t* buffer) override;
  void UpdateRecord(TnxBaseTransaction& transaction, uint64_t ref, const uint8_t* newRecord,
                    uint8_t* oldRecord) override;
  uint32_t RecordCount(TnxBaseTransaction* transaction) override;
  uint64_t ScanRecords(TnxBaseTransaction* transaction, const TnxRecordFilter& filter,
                       const TnxRecordCallback& callback, uint8_t* buffer) override;
  void ScanBlocks(const TnxRecordCallback& callback) override;
  bool ReadFiltered(TnxBaseTransaction* transaction, uint64_t ref, const TnxRecordFilter& filter,
                    const TnxRecordCallback& callback) override;
  int32_t ForEachRecord(TnxBaseTransaction& transaction,
                        const TnxRecordChangeCallback& callback) override;
  std::vector<std::string> CheckStorage(TnxBaseTransaction* transaction) override;

 private:
  // Checks `ref` and returns its data block (held as asked) with the slot in use.
  TnxBlockRef UsedSlotBlock(TnxBaseTransaction* transaction, uint64_t ref, bool forWriting);
  TnxBlockRef DataBlock(TnxBaseTransaction* transaction, uint32_t block, bool forWriting);
  uint8_t* Slot(uint8_t* block, uint32_t slot) const;
  // Adds a data block at the end of the storage order and at the head of the
  // free-slot chain; returns it held for writing.
  TnxBlockRef AddDataBlock(TnxBaseTransaction& transaction, TnxBaseFileHeaderAccess& header);
  // Receives one used slot of a walk; returns false to stop.
  using TnxSlotVisitor = std::function<bool(uint64_t ref, uint8_t* slot)>;
  // Visits the used slots of all data blocks in storage order (blocks held as
  // asked), checking the thread's time limit every 1000 slots. Returns the
  // reference where `visit` stopped, or 0.
  uint64_t WalkUsedSlots(TnxBaseTransaction* transaction, bool forWriting,
                         const TnxSlotVisitor& visit);
  // One step of a walk; returns 0 at the end.
  uint64_t Step(TnxBaseTransaction* transaction, uint64_t from, bool forward, uint8_t* buffer);

  TnxDataBlockGeometry geometry_;
};

// The registry of record engines ("Record"); "nx1xDefault" is registered.
using TnxRecordEngineRegistry = TnxEngineRegistry<TnxBaseRecordEngine, TnxEngineFile, uint32_t>;
TnxRecordEngineRegistry& RecordEngines();

}  // namespace tessera
