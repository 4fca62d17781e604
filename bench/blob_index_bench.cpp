// The table facade against SQLite on BLOB-heavy and index-heavy work:
//   - one BLOB per record of 64 KiB (1,000 records) and of 1 MiB (100 records), written in one
//     transaction, then every BLOB read back by record;
//   - the report record with all its 44 memos filled (2 KiB each), 1,000 records in one
//     transaction, then every memo read back walking the table;
//   - a table with an indexed 32-bit key: 100,000 records in one transaction (keys in a
//     scrambled order), then 100,000 point lookups by key, each reading its record.
//
// Equivalent settings on both sides: the same columns (BLOB columns for BLOB and memo fields, an
// index on the same key column, unique as the table's index is); 8192-byte blocks / pages; a
// 10 MB cache; no forced flush to disk (the engine's normal, non-hard flush; SQLite
// synchronous=OFF with an in-memory journal). Reads on the engine side see the committed state
// (no transaction); SQLite reads inside one read transaction.
//
// Run: blob_index_bench [--benchmark_filter=...] [--benchmark_repetitions=3]
// Each benchmark does its whole work once per repetition; making and deleting the files of a
// write benchmark is not timed (closing the table or database is not either). After the usual
// table the program prints each engine/SQLite pair (the median when repeated) and their ratio
// (SQLite time divided by engine time: above 1 means the engine is faster).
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
#include "bench/sqlite_support.h"
#include "infra/endian.h"
#include "storage/dict/data_dictionary.h"
#include "storage/dict/field_types.h"
#include "storage/index/index_engine.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace {

using bench_support::Scratch;

using namespace tessera;

constexpr int kMemoLength = 2048;
constexpr int kMemoRecords = 1'000;
constexpr int kKeyRecords = 100'000;
constexpr int kPayloadLength = 100;
// Index 1 of the keyed table (index 0 is the sequential access index).
constexpr int32_t kKeyIndex = 1;

// `length` bytes that follow from `seed`, so that two BLOBs of different records differ.
std::string Bytes(uint32_t seed, size_t length) {
  std::string data(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

// A pool of distinct memo texts (printable Windows-1252), picked by record and field, so that
// making the texts stays out of the timed work.
const std::vector<std::string>& MemoPool() {
  static const std::vector<std::string> pool = [] {
    std::vector<std::string> texts;
    for (uint32_t k = 0; k < 97; ++k) {
      std::string text(kMemoLength, ' ');
      for (int i = 0; i < kMemoLength; ++i) {
        text[i] = static_cast<char>('a' + (k * 7 + static_cast<uint32_t>(i) * 13) % 26);
        if (i % 61 == 60) text[i] = ' ';
      }
      texts.push_back(std::move(text));
    }
    return texts;
  }();
  return pool;
}
const std::string& MemoOf(uint32_t id, int32_t field) {
  const auto& pool = MemoPool();
  return pool[(id * 31 + static_cast<uint32_t>(field)) % pool.size()];
}

// The key of the i-th record inserted and of the i-th lookup: both walk 0..count-1 in a
// scrambled order (the multipliers are prime to the count).
uint32_t InsertKey(int i, int count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(i) * 7919) % count);
}
uint32_t LookupKey(int i, int count) {
  return static_cast<uint32_t>((static_cast<uint64_t>(i) * 104729) % count);
}

// Deletes the files of a write iteration while the timer is paused: removing up to 100 MB of
// a table from the file system is work of neither engine.
void RemoveWhilePaused(const Scratch& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir.File(""), ignored);
}

// ---- SQLite ----------------------------------------------------------------------------

using bench_support::SqliteDb;
using bench_support::Statement;

std::string ColumnBytes(sqlite3_stmt* s, int column) {
  const void* data = sqlite3_column_blob(s, column);
  const int length = sqlite3_column_bytes(s, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(length))
              : std::string();
}

// ---- 1. One BLOB per record ------------------------------------------------------------

// Id (32-bit) and Data (a BLOB field).
std::unique_ptr<TnxDataDictionary> BlobDictionary() {
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->FileDescriptor(0)->SetBlockSizeCode(1);
  dict->AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dict->AddField("Data", "", TnxFieldType::nxtBlob, 0);
  return dict;
}

