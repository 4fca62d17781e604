/*
 * Checks how the picture writer turns bitmaps, JPEGs and metafiles into RTF picture groups, mostly
 * by comparing the output text. A test hands the writer a picture, a field, a result or a file;
 * the OnImageFormat handler may change size, scale and border before the group is appended to a
 * string. The fixture shares that string and a colour table with the writer, so loops whose cases
 * write clear the string first. Refused sources must leave it empty. One test changes the screen
 * resolution, which is global, and sets it back to 96.
 */
#include "report/picture/picture_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/data/memory_dataset.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphic_error.h"
#include "platform/graphics/graphics_fixtures.h"
#include "platform/graphics/metafile.h"
#include "platform/graphics/screen.h"

namespace rg {
namespace {

using namespace graphics_fixtures;
using platform::TRgbaPixel;

// A colour table that records what was added, in the manner of the document's: index 0 is the
// automatic colour, the first added colour gets 1.
struct ColourTable {
  std::vector<std::string> entries;
  // Returns the index of an equal entry if there is one, else appends and returns the new count.
  // With green present as 1, red gets 2 and a second red gets 2 again.
  int Add(uint8_t r, uint8_t g, uint8_t b) {
    const std::string e = RgColourEntry(r, g, b);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == e) return static_cast<int>(i) + 1;
    entries.push_back(e);
    return static_cast<int>(entries.size());
  }
};

class PictureWriterTest : public ::testing::Test {
 protected:
  PictureWriterTest()
      : writer_(&out_, [this](uint8_t r, uint8_t g, uint8_t b) { return colours_.Add(r, g, b); }) {
    colours_.Add(0, 255, 0);  // something already in the table, so indexes are not trivial
  }

  static platform::TPicture& Picture(platform::TPicture& p, int w, int h) {
    p.SetGraphic(std::make_unique<platform::TBitmap>(
        MakeBitmap(w, h, [w, h](int x, int y) { return Quadrants(x, y, w, h); })));
    return p;
  }
  // The enhanced metafile the writer draws for a w x h raster at 96 pixels per inch.
  static std::string Emf(int w, int h) {
    platform::TMetafile m;
    m.CreateFromRaster(MakeBitmap(w, h, [w, h](int x, int y) { return Quadrants(x, y, w, h); }), w,
                       h);
    return m.SaveToBytes();
  }

  // The string and the colour table stand ahead of writer_ because it is given the address of one
  // and a callback into the other; this order builds them first and destroys them last.
  std::string out_;
  ColourTable colours_;
  TRgPictureWriter writer_;
};

// At 15 twips a pixel, 10 x 20 pixels give 150 x 300, used for both the size and the goal. The
// number after \bin is the byte count of the raw data, and the one space after it ends the control
// word and is not data.
TEST_F(PictureWriterTest, DefaultOptionsGiveAnEnhancedMetafileWithBinaryData) {
  platform::TPicture p;
  writer_.WritePicture(Picture(p, 10, 20), 0, true, false);
  const std::string emf = Emf(10, 20);
  const std::string head =
      "{\\pict\\picscalex100\\picscaley100\\piccropl0\\piccropr0\\piccropt0\\piccropb0"
      "\\picw150\\pich300\\emfblip\\picwgoal150\\pichgoal300\\bin" +
      std::to_string(emf.size()) + " ";
  ASSERT_EQ(out_.substr(0, head.size()), head);
  EXPECT_EQ(out_.substr(head.size()), emf + "\r}");
}

TEST_F(PictureWriterTest, HexDataIsUpperCaseWithoutLineBreaks) {
  platform::TPicture p;
  writer_.WritePicture(Picture(p, 3, 2), 0, false, false);
  const std::string emf = Emf(3, 2);
  const std::size_t start = out_.find("\\emfblip");
  ASSERT_NE(start, std::string::npos);
  const std::size_t data = out_.find(' ', start) + 1;
  // Two digits a byte and the closing two characters account for the whole length, which leaves no
  // room for line breaks.
  ASSERT_EQ(out_.size(), data + 2 * emf.size() + 2);
  EXPECT_EQ(out_.substr(out_.size() - 2), "\r}");
  const std::string hex = out_.substr(data, 2 * emf.size());
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < emf.size(); ++i) {
    // Unsigned, because a negative char shifted right would give a negative index into kDigits.
    const auto byte = static_cast<unsigned char>(emf[i]);
    ASSERT_EQ(hex[2 * i], kDigits[byte >> 4]) << "byte " << i;
    ASSERT_EQ(hex[2 * i + 1], kDigits[byte & 15]) << "byte " << i;
  }
  EXPECT_EQ(out_.find("\\bin"), std::string::npos);
}

