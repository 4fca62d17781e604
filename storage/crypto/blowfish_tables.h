// The published initial tables of the Blowfish cipher (the hexadecimal digits of pi), from which
// every key schedule starts.
// Thread-safety: constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

constexpr size_t kBlowfishRounds = 16;
constexpr size_t kBlowfishSubkeyCount = kBlowfishRounds + 2;  // 18 words of the P-array
constexpr size_t kBlowfishSBoxCount = 4;
constexpr size_t kBlowfishSBoxSize = 256;

extern const uint32_t kBlowfishInitialP[kBlowfishSubkeyCount];
extern const uint32_t kBlowfishInitialS[kBlowfishSBoxCount][kBlowfishSBoxSize];

}  // namespace tessera
