#include "platform/file/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace platform {
namespace {

// ---- Share locks (see posix_file_system.h) ---------------------------------------------------

enum class ShareByte : int64_t {
  kReads = 0,        // held by every handle that can read
  kWrites = 1,       // held by every handle that can write
  kDeniesRead = 2,   // held by kExclusive handles
  kDeniesWrite = 3,  // held by kExclusive and kReadOnly handles
};

struct flock LockRequest(ShareByte byte, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = PosixFileSystem::kShareLockBase + static_cast<int64_t>(byte);
  lock.l_len = 1;
  lock.l_pid = 0;  // required to be 0 for open-file-description locks
  return lock;
}

int RetryingFcntl(int fd, int command, struct flock* lock) {
  for (;;) {
    if (fcntl(fd, command, lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// True (0 returned) when no other handle holds `byte`; kFileInUseError when one does.
int TestFree(int fd, ShareByte byte) {
  struct flock lock = LockRequest(byte, F_WRLCK);
  const int error = RetryingFcntl(fd, F_OFD_GETLK, &lock);
  if (error != 0) return error;
  return lock.l_type == F_UNLCK ? 0 : kFileInUseError;
}

int Hold(int fd, ShareByte byte) {
  struct flock lock = LockRequest(byte, F_RDLCK);
  const int error = RetryingFcntl(fd, F_OFD_SETLK, &lock);
  // Only read locks are ever taken on these bytes; a conflict would be a foreign program's
  // write lock there, which means the file is in use all the same.
  return (error == EAGAIN || error == EACCES) ? kFileInUseError : error;
}

int ReleaseAll(int fd) {
  struct flock lock = LockRequest(ShareByte::kReads, F_UNLCK);
  lock.l_len = static_cast<int64_t>(ShareByte::kDeniesWrite) + 1;
  return RetryingFcntl(fd, F_OFD_SETLK, &lock);
}

// Takes the handle's own bytes first and only then tests the bytes its request conflicts with.
// Two opens racing each other can then never both pass (each sees the other's bytes); at
// worst both see a conflict, so a refused open drops its bytes and tries again a few times
// before it reports the file in use.
int TakeShareLocks(int fd, FileAccess access, FileShare share) {
  const bool reads = access != FileAccess::kWrite;
  const bool writes = access != FileAccess::kRead;
  const bool deniesRead = share == FileShare::kExclusive;
  const bool deniesWrite = share != FileShare::kReadWrite;
  struct Check {
    bool applies;
    ShareByte byte;
  };
  const Check holds[] = {{reads, ShareByte::kReads},
                         {writes, ShareByte::kWrites},
                         {deniesRead, ShareByte::kDeniesRead},
                         {deniesWrite, ShareByte::kDeniesWrite}};
  const Check conflicts[] = {{reads, ShareByte::kDeniesRead},
                             {writes, ShareByte::kDeniesWrite},
                             {deniesRead, ShareByte::kReads},
                             {deniesWrite, ShareByte::kWrites}};
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    int error = 0;
    for (const Check& hold : holds) {
      if (hold.applies && (error = Hold(fd, hold.byte)) != 0) break;
    }
    for (const Check& check : conflicts) {
      if (error != 0) break;
      if (check.applies) error = TestFree(fd, check.byte);
    }
    if (error == 0) return 0;
    if (error != kFileInUseError || attempt == kAttempts) return error;
    if (const int releaseError = ReleaseAll(fd); releaseError != 0) return releaseError;
    // Racing opens wait for different times, so that the next attempt does not meet again.
    usleep(static_cast<useconds_t>(1000 * attempt + (getpid() + fd) % 8 * 125));
  }
}

int CloseQuietly(int fd) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  return close(fd) == 0 ? 0 : errno;
}

// ---- Volumes -------------------------------------------------------------------------------

constexpr int64_t kLargestOffset = std::numeric_limits<int64_t>::max();
constexpr int64_t kTiB = int64_t{1} << 40;

// Magic numbers not in every version of linux/magic.h.
constexpr uint64_t kXfsMagic = 0x58465342;
constexpr uint64_t kExfatMagic = 0x2011BAB0;
constexpr uint64_t kNtfsMagic = 0x5346544E;  // ntfs and ntfs3
constexpr uint64_t kFuseMagic = 0x65735546;
constexpr uint64_t kZfsMagic = 0x2FC12FC1;
constexpr uint64_t kF2fsMagic = 0xF2F52010;
constexpr uint64_t kExtMagic = 0xEF53;  // ext2, ext3 and ext4
constexpr uint64_t kBtrfsMagic = 0x9123683E;
constexpr uint64_t kTmpfsMagic = 0x01021994;
constexpr uint64_t kOverlayMagic = 0x794C7630;
constexpr uint64_t kNfsMagic = 0x6969;
constexpr uint64_t kMsdosMagic = 0x4D44;
constexpr uint64_t kIsoMagic = 0x9660;

// The mount type ("ext4", "fuseblk" ...) of the mount that holds `path`, from
// /proc/self/mountinfo: among the mounts of the path's device, the one whose mount point is the
// longest prefix of the path's real location. "" when it cannot be found.
std::string MountTypeOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "";
  std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), &free);
  const std::string where = real ? real.get() : path;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string best;
  size_t bestLength = 0;
  bool found = false;
  while (std::getline(mounts, line)) {
    // "36 35 98:0 /root /mnt/point rw,noatime shared:1 - ext4 /dev/sda1 rw"
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    unsigned major = 0, minor = 0;
    if (sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
    if (makedev(major, minor) != status.st_dev) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    tail >> type;
    // Mount points escape blanks and backslashes as octal ("\040").
    std::string point;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
        point += static_cast<char>(strtol(mountPoint.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += mountPoint[i];
      }
    }
    const bool prefix =
        where.compare(0, point.size(), point) == 0 &&
        (point == "/" || where.size() == point.size() || where[point.size()] == '/');
    if (!found || (prefix && point.size() >= bestLength)) {
      best = type;
      bestLength = prefix ? point.size() : 0;
      found = true;
    }
  }
  return best;
}

}  // namespace

