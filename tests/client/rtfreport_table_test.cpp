// rtfreport with a report table as data set (--data NAME=FILE.nx1[:TABLE]): the tool prints a
// saved report through the client chain, read-only, without the application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/dataset.h"
#include "client/report_chain.h"
#include "platform/file/scratch_dir.h"
#include "storage/table/report_table.h"

namespace {

// Runs rtfreport with `args`; returns its exit status, standard error in `err`.
int RunTool(const std::vector<std::string>& args, const std::string& errFile, std::string* err) {
#ifndef RTFREPORT_PATH
  (void)args;
  (void)errFile;
  (void)err;
  // No test takes this for a tool status: without the tool's path, SetUp skips each test of the
  // fixture before its body runs.
  return -1;
#else
  const pid_t child = fork();
  if (child == 0) {
    // O_TRUNC starts the error file afresh on each run. Without it, text left by an earlier case
    // could satisfy a search made for a later one.
    const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    std::vector<char*> argv;
    std::string path = RTFREPORT_PATH;
    argv.push_back(path.data());
    // execv takes pointers to writable characters while `args` is const, hence the copies. They
    // and `path` have to stay alive until the call, since `argv` holds bare pointers into them.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. 127 is the shell's usual status for a command that cannot be
    // run, and it differs from the 0, 1 and 3 the tests expect.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  *err = ostrevia_test::ScratchDir::ReadAll(errFile);
  // A tool ended by a signal has no exit status; 128 stands for that, so a crash cannot pass for
  // an expected refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
}

class RtfReportTable : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef RTFREPORT_PATH
    GTEST_SKIP() << "rtfreport is not built";
#endif
    // A saved report: the working copy filled in and copied under the user's name.
    tessera::WriteBlankReportTable(dir_.File("dati.nx1"));
    {
      // The inner block ends the chain before the copy below is made, so the copy is taken from a
      // closed file with the post complete.
      tessera::TnxReportChain chain(dir_.Path());
      chain.Open();
      chain.Table().Edit();
      chain.Table().FieldByName("Cognome")->SetAsString("Rossi");
      chain.Table().FieldByName("Nome")->SetAsString("Mario");
      chain.Table().FieldByName("Peso1")->SetAsInteger(25);
      // The last letter is a single Windows-1252 byte. The search in the printed document stops
      // just before it, so the check does not depend on how the output encodes that letter.
      chain.Table().FieldByName("Precedenti")->SetAsString("Questura di Forl\xEC");
      chain.Table().Post();
    }
    std::filesystem::copy_file(dir_.File("dati.nx1"), dir_.File("RossiMario.nx1"));
    dir_.Write("relazione.rtf",
               "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\pard "
               "\\\\nxDati:Cognome\\\\ \\\\nxDati:Nome\\\\ \\\\nxDati:Peso1\\\\ "
               "\\\\nxDati:Precedenti\\\\\\par}");
  }

  ostrevia_test::ScratchDir dir_;
  std::string err_;
};

TEST_F(RtfReportTable, PrintsASavedReport) {
  struct Case {
    const char* what;
    std::string source;
  };
  // The table was created as dati, and the saved copy has another file name. It must open both
  // when the table is named after the colon and when the name is left to the file.
  const Case cases[] = {
      {"the file's own name", dir_.File("dati.nx1")},
      {"a saved report holding table dati", dir_.File("RossiMario.nx1") + ":dati"},
      {"a saved report under its own name", dir_.File("RossiMario.nx1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_.File("out.doc");
    ASSERT_EQ(RunTool({dir_.File("relazione.rtf"), out, "--data", "nxDati=" + c.source},
                      dir_.File("err.txt"), &err_),
              0)
        << err_;
    const std::string doc = ostrevia_test::ScratchDir::ReadAll(out);
    EXPECT_NE(doc.find("Rossi"), std::string::npos) << doc;
    EXPECT_NE(doc.find("Mario"), std::string::npos) << doc;
    EXPECT_NE(doc.find("25"), std::string::npos) << doc;
    EXPECT_NE(doc.find("Questura di Forl"), std::string::npos) << doc;
  }
}

TEST_F(RtfReportTable, ReadsWithoutWritingWhileTheApplicationKeepsTheFile) {
  // The whole file is compared around the run, so even a header field touched by a mere opening
  // would show.
  const std::string before = ostrevia_test::ScratchDir::ReadAll(dir_.File("RossiMario.nx1"));
  ASSERT_EQ(RunTool({dir_.File("relazione.rtf"), dir_.File("out.doc"), "--data",
                     "nxDati=" + dir_.File("RossiMario.nx1")},
                    dir_.File("err.txt"), &err_),
            0)
      << err_;
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(dir_.File("RossiMario.nx1")), before);
}

TEST_F(RtfReportTable, BadSourcesAreNamed) {
  struct Case {
    std::string source;
    int status;
    const char* expected;
  };
  // Status 3 goes with a file that does not exist, with or without a table name. Status 1 goes
  // with an existing file whose table part is empty or contains a slash.
  const Case cases[] = {
      {dir_.File("manca.nx1"), 3, "no such file"},
      {dir_.File("manca.nx1") + ":dati", 3, "no such file"},
      {dir_.File("RossiMario.nx1") + ":", 1, "table name"},
      {dir_.File("RossiMario.nx1") + ":a/b", 1, "not a table name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(
        RunTool({dir_.File("relazione.rtf"), dir_.File("out.doc"), "--data", "nxDati=" + c.source},
                dir_.File("err.txt"), &err_),
        c.status)
        << err_;
    EXPECT_NE(err_.find(c.expected), std::string::npos) << err_;
    // The source may carry a table part that the message does not open with, so the plain file
    // path is rebuilt: for "RossiMario.nx1:a/b" the message has to start with the path of
    // RossiMario.nx1.
    EXPECT_EQ(err_.rfind(dir_.File(c.source.find("manca") != std::string::npos ? "manca.nx1"
                                                                               : "RossiMario.nx1"),
                         0),
              0u)
        << "the message names the file first: " << err_;
  }
}

TEST_F(RtfReportTable, DamagedTableIsRefused) {
  std::string bytes = ostrevia_test::ScratchDir::ReadAll(dir_.File("RossiMario.nx1"));
  bytes.resize(5000);  // the file header survives, the dictionary does not
  dir_.Write("Rotto.nx1", bytes);
  const int status = RunTool({dir_.File("relazione.rtf"), dir_.File("out.doc"), "--data",
                              "nxDati=" + dir_.File("Rotto.nx1") + ":dati"},
                             dir_.File("err.txt"), &err_);
  EXPECT_NE(status, 0);
  EXPECT_EQ(err_.rfind(dir_.File("Rotto.nx1"), 0), 0u) << err_;
  // A refused source must leave no output behind, not even an empty document that could be
  // mistaken for a printed report.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.doc")));
}

}  // namespace
