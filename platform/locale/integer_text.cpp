#include "platform/locale/integer_text.h"

namespace platform {

namespace {

int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d;
}

}  // namespace

IntegerTextResult ValIntegerText(std::string_view text) {
  IntegerTextResult result;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // The magnitude is kept in 64 bits; the 32-bit range allows 2^31 for a negative value.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = DigitValue(text[i], base);
    if (d < 0 || magnitude * base + d > (base == 16 ? 0xFFFFFFFFLL : limit)) {
      result.value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
      result.errorPosition = static_cast<int>(i) + 1;
      return result;
    }
    magnitude = magnitude * base + d;
  }
  // Hexadecimal digits fill the 32 bits as they are (FFFFFFFF is -1), as the platform's does.
  const int64_t signedValue = negative ? -magnitude : magnitude;
  result.value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(signedValue)));
  return result;
}

}  // namespace platform
