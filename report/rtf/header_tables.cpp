/*
 * Renders the header tables from their entry lists and splices them into the output, and parses
 * single font, colour and style entries so that they can be renumbered. Both halves rest on one
 * function that turns a kind into text: it gives what is written at first, what the staleness test
 * compares with, and what the final copy puts in. The recorded places are shared state: their
 * positions must ascend and refer to the same intermediate output that is later assembled. The
 * parsed lists stand apart from this; they split an entry into a number and the remaining text,
 * and join the two again.
 */
#include "report/rtf/header_tables.h"

#include <algorithm>

#include "report/base/text.h"

namespace rg {

namespace {

// Reads decimal digits at `*pos` into a 16-bit number; false when there are none or it overflows.
bool ReadNumber16(std::string_view s, std::size_t* pos, uint16_t* out) {
  // Works on a copy of the position, so a failed read leaves both `*pos` and `*out` as they were.
  std::size_t i = *pos;
  uint32_t v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    // Tested after each digit, so v is at most 65535 before the next step and 65535 * 10 + 9 fits
    // in 32 bits. "65535" is read; "65536" fails at its last digit.
    if (v > 0xFFFF) return false;
    ++i;
  }
  if (i == *pos) return false;
  *out = static_cast<uint16_t>(v);
  *pos = i;
  return true;
}

}  // namespace

void TRgHeaderTables::Clear() {
  fontEntries.clear();
  colourEntries.clear();
  colours.clear();
  styleEntries.clear();
  infoEntries.clear();
  fontTableSeen = colourTableSeen = styleSheetSeen = infoSeen = false;
  places.clear();
}

// Matching is by exact text, so the same colour spelled differently gets a second entry. On an
// empty list the first colour gets index 1, since ";" takes 0; the next new one gets 2, and
// repeating the first returns 1 again.
int TRgHeaderTables::AddColour(const std::string& entry) {
  auto it = std::find(colourEntries.begin(), colourEntries.end(), entry);
  if (it != colourEntries.end()) return static_cast<int>(it - colourEntries.begin());
  if (colourEntries.empty()) colourEntries.push_back(";");
  colourEntries.push_back(entry);
  return static_cast<int>(colourEntries.size()) - 1;
}

void TRgHeaderTables::AddPlace(TRgTableKind kind, std::size_t position) {
  // `written` stays empty while a real table has at least its head and "}", so such a place makes
  // PlacesCurrent false and the output has to be assembled.
  places.push_back(TRgOutTab{position, position, kind});
}

void TRgHeaderTables::WritePlace(TRgTableKind kind, std::size_t position, std::string* out) {
  std::string text = TableText(kind);
  out->append(text);
  // Braced initialisers are evaluated left to right, so the size is read before the text is moved
  // away.
  places.push_back(TRgOutTab{position, position + text.size(), kind, std::move(text)});
}

std::string TRgHeaderTables::TableText(TRgTableKind kind) const {
  auto entries = [](std::string_view head, const std::vector<std::string>& list,
                    std::string* text) {
    text->append(head);
    for (const std::string& e : list) text->append(e);
    text->push_back('}');
  };
  std::string text;
  switch (kind) {
    case TRgTableKind::tkFontTable:
      entries("{\\fonttbl", fontEntries, &text);
      // Colours added to a template without a colour table change the font table's text, which is
      // how PlacesCurrent notices them.
      if (!colourTableSeen && !colourEntries.empty()) entries("{\\colortbl", colourEntries, &text);
      break;
    case TRgTableKind::tkColorTable:
      entries("{\\colortbl", colourEntries, &text);
      break;
    case TRgTableKind::tkStyleSheet:
      entries("{\\stylesheet", styleEntries, &text);
      break;
    case TRgTableKind::tkInfo:
      text = kRgInfoGroup;
      break;
    case TRgTableKind::tkEnd:
      break;
  }
  return text;
}

bool TRgHeaderTables::PlacesCurrent() const {
  for (const TRgOutTab& place : places) {
    if (place.kind == TRgTableKind::tkEnd) continue;
    if (place.written != TableText(place.kind)) return false;
  }
  return true;
}

namespace {

// Assembles an intermediate output of `size` bytes that `copyTo` copies to `out` and `skipTo`
// steps over, each up to the position it is given.
template <typename CopyTo, typename SkipTo>
void AssemblePlaces(TRgHeaderTables& tables, std::size_t size, CopyTo copyTo, SkipTo skipTo,
                    platform::TStream& out) {
  if (tables.places.empty()) {
    copyTo(size);
    return;
  }
  // The loop copies only up to the start of a place, so this one at the end brings out the bytes
  // after the last table. It stays in `places` until Clear.
  tables.places.push_back(TRgOutTab{size, size, TRgTableKind::tkEnd, {}});
  std::size_t from = 0;  // the end of the previous place
  for (const TRgOutTab& place : tables.places) {
    // Clamping keeps the copy moving forward and inside the output: after a place 10 to 40, one
    // recorded as 30 to 50 is treated as 40 to 50.
    const std::size_t start = std::min(std::max(place.start, from), size);
    copyTo(start);
    from = std::min(std::max(place.end, start), size);
    skipTo(from);  // the bytes a place covers are replaced by its table
    out.WriteString(tables.TableText(place.kind));
  }
}

}  // namespace

