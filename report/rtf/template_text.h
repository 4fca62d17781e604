// The RTF template held in memory for one run.
//
// The whole template file is read at once; the scanner works on its bytes by position and the
// compiled commands refer to byte ranges of it, so literal text is never copied before the
// execution pass writes it. Positions are 0-based byte offsets. Not thread-safe; owned by the run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file/file_system.h"

namespace rg {

// The byte the reader returns past the end of the template.
inline constexpr char kEndOfTemplate = 26;

class TRgTemplateText {
 public:
  TRgTemplateText() = default;
  explicit TRgTemplateText(std::string bytes) : bytes_(std::move(bytes)) {}
  TRgTemplateText(const TRgTemplateText&) = delete;
  TRgTemplateText& operator=(const TRgTemplateText&) = delete;
  TRgTemplateText(TRgTemplateText&&) = default;
  TRgTemplateText& operator=(TRgTemplateText&&) = default;

  // Reads the whole file `path` through `fs` into memory, replacing any text held.
  // Throws EIOError "Can't read report template from file: " + path when the file is missing, not
  // openable or yields fewer bytes than its size; EIOError "Can't read file " + path on any other
  // failure (no memory for the text).
  void LoadFromFile(const std::string& path,
                    platform::FileSystem& fs = platform::defaultFileSystem());

  // Throws EBadRtfFormat "Template is not RTF file." unless the text starts exactly with "{\rtf".
  void CheckRtf() const;

  // Drops the text held.
  void Clear() { bytes_.clear(); }

  std::string_view Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }

  // Returns the byte at `pos`, or kEndOfTemplate past the end.
  char At(std::size_t pos) const { return pos < bytes_.size() ? bytes_[pos] : kEndOfTemplate; }

  // Reads one character at `*pos` and advances past it: control bytes below 32 other than line
  // feed and tab are passed over (so carriage returns vanish); past the end returns
  // kEndOfTemplate and leaves `*pos` at the end.
  char ReadChar(std::size_t* pos) const;

 private:
  std::string bytes_;
};

}  // namespace rg
