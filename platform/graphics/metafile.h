// TMetafile: an enhanced (EMF) or Windows (WMF) metafile. A loaded metafile keeps its bytes as
// they are and takes its size from its header; drawing arbitrary records is not done here. A
// metafile made from a raster draws it with one stretch-DIB record, and such a metafile converts
// to a Windows metafile record by record.
//
// Sizes: a metafile's size is kept in hundredths of a millimetre (MMWidth, MMHeight); Width and
// Height are that size in screen pixels (ScreenPixelsPerInch, screen.h).
//
// The record layouts are documented in metafile.cpp where they are read and written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphic.h"

namespace platform {

// Offset of the frame rectangle (4 x i32 left, top, right, bottom in 0.01 mm, inclusive) in an
// enhanced metafile's header; its device bounds (4 x i32 pixels, inclusive) are at 8.
inline constexpr std::size_t kEmfBoundsOffset = 8;
inline constexpr std::size_t kEmfFrameOffset = 24;
// The reference device that metafiles made here describe: 1920 x 1440 pixels on 508 x 381 mm,
// which is 96 pixels per inch.
inline constexpr int32_t kEmfDeviceWidth = 1920;
inline constexpr int32_t kEmfDeviceHeight = 1440;
inline constexpr int32_t kEmfDeviceWidthMm = 508;
inline constexpr int32_t kEmfDeviceHeightMm = 381;

class TMetafile : public TGraphic {
 public:
  TMetafile() = default;

  // Size in screen pixels: the millimetre size at the screen's pixels per inch, rounded.
  int Width() const override;
  int Height() const override;
  bool Empty() const override { return bytes_.empty(); }
  const TBitmap* Raster() const override { return nullptr; }

  // Whether this is an enhanced metafile (else a Windows metafile).
  bool Enhanced() const { return enhanced_; }
  // Size in hundredths of a millimetre. Default: 0 (empty). Setting it changes the size the
  // metafile reports (and Width/Height), not its bytes: the header's frame must stay the one its
  // records were drawn for, or readers place the drawing in part of the new frame only. Values
  // below 1 are taken as 1.
  int MMWidth() const { return mmWidth_; }
  int MMHeight() const { return mmHeight_; }
  void SetMMWidth(int hundredthsMm) { mmWidth_ = hundredthsMm < 1 ? 1 : hundredthsMm; }
  void SetMMHeight(int hundredthsMm) { mmHeight_ = hundredthsMm < 1 ? 1 : hundredthsMm; }

  // Loads an enhanced metafile (EMR_HEADER first) or a Windows metafile with its placeable
  // header (key 9AC6CDD7 first). The size comes from the header: the enhanced frame, or the
  // placeable box in units per inch.
  // Throws: EInvalidGraphic "Metafile is not valid" for anything else, for a damaged header or
  // record chain, and for a Windows metafile without placeable header (whose size is unknown);
  // the metafile is unchanged then.
  void LoadFromBytes(std::string_view bytes);

  // Makes an enhanced metafile of `width` x `height` device pixels that draws `raster` stretched
  // over it at (0,0) as a 24-bit bottom-up DIB: EMR_HEADER, EMR_STRETCHDIBITS, EMR_EOF. Its size
  // in millimetres is the pixel size at the screen's pixels per inch.
  // Requires: raster not empty, 1 <= width, height <= 32767 (else EInvalidGraphic).
  void CreateFromRaster(const TBitmap& raster, int width, int height);

  // The metafile's bytes: the enhanced metafile as loaded or made, or a Windows metafile without
  // its placeable header (the form RTF and clipboards carry).
  std::string SaveToBytes() const;

  // An enhanced metafile converted to a Windows metafile (no placeable header): META_HEADER,
  // META_SETMAPMODE anisotropic, META_SETWINDOWORG (0,0), META_SETWINDOWEXT the device bounds,
  // one META_STRETCHDIB for each EMR_STRETCHDIBITS, META_EOF. Other enhanced records have no
  // counterpart here and are left out. A Windows metafile returns SaveToBytes().
  // Throws: EInvalidGraphic "Metafile is not valid" when a coordinate does not fit the 16 bits
  // of a Windows metafile.
  std::string ToWindowsMetafile() const;

 private:
  bool enhanced_ = true;
  int mmWidth_ = 0;
  int mmHeight_ = 0;
  std::string bytes_;  // the whole EMF, or the WMF after its placeable header
};

}  // namespace platform
