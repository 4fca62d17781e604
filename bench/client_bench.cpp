// The client layer's data-set path beside the server cursor path on the same work, on a
// report table of 10,000 records (83 fields each, the memos null):
//   Open       engine, session, database and table up to the first record, and down again (the
//              data set: the application's chain with persistent fields, closed and reopened)
//   ReadAll    every field of every record (the data set: each field's value through its field
//              object; the cursor: each field decoded from the record buffer)
//   PostEdits  one edit per record, posted (the data set: Edit, set Peso1, Post, Next; the
//              cursor: RecordGet with a lock, change the field, RecordModify)
// The table at the end prints both medians (real and CPU time) and the data-set path's overhead
// over the cursor path. Run it with repetitions, e.g. --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true, on a quiet machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/dataset.h"
#include "client/report_chain.h"
#include "server/server_engine.h"
#include "storage/dict/record_layout.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace {

using namespace tessera;

constexpr int kRecords = 10000;

class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrevia-client-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The report table with kRecords records whose strings, integers and dates hold values.
const Scratch& Table() {
  // Removed with its folder at exit.
  static const std::unique_ptr<Scratch> scratch = [] {
    auto s = std::make_unique<Scratch>();
    const std::string path = s->Path() + "/dati.nx1";
    WriteBlankReportTable(path);
    TnxTableOpenOptions options;
    options.readOnly = false;
    auto store = TnxTableStore::Open(path, options);
    const TnxDataDictionary& d = store->Dictionary();
    store->StartTransaction();
    for (int i = 1; i < kRecords; ++i) {
      std::vector<uint8_t> record = store->NewRecord();
      for (int32_t f = 0; f < d.FieldCount(); ++f) {
        const TnxFieldDescriptor* field = d.FieldDescriptor(f);
        uint8_t* p = d.FieldPtr(record.data(), f);
        bool ok = true;
        switch (field->FieldType()) {
          case TnxFieldType::nxtShortString:
            ok = PutShortStringField(p, field->Units(),
                                     ("v" + std::to_string(i)).substr(0, field->Units()));
            break;
          case TnxFieldType::nxtInt16:
          case TnxFieldType::nxtInt32:
            ok = WriteFieldValue(field->FieldType(), field->Units(), p,
                                 TnxFieldValue(int64_t{i % 100}));
            break;
          case TnxFieldType::nxtDate:
            ok = WriteFieldValue(field->FieldType(), field->Units(), p,
                                 TnxFieldValue(int64_t{kDayNumberOf18991230 + 30000 + i}));
            break;
          default:
            continue;
        }
        if (!ok) throw std::runtime_error("cannot fill " + field->Name());
        d.SetNull(record.data(), f, false);
      }
      store->InsertRecord(record, {});
    }
    store->Commit();
    store->Close();
    return s;
  }();
  return *scratch;
}

// The cursor path writes without a journal, so the data set's chain does too: the application's
// fail-safe chain journals and syncs every post, which is the durability's cost, not the
// layer's.
const TnxReportChainOptions kSameWorkAsTheCursor{.readOnly = false, .failSafe = false};

// ---- The cursor path ----

struct CursorChain {
  TnxServerEngine engine{nullptr};
  TnxAbstractSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
  TnxAbstractCursor* cursor = nullptr;

  explicit CursorChain(const std::string& dir) {
    engine.SetActive(true);
    Check(engine.SessionOpen(session, "", 10000, ""));
    Check(
        session->DatabaseOpen(database, kNxDatabaseByPath, dir, nxomReadWrite, nxsmShared, 10000));
    Check(database->CursorOpen(cursor, "dati", nullptr, 10000, nxsmShared, nxomReadWrite));
    Check(cursor->SetToBegin());
  }
  ~CursorChain() { engine.SetActive(false); }
  static void Check(int32_t code) {
    if (code != 0) throw std::runtime_error("server answered " + std::to_string(code));
  }
};

void BM_Open_Cursor(benchmark::State& state) {
  const std::string dir = Table().Path();
  for (auto _ : state) {
    CursorChain chain(dir);
    std::vector<uint8_t> record(chain.cursor->RecordLength());
    CursorChain::Check(chain.cursor->RecordGetNext(nxltNoLock, record.data()));
    benchmark::DoNotOptimize(record.data());
  }
}

