/*
 * Exercises a cipher object that works in passes over data in place. Seed opens a pass with two
 * 32-bit block values, EncryptData or DecryptData then transforms whole 8-byte units, and
 * CheckValue closes the pass and yields two check words. The tests compare passes that differ in
 * one respect, such as direction, split, block value or key text, and expect calls out of that
 * order to throw. The last test covers the separate source of block values.
 */
#include "storage/crypto/blowfish_rc4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace tessera {
namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The cast keeps the low 8 bits, so index 9 gives 284 and stores 28. As 31 is odd, the 256
  // values of a 256-byte pattern are all different.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
  return bytes;
}

TEST(BlowFishRC4Test, DataPassRoundTripsWithEqualCheckValues) {
  TnxBlowFishRC4 cipher("a pass phrase");
  const std::vector<uint8_t> plain = Pattern(256);
  std::vector<uint8_t> data = plain;
  cipher.Seed(0x11223344, 0x55667788);
  cipher.EncryptData(data.data(), data.size());
  uint32_t k0 = 0, k1 = 0;
  cipher.CheckValue(k0, k1);
  EXPECT_NE(data, plain);

  // CheckValue ended the encrypting pass, so decryption needs a new Seed, with the same pair, to
  // retrace it.
  cipher.Seed(0x11223344, 0x55667788);
  cipher.DecryptData(data.data(), data.size());
  uint32_t d0 = 0, d1 = 0;
  cipher.CheckValue(d0, d1);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(d0, k0);
  EXPECT_EQ(d1, k1);
}

// A pass may run in several pieces: the chain and the check value carry over within a pass.
TEST(BlowFishRC4Test, PassInPiecesEqualsPassInOne) {
  TnxBlowFishRC4 cipher("pieces");
  std::vector<uint8_t> whole = Pattern(64);
  std::vector<uint8_t> pieces = whole;
  uint32_t w0, w1, p0, p1;
  cipher.Seed(1, 2);
  cipher.EncryptData(whole.data(), whole.size());
  cipher.CheckValue(w0, w1);
  cipher.Seed(1, 2);
  // Both pieces, 24 and 40 bytes, are multiples of 8; another split would fail the length
  // assertion.
  cipher.EncryptData(pieces.data(), 24);
  cipher.EncryptData(pieces.data() + 24, 40);
  cipher.CheckValue(p0, p1);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(p0, w0);
  EXPECT_EQ(p1, w1);
}

// Equal plain units give different cipher units (the chaining), and the block value changes
// everything.
TEST(BlowFishRC4Test, ChainingAndBlockValueChangeEveryUnit) {
  TnxBlowFishRC4 cipher("chain");
  std::vector<uint8_t> a(64, 0xAB);
  std::vector<uint8_t> b(64, 0xAB);
  cipher.Seed(10, 20);
  cipher.EncryptData(a.data(), a.size());
  // Only the second block value differs, 21 against 20, so differing units can come from nothing
  // else.
  cipher.Seed(10, 21);
  cipher.EncryptData(b.data(), b.size());
  for (size_t unit = 0; unit < 8; ++unit) {
    SCOPED_TRACE(unit);
    const std::vector<uint8_t> ua(a.begin() + unit * 8, a.begin() + unit * 8 + 8);
    const std::vector<uint8_t> ub(b.begin() + unit * 8, b.begin() + unit * 8 + 8);
    EXPECT_NE(ua, ub);
    // Unit 0 has no predecessor. The plain units are all equal, so equal neighbours here would
    // mean missing chaining.
    if (unit > 0) {
      const std::vector<uint8_t> previous(a.begin() + unit * 8 - 8, a.begin() + unit * 8);
      EXPECT_NE(ua, previous);
    }
  }
}

TEST(BlowFishRC4Test, MisuseIsAnAssertionFailure) {
  struct Case {
    const char* name;
    void (*misuse)(TnxBlowFishRC4&);
  };
  const Case cases[] = {
      {"length not a multiple of 8",
       [](TnxBlowFishRC4& c) {
         // 12 bytes are one unit and a half; seeding first leaves the length as the only mistake.
         uint8_t data[12] = {};
         c.Seed(1, 2);
         c.EncryptData(data, sizeof data);
       }},
      {"decrypt length not a multiple of 8",
       [](TnxBlowFishRC4& c) {
         uint8_t data[9] = {};
         c.Seed(1, 2);
         c.DecryptData(data, sizeof data);
       }},
      {"data pass before any seed",
       [](TnxBlowFishRC4& c) {
         uint8_t data[8] = {};
         c.EncryptData(data, sizeof data);
       }},
      {"data pass after the check value",
       [](TnxBlowFishRC4& c) {
         uint8_t data[8] = {};
         uint32_t k0, k1;
         c.Seed(1, 2);
         c.CheckValue(k0, k1);
         c.DecryptData(data, sizeof data);
       }},
      {"check value twice",
       [](TnxBlowFishRC4& c) {
         uint32_t k0, k1;
         c.Seed(1, 2);
         c.CheckValue(k0, k1);
         c.CheckValue(k0, k1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cipher for each case keeps an earlier Seed from hiding the unseeded one.
    TnxBlowFishRC4 cipher("misuse");
    try {
      c.misuse(cipher);
      // Doesn't stop the test, so the remaining cases still run.
      ADD_FAILURE() << "no assertion failure";
    } catch (const EnxCipherAssertionFailure& e) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(e.Message().rfind("Assertion failure", 0), 0u) << e.Message();
    }
  }
}

// An empty key text keys Blowfish with a single blank (the stream generator with the empty
// text itself, so the whole pass still differs).
TEST(BlowFishRC4Test, EmptyKeyTextKeysBlowfishWithBlank) {
  TnxBlowFishRC4 empty("");
  TnxBlowFishRC4 blank(" ");
  uint32_t el = 3, er = 4, bl = 3, br = 4;
  empty.BlowfishEncrypt(el, er);
  blank.BlowfishEncrypt(bl, br);
  EXPECT_EQ(el, bl);
  EXPECT_EQ(er, br);

  // Data and seeds are equal, so the key text alone accounts for the difference.
  std::vector<uint8_t> a(16, 0), b(16, 0);
  empty.Seed(5, 6);
  empty.EncryptData(a.data(), a.size());
  blank.Seed(5, 6);
  blank.EncryptData(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(BlowFishRC4Test, FreshBlockValuesDiffer) {
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v0 = 0, v1 = 0;
    nxFreshBlockValue(v0, v1);
    // The pair must be new; one word alone may repeat.
    EXPECT_TRUE(seen.insert({v0, v1}).second) << "repeated block value at call " << i;
  }
}

}  // namespace
}  // namespace tessera
