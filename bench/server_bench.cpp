// The server's cursor operations beside SQLite and beside the table facade doing the same work
// on the engines directly (the server's own cost is the difference):
//   - "InsertMemo": N report records ("dati", 4184-byte records) each with a 200-byte memo,
//     inserted by a cursor in one transaction (BLOB first, then the record); SQLite: one row
//     (record image BLOB, memo TEXT) per record in one transaction;
//   - "InsertAutoInc": N small records (the composite-key table's fields after an
//     auto-increment field each insert draws) inserted by a cursor in one transaction;
//     SQLite: an AUTOINCREMENT key and the same index;
//   - "DurableInsert": D records each in its own fail-safe transaction (journal, hard flush);
//     SQLite: rollback journal with synchronous=FULL;
//   - "SequentialRead": the N records read through a cursor in index order; SQLite: a full
//     scan by rowid;
//   - "BookmarkSeek": N seeks to a bookmark and a read of the record there (in a shuffled
//     order); SQLite: lookups by rowid;
//   - "CompositeRange": a table of N small records indexed by (Group, Code); the range of one
//     group (a tenth of the records) read through the index, 20 times; SQLite: the same index
//     and a BETWEEN query; "CompositeRange/FacadeOnServerTable" is the facade's walk over the
//     server's own table, the engine's share of the server's time.
// N = 10,000 and D = 500 by default; OSTREVIA_BENCH_LARGE=1 makes them 100,000 and 10,000.
// Settings: 8192-byte pages and a 10 MB cache on SQLite, 10 MB for the engine's buffer manager;
// bulk work without forced flushes on both sides (SQLite synchronous=OFF, journal in memory).
//
// Run: server_bench [--benchmark_filter=...]; the ratio tables follow the usual output:
// Server vs SQLite (SQLite time / server time: above 1 the server is faster), and Server vs
// the facade (server time / facade time: the server layer's overhead), of the medians and of
// the fastest repetitions (with repetitions; less moved by other work on the machine).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/report_records.h"
#include "bench/sqlite_support.h"
#include "infra/endian.h"
#include "server/server_cursor.h"
#include "server/server_engine.h"
#include "storage/dict/record_layout.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace {

using bench_support::Check;
using bench_support::FillReport;
using bench_support::kMemo;
using bench_support::Large;
using bench_support::MemoField;
using bench_support::RecordCount;
using bench_support::Scratch;
using bench_support::SqliteDb;
using bench_support::Statement;
using namespace tessera;

// Times the same inserts and reads by three routes (server cursor, table facade, SQLite) and sets
// the results side by side. The insert benchmarks build new tables in a scratch folder for each
// iteration, with the timer paused during the setup. The read benchmarks borrow one filled data
// set from Shared(), whose cursors keep their position between benchmarks, so each one first
// places the cursor it uses. Reporter stores times under the names registered in main, and Print
// looks them up as work plus "/" plus side, so both lists of names must agree. main prints first
// and then frees the shared data.
int DurableCount() { return Large() ? 10000 : 500; }

// ---- The server side ----------------------------------------------------------------------

