// The object model: folders (in memory, on disk, by two spellings of one directory), sharing
// of databases and cursors, table names, table operations, the transaction counter file,
// recovery of a damaged table, engine options, aliases, and a second process that finds a
// table in use.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "infra/writer.h"
#include "server/server_test_support.h"
#include "storage/journal/journal_format.h"
#include "storage/table/table_store.h"

// Drives the server from the engine down through sessions, databases and cursors, and checks both
// the answer codes and what is left in the scratch directory. Objects are opened from the top
// down, and after the engine is stopped a test opens a new session, database and cursor before it
// goes on. Where a test looks into a table file directly, it stops the engine first, so that the
// file is closed and written. The last two tests belong together: one starts this same program
// again, with the environment declared here plus one variable, and the other is what runs in that
// second process.
extern char** environ;

namespace tessera::server_test {
namespace {

class ObjectModelTest : public ServerFixture {};

// Both paths go through the same steps. Read-write mode does not create a missing table, so the
// open fails until CreatePeople has run. GetPath has to give back the path as it was passed, and
// the scratch directory must still be empty at the end.
TEST_F(ObjectModelTest, InMemoryFoldersNeedTablesCreatedFirst) {
  for (const char* path : {"", "#scratch"}) {
    TnxAbstractDatabase* database = nullptr;
    ASSERT_EQ(
        session_->DatabaseOpen(database, kNxDatabaseByPath, path, nxomReadWrite, nxsmShared, 1000),
        0);
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->CursorOpen(cursor, "people", nullptr, 1000, nxsmShared, nxomReadWrite),
              nxe_NoSuchTable)
        << path;
    cursor = CreatePeople(database);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(Insert(cursor, "Anna", 1), 0);
    EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Anna"}));
    std::string where;
    ASSERT_EQ(database->GetPath(where), 0);
    EXPECT_EQ(where, path);
    delete database;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(ObjectModelTest, DatabaseSharingRules) {
  struct Case {
    uint8_t firstShare, firstMode, secondShare, secondMode;
    int32_t answer;
  };
  // The first opening must succeed and the answer belongs to the second. The conflicts are tried
  // in both orders: exclusive against shared, and shared read against a writer. Two read-only
  // openings with shared read go together.
  const Case cases[] = {
      {nxsmExclusive, nxomReadWrite, nxsmShared, nxomReadOnly, nxe_NoExclusiveAccess},
      {nxsmShared, nxomReadWrite, nxsmExclusive, nxomReadOnly, nxe_NoExclusiveAccess},
      {nxsmShared, nxomReadWrite, nxsmShared, nxomReadWrite, 0},
      {nxsmSharedRead, nxomReadOnly, nxsmShared, nxomReadWrite, nxe_NoExclusiveAccess},
      {nxsmSharedRead, nxomReadOnly, nxsmSharedRead, nxomReadOnly, 0},
      {nxsmShared, nxomReadWrite, nxsmSharedRead, nxomReadOnly, nxe_NoExclusiveAccess},
  };
  for (const Case& c : cases) {
    TnxAbstractDatabase* first = nullptr;
    ASSERT_EQ(session_->DatabaseOpen(first, kNxDatabaseByPath, dir_.Path(), c.firstMode,
                                     c.firstShare, 1000),
              0);
    // The second opening comes from another session, so the rules are seen to hold between
    // sessions and not just inside one.
    TnxAbstractSession* other = NewSession();
    TnxAbstractDatabase* second = nullptr;
    EXPECT_EQ(other->DatabaseOpen(second, kNxDatabaseByPath, dir_.Path(), c.secondMode,
                                  c.secondShare, 1000),
              c.answer)
        << int(c.firstShare) << "/" << int(c.firstMode) << " then " << int(c.secondShare) << "/"
        << int(c.secondMode);
    // The second database is not deleted by itself, so it has to go with its session. After the
    // third row, where both openings succeed, a leftover read-write opening would make the fourth
    // row's first opening fail.
    delete other;
    delete first;
  }
}

TEST_F(ObjectModelTest, TwoSpellingsOfOneDirectoryShareOneFolder) {
  std::filesystem::create_directory(dir_.File("sub"));
  std::filesystem::create_directory_symlink(dir_.Path(), dir_.File("link"));
  TnxAbstractDatabase* plain = nullptr;
  // The exclusive opening is the probe: a spelling taken for a different folder would open without
  // a conflict.
  ASSERT_EQ(session_->DatabaseOpen(plain, kNxDatabaseByPath, dir_.Path(), nxomReadWrite,
                                   nxsmExclusive, 1000),
            0);
  // A trailing slash, a detour through a subdirectory, a symbolic link and a dot in the path all
  // lead to the directory already held.
  for (const std::string& spelling :
       {dir_.Path() + "/", dir_.File("sub/.."), dir_.File("link"), dir_.Path() + "/./"}) {
    TnxAbstractSession* other = NewSession();
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(
        other->DatabaseOpen(database, kNxDatabaseByPath, spelling, nxomReadWrite, nxsmShared, 1000),
        nxe_NoExclusiveAccess)
        << spelling;
    delete other;
  }
  // The refused openings must not leave a second folder behind either.
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kFolders), 1);
  // Opening does not create a missing directory, and the message has to name the path that was not
  // found.
  TnxAbstractDatabase* missing = nullptr;
  EXPECT_EQ(session_->DatabaseOpen(missing, kNxDatabaseByPath, dir_.File("nothing"), nxomReadWrite,
                                   nxsmShared, 1000),
            nxe_AliasDirectoryMissing);
  EXPECT_NE(session_->LastErrorMessage().find("nothing"), std::string::npos);
}

TEST_F(ObjectModelTest, TableNamesMustBePlainFileNames) {
  TnxAbstractDatabase* database = OpenDatabase();
  auto dictionary = PeopleDictionary();
  // No table exists yet, and still the delete and the rename answer with the invalid name and not
  // with a missing table: the name is checked before anything is looked up.
  for (const char* name : {"../escape", "/tmp/abs", "sub/name", "..", "", "a\\b"}) {
    EXPECT_EQ(database->TableCreate(false, name, *dictionary), nxe_InvalidTableName) << name;
    EXPECT_EQ(database->TableDelete(name), nxe_InvalidTableName) << name;
    EXPECT_EQ(database->TableRename("people", name), nxe_InvalidTableName) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/../escape.nx1"));
  // A name that already has the extension is accepted and the extension is not added twice.
  ASSERT_EQ(database->TableCreate(false, "people.nx1", *dictionary), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("people.nx1")));
}

TEST_F(ObjectModelTest, TableOperations) {
  TnxAbstractDatabase* database = OpenDatabase();
  auto dictionary = PeopleDictionary();
  bool exists = true;
  ASSERT_EQ(database->TableExists("people", exists), 0);
  EXPECT_FALSE(exists);
  TnxAbstractCursor* cursor = CreatePeople(database);
  ASSERT_EQ(Insert(cursor, "Anna", 1), 0);
  // While a cursor is open, the answer is that the table is open, not that it exists, and passing
  // true as the first argument does not change this.
  EXPECT_EQ(database->TableCreate(false, "people", *dictionary), nxe_TableOpen);
  EXPECT_EQ(database->TableCreate(true, "people", *dictionary), nxe_TableOpen);
  EXPECT_EQ(database->TableDelete("people"), nxe_TableOpen);
  uint32_t autoInc = 0;
  ASSERT_EQ(database->TableGetAutoInc("people", autoInc), 0);
  EXPECT_EQ(autoInc, 1u);
  // With the cursor gone, the same create call gets the other answer, that the table exists.
  delete cursor;
  ASSERT_EQ(database->TableExists("people", exists), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(database->TableCreate(false, "people", *dictionary), nxe_TableExists);
  ASSERT_EQ(database->TableCreate(false, "other", *dictionary), 0);
  std::vector<std::string> names;
  // The list comes sorted and without extensions: "other" was created second and stands first.
  ASSERT_EQ(database->TableGetList(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"other", "people"}));
  // The rename has two ways to fail, a target that is taken and a source that is missing, each
  // with its own code.
  ASSERT_EQ(database->TableRename("other", "renamed"), 0);
  EXPECT_EQ(database->TableRename("people", "renamed"), nxe_TableExists);
  EXPECT_EQ(database->TableRename("ghost", "spirit"), nxe_NoSuchTable);
  // Emptying removes the records but keeps the table, which can be opened again right after.
  ASSERT_EQ(database->TableEmpty("people"), 0);
  cursor = OpenCursor(database);
  EXPECT_TRUE(Names(cursor).empty());
  delete cursor;
  ASSERT_EQ(database->TableDelete("renamed"), 0);
  EXPECT_EQ(database->TableDelete("renamed"), nxe_NoSuchTable);
  // The vector still holds the two names from the earlier call, so the list has to replace its
  // content and not append to it.
  ASSERT_EQ(database->TableGetList(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"people"}));
  TnxDataDictionary read;
  ASSERT_EQ(database->TableGetDictionary("people", read), 0);
  EXPECT_EQ(read.FieldCount(), dictionary->FieldCount());
  EXPECT_EQ(database->TableGetDictionary("ghost", read), nxe_NoSuchTable);
  void* statement = nullptr;
  EXPECT_EQ(database->StatementAlloc(statement, 0), nxe_CapabilityNotSupported);
  int64_t free = 0;
  EXPECT_EQ(database->GetFreeSpace(free), 0);
  EXPECT_GT(free, 0);
}

