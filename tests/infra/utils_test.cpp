#include "infra/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "infra/endian.h"

namespace tessera {
namespace {

TEST(Utils, ComparisonsAreOrderedBySignedness) {
  EXPECT_EQ(nxCmpU8(200, 100), 1);
  EXPECT_EQ(nxCmpI8(-56, 100), -1);  // the same bit pattern as 200 unsigned
  EXPECT_EQ(nxCmpU16(0xFFFF, 1), 1);
  EXPECT_EQ(nxCmpI16(-1, 1), -1);
  EXPECT_EQ(nxCmpU32(0x80000000u, 1), 1);
  EXPECT_EQ(nxCmpI32(INT32_MIN, 1), -1);
  EXPECT_EQ(nxCmpU64(UINT64_MAX, 0), 1);
  EXPECT_EQ(nxCmpI64(-1, 0), -1);
  EXPECT_EQ(nxCmpI64(7, 7), 0);
  int values[2];
  EXPECT_EQ(nxCmpPtr(&values[0], &values[1]), -1);
  EXPECT_EQ(nxMinI32(-3, 2), -3);
  EXPECT_EQ(nxMaxI64(-3, 2), 2);
  EXPECT_EQ(nxMaxU32(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(nxMinU64(5, 9), 5u);
}

TEST(Utils, ElfHash) {
  struct Case {
    std::string text;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x61},
      {"ab", 0x672},
      {"abcdefgh", 0x89abaa8},  // the high nibble folds back from the eighth byte on
      {"jdfgsdhfsdfsd 6445dsfsd7fg/*/+bfjsdgf%$^", 248446350},
      {std::string(12, '\xff'), 0xffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nxElfHash(c.text), c.hash);
  }
}

TEST(Utils, FileNameCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"dati.nx1", true}, {"Année 2026", true}, {"a/b", false},
      {"a\\b", false},    {"c:", false},        {"x?", false},
      {"x*", false},      {"<x>", false},       {"\"q\"", false},
      {"a|b", false},     {"tab\tx", false},    {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nxIsValidFileName(c.name), c.valid);
  }
}

TEST(Utils, NarrowWideConversionUsesTheSystemCodePage) {
  // Windows-1252: 0xE0 a grave, 0x80 euro sign, 0x8A S caron, 0x81 undefined (kept as U+0081).
  const std::string narrow = "citt\xe0 \x80 \x8a \x81";
  const std::u16string wide = nxNarrowToWide(narrow);
  EXPECT_EQ(wide, u"citt\u00e0 \u20ac \u0160 \u0081");
  EXPECT_EQ(nxWideToNarrow(wide), narrow);
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {u"\u4e2d", "?"},                             // no Windows-1252 byte
      {u"a\U0001F600b", "a?b"},                     // a surrogate pair is one character
      {std::u16string(1, u'\xD800') + u"x", "?x"},  // unpaired surrogate
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nxWideToNarrow(c.wide), c.narrow);
}

TEST(Utils, ThreadIdsDifferPerThread) {
  const int32_t mine = nxCurrentThreadId();
  int32_t other = 0;
  std::thread([&] { other = nxCurrentThreadId(); }).join();
  EXPECT_NE(mine, 0);
  EXPECT_NE(other, 0);
  EXPECT_NE(mine, other);
  EXPECT_EQ(nxCurrentThreadId(), mine);
}

TEST(Endian, LittleEndianEncoding) {
  uint8_t buffer[8] = {};
  putU32(buffer, 0x11223344u);
  EXPECT_EQ(buffer[0], 0x44);
  EXPECT_EQ(buffer[3], 0x11);
  EXPECT_EQ(getU32(buffer), 0x11223344u);
  putI64(buffer, -2);
  EXPECT_EQ(buffer[0], 0xFE);
  EXPECT_EQ(buffer[7], 0xFF);
  EXPECT_EQ(getI64(buffer), -2);
  putU16(buffer, 0xBEEF);
  EXPECT_EQ(getU16(buffer), 0xBEEF);
  EXPECT_EQ(getI16(buffer), static_cast<int16_t>(0xBEEF));
  putF64(buffer, 1.5);
  EXPECT_EQ(getF64(buffer), 1.5);
}

}  // namespace
}  // namespace tessera