struct Server {
  // Opens from the top down: the engine is configured and activated, the session comes from the
  // engine and the database from the session. The database is the folder itself, so each Server
  // works on the tables of its own directory.
  explicit Server(const std::string& directory) {
    engine.SetMaxRAM(10);
    engine.SetTempStoreSize(0);
    engine.SetActive(true);
    Check(engine.SessionOpen(session, "", 10000, ""), "SessionOpen");
    Check(session->DatabaseOpen(database, kNxDatabaseByPath, directory, nxomReadWrite, nxsmShared,
                                10000),
          "DatabaseOpen");
  }
  // The caller gets a plain pointer and nothing here closes the cursor, so it must not be used
  // once this Server has been destroyed.
  TnxAbstractCursor* Open(const std::string& name) {
    TnxAbstractCursor* cursor = nullptr;
    Check(database->CursorOpen(cursor, name, nullptr, 10000, nxsmShared, nxomReadWrite),
          "CursorOpen");
    return cursor;
  }
  // The one member held by value. The session and database below are plain pointers, so destroying
  // a Server runs the engine's destructor and no explicit close of the other two.
  TnxServerEngine engine{nullptr};
  TnxAbstractSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

// Inserts records 0 to count - 1, with the transaction either around the whole loop or around each
// record. The flag also picks the first argument of TransactionStart: true for the per-record
// transactions, false for the bulk one. No transaction may be open on the database when this is
// called.
void ServerInsertReports(TnxAbstractDatabase& database, TnxAbstractCursor& cursor, int count,
                         bool eachDurable) {
  const TnxDataDictionary& d = cursor.GetDictionary();
  const int32_t memoField = MemoField(d);
  std::vector<uint8_t> record(cursor.RecordLength());
  if (!eachDurable) Check(database.TransactionStart(false, false), "TransactionStart");
  for (int i = 0; i < count; ++i) {
    if (eachDurable) Check(database.TransactionStart(true, false), "TransactionStart");
    FillReport(d, record.data(), i);
    // The memo goes in first because the record has to carry its blob number: BlobCreate supplies
    // the number, BlobWrite stores the text under it, and only then can the memo field be set and
    // the record inserted.
    uint64_t blob = 0;
    Check(cursor.BlobCreate(blob), "BlobCreate");
    Check(cursor.BlobWrite(blob, 0, static_cast<uint32_t>(kMemo.size()),
                           reinterpret_cast<const uint8_t*>(kMemo.data())),
          "BlobWrite");
    uint8_t bytes[8];
    // The memo field of the record holds the eight-byte blob number, not the text.
    putU64(bytes, blob);
    d.SetField(record.data(), memoField, bytes);
    Check(cursor.RecordInsert(nxltNoLock, record.data()), "RecordInsert");
    if (eachDurable) Check(database.TransactionCommit(), "TransactionCommit");
  }
  if (!eachDurable) Check(database.TransactionCommit(), "TransactionCommit");
}

// Uses the same dictionary as the facade and SQLite sides, so the record images have the same
// layout everywhere. The name must match the one later passed to Server::Open.
void CreateReportTable(TnxAbstractDatabase& database) {
  auto dict = MakeReportDictionary();
  Check(database.TableCreate(true, "dati", *dict), "TableCreate");
}

// The composite-key table: Group (int32), Code (int32), Name; index "ByGroup" (Group, Code).
// Numbered: an auto-increment Id before them.
std::unique_ptr<TnxDataDictionary> GroupDictionary(bool numbered = false) {
  auto d = std::make_unique<TnxDataDictionary>();
  // Added first, so it moves the other fields up by one: Group, Code and Name are fields 1, 2 and
  // 3 in a numbered table and 0, 1 and 2 otherwise.
  if (numbered) d->AddField("Id", "", TnxFieldType::nxtAutoInc, 0);
  d->AddField("Group", "", TnxFieldType::nxtInt32, 0);
  d->AddField("Code", "", TnxFieldType::nxtInt32, 0);
  d->AddField("Name", "", TnxFieldType::nxtShortString, 30);
  // The only index added here, which WalkCompositeRange addresses as number 1. The server side
  // finds it by its name instead.
  auto* index = d->AddIndex("ByGroup", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  auto* key = static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor());
  const int32_t first = numbered ? 1 : 0;
  // The order of these two calls sets the order of the key: Group leads, so all records of a group
  // lie together in the index and a range can be given by Group alone.
  key->AddKeyField(first);
  key->AddKeyField(first + 1);
  d->Prepare();
  return d;
}
std::unique_ptr<TnxDataDictionary> NumberedDictionary() { return GroupDictionary(true); }

// The i-th of `count` records of a group table; a numbered one's Id left null, so that every
// insert draws it.
void FillGroup(const TnxDataDictionary& d, uint8_t* record, int i, int count) {
  // Starting from a blank record each time lets callers reuse one buffer: no value from the
  // previous insert, an Id included, is carried over.
  d.InitRecord(record);
  // Tells the two layouts apart by the dictionary itself, so that the same code fills both.
  const int32_t first = d.AutoIncField() >= 0 ? 1 : 0;
  uint8_t bytes[4];
  putU32(bytes, static_cast<uint32_t>(i % 10));
  d.SetField(record, first, bytes);
  // Codes fall as i rises, so records arrive against the index order within their group. With
  // count = 10,000, record 0 is (0, 10000) and record 13 is (3, 9987). No code occurs twice, so no
  // pair does either.
  putU32(bytes, static_cast<uint32_t>(count - i));
  d.SetField(record, first + 1, bytes);
  char name[31];
  // A short string keeps its length in byte 0 and its characters after it, so the text is printed
  // from name + 1. For i = 9999 the text is "name 9999" and the length byte is 9.
  const int length = std::snprintf(name + 1, sizeof name - 1, "name %d", i);
  name[0] = static_cast<char>(length);
  d.SetField(record, first + 2, reinterpret_cast<const uint8_t*>(name));
}

// The rounds take the group number modulo 10, so 20 rounds read each of the ten groups twice.
constexpr int kRangeRounds = 20;

// ---- Benchmarks -----------------------------------------------------------------------------

void ServerInsertMemo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before the server, so that the folder outlives it even when an exception leaves the
    // loop body early.
    Scratch dir;
    auto server = std::make_unique<Server>(dir.File(""));
    CreateReportTable(*server->database);
    TnxAbstractCursor* cursor = server->Open("dati");
    state.ResumeTiming();
    ServerInsertReports(*server->database, *cursor, RecordCount(), false);
    server.reset();  // the files are written and closed
  }
}

