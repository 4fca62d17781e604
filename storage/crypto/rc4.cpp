/*
 * Produces a keystream from a 256-byte permutation and can restart it for a new seed without being
 * given the key again. Key fills both the working and the saved state; Reseed copies the saved one
 * back before mixing, so successive seeds do not build on each other. NextByte and NextWord
 * advance the working state only.
 */
#include "storage/crypto/rc4.h"

#include <cstring>
#include <utility>

#include "storage/crypto/secret_text.h"

namespace tessera {

TnxRC4::TnxRC4() { Key(nullptr, 0); }

TnxRC4::~TnxRC4() {
  nxWipe(state_, sizeof state_);
  nxWipe(saved_, sizeof saved_);
  i_ = j_ = 0;
}

void TnxRC4::Mix(const uint8_t* key, size_t length) {
  if (length == 0) return;
  uint8_t j = 0;
  for (size_t i = 0; i < kStateSize; ++i) {
    j = static_cast<uint8_t>(j + state_[i] + key[i % length]);
    std::swap(state_[i], state_[j]);
  }
}

void TnxRC4::Key(const uint8_t* key, size_t length) {
  for (size_t i = 0; i < kStateSize; ++i) state_[i] = static_cast<uint8_t>(i);
  Mix(key, length);
  std::memcpy(saved_, state_, sizeof state_);
  i_ = j_ = 0;
}

void TnxRC4::Reseed(const uint8_t* seed) {
  std::memcpy(state_, saved_, sizeof state_);
  Mix(seed, kSeedSize);
  i_ = j_ = 0;
}

uint8_t TnxRC4::NextByte() {
  i_ = static_cast<uint8_t>(i_ + 1);
  j_ = static_cast<uint8_t>(j_ + state_[i_]);
  std::swap(state_[i_], state_[j_]);
  return state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
}

uint32_t TnxRC4::NextWord() {
  // Separate statements fix the order of the calls: output bytes 01 02 03 04 give 0x04030201.
  uint32_t word = NextByte();
  word |= static_cast<uint32_t>(NextByte()) << 8;
  word |= static_cast<uint32_t>(NextByte()) << 16;
  word |= static_cast<uint32_t>(NextByte()) << 24;
  return word;
}

}  // namespace tessera
