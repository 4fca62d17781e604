#include "storage/file/posix_file.h"

#include <cerrno>
#include <thread>

namespace tessera {

platform::OpenOptions nxFileOpenOptions(uint8_t openMode, uint8_t shareMode, bool create,
                                        bool writeThrough) {
  platform::OpenOptions options;
  options.access = openMode == 0   ? platform::FileAccess::kRead
                   : openMode == 1 ? platform::FileAccess::kWrite
                                   : platform::FileAccess::kReadWrite;
  options.share = shareMode == 0   ? platform::FileShare::kExclusive
                  : shareMode == 2 ? platform::FileShare::kReadOnly
                                   : platform::FileShare::kReadWrite;
  options.creation =
      create ? platform::FileCreation::kCreateAlways : platform::FileCreation::kOpenExisting;
  options.writeThrough = writeThrough && openMode != 0;
  return options;
}

namespace {

// Closes and reopens `handle` with `options` (never creating: that would truncate the file);
// when reopening fails, waits `delay` and tries once more. A failure to close is kept in
// `*closeError` and the reopening is tried all the same, so that the file stays usable.
// Returns 0, or the errno of the last attempt (the handle is closed then).
int Reopen(platform::FileSystem& fileSystem, const std::string& name, platform::OpenOptions options,
           std::chrono::milliseconds delay, platform::FileHandle* handle, int* closeError) {
  *closeError = handle->Close();
  options.creation = platform::FileCreation::kOpenExisting;
  if (fileSystem.Open(name, options, handle) == 0) return 0;
  std::this_thread::sleep_for(delay);
  return fileSystem.Open(name, options, handle);
}

}  // namespace

// ---- TnxBasePosixFile ------------------------------------------------------------------------

TnxBasePosixFile::~TnxBasePosixFile() = default;  // the handle closes itself

platform::OpenOptions TnxBasePosixFile::HandleOptions(uint8_t openMode, uint8_t shareMode,
                                                      bool create, bool writeThrough) const {
  return nxFileOpenOptions(openMode, shareMode, create, writeThrough);
}

void TnxBasePosixFile::DoOpen(uint8_t openMode, uint8_t shareMode, bool create, bool writeThrough) {
  const int error = FileSystem().Open(
      fileName_, HandleOptions(openMode, shareMode, create, writeThrough), &handle_);
  if (error != 0) RaiseOpenError(error);
}

void TnxBasePosixFile::DoClose() {
  if (const int error = handle_.Close(); error != 0) RaiseCloseError(error);
}

void TnxBasePosixFile::ReadExact(platform::FileHandle& handle, size_t count, void* buffer,
                                 int64_t position) {
  size_t done = 0;
  if (const int error = handle.ReadAt(buffer, count, position, &done); error != 0) {
    RaiseReadError(error);
  }
  if (done != count) RaiseShortRead(count);
}

void TnxBasePosixFile::DoReadAt(size_t count, void* buffer, int64_t position) {
  ReadExact(handle_, count, buffer, position);
}

void TnxBasePosixFile::DoWriteAt(size_t count, const void* buffer, int64_t position) {
  size_t done = 0;
  if (const int error = handle_.WriteAt(buffer, count, position, &done); error != 0) {
    RaiseWriteError(error);
  }
  if (done != count) RaiseShortWrite(count);
}

void TnxBasePosixFile::DoRead(size_t count, void* buffer) {
  size_t done = 0;
  if (const int error = handle_.Read(buffer, count, &done); error != 0) RaiseReadError(error);
  if (done != count) RaiseShortRead(count);
}

void TnxBasePosixFile::DoWrite(size_t count, const void* buffer) {
  size_t done = 0;
  if (const int error = handle_.Write(buffer, count, &done); error != 0) RaiseWriteError(error);
  if (done != count) RaiseShortWrite(count);
}

void TnxBasePosixFile::DoSeek(int64_t position) {
  int64_t reached = 0;
  if (const int error = handle_.Seek(position, platform::SeekOrigin::kBegin, &reached);
      error != 0) {
    RaiseSeekError(SeekErrorCode(), position, error);
  }
}

int64_t TnxBasePosixFile::DoSize() {
  int64_t size = 0;
  if (const int error = handle_.GetSize(&size); error != 0) {
    RaiseSeekError(SeekErrorCode(), 0, error);
  }
  return size;
}

void TnxBasePosixFile::DoSetSize(int64_t size) {
  if (const int error = handle_.SetEndOfFile(size); error != 0) RaiseSetEndOfFileError(error);
}

void TnxBasePosixFile::DoFlushHandle(bool hard) {
  if (!hard) return;
  if (const int error = handle_.Flush(); error != 0) RaiseFlushError(error);
  int closeError = 0;
  const int error =
      Reopen(FileSystem(), fileName_, HandleOptions(openMode_, shareMode_, false, writeThrough_),
             reopenRetryDelay_, &handle_, &closeError);
  if (error != 0) RaiseOpenError(error);
  if (closeError != 0) RaiseCloseError(closeError);
}

// ---- TnxDualPosixFile ------------------------------------------------------------------------

TnxDualPosixFile::~TnxDualPosixFile() = default;  // the handles close themselves

platform::OpenOptions TnxDualPosixFile::HandleOptions(uint8_t openMode, uint8_t shareMode,
                                                      bool create, bool writeThrough) const {
  // The write handle only writes (it reads only in open mode 0); an exclusive request leaves
  // reading to others, so that the read handle can be opened.
  return nxFileOpenOptions(openMode == 0 ? 0 : 1, shareMode == 0 ? 2 : shareMode, create,
                           writeThrough);
}

void TnxDualPosixFile::DoOpen(uint8_t openMode, uint8_t shareMode, bool create, bool writeThrough) {
  TnxBasePosixFile::DoOpen(openMode, shareMode, create, writeThrough);
  // The read handle reads only, shared with every other handle. (It never asks for write
  // access: with a write-only open mode and a share mode that denies writing, it would be
  // refused by the write handle's own share mode.)
  if (const int error =
          FileSystem().Open(fileName_, nxFileOpenOptions(0, 1, false, false), &readHandle_);
      error != 0) {
    handle_.Close();
    RaiseOpenError(error);
  }
}

void TnxDualPosixFile::DoClose() {
  const int readError = readHandle_.Close();
  TnxBasePosixFile::DoClose();
  if (readError != 0) RaiseCloseError(readError);
}

void TnxDualPosixFile::DoReadAt(size_t count, void* buffer, int64_t position) {
  ReadExact(readHandle_, count, buffer, position);
}

void TnxDualPosixFile::DoRead(size_t, void*) { RaiseReadError(platform::kNotSupportedError); }

void TnxDualPosixFile::DoWrite(size_t, const void*) {
  RaiseWriteError(platform::kNotSupportedError);
}

void TnxDualPosixFile::DoSeek(int64_t position) {
  RaiseSeekError(SeekErrorCode(), position, platform::kNotSupportedError);
}

void TnxDualPosixFile::DoFlushHandle(bool hard) {
  try {
    TnxBasePosixFile::DoFlushHandle(hard);
  } catch (const EnxFileException&) {
    // Without a write handle the object counts as closed: let go of the read handle too.
    if (!handle_.IsOpen()) readHandle_.Close();
    throw;
  }
}

}  // namespace tessera