VolumeInfo DescribeFileSystem(uint64_t fileSystemType, const std::string& mountType) {
  VolumeInfo info;
  info.fileSystemType = fileSystemType;
  struct Row {
    uint64_t magic;
    const char* name;
    int64_t maxFileSize;
  };
  // Largest file sizes with the usual 4 KiB blocks; 2^63 - 1 where the kernel's own offset limit
  // is the bound.
  static const Row kRows[] = {
      {kXfsMagic, "xfs", kLargestOffset},
      {kBtrfsMagic, "btrfs", kLargestOffset},
      {kTmpfsMagic, "tmpfs", kLargestOffset},
      {kOverlayMagic, "overlay", kLargestOffset},  // the upper layer's limit; 2^63 - 1 for all
      {kNfsMagic, "nfs", kLargestOffset},
      {kMsdosMagic, "FAT32", 4294967295},  // vfat and msdos: 4 GiB - 1
      {kExfatMagic, "exFAT", kLargestOffset},
      {kNtfsMagic, "NTFS", kLargestOffset},
      {kZfsMagic, "zfs", kLargestOffset},
      {kF2fsMagic, "f2fs", 4329690886144},  // 1,057,053,439 blocks of 4 KiB
      {kIsoMagic, "CDFS", 0},               // read-only medium
  };
  if (fileSystemType == kExtMagic) {
    // One magic for the three; ext4 (extents) reaches 16 TiB - 4 KiB, ext2 and ext3 2 TiB.
    if (mountType == "ext4") {
      info.fileSystemName = "ext4";
      info.maxFileSize = 16 * kTiB - 4096;
    } else {
      info.fileSystemName = mountType == "ext3" ? "ext3" : "ext2";
      info.maxFileSize = 2 * kTiB;
    }
    return info;
  }
  if (fileSystemType == kFuseMagic) {
    // Block-device FUSE mounts are the NTFS driver (ntfs-3g) on desktops; other FUSE file
    // systems ("fuse.sshfs" ...) have limits this platform cannot know.
    if (mountType == "fuseblk") {
      info.fileSystemName = "NTFS";
      info.maxFileSize = kLargestOffset;
    } else {
      info.fileSystemName = mountType;
    }
    return info;
  }
  for (const Row& row : kRows) {
    if (row.magic == fileSystemType) {
      info.fileSystemName = row.name;
      info.maxFileSize = row.maxFileSize;
      break;
    }
  }
  return info;
}

