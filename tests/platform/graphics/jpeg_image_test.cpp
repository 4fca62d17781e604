/*
 * Encodes generated pictures to JPEG, loads them through TJPEGImage and compares the result with
 * the function that produced the pixels. Size and stored bytes must match exactly, while pixels
 * are compared with a tolerance because the compression loses detail. A second test feeds broken
 * byte strings to an image that already holds a good picture, expecting EInvalidGraphic and an
 * unchanged width.
 */
#include "platform/graphics/jpeg_image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/graphics/graphic_error.h"
#include "platform/graphics/graphics_fixtures.h"

namespace platform {
namespace {

using namespace graphics_fixtures;

// The tolerance covers only the colour channels; alpha must be equal, so a decoder that left it
// unset would fail.
bool Near(TRgbaPixel a, TRgbaPixel b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && a.a == b.a;
}

TEST(JpegImage, DecodesColourAndGreyPictures) {
  struct Case {
    const char* name;
    int w, h;
    bool grey;
  } cases[] = {{"colour", 32, 16, false}, {"oddSize", 17, 9, false}, {"grey", 16, 16, true}};
  for (const Case& c : cases) {
    const auto pixel = [&](int x, int y) {
      TRgbaPixel p = Quadrants(x, y, c.w, c.h);
      // A grey JPEG has one component, which decodes to equal channels, so the expected pixel is
      // flattened to its red value.
      if (c.grey) p.g = p.b = p.r;
      return p;
    };
    const std::string bytes = EncodeJpeg(c.w, c.h, pixel, c.grey);
    TJPEGImage image;
    image.LoadFromBytes(bytes);
    ASSERT_EQ(image.Width(), c.w) << c.name;
    ASSERT_EQ(image.Height(), c.h) << c.name;
    EXPECT_EQ(image.Bytes(), bytes) << c.name;
    // Sample the middle of each quadrant, away from the compression's edge effects.
    const int qx[2] = {c.w / 4, 3 * c.w / 4}, qy[2] = {c.h / 4, 3 * c.h / 4};
    // For the 17x9 case this samples x at 4 and 12, and y at 2 and 6.
    for (int y : qy)
      for (int x : qx)
        EXPECT_TRUE(Near(image.Raster()->Pixel(x, y), pixel(x, y)))
            << c.name << " at " << x << "," << y;
  }
}

TEST(JpegImage, DamagedDataIsAnErrorNotAnExit) {
  const std::string good = EncodeJpeg(32, 32, [](int x, int y) { return Quadrants(x, y, 32, 32); });
  // The frame header's sample precision (the byte after FF C0 and its length) set to 7.
  std::string badPrecision = good;
  badPrecision[badPrecision.find("\xFF\xC0") + 4] = '\x07';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"notJpeg", "GIF89a" + std::string(40, '\0')},
      {"onlySoi", good.substr(0, 2)},
      {"cutInHeader", good.substr(0, 40)},
      {"cutInData", good.substr(0, good.size() / 2)},
      {"badPrecision", badPrecision},
  };
  for (const Case& c : cases) {
    TJPEGImage image;
    // The good load comes first so that there is a state a refused load could spoil.
    image.LoadFromBytes(good);
    try {
      image.LoadFromBytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EInvalidGraphic& e) {
      // rfind with start position 0 is a prefix test, so the number and text after the prefix are
      // free to vary.
      EXPECT_EQ(std::string(e.what()).rfind("JPEG error #", 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(image.Width(), 32) << c.name << ": a refused load changed the image";
  }
}

}  // namespace
}  // namespace platform
