/*
 * Checks bitmap and icon loading by building image bytes in memory, decoding them and comparing
 * pixels with the function that produced them. The bitmap tests cover decoding across depths and
 * header forms, refusal of damaged input, and the layout of the 24-bit DIB that gets written. The
 * icon tests wrap DIBs in a directory built by IconFile, then check which image is chosen and
 * where its transparency comes from. Each case uses a new TBitmap or TIcon, so no decoded state
 * passes from one case to the next.
 */
#include "platform/graphics/bitmap.h"

#include <gtest/gtest.h>

#include "platform/graphics/graphic_error.h"
#include "platform/graphics/graphics_fixtures.h"
#include "platform/graphics/icon.h"

namespace platform {
namespace {

using namespace graphics_fixtures;

// A 5 x 3 pattern (odd width, so every depth pads its rows) using palette colours only.
TRgbaPixel Pattern(int x, int y) {
  const auto& p = TestPalette();
  // Even x picks entry 2 or 4, odd x picks 0 or 1 by row: row 1 gives 2, 1, 4, 1, 2. Every index
  // stays below the six entries EncodeDib writes, and every channel is 0 or 255.
  return p[(x + 2 * y) % 2 == 0 ? 2 + (x % 4) : (y % 2)];
}
// The same pattern restricted to two colours for 1-bit bitmaps.
TRgbaPixel TwoColour(int x, int y) { return TestPalette()[(x + y) % 2]; }

struct DecodeCase {
  const char* name;
  BmpSpec shape;
  TRgbaPixel (*pixel)(int, int);
};

class BitmapDecode : public ::testing::TestWithParam<DecodeCase> {};

// The same pixel function feeds the encoder and the expectation, with y counted from the top in
// both, so a row order mistake shows up as wrong colours.
TEST_P(BitmapDecode, GivesThePixelsWritten) {
  const DecodeCase& c = GetParam();
  const std::string bytes = EncodeBmp(5, 3, c.pixel, c.shape);
  TBitmap b;
  b.LoadFromBytes(bytes);
  // A wrong size ends the case here, before the loops read pixels that may not exist.
  ASSERT_EQ(b.Width(), 5);
  ASSERT_EQ(b.Height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      TRgbaPixel want = c.pixel(x, y);
      if (c.shape.bits == 16) {  // 5 bits a channel: 255 stays 255, 0 stays 0
        want = TRgbaPixel{want.r, want.g, want.b, 255};
      }
      if (c.shape.bits == 32) want.a = 255;  // plain 32-bit bitmaps are opaque
      EXPECT_EQ(b.Pixel(x, y), want) << c.name << " at " << x << "," << y;
    }
  }
}

// Shape values are bits, topDown, coreHeader, compression. The names become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, BitmapDecode,
                         ::testing::Values(DecodeCase{"1bit", {1, false, false, 0}, TwoColour},
                                           DecodeCase{"4bit", {4, false, false, 0}, Pattern},
                                           DecodeCase{"8bit", {8, false, false, 0}, Pattern},
                                           DecodeCase{"8bitTopDown", {8, true, false, 0}, Pattern},
                                           DecodeCase{"8bitCore", {8, false, true, 0}, Pattern},
                                           DecodeCase{"16bit", {16, false, false, 0}, Pattern},
                                           DecodeCase{"24bit", {24, false, false, 0}, Pattern},
                                           DecodeCase{
                                               "24bitTopDown", {24, true, false, 0}, Pattern},
                                           DecodeCase{"24bitCore", {24, false, true, 0}, Pattern},
                                           DecodeCase{"32bit", {32, false, false, 0}, Pattern}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Valid24() { return EncodeBmp(5, 3, Pattern); }

struct DamageCase {
  const char* name;
  std::string bytes;
  std::string message;
};

TEST(BitmapDamage, RefusedWithThePlatformText) {
  const std::string good = Valid24();
  // Overwrites bytes in place on a fresh copy, so the length stays the same and each case differs
  // from the good file in one field.
  auto with = [&](std::size_t offset, std::string patch) {
    std::string s = good;
    s.replace(offset, patch.size(), patch);
    return s;
  };
  std::string le32(4, '\0');
  // Offsets count the 14-byte file header: header size at 14, width at 18, planes at 26, depth at
  // 28. The good file has 14 + 40 + 3 * 16 = 102 bytes. Explicit string lengths keep the embedded
  // zero bytes. The RLE cases change only the compression field; their pixel data is still
  // uncompressed.
  const DamageCase cases[] = {
      {"empty", "", "Bitmap image is not valid"},
      {"notBm", "XY" + good.substr(2), "Bitmap image is not valid"},
      {"truncatedBits", good.substr(0, good.size() - 10), "Bitmap image is not valid"},
      {"headerOnly", good.substr(0, 20), "Bitmap image is not valid"},
      {"zeroWidth", with(18, le32), "Bitmap image is not valid"},
      {"hugeWidth", with(18, std::string("\xFF\xFF\xFF\x7F", 4)), "Bitmap image is not valid"},
      {"badPlanes", with(26, std::string("\x02\x00", 2)), "Bitmap image is not valid"},
      {"badDepth", with(28, std::string("\x07\x00", 2)), "Bitmap image is not valid"},
      {"badHeaderSize", with(14, std::string("\x29\x00\x00\x00", 4)), "Bitmap image is not valid"},
      {"rle8", EncodeBmp(5, 3, Pattern, {8, false, false, 1}),
       "Bitmap image is not valid: RLE-compressed bitmaps are not supported"},
      {"rle4", EncodeBmp(5, 3, Pattern, {4, false, false, 2}),
       "Bitmap image is not valid: RLE-compressed bitmaps are not supported"},
  };
  for (const DamageCase& c : cases) {
    TBitmap b;
    // A known size that differs from the 5 x 3 input, so the width check after the refusal can
    // tell whether the load touched the object.
    b.SetSize(2, 2);
    try {
      b.LoadFromBytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(b.Width(), 2) << c.name << ": a refused load changed the bitmap";
  }
}

TEST(BitmapDib, Writes24BitBottomUpRowsPaddedToFourBytes) {
  TBitmap b = MakeBitmap(5, 2, [](int x, int y) {
    return TRgbaPixel{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(100 + y), 7, 255};
  });
  const std::string dib = b.Dib24();
  const std::size_t stride = 16;  // 5 * 3 = 15 bytes, padded to 16
  ASSERT_EQ(dib.size(), 40 + 2 * stride);
  EXPECT_EQ(Get32(dib, 0), 40u);
  EXPECT_EQ(Get32(dib, 4), 5u);
  EXPECT_EQ(Get32(dib, 8), 2u);  // positive: bottom-up
  EXPECT_EQ(Get16(dib, 12), 1u);
  EXPECT_EQ(Get16(dib, 14), 24u);
  EXPECT_EQ(Get32(dib, 16), 0u);
  EXPECT_EQ(Get32(dib, 20), 2 * stride);
  // First stored row is the bottom one (y = 1): blue, green, red per pixel.
  EXPECT_EQ(static_cast<uint8_t>(dib[40]), 7);
  EXPECT_EQ(static_cast<uint8_t>(dib[41]), 101);
  // Red of the last pixel, x = 4, at byte 54; the row's one padding byte follows at 55.
  EXPECT_EQ(static_cast<uint8_t>(dib[42 + 3 * 4]), 40);
  EXPECT_EQ(dib[40 + 15], '\0');  // padding
  EXPECT_EQ(static_cast<uint8_t>(dib[40 + stride + 1]), 100);

  // The file form reads back as the same picture.
  TBitmap back;
  back.LoadFromBytes(b.SaveToBytes());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(back.Pixel(x, y), b.Pixel(x, y));
}

TEST(BitmapDib, BlendsTransparentPixelsOntoWhite) {
  // Black with zero alpha: ignoring alpha would write 0, while blending onto white gives 255.
  TBitmap b = MakeBitmap(1, 1, [](int, int) { return TRgbaPixel{0, 0, 0, 0}; });
  const std::string dib = b.Dib24();
  EXPECT_EQ(static_cast<uint8_t>(dib[40]), 255);
  EXPECT_EQ(static_cast<uint8_t>(dib[42]), 255);
}

// --- icons ------------------------------------------------------------------------------------

struct IconImage {
  int size;
  int bits;
  std::string data;
};

std::string IconFile(const std::vector<IconImage>& images) {
  std::string s;
  Put16(s, 0);
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(images.size()));
  // Data starts after the 6-byte header and the 16-byte entries, at 38 for two images. Each entry
  // then advances it by its own data size, so the data must be appended in the same order as the
  // entries.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const IconImage& i : images) {
    s.push_back(static_cast<char>(i.size));
    s.push_back(static_cast<char>(i.size));
    s.push_back('\0');
    s.push_back('\0');
    Put16(s, 1);
    Put16(s, static_cast<uint32_t>(i.bits));
    Put32(s, static_cast<uint32_t>(i.data.size()));
    Put32(s, offset);
    offset += static_cast<uint32_t>(i.data.size());
  }
  for (const IconImage& i : images) s += i.data;
  return s;
}

// An icon DIB of `n` x `n`: 24-bit colours from Quadrants, then a mask whose left column is
// transparent.
std::string Icon24(int n) {
  // The height factor 2 doubles only the height in the header, as icons count colour and mask rows
  // together; the mask rows must be appended by hand.
  std::string dib = EncodeDib(
      n, n, [n](int x, int y) { return Quadrants(x, y, n, n); }, {24, false, false, 0}, 2);
  const std::size_t maskStride = ((static_cast<std::size_t>(n) + 31) / 32) * 4;
  for (int r = 0; r < n; ++r) {
    std::string row(maskStride, '\0');
    // The highest bit of the first byte is the leftmost pixel, and a set bit means transparent.
    row[0] = static_cast<char>(0x80);
    dib += row;
  }
  return dib;
}

// A 32-bit icon DIB with alpha: the top row half transparent.
std::string Icon32(int n) {
  std::string dib = EncodeDib(
      n, n,
      [n](int x, int y) {
        TRgbaPixel p = Quadrants(x, y, n, n);
        p.a = y == 0 ? 128 : 255;
        return p;
      },
      {32, false, false, 0}, 2);
  // An all-zero mask hides nothing, so any transparency has to come from the alpha bytes.
  dib.append(((static_cast<std::size_t>(n) + 31) / 32) * 4 * n, '\0');
  return dib;
}

TEST(Icon, DecodesTheLargestDibImageWithItsTransparency) {
  // Only the signature is genuine PNG; the rest is filler.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  struct Case {
    const char* name;
    std::vector<IconImage> images;
    int size;
    // True when the top row should keep alpha 128; false when the mask should clear the left
    // column.
    bool alphaTopRow;
  } cases[] = {
      {"mask", {{8, 24, Icon24(8)}}, 8, false},
      {"largestWins", {{4, 24, Icon24(4)}, {8, 24, Icon24(8)}}, 8, false},
      {"alpha", {{6, 32, Icon32(6)}}, 6, true},
      {"pngSkipped", {{16, 32, png}, {4, 24, Icon24(4)}}, 4, false},
  };
  for (const Case& c : cases) {
    TIcon icon;
    icon.LoadFromBytes(IconFile(c.images));
    ASSERT_EQ(icon.Width(), c.size) << c.name;
    ASSERT_EQ(icon.Height(), c.size) << c.name;
    const TBitmap& b = *icon.Raster();
    EXPECT_EQ(b.Pixel(c.size - 1, 0),
              (TRgbaPixel{0, 255, 0, c.alphaTopRow ? uint8_t{128} : uint8_t{255}}))
        << c.name;
    EXPECT_EQ(b.Pixel(c.size - 1, c.size - 1), (TRgbaPixel{255, 255, 255, 255})) << c.name;
    if (!c.alphaTopRow) {
      EXPECT_EQ(b.Pixel(0, 1).a, 0) << c.name << ": mask ignored";
    }
  }
}

TEST(Icon, RefusesPngOnlyAndDamagedFiles) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  // Keeps the 6-byte header and only 6 of the entry's 16 bytes.
  std::string cutDirectory = IconFile({{8, 24, Icon24(8)}}).substr(0, 12);
  std::string badOffset = IconFile({{8, 24, Icon24(8)}});
  // Changes the low byte of the data offset from 22 to 127. The 264 bytes of data would then end
  // at 391, past the file's 286.
  badOffset[6 + 12] = '\x7F';
  // In damagedDib the directory records the shortened 60 bytes, so the directory agrees with the
  // file and only the DIB itself is too short.
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"pngOnly", IconFile({{16, 32, png}}),
       "Icon image is not valid: PNG-compressed icon images are not supported"},
      {"cutDirectory", cutDirectory, "Icon image is not valid"},
      {"offsetOutside", badOffset, "Icon image is not valid"},
      {"noImages", std::string("\0\0\1\0\0\0", 6), "Icon image is not valid"},
      {"damagedDib", IconFile({{8, 24, Icon24(8).substr(0, 60)}}), "Icon image is not valid"},
  };
  for (const Case& c : cases) {
    TIcon icon;
    try {
      icon.LoadFromBytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform
