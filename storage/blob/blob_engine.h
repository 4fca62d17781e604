// BLOB engines: the data of "nxtBlob", "nxtBlobMemo" and "nxtBlobGraphic" fields, kept in the
// table file and named in the record by an 8-byte BLOB number (0 = no BLOB).
//
// Tnx1xBlobEngine ("nx1xDefault") keeps each BLOB as a tree of heap segments whose root never
// moves (segment kinds in storage/blob/heap_layout.h); Tnx1xSimpleBlobEngine ("nx1xSimple") keeps
// each BLOB in a chain of whole "NXBH" blocks. Kind-1 BLOBs name an external file that is read
// (read only) through platform/file; kind-2 BLOBs are served by a handler registered by name.
//
// Every operation takes the caller's transaction (nullptr reads the committed state); changes are
// made in its private block copies. A change that fails after it has begun (the file is full, a
// damaged segment is met) marks the transaction's current level corrupt, so that it cannot be
// committed half done; refusals found before anything changes (offset beyond the length, a file
// BLOB written) leave the transaction as it was. Thread-safety: an engine is bound to one open
// table and used by one thread at a time; the handler registry is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file/file_system.h"
#include "storage/blob/heap_engine.h"

namespace tessera {

class TnxDataDictionary;

// Serves the data of kind-2 BLOBs stored under its name, given the two stored values.
class TnxBlobHandler {
 public:
  virtual ~TnxBlobHandler() = default;
  // The BLOB's length.
  virtual uint32_t Length(uint32_t value1, uint32_t value2) = 0;
  // Copies up to `count` bytes from `offset` into `target`; returns the number copied.
  virtual uint32_t Read(uint32_t value1, uint32_t value2, uint32_t offset, uint32_t count,
                        uint8_t* target) = 0;
};

// Handlers by name (compared without regard to ASCII case). Thread-safe.
class TnxBlobHandlerRegistry {
 public:
  // Returns false (nothing changes) when the name is taken.
  bool Register(std::string name, std::shared_ptr<TnxBlobHandler> handler);
  bool Unregister(std::string_view name);
  // nullptr when none is registered under the name.
  std::shared_ptr<TnxBlobHandler> Find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<TnxBlobHandler>>> handlers_;
};
// The process's handler registry (empty at start).
TnxBlobHandlerRegistry& BlobHandlers();

// Name and stored values of a kind-2 BLOB.
struct TnxHandlerBlobInfo {
  std::string name;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
};

// Where an engine finds its collaborators. Default: the POSIX file system, the process's
// handler registry.
struct TnxBlobEngineContext {
  platform::FileSystem* fileSystem = nullptr;
  TnxBlobHandlerRegistry* handlers = nullptr;
};

class TnxBaseBlobEngine {
 public:
  TnxBaseBlobEngine(TnxEngineFile file, TnxBlobEngineContext context);
  TnxBaseBlobEngine(const TnxBaseBlobEngine&) = delete;
  TnxBaseBlobEngine& operator=(const TnxBaseBlobEngine&) = delete;
  virtual ~TnxBaseBlobEngine() = default;

  // Sets header area 4 to 0 (table creation).
  virtual void InitializeHeader(TnxBaseTransaction& transaction);

