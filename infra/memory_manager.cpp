#include "infra/memory_manager.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "infra/exception.h"
#include "infra/sync/thread_safe_stack.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREVIA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREVIA_LEAK_CHECKED 1
#endif
#endif
#ifdef OSTREVIA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace tessera {
namespace {

// Under AddressSanitizer the block buffers (nxGetBlock) come from the ordinary heap, one
// allocation each, so that a read or write past the end of a block is reported where it
// happens: inside a pool chunk it would land in the next block unseen.
#ifdef OSTREVIA_LEAK_CHECKED
constexpr bool kBlocksFromHeap = true;
#else
constexpr bool kBlocksFromHeap = false;
#endif

constexpr size_t kPageSize = 4096;
constexpr size_t kItemBlockSize = 65536;  // block pool 4
constexpr int kItemBlockCode = 4;
constexpr int kItemPoolCount = 92;
constexpr size_t kLargestItem = 16384;
constexpr size_t kUnpagedRegionSize = 1 << 20;
constexpr uint32_t kDefaultTrimPeriodMs = 10000;
constexpr auto kShutdownWait = std::chrono::milliseconds(10500);
constexpr int kMaxFailedTrimRuns = 10;

// Marks a 64 KiB-aligned system-heap allocation in the owning-pool field of its header.
constexpr uint16_t kHeapPool = 0xFFFF;

// ---------------------------------------------------------------------------------------------
// Unpaged region: one 1 MiB mapping, committed at once; bump allocation in 16-byte steps.

class UnpagedRegion {
 public:
  UnpagedRegion() {
    base_ = static_cast<uint8_t*>(mmap(nullptr, kUnpagedRegionSize, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    // Locking needs CAP_IPC_LOCK or a large enough RLIMIT_MEMLOCK; an unprivileged process
    // usually has 64 KiB or 8 MiB depending on the distribution. Without it the region stays
    // committed (populated) but may be paged out, which costs speed, not correctness.
    locked_ = mlock(base_, kUnpagedRegionSize) == 0;
#ifdef OSTREVIA_LEAK_CHECKED
    // The region holds the memory manager and the event pool, which refer to heap memory; the
    // leak checker does not look into mappings unless told to.
    __lsan_register_root_region(base_, kUnpagedRegionSize);
#endif
  }

  void* Allocate(size_t size) {
    const size_t rounded = (size + 15) & ~size_t{15};
    if (base_ == nullptr) throw EnxOutOfMemory();
    size_t offset = used_.fetch_add(rounded);
    if (offset + rounded > kUnpagedRegionSize) throw EnxOutOfMemory();
    return base_ + offset;
  }

  bool Locked() const { return locked_; }

 private:
  uint8_t* base_ = nullptr;
  bool locked_ = false;
  std::atomic<size_t> used_{0};
};

UnpagedRegion& Unpaged() {
  // Never destroyed: objects in it may be used until the very end of the process.
  static UnpagedRegion* region = new UnpagedRegion();
  return *region;
}

// ---------------------------------------------------------------------------------------------
// Block pools.

void Discard(void* block, size_t size) {
#ifdef MADV_FREE
  if (madvise(block, size, MADV_FREE) == 0) return;
#endif
  madvise(block, size, MADV_DONTNEED);
}

struct Chunk {
  uintptr_t reserveBase;  // start of the reservation
  size_t reserveSize;     // (blocks + 1) * block size + guard page
  uintptr_t first;        // first block, aligned to the block size
};

class BlockPool {
 public:
  explicit BlockPool(int code)
      : blockSize_(nxBlockSize(code)),
        blocksPerChunk_(size_t{256} >> code),
        freshlyFreed_(new (Unpaged().Allocate(sizeof(TnxUnpagedThreadSafeStack)))
                          TnxUnpagedThreadSafeStack()),
        decommitted_(new (Unpaged().Allocate(sizeof(TnxUnpagedThreadSafeStack)))
                         TnxUnpagedThreadSafeStack()) {}

  // Requires: the caller holds an allocation slot (no trim runs meanwhile).
  void* Take() {
    void* block = nullptr;
    if (freshlyFreed_->Pop(block)) {
      freshlyFreedCount_.fetch_sub(1);
    } else if (decommitted_->Pop(block)) {
      decommittedCount_.fetch_sub(1);
      if (mprotect(block, blockSize_, PROT_READ | PROT_WRITE) != 0) {
        decommitted_->Push(block);
        decommittedCount_.fetch_add(1);
        throw EnxOutOfMemory();
      }
    } else {
      block = NewChunk();
    }
    inUse_.fetch_add(1);
    return block;
  }

  void Give(void* block) {
    assert(reinterpret_cast<uintptr_t>(block) % blockSize_ == 0 && "block of another pool");
    Discard(block, blockSize_);
    freshlyFreed_->Push(block);
    freshlyFreedCount_.fetch_add(1);
    inUse_.fetch_sub(1);
  }

  // Requires: no allocation in progress (the trimmer's exclusion).
  void Trim() {
    std::vector<uintptr_t> free;
    void* block = nullptr;
    while (freshlyFreed_->Pop(block)) {
      freshlyFreedCount_.fetch_sub(1);
      // Decommit: no access, and the kernel drops the pages at once.
      mprotect(block, blockSize_, PROT_NONE);
      madvise(block, blockSize_, MADV_DONTNEED);
      free.push_back(reinterpret_cast<uintptr_t>(block));
    }
    while (decommitted_->Pop(block)) {
      decommittedCount_.fetch_sub(1);
      free.push_back(reinterpret_cast<uintptr_t>(block));
    }
    std::sort(free.begin(), free.end());
    std::lock_guard<std::mutex> lock(chunkMutex_);
    std::vector<Chunk> kept;
    [[maybe_unused]] size_t next = 0;
    for (const Chunk& chunk : chunks_) {
      const uintptr_t end = chunk.first + blocksPerChunk_ * blockSize_;
      const size_t begin = static_cast<size_t>(
          std::lower_bound(free.begin(), free.end(), chunk.first) - free.begin());
      const size_t stop =
          static_cast<size_t>(std::lower_bound(free.begin(), free.end(), end) - free.begin());
      assert(begin >= next && "free block outside every chunk");
      next = stop;
      if (stop - begin == blocksPerChunk_) {
        munmap(reinterpret_cast<void*>(chunk.reserveBase), chunk.reserveSize);
        continue;
      }
      for (size_t i = begin; i < stop; ++i) {
        decommitted_->Push(reinterpret_cast<void*>(free[i]));
        decommittedCount_.fetch_add(1);
      }
      kept.push_back(chunk);
    }
    chunks_.swap(kept);
  }

  TnxBlockPoolStats Stats() {
    TnxBlockPoolStats stats;
    {
      std::lock_guard<std::mutex> lock(chunkMutex_);
      stats.chunks = chunks_.size();
    }
    stats.blocksInUse = inUse_.load();
    stats.blocksFreeCommitted = freshlyFreedCount_.load();
    stats.blocksFreeDecommitted = decommittedCount_.load();
    return stats;
  }

 private:
  // Reserves a chunk, keeps its first block committed for the caller and puts the others on
  // the decommitted stack.
  void* NewChunk() {
    const size_t reserveSize = (blocksPerChunk_ + 1) * blockSize_ + kPageSize;
    void* reserved =
        mmap(nullptr, reserveSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) throw EnxOutOfMemory();
    const uintptr_t base = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t first = (base + blockSize_ - 1) & ~(uintptr_t{blockSize_} - 1);
    // What lies between the last block and the end of the reservation (at least one page) stays
    // inaccessible: the guard page.
    void* block = reinterpret_cast<void*>(first);
    if (mprotect(block, blockSize_, PROT_READ | PROT_WRITE) != 0) {
      munmap(reserved, reserveSize);
      throw EnxOutOfMemory();
    }
    {
      std::lock_guard<std::mutex> lock(chunkMutex_);
      const Chunk chunk{base, reserveSize, first};
      chunks_.insert(
          std::upper_bound(chunks_.begin(), chunks_.end(), chunk,
                           [](const Chunk& a, const Chunk& b) { return a.first < b.first; }),
          chunk);
    }
    for (size_t i = blocksPerChunk_; i-- > 1;) {
      decommitted_->Push(reinterpret_cast<void*>(first + i * blockSize_));
      decommittedCount_.fetch_add(1);
    }
    return block;
  }

  const size_t blockSize_;
  const size_t blocksPerChunk_;
  TnxUnpagedThreadSafeStack* freshlyFreed_;  // given back since the last trim; committed
  TnxUnpagedThreadSafeStack* decommitted_;   // free and inaccessible
  std::atomic<size_t> freshlyFreedCount_{0};
  std::atomic<size_t> decommittedCount_{0};
  std::atomic<size_t> inUse_{0};
  std::mutex chunkMutex_;
  std::vector<Chunk> chunks_;  // sorted by first block
};

// ---------------------------------------------------------------------------------------------
// Item pools.
//
// A 64 KiB item block (from block pool 4, so aligned to 64 KiB) starts with a 16-byte header;
// items follow from offset 16, (65536 - 17) / item size of them. The block of an item is its
// address with the low 16 bits cleared.
//
//   offset size meaning
//   0      4    previous block in the pool's list of blocks with free items (address >> 16; 0 none)
//   4      4    next block in that list (address >> 16; 0 none)
//   8      2    owning pool (0..91); 0xFFFF: a system-heap allocation (see below)
//   10     2    head of the block's free-item list: item index + 1 (0 = empty)
//   12     2    items in use
//   14     2    items ever handed out (items above are untouched)
//
// A free item holds the index + 1 of the next free item of its block in its first two bytes.
// Addresses of blocks fit in 32 bits after the shift because user-space addresses below 2^48.
//
// A request above 16384 bytes comes from the system heap as a 64 KiB-aligned allocation of
// 16 + n bytes with the same header shape: offset 0, 8 bytes: the requested size; offset 8:
// 0xFFFF. The memory handed out starts at offset 16, so every address handed out finds a
// readable header by masking.

struct ItemBlockHeader {
  uint32_t prev;
  uint32_t next;
  uint16_t pool;
  uint16_t freeHead;
  uint16_t used;
  uint16_t carved;
};
static_assert(sizeof(ItemBlockHeader) == 16, "the item block header is 16 bytes");

struct HeapHeader {
  uint64_t size;
  uint16_t pool;  // kHeapPool; at the same offset as ItemBlockHeader::pool
  uint16_t reserved;
  uint32_t unused;
};
static_assert(sizeof(HeapHeader) == 16 &&
                  offsetof(HeapHeader, pool) == offsetof(ItemBlockHeader, pool),
              "both headers keep the owning pool at offset 8");

constexpr size_t kHeaderSize = 16;

ItemBlockHeader* BlockOf(const void* item) {
  return reinterpret_cast<ItemBlockHeader*>(reinterpret_cast<uintptr_t>(item) &
                                            ~(uintptr_t{kItemBlockSize} - 1));
}

uint32_t Link(const ItemBlockHeader* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  assert((address >> 48) == 0 && "block address beyond 48 bits");
  return static_cast<uint32_t>(address >> 16);
}

ItemBlockHeader* Unlink(uint32_t link) {
  return reinterpret_cast<ItemBlockHeader*>(static_cast<uintptr_t>(link) << 16);
}

uint16_t PoolFieldOf(const void* memory) {
  // Both header kinds keep the owning pool in bytes 8..9.
  uint16_t pool;
  std::memcpy(&pool, reinterpret_cast<const uint8_t*>(BlockOf(memory)) + 8, sizeof pool);
  return pool;
}

int PoolForSize(size_t size) {
  if (size == 0 || size > kLargestItem) return -1;
  if (size <= 1024) return static_cast<int>((size - 1) / 32);
  return static_cast<int>((size - 1) / 256 + 28);
}

size_t ItemSizeOfPool(int pool) {
  const size_t size = pool < 32 ? size_t(pool + 1) * 32 : size_t(pool - 28 + 1) * 256;
  return (size + 15) & ~size_t{15};
}

class SpinLock {
 public:
  void Lock() {
    int32_t expected = 0;
    while (!flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      sched_yield();  // the zero-length sleep: give the holder the processor
    }
  }
  void Unlock() { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> flag_{0};
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.Lock(); }
  ~SpinGuard() { lock_.Unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

void* GetBlockChecked(int code);
void FreeBlockChecked(void* block, int code);

class ItemPool {
 public:
  void Init(int index) {
    index_ = static_cast<uint16_t>(index);
    itemSize_ = ItemSizeOfPool(index);
    itemsPerBlock_ = (kItemBlockSize - 17) / itemSize_;
  }

  void* Allocate() {
    {
      SpinGuard guard(lock_);
      if (freeBlocks_ != nullptr) return TakeFrom(freeBlocks_);
    }
    // No block with room: fetch one outside the spin lock (it may wait for the trimmer).
    void* raw = GetBlockChecked(kItemBlockCode);
    auto* block = static_cast<ItemBlockHeader*>(raw);
    *block = ItemBlockHeader{0, 0, index_, 0, 0, 0};
    SpinGuard guard(lock_);
    ++blockCount_;
    PushFront(block);
    return TakeFrom(freeBlocks_);
  }

  void Free(void* item) {
    ItemBlockHeader* block = BlockOf(item);
    ItemBlockHeader* release = nullptr;
    {
      SpinGuard guard(lock_);
      assert(block->pool == index_ && block->used > 0 && "item freed twice or to another pool");
      const size_t itemIndex =
          (reinterpret_cast<uintptr_t>(item) - reinterpret_cast<uintptr_t>(block) - kHeaderSize) /
          itemSize_;
      const uint16_t next = block->freeHead;
      std::memcpy(item, &next, sizeof next);
      block->freeHead = static_cast<uint16_t>(itemIndex + 1);
      --block->used;
      const bool wasFull = !InList(block);
      if (!wasFull) Remove(block);
      if (block->used == 0 && blockCount_ > 1) {
        --blockCount_;
        release = block;
      } else {
        PushFront(block);
      }
    }
    if (release != nullptr) FreeBlockChecked(release, kItemBlockCode);
  }

  size_t ItemSize() const { return itemSize_; }
  size_t ItemsPerBlock() const { return itemsPerBlock_; }

 private:
  bool InList(const ItemBlockHeader* block) const {
    return block == freeBlocks_ || block->prev != 0;
  }

  void PushFront(ItemBlockHeader* block) {
    block->prev = 0;
    block->next = freeBlocks_ != nullptr ? Link(freeBlocks_) : 0;
    if (freeBlocks_ != nullptr) freeBlocks_->prev = Link(block);
    freeBlocks_ = block;
  }

  void Remove(ItemBlockHeader* block) {
    if (block->prev != 0) {
      Unlink(block->prev)->next = block->next;
    } else {
      freeBlocks_ = block->next != 0 ? Unlink(block->next) : nullptr;
    }
    if (block->next != 0) Unlink(block->next)->prev = block->prev;
    block->prev = block->next = 0;
  }

  // Requires: the spin lock; `block` has a free item.
  void* TakeFrom(ItemBlockHeader* block) {
    uint8_t* items = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
    void* item;
    if (block->freeHead != 0) {
      item = items + size_t(block->freeHead - 1) * itemSize_;
      uint16_t next;
      std::memcpy(&next, item, sizeof next);
      block->freeHead = next;
    } else {
      assert(block->carved < itemsPerBlock_ && "item block bookkeeping");
      item = items + size_t(block->carved) * itemSize_;
      ++block->carved;
    }
    ++block->used;
    if (block->freeHead == 0 && block->carved == itemsPerBlock_) Remove(block);
    return item;
  }

  SpinLock lock_;
  uint16_t index_ = 0;
  size_t itemSize_ = 0;
  size_t itemsPerBlock_ = 0;
  size_t blockCount_ = 0;
  ItemBlockHeader* freeBlocks_ = nullptr;  // blocks with at least one free item
};

// ---------------------------------------------------------------------------------------------
// The manager: pools, the allocation/trim exclusion and the trimming thread.

class MemoryManager {
 public:
  MemoryManager() {
    for (int i = 0; i < kBlockSizeCodeCount; ++i) {
      blockPools_[i] = new (Unpaged().Allocate(sizeof(BlockPool))) BlockPool(i);
    }
    for (int i = 0; i < kItemPoolCount; ++i) itemPools_[i].Init(i);
  }

  BlockPool& Blocks(int code) { return *blockPools_[code]; }
  ItemPool& Items(int pool) { return itemPools_[pool]; }

  // Allocation slot: waits while a trim runs, and keeps the trimmer out while held.
  void EnterAllocation() {
    for (;;) {
      allocating_.fetch_add(1);
      if (!trimming_.load()) return;
      allocating_.fetch_sub(1);
      std::unique_lock<std::mutex> lock(trimMutex_);
      trimDone_.wait(lock, [this] { return !trimming_.load(); });
    }
  }
  void LeaveAllocation() { allocating_.fetch_sub(1); }

  void TrimPass() {
    std::lock_guard<std::mutex> passes(passMutex_);
    {
      std::lock_guard<std::mutex> lock(trimMutex_);
      trimming_.store(true);
    }
    while (allocating_.load() != 0) sched_yield();
    struct Done {
      MemoryManager* manager;
      ~Done() {
        {
          std::lock_guard<std::mutex> lock(manager->trimMutex_);
          manager->trimming_.store(false);
        }
        manager->trimDone_.notify_all();
        manager->trimRuns_.fetch_add(1);
      }
    } done{this};
    for (BlockPool* pool : blockPools_) pool->Trim();
  }

  void StartTrimmer() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (trimmerStarted_) return;
    trimmerStarted_ = true;
    std::thread([this] { TrimmerLoop(); }).detach();
  }

  void SetTrimPeriod(uint32_t milliseconds) {
    {
      std::lock_guard<std::mutex> lock(threadMutex_);
      trimPeriodMs_ = milliseconds;
      periodChanged_ = true;
    }
    wake_.notify_all();
  }

  // Stops the trimming thread, waiting for it up to 10,500 ms.
  void StopTrimmer() {
    std::unique_lock<std::mutex> lock(threadMutex_);
    if (!trimmerStarted_) return;
    stop_ = true;
    wake_.notify_all();
    finished_.wait_for(lock, kShutdownWait, [this] { return trimmerFinished_; });
  }

  uint64_t TrimRuns() const { return trimRuns_.load(); }

 private:
  void TrimmerLoop() {
    int failures = 0;
    std::unique_lock<std::mutex> lock(threadMutex_);
    while (!stop_) {
      periodChanged_ = false;
      const auto period = std::chrono::milliseconds(trimPeriodMs_);
      if (wake_.wait_for(lock, period, [this] { return stop_ || periodChanged_; })) continue;
      lock.unlock();
      try {
        TrimPass();
      } catch (...) {
        ++failures;
      }
      lock.lock();
      if (failures > kMaxFailedTrimRuns) break;
    }
    trimmerFinished_ = true;
    finished_.notify_all();
  }

  BlockPool* blockPools_[kBlockSizeCodeCount];
  ItemPool itemPools_[kItemPoolCount];

  std::atomic<bool> trimming_{false};
  std::atomic<int32_t> allocating_{0};
  std::mutex trimMutex_;
  std::condition_variable trimDone_;  // the event allocations wait on while a trim runs
  std::mutex passMutex_;              // one trim pass at a time
  std::atomic<uint64_t> trimRuns_{0};

  std::mutex threadMutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  uint32_t trimPeriodMs_ = kDefaultTrimPeriodMs;
  bool periodChanged_ = false;
  bool stop_ = false;
  bool trimmerStarted_ = false;
  bool trimmerFinished_ = false;
};

// Stops the trimming thread when the process ends. The manager itself is never destroyed:
// objects destroyed later in the shutdown may still give memory back.
struct TrimmerShutdown {
  MemoryManager* manager;
  ~TrimmerShutdown() { manager->StopTrimmer(); }
};

MemoryManager& Manager() {
  static MemoryManager* manager = [] {
    auto* created = new (Unpaged().Allocate(sizeof(MemoryManager))) MemoryManager();
    created->StartTrimmer();
    return created;
  }();
  static TrimmerShutdown shutdown{manager};
  return *manager;
}

// Runs the memory manager's start-up with the process, before any component.
[[maybe_unused]] const bool kStartedAtLoad = (Manager(), true);

class AllocationSlot {
 public:
  AllocationSlot() { Manager().EnterAllocation(); }
  ~AllocationSlot() { Manager().LeaveAllocation(); }
  AllocationSlot(const AllocationSlot&) = delete;
  AllocationSlot& operator=(const AllocationSlot&) = delete;
};

void CheckCode(int code) {
  if (code < 0 || code >= kBlockSizeCodeCount) {
    throw EnxBaseException(nxe_InvalidParameter, "Invalid block-size code %d", code);
  }
}

void* GetBlockChecked(int code) {
  AllocationSlot slot;
  return Manager().Blocks(code).Take();
}

void FreeBlockChecked(void* block, int code) { Manager().Blocks(code).Give(block); }

void* HeapAllocate(size_t size) {
  void* raw = nullptr;
  if (size > SIZE_MAX - kHeaderSize ||
      posix_memalign(&raw, kItemBlockSize, kHeaderSize + size) != 0) {
    throw EnxOutOfMemory();
  }
  auto* header = static_cast<HeapHeader*>(raw);
  *header = HeapHeader{size, kHeapPool, 0, 0};
  return static_cast<uint8_t*>(raw) + kHeaderSize;
}

}  // namespace

bool nxBlockPoolsBypassed() { return kBlocksFromHeap; }

void* nxGetBlock(int blockSizeCode) {
  CheckCode(blockSizeCode);
  if (kBlocksFromHeap) {
    void* block = std::aligned_alloc(nxBlockSize(blockSizeCode), nxBlockSize(blockSizeCode));
    if (block == nullptr) throw EnxOutOfMemory();
    std::memset(block, 0, nxBlockSize(blockSizeCode));  // as a fresh block of a pool
    return block;
  }
  return GetBlockChecked(blockSizeCode);
}

void nxFreeBlock(void* block, int blockSizeCode) {
  if (block == nullptr) return;
  CheckCode(blockSizeCode);
  if (kBlocksFromHeap) {
    std::free(block);
    return;
  }
  FreeBlockChecked(block, blockSizeCode);
}

void* nxGetMem(size_t size) {
  if (size == 0) return nullptr;
  const int pool = PoolForSize(size);
  if (pool < 0) return HeapAllocate(size);
  return Manager().Items(pool).Allocate();
}

void* nxGetZeroMem(size_t size) {
  void* memory = nxGetMem(size);
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

void nxFreeMem(void* memory) {
  if (memory == nullptr) return;
  const uint16_t pool = PoolFieldOf(memory);
  if (pool == kHeapPool) {
    std::free(BlockOf(memory));
    return;
  }
  assert(pool < kItemPoolCount && "memory not from the item pools");
  Manager().Items(pool).Free(memory);
}

size_t nxMemSize(const void* memory) {
  if (memory == nullptr) return 0;
  const uint16_t pool = PoolFieldOf(memory);
  if (pool == kHeapPool) return reinterpret_cast<const HeapHeader*>(BlockOf(memory))->size;
  return Manager().Items(pool).ItemSize();
}

void* nxReallocMem(void* memory, size_t newSize) {
  if (memory == nullptr) return nxGetMem(newSize);
  if (newSize == 0) {
    nxFreeMem(memory);
    return nullptr;
  }
  const uint16_t oldPool = PoolFieldOf(memory);
  const int newPool = PoolForSize(newSize);
  if (oldPool != kHeapPool && static_cast<int>(oldPool) == newPool) return memory;
  if (oldPool == kHeapPool && newPool < 0) {
    auto* header = reinterpret_cast<HeapHeader*>(BlockOf(memory));
    if (newSize <= header->size) {
      header->size = newSize;
      return memory;
    }
  }
  void* moved = nxGetMem(newSize);
  std::memcpy(moved, memory, std::min(nxMemSize(memory), newSize));
  nxFreeMem(memory);
  return moved;
}

void* nxGetUnpagedMem(size_t size) { return Unpaged().Allocate(size); }

bool nxUnpagedMemoryLocked() { return Unpaged().Locked(); }

int testOnlyItemPoolForSize(size_t size) { return PoolForSize(size); }

int testOnlyItemPoolOf(const void* memory) {
  const uint16_t pool = PoolFieldOf(memory);
  return pool == kHeapPool ? -1 : static_cast<int>(pool);
}

size_t testOnlyItemPoolItemSize(int pool) { return ItemSizeOfPool(pool); }

size_t testOnlyItemsPerBlock(int pool) { return (kItemBlockSize - 17) / ItemSizeOfPool(pool); }

TnxBlockPoolStats testOnlyBlockPoolStats(int blockSizeCode) {
  CheckCode(blockSizeCode);
  return Manager().Blocks(blockSizeCode).Stats();
}

void testOnlyTrimNow() { Manager().TrimPass(); }

void testOnlySetTrimPeriod(uint32_t milliseconds) { Manager().SetTrimPeriod(milliseconds); }

uint64_t testOnlyTrimRuns() { return Manager().TrimRuns(); }

}  // namespace tessera
