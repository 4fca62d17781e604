/*
 * Checks the default file system against real files: which opens may coexist, how handles read,
 * write and create, and how names, temporary files and volumes behave. Each test that touches the
 * disk works in its own scratch directory. Share modes are tried within one process and between
 * processes, where forked children report through pipes and the closing of a pipe end serves as a
 * signal. The last part wraps the file system in a class that simulates a full disk and shows that
 * handles call back through the wrapper that opened them.
 */
#include "platform/file/posix_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/file/file_system.h"
#include "platform/file/forwarding_file_system.h"
#include "platform/file/scratch_dir.h"

namespace platform {
namespace {

using ostrevia_test::ScratchDir;

// Without a creation mode the file must already exist, so tests relying on the default write it
// first.
OpenOptions Options(FileAccess access, FileShare share,
                    FileCreation creation = FileCreation::kOpenExisting) {
  OpenOptions options;
  options.access = access;
  options.share = share;
  options.creation = creation;
  return options;
}

// What a child process saw when it opened a file: the errno of the open and, when it could
// read, the first bytes of the file.
struct ChildResult {
  // Stays -1 when the child gave no complete answer, which matches neither success nor an errno,
  // so a lost child cannot pass for an expected result.
  int openError = -1;
  std::string firstBytes;
};

// Forks; the child opens `path` with `options` through the default file system, reads up to 8
// bytes when it has read access, answers through a pipe and exits.
ChildResult OpenInChildProcess(const std::string& path, const OpenOptions& options) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  // The child inherits copies of the parent's descriptors but opens the path anew, so its open
  // competes with the lock the parent holds.
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    FileHandle handle;
    // The answer has a fixed form: 4 bytes of errno, 1 byte for the number of bytes read, then up
    // to 8 bytes of contents. The parent declares the same 13 bytes and must be changed together
    // with this.
    char answer[4 + 1 + 8] = {};
    const int error = defaultFileSystem().Open(path, options, &handle);
    std::memcpy(answer, &error, 4);
    // A write-only handle cannot read, so the count stays 0 and firstBytes comes back empty.
    if (error == 0 && options.access != FileAccess::kWrite) {
      size_t done = 0;
      handle.ReadAt(answer + 5, 8, 0, &done);
      answer[4] = static_cast<char>(done);
    }
    // The result is taken only to quiet the compiler; a failed write reaches the parent as a short
    // read, and openError stays -1.
    ssize_t ignored = write(pipeEnds[1], answer, sizeof answer);
    (void)ignored;
    // Leaves without running destructors or exit handlers, so the child does not go on with the
    // tests inherited from the parent. The kernel closes its handle.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies unanswered makes the read
  // below return end of file instead of blocking forever.
  close(pipeEnds[1]);
  char answer[4 + 1 + 8] = {};
  ChildResult result;
  if (read(pipeEnds[0], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer)) {
    std::memcpy(&result.openError, answer, 4);
    result.firstBytes.assign(answer + 5, static_cast<size_t>(answer[4]));
  }
  close(pipeEnds[0]);
  int status = 0;
  // Reaps the child, and makes sure its handle is gone before the caller continues.
  waitpid(child, &status, 0);
  return result;
}

// ---- Share modes -----------------------------------------------------------------------------

constexpr FileAccess kAccesses[] = {FileAccess::kRead, FileAccess::kWrite, FileAccess::kReadWrite};
// The order matters: the test turns a table index into access index / 3 and share index % 3. Index
// 5 gives kWrite and kReadOnly, the W/RO row and column.
constexpr FileShare kShares[] = {FileShare::kExclusive, FileShare::kReadWrite,
                                 FileShare::kReadOnly};

// Rows: the handle already open; the expected string has one character per second open, in
// the order R/X R/S R/RO W/X W/S W/RO RW/X RW/S RW/RO: '+' opens, '-' is refused as in use.
struct ShareRow {
  const char* first;
  const char* expected;
};

// Two opens coexist only when each one's share mode allows the other's access. With W/S held, a
// second R/S opens, but R/RO is refused because it denies the writing that the first handle may
// already do. An exclusive handle on either side refuses everything.
const ShareRow kShareRows[] = {
    {"R/X", "---------"},  {"R/S", "-++-++-++"},  {"R/RO", "-++------"},
    {"W/X", "---------"},  {"W/S", "-+--+--+-"},  {"W/RO", "-+-------"},
    {"RW/X", "---------"}, {"RW/S", "-+--+--+-"}, {"RW/RO", "-+-------"},
};

TEST(ShareModes, SecondOpenInTheSameProcessFollowsTheTable) {
  ScratchDir dir;
  const std::string path = dir.Write("shared.dat", "contents");
  FileSystem& fs = defaultFileSystem();
  for (int firstIndex = 0; firstIndex < 9; ++firstIndex) {
    const ShareRow& row = kShareRows[firstIndex];
    // Declared inside the loop, so its lock is released before the next row begins; `second` does
    // the same for each column.
    FileHandle first;
    ASSERT_EQ(0, fs.Open(path, Options(kAccesses[firstIndex / 3], kShares[firstIndex % 3]), &first))
        << row.first;
    for (int secondIndex = 0; secondIndex < 9; ++secondIndex) {
      FileHandle second;
      const int error =
          fs.Open(path, Options(kAccesses[secondIndex / 3], kShares[secondIndex % 3]), &second);
      const bool opens = row.expected[secondIndex] == '+';
      // A refusal must carry exactly this error; another failure to open would not count as one.
      EXPECT_EQ(opens ? 0 : kFileInUseError, error)
          << "first " << row.first << ", second " << kShareRows[secondIndex].first;
    }
  }
  // Every lock went with its handle: an exclusive open succeeds again.
  FileHandle exclusive;
  EXPECT_EQ(0, fs.Open(path, Options(FileAccess::kReadWrite, FileShare::kExclusive), &exclusive));
}

struct ChildCase {
  const char* name;
  OpenOptions held;   // the parent's handle
  OpenOptions child;  // what the child asks for
  int expectedError;
  // True where the child's open succeeds with read access, so that the bytes it read can be
  // compared.
  bool readsContents;
};

const ChildCase kChildCases[] = {
    {"deny write refuses a writer", Options(FileAccess::kReadWrite, FileShare::kReadOnly),
     Options(FileAccess::kReadWrite, FileShare::kReadWrite), kFileInUseError, false},
    {"deny write refuses a write-only open", Options(FileAccess::kWrite, FileShare::kReadOnly),
     Options(FileAccess::kWrite, FileShare::kReadWrite), kFileInUseError, false},
    {"deny write lets a shared reader read", Options(FileAccess::kReadWrite, FileShare::kReadOnly),
     Options(FileAccess::kRead, FileShare::kReadWrite), 0, true},
    {"exclusive refuses a reader", Options(FileAccess::kReadWrite, FileShare::kExclusive),
     Options(FileAccess::kRead, FileShare::kReadWrite), kFileInUseError, false},
    {"a reader that denies writing is refused by a writer",
     Options(FileAccess::kReadWrite, FileShare::kReadWrite),
     Options(FileAccess::kRead, FileShare::kReadOnly), kFileInUseError, false},
    {"shared handles coexist", Options(FileAccess::kReadWrite, FileShare::kReadWrite),
     Options(FileAccess::kReadWrite, FileShare::kReadWrite), 0, true},
    {"creating anew is refused and does not truncate",
     Options(FileAccess::kReadWrite, FileShare::kReadOnly),
     Options(FileAccess::kReadWrite, FileShare::kReadWrite, FileCreation::kCreateAlways),
     kFileInUseError, false},
};

TEST(ShareModes, HoldBetweenProcesses) {
  for (const ChildCase& c : kChildCases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each case, so a case that damaged the contents could not affect the next.
    ScratchDir dir;
    const std::string path = dir.Write("table.nx1", "NX!1data");
    FileHandle held;
    ASSERT_EQ(0, defaultFileSystem().Open(path, c.held, &held));
    const ChildResult result = OpenInChildProcess(path, c.child);
    EXPECT_EQ(c.expectedError, result.openError);
    if (c.readsContents) {
      EXPECT_EQ("NX!1data", result.firstBytes);
    }
    // Checked after refusals too. For kCreateAlways it means that the lock must be obtained before
    // the file is emptied, since truncating as part of the open would destroy the data of the
    // handle already there.
    EXPECT_EQ("NX!1data", ScratchDir::ReadAll(path));
  }
}

TEST(ShareModes, ClosingAnotherHandleOfTheFileKeepsTheLocks) {
  // Classic fcntl locks would vanish here: they belong to the process and any close drops them.
  ScratchDir dir;
  const std::string path = dir.Write("table.nx1", "x");
  FileSystem& fs = defaultFileSystem();
  FileHandle writer;
  ASSERT_EQ(0, fs.Open(path, Options(FileAccess::kReadWrite, FileShare::kReadOnly), &writer));
  {
    // The block ends the reader's life while the writer stays open; that close is the event under
    // test.
    FileHandle reader;
    ASSERT_EQ(0, fs.Open(path, Options(FileAccess::kRead, FileShare::kReadWrite), &reader));
  }
  // The lock is probed twice, from another process here and from this one below, since the two
  // could differ.
  EXPECT_EQ(kFileInUseError,
            OpenInChildProcess(path, Options(FileAccess::kWrite, FileShare::kReadWrite)).openError);
  FileHandle second;
  EXPECT_EQ(kFileInUseError,
            fs.Open(path, Options(FileAccess::kWrite, FileShare::kReadWrite), &second));
}

TEST(ShareModes, LocksOfAKilledProcessAreGone) {
  ScratchDir dir;
  const std::string path = dir.Write("table.nx1", "x");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    FileHandle handle;
    const int error = defaultFileSystem().Open(
        path, Options(FileAccess::kReadWrite, FileShare::kExclusive), &handle);
    // Sent only after the open, so once the parent has read it the lock is known to be held.
    ssize_t ignored = write(ready[1], &error, sizeof error);
    (void)ignored;
    pause();  // until killed
    _exit(0);
  }
  // Needed for the read below to end if the child dies before answering.
  close(ready[1]);
  int childError = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof childError),
            read(ready[0], &childError, sizeof childError));
  close(ready[0]);
  ASSERT_EQ(0, childError);
  FileHandle handle;
  // Shows that the lock is in force while the child lives; without this the final open would prove
  // nothing.
  EXPECT_EQ(kFileInUseError, defaultFileSystem().Open(
                                 path, Options(FileAccess::kRead, FileShare::kReadWrite), &handle));
  // SIGKILL cannot be caught, so no code of the child runs to release the lock; that is left to
  // the kernel.
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the process has really ended. Opening straight after the kill could still meet its
  // lock.
  waitpid(child, &status, 0);
  EXPECT_EQ(0, defaultFileSystem().Open(
                   path, Options(FileAccess::kReadWrite, FileShare::kExclusive), &handle));
}