  // A new empty BLOB; returns its number.
  virtual uint64_t CreateBlob(TnxBaseTransaction& transaction) = 0;
  // A new BLOB holding `count` bytes of `data`, exactly as CreateBlob followed by WriteBlob at
  // offset 0 makes it; returns its number. Errors: those of both. Default: the two calls.
  virtual uint64_t CreateBlobWith(TnxBaseTransaction& transaction, uint32_t count,
                                  const uint8_t* data) {
    const uint64_t number = CreateBlob(transaction);
    if (count != 0) WriteBlob(transaction, number, 0, count, data);
    return number;
  }
  // A BLOB served by the handler registered as `name`, given the two values.
  virtual uint64_t CreateHandlerBlob(TnxBaseTransaction& transaction, std::string_view name,
                                     uint32_t value1, uint32_t value2) = 0;
  // A BLOB whose data is the external file `fileName`.
  virtual uint64_t CreateFileBlob(TnxBaseTransaction& transaction, std::string_view fileName) = 0;
  // Frees every part of the BLOB.
  virtual void DeleteBlob(TnxBaseTransaction& transaction, uint64_t number) = 0;
  // Frees the BLOB and returns true when it is empty (never written); false otherwise.
  virtual bool DeleteIfEmpty(TnxBaseTransaction& transaction, uint64_t number) = 0;
  // The BLOB's length. Errors: 11896 for an unknown kind; 15440 when an external file cannot be
  // opened; 11896 when a handler is not registered.
  virtual uint32_t BlobLength(TnxBaseTransaction* transaction, uint64_t number) = 0;
  // The external file of a file BLOB. Errors: 11896 when it is not one.
  virtual std::string FileBlobName(TnxBaseTransaction* transaction, uint64_t number) = 0;
  // The handler name and values of a handler BLOB. Errors: 11896 when it is not one.
  virtual TnxHandlerBlobInfo HandlerBlobInfo(TnxBaseTransaction* transaction, uint64_t number) = 0;
  // Copies min(count, length - offset) bytes from `offset` into `target`; nothing when offset >=
  // length. Returns the number copied. Errors: 15440 / 15441 / 15442 when an external file cannot
  // be opened / read / closed.
  virtual uint32_t ReadBlob(TnxBaseTransaction* transaction, uint64_t number, uint32_t offset,
                            uint32_t count, uint8_t* target) = 0;
  // Shortens the BLOB to `length`. Errors: 10029 "Truncate length is greater than length of BLOB
  // [...]"; 10502 for a file or handler BLOB and a length other than 0.
  virtual void TruncateBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t length) = 0;
  // Writes `count` bytes at `offset`, extending the BLOB as needed. Errors: 9998 "Offset value is
  // greater than the length of the BLOB [...]"; 10502 for a file or handler BLOB; 11896 when the
  // BLOB would pass 4,294,967,295 bytes.
  virtual void WriteBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t offset,
                         uint32_t count, const uint8_t* data) = 0;
  // Forgets cached heap state (rebuilt from the file on next use).
  virtual void DropHeapCache() = 0;
  // Checks the BLOB's structure; one text per fault (empty when sound).
  virtual std::vector<std::string> CheckBlob(TnxBaseTransaction* transaction, uint64_t number) = 0;
  // Checks the engine's free-space bookkeeping; one text per fault.
  virtual std::vector<std::string> CheckStorage(TnxBaseTransaction* transaction) = 0;

 protected:
  // Length and data of external files and handlers.
  uint32_t ExternalFileLength(const std::string& fileName);
  uint32_t ReadExternalFile(const std::string& fileName, uint32_t offset, uint32_t count,
                            uint8_t* target);
  TnxBlobHandler& Handler(std::string_view name);
  // Runs the changing part of an operation: on failure the transaction's current level is
  // marked corrupt (commits fail with 15443 until it is rolled back) and the heap cache dropped.
  template <typename F>
  void Changing(TnxBaseTransaction& transaction, F&& body) {
    try {
      body();
    } catch (...) {
      ChangeFailed(transaction);
      throw;
    }
  }
  // What a failure inside Changing leaves: see there.
  void ChangeFailed(TnxBaseTransaction& transaction);
  // 9998 "Offset value is greater than the length of the BLOB [...]".
  [[noreturn]] void RaiseOffsetBeyondLength(uint64_t number, uint32_t offset,
                                            uint32_t length) const;
  // 10029 "Truncate length is greater than length of BLOB [...]".
  [[noreturn]] void RaiseTruncateBeyondLength(uint64_t number, uint32_t newLength,
                                              uint32_t length) const;

  TnxEngineFile file_;
  platform::FileSystem& fileSystem_;
  TnxBlobHandlerRegistry& handlers_;
};

// The default BLOB engine: trees of heap segments.
class Tnx1xBlobEngine : public TnxBaseBlobEngine {
 public:
  // `heap` is not null.
  Tnx1xBlobEngine(TnxEngineFile file, std::unique_ptr<TnxBaseHeapEngine> heap,
                  TnxBlobEngineContext context = {});

