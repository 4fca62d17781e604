// The arithmetic of the weights rule, free of any window or table: the sum of the eight weights
// of sections A.1 and A.2 and the check that it is exactly 60. The data-entry side converts the
// eight edit texts first (platform::ValInteger); the central office's collect tool reads the
// stored weights (a null weight counts as 0).
#pragma once

#include <cstdint>
#include <span>

namespace ostrevia {

// The sum the eight weights must come to for a report to be printed or sent.
inline constexpr int32_t kWeightsTotal = 60;

// The sum of `values` in 32-bit signed arithmetic with wrap-around, as the platform adds.
// Thread-safe; never throws.
inline int32_t WeightsSum(std::span<const int32_t> values) {
  uint32_t sum = 0;
  for (const int32_t v : values) sum += static_cast<uint32_t>(v);
  return static_cast<int32_t>(sum);
}

// Whether the eight weights (Peso1..Peso8 in order) sum to exactly 60 (the check CheckWeights
// makes before printing and sending).
inline bool WeightsComplete(std::span<const int32_t, 8> values) {
  return WeightsSum(values) == kWeightsTotal;
}

}  // namespace ostrevia