int PosixFileSystem::OpenFile(const std::string& path, const OpenOptions& options, int* fd) {
  // Share locks are read locks, which need a descriptor open for reading (see the header).
  int flags = O_CLOEXEC | (options.access == FileAccess::kRead ? O_RDONLY : O_RDWR);
  if (options.writeThrough && options.access != FileAccess::kRead) flags |= O_DSYNC;
  if (options.regularOnly) flags |= O_NONBLOCK;
  switch (options.creation) {
    case FileCreation::kOpenExisting:
      break;
    case FileCreation::kCreateAlways:
    case FileCreation::kOpenAlways:
      // Never O_TRUNC: that would cut a file another handle holds before its share mode is
      // checked. kCreateAlways truncates after the locks are taken.
      flags |= O_CREAT;
      break;
    case FileCreation::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  int descriptor;
  do {
    descriptor = open(path.c_str(), flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return errno;
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    const int error = errno;
    CloseQuietly(descriptor);
    return error;
  }
  if (S_ISDIR(status.st_mode)) {
    CloseQuietly(descriptor);
    return EISDIR;
  }
  if (options.regularOnly) {
    // Opened without blocking (a FIFO would wait for a writer); a regular file is then put
    // back into blocking mode.
    if (!S_ISREG(status.st_mode)) {
      CloseQuietly(descriptor);
      return kNotRegularFileError;
    }
    if (fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
      const int error = errno;
      CloseQuietly(descriptor);
      return error;
    }
  }
  int error = TakeShareLocks(descriptor, options.access, options.share);
  if (error == 0 && options.creation == FileCreation::kCreateAlways && status.st_size != 0 &&
      ftruncate(descriptor, 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    CloseQuietly(descriptor);
    return error;
  }
  *fd = descriptor;
  return 0;
}

int PosixFileSystem::OpenTemporaryFile(const std::string& directory, int* fd) {
  // O_EXCL: the file can never be given a name later.
  int descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor >= 0) {
    *fd = descriptor;
    return 0;
  }
  const int error = errno;
  // File systems without O_TMPFILE answer EOPNOTSUPP (or EISDIR/EINVAL on old kernels):
  // create a file under a unique name and remove the name at once.
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
  std::string name = directory + "/.tmpXXXXXX";
  descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) return errno;
  if (unlink(name.c_str()) != 0) {
    const int unlinkError = errno;
    CloseQuietly(descriptor);
    return unlinkError;
  }
  *fd = descriptor;
  return 0;
}

int PosixFileSystem::CloseFile(int fd) { return CloseQuietly(fd); }

namespace {

// Repeats `step(done)` (a read or write of the rest, returning what the system call returns)
// until `count` bytes are through, retrying interrupted calls. A step that moves nothing ends a
// read (end of file) and fails a write (EIO).
template <typename Step>
int Transfer(size_t count, size_t* done, bool reading, Step step) {
  *done = 0;
  while (*done < count) {
    const ssize_t n = step(*done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return reading ? 0 : EIO;
    *done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int PosixFileSystem::ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) {
  *done = 0;
  if (position < 0) return EINVAL;
  auto* bytes = static_cast<uint8_t*>(buffer);
  return Transfer(count, done, true, [&](size_t moved) {
    return pread(fd, bytes + moved, count - moved, position + static_cast<int64_t>(moved));
  });
}

int PosixFileSystem::WriteAt(int fd, const void* buffer, size_t count, int64_t position,
                             size_t* done) {
  *done = 0;
  if (position < 0) return EINVAL;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return Transfer(count, done, false, [&](size_t moved) {
    return pwrite(fd, bytes + moved, count - moved, position + static_cast<int64_t>(moved));
  });
}

int PosixFileSystem::WriteGatherAt(int fd, const WritePiece* pieces, size_t pieceCount,
                                   int64_t position, size_t* done) {
  *done = 0;
  if (position < 0) return EINVAL;
  constexpr size_t kMaxVectors = 1024;  // IOV_MAX on Linux
  iovec vectors[kMaxVectors];
  size_t next = 0;     // the first piece not yet (wholly) written
  size_t skipped = 0;  // bytes of that piece already written
  while (next < pieceCount) {
    size_t used = 0;
    for (size_t i = next; i < pieceCount && used < kMaxVectors; ++i, ++used) {
      const size_t offset = i == next ? skipped : 0;
      vectors[used].iov_base =
          const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data)) + offset;
      vectors[used].iov_len = pieces[i].count - offset;
    }
    const ssize_t n =
        pwritev(fd, vectors, static_cast<int>(used), position + static_cast<int64_t>(*done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t moved = static_cast<size_t>(n);
    if (moved == 0) {
      // Nothing written although bytes are left: as WriteAt, a failure.
      size_t left = 0;
      for (size_t i = next; i < pieceCount; ++i) left += pieces[i].count;
      if (left - skipped != 0) return EIO;
    }
    *done += moved;
    while (next < pieceCount && moved >= pieces[next].count - skipped) {
      moved -= pieces[next].count - skipped;
      skipped = 0;
      ++next;
    }
    skipped += moved;
  }
  return 0;
}

int PosixFileSystem::Read(int fd, void* buffer, size_t count, size_t* done) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  return Transfer(count, done, true,
                  [&](size_t moved) { return read(fd, bytes + moved, count - moved); });
}

int PosixFileSystem::Write(int fd, const void* buffer, size_t count, size_t* done) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return Transfer(count, done, false,
                  [&](size_t moved) { return write(fd, bytes + moved, count - moved); });
}

int PosixFileSystem::Seek(int fd, int64_t offset, SeekOrigin origin, int64_t* newPosition) {
  const int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
                     : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
  const off_t result = lseek(fd, offset, whence);
  if (result < 0) return errno;
  *newPosition = result;
  return 0;
}

int PosixFileSystem::GetFileSize(int fd, int64_t* size) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  *size = status.st_size;
  return 0;
}

int PosixFileSystem::SetEndOfFile(int fd, int64_t size) {
  if (size < 0) return EINVAL;
  for (;;) {
    if (ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::FlushFile(int fd) {
  for (;;) {
    if (fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::LockFile(int fd, bool wait) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kOwnerLockByte;
  lock.l_len = 1;
  const int error = RetryingFcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  return (error == EAGAIN || error == EACCES) ? kFileInUseError : error;
}

int PosixFileSystem::UnlockFile(int fd) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kOwnerLockByte;
  lock.l_len = 1;
  return RetryingFcntl(fd, F_OFD_SETLK, &lock);
}

int PosixFileSystem::IsNamedBy(int fd, const std::string& path, bool* named) {
  struct stat open;
  if (fstat(fd, &open) != 0) return errno;
  struct stat byName;
  if (stat(path.c_str(), &byName) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return errno;
    *named = false;
    return 0;
  }
  *named = open.st_dev == byName.st_dev && open.st_ino == byName.st_ino;
  return 0;
}

int PosixFileSystem::DeleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::ReplaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::RenameFile(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a hard link never replaces either.
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) == 0) return 0;
    const int error = errno;
    unlink(to.c_str());
    return error;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  // No hard links either (FAT): test, then rename (another process could slip in between).
  struct stat status;
  if (lstat(to.c_str(), &status) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

FileAttributes AttributesOf(const std::string& name, const struct stat& status) {
  FileAttributes attributes;
  attributes.directory = S_ISDIR(status.st_mode);
  attributes.readOnly = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  const size_t slash = name.find_last_of('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  attributes.hidden = !base.empty() && base[0] == '.' && base != "." && base != "..";
  attributes.size = attributes.directory ? 0 : status.st_size;
  attributes.modifiedSeconds = status.st_mtim.tv_sec;
  return attributes;
}

}  // namespace

int PosixFileSystem::FindFiles(const std::string& directory, const std::string& pattern,
                               std::vector<FileEntry>* entries) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
  if (!dir) return errno;
  std::vector<FileEntry> found;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    struct stat status;
    if (fstatat(dirfd(dir.get()), entry->d_name, &status, 0) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile, or a dangling link
      return errno;
    }
    found.push_back(FileEntry{name, AttributesOf(name, status)});
  }
  std::sort(found.begin(), found.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  *entries = std::move(found);
  return 0;
}

int PosixFileSystem::GetFileAttributes(const std::string& path, FileAttributes* attributes) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errno;
  *attributes = AttributesOf(path, status);
  return 0;
}

int PosixFileSystem::SetReadOnly(const std::string& path, bool readOnly) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errno;
  mode_t mode = status.st_mode & 07777;
  mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int PosixFileSystem::CreateDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int PosixFileSystem::GetVolumeInfo(const std::string& path, VolumeInfo* info) {
  struct statfs status;
  if (statfs(path.c_str(), &status) != 0) return errno;
  const auto type = static_cast<uint64_t>(static_cast<uint32_t>(status.f_type));
  const bool ambiguous = type == kExtMagic || type == kFuseMagic;
  *info = DescribeFileSystem(type, ambiguous ? MountTypeOf(path) : std::string());
  return 0;
}

int PosixFileSystem::GetFreeDiskSpace(const std::string& path, DiskSpace* space) {
  struct statvfs status;
  if (statvfs(path.c_str(), &status) != 0) return errno;
  space->freeBytes = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
  space->totalBytes = static_cast<uint64_t>(status.f_blocks) * status.f_frsize;
  return 0;
}

int PosixFileSystem::GetTemporaryPath(std::string* path) {
  std::string folder = "/tmp";
  if (const char* tmpdir = getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] != '\0') {
    struct stat status;
    if (stat(tmpdir, &status) == 0 && S_ISDIR(status.st_mode)) folder = tmpdir;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  *path = folder;
  return 0;
}

int PosixFileSystem::CreateTemporaryFileName(const std::string& directory,
                                             const std::string& prefix, std::string* path) {
  if (prefix.find('/') != std::string::npos) return EINVAL;
  std::string name = directory;
  if (name.empty() || name.back() != '/') name += '/';
  name += prefix + "XXXXXX";
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) return errno;
  if (const int error = CloseQuietly(descriptor); error != 0) {
    unlink(name.c_str());
    return error;
  }
  *path = name;
  return 0;
}

FileSystem& defaultFileSystem() {
  static PosixFileSystem* const instance = new PosixFileSystem();  // never destroyed
  return *instance;
}

}  // namespace platform
