/*
 * Walks the bytes of a template from left to right and turns them into commands, table entries and
 * raw tags. NextTag calls ScanTo for the region bounded by Limit; ScanTo looks for special tokens
 * at backslashes and opening braces, hands table groups to the Read methods, and asks ReadTag
 * whether a delimiter really opens a tag. Everything hangs on pos_: text before it is passed to
 * the command list by end position, so pending text has to be added before another kind of
 * command. A found tag leaves pos_ at its opening delimiter, so the caller must use AcceptTag or
 * RejectTag before NextTag, or the same tag is found again. Shape texts inside a field narrow the
 * region for a while, after which the scan goes on behind that field.
 */
#include "report/rtf/scanner.h"

#include <cstring>

#include "report/base/errors.h"
#include "report/base/text.h"
#include "report/rtf/tag_split.h"

namespace rg {

namespace {

// Whether `text` holds `word` at `pos` (case ignored) not followed by a further letter.
bool WordAtCi(std::string_view text, std::size_t pos, std::string_view word) {
  // This also covers a position at or past the end, so callers may pass pos + 1 unchecked. The
  // word must be given in lower case, because only the text is lowered.
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[pos + i]) != word[i]) return false;
  }
  const std::size_t end = pos + word.size();
  // Only a letter prolongs the word: "\pard" does not match "par", while "\par" before a digit, a
  // space or the end of the text does.
  return end >= text.size() || !IsLetter(text[end]);
}

// Whether `text` holds `\'hh` at `pos` for the two lower-case hexadecimal digits `hex`.
bool HexEscapeAt(std::string_view text, std::size_t pos, const char* hex) {
  return pos + 3 < text.size() && text[pos] == '\\' && text[pos + 1] == '\'' &&
         Lower(text[pos + 2]) == hex[0] && Lower(text[pos + 3]) == hex[1];
}

// Length of a control word token `\word` at `pos` plus one following space, or 0.
std::size_t ControlTokenAt(std::string_view text, std::size_t pos, std::string_view word) {
  // The position must lie inside the text. The one space after a control word is its delimiter in
  // RTF, not text, so it belongs to the token: "\lquote x" gives 8.
  if (text[pos] != '\\' || !WordAtCi(text, pos + 1, word)) return 0;
  std::size_t len = 1 + word.size();
  if (pos + len < text.size() && text[pos + len] == ' ') ++len;
  return len;
}

// The quote kinds of a tag: which token at `pos` opens a quote (returns the kind, 1 to 8, and
// the token length), and whether a token closes the quote of a kind.
int OpenerAt(std::string_view t, std::size_t pos, std::size_t* len) {
  const uint8_t b = Byte(t[pos]);
  *len = 1;
  // A quote character can stand as a raw byte or as a hexadecimal escape. Both spellings get the
  // same kind, so a quote opened in one can be closed in the other.
  if (b == 0x93 || b == 0x94) return 1;
  if (b == 0xAB || b == 0xBB) return 3;
  if (t[pos] == '"') return 4;
  if (t[pos] == '\'') return 5;
  if (t[pos] == '`') return 6;
  if (t[pos] == '~') return 7;
  if (t[pos] != '\\') return 0;
  *len = 4;
  if (HexEscapeAt(t, pos, "93") || HexEscapeAt(t, pos, "94")) return 1;
  if (HexEscapeAt(t, pos, "ab") || HexEscapeAt(t, pos, "bb")) return 3;
  // A failed try leaves the length at 0 and the next one sets it again; when the function returns
  // 0 the length has no meaning.
  if ((*len = ControlTokenAt(t, pos, "lquote")) || (*len = ControlTokenAt(t, pos, "rquote"))) {
    return 2;
  }
  if ((*len = ControlTokenAt(t, pos, "ldblquote")) ||
      (*len = ControlTokenAt(t, pos, "rdblquote"))) {
    return 8;
  }
  return 0;
}

