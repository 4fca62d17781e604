/*
 * Checks the conversions between Windows-1252 bytes, UTF-8, UTF-16 and code points, and the upper
 * and lower case of single bytes. Going from bytes to Unicode works for all 256 values, so the
 * round trips must give back exactly what went in. The other direction can fail, and then the
 * caller learns the kind of failure, the offending value and its place instead of getting a
 * substitute character. TryUtf8ToCp1252 reports this through a Cp1252Failure, and Utf8ToCp1252
 * throws a Cp1252Error with the same description.
 */
#include "platform/text/cp1252.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Cp1252Test, EveryByteRoundTripsThroughUtf8AndUtf16) {
  std::string all;
  // The counter is an int because an eight-bit one would wrap at 255 and never end the loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_EQ(Utf8ToCp1252(utf8), all);
  EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16(all)), all);
  // The string checks cover whole texts; this pass names the byte that breaks.
  for (int b = 0; b < 256; ++b) {
    const char32_t c = Cp1252ToCodePoint(static_cast<std::uint8_t>(b));
    ASSERT_EQ(CodePointToCp1252(c), static_cast<std::uint8_t>(b)) << "byte " << b;
  }
}

TEST(Cp1252Test, HighBlockMapsToTheWindowsTable) {
  struct Case {
    std::uint8_t byte;
    char32_t codePoint;
  };
  // The bytes 81, 8D, 8F, 90 and 9D have no character of their own and map to the control code of
  // the same number, which lets them round-trip. The last rows lie outside 80 to 9F, where byte
  // and code point are equal.
  const Case cases[] = {
      {0x80, 0x20AC}, {0x81, 0x0081}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E},
      {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030},
      {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8D, 0x008D}, {0x8E, 0x017D},
      {0x8F, 0x008F}, {0x90, 0x0090}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C},
      {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC},
      {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A}, {0x9C, 0x0153}, {0x9D, 0x009D},
      {0x9E, 0x017E}, {0x9F, 0x0178}, {0x7F, 0x007F}, {0xA0, 0x00A0}, {0xE8, 0x00E8},
      {0xFF, 0x00FF},
  };
  for (const Case& c : cases) {
    // The byte is widened to int because a uint8_t would be printed as a character.
    EXPECT_EQ(Cp1252ToCodePoint(c.byte), c.codePoint) << std::hex << int{c.byte};
  }
}

TEST(Cp1252Test, KnownTextsConvert) {
  struct Case {
    std::string cp1252;
    std::string utf8;
  };
  // One byte may grow to three, as 0x80 does into E2 82 AC. The last row is built with its length,
  // to show that a NUL does not end the text.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\x80 12,50", "\xE2\x82\xAC 12,50"},
      {"perch\xE9 citt\xE0", "perch\xC3\xA9 citt\xC3\xA0"},
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
  }
}