std::unique_ptr<TnxTableStore> CreateStore(const std::string& path, TnxDataDictionary& dict) {
  return TnxTableStore::Create(path, dict);
}

int BlobCount(size_t length) { return length >= (1u << 20) ? 100 : 1'000; }

// The BLOBs of one run, made before it is timed: BlobCount(length) of `length` bytes each.
const std::vector<std::string>& BlobData(size_t length) {
  static std::map<size_t, std::vector<std::string>> made;
  std::vector<std::string>& data = made[length];
  if (data.empty()) {
    for (int i = 0; i < BlobCount(length); ++i) {
      data.push_back(Bytes(static_cast<uint32_t>(i), length));
    }
  }
  return data;
}

// Inserts one record per BLOB of `data` in one transaction.
std::vector<uint64_t> EngineInsertBlobs(TnxTableStore& store,
                                        const std::vector<std::string>& data) {
  std::vector<uint64_t> refs;
  refs.reserve(data.size());
  store.StartTransaction();
  std::vector<TnxBlobFieldValue> blobs(1);
  blobs[0].field = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    std::vector<uint8_t> record = store.NewRecord();
    uint8_t id[4];
    putU32(id, static_cast<uint32_t>(i));
    store.Dictionary().SetField(record.data(), 0, id);
    blobs[0].data = data[i];
    refs.push_back(store.InsertRecord(record, blobs));
  }
  store.Commit();
  return refs;
}

void SqliteCreateBlobs(SqliteDb& db) {
  db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)");
}

void SqliteInsertBlobs(SqliteDb& db, const std::vector<std::string>& data) {
  Statement insert(db, "INSERT INTO blobs(id, data) VALUES(?, ?)");
  db.Exec("BEGIN");
  for (size_t i = 0; i < data.size(); ++i) {
    sqlite3_bind_int(insert.Get(), 1, static_cast<int>(i));
    sqlite3_bind_blob(insert.Get(), 2, data[i].data(), static_cast<int>(data[i].size()),
                      SQLITE_STATIC);
    insert.Step("insert");
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void EngineBlobWrite(benchmark::State& state, size_t length) {
  const int count = BlobCount(length);
  const std::vector<std::string>& data = BlobData(length);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      auto dict = BlobDictionary();
      auto store = CreateStore(dir.File("b.nx1"), *dict);
      state.ResumeTiming();
      EngineInsertBlobs(*store, data);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(length));
}

void SqliteBlobWrite(benchmark::State& state, size_t length) {
  const int count = BlobCount(length);
  const std::vector<std::string>& data = BlobData(length);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      SqliteDb db(dir.File("b.db"));
      SqliteCreateBlobs(db);
      state.ResumeTiming();
      SqliteInsertBlobs(db, data);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(length));
}

// Reads every record by its reference and its BLOB, checking the bytes.
void EngineBlobRead(benchmark::State& state, size_t length) {
  const int count = BlobCount(length);
  Scratch dir;
  auto dict = BlobDictionary();
  auto store = CreateStore(dir.File("b.nx1"), *dict);
  const std::vector<std::string>& expected = BlobData(length);
  const std::vector<uint64_t> refs = EngineInsertBlobs(*store, expected);
  std::vector<uint8_t> record;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      store->ReadRecord(refs[i], record);
      const std::string data = store->ReadBlobField(record.data(), 1);
      if (data != expected[i]) state.SkipWithError("a BLOB read back differs");
    }
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(length));
}

void SqliteBlobRead(benchmark::State& state, size_t length) {
  const int count = BlobCount(length);
  Scratch dir;
  SqliteDb db(dir.File("b.db"));
  SqliteCreateBlobs(db);
  const std::vector<std::string>& expected = BlobData(length);
  SqliteInsertBlobs(db, expected);
  Statement select(db, "SELECT data FROM blobs WHERE id = ?");
  for (auto _ : state) {
    db.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_int(select.Get(), 1, i);
      if (select.Step("select") != SQLITE_ROW) state.SkipWithError("a row is missing");
      const std::string data = ColumnBytes(select.Get(), 0);
      select.Reset();
      if (data != expected[i]) state.SkipWithError("a BLOB read back differs");
    }
    db.Exec("COMMIT");
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(length));
}

// ---- 2. The memo-heavy report record ---------------------------------------------------

