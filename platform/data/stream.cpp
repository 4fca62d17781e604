/*
 * Builds the exact-count transfers, the copying and the size query of a stream out of its virtual
 * Read, Write and Seek, and implements those three for a string in memory. A short transfer
 * becomes an exception only in ReadBuffer and WriteBuffer, which the copy and read-to-end helpers
 * go through. After a seek the memory stream's position may lie beyond its bytes: reading there
 * yields nothing, while writing first extends the string.
 */
#include "platform/data/stream.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/data/db_error.h"

namespace platform {

int64_t TStream::Size() {
  // The size is found by moving to the end, so the position is saved here and put back;
  // ReadRemaining relies on that when it reads after asking for the size.
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  if (count != 0 && Read(buffer, count) != count) DatabaseError(TDbText::kStreamReadError);
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
  if (count != 0 && Write(buffer, count) != count) DatabaseError(TDbText::kStreamWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // Memory use stays fixed whatever the count: 150000 bytes move as 65536, 65536 and 18928.
  char chunk[65536];
  int64_t left = count;
  while (left > 0) {
    const std::size_t n =
        static_cast<std::size_t>(left < static_cast<int64_t>(sizeof chunk) ? left : sizeof chunk);
    source.ReadBuffer(chunk, n);
    WriteBuffer(chunk, n);
    left -= static_cast<int64_t>(n);
  }
  return count;
}

std::string TStream::ReadRemaining() {
  const int64_t pos = Position();
  const int64_t size = Size();
  std::string out;
  if (size > pos) {
    out.resize(static_cast<std::size_t>(size - pos));
    ReadBuffer(out.data(), out.size());
  }
  return out;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  // With 3 bytes held and the position at 5, writing 2 bytes grows the string to 7 and leaves
  // bytes 3 and 4 zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count, '\0');
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = static_cast<int64_t>(position_);
  if (origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(bytes_.size());
  int64_t target = base + offset;
  if (target < 0) target = 0;
  position_ = static_cast<std::size_t>(target);
  return target;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  bytes_.resize(static_cast<std::size_t>(newSize), '\0');
  if (position_ > bytes_.size()) position_ = bytes_.size();
}

void TMemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

void TMemoryStream::SetBytes(std::string bytes) {
  bytes_ = std::move(bytes);
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) DatabaseError(TDbText::kFileOpenError, {path, std::strerror(errno)});
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) DatabaseError(TDbText::kStreamReadError);
  // Reached only once the read has succeeded, so a failed load keeps the old content and position.
  SetBytes(std::move(data));
}

void TMemoryStream::SaveToFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) DatabaseError(TDbText::kFileCreateError, {path, std::strerror(errno)});
  out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  // Pushes buffered bytes out now, so that a failure shows in the check below instead of passing
  // unseen in the destructor.
  out.flush();
  if (!out) DatabaseError(TDbText::kStreamWriteError);
}

}  // namespace platform
