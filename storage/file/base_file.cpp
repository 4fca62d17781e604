/*
 * Gives every file variant the same guarded front. A public operation checks the name and open
 * state, settles the temporary case itself, and hands the rest to the variant's Do... method.
 * Block reads and writes sit on top of ReadAt and WriteAt and add the cipher for every position
 * but 0. Modes, block geometry and the dirty list share one state struct, which Open and the
 * setters fill. Failures detected here leave through the Raise... helpers or CheckState as
 * EnxFileException.
 */
#include "storage/file/base_file.h"

#include <cstring>
#include <limits>

#include "infra/memory_manager.h"
#include "infra/str_format.h"

namespace tessera {
namespace {

// strerror_r returns an int on some C libraries and a char pointer on others. Overload resolution
// picks the matching helper at compile time, so the other one stays unused on that platform.
[[maybe_unused]] const char* StrErrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrErrorResult(const char* result, const char*) { return result; }

constexpr int64_t kLargestFileSize = std::numeric_limits<int64_t>::max();

}  // namespace

std::string nxSystemErrorText(int osError) {
  char buffer[256] = {};
  // The pointer form may return text that does not lie in `buffer`, so the result of the helper is
  // used and not `buffer` itself. The returned std::string copies the text before `buffer` goes
  // out of scope.
  return StrErrorResult(strerror_r(osError, buffer, sizeof buffer), buffer);
}

TnxBaseFile::TnxBaseFile(std::string fileName, platform::FileSystem& fileSystem)
    : fileSystem_(fileSystem) {
  state_.fileName = std::move(fileName);
  // This is room, not a limit: a 513th block makes the vector grow.
  state_.dirtyBlocks.reserve(kDirtyListCapacity);
}

// The variants close their own handles in their destructors (a virtual call from here would
// not reach them); a temporary object has nothing to close.
void TnxBaseFile::SetHeaderLayout(const TnxBaseFileLayout& layout) {
  state_.blockSizeCode = layout.blockSizeCode;
  state_.usableBlockSize = layout.usableBlockSize;
  state_.blockCount = layout.blockCount;
  state_.formatVersion = layout.formatVersion;
  // Only the name is stored. Blocks are enciphered only once SetEncryptionEngine has supplied an
  // engine, because ReadBlockAt and WriteBlockAt test that pointer and not this name.
  state_.encryptionEngineName = layout.encryptionEngineName;
  state_.streamEngineName = layout.streamEngineName;
  state_.headerFormat = layout.headerFormat;
}

TnxBaseFile::~TnxBaseFile() = default;

void TnxBaseFile::CheckState(bool wantOpen) const {
  if (state_.fileName.empty() || IsOpen() != wantOpen) throw EnxFileException(nxe_FileInvalidData);
}

// The temporary flag selects which open state counts, so changing it on an open object would
// switch the answer to the other one.
bool TnxBaseFile::IsOpen() const { return IsTemporary() ? temporaryOpen_ : DoIsOpen(); }

void TnxBaseFile::Open(const TnxFileOpenOptions& options) {
  CheckState(false);
  // The enumeration can hold any uint8_t, so a cast value such as 3 is caught here, for temporary
  // objects too, before any state changes.
  if (static_cast<uint8_t>(options.mode) > static_cast<uint8_t>(TnxFileOpenMode::ReadWrite)) {
    RaiseOpenError(EINVAL);
  }
  if (IsTemporary()) {
    state_.openMode = options.mode;
    state_.shareMode = options.share;
    state_.writeThrough = options.writeThrough;
    temporaryOpen_ = true;
    return;
  }
  TnxFileOpenOptions used = options;
  // The desktop's read-only attribute: such a file is opened for reading only unless it is
  // being created (which then fails on its own when the file cannot be written).
  if (!used.create && used.mode != TnxFileOpenMode::ReadOnly) {
    platform::FileAttributes attributes;
    // When the attributes cannot be read, for instance because the file does not exist, the
    // requested mode stays and DoOpen meets the real error.
    if (fileSystem_.GetFileAttributes(state_.fileName, &attributes) == 0 && attributes.readOnly) {
      used.mode = TnxFileOpenMode::ReadOnly;
    }
  }
  DoOpen(used);
  // Recorded only after DoOpen returns. If it throws, the state keeps its earlier modes.
  state_.openMode = used.mode;
  state_.shareMode = used.share;
  state_.writeThrough = used.writeThrough;
}

void TnxBaseFile::Close() {
  CheckState(true);
  if (IsTemporary()) {
    temporaryOpen_ = false;
    return;
  }
  DoClose();
}

void TnxBaseFile::ReadAt(size_t count, void* buffer, int64_t position) {
  CheckState(true);
  // The Raise... helpers never return, so a temporary object does not reach the variant's method.
  if (IsTemporary()) RaiseReadError(platform::kNotSupportedError);
  DoReadAt(count, buffer, position);
}

void TnxBaseFile::WriteAt(size_t count, const void* buffer, int64_t position) {
  CheckState(true);
  if (IsTemporary()) RaiseWriteError(platform::kNotSupportedError);
  DoWriteAt(count, buffer, position);
}

void TnxBaseFile::WriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount,
                                int64_t position) {
  CheckState(true);
  if (IsTemporary()) RaiseWriteError(platform::kNotSupportedError);
  DoWriteGatherAt(pieces, pieceCount, position);
}

