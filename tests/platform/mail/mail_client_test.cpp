/*
 * Runs XdgEmailClient against a scripted xdg-email that comes first on PATH, then checks the
 * arguments that arrived, the status and exit code returned, and the files left behind. A test
 * writes the fake first, sends a message, and reads the record the fake made. An attachment path
 * holding a quote or a comma is handed over as a copy under CopyRoot, while other paths go through
 * unchanged. The record stays until the next fake overwrites it, so "nothing was started" can only
 * be checked in a test where no fake has run yet.
 */
#include "platform/mail/mail_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/fake_program_fixture.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// Adds a copy folder and a client that uses it. The folder lies inside dir_, so the base fixture's
// TearDown removes it with everything else.
class MailClientTest : public testing::FakeProgramTest {
 protected:
  // Files in the copy folder, relative to it.
  std::vector<std::string> CopiedFiles() const {
    std::vector<std::string> files;
    // A missing folder counts as holding no copies; the iterator would throw on it.
    if (!std::filesystem::exists(CopyRoot())) return files;
    // Folders are listed as well as files, so an empty result also means that no subfolder was
    // left over.
    for (const auto& e : std::filesystem::recursive_directory_iterator(CopyRoot())) {
      files.push_back(std::filesystem::relative(e.path(), CopyRoot()).string());
    }
    return files;
  }
  std::string CopyRoot() const { return dir_ + "/copies"; }
  // Makes the copy root first, because a client whose root cannot be made reports a write failure.
  // The long default grace lets a quick fake finish, so that its exit code is what counts.
  XdgEmailClient Client(milliseconds grace = milliseconds(10000)) const {
    std::filesystem::create_directories(CopyRoot());
    return XdgEmailClient(grace, "xdg-email", CopyRoot());
  }
};

