/*
 * Checks the file objects of the storage layer, the single-handle TnxBasePosixFile and the
 * two-handle TnxDualPosixFile, against real files in scratch directories. MakeFile lets one test
 * body run for both kinds, and Catch turns a raised error into a code and message that can be
 * compared. ScriptedFileSystem sits between a file object and the real platform, records the calls
 * and fails chosen ones. The tests cover opening and share modes, state checks, exact transfers,
 * enciphered blocks, gathered writes, flushing, volume limits and path helpers. Scripted failures
 * stay set until a test resets them, so their order matters.
 */
#include "storage/file/base_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/file/forwarding_file_system.h"
#include "platform/file/scratch_dir.h"
#include "storage/file/add_one_cipher.h"
#include "storage/file/file_utils.h"
#include "storage/file/posix_file.h"

namespace tessera {
namespace {

using ostrevia_test::ScratchDir;
using Mode = TnxFileOpenMode;
using Share = TnxFileShareMode;

// The message an INTERNAL error with an operating-system error has.
std::string Internal(const std::string& what, const std::string& name, int osError, int code) {
  // Builds the expected text with the same formatter the exceptions use, so a comparison covers
  // the file name, the error number, the system's wording and the code suffix together.
  return EnxBaseException::FormatMessage(
      nxFormat("INTERNAL: %s [%s, error %d, %s]", what.c_str(), name.c_str(), osError,
               nxSystemErrorText(osError).c_str()),
      code);
}

// Runs `action` and returns the exception it raised ("" message and code 0 when none).
struct Raised {
  // Code 0 stands for success throughout these tests, which works because the errors compared here
  // have other codes.
  int32_t code = 0;
  std::string message;
};
Raised Catch(const std::function<void()>& action) {
  // Only EnxBaseException is turned into a result; any other exception passes through and fails
  // the test, so that an unexpected kind of error is not mistaken for an expected one.
  try {
    action();
  } catch (const EnxBaseException& error) {
    return {error.ErrorCode(), error.Message()};
  }
  return {};
}

// Records what the file objects ask of the platform and fails chosen calls.
class ScriptedFileSystem : public platform::ForwardingFileSystem {
 public:
  int OpenFile(const std::string& path, const platform::OpenOptions& options, int* fd) override {
    // Recorded before the outcome is known, so a refused open counts as well.
    opens.push_back(options);
    if (failOpens > 0) {
      --failOpens;
      return openError;
    }
    const int error = ForwardingFileSystem::OpenFile(path, options, fd);
    // Remembers the access of each descriptor, from which ReadAt and WriteAt tell which handle was
    // used. A descriptor number that the system hands out again is overwritten here.
    if (error == 0) optionsOf[*fd] = options;
    return error;
  }
  int CloseFile(int fd) override {
    ++closes;
    // The real close happens even when an error is to be reported. Otherwise the descriptor and
    // its share mode would stay behind and later opens in the same test would be refused.
    const int error = ForwardingFileSystem::CloseFile(fd);
    return closeError != 0 ? closeError : error;
  }
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    // Notes the access of the handle and not the data, which is how a test can see that a dual
    // file reads through its read handle.
    readAccess.push_back(optionsOf[fd].access);
    return ForwardingFileSystem::ReadAt(fd, buffer, count, position, done);
  }
  int WriteAt(int fd, const void* buffer, size_t count, int64_t position, size_t* done) override {
    writeAccess.push_back(optionsOf[fd].access);
    // Writes half of the bytes for real and reports success with the smaller count, so only a
    // caller that compares counts notices. This is looked at before writeError, so a test has to
    // reset shortWrite before a scripted error can take effect.
    if (shortWrite) {
      *done = count / 2;
      return ForwardingFileSystem::WriteAt(fd, buffer, count / 2, position, done);
    }
    // The scripted error returns before anything reaches the file, so its contents stay as they
    // were.
    if (writeError != 0) return writeError;
    return ForwardingFileSystem::WriteAt(fd, buffer, count, position, done);
  }
  int FlushFile(int fd) override {
    // Counts the request itself; with a scripted error the flush is counted but not passed on.
    ++flushes;
    return flushError != 0 ? flushError : ForwardingFileSystem::FlushFile(fd);
  }
  int GetVolumeInfo(const std::string& path, platform::VolumeInfo* info) override {
    return volumeError != 0 ? volumeError : ForwardingFileSystem::GetVolumeInfo(path, info);
  }

