/*
 * Backs a growable byte stream with anonymous mappings: address space is reserved without access
 * rights, and pages become usable only when a write or a size change reaches them. Write and
 * SetSize both go through EnsureCapacity, which commits inside the current reservation, extends
 * it, or moves the data to a larger region. The position and size are offsets from base_, so they
 * survive such a move. Throughout, size_ <= committed_ <= reserved_ holds, while position_ may lie
 * beyond size_.
 */
#include "infra/memory_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "infra/exception.h"

namespace tessera {
namespace {

constexpr size_t kCommitStep = 4096;
constexpr size_t kReserveGranularity = 65536;
constexpr size_t kDefaultReserve = 512 * 1024;

size_t RoundUp(size_t value, size_t step) { return (value + step - 1) / step * step; }

uint8_t* Reserve(size_t size, void* hint) {
  void* region = mmap(hint, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<uint8_t*>(region);
}

}  // namespace

TnxMemoryStream::TnxMemoryStream(size_t reserveSize) {
  // A request of 65535 still gets the default, 65536 is taken as it is, and 70000 is rounded up to
  // 131072.
  const size_t wanted = reserveSize > 65535 ? reserveSize : kDefaultReserve;
  reserved_ = RoundUp(wanted, kReserveGranularity);
  base_ = Reserve(reserved_, nullptr);
  if (base_ == nullptr) throw EnxMemoryStream(nxe_OutOfMemory);
  regions_.push_back({base_, reserved_});
}

TnxMemoryStream::~TnxMemoryStream() {
  // Adjacent regions were mapped separately, and regions left behind by a move are still listed,
  // so this one pass unmaps them all.
  for (const Region& region : regions_) munmap(region.base, region.size);
}

// Requires size <= reserved_. Only pages from committed_ on are opened: with 4096 committed, a
// size of 5000 opens one more page. committed_ changes after mprotect succeeds, so a failure
// leaves it correct.
void TnxMemoryStream::Commit(size_t size) {
  const size_t wanted = RoundUp(size, kCommitStep);
  if (wanted <= committed_) return;
  if (mprotect(base_ + committed_, wanted - committed_, PROT_READ | PROT_WRITE) != 0) {
    throw EnxMemoryStream(nxe_OutOfMemory);
  }
  committed_ = wanted;
}

void TnxMemoryStream::EnsureCapacity(size_t size) {
  if (size <= reserved_) {
    Commit(size);
    return;
  }
  // At least doubles the reservation: with 524288 reserved and 524289 needed, another 524288 are
  // requested.
  const size_t more = RoundUp(std::max(size - reserved_, reserved_), kReserveGranularity);
  // Behind the current reservation, so that nothing moves.
  uint8_t* behind = base_ + reserved_;
  uint8_t* region = Reserve(more, behind);
  // Without MAP_FIXED the address is only a hint, so the mapping may land elsewhere; only an exact
  // match continues the stream.
  if (region == behind) {
    regions_.push_back({region, more});
    reserved_ += more;
    Commit(size);
    return;
  }
  if (region != nullptr) munmap(region, more);
  // Elsewhere: a region large enough for the whole stream, the data copied over. The old
  // regions stay reserved (and readable) until the stream goes.
  const size_t total = RoundUp(std::max(size, reserved_ * 2), kReserveGranularity);
  region = Reserve(total, nullptr);
  if (region == nullptr) throw EnxMemoryStream(nxe_OutOfMemory);
  const size_t keep = RoundUp(std::max(size, size_), kCommitStep);
  if (mprotect(region, keep, PROT_READ | PROT_WRITE) != 0) {
    munmap(region, total);
    throw EnxMemoryStream(nxe_OutOfMemory);
  }
  std::memcpy(region, base_, size_);
  regions_.push_back({region, total});
  // The members switch over only once the new region is opened and filled, so an exception before
  // this leaves the stream on its old data.
  base_ = region;
  reserved_ = total;
  committed_ = keep;
}

size_t TnxMemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= size_) return 0;
  const size_t available = std::min(count, size_ - position_);
  std::memcpy(buffer, base_ + position_, available);
  position_ += available;
  return available;
}

size_t TnxMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  const size_t end = position_ + count;
  // An end that wrapped around would look small and pass the capacity check.
  if (end < position_) throw EnxMemoryStream(nxe_OutOfMemory);
  EnsureCapacity(end);
  // A gap left by seeking past the end reads as zeros; committed pages past the size may hold
  // old data after a shrink.
  if (position_ > size_) std::memset(base_ + size_, 0, position_ - size_);
  std::memcpy(base_ + position_, buffer, count);
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

int64_t TnxMemoryStream::Seek(int64_t offset, TnxSeekOrigin origin) {
  int64_t from = 0;
  if (origin == TnxSeekOrigin::Current) from = static_cast<int64_t>(position_);
  if (origin == TnxSeekOrigin::End) from = static_cast<int64_t>(size_);
  const int64_t target = from + offset;
  if (target < 0) {
    throw EnxMemoryStream(nxe_InvalidParameter, "Invalid stream position %lld",
                          static_cast<long long>(target));
  }
  position_ = static_cast<size_t>(target);
  return target;
}

void TnxMemoryStream::SetSize(int64_t size) {
  if (size < 0) {
    throw EnxMemoryStream(nxe_InvalidParameter, "Invalid stream size %lld",
                          static_cast<long long>(size));
  }
  const auto newSize = static_cast<size_t>(size);
  if (newSize > size_) {
    EnsureCapacity(newSize);
    std::memset(base_ + size_, 0, newSize - size_);
  }
  // Shrinking leaves the pages committed with their old bytes, which is why growth clears the new
  // range.
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

void TnxMemoryStream::Clear() {
  size_ = 0;
  position_ = 0;
}

}  // namespace tessera