// Closing is stricter than opening: a left or right mark opens kinds 1, 2, 3 and 8, but a left
// mark never closes them. Kinds 1 and 8 share their closers, as do 2 and 5, so a quote opened by
// "\'93" may end with "\rdblquote".
std::size_t CloserAt(std::string_view t, std::size_t pos, int kind) {
  const uint8_t b = Byte(t[pos]);
  switch (kind) {
    case 1:
    case 8:
      if (b == 0x94) return 1;
      if (HexEscapeAt(t, pos, "94")) return 4;
      return ControlTokenAt(t, pos, "rdblquote");
    case 2:
    case 5:
      if (t[pos] == '\'') return 1;
      return ControlTokenAt(t, pos, "rquote");
    case 3:
      if (b == 0xBB) return 1;
      if (HexEscapeAt(t, pos, "bb")) return 4;
      return 0;
    case 4:
      return t[pos] == '"' ? 1 : 0;
    case 6:
      return t[pos] == '`' ? 1 : 0;
    case 7:
      return t[pos] == '~' ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

TRgRtfScanner::TRgRtfScanner(const TRgTemplateText& text, TRgHeaderTables* tables,
                             TRgCommandList* commands, uint8_t charset)
    : text_(text), tables_(tables), commands_(commands), charset_(charset) {}

bool TRgRtfScanner::BreakWordAt(std::size_t pos) const {
  static constexpr std::string_view kBreaks[] = {"trowd", "row",  "cell", "page",
                                                 "sect",  "line", "par"};
  const std::string_view t = text_.Bytes();
  if (pos >= t.size() || t[pos] != '\\') return false;
  for (std::string_view w : kBreaks) {
    if (WordAtCi(t, pos + 1, w)) return true;
  }
  return false;
}

// The word must follow the brace and backslash directly, so a group starting with "{\*\" is not
// matched.
bool TRgRtfScanner::GroupWordAt(std::size_t pos, std::string_view word) const {
  const std::string_view t = text_.Bytes();
  return pos + 1 < t.size() && t[pos] == '{' && t[pos + 1] == '\\' && WordAtCi(t, pos + 2, word);
}

bool TRgRtfScanner::SkippedGroupAt(std::size_t pos) const {
  return GroupWordAt(pos, "field") || GroupWordAt(pos, "pict") || GroupWordAt(pos, "object");
}

std::size_t TRgRtfScanner::DelimiterAt(std::size_t pos) const {
  const std::string_view t = text_.Bytes();
  if (pos + 1 >= t.size() || t[pos] != '\\') return 0;
  std::size_t len = 0;
  if (t[pos + 1] == '\\') {
    len = 2;
  } else if (HexEscapeAt(t, pos, "5c")) {
    len = 4;
  } else {
    return 0;
  }
  // "\\*" is not a tag: the asterisk marks an escaped destination written as text.
  if (pos + len < t.size() && t[pos + len] == '*') return 0;
  return len;
}

// Works on a copy of the position and fills the tag on success alone, so a failed try needs no
// undoing. Cutting the text at Limit keeps a tag from running out of its shape text.
bool TRgRtfScanner::ReadTag(std::size_t start, std::size_t delimLen, TRgRawTag* tag) const {
  const std::string_view t = text_.Bytes().substr(0, Limit());
  std::size_t q = start + delimLen;
  std::string raw;
  int quote = 0;
  auto take = [&](std::size_t len) {
    len = std::min(len, t.size() - q);
    raw.append(t.substr(q, len));
    q += len;
  };
  while (q < t.size()) {
    // Bounds the search when a delimiter has no partner. Content of exactly 10000 characters still
    // passes; skipped control bytes do not count.
    if (raw.size() > kMaxTagLength) return false;
    const char c = t[q];
    if (Byte(c) < 32 && c != '\n' && c != '\t') {
      ++q;  // carriage returns and other control bytes are not part of a tag
      continue;
    }
    if (quote == 0) {
      // The closing delimiter must have the same spelling as the opening one; the other spelling
      // is taken as content.
      const bool closes = delimLen == 2 ? (c == '\\' && q + 1 < t.size() && t[q + 1] == '\\')
                                        : HexEscapeAt(t, q, "5c");
      if (closes) {
        if (raw.size() > kMaxTagLength) return false;
        tag->start = start;
        tag->delimLen = delimLen;
        tag->end = q + delimLen;
        tag->content = std::move(raw);
        return true;
      }
      // Outside quotes a tag may not cross a paragraph, cell or similar break. ScanTo then leaves
      // the opening delimiter as text.
      if (c == '\\' && BreakWordAt(q)) return false;
      if (c == '{' && SkippedGroupAt(q)) return false;
      std::size_t len = 0;
      const int kind = OpenerAt(t, q, &len);
      if (kind != 0) {
        quote = kind;
        take(len);
        continue;
      }
    } else {
      const std::size_t len = CloserAt(t, q, quote);
      if (len != 0) {
        quote = 0;
        take(len);
        continue;
      }
    }
    // Taking escapes whole keeps their second character from being read as a quote: the apostrophe
    // in "\'e9" would otherwise open kind 5, and the tilde in "\~" kind 7.
    if (c == '\\' && q + 1 < t.size() && t[q + 1] == '\'') {
      take(4);  // a hexadecimal escape is taken whole
    } else if (c == '\\' && q + 1 < t.size() && !IsLetter(t[q + 1])) {
      take(2);  // control symbols (\~, \{, a visible backslash inside a quote) are taken whole
    } else {
      take(1);
    }
  }
  return false;
}

// The data of "\binN" may hold any bytes, so braces in them must not be counted. For "\bin5 abcde"
// at 0 the number ends at 5, the space moves r to 6, and the result is 11.
std::size_t TRgRtfScanner::BinaryEnd(std::size_t pos) const {
  const std::string_view t = text_.Bytes();
  if (!(pos + 4 < t.size() && Lower(t[pos + 1]) == 'b' && Lower(t[pos + 2]) == 'i' &&
        Lower(t[pos + 3]) == 'n' && (IsDigit(t[pos + 4]) || WordAtCi(t, pos + 1, "bin")))) {
    return 0;
  }
  std::size_t r = pos + 4;
  uint64_t count = 0;
  while (r < t.size() && IsDigit(t[r])) {
    count = count * 10 + static_cast<uint64_t>(t[r] - '0');
    // Holding the count at the text size prevents overflow on long numbers and loses nothing,
    // since the result is cut to the end of the text anyway.
    if (count > t.size()) count = t.size();
    ++r;
  }
  if (r < t.size() && t[r] == ' ') ++r;
  return (count >= t.size() - r) ? t.size() : r + count;
}

// The position must be at an opening brace, which brings the depth to 1. In "{a{b}\}c}" the depth
// goes 1, 2, 1, the escaped brace is stepped over, and the last one gives 9. An unclosed group
// gives npos.
std::size_t TRgRtfScanner::SkipGroup(std::size_t pos) const {
  const std::string_view t = text_.Bytes();
  int depth = 0;
  std::size_t q = pos;
  while (q < t.size()) {
    const char c = t[q];
    if (c == '\\') {
      const std::size_t bin = BinaryEnd(q);
      // An escaped brace or backslash does not count; "\\bin" data are stepped over.
      q = bin != 0 ? bin : q + 2;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return q + 1;
    ++q;
  }
  return std::string_view::npos;
}

// Collects the inner groups of a table, each with its own braces, and returns the position after
// the table. Loose text is dropped once there are entries. If the table or an inner group is not
// closed, the result is the text size and the flag stays false.
std::size_t TRgRtfScanner::ReadGroups(std::size_t pos, std::size_t wordLen,
                                      std::vector<std::string>* entries, bool* complete) const {
  const std::string_view t = text_.Bytes();
  std::size_t q = pos + 2 + wordLen;  // "{" "\" word
  if (q < t.size() && t[q] == ' ') ++q;
  std::string loose;  // text outside the groups
  *complete = false;
  while (q < t.size()) {
    const char c = t[q];
    if (c == '{') {
      const std::size_t end = SkipGroup(q);
      if (end == std::string_view::npos) return t.size();
      entries->emplace_back(t.substr(q, end - q));
      q = end;
    } else if (c == '}') {
      *complete = true;
      // A table written without inner groups ("{\fonttbl\f0\fswiss Arial;}") is one entry.
      if (entries->empty() && !TrimControls(loose).empty()) entries->push_back(loose);
      return q + 1;
    } else if (c == '\\') {
      // Both characters are copied together, so an escaped brace neither opens an entry nor ends
      // the table.
      loose.append(t.substr(q, std::min<std::size_t>(2, t.size() - q)));
      q += 2;
    } else {
      loose.push_back(c);
      ++q;
    }
  }
  return t.size();
}

// Entries are changed in a local list and moved to the shared tables last, so an exception leaves
// no half-read font table there.
std::size_t TRgRtfScanner::ReadFontTable(std::size_t pos) {
  std::vector<std::string> entries;
  bool complete = false;
  const std::size_t end = ReadGroups(pos, std::strlen("fonttbl"), &entries, &complete);
  if (!complete) throw EBadRtfFormat("Can't read font table from input file");
  const std::string charset = std::to_string(charset_);
  for (std::string& e : entries) {
    const std::size_t at = e.find("fcharset");
    if (at == std::string::npos) continue;
    const std::size_t digits = at + std::strlen("fcharset");
    std::size_t stop = digits;
    while (stop < e.size() && IsDigit(e[stop])) ++stop;
    if (stop == digits) throw EBadRtfFormat("Can't define font charset in input file");
    // With charset 238, "\fcharset0" becomes "\fcharset238". An entry without the word is kept as
    // it is.
    e.replace(digits, stop - digits, charset);
  }
  for (std::string& e : entries) tables_->fontEntries.push_back(std::move(e));
  tables_->fontTableSeen = true;
  return end;
}

std::size_t TRgRtfScanner::ReadColourTable(std::size_t pos) {
  const std::string_view t = text_.Bytes();
  std::size_t q = pos + 2 + std::strlen("colortbl");
  if (q < t.size() && t[q] == ' ') ++q;
  const std::size_t from = q;
  // The table's own opening brace is already behind q, so the count starts at 1.
  int depth = 1;
  while (q < t.size()) {
    if (t[q] == '\\') {
      q += 2;
      continue;
    }
    if (t[q] == '{') ++depth;
    if (t[q] == '}' && --depth == 0) break;
    ++q;
  }
  if (q >= t.size()) throw EBadRtfFormat("Can't read color table from input file");
  const std::string_view body = t.substr(from, q - from);
  // The n-th "red", "green" and "blue" give the n-th colour.
  auto values = [&](std::string_view word) {
    std::vector<int> out;
    for (std::size_t at = body.find(word); at != std::string_view::npos;
         at = body.find(word, at + word.size())) {
      std::size_t d = at + word.size();
      int v = 0;
      while (d < body.size() && IsDigit(body[d])) {
        // Limiting after each digit also keeps the int from overflowing: "300" goes 3, 30, 255.
        v = std::min(v * 10 + (body[d] - '0'), 255);
        ++d;
      }
      out.push_back(v);
    }
    return out;
  };
  const std::vector<int> reds = values("red");
  const std::vector<int> greens = values("green");
  const std::vector<int> blues = values("blue");
  // A leading semicolon is the default colour at index 0. It gets a text entry but no colour
  // value, so ";\red255\green0\blue0;" adds two entries and one colour.
  if (!body.empty() && body.front() == ';') tables_->colourEntries.push_back(";");
  // The red values set the number of colours; a missing green or blue counts as 0.
  for (std::size_t i = 0; i < reds.size(); ++i) {
    TRgColor colour;
    colour.red = static_cast<uint8_t>(reds[i]);
    colour.green = static_cast<uint8_t>(i < greens.size() ? greens[i] : 0);
    colour.blue = static_cast<uint8_t>(i < blues.size() ? blues[i] : 0);
    tables_->colours.push_back(colour);
    tables_->colourEntries.push_back("\\red" + std::to_string(colour.red) + "\\green" +
                                     std::to_string(colour.green) + "\\blue" +
                                     std::to_string(colour.blue) + ";");
  }
  tables_->colourTableSeen = true;
  return q + 1;
}

std::size_t TRgRtfScanner::ReadEntryTable(std::size_t pos, std::size_t wordLen,
                                          std::vector<std::string>* out, const char* error) {
  bool complete = false;
  const std::size_t end = ReadGroups(pos, wordLen, out, &complete);
  // The returned position cannot show a failure, since a table closed by the last byte of the
  // template also ends at the text size.
  if (!complete) throw EBadRtfFormat(error);
  return end;
}

bool TRgRtfScanner::ScanTo(std::size_t limit, TRgRawTag* tag) {
  const std::string_view t = text_.Bytes();
  while (pos_ < limit) {
    const char c = t[pos_];
    // Remembered for AbsorbParagraph, which checks the text between this position and a tag.
    if (c == '\\' && BreakWordAt(pos_)) lastBreak_ = static_cast<long>(pos_);
    if (c == '{') {
      TRgCommandKind kind = TRgCommandKind::ckText;
      std::size_t end = 0;
      if (GroupWordAt(pos_, "fonttbl")) {
        commands_->AddTextUpTo(pos_);
        end = ReadFontTable(pos_);
        kind = TRgCommandKind::ckFontTable;
      } else if (GroupWordAt(pos_, "colortbl")) {
        commands_->AddTextUpTo(pos_);
        end = ReadColourTable(pos_);
        kind = TRgCommandKind::ckColorTable;
      } else if (GroupWordAt(pos_, "stylesheet")) {
        commands_->AddTextUpTo(pos_);
        end = ReadEntryTable(pos_, std::strlen("stylesheet"), &tables_->styleEntries,
                             "Can't read style sheet from input file");
        tables_->styleSheetSeen = true;
        kind = TRgCommandKind::ckStyleSheet;
      } else if (GroupWordAt(pos_, "info")) {
        commands_->AddTextUpTo(pos_);
        end = ReadEntryTable(pos_, std::strlen("info"), &tables_->infoEntries,
                             "Can't read information group from input file");
        tables_->infoSeen = true;
        kind = TRgCommandKind::ckInfo;
      } else if (SkippedGroupAt(pos_)) {
        commands_->AddTextUpTo(pos_);
        end = SkipGroup(pos_);
        if (end == std::string_view::npos) end = t.size();
        kind = TRgCommandKind::ckLiteralBlock;
        // EnterShapeTexts adds its own block and moves pos_, so the common step below must be
        // skipped. Inside a shape text a nested field stays one literal block.
        if (!InShapeText() && GroupWordAt(pos_, "field") && EnterShapeTexts(pos_, end)) continue;
      }
      if (kind != TRgCommandKind::ckText) {
        commands_->Add(kind, end);
        pos_ = end;
        continue;
      }
      // An ordinary brace is text, and its group is scanned like the rest, so tags inside it are
      // found.
      ++pos_;
      continue;
    }
    if (c == '\\') {
      // The mark goes before "\trowd", which then falls into the next text run; the step of 6
      // keeps it from matching again.
      if (WordAtCi(t, pos_ + 1, "trowd")) {
        commands_->AddTextUpTo(pos_);
        commands_->Add(TRgCommandKind::ckRowStart, pos_);
        pos_ += 6;
        continue;
      }
      // Here pos_ moves first, so "\row" is still in the text before the end mark.
      if (WordAtCi(t, pos_ + 1, "row")) {
        pos_ += 4;
        commands_->AddTextUpTo(pos_);
        commands_->Add(TRgCommandKind::ckRowEnd, pos_);
        continue;
      }
      const std::size_t delim = DelimiterAt(pos_);
      if (delim != 0) {
        if (ReadTag(pos_, delim, tag)) {
          commands_->AddTextUpTo(pos_);
          return true;
        }
        pos_ += delim;  // no tag: the backslashes are text
        continue;
      }
      if (pos_ + 1 < t.size() && t[pos_ + 1] == '\'') {
        pos_ = std::min(pos_ + 4, limit);
        continue;
      }
      // Stepping over both characters keeps "\{" from being taken for the start of a group.
      if (pos_ + 1 < t.size() && !IsLetter(t[pos_ + 1])) {
        pos_ += 2;  // a control symbol such as \{ or \}
        continue;
      }
    }
    ++pos_;
  }
  // A step over a token can overshoot the limit; going back to it keeps the text run inside the
  // region.
  pos_ = limit;
  commands_->AddTextUpTo(pos_);
  return false;
}

bool TRgRtfScanner::NextTag(TRgRawTag* tag) {
  for (;;) {
    if (ScanTo(Limit(), tag)) return true;
    if (!InShapeText()) return false;
    // The end of a shape text: the field group goes on as a literal block up to the next shape
    // text or to its end.
    ++shapeIndex_;
    if (shapeIndex_ < shapeTexts_.size()) {
      commands_->Add(TRgCommandKind::ckLiteralBlock, shapeTexts_[shapeIndex_].first);
      pos_ = shapeTexts_[shapeIndex_].first;
      continue;
    }
    // After the last shape text the rest of the field, from that text's closing brace on, becomes
    // literal. Clearing the list makes Limit the template's end again.
    commands_->Add(TRgCommandKind::ckLiteralBlock, shapeFieldEnd_);
    pos_ = shapeFieldEnd_;
    shapeTexts_.clear();
    shapeIndex_ = 0;
  }
}

// For "{\field{\shptxt Hi}}" the inner group spans 7 to 19, and after the word and its space the
// recorded range is 16 to 18, leaving out the closing brace.
bool TRgRtfScanner::EnterShapeTexts(std::size_t fieldStart, std::size_t fieldEnd) {
  const std::string_view t = text_.Bytes();
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t q = fieldStart + 1;
  while (q < fieldEnd) {
    if (t[q] == '\\') {
      const std::size_t bin = BinaryEnd(q);
      q = bin != 0 ? bin : q + 2;
      continue;
    }
    if (t[q] == '{' && GroupWordAt(q, "shptxt")) {
      const std::size_t end = SkipGroup(q);
      // An unclosed shape text ends the search; those found before it are still used.
      if (end == std::string_view::npos || end > fieldEnd) break;
      std::size_t content = q + 2 + std::strlen("shptxt");
      if (content < end && t[content] == ' ') ++content;
      found.emplace_back(content, end - 1);
      q = end;
      continue;
    }
    ++q;
  }
  if (found.empty()) return false;
  shapeTexts_ = std::move(found);
  shapeIndex_ = 0;
  shapeFieldEnd_ = fieldEnd;
  // The block reaches to the start of the content, so the opening "{\shptxt " is copied literally
  // and not scanned.
  commands_->Add(TRgCommandKind::ckLiteralBlock, shapeTexts_.front().first);
  pos_ = shapeTexts_.front().first;
  return true;
}

void TRgRtfScanner::RejectTag(const TRgRawTag& tag) { pos_ = tag.start + tag.delimLen; }

std::string TRgRtfScanner::AbsorbParagraph(const TRgRawTag& tag) {
  const std::string_view t = text_.Bytes();
  // Visible text between the last break and the tag means the command shares its line, so nothing
  // is swallowed. With no break seen yet, this check is left out.
  if (lastBreak_ >= 0 && static_cast<std::size_t>(lastBreak_) < tag.start) {
    const std::string_view before = t.substr(lastBreak_, tag.start - lastBreak_);
    if (!SplitTag(before).text.empty()) return std::string();
  }
  const std::size_t limit = Limit();
  std::size_t q = pos_;
  while (q < limit) {
    if (t[q] == '\\') {
      if (WordAtCi(t, q + 1, "par")) {
        const std::size_t after = q + 4;
        // "\pard" already fails the word test; this one passes over "\par" with a number.
        if (after >= t.size() || !IsDigit(t[after])) break;
      }
      q += 2;
      continue;
    }
    ++q;
  }
  if (q >= limit) return std::string();  // the template (or the shape text) ends first
  const std::string_view line = t.substr(pos_, q - pos_);
  if (!SplitTag(line).text.empty()) return std::string();  // visible text follows
  // An empty result does not prove that nothing was swallowed: with "\par" right after the command
  // the line is empty, yet pos_ moves.
  q += 4;
  if (q < t.size() && t[q] == ' ') ++q;
  pos_ = q;
  // The next command's check then starts after the swallowed mark.
  lastBreak_ = static_cast<long>(q);
  return std::string(line);
}

}  // namespace rg