// The facade takes the memo together with the record as a pair of field number and text, so there
// are no separate blob calls as on the server side. Closing the store is inside the timed part, as
// closing the server is.
void StoreInsertMemo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto dict = MakeReportDictionary();
    auto store = TnxTableStore::Create(dir.File("dati.nx1"), *dict);
    const int32_t memoField = MemoField(store->Dictionary());
    std::vector<uint8_t> record(static_cast<size_t>(store->Dictionary().RecordLength()));
    state.ResumeTiming();
    store->StartTransaction();
    for (int i = 0; i < RecordCount(); ++i) {
      FillReport(store->Dictionary(), record.data(), i);
      store->InsertRecord(record, {{memoField, kMemo}});
    }
    store->Commit();
    store.reset();
  }
}

// The id column is SQLite's rowid under another name. SqliteInsert leaves it out, so an empty
// table numbers its rows from 1 upwards, which SqliteBookmarkSeek relies on.
void SqliteCreate(SqliteDb& db) {
  db.Exec("CREATE TABLE dati (id INTEGER PRIMARY KEY, rec BLOB, memo TEXT)");
}

// Mirrors ServerInsertReports: one transaction around everything or one per record. The statement
// is prepared once, and is finalised on return, before the caller closes the database.
void SqliteInsert(SqliteDb& db, int count, bool eachDurable) {
  Statement insert(db, "INSERT INTO dati (rec, memo) VALUES (?, ?)");
  auto dict = MakeReportDictionary();
  std::vector<uint8_t> record(static_cast<size_t>(dict->RecordLength()));
  if (!eachDurable) db.Exec("BEGIN");
  for (int i = 0; i < count; ++i) {
    if (eachDurable) db.Exec("BEGIN");
    FillReport(*dict, record.data(), i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the buffer must stay
    // unchanged until the step is done. It is refilled only in the next round, after the reset.
    sqlite3_bind_blob(insert.Get(), 1, record.data(), static_cast<int>(record.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert.Get(), 2, kMemo.data(), static_cast<int>(kMemo.size()), SQLITE_STATIC);
    insert.Step("insert");
    // A statement that has been stepped must be reset before new values can be bound to it;
    // otherwise the next bind is refused as misuse.
    insert.Reset();
    if (eachDurable) db.Exec("COMMIT");
  }
  if (!eachDurable) db.Exec("COMMIT");
}

void SqliteInsertMemo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto db = std::make_unique<SqliteDb>(dir.File("dati.db"));
    SqliteCreate(*db);
    state.ResumeTiming();
    SqliteInsert(*db, RecordCount(), false);
    db.reset();
  }
}

