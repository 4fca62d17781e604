// TJPEGImage: a JPEG picture, decoded through libjpeg (the IJG API) into a bitmap. The encoded
// bytes are kept as they were given.
#pragma once

#include <string>
#include <string_view>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphic.h"

namespace platform {

class TJPEGImage : public TGraphic {
 public:
  TJPEGImage() = default;

  int Width() const override { return bitmap_.Width(); }
  int Height() const override { return bitmap_.Height(); }
  bool Empty() const override { return bitmap_.Empty(); }
  const TBitmap* Raster() const override { return &bitmap_; }

  // Decodes `bytes` (a JPEG/JFIF stream: baseline, progressive, grey, colour or CMYK).
  // Throws: EInvalidGraphic "JPEG error #" + libjpeg's message code for data libjpeg refuses and
  // for data that ends before the picture does; the image is unchanged then. libjpeg's errors
  // never end the process: its error manager jumps back here.
  void LoadFromBytes(std::string_view bytes);
  // The encoded bytes last loaded.
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  TBitmap bitmap_;
};

}  // namespace platform