void TnxBaseFile::DoWriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount,
                                  int64_t position) {
  // The first pass sizes the buffer, the second fills it. Pieces of 16, 0 and 4096 bytes give a
  // total of 4112 and start at 0, 16 and 16.
  size_t total = 0;
  for (size_t i = 0; i < pieceCount; ++i) total += pieces[i].count;
  std::vector<uint8_t> gathered(total);
  size_t at = 0;
  for (size_t i = 0; i < pieceCount; ++i) {
    // An empty piece may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (pieces[i].count != 0) std::memcpy(gathered.data() + at, pieces[i].data, pieces[i].count);
    at += pieces[i].count;
  }
  DoWriteAt(total, gathered.data(), position);
}

void TnxBaseFile::Read(size_t count, void* buffer) {
  CheckState(true);
  if (IsTemporary()) RaiseReadError(platform::kNotSupportedError);
  DoRead(count, buffer);
}

void TnxBaseFile::Write(size_t count, const void* buffer) {
  CheckState(true);
  if (IsTemporary()) RaiseWriteError(platform::kNotSupportedError);
  DoWrite(count, buffer);
}

void TnxBaseFile::Seek(int64_t position) {
  CheckState(true);
  if (IsTemporary()) RaiseSeekError(nxe_ReadFailure, position, platform::kNotSupportedError);
  DoSeek(position);
}

void TnxBaseFile::ReadBlockAt(uint32_t size, uint8_t* buffer, int64_t position) {
  ReadAt(size, buffer, position);
  // Block 0 stays in the clear because its header names the encryption engine, which must be known
  // before anything can be deciphered. A failed read throws first, so partial data is never
  // deciphered.
  if (encryptionEngine_ && position != 0) encryptionEngine_->Decrypt(buffer, size);
}

void TnxBaseFile::WriteBlockAt(uint32_t size, const uint8_t* buffer, int64_t position) {
  if (!encryptionEngine_ || position == 0) {
    WriteAt(size, buffer, position);
    return;
  }
  // WriteAt checks again, but checking here refuses a closed file before a scratch block is taken
  // and the data enciphered.
  CheckState(true);
  // A whole block is enciphered into a scratch block from the block pool, so that writing
  // enciphered blocks takes nothing from the system heap; any other size gets a buffer of its
  // own.
  if (size == BlockSize()) {
    TnxBlockHolder scratch(static_cast<int>(state_.blockSizeCode));
    uint8_t* image = static_cast<uint8_t*>(scratch.Get());
    encryptionEngine_->Encrypt(buffer, image, size);
    WriteAt(size, image, position);
    return;
  }
  std::vector<uint8_t> scratch(size);
  encryptionEngine_->Encrypt(buffer, scratch.data(), size);
  WriteAt(size, scratch.data(), position);
}

int64_t TnxBaseFile::Size() {
  CheckState(true);
  if (IsTemporary()) RaiseSeekError(nxe_ReadFailure, 0, platform::kNotSupportedError);
  return DoSize();
}

