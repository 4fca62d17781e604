// Shared set-up of the server tests: a started engine, a session, a database on a scratch
// directory, and a small table with an auto-increment, a text, an integer, a record revision
// and a memo field, indexed by name (duplicates allowed) and by code (unique). The first field
// may be a plain integer instead: an insert that draws no auto-increment value takes another
// path through the write envelope inside a user transaction.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "platform/file/file_system.h"
#include "platform/file/scratch_dir.h"
#include "server/server_abstract.h"
#include "server/server_engine.h"
#include "storage/dict/record_layout.h"

namespace tessera::server_test {

// Field numbers of the test table.
constexpr int32_t kId = 0;    // nxtAutoInc (or nxtInt32)
constexpr int32_t kName = 1;  // nxtShortString(20)
constexpr int32_t kCode = 2;  // nxtInt32, unique index "ByCode"
constexpr int32_t kRev = 3;   // nxtRecRev
constexpr int32_t kMemo = 4;  // nxtBlobMemo

// Index numbers: 0 sequential access, 1 "ByName", 2 "ByCode".
constexpr int32_t kByName = 1;
constexpr int32_t kByCode = 2;

inline std::unique_ptr<TnxDataDictionary> PeopleDictionary(bool withRevision = true,
                                                           bool autoIncId = true) {
  auto d = std::make_unique<TnxDataDictionary>();
  d->AddField("Id", "", autoIncId ? TnxFieldType::nxtAutoInc : TnxFieldType::nxtInt32, 0);
  d->AddField("Name", "", TnxFieldType::nxtShortString, 20);
  d->AddField("Code", "", TnxFieldType::nxtInt32, 0);
  if (withRevision) {
    d->AddField("Rev", "", TnxFieldType::nxtRecRev, 0);
  } else {
    d->AddField("Spare", "", TnxFieldType::nxtInt32, 0);
  }
  d->AddField("Memo", "", TnxFieldType::nxtBlobMemo, 0);
  auto* byName = d->AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
  static_cast<TnxCompKeyDescriptor*>(byName->KeyDescriptor())->AddKeyField(kName);
  auto* byCode = d->AddIndex("ByCode", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(byCode->KeyDescriptor())->AddKeyField(kCode);
  d->Prepare();
  return d;
}

// A record buffer of `d` with the given name and code (other fields null).
inline std::vector<uint8_t> PersonRecord(const TnxDataDictionary& d, const std::string& name,
                                         int32_t code) {
  std::vector<uint8_t> record(static_cast<size_t>(d.RecordLength()));
  d.InitRecord(record.data());
  std::vector<uint8_t> text(21, 0);
  PutShortStringField(text.data(), 20, name);
  d.SetField(record.data(), kName, text.data());
  uint8_t bytes[4];
  putU32(bytes, static_cast<uint32_t>(code));
  d.SetField(record.data(), kCode, bytes);
  return record;
}

inline std::string NameOf(const TnxDataDictionary& d, const uint8_t* record) {
  return GetShortStringField(d.FieldPtr(record, kName), 20);
}
inline int32_t CodeOf(const TnxDataDictionary& d, const uint8_t* record) {
  return static_cast<int32_t>(getU32(d.FieldPtr(record, kCode)));
}
inline uint32_t U32Of(const TnxDataDictionary& d, const uint8_t* record, int32_t field) {
  return getU32(d.FieldPtr(record, field));
}

// A started engine without a temporary store (on `files` when given), a session on it and a
// database on `directory`; null members where a step failed (the failure is reported).
struct ServerOnDirectory {
  std::unique_ptr<TnxServerEngine> engine;
  TnxAbstractSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};
inline ServerOnDirectory OpenServerOn(const std::string& directory,
                                      platform::FileSystem* files = nullptr) {
  ServerOnDirectory server;
  server.engine = std::make_unique<TnxServerEngine>(nullptr);
  server.engine->SetTempStoreSize(0);
  if (files != nullptr) server.engine->SetFileSystem(files);
  server.engine->SetActive(true);
  EXPECT_EQ(server.engine->SessionOpen(server.session, "", 2000, ""), 0);
  if (server.session != nullptr) {
    EXPECT_EQ(server.session->DatabaseOpen(server.database, kNxDatabaseByPath, directory,
                                           nxomReadWrite, nxsmShared, 2000),
              0);
  }
  return server;
}

// A started engine (small memory, no temporary store) with a session on it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<TnxServerEngine>(nullptr);
    engine_->SetMaxRAM(32);
    engine_->SetTempStoreSize(0);
    engine_->SetActive(true);
    ASSERT_EQ(engine_->SessionOpen(session_, "", 2000, ""), 0);
  }
  void TearDown() override { engine_.reset(); }

  // Opens a database on the scratch directory (or `path`).
  TnxAbstractDatabase* OpenDatabase(TnxAbstractSession* session = nullptr,
                                    const std::string& path = {}, uint8_t share = nxsmShared) {
    TnxAbstractDatabase* database = nullptr;
    const int32_t code =
        (session ? session : session_)
            ->DatabaseOpen(database, kNxDatabaseByPath, path.empty() ? dir_.Path() : path,
                           nxomReadWrite, share, 2000);
    EXPECT_EQ(code, 0);
    return database;
  }
  TnxAbstractSession* NewSession(int32_t timeout = 2000) {
    TnxAbstractSession* session = nullptr;
    EXPECT_EQ(engine_->SessionOpen(session, "", timeout, ""), 0);
    return session;
  }
  // Creates the people table `name` in `database` and opens a shared read-write cursor.
  TnxAbstractCursor* CreatePeople(TnxAbstractDatabase* database, const std::string& name = "people",
                                  bool withRevision = true, bool autoIncId = true) {
    auto dictionary = PeopleDictionary(withRevision, autoIncId);
    EXPECT_EQ(database->TableCreate(false, name, *dictionary), 0) << database->LastErrorMessage();
    return OpenCursor(database, name);
  }
  TnxAbstractCursor* OpenCursor(TnxAbstractDatabase* database, const std::string& name = "people",
                                uint8_t share = nxsmShared, uint8_t mode = nxomReadWrite) {
    TnxAbstractCursor* cursor = nullptr;
    const int32_t code = database->CursorOpen(cursor, name, nullptr, 2000, share, mode);
    EXPECT_EQ(code, 0) << database->LastErrorMessage();
    return cursor;
  }
  // Inserts (name, code); returns the answer.
  int32_t Insert(TnxAbstractCursor* cursor, const std::string& name, int32_t code) {
    std::vector<uint8_t> record = PersonRecord(cursor->GetDictionary(), name, code);
    return cursor->RecordInsert(nxltNoLock, record.data());
  }
  // The names in the cursor's order from the beginning.
  std::vector<std::string> Names(TnxAbstractCursor* cursor) {
    std::vector<std::string> names;
    std::vector<uint8_t> record(cursor->RecordLength());
    cursor->SetToBegin();
    while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      names.push_back(NameOf(cursor->GetDictionary(), record.data()));
    }
    return names;
  }

  ostrevia_test::ScratchDir dir_;
  std::unique_ptr<TnxServerEngine> engine_;
  TnxAbstractSession* session_ = nullptr;
};

}  // namespace tessera::server_test
