// A report run against copying the same number of bytes from the template to a file.
//
// BM_ScanRun: a template whose SCAN walks 10,000 records, writing ten field tags and one IF per
// record. BM_OneRecordFill: the plain fill of one record into a template of field tags. Each
// reports the output bytes per second and, as the counter "x_copy", the run's time divided by
// the time of copying as many bytes from the template file to an output file.
//
// The 100,000-record report from JSON, beside `cp` of its output (a process, timed in the same
// run): BM_JsonLoad100k reads the data set alone (counter "x_cp": its time over cp's), and
// BM_JsonLoad100kLastFloat the same with a type that only the last record decides;
// BM_Generator100k runs the generator alone over the loaded data set; BM_RtfreportWhole100k runs
// the whole rtfreport process (JSON loading, report, output file); BM_RtfreportBefore100k the
// same with another rtfreport binary named by the environment variable RTFREPORT_BEFORE (an
// earlier build, for a before/after pair in one run; skipped when unset).
//
// BM_MemoryFill100k/bulk:0 and /bulk:1: the loader's 100,000 records of ten fields put into a
// memory data set through Append, the field setters and Post, and through the set's bulk path.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/data/memory_dataset.h"
#include "report/run/rtf_report.h"
#include "tools/rtfreport/json_dataset.h"

namespace {

namespace fs = std::filesystem;
using platform::TFieldType;

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/rgbenchXXXXXX";
    dir = mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string dir;
};

void MakeDataSet(platform::TMemoryDataSet* ds, int records) {
  ds->SetName("nxDati");
  for (int f = 0; f < 10; ++f) {
    ds->FieldDefs().Add("Campo" + std::to_string(f),
                        f % 3 == 0 ? TFieldType::ftInteger : TFieldType::ftString, 30);
  }
  ds->Open();
  for (int r = 0; r < records; ++r) {
    ds->Append();
    for (int f = 0; f < 10; ++f) {
      platform::TField* field = ds->Fields()[f];
      if (f % 3 == 0) {
        field->SetAsInteger(r * 10 + f);
      } else {
        field->SetAsString("valore " + std::to_string(r) + "/" + std::to_string(f));
      }
    }
    ds->Post();
  }
  ds->First();
}

std::string FieldTags() {
  std::string tags;
  for (int f = 0; f < 10; ++f) tags += "\\cell \\\\nxDati:Campo" + std::to_string(f) + "\\\\";
  return tags;
}