TEST_F(PictureWriterTest, WindowsMetafileKindAlwaysAtFullScale) {
  platform::TPicture p;
  writer_.OnImageFormat = [](int, TRgImageFormat& f) {
    f.ScaleX = 200;
    f.ScaleY = 50;
  };
  writer_.WritePicture(Picture(p, 10, 20), 0, true, true);
  platform::TMetafile m;
  m.CreateFromRaster(MakeBitmap(10, 20, [](int x, int y) { return Quadrants(x, y, 10, 20); }), 10,
                     20);
  const std::string wmf = m.ToWindowsMetafile();
  // 10 px * 26.4596930676 = 264.6; 20 px -> 529.2; goals 15 twips a pixel.
  EXPECT_EQ(out_,
            "{\\pict\\picscalex100\\picscaley100\\piccropl0\\piccropr0\\piccropt0\\piccropb0"
            "\\picw265\\pich529\\wmetafile8\\picwgoal150\\pichgoal300\\bin" +
                std::to_string(wmf.size()) + " " + wmf + "\r}");
}

TEST_F(PictureWriterTest, HandlerSeesTheInitialFormatAndItsIndex) {
  platform::TPicture p;
  int seenIndex = -1;
  TRgImageFormat seen;
  writer_.OnImageFormat = [&](int index, TRgImageFormat& f) {
    seenIndex = index;
    // A copy, taken before the handler changes f, so the checks below see the values the writer
    // offered.
    seen = f;
    f.ScaleX = 50;
    f.MMWidth = 100;  // 100 mm: \picw 5669, goal 5669 twips
  };
  writer_.WritePicture(Picture(p, 40, 30), 7, true, false);
  EXPECT_EQ(seenIndex, 7);
  EXPECT_EQ(seen.Width, 40);
  EXPECT_EQ(seen.Height, 30);
  EXPECT_DOUBLE_EQ(seen.MMWidth, 40 * 0.264596930676);
  EXPECT_DOUBLE_EQ(seen.MMHeight, 30 * 0.264596930676);
  EXPECT_EQ(seen.ScaleX, 100);
  EXPECT_EQ(seen.ScaleY, 100);
  EXPECT_EQ(seen.BorderStyle, 0);
  EXPECT_EQ(seen.BorderWidth, 0);
  EXPECT_EQ(seen.BorderColor, 0);
  EXPECT_EQ(seen.BorderWidthTwips, 0);
  EXPECT_NE(out_.find("\\picscalex50\\picscaley100"), std::string::npos);
  EXPECT_NE(out_.find("\\picw5669\\pich450\\emfblip\\picwgoal5669\\pichgoal450"), std::string::npos)
      << out_.substr(0, 160);
}

