// The operating-system variants of the file object.
//
//   TnxBasePosixFile  one handle for reading and writing: journal files, the transaction-number
//                     file, temporary objects (the default file class).
//   TnxDualPosixFile  a write handle and a separate read handle on the same file: table files
//                     (the table file class). It reads and writes only at positions.
//
// Handles are opened through the file object's platform::FileSystem; share modes hold between
// processes (platform/file/posix_file_system.h).
#pragma once

#include <string>

#include "platform/file/file_system.h"
#include "storage/file/base_file.h"

namespace tessera {

// The platform's open options for a file's open options: the access of the open mode; share
// Exclusive exclusive, DenyWrite others may only read, any other shared; create = create or
// truncate, else open an existing file; write-through only when the handle can write.
// Requires: an open mode of the enumeration (others raise 9221 with EINVAL through Open).
platform::OpenOptions nxFileOpenOptions(const TnxFileOpenOptions& options);

// One handle for reading and writing.
class TnxBasePosixFile : public TnxBaseFile {
 public:
  using TnxBaseFile::TnxBaseFile;
  ~TnxBasePosixFile() override;

 protected:
  void DoOpen(const TnxFileOpenOptions& options) override;
  void DoClose() override;
  bool DoIsOpen() const override { return handle_.IsOpen(); }
  void DoReadAt(size_t count, void* buffer, int64_t position) override;
  void DoWriteAt(size_t count, const void* buffer, int64_t position) override;
  void DoWriteGatherAt(const platform::WritePiece* pieces, size_t pieceCount,
                       int64_t position) override;
  void DoRead(size_t count, void* buffer) override;
  void DoWrite(size_t count, const void* buffer) override;
  void DoSeek(int64_t position) override;
  int64_t DoSize() override;
  void DoSetSize(int64_t size) override;
  void DoFlushHandle(bool hard) override;

  // The options `handle_` is opened (and reopened) with.
  virtual platform::OpenOptions HandleOptions(const TnxFileOpenOptions& options) const;
  // The code of the seek message (and of a failure to ask the size).
  virtual int32_t SeekErrorCode() const { return nxe_ReadFailure; }
  // Reads exactly `count` bytes at `position` through `handle`, raising the INTERNAL errors.
  void ReadExact(platform::FileHandle& handle, size_t count, void* buffer, int64_t position);

  // The one handle; for the dual file, its write handle.
  platform::FileHandle handle_;
};

// A write handle (the inherited one) and a read handle. Open opens the write handle first
// (write access unless the open mode is ReadOnly; an Exclusive share request becomes DenyWrite
// so that the read handle can still be opened; creating when asked), then the read handle
// (read access, shared for reading and writing, never creating). Reads go through the read
// handle, writes, the length and flushes through the write handle. Reading at the current
// position, writing at it and seeking are refused with platform::kNotSupportedError through
// the INTERNAL read, write and seek messages.
class TnxDualPosixFile : public TnxBasePosixFile {
 public:
  using TnxBasePosixFile::TnxBasePosixFile;
  ~TnxDualPosixFile() override;

 protected:
  void DoOpen(const TnxFileOpenOptions& options) override;
  void DoClose() override;
  void DoReadAt(size_t count, void* buffer, int64_t position) override;
  void DoRead(size_t count, void* buffer) override;
  void DoWrite(size_t count, const void* buffer) override;
  void DoSeek(int64_t position) override;
  void DoFlushHandle(bool hard) override;
  platform::OpenOptions HandleOptions(const TnxFileOpenOptions& options) const override;
  int32_t SeekErrorCode() const override { return nxe_WriteFailure; }

 private:
  platform::FileHandle readHandle_;
};

}  // namespace tessera
