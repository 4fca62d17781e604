// The block cipher of enciphered table files: Blowfish (engine byte order) chained block by
// block and masked with an RC4 keystream that is reseeded for every block from the block's
// value, with a running check value over the plain text.
//
// Per-block pass (the encryption engine drives it; see encryption_engine.h for the layout):
//   Seed(V0, V1)      for t = 0..31: (L, R) = Blowfish(V0, t); seed bytes 8t..8t+3 = L and
//                     8t+4..8t+7 = V1 ^ R (little-endian); reseed RC4 with the 256 bytes;
//                     X = Y = 0; M = next keystream word; one more word is drawn (the spare
//                     word, not used further); C0 = V0, C1 = V1; the finished flag is cleared.
//   EncryptData       each 8-byte unit (P0, P1): (E0, E1) = Blowfish(P0 ^ C0, P1 ^ C1), each
//                     half xor-ed with the next keystream word; X ^= P0, Y ^= P1;
//                     (C0, C1) = (E0, E1).
//   DecryptData       the inverse, with the same X, Y and chaining.
//   CheckValue        (A, B) = Blowfish(X ^ next word, Y ^ next word); K0 = A ^ M,
//                     K1 = B ^ M; sets the finished flag.
// Words of a unit are read and stored little-endian, the first one being the left half.
//
// Key material (the key text, both Blowfish tables, the RC4 states, M and the spare word) is
// overwritten with zeros on destruction.
// Thread-safety: none for the per-block pass; BlowfishEncrypt only reads the keyed tables and
// may run on several threads at once once the object is keyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/exception.h"
#include "storage/crypto/blowfish.h"
#include "storage/crypto/rc4.h"
#include "storage/crypto/secret_text.h"

namespace tessera {

// A programming error in the use of the cipher (a data length that is not a multiple of 8, a
// data pass on a finished or unseeded cipher, a block too small to hold the engine's words).
// The message is "Assertion failure (blowfish_rc4: <what>)".
class EnxCipherAssertionFailure : public Exception {
 public:
  explicit EnxCipherAssertionFailure(std::string_view what);
};

class TnxBlowFishRC4 {
 public:
  // Bytes per enciphered unit.
  static constexpr size_t kUnitSize = 8;
  // Number of Blowfish encryptions that make the 256-byte seed of a block.
  static constexpr uint32_t kSeedPairs = 32;

  // Keyed with `keyText` (see SetKey).
  explicit TnxBlowFishRC4(std::string_view keyText);
  TnxBlowFishRC4(const TnxBlowFishRC4&) = delete;
  TnxBlowFishRC4& operator=(const TnxBlowFishRC4&) = delete;
  ~TnxBlowFishRC4();

  // Keys the cipher: RC4 with the text itself, Blowfish with the text or, when it is empty,
  // with a single blank. The cipher is finished afterwards (a block pass needs Seed first).
  void SetKey(std::string_view keyText);

  // Starts the pass of one block with its block value (V0, V1).
  void Seed(uint32_t v0, uint32_t v1);
  // Enciphers / deciphers `length` bytes at `data` in place, continuing the chain of the pass.
  // Requires: length is a multiple of 8 and the cipher is not finished (else
  // EnxCipherAssertionFailure).
  void EncryptData(uint8_t* data, size_t length);
  void DecryptData(uint8_t* data, size_t length);
  // Produces the check value of the pass so far into (k0, k1) and ends the pass.
  // Requires: not finished (else EnxCipherAssertionFailure).
  void CheckValue(uint32_t& k0, uint32_t& k1);
  // True after CheckValue (and before the first Seed).
  bool Finished() const { return finished_; }

  // One Blowfish encryption under this cipher's key, in place.
  void BlowfishEncrypt(uint32_t& left, uint32_t& right) const { blowfish_.Encrypt(left, right); }

 private:
  void CheckDataPass(size_t length) const;

  TnxSecretText keyText_;
  TnxBlowfish<TnxBlowfishByteOrder::kEngine> blowfish_;
  TnxRC4 stream_;
  uint32_t x_ = 0;  // check accumulators
  uint32_t y_ = 0;
  uint32_t mask_ = 0;   // M
  uint32_t spare_ = 0;  // second keystream word after seeding
  bool finished_ = true;
  uint32_t c0_ = 0;  // chaining words
  uint32_t c1_ = 0;
};

// The high-resolution counter: nanoseconds of CLOCK_MONOTONIC_RAW (the raw hardware clock,
// never adjusted). Thread-safe.
uint64_t nxPerformanceCounter();

// The process-wide whitening cipher, made at first use: four words w0..w3 = 0, w0/w1 = the
// high/low half of the bit pattern of the current date-time as a day count (UTC days since
// 1899-12-30, a double); then 256 times: a temporary cipher is rekeyed with the counter's 16
// upper-case hexadecimal digits, w0 ^= w2, w1 ^= w3, (w0, w1) = Blowfish(w0, w1), w2 ^= w0,
// w3 ^= w1, (w2, w3) = Blowfish(w2, w3), and the processor is yielded; finally the cipher is
// keyed with the 16 little-endian bytes of w0..w3. It lives until the process ends and is never
// destroyed (so that blocks written while static objects are destroyed still get values).
// Thread-safety: made once under the language's static-initialisation guard; afterwards only
// read.
const TnxBlowFishRC4& nxWhiteningCipher();

// A fresh block value: the counter (made strictly increasing within the process, so that two
// blocks written in the same clock tick still get different values), V0 = its high and
// V1 = its low 32 bits, enciphered with the whitening cipher's Blowfish. Thread-safe.
void nxFreshBlockValue(uint32_t& v0, uint32_t& v1);

}  // namespace tessera