TEST(ShareModes, RacingExclusiveOpensNeverBothSucceed) {
  ScratchDir dir;
  const std::string path = dir.Write("table.nx1", "x");
  constexpr int kChildren = 4;
  // Only `answers` carries data. `go` and `finish` are gates: the children block reading them, and
  // the parent opens each gate by closing its write end.
  int go[2], answers[2], finish[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(answers));
  ASSERT_EQ(0, pipe(finish));
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      // A read sees end of file only when every copy of the write end is closed. A child keeping
      // its own copy of `go` or `finish` would wait on itself forever.
      close(go[1]);
      close(answers[0]);
      close(finish[1]);
      char byte;
      ssize_t ignored = read(go[0], &byte, 1);  // returns when the parent closes its end
      FileHandle handle;
      const int error = defaultFileSystem().Open(
          path, Options(FileAccess::kReadWrite, FileShare::kExclusive), &handle);
      // Each answer is one small write, which a pipe delivers whole, so the answers of several
      // children cannot mix.
      ignored = write(answers[1], &error, sizeof error);
      // If a child left at once, its lock would go with it and a slower child could then open the
      // file quite properly, giving two successes without any race.
      ignored = read(finish[0], &byte, 1);  // hold the handle until all have answered
      (void)ignored;
      _exit(0);
    }
  }
  close(go[0]);
  close(answers[1]);
  close(finish[0]);
  close(go[1]);  // all children start their open at once
  int opened = 0;
  for (int i = 0; i < kChildren; ++i) {
    int error = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof error), read(answers[0], &error, sizeof error));
    // Losing the race must show as "in use"; any other error fails the test.
    EXPECT_TRUE(error == 0 || error == kFileInUseError) << error;
    opened += error == 0;
  }
  close(answers[0]);
  // Opens the second gate. It has to come before the waits below, as the children do not exit
  // until then.
  close(finish[1]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  // Zero is accepted: the requirement is only that two exclusive opens never both succeed.
  EXPECT_LE(opened, 1);
}

