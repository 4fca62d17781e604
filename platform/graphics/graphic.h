// The base of the platform's picture classes (TGraphic): something with a size in screen pixels
// that is either a raster (bitmap, JPEG image, icon) or a metafile.
#pragma once

namespace platform {

class TBitmap;

// A picture kind. Not thread-safe; copying is disabled (pictures are owned by one TPicture).
class TGraphic {
 public:
  TGraphic() = default;
  TGraphic(const TGraphic&) = delete;
  TGraphic& operator=(const TGraphic&) = delete;
  virtual ~TGraphic() = default;

  // Size in screen pixels (0 when empty).
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Whether the graphic holds no picture (no pixels, no metafile).
  virtual bool Empty() const = 0;
  // The picture's pixels for raster kinds; nullptr for metafiles. The bitmap is owned by the
  // graphic and lives as long as it does, unchanged until the graphic is loaded again.
  virtual const TBitmap* Raster() const = 0;
};

}  // namespace platform
