// The file and volume services on Linux (POSIX plus the Linux calls named below).
//
// Share modes. A handle's access (read, write, both) and share mode (what it lets others do)
// are enforced between all handles of a file, in this process and in every other process
// that opens the file through this class, with the rules of the desktop platform: a new open
// fails with kFileInUseError when
//   - it wants to read and an open handle denies reading (share kExclusive), or
//   - it wants to write and an open handle denies writing (share kExclusive or kReadOnly), or
//   - it denies reading (kExclusive) and an open handle reads, or
//   - it denies writing (kExclusive or kReadOnly) and an open handle writes.
// The resulting table (rows: the handle already open, access/share; columns: the new open;
// "+" opens, "-" is refused; R = read, W = write, RW = both; X = exclusive, S = shared, RO =
// others may only read):
//
//              new: R/X R/S R/RO  W/X W/S W/RO  RW/X RW/S RW/RO
//   open R/X        -   -   -     -   -   -     -    -    -
//   open R/S        -   +   +     -   +   +     -    +    +
//   open R/RO       -   +   +     -   -   -     -    -    -
//   open W/X        -   -   -     -   -   -     -    -    -
//   open W/S        -   +   -     -   +   -     -    +    -
//   open W/RO       -   +   -     -   -   -     -    -    -
//   open RW/X       -   -   -     -   -   -     -    -    -
//   open RW/S       -   +   -     -   +   -     -    +    -
//   open RW/RO      -   +   -     -   -   -     -    -    -
//
// How: every handle holds read (shared) locks on up to four bytes far beyond any data
// (kShareLockBase ...): "reads" when it can read, "writes" when it can write, "denies read"
// for kExclusive, "denies write" for kExclusive and kReadOnly. A new open first takes its own
// bytes and then tests, with F_OFD_GETLK, that no other handle holds a byte its request
// conflicts with. Taking before testing means two racing opens can never both pass; when both
// see each other, each drops its bytes and tries again (three attempts) before reporting the
// file in use. (Only read locks are used because Linux takes write locks only on descriptors
// open for writing, and a reader must be able to hold its bytes.)
//
// The locks are open-file-description locks (F_OFD_SETLK), never the classic fcntl process
// locks: classic locks belong to the process, so two handles of one process would never
// conflict, and closing ANY descriptor of the file releases all of the process's locks on it,
// silently dropping another handle's share mode. Open-file-description locks belong to the
// handle and vanish only when that handle is closed (or its process dies).
//
// The owner lock (LockFile) is a write lock of the same kind on one more byte,
// kShareLockBase + 4, so it, too, belongs to the handle and not to the process.
//
// The locks are advisory: programs that do not use them can still write the file. Linux takes
// read locks only on descriptors open for reading, so a write-only open asks for read access
// too (it fails with EACCES on a file the user may write but not read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file/file_system.h"

namespace platform {

// Thread-safety: safe from any thread.
class PosixFileSystem : public FileSystem {
 public:
  // First of the lock bytes of the share modes; files never grow to this offset.
  static constexpr int64_t kShareLockBase = INT64_MAX - 15;
  // The byte of the owner lock.
  static constexpr int64_t kOwnerLockByte = kShareLockBase + 4;

  int OpenFile(const std::string& path, const OpenOptions& options, int* fd) override;
  int OpenTemporaryFile(const std::string& directory, int* fd) override;
  int CloseFile(int fd) override;
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override;
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override;
  // pwritev straight from the pieces (several calls when the system writes less or there are
  // more than IOV_MAX pieces).
  int WriteGatherAt(int fd, const WritePiece* pieces, size_t pieceCount, int64_t position,
                    size_t* done) override;
  int Read(int fd, void* buffer, size_t count, size_t* done) override;
  int Write(int fd, const void* buffer, size_t count, size_t* done) override;
  int Seek(int fd, int64_t offset, SeekOrigin origin, int64_t* newPosition) override;
  int GetFileSize(int fd, int64_t* size) override;
  int SetEndOfFile(int fd, int64_t size) override;
  int FlushFile(int fd) override;
  int LockFile(int fd, bool wait) override;
  int UnlockFile(int fd) override;
  int IsNamedBy(int fd, const std::string& path, bool* named) override;
  int DeleteFile(const std::string& path) override;
  int RenameFile(const std::string& from, const std::string& to) override;
  int ReplaceFile(const std::string& from, const std::string& to) override;
  int FindFiles(const std::string& directory, const std::string& pattern,
                std::vector<FileEntry>* entries) override;
  int GetFileAttributes(const std::string& path, FileAttributes* attributes) override;
  int SetReadOnly(const std::string& path, bool readOnly) override;
  int CreateDirectory(const std::string& path) override;
  int GetVolumeInfo(const std::string& path, VolumeInfo* info) override;
  int GetFreeDiskSpace(const std::string& path, DiskSpace* space) override;
  int GetTemporaryPath(std::string* path) override;
  int CreateTemporaryFileName(const std::string& directory, const std::string& prefix,
                              std::string* path) override;
};

// The name and largest file size this platform reports for a file system, from the statfs
// magic number and, where one magic covers several kinds (ext2/ext3/ext4, FUSE), the type name
// of the mount ("" when not known). Unknown kinds get name "" and size 0.
VolumeInfo DescribeFileSystem(uint64_t fileSystemType, const std::string& mountType);

}  // namespace platform
