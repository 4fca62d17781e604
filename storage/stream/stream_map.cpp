/*
 * Keeps the directory of named streams as a vector sorted without regard to ASCII case, and
 * converts it to and from its stored bytes. Lookup, insertion and removal share one binary search,
 * so they depend on that order being intact. Encode writes the entries as they stand, and Decode
 * accepts bytes only if they rebuild a strictly ascending list.
 */
#include "storage/stream/stream_map.h"

#include <algorithm>

#include "infra/endian.h"

namespace tessera {

namespace {
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// Compares folded bytes as unsigned, so codes above 127 sort after ASCII. On a common prefix the
// shorter name comes first: "dict" against "DICTA" gives -1, against "DICT" 0.
int CompareStreamNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(FoldAscii(a[i]));
    const auto cb = static_cast<unsigned char>(FoldAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<TnxStreamMap::Entry>::iterator TnxStreamMap::LowerBound(std::string_view name) {
  return std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](const Entry& e, std::string_view n) { return CompareStreamNames(e.name, n) < 0; });
}

std::optional<uint32_t> TnxStreamMap::Find(std::string_view name) const {
  // The cast only reaches the non-const search; nothing is modified here.
  auto it = const_cast<TnxStreamMap*>(this)->LowerBound(name);
  if (it == entries_.end() || CompareStreamNames(it->name, name) != 0) return std::nullopt;
  return it->firstBlock;
}

void TnxStreamMap::Set(std::string_view name, uint32_t firstBlock) {
  auto it = LowerBound(name);
  if (it != entries_.end() && CompareStreamNames(it->name, name) == 0) {
    it->firstBlock = firstBlock;
    return;
  }
  // The search result is the first entry not less than the name, so inserting there keeps the
  // order.
  entries_.insert(it, Entry{std::string(name), firstBlock});
}

bool TnxStreamMap::Remove(std::string_view name) {
  auto it = LowerBound(name);
  if (it == entries_.end() || CompareStreamNames(it->name, name) != 0) return false;
  entries_.erase(it);
  return true;
}

std::vector<uint8_t> TnxStreamMap::Encode() const {
  size_t size = 4;
  for (const Entry& e : entries_) size += 1 + e.name.size() + 4;
  std::vector<uint8_t> out(size);
  uint8_t* p = out.data();
  putU32(p, static_cast<uint32_t>(entries_.size()));
  p += 4;
  for (const Entry& e : entries_) {
    *p++ = static_cast<uint8_t>(e.name.size());
    std::copy(e.name.begin(), e.name.end(), p);
    p += e.name.size();
    putU32(p, e.firstBlock);
    p += 4;
  }
  return out;
}

std::optional<TnxStreamMap> TnxStreamMap::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t count = getU32(bytes.data());
  size_t pos = 4;
  TnxStreamMap map;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 1 > bytes.size()) return std::nullopt;
    const size_t len = bytes[pos++];
    // Needs the name and its 4-byte block number: with length 3, at least 7 bytes must remain.
    if (len == 0 || pos + len + 4 > bytes.size()) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(bytes.data() + pos), len);
    pos += len;
    const uint32_t first = getU32(bytes.data() + pos);
    pos += 4;
    // Equality is refused too, which rules out names differing only in case.
    if (!map.entries_.empty() && CompareStreamNames(map.entries_.back().name, name) >= 0) {
      return std::nullopt;
    }
    map.entries_.push_back(Entry{std::move(name), first});
  }
  if (pos != bytes.size()) return std::nullopt;
  return map;
}

}  // namespace tessera
