// The table facade against SQLite on whole transactions:
//   - "insert N in one transaction": N report records (the table "dati", memos empty) inserted
//     in one transaction and committed, at N = 10,000 and 100,000, and 1,000,000 when the
//     environment variable OSTREVIA_BENCH_LARGE=1 asks for it. The time per record must stay
//     the same as N grows (a cost that grows with the square of N shows at once), and the
//     peak memory of the process must stay bounded (the cache's limit, not N). Each run takes
//     place in a child process of its own so that its peak memory ("peak_MB": the child's
//     high-water mark of resident memory, reset when the work starts) is the run's alone;
//     Beside them, "PlainWrites": the bytes the engine's table holds at the end (one 8 KiB
//     block per record) written into a fresh file with plain gathered writes of 64 KiB, no
//     engine at all: the floor the page cache and the disk set in the same run
//     ("PlainWritesReserved": the same with the file's growth reserved ahead by fallocate,
//     the length kept, which the engine does not do). SQLite's rows
//     hold only the fields' own bytes and are not comparable in size: it writes about one page
//     per 55 records where the engine writes one block per record;
//   - a durable single-record commit: 200 transactions of one report record each, every commit
//     on disk before the next starts (the engine: a fail-safe transaction with its rollback
//     journal and hard flushes; SQLite: a rollback journal with synchronous=FULL, and for
//     comparison its write-ahead log with synchronous=FULL).
//
// Equivalent settings on both sides: the same columns (one BLOB column per field, NULL for a
// null field); 8192-byte pages on SQLite (the report table's blocks are 8192 bytes); a 10 MB
// cache; the bulk inserts without a forced flush (the engine's normal flush; SQLite
// synchronous=OFF with an in-memory journal).
//
// Run: store_bench [--benchmark_filter=...] [--benchmark_repetitions=3]
// After the usual table the program prints each engine/SQLite pair (the median when repeated),
// their ratio (SQLite time divided by engine time: above 1 means the engine is faster) and,
// for the bulk inserts, both peak memories.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sqlite_support.h"
#include "storage/dict/field_types.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace {

using bench_support::Scratch;
using bench_support::SqliteDb;
using bench_support::Statement;

using namespace tessera;

constexpr int kDurableCommits = 200;

// ---- Runs in a child process -----------------------------------------------------------

struct ChildResult {
  double seconds = 0;    // the timed part
  double peakMB = 0;     // high-water mark of resident memory during the work
  char error[256] = {};  // empty when the work succeeded
};

