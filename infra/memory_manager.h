// The storage side's memory manager: block pools for file buffers and item pools for objects,
// records and keys, so that the hot paths do not go to the system heap.
//
// Block pools. Five pools hand out blocks of 4, 8, 16, 32 and 64 KiB (block-size codes 0-4, as
// file descriptors use them); every block is aligned to its own size. A pool reserves address
// space in chunks of 256, 128, 64, 32 and 16 blocks (each chunk reserved one block larger so its
// blocks can be aligned, followed by a guard page), commits a block when it is handed out and
// discards its contents (keeping it committed) when it is given back.
//
// Item pools. 92 pools of fixed item sizes: 32..1024 bytes in steps of 32 (pools 0-31) and
// 1280..16384 in steps of 256 (pools 32-91). A request of n bytes goes to pool (n - 1) / 32 when
// n <= 1024, to pool (n - 1) / 256 + 28 when n <= 16384, and to the system heap above that.
// Each item pool takes 64 KiB blocks from block pool 4; see memory_manager.cpp for the block
// layout.
//
// Trimming. A background thread wakes every 10 s (Default; see testOnlySetTrimPeriod), decommits
// the blocks given back since its last run and releases whole chunks whose blocks are all free.
//
// Unpaged memory. The memory manager's own stacks and the event pool live in one 1 MiB region,
// committed and locked into memory where the process may lock memory.
//
// Running out of address space or memory raises EnxOutOfMemory (code 9473).
// Thread-safety: every function here may be called from any thread. After fork(), the child
// has no trimming thread and must not rely on the pools while another thread of the parent
// may have held a pool's spin lock at the moment of the fork (exec, or use the pools only in
// single-threaded parents).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

// Block-size codes 0..4.
constexpr int kBlockSizeCodeCount = 5;
// Bytes in a block of a block-size code: 4096 << code.
constexpr size_t nxBlockSize(int blockSizeCode) { return size_t{4096} << blockSizeCode; }

// --- Block pools ---

// Returns a committed block of nxBlockSize(blockSizeCode) bytes aligned to that size. Its
// contents are unspecified (zero when fresh; a reused block may be either zero or old data).
// Requires: 0 <= blockSizeCode < kBlockSizeCodeCount (else EnxBaseException 9986).
// Raises: EnxOutOfMemory when no address space or memory is left.
// Ownership: the caller owns the block until nxFreeBlock.
void* nxGetBlock(int blockSizeCode);

// True in AddressSanitizer builds, where nxGetBlock takes every block from the ordinary heap
// (aligned as above) and nxFreeBlock gives it back there, so that the sanitizer reports an
// access beyond a block where it happens; the block pools (and their statistics) are then
// not used for blocks.
bool nxBlockPoolsBypassed();

// Gives a block back to its pool; its contents are discarded.
// Requires: `block` came from nxGetBlock with the same code and is not used afterwards.
// nullptr is ignored.
void nxFreeBlock(void* block, int blockSizeCode);

// --- Item pools ---

// Returns `size` bytes from the item pool for that size (or from the system heap above
// 16384 bytes), aligned to 16 bytes. A size of 0 returns nullptr.
// Raises: EnxOutOfMemory. Ownership: the caller's until nxFreeMem / nxReallocMem.
void* nxGetMem(size_t size);

// As nxGetMem, and the memory is zero-filled.
void* nxGetZeroMem(size_t size);

// Returns memory from nxGetMem / nxReallocMem. nullptr is ignored.
void nxFreeMem(void* memory);

// Changes the size of `memory` to `newSize`: keeps the memory when the old and new sizes belong
// to the same pool, otherwise allocates, copies the smaller length and frees. nullptr behaves
// as nxGetMem; a new size of 0 frees and returns nullptr. Raises: EnxOutOfMemory (the old memory
// then stays valid).
void* nxReallocMem(void* memory, size_t newSize);

