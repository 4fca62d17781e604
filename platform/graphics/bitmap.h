// TBitmap: a raster of RGBA pixels, loaded from the Windows bitmap formats (a .bmp file, or a
// packed device-independent bitmap as icons and clipboards hold it) and written as 24-bit
// bitmaps. The metafile writer draws pictures through the device-independent form made here.
//
// Bitmap file layout (all little-endian):
//   file header (14 bytes)  0 "BM" | 2 u32 file size | 6 u32 reserved | 10 u32 offset of the bits
//   info header             BITMAPCOREHEADER (12 bytes) or BITMAPINFOHEADER (40) and its longer
//                           forms (52, 56, 108, 124); see ParseInfoHeader in bitmap.cpp
//   colour masks            3 x u32 after a 40-byte header with BI_BITFIELDS
//   colour table            RGBQUAD (b, g, r, 0) entries, RGBTRIPLE after a core header
//   bits                    rows of 1, 4, 8, 16, 24 or 32 bits a pixel, each padded to 4 bytes,
//                           bottom row first unless the height is negative (top-down)
// RLE-compressed bitmaps are refused with a clear message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/graphics/graphic.h"

namespace platform {

struct TRgbaPixel {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const TRgbaPixel&) const = default;
};

// Largest width or height accepted from a file, and the largest pixel count (64 Mi pixels): a
// header claiming more is treated as damaged rather than allocated.
inline constexpr int32_t kMaxBitmapSide = 65535;
inline constexpr int64_t kMaxBitmapPixels = int64_t{1} << 26;

class TBitmap : public TGraphic {
 public:
  TBitmap() = default;
  // Moving hands the pixels over; the source becomes empty.
  TBitmap(TBitmap&& other) noexcept { *this = std::move(other); }
  TBitmap& operator=(TBitmap&& other) noexcept {
    width_ = other.width_;
    height_ = other.height_;
    pixels_ = std::move(other.pixels_);
    other.width_ = other.height_ = 0;
    other.pixels_.clear();
    return *this;
  }

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  bool Empty() const override { return width_ == 0 || height_ == 0; }
  const TBitmap* Raster() const override { return this; }

  // Resizes to `width` x `height` pixels, all opaque white. Requires: 0 <= width, height and
  // width * height <= kMaxBitmapPixels (else EInvalidGraphic).
  void SetSize(int width, int height);
  // Pixel access; (0,0) is the top-left pixel. Requires: 0 <= x < Width, 0 <= y < Height.
  TRgbaPixel Pixel(int x, int y) const { return pixels_[Index(x, y)]; }
  void SetPixel(int x, int y, TRgbaPixel p) { pixels_[Index(x, y)] = p; }

  // Replaces the picture by a bitmap file's content ("BM" header first).
  // Throws: EInvalidGraphic "Bitmap image is not valid" (with a reason for RLE compression) for
  // anything else or damaged data; the bitmap is unchanged then.
  void LoadFromBytes(std::string_view bytes);
  // Replaces the picture by a packed device-independent bitmap (info header, masks, colour table,
  // bits; no file header). With `iconImage`, the header's height counts the colour image and the
  // 1-bit transparency mask that follows it (the icon form): the mask makes pixels transparent.
  // Throws as LoadFromBytes.
  void LoadFromDib(std::string_view bytes, bool iconImage = false);

  // The picture as a packed 24-bit device-independent bitmap: a 40-byte BITMAPINFOHEADER then
  // the rows bottom-up, 3 bytes a pixel (blue, green, red), each row padded to 4 bytes.
  // Transparent parts are blended onto white. Requires: not Empty().
  std::string Dib24() const;
  // The picture as a 24-bit bitmap file: the 14-byte file header, then Dib24().
  std::string SaveToBytes() const;

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<TRgbaPixel> pixels_;  // top row first
};

}  // namespace platform