// The process's high-water mark of resident memory in kB (VmHWM), 0 when unknown.
long HighWaterKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Runs `work` (which returns the seconds of its timed part) in a forked child and returns its
// time and peak memory. The child resets its high-water mark first, so that what the parent
// holds does not count.
ChildResult RunInChild(const std::function<double()>& work) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(pipeFds[0]);
    ChildResult result;
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    try {
      result.seconds = work();
    } catch (const std::exception& e) {
      std::snprintf(result.error, sizeof result.error, "%s", e.what());
    }
    result.peakMB = static_cast<double>(HighWaterKB()) / 1024.0;
    const ssize_t n = write(pipeFds[1], &result, sizeof result);
    _exit(n == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  close(pipeFds[1]);
  ChildResult result;
  size_t got = 0;
  while (got < sizeof result) {
    const ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(&result) + got, sizeof result - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof result) std::snprintf(result.error, sizeof result.error, "the child died");
  return result;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- The report record on both sides ---------------------------------------------------

// Column c<n> holds field n: a BLOB of the field's bytes (NULL when null).
void SqliteCreateReports(SqliteDb& db, const TnxDataDictionary& dict) {
  std::string sql = "CREATE TABLE dati(id INTEGER PRIMARY KEY";
  for (int32_t f = 0; f < dict.FieldCount(); ++f) sql += ", c" + std::to_string(f) + " BLOB";
  db.Exec(sql + ")");
}

std::string SqliteInsertSql(const TnxDataDictionary& dict) {
  std::string sql = "INSERT INTO dati(id";
  std::string values = "?";
  for (int32_t f = 0; f < dict.FieldCount(); ++f) {
    sql += ", c" + std::to_string(f);
    values += ", ?";
  }
  return sql + ") VALUES(" + values + ")";
}

void SqliteBindReport(Statement& insert, const TnxDataDictionary& dict, const uint8_t* record,
                      int id) {
  sqlite3_bind_int(insert.Get(), 1, id);
  for (int32_t f = 0; f < dict.FieldCount(); ++f) {
    const TnxFieldDescriptor* field = dict.FieldDescriptor(f);
    if (dict.IsNull(record, f)) {
      sqlite3_bind_null(insert.Get(), f + 2);
    } else {
      sqlite3_bind_blob(insert.Get(), f + 2, dict.FieldPtr(record, f), field->Length(),
                        SQLITE_STATIC);
    }
  }
}

// The report record the runs insert: the blank record with a surname that changes per record.
void FillReport(const TnxDataDictionary& dict, uint8_t* record, int id) {
  char surname[36];
  const int length = std::snprintf(surname + 1, sizeof surname - 1, "Rossi %d", id);
  surname[0] = static_cast<char>(length);
  dict.SetField(record, 1, reinterpret_cast<const uint8_t*>(surname));
}

// ---- Insert N in one transaction ---------------------------------------------------------

double EngineInsertMany(int count) {
  Scratch dir;
  auto dict = MakeReportDictionary();
  auto store = TnxTableStore::Create(dir.File("dati.nx1"), *dict);
  std::vector<uint8_t> record = store->NewRecord();
  const auto start = std::chrono::steady_clock::now();
  store->StartTransaction();
  for (int i = 0; i < count; ++i) {
    FillReport(store->Dictionary(), record.data(), i);
    store->InsertRecord(record, {});
  }
  store->Commit();
  const double seconds = SecondsSince(start);
  if (store->RecordCount() != static_cast<uint32_t>(count)) {
    throw std::runtime_error("records are missing");
  }
  return seconds;
}

double SqliteInsertMany(int count) {
  Scratch dir;
  auto dict = MakeReportDictionary();
  SqliteDb db(dir.File("dati.db"));
  SqliteCreateReports(db, *dict);
  std::vector<uint8_t> record(static_cast<size_t>(dict->RecordLength()));
  dict->InitRecord(record.data());
  dict->ApplyDefaults(record.data());
  const auto start = std::chrono::steady_clock::now();
  {
    Statement insert(db, SqliteInsertSql(*dict));
    db.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      FillReport(*dict, record.data(), i);
      SqliteBindReport(insert, *dict, record.data(), i);
      insert.Step("insert");
      insert.Reset();
    }
    db.Exec("COMMIT");
  }
  return SecondsSince(start);
}

// `count` blocks of 8192 bytes written into a fresh file in gathered writes of eight blocks;
// with `reserve`, the growth reserved ahead (an eighth of the length, 8 MiB at least, 256 MiB
// at most; fallocate keeping the length).
double PlainWritesOf(int count, bool reserve) {
  Scratch dir;
  const std::string path = dir.File("plain.dat");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  constexpr size_t kBlock = 8192;
  constexpr int kRun = 8;
  std::vector<uint8_t> blocks(kBlock * kRun, 'r');
  std::vector<iovec> pieces(kRun);
  for (int k = 0; k < kRun; ++k) pieces[static_cast<size_t>(k)] = {&blocks[k * kBlock], kBlock};
  const auto start = std::chrono::steady_clock::now();
  off_t reserved = 0;
  for (int i = 0; i < count; i += kRun) {
    const int n = std::min(kRun, count - i);
    const ssize_t want = static_cast<ssize_t>(n * kBlock);
    const off_t end = static_cast<off_t>(i + n) * static_cast<off_t>(kBlock);
    if (reserve && end > reserved) {
      const off_t size = static_cast<off_t>(i) * static_cast<off_t>(kBlock);
      const off_t ahead = std::clamp<off_t>(size / 8, off_t{8} << 20, off_t{256} << 20);
      if (fallocate(fd, FALLOC_FL_KEEP_SIZE, size, end + ahead - size) == 0) reserved = end + ahead;
    }
    if (pwritev(fd, pieces.data(), n, static_cast<off_t>(i) * kBlock) != want) {
      close(fd);
      throw std::runtime_error("a write of " + path + " failed");
    }
  }
  const double seconds = SecondsSince(start);
  close(fd);
  return seconds;
}