  std::vector<platform::OpenOptions> opens;
  std::map<int, platform::OpenOptions> optionsOf;
  std::vector<platform::FileAccess> readAccess;
  std::vector<platform::FileAccess> writeAccess;
  int failOpens = 0;
  int openError = EBUSY;
  int closeError = 0;
  int writeError = 0;
  bool shortWrite = false;
  int flushError = 0;
  int volumeError = 0;
  int closes = 0;
  int flushes = 0;
};

enum class Kind { kBase, kDual };

// The file object goes on using the file system it is given, so a scripted one has to be declared
// before the file and outlive it.
std::unique_ptr<TnxBaseFile> MakeFile(Kind kind, const std::string& name,
                                      platform::FileSystem& fs = platform::defaultFileSystem()) {
  if (kind == Kind::kBase) return std::make_unique<TnxBasePosixFile>(name, fs);
  return std::make_unique<TnxDualPosixFile>(name, fs);
}

// ---- Opening and share modes -----------------------------------------------------------------

struct OpenRequest {
  Kind kind;
  Mode mode;
  Share share;
};

// What a child process got when it opened the file and read its first 4 bytes.
Raised OpenInChildProcess(const std::string& path, OpenRequest request, std::string* read) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {-1, "pipe"};
  const pid_t child = fork();
  if (child == 0) {
    // The child only writes. Each process closes the pipe end it does not use.
    close(pipeEnds[0]);
    std::string answer;
    const Raised raised = Catch([&] {
      // The child makes its own file object and opens the path afresh, so the share mode is tested
      // against a second opener and not through the handle inherited by fork.
      auto file = MakeFile(request.kind, path);
      file->Open({.mode = request.mode, .share = request.share});
      char bytes[4];
      file->ReadAt(4, bytes, 0);
      answer.assign(bytes, 4);
    });
    // The answer is code, bytes read and message, separated by line feeds. A successful child
    // sends "0\nNX!1\n" and a refused one sends its code, an empty line and the message.
    answer = std::to_string(raised.code) + "\n" + answer + "\n" + raised.message;
    ssize_t ignored = write(pipeEnds[1], answer.data(), answer.size());
    (void)ignored;
    // _exit ends the child without running destructors or exit handlers, so it neither cleans up
    // the scratch directory nor continues the test run that it inherited from its parent.
    _exit(0);
  }
  // The parent must give up its copy of the write end, or the loop below would never see the end
  // of the data and would wait forever.
  close(pipeEnds[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  close(pipeEnds[0]);
  int status = 0;
  // Collects the finished child, so that no zombie process is left for each case.
  waitpid(child, &status, 0);
  // Only the first two line feeds separate; what follows belongs to the message, even if it has
  // line feeds of its own. The bytes read must not contain one.
  const size_t first = answer.find('\n');
  const size_t second = answer.find('\n', first + 1);
  // A child that died before answering sends no separators; -1 then matches neither success nor
  // the expected refusal.
  if (first == std::string::npos || second == std::string::npos) return {-1, answer};
  *read = answer.substr(first + 1, second - first - 1);
  return {std::stoi(answer.substr(0, first)), answer.substr(second + 1)};
}

struct ShareCase {
  const char* name;
  OpenRequest holder;
  OpenRequest other;
  // Holds for both attempts, the one from the child process and the one from this process.
  bool refused;
};

// An open is refused when the holder denies the access asked for, or when the newcomer denies an
// access the holder already has. The second rule explains why a reader with DenyWrite is refused
// while a Shared reader gets in. Exclusive is stricter for the single-handle file: it keeps out
// readers too, whereas the dual file lets them in.
const ShareCase kShareCases[] = {
    // A table file opened read-write and exclusive lets others read, never write.
    {"table file refuses a second table-file writer",
     {Kind::kDual, Mode::ReadWrite, Share::Exclusive},
     {Kind::kDual, Mode::ReadWrite, Share::Exclusive},
     true},
    {"table file refuses a shared writer",
     {Kind::kDual, Mode::ReadWrite, Share::Exclusive},
     {Kind::kBase, Mode::ReadWrite, Share::Shared},
     true},
    {"table file lets a shared reader read",
     {Kind::kDual, Mode::ReadWrite, Share::Exclusive},
     {Kind::kBase, Mode::ReadOnly, Share::Shared},
     false},
    {"table file refuses a reader that denies writing",
     {Kind::kDual, Mode::ReadWrite, Share::Exclusive},
     {Kind::kBase, Mode::ReadOnly, Share::DenyWrite},
     true},
    {"deny write refuses a writer",
     {Kind::kBase, Mode::ReadWrite, Share::DenyWrite},
     {Kind::kBase, Mode::WriteOnly, Share::Shared},
     true},
    {"exclusive single handle refuses a reader",
     {Kind::kBase, Mode::ReadWrite, Share::Exclusive},
     {Kind::kBase, Mode::ReadOnly, Share::Shared},
     true},
    {"shared writers coexist",
     {Kind::kBase, Mode::ReadWrite, Share::Shared},
     {Kind::kDual, Mode::ReadWrite, Share::Shared},
     false},
    {"read-only sharers coexist",
     {Kind::kDual, Mode::ReadOnly, Share::DenyWrite},
     {Kind::kDual, Mode::ReadOnly, Share::DenyWrite},
     false},
};

TEST(FileOpen, ShareModesHoldInThisAndAnotherProcess) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Write("dati.nx1", "NX!1 header");
    // The holder stays open to the end of the loop body, so both attempts below meet it.
    auto holder = MakeFile(c.holder.kind, path);
    holder->Open({.mode = c.holder.mode, .share = c.holder.share});
    const std::string inUse =
        Internal("File could not be opened", path, platform::kFileInUseError, nxe_FileInUse);

    std::string childRead;
    // The child goes first, so that it meets only the holder; a second file opened here earlier
    // would also take part in the share check.
    const Raised child = OpenInChildProcess(path, c.other, &childRead);
    auto second = MakeFile(c.other.kind, path);
    const Raised same =
        Catch([&] { second->Open({.mode = c.other.mode, .share = c.other.share}); });
    // Both attempts must give the same code and text, so that users see one message whether the
    // file is held by their own process or by another.
    if (c.refused) {
      EXPECT_EQ(nxe_FileInUse, child.code);
      EXPECT_EQ(inUse, child.message);
      EXPECT_EQ(nxe_FileInUse, same.code);
      EXPECT_EQ(inUse, same.message);
      EXPECT_FALSE(second->IsOpen());
    } else {
      EXPECT_EQ(0, child.code) << child.message;
      // Reading real bytes shows that the handle works and that the open was not merely accepted.
      EXPECT_EQ("NX!1", childRead);
      EXPECT_EQ(0, same.code) << same.message;
      EXPECT_TRUE(second->IsOpen());
    }
  }
}

