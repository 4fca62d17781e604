/*
 * Recognises picture data by its leading bytes and keeps the matching graphic object. A file is
 * read into memory first and then takes the same path as bytes: the detector names the kind, a new
 * graphic of that class parses the whole block, and the result replaces the one held.
 */
#include "platform/graphics/picture.h"

#include "platform/data/stream.h"
#include "platform/graphics/bitmap.h"
#include "platform/bytes/endian.h"
#include "platform/graphics/graphic_error.h"
#include "platform/graphics/icon.h"
#include "platform/graphics/jpeg_image.h"
#include "platform/graphics/metafile.h"

namespace platform {


TPictureFormat DetectPictureFormat(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() >= 2 && p[0] == 'B' && p[1] == 'M') return TPictureFormat::pfBitmap;
  if (bytes.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
    return TPictureFormat::pfJpeg;
  if (bytes.size() >= 6 && getU16(p) == 0 && getU16(p + 2) == 1 && getU16(p + 4) != 0)
    return TPictureFormat::pfIcon;
  // The size test covers the last field read, four bytes at offset 40, so a shorter block is not
  // read past its end.
  if (bytes.size() >= 44 && getU32(p) == 1 && getU32(p + 40) == 0x464D4520)
    return TPictureFormat::pfEnhancedMetafile;
  if (bytes.size() >= 4 && getU32(p) == 0x9AC6CDD7) return TPictureFormat::pfMetafile;
  // A Windows metafile without placeable header: recognised so that its refusal says why.
  if (bytes.size() >= 4 && (getU16(p) == 1 || getU16(p) == 2) && getU16(p + 2) == 9)
    return TPictureFormat::pfMetafile;
  return TPictureFormat::pfUnknown;
}

void TPicture::LoadFromBytes(std::string_view bytes) {
  if (bytes.empty()) {
    graphic_.reset();
    return;
  }
  switch (DetectPictureFormat(bytes)) {
    case TPictureFormat::pfBitmap: {
      // The graphic is loaded in a local and moved into graphic_ afterwards. If the loader throws,
      // the local is destroyed and the picture keeps what it held; the other cases follow the same
      // order.
      auto g = std::make_unique<TBitmap>();
      g->LoadFromBytes(bytes);
      graphic_ = std::move(g);
      return;
    }
    case TPictureFormat::pfJpeg: {
      auto g = std::make_unique<TJPEGImage>();
      g->LoadFromBytes(bytes);
      graphic_ = std::move(g);
      return;
    }
    case TPictureFormat::pfIcon: {
      auto g = std::make_unique<TIcon>();
      g->LoadFromBytes(bytes);
      graphic_ = std::move(g);
      return;
    }
    case TPictureFormat::pfEnhancedMetafile:
    case TPictureFormat::pfMetafile: {
      auto g = std::make_unique<TMetafile>();
      g->LoadFromBytes(bytes);
      graphic_ = std::move(g);
      return;
    }
    case TPictureFormat::pfUnknown:
      break;
  }
  // Only pfUnknown gets here from the cases above, and graphic_ has not been touched.
  throw EInvalidGraphic(kUnknownPictureText);
}

void TPicture::LoadFromFile(const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  LoadFromBytes(stream.Bytes());
}

}  // namespace platform
