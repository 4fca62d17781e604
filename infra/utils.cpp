/*
 * Hashes bytes, checks file names, converts between Windows-1252 and UTF-16 text and looks up the
 * kernel thread id, in functions that do not depend on one another.
 */
#include "infra/utils.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "platform/text/cp1252.h"

namespace tessera {

uint32_t nxElfHash(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t hash = 0;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash << 4) + bytes[i];
    const uint32_t high = hash & 0xF0000000u;
    // Folds the top four bits into bits 4 to 7 before they are cleared, so the next shift loses
    // nothing: 0x70000000 is xored in as 0x70.
    if (high != 0) hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

bool nxIsValidFileName(std::string_view name) {
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and refused.
    if (static_cast<unsigned char>(c) < 32) return false;
    if (kInvalidFileNameChars.find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::u16string nxNarrowToWide(std::string_view text) { return platform::Cp1252ToUtf16(text); }

std::string nxWideToNarrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t codePoint = text[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; skipping the second unit makes the
      // pair one '?', not two.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    const std::optional<uint8_t> byte = platform::CodePointToCp1252(codePoint);
    out.push_back(byte ? static_cast<char>(*byte) : '?');
  }
  return out;
}

int32_t nxCurrentThreadId() {
  thread_local const int32_t id = static_cast<int32_t>(syscall(SYS_gettid));
  return id;
}

}  // namespace tessera
