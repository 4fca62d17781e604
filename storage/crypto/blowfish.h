// The Blowfish block cipher (16 rounds, 64-bit blocks as two 32-bit halves) with its key
// schedule, in two byte orders:
//   kEngine     the order the table files are enciphered with: the round function takes its
//               S-box indices from the lowest byte up, F(x) = ((S1[x & 0xFF] + S2[x >> 8 & 0xFF])
//               ^ S3[x >> 16 & 0xFF]) + S4[x >> 24], and each key word is made of four
//               successive key bytes with the first as its lowest byte;
//   kPublished  the order of the published description (highest byte first in both places),
//               kept so that the tables and the rounds can be checked against the published
//               test vectors.
// Both orders share the initial tables, the rounds and the replacement of the subkeys.
//
// A TnxBlowfish is keyed once and then only read by Encrypt/Decrypt; it overwrites its tables
// with zeros when destroyed. Thread-safety: Key needs exclusive use; Encrypt/Decrypt may run
// on several threads at once on a keyed object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/crypto/blowfish_tables.h"

namespace tessera {

enum class TnxBlowfishByteOrder { kEngine, kPublished };

template <TnxBlowfishByteOrder Order>
class TnxBlowfish {
 public:
  // Starts with the initial tables, unkeyed (Key makes it usable; the initial tables alone are
  // the published starting point, not a key).
  TnxBlowfish();
  TnxBlowfish(const TnxBlowfish&) = delete;
  TnxBlowfish& operator=(const TnxBlowfish&) = delete;
  ~TnxBlowfish();

  // Keys the cipher with `length` bytes at `key`, repeated as often as the 18 subkey words
  // need (bytes beyond the 72nd are not used). Starts again from the initial tables, so a
  // cipher can be rekeyed. Requires: length >= 1.
  void Key(const uint8_t* key, size_t length);

  // Enciphers the pair (left, right) in place: afterwards `left` holds the first word of the
  // result and `right` the second (the halves exchanged, as the cipher ends).
  void Encrypt(uint32_t& left, uint32_t& right) const;
  // The inverse of Encrypt.
  void Decrypt(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t F(uint32_t x) const;

  uint32_t p_[kBlowfishSubkeyCount];
  uint32_t s_[kBlowfishSBoxCount][kBlowfishSBoxSize];
};

extern template class TnxBlowfish<TnxBlowfishByteOrder::kEngine>;
extern template class TnxBlowfish<TnxBlowfishByteOrder::kPublished>;

}  // namespace tessera
