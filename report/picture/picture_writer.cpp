#include "report/picture/picture_writer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/graphic_error.h"
#include "platform/graphics/jpeg_image.h"
#include "platform/graphics/metafile.h"
#include "platform/graphics/screen.h"

namespace rg {

namespace {

// \picw/\pich of an enhanced metafile: millimetres times this factor (twips per millimetre, as
// the generator has it).
constexpr double kEmfHeadPerMm = 56.69;
// \picw/\pich of a Windows metafile: pixels times this factor (hundredths of a millimetre per
// pixel at 96 pixels per inch).
constexpr double kWmfHeadPerPixel = 26.4596930676;
constexpr double kTwipsPerMm = 1440.0 / 25.4;
constexpr int kTwipsPerPixel96 = 15;
constexpr std::size_t kSignatureWindow = 20;

long Round(double v) { return std::lround(v); }

uint16_t ClampU16(long v) {
  if (v < 0) return 0;
  if (v > 65535) return 65535;
  return static_cast<uint16_t>(v);
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
}

bool LooksLikeJpeg(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kSignatureWindow);
  if (head.find("GIF8") != std::string_view::npos || head.find("JFIF") != std::string_view::npos)
    return true;
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// Steps 6 to 8 of a picture: the group head with the sizes of `format`, the border words (with
// the border colour's index in the colour table), the data and the end of the group.
void AppendPictureGroup(const TRgImageFormat& format, bool windowsKind, const std::string& data,
                        bool graphicsBinary, int colourIndex, std::string* out) {
  // 6. The group head.
  std::string group = "{\\pict\\picscalex";
  long goalWidth = 0, goalHeight = 0;
  if (!windowsKind) {
    group += std::to_string(format.ScaleX) + "\\picscaley" + std::to_string(format.ScaleY);
    group += "\\piccropl0\\piccropr0\\piccropt0\\piccropb0";
    group += "\\picw" + std::to_string(Round(format.MMWidth * kEmfHeadPerMm));
    group += "\\pich" + std::to_string(Round(format.MMHeight * kEmfHeadPerMm));
    group += "\\emfblip";
    goalWidth = Round(format.MMWidth * kTwipsPerMm);
    goalHeight = Round(format.MMHeight * kTwipsPerMm);
  } else {
    group += "100\\picscaley100\\piccropl0\\piccropr0\\piccropt0\\piccropb0";
    group += "\\picw" + std::to_string(Round(format.Width * kWmfHeadPerPixel));
    group += "\\pich" + std::to_string(Round(format.Height * kWmfHeadPerPixel));
    group += "\\wmetafile8";
    goalWidth = long{format.Width} * kTwipsPerPixel96;
    goalHeight = long{format.Height} * kTwipsPerPixel96;
  }
  // Word processors read \picw/\pich of a metafile in hundredths of a millimetre, so the head
  // alone shows an enhanced metafile at about half its size; the goal sizes (twips) fix the
  // size shown.
  group += "\\picwgoal" + std::to_string(goalWidth) + "\\pichgoal" + std::to_string(goalHeight);

  // 7. The border.
  group += RgBorderStyleWord(format.BorderStyle);
  if (format.BorderStyle != kRgBorderNone && !RgBorderStyleWord(format.BorderStyle).empty()) {
    group += "\\brdrw" + std::to_string(format.BorderWidthTwips) + "\\brdrcf" +
             std::to_string(colourIndex);
  }

  // 8. The data, a carriage return and the end of the group.
  if (graphicsBinary) {
    group += "\\bin" + std::to_string(data.size()) + " ";
    group += data;
  } else {
    group += ' ';
    AppendHex(group, data);
  }
  group += "\r}";
  out->append(group);
}

}  // namespace

std::string RgColourEntry(uint8_t r, uint8_t g, uint8_t b) {
  return "\\red" + std::to_string(r) + "\\green" + std::to_string(g) + "\\blue" +
         std::to_string(b) + ";";
}

std::string RgCantLoadFileText(std::string_view fileName) {
  return "#Can't load file " + std::string(fileName);
}

TRgPictureWriter::TRgPictureWriter(std::string* out, TRgAddColour addColour)
    : out_(out), addColour_(std::move(addColour)) {}

void TRgPictureWriter::WritePicture(const platform::TPicture& picture, int formatIndex,
                                    bool graphicsBinary, bool graphicsWmfCompatible) {
  if (picture.Empty()) return;
  const platform::TGraphic& graphic = *picture.Graphic();
  const int ppi = platform::ScreenPixelsPerInch();
  const auto* sourceMetafile = dynamic_cast<const platform::TMetafile*>(&graphic);

  // 1. The enhanced metafile of the picture. A raster is drawn into a new one, stretched to its
  //    size at the screen's resolution; a metafile source is kept as it is (its records are not
  //    redrawn). A Windows metafile stays one: it is written in its own kind.
  platform::TMetafile metafile;
  bool windowsKind = graphicsWmfCompatible;
  long pixelWidth = graphic.Width();
  long pixelHeight = graphic.Height();
  if (sourceMetafile != nullptr) {
    if (sourceMetafile->Enhanced()) {
      metafile.LoadFromBytes(sourceMetafile->SaveToBytes());
    } else {
      windowsKind = true;
      // 2. A Windows metafile's pixels are its size at 96 pixels per inch.
      pixelWidth = Round(static_cast<double>(graphic.Width()) * 96.0 / ppi);
      pixelHeight = Round(static_cast<double>(graphic.Height()) * 96.0 / ppi);
    }
  } else {
    const platform::TBitmap* raster = graphic.Raster();
    if (raster == nullptr) throw platform::EInvalidGraphic(platform::kUnknownPictureText);
    const int width = static_cast<int>(Round(static_cast<double>(graphic.Width()) * ppi / 96.0));
    const int height = static_cast<int>(Round(static_cast<double>(graphic.Height()) * ppi / 96.0));
    metafile.CreateFromRaster(*raster, width < 1 ? 1 : width, height < 1 ? 1 : height);
  }

  // 2. The format with its initial values.
  TRgImageFormat format;
  format.Width = ClampU16(pixelWidth);
  format.Height = ClampU16(pixelHeight);
  format.MMWidth = format.Width * kRgMmPerPixel;
  format.MMHeight = format.Height * kRgMmPerPixel;

  // 3. The application's adjustments.
  if (OnImageFormat) OnImageFormat(formatIndex, format);

  // 4. The border, again from its style and width; a colour beyond the palette becomes 0.
  format.SetBorder(format.BorderStyle, format.BorderWidth,
                   format.BorderColor < kRgBorderPalette.size() ? format.BorderColor : 0);

  // 5. The metafile's size in hundredths of a millimetre.
  const long mm100Width = Round(format.MMWidth * 100);
  const long mm100Height = Round(format.MMHeight * 100);
  if (sourceMetafile == nullptr || sourceMetafile->Enhanced()) {
    metafile.SetMMWidth(static_cast<int>(std::min<long>(mm100Width, 1L << 30)));
    metafile.SetMMHeight(static_cast<int>(std::min<long>(mm100Height, 1L << 30)));
  }

  // 8 (made first so that nothing is written when the conversion fails). The data bytes.
  const std::string data = !windowsKind ? metafile.SaveToBytes()
                           : sourceMetafile != nullptr && !sourceMetafile->Enhanced()
                               ? sourceMetafile->SaveToBytes()
                               : metafile.ToWindowsMetafile();

  // 6 to 8. The group, its border (the colour goes into the colour table even without a
  // border) and the data.
  const TRgPaletteColour colour = kRgBorderPalette[format.BorderColor];
  const int colourIndex = addColour_(colour.r, colour.g, colour.b);
  AppendPictureGroup(format, windowsKind, data, graphicsBinary, colourIndex, out_);
}

std::optional<std::string> TRgPictureWriter::PictureFromFile(const std::string& fileName,
                                                             int formatIndex, bool graphicsBinary,
                                                             bool graphicsWmfCompatible) {
  platform::TPicture picture;
  try {
    picture.LoadFromFile(fileName);
  } catch (const std::exception&) {
    return RgCantLoadFileText(fileName);
  }
  if (picture.Empty()) return RgCantLoadFileText(fileName);
  WritePicture(picture, formatIndex, graphicsBinary, graphicsWmfCompatible);
  return std::nullopt;
}

void TRgPictureWriter::PictureFromField(const platform::TField& field, int formatIndex,
                                        bool graphicsBinary, bool graphicsWmfCompatible) {
  const std::string bytes = field.AsString();
  if (bytes.empty()) return;
  platform::TPicture picture;
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    throw platform::EInvalidGraphic("PNG pictures are not supported; use JPEG or BMP");
  }
  if (LooksLikeJpeg(bytes)) {
    auto jpeg = std::make_unique<platform::TJPEGImage>();
    jpeg->LoadFromBytes(bytes);
    picture.SetGraphic(std::move(jpeg));
  } else {
    auto bitmap = std::make_unique<platform::TBitmap>();
    bitmap->LoadFromBytes(bytes);
    picture.SetGraphic(std::move(bitmap));
  }
  WritePicture(picture, formatIndex, graphicsBinary, graphicsWmfCompatible);
}

void TRgPictureWriter::PictureFromResult(const TRgPicture& result, int formatIndex,
                                         bool graphicsBinary, bool graphicsWmfCompatible) {
  if (result.Empty()) return;
  platform::TPicture picture;
  picture.LoadFromBytes(result.Bytes());
  WritePicture(picture, formatIndex, graphicsBinary, graphicsWmfCompatible);
}

}  // namespace rg
