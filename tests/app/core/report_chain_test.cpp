// The document commands on the real report table chain: the blank table written at start, a
// report saved and opened again, refusals of files that are no report table, and the mail
// hand-off through a stand-in xdg-email on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/core/app_test_support.h"
#include "app/core/document_controller.h"
#include "app/core/messages.h"
#include "app/core/table_chain.h"

namespace ostrevia {
namespace {

using namespace ostrevia::testing;
using platform::TDataSetState;
namespace fs = std::filesystem;

// Document commands run here against real table files in a temporary directory, with scripted
// answers in place of dialogs. Start builds a controller and opens the working copy, Type puts
// values into its current record, and the file commands then save, replace or send that record.
// Answers are queued on the prompter before the command that asks for them, and what the command
// showed is read from it afterwards. Results are judged by field values and by comparing the bytes
// of work/dati.nx1 with other files.
class RealChainTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedPrompter prompter;
  RecordingMail mail;
  RecordingShell shell;
  // Declared last, so it is destroyed first, while the prompter, mail and shell it was given by
  // address still exist.
  std::unique_ptr<DocumentController> c;

  std::unique_ptr<DocumentController> Make(platform::MailClient* mailer = nullptr) {
    ControllerConfig config;
    config.workingDirectory = dir / "work";
    config.dataDirectory = dir / "data";
    config.templateBytes = ReadFile(OSTREVIA_TEMPLATE_PATH);
    config.blankTableBytes = ReadFile(OSTREVIA_BLANK_TABLE_PATH);
    config.reportRecipient = "relazioni@corvanza.example";
    config.suggestionRecipient = "relazioni@corvanza.example";
    ControllerServices s;
    s.prompter = &prompter;
    s.mail = mailer ? mailer : &mail;
    s.shell = &shell;
    return std::make_unique<DocumentController>(config, s);
  }
  // Returns void because the ASSERT macros need that; Make, which returns a value, leaves the
  // checks to this method.
  void Start(platform::MailClient* mailer = nullptr) {
    c = Make(mailer);
    ASSERT_EQ(c->Startup(), StartupResult::kStarted);
    ASSERT_TRUE(c->ChainOpen()) << (prompter.errors.empty() ? "" : prompter.errors[0]);
  }
  platform::TDataSet& T() { return c->Table(); }
  // Edit comes first because it brings the table into a state that accepts values. The record is
  // not posted here; that is left to the command under test.
  void Type(const std::string& field, const std::string& value) {
    T().Edit();
    T().FieldByName(field)->SetAsString(value);
  }
};

TEST_F(RealChainTest, TheBlankWorkingCopyOpensOnItsOneBlankRecord) {
  Start();
  EXPECT_EQ(ReadFile(dir / "work/dati.nx1").size(), 40960u);
  EXPECT_EQ(T().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(T().FieldCount(), 83);
  EXPECT_EQ(T().FieldByName("Cognome")->Name(), "nxDatiCognome");
  for (const char* f : {"Peso1", "Peso8", "TotalePesiA1", "TotalePesiA2"})
    EXPECT_EQ(T().FieldByName(f)->AsInteger(), 0) << f;
  EXPECT_TRUE(T().FieldByName("Anno")->IsNull());
  EXPECT_TRUE(T().FieldByName("Varie")->IsNull());
}

TEST_F(RealChainTest, SaveAsNewOpenBringsTheReportBack) {
  Start();
  Type("Cognome", "Rossi");
  Type("Nome", "Mario");
  Type("Precedenti", "Roma\r\nNapoli");
  Type("Peso1", "60");
  const std::string path = dir / "data/RossiMario.nx1";
  prompter.saveAnswers.push_back(path);
  c->FileSaveAs();
  ASSERT_TRUE(prompter.errors.empty()) << prompter.errors[0];
  EXPECT_EQ(CheckReportTableFile(path), "");
  // Equal bytes show that the typed values had reached the working file before it was copied.
  EXPECT_EQ(ReadFile(path), ReadFile(dir / "work/dati.nx1"));

  prompter.answers.push_back(kOk);
  c->FileNew();
  // New leaves no record at all, unlike startup with its one blank record, so Edit on the empty
  // table starts an insert.
  EXPECT_TRUE(T().IsEmpty());
  T().Edit();
  EXPECT_EQ(T().State(), TDataSetState::dsInsert);
  EXPECT_EQ(T().FieldByName("TotalePesiA1")->AsInteger(), 0);
  // Drops the pending insert before another report is opened.
  T().Cancel();

  prompter.openAnswers.push_back(path);
  c->FileOpen();
  ASSERT_TRUE(prompter.errors.empty()) << prompter.errors[0];
  EXPECT_EQ(T().FieldByName("Cognome")->AsString(), "Rossi");
  EXPECT_EQ(T().FieldByName("Precedenti")->AsString(), "Roma\r\nNapoli");
  EXPECT_EQ(T().FieldByName("Peso1")->AsInteger(), 60);
  EXPECT_EQ(c->CurrentFileName(), path);
}

TEST_F(RealChainTest, OpenRefusesFilesThatAreNoReportTable) {
  Start();
  // Taken once for the whole loop, since each refused file must leave the working table as it was.
  const std::string before = ReadFile(dir / "work/dati.nx1");
  // The third case holds the first 8192 of the blank table's 40960 bytes, so it starts like a
  // genuine table and must be refused for what is missing.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"letter.nx1", "Gentile dottore, ..."},
      {"empty.nx1", ""},
      {"cut.nx1", ReadFile(OSTREVIA_BLANK_TABLE_PATH).substr(0, 8192)},
  };
  for (const Case& k : cases) {
    const std::string path = dir / k.name;
    WriteFile(path, k.bytes);
    EXPECT_NE(CheckReportTableFile(path), "") << k.name;
    prompter.Clear();
    prompter.openAnswers.push_back(path);
    c->FileOpen();
    ASSERT_EQ(prompter.shown.size(), 1u) << k.name;
    EXPECT_EQ(prompter.shown[0].text, "Il file " + path +
                                          " non è un file di dati della relazione: non è stato "
                                          "aperto.");
    EXPECT_EQ(ReadFile(dir / "work/dati.nx1"), before) << k.name;
    EXPECT_TRUE(c->ChainOpen());
  }
}

// A stand-in xdg-email that records its arguments, one per line, and exits with a chosen code.
class MailStandIn {
 public:
  // Putting bin_ at the front of PATH makes this script the first xdg-email found, while the rest
  // of PATH stays usable.
  explicit MailStandIn(const TempDir& dir, int exitCode) : bin_(dir / "bin"), log_(dir / "args") {
    fs::create_directories(bin_);
    WriteFile(bin_ + "/xdg-email",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log_ + "'\nexit " +
                  std::to_string(exitCode) + "\n");
    ::chmod((bin_ + "/xdg-email").c_str(), 0755);
    // The value is copied into a string because a later setenv may invalidate the pointer getenv
    // returned.
    const char* old = ::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  ~MailStandIn() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string Args() const { return ReadFile(log_); }

 private:
  std::string bin_, log_, oldPath_;
};

TEST_F(RealChainTest, SendHandsSubjectBodyAttachmentAndRecipientToXdgEmail) {
  struct Case {
    int exitCode;
    int status;  // what the user is told, 0 for nothing
  } cases[] = {{0, 0}, {3, -1}, {2, 11}};
  // Exit code 0 shows nothing, 3 is reported as -1 and 2 as 11. The arguments handed over are the
  // same in each case.
  for (const Case& k : cases) {
    TempDir caseDir;
    MailStandIn standIn(caseDir, k.exitCode);
    platform::XdgEmailClient xdg(std::chrono::milliseconds(5000));
    prompter = ScriptedPrompter();
    // The old controller goes before its working directory is deleted; Start then writes a new
    // blank table there.
    c.reset();
    fs::remove_all(dir / "work");
    Start(&xdg);
    Type("Cognome", "Rossi");
    Type("Nome", "Mario");
    Type("Peso8", "60");
    const std::string path = dir / "data/RossiMario.nx1";
    prompter.saveAnswers.push_back(path);
    // The data directory survives between cases, so from the second case on the report exists and
    // the overwrite question needs an answer.
    if (fs::exists(path)) prompter.answers.push_back(kYes);
    c->FileSaveAs();
    // Forgets whatever saving showed, so the checks below see only the messages of sending.
    prompter.Clear();
    c->FileSend();
    EXPECT_EQ(standIn.Args(),
              "--utf8\n--subject\nInvio relazione compilata\n--body\nRelazione del dr.Rossi "
              "Mario\n--attach\n" +
                  path + "\nrelazioni@corvanza.example\n");
    if (k.status == 0) {
      EXPECT_TRUE(prompter.shown.empty());
    } else {
      ASSERT_EQ(prompter.shown.size(), 1u);
      EXPECT_EQ(prompter.shown[0].text,
                "Errore nell'invio della posta (" + std::to_string(k.status) + ").");
    }
  }
}

}  // namespace
}  // namespace ostrevia