  uint64_t CreateBlob(TnxBaseTransaction& transaction) override;
  uint64_t CreateBlobWith(TnxBaseTransaction& transaction, uint32_t count,
                          const uint8_t* data) override;
  uint64_t CreateHandlerBlob(TnxBaseTransaction& transaction, std::string_view name,
                             uint32_t value1, uint32_t value2) override;
  uint64_t CreateFileBlob(TnxBaseTransaction& transaction, std::string_view fileName) override;
  void DeleteBlob(TnxBaseTransaction& transaction, uint64_t number) override;
  bool DeleteIfEmpty(TnxBaseTransaction& transaction, uint64_t number) override;
  uint32_t BlobLength(TnxBaseTransaction* transaction, uint64_t number) override;
  std::string FileBlobName(TnxBaseTransaction* transaction, uint64_t number) override;
  TnxHandlerBlobInfo HandlerBlobInfo(TnxBaseTransaction* transaction, uint64_t number) override;
  uint32_t ReadBlob(TnxBaseTransaction* transaction, uint64_t number, uint32_t offset,
                    uint32_t count, uint8_t* target) override;
  void TruncateBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t length) override;
  void WriteBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t offset, uint32_t count,
                 const uint8_t* data) override;
  void DropHeapCache() override;
  std::vector<std::string> CheckBlob(TnxBaseTransaction* transaction, uint64_t number) override;
  std::vector<std::string> CheckStorage(TnxBaseTransaction* transaction) override;

  TnxBaseHeapEngine& Heap() { return *heap_; }

 private:
  struct Entry {
    uint64_t address = 0;
    uint32_t end = 0;
  };
  // WriteBlob with the root segment's content as read (`root`).
  void WriteLoaded(TnxBaseTransaction& transaction, uint64_t number,
                   const std::vector<uint8_t>& root, uint32_t offset, uint32_t count,
                   const uint8_t* data);
  // The end of a write that leaves the BLOB's bytes in the root no more: the root becomes a list
  // over new data segments holding `content` (`length` bytes). The root is first resized to the
  // list's room unless `rootSized` (done already, or tried with the list's size).
  void RootToList(TnxBaseTransaction& transaction, uint64_t number, const uint8_t* content,
                  uint32_t length, bool rootSized);
  // The size of a root listing the data segments of a `length`-byte BLOB.
  uint64_t ListRootSize(uint32_t length) const;
  std::vector<uint8_t> Load(TnxBaseTransaction* transaction, uint64_t address);
  uint8_t KindAt(TnxBaseTransaction* transaction, uint64_t address);
  void Store(TnxBaseTransaction& transaction, uint64_t address, uint32_t at, const uint8_t* bytes,
             uint32_t count);
  uint32_t LengthOf(TnxBaseTransaction* transaction, uint64_t number,
                    const std::vector<uint8_t>& root);
  static std::vector<Entry> ParseList(const std::vector<uint8_t>& content);
  static std::vector<uint8_t> ListImage(const std::vector<Entry>& entries);
  // The same into `image` (its buffer kept from call to call).
  static void ListImage(const std::vector<Entry>& entries, std::vector<uint8_t>& image);
  uint32_t MaxListEntries() const;
  // New kind-4 segments holding `count` bytes of `source`; their entries end at base + ....
  std::vector<Entry> NewDataSegments(TnxBaseTransaction& transaction, const uint8_t* source,
                                     uint32_t count, uint32_t base);
  // Packs entries into kind-5 list segments; returns the entries of those lists.
  std::vector<Entry> PackEntries(TnxBaseTransaction& transaction,
                                 const std::vector<Entry>& entries);
  // Makes the root a list of `entries`, packing entries from `keep` on into lists while the root
  // cannot hold them in its block.
  void StoreRootList(TnxBaseTransaction& transaction, uint64_t root, std::vector<Entry> entries,
                     size_t keep);
  // Writes `count` bytes of `data` at `offset` into the list `entries` covering [start, its
  // last end); `depth` counts the lists above. Errors: 11896 for entries that do not rise or
  // lists nested deeper than a walk follows.
  void OverwriteList(TnxBaseTransaction& transaction, const std::vector<Entry>& entries,
                     uint32_t start, uint32_t offset, uint32_t count, const uint8_t* data,
                     int depth = 0);
  // Copies [offset, offset + count) from the list `entries` covering [start, its last end).
  // The entries' end offsets must rise strictly from above `start` (so that no child is met
  // twice on the way down); `depth` counts the lists above. Errors: 11896 otherwise.
  void ReadList(TnxBaseTransaction* transaction, const std::vector<Entry>& entries, uint32_t start,
                uint32_t offset, uint32_t count, uint8_t* target, int depth = 0);
  // Frees the segment at `address` and, for a list, the segments below it. Errors: 11896 for a
  // tree that names a segment twice or nests deeper than a walk follows.
  void FreeTree(TnxBaseTransaction& transaction, uint64_t address);
  void FreeTree(TnxBaseTransaction& transaction, uint64_t address, std::set<uint64_t>& seen,
                int depth);
  // Cuts the entries of a list (starting at `start`) to end at `length` (> start); `depth` counts
  // the lists above. Errors: 11896 for lists nested deeper than a walk follows.
  std::vector<Entry> TruncateList(TnxBaseTransaction& transaction, std::vector<Entry> entries,
                                  uint32_t start, uint32_t length, int depth = 0);
  void MakeEmpty(TnxBaseTransaction& transaction, uint64_t root);
  // Loads a segment for the checks; a failure becomes a fault text (returns false).
  bool LoadForCheck(TnxBaseTransaction* transaction, uint64_t address,
                    std::vector<uint8_t>& content,
                    const std::function<void(const std::string&)>& fault);
  // `seen`: the segments of the BLOB met so far (a segment met twice is a fault, and is not
  // walked again).
  void CheckNode(TnxBaseTransaction* transaction, uint64_t address, uint32_t start, uint32_t end,
                 int depth, std::set<uint64_t>& seen, std::vector<std::string>& faults);

  std::unique_ptr<TnxBaseHeapEngine> heap_;
  // Scratch for the pieces and list images handed to the heap within one call (their buffers
  // kept, so that a memo insert allocates none).
  std::vector<TnxSegmentPiece> pieces_;
  std::vector<uint8_t> listImage_;
};