TEST_F(PictureWriterTest, BorderWordsAndColour) {
  struct Case {
    const char* name;
    uint8_t style;
    double points;
    uint8_t colour;
    std::string words;  // after the goal sizes, up to the data
    std::string added;  // the colour that reached the table
  } cases[] = {
      {"single1ptRed", 1, 1.0, 5, "\\brdrs\\brdrw20\\brdrcf2", "\\red255\\green0\\blue0;"},
      {"colour20FallsBackToBlack", 1, 1.0, 20, "\\brdrs\\brdrw20\\brdrcf2",
       "\\red0\\green0\\blue0;"},
      {"noBorderStillAddsColour", 0, 1.0, 1, "", "\\red0\\green0\\blue255;"},
      {"double", 2, 0.5, 15, "\\brdrdb\\brdrw10\\brdrcf2", "\\red192\\green192\\blue192;"},
      {"thickClampedTo3.5pt", 3, 10.0, 12, "\\brdrth\\brdrw70\\brdrcf2",
       "\\red128\\green0\\blue0;"},
      {"shadow", 4, 3.5, 0, "\\brdrsh\\brdrw70\\brdrcf2", "\\red0\\green0\\blue0;"},
      {"dotted", 5, 0.26, 9, "\\brdrdot\\brdrw5\\brdrcf2", "\\red0\\green128\\blue128;"},
      {"hairline", 6, 0.05, 7, "\\brdrhair\\brdrw1\\brdrcf2", "\\red255\\green255\\blue255;"},
      {"zeroTwipsMeansNone", 1, 0.01, 5, "", "\\red255\\green0\\blue0;"},
      {"negativeWidthNone", 1, -2, 5, "", "\\red255\\green0\\blue0;"},
      {"unknownStyleNone", 9, 1.0, 5, "", "\\red255\\green0\\blue0;"},
      {"greenKeepsItsIndex", 1, 1.0, 3, "\\brdrs\\brdrw20\\brdrcf1", "\\red0\\green255\\blue0;"},
  };
  for (const Case& c : cases) {
    out_.clear();
    // Back to green alone, so a new colour gets index 2 and green itself finds 1.
    colours_.entries.assign(1, RgColourEntry(0, 255, 0));
    writer_.OnImageFormat = [&](int, TRgImageFormat& f) {
      f.BorderStyle = c.style;
      f.BorderWidth = c.points;
      f.BorderColor = c.colour;
    };
    platform::TPicture p;
    writer_.WritePicture(Picture(p, 2, 2), 0, true, false);
    // A height of 2 pixels gives \pichgoal30, which is 11 characters long; the border words run
    // from there to \bin.
    const std::size_t from = out_.find("\\pichgoal30") + 11;
    const std::size_t to = out_.find("\\bin");
    EXPECT_EQ(out_.substr(from, to - from), c.words) << c.name;
    EXPECT_EQ(colours_.entries.back(), c.added) << c.name;
  }
}

// Half a twip rounds up: 0.025 points make 0.5 and count as 1, while 0.024 make 0.48 and count as
// 0. 3.6 points make 72 twips, above the limit, so the kept width drops to 3.5. A NaN is treated
// as 0.
TEST(ImageFormat, SetBorderLimitsTheWidth) {
  struct Case {
    double points;
    int twips;
    double kept;
  } cases[] = {{1, 20, 1},        {3.5, 70, 3.5},    {3.6, 70, 3.5}, {100, 70, 3.5},
               {0.024, 0, 0.024}, {0.025, 1, 0.025}, {0, 0, 0},      {NAN, 0, 0}};
  for (const Case& c : cases) {
    TRgImageFormat f;
    f.SetBorder(kRgBorderSingle, c.points, 3);
    EXPECT_EQ(f.BorderWidthTwips, c.twips) << c.points;
    EXPECT_LE(f.BorderWidthTwips, kRgMaxBorderTwips);
    EXPECT_DOUBLE_EQ(f.BorderWidth, c.kept) << c.points;
    // With zero twips the style goes to none, while the colour stays and so does a width such as
    // 0.024.
    EXPECT_EQ(f.BorderStyle, c.twips == 0 ? kRgBorderNone : kRgBorderSingle) << c.points;
    EXPECT_EQ(f.BorderColor, 3);
  }
}

TEST_F(PictureWriterTest, EmptyPictureWritesNothing) {
  platform::TPicture none;
  platform::TPicture emptyBitmap;
  emptyBitmap.SetGraphic(std::make_unique<platform::TBitmap>());
  TRgPicture emptyResult;
  bool called = false;
  writer_.OnImageFormat = [&](int, TRgImageFormat&) { called = true; };
  writer_.WritePicture(none, 0, true, false);
  writer_.WritePicture(emptyBitmap, 0, false, true);
  writer_.PictureFromResult(emptyResult, 0, true, false);
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(called);
  // Still only the green of the fixture: an empty source adds no colour, whereas a picture without
  // a border does.
  EXPECT_EQ(colours_.entries.size(), 1u);
}

