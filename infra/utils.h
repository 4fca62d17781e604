// Small functions used across the storage side: ordered comparisons, minimum and maximum, the
// ELF hash, the file-name character check, narrow/wide string conversion and the thread id.
// All are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

// -1 when a < b, 0 when equal, 1 when a > b.
template <typename T>
constexpr int nxCompareValues(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
constexpr int nxCmpU8(uint8_t a, uint8_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpI8(int8_t a, int8_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpU16(uint16_t a, uint16_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpI16(int16_t a, int16_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpU32(uint32_t a, uint32_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpI32(int32_t a, int32_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpU64(uint64_t a, uint64_t b) { return nxCompareValues(a, b); }
constexpr int nxCmpI64(int64_t a, int64_t b) { return nxCompareValues(a, b); }
// Pointers compared as unsigned addresses.
inline int nxCmpPtr(const void* a, const void* b) {
  return nxCompareValues(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

constexpr int32_t nxMinI32(int32_t a, int32_t b) { return a < b ? a : b; }
constexpr int32_t nxMaxI32(int32_t a, int32_t b) { return a > b ? a : b; }
constexpr int64_t nxMinI64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t nxMaxI64(int64_t a, int64_t b) { return a > b ? a : b; }
constexpr uint32_t nxMinU32(uint32_t a, uint32_t b) { return a < b ? a : b; }
constexpr uint32_t nxMaxU32(uint32_t a, uint32_t b) { return a > b ? a : b; }
constexpr uint64_t nxMinU64(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr uint64_t nxMaxU64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The ELF hash (System V "PJW" variant) of `size` bytes at `data`.
uint32_t nxElfHash(const void* data, size_t size);
inline uint32_t nxElfHash(std::string_view text) { return nxElfHash(text.data(), text.size()); }

// The characters refused in file names. On Linux only '/' and NUL are impossible, but table
// files are copied to and shared with Windows machines, so the Windows set is refused as well:
// control characters 1-31, '<', '>', ':', '"', '/', '\\', '|', '?', '*'.
inline constexpr std::string_view kInvalidFileNameChars = "<>:\"/\\|?*";

// True when `name` contains none of the invalid file-name characters (nor NUL nor a control
// character).
bool nxIsValidFileName(std::string_view name);

// Narrow strings are single-byte text in the system code page (Windows-1252); wide strings are
// UTF-16, as wide string fields hold them. Widening never fails; narrowing writes '?' for a
// character that has no Windows-1252 byte and for an unpaired surrogate, as the platform's
// converter does with its default character.
std::u16string nxNarrowToWide(std::string_view text);
std::string nxWideToNarrow(std::u16string_view text);

// The kernel's id of the calling thread (gettid), cached per thread; never 0.
int32_t nxCurrentThreadId();

}  // namespace tessera
