// The BLOB streams of a data set's memo, BLOB and graphic fields.
//
//   TnxBlobStream        direct: every read and write goes to the server at once
//                        (BlobGetLength, BlobRead, BlobCreate, BlobWrite, BlobTruncate), in
//                        pieces of at most kBlobPieceSize bytes. Reads: 0 and 8711 deliver what
//                        was read, 9998 ends the read with nothing, other codes raise; a field
//                        without a BLOB reads as empty. The first write to a field without a
//                        BLOB creates one and stores its number in the record buffer. Opened
//                        for write-only it truncates the BLOB to 0 at once.
//   TnxCachedBlobStream  over the field's TnxBlobCache (the default in edit and insert state):
//                        nothing reaches the server until the data set posts; several streams
//                        may share one cache, each with its own position. After the data set
//                        released its field buffers (post, cancel, close) every operation raises
//                        EnxCachedBlobStreamException "The stream has been disconnected".
//
// Streams are valid while their data set stays on the record they were opened on.
// Thread-safety: one thread, the data set's.
#pragma once

#include <cstdint>
#include <memory>

#include "infra/memory_stream.h"
#include "platform/data/stream.h"

namespace tessera {

class TnxDataset;

// The in-memory copy of one BLOB field while it is edited with caching.
class TnxBlobCache : public TnxMemoryStream {
 public:
  explicit TnxBlobCache(int fieldNo) : fieldNo_(fieldNo) {}
  int FieldNo() const { return fieldNo_; }
  // Whether a stream wrote into it since it was loaded.
  bool Modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }
  // Set when the data set released its field buffers.
  bool Disconnected() const { return disconnected_; }
  void Disconnect() { disconnected_ = true; }
  // The whole content.
  std::string Content();

 private:
  int fieldNo_;
  bool modified_ = false;
  bool disconnected_ = false;
};

class TnxBlobStream : public platform::TStream {
 public:
  // Requires: `fieldNo` a BLOB field of the open data set; the checks of the mode done by the
  // caller (TnxDataset::InternalCreateBlobStream).
  TnxBlobStream(TnxDataset& dataSet, int fieldNo, bool writable, bool truncate);

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;

  // Writes all of `content` from position 0 and truncates the BLOB to its length (used by a
  // post to store a cache).
  void StoreWhole(TnxMemoryStream& content);

 private:
  uint64_t Blob() const;
  uint64_t EnsureBlob();
  void CheckWritable() const;

  TnxDataset& dataSet_;
  int fieldNo_;
  bool writable_;
  int64_t position_ = 0;
};

class TnxCachedBlobStream : public platform::TStream {
 public:
  TnxCachedBlobStream(TnxDataset& dataSet, std::shared_ptr<TnxBlobCache> cache, bool writable);

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;

 private:
  TnxBlobCache& Cache() const;
  void Wrote();

  TnxDataset& dataSet_;
  std::shared_ptr<TnxBlobCache> cache_;
  bool writable_;
  int64_t position_ = 0;
};

}  // namespace tessera