// The memo fields of the report dictionary, in field order.
std::vector<int32_t> MemoFields(const TnxDataDictionary& dict) {
  std::vector<int32_t> fields;
  for (int32_t f = 0; f < dict.FieldCount(); ++f) {
    if (IsBlobFieldType(dict.FieldDescriptor(f)->FieldType())) fields.push_back(f);
  }
  return fields;
}

void EngineInsertReports(TnxTableStore& store, const std::vector<int32_t>& memos) {
  store.StartTransaction();
  std::vector<TnxBlobFieldValue> blobs(memos.size());
  for (int i = 0; i < kMemoRecords; ++i) {
    std::vector<uint8_t> record = store.NewRecord();
    for (size_t m = 0; m < memos.size(); ++m) {
      blobs[m].field = memos[m];
      blobs[m].data = MemoOf(static_cast<uint32_t>(i), memos[m]);
    }
    store.InsertRecord(record, blobs);
  }
  store.Commit();
}

// Column c<n> holds field n: a BLOB of the field's bytes (NULL when null) or the memo text.
void SqliteCreateReports(SqliteDb& db, const TnxDataDictionary& dict) {
  std::string sql = "CREATE TABLE dati(id INTEGER PRIMARY KEY";
  for (int32_t f = 0; f < dict.FieldCount(); ++f) sql += ", c" + std::to_string(f) + " BLOB";
  db.Exec(sql + ")");
}

void SqliteInsertReports(SqliteDb& db, const TnxDataDictionary& dict) {
  std::string sql = "INSERT INTO dati(id";
  std::string values = "?";
  for (int32_t f = 0; f < dict.FieldCount(); ++f) {
    sql += ", c" + std::to_string(f);
    values += ", ?";
  }
  Statement insert(db, sql + ") VALUES(" + values + ")");
  std::vector<uint8_t> record(static_cast<size_t>(dict.RecordLength()));
  db.Exec("BEGIN");
  for (int i = 0; i < kMemoRecords; ++i) {
    dict.InitRecord(record.data());
    dict.ApplyDefaults(record.data());
    sqlite3_bind_int(insert.Get(), 1, i);
    for (int32_t f = 0; f < dict.FieldCount(); ++f) {
      const TnxFieldDescriptor* field = dict.FieldDescriptor(f);
      if (IsBlobFieldType(field->FieldType())) {
        const std::string& memo = MemoOf(static_cast<uint32_t>(i), f);
        sqlite3_bind_blob(insert.Get(), f + 2, memo.data(), static_cast<int>(memo.size()),
                          SQLITE_STATIC);
      } else if (dict.IsNull(record.data(), f)) {
        sqlite3_bind_null(insert.Get(), f + 2);
      } else {
        sqlite3_bind_blob(insert.Get(), f + 2, dict.FieldPtr(record.data(), f), field->Length(),
                          SQLITE_TRANSIENT);
      }
    }
    insert.Step("insert");
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void EngineReportWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      auto dict = MakeReportDictionary();
      const std::vector<int32_t> memos = MemoFields(*dict);
      auto store = CreateStore(dir.File("dati.nx1"), *dict);
      state.ResumeTiming();
      EngineInsertReports(*store, memos);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMemoRecords);
}

void SqliteReportWrite(benchmark::State& state) {
  auto dict = MakeReportDictionary();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      SqliteDb db(dir.File("dati.db"));
      SqliteCreateReports(db, *dict);
      state.ResumeTiming();
      SqliteInsertReports(db, *dict);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMemoRecords);
}

