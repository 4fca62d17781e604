// The small character and text helpers of the report generator: ASCII letter and digit tests
// (RTF control words and tag names are ASCII), lower-casing of an ASCII letter, hexadecimal
// digits, and trimming. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace rg {

inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline uint8_t Byte(char c) { return static_cast<uint8_t>(c); }

// The value of a hexadecimal digit, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns `text` without leading and trailing spaces.
inline std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Returns `text` without leading and trailing bytes up to 32 (spaces and control characters).
inline std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && Byte(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && Byte(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

}  // namespace rg