TEST_F(ObjectModelTest, AddingAndDroppingAnIndex) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  ASSERT_EQ(Insert(cursor, "Anna", 1), 0);
  // This dictionary is never made into a table. It serves to build an index descriptor, and its
  // fields are laid out so that kCode points at Code.
  TnxDataDictionary donor;
  donor.AddField("Id", "", TnxFieldType::nxtAutoInc, 0);
  donor.AddField("Name", "", TnxFieldType::nxtShortString, 20);
  donor.AddField("Code", "", TnxFieldType::nxtInt32, 0);
  auto* index =
      donor.AddIndex("ByCodeDesc", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())
      ->AddKeyField(kCode)
      ->SetAscending(false);
  donor.Prepare();
  // An index can be added only when the table is held by nobody else, so the same call fails with
  // the cursor open and works once it is deleted.
  EXPECT_EQ(database->TableAddIndex("people", *donor.IndexDescriptor(1)), nxe_NoExclusiveAccess);
  delete cursor;
  ASSERT_EQ(database->TableAddIndex("people", *donor.IndexDescriptor(1)), 0)
      << database->LastErrorMessage();
  // Index 1 of the donor is ByCodeDesc although it was the first one added, because a dictionary
  // already has an index at position 0.
  EXPECT_EQ(database->TableAddIndex("people", *donor.IndexDescriptor(1)), nxe_IndexExists);
  cursor = OpenCursor(database);
  EXPECT_EQ(cursor->GetDictionary().IndexCount(), 4);
  // Anna was there before the index and gets no key in it, while Bruno, inserted afterwards, does.
  // A read along ByCodeDesc therefore finds one record of the two.
  ASSERT_EQ(Insert(cursor, "Bruno", 2), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ByCodeDesc", 0, false), 0);
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Bruno"}));  // added empty
  delete cursor;
  EXPECT_EQ(database->TableDropIndex("people", "Nope", 0), nxe_NoSuchIndex);
  ASSERT_EQ(database->TableDropIndex("people", "ByCodeDesc", 0), 0);
  cursor = OpenCursor(database);
  // The count goes from 4 back to 3, and the default order still finds both records: dropping an
  // index takes no data with it.
  EXPECT_EQ(cursor->GetDictionary().IndexCount(), 3);
  EXPECT_EQ(Names(cursor).size(), 2u);
}

