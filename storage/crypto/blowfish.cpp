/*
 * Runs the Blowfish rounds and builds the key tables, with the byte order fixed at compile time.
 * Key restores the initial tables, mixes the key into p_, then replaces p_ and s_ with the output
 * of Encrypt. Encrypt and Decrypt only read those tables through F, so Key has to finish before
 * either is used.
 */
#include "storage/crypto/blowfish.h"

#include <cstring>

#include "storage/crypto/secret_text.h"

namespace tessera {

template <TnxBlowfishByteOrder Order>
TnxBlowfish<Order>::TnxBlowfish() {
  std::memcpy(p_, kBlowfishInitialP, sizeof p_);
  std::memcpy(s_, kBlowfishInitialS, sizeof s_);
}

template <TnxBlowfishByteOrder Order>
TnxBlowfish<Order>::~TnxBlowfish() {
  nxWipe(p_, sizeof p_);
  nxWipe(s_, sizeof s_);
}

template <TnxBlowfishByteOrder Order>
uint32_t TnxBlowfish<Order>::F(uint32_t x) const {
  // For x = 0x01020304, kEngine gives b0..b3 = 4, 3, 2, 1 and the other order gives 1, 2, 3, 4.
  uint32_t b0, b1, b2, b3;
  if constexpr (Order == TnxBlowfishByteOrder::kEngine) {
    b0 = x & 0xFFu;
    b1 = (x >> 8) & 0xFFu;
    b2 = (x >> 16) & 0xFFu;
    b3 = x >> 24;
  } else {
    b0 = x >> 24;
    b1 = (x >> 16) & 0xFFu;
    b2 = (x >> 8) & 0xFFu;
    b3 = x & 0xFFu;
  }
  return ((s_[0][b0] + s_[1][b1]) ^ s_[2][b2]) + s_[3][b3];
}

template <TnxBlowfishByteOrder Order>
void TnxBlowfish<Order>::Encrypt(uint32_t& left, uint32_t& right) const {
  uint32_t l = left ^ p_[0];
  uint32_t r = right;
  // Each pass does two rounds with the halves in alternating roles, so no swap is needed inside
  // the loop.
  for (size_t round = 1; round <= kBlowfishRounds; round += 2) {
    r ^= F(l) ^ p_[round];
    l ^= F(r) ^ p_[round + 1];
  }
  r ^= p_[kBlowfishRounds + 1];
  left = r;
  right = l;
}

template <TnxBlowfishByteOrder Order>
void TnxBlowfish<Order>::Decrypt(uint32_t& left, uint32_t& right) const {
  uint32_t l = left ^ p_[kBlowfishRounds + 1];
  uint32_t r = right;
  // The unsigned counter runs 16, 14, ..., 2 and stops at 0; an odd start would wrap below zero.
  for (size_t round = kBlowfishRounds; round >= 1; round -= 2) {
    r ^= F(l) ^ p_[round];
    l ^= F(r) ^ p_[round - 1];
  }
  // The loop has used p_[1] last; p_[0] closes the pass.
  r ^= p_[0];
  left = r;
  right = l;
}

template <TnxBlowfishByteOrder Order>
void TnxBlowfish<Order>::Key(const uint8_t* key, size_t length) {
  std::memcpy(p_, kBlowfishInitialP, sizeof p_);
  std::memcpy(s_, kBlowfishInitialS, sizeof s_);
  size_t k = 0;
  for (uint32_t& subkey : p_) {
    uint32_t word = 0;
    for (int byte = 0; byte < 4; ++byte) {
      const uint32_t value = key[k];
      // A 3-byte key fills the first word from bytes 0, 1, 2, 0 and the second from 1, 2, 0, 1.
      k = (k + 1) % length;
      if constexpr (Order == TnxBlowfishByteOrder::kEngine) {
        word |= value << (8 * byte);
      } else {
        word = (word << 8) | value;
      }
    }
    subkey ^= word;
  }
  // The pair is carried through both loops without a reset, and each Encrypt already uses the
  // entries replaced before it, so the order of replacement determines the tables.
  uint32_t l = 0;
  uint32_t r = 0;
  for (size_t i = 0; i < kBlowfishSubkeyCount; i += 2) {
    Encrypt(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (size_t i = 0; i < kBlowfishSBoxSize; i += 2) {
      Encrypt(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

template class TnxBlowfish<TnxBlowfishByteOrder::kEngine>;
template class TnxBlowfish<TnxBlowfishByteOrder::kPublished>;

}  // namespace tessera