void BM_ReadAll_Cursor(benchmark::State& state) {
  CursorChain chain(Table().Path());
  const TnxDataDictionary& d = chain.cursor->GetDictionary();
  std::vector<uint8_t> record(chain.cursor->RecordLength());
  for (auto _ : state) {
    CursorChain::Check(chain.cursor->SetToBegin());
    int64_t sum = 0;
    while (chain.cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      for (int32_t f = 0; f < d.FieldCount(); ++f) {
        if (d.IsNull(record.data(), f)) continue;
        const TnxFieldDescriptor* field = d.FieldDescriptor(f);
        const TnxFieldValue v =
            ReadFieldValue(field->FieldType(), field->Units(), d.FieldPtr(record.data(), f));
        sum += static_cast<int64_t>(v.index());
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_PostEdits_Cursor(benchmark::State& state) {
  CursorChain chain(Table().Path());
  const TnxDataDictionary& d = chain.cursor->GetDictionary();
  const int32_t peso1 = d.FieldByName("Peso1");
  std::vector<uint8_t> record(chain.cursor->RecordLength());
  int16_t value = 0;
  for (auto _ : state) {
    CursorChain::Check(chain.cursor->SetToBegin());
    ++value;
    while (chain.cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      CursorChain::Check(chain.cursor->RecordGet(nxltWriteLock, record.data()));
      WriteFieldValue(TnxFieldType::nxtInt16, 0, d.FieldPtr(record.data(), peso1),
                      TnxFieldValue(int64_t{value}));
      d.SetNull(record.data(), peso1, false);
      CursorChain::Check(chain.cursor->RecordModify(record.data(), true));
    }
  }
}

// ---- The data-set path ----

void BM_Open_DataSet(benchmark::State& state) {
  // The application's way: the chain and its persistent field objects live with the window;
  // the chain is closed and opened again around every file copy.
  TnxReportChain chain(Table().Path(), "dati", kSameWorkAsTheCursor);
  chain.Open();
  std::vector<std::unique_ptr<platform::TField>> persistent;
  for (int i = 0; i < chain.Table().FieldDefs().Count(); ++i) {
    persistent.push_back(chain.Table().FieldDefs()[i].CreateField());
  }
  chain.Close();
  for (auto& f : persistent) chain.Table().Fields().Add(std::move(f));
  for (auto _ : state) {
    chain.Open();
    benchmark::DoNotOptimize(chain.Table().Eof());
    chain.Close();
  }
}

void BM_ReadAll_DataSet(benchmark::State& state) {
  TnxReportChain chain(Table().Path(), "dati", kSameWorkAsTheCursor);
  chain.Open();
  platform::TDataSet& set = chain.DataSet();
  std::vector<uint8_t> buffer(512);
  std::vector<platform::TField*> fields;
  for (int i = 0; i < set.FieldCount(); ++i) fields.push_back(set.Fields()[i]);
  for (auto _ : state) {
    set.First();
    int64_t sum = 0;
    while (!set.Eof()) {
      // Every field's value in its native form (the memos: their null test).
      for (int i = 0; i < set.FieldCount(); ++i) sum += fields[i]->GetData(buffer.data()) ? 1 : 0;
      set.Next();
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_PostEdits_DataSet(benchmark::State& state) {
  TnxReportChain chain(Table().Path(), "dati", kSameWorkAsTheCursor);
  chain.Open();
  platform::TDataSet& set = chain.DataSet();
  platform::TField* peso1 = set.FieldByName("Peso1");
  int value = 0;
  for (auto _ : state) {
    set.First();
    ++value;
    while (!set.Eof()) {
      set.Edit();
      peso1->SetAsInteger(value % 30000);
      set.Post();
      set.Next();
    }
  }
}

// Prints, per work, the two medians and the data-set path's overhead.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    std::printf("\n%-12s %12s %12s %9s   %12s %12s %9s\n", "work (ms)", "data set", "cursor",
                "overhead", "CPU data set", "CPU cursor", "overhead");
    for (const char* work : {"Open", "ReadAll", "PostEdits"}) {
      const auto ds = times_.find(std::string("BM_") + work + "_DataSet");
      const auto cu = times_.find(std::string("BM_") + work + "_Cursor");
      if (ds == times_.end() || cu == times_.end()) continue;
      const auto [dsReal, dsCpu] = ds->second;
      const auto [cuReal, cuCpu] = cu->second;
      std::printf("%-12s %12.2f %12.2f %8.1f%%   %12.2f %12.2f %8.1f%%\n", work, dsReal, cuReal,
                  (dsReal / cuReal - 1.0) * 100.0, dsCpu, cuCpu, (dsCpu / cuCpu - 1.0) * 100.0);
    }
  }

 private:
  // Median real and CPU time of each benchmark.
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

BENCHMARK(BM_Open_DataSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Cursor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll_DataSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll_Cursor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostEdits_DataSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostEdits_Cursor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
