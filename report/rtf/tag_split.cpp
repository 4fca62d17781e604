#include "report/rtf/tag_split.h"

#include <cstdint>

#include "report/rtf/quotes.h"

namespace rg {

namespace {

uint8_t Byte(char c) { return static_cast<uint8_t>(c); }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `s` holds the control word `word` at `pos` (after its backslash), not followed by a
// further letter.
bool WordAt(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  const std::size_t end = pos + word.size();
  return end >= s.size() || !IsLetter(s[end]);
}

}  // namespace

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && Byte(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && Byte(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

TRgSplitTag SplitTag(std::string_view raw) {
  // Ten spaces of look-ahead, so that the tests below never read past the end.
  std::string s(raw);
  s.append(10, ' ');
  const std::size_t n = raw.size();
  std::string text;
  std::string formatting;
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    const uint8_t b = Byte(c);
    if (c == '\\') {
      const char next = s[i + 1];
      if (next == '\'') {
        const int hi = HexValue(s[i + 2]);
        const int lo = HexValue(s[i + 3]);
        if (hi >= 0 && lo >= 0 && (hi * 16 + lo) != 0)
          text.push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
      } else if (next == '\\' || next == '{' || next == '}') {
        text.push_back(next);
        i += 2;
      } else if (next == '~') {
        text.push_back(' ');
        i += 2;
      } else if (WordAt(s, i + 1, "lquote") || WordAt(s, i + 1, "rquote")) {
        text.push_back('\'');
        i += 7;
        if (s[i] == ' ') ++i;
      } else if (WordAt(s, i + 1, "ldblquote")) {
        text.push_back(static_cast<char>(0x93));
        i += 10;
        if (s[i] == ' ') ++i;
      } else if (WordAt(s, i + 1, "rdblquote")) {
        text.push_back(static_cast<char>(0x94));
        i += 10;
        if (s[i] == ' ') ++i;
      } else {
        // A control word: up to a space (taken, it ends the word), a backslash or a brace.
        formatting.push_back('\\');
        ++i;
        while (i < n && s[i] != ' ' && s[i] != '\\' && s[i] != '{' && s[i] != '}') {
          formatting.push_back(s[i++]);
        }
        if (i < n && s[i] == ' ') formatting.push_back(s[i++]);
      }
    } else if (c == '{') {
      const char after = s[i + 6];
      if (s.compare(i + 1, 5, "\\*\\pn") == 0 && (after == ' ' || IsLetter(after))) {
        // A paragraph-numbering group goes whole to the formatting.
        int depth = 0;
        std::size_t j = i;
        for (; j < n; ++j) {
          if (s[j] == '\\') {
            formatting.push_back(s[j++]);
            if (j < n) formatting.push_back(s[j]);
            continue;
          }
          formatting.push_back(s[j]);
          if (s[j] == '{') ++depth;
          if (s[j] == '}' && --depth == 0) break;
        }
        i = j + 1;
      } else {
        formatting.push_back(c);
        ++i;
      }
    } else if (b < 32 || c == '^' || c == '}' || b == 127 ||
               (b >= 128 && b != 0x93 && b != 0x94 && b != 0xAB && b != 0xBB)) {
      formatting.push_back(c);
      ++i;
    } else {
      text.push_back(c);
      ++i;
    }
  }
  return TRgSplitTag{CompactTagText(TrimSpaces(text)), std::move(formatting)};
}

std::string CompactTagText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBracket = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsQuoteOpener(c)) {
      const std::size_t end = SkipQuoted(text, i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      out.append(text.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    if (c == '[') {
      inBracket = true;
      continue;
    }
    if (c == ']') {
      inBracket = false;
      continue;
    }
    if (c == ' ' && !inBracket) continue;
    out.push_back(c);
  }
  return std::string(TrimSpaces(out));
}

}  // namespace rg
