// TIcon: a Windows icon (.ico). Of the images in the file, the largest one held as a
// device-independent bitmap (the deepest colours among equal sizes) is decoded with its
// transparency; images held as PNG are not decoded.
//
// Icon file layout (all little-endian):
//   header (6 bytes)     0 u16 reserved, 0 | 2 u16 type, 1 = icon | 4 u16 image count
//   directory entries (16 bytes each, after the header)
//     0 u8 width (0 = 256) | 1 u8 height (0 = 256) | 2 u8 colour count | 3 u8 reserved
//     4 u16 planes | 6 u16 bits a pixel | 8 u32 image size | 12 u32 image offset in the file
//   images               a packed DIB whose header height counts the colour rows and the 1-bit
//                        mask rows after them, or a PNG stream ("\x89PNG" first)
#pragma once

#include <string_view>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphic.h"

namespace platform {

class TIcon : public TGraphic {
 public:
  TIcon() = default;

  int Width() const override { return bitmap_.Width(); }
  int Height() const override { return bitmap_.Height(); }
  bool Empty() const override { return bitmap_.Empty(); }
  const TBitmap* Raster() const override { return &bitmap_; }

  // Decodes an icon file. Throws: EInvalidGraphic "Icon image is not valid" for anything else,
  // for damaged data, and (with a reason) when the file holds only PNG images; the icon is
  // unchanged then.
  void LoadFromBytes(std::string_view bytes);

 private:
  TBitmap bitmap_;
};

}  // namespace platform
