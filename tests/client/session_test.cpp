// The session's log-on retries against a secure engine, and direct (uncached) BLOB streams.
#include <gtest/gtest.h>

#include <string>

#include "client/database_error.h"
#include "tests/client/chain_fixture.h"

namespace tessera_test {
namespace {

using tessera::EnxDatabaseError;

TEST(SessionLogOn, RejectedLogOnAsksOnLoginUpToPasswordRetriesTimes) {
  struct Case {
    int retries;
    bool handlerAsksAgain;
    int expectedAsks;
  };
  // The retries are an upper limit on the questions, and the handler can stop sooner: 3 retries
  // with a willing handler give 3 questions, 3 with an unwilling one give 1, and 0 retries never
  // call the handler.
  const Case cases[] = {{3, true, 3}, {1, true, 1}, {3, false, 1}, {0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    // A secure engine without an extender that authenticates refuses every session: 10036.
    tessera::TnxServerEngine engine(nullptr);
    engine.SetOptions(tessera::nxOption(tessera::TnxServerEngineOption::seoIsSecure));
    tessera::TnxSession session(nullptr);
    session.SetName("nxSession1");
    session.SetServerEngine(&engine);
    session.SetPasswordRetries(c.retries);
    int asks = 0, beeps = 0;
    // Counted apart from the questions, because the test expects exactly one beep for each of
    // them.
    session.OnBeep = [&] { ++beeps; };
    session.OnLogin = [&](tessera::TnxBaseSession&, std::string& user, std::string& password,
                          bool& again) {
      ++asks;
      user = "utente";
      password = "segreta";
      // This flag decides whether another attempt follows. The credentials do not matter here,
      // since this engine refuses each attempt.
      again = c.handlerAsksAgain;
    };
    try {
      session.SetActive(true);
      FAIL() << "a secure engine accepted the session";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), 10036);
      EXPECT_EQ(std::string(e.what()).rfind("Tessera: nxSession1: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(asks, c.expectedAsks);
    EXPECT_EQ(beeps, c.expectedAsks);
    EXPECT_FALSE(session.Active());
    // The refusal must leave no server session attached to the client object, or a later
    // activation would start from a half-open state.
    EXPECT_EQ(session.ServerSession(), nullptr);
  }
}

TEST_F(ReportTableTest, UncachedBlobStreamsWriteAtOnce) {
  // Without options the table does not cache memos, so a stream writes straight to the server. It
  // is set before Open, while the table is still closed.
  Table().SetOptions(0);
  chain_->Open();
  Table().Edit();
  F("Pubblicazioni")->SetAsString("scritto subito");
  Table().Cancel();  // the record is not posted, but the memo went to the server at once
  EXPECT_EQ(Table().State(), platform::TDataSetState::dsBrowse);

  // A direct stream refuses writing outside edit state.
  try {
    // The refusal comes when the stream is created and not at its first write, so the caller never
    // holds a writable stream on a record that is not being edited.
    Table().CreateBlobStream(F("Pubblicazioni"), platform::TBlobStreamMode::bmReadWrite);
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("DataSet not in editing mode"), std::string::npos)
        << e.what();
  }
  Table().Edit();
  F("Pubblicazioni")->SetAsString(std::string(600000, 'p'));
  Table().Post();
  Reopen();
  EXPECT_EQ(F("Pubblicazioni")->AsString(), std::string(600000, 'p'));
}

TEST_F(ReportTableTest, CachedStreamIsDisconnectedAfterPost) {
  chain_->Open();
  Table().Edit();
  auto stream = Table().CreateBlobStream(F("Corsi"), platform::TBlobStreamMode::bmWrite);
  stream->WriteString("dalla cache");
  Table().BlobModified(F("Corsi"));
  Table().Post();
  try {
    // The caller still owns the stream after the post, but the cache behind it has been handed
    // over. Writing raises an error, since the text could no longer reach the record.
    stream->WriteString("dopo");
    FAIL();
  } catch (const tessera::EnxCachedBlobStreamException& e) {
    EXPECT_NE(std::string(e.what()).find("The stream has been disconnected"), std::string::npos);
  }
  // The text from before the post is there and "dopo" has left no trace.
  EXPECT_EQ(F("Corsi")->AsString(), "dalla cache");
}

}  // namespace
}  // namespace tessera_test

namespace tessera_test {
namespace {

TEST(ChainLinks, TableWithoutDatabaseAndAMasterDestroyedFirst) {
  // The table has a name and a table name but no database, so the open fails on the missing link
  // before any file is involved.
  tessera::TnxTable table;
  table.SetName("nxDati");
  table.SetTableName("dati");
  try {
    table.Open();
    FAIL();
  } catch (const tessera::EnxDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Tessera: nxDati: DataSet cannot open its database [no error code]");
  }
  EXPECT_FALSE(table.Active());

  // A session whose engine goes first deactivates itself and forgets the engine.
  auto engine = std::make_unique<tessera::TnxServerEngine>(nullptr);
  tessera::TnxSession session(nullptr);
  session.SetServerEngine(engine.get());
  session.SetActive(true);
  ASSERT_TRUE(session.Active());
  // The engine is destroyed under an active session. The session has to drop its pointer here,
  // because the checks below and its own destructor still run afterwards.
  engine.reset();
  EXPECT_FALSE(session.Active());
  EXPECT_EQ(session.ServerEngine(), nullptr);
  EXPECT_THROW(session.SetActive(true), tessera::EnxDatabaseError);  // 15465: no engine
}

}  // namespace
}  // namespace tessera_test
