// The platform's integer conversion of text (the conversion the weights rule relies on).
//
// ValInteger reads a 32-bit integer from text the way the platform's conversion does:
//   1. leading blanks are skipped; one "+" or "-" may follow;
//   2. decimal digits follow; a "$", an "x" or "X", or a "0x" or "0X" prefix switches to
//      hexadecimal digits;
//   3. when the whole text is consumed, the result is the signed value; when a character that is
//      not a digit is met (or the value would leave the 32-bit range), conversion stops there and
//      the result is the value of the digits read so far, without the sign. The empty text gives 0.
// So "" -> 0, "7" -> 7, "-7" -> -7, "7-" -> 7, "-" -> 0, "-7a" -> 7, " 12" -> 12, "$1F" -> 31.
// Thread-safe (pure).
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

struct IntegerTextResult {
  int32_t value = 0;
  // 0 when the whole text was consumed, else the 1-based position of the character where the
  // conversion stopped (the platform's error position).
  int errorPosition = 0;
};

IntegerTextResult ValIntegerText(std::string_view text);

// The value alone (ValIntegerText(text).value).
inline int32_t ValInteger(std::string_view text) { return ValIntegerText(text).value; }

}  // namespace platform
