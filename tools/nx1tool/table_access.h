// How every nx1tool command reaches a table file: the one module that opens a table, walks its
// records in index order, reads their BLOBs, and inserts and deletes records in one fail-safe
// transaction. Nothing else of the tool opens a table file.
//
// A table is opened through the database server, as the application opens it: an engine, a
// session, a database on the table's directory and a cursor on the table, so the server's
// sharing rules hold between programs (a reader keeps writers out while it reads; a writer
// keeps every other program out) and the journals an interrupted commit left in the directory
// are recovered before the table is used (by the server for a writing database; here, before
// the read-only database opens, for a reading one).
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
class TnxServerEngine;
class TnxAbstractSession;
class TnxAbstractDatabase;
class TnxAbstractCursor;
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
  // Inserts `record` with `blobs` through the cursor: each BLOB is created and written and its
  // number put into the record, then the record is inserted (null fields take their defaults,
  // a null auto-increment field the next value). `blobs` is unchanged. Errors:
  // tessera::EnxBaseException with the server's code and message (9729 key violation, 9732 a
  // required field ...).
  void InsertRecord(std::vector<uint8_t>& record, std::vector<BlobValue>& blobs);
  // Rolls back what is not committed and closes the table (stopping the server, which writes
  // every committed block). Idempotent. Errors: the engine's.
  void Close();

  // ---- What info and check read below the records -----------------------------------------
  // The header fields as the file holds them.
  tessera::TnxHeaderInfo Header() const;
  // The first block of the stream engine's directory (where "DICT" begins).
  uint32_t DictionaryBlock() const;
  std::vector<std::string> Streams();
  uint64_t StreamBytes(const std::string& name);
  // Every fault of the whole file (see TnxTableStore::Check), found by a read-only walk over
  // the file beside the cursor.
  std::vector<std::string> Check();
  // The file's length in bytes and what its header says it should be (block count x size).
  uint64_t FileBytes() const { return fileBytes_; }
  uint64_t HeaderBytes() const { return headerBytes_; }

 private:
  TableAccess();
  // Raises ToolError 1 ("PATH: cannot be WHAT" and the server's message) for a non-zero code.
  void Require(int32_t code, const char* what);
  // Raises the server's code and message as an engine exception for a non-zero code.
  void Insist(int32_t code);

  std::string path_;
  TableMode mode_ = TableMode::kRead;
  std::unique_ptr<tessera::TnxServerEngine> engine_;
  tessera::TnxAbstractSession* session_ = nullptr;    // owned by the engine
  tessera::TnxAbstractDatabase* database_ = nullptr;  // owned by the session
  tessera::TnxAbstractCursor* cursor_ = nullptr;      // owned by the database
  bool inTransaction_ = false;
  std::vector<uint8_t> header_;
  std::vector<uint8_t> blobScratch_;  // ReadBlob's first read
  std::unique_ptr<tessera::TnxTableStore> checkStore_;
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