// The usable size of memory from nxGetMem: the item size of its pool, or the requested size for
// system-heap memory. nullptr gives 0.
size_t nxMemSize(const void* memory);

// RAII holder of item memory.
class TnxMemHolder {
 public:
  TnxMemHolder() = default;
  explicit TnxMemHolder(size_t size) : memory_(nxGetMem(size)) {}
  ~TnxMemHolder() { nxFreeMem(memory_); }
  TnxMemHolder(const TnxMemHolder&) = delete;
  TnxMemHolder& operator=(const TnxMemHolder&) = delete;
  TnxMemHolder(TnxMemHolder&& other) noexcept : memory_(other.Release()) {}
  TnxMemHolder& operator=(TnxMemHolder&& other) noexcept {
    if (this != &other) {
      nxFreeMem(memory_);
      memory_ = other.Release();
    }
    return *this;
  }
  void* Get() const { return memory_; }
  void* Release() {
    void* memory = memory_;
    memory_ = nullptr;
    return memory;
  }
  void Resize(size_t newSize) { memory_ = nxReallocMem(memory_, newSize); }

 private:
  void* memory_ = nullptr;
};

// RAII holder of a pool block.
class TnxBlockHolder {
 public:
  explicit TnxBlockHolder(int blockSizeCode)
      : block_(nxGetBlock(blockSizeCode)), code_(blockSizeCode) {}
  ~TnxBlockHolder() { nxFreeBlock(block_, code_); }
  TnxBlockHolder(const TnxBlockHolder&) = delete;
  TnxBlockHolder& operator=(const TnxBlockHolder&) = delete;
  void* Get() const { return block_; }
  int BlockSizeCode() const { return code_; }

 private:
  void* block_;
  int code_;
};

// Base for classes whose instances are allocated from the item pools.
struct TnxPooledObject {
  static void* operator new(size_t size) { return nxGetMem(size == 0 ? 1 : size); }
  static void operator delete(void* memory) { nxFreeMem(memory); }
};

// --- Unpaged memory ---

// Returns `size` bytes (rounded up to 16) from the unpaged region; never freed.
// Raises: EnxOutOfMemory when the 1 MiB region is used up.
void* nxGetUnpagedMem(size_t size);

// True when the unpaged region could be locked into memory (mlock needs a privilege or a
// sufficient RLIMIT_MEMLOCK; without it the region stays committed but pageable).
bool nxUnpagedMemoryLocked();

// --- Statistics and test entry points ---

// Which pool a request of `size` bytes is served by: 0..91 for an item pool, -1 for the system
// heap (and for 0).
int testOnlyItemPoolForSize(size_t size);

// Which pool served `memory` (from nxGetMem / nxReallocMem): 0..91, or -1 for the system heap.
int testOnlyItemPoolOf(const void* memory);

// The item size of item pool `pool` (0..91).
size_t testOnlyItemPoolItemSize(int pool);

// Items that fit into one 64 KiB block of item pool `pool`: (65536 - 17) / item size.
size_t testOnlyItemsPerBlock(int pool);

struct TnxBlockPoolStats {
  size_t chunks = 0;                 // chunks currently reserved
  size_t blocksInUse = 0;            // handed out and not given back
  size_t blocksFreeCommitted = 0;    // given back since the last trim, still committed
  size_t blocksFreeDecommitted = 0;  // free and decommitted
};
// Counters of block pool `blockSizeCode` (a consistent snapshot only while no other thread
// uses the pool).
TnxBlockPoolStats testOnlyBlockPoolStats(int blockSizeCode);

// Runs one trimming pass now, in the calling thread, as the trimming thread would.
void testOnlyTrimNow();

// Sets the trimming thread's period (milliseconds; Default: 10000) and wakes it so that the new
// period counts from now.
void testOnlySetTrimPeriod(uint32_t milliseconds);

// Number of trimming passes run so far (by the thread or testOnlyTrimNow).
uint64_t testOnlyTrimRuns();

}  // namespace tessera
