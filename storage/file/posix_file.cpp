#include "storage/file/posix_file.h"

#include <cerrno>

namespace tessera {

platform::OpenOptions nxFileOpenOptions(const TnxFileOpenOptions& file) {
  platform::OpenOptions options;
  options.access = file.mode == TnxFileOpenMode::ReadOnly    ? platform::FileAccess::kRead
                   : file.mode == TnxFileOpenMode::WriteOnly ? platform::FileAccess::kWrite
                                                             : platform::FileAccess::kReadWrite;
  options.share = file.share == TnxFileShareMode::Exclusive   ? platform::FileShare::kExclusive
                  : file.share == TnxFileShareMode::DenyWrite ? platform::FileShare::kReadOnly
                                                              : platform::FileShare::kReadWrite;
  options.creation =
      file.create ? platform::FileCreation::kCreateAlways : platform::FileCreation::kOpenExisting;
  options.writeThrough = file.writeThrough && file.mode != TnxFileOpenMode::ReadOnly;
  return options;
}

// ---- TnxBasePosixFile ------------------------------------------------------------------------

TnxBasePosixFile::~TnxBasePosixFile() = default;  // the handle closes itself

platform::OpenOptions TnxBasePosixFile::HandleOptions(const TnxFileOpenOptions& options) const {
  return nxFileOpenOptions(options);
}

void TnxBasePosixFile::DoOpen(const TnxFileOpenOptions& options) {
  const int error = FileSystem().Open(FileName(), HandleOptions(options), &handle_);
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

void TnxBasePosixFile::DoWriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount,
                                       int64_t position) {
  size_t total = 0;
  for (size_t i = 0; i < pieceCount; ++i) total += pieces[i].count;
  size_t done = 0;
  if (const int error = handle_.WriteGatherAt(pieces, pieceCount, position, &done); error != 0) {
    RaiseWriteError(error);
  }
  if (done != total) RaiseShortWrite(total);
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

// The durable flush is fdatasync on the open descriptor (the file system's FlushFile): the
// data and the metadata needed to read it back (the length) are on the disk when it returns.
// The handle stays open, so its share-mode locks are held throughout.
void TnxBasePosixFile::DoFlushHandle(bool hard) {
  if (!hard) return;
  if (const int error = handle_.Flush(); error != 0) RaiseFlushError(error);
}

// ---- TnxDualPosixFile ------------------------------------------------------------------------

TnxDualPosixFile::~TnxDualPosixFile() = default;  // the handles close themselves

platform::OpenOptions TnxDualPosixFile::HandleOptions(const TnxFileOpenOptions& options) const {
  // The write handle only writes (it reads only in ReadOnly mode); an Exclusive request leaves
  // reading to others, so that the read handle can be opened.
  TnxFileOpenOptions write = options;
  if (write.mode != TnxFileOpenMode::ReadOnly) write.mode = TnxFileOpenMode::WriteOnly;
  if (write.share == TnxFileShareMode::Exclusive) write.share = TnxFileShareMode::DenyWrite;
  return nxFileOpenOptions(write);
}

void TnxDualPosixFile::DoOpen(const TnxFileOpenOptions& options) {
  TnxBasePosixFile::DoOpen(options);
  // The read handle reads only, shared with every other handle. (It never asks for write
  // access: with a WriteOnly open mode and a share mode that denies writing, it would be
  // refused by the write handle's own share mode.)
  const TnxFileOpenOptions read = {.mode = TnxFileOpenMode::ReadOnly,
                                   .share = TnxFileShareMode::Shared};
  if (const int error = FileSystem().Open(FileName(), nxFileOpenOptions(read), &readHandle_);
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

void TnxDualPosixFile::DoFlushHandle(bool hard) { TnxBasePosixFile::DoFlushHandle(hard); }

}  // namespace tessera
