/*
 * Enciphers data in place in 8-byte units by chaining Blowfish with an RC4 stream, and derives
 * block values from a clock. A data cipher goes through SetKey, Seed, the data passes and
 * CheckValue in that order, with finished_ rejecting data passes and check values outside a seeded
 * run. Both directions gather the same plaintext sums, so CheckValue can agree between them. The
 * block values use a separate process-wide cipher, of which only the Blowfish part is called.
 */
#include "storage/crypto/blowfish_rc4.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "infra/endian.h"

namespace tessera {

EnxCipherAssertionFailure::EnxCipherAssertionFailure(std::string_view what)
    : Exception("Assertion failure (blowfish_rc4: " + std::string(what) + ")") {}

TnxBlowFishRC4::TnxBlowFishRC4(std::string_view keyText) { SetKey(keyText); }

TnxBlowFishRC4::~TnxBlowFishRC4() {
  nxWipe(&mask_, sizeof mask_);
  nxWipe(&spare_, sizeof spare_);
  nxWipe(&x_, sizeof x_);
  nxWipe(&y_, sizeof y_);
  nxWipe(&c0_, sizeof c0_);
  nxWipe(&c1_, sizeof c1_);
  // keyText_, blowfish_ and stream_ wipe themselves.
}

void TnxBlowFishRC4::SetKey(std::string_view keyText) {
  keyText_ = TnxSecretText(keyText.empty() ? std::string_view(" ") : keyText);
  stream_.Key(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
  blowfish_.Key(keyText_.Bytes(), keyText_.Size());
  // A new key leaves the cipher finished, so data is refused until Seed has set up the stream and
  // the chain.
  finished_ = true;
}

void TnxBlowFishRC4::Seed(uint32_t v0, uint32_t v1) {
  uint8_t seed[TnxRC4::kSeedSize];
  // Pair t fills bytes 8t to 8t + 7, for example 24 to 31 for t = 3; the changing t makes the
  // Blowfish inputs differ under one v0.
  for (uint32_t t = 0; t < kSeedPairs; ++t) {
    uint32_t l = v0;
    uint32_t r = t;
    blowfish_.Encrypt(l, r);
    putU32(seed + 8 * t, l);
    putU32(seed + 8 * t + 4, v1 ^ r);
  }
  stream_.Reseed(seed);
  nxWipe(seed, sizeof seed);
  x_ = y_ = 0;
  // These two draws come before any data, so unit 0 starts at the third stream word. Both must
  // stay, in this order, or existing data no longer deciphers.
  mask_ = stream_.NextWord();
  spare_ = stream_.NextWord();
  c0_ = v0;
  c1_ = v1;
  finished_ = false;
}

void TnxBlowFishRC4::CheckDataPass(size_t length) const {
  if (length % kUnitSize != 0) throw EnxCipherAssertionFailure("data length not a multiple of 8");
  if (finished_) throw EnxCipherAssertionFailure("data pass on a finished cipher");
}

void TnxBlowFishRC4::EncryptData(uint8_t* data, size_t length) {
  CheckDataPass(length);
  for (uint8_t* unit = data; unit != data + length; unit += kUnitSize) {
    const uint32_t p0 = getU32(unit);
    const uint32_t p1 = getU32(unit + 4);
    // The previous cipher unit, or the seed pair for the first unit, is mixed in before Blowfish;
    // the stream words go on afterwards.
    uint32_t e0 = p0 ^ c0_;
    uint32_t e1 = p1 ^ c1_;
    blowfish_.Encrypt(e0, e1);
    e0 ^= stream_.NextWord();
    e1 ^= stream_.NextWord();
    putU32(unit, e0);
    putU32(unit + 4, e1);
    x_ ^= p0;
    y_ ^= p1;
    c0_ = e0;
    c1_ = e1;
  }
}

void TnxBlowFishRC4::DecryptData(uint8_t* data, size_t length) {
  CheckDataPass(length);
  for (uint8_t* unit = data; unit != data + length; unit += kUnitSize) {
    const uint32_t e0 = getU32(unit);
    const uint32_t e1 = getU32(unit + 4);
    // Undoes EncryptData from the outside in: stream words first, then Blowfish, then the chain.
    // The stream words must be drawn in the same order, low word first.
    uint32_t d0 = e0 ^ stream_.NextWord();
    uint32_t d1 = e1 ^ stream_.NextWord();
    blowfish_.Decrypt(d0, d1);
    const uint32_t p0 = d0 ^ c0_;
    const uint32_t p1 = d1 ^ c1_;
    putU32(unit, p0);
    putU32(unit + 4, p1);
    x_ ^= p0;
    y_ ^= p1;
    // The chain continues from the cipher words saved before the unit was overwritten with
    // plaintext.
    c0_ = e0;
    c1_ = e1;
  }
}

void TnxBlowFishRC4::CheckValue(uint32_t& k0, uint32_t& k1) {
  if (finished_) throw EnxCipherAssertionFailure("check value of a finished cipher");
  // Takes the two stream words after the last data unit, so both sides must have processed the
  // same number of units to get equal values.
  uint32_t a = x_ ^ stream_.NextWord();
  uint32_t b = y_ ^ stream_.NextWord();
  blowfish_.Encrypt(a, b);
  k0 = a ^ mask_;
  k1 = b ^ mask_;
  finished_ = true;
}

uint64_t nxPerformanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// Days from 1899-12-30 (day 0 of the date-time form) to 1970-01-01.
constexpr double kUnixEpochDay = 25569.0;

double CurrentDayCount() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Noon on 1970-01-01 is 43200 seconds, which gives 25569.5.
  return kUnixEpochDay +
         (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9) / 86400.0;
}

TnxBlowFishRC4* MakeWhiteningCipher() {
  uint64_t dateBits;
  const double day = CurrentDayCount();
  std::memcpy(&dateBits, &day, sizeof dateBits);
  // The second pair starts at zero, so the first round enciphers the date bits unchanged; from
  // then on each pair feeds the other.
  uint32_t w[4] = {static_cast<uint32_t>(dateBits >> 32), static_cast<uint32_t>(dateBits), 0, 0};
  {
    TnxBlowFishRC4 temporary("");
    for (int round = 0; round < 256; ++round) {
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llX",
                    static_cast<unsigned long long>(nxPerformanceCounter()));
      temporary.SetKey(std::string_view(digits, 16));
      w[0] ^= w[2];
      w[1] ^= w[3];
      temporary.BlowfishEncrypt(w[0], w[1]);
      w[2] ^= w[0];
      w[3] ^= w[1];
      temporary.BlowfishEncrypt(w[2], w[3]);
      sched_yield();
    }
  }
  uint8_t key[16];
  for (int i = 0; i < 4; ++i) putU32(key + 4 * i, w[i]);
  auto* cipher = new TnxBlowFishRC4(std::string_view(reinterpret_cast<const char*>(key), 16));
  nxWipe(key, sizeof key);
  nxWipe(w, sizeof w);
  return cipher;
}

}  // namespace

