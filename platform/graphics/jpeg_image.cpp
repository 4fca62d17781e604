#include "platform/graphics/jpeg_image.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "platform/graphics/graphic_error.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace platform {

namespace {

// libjpeg's error manager reports fatal errors through error_exit, which must not return: it
// jumps back to the decoder below, which then raises EInvalidGraphic with the message code.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int code = 0;
  bool truncated = false;
};

extern "C" void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->code = err->pub.msg_code;
  std::longjmp(err->jump, 1);
}

// Warnings are not printed. "Premature end of JPEG file" is remembered: libjpeg fills the rest of
// such a picture with grey, and a picture cut short is refused rather than shown damaged.
extern "C" void OnJpegMessage(j_common_ptr cinfo, int msgLevel) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (msgLevel < 0) {
    err->pub.num_warnings++;
    if (err->pub.msg_code == JWRN_JPEG_EOF) {
      err->truncated = true;
      err->code = err->pub.msg_code;
    }
  }
}

// Holds the decompressor so that it is destroyed on every way out.
struct Decompressor {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void JpegError(int code) {
  throw EInvalidGraphic("JPEG error #" + std::to_string(code));
}

// Decodes into `out`; returns the libjpeg message code of a failure, or -1 on success. Kept free
// of C++ objects with destructors between setjmp and the jumps that may come back to it.
int Decode(Decompressor& d, const unsigned char* data, unsigned long size, TBitmap& out,
           std::vector<unsigned char>& row) {
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = OnJpegError;
  d.err.pub.emit_message = OnJpegMessage;
  if (setjmp(d.err.jump) != 0) return d.err.code;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, data, size);
  jpeg_read_header(&d.cinfo, TRUE);
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  const unsigned width = d.cinfo.output_width;
  const unsigned height = d.cinfo.output_height;
  const int components = d.cinfo.output_components;
  if (width == 0 || height == 0 || width > static_cast<unsigned>(kMaxBitmapSide) ||
      height > static_cast<unsigned>(kMaxBitmapSide) || int64_t{width} * height > kMaxBitmapPixels)
    return JERR_IMAGE_TOO_BIG;
  out.SetSize(static_cast<int>(width), static_cast<int>(height));
  row.resize(static_cast<std::size_t>(width) * components);
  // Adobe writes CMYK JPEGs inverted (0 = full ink), which is what libjpeg hands out for them.
  const bool inverted = cmyk && d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(d.cinfo.output_scanline);
    if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) return JWRN_JPEG_EOF;
    for (unsigned x = 0; x < width; ++x) {
      const unsigned char* s = row.data() + static_cast<std::size_t>(x) * components;
      TRgbaPixel px;
      if (cmyk) {
        unsigned c = s[0], m = s[1], yy = s[2], k = s[3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        px = TRgbaPixel{static_cast<uint8_t>(c * k / 255), static_cast<uint8_t>(m * k / 255),
                        static_cast<uint8_t>(yy * k / 255), 255};
      } else {
        px = TRgbaPixel{s[0], s[1], s[2], 255};
      }
      out.SetPixel(static_cast<int>(x), y, px);
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return d.err.truncated ? d.err.code : -1;
}

}  // namespace

void TJPEGImage::LoadFromBytes(std::string_view bytes) {
  if (bytes.size() < 2) JpegError(JERR_INPUT_EMPTY);
  Decompressor d;
  TBitmap decoded;
  std::vector<unsigned char> row;
  const int code = Decode(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), decoded, row);
  if (code >= 0) JpegError(code);
  bitmap_ = std::move(decoded);
  bytes_.assign(bytes);
}

}  // namespace platform
