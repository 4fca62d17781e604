#include "platform/graphics/bitmap.h"

#include <bit>

#include "platform/bytes/endian.h"
#include "platform/graphics/graphic_error.h"

namespace platform {

namespace {


// Bitmap file header (14 bytes):
//   0  2  "BM"
//   2  4  file size in bytes (not trusted)
//   6  4  reserved, 0
//   10 4  offset of the pixel bits from the start of the file
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kFileOffBits = 10;

// Info header, BITMAPCOREHEADER form (12 bytes):
//   0 4 header size (12) | 4 u16 width | 6 u16 height | 8 u16 planes | 10 u16 bits a pixel
// BITMAPINFOHEADER form (40 bytes) and its longer forms:
//   0  4  header size (40; 52, 56 add colour masks; 108, 124 add colour space data)
//   4  4  width, signed, > 0
//   8  4  height, signed: > 0 bottom-up rows, < 0 top-down rows
//   12 2  planes, 1
//   14 2  bits a pixel: 1, 4, 8, 16, 24, 32
//   16 4  compression: 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 4 JPEG, 5 PNG, 6 alpha bit fields
//   20 4  size of the bits (may be 0 without compression)
//   24 4  horizontal pixels per metre
//   28 4  vertical pixels per metre
//   32 4  colours used (0: all 2^bits for 1, 4, 8 bits)
//   36 4  important colours
//   40 4  red mask, 44 green mask, 48 blue mask (header size >= 52 or bit fields after 40)
//   52 4  alpha mask (header size >= 56, or alpha bit fields after 40)
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitFields = 3;
constexpr uint32_t kBiAlphaBitFields = 6;
constexpr int32_t kPixelsPerMetre96Dpi = 3780;

[[noreturn]] void Invalid(const char* reason = nullptr) {
  ThrowInvalidGraphic(kInvalidBitmapText, reason);
}

// One colour channel described by a bit mask of a 16- or 32-bit pixel.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    const int width = std::popcount(m);
    max = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  }
  uint8_t Get(uint32_t px, uint8_t absent) const {
    if (mask == 0) return absent;
    const uint64_t v = (px & mask) >> shift;
    return static_cast<uint8_t>((v * 255u + max / 2) / max);
  }
};

struct DibLayout {
  int32_t width = 0;
  int32_t height = 0;  // rows of the colour image, > 0
  bool topDown = false;
  uint16_t bits = 0;
  uint32_t compression = kBiRgb;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool hasAlphaMask = false;
  std::vector<TRgbaPixel> palette;
  std::size_t bitsOffset = 0;  // where the bits start in the DIB, after masks and palette
};

