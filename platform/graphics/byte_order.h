// Little-endian encoding of integers for the picture formats (bitmap, icon, metafiles): the one
// set of helpers every picture structure is read and written through, never casts of structs
// onto buffers. All values are stored least significant byte first.
//
// Readers require `p` to point to at least as many bytes as the value's width; the append forms
// grow a byte string. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace platform::graphics_bytes {

inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline int16_t getI16(const uint8_t* p) { return static_cast<int16_t>(getU16(p)); }
inline int32_t getI32(const uint8_t* p) { return static_cast<int32_t>(getU32(p)); }

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putI32(uint8_t* p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }

inline void appendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void appendI16(std::string& out, int16_t v) { appendU16(out, static_cast<uint16_t>(v)); }
inline void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void appendI32(std::string& out, int32_t v) { appendU32(out, static_cast<uint32_t>(v)); }

}  // namespace platform::graphics_bytes
