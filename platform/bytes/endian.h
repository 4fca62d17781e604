// Little-endian encoding of integers in byte buffers: the one set of helpers every stored
// structure (table files, journals, pictures) is read and written through, never casts of
// structs onto buffers. All values are stored least significant byte first.
//
// Requires: `p` points to at least as many bytes as the value's width; the append forms grow a
// byte string. Thread-safe.
//
// The 32- and 64-bit forms copy the value's bytes in one go (one load or store on the machines
// we build for; g++ does not fold a loop over the bytes into one at -O2), swapped on a
// big-endian machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

inline void putU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline uint8_t getU8(const uint8_t* p) { return p[0]; }

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

inline void putU32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint32_t getU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void putU64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Signed values in two's complement.
inline void putI8(uint8_t* p, int8_t v) { putU8(p, static_cast<uint8_t>(v)); }
inline int8_t getI8(const uint8_t* p) { return static_cast<int8_t>(getU8(p)); }
inline void putI16(uint8_t* p, int16_t v) { putU16(p, static_cast<uint16_t>(v)); }
inline int16_t getI16(const uint8_t* p) { return static_cast<int16_t>(getU16(p)); }
inline void putI32(uint8_t* p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }
inline int32_t getI32(const uint8_t* p) { return static_cast<int32_t>(getU32(p)); }
inline void putI64(uint8_t* p, int64_t v) { putU64(p, static_cast<uint64_t>(v)); }
inline int64_t getI64(const uint8_t* p) { return static_cast<int64_t>(getU64(p)); }

// IEEE 754 double in its 64-bit pattern.
inline void putF64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  putU64(p, bits);
}
inline double getF64(const uint8_t* p) {
  const uint64_t bits = getU64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Appending to a byte string.
inline void appendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void appendI16(std::string& out, int16_t v) { appendU16(out, static_cast<uint16_t>(v)); }
inline void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void appendI32(std::string& out, int32_t v) { appendU32(out, static_cast<uint32_t>(v)); }

}  // namespace platform
