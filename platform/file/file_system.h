// The desktop platform's file and volume services behind one small interface: opening files
// with access and share modes, positioned and sequential reads and writes, size, end of file,
// flush, close, delete, rename, directory listings, attributes, directories, volume
// information, temporary files and free disk space.
//
// Every I/O call the storage side makes goes through a FileSystem, so that a test (or a fault
// injection layer) can wrap the real one (ForwardingFileSystem) and change what one call does.
// Errors are errno values: every operation returns 0 on success or the errno of the failure;
// results come back through out-parameters. The platform knows nothing of the storage side's
// error codes; callers turn an errno into their own error once.
//
// Share modes hold between processes (and between handles of one process); see
// posix_file_system.h for how they are enforced.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a handle may do. The values are the open modes the storage side passes.
enum class FileAccess : uint8_t {
  kRead = 0,
  kWrite = 1,
  kReadWrite = 2,
};

// What other handles (in this or another process) may do while this handle is open.
// The values are the share modes the storage side passes.
enum class FileShare : uint8_t {
  kExclusive = 0,  // others may neither read nor write
  kReadWrite = 1,  // others may read and write
  kReadOnly = 2,   // others may only read
};

// What to do when the file does or does not exist.
enum class FileCreation : uint8_t {
  kOpenExisting,  // fail with ENOENT when missing
  kCreateAlways,  // create, or truncate an existing file to 0 bytes
  kCreateNew,     // create; fail with EEXIST when it exists
  kOpenAlways,    // open, creating an empty file when missing
};

struct OpenOptions {
  FileAccess access = FileAccess::kRead;                // Default: read only.
  FileShare share = FileShare::kReadWrite;              // Default: shared for reading and writing.
  FileCreation creation = FileCreation::kOpenExisting;  // Default: open an existing file.
  // Every write reaches the disk before the call returns (O_DSYNC). Honoured only when the
  // handle can write. Default: false.
  bool writeThrough = false;
  // Open only a regular file: anything else (a FIFO, a device, a socket) is refused with
  // kNotRegularFileError, and the open never blocks on it (a FIFO without a writer).
  // Default: false.
  bool regularOnly = false;
};

// The errno a second open gets when the share modes of the handles conflict ("Device or
// resource busy"); the platform's "file in use".
constexpr int kFileInUseError = EBUSY;
// The errno of an operation a handle or file object does not support.
constexpr int kNotSupportedError = EOPNOTSUPP;
// The errno of an open with regularOnly of something that is not a regular file.
constexpr int kNotRegularFileError = EINVAL;

enum class SeekOrigin : uint8_t { kBegin, kCurrent, kEnd };

// One piece of a gathered write: `count` bytes at `data`.
struct WritePiece {
  const void* data = nullptr;
  size_t count = 0;
};

// The attributes of a file or directory.
struct FileAttributes {
  bool directory = false;
  // No write permission bit is set (the stand-in for the desktop's read-only attribute; it
  // holds for every user, root included, because the file layer checks it itself).
  bool readOnly = false;
  bool hidden = false;          // the name starts with a full stop
  int64_t size = 0;             // bytes (0 for a directory)
  int64_t modifiedSeconds = 0;  // seconds since 1970-01-01 UTC
};

// One entry of a directory listing.
struct FileEntry {
  std::string name;  // the name within the directory, no path
  FileAttributes attributes;
};

// The volume that holds a path.
struct VolumeInfo {
  // The file system's name: the desktop's names where the volume is of such a kind ("NTFS",
  // "FAT32", "exFAT", "CDFS"), otherwise the Linux name ("ext4", "xfs", "btrfs", "tmpfs",
  // "overlay", "nfs", "zfs", "f2fs" ...); for a file system this platform does not know, ""
  // (empty).
  std::string fileSystemName;
  uint64_t fileSystemType = 0;  // statfs f_type (the kernel's magic number)
  // The largest size of one file on this kind of file system, in bytes; 0 when not known or
  // when files cannot be written there (CDFS).
  int64_t maxFileSize = 0;
};

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to an unprivileged user
  uint64_t totalBytes = 0;  // size of the volume
};

class FileSystem;

// Owns one open file: closes it when destroyed. Every operation goes through the FileSystem
// that opened it. Move-only.
// Thread-safety: positioned reads and writes on one handle may run on several threads at
// once; everything else needs one thread at a time.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Closes the file; a failure to close is lost (call Close to see it).
  ~FileHandle();

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor (-1 when closed). The handle keeps owning it.
  int Descriptor() const { return fd_; }
  // The FileSystem that opened the file (nullptr when closed).
  FileSystem* Owner() const { return fileSystem_; }

  // Closes the file. The handle is closed afterwards even when the close failed.
  // Returns 0 or errno; 0 when it was not open.
  int Close();

  // The operations below require an open handle (EBADF otherwise) and forward to the owner.
  int ReadAt(void* buffer, size_t count, int64_t position, size_t* done);
  int WriteAt(const void* buffer, size_t count, int64_t position, size_t* done);
  int WriteGatherAt(const WritePiece* pieces, size_t pieceCount, int64_t position, size_t* done);
  int Read(void* buffer, size_t count, size_t* done);
  int Write(const void* buffer, size_t count, size_t* done);
  int Seek(int64_t offset, SeekOrigin origin, int64_t* newPosition);
  int GetSize(int64_t* size);
  int SetEndOfFile(int64_t size);
  int Flush();
  // The owner lock and the name check (FileSystem::LockFile, UnlockFile, IsNamedBy).
  int Lock(bool wait);
  int Unlock();
  int IsNamedBy(const std::string& path, bool* named);

 private:
  friend class FileSystem;
  FileSystem* fileSystem_ = nullptr;
  int fd_ = -1;
};

