// Reading received report files for the central office: finding them, opening each one
// read-only and shared through the report table chain, checking it and taking its values.
//
// A received file is never written: the chain is read-only (no journal recovery, nothing written
// into the file or its directory). A file that has a journal beside it (a "*.n$1" file in its
// directory whose records name a file of the same name) is copied with those journals into a
// private temporary directory first, the journals pointed at the copy, and the copy opened with
// a writable chain, so that recovery runs there and the values read are the recovered ones.
//
// Thread-safety: one reader per thread; the functions keep no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrevia::collect {

// One value of the report record as read: null, an integer, or a text (UTF-8; dates as
// "YYYY-MM-DD").
struct ReportValue {
  enum class Kind { kNull, kInteger, kText };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  std::string text;
};

// What was found in one file.
struct CollectedReport {
  std::string path;  // as found on the command line or below a directory
  // The file opened as a table and its first record was read (values hold it); false for a
  // file that could not be opened, is not a report table, or holds no record.
  bool read = false;
  // One value per field of the report record (ostrevia::ReportFields() order); all null when
  // nothing was read.
  std::vector<ReportValue> values;
  // The problems found, in Italian, each a sentence without the file name.
  std::vector<std::string> problems;
  // The filled template, when one was asked for and written.
  bool rtfWritten = false;
};

// Expands files and directories (directories recursively, in name order) into the report files
// they hold: every regular file whose extension is ".nx1" in any case. A named file is taken as
// given whatever its extension. Names that do not exist, or cannot be listed, are reported in
// `errors` ("<name>: ..." in Italian) and skipped.
std::vector<std::string> FindReportFiles(const std::vector<std::string>& names,
                                         std::vector<std::string>* errors);

// The journals of the directories seen so far: each directory is listed once, whatever the
// number of report files in it. Not thread-safe.
class JournalIndex {
 public:
  // The journals ("*.n$1") in the directory of `path` with a record naming a file of the same
  // file name, in name order.
  const std::vector<std::string>& JournalsOf(const std::string& path);

 private:
  // directory -> file name named -> journals
  std::map<std::string, std::map<std::string, std::vector<std::string>>> directories_;
  std::vector<std::string> none_;
};

struct ReadOptions {
  // When not empty: the template (an RTF file) filled with the report's first record is written
  // to `rtfPath` (through the report generator, as the application's print preparation does).
  std::string templatePath;
  std::string rtfPath;
  // The journal lookup to use across calls. Default: none (the directory is listed afresh).
  JournalIndex* journals = nullptr;
  // An empty private directory in which the file is opened through a link "dati.nx1" (so that
  // the server's folder holds this one table, whatever else lies beside the received file);
  // the link is removed again before the call returns. Default: empty (a directory of its own
  // is made and removed).
  std::string linkDirectory;
};

// Opens `path`, checks it and takes the values of its first record. Never throws: every failure
// becomes a problem of the result. Checks: a table whose dictionary is that of table "dati";
// exactly one record; Cognome and Nome filled; Peso1..Peso8 summing to 60; TotalePesiA1 and
// TotalePesiA2 equal to the sums of their sections.
CollectedReport ReadReport(const std::string& path, const ReadOptions& options = {});

}  // namespace ostrevia::collect