TEST(FileOpen, DualFileOpensAWriteAndAReadHandle) {
  struct Case {
    Mode mode;
    Share share;
    platform::FileAccess writeAccess;
    platform::FileShare writeShare;
  };
  // Exclusive on a dual file turns into a write handle that shares reading only, the same as
  // DenyWrite, since the object's own read handle must still be able to open the file. In ReadOnly
  // mode both handles are opened for reading.
  const Case cases[] = {
      {Mode::ReadWrite, Share::Exclusive, platform::FileAccess::kWrite,
       platform::FileShare::kReadOnly},
      {Mode::ReadWrite, Share::Shared, platform::FileAccess::kWrite,
       platform::FileShare::kReadWrite},
      {Mode::ReadWrite, Share::DenyWrite, platform::FileAccess::kWrite,
       platform::FileShare::kReadOnly},
      {Mode::ReadOnly, Share::Exclusive, platform::FileAccess::kRead,
       platform::FileShare::kReadOnly},
      {Mode::WriteOnly, Share::Exclusive, platform::FileAccess::kWrite,
       platform::FileShare::kReadOnly},
  };
  for (const Case& c : cases) {
    // Packs both values into one number for the failure message: the tens are the mode and the
    // units the share mode.
    SCOPED_TRACE(10 * static_cast<int>(c.mode) + static_cast<int>(c.share));
    ScratchDir dir;
    const std::string path = dir.Write("dati.nx1", std::string(8192, 'h'));
    ScriptedFileSystem fs;
    TnxDualPosixFile file(path, fs);
    file.Open({.mode = c.mode, .share = c.share, .writeThrough = true});
    // The order is fixed: the handle that carries the mode and share is opened first, then the
    // read handle. The indexes 0 and 1 below depend on it.
    ASSERT_EQ(2u, fs.opens.size());
    EXPECT_EQ(c.writeAccess, fs.opens[0].access);
    EXPECT_EQ(c.writeShare, fs.opens[0].share);
    // Write-through is passed on only where the handle can write, although every case asks for it.
    EXPECT_EQ(c.mode != Mode::ReadOnly, fs.opens[0].writeThrough);
    EXPECT_EQ(platform::FileAccess::kRead, fs.opens[1].access);
    // The read handle has to allow writing by others, because the write handle of the same object
    // is already open; a stricter share would make the file refuse itself.
    EXPECT_EQ(platform::FileShare::kReadWrite, fs.opens[1].share);
    // By now the first handle has opened the file, so the second one must find it and never create
    // it.
    EXPECT_EQ(platform::FileCreation::kOpenExisting, fs.opens[1].creation);
    EXPECT_FALSE(fs.opens[1].writeThrough);
    // The header is read through the read handle.
    uint8_t header[8192];
    file.ReadBlockAt(8192, header, 0);
    ASSERT_EQ(1u, fs.readAccess.size());
    EXPECT_EQ(platform::FileAccess::kRead, fs.readAccess[0]);
    // The object reports the mode and share it was asked for, not the ones its single handles were
    // given.
    EXPECT_EQ(c.mode, file.OpenMode());
    EXPECT_EQ(c.share, file.ShareMode());
  }
}

TEST(FileOpen, FailuresNameTheFileAndTheSystemError) {
  ScratchDir dir;
  const std::string missing = dir.File("missing.nx1");
  for (Kind kind : {Kind::kBase, Kind::kDual}) {
    auto file = MakeFile(kind, missing);
    const Raised raised =
        Catch([&] { file->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive}); });
    // The code is nxe_FileInUse for any failed open, also for a missing file; only the system
    // error in the text, here ENOENT, tells the causes apart.
    EXPECT_EQ(Internal("File could not be opened", missing, ENOENT, nxe_FileInUse), raised.message);
    EXPECT_FALSE(file->IsOpen());
    // Creating it works, and it is empty.
    file->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
    EXPECT_EQ(0, file->Size());
    file->Close();
    // Removes the file so that the second kind also starts with a missing one.
    nxDeleteFile(missing);
  }
  // The read handle of a dual file fails: the write handle is let go again.
  const std::string path = dir.Write("dati.nx1", "x");
  struct FailSecond : ScriptedFileSystem {
    int OpenFile(const std::string& p, const platform::OpenOptions& o, int* fd) override {
      // Opens are counted from 1, and the second is the read handle of the dual file. EMFILE
      // stands for a failure that has nothing to do with the file itself.
      if (++calls == 2) return EMFILE;
      return ScriptedFileSystem::OpenFile(p, o, fd);
    }
    int calls = 0;
  } failSecond;
  TnxDualPosixFile dual(path, failSecond);
  const Raised raised =
      Catch([&] { dual.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive}); });
  EXPECT_EQ(Internal("File could not be opened", path, EMFILE, nxe_FileInUse), raised.message);
  EXPECT_FALSE(dual.IsOpen());
  // Exactly one close means that the write handle was given back and that the read handle, which
  // was never opened, was not closed.
  EXPECT_EQ(1, failSecond.closes);
  // Nothing is left holding the file.
  TnxDualPosixFile again(path);
  // An exclusive open on the real file system proves the release, beyond the count of calls; it
  // raises if anything still holds the file.
  again.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
}

