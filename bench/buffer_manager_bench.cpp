// The buffer manager on its own: changing many blocks in one transaction (every change makes
// a private copy that stays in memory without temporary storage, while the memory limit keeps
// the trim running on every call), and reading a file much larger than the cache. The time
// per block should stay the same as the number of blocks grows.
//
// Run: buffer_manager_bench [--benchmark_filter=...] [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/file/posix_file.h"

namespace {

using bench_support::Scratch;

using namespace tessera;

// A sparse file of `blocks` blocks of 4096 bytes (its blocks read as zeros).
std::unique_ptr<TnxDualPosixFile> SparseFile(const Scratch& dir, uint32_t blocks) {
  auto file = std::make_unique<TnxDualPosixFile>(dir.File("b.nx1"));
  file->Open(
      {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
  file->SetBlockSizeCode(0);
  file->SetBlockCount(blocks);
  file->SetSize(int64_t{blocks} * 4096);
  return file;
}

// Changes blocks 1..N in one transaction at the default 10 MB limit, then rolls back.
void ChangeManyBlocks(benchmark::State& state) {
  const auto blocks = static_cast<uint32_t>(state.range(0));
  Scratch dir;
  auto file = SparseFile(dir, blocks + 1);
  for (auto _ : state) {
    TnxBufferManager manager;
    auto transaction = manager.BeginTransaction(false, false);
    for (uint32_t n = 1; n <= blocks; ++n) {
      manager.GetBlock(*file, transaction.get(), true, n).Data()[100] = 1;
    }
    manager.RollbackLevel(*transaction);
    manager.ReleaseFile(*file);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}

// Reads blocks 1..N once each through a 1 MB cache: every read loads and evicts a block.
void ReadThroughSmallCache(benchmark::State& state) {
  const auto blocks = static_cast<uint32_t>(state.range(0));
  Scratch dir;
  auto file = SparseFile(dir, blocks + 1);
  for (auto _ : state) {
    TnxBufferManager manager;
    manager.SetMemoryLimit(1);
    for (uint32_t n = 1; n <= blocks; ++n) {
      benchmark::DoNotOptimize(manager.GetBlock(*file, nullptr, false, n).Data());
    }
    manager.ReleaseFile(*file);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}

}  // namespace

BENCHMARK(ChangeManyBlocks)->Unit(benchmark::kMillisecond)->RangeMultiplier(2)->Range(5000, 40000);
BENCHMARK(ReadThroughSmallCache)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(2)
    ->Range(5000, 40000);

BENCHMARK_MAIN();