void ServerInsertAutoInc(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto server = std::make_unique<Server>(dir.File(""));
    // The temporary dictionary lives until the end of this statement, so it is valid for the whole
    // call.
    Check(server->database->TableCreate(true, "numbered", *NumberedDictionary()), "TableCreate");
    TnxAbstractCursor* cursor = server->Open("numbered");
    // A reference into the cursor, to be used only while the server exists.
    const TnxDataDictionary& d = cursor->GetDictionary();
    std::vector<uint8_t> record(cursor->RecordLength());
    state.ResumeTiming();
    Check(server->database->TransactionStart(false, false), "TransactionStart");
    for (int i = 0; i < RecordCount(); ++i) {
      FillGroup(d, record.data(), i, RecordCount());
      Check(cursor->RecordInsert(nxltNoLock, record.data()), "RecordInsert");
    }
    Check(server->database->TransactionCommit(), "TransactionCommit");
    server.reset();
  }
}

void StoreInsertAutoInc(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto store = TnxTableStore::Create(dir.File("numbered.nx1"), *NumberedDictionary());
    std::vector<uint8_t> record(static_cast<size_t>(store->Dictionary().RecordLength()));
    state.ResumeTiming();
    store->StartTransaction();
    for (int i = 0; i < RecordCount(); ++i) {
      FillGroup(store->Dictionary(), record.data(), i, RecordCount());
      // The group table has no memo field, hence the empty list.
      store->InsertRecord(record, {});
    }
    store->Commit();
    store.reset();
  }
}

void SqliteInsertAutoInc(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto db = std::make_unique<SqliteDb>(dir.File("numbered.db"));
    // With AUTOINCREMENT SQLite also keeps the highest id used in a table of its own, so it
    // maintains a counter as the engine's auto-increment field does.
    db->Exec(
        "CREATE TABLE numbered (id INTEGER PRIMARY KEY AUTOINCREMENT, grp INTEGER, code INTEGER, "
        "name TEXT)");
    // Made before the rows, so that its upkeep during each insert is part of the measured time.
    db->Exec("CREATE INDEX by_group ON numbered (grp, code)");
    state.ResumeTiming();
    {
      // The enclosing block finalises the statement before db.reset(): sqlite3_close refuses to
      // close a connection that still has open statements.
      Statement insert(*db, "INSERT INTO numbered (grp, code, name) VALUES (?, ?, ?)");
      db->Exec("BEGIN");
      for (int i = 0; i < RecordCount(); ++i) {
        sqlite3_bind_int(insert.Get(), 1, i % 10);
        sqlite3_bind_int(insert.Get(), 2, RecordCount() - i);
        const std::string name = "name " + std::to_string(i);
        // The name dies at the end of each round while the binding stays with the statement, so
        // SQLite is told to take its own copy.
        sqlite3_bind_text(insert.Get(), 3, name.c_str(), -1, SQLITE_TRANSIENT);
        insert.Step("insert");
        insert.Reset();
      }
      db->Exec("COMMIT");
    }
    db.reset();
  }
}

void ServerDurableInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto server = std::make_unique<Server>(dir.File(""));
    CreateReportTable(*server->database);
    TnxAbstractCursor* cursor = server->Open("dati");
    state.ResumeTiming();
    ServerInsertReports(*server->database, *cursor, DurableCount(), true);
    // Closing is left out here, unlike in the bulk inserts, because the measured cost is that of
    // the commits. The timer has to run again before the loop body ends, since the benchmark loop
    // stops it itself.
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}

void StoreDurableInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto dict = MakeReportDictionary();
    TnxTableCreateOptions options;
    // The facade fixes fail-safe commits when the table is created, whereas the server asks for
    // them at each TransactionStart.
    options.failSafe = true;
    auto store = TnxTableStore::Create(dir.File("dati.nx1"), *dict, options);
    const int32_t memoField = MemoField(store->Dictionary());
    std::vector<uint8_t> record(static_cast<size_t>(store->Dictionary().RecordLength()));
    state.ResumeTiming();
    for (int i = 0; i < DurableCount(); ++i) {
      FillReport(store->Dictionary(), record.data(), i);
      store->StartTransaction();
      store->InsertRecord(record, {{memoField, kMemo}});
      store->Commit();
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void SqliteDurableInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    // Replaces the in-memory journal and the disabled flushes of the bulk runs with a journal file
    // and full synchronisation, to match the fail-safe transactions of the other two sides.
    auto db = std::make_unique<SqliteDb>(dir.File("dati.db"), "DELETE", "FULL");
    SqliteCreate(*db);
    state.ResumeTiming();
    SqliteInsert(*db, DurableCount(), true);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// Read benchmarks share one filled table per side, made once.
struct Filled {
  // Must stay the first member: members are destroyed in reverse order, so the server, the
  // database and the stores are closed before their folder goes.
  Scratch dir;
  std::unique_ptr<Server> server;
  // Belongs to the server's side of the data and is not freed here; the same holds for groups
  // below.
  TnxAbstractCursor* cursor = nullptr;
  std::vector<std::vector<uint8_t>> bookmarks;
  std::unique_ptr<SqliteDb> db;
  TnxAbstractCursor* groups = nullptr;
  std::unique_ptr<TnxTableStore> store;       // the facade's own copy of the report table
  std::unique_ptr<TnxTableStore> groupStore;  // and of the group table
  // What InsertRecord returned for each report record, the facade's counterpart of the bookmarks.
  std::vector<uint64_t> refs;
};

// Made on first use; main frees it (and so its scratch folder) after the runs.
std::unique_ptr<Filled> sharedFilled;

// The static initialiser runs the lambda once, and later calls return the same object. The readers
// call this before their timing loop, so the filling is not measured. The static pointer does not
// own the data, so this must not be called after main has reset sharedFilled.
Filled& Shared() {
  static Filled* filled = [] {
    sharedFilled = std::make_unique<Filled>();
    Filled* f = sharedFilled.get();
    const int n = RecordCount();
    f->server = std::make_unique<Server>(f->dir.File(""));
    CreateReportTable(*f->server->database);
    f->cursor = f->server->Open("dati");
    ServerInsertReports(*f->server->database, *f->cursor, n, false);
    auto groupDict = GroupDictionary();
    Check(f->server->database->TableCreate(true, "groups", *groupDict), "TableCreate");
    f->groups = f->server->Open("groups");
    std::vector<uint8_t> record(f->groups->RecordLength());
    Check(f->server->database->TransactionStart(false, false), "TransactionStart");
    for (int i = 0; i < n; ++i) {
      FillGroup(f->groups->GetDictionary(), record.data(), i, n);
      Check(f->groups->RecordInsert(nxltNoLock, record.data()), "RecordInsert");
    }
    Check(f->server->database->TransactionCommit(), "TransactionCommit");
    // Done after the inserts and left in force: ServerCompositeRange needs the cursor on this
    // index for its SetRange.
    Check(f->groups->SwitchToIndex("ByGroup", 0, false), "SwitchToIndex");
    // Bookmarks of every record, shuffled.
    std::vector<uint8_t> buffer(f->cursor->RecordLength());
    f->cursor->SetToBegin();
    while (f->cursor->RecordGetNext(nxltNoLock, buffer.data()) == 0) {
      // The bookmark marks the record just read, so it is taken before the cursor moves on.
      std::vector<uint8_t> mark(f->cursor->BookmarkSize());
      Check(f->cursor->GetBookmark(mark.data(), static_cast<uint32_t>(mark.size())), "GetBookmark");
      f->bookmarks.push_back(std::move(mark));
    }
    // The bookmarks, the facade's references and SQLite's ids are equally long lists shuffled with
    // the same seed, so they are put into the same random order.
    std::shuffle(f->bookmarks.begin(), f->bookmarks.end(), std::mt19937(7));
    // The facade's copies.
    auto dict = MakeReportDictionary();
    f->store = TnxTableStore::Create(f->dir.File("facade.nx1"), *dict);
    const int32_t memoField = MemoField(f->store->Dictionary());
    std::vector<uint8_t> report(static_cast<size_t>(f->store->Dictionary().RecordLength()));
    f->store->StartTransaction();
    for (int i = 0; i < n; ++i) {
      FillReport(f->store->Dictionary(), report.data(), i);
      f->refs.push_back(f->store->InsertRecord(report, {{memoField, kMemo}}));
    }
    f->store->Commit();
    std::shuffle(f->refs.begin(), f->refs.end(), std::mt19937(7));
    auto groupDict2 = GroupDictionary();
    f->groupStore = TnxTableStore::Create(f->dir.File("facadegroups.nx1"), *groupDict2);
    std::vector<uint8_t> group(static_cast<size_t>(f->groupStore->Dictionary().RecordLength()));
    f->groupStore->StartTransaction();
    for (int i = 0; i < n; ++i) {
      FillGroup(f->groupStore->Dictionary(), group.data(), i, n);
      f->groupStore->InsertRecord(group, {});
    }
    f->groupStore->Commit();
    // SQLite's copies.
    f->db = std::make_unique<SqliteDb>(f->dir.File("dati.db"));
    SqliteCreate(*f->db);
    SqliteInsert(*f->db, n, false);
    f->db->Exec("CREATE TABLE groups (grp INTEGER, code INTEGER, name TEXT)");
    // The index can be unique because n - i differs for every row.
    f->db->Exec("CREATE UNIQUE INDEX by_group ON groups (grp, code)");
    Statement insert(*f->db, "INSERT INTO groups VALUES (?, ?, ?)");
    f->db->Exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      sqlite3_bind_int(insert.Get(), 1, i % 10);
      sqlite3_bind_int(insert.Get(), 2, n - i);
      const std::string name = "name " + std::to_string(i);
      sqlite3_bind_text(insert.Get(), 3, name.c_str(), -1, SQLITE_TRANSIENT);
      insert.Step("insert");
      insert.Reset();
    }
    f->db->Exec("COMMIT");
    return f;
  }();
  return *filled;
}

