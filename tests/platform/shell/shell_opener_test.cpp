/*
 * Drives XdgShellOpener, and the RunWithGrace function directly, against scripted programs found
 * through PATH. A program that ends within the grace period is judged by its exit code, while one
 * still running counts as opened and is reaped when it ends. Paths that cannot be opened are
 * answered before anything is started. Results are checked both as a status and as the number from
 * ShellResult, which is 42 for an opened document and at most 31 for the refusals tested here.
 */
#include "platform/shell/shell_opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/shell/child_process.h"
#include "platform/shell/fake_program_fixture.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

class ShellOpenerTest : public testing::FakeProgramTest {};

TEST_F(ShellOpenerTest, ExitCodesMapToShellResults) {
  struct Case {
    const char* tail;
    ShellOpenStatus status;
    int shellResult;
    int exitCode;
  };
  // Three statuses share the shell result 1, so only the status and exit code tell them apart. A
  // code without a meaning of its own, such as 7, becomes kFailed.
  const Case cases[] = {
      {"exit 0", ShellOpenStatus::kOpened, 42, 0},
      {"exit 1", ShellOpenStatus::kBadArguments, 1, 1},
      {"exit 2", ShellOpenStatus::kFileNotFound, 2, 2},
      {"exit 3", ShellOpenStatus::kNoAssociation, 31, 3},
      {"exit 4", ShellOpenStatus::kProgramFailed, 1, 4},
      {"exit 7", ShellOpenStatus::kFailed, 1, 7},
      {"kill -9 $$", ShellOpenStatus::kFailed, 1, -1},
      // Ends within the grace period, slowly: its answer counts, not "still running".
      {"sleep 0.3; exit 3", ShellOpenStatus::kNoAssociation, 31, 3},
  };
  const std::string doc = MakeFile("report.doc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    WriteFake("xdg-open", c.tail);
    const ShellOpenResult r = XdgShellOpener(milliseconds(10000)).OpenDocument(doc, 5);
    EXPECT_EQ(r.status, c.status) << r.detail;
    EXPECT_EQ(r.ShellResult(), c.shellResult);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The path is the only argument; no option goes with it.
    EXPECT_EQ(Recorded(), std::vector<std::string>{doc});
  }
}