TEST_F(MailClientTest, ArgumentsForEachMessageShape) {
  WriteFake("xdg-email", "exit 0");
  // Spaces and $(id) would be split or expanded by a shell. There is no quote or comma, so this
  // path needs no copy.
  const std::string report = MakeFile("my reports/dati $(id) x.nx1");
  struct Case {
    const char* name;
    TMailMessage message;
    std::vector<std::string> expected;
  };
  // An empty subject, body, attachment or address adds no argument, down to a lone --utf8 for an
  // empty message. Texts go from Windows-1252 to UTF-8, so 0xE9 becomes C3 A9, and in the body
  // both CR LF and a lone CR become LF.
  const Case cases[] = {
      {"report",
       {"Invio relazione compilata", "Relazione del dr.Rossi Mario", report, "uff@example.org", "",
        "", ""},
       {"--utf8", "--subject", "Invio relazione compilata", "--body",
        "Relazione del dr.Rossi Mario", "--attach", report, "uff@example.org"}},
      {"suggestion",
       {"Suggerimenti o richieste di chiarimenti", "", "", "sugg@example.org", "", "", ""},
       {"--utf8", "--subject", "Suggerimenti o richieste di chiarimenti", "sugg@example.org"}},
      {"nothing given", {}, {"--utf8"}},
      {"windows-1252 text",
       {"Perch\xE9 \x80 cos\xEC", "Citt\xE0\r\nriga due\rtre\nquattro", "", "a@b.it", "", "", ""},
       {"--utf8", "--subject", "Perch\xC3\xA9 \xE2\x82\xAC cos\xC3\xAC", "--body",
        "Citt\xC3\xA0\nriga due\ntre\nquattro", "a@b.it"}},
      {"names and sender are not handed over",
       {"S", "", "", "a@b.it", "Mario Rossi", "me@b.it", "Me"},
       {"--utf8", "--subject", "S", "a@b.it"}},
      {"option-like texts stay values",
       {"--body", "-x", "", "", "", "", ""},
       {"--utf8", "--subject", "--body", "--body", "-x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MailSendResult r = Client().SendMail(c.message);
    EXPECT_EQ(r.status, TMapiStatus::kSuccess) << r.detail;
    // Recorded() is an optional, so this also fails when the fake never ran.
    EXPECT_EQ(Recorded(), c.expected);
    EXPECT_EQ(r.attachmentHandedOver, c.message.AttachmentPath);
  }
  EXPECT_TRUE(CopiedFiles().empty());
}

TEST_F(MailClientTest, ExitCodesMapToMapiResults) {
  struct Case {
    const char* tail;
    int status;
    int exitCode;
  };
  // Codes 1, 4 and 9 share kFailure and differ only in exitCode. In the last row the script kills
  // itself, which leaves no exit code, hence -1.
  const Case cases[] = {
      {"exit 0", TMapiStatus::kSuccess, 0},
      {"exit 1", TMapiStatus::kFailure, 1},
      {"exit 2", TMapiStatus::kAttachmentNotFound, 2},
      {"exit 3", TMapiStatus::kNoMailClient, 3},
      {"exit 4", TMapiStatus::kFailure, 4},
      {"exit 5", TMapiStatus::kAttachmentOpenFailure, 5},
      {"exit 9", TMapiStatus::kFailure, 9},
      {"kill -9 $$", TMapiStatus::kFailure, -1},
  };
  const std::string report = MakeFile("dati.nx1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    WriteFake("xdg-email", c.tail);
    const MailSendResult r = Client().SendMail({"S", "B", report, "a@b.it", "", "", ""});
    EXPECT_EQ(r.status, c.status) << r.detail;
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

TEST_F(MailClientTest, QuoteOrCommaInPathHandsOverAPlainCopy) {
  WriteFake("xdg-email", "exit 0");
  struct Case {
    const char* relative;
    const char* plainName;
  };
  // Each quote or comma in the file name becomes an underscore: 'a',b turns into _a__b. In the
  // last row only the folder has a comma, so the name stays as it is, yet a copy is still needed.
  const Case cases[] = {
      {"it's/dati 'a',b.nx1", "dati _a__b.nx1"},
      {"q\"d/rel\"azione.nx1", "rel_azione.nx1"},
      {"c,d/plain.nx1", "plain.nx1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // The explicit length keeps the bytes after the NUL, where a plain literal would end.
    const std::string original = MakeFile(c.relative, std::string("NX\0\x01 payload", 12));
    const MailSendResult r = Client().SendMail({"S", "", original, "a@b.it", "", "", ""});
    ASSERT_EQ(r.status, TMapiStatus::kSuccess) << r.detail;
    const std::filesystem::path copy = r.attachmentHandedOver;
    EXPECT_EQ(copy.filename().string(), c.plainName);
    // The copy lies in a subfolder of the root, not directly in it.
    EXPECT_EQ(copy.parent_path().parent_path().string(), CopyRoot());
    EXPECT_EQ(copy.string().find_first_of("'\","), std::string::npos);
    EXPECT_EQ(Recorded(),
              (std::vector<std::string>{"--utf8", "--subject", "S", "--attach", copy, "a@b.it"}));
    // The copy has to outlive SendMail, since it is read here after the call has returned.
    std::ifstream in(copy, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), std::string("NX\0\x01 payload", 12));
  }
}

TEST_F(MailClientTest, CopyIsRemovedWhenTheHandOffFails) {
  WriteFake("xdg-email", "exit 4");
  const std::string original = MakeFile("a,b/dati.nx1");
  const MailSendResult r = Client().SendMail({"S", "", original, "a@b.it", "", "", ""});
  EXPECT_EQ(r.status, TMapiStatus::kFailure);
  // After a failed hand-off no path is reported and neither the copy nor its subfolder remains,
  // but the original must survive.
  EXPECT_TRUE(r.attachmentHandedOver.empty());
  EXPECT_TRUE(CopiedFiles().empty());
  EXPECT_TRUE(std::filesystem::exists(original));
}

TEST_F(MailClientTest, UnreadableAttachmentNeedingACopy) {
  WriteFake("xdg-email", "exit 0");
  struct Case {
    std::string path;
    int status;
  };
  // A folder exists but cannot be attached as a file, so it gets the same answer as a missing
  // path.
  std::filesystem::create_directories(dir_ + "/a,folder");
  const Case cases[] = {
      {dir_ + "/x,y/missing.nx1", TMapiStatus::kAttachmentNotFound},
      {dir_ + "/a,folder", TMapiStatus::kAttachmentNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const MailSendResult r = Client().SendMail({"S", "", c.path, "a@b.it", "", "", ""});
    EXPECT_EQ(r.status, c.status) << r.detail;
    EXPECT_FALSE(Recorded().has_value());
  }
  EXPECT_TRUE(CopiedFiles().empty());
}

TEST_F(MailClientTest, CopyFolderThatCannotBeMadeIsAWriteFailure) {
  WriteFake("xdg-email", "exit 0");
  const std::string original = MakeFile("a,b/dati.nx1");
  // Built directly because Client() would create the folder. Several levels of this root are
  // missing.
  XdgEmailClient client(milliseconds(10000), "xdg-email", dir_ + "/no/such/root");
  const MailSendResult r = client.SendMail({"S", "", original, "a@b.it", "", "", ""});
  EXPECT_EQ(r.status, TMapiStatus::kAttachmentWriteFailure) << r.detail;
  EXPECT_FALSE(Recorded().has_value());
}

TEST_F(MailClientTest, MissingHandOffProgramMeansNoMailClient) {
  // A program that cannot be found gives the same status as exit code 3.
  XdgEmailClient client(milliseconds(1000), "ostrevia-no-such-mailer");
  const MailSendResult r = client.SendMail({"S", "", "", "a@b.it", "", "", ""});
  EXPECT_EQ(r.status, TMapiStatus::kNoMailClient) << r.detail;
}

TEST_F(MailClientTest, StillRunningAfterGraceIsHandedOverAndLaterReaped) {
  // With exec, sleep takes over the shell's process, so the recorded pid is that of the sleeper
  // and TearDown can recognise it by its command line.
  WriteFake("xdg-email", "exec sleep 30");
  const MailSendResult r =
      Client(milliseconds(200)).SendMail({"S", "", MakeFile("d.nx1"), "a@b.it", "", "", ""});
  EXPECT_EQ(r.status, TMapiStatus::kSuccess) << r.detail;
  // No exit code is known yet. A death by signal also gives -1, so only the status tells the two
  // apart.
  EXPECT_EQ(r.exitCode, -1);
  // It was left running; once it ends it is reaped, not left as a zombie.
  ExpectRunningThenReapedWhenItEnds();
}

}  // namespace
}  // namespace platform
