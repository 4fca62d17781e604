// Byte streams in the platform's manner: an abstract TStream with a position and a size, and
// TMemoryStream that keeps its bytes in memory.
//
// BLOB and memo fields hand out streams over their contents (TDataSet::CreateBlobStream); the
// report generator and tools read and write through them. Streams are single-threaded objects.
// Bytes are bytes: no text conversion happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A positioned sequence of bytes. Copying is disabled (a stream is a handle on something).
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to `count` bytes at the position into `buffer`, advancing the position.
  // Returns the number of bytes read (less than `count` only at the end).
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Writes `count` bytes at the position, growing the stream when needed; advances the position.
  // Returns the number of bytes written (less than `count` only when the stream cannot take more).
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  // Moves the position; returns the new position. A position before 0 is clamped to 0; past the
  // end is allowed (a later write fills the gap with zero bytes).
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // Changes the size (truncating or zero-extending); the position is clamped to the new size.
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Read or write exactly `count` bytes. Throws: EDatabaseError "Stream read error" /
  // "Stream write error" when fewer bytes move.
  void ReadBuffer(void* buffer, std::size_t count);
  void WriteBuffer(const void* buffer, std::size_t count);

  // Copies `count` bytes from `source` at its position (0: the whole source from its start)
  // into this stream at the position. Returns the bytes copied. Throws as ReadBuffer/WriteBuffer.
  int64_t CopyFrom(TStream& source, int64_t count);

  // The bytes from the position to the end, as a string; the position moves to the end.
  std::string ReadRemaining();
  // Writes all of `bytes`. Throws as WriteBuffer.
  void WriteString(std::string_view bytes) { WriteBuffer(bytes.data(), bytes.size()); }
};

// A stream over a byte string in memory that it owns. Default: empty, position 0.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

  // Empties the stream (size and position 0).
  void Clear();
  // The whole content, independent of the position.
  const std::string& Bytes() const { return bytes_; }
  // Replaces the content; the position goes to 0.
  void SetBytes(std::string bytes);

  // Whole-file helpers. Throws: EDatabaseError "Cannot open file ..." / "Cannot create file ..."
  // with the system's error text, or the read/write errors.
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace platform
