// Writes pictures into the report as RTF picture groups: takes the picture from a file, a field
// or a function result, turns it into a metafile, lets the application adjust its size, scale
// and border (OnImageFormat), and appends "{\pict ...}" to the output.
//
// The group: "{\pict\picscalexX\picscaleyY\piccropl0\piccropr0\piccropt0\piccropb0\picwW\pichH"
// then "\emfblip" (enhanced metafile) or "\wmetafile8" (Windows metafile), the goal sizes
// "\picwgoalGW\pichgoalGH" in twips, the border words, the data ("\bin" + count + " " + bytes,
// or " " + upper-case hexadecimal digits), a carriage return and "}".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/field.h"
#include "platform/graphics/picture.h"
#include "report/expr/value.h"
#include "report/picture/image_format.h"

namespace rg {

// Adds a colour to the document's colour table and returns its index there (the colour table's
// "Add colour"; an existing entry keeps its index).
using TRgAddColour = std::function<int(uint8_t r, uint8_t g, uint8_t b)>;
// The application's hook on each picture: FormatIndex is the FIMG parameter of the tag (0
// without one); ImageFormat may be changed.
using TRgImageFormatEvent = std::function<void(int FormatIndex, TRgImageFormat& ImageFormat)>;

// The colour table entry of a colour: "\redR\greenG\blueB;".
std::string RgColourEntry(uint8_t r, uint8_t g, uint8_t b);

// The text written in place of a picture file that cannot be loaded (to be escaped by the
// caller): "#Can't load file " + the name.
std::string RgCantLoadFileText(std::string_view fileName);

// Not thread-safe; one writer serves one run. Copying is disabled (it points at the output).
class TRgPictureWriter {
 public:
  // `out` receives the groups (appended); `addColour` adds border colours to the document's
  // colour table. Requires: out not null, addColour set; both outlive the writer.
  TRgPictureWriter(std::string* out, TRgAddColour addColour);
  TRgPictureWriter(const TRgPictureWriter&) = delete;
  TRgPictureWriter& operator=(const TRgPictureWriter&) = delete;

  // Called for every picture before its group is written. Default: unset.
  TRgImageFormatEvent OnImageFormat;

  // Writes `picture` as one picture group; an empty picture writes nothing. With
  // `graphicsBinary` the data follow "\bin", else as hexadecimal digits; with
  // `graphicsWmfCompatible` the picture is a Windows metafile, else an enhanced one.
  // A Windows metafile source is written as a Windows metafile in either case (its records are
  // kept as they are; there is nothing to draw them into an enhanced metafile with).
  // Throws: platform::EInvalidGraphic when the picture cannot become a metafile (a side beyond
  // 32767 pixels); nothing is written then.
  void WritePicture(const platform::TPicture& picture, int formatIndex, bool graphicsBinary,
                    bool graphicsWmfCompatible);

  // The picture of a file of any known kind (bitmap, icon, metafile, enhanced metafile, JPEG).
  // Returns nullopt when the picture was written, or the text to write instead (escaped by the
  // caller) when the file cannot be read or is no valid picture: RgCantLoadFileText(fileName).
  std::optional<std::string> PictureFromFile(const std::string& fileName, int formatIndex,
                                             bool graphicsBinary, bool graphicsWmfCompatible);

  // The picture held by a field (a graphic or blob field, or any field under FIMG): its bytes
  // are a JPEG image when the first 20 bytes hold "GIF8" or "JFIF" or the bytes start with the
  // JPEG marker FF D8 FF, otherwise a bitmap. A null or empty field writes nothing.
  // Throws: platform::EInvalidGraphic "Bitmap image is not valid" or "JPEG error #..." for bytes
  // that are neither, "PNG pictures are not supported; use JPEG or BMP" for a PNG image; field
  // errors as the field raises them.
  void PictureFromField(const platform::TField& field, int formatIndex, bool graphicsBinary,
                        bool graphicsWmfCompatible);

  // The picture a function filled (its bytes of any known kind); an empty one writes nothing.
  // Throws: platform::EInvalidGraphic for bytes that are no valid picture.
  void PictureFromResult(const TRgPicture& result, int formatIndex, bool graphicsBinary,
                         bool graphicsWmfCompatible);

 private:
  std::string* out_;
  TRgAddColour addColour_;
};

}  // namespace rg