TEST(Cp1252Test, RefusalsSayWhatAndWhere) {
  struct Case {
    const char* name;
    std::string utf8;
    Cp1252FailureKind kind;
    // For invalid UTF-8 this holds the bad byte, not a code point.
    char32_t codePoint;
    // Zero-based, like charIndex, but counted in bytes where charIndex counts characters. After a
    // two-byte and a three-byte character the failure is at byte 5 and index 2, and the message
    // says position 3.
    std::size_t byteOffset;
    std::size_t charIndex;
    std::string message;
  };
  // A broken sequence is reported at its lead byte, so E2 82 followed by x names 0xE2 at offset 0.
  // U+0080 is refused because byte 0x80 already stands for U+20AC.
  const Case cases[] = {
      {"cjk", "ab\xE4\xB8\xAD", Cp1252FailureKind::kNotRepresentable, 0x4E2D, 2, 2,
       "character U+4E2D at position 3 is not in Windows-1252"},
      {"after two-byte char", "\xC3\xA9\xE2\x82\xAC\xC4\x80", Cp1252FailureKind::kNotRepresentable,
       0x0100, 5, 2, "character U+0100 at position 3 is not in Windows-1252"},
      {"c1 control without byte", "\xC2\x80", Cp1252FailureKind::kNotRepresentable, 0x80, 0, 0,
       "character U+0080 at position 1 is not in Windows-1252"},
      {"emoji", "x\xF0\x9F\x98\x80", Cp1252FailureKind::kNotRepresentable, 0x1F600, 1, 1,
       "character U+1F600 at position 2 is not in Windows-1252"},
      {"stray continuation", "ab\x80", Cp1252FailureKind::kInvalidUtf8, 0x80, 2, 2,
       "invalid text: bad byte 0x80 at position 3"},
      {"truncated", "a\xC3", Cp1252FailureKind::kInvalidUtf8, 0xC3, 1, 1,
       "invalid text: bad byte 0xC3 at position 2"},
      {"bad continuation", "\xE2\x82x", Cp1252FailureKind::kInvalidUtf8, 0xE2, 0, 0,
       "invalid text: bad byte 0xE2 at position 1"},
      {"overlong slash", "\xC0\xAF", Cp1252FailureKind::kInvalidUtf8, 0xC0, 0, 0,
       "invalid text: bad byte 0xC0 at position 1"},
      {"overlong three-byte", "\xE0\x80\xAF", Cp1252FailureKind::kInvalidUtf8, 0xE0, 0, 0,
       "invalid text: bad byte 0xE0 at position 1"},
      {"surrogate", "\xED\xA0\x80", Cp1252FailureKind::kInvalidUtf8, 0xED, 0, 0,
       "invalid text: bad byte 0xED at position 1"},
      {"above max", "\xF4\x90\x80\x80", Cp1252FailureKind::kInvalidUtf8, 0xF4, 0, 0,
       "invalid text: bad byte 0xF4 at position 1"},
      {"lead F5", "\xF5\x80\x80\x80", Cp1252FailureKind::kInvalidUtf8, 0xF5, 0, 0,
       "invalid text: bad byte 0xF5 at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Cp1252Failure failure;
    ASSERT_FALSE(TryUtf8ToCp1252(c.utf8, &out, &failure));
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.codePoint, c.codePoint);
    EXPECT_EQ(failure.byteOffset, c.byteOffset);
    EXPECT_EQ(failure.charIndex, c.charIndex);
    EXPECT_EQ(failure.Describe(), c.message);
    try {
      Utf8ToCp1252(c.utf8);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const Cp1252Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.failure().codePoint, c.codePoint);
    }
  }
}