TEST(FileOpen, ReadOnlyAttributeOpensForReadingUnlessCreating) {
  ScratchDir dir;
  const std::string path = dir.Write("dati.nx1", "NX!1");
  ASSERT_EQ(0, platform::defaultFileSystem().SetReadOnly(path, true));
  for (Kind kind : {Kind::kBase, Kind::kDual}) {
    auto file = MakeFile(kind, path);
    // The request for ReadWrite does not fail on a write-protected file but is lowered to
    // ReadOnly, and the caller can find this out through OpenMode.
    file->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
    EXPECT_EQ(Mode::ReadOnly, file->OpenMode());
    char bytes[4];
    file->ReadAt(4, bytes, 0);
    EXPECT_EQ("NX!1", std::string(bytes, 4));
    // The lowered mode shows only at the first write, which must raise an error and leave the file
    // as it was.
    EXPECT_EQ(nxe_WriteFailure, Catch([&] { file->WriteAt(1, "x", 0); }).code);
    file->Close();
  }
  EXPECT_EQ("NX!1", ScratchDir::ReadAll(path));
}

TEST(FileOpen, WriteThroughOnlyWhenTheHandleCanWrite) {
  struct Case {
    Mode mode;
    bool writeThrough;
    bool expected;
  };
  const Case cases[] = {{Mode::ReadWrite, true, true},
                        {Mode::WriteOnly, true, true},
                        {Mode::ReadOnly, true, false},
                        {Mode::ReadWrite, false, false}};
  ScratchDir dir;
  const std::string path = dir.Write("journal.n$1", "x");
  for (const Case& c : cases) {
    ScriptedFileSystem fs;
    TnxBasePosixFile file(path, fs);
    file.Open({.mode = c.mode, .share = Share::Shared, .writeThrough = c.writeThrough});
    ASSERT_EQ(1u, fs.opens.size());
    // The handle gets write-through only if it can write, while the property in the next line
    // keeps what the caller asked for. For ReadOnly with true the two therefore differ: false on
    // the handle, true on the object.
    EXPECT_EQ(c.expected, fs.opens[0].writeThrough) << static_cast<int>(c.mode);
    EXPECT_EQ(c.writeThrough, file.WriteThrough());
  }
}

// ---- The validity check ----------------------------------------------------------------------

TEST(FileState, EveryCallNeedsANamedFileInTheRightState) {
  ScratchDir dir;
  const std::string path = dir.Write("dati.nx1", std::string(100, 'a'));
  uint8_t buffer[16] = {};
  // One entry for each call that needs an open file. A new method of that sort belongs in this
  // table; the buffer holds 16 bytes, so larger counts must not be used here.
  const std::vector<std::pair<const char*, std::function<void(TnxBaseFile&)>>> closedCalls = {
      {"Close", [](TnxBaseFile& f) { f.Close(); }},
      {"ReadAt", [&](TnxBaseFile& f) { f.ReadAt(4, buffer, 0); }},
      {"WriteAt", [&](TnxBaseFile& f) { f.WriteAt(4, buffer, 0); }},
      {"Read", [&](TnxBaseFile& f) { f.Read(4, buffer); }},
      {"Write", [&](TnxBaseFile& f) { f.Write(4, buffer); }},
      {"Seek", [](TnxBaseFile& f) { f.Seek(0); }},
      {"ReadBlockAt", [&](TnxBaseFile& f) { f.ReadBlockAt(16, buffer, 0); }},
      {"WriteBlockAt", [&](TnxBaseFile& f) { f.WriteBlockAt(16, buffer, 0); }},
      {"Size", [](TnxBaseFile& f) { f.Size(); }},
      {"SetSize", [](TnxBaseFile& f) { f.SetSize(0); }},
      {"FlushHandle", [](TnxBaseFile& f) { f.FlushHandle(true); }},
      {"MaxFileSize", [](TnxBaseFile& f) { f.MaxFileSize(); }},
  };
  const std::string invalid =
      EnxBaseException::FormatMessage("TnxBaseFile contains invalid data", nxe_FileInvalidData);
  for (Kind kind : {Kind::kBase, Kind::kDual}) {
    // Two ways to be invalid: a good name without an open handle, and no name at all. Both have to
    // be caught before the operating system is asked.
    auto closed = MakeFile(kind, path);
    auto nameless = MakeFile(kind, "");
    for (const auto& entry : closedCalls) {
      SCOPED_TRACE(entry.first);
      const auto& call = entry.second;
      const Raised onClosed = Catch([&] { call(*closed); });
      EXPECT_EQ(nxe_FileInvalidData, onClosed.code);
      EXPECT_EQ(invalid, onClosed.message);
      EXPECT_EQ(nxe_FileInvalidData, Catch([&] { call(*nameless); }).code);
    }
    EXPECT_EQ(
        nxe_FileInvalidData,
        Catch([&] {
          // Even creating is refused without a name, so the check must come before the open and
          // not depend on its failure.
          nameless->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
        }).code);
    closed->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
    EXPECT_EQ(
        nxe_FileInvalidData,
        Catch([&] { closed->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive}); }).code);
    // A name taken away from an open file is refused too.
    closed->SetFileName("");
    EXPECT_EQ(nxe_FileInvalidData, Catch([&] { closed->ReadAt(4, buffer, 0); }).code);
    // Close makes the same check as the other calls, so the name has to be put back first.
    closed->SetFileName(path);
    closed->Close();
    EXPECT_FALSE(closed->IsOpen());
  }
}