// Walks the table in the sequential access index's order and reads every memo of every record.
void EngineReportRead(benchmark::State& state) {
  Scratch dir;
  auto dict = MakeReportDictionary();
  const std::vector<int32_t> memos = MemoFields(*dict);
  if (memos.empty()) throw std::logic_error("the report record has no memo fields");
  auto store = CreateStore(dir.File("dati.nx1"), *dict);
  EngineInsertReports(*store, memos);
  for (auto _ : state) {
    int seen = 0;
    size_t bytes = 0;
    store->ForEachInIndexOrder(0, [&](uint64_t, const uint8_t* record) {
      for (int32_t field : memos) bytes += store->ReadBlobField(record, field).size();
      ++seen;
      return true;
    });
    if (seen != kMemoRecords || bytes != memos.size() * kMemoLength * kMemoRecords) {
      state.SkipWithError("the walk lost records or memo bytes");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMemoRecords);
}

void SqliteReportRead(benchmark::State& state) {
  Scratch dir;
  auto dict = MakeReportDictionary();
  const std::vector<int32_t> memos = MemoFields(*dict);
  SqliteDb db(dir.File("dati.db"));
  SqliteCreateReports(db, *dict);
  SqliteInsertReports(db, *dict);
  std::string sql = "SELECT ";
  for (size_t m = 0; m < memos.size(); ++m) {
    sql += (m ? ", c" : "c") + std::to_string(memos[m]);
  }
  Statement scan(db, sql + " FROM dati ORDER BY id");
  for (auto _ : state) {
    db.Exec("BEGIN");
    int seen = 0;
    size_t bytes = 0;
    while (scan.Step("scan") == SQLITE_ROW) {
      for (size_t m = 0; m < memos.size(); ++m) {
        bytes += ColumnBytes(scan.Get(), static_cast<int>(m)).size();
      }
      ++seen;
    }
    scan.Reset();
    db.Exec("COMMIT");
    if (seen != kMemoRecords || bytes != memos.size() * kMemoLength * kMemoRecords) {
      state.SkipWithError("the scan lost rows or memo bytes");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMemoRecords);
}

// ---- 3. Index inserts and point lookups ------------------------------------------------

// Key (32-bit, the key of index 1 "ByKey", unique) and Payload (a 100-byte byte array).
std::unique_ptr<TnxDataDictionary> KeyDictionary() {
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->FileDescriptor(0)->SetBlockSizeCode(1);
  dict->AddField("Key", "", TnxFieldType::nxtInt32, 0);
  dict->AddField("Payload", "", TnxFieldType::nxtByteArray, kPayloadLength);
  TnxIndexDescriptor* index =
      dict->AddIndex("ByKey", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  return dict;
}

void FillKeyed(const TnxDataDictionary& dict, uint8_t* record, uint32_t key) {
  uint8_t value[4];
  putU32(value, key);
  dict.SetField(record, 0, value);
  uint8_t* payload = dict.FieldPtr(record, 1);
  for (int i = 0; i < kPayloadLength; ++i) payload[i] = static_cast<uint8_t>(key + i);
  dict.SetNull(record, 1, false);
}

void EngineInsertKeyed(TnxTableStore& store) {
  store.StartTransaction();
  for (int i = 0; i < kKeyRecords; ++i) {
    std::vector<uint8_t> record = store.NewRecord();
    FillKeyed(store.Dictionary(), record.data(), InsertKey(i, kKeyRecords));
    store.InsertRecord(record, {});
  }
  store.Commit();
}

void SqliteCreateKeyed(SqliteDb& db) {
  db.Exec("CREATE TABLE keyed(k INTEGER, payload BLOB)");
  db.Exec("CREATE UNIQUE INDEX by_key ON keyed(k)");
}

void SqliteInsertKeyed(SqliteDb& db) {
  Statement insert(db, "INSERT INTO keyed(k, payload) VALUES(?, ?)");
  uint8_t payload[kPayloadLength];
  db.Exec("BEGIN");
  for (int i = 0; i < kKeyRecords; ++i) {
    const uint32_t key = InsertKey(i, kKeyRecords);
    for (int b = 0; b < kPayloadLength; ++b) payload[b] = static_cast<uint8_t>(key + b);
    sqlite3_bind_int(insert.Get(), 1, static_cast<int>(key));
    sqlite3_bind_blob(insert.Get(), 2, payload, kPayloadLength, SQLITE_STATIC);
    insert.Step("insert");
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void EngineIndexInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      auto dict = KeyDictionary();
      auto store = CreateStore(dir.File("k.nx1"), *dict);
      state.ResumeTiming();
      EngineInsertKeyed(*store);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeyRecords);
}

void SqliteIndexInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    {
      SqliteDb db(dir.File("k.db"));
      SqliteCreateKeyed(db);
      state.ResumeTiming();
      SqliteInsertKeyed(db);
      state.PauseTiming();
    }
    RemoveWhilePaused(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeyRecords);
}

// Finds every key through the index engine (an exact search) and reads the record it names.
void EngineIndexLookup(benchmark::State& state) {
  Scratch dir;
  auto dict = KeyDictionary();
  auto store = CreateStore(dir.File("k.nx1"), *dict);
  EngineInsertKeyed(*store);
  TnxBaseIndexEngine& index = store->Indices().IndexEngine(kKeyIndex);
  const auto keyEngine =
      CreateKeyEngine(*store->Dictionary().IndexDescriptor(kKeyIndex)->KeyDescriptor());
  TnxKeyBuffer key(*keyEngine);
  auto path = index.NewPath();
  std::vector<uint8_t> probe = store->NewRecord();
  std::vector<uint8_t> record;
  for (auto _ : state) {
    for (int i = 0; i < kKeyRecords; ++i) {
      const uint32_t wanted = LookupKey(i, kKeyRecords);
      uint8_t value[4];
      putU32(value, wanted);
      store->Dictionary().SetField(probe.data(), 0, value);
      keyEngine->BuildKey(probe.data(), 0, key.Get(), 0, 0);
      if (!index.FindKey(nullptr, TnxIndexSearchMode::FirstEqual, key.Get(), 0, 0, 0, *path)) {
        state.SkipWithError("a key was not found");
        break;
      }
      store->ReadRecord(path->RefNr(), record);
      if (store->Dictionary().FieldPtr(record.data(), 1)[0] != static_cast<uint8_t>(wanted)) {
        state.SkipWithError("a lookup found the wrong record");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyRecords);
}

void SqliteIndexLookup(benchmark::State& state) {
  Scratch dir;
  SqliteDb db(dir.File("k.db"));
  SqliteCreateKeyed(db);
  SqliteInsertKeyed(db);
  Statement select(db, "SELECT payload FROM keyed WHERE k = ?");
  for (auto _ : state) {
    db.Exec("BEGIN");
    for (int i = 0; i < kKeyRecords; ++i) {
      const uint32_t wanted = LookupKey(i, kKeyRecords);
      sqlite3_bind_int(select.Get(), 1, static_cast<int>(wanted));
      if (select.Step("select") != SQLITE_ROW) {
        state.SkipWithError("a key was not found");
        break;
      }
      uint8_t payload[kPayloadLength];
      std::memcpy(payload, sqlite3_column_blob(select.Get(), 0), kPayloadLength);
      select.Reset();
      if (payload[0] != static_cast<uint8_t>(wanted)) {
        state.SkipWithError("a lookup found the wrong row");
        break;
      }
    }
    db.Exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kKeyRecords);
}

// The pairs are registered as "<Work>/Tessera" and "<Work>/SQLite".
void RegisterAll() {
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  struct Size {
    const char* name;
    size_t length;
  };
  for (const Size& size : {Size{"64KiB_x1000", 64u << 10}, Size{"1MiB_x100", 1u << 20}}) {
    const size_t length = size.length;
    const std::string tag = size.name;
    reg("BlobWrite_" + tag + "/Tessera",
        [length](benchmark::State& s) { EngineBlobWrite(s, length); });
    reg("BlobWrite_" + tag + "/SQLite",
        [length](benchmark::State& s) { SqliteBlobWrite(s, length); });
    reg("BlobRead_" + tag + "/Tessera",
        [length](benchmark::State& s) { EngineBlobRead(s, length); });
    reg("BlobRead_" + tag + "/SQLite",
        [length](benchmark::State& s) { SqliteBlobRead(s, length); });
  }
  reg("ReportInsert_44memos_x1000/Tessera", [](benchmark::State& s) { EngineReportWrite(s); });
  reg("ReportInsert_44memos_x1000/SQLite", [](benchmark::State& s) { SqliteReportWrite(s); });
  reg("ReportReadMemos_x1000/Tessera", [](benchmark::State& s) { EngineReportRead(s); });
  reg("ReportReadMemos_x1000/SQLite", [](benchmark::State& s) { SqliteReportRead(s); });
  reg("IndexInsert_100k/Tessera", [](benchmark::State& s) { EngineIndexInsert(s); });
  reg("IndexInsert_100k/SQLite", [](benchmark::State& s) { SqliteIndexInsert(s); });
  reg("IndexLookup_100k/Tessera", [](benchmark::State& s) { EngineIndexLookup(s); });
  reg("IndexLookup_100k/SQLite", [](benchmark::State& s) { SqliteIndexLookup(s); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunSideBySide(argc, argv, "Tessera", RegisterAll);
}
