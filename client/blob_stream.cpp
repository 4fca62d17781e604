/*
 * Gives byte-stream access to one BLOB field, either straight against the server cursor or against
 * an in-memory cache. The direct stream keeps no BLOB number: an operation that needs it takes it
 * from the active record, where 0 stands for no BLOB, and Read and Write then move the data in
 * pieces at a 32-bit offset. The cached stream passes its operations through Cache(), which raises
 * once the cache is disconnected, and reports changes through Wrote(). StoreWhole joins the two
 * worlds by copying a memory stream into the server's BLOB.
 */
#include "client/blob_stream.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "client/dataset.h"
#include "infra/error_codes.h"

namespace tessera {

using platform::TSeekOrigin;

std::string TnxBlobCache::Content() {
  const int64_t size = Size();
  // Empty content returns before Memory() is used, so the string constructor never depends on the
  // pointer of an empty buffer.
  if (size == 0) return {};
  return std::string(reinterpret_cast<const char*>(Memory()), static_cast<std::size_t>(size));
}

// ---- TnxBlobStream ---------------------------------------------------------------------------

TnxBlobStream::TnxBlobStream(TnxDataset& dataSet, int fieldNo, bool writable, bool truncate)
    : dataSet_(dataSet), fieldNo_(fieldNo), writable_(writable) {
  // SetSize checks writable_, so asking for truncation on a read-only stream raises out of the
  // constructor.
  if (truncate) SetSize(0);
}

uint64_t TnxBlobStream::Blob() const {
  const uint8_t* record = dataSet_.ActiveRecord();
  if (record == nullptr) return 0;
  return dataSet_.FieldMap().BlobNumber(record, fieldNo_);
}

uint64_t TnxBlobStream::EnsureBlob() {
  uint64_t blob = Blob();
  if (blob != 0) return blob;
  uint8_t* record = dataSet_.ActiveRecord();
  // Blob() gives 0 both for a field without a BLOB and for a missing record; the two are told
  // apart here, before anything is created on the server.
  if (record == nullptr) dataSet_.RaiseText(nxdb_text::kNoActiveBuffer);
  TnxAbstractCursor* cursor = dataSet_.ServerCursor();
  dataSet_.Check(cursor->BlobCreate(blob), cursor);
  // Stored only after the create was checked. From here on Blob() finds the number, so the next
  // write reuses this BLOB instead of creating another.
  dataSet_.FieldMap().SetBlobNumber(record, fieldNo_, blob);
  return blob;
}

void TnxBlobStream::CheckWritable() const {
  if (!writable_) platform::DatabaseError(platform::TDbText::kStreamWriteError);
}

std::size_t TnxBlobStream::Read(void* buffer, std::size_t count) {
  const uint64_t blob = Blob();
  if (blob == 0 || count == 0) return 0;
  TnxAbstractCursor* cursor = dataSet_.ServerCursor();
  auto* out = static_cast<uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // The cursor takes a 32-bit offset. Without this stop the cast below would wrap: position
    // 4294967296 would read from offset 0 again.
    if (position_ > std::numeric_limits<uint32_t>::max()) break;
    const uint32_t ask = static_cast<uint32_t>(std::min<std::size_t>(count - done, kBlobPieceSize));
    uint32_t got = 0;
    const int32_t code =
        cursor->BlobRead(blob, static_cast<uint32_t>(position_), ask, got, out + done);
    if (code == nxe_InvalidBlobOffset) break;  // past the end: nothing
    if (code != 0 && code != nxe_EndOfBlob) dataSet_.Check(code, cursor);
    done += got;
    position_ += got;
    // A short piece marks the end of the BLOB. With 10 bytes stored, position 8 and a request for
    // 5, got is 2, the position becomes 10 and no further request is sent.
    if (got < ask) break;
  }
  return done;
}

std::size_t TnxBlobStream::Write(const void* buffer, std::size_t count) {
  CheckWritable();
  if (count == 0) return 0;
  const uint64_t blob = EnsureBlob();
  TnxAbstractCursor* cursor = dataSet_.ServerCursor();
  const auto* in = static_cast<const uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const uint32_t piece =
        static_cast<uint32_t>(std::min<std::size_t>(count - done, kBlobPieceSize));
    // The end of the piece must fit in 32 bits, not just its start. Pieces sent earlier in this
    // call are already on the server, and position_ stands behind them.
    if (position_ + piece > std::numeric_limits<uint32_t>::max()) {
      dataSet_.Check(nxe_InvalidBlobLength, nullptr);
    }
    dataSet_.Check(cursor->BlobWrite(blob, static_cast<uint32_t>(position_), piece, in + done),
                   cursor);
    done += piece;
    position_ += piece;
  }
  return done;
}

