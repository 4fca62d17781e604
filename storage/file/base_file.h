// The file layer of the table storage: a file object (`TnxBaseFile`) performs positioned,
// exact reads and writes of bytes and whole blocks on one operating-system file, with an
// optional cipher applied to every block but block 0, and keeps the per-file state the header
// format and the buffer manager share (block size, block counts, dirty list ...).
//
// The operating-system variants are in storage/file/posix_file.h. All I/O goes through a
// platform::FileSystem, so a test can wrap the real one and make one call fail.
//
// The block-level operations (loading a cached block, marking it dirty, extending the file,
// writing the dirty blocks, discarding them) are added by the buffer manager on top of this
// class (storage/buffer/file_blocks.h); they use the state accessors and setters below,
// ReadBlockAt/WriteBlockAt, Size/SetSize and FlushHandle.
//
// Errors: every failure raises EnxFileException with the file name, the system's error number
// (errno) and its text; errno is turned into that exception here and nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "platform/file/file_system.h"

namespace tessera {

class TnxReadOnlyBlock;
class TnxBaseFileHeaderAccessFactory;

// Errors of the file layer (codes 9217, 9218, 9221, 15360, 15363, 15393, 15394).
class EnxFileException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// The cipher the file layer applies to whole block images (the encryption engine implements
// it). Block 0 is never passed to it.
// Thread-safety: called by the one thread that uses the file object at a time.
class TnxBlockCipherHook {
 public:
  virtual ~TnxBlockCipherHook() = default;
  // Enciphers the `blockSize` bytes at `source` into `target` (distinct buffers of that size);
  // `source` is left as it was.
  virtual void Encrypt(const uint8_t* source, uint8_t* target, uint32_t blockSize) = 0;
  // Deciphers the `blockSize` bytes at `buffer` in place.
  virtual void Decrypt(uint8_t* buffer, uint32_t blockSize) = 0;
};

// What a handle may do with the file. The values are the system's open-mode numbers.
enum class TnxFileOpenMode : uint8_t {
  ReadOnly = 0,
  WriteOnly = 1,
  ReadWrite = 2,
};

// What other handles on the same file may do while this one is open (between processes too).
// The values are the system's share-mode numbers.
enum class TnxFileShareMode : uint8_t {
  Exclusive = 0,  // no other handle
  Shared = 1,     // others may read and write
  DenyWrite = 2,  // others may only read
};

// How TnxBaseFile::Open opens the file. Callers name the members they set:
//   file->Open({.mode = TnxFileOpenMode::ReadWrite, .create = true});
struct TnxFileOpenOptions {
  // What the handle may do. Default: ReadWrite.
  TnxFileOpenMode mode = TnxFileOpenMode::ReadWrite;
  // What other handles may do meanwhile. Default: Exclusive.
  TnxFileShareMode share = TnxFileShareMode::Exclusive;
  // Create the file, or truncate it when it exists; else open an existing file.
  // Default: false.
  bool create = false;
  // Every write reaches the disk before it returns (only when the handle can write).
  // Default: false.
  bool writeThrough = false;
};

// What the header format sets when it creates or reads a file's header.
struct TnxBaseFileLayout {
  uint32_t blockSizeCode = 0;    // 0..4: 4096 << code bytes per block
  uint32_t usableBlockSize = 0;  // block size less the encryption overhead
  uint32_t blockCount = 0;       // blocks in use, free ones included
  uint32_t formatVersion = 0;
  std::string encryptionEngineName;  // "" = stored in the clear
  std::string streamEngineName;
  // The registered header format of the file's signature; not owned.
  const TnxBaseFileHeaderAccessFactory* headerFormat = nullptr;
};

// The per-file state of a file object (TnxBaseFile owns one and hands it out read only).
struct TnxBaseFileState {
  std::string fileName;
  // How the file was opened (after Open, the mode actually used: ReadOnly for a read-only file
  // opened without creating it), the share mode it holds and write-through.
  // Default: ReadOnly, Exclusive, false (not opened yet).
  TnxFileOpenMode openMode = TnxFileOpenMode::ReadOnly;
  TnxFileShareMode shareMode = TnxFileShareMode::Exclusive;
  bool writeThrough = false;
  uint32_t fileFlags = 0;            // Default: 0 (an operating-system file)
  std::string encryptionEngineName;  // "" = stored in the clear
  uint8_t encryptionSelector = 0;    // which engine registry the engine is taken from
  std::string streamEngineName;
  uint32_t formatVersion = 0;
  uint32_t blockSizeCode = 0;    // 0..4: 4096 << code bytes per block
  uint32_t usableBlockSize = 0;  // block size less the encryption overhead
  uint32_t maxBlockCount = 0;    // MaxFileSize() >> block-size shift, capped at 2^32 - 1
  uint32_t blockCount = 0;       // blocks in use, free ones included
  uint32_t initialSize = 0;      // blocks (file descriptor)
  uint32_t growSize = 0;         // blocks (file descriptor)
  // The registered header format of the file's signature; not owned. Default: nullptr.
  const TnxBaseFileHeaderAccessFactory* headerFormat = nullptr;
  // Cached blocks committed but not yet written; not owned (the buffer manager keeps them).
  // Made with room for TnxBaseFile::kDirtyListCapacity entries.
  std::vector<TnxReadOnlyBlock*> dirtyBlocks;
};

// A table, journal or scratch file as the storage engines see it.
//
// Every operation first checks that the object has a name and is open (Open: that it is
// closed), else raises 15360 "TnxBaseFile contains invalid data".
//
// A temporary file object (bit 0 of FileFlags()) has no operating-system file: Open and Close
// only mark it open or closed, FlushHandle does nothing, and byte I/O, Size and SetSize are
// refused with kNotSupportedError through their INTERNAL messages (its blocks live in memory
// and temporary storage only).
//
// Thread-safety: none; a file object is used under the buffer manager's lock or by the one
// thread that owns a commit.
class TnxBaseFile {
 public:
  // Bit 0 of FileFlags(): the file has no operating-system file.
  static constexpr uint32_t kFileFlagTemporary = 0x1;
  // Room reserved in the dirty list when the object is made.
  static constexpr size_t kDirtyListCapacity = 512;

