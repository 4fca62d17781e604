/*
 * Tests the allocator on its levels: items of fixed sizes cut from 64 KiB blocks, the block pools
 * that supply blocks by size code, and the trimming that gives unused memory back. Item tests go
 * through nxGetMem, nxReallocMem and nxFreeMem and look at pool numbers and block counts. Block
 * tests use nxGetBlock and nxFreeBlock with the same code for both calls. The pools are shared by
 * the whole program, so tests compare with a count taken beforehand or trim first to reach a known
 * state.
 */
#include "infra/memory_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "infra/exception.h"

namespace tessera {
namespace {

TEST(ItemPools, RequestSizeChoosesThePool) {
  struct Case {
    size_t size;
    int pool;         // -1: system heap
    // For heap rows this is the request itself, which nxMemSize reports back.
    size_t itemSize;  // of that pool
  };
  // Up to 1024 bytes pools are 32 bytes apart, so 33 goes to pool (33 - 1) / 32 = 1. Above that
  // they are 256 apart: 1281 goes to pool 32 + (1281 - 1025) / 256 = 33. Beyond 16384 the system
  // heap takes over.
  const Case cases[] = {
      {1, 0, 32},         {32, 0, 32},        {33, 1, 64},        {1000, 31, 1024},
      {1024, 31, 1024},   {1025, 32, 1280},   {1280, 32, 1280},   {1281, 33, 1536},
      {16383, 91, 16384}, {16384, 91, 16384}, {16385, -1, 16385}, {100000, -1, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(testOnlyItemPoolForSize(c.size), c.pool);
    if (c.pool >= 0) {
      EXPECT_EQ(testOnlyItemPoolItemSize(c.pool), c.itemSize);
      EXPECT_EQ(testOnlyItemsPerBlock(c.pool), (65536u - 17u) / c.itemSize);
    }
    void* memory = nxGetMem(c.size);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 16, 0u);
    EXPECT_EQ(testOnlyItemPoolOf(memory), c.pool);
    EXPECT_EQ(nxMemSize(memory), c.itemSize);
    std::memset(memory, 0xAB, c.size);  // the whole request is usable
    nxFreeMem(memory);
  }
  EXPECT_EQ(nxGetMem(0), nullptr);
  nxFreeMem(nullptr);
}

TEST(ItemPools, FreedItemIsReusedFirstAndItemsDoNotOverlap) {
  std::vector<uint8_t*> items;
  for (int i = 0; i < 5000; ++i) {  // more than two 64 KiB blocks of 48-byte items
    auto* item = static_cast<uint8_t*>(nxGetMem(40));
    std::memset(item, i & 0xFF, 40);
    items.push_back(item);
  }
  for (int i = 0; i < 5000; ++i) {
    // Neighbouring items hold different bytes, so an overlap would have overwritten the first or
    // last byte of one of them.
    ASSERT_EQ(items[i][0], i & 0xFF);
    ASSERT_EQ(items[i][39], i & 0xFF);
  }
  uint8_t* middle = items[2500];
  nxFreeMem(middle);
  // 40 and 64 bytes both belong to pool 1, so this request can take the item just freed. That
  // makes items[2500] live again, and the loop below frees every item exactly once.
  EXPECT_EQ(nxGetMem(64), middle) << "a freed item goes to the front of the free list";
  for (uint8_t* item : items) nxFreeMem(item);
}

TEST(ItemPools, EmptiedBlocksGoBackToTheBlockPool) {
  const size_t before = testOnlyBlockPoolStats(4).blocksInUse;
  std::vector<void*> items;
  for (int i = 0; i < 100; ++i) items.push_back(nxGetMem(9000));  // 7 items a block
  // 9000 bytes take a 9216-byte item, and 65519 / 9216 gives 7 a block. A hundred items need 15
  // blocks from scratch; the bound is lower because a block already there may hold some of them.
  EXPECT_GE(testOnlyBlockPoolStats(4).blocksInUse, before + 13);
  for (void* item : items) nxFreeMem(item);
  // At most the pool's last block stays.
  EXPECT_LE(testOnlyBlockPoolStats(4).blocksInUse, before + 1);
}

TEST(ItemPools, ResizeKeepsMemoryWithinAPoolAndCopiesAcrossPools) {
  auto* memory = static_cast<uint8_t*>(nxGetMem(100));
  for (int i = 0; i < 100; ++i) memory[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(nxReallocMem(memory, 120), memory) << "100 and 120 bytes share pool 3";
  struct Step {
    size_t size;
  };
  // The sizes cross from small to large pools, on to the heap, grow and shrink there, and come
  // back. The smallest is 64, so only the first 64 bytes must survive all the way.
  const Step steps[] = {{1025}, {16384}, {20000}, {50000}, {30000}, {64}, {100}};
  void* current = memory;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    current = nxReallocMem(current, step.size);
    const auto* bytes = static_cast<const uint8_t*>(current);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], i);
  }
  // Size 0 yields nullptr, and the old pointer is not used again. A null pointer with a size acts
  // as a new request.
  EXPECT_EQ(nxReallocMem(current, 0), nullptr);
  void* fresh = nxReallocMem(nullptr, 10);
  EXPECT_EQ(nxMemSize(fresh), 32u);
  nxFreeMem(fresh);
}

