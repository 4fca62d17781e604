// The report table chain through the whole stack (engine, session, database, table) on real
// table files: the state walk, edits that are posted or cancelled, memos in pieces, the
// fail-safe post, EmptyTable, errors and the read-only fall-back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "client/blob_stream.h"
#include "client/database_error.h"
#include "tests/client/chain_fixture.h"

namespace tessera_test {
namespace {

using platform::TDataSetState;
using tessera::EnxDatabaseError;
using tessera::TnxState;

// Opening the table alone has to start everything beneath it. The engine is therefore checked as
// Inactive first, so that the later Active checks prove the open did the work.
TEST_F(ReportTableTest, ActivatingTheTableStartsTheChainAndTheEngineTakesItDown) {
  EXPECT_EQ(chain_->Engine().State(), TnxState::Inactive);
  Table().Open();
  EXPECT_TRUE(chain_->Engine().Active());
  EXPECT_TRUE(chain_->Session().Active());
  EXPECT_TRUE(chain_->Database().Active());
  EXPECT_TRUE(Table().CursorComponent().Active());
  EXPECT_EQ(Table().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Table().FieldCount(), 83);
  EXPECT_EQ(Table().RecordCount(), 1);
  EXPECT_EQ(F("Peso1")->AsInteger(), 0);
  EXPECT_TRUE(F("Cognome")->IsNull());

  // Snapshot of the stored bytes, taken before any edit, so that the comparison after the shutdown
  // would show even a partial write.
  const std::string before = Bytes();
  Table().Edit();
  F("Cognome")->SetAsString("Rossi");
  F("Precedenti")->SetAsString("una memoria");
  ASSERT_EQ(Table().State(), TDataSetState::dsEdit);
  // The engine goes down while an edit with a text and a memo is still pending. The shutdown has
  // to climb through database and session to the table, which gives up its record instead of
  // posting it.
  chain_->Engine().SetActive(false);
  EXPECT_EQ(Table().State(), TDataSetState::dsInactive);
  EXPECT_FALSE(chain_->Session().Active());
  EXPECT_FALSE(chain_->Database().Active());
  EXPECT_FALSE(Table().CursorComponent().Active());
  EXPECT_EQ(Bytes(), before) << "the discarded edit reached the file";

  // The file is closed: it can be replaced, and the chain opens the new one.
  std::filesystem::remove(dir_.File("dati.nx1"));
  tessera::WriteBlankReportTable(dir_.File("dati.nx1"));
  chain_->Open();
  EXPECT_TRUE(F("Cognome")->IsNull());
}

// The edit covers a text, an integer and a large memo, since record values and memo contents could
// reach the file by different ways. The bytes are compared twice: right after Cancel, and after
// Close, in case closing wrote something late.
TEST_F(ReportTableTest, EditThenCancelWritesNothing) {
  chain_->Open();
  const std::string before = Bytes();
  Table().Edit();
  F("Cognome")->SetAsString("Bianchi");
  F("Peso3")->SetAsInteger(12);
  F("Incarichi")->SetAsString(std::string(700000, 'x'));
  Table().Cancel();
  EXPECT_EQ(Bytes(), before);
  EXPECT_TRUE(F("Cognome")->IsNull());
  EXPECT_EQ(F("Incarichi")->AsString(), "");
  chain_->Close();
  EXPECT_EQ(Bytes(), before);
}

TEST_F(ReportTableTest, PostedValuesComeBackAfterReopening) {
  struct Case {
    const char* field;
    std::string written;
    // Differs from `written` where the field itself changes the value: 40 letters written to
    // Cognome come back as 35.
    std::string reads;
  };
  const Case cases[] = {
      {"Cognome", std::string(40, 'R'), std::string(35, 'R')},  // cut to its 35 units
      {"Nome", "Mario", "Mario"},
      {"Provincia", "", ""},  // empty text: see below, it is not null
      {"Anno", "-5", "-5"},
      {"Peso2", "30", "30"},
      {"Ufficio3112", "Ufficio \xE8 primo", "Ufficio \xE8 primo"},  // Windows-1252 bytes
  };
  chain_->Open();
  Table().Edit();
  for (const Case& c : cases) F(c.field)->SetAsString(c.written);
  // This has to come after the loop, which also assigns an empty text to Provincia. The last write
  // decides what is posted, and the IsNull check after reopening depends on it.
  F("Provincia")->SetData("\0");  // the empty string as a value
  F("Data")->SetAsDateTime(platform::EncodeDate(1970, 5, 17));
  Table().Post();
  Reopen();
  for (const Case& c : cases) EXPECT_EQ(F(c.field)->AsString(), c.reads) << c.field;
  EXPECT_FALSE(F("Provincia")->IsNull());
  // Luogo was not written, so it is the counterpart of Provincia: an untouched field stays null,
  // while an empty value does not.
  EXPECT_TRUE(F("Luogo")->IsNull());
  EXPECT_EQ(F("Data")->AsDateTime(), platform::EncodeDate(1970, 5, 17));
}

TEST_F(ReportTableTest, TwoMegabyteMemoTravelsInPieces) {
  // 2,097,155 bytes: the extra 3 keep the length from being a multiple of any power of two, so the
  // last piece of such a size is a partial one.
  std::string memo(2 * 1024 * 1024 + 3, '\0');
  // The letters repeat every 23 bytes. A piece put back at a wrong offset changes the text unless
  // the shift is a multiple of 23, which no power of two is.
  for (std::size_t i = 0; i < memo.size(); ++i) memo[i] = static_cast<char>('a' + i % 23);
  chain_->Open();
  Table().Edit();
  F("Corsi")->SetAsString(memo);
  Table().Post();
  Reopen();
  EXPECT_EQ(F("Corsi")->AsString(), memo);

  // Direct stream in browse state: reads of any size are served piece by piece.
  auto stream = Table().CreateBlobStream(F("Corsi"), platform::TBlobStreamMode::bmRead);
  EXPECT_EQ(stream->Size(), static_cast<int64_t>(memo.size()));
  stream->Seek(100, platform::TSeekOrigin::soBeginning);
  // One read of 17 bytes more than a piece, starting at offset 100, cannot be served from a single
  // piece, so the stream has to join several without a gap or overlap.
  std::string part(tessera::kBlobPieceSize + 17, '\0');
  ASSERT_EQ(stream->Read(part.data(), part.size()), part.size());
  EXPECT_EQ(part, memo.substr(100, part.size()));
  // From 10 bytes before the end, a request for 50 returns 10: a read past the end is cut short
  // and reports what it delivered, without raising an error.
  stream->Seek(-10, platform::TSeekOrigin::soEnd);
  std::string tail(50, '\0');
  EXPECT_EQ(stream->Read(tail.data(), tail.size()), 10u);

  // Shorter content replaces the memo whole (no old tail left).
  Table().Edit();
  F("Corsi")->SetAsString("corto");
  Table().Post();
  Reopen();
  EXPECT_EQ(F("Corsi")->AsString(), "corto");
}

TEST_F(ReportTableTest, PostIsOneFailSafeTransactionKilledBetweenMemoAndRecord) {
  chain_->Open();
  Table().Edit();
  F("Cognome")->SetAsString("Vecchio");
  F("Studio")->SetAsString(std::string(600000, 'v'));
  Table().Post();
  // The chain is closed before the fork. Otherwise the child would inherit its open descriptors,
  // and the parent would still hold the file that the child has to open for writing.
  chain_->Close();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child posts a new memo and surname and dies after the memo went to the server.
    try {
      tessera::TnxReportChain chain(dir_.Path());
      chain.Open();
      chain.Table().Edit();
      chain.Table().FieldByName("Cognome")->SetAsString("Nuovo");
      chain.Table().FieldByName("Studio")->SetAsString(std::string(650000, 'n'));
      // SIGKILL cannot be caught, so no destructor or rollback runs in the child. Whatever the
      // post had already done is left on disk for the next open to deal with.
      chain.Table().testOnlyBeforeRecordWrite = [] { kill(getpid(), SIGKILL); };
      chain.Table().Post();
    } catch (...) {
    }
    // Reached if the hook did not end the process. A normal exit makes the WIFSIGNALED check in
    // the parent fail, and _exit keeps the copied process from running on into the test framework.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die inside the post";

  chain_->Open();  // the first open of the directory runs journal recovery
  // Surname and memo must both be the old ones. A new value in either field would mean that half
  // of the post had survived.
  EXPECT_EQ(F("Cognome")->AsString(), "Vecchio");
  EXPECT_EQ(F("Studio")->AsString(), std::string(600000, 'v'));
  EXPECT_EQ(Table().RecordCount(), 1);
}

TEST_F(ReportTableTest, FailedPostWithMemoLeavesServerUnchangedAndEditPending) {
  chain_->Open();
  const std::string before = Bytes();
  Table().Edit();
  F("Cognome")->SetAsString("Tentativo");
  F("Studio")->SetAsString("memo nuovo");
  // Here the same hook throws instead of killing, so the post fails inside a living process after
  // the memo has been sent, and the chain itself has to undo that part.
  Table().testOnlyBeforeRecordWrite = [] { throw std::runtime_error("refused in the test"); };
  EXPECT_THROW(Table().Post(), std::runtime_error);
  // The table stays in edit state with the typed values intact, so once the hook is cleared a
  // plain second Post stores the same edit without any field being entered again.
  EXPECT_EQ(Table().State(), TDataSetState::dsEdit);
  EXPECT_EQ(F("Cognome")->AsString(), "Tentativo");
  EXPECT_EQ(Bytes(), before);
  Table().testOnlyBeforeRecordWrite = nullptr;
  Table().Post();
  Reopen();
  EXPECT_EQ(F("Studio")->AsString(), "memo nuovo");
}

TEST_F(ReportTableTest, EmptyTableDropsAPendingInsertAndTheNextChangeInserts) {
  chain_->Open();
  Table().Append();
  F("Cognome")->SetAsString("In sospeso");
  Table().EmptyTable();
  EXPECT_EQ(Table().State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(Table().IsEmpty());
  EXPECT_TRUE(Table().Eof());
  EXPECT_EQ(Table().RecordCount(), 0);

  Table().Edit();  // on an empty table: an insert with the constant defaults
  EXPECT_EQ(Table().State(), TDataSetState::dsInsert);
  // A sample of the integer fields with a default: they start at 0 and not at null. Cognome,
  // checked after the loop, has no default and starts null.
  for (const char* name : {"Peso1", "Peso8", "TotalePesiA1", "TotalePesiA2"}) {
    EXPECT_FALSE(F(name)->IsNull()) << name;
    EXPECT_EQ(F(name)->AsInteger(), 0) << name;
  }
  EXPECT_TRUE(F("Cognome")->IsNull());
  F("Cognome")->SetAsString("Nuovo");
  Table().Post();
  Reopen();
  // A count of 1 shows that the new row alone was stored. Had the row pending at EmptyTable been
  // kept, there would be two.
  EXPECT_EQ(Table().RecordCount(), 1);
  EXPECT_EQ(F("Cognome")->AsString(), "Nuovo");
}

// Unlike the pending insert above, this is an edit of a record already in the table. EmptyTable
// has to end it without an error and leave no record, with the table back in browse state.
TEST_F(ReportTableTest, EmptyTablePostsAPendingEditFirst) {
  chain_->Open();
  Table().Edit();
  F("Cognome")->SetAsString("Prima");
  Table().EmptyTable();
  EXPECT_EQ(Table().RecordCount(), 0);
  EXPECT_EQ(Table().State(), TDataSetState::dsBrowse);
}

TEST_F(ReportTableTest, WritingInBrowseStateIsRefused) {
  chain_->Open();
  try {
    F("Cognome")->SetAsString("x");
    // FAIL returns from the test, so an assignment that is wrongly accepted ends it here. Without
    // this line the missing exception would go unnoticed.
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Tessera: nxDati: DataSet not in editing mode [no error code]");
  }
}

TEST_F(ReportTableTest, ReadOnlyFieldIsRefusedWithItsCode) {
  chain_->Open();
  // The table enters edit state first. In browse state the assignment would be refused for that
  // reason, and the field's own flag would not be tested.
  Table().Edit();
  F("TotalePesiA1")->SetReadOnly(true);
  try {
    F("TotalePesiA1")->SetAsInteger(3);
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10502);
  }
}

TEST_F(ReportTableTest, MissingTableNamesTheComponentAndLeavesItClosed) {
  chain_->SetTableName("manca");
  try {
    chain_->Open();
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10024);
    const std::string message = e.what();
    // A find at position 0 that yields 0 means "starts with": the component's name opens the
    // message. The suffix checked next gives one code twice, in hexadecimal and in decimal ($2728
    // is 10024).
    EXPECT_EQ(message.rfind("Tessera: nxDati: ", 0), 0u) << message;
    EXPECT_NE(message.find("[$2728/10024]"), std::string::npos) << message;
  }
  // A failed open must not leave the table or its cursor half open. Correcting the table name is
  // then enough for the next Open to succeed, with no Close in between.
  EXPECT_FALSE(Table().Active());
  EXPECT_FALSE(Table().CursorComponent().Active());
  chain_->SetTableName("dati");
  chain_->Open();
  EXPECT_TRUE(Table().Active());
}

TEST_F(ReportTableTest, SettingsRefusedWhileOpen) {
  chain_->Open();
  EXPECT_THROW(chain_->SetTableName("altro"), platform::EDatabaseError);
  chain_->SetTableName("DATI");  // the same name ignoring case only replaces the text
  EXPECT_THROW(chain_->SetDirectory("/tmp"), EnxDatabaseError);
  chain_->Close();
  // The directory is stored without its trailing slash, so both spellings of a folder compare
  // equal.
  chain_->SetDirectory(dir_.Path() + "/");
  EXPECT_EQ(chain_->Directory(), dir_.Path());
}

TEST_F(ReportTableTest, ReadOnlyFileFallsBackToReadOnly) {
  ASSERT_EQ(chmod(dir_.File("dati.nx1").c_str(), 0444), 0);
  // Root may write to the file whatever its mode says, so the fall-back would not occur and the
  // test has nothing to check.
  if (access(dir_.File("dati.nx1").c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
  chain_->Open();
  EXPECT_TRUE(chain_->FellBackToReadOnly());
  EXPECT_TRUE(Table().ReadOnly());
  EXPECT_FALSE(Table().CanModify());
  EXPECT_NE(chain_->ReadOnlyMessage().find(dir_.File("dati.nx1")), std::string::npos);
  EXPECT_THROW(Table().Edit(), platform::EDatabaseError);
  EXPECT_EQ(F("Peso1")->AsInteger(), 0);
}

// The file itself stays writable here; the refusal comes from the engine's own option. The outcome
// for the caller has to be the same as with a write-protected file: open, readable and not
// modifiable.
TEST_F(ReportTableTest, ReadOnlyFolderFallsBackToReadOnly) {
  // An engine that keeps its folders read-only answers the writing open with 10501.
  chain_->Engine().SetOptions(tessera::nxOption(tessera::TnxServerEngineOption::seoReadOnly));
  chain_->Open();
  EXPECT_TRUE(chain_->FellBackToReadOnly());
  EXPECT_TRUE(Table().ReadOnly());
  EXPECT_FALSE(Table().CanModify());
  EXPECT_EQ(F("Peso1")->AsInteger(), 0);
}

// A second process holds the file; `readOnly` chooses the tool's read-only chain or the
// application's writable one. Returns the child's pid; it waits until `release` is written.
pid_t HoldInChild(const std::string& dir, bool readOnly, int ready[2], int release[2]) {
  const pid_t child = fork();
  if (child != 0) return child;
  // The child drops the pipe ends it does not use. With its copy of the writing end closed, the
  // wait on `release` gets end of file, not an endless block, if the parent goes away.
  close(ready[0]);
  close(release[1]);
  char c = 'x';
  try {
    tessera::TnxReportChainOptions options;
    options.readOnly = readOnly;
    tessera::TnxReportChain chain(dir, "dati", options);
    chain.Open();
    if (write(ready[1], &c, 1) != 1) _exit(4);
    // Blocks with the table still open; this is what keeps the file held while the parent makes
    // its attempt.
    if (read(release[0], &c, 1) != 1) _exit(5);
  } catch (...) {
    c = 'e';
    if (write(ready[1], &c, 1) != 1) _exit(6);
    _exit(2);
  }
  // By now the chain has left its scope, so the file has been released before the parent can see
  // the exit.
  _exit(0);
}

TEST_F(ReportTableTest, SecondProcessHoldingTheFile) {
  for (const bool childReadOnly : {true, false}) {
    SCOPED_TRACE(childReadOnly ? "a tool reads the file" : "another program writes it");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = HoldInChild(dir_.Path(), childReadOnly, ready, release);
    ASSERT_GE(child, 0);
    // The parent closes its copies of the child's ends, so a child that dies before reporting
    // gives end of file on `ready` instead of a hang.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    // Waiting for this byte fixes the order: the child holds the file before the parent tries to
    // open it.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'x') << "the child could not open the table";

    if (childReadOnly) {
      chain_->Open();
      EXPECT_TRUE(chain_->FellBackToReadOnly());
      EXPECT_TRUE(Table().ReadOnly());
      EXPECT_NE(chain_->ReadOnlyMessage().find("read-only"), std::string::npos);
      EXPECT_THROW(Table().Edit(), platform::EDatabaseError);
    } else {
      try {
        chain_->Open();
        // Does not return, as FAIL would: the child is still blocked and has to be released and
        // waited for below.
        ADD_FAILURE() << "opened a file another program writes";
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), 10024) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos)
            << e.what();
      }
    }
    // The parent lets go first, then releases the child and waits for its exit. The next round and
    // the final writable open thus start with nobody holding the file.
    chain_->Close();
    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(release[1]);
  }
  // Afterwards the file is writable again.
  chain_->Open();
  EXPECT_FALSE(chain_->FellBackToReadOnly());
  EXPECT_TRUE(Table().CanModify());
}

