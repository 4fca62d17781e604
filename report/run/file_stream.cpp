/*
 * Adapts a positional file handle to the stream interface. The factories open the handle for
 * reading and writing; Read and Write then pass the stream's own position to it and advance that
 * position by the bytes actually transferred. Seek only changes this number and does not touch the
 * file.
 */
#include "report/run/file_stream.h"

#include <algorithm>
#include <cstring>

namespace rg {

std::unique_ptr<TRgFileStream> TRgFileStream::OpenWith(const std::string& path,
                                                       platform::FileCreation creation,
                                                       platform::FileSystem& fs) {
  std::unique_ptr<TRgFileStream> s(new TRgFileStream());
  platform::OpenOptions options;
  options.access = platform::FileAccess::kReadWrite;
  options.share = platform::FileShare::kReadOnly;
  options.creation = creation;
  const int rc = fs.Open(path, options, &s->handle_);
  if (rc != 0) {
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(rc));
  }
  return s;
}

std::unique_ptr<TRgFileStream> TRgFileStream::Create(const std::string& path,
                                                     platform::FileSystem& fs) {
  return OpenWith(path, platform::FileCreation::kCreateAlways, fs);
}

std::unique_ptr<TRgFileStream> TRgFileStream::CreateNew(const std::string& path,
                                                        platform::FileSystem& fs, int* error) {
  std::unique_ptr<TRgFileStream> s(new TRgFileStream());
  platform::OpenOptions options;
  options.access = platform::FileAccess::kReadWrite;
  options.share = platform::FileShare::kReadOnly;
  options.creation = platform::FileCreation::kCreateNew;
  *error = fs.Open(path, options, &s->handle_);
  // Reported by code instead of an exception, so that CreateBeside can try another name on EEXIST
  // and give up on other errors.
  if (*error != 0) return nullptr;
  return s;
}

std::unique_ptr<TRgFileStream> TRgFileStream::OpenExisting(const std::string& path,
                                                           platform::FileSystem& fs) {
  return OpenWith(path, platform::FileCreation::kOpenExisting, fs);
}

std::size_t TRgFileStream::Read(void* buffer, std::size_t count) {
  std::size_t done = 0;
  // On an error the position stays put and the count is 0.
  if (handle_.ReadAt(buffer, count, position_, &done) != 0) return 0;
  position_ += static_cast<int64_t>(done);
  return done;
}

std::size_t TRgFileStream::Write(const void* buffer, std::size_t count) {
  std::size_t done = 0;
  if (handle_.WriteAt(buffer, count, position_, &done) != 0) return 0;
  position_ += static_cast<int64_t>(done);
  return done;
}

int64_t TRgFileStream::Seek(int64_t offset, platform::TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == platform::TSeekOrigin::soCurrent) base = position_;
  if (origin == platform::TSeekOrigin::soEnd) base = Size();
  // Stops at the start but not at the end: from position 10, an offset of -25 with soCurrent gives
  // -15 and so 0.
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

// The position is not adjusted, so after shrinking the file it may lie beyond the new end.
void TRgFileStream::SetSize(int64_t newSize) { handle_.SetEndOfFile(newSize); }

// Asks the handle on each call, so a seek from the end follows the file's growth.
int64_t TRgFileStream::Size() {
  int64_t size = 0;
  handle_.GetSize(&size);
  return size;
}

}  // namespace rg
