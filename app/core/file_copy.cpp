/*
 * Replaces files whole: the bytes go into a temporary file in the destination's folder, and a
 * rename then puts it in place. CopyFileContents and WriteFileAtomically differ only in where the
 * bytes come from; both start with CreateBeside and end with Finish. TemporaryFile ties cleanup to
 * scope, so an exception before the rename deletes the partial file.
 */
#include "app/core/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ostrevia {

namespace {

constexpr size_t kBufferSize = 8192;

std::string SystemText(int error) { return std::strerror(error); }

// Removes the temporary file unless the rename took it.
class TemporaryFile {
 public:
  TemporaryFile(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) fs_.DeleteFile(path_);
  }
  const std::string& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  platform::FileSystem& fs_;
  std::string path_;
};

// An absolute path gives CreateBeside and SyncDirectory a real folder to work in, even for a bare
// file name.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Makes the rename itself durable: the directory entry reaches the disk.
void SyncDirectory(const std::string& directory) {
  // Opened read-only just to have a descriptor for fsync. A failure is not raised, because the new
  // file is already in place.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Creates the temporary file beside `destination` and opens it for writing.
TemporaryFile CreateBeside(const std::string& destination, platform::FileSystem& fs,
                           platform::FileHandle* out) {
  // The same folder means the same file system, where rename can replace the destination in one
  // step.
  const std::filesystem::path dest(destination);
  const std::string dir = dest.parent_path().empty() ? "." : dest.parent_path().string();
  std::string temp;
  if (fs.CreateTemporaryFileName(dir, "." + dest.filename().string() + ".", &temp) != 0)
    throw ECopyFileError("Cannot create file " + destination);
  // Guarded before the open, so a failing open deletes the temporary name too.
  TemporaryFile file(fs, temp);
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.share = platform::FileShare::kExclusive;
  options.creation = platform::FileCreation::kCreateAlways;
  if (fs.Open(temp, options, out) != 0) throw ECopyFileError("Cannot create file " + destination);
  return file;
}

// Flush and close come before the rename, so a late write error is raised while the old
// destination still stands.
void Finish(platform::FileHandle& out, TemporaryFile& temp, const std::string& destination) {
  int rc = out.Flush();
  if (rc == 0) rc = out.Close();
  if (rc != 0) throw ECopyFileError("Cannot write file " + destination + ": " + SystemText(rc));
  if (::rename(temp.Path().c_str(), destination.c_str()) != 0)
    throw ECopyFileError("Cannot write file " + destination + ": " + SystemText(errno));
  temp.Release();
  SyncDirectory(std::filesystem::path(destination).parent_path().string());
}

}  // namespace

std::string CopyFileContents(const std::string& source, const std::string& destination,
                             platform::FileSystem& fs) {
  std::string dest = FullPath(destination);
  if (fs.DirectoryExists(dest)) {
    // A normalized path keeps a trailing slash it was given, so one is added only when missing.
    if (dest.empty() || dest.back() != '/') dest += '/';
    dest += std::filesystem::path(source).filename().string();
  }

  platform::FileHandle in;
  platform::OpenOptions readOptions;
  readOptions.access = platform::FileAccess::kRead;
  readOptions.share = platform::FileShare::kReadOnly;
  // Opened before the temporary file is made, so an unreadable source leaves nothing to remove.
  if (fs.Open(source, readOptions, &in) != 0) throw ECopyFileError("Cannot open file " + source);

  platform::FileHandle out;
  TemporaryFile temp = CreateBeside(dest, fs, &out);

  std::vector<char> buffer(kBufferSize);
  for (;;) {
    size_t got = 0;
    int rc = in.Read(buffer.data(), buffer.size(), &got);
    if (rc != 0) throw ECopyFileError("Cannot open file " + source + ": " + SystemText(rc));
    if (got > 0) {
      size_t written = 0;
      rc = out.Write(buffer.data(), got, &written);
      // A short write without an error code is reported as a full disk instead of passing a
      // truncated file on to the rename.
      if (rc == 0 && written != got) rc = ENOSPC;
      if (rc != 0) throw ECopyFileError("Cannot write file " + dest + ": " + SystemText(rc));
    }
    // A read that does not fill the buffer ends the copy: 20000 bytes arrive as 8192, 8192 and
    // 3616. For 16384 bytes a third read returns 0 and writes nothing; an empty source gives an
    // empty file.
    if (got < buffer.size()) break;
  }
  in.Close();
  Finish(out, temp, dest);
  return dest;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         platform::FileSystem& fs) {
  const std::string dest = FullPath(path);
  platform::FileHandle out;
  TemporaryFile temp = CreateBeside(dest, fs, &out);
  size_t written = 0;
  // All the bytes go in one write, and a shortfall is raised before Finish, so the old file stays.
  int rc = out.Write(bytes.data(), bytes.size(), &written);
  if (rc == 0 && written != bytes.size()) rc = ENOSPC;
  if (rc != 0) throw ECopyFileError("Cannot write file " + dest + ": " + SystemText(rc));
  Finish(out, temp, dest);
}

}  // namespace ostrevia