void ServerSequentialRead(benchmark::State& state) {
  Filled& f = Shared();
  std::vector<uint8_t> record(f.cursor->RecordLength());
  for (auto _ : state) {
    int n = 0;
    // The cursor is shared, and an earlier pass or a bookmark seek has left it somewhere else, so
    // every pass starts by rewinding it.
    f.cursor->SetToBegin();
    while (f.cursor->RecordGetNext(nxltNoLock, record.data()) == 0) ++n;
    // The loop ends on any nonzero result, an error as much as the end of the table. The count
    // tells a full pass from one that stopped early.
    if (n != RecordCount()) throw std::runtime_error("records are missing");
  }
}

void StoreSequentialRead(benchmark::State& state) {
  Filled& f = Shared();
  for (auto _ : state) {
    int n = 0;
    // The callback only counts, and returns true each time so that the walk goes on to the last
    // record.
    f.store->ForEachInIndexOrder(0, [&n](uint64_t, const uint8_t*) {
      ++n;
      return true;
    });
    if (n != RecordCount()) throw std::runtime_error("records are missing");
  }
}

void SqliteSequentialRead(benchmark::State& state) {
  Filled& f = Shared();
  // Ordering by the rowid key needs no sort, so this is a plain walk through the table.
  Statement scan(*f.db, "SELECT id, rec FROM dati ORDER BY id");
  for (auto _ : state) {
    int n = 0;
    while (scan.Step("scan") == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(scan.Get(), 1));
      ++n;
    }
    // Puts the statement back at its first row for the next pass, so it is prepared only once,
    // outside the timing.
    scan.Reset();
    if (n != RecordCount()) throw std::runtime_error("rows are missing");
  }
}

void ServerBookmarkSeek(benchmark::State& state) {
  Filled& f = Shared();
  std::vector<uint8_t> record(f.cursor->RecordLength());
  for (auto _ : state) {
    for (const auto& mark : f.bookmarks) {
      Check(f.cursor->SetToBookmark(mark.data(), static_cast<uint32_t>(mark.size())),
            "SetToBookmark");
      // SetToBookmark only positions the cursor; this call fetches the record into the buffer.
      Check(f.cursor->RecordGet(nxltNoLock, record.data()), "RecordGet");
    }
  }
}

void StoreBookmarkSeek(benchmark::State& state) {
  Filled& f = Shared();
  std::vector<uint8_t> record;
  for (auto _ : state) {
    for (uint64_t ref : f.refs) f.store->ReadRecord(ref, record);
  }
}

void SqliteBookmarkSeek(benchmark::State& state) {
  Filled& f = Shared();
  Statement lookup(*f.db, "SELECT rec FROM dati WHERE id = ?");
  std::vector<int> ids(static_cast<size_t>(RecordCount()));
  // The ids run from 1 to N, the numbers SQLite gave the rows when the table was filled.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i) + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  for (auto _ : state) {
    for (int id : ids) {
      sqlite3_bind_int(lookup.Get(), 1, id);
      if (lookup.Step("lookup") != SQLITE_ROW) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(sqlite3_column_blob(lookup.Get(), 0));
      lookup.Reset();
    }
  }
}

