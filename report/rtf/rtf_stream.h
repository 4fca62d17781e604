// Insertion of an RTF fragment (FRTF) into the report output.
//
// A TRgStream ties the document's header tables, the fragment and the output together. The
// fragment is either a whole RTF document ("{\rtf1 ...}") or a piece of RTF body text. Its font,
// colour and style tables are merged into the document's: fonts and styles get new numbers above
// the document's highest ones, colours are added to the colour table (an equal colour keeps its
// index); the fragment's body is written with every font, colour and style reference renumbered,
// its document-level settings and private destinations (information group, list tables ...)
// dropped, and its braces balanced, inside a group of its own, so that the output stays valid RTF
// whatever the fragment holds. Not thread-safe; used within one run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/rtf/header_tables.h"

namespace rg {

class TRgStream {
 public:
  // Requires: `tables` outlives the object. `charset` is written into every merged font entry.
  TRgStream(TRgHeaderTables* tables, uint8_t charset) : tables_(tables), charset_(charset) {}
  TRgStream(const TRgStream&) = delete;
  TRgStream& operator=(const TRgStream&) = delete;

  // Merges the tables of `fragment` into the document's tables and appends its body to `out`.
  // Never throws for malformed RTF: unmatched closing braces are dropped, open groups closed.
  void Insert(std::string_view fragment, std::string* out);

 private:
  TRgHeaderTables* tables_;
  uint8_t charset_;
};

}  // namespace rg