int64_t TnxBlobStream::Size() {
  const uint64_t blob = Blob();
  if (blob == 0) return 0;
  TnxAbstractCursor* cursor = dataSet_.ServerCursor();
  uint32_t length = 0;
  dataSet_.Check(cursor->BlobGetLength(blob, length), cursor);
  return length;
}

int64_t TnxBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = Size();
  // A result before the start is clamped to 0, but one past the end is kept. With size 100, soEnd
  // and -30 give 70, while -130 gives 0.
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

void TnxBlobStream::SetSize(int64_t newSize) {
  CheckWritable();
  if (newSize < 0) newSize = 0;
  if (newSize > std::numeric_limits<uint32_t>::max()) dataSet_.Check(nxe_InvalidBlobLength);
  uint64_t blob = Blob();
  // A field without a BLOB is already empty, so none is created just to be truncated.
  if (blob == 0 && newSize == 0) {
    position_ = 0;
    return;
  }
  blob = EnsureBlob();
  TnxAbstractCursor* cursor = dataSet_.ServerCursor();
  dataSet_.Check(cursor->BlobTruncate(blob, static_cast<uint32_t>(newSize)), cursor);
  // Shrinking pulls the position back to the new end: position 80 with new size 50 becomes 50.
  // Growing leaves it alone.
  position_ = std::min(position_, newSize);
}

void TnxBlobStream::StoreWhole(TnxMemoryStream& content) {
  position_ = 0;
  const int64_t size = content.Size();
  // Empty content on a field without a BLOB creates none, because both this write and the SetSize
  // below are skipped.
  if (size > 0) Write(content.Memory(), static_cast<std::size_t>(size));
  // Truncate also when nothing was written: a shorter content must not keep the old tail.
  if (Blob() != 0) SetSize(size);
}

// ---- TnxCachedBlobStream --------------------------------------------------------------------

TnxCachedBlobStream::TnxCachedBlobStream(TnxDataset& dataSet, std::shared_ptr<TnxBlobCache> cache,
                                         bool writable)
    : dataSet_(dataSet), cache_(std::move(cache)), writable_(writable) {}

TnxBlobCache& TnxCachedBlobStream::Cache() const {
  if (cache_->Disconnected()) {
    throw EnxCachedBlobStreamException(dataSet_.Identity(), nxdb_text::kStreamDisconnected);
  }
  return *cache_;
}

// Called after the cache was changed, so an operation that raises earlier leaves the modified flag
// as it was.
void TnxCachedBlobStream::Wrote() {
  cache_->SetModified(true);
  dataSet_.NoteCachedBlobWrite();
}

std::size_t TnxCachedBlobStream::Read(void* buffer, std::size_t count) {
  TnxBlobCache& cache = Cache();
  // The cache has a single position that every stream sharing it moves, so this stream's own
  // position is set again before each access.
  cache.SetPosition(position_);
  const std::size_t n = cache.Read(buffer, count);
  position_ += static_cast<int64_t>(n);
  return n;
}

std::size_t TnxCachedBlobStream::Write(const void* buffer, std::size_t count) {
  TnxBlobCache& cache = Cache();
  if (!writable_) platform::DatabaseError(platform::TDbText::kStreamWriteError);
  // With size 10 and position 15 the cache first grows to 15, then the new bytes go in from offset
  // 15.
  if (position_ > cache.Size()) cache.SetSize(position_);  // a gap fills with zero bytes
  cache.SetPosition(position_);
  const std::size_t n = cache.Write(buffer, count);
  position_ += static_cast<int64_t>(n);
  Wrote();
  return n;
}

int64_t TnxCachedBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  TnxBlobCache& cache = Cache();
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = cache.Size();
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

void TnxCachedBlobStream::SetSize(int64_t newSize) {
  TnxBlobCache& cache = Cache();
  if (!writable_) platform::DatabaseError(platform::TDbText::kStreamWriteError);
  cache.SetSize(std::max<int64_t>(0, newSize));
  position_ = std::min(position_, cache.Size());
  Wrote();
}

int64_t TnxCachedBlobStream::Size() { return Cache().Size(); }

}  // namespace tessera