DibLayout ParseInfoHeader(const uint8_t* p, std::size_t size, bool iconImage) {
  DibLayout d;
  if (size < 4) Invalid();
  const uint32_t headerSize = getU32(p);
  std::size_t pos = headerSize;
  std::size_t paletteEntrySize = 4;
  uint32_t colorsUsed = 0;
  if (headerSize == kCoreHeaderSize) {
    if (size < kCoreHeaderSize) Invalid();
    d.width = getU16(p + 4);
    d.height = getU16(p + 6);
    if (getU16(p + 8) != 1) Invalid();
    d.bits = getU16(p + 10);
    paletteEntrySize = 3;
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
             headerSize == 124) {
    if (size < headerSize) Invalid();
    d.width = getI32(p + 4);
    d.height = getI32(p + 8);
    if (getU16(p + 12) != 1) Invalid();
    d.bits = getU16(p + 14);
    d.compression = getU32(p + 16);
    colorsUsed = getU32(p + 32);
    if (d.compression == kBiRle8 || d.compression == kBiRle4)
      Invalid("RLE-compressed bitmaps are not supported");
    if (d.compression != kBiRgb && d.compression != kBiBitFields &&
        d.compression != kBiAlphaBitFields)
      Invalid("compressed (JPEG or PNG) bitmaps are not supported");
    if (d.compression != kBiRgb) {
      const std::size_t maskCount = d.compression == kBiAlphaBitFields ? 4 : 3;
      const uint8_t* m = p + 40;
      if (headerSize == kInfoHeaderSize) {
        if (size < headerSize + 4 * maskCount) Invalid();
        pos += 4 * maskCount;
      } else if (headerSize < 56 && maskCount == 4) {
        Invalid();
      }
      for (std::size_t i = 0; i < maskCount; ++i) d.masks[i] = getU32(m + 4 * i);
      if (headerSize >= 56 && maskCount == 3) d.masks[3] = getU32(m + 12);
      d.hasAlphaMask = d.masks[3] != 0;
    }
  } else {
    Invalid();
  }

  if (d.height < 0) {
    d.topDown = true;
    d.height = -d.height;
  }
  if (iconImage) d.height /= 2;
  if (d.width <= 0 || d.height <= 0 || d.width > kMaxBitmapSide || d.height > kMaxBitmapSide ||
      int64_t{d.width} * d.height > kMaxBitmapPixels)
    Invalid();

  switch (d.bits) {
    case 1:
    case 4:
    case 8:
      if (d.compression != kBiRgb) Invalid();
      break;
    case 16:
      if (d.compression == kBiRgb) {
        d.masks[0] = 0x7C00;
        d.masks[1] = 0x03E0;
        d.masks[2] = 0x001F;
      }
      break;
    case 24:
      if (d.compression != kBiRgb) Invalid();
      break;
    case 32:
      if (d.compression == kBiRgb) {
        d.masks[0] = 0x00FF0000;
        d.masks[1] = 0x0000FF00;
        d.masks[2] = 0x000000FF;
        // Icons keep their alpha in the fourth byte; plain bitmaps of this form ignore it.
        if (iconImage) {
          d.masks[3] = 0xFF000000;
          d.hasAlphaMask = true;
        }
      }
      break;
    default:
      Invalid();
  }

  if (d.bits <= 8) {
    const uint32_t full = 1u << d.bits;
    const uint32_t count = colorsUsed == 0 || colorsUsed > full ? full : colorsUsed;
    if (pos + std::size_t{count} * paletteEntrySize > size) Invalid();
    d.palette.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = p + pos + i * paletteEntrySize;
      d.palette[i] = TRgbaPixel{e[2], e[1], e[0], 255};
    }
    pos += std::size_t{count} * paletteEntrySize;
  } else if (colorsUsed != 0 && colorsUsed <= 256 && headerSize != kCoreHeaderSize) {
    // An optional palette for displays may sit before the bits of deeper bitmaps.
    pos += std::size_t{colorsUsed} * 4;
  }
  d.bitsOffset = pos;
  return d;
}

std::size_t RowStride(int32_t width, int bits) {
  return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 31) / 32) * 4;
}

}  // namespace

void TBitmap::SetSize(int width, int height) {
  if (width < 0 || height < 0 || int64_t{width} * height > kMaxBitmapPixels) Invalid();
  width_ = width;
  height_ = height;
  pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                 TRgbaPixel{255, 255, 255, 255});
}

void TBitmap::LoadFromBytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < kFileHeaderSize + 4 || p[0] != 'B' || p[1] != 'M') Invalid();
  const std::string_view dib = bytes.substr(kFileHeaderSize);
  const DibLayout layout =
      ParseInfoHeader(reinterpret_cast<const uint8_t*>(dib.data()), dib.size(), false);
  // The bits offset of the file header, when it points inside the file past the headers and the
  // colour table, wins over the position that follows from them (some writers leave a gap).
  const uint32_t offBits = getU32(p + kFileOffBits);
  if (offBits > kFileHeaderSize + layout.bitsOffset && offBits < bytes.size()) {
    std::string packed(dib.substr(0, layout.bitsOffset));
    packed.append(bytes.substr(offBits));
    LoadFromDib(packed, false);
  } else {
    LoadFromDib(dib, false);
  }
}

