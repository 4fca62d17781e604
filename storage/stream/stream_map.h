// The stream map: the directory of a table file's named streams, itself kept
// as the stream with tag "SMAP" whose first block is in header area 1.
//
// Stored form (little-endian):
//
//   Offset  Size     Field
//   0       4        Entry count
//   4       ...      Per entry, in sorted name order:
//                      1 byte   name length n (1..255)
//                      n bytes  name (single-byte code page)
//                      4 bytes  first block of the stream
//
// Names are compared without regard to ASCII case and kept sorted; a name
// occurs at most once. "DICT" is never in the map.
//
// TnxStreamMap is a plain value type; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// Three-way comparison of two stream names without regard to ASCII case.
int CompareStreamNames(std::string_view a, std::string_view b);

class TnxStreamMap {
 public:
  struct Entry {
    std::string name;
    uint32_t firstBlock = 0;
  };

  // Returns the first block of `name`, or nothing when it is not in the map.
  std::optional<uint32_t> Find(std::string_view name) const;
  // Adds `name` or changes its first block. Requires: 1 <= name.size() <= 255.
  void Set(std::string_view name, uint32_t firstBlock);
  // Removes `name`; returns false when it was not in the map.
  bool Remove(std::string_view name);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  // The stored form.
  std::vector<uint8_t> Encode() const;
  // Parses the stored form; returns nothing when it is malformed (truncated,
  // trailing bytes, an empty name, names out of order or repeated).
  static std::optional<TnxStreamMap> Decode(std::span<const uint8_t> bytes);

 private:
  std::vector<Entry>::iterator LowerBound(std::string_view name);
  std::vector<Entry> entries_;  // sorted by CompareStreamNames
};

}  // namespace tessera