TEST_F(PictureWriterTest, ScreenResolutionStretchesTheDrawing) {
  platform::SetScreenPixelsPerInch(120);
  platform::TPicture p;
  writer_.WritePicture(Picture(p, 8, 4), 0, true, false);
  // Put back before the checks, because the setting is shared and other tests count on 96.
  platform::SetScreenPixelsPerInch(96);
  const std::size_t data = out_.find(' ', out_.find("\\bin")) + 1;
  const std::string emf = out_.substr(data, out_.size() - 2 - data);
  // Bounds of the metafile: 8 x 4 pixels at 120/96 = 10 x 5; the format keeps the source size.
  EXPECT_EQ(Get32(emf, 16), 9u);
  EXPECT_EQ(Get32(emf, 20), 4u);
  EXPECT_EQ(Get32(emf, 108 + 72), 10u);
  // The group size comes from the source pixels, 8 * 15 = 120 and 4 * 15 = 60, not from the
  // stretched drawing.
  EXPECT_NE(out_.find("\\picw120\\pich60\\emfblip"), std::string::npos) << out_.substr(0, 120);
}

// --- sources ----------------------------------------------------------------------------------

class PictureSourceTest : public PictureWriterTest {
 protected:
  PictureSourceTest() {
    ds_.FieldDefs().Add("Foto", platform::TFieldType::ftBlob);
    ds_.FieldDefs().Add("Grafico", platform::TFieldType::ftGraphic);
    ds_.Open();
    // The new record is left unposted, so that Field can assign to it without an Edit call.
    ds_.Append();
  }
  // Overwrites the field in the one record there is and returns a reference into ds_, so an
  // earlier value is gone after the next call for that field.
  platform::TField& Field(const std::string& name, const std::string& bytes) {
    platform::TField* f = ds_.FieldByName(name);
    f->SetAsString(bytes);
    return *f;
  }
  platform::TMemoryDataSet ds_;
};

TEST_F(PictureSourceTest, FieldBytesAreJpegOrBitmap) {
  const std::string jfif = EncodeJpeg(16, 8, [](int x, int y) { return Quadrants(x, y, 16, 8); });
  ASSERT_NE(jfif.substr(0, 20).find("JFIF"), std::string::npos);
  // A JPEG without the JFIF segment (an Exif-style APP1 header): the marker identifies it.
  std::string exif = jfif;
  // The identifier sits at offset 6, after two markers and a length of two bytes each. The new
  // text is also four letters long, so the offsets behind it still hold.
  exif.replace(6, 4, "Exif");
  ASSERT_EQ(exif.substr(0, 20).find("JFIF"), std::string::npos);
  const std::string bmp = EncodeBmp(6, 4, [](int x, int y) { return Quadrants(x, y, 6, 4); });
  struct Case {
    const char* name;
    const char* field;
    std::string bytes;
    int w, h;
  } cases[] = {
      {"jfifInBlob", "Foto", jfif, 16, 8},
      {"exifInBlob", "Foto", exif, 16, 8},
      {"bitmapInGraphic", "Grafico", bmp, 6, 4},
  };
  for (const Case& c : cases) {
    out_.clear();
    int w = -1, h = -1;
    writer_.OnImageFormat = [&](int, TRgImageFormat& f) {
      w = f.Width;
      h = f.Height;
    };
    writer_.PictureFromField(Field(c.field, c.bytes), 0, true, false);
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
    EXPECT_EQ(out_.rfind("{\\pict", 0), 0u) << c.name;
  }
}

