/*
 * Converts text between Windows-1252 bytes, UTF-8 and UTF-16, with a code point as the middle step
 * of each conversion. The 0x80-0x9F table serves both directions: indexed by byte on the way out,
 * searched by value on the way in. Conversions from Windows-1252 cannot fail. Conversions to it
 * stop at the first bad character and record it in a Cp1252Failure, which is either handed back or
 * thrown inside a Cp1252Error. Case mapping works directly on the bytes and needs no Unicode step.
 */
#include "platform/text/cp1252.h"

#include <array>
#include <cstdio>

namespace platform {
namespace {

// Code points of the bytes 0x80-0x9F. The undefined bytes map to the C1 control of equal value.
constexpr std::array<char32_t, 32> kHighBlock = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80-0x87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88-0x8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90-0x97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98-0x9F
};

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string HexCodePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

// For kInvalidUtf8 the size of codePoint tells the two sources apart: a bad UTF-8 byte is at most
// 0xFF, while an unpaired surrogate is at least 0xD800.
std::string Cp1252Failure::Describe() const {
  char buf[128];
  if (kind == Cp1252FailureKind::kNotRepresentable) {
    std::snprintf(buf, sizeof buf, "character %s at position %zu is not in Windows-1252",
                  HexCodePoint(codePoint).c_str(), charIndex + 1);
  } else if (codePoint > 0xFF) {
    std::snprintf(buf, sizeof buf, "invalid text: unpaired surrogate %s at position %zu",
                  HexCodePoint(codePoint).c_str(), charIndex + 1);
  } else {
    std::snprintf(buf, sizeof buf, "invalid text: bad byte 0x%02X at position %zu",
                  static_cast<unsigned>(codePoint), charIndex + 1);
  }
  return buf;
}

Cp1252Error::Cp1252Error(const Cp1252Failure& failure)
    : std::runtime_error(failure.Describe()), failure_(failure) {}

char32_t Cp1252ToCodePoint(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighBlock[byte - 0x80];
  return byte;
}

// Outside 0x80-0x9F byte and code point are equal. The rest is searched in the table, where the
// index gives the byte: U+20AC is found at 0, giving 0x80. U+0080 is not in the table and yields
// nullopt.
std::optional<std::uint8_t> CodePointToCp1252(char32_t codePoint) {
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    return static_cast<std::uint8_t>(codePoint);
  }
  for (std::size_t i = 0; i < kHighBlock.size(); ++i) {
    if (kHighBlock[i] == codePoint) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  // A guess for mostly ASCII text; a single byte can grow to three (0x80 becomes E2 82 AC), and
  // the string then reallocates.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    AppendUtf8(&out, Cp1252ToCodePoint(static_cast<std::uint8_t>(ch)));
  }
  return out;
}

bool TryUtf8ToCp1252(std::string_view utf8, std::string* out, Cp1252Failure* failure) {
  out->clear();
  out->reserve(utf8.size());
  std::size_t pos = 0;
  std::size_t index = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    // On failure DecodeUtf8 has left the bad lead byte in c, which is what the failure record
    // reports.
    if (!DecodeUtf8(utf8, &pos, &c)) {
      if (failure != nullptr) {
        *failure = {Cp1252FailureKind::kInvalidUtf8, c, start, index};
      }
      return false;
    }
    const std::optional<std::uint8_t> byte = CodePointToCp1252(c);
    if (!byte) {
      if (failure != nullptr) {
        *failure = {Cp1252FailureKind::kNotRepresentable, c, start, index};
      }
      return false;
    }
    out->push_back(static_cast<char>(*byte));
    ++index;
  }
  return true;
}

std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  Cp1252Failure failure;
  if (!TryUtf8ToCp1252(utf8, &out, &failure)) throw Cp1252Error(failure);
  return out;
}

std::u16string Cp1252ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    out.push_back(static_cast<char16_t>(Cp1252ToCodePoint(static_cast<std::uint8_t>(ch))));
  }
  return out;
}