// The first call runs the 256 keying rounds; the static initialisation makes concurrent first
// callers wait for that one cipher.
const TnxBlowFishRC4& nxWhiteningCipher() {
  // Never destroyed: a block written from another object's static destructor at exit still
  // gets a block value instead of reading a destroyed cipher.
  static const TnxBlowFishRC4* const cipher = MakeWhiteningCipher();
  return *cipher;
}

void nxFreshBlockValue(uint32_t& v0, uint32_t& v1) {
  static std::atomic<uint64_t> last{0};
  uint64_t counter = nxPerformanceCounter();
  uint64_t previous = last.load(std::memory_order_relaxed);
  for (;;) {
    // Keeps the counter strictly rising across threads: with 100 handed out last, another reading
    // of 100 becomes 101. A failed exchange reloads previous, so the test is repeated against the
    // newer value.
    if (counter <= previous) counter = previous + 1;
    if (last.compare_exchange_weak(previous, counter, std::memory_order_relaxed)) break;
  }
  v0 = static_cast<uint32_t>(counter >> 32);
  v1 = static_cast<uint32_t>(counter);
  // Blowfish maps distinct inputs to distinct outputs under one key, so different counters cannot
  // give the same pair within a process.
  nxWhiteningCipher().BlowfishEncrypt(v0, v1);
}

}  // namespace tessera
