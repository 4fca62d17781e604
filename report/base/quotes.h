// Quoted strings inside tag text.
//
// A tag's text may hold quoted strings (string literals, date formats). Their openers are the
// double quote, the apostrophe, the grave accent, the tilde and the typographic quotes 0x93, 0x94
// (closed by 0x94) and 0xAB, 0xBB (closed by 0xBB). These tests are used by the tag compaction,
// the first-token reader and every argument splitter, so that commas, brackets and spaces inside
// quotes never count. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace rg {

// Returns whether `c` opens a quoted string.
bool IsQuoteOpener(char c);

// Returns whether `c` closes a quoted string that `opener` began. Requires: IsQuoteOpener(opener).
bool IsQuoteCloser(char opener, char c);

// Returns whether `text` is exactly one quoted string: longer than two characters, opened by its
// first character, closed by its last one, and with no closer in between.
bool IsQuotedString(std::string_view text);

// Returns the position just after the closer of the quoted string that starts at `pos`, or npos
// when it is not closed. Requires: IsQuoteOpener(text[pos]).
std::size_t SkipQuoted(std::string_view text, std::size_t pos);

}  // namespace rg