// ---- Exact reads and writes ------------------------------------------------------------------

TEST(FileIo, ReadAndWriteAreExact) {
  ScratchDir dir;
  for (Kind kind : {Kind::kBase, Kind::kDual}) {
    // Written anew for each kind, since the test body changes and shortens the file.
    const std::string path = dir.Write("dati.nx1", "0123456789");
    ScriptedFileSystem fs;
    auto file = MakeFile(kind, path, fs);
    file->Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
    char buffer[16] = {};
    // Position 6 plus 4 bytes reaches exactly to the end of the ten bytes, which must still count
    // as a full read.
    file->ReadAt(4, buffer, 6);
    EXPECT_EQ("6789", std::string(buffer, 4));
    const std::string shortRead = EnxBaseException::FormatMessage(
        nxFormat("INTERNAL: Could not read exact number of bytes from file [%s, 16 bytes]",
                 path.c_str()),
        nxe_ReadFailure);
    // Ten bytes are there and 16 are asked for. A short read is an error and never a smaller
    // result, and the message names the count that was requested.
    EXPECT_EQ(shortRead, Catch([&] { file->ReadAt(16, buffer, 0); }).message);
    // Starting right at the end gives zero bytes, which is treated as a short read too.
    EXPECT_EQ(nxe_ReadFailure, Catch([&] { file->ReadAt(1, buffer, 10); }).code);

    // Writing at the end extends the file: 10 + 3 = 13 bytes.
    file->WriteAt(3, "abc", 10);
    EXPECT_EQ(13, file->Size());

    fs.shortWrite = true;
    const std::string shortWrite = EnxBaseException::FormatMessage(
        nxFormat("INTERNAL: Could not write exact number of bytes to file [%s, 8 bytes]",
                 path.c_str()),
        nxe_WriteFailure);
    // The system reports success for 4 of the 8 bytes, so the object itself has to compare the
    // counts. The first half, "abcd", really lands at the start of the file.
    EXPECT_EQ(shortWrite, Catch([&] { file->WriteAt(8, "abcdefgh", 0); }).message);
    fs.shortWrite = false;
    fs.writeError = ENOSPC;
    EXPECT_EQ(Internal("Error when writing to file", path, ENOSPC, nxe_WriteFailure),
              Catch([&] { file->WriteAt(8, "abcdefgh", 0); }).message);
    fs.writeError = 0;

    // Cuts the file down to four bytes. What remains is "abcd" from the half-finished write above,
    // which also shows that the write failing with ENOSPC changed nothing.
    file->SetSize(4);
    EXPECT_EQ(4, file->Size());
    file->Close();
    EXPECT_EQ("abcd", ScratchDir::ReadAll(path));
  }
}

