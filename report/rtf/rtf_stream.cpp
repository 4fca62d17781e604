#include "report/rtf/rtf_stream.h"

#include <map>
#include <vector>

#include "report/base/text.h"

namespace rg {

namespace {

using NumberMap = std::map<int, int>;

// A control word at `pos` ("\" letters, optional "-" and digits): its word, whether it has a
// number, the number, and the position after the word and its number (before a delimiting space).
struct ControlWord {
  std::string word;
  bool hasNumber = false;
  long number = 0;
  std::size_t numberStart = 0;
  std::size_t end = 0;
};

bool ReadControlWord(std::string_view t, std::size_t pos, ControlWord* cw) {
  if (pos + 1 >= t.size() || t[pos] != '\\' || !IsLetter(t[pos + 1])) return false;
  std::size_t q = pos + 1;
  while (q < t.size() && IsLetter(t[q])) ++q;
  cw->word = std::string(t.substr(pos + 1, q - pos - 1));
  cw->numberStart = q;
  std::size_t d = q;
  if (d < t.size() && t[d] == '-') ++d;
  const std::size_t digits = d;
  long v = 0;
  while (d < t.size() && IsDigit(t[d]) && d - digits < 9) {
    v = v * 10 + (t[d] - '0');
    ++d;
  }
  cw->hasNumber = d > digits;
  cw->number = (q < t.size() && t[q] == '-') ? -v : v;
  cw->end = cw->hasNumber ? d : q;
  return true;
}

// End of the group opening at `pos` (after its "}"), or the text's end when it is not closed.
// Escaped braces do not count; "\binN" data are stepped over.
std::size_t GroupEnd(std::string_view t, std::size_t pos, bool* closed = nullptr) {
  if (closed != nullptr) *closed = false;
  int depth = 0;
  std::size_t q = pos;
  while (q < t.size()) {
    const char c = t[q];
    if (c == '\\') {
      ControlWord cw;
      if (ReadControlWord(t, q, &cw)) {
        q = cw.end;
        if (cw.word == "bin" && cw.hasNumber && cw.number > 0) {
          if (q < t.size() && t[q] == ' ') ++q;
          q = static_cast<std::size_t>(cw.number) >= t.size() - q
                  ? t.size()
                  : q + static_cast<std::size_t>(cw.number);
        }
        continue;
      }
      q += 2;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) {
      if (closed != nullptr) *closed = true;
      return q + 1;
    }
    ++q;
  }
  return t.size();
}

// The destination word of the group at `pos` ("{\word" or "{\*\word"), or empty.
std::string Destination(std::string_view t, std::size_t pos) {
  std::size_t q = pos + 1;
  while (q < t.size() && (t[q] == '\r' || t[q] == '\n' || t[q] == ' ')) ++q;
  if (q + 1 < t.size() && t[q] == '\\' && t[q + 1] == '*') q += 2;
  ControlWord cw;
  if (!ReadControlWord(t, q, &cw)) return std::string();
  return cw.word;
}

// Document-level destinations of a fragment that are not written into the body.
bool DroppedDestination(const std::string& word) {
  static const char* const kDropped[] = {"info",
                                         "generator",
                                         "listtable",
                                         "listoverridetable",
                                         "rsidtbl",
                                         "latentstyles",
                                         "xmlnstbl",
                                         "themedata",
                                         "colorschememapping",
                                         "datastore",
                                         "filetbl",
                                         "revtbl",
                                         "pgptbl",
                                         "mmathPr",
                                         "defchp",
                                         "defpap",
                                         "userprops",
                                         "wgrffmtfilter",
                                         "docvar",
                                         "listpicture",
                                         "fchars",
                                         "lchars",
                                         "protusertbl",
                                         "aftnsep",
                                         "ftnsep"};
  for (const char* d : kDropped) {
    if (word == d) return true;
  }
  return false;
}

// Document-level control words of a fragment that are not written into the body.
bool DroppedWord(const std::string& word) {
  static const char* const kDropped[] = {
      "rtf",     "ansi",      "mac",      "pc",        "pca",       "ansicpg",   "deff",   "adeff",
      "deflang", "deflangfe", "adeflang", "stshfdbch", "stshfloch", "stshfhich", "stshfbi"};
  for (const char* d : kDropped) {
    if (word == d) return true;
  }
  return false;
}

struct Maps {
  NumberMap fonts;
  NumberMap colours;
  NumberMap styles;
};

const NumberMap* MapFor(const std::string& word, const Maps& maps) {
  static const char* const kFontWords[] = {"f", "af", "dbch", "loch", "hich"};
  static const char* const kColourWords[] = {
      "cf",      "cb",      "highlight", "chcbpat", "chcfpat", "cbpat",      "cfpat",     "brdrcf",
      "clcbpat", "clcfpat", "trcbpat",   "trcfpat", "ulc",     "clcbpatraw", "clcfpatraw"};
  static const char* const kStyleWords[] = {"s", "cs", "ds", "ts", "sbasedon", "snext", "slink"};
  for (const char* w : kFontWords) {
    if (word == w) return &maps.fonts;
  }
  for (const char* w : kColourWords) {
    if (word == w) return &maps.colours;
  }
  for (const char* w : kStyleWords) {
    if (word == w) return &maps.styles;
  }
  return nullptr;
}

// Appends `text` to `out` with every numbered reference renumbered through `maps` (numbers
// without an entry stay). "\binN" data and hexadecimal escapes are copied untouched.
void AppendRenumbered(std::string_view t, const Maps& maps, std::string* out) {
  std::size_t q = 0;
  while (q < t.size()) {
    if (t[q] != '\\') {
      out->push_back(t[q++]);
      continue;
    }
    ControlWord cw;
    if (!ReadControlWord(t, q, &cw)) {
      const std::size_t len =
          std::min<std::size_t>(t[q + 1 < t.size() ? q + 1 : q] == '\'' ? 4 : 2, t.size() - q);
      out->append(t.substr(q, len));
      q += len;
      continue;
    }
    const NumberMap* map = cw.hasNumber ? MapFor(cw.word, maps) : nullptr;
    auto it = map != nullptr ? map->find(static_cast<int>(cw.number)) : NumberMap::const_iterator();
    if (map != nullptr && it != map->end()) {
      out->push_back('\\');
      out->append(cw.word);
      out->append(std::to_string(it->second));
    } else {
      out->append(t.substr(q, cw.end - q));
    }
    q = cw.end;
    if (cw.word == "bin" && cw.hasNumber && cw.number > 0) {
      std::size_t dataStart = q;
      if (dataStart < t.size() && t[dataStart] == ' ') ++dataStart;
      const std::size_t n =
          std::min<std::size_t>(static_cast<std::size_t>(cw.number), t.size() - dataStart);
      out->append(t.substr(q, dataStart + n - q));
      q = dataStart + n;
    }
  }
}

// Appends `body` with its braces balanced: a "}" that closes nothing is dropped and groups left
// open are closed at the end.
void AppendBalanced(std::string_view body, std::string* out) {
  int depth = 0;
  std::size_t q = 0;
  while (q < body.size()) {
    const char c = body[q];
    if (c == '\\') {
      ControlWord cw;
      if (ReadControlWord(body, q, &cw) && cw.word == "bin" && cw.hasNumber && cw.number > 0) {
        std::size_t dataStart = cw.end;
        if (dataStart < body.size() && body[dataStart] == ' ') ++dataStart;
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(cw.number), body.size() - dataStart);
        out->append(body.substr(q, dataStart + n - q));
        q = dataStart + n;
        continue;
      }
      const std::size_t len = std::min<std::size_t>(2, body.size() - q);
      out->append(body.substr(q, len));
      q += len;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') {
      if (depth == 0) {
        ++q;
        continue;
      }
      --depth;
    }
    out->push_back(c);
    ++q;
  }
  out->append(static_cast<std::size_t>(depth), '}');
}

// The top-level groups inside a table group [pos, end), and its text outside the groups.
void TableGroups(std::string_view t, std::size_t pos, std::size_t end,
                 std::vector<std::string_view>* groups, std::string* loose) {
  std::size_t q = pos + 1;
  while (q < t.size() && t[q] != '\\') ++q;  // the table's own word follows "{" (or "{\*")
  if (q + 1 < t.size() && t[q + 1] == '*') q += 2;
  ControlWord cw;
  if (ReadControlWord(t, q, &cw)) q = cw.end;
  const std::size_t last = end > 0 ? end - 1 : end;  // the closing "}"
  while (q < last) {
    if (t[q] == '{') {
      const std::size_t g = std::min(GroupEnd(t, q), last);
      groups->push_back(t.substr(q, g - q));
      q = g;
    } else {
      loose->push_back(t[q]);
      ++q;
    }
  }
}

// Reads the decimal number after `word` in `entry`, or -1.
int NumberAfter(std::string_view entry, std::string_view word) {
  const std::size_t at = entry.find(word);
  if (at == std::string_view::npos) return -1;
  std::size_t d = at + word.size();
  int v = 0;
  bool any = false;
  while (d < entry.size() && IsDigit(entry[d])) {
    v = std::min(v * 10 + (entry[d] - '0'), 255);
    any = true;
    ++d;
  }
  return any ? v : -1;
}

}  // namespace