TEST_F(ObjectModelTest, StoppingTheEngineClosesTheFiles) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  ASSERT_EQ(Insert(cursor, "Anna", 1), 0);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kCursors), 1);
  // Stopping closes the cursor and the table though the test deleted neither. The old session,
  // database and cursor pointers are not used after this, just assigned anew.
  engine_->SetActive(false);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kCursors), 0);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kTables), 0);
  // The file can be opened exclusively again: nobody holds it.
  TnxTableOpenOptions options;
  options.readOnly = false;
  options.share = TnxTableShare::Exclusive;
  // An exclusive open would be refused if the engine still had the file.
  auto store = TnxTableStore::Open(dir_.File("people.nx1"), options);
  EXPECT_EQ(store->RecordCount(), 1u);
  // The store has to let go of its exclusive hold before the engine opens the table again.
  store.reset();
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  database = OpenDatabase();
  cursor = OpenCursor(database);
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Anna"}));
}

TEST_F(ObjectModelTest, TheFirstOpenOfAFolderRecoversItsJournals) {
  // A journal whose creation a crash interrupted (its header never reached the disk).
  dir_.Write("7.n$1", std::string(12, '\0'));
  TnxAbstractDatabase* database = OpenDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("7.n$1")));
  // Later opens of the same folder do not run it again.
  dir_.Write("8.n$1", std::string(12, '\0'));
  // The first database is still open, so the folder is already known. The new file has the same
  // content as the one just removed, so its survival shows that no second recovery ran.
  TnxAbstractDatabase* second = OpenDatabase();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("8.n$1")));
}

// The journal files in the scratch directory, with the complete flag of each.
std::vector<std::pair<std::string, uint32_t>> JournalFiles(const std::string& directory) {
  std::vector<std::pair<std::string, uint32_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // The length is tested first because size() - 4 would wrap around for a shorter name.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".n$1") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The zeros give a defined flag of 0 when the file is shorter than the header part read here.
    uint8_t header[8] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    found.emplace_back(name, getU32(header + kJournalOffsetCompleteFlag));
  }
  return found;
}

