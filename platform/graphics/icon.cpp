/*
 * Checks an icon file's header and directory, picks one bitmap image and decodes it. A single pass
 * bounds-checks the directory entries and remembers the best non-PNG image as a view into the
 * caller's bytes. bitmap_ is assigned last, so a rejected file leaves the icon unchanged.
 */
#include "platform/graphics/icon.h"

#include <string>

#include "platform/bytes/endian.h"
#include "platform/graphics/graphic_error.h"

namespace platform {

namespace {


constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr uint16_t kTypeIcon = 1;

[[noreturn]] void Invalid(const char* reason = nullptr) {
  ThrowInvalidGraphic(kInvalidIconText, reason);
}

bool IsPng(std::string_view image) { return image.substr(0, 4) == "\x89PNG"; }

}  // namespace

void TIcon::LoadFromBytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < kHeaderSize || getU16(p) != 0 || getU16(p + 2) != kTypeIcon) Invalid();
  const std::size_t count = getU16(p + 4);
  if (count == 0 || bytes.size() < kHeaderSize + count * kEntrySize) Invalid();

  // The best DIB image: largest area, then most bits a pixel. The directory's sizes are hints;
  // the image's own header decides what is decoded.
  std::string_view best;
  int64_t bestArea = -1;
  int bestBits = -1;
  bool sawPng = false;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + kHeaderSize + i * kEntrySize;
    const int width = e[0] == 0 ? 256 : e[0];
    const int height = e[1] == 0 ? 256 : e[1];
    const int bits = getU16(e + 6);
    const uint32_t size = getU32(e + 8);
    const uint32_t offset = getU32(e + 12);
    // Testing offset first keeps the unsigned subtraction from wrapping; adding offset and size
    // instead could overflow 32 bits.
    if (offset > bytes.size() || size > bytes.size() - offset) Invalid();
    const std::string_view image = bytes.substr(offset, size);
    if (IsPng(image)) {
      sawPng = true;
      continue;
    }
    const int64_t area = int64_t{width} * height;
    // On a full tie the earlier entry stays: after 32x32 at 8 bits, 32x32 at 32 bits wins, but a
    // second one does not.
    if (area > bestArea || (area == bestArea && bits > bestBits)) {
      best = image;
      bestArea = area;
      bestBits = bits;
    }
  }
  // Any non-PNG entry has an area of at least 1, so -1 means none was found.
  if (bestArea < 0) {
    if (sawPng) Invalid("PNG-compressed icon images are not supported");
    Invalid();
  }
  TBitmap decoded;
  try {
    decoded.LoadFromDib(best, true);
  } catch (const EInvalidGraphic&) {
    // Replaces the bitmap decoder's message with the icon's own text.
    Invalid();
  }
  bitmap_ = std::move(decoded);
}

}  // namespace platform
