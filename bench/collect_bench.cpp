// ostrevia-collect beside a plain read of the same files: 1,000 report files with every memo
// and text filled, collected into CSV by the tool (the whole process), and `cat` of the same
// files to /dev/null. Then the PDF throughput (reports a minute) with 1 and 4 LibreOffice
// processes.
//
// Run: build/<dir>/bench/collect_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/report_record.h"
#include "bench/bench_support.h"

// Runs the collecting tool and its peers as child processes and times each from start to exit.
// Each benchmark gets the same report files from TheReports(), which makes them on first use, and
// starts its command through Spawn, whose exit status tells a failed run from a good one. The
// Reporter keeps one time per benchmark name while the runs go on, so its ratio can be printed
// only after them. The children get this process's environment through environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kReports = 1000;
// Must not exceed kReports: BM_Pdf takes this many paths from the front of the file list.
constexpr int kPdfReports = 16;

// Runs `argv` with standard output and error to /dev/null; returns its exit status.
int Spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The spawn call wants writable char pointers, so they point into this copy, which must stay
  // unchanged until the call returns. The list ends with a null pointer.
  std::vector<std::string> copy = argv;
  std::vector<char*> words;
  for (std::string& w : copy) words.push_back(w.data());
  words.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as does one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The report files, made once: one full report written by nx1tool, copied under 1,000 names
// in ten folders.
struct Reports {
  // Declared before root, whose initializer uses it.
  bench_support::Scratch scratch{"ostrevia-collect-bench"};
  std::string root = scratch.File("ricevuti");
  std::vector<std::string> files;
  Reports() {
    nlohmann::json record;
    int n = 0;
    for (const ostrevia::ReportFieldDef& field : ostrevia::ReportFields()) {
      const std::string name(field.name);
      switch (field.kind) {
        case platform::TFieldType::ftSmallint:
          record[name] = 0;
          break;
        case platform::TFieldType::ftDate:
          record[name] = "1970-05-01";
          break;
        case platform::TFieldType::ftString:
          // Fills the field to its full size with one letter that changes from field to field: n =
          // 0 gives 'a', n = 25 'z', n = 26 'a' again.
          record[name] =
              std::string(static_cast<size_t>(field.size), static_cast<char>('a' + n % 26));
          break;
        default: {
          // A memo of 2,000 characters in lines, with accents.
          std::string memo;
          // Stops after the first line that brings the memo to 2000 bytes or more, so it ends
          // slightly over. The number in each line is the length before it, which keeps the lines
          // different.
          while (memo.size() < 2000)
            memo += "attività svolta nell'anno, riga " + std::to_string(memo.size()) + "\r\n";
          record[name] = memo;
        }
      }
      ++n;
    }
    // Set after the loop so that they replace its filler values. The totals below must agree: 4 x
    // 10 = 40 and 4 x 5 = 20.
    for (int i = 1; i <= 8; ++i) record["Peso" + std::to_string(i)] = i <= 4 ? 10 : 5;
    record["TotalePesiA1"] = 40;
    record["TotalePesiA2"] = 20;
    record["Anno"] = 2025;
    record["Provincia"] = "FC";
    const std::string model = scratch.File("model.nx1");
    // The temporary stream is closed at the end of this statement, so the JSON is complete on disk
    // before the import reads it.
    std::ofstream(scratch.File("model.json")) << nlohmann::json::array({record}).dump();
    if (Spawn({NX1TOOL_PATH, "blank", model, "--force"}) != 0 ||
        Spawn({NX1TOOL_PATH, "import", model, scratch.File("model.json"), "--replace"}) != 0)
      throw std::runtime_error("nx1tool could not make the model report");
    for (int i = 0; i < kReports; ++i) {
      // File 37 becomes sede7/Relazione37.nx1; each folder gets 100 files.
      const std::string dir = root + "/sede" + std::to_string(i % 10);
      fs::create_directories(dir);
      files.push_back(dir + "/Relazione" + std::to_string(i) + ".nx1");
      fs::copy_file(model, files.back());
    }
  }
};

// Built on the first call and kept until exit. The benchmarks call it before their timed loop, so
// making the files is not measured.
Reports& TheReports() {
  static Reports reports;
  return reports;
}

void BM_CollectCsv(benchmark::State& state) {
  Reports& r = TheReports();
  const std::string out = r.scratch.File("out.csv");
  for (auto _ : state) {
    if (Spawn({COLLECT_PATH, r.root, "--csv", out}) != 0) state.SkipWithError("collect failed");
  }
  state.counters["files"] = kReports;
  state.counters["csv_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

void BM_Cat(benchmark::State& state) {
  Reports& r = TheReports();
  // All the paths go to a single cat process, so the peer pays for one process start, as the tool
  // does.
  std::vector<std::string> argv = {"cat"};
  argv.insert(argv.end(), r.files.begin(), r.files.end());
  uintmax_t bytes = 0;
  for (const std::string& f : r.files) bytes += fs::file_size(f);
  for (auto _ : state) {
    if (Spawn(argv) != 0) state.SkipWithError("cat failed");
  }
  state.counters["files"] = kReports;
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Pdf(benchmark::State& state) {
  // Takes the first kPdfReports files; the benchmark's argument is the number of jobs.
  Reports& r = TheReports();
  std::vector<std::string> argv = {COLLECT_PATH};
  argv.insert(argv.end(), r.files.begin(), r.files.begin() + kPdfReports);
  argv.insert(argv.end(),
              {"--pdf", r.scratch.File("pdf"), "--jobs", std::to_string(state.range(0))});
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Spawn(argv) != 0) state.SkipWithError("collect --pdf failed (is soffice installed?)");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Reports converted a minute (a plain figure, not a rate per second).
  state.counters["reports_per_minute"] =
      seconds > 0 ? kPdfReports * 60.0 * static_cast<double>(state.iterations()) / seconds : 0;
}

// Prints the tool's time beside cat's after the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median arrives after the single runs and replaces their times; other
    // aggregates are passed over. Without repetitions the run's own time stays.
    for (const Run& run : runs)
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    const auto ours = times_.find("Collect1000/ostrevia-collect");
    const auto peer = times_.find("Collect1000/cat");
    // A filter may have left out either benchmark, and then there is no ratio to print.
    if (ours == times_.end() || peer == times_.end()) return;
    std::printf("\nCollect1000: ostrevia-collect %.1f ms, cat %.1f ms, ratio %.1f x (goal: 20 x)\n",
                ours->second, peer->second, ours->second / peer->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Real time is used because the work happens in child processes, whose CPU time is not counted
  // as this process's.
  benchmark::RegisterBenchmark("Collect1000/ostrevia-collect", BM_CollectCsv)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("Collect1000/cat", BM_Cat)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("Pdf16/jobs", BM_Pdf)
      ->Arg(1)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