// The simple BLOB engine: chains of whole "NXBH" blocks.
class Tnx1xSimpleBlobEngine : public TnxBaseBlobEngine {
 public:
  explicit Tnx1xSimpleBlobEngine(TnxEngineFile file, TnxBlobEngineContext context = {});

  uint64_t CreateBlob(TnxBaseTransaction& transaction) override;
  uint64_t CreateHandlerBlob(TnxBaseTransaction& transaction, std::string_view name,
                             uint32_t value1, uint32_t value2) override;
  uint64_t CreateFileBlob(TnxBaseTransaction& transaction, std::string_view fileName) override;
  void DeleteBlob(TnxBaseTransaction& transaction, uint64_t number) override;
  bool DeleteIfEmpty(TnxBaseTransaction& transaction, uint64_t number) override;
  uint32_t BlobLength(TnxBaseTransaction* transaction, uint64_t number) override;
  std::string FileBlobName(TnxBaseTransaction* transaction, uint64_t number) override;
  TnxHandlerBlobInfo HandlerBlobInfo(TnxBaseTransaction* transaction, uint64_t number) override;
  uint32_t ReadBlob(TnxBaseTransaction* transaction, uint64_t number, uint32_t offset,
                    uint32_t count, uint8_t* target) override;
  void TruncateBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t length) override;
  void WriteBlob(TnxBaseTransaction& transaction, uint64_t number, uint32_t offset, uint32_t count,
                 const uint8_t* data) override;
  void DropHeapCache() override {}
  std::vector<std::string> CheckBlob(TnxBaseTransaction* transaction, uint64_t number) override;
  std::vector<std::string> CheckStorage(TnxBaseTransaction*) override { return {}; }

 private:
  TnxBlockRef First(TnxBaseTransaction* transaction, uint64_t number, bool forWriting);
  TnxBlockRef Next(TnxBaseTransaction* transaction, uint64_t number, uint32_t block,
                   bool forWriting);
  uint64_t CreateWithPayload(TnxBaseTransaction& transaction, uint8_t kind,
                             const std::vector<uint8_t>& payload);
  std::vector<uint8_t> Payload(TnxBaseTransaction* transaction, uint64_t number, uint8_t kind);
  void FreeChainAfter(TnxBaseTransaction& transaction, uint64_t number, TnxBlockRef& block);
  uint32_t Capacity() const;
};

// The registry of BLOB engines ("BLOB"): "nx1xDefault" and "nx1xSimple". The factory's
// arguments: the file, the dictionary (for the heap descriptors; may be null) and the context.
using TnxBlobEngineRegistry = TnxEngineRegistry<TnxBaseBlobEngine, TnxEngineFile,
                                                const TnxDataDictionary*, TnxBlobEngineContext>;
TnxBlobEngineRegistry& BlobEngines();

// The BLOB engine the dictionary's BLOB descriptor names ("nx1xDefault" without one), with the
// heap and block-heap engines its heap descriptors name. Errors: 15503 "Unknown BLOB engine:
// \"<name>\"" (also "Heap", "BlockHeap").
std::unique_ptr<TnxBaseBlobEngine> CreateBlobEngine(TnxEngineFile file,
                                                    const TnxDataDictionary* dictionary,
                                                    TnxBlobEngineContext context = {});

}  // namespace tessera
