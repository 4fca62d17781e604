/*
 * Checks the RC4 stream generator against published vectors, then its word output, reseeding and
 * key length limit. Each test keys a generator first and compares the bytes it draws; drawing
 * moves the stream on, so the order of calls matters.
 */
#include "storage/crypto/rc4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Takes the generator by reference and advances it by count bytes, so a second call continues
// where the first stopped.
std::vector<uint8_t> Keystream(TnxRC4& rc4, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(rc4.NextByte());
  return out;
}

// The published vectors: key, plain text, cipher text.
TEST(RC4Test, MatchesPublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    std::vector<uint8_t> cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
      {"Secret",
       "Attack at dawn",
       {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TnxRC4 rc4;
    const std::vector<uint8_t> key = Bytes(c.key);
    rc4.Key(key.data(), key.size());
    std::vector<uint8_t> text = Bytes(c.plain);
    for (uint8_t& byte : text) byte ^= rc4.NextByte();
    EXPECT_EQ(text, c.cipher);
  }
}

TEST(RC4Test, KeystreamWordTakesFirstByteAsLowest) {
  const std::vector<uint8_t> key = Bytes("Key");
  TnxRC4 bytes;
  bytes.Key(key.data(), key.size());
  const std::vector<uint8_t> first = Keystream(bytes, 4);
  TnxRC4 words;
  words.Key(key.data(), key.size());
  // For the key "Key" the stream starts EB 9F 77 81, so the word is 0x81779FEB.
  EXPECT_EQ(words.NextWord(), uint32_t{first[0]} | uint32_t{first[1]} << 8 |
                                  uint32_t{first[2]} << 16 | uint32_t{first[3]} << 24);
}

// Reseeding starts from the saved keyed state every time (not from where the stream is), and
// with the empty key (the identity) it is the published key schedule of the seed itself.
TEST(RC4Test, ReseedStartsFromSavedKeyedState) {
  std::vector<uint8_t> seed(TnxRC4::kSeedSize);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint8_t> key = Bytes("pass phrase");

  TnxRC4 rc4;
  rc4.Key(key.data(), key.size());
  rc4.Reseed(seed.data());
  const std::vector<uint8_t> first = Keystream(rc4, 64);
  // Moves the stream away from where the first run ended, so that equal output after the second
  // Reseed shows that the old position has no influence.
  Keystream(rc4, 100);
  rc4.Reseed(seed.data());
  EXPECT_EQ(Keystream(rc4, 64), first);

  TnxRC4 unkeyed;
  // An empty key leaves the state as the identity permutation, so reseeding then amounts to keying
  // with the seed.
  unkeyed.Key(nullptr, 0);
  unkeyed.Reseed(seed.data());
  TnxRC4 seedAsKey;
  seedAsKey.Key(seed.data(), seed.size());
  EXPECT_EQ(Keystream(unkeyed, 64), Keystream(seedAsKey, 64));
  EXPECT_NE(Keystream(rc4, 64), Keystream(seedAsKey, 64));
}

TEST(RC4Test, OnlyFirst256KeyBytesCount) {
  std::vector<uint8_t> key(300);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13);
  TnxRC4 full;
  full.Key(key.data(), key.size());
  TnxRC4 cut;
  // Bytes 256 to 299 of the longer key must have no effect, so both generators give the same
  // stream.
  cut.Key(key.data(), 256);
  EXPECT_EQ(Keystream(full, 32), Keystream(cut, 32));
}

}  // namespace
}  // namespace tessera
