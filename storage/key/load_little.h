// Little-endian integers read with one load each, for the fields read on every step of a key
// comparison or an index search. The results are those of getU32 / getU64 (infra/endian.h),
// whose byte-by-byte loops g++ does not fold into one load at -O2: a leaf search reads a
// dozen such values, an index operation a few dozen.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tessera {

// The T (a fixed-width integer of 2, 4 or 8 bytes) stored little-endian at `p`.
template <typename T>
inline T nxLoadLittle(const uint8_t* p) {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  using U = std::make_unsigned_t<T>;
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 8) {
      v = __builtin_bswap64(v);
    } else if constexpr (sizeof v == 4) {
      v = __builtin_bswap32(v);
    } else {
      v = __builtin_bswap16(v);
    }
  }
  return static_cast<T>(v);
}

}  // namespace tessera