void ServerCompositeRange(benchmark::State& state) {
  Filled& f = Shared();
  const TnxDataDictionary& d = f.groups->GetDictionary();
  std::vector<uint8_t> key(f.groups->RecordLength());
  std::vector<uint8_t> record(f.groups->RecordLength());
  for (auto _ : state) {
    for (int round = 0; round < kRangeRounds; ++round) {
      d.InitRecord(key.data());
      uint8_t bytes[4];
      putU32(bytes, static_cast<uint32_t>(round % 10));
      d.SetField(key.data(), 0, bytes);
      // One key record serves as both ends, compared on the first key field only and with both
      // ends included, so the range is exactly one group. In round 13 that is group 3. The reads
      // below start at the beginning of the range without further positioning.
      Check(f.groups->SetRange(key.data(), 1, 0, true, key.data(), 1, 0, true), "SetRange");
      int n = 0;
      while (f.groups->RecordGetNext(nxltNoLock, record.data()) == 0) ++n;
      // The record count is a multiple of ten, so each group holds exactly a tenth: 1,000 of
      // 10,000.
      if (n != RecordCount() / 10) throw std::runtime_error("range incomplete");
    }
  }
}

// The facade's walk of the range over `store`'s group index.
void WalkCompositeRange(benchmark::State& state, TnxTableStore& store) {
  const TnxDataDictionary& d = store.Dictionary();
  TnxBaseIndexEngine& index = store.Indices().IndexEngine(1);
  // Keys must be built and compared by the rules of the index that is searched, so the key engine
  // comes from the descriptor of that same index.
  auto keyEngine = CreateKeyEngine(*d.IndexDescriptor(1)->KeyDescriptor());
  TnxKeyBuffer key(*keyEngine);
  std::vector<uint8_t> keyRecord(static_cast<size_t>(d.RecordLength()));
  std::vector<uint8_t> record(static_cast<size_t>(d.RecordLength()));
  auto path = index.NewPath();
  for (auto _ : state) {
    for (int round = 0; round < kRangeRounds; ++round) {
      d.InitRecord(keyRecord.data());
      uint8_t bytes[4];
      putU32(bytes, static_cast<uint32_t>(round % 10));
      d.SetField(keyRecord.data(), 0, bytes);
      // Builds a key from the Group field alone, so the Code left blank in the record plays no
      // part in the search.
      keyEngine->BuildKey(keyRecord.data(), 0, key.Get(), 1, 0);
      int n = 0;
      // Lands on the first entry of the group. If nothing is found n stays 0 and the check below
      // throws.
      if (index.FindKey(nullptr, TnxIndexSearchMode::FirstGreaterOrEqual, key.Get(), 1, 0, 0,
                        *path)) {
        // The path already stands on a match, so the record is read before the first step forward.
        do {
          // The index walk has no upper bound of its own: it ends at the first key of the next
          // group or, for group 9, when NextKey finds no more entries.
          if (keyEngine->CompareKeys(path->Key(), key.Get(), 1, 0) != 0) break;
          store.Records().ReadRecord(nullptr, path->RefNr(), record.data());
          ++n;
        } while (index.NextKey(nullptr, *path));
      }
      if (n != RecordCount() / 10) throw std::runtime_error("range incomplete");
    }
  }
}

void StoreCompositeRange(benchmark::State& state) {
  Filled& f = Shared();
  WalkCompositeRange(state, *f.groupStore);
}

// The same walk over the server's own table (its store, in the server's buffer manager beside
// the report table): the engine's share of the server's time.
void ServerTableCompositeRange(benchmark::State& state) {
  Filled& f = Shared();
  // Reaches through the cursor to the store beneath it. The cast throws std::bad_cast if the
  // cursor is of another type.
  WalkCompositeRange(state, dynamic_cast<TnxServerCursor&>(*f.groups).Table().Store());
}

