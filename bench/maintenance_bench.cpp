// The server's maintenance tasks beside SQLite's on the same rows:
//   - "Pack": N report records ("dati", 4184-byte records, each with a 200-byte memo), every
//     tenth deleted, packed by the server's pack task (TablePack, polled until the worker has
//     ended: the copy into "_PACK", its commits and the replacing rename); SQLite: VACUUM of a
//     table of the same rows (record image BLOB, memo TEXT, an index on the record reference)
//     with the same rows deleted;
//   - "RebuildIndex": the sequential access index of the same table (every record's reference
//     as its key) emptied and entered again by the index rebuild task (TableRebuildIndex);
//     SQLite: REINDEX of the index on the reference column.
// N = 10,000 by default; OSTREVIA_BENCH_LARGE=1 makes it 100,000. The tables are filled before
// the timed part of each run. Settings as in the other side-by-side benchmarks: 8192-byte pages
// and a 10 MB cache on SQLite, 10 MB for the engine's buffer manager, no forced flush on
// either side (SQLite synchronous=OFF, journal in memory).
//
// Run: maintenance_bench [--benchmark_filter=...]; the ratio table (SQLite time / ours: above
// 1 the server is faster) follows the usual output.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/report_records.h"
#include "bench/sqlite_support.h"
#include "infra/endian.h"
#include "server/server_engine.h"
#include "server/tasks/server_tasks.h"
#include "storage/table/report_table.h"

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

bool Deleted(int i) { return i % 10 == 9; }

// ---- The server side ----------------------------------------------------------------------

// A server on a scratch folder holding the filled "dati" table (no cursor left open, so that
// the tasks may open it exclusively).
struct Server {
  Server() {
    engine.SetMaxRAM(10);
    engine.SetTempStoreSize(0);
    engine.SetActive(true);
    Check(engine.SessionOpen(session, "", 10000, ""), "SessionOpen");
    Check(session->DatabaseOpen(database, kNxDatabaseByPath, dir.File(""), nxomReadWrite,
                                nxsmShared, 10000),
          "DatabaseOpen");
    auto dict = MakeReportDictionary();
    Check(database->TableCreate(true, "dati", *dict), "TableCreate");
    TnxAbstractCursor* cursor = nullptr;
    Check(database->CursorOpen(cursor, "dati", nullptr, 10000, nxsmShared, nxomReadWrite),
          "CursorOpen");
    const TnxDataDictionary& d = cursor->GetDictionary();
    const int32_t memoField = MemoField(d);
    std::vector<uint8_t> record(cursor->RecordLength());
    Check(database->TransactionStart(false, false), "TransactionStart");
    for (int i = 0; i < RecordCount(); ++i) {
      FillReport(d, record.data(), i);
      uint64_t blob = 0;
      Check(cursor->BlobCreate(blob), "BlobCreate");
      Check(cursor->BlobWrite(blob, 0, static_cast<uint32_t>(kMemo.size()),
                              reinterpret_cast<const uint8_t*>(kMemo.data())),
            "BlobWrite");
      uint8_t bytes[8];
      putU64(bytes, blob);
      d.SetField(record.data(), memoField, bytes);
      Check(cursor->RecordInsert(nxltNoLock, record.data()), "RecordInsert");
      if (Deleted(i)) Check(cursor->RecordDelete(nullptr), "RecordDelete");
    }
    Check(database->TransactionCommit(), "TransactionCommit");
    delete cursor;
  }
  // Waits for the task's worker and checks its status.
  static void Finish(TnxAbstractTaskInfo* started, uint32_t expectedDone) {
    std::unique_ptr<TnxAbstractTaskInfo> task(started);
    auto* info = static_cast<TnxServerTaskInfo*>(started);
    while (info->Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool finished = false;
    TnxTaskStatus status;
    info->GetStatus(finished, status);
    Check(status.status, "the task");
    if (status.done != expectedDone) throw std::runtime_error("the task missed records");
  }

  Scratch dir;
  TnxServerEngine engine{nullptr};
  TnxAbstractSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

uint32_t Kept() { return static_cast<uint32_t>(RecordCount() - RecordCount() / 10); }

void ServerPack(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    state.ResumeTiming();
    TnxAbstractTaskInfo* task = nullptr;
    Check(server->database->TablePack("dati", task), "TablePack");
    Server::Finish(task, Kept());
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}

void ServerRebuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<Server>();
    state.ResumeTiming();
    TnxAbstractTaskInfo* task = nullptr;
    Check(server->database->TableRebuildIndex("dati", "", task, 0), "TableRebuildIndex");
    Server::Finish(task, Kept());
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}

// ---- The SQLite side ----------------------------------------------------------------------

// The same rows: the record image, the memo, and the record's reference (block in the high
// half, slot in the low half, as the engine numbers them) under an index, as the sequential
// access index keys the engine's records.
std::unique_ptr<SqliteDb> SqliteFilled(const Scratch& dir) {
  auto db = std::make_unique<SqliteDb>(dir.File("dati.db"));
  db->Exec("CREATE TABLE dati (id INTEGER PRIMARY KEY, ref INTEGER, rec BLOB, memo TEXT)");
  db->Exec("CREATE UNIQUE INDEX ByRef ON dati (ref)");
  Statement insert(*db, "INSERT INTO dati (id, ref, rec, memo) VALUES (?, ?, ?, ?)");
  auto dict = MakeReportDictionary();
  std::vector<uint8_t> record(static_cast<size_t>(dict->RecordLength()));
  db->Exec("BEGIN");
  for (int i = 0; i < RecordCount(); ++i) {
    FillReport(*dict, record.data(), i);
    sqlite3_bind_int(insert.Get(), 1, i);
    sqlite3_bind_int64(insert.Get(), 2, (static_cast<int64_t>(i + 1) << 32) | 1);
    sqlite3_bind_blob(insert.Get(), 3, record.data(), static_cast<int>(record.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert.Get(), 4, kMemo.data(), static_cast<int>(kMemo.size()), SQLITE_STATIC);
    insert.Step("insert");
    insert.Reset();
  }
  db->Exec("DELETE FROM dati WHERE id % 10 = 9");
  db->Exec("COMMIT");
  return db;
}

void SqliteVacuum(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto db = SqliteFilled(dir);
    state.ResumeTiming();
    db->Exec("VACUUM");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

void SqliteReindex(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    auto db = SqliteFilled(dir);
    state.ResumeTiming();
    db->Exec("REINDEX ByRef");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

void RegisterAll() {
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  add("Pack/Server", ServerPack);
  add("Pack/SQLite", SqliteVacuum);
  add("RebuildIndex/Server", ServerRebuildIndex);
  add("RebuildIndex/SQLite", SqliteReindex);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunSideBySide(argc, argv, "Server", RegisterAll);
}