namespace {

// An inserted fragment taken apart: its font and style groups, the text of its colour table, and
// the ranges of its body (what is left once the tables and dropped destinations are out).
struct FragmentParts {
  std::string_view text;  // the document's inner text, or the whole fragment
  bool document = false;  // the fragment is a whole "{\rtf" document
  std::vector<std::string_view> fontGroups, styleGroups;
  std::string colourTable;
  std::vector<std::pair<std::size_t, std::size_t>> bodyRanges;
};

// Takes the header tables of a document fragment out of the way of its body; a fragment that is
// no document is all body.
FragmentParts SplitFragment(std::string_view fragment) {
  FragmentParts parts;
  parts.text = fragment;
  parts.document = fragment.substr(0, 5) == "{\\rtf";
  if (!parts.document) {
    parts.bodyRanges.emplace_back(0, fragment.size());
    return parts;
  }
  bool closed = false;
  const std::size_t end = GroupEnd(fragment, 0, &closed);
  const std::string_view inner = closed ? fragment.substr(1, end - 2) : fragment.substr(1);
  parts.text = inner;
  std::size_t q = 0;
  std::size_t bodyFrom = 0;
  auto closeBody = [&](std::size_t upTo) {
    if (upTo > bodyFrom) parts.bodyRanges.emplace_back(bodyFrom, upTo);
  };
  while (q < inner.size()) {
    const char c = inner[q];
    if (c == '{') {
      const std::string dest = Destination(inner, q);
      const std::size_t g = GroupEnd(inner, q);
      if (dest == "fonttbl" || dest == "colortbl" || dest == "stylesheet" ||
          DroppedDestination(dest)) {
        closeBody(q);
        std::string loose;
        if (dest == "fonttbl") {
          TableGroups(inner, q, g, &parts.fontGroups, &loose);
          if (parts.fontGroups.empty() && loose.find("\\f") != std::string::npos) {
            // A table without inner groups holds one font.
            const std::size_t at = inner.find("\\f", q + 8);
            if (at < g) parts.fontGroups.push_back(inner.substr(at, g - 1 - at));
          }
        } else if (dest == "stylesheet") {
          TableGroups(inner, q, g, &parts.styleGroups, &loose);
        } else if (dest == "colortbl") {
          std::vector<std::string_view> ignored;
          TableGroups(inner, q, g, &ignored, &loose);
          parts.colourTable = loose;
        }
        q = g;
        bodyFrom = q;
        continue;
      }
      q = g;
      continue;
    }
    if (c == '\\') {
      ControlWord cw;
      if (ReadControlWord(inner, q, &cw)) {
        std::size_t after = cw.end;
        if (DroppedWord(cw.word)) {
          closeBody(q);
          if (after < inner.size() && inner[after] == ' ') ++after;
          bodyFrom = after;
        }
        q = after;
        continue;
      }
      q += 2;
      continue;
    }
    ++q;
  }
  closeBody(inner.size());
  return parts;
}

// Colour entries are the texts ending ";" in order; an empty first one is "auto". Each colour
// goes into the document's table, and the map gives its number there.
void MapColours(const std::string& table, TRgHeaderTables* tables, Maps* maps) {
  std::size_t from = 0;
  int index = 0;
  for (std::size_t at = table.find(';'); at != std::string::npos; at = table.find(';', from)) {
    const std::string_view entry = std::string_view(table).substr(from, at - from);
    const int r = NumberAfter(entry, "\\red");
    const int gr = NumberAfter(entry, "\\green");
    const int b = NumberAfter(entry, "\\blue");
    if (r < 0 && gr < 0 && b < 0) {
      maps->colours[index] = 0;
    } else {
      maps->colours[index] = tables->AddColour("\\red" + std::to_string(std::max(r, 0)) +
                                               "\\green" + std::to_string(std::max(gr, 0)) +
                                               "\\blue" + std::to_string(std::max(b, 0)) + ";");
    }
    ++index;
    from = at + 1;
  }
}

// Adds the fragment's fonts to the document's table under new numbers, with the document's
// character set.
void MergeFonts(const std::vector<std::string_view>& groups, TRgHeaderTables* tables,
                uint8_t charset, Maps* maps) {
  TRGFontStrings docFonts;
  for (const std::string& e : tables->fontEntries) docFonts.Add(e);
  int nextFont = docFonts.MaxNumber() + 1;  // new numbers above the document's
  std::vector<std::pair<int, std::string>> newFonts;
  for (std::string_view g : groups) {
    std::string entry(g);
    if (entry.empty() || entry.front() != '{') entry = "{" + entry + "}";
    TRGFontStrings one;
    if (!one.Add(entry)) continue;
    maps->fonts[one.At(0).number] = nextFont;
    newFonts.emplace_back(nextFont, one.At(0).rest);
    ++nextFont;
  }
  for (auto& [number, rest] : newFonts) {
    std::string renumbered;
    AppendRenumbered(rest, *maps, &renumbered);
    const std::size_t at = renumbered.find("\\fcharset");
    if (at != std::string::npos) {
      std::size_t stop = at + 9;
      while (stop < renumbered.size() && IsDigit(renumbered[stop])) ++stop;
      renumbered.replace(at + 9, stop - at - 9, std::to_string(charset));
    }
    tables->fontEntries.push_back("{\\f" + std::to_string(number) + renumbered);
  }
}

// Adds the fragment's styles to the document's style sheet under new numbers.
void MergeStyles(const std::vector<std::string_view>& groups, TRgHeaderTables* tables, Maps* maps) {
  TRGStyleStrings docStyles;
  for (const std::string& e : tables->styleEntries) docStyles.Add(e);
  int nextStyle = docStyles.MaxNumber() + 1;  // new numbers above the document's
  std::vector<TRGStyleStrings::Entry> newStyles;
  for (std::string_view g : groups) {
    TRGStyleStrings one;
    if (!one.Add(g)) continue;
    TRGStyleStrings::Entry e = one.At(0);
    maps->styles[e.number] = nextStyle;
    e.number = static_cast<uint16_t>(nextStyle++);
    newStyles.push_back(std::move(e));
  }
  for (TRGStyleStrings::Entry& e : newStyles) {
    std::string renumbered;
    AppendRenumbered(e.rest, *maps, &renumbered);
    e.rest = renumbered;
    const std::string prefix = e.kind == TRGStyleStrings::Kind::kCharacter ? "{\\*\\cs"
                               : e.kind == TRGStyleStrings::Kind::kSection ? "{\\ds"
                                                                           : "{\\s";
    tables->styleEntries.push_back(prefix + std::to_string(e.number) + e.rest);
  }
}

}  // namespace

void TRgStream::Insert(std::string_view fragment, std::string* out) {
  const FragmentParts parts = SplitFragment(fragment);
  Maps maps;
  MapColours(parts.colourTable, tables_, &maps);
  // Fonts first, then styles (a style names fonts), each renumbered above the document's.
  MergeFonts(parts.fontGroups, tables_, charset_, &maps);
  MergeStyles(parts.styleGroups, tables_, &maps);
  std::string renumbered;
  for (const auto& [from, to] : parts.bodyRanges) {
    AppendRenumbered(parts.text.substr(from, to - from), maps, &renumbered);
  }
  out->push_back('{');
  AppendBalanced(renumbered, out);
  out->push_back('}');
}

}  // namespace rg