TEST_F(ObjectModelTest, FailSafeCommitsOfAFolderShareOneJournalFileThatGoesWithTheFolder) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  std::string kept;
  for (int i = 0; i < 3; ++i) {
    // Each round is a transaction of its own, so three commits pass through the journal.
    ASSERT_EQ(database->TransactionStart(true, false), 0);
    ASSERT_EQ(Insert(cursor, "Name" + std::to_string(i), i), 0);
    ASSERT_EQ(database->TransactionCommit(), 0);
    // Between commits one journal is left for the next one, never marked complete: a crash
    // now finds nothing to undo.
    const auto journals = JournalFiles(dir_.Path());
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals[0].second, 0u);
    // The first round's name is remembered and the later rounds must find the same one. A new
    // journal for each commit would show up here even if the old one had been deleted.
    if (i == 0) kept = journals[0].first;
    EXPECT_EQ(journals[0].first, kept);
  }
  // Another engine's first open of the folder (as another process's would) runs the recovery,
  // which leaves the journal alone while this folder holds it.
  {
    ServerOnDirectory other = OpenServerOn(dir_.Path());
    ASSERT_NE(other.database, nullptr);
    EXPECT_EQ(JournalFiles(dir_.Path()).size(), 1u);
  }
  // Deleting the cursor and the database leaves the folder open as inactive. The journal
  // disappears when CloseInactiveFolders closes the folder.
  delete cursor;
  delete database;
  ASSERT_EQ(session_->CloseInactiveFolders(), 0);
  EXPECT_TRUE(JournalFiles(dir_.Path()).empty());
  // The three records must still be there after the journal is gone and the folder has been opened
  // afresh.
  database = OpenDatabase();
  cursor = OpenCursor(database);
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Name0", "Name1", "Name2"}));
}

TEST_F(ObjectModelTest, InactiveTablesAndFoldersAreClosed) {
  TnxAbstractDatabase* database = OpenDatabase();
  // The cursor is deleted at once, which leaves a table that is open but used by nobody. It still
  // counts as 1 until it is closed on request.
  delete CreatePeople(database);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kTables), 1);
  ASSERT_EQ(session_->CloseInactiveTables(), 0);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kTables), 0);
  // Folders behave like tables here: the last database goes, the folder stays until it is asked to
  // close.
  delete database;
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kFolders), 1);
  ASSERT_EQ(session_->CloseInactiveFolders(), 0);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kFolders), 0);
  // With the options, tables and folders go as soon as nothing uses them.
  engine_->SetActive(false);
  // The two options are bits of one value, so they are combined with or. They are set while the
  // engine is stopped and take effect for the run that follows.
  engine_->SetOptions(nxOption(TnxServerEngineOption::seoCloseInactiveTables) |
                      nxOption(TnxServerEngineOption::seoCloseInactiveFolders));
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  database = OpenDatabase();
  TnxAbstractCursor* cursor = OpenCursor(database);
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kTables), 1);
  // Now the count drops to 0 with the delete itself, without a call to close anything. The table
  // goes with its cursor and the folder with its database.
  delete cursor;
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kTables), 0);
  delete database;
  EXPECT_EQ(engine_->UsageCount(TnxServerEngine::kFolders), 0);
}

TEST_F(ObjectModelTest, TransactionCounterFileIsKeptAndRebuilt) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(cursor, "n" + std::to_string(i), i), 0);
  // The counter is read from disk after the stop, when the file is there with its full 8 bytes.
  engine_->SetActive(false);
  const std::string counter = dir_.File("nxTrans.cfg");
  ASSERT_EQ(std::filesystem::file_size(counter), 8u);
  const std::string stored = ostrevia_test::ScratchDir::ReadAll(counter);
  // The file is one 64-bit number, the next one to hand out. It has to be above the stamp in the
  // table's header, or a new transaction could repeat a number already used.
  const uint64_t next = getU64(reinterpret_cast<const uint8_t*>(stored.data()));
  auto store = TnxTableStore::Open(dir_.File("people.nx1"));
  const uint64_t stamp = store->Header().stamp;
  store.reset();
  EXPECT_GT(next, stamp);
  // Without the counter file the next start rescans the table headers.
  std::filesystem::remove(counter);
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  database = OpenDatabase();
  cursor = OpenCursor(database);
  // If the count started from the beginning after the file was lost, this insert would leave a
  // lower stamp than before. The rescan has to continue above the highest stamp it finds.
  ASSERT_EQ(Insert(cursor, "later", 99), 0);
  engine_->SetActive(false);
  store = TnxTableStore::Open(dir_.File("people.nx1"));
  EXPECT_GT(store->Header().stamp, stamp);
  // The stop has written the counter file again, so the rescan is not needed at the next start.
  EXPECT_EQ(std::filesystem::file_size(counter), 8u);
}

