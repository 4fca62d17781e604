// Small picture fixtures made in memory: JPEG streams through libjpeg's compressor, bitmap
// files of every depth, and a few pixel patterns. Shared by the platform and report tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/graphics/bitmap.h"

extern "C" {
#include <jpeglib.h>
}

namespace graphics_fixtures {

using PixelFn = std::function<platform::TRgbaPixel(int x, int y)>;

// Four solid quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
inline platform::TRgbaPixel Quadrants(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!right && !bottom) return {255, 0, 0, 255};
  if (right && !bottom) return {0, 255, 0, 255};
  if (!right && bottom) return {0, 0, 255, 255};
  return {255, 255, 255, 255};
}

// A JPEG (JFIF) stream of `w` x `h` pixels from `pixel`, grey when `grey`.
inline std::string EncodeJpeg(int w, int h, const PixelFn& pixel, bool grey = false,
                              int quality = 95) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < w; ++x) {
      const platform::TRgbaPixel p = pixel(x, y);
      if (grey) {
        row[x] = p.r;
      } else {
        row[3 * x] = p.r;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = p.b;
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

inline void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t Get32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline uint16_t Get16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

// How a test bitmap is written.
struct BmpSpec {
  int bits = 24;            // 1, 4, 8, 16, 24, 32
  bool topDown = false;     // negative height
  bool coreHeader = false;  // 12-byte header, 3-byte palette entries
  uint32_t compression = 0;
};

// The palette used for 1-, 4- and 8-bit test bitmaps; pixel colours must be among its entries.
inline const std::vector<platform::TRgbaPixel>& TestPalette() {
  static const std::vector<platform::TRgbaPixel> p = {{0, 0, 0, 255},   {255, 255, 255, 255},
                                                      {255, 0, 0, 255}, {0, 255, 0, 255},
                                                      {0, 0, 255, 255}, {255, 255, 0, 255}};
  return p;
}

inline int PaletteIndex(platform::TRgbaPixel p, int paletteSize) {
  for (int i = 0; i < paletteSize; ++i)
    if (TestPalette()[i] == p) return i;
  throw std::logic_error("colour not in the test palette");
}

// A packed DIB (info header, palette, bits) of `w` x `h` from `pixel`; `heightFactor` 2 gives
// the icon form (the mask rows are not added here).
inline std::string EncodeDib(int w, int h, const PixelFn& pixel, const BmpSpec& shape,
                             int heightFactor = 1) {
  std::string s;
  const int paletteSize = shape.bits == 1 ? 2 : shape.bits <= 8 ? 6 : 0;
  const int rows = h * heightFactor;
  if (shape.coreHeader) {
    Put32(s, 12);
    Put16(s, static_cast<uint32_t>(w));
    Put16(s, static_cast<uint32_t>(rows));
    Put16(s, 1);
    Put16(s, static_cast<uint32_t>(shape.bits));
  } else {
    Put32(s, 40);
    Put32(s, static_cast<uint32_t>(w));
    Put32(s, static_cast<uint32_t>(shape.topDown ? -rows : rows));
    Put16(s, 1);
    Put16(s, static_cast<uint32_t>(shape.bits));
    Put32(s, shape.compression);
    Put32(s, 0);
    Put32(s, 2835);
    Put32(s, 2835);
    Put32(s, static_cast<uint32_t>(paletteSize));
    Put32(s, 0);
  }
  for (int i = 0; i < paletteSize; ++i) {
    const platform::TRgbaPixel p = TestPalette()[i];
    s.push_back(static_cast<char>(p.b));
    s.push_back(static_cast<char>(p.g));
    s.push_back(static_cast<char>(p.r));
    if (!shape.coreHeader) s.push_back('\0');
  }
  if (shape.coreHeader && shape.bits <= 8) {
    // A core header has no colour count: the palette has all 2^bits entries.
    for (int i = paletteSize; i < (1 << shape.bits); ++i) s.append(3, '\0');
  }
  const std::size_t stride = ((static_cast<std::size_t>(w) * shape.bits + 31) / 32) * 4;
  for (int r = 0; r < h; ++r) {
    const int y = shape.topDown ? r : h - 1 - r;
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      const platform::TRgbaPixel p = pixel(x, y);
      switch (shape.bits) {
        case 1:
        case 4:
        case 8: {
          const int index = PaletteIndex(p, paletteSize);
          const std::size_t bit = static_cast<std::size_t>(x) * shape.bits;
          row[bit / 8] = static_cast<char>(static_cast<unsigned char>(row[bit / 8]) |
                                           (index << (8 - shape.bits - bit % 8)));
          break;
        }
        case 16: {  // 5-5-5
          const uint32_t v = ((p.r >> 3) << 10) | ((p.g >> 3) << 5) | (p.b >> 3);
          row[2 * x] = static_cast<char>(v & 0xFF);
          row[2 * x + 1] = static_cast<char>(v >> 8);
          break;
        }
        case 24:
          row[3 * x] = static_cast<char>(p.b);
          row[3 * x + 1] = static_cast<char>(p.g);
          row[3 * x + 2] = static_cast<char>(p.r);
          break;
        case 32:
          row[4 * x] = static_cast<char>(p.b);
          row[4 * x + 1] = static_cast<char>(p.g);
          row[4 * x + 2] = static_cast<char>(p.r);
          row[4 * x + 3] = static_cast<char>(p.a);
          break;
      }
    }
    s += row;
  }
  return s;
}

// A bitmap file: the 14-byte file header, then EncodeDib.
inline std::string EncodeBmp(int w, int h, const PixelFn& pixel, const BmpSpec& shape = {}) {
  const std::string dib = EncodeDib(w, h, pixel, shape);
  const uint32_t headerAndPalette =
      static_cast<uint32_t>(dib.size() - ((static_cast<std::size_t>(w) * shape.bits + 31) / 32) *
                                             4 * static_cast<std::size_t>(h));
  std::string s = "BM";
  Put32(s, static_cast<uint32_t>(14 + dib.size()));
  Put32(s, 0);
  Put32(s, 14 + headerAndPalette);
  return s + dib;
}

// A bitmap object of `w` x `h` from `pixel`.
inline platform::TBitmap MakeBitmap(int w, int h, const PixelFn& pixel) {
  platform::TBitmap b;
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixel(x, y, pixel(x, y));
  return b;
}

}  // namespace graphics_fixtures
