// The table of collected reports as CSV or JSON, written row by row as the reports are read.
//
// CSV (RFC 4180): UTF-8 with a byte order mark (so that spreadsheet programs take the accents
// as UTF-8 without asking), a header row "File", the 83 field names of the report record in
// stored order, "Problemi"; one row per report; fields separated by commas, rows ended by
// CR LF; a field holding a comma, a double quote, CR or LF is enclosed in double quotes with
// every double quote doubled (memos keep their line breaks). A null value is an empty field;
// dates are written "YYYY-MM-DD"; the problems of a report are joined by "; ".
//
// JSON: an array of objects, one per report, with the keys "File", the 83 field names and
// "Problemi" (an array of texts); null values are null, integers numbers, the rest texts.
//
// Both write into a temporary file beside the target ("<target>.partial") that Finish()
// renames over the target once everything is written; "-" writes to standard output.
// Errors: std::runtime_error naming the file (Italian) when it cannot be created or written.
// Not thread-safe.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tools/collect/report_reader.h"

namespace ostrevia::collect {

class TableWriter {
 public:
  virtual ~TableWriter();
  virtual void Write(const CollectedReport& report) = 0;
  // Ends the output and renames it into place. Throws as above.
  void Finish();

 protected:
  explicit TableWriter(const std::string& target);
  void Put(const std::string& bytes);
  virtual void End() = 0;

 private:
  std::string target_;
  std::string partial_;
  std::FILE* file_ = nullptr;
  bool finished_ = false;
};

std::unique_ptr<TableWriter> MakeCsvWriter(const std::string& target);
std::unique_ptr<TableWriter> MakeJsonWriter(const std::string& target);

// One CSV field, quoted when it needs to be (exposed for tests).
std::string CsvField(const std::string& text);

}  // namespace ostrevia::collect