TEST_F(ObjectModelTest, ReadOnlyEngineOptionRefusesWrites) {
  TnxAbstractDatabase* database = OpenDatabase();
  // The table has to be created before the option is set, since a read-only engine refuses to
  // create one.
  delete CreatePeople(database);
  engine_->SetActive(false);
  engine_->SetOptions(nxOption(TnxServerEngineOption::seoReadOnly));
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  database = OpenDatabase();
  auto dictionary = PeopleDictionary();
  EXPECT_EQ(database->TableCreate(false, "more", *dictionary), nxe_DatabaseReadOnly);
  TnxAbstractCursor* cursor = nullptr;
  // A read-write cursor is refused when it is opened, with the database's code. A read-only cursor
  // opens, and its insert is then refused with the table's code.
  EXPECT_EQ(database->CursorOpen(cursor, "people", nullptr, 1000, nxsmShared, nxomReadWrite),
            nxe_DatabaseReadOnly);
  cursor = OpenCursor(database, "people", nxsmShared, nxomReadOnly);
  EXPECT_EQ(Insert(cursor, "Anna", 1), nxe_TableReadOnly);
}

TEST_F(ObjectModelTest, SecureEngineAndAliases) {
  engine_->SetActive(false);
  engine_->SetOptions(nxOption(TnxServerEngineOption::seoIsSecure));
  engine_->SetActive(true);
  TnxAbstractSession* refused = nullptr;
  // The secure engine turns away a user it does not know, and the session pointer stays null.
  EXPECT_EQ(engine_->SessionOpen(refused, "user", 1000, "pw"), nxe_UnknownUserOrPassword);
  EXPECT_EQ(refused, nullptr);
  engine_->SetActive(false);
  engine_->SetOptions(0);
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  ASSERT_EQ(session_->AliasAdd("Data", dir_.Path()), 0);
  // Alias names are compared without case, so "data" is a duplicate of "Data".
  EXPECT_EQ(session_->AliasAdd("data", dir_.Path()), nxe_NameNotUnique);
  TnxAbstractDatabase* database = nullptr;
  ASSERT_EQ(
      session_->DatabaseOpen(database, kNxDatabaseByName, "DATA", nxomReadWrite, nxsmShared, 1000),
      0);
  // The database reports the name as the caller wrote it, not in the spelling stored with the
  // alias.
  EXPECT_EQ(database->AliasName(), "DATA");
  TnxAbstractDatabase* unknown = nullptr;
  EXPECT_EQ(
      session_->DatabaseOpen(unknown, kNxDatabaseByName, "Nope", nxomReadWrite, nxsmShared, 1000),
      nxe_UnknownDatabase);
  // The second argument says how the third is meant, by path or by name. Another kind gets its own
  // code and not that of an unknown database.
  EXPECT_EQ(session_->DatabaseOpen(unknown, "Other", "x", nxomReadWrite, nxsmShared, 1000),
            nxe_CapabilityNotSupported);
  std::vector<TnxAliasDescriptor> list;
  ASSERT_EQ(session_->AliasModify("data", "Renamed", "/somewhere"), 0);
  ASSERT_EQ(session_->AliasGetList(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Renamed");
  ASSERT_EQ(session_->AliasDelete("renamed"), 0);
  // The string is filled beforehand to show that a failed lookup clears it and does not leave the
  // old text.
  std::string path = "x";
  EXPECT_EQ(session_->AliasGetPath("renamed", path), nxe_UnknownDatabase);
  EXPECT_TRUE(path.empty());
}

// The alias handler step by step: each step's answer and the aliases ("name=path", in name
// order) after it. A failed rename keeps the alias as it was; a stream of another version is
// refused with 15498 and leaves the handler empty.
TEST_F(ObjectModelTest, AliasHandlerStepByStep) {
  // The cast is not checked at run time, so this test depends on the engine's handler really being
  // a TnxSimpleAliasHandler.
  auto* handler = static_cast<TnxSimpleAliasHandler*>(engine_->AliasHandler());
  ASSERT_NE(handler, nullptr);
  TnxMemoryStream saved;
  // Reads the aliases afresh on each call and turns them into "name=path" texts, so one comparison
  // covers names, paths and order.
  const auto listed = [&] {
    std::vector<TnxAliasDescriptor> list;
    EXPECT_EQ(handler->AliasGetList(list), 0);
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name + "=" + d.path);
    return out;
  };
  // A stream of the handler's form with another version number.
  const auto otherVersion = [](TnxMemoryStream& stream) {
    // The number under "Aliases" is the version. The handler writes 1, as the end of the test
    // shows, so 2 makes this a stream it must refuse. The rewind lets the reader start at the
    // beginning.
    TnxWriter writer(stream);
    writer.WriteInteger("Aliases", 2);
    writer.WriteString("Name1", "Other");
    writer.WriteString("Path1", "/o");
    writer.Finish();
    stream.SetPosition(0);
  };
  const std::string dir = dir_.Path();
  struct Step {
    const char* what;
    std::function<int32_t()> run;
    int32_t code;
    std::vector<std::string> after;
  };
  // The steps build on each other: each one starts from the aliases the one before left, so a step
  // cannot be moved or removed without changing the lists after it.
  const std::vector<Step> steps = {
      {"added", [&] { return handler->AliasAdd("Data", dir); }, 0, {"Data=" + dir}},
      {"duplicate in another case",
       [&] { return handler->AliasAdd("DATA", "/x"); },
       nxe_NameNotUnique,
       {"Data=" + dir}},
      {"empty name",
       [&] { return handler->AliasAdd("", "/x"); },
       nxe_UnknownDatabase,
       {"Data=" + dir}},
      {"listed in name order",
       [&] {
         // The first add is there to give the order something to sort. The step answers with the
         // code of the second.
         handler->AliasAdd("zeta", "/z");
         return handler->AliasAdd("Archivio", "/a");
       },
       0,
       {"Archivio=/a", "Data=" + dir, "zeta=/z"}},
      {"renamed onto itself in another case",
       [&] { return handler->AliasModify("data", "DATA", dir); },
       0,
       {"Archivio=/a", "DATA=" + dir, "zeta=/z"}},
      {"renamed onto an existing name",
       [&] { return handler->AliasModify("zeta", "archivio", "/n"); },
       nxe_NameNotUnique,
       {"Archivio=/a", "DATA=" + dir, "zeta=/z"}},
      {"renamed",
       [&] { return handler->AliasModify("ZETA", "Omega", "/w"); },
       0,
       {"Archivio=/a", "DATA=" + dir, "Omega=/w"}},
      {"re-pointed",
       [&] { return handler->AliasModify("omega", "", "/v"); },
       0,
       {"Archivio=/a", "DATA=" + dir, "Omega=/v"}},
      {"renamed without a path keeps its path",
       [&] { return handler->AliasModify("omega", "Sigma", ""); },
       0,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"modify unknown",
       [&] { return handler->AliasModify("nope", "x", "/x"); },
       nxe_UnknownDatabase,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"path of unknown",
       [&] {
         std::string path = "x";
         const int32_t code = handler->AliasGetPath("nope", path);
         EXPECT_TRUE(path.empty());
         return code;
       },
       nxe_UnknownDatabase,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"delete unknown",
       [&] { return handler->AliasDelete("nope"); },
       nxe_UnknownDatabase,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"streamed, cleared",
       [&] {
         // The saved stream outlives this step because two later ones read it back. Clearing the
         // handler afterwards makes sure that what they find came from the stream.
         handler->WriteAliases(saved);
         handler->Clear();
         return 0;
       },
       0,
       {}},
      {"read back equal",
       [&] {
         // Writing left the position at the end, so it has to go back to the start before reading.
         saved.SetPosition(0);
         handler->ReadAliases(saved);
         return 0;
       },
       0,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"another version refused, handler cleared",
       [&] {
         TnxMemoryStream stream;
         otherVersion(stream);
         try {
           // When nothing is thrown, the step returns 0 and fails against the expected code, so an
           // accepted stream does not go unnoticed.
           handler->ReadAliases(stream);
         } catch (const EnxComponentException& e) {
           EXPECT_NE(e.Message().find("Incompatible stream"), std::string::npos) << e.Message();
           return e.ErrorCode();
         }
         return 0;
       },
       nxe_IncompatibleStream,
       {}},
      {"read back again",
       [&] {
         // The refused stream left the handler empty. Reading the saved one again brings the three
         // aliases back for the steps that follow.
         saved.SetPosition(0);
         handler->ReadAliases(saved);
         return 0;
       },
       0,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"database opened by alias name",
       [&] {
         TnxAbstractDatabase* database = nullptr;
         const int32_t code = session_->DatabaseOpen(database, kNxDatabaseByName, "data",
                                                     nxomReadWrite, nxsmShared, 1000);
         if (code == 0) {
           std::string path;
           database->GetPath(path);
           // The database gives the resolved form of the directory, so the alias path is made
           // canonical before the two are compared.
           EXPECT_EQ(path, std::filesystem::canonical(dir).string());
           delete database;
         }
         return code;
       },
       0,
       {"Archivio=/a", "DATA=" + dir, "Sigma=/v"}},
      {"deleted", [&] { return handler->AliasDelete("archivio"); }, 0, {"DATA=" + dir, "Sigma=/v"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The step runs before the list is taken, so the second check sees its effect.
    EXPECT_EQ(step.run(), step.code);
    EXPECT_EQ(listed(), step.after);
  }
  // The stream holds the aliases from the last to the first.
  saved.SetPosition(0);
  // With the aliases Archivio, DATA and Sigma the numbering runs backwards: Name1 is Sigma and
  // Name3 is Archivio. There is no Name4 because the handler holds three.
  const auto properties = nxReadProperties(saved);
  EXPECT_EQ(std::get<int64_t>(properties.at("Aliases")), 1);
  EXPECT_EQ(std::get<std::string>(properties.at("Name1")), "Sigma");
  EXPECT_EQ(std::get<std::string>(properties.at("Name3")), "Archivio");
  EXPECT_EQ(properties.count("Name4"), 0u);
}

TEST_F(ObjectModelTest, RecoverCopiesReadableRecordsWithoutWritingTheDamagedTable) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Insert(cursor, "p" + std::to_string(i), i), 0);
  // One record gets a memo.
  std::vector<uint8_t> record(cursor->RecordLength());
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(nxltWriteLock, record.data()), 0);
  // The memo lives outside the record. The blob is created and written first, then its 64-bit
  // number is put into the memo field, and the modify stores that link.
  uint64_t blob = 0;
  ASSERT_EQ(cursor->BlobCreate(blob), 0);
  ASSERT_EQ(cursor->BlobWrite(blob, 0, 4, reinterpret_cast<const uint8_t*>("memo")), 0);
  uint8_t bytes[8];
  putU64(bytes, blob);
  cursor->GetDictionary().SetField(record.data(), kMemo, bytes);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0);
  delete cursor;
  engine_->SetActive(false);
  // Damage every index node so that the indexes cannot be read at all.
  {
    uint32_t blockSize = 0;
    {
      auto store = TnxTableStore::Open(dir_.File("people.nx1"));
      // The table must check clean before the damage, so that the errors found later can come from
      // nothing else.
      EXPECT_TRUE(store->Check().empty());
      blockSize = store->File().BlockSize();
    }
    std::string bytes = ostrevia_test::ScratchDir::ReadAll(dir_.File("people.nx1"));
    int damaged = 0;
    // The walk starts at the second block, which leaves the file's first block intact, and takes
    // whole blocks only.
    for (size_t at = blockSize; at + blockSize <= bytes.size(); at += blockSize) {
      if (bytes.compare(at, 4, "NXIH") != 0) continue;
      // Bytes 16 to 63 of the node are overwritten. The first 16, with the signature, stay, so the
      // block can still be told apart as an index node but its content is useless.
      std::fill(bytes.begin() + static_cast<long>(at) + 16,
                bytes.begin() + static_cast<long>(at) + 64, '\xFF');
      ++damaged;
    }
    // Without this check a changed signature would let the test go on with an undamaged table.
    EXPECT_GT(damaged, 0);
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the store opens it.
    std::ofstream(dir_.File("people.nx1"), std::ios::binary | std::ios::trunc) << bytes;
    auto store = TnxTableStore::Open(dir_.File("people.nx1"));
    EXPECT_FALSE(store->Check().empty());
  }
  const std::string before = ostrevia_test::ScratchDir::ReadAll(dir_.File("people.nx1"));
  engine_->SetActive(true);
  ASSERT_EQ(engine_->SessionOpen(session_, "", 1000, ""), 0);
  database = OpenDatabase();
  // The source table is not repaired in place: the readable records go to people_Recovered and
  // people_Failed takes the rest.
  ASSERT_EQ(database->TableRecover("people"), 0) << database->LastErrorMessage();
  cursor = OpenCursor(database, "people_Recovered");
  // All 20 records come through although no index can be read, so the recovery has to find them
  // without one.
  EXPECT_EQ(Names(cursor).size(), 20u);
  uint32_t autoInc = 0;
  // The counter comes over as well. After 20 inserts it stands at 20, so new records in the copy
  // do not repeat old numbers.
  ASSERT_EQ(cursor->AutoIncGet(autoInc), 0);
  EXPECT_EQ(autoInc, 20u);
  int memos = 0;
  cursor->SetToBegin();
  // The buffer was sized for the damaged table's records and still fits, since the copy has the
  // same fields.
  while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
    if (!cursor->GetDictionary().IsNull(record.data(), kMemo)) ++memos;
  }
  EXPECT_EQ(memos, 1);
  // Nothing was unreadable here, so this table is empty. It exists all the same, and has no
  // indexes.
  TnxAbstractCursor* failed = OpenCursor(database, "people_Failed");
  EXPECT_TRUE(Names(failed).empty());
  EXPECT_EQ(failed->GetDictionary().IndexCount(), 0);
  delete cursor;
  delete failed;
  // The engine is stopped before the comparison, so that a late write to the damaged table would
  // show up too.
  engine_->SetActive(false);
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(dir_.File("people.nx1")), before);
}

