// Named streams of a table file: byte sequences of any length kept in chains
// of stream blocks ("NXSH"). The data dictionary is the stream "DICT", found
// through header area 1; every other stream is found through the stream map
// (storage/stream/stream_map.h), itself the stream "SMAP".
//
// Stream block (little-endian):
//
//   Offset  Size        Field
//   0       4           "NXSH"
//   4       4           Block number
//   8       8           Zero when formatted (a later change stamps it)
//   16      4           Next block of this stream, -1 in the last block
//   20      4           Stream tag: "DICT", "SMAP" or "USER"
//   24      4           Total stream length (first block; 0 in continuation blocks)
//   28      4           The stream's first block (its identity)
//   32      usable-32   Payload; the rest of the last block is zero
//
// Thread-safety: an engine is bound to one open table; its operations run in
// the caller's transaction and are serialised by the server's table locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/format/engine_registry.h"
#include "storage/format/file_header.h"

namespace tessera {

// Errors of the stream engines.
class EnxStreamEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

inline constexpr uint32_t kStreamNextOffset = 16;
inline constexpr uint32_t kStreamTagOffset = 20;
inline constexpr uint32_t kStreamLengthOffset = 24;
inline constexpr uint32_t kStreamFirstBlockOffset = 28;
inline constexpr uint32_t kStreamHeaderSize = 32;
inline constexpr char kStreamTagDict[5] = "DICT";
inline constexpr char kStreamTagMap[5] = "SMAP";
inline constexpr char kStreamTagUser[5] = "USER";
// The name of the dictionary stream.
inline constexpr std::string_view kDictStreamName = "DICT";

class TnxBaseStreamEngine {
 public:
  explicit TnxBaseStreamEngine(TnxEngineFile file) : file_(file) {}
  TnxBaseStreamEngine(const TnxBaseStreamEngine&) = delete;
  TnxBaseStreamEngine& operator=(const TnxBaseStreamEngine&) = delete;
  virtual ~TnxBaseStreamEngine() = default;

  // Initialises the engine's header area in a new file (creation in `transaction`).
  virtual void InitializeHeader(TnxBaseTransaction& transaction) = 0;

  // Replaces `target` with the bytes of stream `name` (case-insensitive; "DICT"
  // is the dictionary). `transaction` may be nullptr (committed state).
  // Returns 0, or 8712 when no such stream exists (target is then empty).
  // Errors: 15409/15421 for a damaged chain, 8962 for a damaged stream map.
  virtual int32_t ReadStream(TnxBaseTransaction* transaction, std::string_view name,
                             std::vector<uint8_t>& target) = 0;

  // Creates stream `name` or replaces its contents with all of `source`.
  // Requires: an active transaction; 1 <= name length <= 255.
  // Returns 0. Errors: 9479 when the file is full (roll the transaction back);
  // 9986 for an empty or too long name.
  virtual int32_t WriteStream(TnxBaseTransaction& transaction, std::string_view name,
                              std::span<const uint8_t> source) = 0;

  // Frees every block of the stream and removes it from the map.
  // Returns 0, or 8712 when absent.
  virtual int32_t DeleteStream(TnxBaseTransaction& transaction, std::string_view name) = 0;

  // Replaces `names` with the names in the map (sorted), then "DICT" when the
  // file has a dictionary stream. Returns 0.
  virtual int32_t ListStreams(TnxBaseTransaction* transaction, std::vector<std::string>& names) = 0;

  const TnxEngineFile& EngineFile() const { return file_; }

 protected:
  TnxEngineFile file_;
};

// The stream engine of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xStreamEngine : public TnxBaseStreamEngine {
 public:
  // Errors: 15491 "Tnx1xStreamEngine can only be used with Tessera 1.x files"
  // when the file's header format is not "NX!1".
  explicit Tnx1xStreamEngine(TnxEngineFile file);

  void InitializeHeader(TnxBaseTransaction& transaction) override;
  int32_t ReadStream(TnxBaseTransaction* transaction, std::string_view name,
                     std::vector<uint8_t>& target) override;
  int32_t WriteStream(TnxBaseTransaction& transaction, std::string_view name,
                      std::span<const uint8_t> source) override;
  int32_t DeleteStream(TnxBaseTransaction& transaction, std::string_view name) override;
  int32_t ListStreams(TnxBaseTransaction* transaction, std::vector<std::string>& names) override;

  // The blocks of a stream chain starting at `firstBlock`, in chain order
  // (used by nx1tool and tests to see where a stream lies).
  std::vector<uint32_t> ChainBlocks(TnxBaseTransaction* transaction, uint32_t firstBlock);

 private:
  void ReadChain(TnxBaseTransaction* transaction, uint32_t firstBlock,
                 std::vector<uint8_t>& target);
  // Writes `source` into the chain at `firstBlock` (0 = new chain); returns the first block.
  uint32_t WriteChain(TnxBaseTransaction& transaction, TnxBaseFileHeaderAccess& header,
                      uint32_t firstBlock, const char (&tag)[5], std::span<const uint8_t> source);
  void FreeChain(TnxBaseTransaction& transaction, TnxBaseFileHeaderAccess& header,
                 uint32_t firstBlock, bool keepFirst);
};

// The registry of stream engines ("stream"); "nx1xDefault" is registered.
using TnxStreamEngineRegistry = TnxEngineRegistry<TnxBaseStreamEngine, TnxEngineFile>;
TnxStreamEngineRegistry& StreamEngines();

}  // namespace tessera