// Seconds to copy `bytes` bytes from `from` (read whole, repeated as needed) into `to`.
double CopySeconds(const std::string& from, const std::string& to, std::size_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(from, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::FILE* out = std::fopen(to.c_str(), "wb");
  std::size_t left = bytes;
  while (left > 0 && !text.empty()) {
    const std::size_t n = std::min(left, text.size());
    std::fwrite(text.data(), 1, n, out);
    left -= n;
  }
  std::fclose(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunBench(benchmark::State& state, const std::string& body, int records) {
  Scratch scratch;
  const std::string tmpl = scratch.dir + "/t.rtf";
  std::ofstream(tmpl, std::ios::binary)
      << "{\\rtf1\\ansi{\\fonttbl{\\f0\\froman\\fcharset0 Times New Roman;}}" << body << "}";
  platform::TMemoryDataSet ds;
  MakeDataSet(&ds, records);
  rg::TRgRTF report;
  report.SetInFile(tmpl);
  report.OutFile = scratch.dir + "/out.doc";
  report.VarList().Add("soglia=5", rg::TRgValueType::vtNumber);
  double runSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    report.Execute({&ds});
    runSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const std::size_t bytes = fs::file_size(report.OutFile);
  double copySeconds = 0;
  for (int i = 0; i < 5; ++i) copySeconds += CopySeconds(tmpl, scratch.dir + "/copy.doc", bytes);
  copySeconds /= 5;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["x_copy"] =
      copySeconds > 0 ? (runSeconds / static_cast<double>(state.iterations())) / copySeconds : 0;
}

void BM_ScanRun(benchmark::State& state) {
  RunBench(state,
           "\\\\SCAN(nxDati)\\\\\\par\n\\trowd " + FieldTags() +
               "\\\\IF(nxDati:Campo0>soglia)\\\\ grande\\\\ELSE\\\\ piccolo\\\\ENDIF\\\\\\row\n"
               "\\\\ENDSCAN\\\\\\par\n",
           10000);
}
BENCHMARK(BM_ScanRun)->Unit(benchmark::kMillisecond);

void BM_OneRecordFill(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 8; ++i) body += "\\pard Riga " + std::to_string(i) + FieldTags() + "\\par\n";
  RunBench(state, body, 1);
}
BENCHMARK(BM_OneRecordFill)->Unit(benchmark::kMicrosecond);

// ---- 100,000 records from JSON, beside cp -----------------------------------------------------

constexpr int kBigRecords = 100000;

// The JSON of `records` records of ten fields (integers and texts), as nx1tool export writes it.
// `lastFloat`: the last record's Campo0 is 0.5 (the field a float, known only at the end).
std::string BigJson(int records, bool lastFloat = false) {
  std::string json = "[";
  for (int r = 0; r < records; ++r) {
    json += r ? ",\n  {" : "\n  {";
    for (int f = 0; f < 10; ++f) {
      json += f ? ", " : "";
      json += "\"Campo" + std::to_string(f) + "\": ";
      if (f == 0 && lastFloat && r == records - 1) {
        json += "0.5";
      } else if (f % 3 == 0) {
        json += std::to_string(r * 10 + f);
      } else {
        json += "\"valore " + std::to_string(r) + "/" + std::to_string(f) + " \\u00e8\"";
      }
    }
    json += "}";
  }
  return json + "\n]\n";
}

// The scratch folder with the template, the JSON and one report written by rtfreport.
struct BigRun {
  BigRun() {
    tmpl = scratch.dir + "/t.rtf";
    json = scratch.dir + "/dati.json";
    out = scratch.dir + "/out.doc";
    std::ofstream(tmpl, std::ios::binary)
        << "{\\rtf1\\ansi{\\fonttbl{\\f0\\froman\\fcharset0 Times New Roman;}}"
        << "\\\\SCAN(nxDati)\\\\\\par\n\\trowd " << FieldTags() << "\\row\n\\\\ENDSCAN\\\\\\par\n}";
    std::ofstream(json, std::ios::binary) << BigJson(kBigRecords);
    std::system(Command().c_str());
  }
  std::string Command() const {
    return std::string(RTFREPORT_PATH) + " --data nxDati=" + json + " " + tmpl + " " + out;
  }
  // Seconds of `cp` of the output, as a process: the median of nine runs, so that a run slowed
  // by another process on the machine does not move the ratios.
  double CpSeconds() const {
    const std::string cp = "cp " + out + " " + scratch.dir + "/copy.doc";
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::system(cp.c_str());
      runs.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(runs.begin(), runs.begin() + 4, runs.end());
    return runs[4];
  }
  Scratch scratch;
  std::string tmpl, json, out;
};

BigRun& Big() {
  static BigRun run;
  return run;
}

void Report(benchmark::State& state, double seconds) {
  const double cp = Big().CpSeconds();
  state.counters["out_bytes"] = static_cast<double>(fs::file_size(Big().out));
  state.counters["cp_ms"] = cp * 1000;
  state.counters["x_cp"] = cp > 0 ? seconds / static_cast<double>(state.iterations()) / cp : 0;
}

void BM_JsonLoad100k(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ds = rtfreport::LoadJsonDataSet("nxDati", Big().json);
    benchmark::DoNotOptimize(ds.get());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, seconds);
}
BENCHMARK(BM_JsonLoad100k)->Unit(benchmark::kMillisecond);

// The same with a float in the last record's integer field: the records stored in one walk
// cannot take it, and they are read again in a second walk (the cost of a type known late).
void BM_JsonLoad100kLastFloat(benchmark::State& state) {
  static const std::string json = [] {
    const std::string path = Big().scratch.dir + "/dati-float.json";
    std::ofstream(path, std::ios::binary) << BigJson(kBigRecords, true);
    return path;
  }();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ds = rtfreport::LoadJsonDataSet("nxDati", json);
    benchmark::DoNotOptimize(ds.get());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, seconds);
}
BENCHMARK(BM_JsonLoad100kLastFloat)->Unit(benchmark::kMillisecond);