// The second process: started by the test below with the table's directory in the
// environment; it opens the table for writing and prints the answer and the message.
TEST(ServerProcess, ChildTriesToWriteATableAnotherProcessHolds) {
  const char* directory = std::getenv("OSTREVIA_SERVER_CHILD_DIR");
  // In an ordinary run the variable is not set and the test steps aside.
  if (directory == nullptr) GTEST_SKIP() << "runs only as the second process";
  // This process has no part in the fixture, so it sets up an engine of its own, then a session
  // and a database on the directory it was given.
  TnxServerEngine engine(nullptr);
  engine.SetMaxRAM(16);
  engine.SetTempStoreSize(0);
  engine.SetActive(true);
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(engine.SessionOpen(session, "", 1000, ""), 0);
  TnxAbstractDatabase* database = nullptr;
  ASSERT_EQ(session->DatabaseOpen(database, kNxDatabaseByPath, directory, nxomReadWrite, nxsmShared,
                                  1000),
            0);
  TnxAbstractCursor* cursor = nullptr;
  // The code is not judged here. It is written to child.txt, the code on the first line and the
  // message after it, and the parent process decides.
  const int32_t code =
      database->CursorOpen(cursor, "people", nullptr, 1000, nxsmShared, nxomReadWrite);
  std::ofstream(std::string(directory) + "/child.txt") << code << "\n"
                                                       << database->LastErrorMessage() << "\n";
}