// ---- Reading and writing ---------------------------------------------------------------------

TEST(FileIo, PositionedAndSequentialTransfers) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  FileHandle file;
  ASSERT_EQ(
      0, fs.Open(dir.File("data.bin"),
                 Options(FileAccess::kReadWrite, FileShare::kExclusive, FileCreation::kCreateNew),
                 &file));
  size_t done = 0;
  // The second half is written first, at position 6, so a WriteAt that ignored its position would
  // be noticed. The next write fills bytes 0 to 5, for a size of 11.
  ASSERT_EQ(0, file.WriteAt("world", 5, 6, &done));
  EXPECT_EQ(5u, done);
  ASSERT_EQ(0, file.WriteAt("hello ", 6, 0, &done));
  int64_t size = 0;
  ASSERT_EQ(0, file.GetSize(&size));
  EXPECT_EQ(11, size);

  char buffer[16] = {};
  ASSERT_EQ(0, file.ReadAt(buffer, 16, 0, &done));
  EXPECT_EQ(11u, done);  // short at the end of the file, no error
  EXPECT_EQ("hello world", std::string(buffer, done));

  int64_t position = -1;
  ASSERT_EQ(0, file.Seek(6, SeekOrigin::kBegin, &position));
  EXPECT_EQ(6, position);
  // Sequential calls move one shared position: the write at 6 leaves it at 7, where the 4 bytes
  // read next are "orld".
  ASSERT_EQ(0, file.Write("W", 1, &done));
  ASSERT_EQ(0, file.Read(buffer, 4, &done));
  EXPECT_EQ("orld", std::string(buffer, done));
  ASSERT_EQ(0, file.Seek(0, SeekOrigin::kEnd, &position));
  EXPECT_EQ(11, position);

  // The new size is the argument, not the current position, which stands at 11 after the seek.
  ASSERT_EQ(0, file.SetEndOfFile(5));
  ASSERT_EQ(0, file.Flush());
  ASSERT_EQ(0, file.Close());
  EXPECT_EQ("hello", ScratchDir::ReadAll(dir.File("data.bin")));
  // A closed handle reports an error instead of reaching a descriptor that may since have been
  // reused.
  EXPECT_EQ(EBADF, file.ReadAt(buffer, 1, 0, &done));
}