TEST_F(ReportTableTest, ReadOnlyChainOpensForReading) {
  tessera::TnxReportChainOptions options;
  options.readOnly = true;
  auto tool = tessera::nxOpenReportTableFile(dir_.File("dati.nx1"), "", options);
  EXPECT_TRUE(tool->IsOpen());
  EXPECT_FALSE(tool->Table().CanModify());
  EXPECT_EQ(tool->Table().FieldByName("Peso4")->AsInteger(), 0);
  // The table is known by the file's name without its extension: dati.nx1 gives dati.
  EXPECT_EQ(tool->Table().TableName(), "dati");
}

TEST(AliasPathNormalisation, CasesOfTheSetter) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // Outer blanks and a trailing separator of either style are removed, except where the separator
  // is the root itself: "/" and "c:\" keep it, and a bare "c:" gains one.
  const Case cases[] = {
      {"  /home/user/dati/  ", "/home/user/dati"},
      {"C:\\Programmi\\Ostrevia\\", "C:\\Programmi\\Ostrevia"},
      {"c:", "c:\\"},
      {"c:\\", "c:\\"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessera::TnxDatabase::NormaliseAliasPath(c.given), c.stored) << c.given;
  }
}

TEST(ChainErrors, SessionWithoutEngineAndDatabaseWithoutAlias) {
  tessera::TnxSession session(nullptr);
  session.SetName("nxSession1");
  try {
    session.SetActive(true);
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Tessera: nxSession1: The session is not connected to a server engine. "
              "[$3c69/15465]");
  }
  tessera::TnxServerEngine engine(nullptr);
  // With an engine attached the session has what it lacked above, so the next failure can be put
  // down to the database.
  session.SetServerEngine(&engine);
  tessera::TnxDatabase database(nullptr);
  database.SetSession(&session);
  try {
    database.SetActive(true);
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Tessera: <unnamed TnxDatabase instance>: AliasName or AliasPath must be specified "
              "[no error code]");
  }
}

}  // namespace
}  // namespace tessera_test