  // `fileSystem` must outlive the object. Default: the POSIX file system.
  explicit TnxBaseFile(std::string fileName,
                       platform::FileSystem& fileSystem = platform::defaultFileSystem());
  TnxBaseFile(const TnxBaseFile&) = delete;
  TnxBaseFile& operator=(const TnxBaseFile&) = delete;
  // Closes the file when it is still open; a failure to close is lost then.
  virtual ~TnxBaseFile();

  // ---- State shared by the header format and the buffer manager ---------------------------
  //
  // The state lives in one struct (TnxBaseFileState) owned by the object. The name is given
  // when the object is made, the modes by Open, the layout by the header format when it creates
  // or reads the header (SetHeaderLayout, SetMaxBlockCount); the setters below are the only
  // other writers, each named after the one change an engine makes.

  const std::string& FileName() const { return state_.fileName; }
  TnxFileOpenMode OpenMode() const { return state_.openMode; }
  TnxFileShareMode ShareMode() const { return state_.shareMode; }
  bool WriteThrough() const { return state_.writeThrough; }
  uint32_t FileFlags() const { return state_.fileFlags; }
  const std::string& EncryptionEngineName() const { return state_.encryptionEngineName; }
  uint8_t EncryptionSelector() const { return state_.encryptionSelector; }
  const std::string& StreamEngineName() const { return state_.streamEngineName; }
  uint32_t FormatVersion() const { return state_.formatVersion; }
  uint32_t BlockSizeCode() const { return state_.blockSizeCode; }
  uint32_t UsableBlockSize() const { return state_.usableBlockSize; }
  uint32_t MaxBlockCount() const { return state_.maxBlockCount; }
  uint32_t BlockCount() const { return state_.blockCount; }
  uint32_t InitialSize() const { return state_.initialSize; }
  uint32_t GrowSize() const { return state_.growSize; }
  const TnxBaseFileHeaderAccessFactory* HeaderFormat() const { return state_.headerFormat; }
  const std::vector<TnxReadOnlyBlock*>& DirtyBlocks() const { return state_.dirtyBlocks; }
  const TnxBaseFileState& State() const { return state_; }