void SqliteCompositeRange(benchmark::State& state) {
  Filled& f = Shared();
  Statement range(*f.db, "SELECT grp, code, name FROM groups WHERE grp = ? ORDER BY grp, code");
  for (auto _ : state) {
    for (int round = 0; round < kRangeRounds; ++round) {
      sqlite3_bind_int(range.Get(), 1, round % 10);
      int n = 0;
      while (range.Step("range") == SQLITE_ROW) {
        // The name is not in the index, so SQLite has to visit the table row as well, as the other
        // sides read the whole record.
        benchmark::DoNotOptimize(sqlite3_column_text(range.Get(), 2));
        ++n;
      }
      range.Reset();
      if (n != RecordCount() / 10) throw std::runtime_error("range incomplete");
    }
  }
}

// Prints the server against SQLite and against the facade.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates exist only when a benchmark is repeated. In a single run fastest_ stays empty
      // and the last column prints 0.00.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        fastest_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // The latest value wins: each repetition overwrites the one before, and the median, reported
      // after them, replaces them all. The function name is the registered name without the
      // iteration suffix, which is what Print searches for.
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    std::printf("\n%-20s %12s %12s %12s %14s %14s %14s\n", "work (ms)", "Server", "SQLite",
                "Facade", "SQLite/Server", "Server/Facade", "fastest S/F");
    for (const char* work : {"InsertMemo", "InsertAutoInc", "DurableInsert", "SequentialRead",
                             "BookmarkSeek", "CompositeRange"}) {
      const auto find = [&](const std::map<std::string, double>& in, const char* side) {
        const auto it = in.find(std::string(work) + "/" + side);
        // A side that did not run, for example because of a filter, counts as 0.
        return it == in.end() ? 0.0 : it->second;
      };
      const auto get = [&](const char* side) { return find(times_, side); };
      const double server = get("Server");
      const double sqlite = get("SQLite");
      const double facade = get("Facade");
      // Skips work the server has no time for, which also keeps the divisions below from dividing
      // by zero.
      if (server == 0) continue;
      const double fastestServer = find(fastest_, "Server");
      const double fastestFacade = find(fastest_, "Facade");
      // With 50 ms for the server, 100 ms for SQLite and 40 ms for the facade, the ratios print as
      // 2.00 and 1.25.
      std::printf("%-20s %12.1f %12.1f %12.1f %14.2f %14.2f %14.2f\n", work, server, sqlite, facade,
                  sqlite / server, facade > 0 ? server / facade : 0.0,
                  fastestFacade > 0 ? fastestServer / fastestFacade : 0.0);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> fastest_;  // the fastest repetition: less moved by other load
};

void Register(const char* name, void (*fn)(benchmark::State&)) {
  // Each repetition runs the body once, because one pass is already a whole workload. The name
  // "min" is the one Reporter looks for, and its value is the smallest time over the repetitions.
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->ComputeStatistics("min", [](const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
      });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the options it knows, so anything left over is a mistake and ends the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register("InsertMemo/Server", ServerInsertMemo);
  Register("InsertMemo/Facade", StoreInsertMemo);
  Register("InsertMemo/SQLite", SqliteInsertMemo);
  Register("InsertAutoInc/Server", ServerInsertAutoInc);
  Register("InsertAutoInc/Facade", StoreInsertAutoInc);
  Register("InsertAutoInc/SQLite", SqliteInsertAutoInc);
  Register("DurableInsert/Server", ServerDurableInsert);
  Register("DurableInsert/Facade", StoreDurableInsert);
  Register("DurableInsert/SQLite", SqliteDurableInsert);
  Register("SequentialRead/Server", ServerSequentialRead);
  Register("SequentialRead/Facade", StoreSequentialRead);
  Register("SequentialRead/SQLite", SqliteSequentialRead);
  Register("BookmarkSeek/Server", ServerBookmarkSeek);
  Register("BookmarkSeek/Facade", StoreBookmarkSeek);
  Register("BookmarkSeek/SQLite", SqliteBookmarkSeek);
  Register("CompositeRange/Server", ServerCompositeRange);
  Register("CompositeRange/Facade", StoreCompositeRange);
  Register("CompositeRange/SQLite", SqliteCompositeRange);
  // Print has no column for this side, so its time appears only in the usual output.
  Register("CompositeRange/FacadeOnServerTable", ServerTableCompositeRange);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  // Closes the shared tables and removes their folder here rather than during static destruction.
  // No benchmark may run after this point.
  sharedFilled.reset();
  benchmark::Shutdown();
  return 0;
}
