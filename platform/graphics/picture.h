// TPicture: holds one picture of any kind the platform knows (bitmap, JPEG image, icon, enhanced
// or Windows metafile), loaded from a file or from bytes. The kind is recognised from the content,
// not from the file name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/graphics/graphic.h"

namespace platform {

// The kinds of picture content recognised by their first bytes.
enum class TPictureFormat { pfUnknown, pfBitmap, pfJpeg, pfIcon, pfEnhancedMetafile, pfMetafile };

// The kind of `bytes` judged by their signature only ("BM"; FF D8 FF; an icon header; an EMF
// header with " EMF" at 40; the placeable WMF key). Total.
TPictureFormat DetectPictureFormat(std::string_view bytes);

// Not thread-safe. Copying is disabled; the picture owns its graphic.
class TPicture {
 public:
  TPicture() = default;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  // The graphic held, or nullptr when the picture is empty.
  TGraphic* Graphic() const { return graphic_.get(); }
  // Takes ownership of `graphic` (may be null: the picture becomes empty).
  void SetGraphic(std::unique_ptr<TGraphic> graphic) { graphic_ = std::move(graphic); }
  // True when no graphic is held or the graphic is empty.
  bool Empty() const { return graphic_ == nullptr || graphic_->Empty(); }
  int Width() const { return graphic_ ? graphic_->Width() : 0; }
  int Height() const { return graphic_ ? graphic_->Height() : 0; }
  void Clear() { graphic_.reset(); }

  // Loads any known kind from `bytes`. Empty bytes make the picture empty.
  // Throws: EInvalidGraphic with the kind's message for damaged content, or "Unknown picture
  // format" when the bytes are of no known kind; the picture is unchanged then.
  void LoadFromBytes(std::string_view bytes);
  // Loads a file's content as LoadFromBytes does.
  // Throws: EDatabaseError "Cannot open file ..." when the file cannot be read; as LoadFromBytes.
  void LoadFromFile(const std::string& path);

 private:
  std::unique_ptr<TGraphic> graphic_;
};

}  // namespace platform