  // The header format, when it creates or reads the header: block geometry, block count,
  // format version, engine names and the format itself. The open modes, flags, growth,
  // encryption selector, maximum block count and dirty list are left as they are.
  void SetHeaderLayout(const TnxBaseFileLayout& layout);
  // The header format: the largest block count the volume allows.
  void SetMaxBlockCount(uint32_t count) { state_.maxBlockCount = count; }
  // The header format and the buffer manager, when blocks are added (also a scratch file's
  // size set up by hand).
  void SetBlockCount(uint32_t count) { state_.blockCount = count; }
  // A scratch or temporary file set up without a header: its block-size code (0..4).
  void SetBlockSizeCode(uint32_t code) { state_.blockSizeCode = code; }
  // The table's file descriptor: the blocks a new file is made with and grows by.
  void SetGrowth(uint32_t initialSize, uint32_t growSize) {
    state_.initialSize = initialSize;
    state_.growSize = growSize;
  }
  // The engine that enciphers the blocks ("" = in the clear) and the registry it is taken from.
  void SetEncryptionEngineName(std::string name, uint8_t selector) {
    state_.encryptionEngineName = std::move(name);
    state_.encryptionSelector = selector;
  }
  // Marks the object temporary (no operating-system file) or not. Requires: closed.
  void SetTemporary(bool temporary) {
    if (temporary) {
      state_.fileFlags |= kFileFlagTemporary;
    } else {
      state_.fileFlags &= ~kFileFlagTemporary;
    }
  }
  // Renames the object (the operating-system file is not touched). Requires: closed.
  void SetFileName(std::string fileName) { state_.fileName = std::move(fileName); }
  // The buffer manager's dirty list: a block committed but not yet written joins it; a write
  // of the dirty blocks replaces it by the blocks still waiting, or empties it.
  void AddDirtyBlock(TnxReadOnlyBlock* block) { state_.dirtyBlocks.push_back(block); }
  void ReplaceDirtyBlocks(std::vector<TnxReadOnlyBlock*> blocks) {
    state_.dirtyBlocks = std::move(blocks);
  }
  void ClearDirtyBlocks() { state_.dirtyBlocks.clear(); }

  bool IsTemporary() const { return (state_.fileFlags & kFileFlagTemporary) != 0; }
  // Bytes per block from the block-size code.
  uint32_t BlockSize() const { return 4096u << state_.blockSizeCode; }
  platform::FileSystem& FileSystem() const { return fileSystem_; }

  // The cipher applied to every block but block 0 by ReadBlockAt/WriteBlockAt; owned.
  // nullptr = none. Default: none.
  void SetEncryptionEngine(std::unique_ptr<TnxBlockCipherHook> engine) {
    encryptionEngine_ = std::move(engine);
  }
  TnxBlockCipherHook* EncryptionEngine() const { return encryptionEngine_.get(); }

  // ---- Operations --------------------------------------------------------------------------

  // Opens (or with `options.create`, creates or truncates) the file with the options' open
  // mode, share mode and write-through (TnxFileOpenOptions). A file whose read-only attribute
  // is set is opened ReadOnly unless it is being created; OpenMode() tells the mode used.
  // Requires: closed, named.
  // Errors: 9221 "INTERNAL: File could not be opened [name, error n, text]" (a file another
  // handle holds against this open gives platform::kFileInUseError; an open mode outside the
  // enumeration gives EINVAL).
  void Open(const TnxFileOpenOptions& options);
  // Closes the handle(s); called only after the dirty blocks have been written. The object is
  // closed afterwards even when closing failed. Errors: 15363.
  void Close();
  // A handle is open (never raises).
  bool IsOpen() const;

  // Reads exactly `count` bytes at byte `position`. Errors: 9217, also when the file ends
  // first ("INTERNAL: Could not read exact number of bytes from file [name, count bytes]").
  void ReadAt(size_t count, void* buffer, int64_t position);
  // Writes exactly `count` bytes at `position`. Errors: 9218.
  void WriteAt(size_t count, const void* buffer, int64_t position);
  // Writes the pieces one after another from `position`, exactly, as one write (no cipher is
  // applied). Errors: 9218.
  void WriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount, int64_t position);
  // As ReadAt/WriteAt at the current position, which moves on (not every variant can).
  void Read(size_t count, void* buffer);
  void Write(size_t count, const void* buffer);
  // Moves the current position to byte `position`. Errors: "INTERNAL: Error when seeking to
  // position in file [name, offset n, error n, text]", 9217 (9218 for the dual file).
  void Seek(int64_t position);

