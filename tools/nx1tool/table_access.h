// How every nx1tool command reaches a table file: the one module that opens a table, walks its
// records in index order, reads their BLOBs, and inserts and deletes records in one fail-safe
// transaction. Nothing else of the tool opens a table file.
//
// Opening first loads the pass phrase (--passphrase FILE) and recovers the journals an
// interrupted commit left in the table's directory, as a database does when it opens its
// directory. A reader lets other programs read and write the table; a writer lets them only
// read it and journals its commit, so that a crash half-way is undone at the next open.
//
// A table that cannot be opened raises ToolError 3 with a first line for people
// ("t.nx1: no such file", "t.nx1: not a table file", "t.nx1: in use by another program",
// "t.nx1: wrong pass phrase (see --passphrase)", ...) and the engine's message as its detail.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "storage/dict/data_dictionary.h"
#include "storage/format/file_header.h"

namespace tessera {
class TnxTableStore;
class TnxTableFile;
struct TnxBlobFieldValue;
}  // namespace tessera

namespace nx1tool {

enum class TableMode {
  kRead,   // read only; others may read and write
  kWrite,  // read and write in fail-safe transactions; others may only read
  kCheck,  // as kRead, but a file cut short or damaged past its header still opens
};

// The data of one BLOB field of a record to insert (memo texts in Windows-1252).
struct BlobValue {
  int32_t field = 0;
  std::string data;
};

class TableAccess {
 public:
  // Opens the table file `path` (as typed; printed so). `passphraseFile` "" = none. Recovered
  // journals are listed on standard error. Errors: ToolError 3 as above.
  static std::unique_ptr<TableAccess> Open(const std::string& path, TableMode mode,
                                           const std::string& passphraseFile);
  TableAccess(const TableAccess&) = delete;
  TableAccess& operator=(const TableAccess&) = delete;
  // Rolls back a transaction still open and closes the table.
  ~TableAccess();

  const std::string& Path() const { return path_; }
  const tessera::TnxDataDictionary& Dictionary() const;
  uint32_t RecordCount();

  // Visits every record in the order of the dictionary's default index (the sequential access
  // index when it names none). `visit` may call ReadBlob on the record it is given; it returns
  // false to stop. Checks for an interrupt between records.
  void ForEachRecord(const std::function<bool(const uint8_t* record)>& visit);
  // The bytes of the BLOB that field `field` of `record` names into `data` (cleared first;
  // empty for a null field).
  void ReadBlob(const uint8_t* record, int32_t field, std::string& data);

  // ---- Changes (kWrite only) ---------------------------------------------------------------
  // A new record buffer: all fields null, then the dictionary's defaults.
  std::vector<uint8_t> NewRecord() const;
  // One fail-safe transaction around every change of the command.
  void StartTransaction();
  void Commit();
  void Rollback();
  // Deletes every record (its keys and BLOBs with it). Returns how many.
  uint64_t DeleteAllRecords();
  // Inserts `record` with `blobs` (BLOBs first, then the record, then every key); a null
  // auto-increment field takes the next value. `blobs` is unchanged afterwards. Errors: the
  // engine's (9729 key violation ...).
  void InsertRecord(std::vector<uint8_t>& record, std::vector<BlobValue>& blobs);
  // Closes the table: every committed block is written. Errors: the engine's write errors.
  void Close();

  // ---- What info and check read below the records -----------------------------------------
  tessera::TnxHeaderInfo Header();
  tessera::TnxTableFile& TableFile();
  // Every fault of the whole file (see TnxTableStore::Check).
  std::vector<std::string> Check();
  // The file's length in bytes and what its header says it should be (block count x size).
  uint64_t FileBytes() const { return fileBytes_; }
  uint64_t HeaderBytes() const { return headerBytes_; }

 private:
  TableAccess() = default;
  std::string path_;
  std::unique_ptr<tessera::TnxTableStore> store_;
  std::vector<tessera::TnxBlobFieldValue> blobScratch_;
  uint64_t fileBytes_ = 0;
  uint64_t headerBytes_ = 0;
};

// Loads the pass phrase of encryption selector 0 from `path` (the phrase is never printed).
// Errors: ToolError 3 naming the file when it cannot be read.
void LoadPassPhrase(const std::string& path);

// Raises ToolError 3 for a file the user named that cannot be read: `error` is the errno
// (missing, a directory, no permission ...); `detail` the engine's message, if any.
[[noreturn]] void RaiseCannotRead(const std::string& path, int error,
                                  const std::string& detail = {});

}  // namespace nx1tool