TEST_F(ShellOpenerTest, PathArrivesAsOneUnchangedArgument) {
  WriteFake("xdg-open", "exit 0");
  // If a shell ever parsed this path, $(touch pwned) would leave a file behind and the spaces
  // would split it.
  const std::string doc = MakeFile("odd dir $(touch pwned)/a b 'c' \"d\" `id` ;x & y|z*.doc");
  const ShellOpenResult r = XdgShellOpener().OpenDocument(doc, 5);
  EXPECT_EQ(r.status, ShellOpenStatus::kOpened) << r.detail;
  EXPECT_EQ(Recorded(), std::vector<std::string>{doc});
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  // A touch would act in the child's working directory, so that place is checked as well.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ShellOpenerTest, RelativePathsBecomeAbsolute) {
  WriteFake("xdg-open", "exit 0");
  MakeFile("-rf.doc");
  MakeFile("OutFile.doc");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before the results are
  // compared.
  std::filesystem::current_path(dir_);
  std::vector<std::vector<std::string>> seen;
  for (const char* relative : {"OutFile.doc", "-rf.doc", "./OutFile.doc"}) {
    XdgShellOpener().OpenDocument(relative, 5);
    // Read inside the loop because each run overwrites the record of the one before.
    seen.push_back(Recorded().value_or(std::vector<std::string>{}));
  }
  std::filesystem::current_path(before);
  // An absolute path starts with a slash, so -rf.doc cannot be taken for an option. The folder is
  // only put in front: "./" stays in the path.
  const std::vector<std::vector<std::string>> expected = {
      {dir_ + "/OutFile.doc"}, {dir_ + "/-rf.doc"}, {dir_ + "/./OutFile.doc"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(ShellOpenerTest, BadPathsAreAnsweredWithoutStartingAnything) {
  WriteFake("xdg-open", "exit 0");
  const std::string file = MakeFile("plain.doc");
  struct Case {
    std::string path;
    ShellOpenStatus status;
    int shellResult;
  };
  // A missing last part is "file not found"; a missing folder, or a plain file used as one, is
  // "path not found". An empty path counts as a missing file.
  const Case cases[] = {
      {dir_ + "/missing.doc", ShellOpenStatus::kFileNotFound, 2},
      {dir_ + "/no such dir/missing.doc", ShellOpenStatus::kPathNotFound, 3},
      {file + "/inside.doc", ShellOpenStatus::kPathNotFound, 3},
      {"", ShellOpenStatus::kFileNotFound, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ShellOpenResult r = XdgShellOpener().OpenDocument(c.path, 5);
    EXPECT_EQ(r.status, c.status) << r.detail;
    EXPECT_EQ(r.ShellResult(), c.shellResult);
    EXPECT_FALSE(Recorded().has_value());
  }
}

TEST_F(ShellOpenerTest, MissingOpenerMeansNoAssociation) {
  // An opener that is not installed is answered like exit code 3.
  const ShellOpenResult r = XdgShellOpener(XdgShellOpener::kDefaultGrace, "ostrevia-no-such-opener")
                                .OpenDocument(MakeFile("x.doc"), 5);
  EXPECT_EQ(r.status, ShellOpenStatus::kNoAssociation) << r.detail;
  EXPECT_EQ(r.ShellResult(), 31);
}

TEST_F(ShellOpenerTest, StillRunningAfterGraceIsOpenedAndLaterReaped) {
  // exec keeps the recorded pid valid for the sleeping process, which the final check signals.
  WriteFake("xdg-open", "exec sleep 30");
  const std::string doc = MakeFile("slow.doc");
  const ShellOpenResult r = XdgShellOpener(milliseconds(200)).OpenDocument(doc, 5);
  EXPECT_EQ(r.status, ShellOpenStatus::kOpened) << r.detail;
  EXPECT_EQ(r.ShellResult(), 42);
  EXPECT_EQ(r.exitCode, -1);
  // It was left running; once it ends it is reaped, not left as a zombie.
  ExpectRunningThenReapedWhenItEnds();
}

TEST_F(ShellOpenerTest, ChildGetsNoInheritedDescriptorsAndNullInput) {
  // A descriptor without close-on-exec, as a careless open elsewhere in the process would leave.
  const std::string held = MakeFile("held.nx1");
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, and the fixed number tells the script
  // where to look.
  ASSERT_EQ(dup2(fd, 50), 50);
  ::close(fd);
  // $$ is the script's own pid even when readlink runs as its child, so both probes look at the
  // script's descriptors.
  WriteFake("probe", "if [ -e /proc/$$/fd/50 ]; then echo inherited; else echo closed; fi > '" +
                         dir_ + "/fd50'; readlink /proc/$$/fd/0 > '" + dir_ + "/stdin'; exit 0");
  const ChildOutcome outcome = RunWithGrace({"probe", "arg"}, milliseconds(10000));
  ::close(50);
  // The probe's files are complete only once the script has ended, so they are not read otherwise.
  ASSERT_EQ(outcome.kind, ChildOutcome::Kind::kExited);
  EXPECT_EQ(outcome.exitCode, 0);
  std::ifstream fd50(dir_ + "/fd50");
  std::string state;
  fd50 >> state;
  EXPECT_EQ(state, "closed");
  std::ifstream in(dir_ + "/stdin");
  std::string input;
  in >> input;
  EXPECT_EQ(input, "/dev/null");
}

TEST_F(ShellOpenerTest, ProgramNotFoundIsReportedAsNotStarted) {
  const ChildOutcome outcome = RunWithGrace({"ostrevia-no-such-program"}, milliseconds(1000));
  EXPECT_EQ(outcome.kind, ChildOutcome::Kind::kNotStarted);
  EXPECT_EQ(outcome.error, ENOENT);
  // There is no process to wait for, and -1 must not reach kill, where it addresses every process
  // the caller may signal.
  EXPECT_EQ(outcome.pid, -1);
}

}  // namespace
}  // namespace platform