void BM_Generator100k(benchmark::State& state) {
  auto ds = rtfreport::LoadJsonDataSet("nxDati", Big().json);
  rg::TRgRTF report;
  report.Charset = 0;
  report.SetInFile(Big().tmpl);
  report.OutFile = Big().scratch.dir + "/gen.doc";
  double seconds = 0;
  for (auto _ : state) {
    ds->First();
    const auto start = std::chrono::steady_clock::now();
    report.Execute({ds.get()});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, seconds);
}
BENCHMARK(BM_Generator100k)->Unit(benchmark::kMillisecond);

// Times `command` as a whole process, once per iteration.
void TimeCommand(benchmark::State& state, const std::string& command) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("rtfreport failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, seconds);
}

void BM_RtfreportWhole100k(benchmark::State& state) { TimeCommand(state, Big().Command()); }
BENCHMARK(BM_RtfreportWhole100k)->Unit(benchmark::kMillisecond);

// The same run of an earlier rtfreport binary (RTFREPORT_BEFORE), for a before/after pair.
void BM_RtfreportBefore100k(benchmark::State& state) {
  const char* before = getenv("RTFREPORT_BEFORE");
  if (before == nullptr) {
    state.SkipWithError("RTFREPORT_BEFORE not set");
    return;
  }
  TimeCommand(state, std::string(before) + " --data nxDati=" + Big().json + " " + Big().tmpl +
                         " " + Big().scratch.dir + "/before.doc");
}
BENCHMARK(BM_RtfreportBefore100k)->Unit(benchmark::kMillisecond);

// The values of BigJson's records, already in Windows-1252: Campo0, 3, 6, 9 integers, the others
// texts.
struct FillValues {
  FillValues() {
    for (int r = 0; r < kBigRecords; ++r) {
      for (int f = 0; f < 10; ++f) {
        if (f % 3 == 0) {
          numbers.push_back(r * 10 + f);
        } else {
          texts.push_back("valore " + std::to_string(r) + "/" + std::to_string(f) + " \xE8");
        }
      }
    }
  }
  std::vector<int64_t> numbers;
  std::vector<std::string> texts;
};

void BM_MemoryFill100k(benchmark::State& state) {
  static const FillValues values;
  const bool bulk = state.range(0) != 0;
  for (auto _ : state) {
    platform::TMemoryDataSet ds;
    for (int f = 0; f < 10; ++f) {
      ds.FieldDefs().Add("Campo" + std::to_string(f),
                         f % 3 == 0 ? TFieldType::ftLargeint : TFieldType::ftString,
                         f % 3 == 0 ? 0 : 20);
    }
    ds.Open();
    std::vector<platform::TField*> fields;
    for (int f = 0; f < 10; ++f) fields.push_back(ds.Fields()[f]);
    std::size_t number = 0, text = 0;
    for (int r = 0; r < kBigRecords; ++r) {
      if (bulk) {
        ds.BeginBulkRecord();
        for (int f = 0; f < 10; ++f) {
          if (f % 3 == 0) {
            ds.SetBulkInteger(fields[f], values.numbers[number++]);
          } else {
            ds.SetBulkString(fields[f], values.texts[text++]);
          }
        }
        ds.AppendBulkRecord();
      } else {
        ds.Append();
        for (int f = 0; f < 10; ++f) {
          if (f % 3 == 0) {
            fields[f]->SetAsLargeInt(values.numbers[number++]);
          } else {
            fields[f]->SetAsString(values.texts[text++]);
          }
        }
        ds.Post();
      }
    }
    ds.First();
    benchmark::DoNotOptimize(ds.RecordCount());
  }
}
BENCHMARK(BM_MemoryFill100k)->ArgName("bulk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
