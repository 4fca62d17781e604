// Memory data sets read from JSON files, for the rtfreport tool.
//
// Two forms are read:
//  - an array of objects, one per record, keyed by field name: what `nx1tool export --json`
//    writes. The fields are the keys in the order they first appear; each field's type comes
//    from its values: true/false a boolean, integers a large integer, other numbers a float,
//    texts a string (a memo when one of them is longer than 255 bytes or holds a line break).
//    Dates and other kinds need the second form.
//  - an object {"fields": [...], "records": [...]} with "fields" before "records": what
//    `nx1tool export --json --with-fields` writes, and the tool's own form. Each field is
//    {"name": N, "type": T} with an optional "size" (or "units", as nx1tool writes it). T is one
//    of string, smallint, integer, word, largeint, autoinc, float, currency, boolean, date, time,
//    datetime, memo, blob, graphic, bytes, or an engine type name as nx1tool writes it
//    ("nxtShortString", "nxtInt16", "nxtDate", "nxtBlobMemo", ...). Keys other than these two are
//    ignored.
// Values: dates "YYYY-MM-DD", times "hh:mm:ss" with optional ".mmm", date-times the two joined by
// a space or "T"; blob, graphic and bytes fields base64. A missing key or null leaves the field
// null; autoinc fields of the tool's form are numbered by the data set and take no value. JSON
// text is UTF-8 and becomes Windows-1252.
//
// The file is parsed as it is read (simdjson On-Demand), without a document tree: each key is
// resolved to its field once per position in the record, and texts are converted into one
// reused buffer. Records go into the set through its bulk path (TMemoryDataSet::BeginBulkRecord
// ...): the set is not handed out before it is loaded. The array form is read in one walk, its
// records stored in the types the records so far choose (the set opened again when a later
// record chooses a longer string, a new key, a type for a field that had only nulls, a float
// after integers or a memo after strings, the values stored converted). When the records
// stored cannot take what a later one chooses, the walk goes on choosing the types
// only and the records are read in a second walk; when a value is refused, the file is read
// again in two walks, the first choosing the types: either way the types, values and messages
// are the same.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/data/memory_dataset.h"

namespace rtfreport {

// A data set file that cannot be read, or whose content is refused; the message names the file
// (and the record and field) first.
class EDataSetJson : public std::runtime_error {
 public:
  explicit EDataSetJson(const std::string& message, bool cannotOpen = false)
      : std::runtime_error(message), cannotOpen_(cannotOpen) {}
  // The file could not be opened or read (as opposed to: its content was refused).
  bool CannotOpen() const { return cannotOpen_; }

 private:
  bool cannotOpen_;
};

// Reads the file `path` into an open memory data set named `name`, positioned on its first
// record. Throws: EDataSetJson ("PATH: cannot be read", CannotOpen, for a file that cannot be
// opened or read whole, also one that another process cuts short while it is read: a large file
// is mapped, not copied).
std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSet(const std::string& name,
                                                          const std::string& path);

// The same from JSON text in memory; `where` names it in messages.
std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSetFromText(const std::string& name,
                                                                  const std::string& text,
                                                                  const std::string& where);

// For tests: LoadJsonDataSetFromText with the array form always read in two walks over the
// records (the first for the field types, the second for the values), as a file is read when
// its records cannot be stored as they are read (see json_dataset.cpp).
std::unique_ptr<platform::TMemoryDataSet> testOnlyLoadJsonInTwoWalks(const std::string& name,
                                                                     const std::string& text,
                                                                     const std::string& where);

// For tests: LoadJsonDataSet with the file cut to `size` bytes once it is in memory and before
// anything of it is read, as another process might cut it while it is read. Throws as
// LoadJsonDataSet; std::runtime_error when the file cannot be cut.
std::unique_ptr<platform::TMemoryDataSet> testOnlyLoadJsonDataSetCutShort(const std::string& name,
                                                                          const std::string& path,
                                                                          std::size_t size);

// Decodes base64 (padding optional, white space ignored) into `*out` (replaced). Returns false
// for any other character.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace rtfreport