double PlainWrites(int count) { return PlainWritesOf(count, false); }
double PlainWritesReserved(int count) { return PlainWritesOf(count, true); }

void InChild(benchmark::State& state, double (*work)(int), int count) {
  for (auto _ : state) {
    const ChildResult result = RunInChild([&] { return work(count); });
    if (result.error[0] != '\0') {
      state.SkipWithError(result.error);
      break;
    }
    state.SetIterationTime(result.seconds);
    state.counters["peak_MB"] = result.peakMB;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- Durable single-record commits -------------------------------------------------------

void EngineDurableCommits(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      auto dict = MakeReportDictionary();
      TnxTableCreateOptions options;
      options.failSafe = true;
      auto store = TnxTableStore::Create(dir.File("dati.nx1"), *dict, options);
      std::vector<uint8_t> record = store->NewRecord();
      state.ResumeTiming();
      for (int i = 0; i < kDurableCommits; ++i) {
        FillReport(store->Dictionary(), record.data(), i);
        store->InsertRecord(record, {});  // a transaction of its own, committed
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDurableCommits);
}

void SqliteDurableCommits(benchmark::State& state, const char* journalMode) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      auto dict = MakeReportDictionary();
      SqliteDb db(dir.File("dati.db"), journalMode, "FULL");
      SqliteCreateReports(db, *dict);
      std::vector<uint8_t> record(static_cast<size_t>(dict->RecordLength()));
      dict->InitRecord(record.data());
      dict->ApplyDefaults(record.data());
      Statement insert(db, SqliteInsertSql(*dict));
      state.ResumeTiming();
      for (int i = 0; i < kDurableCommits; ++i) {
        FillReport(*dict, record.data(), i);
        SqliteBindReport(insert, *dict, record.data(), i);
        insert.Step("insert");  // autocommit: one transaction per record
        insert.Reset();
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDurableCommits);
}

bool LargeRunsWanted() {
  const char* value = std::getenv("OSTREVIA_BENCH_LARGE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The pairs are registered as "<Work>/Tessera" and "<Work>/SQLite..." .
void RegisterAll() {
  struct Size {
    const char* name;
    int count;
  };
  std::vector<Size> sizes = {{"10k", 10'000}, {"100k", 100'000}};
  if (LargeRunsWanted()) sizes.push_back({"1M", 1'000'000});
  for (const Size& size : sizes) {
    const int count = size.count;
    const std::string work = std::string("InsertInOneTransaction_") + size.name;
    // Each run in a child process of its own, timed by the run itself.
    const auto inChild = [&](const char* side, auto run) {
      benchmark::RegisterBenchmark((work + side).c_str(),
                                   [count, run](benchmark::State& s) { InChild(s, run, count); })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
    };
    inChild("/Tessera", EngineInsertMany);
    inChild("/SQLite", SqliteInsertMany);
    inChild("/PlainWrites", PlainWrites);
    inChild("/PlainWritesReserved", PlainWritesReserved);
  }
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  reg("DurableCommit_x200/Tessera", [](benchmark::State& s) { EngineDurableCommits(s); });
  reg("DurableCommit_x200/SQLite", [](benchmark::State& s) { SqliteDurableCommits(s, "DELETE"); });
  reg("DurableCommit_x200/SQLiteWAL", [](benchmark::State& s) { SqliteDurableCommits(s, "WAL"); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunSideBySide(argc, argv, "Tessera", RegisterAll);
}
