// Creating and opening a table file: the file header, the engines bound to the
// file and the data dictionary read from its "DICT" stream.
//
// The caller (the server engine, nx1tool, tests) owns the buffer manager and
// the file object and opens the operating-system file through the file layer;
// a TnxTableFile binds the engines to them and must be destroyed before them.
//
// Opening checks, in order (nothing is written by a failed open):
//   1. the first 4096 bytes are read (a shorter file fails with the file
//      layer's short-read error 9217);
//   2. no header format registered at all -> 15414; an unknown signature ->
//      9992 "\"<file>\" is not a Tessera formatted file, or its file header is
//      corrupt";
//   3. the header fields go into the file object; a version above 10301 ->
//      15415 "Table \"<file>\" was created with version 1.0302 of Tessera,
//      which is newer than this server's version (1.0301)." (the file's
//      version / 10000 and 1.0301, "%5.4f");
//   4. the maximum block count from the volume's file system;
//   5. the encryption engine named in the header is set on the file object
//      (selector 0, storage/crypto/encryption_engine.h) -> 15503 "Unknown
//      encryption engine: \"<name>\"" for an unregistered name, 10503 when no
//      pass phrase is configured;
//   6. the stream engine by its name -> 15503 "Unknown stream engine: \"<name>\"";
//   7. the "DICT" stream -> 9992 "The data dictionary is missing (<file>)"
//      when there is none; the dictionary's own read errors otherwise;
//   8. the auto-increment and record engines by the dictionary's names ->
//      15503 "Unknown autoinc engine ..." / "Unknown Record engine ...".
//
// Thread-safety: an object is used by one thread at a time (the server's table
// locks serialise writers).
#pragma once

#include <memory>

#include "storage/autoinc/autoinc_engine.h"
#include "storage/dict/data_dictionary.h"
#include "storage/format/header_registry.h"
#include "storage/record/record_engine.h"
#include "storage/stream/stream_engine.h"

namespace tessera {

class TnxTableFile {
 public:
  TnxTableFile(const TnxTableFile&) = delete;
  TnxTableFile& operator=(const TnxTableFile&) = delete;
  ~TnxTableFile();

  // Creates a table in `file`, which the caller has opened for writing with
  // the create flag and which holds nothing yet. Prepares `dictionary`, raises
  // its file 0 block size to what one record needs, then in one transaction of
  // `manager`: formats block 0, initialises the engines' header areas (areas 1
  // to 3; area 4 zero; area 5 -1 until an index engine exists), writes the
  // dictionary as "DICT" and commits. On failure the transaction is rolled back
  // and the error passed on. The returned object holds a copy of the dictionary.
  // Errors: the dictionary's Prepare errors; 15495 for records too long; 15503
  // for unknown engine names; 9479; the file layer's errors.
  // With `transaction`, everything is done in the caller's transaction, which the caller
  // commits (or rolls back) after adding its own part of the table (the index header ...).
  // A dictionary that describes further files (companion block files) is refused with 12289
  // before anything is written.
  static std::unique_ptr<TnxTableFile> Create(
      TnxBufferManager& manager, TnxBaseFile& file, TnxDataDictionary& dictionary,
      TnxFileHeaderAccessRegistry& registry = DefaultHeaderRegistry(),
      TnxBaseTransaction* transaction = nullptr);

  // Opens the table in `file` (already opened by the caller), with the checks
  // listed above. The dictionary is read-only while the object lives.
  static std::unique_ptr<TnxTableFile> Open(
      TnxBufferManager& manager, TnxBaseFile& file,
      TnxFileHeaderAccessRegistry& registry = DefaultHeaderRegistry());

  // Steps 1 to 4 above alone: reads and checks the header of an open file and
  // fills in the file object's header fields. Returns the header's format.
  // Suits TnxBufferManager::SetHeaderReader.
  static std::shared_ptr<const TnxBaseFileHeaderAccessFactory> ReadFileHeader(
      TnxBaseFile& file, TnxFileHeaderAccessRegistry& registry = DefaultHeaderRegistry());

  TnxDataDictionary& Dictionary() { return *dictionary_; }
  const TnxHeaderInfo& Header() const { return header_; }
  TnxBaseStreamEngine& StreamEngine() { return *stream_; }
  TnxBaseAutoIncEngine& AutoIncEngine() { return *autoInc_; }
  TnxBaseRecordEngine& RecordEngine() { return *record_; }
  TnxBaseFile& File() { return file_; }
  TnxBufferManager& BufferManager() { return manager_; }
  const TnxEngineFile& EngineFile() const { return engineFile_; }

 private:
  TnxTableFile(TnxBufferManager& manager, TnxBaseFile& file,
               std::shared_ptr<const TnxBaseFileHeaderAccessFactory> format);
  // Binds the auto-increment and record engines named by the dictionary.
  void BindDictionaryEngines();

  TnxBufferManager& manager_;
  TnxBaseFile& file_;
  std::shared_ptr<const TnxBaseFileHeaderAccessFactory> formatOwner_;
  TnxEngineFile engineFile_;
  std::unique_ptr<TnxDataDictionary> dictionary_;
  TnxHeaderInfo header_;
  std::unique_ptr<TnxBaseStreamEngine> stream_;
  std::unique_ptr<TnxBaseAutoIncEngine> autoInc_;
  std::unique_ptr<TnxBaseRecordEngine> record_;
};

// The record engine name a dictionary asks for: its record descriptor's engine,
// or "nx1xDefault" without one.
std::string RecordEngineNameOf(const TnxDataDictionary& dictionary);

}  // namespace tessera
