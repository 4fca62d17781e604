#include "storage/crypto/blowfish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint32_t BigEndianWord(const std::vector<uint8_t>& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

struct VectorCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The published test vectors (8-byte keys, big-endian halves). The published byte order shares
// the initial tables, the rounds and the subkey replacement with the engine order, so these
// check all of that; only the two byte-order points differ.
const VectorCase kPublishedVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
};

TEST(BlowfishTest, PublishedOrderMatchesPublishedVectors) {
  for (const VectorCase& c : kPublishedVectors) {
    SCOPED_TRACE(c.key);
    const std::vector<uint8_t> key = FromHex(c.key);
    const std::vector<uint8_t> plain = FromHex(c.plain);
    const std::vector<uint8_t> cipher = FromHex(c.cipher);
    TnxBlowfish<TnxBlowfishByteOrder::kPublished> blowfish;
    blowfish.Key(key.data(), key.size());
    uint32_t left = BigEndianWord(plain, 0);
    uint32_t right = BigEndianWord(plain, 4);
    blowfish.Encrypt(left, right);
    EXPECT_EQ(left, BigEndianWord(cipher, 0));
    EXPECT_EQ(right, BigEndianWord(cipher, 4));
    blowfish.Decrypt(left, right);
    EXPECT_EQ(left, BigEndianWord(plain, 0));
    EXPECT_EQ(right, BigEndianWord(plain, 4));
  }
}

// The engine order on the same keys and pairs (the halves as words). Computed once with this
// implementation (and checked then against a separate model of the rounds) and pinned, so that a
// change of the engine's byte order, which would make every existing enciphered table unreadable,
// is caught. The first case also shows the engine order is not the published one (4EF99745 6198DD78
// there).
struct EngineCase {
  const char* key;
  uint32_t left;
  uint32_t right;
  uint32_t cipherLeft;
  uint32_t cipherRight;
};

const EngineCase kEngineVectors[] = {
    {"0000000000000000", 0x00000000, 0x00000000, 0xCFEA387A, 0x9A786D05},
    {"FFFFFFFFFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, 0xFAC62BBB, 0x90C88D2C},
    {"3000000000000000", 0x10000000, 0x00000001, 0xD2C54289, 0xEC4DF332},
    {"0123456789ABCDEF", 0x11111111, 0x11111111, 0x2E9316AD, 0x39272F9D},
};

TEST(BlowfishTest, EngineOrderMatchesPinnedVectors) {
  for (const EngineCase& c : kEngineVectors) {
    SCOPED_TRACE(c.key);
    const std::vector<uint8_t> key = FromHex(c.key);
    TnxBlowfish<TnxBlowfishByteOrder::kEngine> blowfish;
    blowfish.Key(key.data(), key.size());
    uint32_t left = c.left;
    uint32_t right = c.right;
    blowfish.Encrypt(left, right);
    EXPECT_EQ(left, c.cipherLeft);
    EXPECT_EQ(right, c.cipherRight);
    blowfish.Decrypt(left, right);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

// The key repeats to fill the 18 subkey words, so a key and the same key written twice are one
// key; a key byte past the 72nd is not used; a single changed key byte gives another cipher.
TEST(BlowfishTest, KeyRepeatsAndStopsAfterSeventyTwoBytes) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const std::string long72(72, 'k');
  const Case cases[] = {
      {"repeated", "pass", "passpass", true},
      {"repeated odd length", "abc", "abcabcabcabc", true},
      {"beyond 72 bytes", long72, long72 + "zzzz", true},
      {"one byte differs", "pass", "pasS", false},
      {"different length", "pass", "passp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnxBlowfish<TnxBlowfishByteOrder::kEngine> a;
    TnxBlowfish<TnxBlowfishByteOrder::kEngine> b;
    a.Key(reinterpret_cast<const uint8_t*>(c.a.data()), c.a.size());
    b.Key(reinterpret_cast<const uint8_t*>(c.b.data()), c.b.size());
    uint32_t al = 0x01234567, ar = 0x89ABCDEF, bl = al, br = ar;
    a.Encrypt(al, ar);
    b.Encrypt(bl, br);
    EXPECT_EQ(c.same, al == bl && ar == br);
  }
}

// Rekeying starts from the initial tables again: keying A, then B, equals keying B alone.
TEST(BlowfishTest, RekeyingStartsFromInitialTables) {
  const uint8_t first[] = {'o', 'n', 'e'};
  const uint8_t second[] = {'t', 'w', 'o'};
  TnxBlowfish<TnxBlowfishByteOrder::kEngine> rekeyed;
  rekeyed.Key(first, sizeof first);
  rekeyed.Key(second, sizeof second);
  TnxBlowfish<TnxBlowfishByteOrder::kEngine> fresh;
  fresh.Key(second, sizeof second);
  uint32_t al = 7, ar = 9, bl = 7, br = 9;
  rekeyed.Encrypt(al, ar);
  fresh.Encrypt(bl, br);
  EXPECT_EQ(al, bl);
  EXPECT_EQ(ar, br);
}

}  // namespace
}  // namespace tessera
