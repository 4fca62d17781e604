// A report run against copying the same number of bytes from the template to a file.
//
// BM_ScanRun: a template whose SCAN walks 10,000 records, writing ten field tags and one IF per
// record. BM_OneRecordFill: the plain fill of one record into a template of field tags. Each
// reports the output bytes per second and, as the counter "x_copy", the run's time divided by
// the time of copying as many bytes from the template file to an output file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data/memory_dataset.h"
#include "report/run/rtf_report.h"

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

}  // namespace

BENCHMARK_MAIN();