TEST(FileIo, CreationModes) {
  struct Case {
    FileCreation creation;
    bool exists;
    int expectedError;
    const char* contentsAfter;  // nullptr: no file
  };
  const Case cases[] = {
      {FileCreation::kOpenExisting, false, ENOENT, nullptr},
      {FileCreation::kOpenExisting, true, 0, "old"},
      {FileCreation::kCreateAlways, true, 0, ""},
      {FileCreation::kCreateAlways, false, 0, ""},
      {FileCreation::kCreateNew, true, EEXIST, "old"},
      {FileCreation::kCreateNew, false, 0, ""},
      {FileCreation::kOpenAlways, true, 0, "old"},
      {FileCreation::kOpenAlways, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Gives each case its own number in the failure text: a mode with value 1 and an existing file
    // shows 3.
    SCOPED_TRACE(static_cast<int>(c.creation) * 2 + c.exists);
    ScratchDir dir;
    const std::string path = dir.File("f");
    // The known contents tell a file that was kept ("old") from one that was emptied.
    if (c.exists) dir.Write("f", "old");
    FileHandle handle;
    EXPECT_EQ(
        c.expectedError,
        defaultFileSystem().Open(
            path, Options(FileAccess::kReadWrite, FileShare::kExclusive, c.creation), &handle));
    handle.Close();
    EXPECT_EQ(c.contentsAfter != nullptr, defaultFileSystem().FileExists(path));
    if (c.contentsAfter != nullptr) {
      EXPECT_EQ(c.contentsAfter, ScratchDir::ReadAll(path));
    }
  }
}

TEST(FileIo, WriteThroughOpensForSynchronousData) {
  struct Case {
    FileAccess access;
    bool writeThrough;
    bool expectSync;
  };
  const Case cases[] = {{FileAccess::kReadWrite, true, true},
                        {FileAccess::kWrite, true, true},
                        {FileAccess::kRead, true, false},
                        {FileAccess::kReadWrite, false, false}};
  ScratchDir dir;
  const std::string path = dir.Write("f", "x");
  for (const Case& c : cases) {
    // The flag alone is not enough: a read-only handle has nothing to write through, and its case
    // expects no synchronous mode.
    OpenOptions options = Options(c.access, FileShare::kReadWrite);
    options.writeThrough = c.writeThrough;
    FileHandle handle;
    ASSERT_EQ(0, defaultFileSystem().Open(path, options, &handle));
    // Asks the kernel for the flags of the open descriptor, so the effect is checked and not
    // merely the option that was passed.
    const int flags = fcntl(handle.Descriptor(), F_GETFL);
    // Compares the whole mask, as O_DSYNC need not be a single bit on every system.
    EXPECT_EQ(c.expectSync, (flags & O_DSYNC) == O_DSYNC) << static_cast<int>(c.access);
  }
}

TEST(FileIo, DirectoryCannotBeOpenedAsAFile) {
  ScratchDir dir;
  FileHandle handle;
  // A plain POSIX open for reading succeeds on a directory, so this refusal has to come from the
  // file system class.
  EXPECT_EQ(EISDIR, defaultFileSystem().Open(
                        dir.Path(), Options(FileAccess::kRead, FileShare::kReadWrite), &handle));
}

// ---- Names, directories, attributes ----------------------------------------------------------

TEST(FileNames, DeleteAndRename) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  const std::string a = dir.Write("a", "A");
  const std::string b = dir.Write("b", "B");
  // The POSIX rename silently replaces an existing target, so EEXIST needs extra care in the
  // implementation. The two reads below show that neither file was touched.
  EXPECT_EQ(EEXIST, fs.RenameFile(a, b));  // never replaces
  EXPECT_EQ("A", ScratchDir::ReadAll(a));
  EXPECT_EQ("B", ScratchDir::ReadAll(b));
  EXPECT_EQ(0, fs.RenameFile(a, dir.File("c")));
  EXPECT_FALSE(fs.FileExists(a));
  EXPECT_EQ("A", ScratchDir::ReadAll(dir.File("c")));
  EXPECT_EQ(ENOENT, fs.RenameFile(a, dir.File("d")));
  EXPECT_EQ(0, fs.DeleteFile(b));
  EXPECT_EQ(ENOENT, fs.DeleteFile(b));
}