TEST(Cp1252Test, Utf16RefusesUnpairedSurrogatesAndUnmappedCharacters) {
  struct Case {
    std::u16string text;
    // An unpaired surrogate is also reported as kInvalidUtf8, although the input is UTF-16.
    Cp1252FailureKind kind;
    char32_t codePoint;
    // Compared with byteOffset, which here counts 16-bit units: the emoji after "ab" is at 2.
    std::size_t offset;
  };
  const Case cases[] = {
      {u"a\xD800", Cp1252FailureKind::kInvalidUtf8, 0xD800, 1},
      {u"\xDC00z", Cp1252FailureKind::kInvalidUtf8, 0xDC00, 0},
      {u"ab\U0001F600", Cp1252FailureKind::kNotRepresentable, 0x1F600, 2},
      {u"\x4E2D", Cp1252FailureKind::kNotRepresentable, 0x4E2D, 0},
  };
  for (const Case& c : cases) {
    try {
      Utf16ToCp1252(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const Cp1252Error& e) {
      EXPECT_EQ(e.failure().kind, c.kind);
      EXPECT_EQ(e.failure().codePoint, c.codePoint);
      EXPECT_EQ(e.failure().byteOffset, c.offset);
    }
  }
}

TEST(Cp1252Test, Utf8CodePointHelpers) {
  struct Case {
    char32_t codePoint;
    std::string utf8;
    int utf16Units;
  };
  // The rows sit on both sides of each change in UTF-8 length, 7F/80, 7FF/800 and FFFF/10000, and
  // end at the highest code point. Only the last two need a surrogate pair.
  const Case cases[] = {
      {0x41, "A", 1},
      {0x7F, "\x7F", 1},
      {0x80, "\xC2\x80", 1},
      {0x7FF, "\xDF\xBF", 1},
      {0x800, "\xE0\xA0\x80", 1},
      {0xFFFF, "\xEF\xBF\xBF", 1},
      {0x10000, "\xF0\x90\x80\x80", 2},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", 2},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendUtf8(&out, c.codePoint);
    EXPECT_EQ(out, c.utf8);
    std::size_t pos = 0;
    char32_t decoded = 0;
    ASSERT_TRUE(DecodeUtf8(out, &pos, &decoded));
    EXPECT_EQ(decoded, c.codePoint);
    // Decoding moves the position just past the character it read.
    EXPECT_EQ(pos, out.size());
    char16_t units[2] = {};
    ASSERT_EQ(CodePointToUtf16(c.codePoint, units), c.utf16Units);
    if (c.utf16Units == 2) {
      // Each surrogate carries ten bits of the value above 0x10000. For 10FFFF the units are DBFF
      // and DFFF, giving 10000 + FFC00 + 3FF.
      const char32_t joined = 0x10000 + ((units[0] - 0xD800) << 10) + (units[1] - 0xDC00);
      EXPECT_EQ(joined, c.codePoint);
    } else {
      EXPECT_EQ(units[0], c.codePoint);
    }
  }
  // Invalid code points become the replacement character rather than ill-formed output.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    // The values tried are both ends of the surrogate range and the first number past the highest
    // code point.
    std::string out;
    AppendUtf8(&out, bad);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

TEST(Cp1252Test, CaseMapping) {
  struct Case {
    std::uint8_t lower;
    std::uint8_t upper;
  };
  // No single offset fits all pairs: E0 and C0 are 0x20 apart, 9A and 8A 0x10, and FF and 9F 0x60.
  const Case pairs[] = {{'a', 'A'},   {'z', 'Z'},   {0xE0, 0xC0}, {0xE8, 0xC8},
                        {0xF6, 0xD6}, {0xF8, 0xD8}, {0xFE, 0xDE}, {0x9A, 0x8A},
                        {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (const Case& c : pairs) {
    EXPECT_EQ(Cp1252ToUpper(c.lower), c.upper) << std::hex << int{c.lower};
    EXPECT_EQ(Cp1252ToLower(c.upper), c.lower) << std::hex << int{c.upper};
  }
  // Bytes with no single-byte other case are left alone in both directions.
  for (std::uint8_t fixed : {std::uint8_t{0xDF}, std::uint8_t{0xB5}, std::uint8_t{0xF7},
                             std::uint8_t{0xD7}, std::uint8_t{0x83}, std::uint8_t{0x80},
                             std::uint8_t{'1'}, std::uint8_t{'@'}, std::uint8_t{'['}}) {
    // D7 and F7 are the multiplication and division signs, which lie 0x20 apart among the letters
    // but are not a pair. B5 and 83 have capitals outside Windows-1252, and '@' and '[' border the
    // range A to Z.
    EXPECT_EQ(Cp1252ToUpper(fixed), fixed) << std::hex << int{fixed};
    EXPECT_EQ(Cp1252ToLower(fixed), fixed) << std::hex << int{fixed};
  }
  // The length is kept: 0xDF stays a single byte and is not spelled out as SS.
  EXPECT_EQ(Cp1252UpperCase("perch\xE9 \x9c\x75vre \xDF"), "PERCH\xC9 \x8C\x55VRE \xDF");
  EXPECT_EQ(Cp1252LowerCase("CITT\xC0 \x9F"), "citt\xE0 \xFF");
}

}  // namespace
}  // namespace platform