void TRgHeaderTables::Assemble(std::string_view intermediate, platform::TStream& out) {
  std::size_t read = 0;  // bytes of the intermediate output copied or stepped over so far
  auto copyTo = [&](std::size_t to) {
    if (to > read) out.WriteBuffer(intermediate.data() + read, to - read);
    read = std::max(read, to);
  };
  auto skipTo = [&](std::size_t to) { read = std::max(read, to); };
  AssemblePlaces(*this, intermediate.size(), copyTo, skipTo, out);
}

void TRgHeaderTables::Assemble(platform::TStream& source, platform::TStream& out) {
  const std::size_t size = static_cast<std::size_t>(source.Size());
  // `read` counts from 0 and must match the stream's own position, whatever that was before the
  // call.
  source.SetPosition(0);
  std::size_t read = 0;  // bytes of the intermediate output copied or stepped over so far
  std::string chunk(256 * 1024, '\0');
  auto copyTo = [&](std::size_t to) {
    while (read < to) {
      // The last piece before a place is cut short, so reading stops exactly at `to` and no byte
      // of the old table is copied.
      const std::size_t n = std::min(chunk.size(), to - read);
      source.ReadBuffer(chunk.data(), n);
      out.WriteBuffer(chunk.data(), n);
      read += n;
    }
  };
  auto skipTo = [&](std::size_t to) {
    if (to <= read) return;
    source.SetPosition(static_cast<int64_t>(to));
    read = to;
  };
  AssemblePlaces(*this, size, copyTo, skipTo, out);
}

// The digit test turns away words that merely begin with "\f", such as "{\fonttbl". "{\f12\fnil
// X;}" becomes number 12 and rest "\fnil X;}"; the rest keeps its closing brace, so Text only has
// to put the head back.
bool TRGFontStrings::Add(std::string_view entry) {
  if (entry.size() < 6 || entry.compare(0, 3, "{\\f") != 0 || !IsDigit(entry[3]) ||
      entry.back() != '}') {
    return false;
  }
  std::size_t pos = 3;
  Entry e;
  if (!ReadNumber16(entry, &pos, &e.number)) return false;
  e.rest = std::string(entry.substr(pos));
  NoteNumber(e.number);
  entries_.push_back(std::move(e));
  return true;
}

std::string TRGFontStrings::Text(std::size_t index) const {
  const Entry& e = entries_[index];
  return "{\\f" + std::to_string(e.number) + e.rest;
}

bool TRGColorStrings::Add(std::string_view entry) {
  if (entry.empty() || entry.back() != ';') return false;
  entries_.emplace_back(entry);
  // A colour has no number in its text; its position serves instead, so MaxNumber is Count() - 1.
  NoteNumber(static_cast<int>(entries_.size()) - 1);
  return true;
}

bool TRGStyleStrings::Add(std::string_view entry) {
  std::string s;
  for (char c : entry) {
    // The cast keeps bytes from 128 up, which would be negative and dropped where char is signed.
    // Line breaks inside an entry go here, before its start and end are tested.
    if (static_cast<unsigned char>(c) >= 32) s.push_back(c);
  }
  if (s.size() < 6 || s.front() != '{' || s.compare(s.size() - 2, 2, ";}") != 0) return false;
  Entry e;
  std::size_t pos = 0;
  bool numbered = false;
  struct Word {
    std::string_view text;
    Kind kind;
  };
  static constexpr Word kWords[] = {{"{\\*\\cs", Kind::kCharacter},
                                    {"{\\cs", Kind::kCharacter},
                                    {"{\\*\\ds", Kind::kSection},
                                    {"{\\ds", Kind::kSection},
                                    {"{\\s", Kind::kParagraph}};
  for (const Word& w : kWords) {
    // A digit must follow the word, so "{\snext0 X;}" does not pass for a numbered "{\s" style.
    if (s.compare(0, w.text.size(), w.text) == 0 && w.text.size() < s.size() &&
        IsDigit(s[w.text.size()])) {
      pos = w.text.size();
      // A number above 65535 rejects the whole entry rather than falling back to style 0.
      if (!ReadNumber16(s, &pos, &e.number)) return false;
      e.kind = w.kind;
      numbered = true;
      break;
    }
  }
  if (!numbered) {
    // A group without a style control word is paragraph style 0.
    e.number = 0;
    e.kind = Kind::kParagraph;
    // Only the "{" is skipped: "{\snext0 X;}" keeps "\snext0 X;}" as its rest, and Text returns
    // "{\s0\snext0 X;}".
    pos = 1;
  }
  e.rest = s.substr(pos);
  NoteNumber(e.number);
  entries_.push_back(std::move(e));
  return true;
}

std::string TRGStyleStrings::Text(std::size_t index) const {
  const Entry& e = entries_[index];
  switch (e.kind) {
    case Kind::kCharacter:
      // Character styles come back with "\*" even when the entry was read without it.
      return "{\\*\\cs" + std::to_string(e.number) + e.rest;
    case Kind::kSection:
      return "{\\ds" + std::to_string(e.number) + e.rest;
    case Kind::kParagraph:
      break;
  }
  return "{\\s" + std::to_string(e.number) + e.rest;
}

}  // namespace rg
