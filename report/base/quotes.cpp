/*
 * Recognises quoted strings byte by byte; the whole-string test and the skipper share one
 * opener-to-closer mapping, so they agree on where a string ends.
 */
#include "report/base/quotes.h"

#include <cstdint>

namespace rg {

namespace {

// Where char is signed, 0x93 arrives as -109 and would match no case label below.
uint8_t Byte(char c) { return static_cast<uint8_t>(c); }

}  // namespace

bool IsQuoteOpener(char c) {
  switch (Byte(c)) {
    case '"':
    case '\'':
    case '`':
    case '~':
    case 0x93:
    case 0x94:
    case 0xAB:
    case 0xBB:
      return true;
    default:
      return false;
  }
}

bool IsQuoteCloser(char opener, char c) {
  switch (Byte(opener)) {
    case 0x93:
    case 0x94:
      return Byte(c) == 0x94;
    case 0xAB:
    case 0xBB:
      return Byte(c) == 0xBB;
    default:
      return c == opener;
  }
}

bool IsQuotedString(std::string_view text) {
  if (text.size() <= 2 || !IsQuoteOpener(text.front())) return false;
  const char opener = text.front();
  if (!IsQuoteCloser(opener, text.back())) return false;
  // An inner closer means several strings: 'a','b' begins and ends with an apostrophe, yet is
  // refused at index 2.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (IsQuoteCloser(opener, text[i])) return false;
  }
  return true;
}

std::size_t SkipQuoted(std::string_view text, std::size_t pos) {
  const char opener = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (IsQuoteCloser(opener, text[i])) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace rg