// A dual file has two handles and so no single current position. It refuses the calls that depend
// on one and leaves only those with an explicit position.
TEST(FileIo, DualFileRefusesCurrentPositionTransfers) {
  ScratchDir dir;
  const std::string path = dir.Write("dati.nx1", "0123456789");
  TnxDualPosixFile dual(path);
  dual.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
  char buffer[4];
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const int kNs = platform::kNotSupportedError;
  // The refusals look like ordinary system errors with kNotSupportedError as the number. Seek has
  // a text of its own with the offset but shares the code nxe_WriteFailure.
  const Case cases[] = {
      {"read", [&] { dual.Read(4, buffer); },
       Internal("Error when reading from file", path, kNs, nxe_ReadFailure)},
      {"write", [&] { dual.Write(4, "abcd"); },
       Internal("Error when writing to file", path, kNs, nxe_WriteFailure)},
      {"seek", [&] { dual.Seek(4); },
       EnxBaseException::FormatMessage(
           nxFormat("INTERNAL: Error when seeking to position in file [%s, offset 4, error %d, %s]",
                    path.c_str(), kNs, nxSystemErrorText(kNs).c_str()),
           nxe_WriteFailure)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Catch(c.call).message) << c.name;
  // The refused write must not have touched the file.
  EXPECT_EQ("0123456789", ScratchDir::ReadAll(path));

  // The single-handle file reads and writes at its current position.
  dual.Close();
  TnxBasePosixFile base(path);
  base.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
  // The position moves with every transfer: Seek sets 2, reading three bytes takes it to 5, and
  // "xy" replaces the bytes 5 and 6. Three bytes are then left, so the read of nine fails.
  base.Seek(2);
  base.Read(3, buffer);
  EXPECT_EQ("234", std::string(buffer, 3));
  base.Write(2, "xy");
  EXPECT_EQ(nxe_ReadFailure, Catch([&] { base.Read(9, buffer); }).code);
  base.Close();
  EXPECT_EQ("01234xy789", ScratchDir::ReadAll(path));
}

// ---- Blocks and the cipher hook ------------------------------------------------------------

TEST(FileBlocks, EveryBlockButBlockZeroIsEnciphered) {
  ScratchDir dir;
  const std::string path = dir.File("secret.nx1");
  TnxDualPosixFile file(path);
  auto cipher = std::make_unique<AddOneCipher>();
  // Ownership goes to the file in the next line. This pointer only reads the counters and must not
  // be used after the cipher is taken away further down.
  AddOneCipher* hook = cipher.get();
  file.SetEncryptionEngine(std::move(cipher));
  file.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
  std::vector<uint8_t> block(4096, 'a');
  // Block 0 is recognized by its position and stays plain, so the count is 1 after two writes.
  file.WriteBlockAt(4096, block.data(), 0);
  file.WriteBlockAt(4096, block.data(), 4096);
  EXPECT_EQ(std::vector<uint8_t>(4096, 'a'), block);  // the caller's image is not changed
  EXPECT_EQ(1, hook->encrypts);
  const std::string onDisk = ScratchDir::ReadAll(path);
  EXPECT_EQ(std::string(4096, 'a'), onDisk.substr(0, 4096));
  // The cipher adds 1 to each byte, so 'a' appears as 'b' on the disk.
  EXPECT_EQ(std::string(4096, 'b'), onDisk.substr(4096));
  std::vector<uint8_t> read(4096);
  file.ReadBlockAt(4096, read.data(), 4096);
  EXPECT_EQ(block, read);
  // Block 0 must also skip the cipher when read; deciphering its plain bytes would turn 'a' into
  // '`'.
  file.ReadBlockAt(4096, read.data(), 0);
  EXPECT_EQ(block, read);
  EXPECT_EQ(1, hook->decrypts);
  // Without a cipher the image goes to the disk as it is.
  file.SetEncryptionEngine(nullptr);
  // Overwrites the enciphered block, after which all 8192 bytes on the disk are plain 'a'.
  file.WriteBlockAt(4096, block.data(), 4096);
  file.Close();
  EXPECT_EQ(std::string(8192, 'a'), ScratchDir::ReadAll(path));
}

// ---- Gathered writes ------------------------------------------------------------------------

// Pieces of every size, empty ones among them, and more than one system call takes (IOV_MAX
// is 1024), land one after another; through a wrapper the write is one WriteAt call.
TEST(FileGatheredWrite, PiecesLandInOrderAtThePosition) {
  struct Case {
    const char* name;
    bool wrapped;
    size_t pieces;
  };
  const Case cases[] = {
      {"posix, few", false, 3}, {"posix, many", false, 1500}, {"wrapped", true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.File("dati.nx1");
    ScriptedFileSystem wrapper;
    // Both branches need the common base type, since the conditional operator cannot pick it by
    // itself from two different classes.
    TnxBasePosixFile file(path, c.wrapped ? static_cast<platform::FileSystem&>(wrapper)
                                          : platform::defaultFileSystem());
    file.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
    std::vector<std::string> texts;
    std::string expected = "head";
    for (size_t i = 0; i < c.pieces; ++i) {
      // Every third piece, starting with the second, is empty, and the others are 1 to 7 bytes
      // long. With three pieces the texts are "a", "" and "ccc", so the file reads "headaccc".
      texts.push_back(i % 3 == 1 ? std::string()
                                 : std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
      expected += texts.back();
    }
    std::vector<platform::WritePiece> pieces;
    // The pieces only point into the texts, so they are built after the last push_back; a growing
    // vector moves its strings and would leave earlier pointers dangling.
    for (const std::string& t : texts) pieces.push_back({t.data(), t.size()});
    file.WriteAt(4, "head", 0);
    // Starts behind "head", so a gathered write that ignored its position would overwrite those
    // four bytes.
    file.WriteGatherAt(pieces.data(), pieces.size(), 4);
    if (c.wrapped) {
      // One call for "head" and one for all five pieces together, so a wrapper can count, fail or
      // shorten a gathered write as a whole.
      EXPECT_EQ(2u, wrapper.writeAccess.size());
    }
    file.Close();
    EXPECT_EQ(expected, ScratchDir::ReadAll(path));
  }
}

TEST(FileGatheredWrite, AFailureIsTheWriteError) {
  ScratchDir dir;
  const std::string path = dir.File("dati.nx1");
  ScriptedFileSystem fs;
  TnxBasePosixFile file(path, fs);
  file.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
  const platform::WritePiece pieces[] = {{"ab", 2}, {"cd", 2}};
  fs.writeError = ENOSPC;
  // Same text and code as for WriteAt, so callers need not know which way the bytes went.
  EXPECT_EQ(Internal("Error when writing to file", path, ENOSPC, nxe_WriteFailure),
            Catch([&] { file.WriteGatherAt(pieces, 2, 0); }).message);
  fs.writeError = 0;
  fs.shortWrite = true;
  // Of the four bytes in the two pieces only two are written; the total has to be checked, not the
  // single pieces.
  EXPECT_EQ(nxe_WriteFailure, Catch([&] { file.WriteGatherAt(pieces, 2, 0); }).code);
}

// ---- Flushing --------------------------------------------------------------------------------

TEST(FileFlush, HardFlushSyncsTheOpenHandleAndKeepsItsShareMode) {
  for (Kind kind : {Kind::kBase, Kind::kDual}) {
    ScratchDir dir;
    const std::string path = dir.File("dati.nx1");
    ScriptedFileSystem fs;
    auto file = MakeFile(kind, path, fs);
    file->Open(
        {.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true, .writeThrough = true});
    // The number differs by kind, one handle or two, so it is taken here and not written as a
    // constant.
    const size_t opensAtStart = fs.opens.size();
    file->WriteAt(5, "block", 0);
    // Without the hard flag the system's flush must not be called, even though data was just
    // written.
    file->FlushHandle(false);
    EXPECT_EQ(0, fs.flushes);

    file->FlushHandle(true);
    // One flush is enough for the dual file as well, since only one of its handles writes.
    EXPECT_EQ(1, fs.flushes);
    // Nothing is closed or opened again: the share mode never lapses.
    EXPECT_EQ(opensAtStart, fs.opens.size());
    EXPECT_EQ(0, fs.closes);
    EXPECT_TRUE(file->IsOpen());
    TnxBasePosixFile other(path);
    // The opener goes through the default file system and is refused, so the share mode is still
    // in force after the flush.
    EXPECT_EQ(nxe_FileInUse,
              Catch([&] { other.Open({.mode = Mode::ReadWrite, .share = Share::Shared}); }).code);
    // The handle must still work after the flush: only the first letter is replaced, and "block"
    // becomes "Block".
    file->WriteAt(1, "B", 0);
    char bytes[5];
    file->ReadAt(5, bytes, 0);
    EXPECT_EQ("Block", std::string(bytes, 5));
    file->Close();
    EXPECT_EQ("Block", ScratchDir::ReadAll(path));
  }
}

TEST(FileFlush, FlushAndCloseFailuresAreReported) {
  ScratchDir dir;
  const std::string path = dir.Write("dati.nx1", "data");
  ScriptedFileSystem fs;
  TnxDualPosixFile file(path, fs);
  file.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
  fs.flushError = EIO;
  EXPECT_EQ(Internal("Error when flushing file", path, EIO, nxe_WriteFailure),
            Catch([&] { file.FlushHandle(true); }).message);
  // A failed flush leaves the file open, so the caller can try again, as the next lines do.
  EXPECT_TRUE(file.IsOpen());
  fs.flushError = 0;
  file.FlushHandle(true);
  file.WriteAt(1, "D", 0);
  fs.closeError = EIO;
  EXPECT_EQ(Internal("File could not be closed", path, EIO, nxe_FileCloseFailed),
            Catch([&] { file.Close(); }).message);
  // A failed close is different: the error is raised, but the object counts as closed. Staying
  // open would invite a second close of descriptors that are already gone.
  EXPECT_FALSE(file.IsOpen());
  fs.closeError = 0;
  // The descriptors really went: the file can be opened exclusively again.
  TnxBasePosixFile again(path);
  // Would raise nxe_FileInUse if either of the two handles had been left open after the reported
  // error.
  again.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive});
  EXPECT_EQ("Data", ScratchDir::ReadAll(path));
}

// ---- Volumes ---------------------------------------------------------------------------------

TEST(FileVolume, MaxFileSizeOfTheTestVolume) {
  ScratchDir dir;
  const std::string path = dir.Write("dati.nx1", "x");
  platform::VolumeInfo volume;
  // Asks about the directory of the file, which lies on the same volume, so both sides of the
  // comparison below start from the same data.
  ASSERT_EQ(0, platform::defaultFileSystem().GetVolumeInfo(dir.Path(), &volume));
  ScriptedFileSystem fs;
  TnxDualPosixFile file(path, fs);
  file.Open({.mode = Mode::ReadOnly, .share = Share::Shared});
  EXPECT_EQ(TnxBaseFile::MaxFileSizeFor(volume), file.MaxFileSize());
  EXPECT_GT(file.MaxFileSize(), 0) << volume.fileSystemName;
  fs.volumeError = ENOSYS;
  // A volume that cannot be queried gives 0 for "unknown" and no error, so callers must not take 0
  // for a real limit.
  EXPECT_EQ(0, file.MaxFileSize());
}

TEST(FileVolume, MaxFileSizeTable) {
  struct Case {
    const char* name;
    int64_t platformSize;
    int64_t expected;
  };
  // The name matters for the FAT family: FAT32 is held one byte below the platform's figure, while
  // FAT and FAT16 get 2147483647 although the platform reports 0. Other names pass the platform's
  // figure through, and 0 stays 0.
  const Case cases[] = {
      {"FAT32", 4294967295, 4294967294},
      {"NTFS", INT64_MAX, INT64_MAX},
      {"FAT16", 0, 2147483647},
      {"FAT", 0, 2147483647},
      {"CDFS", 0, 0},
      {"ext4", 17592186040320, 17592186040320},
      {"tmpfs", INT64_MAX, INT64_MAX},
      {"fuse.sshfs", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    platform::VolumeInfo volume;
    volume.fileSystemName = c.name;
    volume.maxFileSize = c.platformSize;
    EXPECT_EQ(c.expected, TnxBaseFile::MaxFileSizeFor(volume)) << c.name;
  }
}

TEST(FileTemporary, ATemporaryObjectHasNoOperatingSystemFile) {
  ScriptedFileSystem fs;
  // The name is never used as a path, but the object still needs one to pass the validity check.
  TnxBasePosixFile file("<temp>", fs);
  file.SetTemporary(true);
  file.Open({.mode = Mode::ReadWrite, .share = Share::Exclusive, .create = true});
  EXPECT_TRUE(file.IsOpen());
  // Open succeeds without a call to the platform; the object is only marked as open.
  EXPECT_TRUE(fs.opens.empty());
  EXPECT_EQ(INT64_MAX, file.MaxFileSize());
  // Must pass without an error, so code that flushes need not ask whether a file is temporary.
  file.FlushHandle(true);
  char byte;
  // Transfers are refused and not silently ignored, so data meant for a temporary file cannot get
  // lost unnoticed.
  EXPECT_EQ(Internal("Error when reading from file", "<temp>", platform::kNotSupportedError,
                     nxe_ReadFailure),
            Catch([&] { file.ReadAt(1, &byte, 0); }).message);
  EXPECT_EQ(nxe_WriteFailure, Catch([&] { file.WriteAt(1, &byte, 0); }).code);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // No descriptor was opened, so none may be closed; a stray close could hit a descriptor that
  // belongs to something else.
  EXPECT_EQ(0, fs.closes);
}

// ---- Utilities -------------------------------------------------------------------------------

TEST(FileUtilities, DeleteAndRenameMessages) {
  ScratchDir dir;
  const std::string a = dir.Write("a.nx1", "A");
  const std::string b = dir.Write("b.nx1", "B");
  const std::string missing = dir.File("missing.nx1");

  const Raised deleted = Catch([&] { nxDeleteFile(missing); });
  EXPECT_EQ(nxe_FileDeleteFailed, deleted.code);
  // The text names the operation and the path, and the system error adds the cause. The expected
  // value is built with the same helpers, so the check that follows also looks for the system's
  // wording itself.
  EXPECT_EQ(EnxBaseException::FormatMessage(
                nxOSErrorText(ENOENT, nxFormat("deleting a file (\"%s\")", missing.c_str())),
                nxe_FileDeleteFailed),
            deleted.message);
  EXPECT_NE(std::string::npos, deleted.message.find("No such file or directory"));

  // The plain POSIX rename would replace an existing target without a word. This one has to refuse
  // with EEXIST, and "B" must still be in the target afterwards.
  const Raised renamed = Catch([&] { nxRenameFile(a, b); });
  EXPECT_EQ(nxe_FileRenameFailed, renamed.code);
  EXPECT_EQ(EnxBaseException::FormatMessage(
                nxOSErrorText(EEXIST, nxFormat("renaming a file (from \"%s\" to \"%s\")", a.c_str(),
                                               b.c_str())),
                nxe_FileRenameFailed),
            renamed.message);
  EXPECT_EQ("B", ScratchDir::ReadAll(b));

  nxRenameFile(a, dir.File("c.nx1"));
  EXPECT_EQ("A", ScratchDir::ReadAll(dir.File("c.nx1")));
  nxDeleteFile(b);
  EXPECT_FALSE(platform::defaultFileSystem().FileExists(b));
}

TEST(FileUtilities, PathHelpers) {
  struct Join {
    const char* left;
    const char* right;
    const char* expected;
  };
  // Exactly one slash joins the parts, however many stood at the seam: "/data//" and "/dati.nx1"
  // give "/data/dati.nx1". An empty folder adds no slash, which would make the path absolute,
  // while an empty file name keeps the slash after the folder.
  const Join folders[] = {
      {"/data", "dati.nx1", "/data/dati.nx1"},
      {"/data/", "dati.nx1", "/data/dati.nx1"},
      {"/data//", "/dati.nx1", "/data/dati.nx1"},
      {"/data", "//dati.nx1", "/data/dati.nx1"},
      {"/", "dati.nx1", "/dati.nx1"},
      {"", "dati.nx1", "dati.nx1"},
      {"/data", "", "/data/"},
      {"rel", "sub/x", "rel/sub/x"},
  };
  for (const Join& j : folders) {
    EXPECT_EQ(j.expected, nxMakeFullFileName(j.left, j.right)) << j.left << " + " << j.right;
  }
  // Exactly one full stop joins name and extension, and an empty extension adds none. The
  // extension is appended and does not replace one already there: "a.b" with "n$1" gives
  // "a.b.n$1".
  const Join extensions[] = {
      {"dati", "nx1", "dati.nx1"}, {"dati", ".nx1", "dati.nx1"}, {"dati.", "nx1", "dati.nx1"},
      {"dati", "", "dati"},        {"a.b", "n$1", "a.b.n$1"},
  };
  for (const Join& j : extensions) {
    EXPECT_EQ(j.expected, nxMakeFileNameExt(j.left, j.right)) << j.left << " + " << j.right;
  }
}

}  // namespace
}  // namespace tessera