TEST_F(ObjectModelTest, ASecondProcessIsToldTheTableIsInUseAndTheTableStaysIntact) {
  TnxAbstractDatabase* database = OpenDatabase();
  TnxAbstractCursor* cursor = CreatePeople(database);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Insert(cursor, "p" + std::to_string(i), i), 0);
  std::string self(4096, '\0');
  // The link leads to the running program itself. readlink adds no terminating zero and returns
  // the length, so the buffer is cut to that length.
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<size_t>(length));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The variable must be added before the pointers are collected below: a growing vector can move
  // its strings, and pointers taken earlier would no longer be valid.
  env.push_back("OSTREVIA_SERVER_CHILD_DIR=" + dir_.Path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // Both the environment and the argument list end with a null pointer, which is how the new
  // process finds their end.
  envp.push_back(nullptr);
  // The filter has to match the child test's name exactly. With no match the second process would
  // run nothing and leave no report.
  std::string filter = "--gtest_filter=ServerProcess.ChildTriesToWriteATableAnotherProcessHolds";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // The report is complete only when the child has ended, so the parent waits here before it reads
  // the file.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A skipped test also exits with 0, so this alone does not prove that the child tried the table.
  // The report does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string report = ostrevia_test::ScratchDir::ReadAll(dir_.File("child.txt"));
  // The code is the one for a missing table, so the message has to carry the real reason: it names
  // the file, says it is in use, and must not claim that it does not exist.
  EXPECT_EQ(report.substr(0, report.find('\n')), std::to_string(nxe_NoSuchTable));
  EXPECT_NE(report.find("people.nx1"), std::string::npos) << report;
  EXPECT_NE(report.find("in use by another program"), std::string::npos) << report;
  EXPECT_EQ(report.find("does not exist"), std::string::npos) << report;
  // The table is intact and still ours.
  ASSERT_EQ(Insert(cursor, "after", 100), 0);
  // Ten records from before the second process and the one just added.
  EXPECT_EQ(Names(cursor).size(), 11u);
  // The engine lets go of the file first, then the check reads it from disk and has to find no
  // errors.
  engine_->SetActive(false);
  auto store = TnxTableStore::Open(dir_.File("people.nx1"));
  EXPECT_TRUE(store->Check().empty());
  EXPECT_EQ(store->RecordCount(), 11u);
}

}  // namespace
}  // namespace tessera::server_test
