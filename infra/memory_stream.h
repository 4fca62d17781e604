// TnxMemoryStream: a memory stream whose data never moves while it grows.
//
// The stream reserves address space up front and commits it in 4 KiB steps as it grows. The
// first reservation is the requested size when that is above 65,535 bytes, otherwise 512 KiB,
// rounded up to a multiple of 64 KiB. When a reservation is used up, the stream first tries to
// reserve the address range right behind it (then nothing moves at all); where that range is
// taken, it reserves a larger region elsewhere and copies the data there. Every region stays
// reserved until the stream is destroyed, so a pointer taken earlier stays readable.
//
// Thread-safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessera {

enum class TnxSeekOrigin { Beginning, Current, End };

class TnxMemoryStream {
 public:
  // `reserveSize`: the expected size (see above). Default: 0, giving 512 KiB.
  // Raises EnxMemoryStream 9473 when no address space can be reserved.
  explicit TnxMemoryStream(size_t reserveSize = 0);
  ~TnxMemoryStream();
  TnxMemoryStream(const TnxMemoryStream&) = delete;
  TnxMemoryStream& operator=(const TnxMemoryStream&) = delete;

  // Copies up to `count` bytes from the position on; returns the bytes read.
  size_t Read(void* buffer, size_t count);
  // Writes `count` bytes at the position, growing the stream as needed; returns `count`.
  // Raises EnxMemoryStream 9473 when memory cannot be committed.
  size_t Write(const void* buffer, size_t count);
  // Moves the position; returns the new position. A position before the start raises
  // EnxMemoryStream 9986; one beyond the end is allowed (a later write fills with zeros).
  int64_t Seek(int64_t offset, TnxSeekOrigin origin);

  int64_t Position() const { return static_cast<int64_t>(position_); }
  void SetPosition(int64_t position) { Seek(position, TnxSeekOrigin::Beginning); }
  int64_t Size() const { return static_cast<int64_t>(size_); }
  // Changes the size; new bytes read as zero. Raises as Write.
  void SetSize(int64_t size);
  // Size 0, position 0; the reservation stays.
  void Clear();

  // The data: Size() contiguous bytes. Stable until the current reservation is used up.
  uint8_t* Memory() const { return base_; }
  // Bytes of the current reservation and how many of them are committed.
  size_t Reserved() const { return reserved_; }
  size_t Committed() const { return committed_; }
  // Regions reserved so far (1 until the first one is used up).
  size_t RegionCount() const { return regions_.size(); }

 private:
  void EnsureCapacity(size_t size);
  void Commit(size_t size);

  struct Region {
    uint8_t* base;
    size_t size;
  };
  std::vector<Region> regions_;
  uint8_t* base_ = nullptr;  // start of the data
  size_t reserved_ = 0;      // bytes reserved from base_ on (may span adjacent regions)
  size_t committed_ = 0;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace tessera