TEST_F(PictureSourceTest, EmptyFieldWritesNothingAndOtherBytesAreRefused) {
  writer_.PictureFromField(Field("Foto", ""), 0, true, false);
  EXPECT_EQ(out_, "");
  struct Case {
    const char* name;
    // Bytes with zeros in them are built with an explicit length, as a plain literal would end at
    // the first zero.
    std::string bytes;
    // Only the start of the message is compared. The GIF bytes are reported as a JPEG error, the
    // icon bytes and plain text as an invalid bitmap.
    std::string prefix;
  } cases[] = {
      {"text", "not a picture at all", "Bitmap image is not valid"},
      {"iconInBlob", std::string("\0\0\1\0\1\0", 6) + std::string(30, '\0'),
       "Bitmap image is not valid"},
      {"gifInBlob", "GIF89a" + std::string(30, '\0'), "JPEG error #"},
      {"damagedJfif", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "JPEG error #"},
  };
  for (const Case& c : cases) {
    try {
      writer_.PictureFromField(Field("Foto", c.bytes), 0, true, false);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const platform::EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
    }
    // The string is not cleared between rounds: a refused source must append nothing, not even the
    // start of a group.
    EXPECT_EQ(out_, "") << c.name;
  }
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrevia-pictures-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// PictureFromFile returns a text on failure and nothing on success. The content decides, not the
// extension: a JPEG named photo.dat loads, and plain text named b.bmp does not.
TEST_F(PictureWriterTest, FileThatCannotBeLoadedGivesItsMessage) {
  TempDir dir;
  const std::string good =
      dir.File("a.bmp", EncodeBmp(4, 4, [](int x, int y) { return Quadrants(x, y, 4, 4); }));
  struct Case {
    const char* name;
    std::string path;
    bool written;
  } cases[] = {
      {"bitmap", good, true},
      {"jpegAnyName",
       dir.File("photo.dat", EncodeJpeg(8, 8, [](int x, int y) { return Quadrants(x, y, 8, 8); })),
       true},
      {"missing", dir.Path() + "/missing.bmp", false},
      {"notAPicture", dir.File("b.bmp", "hello"), false},
      {"emptyFile", dir.File("c.bmp", ""), false},
      {"directory", dir.Path(), false},
  };
  for (const Case& c : cases) {
    out_.clear();
    const std::optional<std::string> text = writer_.PictureFromFile(c.path, 0, true, false);
    if (c.written) {
      EXPECT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(out_.rfind("{\\pict", 0), 0u) << c.name;
    } else {
      ASSERT_TRUE(text.has_value()) << c.name;
      EXPECT_EQ(*text, "#Can't load file " + c.path) << c.name;
      EXPECT_EQ(out_, "") << c.name;
    }
  }
}

TEST_F(PictureWriterTest, MetafileSourcesKeepTheirRecords) {
  platform::TMetafile source;
  // The 4 x 2 raster is drawn at 40 x 20, so the expected size can only come from the metafile and
  // not from the raster in it.
  source.CreateFromRaster(MakeBitmap(4, 2, [](int x, int y) { return Quadrants(x, y, 4, 2); }), 40,
                          20);
  const std::string emf = source.SaveToBytes();
  const std::string wmf = source.ToWindowsMetafile();
  std::string placeable;
  // Builds the 22-byte placeable header by hand: key, a zero word, the bounds, the units per inch,
  // a reserved field and a checksum.
  Put32(placeable, 0x9AC6CDD7);
  for (uint16_t v : {0, 0, 0, 80, 40, 96}) Put16(placeable, v);  // 80 x 40 units at 96 a inch
  Put32(placeable, 0);
  uint16_t sum = 0;
  // The checksum is the XOR of the ten 16-bit words written so far, 20 bytes.
  for (int i = 0; i < 10; ++i) sum ^= Get16(placeable, 2 * i);
  Put16(placeable, sum);
  struct Case {
    const char* name;
    std::string bytes;
    bool wmfOption;
    std::string kind;
    std::string data;
    int w, h;
  } cases[] = {
      {"emfAsEmf", emf, false, "\\emfblip", emf, 40, 20},
      {"emfAsWmf", emf, true, "\\wmetafile8", wmf, 40, 20},
      {"wmfStaysWmf", placeable + wmf, false, "\\wmetafile8", wmf, 80, 40},
      {"wmfAsWmf", placeable + wmf, true, "\\wmetafile8", wmf, 80, 40},
  };
  // A Windows metafile stays one even when the option does not ask for it, with the placeable
  // header left out of the data. An enhanced metafile is written unchanged or converted, as the
  // option says.
  for (const Case& c : cases) {
    out_.clear();
    TRgPicture result;
    result.SetBytes(c.bytes);
    int w = -1, h = -1;
    writer_.OnImageFormat = [&](int, TRgImageFormat& f) {
      w = f.Width;
      h = f.Height;
    };
    writer_.PictureFromResult(result, 0, true, c.wmfOption);
    EXPECT_NE(out_.find(c.kind), std::string::npos) << c.name;
    const std::string tail = "\\bin" + std::to_string(c.data.size()) + " " + c.data + "\r}";
    ASSERT_GE(out_.size(), tail.size()) << c.name;
    EXPECT_EQ(out_.substr(out_.size() - tail.size()), tail) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
}

}  // namespace
}  // namespace rg
