// A stream over an open file, for the report's output file and its temporary file.
//
// Create opens a file anew (created or emptied), CreateNew only where no file has the name;
// OpenExisting opens an existing one for reading and writing. Short reads and writes are reported
// through the stream's Read/Write counts (TStream's ReadBuffer/WriteBuffer raise on them). Owns its
// handle. Not thread-safe.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/data/stream.h"
#include "platform/file/file_system.h"

namespace rg {

// A file cannot be created: "Cannot create file "<name>". <system text>".
class EFCreateError : public std::runtime_error {
 public:
  explicit EFCreateError(const std::string& message) : std::runtime_error(message) {}
};

class TRgFileStream : public platform::TStream {
 public:
  // Creates `path` (emptied when it exists) for writing and reading.
  // Throws: EFCreateError when it cannot be created.
  static std::unique_ptr<TRgFileStream> Create(const std::string& path, platform::FileSystem& fs);
  // Creates `path` for writing and reading when no file has that name; null with `*error` set
  // (EEXIST when the name is taken) otherwise.
  static std::unique_ptr<TRgFileStream> CreateNew(const std::string& path, platform::FileSystem& fs,
                                                  int* error);
  // Opens the existing `path` for reading and writing. Throws: EFCreateError.
  static std::unique_ptr<TRgFileStream> OpenExisting(const std::string& path,
                                                     platform::FileSystem& fs);

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;
  // Closes the file; returns 0 or errno.
  int Close() { return handle_.Close(); }

 private:
  TRgFileStream() = default;
  static std::unique_ptr<TRgFileStream> OpenWith(const std::string& path,
                                                 platform::FileCreation creation,
                                                 platform::FileSystem& fs);
  platform::FileHandle handle_;
  int64_t position_ = 0;
};

}  // namespace rg
