// The report table "dati": one report is one record of this table. Its dictionary (83 fields in
// stored order, 4184-byte records, the sequential access index alone, 8192-byte blocks) and the
// blank table file the application writes out at start-up: the table with one record that holds
// only the constant defaults (the ten weight fields 0, every other field null).
//
// The blank table is made by the engines themselves, so it is what they write for such a table;
// wherever the file format fixes a value, the result is byte for byte the application's blank
// table: 40,960 bytes in 5 blocks (0 file header, 1 "DICT" stream of 6,801 bytes, 2 index
// header, 3 the record in slot 1, 4 the leaf of the sequential access index).
//
// Thread-safety: the functions are reentrant; they share nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/file/file_system.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {

// The table's name and the name of its working file.
inline constexpr std::string_view kReportTableName = "dati";
inline constexpr std::string_view kReportTableFileName = "dati.nx1";

// Number of fields of the report record.
inline constexpr int32_t kReportFieldCount = 83;

// Fills `dictionary`, which must be a new, writable dictionary (it holds the main file and the
// sequential access index that every new dictionary has, and no fields), with the report table's
// definition and prepares it: file description "", block-size code 1 (8192 bytes); the 83
// fields with their types, units and Windows-1252 descriptions, a constant default of two zero
// bytes on the ten integer weight fields ("Peso1".."Peso8", "TotalePesiA1", "TotalePesiA2").
// Errors: the dictionary's own (AddField, Prepare) when it is not new.
void DefineReportDictionary(TnxDataDictionary& dictionary);

// A new, prepared dictionary of the report table.
std::unique_ptr<TnxDataDictionary> MakeReportDictionary();

// Whether `fieldName` is one of the ten fields with a constant default of 0.
bool ReportFieldHasZeroDefault(std::string_view fieldName);

// How the blank table is written.
struct TnxBlankTableOptions {
  // Replace an existing file. Default: false (an existing file is refused with 13060).
  bool overwrite = false;
  // The encryption engine that enciphers the table (selector 0, its pass phrase from the
  // process's encryption settings). Default: "" (stored in the clear).
  std::string encryptionEngine;
  // The file system the table and its partial file go through; must outlive the call.
  // Default: nullptr (the POSIX file system).
  platform::FileSystem* fileSystem = nullptr;
};

// Writes the blank report table to `path`: creates the table from the report dictionary, then
// inserts, in a transaction of its own, one record holding only the defaults.
// The table is written as "<path>.partial" and renamed to `path` when complete: a failure
// leaves `path` as it was. An existing `path` is held exclusively (as a writer opens a table)
// from before the new table is made until it has been renamed over it.
// Errors: 13060 "Table already exists [<path>]" when the file exists and !overwrite; 9221
// "Cannot access file. File may be in use by another process. [<path>]: the table was not
// replaced" when another handle (of any process) has `path` open; the engines' and the file
// layer's errors; 15394 "Table "<path>.partial" could not be renamed to "<path>": <system
// text>" when the rename fails (the partial file is removed, `path` is left as it was).
void WriteBlankReportTable(const std::string& path, const TnxBlankTableOptions& options = {});

}  // namespace tessera
