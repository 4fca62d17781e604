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
// engine and "<work>/SQLite" (or "<work>/SQLite<variant>", e.g. "/SQLiteWAL") for the peer.
// PrintRatios prints one line per work and peer: both times and the peer's time divided by
// ours (above 1: ours is faster). A run with a "peak_MB" counter (the peak memory of the
// process that did the work) adds both peaks to its line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string label) : label_(std::move(label)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      times_[name] = run.GetAdjustedRealTime();
      if (const auto peak = run.counters.find("peak_MB"); peak != run.counters.end()) {
        peaks_[name] = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-44s %12s %12s %8s %10s %10s\n", "work (median, ms) / peer", label_.c_str(),
                "peer", "ratio", "peak MB", "peer MB");
    const std::string suffix = "/" + label_;
    for (const auto& [name, time] : times_) {
      const auto slash = name.rfind(suffix);
      if (slash == std::string::npos || slash + suffix.size() != name.size()) continue;
      const std::string work = name.substr(0, slash);
      const std::string peerPrefix = work + "/SQLite";
      for (auto peer = times_.lower_bound(peerPrefix);
           peer != times_.end() && peer->first.compare(0, peerPrefix.size(), peerPrefix) == 0;
           ++peer) {
        const std::string peerName = peer->first.substr(work.size() + 1);
        if (peerName.find('/') != std::string::npos) continue;
        std::printf("%-44s %12.1f %12.1f %8.2f", (work + " / " + peerName).c_str(), time,
                    peer->second, peer->second / time);
        const auto ours = peaks_.find(name);
        const auto theirs = peaks_.find(peer->first);
        if (ours != peaks_.end() && theirs != peaks_.end()) {
          std::printf(" %10.0f %10.0f", ours->second, theirs->second);
        }
        std::printf("\n");
      }
    }
  }

 private:
  std::string label_;
  std::map<std::string, double> times_;
  std::map<std::string, double> peaks_;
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
