// The record engine against SQLite on the same work: 4184-byte records (the
// report table's record length) inserted, read by reference, walked in
// storage order and updated, 100,000 records in one transaction and 10,000
// single-record transactions.
//
// Equivalent settings on both sides: one table with the same columns (a 32-bit
// id, a 4000-byte and a 176-byte byte array); 8192-byte blocks / pages; a
// 10 MB cache; no forced flush to disk (the engine's normal, non-hard flush;
// SQLite synchronous=OFF with an in-memory journal).
//
// Run: record_engine_bench [--benchmark_filter=...] [--benchmark_repetitions=3]
// Each benchmark does its whole work once per repetition. After the usual
// table the program prints each engine/SQLite pair (the median when repeated)
// and their ratio (SQLite time divided by engine time: above 1 means the
// engine is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "storage/file/posix_file.h"
#include "storage/table/table_file.h"

namespace {

using bench_support::Scratch;

using namespace tessera;

// The record image is a 4-byte id, the two byte arrays (4000 and 176 bytes) and 4 trailing bytes
// for the null flags: 4 + 4000 + 176 + 4 = 4184. BenchDictionary checks this figure, because
// buffers of exactly this size are handed to the engine as raw pointers.
constexpr int kRecordLength = 4184;
constexpr int kBulk = 100'000;
constexpr int kSingles = 10'000;
constexpr int kBlob1 = 4000;
constexpr int kBlob2 = 176;

// The record of row `id`: id in the first field, then bytes that follow from it.
void FillRecord(uint8_t* record, uint32_t id, uint8_t salt) {
  putU32(record, id);
  // The sum is cut to its low 8 bits, so the pattern repeats every 256 bytes: with id 1 and salt
  // 0, byte 4 holds 5, and so does byte 260 (261 - 256). A different salt shifts every byte of
  // both arrays.
  for (int i = 4; i < 4 + kBlob1 + kBlob2; ++i) record[i] = static_cast<uint8_t>(id + i + salt);
  std::memset(record + 4 + kBlob1 + kBlob2, 0, 4);  // no field is null
}

std::unique_ptr<TnxDataDictionary> BenchDictionary() {
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dict->AddField("F1", "", TnxFieldType::nxtByteArray, kBlob1);
  dict->AddField("F2", "", TnxFieldType::nxtByteArray, kBlob2);
  // A dictionary that laid the record out longer than kRecordLength would make the engine run past
  // the callers' buffers, so a mismatch stops the benchmark here.
  if (dict->RecordLength() != kRecordLength) throw std::logic_error("record length");
  return dict;
}

// ---- The engine ------------------------------------------------------------------------

class EngineTable {
 public:
  explicit EngineTable(const std::string& path) {
    file_ = std::make_unique<TnxDualPosixFile>(path);
    manager_ = std::make_unique<TnxBufferManager>();
    file_->Open(
        {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
    auto dict = BenchDictionary();
    table_ = TnxTableFile::Create(*manager_, *file_, *dict);
  }
  // Teardown runs opposite to construction: the table was created over the manager and the file,
  // so it goes first. ReleaseFile needs both the manager and the file alive, and the file is
  // closed only once nothing above it remains.
  ~EngineTable() {
    table_.reset();
    manager_->ReleaseFile(*file_);
    manager_.reset();
    file_->Close();
  }
  TnxBaseRecordEngine& Records() { return table_->RecordEngine(); }
  TnxBufferManager& Manager() { return *manager_; }

  // Returns the references in id order: refs[i] belongs to the record whose id is i. The read and
  // update benchmarks rely on this to address a record by its number.
  std::vector<uint64_t> InsertAll(int count, bool oneTransaction) {
    std::vector<uint64_t> refs;
    refs.reserve(count);
    std::vector<uint8_t> record(kRecordLength);
    std::unique_ptr<TnxBaseTransaction> t;
    for (int i = 0; i < count; ++i) {
      // Opens a transaction only when none is pending. In bulk mode that happens once, at i = 0;
      // in single mode t is reset after each commit, so every record gets its own.
      if (!t) t = manager_->BeginTransaction(false, false);
      FillRecord(record.data(), static_cast<uint32_t>(i), 0);
      refs.push_back(Records().InsertRecord(*t, record.data()));
      if (!oneTransaction) {
        manager_->CommitLevel(*t);
        t.reset();
      }
    }
    // Only bulk mode still holds a transaction here; with a count of 0 none was ever begun.
    if (t) manager_->CommitLevel(*t);
    return refs;
  }

 private:
  std::unique_ptr<TnxBaseFile> file_;
  std::unique_ptr<TnxBufferManager> manager_;
  std::unique_ptr<TnxTableFile> table_;
};

// ---- SQLite ----------------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

class SqliteTable {
 public:
  explicit SqliteTable(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db_), db_, "open");
    // The page size only takes hold while the database is still empty, so this must come before
    // CREATE TABLE.
    Exec("PRAGMA page_size=8192");
    // A negative cache size is in KiB rather than pages: 10240 KiB is the 10 MB cache.
    Exec("PRAGMA cache_size=-10240");
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA journal_mode=MEMORY");
    Exec("CREATE TABLE dati(id INTEGER PRIMARY KEY, f1 BLOB, f2 BLOB)");
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so users of
  // Prepare must finalize theirs before the table goes out of scope.
  ~SqliteTable() { sqlite3_close(db_); }
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql); }
  // The caller owns the returned statement and must pass it to sqlite3_finalize.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_, sql);
    return s;
  }
  sqlite3* Db() { return db_; }

  void InsertAll(int count, bool oneTransaction) {
    sqlite3_stmt* insert = Prepare("INSERT INTO dati(id, f1, f2) VALUES(?, ?, ?)");
    std::vector<uint8_t> record(kRecordLength);
    // Without BEGIN, SQLite runs in autocommit mode and each insert step is a transaction of its
    // own, which is the single-record case.
    if (oneTransaction) Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      FillRecord(record.data(), static_cast<uint32_t>(i), 0);
      BindRow(insert, record.data(), i);
      Check(sqlite3_step(insert), db_, "insert");
      // A stepped statement rejects new bindings until it is reset, so the next BindRow depends on
      // this.
      sqlite3_reset(insert);
    }
    if (oneTransaction) Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  // Binds f1, f2 from a record image and the id.
  static void BindRow(sqlite3_stmt* s, const uint8_t* record, int id) {
    sqlite3_bind_int(s, 1, id);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes, so the record must
    // stay alive and unchanged until the statement has been stepped. f1 starts at offset 4 and f2
    // at 4004.
    sqlite3_bind_blob(s, 2, record + 4, kBlob1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, record + 4 + kBlob1, kBlob2, SQLITE_STATIC);
  }
  // Copies a row into a record image, as the engine hands out a record buffer.
  static void CopyRow(sqlite3_stmt* s, int firstColumn, uint8_t* record) {
    // The column pointers die at the next step, reset or finalize, so the copy must come before
    // any of these. The lengths are fixed and assume rows written by BindRow; the id and the last
    // 4 bytes of the image are left untouched.
    std::memcpy(record + 4, sqlite3_column_blob(s, firstColumn), kBlob1);
    std::memcpy(record + 4 + kBlob1, sqlite3_column_blob(s, firstColumn + 1), kBlob2);
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- Benchmarks ------------------------------------------------------------------------

void Nx1Insert(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      // The inner block ends while the timer is stopped, so creating the table and its
      // destructor's release and close of the file are not measured.
      EngineTable table(dir.File("t.nx1"));
      state.ResumeTiming();
      table.InsertAll(count, oneTransaction);
      state.PauseTiming();
    }
    // The benchmark loop stops the timer itself when it ends and expects to find it running.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void SqliteInsert(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      // Every iteration gets a new database: ids restart at 0 and would collide with the primary
      // keys of an earlier fill.
      SqliteTable table(dir.File("t.db"));
      state.ResumeTiming();
      table.InsertAll(count, oneTransaction);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Reads every record by its reference (one read transaction, or one each).
void Nx1Read(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  Scratch dir;
  EngineTable table(dir.File("t.nx1"));
  // The fill uses one transaction in both modes and lies outside the timed loop; oneTransaction
  // only governs the reads.
  const std::vector<uint64_t> refs = table.InsertAll(count, true);
  std::vector<uint8_t> record(kRecordLength);
  for (auto _ : state) {
    std::unique_ptr<TnxBaseTransaction> t;
    for (int i = 0; i < count; ++i) {
      if (!t) t = table.Manager().BeginTransaction(false, false);
      // 7919 shares no factor with 100,000 or 10,000, so the product modulo count visits each
      // record exactly once in a scattered order: with 100,000 records, i = 13 gives 102,947 and
      // reads record 2,947. The largest product, about 792 million, still fits an int.
      table.Records().ReadRecord(t.get(), refs[(i * 7919) % count], record.data());
      benchmark::DoNotOptimize(record.data());
      if (!oneTransaction) {
        table.Manager().CommitLevel(*t);
        t.reset();
      }
    }
    if (t) table.Manager().CommitLevel(*t);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void SqliteRead(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  Scratch dir;
  SqliteTable table(dir.File("t.db"));
  table.InsertAll(count, true);
  // An INTEGER PRIMARY KEY is SQLite's rowid, so this lookup goes straight to the table's own tree
  // without a separate index.
  sqlite3_stmt* select = table.Prepare("SELECT f1, f2 FROM dati WHERE id = ?");
  std::vector<uint8_t> record(kRecordLength);
  for (auto _ : state) {
    if (oneTransaction) table.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_int(select, 1, (i * 7919) % count);
      Check(sqlite3_step(select), table.Db(), "select");
      SqliteTable::CopyRow(select, 0, record.data());
      benchmark::DoNotOptimize(record.data());
      // Besides allowing the next bind, the reset ends the implicit read transaction when no BEGIN
      // is in force.
      sqlite3_reset(select);
    }
    if (oneTransaction) table.Exec("COMMIT");
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * count);
}

// Walks all records in storage order, copying each.
void Nx1Walk(benchmark::State& state) {
  Scratch dir;
  EngineTable table(dir.File("t.nx1"));
  table.InsertAll(kBulk, true);
  std::vector<uint8_t> record(kRecordLength);
  for (auto _ : state) {
    auto t = table.Manager().BeginTransaction(false, false);
    int seen = 0;
    // Reference 0 both starts the walk and marks its end; each call fills the buffer and returns
    // the reference to continue from.
    for (uint64_t ref = table.Records().NextRecord(t.get(), 0, record.data()); ref != 0;
         ref = table.Records().NextRecord(t.get(), ref, record.data())) {
      ++seen;
    }
    table.Manager().CommitLevel(*t);
    if (seen != kBulk) state.SkipWithError("walk lost records");
  }
  state.SetItemsProcessed(state.iterations() * kBulk);
}

void SqliteWalk(benchmark::State& state) {
  Scratch dir;
  SqliteTable table(dir.File("t.db"));
  table.InsertAll(kBulk, true);
  sqlite3_stmt* scan = table.Prepare("SELECT id, f1, f2 FROM dati");
  std::vector<uint8_t> record(kRecordLength);
  for (auto _ : state) {
    table.Exec("BEGIN");
    int seen = 0;
    // The loop also ends on an error code, which then shows up as a wrong row count below.
    while (sqlite3_step(scan) == SQLITE_ROW) {
      putU32(record.data(), static_cast<uint32_t>(sqlite3_column_int(scan, 0)));
      SqliteTable::CopyRow(scan, 1, record.data());
      ++seen;
    }
    sqlite3_reset(scan);
    table.Exec("COMMIT");
    if (seen != kBulk) state.SkipWithError("scan lost rows");
  }
  sqlite3_finalize(scan);
  state.SetItemsProcessed(state.iterations() * kBulk);
}

// Rewrites every record (one transaction, or one each).
void Nx1Update(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  Scratch dir;
  EngineTable table(dir.File("t.nx1"));
  const std::vector<uint64_t> refs = table.InsertAll(count, true);
  std::vector<uint8_t> record(kRecordLength);
  uint8_t salt = 0;
  for (auto _ : state) {
    // InsertAll wrote with salt 0 and consecutive salts always differ, even when the byte wraps
    // from 255 to 0, so each pass really changes the stored arrays.
    ++salt;
    std::unique_ptr<TnxBaseTransaction> t;
    for (int i = 0; i < count; ++i) {
      if (!t) t = table.Manager().BeginTransaction(false, false);
      FillRecord(record.data(), static_cast<uint32_t>(i), salt);
      table.Records().UpdateRecord(*t, refs[i], record.data(), nullptr);
      if (!oneTransaction) {
        table.Manager().CommitLevel(*t);
        t.reset();
      }
    }
    if (t) table.Manager().CommitLevel(*t);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void SqliteUpdate(benchmark::State& state, bool oneTransaction) {
  const int count = oneTransaction ? kBulk : kSingles;
  Scratch dir;
  SqliteTable table(dir.File("t.db"));
  table.InsertAll(count, true);
  // The numbered parameters keep BindRow's order (1 the id, 2 and 3 the arrays) although the id
  // comes last in the statement.
  sqlite3_stmt* update = table.Prepare("UPDATE dati SET f1 = ?2, f2 = ?3 WHERE id = ?1");
  std::vector<uint8_t> record(kRecordLength);
  uint8_t salt = 0;
  for (auto _ : state) {
    ++salt;
    if (oneTransaction) table.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      FillRecord(record.data(), static_cast<uint32_t>(i), salt);
      SqliteTable::BindRow(update, record.data(), i);
      Check(sqlite3_step(update), table.Db(), "update");
      sqlite3_reset(update);
    }
    if (oneTransaction) table.Exec("COMMIT");
  }
  sqlite3_finalize(update);
  state.SetItemsProcessed(state.iterations() * count);
}

// The pairs are registered as "<Work>/Nx1" and "<Work>/SQLite".
void RegisterAll() {
  // Wall-clock time is reported because CPU time would leave out waits on the disk. One iteration
  // is fixed, as the count of records already makes up the work.
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  for (bool one : {true, false}) {
    const std::string mode = one ? "100k_in_one_transaction" : "10k_single_transactions";
    // The flag is captured by value: the lambda runs after this loop variable is gone. Both names
    // of a pair must be equal up to the last slash.
    reg("Insert_" + mode + "/Nx1", [one](benchmark::State& s) { Nx1Insert(s, one); });
    reg("Insert_" + mode + "/SQLite", [one](benchmark::State& s) { SqliteInsert(s, one); });
    reg("ReadByRef_" + mode + "/Nx1", [one](benchmark::State& s) { Nx1Read(s, one); });
    reg("ReadByRef_" + mode + "/SQLite", [one](benchmark::State& s) { SqliteRead(s, one); });
    reg("Update_" + mode + "/Nx1", [one](benchmark::State& s) { Nx1Update(s, one); });
    reg("Update_" + mode + "/SQLite", [one](benchmark::State& s) { SqliteUpdate(s, one); });
  }
  reg("Walk_100k_in_one_transaction/Nx1", [](benchmark::State& s) { Nx1Walk(s); });
  reg("Walk_100k_in_one_transaction/SQLite", [](benchmark::State& s) { SqliteWalk(s); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunSideBySide(argc, argv, "Nx1", RegisterAll);
}
