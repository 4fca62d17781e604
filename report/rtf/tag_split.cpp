#include "report/rtf/tag_split.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/text/cp1252.h"
#include "report/base/quotes.h"

namespace rg {

namespace {

// The value of a control word's parameter (digits with an optional leading "-"), kept in range.
long ParseNumber(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  long v = 0;
  for (char d : digits) v = std::min(v * 10 + (d - '0'), 1L << 20);
  return negative ? -v : v;
}

// Skips the `count` fallback characters of a "\\u" character from `i` (a hexadecimal escape or a
// control symbol counts as one, a control word with its parameter as one); a brace ends the
// fallback early. Returns the position after it.
std::size_t SkipFallback(std::string_view s, std::size_t i, std::size_t n, long count) {
  for (; count > 0 && i < n; --count) {
    if (s[i] == '{' || s[i] == '}') break;
    if (s[i] != '\\') {
      ++i;
    } else if (s[i + 1] == '\'') {
      i += 4;
    } else if (IsLetter(s[i + 1])) {
      ++i;
      while (i < n && IsLetter(s[i])) ++i;
      if (i < n && s[i] == '-') ++i;
      while (i < n && IsDigit(s[i])) ++i;
      if (i < n && s[i] == ' ') ++i;
    } else {
      i += 2;
    }
  }
  return std::min(i, n);
}

// Whether `s` holds the control word `word` at `pos` (after its backslash), not followed by a
// further letter.
bool WordAt(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  const std::size_t end = pos + word.size();
  return end >= s.size() || !IsLetter(s[end]);
}

// What a split has gathered so far.
struct SplitState {
  std::string text;
  std::string formatting;
  long fallbackLength = 1;  // "\\ucN": the length of each "\\u" character's fallback
};

// A control word at `i` of `s` (raw content of `n` bytes plus look-ahead): its letters, an
// optional signed number, and one space that belongs to it; any other character ends it (a line
// feed after "\\loch" is not part of the word). A "\\uN" character goes to the text, any other
// word to the formatting. Returns the position after it.
std::size_t SplitControlWord(std::string_view s, std::size_t i, std::size_t n, SplitState* state) {
  std::size_t j = i + 1;
  while (j < n && IsLetter(s[j])) ++j;
  const std::string_view word = s.substr(i + 1, j - i - 1);
  std::size_t k = j;
  if (k < n && s[k] == '-' && IsDigit(s[k + 1])) ++k;
  const std::size_t digits = k;
  while (k < n && IsDigit(s[k])) ++k;
  const bool hasNumber = k > digits;
  const long number = hasNumber ? ParseNumber(s.substr(j, k - j)) : 0;
  if (k < n && s[k] == ' ') ++k;
  if (word == "u" && hasNumber) {
    // A Unicode character with its fallback: the character itself where Windows-1252 has it
    // (the fallback skipped), else the fallback, read as it follows.
    const char32_t code = static_cast<char32_t>(number < 0 ? number + 65536 : number);
    const std::optional<uint8_t> byte = platform::CodePointToCp1252(code);
    if (!byte || *byte == 0) return k;
    state->text.push_back(static_cast<char>(*byte));
    return SkipFallback(s, k, n, state->fallbackLength);
  }
  if (word == "uc" && hasNumber) state->fallbackLength = number < 0 ? 0 : number;
  state->formatting.append(s.substr(i, k - i));
  return k;
}

// A paragraph-numbering group "{\\*\\pn ...}" at `i` goes whole to the formatting. Returns the
// position after it.
std::size_t SplitNumberingGroup(std::string_view s, std::size_t i, std::size_t n,
                                std::string* formatting) {
  int depth = 0;
  std::size_t j = i;
  for (; j < n; ++j) {
    if (s[j] == '\\') {
      formatting->push_back(s[j++]);
      if (j < n) formatting->push_back(s[j]);
      continue;
    }
    formatting->push_back(s[j]);
    if (s[j] == '{') ++depth;
    if (s[j] == '}' && --depth == 0) break;
  }
  return j + 1;
}

}  // namespace

TRgSplitTag SplitTag(std::string_view raw) {
  // Ten spaces of look-ahead, so that the tests below never read past the end.
  std::string s(raw);
  s.append(10, ' ');
  const std::size_t n = raw.size();
  SplitState state;
  std::string& text = state.text;
  std::string& formatting = state.formatting;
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
      } else if (IsLetter(next)) {
        i = SplitControlWord(s, i, n, &state);
      } else {
        // A control symbol (\\*, \\-, a backslash before a line break, ...).
        formatting.append(s, i, 2);
        i += 2;
      }
    } else if (c == '{') {
      const char after = s[i + 6];
      if (s.compare(i + 1, 5, "\\*\\pn") == 0 && (after == ' ' || IsLetter(after))) {
        i = SplitNumberingGroup(s, i, n, &formatting);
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