TEST(FileNames, FindFilesMatchesThePatternOnly) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  // The last two names test the edges of the match: a star does not take in a leading dot, and the
  // pattern must reach the end of the name, which ".bak" prevents.
  for (const char* name : {"b.n$1", "a.n$1", "dati.nx1", ".hidden.n$1", "a.n$1.bak"}) {
    dir.Write(name, "j");
  }
  ASSERT_EQ(0, fs.CreateDirectory(dir.File("sub.n$1")));
  std::vector<FileEntry> entries;
  ASSERT_EQ(0, fs.FindFiles(dir.Path(), "*.n$1", &entries));
  std::vector<std::string> names;
  for (const FileEntry& entry : entries) names.push_back(entry.name);
  // "b" was created before "a", so the result is expected in name order; the indexes used below
  // rely on it. Directories that match are listed too.
  EXPECT_EQ((std::vector<std::string>{"a.n$1", "b.n$1", "sub.n$1"}), names);
  EXPECT_TRUE(entries[2].attributes.directory);
  EXPECT_EQ(1, entries[0].attributes.size);
  EXPECT_EQ(ENOENT, fs.FindFiles(dir.File("missing"), "*", &entries));
}

TEST(FileNames, AttributesAndDirectories) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  const std::string file = dir.Write("f.nx1", "12345");
  FileAttributes attributes;
  ASSERT_EQ(0, fs.GetFileAttributes(file, &attributes));
  EXPECT_FALSE(attributes.directory);
  EXPECT_FALSE(attributes.readOnly);
  EXPECT_EQ(5, attributes.size);
  ASSERT_EQ(0, fs.SetReadOnly(file, true));
  ASSERT_EQ(0, fs.GetFileAttributes(file, &attributes));
  EXPECT_TRUE(attributes.readOnly);
  ASSERT_EQ(0, fs.SetReadOnly(file, false));
  ASSERT_EQ(0, fs.GetFileAttributes(file, &attributes));
  EXPECT_FALSE(attributes.readOnly);
  EXPECT_EQ(ENOENT, fs.GetFileAttributes(dir.File("none"), &attributes));

  const std::string sub = dir.File("sub");
  EXPECT_FALSE(fs.DirectoryExists(sub));
  EXPECT_EQ(0, fs.CreateDirectory(sub));
  EXPECT_TRUE(fs.DirectoryExists(sub));
  // For a directory FileExists answers false, although the name is taken.
  EXPECT_FALSE(fs.FileExists(sub));
  EXPECT_EQ(EEXIST, fs.CreateDirectory(sub));
  // Only the last part of a path is created; a missing parent is an error.
  EXPECT_EQ(ENOENT, fs.CreateDirectory(dir.File("none/deeper")));
}

