/*
 * Loads an RTF template whole into one byte string, checks its opening signature and hands out
 * characters from a position that the caller keeps and passes in.
 */
#include "report/rtf/template_text.h"

#include <cstdint>
#include <new>

#include "report/base/errors.h"

namespace rg {

void TRgTemplateText::LoadFromFile(const std::string& path, platform::FileSystem& fs) {
  // Cleared first, so a failed load leaves the object empty instead of holding the previous
  // template.
  bytes_.clear();
  const std::string cantRead = "Can't read report template from file: " + path;
  platform::FileHandle file;
  platform::OpenOptions options;  // read only, shared
  if (fs.Open(path, options, &file) != 0) throw EIOError(cantRead);
  int64_t size = 0;
  if (file.GetSize(&size) != 0 || size < 0) throw EIOError(cantRead);
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    throw EIOError("Can't read file " + path);
  } catch (const std::length_error&) {
    throw EIOError("Can't read file " + path);
  }
  // The count of bytes read starts at 0 for every read.
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked, so the next one continues at the first missing
  // byte; a zero count must end the loop or it would never finish.
  while (done < bytes.size()) {
    std::size_t n = 0;
    if (file.ReadAt(bytes.data() + done, bytes.size() - done, static_cast<int64_t>(done), &n) !=
            0 ||
        n == 0) {
      break;
    }
    done += n;
  }
  if (done != bytes.size()) throw EIOError(cantRead);
  bytes_ = std::move(bytes);
}

void TRgTemplateText::CheckRtf() const {
  if (bytes_.compare(0, 5, "{\\rtf") != 0) throw EBadRtfFormat("Template is not RTF file.");
}

char TRgTemplateText::ReadChar(std::size_t* pos) const {
  while (*pos < bytes_.size()) {
    const char c = bytes_[(*pos)++];
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= 32 || c == '\n' || c == '\t') return c;
  }
  // Unambiguous as an end mark, because a byte 26 inside the text is below 32 and was skipped
  // above.
  return kEndOfTemplate;
}

}  // namespace rg