// The file and volume services. All operations return 0 or an errno value; out-parameters are
// written only on success unless stated. Paths are byte strings as the kernel sees them.
// Thread-safety: every implementation may be called from several threads at once.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // Opens `path` with `options` into `handle` (which is closed first when open). The handle's
  // I/O then goes through this FileSystem. A share mode conflict gives kFileInUseError.
  int Open(const std::string& path, const OpenOptions& options, FileHandle* handle);

  // Creates a file in `directory` open for reading and writing that no other handle can open
  // and that disappears when its handle is closed (also when the process dies).
  int CreateTemporaryFile(const std::string& directory, FileHandle* handle);

  // True when `path` names a regular file (or anything that is not a directory).
  bool FileExists(const std::string& path);
  // True when `path` names a directory.
  bool DirectoryExists(const std::string& path);

  // ---- Raw operations; override these in a wrapper. `fd` is a descriptor this FileSystem
  // (or the one it forwards to) opened.

  // Opens `path`; on success `*fd` is the new descriptor, owned by the caller.
  virtual int OpenFile(const std::string& path, const OpenOptions& options, int* fd) = 0;
  // Opens an anonymous read-write temporary file in `directory` (see CreateTemporaryFile).
  virtual int OpenTemporaryFile(const std::string& directory, int* fd) = 0;
  // Closes `fd` (the descriptor is gone afterwards whatever the result).
  virtual int CloseFile(int fd) = 0;

  // Reads up to `count` bytes at `position`; `*done` is the number read (less than `count`
  // only at the end of the file). Retries interrupted calls and partial transfers.
  virtual int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) = 0;
  // Writes `count` bytes at `position`; `*done` is the number written (set also on failure).
  virtual int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) = 0;
  // Writes the pieces one after another from `position`, as one write; `*done` is the number
  // of bytes written (set also on failure). The default gathers the pieces into one buffer and
  // calls WriteAt, so that a wrapper which overrides WriteAt sees (and may fail) every gathered
  // write as one call; the POSIX file system writes straight from the pieces (pwritev).
  virtual int WriteGatherAt(int fd, const WritePiece* pieces, size_t pieceCount, int64_t position,
                            size_t* done);
  // As ReadAt/WriteAt at the descriptor's current position, which then moves on.
  virtual int Read(int fd, void* buffer, size_t count, size_t* done) = 0;
  virtual int Write(int fd, const void* buffer, size_t count, size_t* done) = 0;
  virtual int Seek(int fd, int64_t offset, SeekOrigin origin, int64_t* newPosition) = 0;

  virtual int GetFileSize(int fd, int64_t* size) = 0;
  // Sets the file's length to `size` bytes (cutting or zero-extending it).
  virtual int SetEndOfFile(int fd, int64_t size) = 0;
  // Forces the file's data (and the metadata needed to read it back) to the disk.
  virtual int FlushFile(int fd) = 0;

  // The owner lock of a file: at most one handle (in this or any other process) holds it at a
  // time. It belongs to the handle's open file description, not to the process, and is let go
  // by UnlockFile, by closing the handle, or when the process dies; it is independent of the
  // share modes. `fd` must be open for writing (EBADF otherwise). With `wait`, LockFile waits
  // until the lock is free; without, it fails at once with kFileInUseError when another handle
  // holds it. Taking a lock the handle already holds succeeds.
  virtual int LockFile(int fd, bool wait) = 0;
  virtual int UnlockFile(int fd) = 0;
  // `*named` = `path` names the very file `fd` has open (same device and inode), so the file
  // has not been deleted or replaced under that name. A missing `path` gives false, not an
  // error.
  virtual int IsNamedBy(int fd, const std::string& path, bool* named) = 0;

  virtual int DeleteFile(const std::string& path) = 0;
  // Renames `from` to `to`. Never replaces an existing `to` (EEXIST), as the desktop's rename
  // does not.
  virtual int RenameFile(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to`, replacing an existing `to` in one step: `to` names either the old
  // file or the new one at every moment.
  virtual int ReplaceFile(const std::string& from, const std::string& to) = 0;

  // Lists the entries of `directory` whose names match `pattern` (shell wildcards: "*", "?",
  // "[...]"; a leading full stop must be matched explicitly), sorted by name. "." and ".." are
  // never listed. Entries that vanish while listing are skipped.
  virtual int FindFiles(const std::string& directory, const std::string& pattern,
                        std::vector<FileEntry>* entries) = 0;
  // ENOENT when nothing has that name.
  virtual int GetFileAttributes(const std::string& path, FileAttributes* attributes) = 0;
  // Sets (clears every write permission bit) or clears (gives the owner write permission) the
  // read-only attribute.
  virtual int SetReadOnly(const std::string& path, bool readOnly) = 0;
  // Creates one directory (its parent must exist); EEXIST when the name is taken.
  virtual int CreateDirectory(const std::string& path) = 0;

  // The volume that holds `path` (an existing file or directory).
  virtual int GetVolumeInfo(const std::string& path, VolumeInfo* info) = 0;
  virtual int GetFreeDiskSpace(const std::string& path, DiskSpace* space) = 0;

  // The folder for temporary files, ending without a separator: $TMPDIR when it names a
  // directory, else "/tmp".
  virtual int GetTemporaryPath(std::string* path) = 0;
  // Creates an empty file with a new unique name in `directory`, the name starting with
  // `prefix`; `*path` is its full path. The caller deletes it.
  virtual int CreateTemporaryFileName(const std::string& directory, const std::string& prefix,
                                      std::string* path) = 0;
};

// The POSIX file system (PosixFileSystem), one per process. Never null; lives until exit.
FileSystem& defaultFileSystem();

}  // namespace platform