void TnxBaseFile::SetSize(int64_t size) {
  CheckState(true);
  if (IsTemporary()) RaiseSetEndOfFileError(platform::kNotSupportedError);
  DoSetSize(size);
}

void TnxBaseFile::FlushHandle(bool hard) {
  CheckState(true);
  if (IsTemporary()) return;
  DoFlushHandle(hard);
}

int64_t TnxBaseFile::MaxFileSize() {
  CheckState(true);
  if (IsTemporary()) return kLargestFileSize;
  platform::VolumeInfo volume;
  // A failed query gives 0 and no exception, so callers cannot tell it from a volume whose limit
  // is 0.
  if (fileSystem_.GetVolumeInfo(state_.fileName, &volume) != 0) return 0;
  return MaxFileSizeFor(volume);
}

int64_t TnxBaseFile::MaxFileSizeFor(const platform::VolumeInfo& volume) {
  struct Row {
    const char* name;
    int64_t size;
  };
  // The desktop's own file systems; the figures the table format was made for. (The desktop
  // gives a "FAT" floppy in drive A: 1,457,664 bytes; Linux has no such drive name, so every
  // "FAT" volume gets the general figure.)
  static const Row kRows[] = {
      {"FAT32", 4294967294}, {"NTFS", kLargestFileSize}, {"FAT16", 2147483647}, {"FAT", 2147483647},
      {"CDFS", 0},
  };
  // Names are compared whole and case-sensitively, so "FAT32" never matches the "FAT" row. A
  // listed name wins over the volume's own maxFileSize.
  for (const Row& row : kRows) {
    if (volume.fileSystemName == row.name) return row.size;
  }
  if (volume.fileSystemName.empty()) return 0;
  // A negative figure is reported as 0.
  return volume.maxFileSize > 0 ? volume.maxFileSize : 0;
}

void TnxBaseFile::RaiseSystemError(int32_t code, const char* what, int osError) const {
  throw EnxFileException(code, "INTERNAL: %s [%s, error %d, %s]", what, state_.fileName.c_str(),
                         osError, nxSystemErrorText(osError).c_str());
}

void TnxBaseFile::RaiseOpenError(int osError) const {
  RaiseSystemError(nxe_FileInUse, "File could not be opened", osError);
}

void TnxBaseFile::RaiseCloseError(int osError) const {
  RaiseSystemError(nxe_FileCloseFailed, "File could not be closed", osError);
}

void TnxBaseFile::RaiseReadError(int osError) const {
  RaiseSystemError(nxe_ReadFailure, "Error when reading from file", osError);
}

void TnxBaseFile::RaiseWriteError(int osError) const {
  RaiseSystemError(nxe_WriteFailure, "Error when writing to file", osError);
}

void TnxBaseFile::RaiseFlushError(int osError) const {
  // Shares its code with write and end-of-file failures; only the message text tells them apart.
  RaiseSystemError(nxe_WriteFailure, "Error when flushing file", osError);
}

void TnxBaseFile::RaiseSetEndOfFileError(int osError) const {
  RaiseSystemError(nxe_WriteFailure, "Error when setting end-of-file", osError);
}

void TnxBaseFile::RaiseSeekError(int32_t code, int64_t offset, int osError) const {
  throw EnxFileException(
      code, "INTERNAL: Error when seeking to position in file [%s, offset %lld, error %d, %s]",
      state_.fileName.c_str(), static_cast<long long>(offset), osError,
      nxSystemErrorText(osError).c_str());
}

void TnxBaseFile::RaiseShortRead(size_t count) const {
  // No errno is reported, as the message concerns a byte count and not a failed system call.
  throw EnxFileException(nxe_ReadFailure,
                         "INTERNAL: Could not read exact number of bytes from file [%s, %zu bytes]",
                         state_.fileName.c_str(), count);
}

void TnxBaseFile::RaiseShortWrite(size_t count) const {
  throw EnxFileException(nxe_WriteFailure,
                         "INTERNAL: Could not write exact number of bytes to file [%s, %zu bytes]",
                         state_.fileName.c_str(), count);
}

}  // namespace tessera