std::string Utf16ToCp1252(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  std::size_t index = 0;
  // Units and characters advance together, because a surrogate pair, the one case of two units per
  // character, always throws.
  for (std::size_t i = 0; i < utf16.size(); ++i, ++index) {
    char32_t c = utf16[i];
    // A pair is joined first so that the error names the whole character: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      const char32_t low = utf16[i + 1];
      const char32_t full = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Nothing above the Basic Multilingual Plane has a Windows-1252 byte.
      throw Cp1252Error({Cp1252FailureKind::kNotRepresentable, full, i, index});
    }
    if (IsSurrogate(c)) {
      throw Cp1252Error({Cp1252FailureKind::kInvalidUtf8, c, i, index});
    }
    const std::optional<std::uint8_t> byte = CodePointToCp1252(c);
    if (!byte) throw Cp1252Error({Cp1252FailureKind::kNotRepresentable, c, i, index});
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

void AppendUtf8(std::string* out, char32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29 into the
    // continuation byte.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool DecodeUtf8(std::string_view text, std::size_t* pos, char32_t* codePoint) {
  const std::size_t start = *pos;
  const auto lead = static_cast<std::uint8_t>(text[start]);
  *codePoint = lead;
  if (lead < 0x80) {
    *pos = start + 1;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length. A smaller result is an overlong form: E0 9F BF
  // decodes to 0x7FF, below 0x800, and is refused.
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return false;  // continuation byte, overlong lead 0xC0/0xC1, or 0xF5-0xFF
  }
  // Written as a subtraction from the size, which cannot wrap because start lies inside the text.
  // It must precede the loop, which reads up to length bytes.
  if (text.size() - start < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const auto cont = static_cast<std::uint8_t>(text[start + k]);
    if ((cont & 0xC0) != 0x80) return false;
    value = (value << 6) | (cont & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || IsSurrogate(value)) return false;
  *codePoint = value;
  *pos = start + length;
  return true;
}

int CodePointToUtf16(char32_t c, char16_t units[2]) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x10000) {
    units[0] = static_cast<char16_t>(c);
    return 1;
  }
  // The remaining 20 bits are split ten and ten: U+1F600 leaves 0xF600, giving 0xD800 + 0x3D and
  // 0xDC00 + 0x200.
  c -= 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

std::uint8_t Cp1252ToUpper(std::uint8_t b) {
  if (b >= 'a' && b <= 'z') return static_cast<std::uint8_t>(b - 0x20);
  // The range ends at 0xFE because 0xFF minus 0x20 would be 0xDF, sharp s; its capital 0x9F comes
  // from the switch.
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<std::uint8_t>(b - 0x20);
  switch (b) {
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9E:
      return 0x8E;
    case 0xFF:
      return 0x9F;
    default:
      return b;
  }
}

std::uint8_t Cp1252ToLower(std::uint8_t b) {
  if (b >= 'A' && b <= 'Z') return static_cast<std::uint8_t>(b + 0x20);
  // 0xD7 is the multiplication sign, which would otherwise turn into the division sign 0xF7.
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<std::uint8_t>(b + 0x20);
  switch (b) {
    case 0x8A:
      return 0x9A;
    case 0x8C:
      return 0x9C;
    case 0x8E:
      return 0x9E;
    case 0x9F:
      return 0xFF;
    default:
      return b;
  }
}

std::string Cp1252UpperCase(std::string_view bytes) {
  std::string out(bytes);
  for (char& ch : out) ch = static_cast<char>(Cp1252ToUpper(static_cast<std::uint8_t>(ch)));
  return out;
}

std::string Cp1252LowerCase(std::string_view bytes) {
  std::string out(bytes);
  for (char& ch : out) ch = static_cast<char>(Cp1252ToLower(static_cast<std::uint8_t>(ch)));
  return out;
}

}  // namespace platform