// ---- Temporary files, volumes, disk space ----------------------------------------------------

TEST(TemporaryFiles, AnonymousFileLeavesNoNameAndVanishesOnClose) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  FileHandle temp;
  ASSERT_EQ(0, fs.CreateTemporaryFile(dir.Path(), &temp));
  std::vector<FileEntry> entries;
  ASSERT_EQ(0, fs.FindFiles(dir.Path(), "*", &entries));
  EXPECT_TRUE(entries.empty());
  // A second search is needed because "*" passes over names that begin with a dot, and a hidden
  // temporary file would go unnoticed.
  ASSERT_EQ(0, fs.FindFiles(dir.Path(), ".*", &entries));
  EXPECT_TRUE(entries.empty());
  size_t done = 0;
  ASSERT_EQ(0, temp.SetEndOfFile(8192));
  // Writes in the middle of the 8192 bytes reserved above, so the file must work at positions
  // beyond its start.
  ASSERT_EQ(0, temp.WriteAt("park", 4, 4096, &done));
  char buffer[4];
  ASSERT_EQ(0, temp.ReadAt(buffer, 4, 4096, &done));
  EXPECT_EQ("park", std::string(buffer, 4));
  EXPECT_EQ(0, temp.Close());
  EXPECT_EQ(ENOENT, fs.CreateTemporaryFile(dir.File("missing"), &temp));
}

TEST(TemporaryFiles, PathAndUniqueNames) {
  ScratchDir dir;
  FileSystem& fs = defaultFileSystem();
  std::string tempPath;
  ASSERT_EQ(0, fs.GetTemporaryPath(&tempPath));
  EXPECT_TRUE(fs.DirectoryExists(tempPath));
  // The path must not end in a slash, except when it is the root itself: for a single character
  // the 'x' makes the check pass.
  EXPECT_NE('/', tempPath.size() > 1 ? tempPath.back() : 'x');
  std::string first, second;
  ASSERT_EQ(0, fs.CreateTemporaryFileName(dir.Path(), "nx", &first));
  // The directory is given with a trailing slash on purpose; the name built from it must not
  // contain a double one.
  ASSERT_EQ(0, fs.CreateTemporaryFileName(dir.Path() + "/", "nx", &second));
  EXPECT_NE(first, second);
  // Found at 0 means that the name begins with the directory and the prefix.
  EXPECT_EQ(0u, first.find(dir.Path() + "/nx"));
  EXPECT_EQ(std::string::npos, second.find("//"));
  // The call creates the file as well as choosing its name, which keeps the name taken.
  EXPECT_TRUE(fs.FileExists(first));
  EXPECT_TRUE(fs.FileExists(second));
  // A slash in the prefix would lead into another directory, so it is refused.
  EXPECT_EQ(EINVAL, fs.CreateTemporaryFileName(dir.Path(), "a/b", &first));
}

TEST(Volumes, TheTestVolumeIsKnown) {
  ScratchDir dir;
  VolumeInfo info;
  ASSERT_EQ(0, defaultFileSystem().GetVolumeInfo(dir.Path(), &info));
  // On an unknown volume the failure prints its type number in hexadecimal, the form used in the
  // table of the next test.
  EXPECT_FALSE(info.fileSystemName.empty()) << std::hex << info.fileSystemType;
  EXPECT_GT(info.maxFileSize, 0);
  EXPECT_EQ(ENOENT, defaultFileSystem().GetVolumeInfo(dir.File("missing"), &info));
  DiskSpace space;
  ASSERT_EQ(0, defaultFileSystem().GetFreeDiskSpace(dir.Path(), &space));
  EXPECT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.freeBytes, space.totalBytes);
}