  // Reads a block image of `size` bytes at `position` and deciphers it when a cipher is set
  // and position != 0.
  void ReadBlockAt(uint32_t size, uint8_t* buffer, int64_t position);
  // Writes a block image, enciphered (in a scratch buffer; `buffer` is not changed) when a
  // cipher is set and position != 0.
  void WriteBlockAt(uint32_t size, const uint8_t* buffer, int64_t position);

  // The file's length in bytes. Errors: the seek message (a length is asked at a position).
  int64_t Size();
  // Sets the file's length. Errors: 9218 "INTERNAL: Error when setting end-of-file [...]".
  void SetSize(int64_t size);
  // With `hard`: forces the operating system to write the file's data (and the metadata needed
  // to read it back) to the disk through the open (write) handle, and returns once it is there.
  // The handle stays open, so the share mode it holds never lapses. Without `hard` the data is
  // left to the operating system. Errors: 9218 "INTERNAL: Error when flushing file [...]".
  void FlushHandle(bool hard);

  // The largest file size of the file's volume (MaxFileSizeFor); 0 when it cannot be
  // queried. A temporary file has no volume limit (INT64_MAX).
  int64_t MaxFileSize();
  // The largest file size for a volume: the desktop's file systems by name ("FAT32"
  // 4,294,967,294; "NTFS" 9,223,372,036,854,775,807; "FAT16" and "FAT" 2,147,483,647; "CDFS"
  // 0), any other known file system the platform's figure, an unknown one 0.
  static int64_t MaxFileSizeFor(const platform::VolumeInfo& volume);

 protected:
  // A variant that opens its handle outside Open (the journal file) records the modes it
  // opened it with.
  void SetOpenModes(TnxFileOpenMode openMode, TnxFileShareMode shareMode, bool writeThrough) {
    state_.openMode = openMode;
    state_.shareMode = shareMode;
    state_.writeThrough = writeThrough;
  }

  // The variant's own work behind the checks above. The checks (named, open/closed,
  // not temporary for byte I/O) have passed when these run; DoOpen gets the open mode Open
  // settled on (ReadOnly for a read-only file).
  virtual void DoOpen(const TnxFileOpenOptions& options) = 0;
  virtual void DoClose() = 0;
  virtual bool DoIsOpen() const = 0;
  virtual void DoReadAt(size_t count, void* buffer, int64_t position) = 0;
  virtual void DoWriteAt(size_t count, const void* buffer, int64_t position) = 0;
  // Default: the pieces gathered into one buffer and written with DoWriteAt.
  virtual void DoWriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount,
                               int64_t position);
  virtual void DoRead(size_t count, void* buffer) = 0;
  virtual void DoWrite(size_t count, const void* buffer) = 0;
  virtual void DoSeek(int64_t position) = 0;
  virtual int64_t DoSize() = 0;
  virtual void DoSetSize(int64_t size) = 0;
  virtual void DoFlushHandle(bool hard) = 0;

  // The error helpers of the variants; each raises EnxFileException with the INTERNAL text.
  [[noreturn]] void RaiseOpenError(int osError) const;
  [[noreturn]] void RaiseCloseError(int osError) const;
  [[noreturn]] void RaiseReadError(int osError) const;
  [[noreturn]] void RaiseWriteError(int osError) const;
  [[noreturn]] void RaiseSeekError(int32_t code, int64_t offset, int osError) const;
  [[noreturn]] void RaiseFlushError(int osError) const;
  [[noreturn]] void RaiseSetEndOfFileError(int osError) const;
  [[noreturn]] void RaiseShortRead(size_t count) const;
  [[noreturn]] void RaiseShortWrite(size_t count) const;

 private:
  // Raises "INTERNAL: <what> [file name, error n, system text]" with `code`.
  [[noreturn]] void RaiseSystemError(int32_t code, const char* what, int osError) const;
  // Raises 15360 unless named and (open == wantOpen).
  void CheckState(bool wantOpen) const;

  TnxBaseFileState state_;
  platform::FileSystem& fileSystem_;
  std::unique_ptr<TnxBlockCipherHook> encryptionEngine_;
  bool temporaryOpen_ = false;  // a temporary file object marked open
};

// The system's text for an errno value (strerror), safe from any thread.
std::string nxSystemErrorText(int osError);

}  // namespace tessera