void TBitmap::LoadFromDib(std::string_view bytes, bool iconImage) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const DibLayout d = ParseInfoHeader(p, bytes.size(), iconImage);
  const std::size_t stride = RowStride(d.width, d.bits);
  const std::size_t lastRow = (static_cast<std::size_t>(d.width) * d.bits + 7) / 8;
  const std::size_t h = static_cast<std::size_t>(d.height);
  if (d.bitsOffset + (h - 1) * stride + lastRow > bytes.size()) Invalid();

  TBitmap out;
  out.SetSize(d.width, d.height);
  const Channel red(d.masks[0]), green(d.masks[1]), blue(d.masks[2]), alpha(d.masks[3]);
  bool anyAlpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    const uint8_t* src = p + d.bitsOffset + row * stride;
    const int y = static_cast<int>(d.topDown ? row : h - 1 - row);
    for (int x = 0; x < d.width; ++x) {
      TRgbaPixel px;
      switch (d.bits) {
        case 1:
        case 4:
        case 8: {
          const std::size_t bitPos = static_cast<std::size_t>(x) * d.bits;
          const int shift = 8 - d.bits - static_cast<int>(bitPos % 8);
          const uint32_t index = (src[bitPos / 8] >> shift) & ((1u << d.bits) - 1u);
          px = index < d.palette.size() ? d.palette[index] : TRgbaPixel{0, 0, 0, 255};
          break;
        }
        case 16: {
          const uint32_t v = getU16(src + 2 * x);
          px = TRgbaPixel{red.Get(v, 0), green.Get(v, 0), blue.Get(v, 0), alpha.Get(v, 255)};
          break;
        }
        case 24:
          px = TRgbaPixel{src[3 * x + 2], src[3 * x + 1], src[3 * x], 255};
          break;
        case 32: {
          const uint32_t v = getU32(src + 4 * x);
          px = TRgbaPixel{red.Get(v, 0), green.Get(v, 0), blue.Get(v, 0), alpha.Get(v, 255)};
          break;
        }
      }
      if (px.a != 0) anyAlpha = true;
      out.SetPixel(x, y, px);
    }
  }
  // A 32-bit icon image whose alpha bytes are all zero predates alpha: it is opaque, and only its
  // mask makes pixels transparent.
  if (d.hasAlphaMask && !anyAlpha) {
    for (TRgbaPixel& px : out.pixels_) px.a = 255;
  }

  if (iconImage) {
    // The 1-bit transparency mask follows the colour bits, bottom row first: 1 = transparent.
    const std::size_t maskStride = RowStride(d.width, 1);
    const std::size_t maskOffset = d.bitsOffset + h * stride;
    const bool useMask = !(d.hasAlphaMask && anyAlpha);
    if (useMask && maskOffset + h * maskStride <= bytes.size()) {
      for (std::size_t row = 0; row < h; ++row) {
        const uint8_t* m = p + maskOffset + row * maskStride;
        const int y = static_cast<int>(h - 1 - row);
        for (int x = 0; x < d.width; ++x) {
          if ((m[x / 8] >> (7 - x % 8)) & 1u) {
            TRgbaPixel px = out.Pixel(x, y);
            px.a = 0;
            out.SetPixel(x, y, px);
          }
        }
      }
    }
  }
  *this = std::move(out);
}

std::string TBitmap::Dib24() const {
  const std::size_t stride = RowStride(width_, 24);
  std::string out;
  out.reserve(kInfoHeaderSize + stride * static_cast<std::size_t>(height_));
  // BITMAPINFOHEADER (40 bytes; see the table above): positive height = bottom-up rows.
  appendU32(out, kInfoHeaderSize);                          // 0 header size
  appendI32(out, width_);                                   // 4 width
  appendI32(out, height_);                                  // 8 height, bottom-up
  appendU16(out, 1);                                        // 12 planes
  appendU16(out, 24);                                       // 14 bits a pixel
  appendU32(out, kBiRgb);                                   // 16 no compression
  appendU32(out, static_cast<uint32_t>(stride * height_));  // 20 size of the bits
  appendI32(out, kPixelsPerMetre96Dpi);                     // 24 x pixels per metre
  appendI32(out, kPixelsPerMetre96Dpi);                     // 28 y pixels per metre
  appendU32(out, 0);                                        // 32 colours used
  appendU32(out, 0);                                        // 36 important colours
  const auto blend = [](uint8_t c, uint8_t a) {
    return static_cast<char>((c * a + 255 * (255 - a) + 127) / 255);
  };
  for (int y = height_ - 1; y >= 0; --y) {
    const std::size_t rowStart = out.size();
    for (int x = 0; x < width_; ++x) {
      const TRgbaPixel px = Pixel(x, y);
      out.push_back(blend(px.b, px.a));
      out.push_back(blend(px.g, px.a));
      out.push_back(blend(px.r, px.a));
    }
    out.append(stride - (out.size() - rowStart), '\0');
  }
  return out;
}

std::string TBitmap::SaveToBytes() const {
  const std::string dib = Dib24();
  std::string out;
  out.reserve(kFileHeaderSize + dib.size());
  // File header (14 bytes; see the table above).
  out += "BM";                                                               // 0 signature
  appendU32(out, static_cast<uint32_t>(kFileHeaderSize + dib.size()));       // 2 file size
  appendU32(out, 0);                                                         // 6 reserved
  appendU32(out, static_cast<uint32_t>(kFileHeaderSize + kInfoHeaderSize));  // 10 bits offset
  out += dib;
  return out;
}

}  // namespace platform
