// RTF escaping of value text.
//
// This is the only path by which the text of a value (field, variable, literal, function result)
// reaches the output: every byte that RTF gives a meaning to is escaped, bytes from 128 up are
// written as hexadecimal escapes, and no character-set conversion is made (the bytes are
// Windows-1252 text, read back through the fonts' character set). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rg {

// Appends the RTF form of `text` to `out`: tab -> "\tab ", 11 -> "\line ", 12 -> "\page ",
// carriage return -> "\par ", a line feed -> "\par " unless it follows a carriage return (then it
// is kept as it is: CR LF is one line break), "\" "{" "}" with a backslash before them, a byte of
// 128 or more -> "\'" and two upper-case hexadecimal digits; every other byte as it is.
void AppendEscapedRtf(std::string* out, std::string_view text);

// Returns the RTF form of `text` (see AppendEscapedRtf).
std::string EscapeRtf(std::string_view text);

}  // namespace rg
