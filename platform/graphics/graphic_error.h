// The platform's picture error: bytes that are not a valid picture of the kind they claim to be
// (or of any kind the picture classes know).
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// The platform's texts of the picture classes.
inline constexpr const char* kInvalidBitmapText = "Bitmap image is not valid";
inline constexpr const char* kInvalidIconText = "Icon image is not valid";
inline constexpr const char* kInvalidMetafileText = "Metafile is not valid";
inline constexpr const char* kUnknownPictureText = "Unknown picture format";

// Raised by the picture classes when bytes cannot be decoded. what() is the whole message: the
// platform's text, for some faults followed by ": " and the reason (for example RLE-compressed
// bitmaps, PNG icon images). A damaged JPEG gives "JPEG error #" and libjpeg's message code.
class EInvalidGraphic : public std::runtime_error {
 public:
  explicit EInvalidGraphic(const std::string& message) : std::runtime_error(message) {}
};

// Raises EInvalidGraphic with `text` (one of the texts above), followed by ": " and `reason` when
// one is given.
[[noreturn]] inline void ThrowInvalidGraphic(const char* text, const char* reason = nullptr) {
  std::string message = text;
  if (reason != nullptr) {
    message += ": ";
    message += reason;
  }
  throw EInvalidGraphic(message);
}

}  // namespace platform