TEST(BlockPools, BlocksAreAlignedToTheirSizeAndUsable) {
  for (int code = 0; code < kBlockSizeCodeCount; ++code) {
    SCOPED_TRACE(code);
    const size_t size = nxBlockSize(code);
    std::set<uintptr_t> seen;
    std::vector<void*> blocks;
    // All 20 blocks are held until the end; one freed earlier could be handed out again and break
    // the uniqueness check.
    for (int i = 0; i < 20; ++i) {
      void* block = nxGetBlock(code);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % size, 0u);
      std::memset(block, 0x5A, size);
      EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(block)).second);
      blocks.push_back(block);
    }
    for (void* block : blocks) nxFreeBlock(block, code);
  }
}

TEST(BlockPools, InvalidCodeIsRefused) {
  // One below and one above the valid codes 0 to 4.
  for (int code : {-1, 5}) {
    try {
      nxGetBlock(code);
      ADD_FAILURE() << code;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_InvalidParameter);
    }
  }
}

TEST(BlockPools, TrimDecommitsGivenBackBlocksAndReleasesFreeChunks) {
  constexpr int kCode = 3;  // 32 blocks a chunk; nothing else in this program uses 32 KiB blocks
  if (nxBlockPoolsBypassed()) GTEST_SKIP() << "blocks come from the heap in this build";
  // Releases chunks that earlier tests left empty, so that the counts below start from zero. This
  // works only while no block of this code is in use.
  testOnlyTrimNow();
  ASSERT_EQ(testOnlyBlockPoolStats(kCode).chunks, 0u);
  std::vector<void*> blocks;
  // 40 blocks fill one chunk of 32 and take 8 from a second.
  for (int i = 0; i < 40; ++i) blocks.push_back(nxGetBlock(kCode));
  EXPECT_EQ(testOnlyBlockPoolStats(kCode).chunks, 2u);
  EXPECT_EQ(testOnlyBlockPoolStats(kCode).blocksInUse, 40u);
  // Keep one block of the second chunk; give back everything else.
  void* kept = blocks.back();
  blocks.pop_back();
  for (void* block : blocks) nxFreeBlock(block, kCode);
  TnxBlockPoolStats stats = testOnlyBlockPoolStats(kCode);
  EXPECT_EQ(stats.blocksFreeCommitted, 39u);
  testOnlyTrimNow();
  stats = testOnlyBlockPoolStats(kCode);
  EXPECT_EQ(stats.chunks, 1u) << "the chunk with no block in use is released";
  EXPECT_EQ(stats.blocksFreeCommitted, 0u);
  // The kept block holds its chunk, so the other 31 blocks there lose their memory but stay
  // available.
  EXPECT_EQ(stats.blocksFreeDecommitted, 31u);
  // The kept block is untouched and a decommitted block is usable again.
  std::memset(kept, 1, nxBlockSize(kCode));
  // Only the kept block's chunk remains, so this comes from its decommitted blocks; writing all of
  // it shows the memory is back.
  void* again = nxGetBlock(kCode);
  std::memset(again, 2, nxBlockSize(kCode));
  nxFreeBlock(again, kCode);
  nxFreeBlock(kept, kCode);
  testOnlyTrimNow();
  EXPECT_EQ(testOnlyBlockPoolStats(kCode).chunks, 0u);
}

TEST(MemoryManager, ConcurrentUseKeepsEveryAllocationPrivate) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the sums are read after the
  // join.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::vector<std::pair<uint8_t*, size_t>> live;
      for (int round = 0; round < 3000; ++round) {
        // Gives 16 to 3015 bytes in a different order for each thread, for example 53 for thread 0
        // in round 1, so threads share many pools at once.
        const size_t size = 16 + static_cast<size_t>((round * 37 + t * 101) % 3000);
        auto* memory = static_cast<uint8_t*>(nxGetMem(size));
        std::memset(memory, t + 1, size);
        live.emplace_back(memory, size);
        if (round % 3 == 0) {
          void* block = nxGetBlock(round % kBlockSizeCodeCount);
          nxFreeBlock(block, round % kBlockSizeCodeCount);
        }
        if (live.size() > 50) {
          for (size_t i = 0; i < 25; ++i) {
            auto [item, itemSize] = live[i];
            // The fill is the thread's number plus one, so another thread's write into either end
            // of the item is recognised.
            if (item[0] != t + 1 || item[itemSize - 1] != t + 1) ++failures[t];
            nxFreeMem(item);
          }
          live.erase(live.begin(), live.begin() + 25);
        }
      }
      for (auto& [item, itemSize] : live) nxFreeMem(item);
    });
  }
  // Trims running at the same time must not disturb the allocations.
  for (int i = 0; i < 20; ++i) testOnlyTrimNow();
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST(MemoryManager, TrimmingThreadRunsAtItsPeriod) {
  const uint64_t before = testOnlyTrimRuns();
  testOnlySetTrimPeriod(5);
  bool ran = false;
  for (int i = 0; i < 400 && !ran; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two further runs are required because a single one would not show that the thread repeats.
    // The loop gives up after about two seconds.
    ran = testOnlyTrimRuns() >= before + 2;
  }
  // Sets a long period again, so that later tests don't run under constant trimming.
  testOnlySetTrimPeriod(10000);
  EXPECT_TRUE(ran);
}

TEST(MemoryManager, UnpagedMemoryIsHandedOutIn16ByteSteps) {
  auto* first = static_cast<uint8_t*>(nxGetUnpagedMem(1));
  auto* second = static_cast<uint8_t*>(nxGetUnpagedMem(20));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  // The 1-byte request uses up a full 16 bytes. The check relies on both requests being served one
  // after the other from the same stretch, with no other request in between.
  EXPECT_EQ(second - first, 16);
  std::memset(second, 0, 20);
}

}  // namespace
}  // namespace tessera