TEST(Volumes, FileSystemNamesAndLimits) {
  struct Case {
    uint64_t magic;
    // Decides where one number serves several file systems: 0xEF53 becomes ext4 or ext3 by this
    // text, and ext2 when it is empty.
    const char* mountType;
    const char* name;
    // The value is 0 where no limit is given, as for the unknown number in the last row. The ext4
    // figure is 2^44 - 4096 and the FAT32 one 2^32 - 1.
    int64_t maxFileSize;
  };
  const int64_t kMax = INT64_MAX;
  const Case cases[] = {
      {0xEF53, "ext4", "ext4", 17592186040320},
      {0xEF53, "ext3", "ext3", 2199023255552},
      {0xEF53, "", "ext2", 2199023255552},
      {0x58465342, "", "xfs", kMax},
      {0x9123683E, "", "btrfs", kMax},
      {0x01021994, "", "tmpfs", kMax},
      {0x794C7630, "", "overlay", kMax},
      {0x6969, "", "nfs", kMax},
      {0x4D44, "", "FAT32", 4294967295},
      {0x2011BAB0, "", "exFAT", kMax},
      {0x5346544E, "", "NTFS", kMax},
      {0x65735546, "fuseblk", "NTFS", kMax},
      {0x65735546, "fuse.sshfs", "fuse.sshfs", 0},
      {0x2FC12FC1, "", "zfs", kMax},
      {0xF2F52010, "", "f2fs", 4329690886144},
      {0x9660, "", "CDFS", 0},
      {0x12345678, "", "", 0},
  };
  for (const Case& c : cases) {
    // Works from the two values alone, so none of these file systems has to be mounted.
    const VolumeInfo info = DescribeFileSystem(c.magic, c.mountType);
    EXPECT_EQ(c.name, info.fileSystemName) << std::hex << c.magic;
    EXPECT_EQ(c.maxFileSize, info.maxFileSize) << std::hex << c.magic;
    EXPECT_EQ(c.magic, info.fileSystemType);
  }
}

// ---- The forwarding wrapper ------------------------------------------------------------------

class FullDisk : public ForwardingFileSystem {
 public:
  // Only this call is changed. A write of more than 2 bytes stores its first 2 and then fails, so
  // `done` holds 2 although an error is returned. The limit applies to each call, not to the total
  // written.
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    ++writes;
    if (count > 2) {
      // Half of it fits, then the disk is full.
      ForwardingFileSystem::WriteAt(fd, buffer, 2, position, done);
      return ENOSPC;
    }
    return ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
  }
  // Counts the calls that came through the wrapper, failed ones included.
  int writes = 0;
};

TEST(ForwardingFileSystem, HandlesSendTheirCallsThroughTheWrapper) {
  ScratchDir dir;
  FullDisk fs;
  FileHandle handle;
  ASSERT_EQ(0, fs.Open(dir.File("f"),
                       Options(FileAccess::kReadWrite, FileShare::kExclusive,
                               FileCreation::kCreateAlways),
                       &handle));
  // The owner must be the wrapper and not the file system beneath it; otherwise writes through the
  // handle would bypass the override.
  EXPECT_EQ(&fs, handle.Owner());
  size_t done = 0;
  EXPECT_EQ(0, handle.WriteAt("ab", 2, 0, &done));
  EXPECT_EQ(ENOSPC, handle.WriteAt("cdef", 4, 2, &done));
  // The caller learns of the partial write: "cd" is on disk at positions 2 and 3, as the read
  // below confirms.
  EXPECT_EQ(2u, done);
  EXPECT_EQ(2, fs.writes);
  char buffer[8];
  ASSERT_EQ(0, handle.ReadAt(buffer, 8, 0, &done));
  EXPECT_EQ("abcd", std::string(buffer, done));
  // Moving the handle keeps its owner.
  FileHandle moved = std::move(handle);
  // The source gives up its descriptor, so the two handles cannot both close it.
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(&fs, moved.Owner());
  EXPECT_EQ(0, moved.Close());
}

}  // namespace
}  // namespace platform
