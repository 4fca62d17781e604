// The RC4 stream generator, with a saved keyed state from which it can be reseeded.
//
// Key schedule as published: the state starts as the identity permutation and, for i = 0 to
// 255, j = j + S[i] + key[i mod n] and S[i], S[j] are exchanged; only the first 256 key bytes
// count; an empty key leaves the identity. The keyed state is saved. Reseeding with a 256-byte
// seed starts again from the saved keyed state, runs the same loop once more over it with the
// seed as key (j from 0) and sets i = j = 0. A keystream word is four successive output bytes,
// the first one in bits 0-7.
//
// Both states are overwritten with zeros on destruction. Thread-safety: none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

class TnxRC4 {
 public:
  static constexpr size_t kStateSize = 256;
  static constexpr size_t kSeedSize = 256;

  // Keyed with the empty key (the identity permutation).
  TnxRC4();
  TnxRC4(const TnxRC4&) = delete;
  TnxRC4& operator=(const TnxRC4&) = delete;
  ~TnxRC4();

  // Keys the generator with `length` bytes at `key` (nullptr allowed when length is 0), saves
  // the keyed state and makes it the working state with i = j = 0, so that the next bytes
  // are the published keystream for that key.
  void Key(const uint8_t* key, size_t length);
  // Reseeds from the saved keyed state with the kSeedSize bytes at `seed`.
  void Reseed(const uint8_t* seed);

  // The next keystream byte / word.
  uint8_t NextByte();
  uint32_t NextWord();

 private:
  // The key-schedule loop over the working state.
  void Mix(const uint8_t* key, size_t length);

  uint8_t state_[kStateSize];
  uint8_t saved_[kStateSize];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace tessera
