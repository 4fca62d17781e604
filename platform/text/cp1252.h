// Windows-1252 ("ANSI", Western European) text and its exact conversion to and from Unicode.
//
// Table texts, report values and settings are held as Windows-1252 bytes; the desktop and the
// files it exchanges speak UTF-8. These functions convert between the two without loss: every
// one of the 256 bytes maps to exactly one code point and back.
//
// The 0x80-0x9F block follows the Windows-1252 table (0x80 is U+20AC EURO SIGN, 0x8A U+0160 ...).
// The five bytes that table leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control
// characters with the same value (U+0081, U+008D, U+008F, U+0090, U+009D), as the Windows
// converter does, so that arbitrary bytes survive a round trip through UTF-8. The other C1
// controls (U+0080, U+0082 ... U+009F except those five) have no byte and are refused.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Why a conversion to Windows-1252 failed.
enum class Cp1252FailureKind {
  kNotRepresentable,  // a valid character that has no Windows-1252 byte
  kInvalidUtf8,       // the input is not well-formed UTF-8
};

// Where and why a conversion to Windows-1252 failed.
struct Cp1252Failure {
  Cp1252FailureKind kind = Cp1252FailureKind::kNotRepresentable;
  // kNotRepresentable: the character. kInvalidUtf8: the offending byte value.
  char32_t codePoint = 0;
  // Zero-based byte offset of the character (or bad sequence) in the input.
  std::size_t byteOffset = 0;
  // Zero-based index of the character in the input, counting well-formed characters before it.
  std::size_t charIndex = 0;

  // A sentence for the user, e.g. "character U+4E2D at position 3 is not in Windows-1252" or
  // "invalid text: bad byte 0xC3 at position 7". Positions are one-based character positions.
  std::string Describe() const;
};

// Thrown by Utf8ToCp1252 and Utf16ToCp1252. what() is failure().Describe().
class Cp1252Error : public std::runtime_error {
 public:
  explicit Cp1252Error(const Cp1252Failure& failure);
  const Cp1252Failure& failure() const { return failure_; }

 private:
  Cp1252Failure failure_;
};

// The code point of one Windows-1252 byte. Total: every byte has one.
char32_t Cp1252ToCodePoint(std::uint8_t byte);

// The Windows-1252 byte of a code point, or nullopt when it has none.
std::optional<std::uint8_t> CodePointToCp1252(char32_t codePoint);

// Windows-1252 bytes -> UTF-8. Total: never fails.
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 -> Windows-1252 bytes.
// Returns: true and the bytes in *out; or false, *out unspecified, and *failure (when not null)
// says which character failed and where. Refuses ill-formed UTF-8 (stray continuation bytes,
// truncated or overlong sequences, surrogates, values above U+10FFFF) and characters with no
// Windows-1252 byte.
bool TryUtf8ToCp1252(std::string_view utf8, std::string* out, Cp1252Failure* failure);

// As TryUtf8ToCp1252, but throws Cp1252Error on failure.
std::string Utf8ToCp1252(std::string_view utf8);

// Windows-1252 bytes -> UTF-16 code units (every result is a single unit, no surrogates).
std::u16string Cp1252ToUtf16(std::string_view bytes);

// UTF-16 -> Windows-1252. An unpaired surrogate fails with kind kInvalidUtf8 and the lone unit
// in codePoint; byteOffset then counts UTF-16 units.
// Throws: Cp1252Error.
std::string Utf16ToCp1252(std::u16string_view utf16);

// ---- UTF-8 code point helpers ------------------------------------------------------------

// Appends the UTF-8 encoding of codePoint to *out.
// Requires: codePoint <= 0x10FFFF and not a surrogate (0xD800-0xDFFF); otherwise U+FFFD is
// appended instead.
void AppendUtf8(std::string* out, char32_t codePoint);

// Decodes one well-formed UTF-8 character starting at (*pos) in text.
// Requires: *pos < text.size().
// Returns: true, the character in *codePoint and *pos advanced past it; or false with *pos
// unchanged when the bytes at *pos are not a well-formed character (the bad lead byte in
// *codePoint).
bool DecodeUtf8(std::string_view text, std::size_t* pos, char32_t* codePoint);

// Splits a code point into UTF-16 units. Returns the number of units written to units (1 or 2).
// Requires: as AppendUtf8; an invalid code point yields U+FFFD.
int CodePointToUtf16(char32_t codePoint, char16_t units[2]);

// ---- Case mapping on Windows-1252 bytes --------------------------------------------------
//
// Letters map to their other case when that case has a Windows-1252 byte: a-z, the accented
// Latin-1 letters 0xE0-0xFE (except 0xF7 DIVISION SIGN), and the pairs 0x8A/0x9A (S caron),
// 0x8C/0x9C (OE), 0x8E/0x9E (Z caron), 0x9F/0xFF (Y diaeresis). Letters with no single-byte other
// case stay as they are: 0xDF (sharp s), 0xB5 (micro sign), 0x83 (f hook), 0xAA, 0xBA.

std::uint8_t Cp1252ToUpper(std::uint8_t byte);
std::uint8_t Cp1252ToLower(std::uint8_t byte);
std::string Cp1252UpperCase(std::string_view bytes);
std::string Cp1252LowerCase(std::string_view bytes);

}  // namespace platform
