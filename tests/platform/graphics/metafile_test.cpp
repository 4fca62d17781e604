/*
 * Checks metafiles at the byte level and then through the loaders. One raster is wrapped into an
 * enhanced metafile, whose records are read at fixed offsets, and that metafile is converted to
 * the Windows form, whose records are walked by their own size fields. The outputs then serve as
 * input: intact, they must load with the right size and picture kind, and damaged, they must raise
 * EInvalidGraphic with a given message. Pixel sizes depend on the global screen resolution, so
 * expected widths assume 96 pixels per inch unless a test sets another.
 */
#include "platform/graphics/metafile.h"

#include <gtest/gtest.h>

#include "platform/graphics/graphic_error.h"
#include "platform/graphics/graphics_fixtures.h"
#include "platform/graphics/picture.h"
#include "platform/graphics/screen.h"

namespace platform {
namespace {

using namespace graphics_fixtures;

// Rectangles and bitmap heights are signed fields, so the unsigned fixture reads are converted
// before they are compared with ints.
int32_t I32(const std::string& s, std::size_t at) { return static_cast<int32_t>(Get32(s, at)); }
int16_t I16(const std::string& s, std::size_t at) { return static_cast<int16_t>(Get16(s, at)); }

// Keeps the screen at a chosen resolution for one test and puts 96 back.
class ScreenAt {
 public:
  explicit ScreenAt(int ppi) { SetScreenPixelsPerInch(ppi); }
  // Runs also when a failed ASSERT returns early from the test, so later tests never inherit the
  // resolution. It sets 96 and not the previous value, so nested instances would not unwind to the
  // outer one's setting.
  ~ScreenAt() { SetScreenPixelsPerInch(96); }
};

TBitmap Raster(int w, int h) {
  return MakeBitmap(w, h, [w, h](int x, int y) { return Quadrants(x, y, w, h); });
}

TEST(EnhancedMetafile, RasterMakesHeaderStretchDibitsAndEof) {
  // The rows cover a metafile of the raster's own size, a stretched one, and one at a resolution
  // other than 96.
  struct Case {
    int w, h;    // raster
    int mw, mh;  // metafile pixels
    int ppi;
  } cases[] = {{5, 3, 5, 3, 96}, {10, 4, 20, 8, 96}, {96, 48, 120, 60, 120}};
  for (const Case& c : cases) {
    ScreenAt screen(c.ppi);
    TMetafile m;
    m.CreateFromRaster(Raster(c.w, c.h), c.mw, c.mh);
    const std::string e = m.SaveToBytes();
    // Rows of 24-bit pixels are padded to a multiple of 4 bytes: 5 pixels take 120 bits, which
    // rounds up to 128 bits or 16 bytes.
    const std::size_t stride = ((static_cast<std::size_t>(c.w) * 24 + 31) / 32) * 4;
    // The fixed part of the record is 80 bytes and the bitmap header 40, followed by the pixels.
    // For the 5x3 raster that is 80 + 40 + 48 = 168, and the whole file is 108 + 168 + 20 = 296
    // bytes.
    const std::size_t stretch = 80 + 40 + stride * c.h;
    ASSERT_EQ(e.size(), 108 + stretch + 20);
    // EMR_HEADER
    EXPECT_EQ(Get32(e, 0), 1u);
    EXPECT_EQ(Get32(e, 4), 108u);
    // The bounds are inclusive, so the right edge of a 5 pixel wide metafile is 4.
    EXPECT_EQ(I32(e, 16), c.mw - 1);
    EXPECT_EQ(I32(e, 20), c.mh - 1);
    // Hundredths of a millimetre, 2540 to the inch, rounded to nearest by adding half the divisor.
    // 120 pixels at 120 per inch give 2540, and 5 pixels at 96 give 12748 / 96 = 132.
    const int mm100w = (c.mw * 2540 + c.ppi / 2) / c.ppi;
    EXPECT_EQ(I32(e, 32), mm100w - 1);
    EXPECT_EQ(m.MMWidth(), mm100w);
    EXPECT_EQ(m.Width(), c.mw);
    EXPECT_EQ(Get32(e, 40), 0x464D4520u);
    EXPECT_EQ(Get32(e, 48), e.size());
    EXPECT_EQ(Get32(e, 52), 3u);
    // The reference device stays the same in the 120 pixels per inch case too; only the frame, in
    // hundredths of a millimetre, follows the screen.
    EXPECT_EQ(I32(e, 72), 1920);
    EXPECT_EQ(I32(e, 76), 1440);
    EXPECT_EQ(I32(e, 80), 508);  // 1920 px on 508 mm: 96 pixels per inch
    EXPECT_EQ(I32(e, 84), 381);
    EXPECT_EQ(I32(e, 100), 508000);
    // EMR_STRETCHDIBITS
    const std::size_t s = 108;
    EXPECT_EQ(Get32(e, s), 81u);
    EXPECT_EQ(Get32(e, s + 4), stretch);
    EXPECT_EQ(I32(e, s + 40), c.w);  // source size
    EXPECT_EQ(I32(e, s + 44), c.h);
    // These four fields locate the bitmap header and the pixels as offset and size, with offsets
    // counted from the start of the record and not of the file.
    EXPECT_EQ(Get32(e, s + 48), 80u);
    EXPECT_EQ(Get32(e, s + 52), 40u);
    EXPECT_EQ(Get32(e, s + 56), 120u);
    EXPECT_EQ(Get32(e, s + 60), stride * c.h);
    EXPECT_EQ(Get32(e, s + 68), 0x00CC0020u);
    EXPECT_EQ(I32(e, s + 72), c.mw);  // stretched to the metafile
    EXPECT_EQ(I32(e, s + 76), c.mh);
    EXPECT_EQ(Get16(e, s + 80 + 14), 24u);
    EXPECT_EQ(I32(e, s + 80 + 8), c.h);  // bottom-up
    // The first row stored is the bottom one: bottom-left is blue (B G R = FF 00 00).
    EXPECT_EQ(static_cast<uint8_t>(e[s + 120]), 255);
    EXPECT_EQ(static_cast<uint8_t>(e[s + 122]), 0);
    // EMR_EOF
    const std::size_t f = 108 + stretch;
    EXPECT_EQ(Get32(e, f), 14u);
    EXPECT_EQ(Get32(e, f + 4), 20u);
    // The end record repeats its own size in its last four bytes, which lets a reader find it from
    // the end of the file.
    EXPECT_EQ(Get32(e, f + 16), 20u);
  }
}

TEST(WindowsMetafile, ConvertedFromTheEnhancedOneRecordByRecord) {
  TMetafile m;
  m.CreateFromRaster(Raster(5, 3), 10, 6);
  const std::string w = m.ToWindowsMetafile();
  // 5 pixels of 3 bytes are padded to 16 bytes per row, so the three rows and the header make 88
  // bytes.
  const std::size_t dibBytes = 40 + 16 * 3;
  // META_HEADER
  EXPECT_EQ(Get16(w, 0), 1u);
  EXPECT_EQ(Get16(w, 2), 9u);
  EXPECT_EQ(Get16(w, 4), 0x0300u);
  // Sizes in this format count 16-bit words, so they are doubled before being compared with bytes.
  EXPECT_EQ(Get32(w, 6) * 2, w.size());
  EXPECT_EQ(Get32(w, 12), 14 + dibBytes / 2);  // the stretch record is the largest
  struct Record {
    uint16_t function;
    uint32_t words;
  } expected[] = {{0x0103, 4},
                  {0x020B, 5},
                  {0x020C, 5},
                  {0x0F43, static_cast<uint32_t>(14 + dibBytes / 2)},
                  {0x0000, 3}};
  // The first record follows the 18 byte header, and each record's size leads to the next. Landing
  // exactly on the end of the string proves that the sizes leave no gap or overlap.
  std::size_t pos = 18;
  for (const Record& r : expected) {
    // Requires the 6 bytes of size and function to lie inside the string, which stops the walk
    // before a wrong size makes it read past the end.
    ASSERT_LT(pos + 6, w.size() + 1);
    EXPECT_EQ(Get32(w, pos), r.words) << std::hex << r.function;
    EXPECT_EQ(Get16(w, pos + 4), r.function);
    pos += 2 * Get32(w, pos);
  }
  EXPECT_EQ(pos, w.size());
  EXPECT_EQ(Get16(w, 18 + 6), 8u);  // anisotropic
  EXPECT_EQ(I16(w, 36 + 6), 6);     // window extent: height, then width
  EXPECT_EQ(I16(w, 36 + 8), 10);
  // 18 bytes of header, then records of 8, 10 and 10 bytes, put the stretch record at 46.
  const std::size_t sd = 46;  // META_STRETCHDIB
  EXPECT_EQ(Get32(w, sd + 6), 0x00CC0020u);
  EXPECT_EQ(I16(w, sd + 12), 3);  // source height, width
  EXPECT_EQ(I16(w, sd + 14), 5);
  EXPECT_EQ(I16(w, sd + 20), 6);  // destination height, width
  EXPECT_EQ(I16(w, sd + 22), 10);
  EXPECT_EQ(Get32(w, sd + 28), 40u);  // the DIB follows
  EXPECT_EQ(Get16(w, sd + 28 + 14), 24u);
}

// Prepends a 22 byte placeable header to a Windows metafile. The left and top edges are 0, so w
// and h are the right and bottom edges in units of 1/inch.
std::string Placeable(int16_t w, int16_t h, uint16_t inch, const std::string& wmf,
                      bool breakChecksum = false) {
  std::string s;
  Put32(s, 0x9AC6CDD7);
  Put16(s, 0);
  Put16(s, 0);
  Put16(s, 0);
  Put16(s, static_cast<uint16_t>(w));
  Put16(s, static_cast<uint16_t>(h));
  Put16(s, inch);
  Put32(s, 0);
  uint16_t sum = 0;
  // The checksum is the XOR of the ten 16-bit words before it, so it must be computed after every
  // other field is in place.
  for (int i = 0; i < 10; ++i) sum ^= Get16(s, 2 * i);
  // Flipping one bit guarantees a mismatch whatever the right sum is.
  Put16(s, breakChecksum ? sum ^ 1 : sum);
  return s + wmf;
}

TEST(MetafileLoad, SizeComesFromTheHeader) {
  TMetafile made;
  made.CreateFromRaster(Raster(4, 2), 40, 20);
  const std::string emf = made.SaveToBytes();
  const std::string wmf = made.ToWindowsMetafile();
  // 40 pixels at 96 per inch are 1058 hundredths of a millimetre. The placeable header says 1440
  // units at 1440 per inch, so one inch: 2540 hundredths, or 96 pixels, whatever size the wrapped
  // records have. Saving gives back the records without the placeable header.
  struct Case {
    const char* name;
    std::string bytes;
    bool enhanced;
    int mmW, mmH, w, h;
    std::string kept;
  } cases[] = {
      {"enhanced", emf, true, 1058, 529, 40, 20, emf},
      {"placeable", Placeable(1440, 720, 1440, wmf), false, 2540, 1270, 96, 48, wmf},
  };
  for (const Case& c : cases) {
    TMetafile m;
    m.LoadFromBytes(c.bytes);
    EXPECT_EQ(m.Enhanced(), c.enhanced) << c.name;
    EXPECT_EQ(m.MMWidth(), c.mmW) << c.name;
    EXPECT_EQ(m.MMHeight(), c.mmH) << c.name;
    EXPECT_EQ(m.Width(), c.w) << c.name;
    EXPECT_EQ(m.Height(), c.h) << c.name;
    EXPECT_EQ(m.SaveToBytes(), c.kept) << c.name;
  }
}

TEST(MetafileLoad, DamagedMetafilesRefused) {
  TMetafile made;
  made.CreateFromRaster(Raster(4, 2), 4, 2);
  const std::string emf = made.SaveToBytes();
  const std::string wmf = made.ToWindowsMetafile();
  std::string badRecord = emf;
  badRecord[108 + 4] = '\x03';  // a record size that is no multiple of 4
  // The last 20 bytes are exactly the end record, so the cut falls on a record boundary.
  std::string noEof = emf.substr(0, emf.size() - 20);
  std::string shortTotal = emf;
  // Sets the total size in the header to 16, less than the header's own 108 bytes.
  shortTotal[48] = '\x10';
  shortTotal[49] = shortTotal[50] = shortTotal[51] = '\0';
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"badRecordSize", badRecord, "Metafile is not valid"},
      {"noEof", noEof, "Metafile is not valid"},
      {"totalBelowHeader", shortTotal, "Metafile is not valid"},
      {"badChecksum", Placeable(100, 100, 1440, wmf, true), "Metafile is not valid"},
      {"zeroInch", Placeable(100, 100, 0, wmf), "Metafile is not valid"},
      {"cutWmf", Placeable(100, 100, 1440, wmf.substr(0, wmf.size() - 8)), "Metafile is not valid"},
      {"noPlaceable", wmf, "Metafile is not valid: a Windows metafile needs its placeable header"},
      {"garbage", "hello", "Metafile is not valid"},
  };
  for (const Case& c : cases) {
    TMetafile m;
    try {
      m.LoadFromBytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_TRUE(m.Empty()) << c.name;
  }
}

TEST(Picture, KindComesFromTheContent) {
  TMetafile made;
  made.CreateFromRaster(Raster(4, 2), 4, 2);
  const std::string jpeg = EncodeJpeg(8, 8, [](int x, int y) { return Quadrants(x, y, 8, 8); });
  struct Case {
    const char* name;
    std::string bytes;
    TPictureFormat format;
    int w, h;
  } cases[] = {
      {"bitmap",
       EncodeBmp(3, 2,
                 [](int, int) {
                   return TRgbaPixel{1, 2, 3, 255};
                 }),
       TPictureFormat::pfBitmap, 3, 2},
      {"jpeg", jpeg, TPictureFormat::pfJpeg, 8, 8},
      {"emf", made.SaveToBytes(), TPictureFormat::pfEnhancedMetafile, 4, 2},
      {"wmf", Placeable(192, 96, 96, made.ToWindowsMetafile()), TPictureFormat::pfMetafile, 192,
       96},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectPictureFormat(c.bytes), c.format) << c.name;
    TPicture p;
    p.LoadFromBytes(c.bytes);
    EXPECT_FALSE(p.Empty()) << c.name;
    EXPECT_EQ(p.Width(), c.w) << c.name;
    EXPECT_EQ(p.Height(), c.h) << c.name;
  }
  TPicture p;
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          p.LoadFromBytes("plain text");
        } catch (const EInvalidGraphic& e) {
          EXPECT_STREQ(e.what(), "Unknown picture format");
          throw;
        }
      },
      EInvalidGraphic);
  // No bytes at all mean an empty picture, whereas unrecognised bytes are an error.
  p.LoadFromBytes("");
  EXPECT_TRUE(p.Empty());
}

}  // namespace
}  // namespace platform
