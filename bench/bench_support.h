// What the benchmark programs share: a scratch folder and the table that prints each work's
// time beside its peer's (SQLite) with their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench_support {

// A fresh scratch folder in the temporary directory, removed with everything in it afterwards.
class Scratch {
 public:
  explicit Scratch(const char* prefix = "ostrevia-bench") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects the median real time of every run; benchmarks are named "<work>/<label>" for our
// engine and "<work>/SQLite" for the peer. PrintRatios prints one line per work: both times and
// SQLite's time divided by ours (above 1: ours is faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string label) : label_(std::move(label)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-40s %12s %12s %8s\n", "work (median, ms)", label_.c_str(), "SQLite", "ratio");
    const std::string suffix = "/" + label_;
    for (const auto& [name, time] : times_) {
      const auto slash = name.rfind(suffix);
      if (slash == std::string::npos) continue;
      const std::string work = name.substr(0, slash);
      const auto peer = times_.find(work + "/SQLite");
      if (peer == times_.end()) continue;
      std::printf("%-40s %12.1f %12.1f %8.2f\n", work.c_str(), time, peer->second,
                  peer->second / time);
    }
  }

 private:
  std::string label_;
  std::map<std::string, double> times_;
};

// The main function of a side-by-side benchmark program: registers (through `registerAll`),
// runs, and prints the ratio table.
inline int RunSideBySide(int argc, char** argv, const std::string& label, void (*registerAll)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  RatioReporter reporter(label);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
