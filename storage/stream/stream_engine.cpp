/*
 * Keeps named byte streams in a file as chains of linked blocks. The first block of a chain
 * carries the stream's length and every block repeats the first block's number, so a stray link is
 * noticed. Two fields of the stream header area lead to everything: one points to the dictionary
 * stream, the other to a map from the remaining names to first blocks, itself stored as a chain.
 * Reads go from the header area, through the map if needed, to the chain. Writes and deletes hold
 * the header for writing throughout, change the stream's chain first and then store the map and
 * the header field.
 */
#include "storage/stream/stream_engine.h"

#include <algorithm>
#include <cstring>

#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"
#include "storage/stream/stream_map.h"

namespace tessera {

namespace {

// What ReadChain reserves at most before it has read the blocks (a stream grows past it).
constexpr uint32_t kStreamReserveLimit = 1 << 20;

// Decides which header field a name leads to: the dictionary stream is reached directly and never
// gets a map entry.
bool IsDictName(std::string_view name) { return CompareStreamNames(name, kDictStreamName) == 0; }

// Formats a freshly allocated block as an empty stream block of `firstBlock`.
void FormatStreamBlock(uint8_t* image, uint32_t usable, uint32_t blockNumber, uint32_t firstBlock,
                       const char (&tag)[5]) {
  // Clearing the whole usable area means the bytes after a short payload read as zero. The length
  // stays 0 in continuation blocks; WriteChain sets it in the first block only.
  std::memset(image, 0, usable);
  SetBlockSignature(image, kSigStreamBlock);
  SetBlockNumber(image, blockNumber);
  putU32(image + kStreamNextOffset, kNoFreeBlock);
  putTag(image + kStreamTagOffset, tag);
  putU32(image + kStreamLengthOffset, 0);
  putU32(image + kStreamFirstBlockOffset, firstBlock);
}

uint8_t* StreamArea(const TnxBaseFileHeaderAccess& header) {
  return header.Area(TnxHeaderArea::StreamEngine);
}

}  // namespace

Tnx1xStreamEngine::Tnx1xStreamEngine(TnxEngineFile file) : TnxBaseStreamEngine(file) {
  if (file.format.Signature() != std::array<char, 4>{'N', 'X', '!', '1'}) {
    throw EnxStreamEngineException(nxe_IncompatibleSubEngine,
                                   "%s can only be used with Tessera 1.x files",
                                   "Tnx1xStreamEngine");
  }
}

// Zero in either field means "no such chain", which the other methods test for before following
// it.
void Tnx1xStreamEngine::InitializeHeader(TnxBaseTransaction& transaction) {
  auto header = file_.AccessHeader(&transaction, true);
  putU32(StreamArea(*header) + kStreamAreaDictBlock, 0);
  putU32(StreamArea(*header) + kStreamAreaMapBlock, 0);
}

// Returns the block numbers in chain order by following links alone; unlike ReadChain it compares
// neither the stored length nor the first-block number. The caller must pass a real first block,
// because 0 is not treated as "none" here.
std::vector<uint32_t> Tnx1xStreamEngine::ChainBlocks(TnxBaseTransaction* transaction,
                                                     uint32_t firstBlock) {
  std::vector<uint32_t> blocks;
  uint32_t number = firstBlock;
  while (number != kNoFreeBlock) {
    // A chain without a loop cannot have more blocks than the file. In a file of 10 blocks, an
    // eleventh step proves that a block was visited twice.
    if (blocks.size() >= file_.file.BlockCount()) {
      RaiseCorruption(file_.file, number, kStreamNextOffset, "stream chain loops");
    }
    TnxBlockRef block = ReadBlockOfKind(file_.manager, file_.file, transaction, false, number,
                                        kSigStreamBlock, TnxBlockKind::Stream);
    blocks.push_back(number);
    number = getU32(block.Data() + kStreamNextOffset);
  }
  return blocks;
}

// Follows the chain until the length from the first block is used up, replacing the contents of
// `target`. With a payload of 4000 bytes per block, a stream of 9000 bytes is taken as 4000, 4000
// and 1000. On corruption an exception leaves `target` partly filled.
void Tnx1xStreamEngine::ReadChain(TnxBaseTransaction* transaction, uint32_t firstBlock,
                                  std::vector<uint8_t>& target) {
  const uint32_t payload = file_.file.UsableBlockSize() - kStreamHeaderSize;
  target.clear();
  uint32_t number = firstBlock;
  uint32_t remaining = 0;
  uint32_t visited = 0;
  // The body must run once even for an empty stream, since the length is known only after the
  // first block has been read.
  do {
    if (number == kNoFreeBlock) {
      RaiseCorruption(file_.file, firstBlock, kStreamLengthOffset,
                      "stream shorter than its length");
    }
    if (++visited > file_.file.BlockCount()) {
      RaiseCorruption(file_.file, number, kStreamNextOffset, "stream chain loops");
    }
    TnxBlockRef block = ReadBlockOfKind(file_.manager, file_.file, transaction, false, number,
                                        kSigStreamBlock, TnxBlockKind::Stream);
    const uint8_t* image = block.Data();
    // Catches a link that has wandered into another stream's chain, whose blocks are valid stream
    // blocks but name a different first block.
    if (getU32(image + kStreamFirstBlockOffset) != firstBlock) {
      RaiseCorruption(file_.file, number, kStreamFirstBlockOffset, "stream identity");
    }
    if (number == firstBlock) {
      remaining = getU32(image + kStreamLengthOffset);
      // A length the file cannot hold is damage, not a reason to allocate it.
      const uint64_t most = static_cast<uint64_t>(file_.file.BlockCount()) * payload;
      // The product is taken in 64 bits because it can exceed 32: 2,000,000 blocks of 4000 payload
      // bytes make 8,000,000,000. With 10 such blocks, a length of 40,001 is rejected.
      if (remaining > most) {
        RaiseCorruption(file_.file, number, kStreamLengthOffset, "stream length");
      }
      // The header's block count may be damaged too: the target grows with the blocks actually
      // read, so a false length ends at the end of the chain, not in one huge allocation.
      target.reserve(std::min<uint32_t>(remaining, kStreamReserveLimit));
    }
    const uint32_t n = std::min(remaining, payload);
    if (n > 0)
      target.insert(target.end(), image + kStreamHeaderSize, image + kStreamHeaderSize + n);
    remaining -= n;
    number = getU32(image + kStreamNextOffset);
  } while (remaining > 0);
}

// Stores `source` as a whole chain and returns its first block. A `firstBlock` of 0 starts a new
// stream; otherwise the old first block is kept, so numbers already stored in the map or header
// stay valid. An empty source still occupies one block, which sets an empty stream apart from a
// missing one.
uint32_t Tnx1xStreamEngine::WriteChain(TnxBaseTransaction& transaction,
                                       TnxBaseFileHeaderAccess& header, uint32_t firstBlock,
                                       const char (&tag)[5], std::span<const uint8_t> source) {
  const uint32_t usable = file_.file.UsableBlockSize();
  const uint32_t payload = usable - kStreamHeaderSize;
  TnxBlockRef current;
  if (firstBlock == 0) {
    current = header.AllocateBlock();
    firstBlock = current.BlockNumber();
    FormatStreamBlock(current.Data(), usable, firstBlock, firstBlock, tag);
  } else {
    // The old continuation blocks are freed before new ones are allocated, so a rewrite does not
    // need room for both versions of them.
    FreeChain(transaction, header, firstBlock, true);
    current = ReadBlockOfKind(file_.manager, file_.file, &transaction, true, firstBlock,
                              kSigStreamBlock, TnxBlockKind::Stream);
    uint8_t* image = current.Data();
    // The link still names a block that has just been freed, so it must be cut even when the new
    // content fits in one block. The first-block field is left alone because it already holds this
    // block's own number.
    putU32(image + kStreamNextOffset, kNoFreeBlock);
    std::memset(image + kStreamHeaderSize, 0, payload);
  }
  uint8_t* image = current.Data();
  putTag(image + kStreamTagOffset, tag);
  putU32(image + kStreamLengthOffset, static_cast<uint32_t>(source.size()));
  size_t done = std::min<size_t>(source.size(), payload);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (done > 0) std::memcpy(image + kStreamHeaderSize, source.data(), done);
  while (done < source.size()) {
    TnxBlockRef next = header.AllocateBlock();
    const uint32_t number = next.BlockNumber();
    FormatStreamBlock(next.Data(), usable, number, firstBlock, tag);
    // The previous block is still held for writing here, so it can be linked once the new number
    // is known. Moving `next` into `current` afterwards keeps just the tail of the chain in hand.
    putU32(current.Data() + kStreamNextOffset, number);
    const size_t n = std::min<size_t>(source.size() - done, payload);
    std::memcpy(next.Data() + kStreamHeaderSize, source.data() + done, n);
    done += n;
    current = std::move(next);
  }
  return firstBlock;
}

// Frees the chain from `firstBlock` on, or only the blocks after it when `keepFirst` is set. Each
// block is checked for its first-block number before it is freed, so a damaged link cannot release
// blocks of another stream.
void Tnx1xStreamEngine::FreeChain(TnxBaseTransaction& transaction, TnxBaseFileHeaderAccess& header,
                                  uint32_t firstBlock, bool keepFirst) {
  uint32_t number = firstBlock;
  if (keepFirst) {
    TnxBlockRef first = ReadBlockOfKind(file_.manager, file_.file, &transaction, false, firstBlock,
                                        kSigStreamBlock, TnxBlockKind::Stream);
    number = getU32(first.Data() + kStreamNextOffset);
  }
  uint32_t visited = 0;
  while (number != kNoFreeBlock) {
    if (++visited > file_.file.BlockCount()) {
      RaiseCorruption(file_.file, number, kStreamNextOffset, "stream chain loops");
    }
    TnxBlockRef block = ReadBlockOfKind(file_.manager, file_.file, &transaction, true, number,
                                        kSigStreamBlock, TnxBlockKind::Stream);
    if (getU32(block.Data() + kStreamFirstBlockOffset) != firstBlock) {
      RaiseCorruption(file_.file, number, kStreamFirstBlockOffset, "stream identity");
    }
    // The link is taken before the block is freed, since its contents cannot be relied on
    // afterwards.
    const uint32_t next = getU32(block.Data() + kStreamNextOffset);
    header.FreeBlock(block);
    number = next;
  }
}

namespace {

// Loads the stream map through `engine`'s chain reader.
template <typename ReadChainFn>
TnxStreamMap LoadMap(const TnxBaseFile& file, const TnxBaseFileHeaderAccess& header,
                     ReadChainFn&& readChain) {
  const uint32_t mapBlock = getU32(StreamArea(header) + kStreamAreaMapBlock);
  // No map block means that no stream other than the dictionary has been stored; this is an empty
  // map, not an error.
  if (mapBlock == 0) return {};
  std::vector<uint8_t> bytes;
  readChain(mapBlock, bytes);
  auto map = TnxStreamMap::Decode(bytes);
  if (!map) RaiseCorruption(file, mapBlock, kStreamHeaderSize, "stream map");
  return std::move(*map);
}

}  // namespace

// A missing stream is reported by return code with `target` left empty, while a damaged chain
// raises an exception.
int32_t Tnx1xStreamEngine::ReadStream(TnxBaseTransaction* transaction, std::string_view name,
                                      std::vector<uint8_t>& target) {
  target.clear();
  uint32_t first = 0;
  {
    // The inner scope gives up the header access once the first block is known, before the
    // stream's own chain is read.
    auto header = file_.AccessHeader(transaction, false);
    if (IsDictName(name)) {
      first = getU32(StreamArea(*header) + kStreamAreaDictBlock);
    } else {
      TnxStreamMap map = LoadMap(file_.file, *header, [&](uint32_t b, std::vector<uint8_t>& t) {
        ReadChain(transaction, b, t);
      });
      first = map.Find(name).value_or(0);
    }
  }
  if (first == 0) return nxe_ObjectNotFound;
  ReadChain(transaction, first, target);
  return nxe_NoError;
}

// Replaces the stream's whole content, creating it if the name is new. The name must have 1 to 255
// bytes.
int32_t Tnx1xStreamEngine::WriteStream(TnxBaseTransaction& transaction, std::string_view name,
                                       std::span<const uint8_t> source) {
  if (name.empty() || name.size() > 255) {
    throw EnxStreamEngineException(nxe_InvalidParameter);
  }
  auto header = file_.AccessHeader(&transaction, true);
  uint8_t* area = StreamArea(*header);
  if (IsDictName(name)) {
    const uint32_t first = getU32(area + kStreamAreaDictBlock);
    putU32(area + kStreamAreaDictBlock,
           WriteChain(transaction, *header, first, kStreamTagDict, source));
    return nxe_NoError;
  }
  TnxStreamMap map = LoadMap(file_.file, *header, [&](uint32_t b, std::vector<uint8_t>& t) {
    ReadChain(&transaction, b, t);
  });
  const uint32_t first = map.Find(name).value_or(0);
  // WriteChain has to run first because a new stream's block number exists only after allocation.
  // For an existing stream the same number is set again.
  map.Set(name, WriteChain(transaction, *header, first, kStreamTagUser, source));
  const uint32_t mapBlock = getU32(area + kStreamAreaMapBlock);
  const std::vector<uint8_t> encoded = map.Encode();
  // The map is written like any other stream. Its first write gets 0 and allocates a block, whose
  // number must then be kept in the header area.
  putU32(area + kStreamAreaMapBlock,
         WriteChain(transaction, *header, mapBlock, kStreamTagMap, encoded));
  return nxe_NoError;
}

// Deleting a name that is not there changes nothing and returns nxe_ObjectNotFound.
int32_t Tnx1xStreamEngine::DeleteStream(TnxBaseTransaction& transaction, std::string_view name) {
  auto header = file_.AccessHeader(&transaction, true);
  uint8_t* area = StreamArea(*header);
  if (IsDictName(name)) {
    const uint32_t first = getU32(area + kStreamAreaDictBlock);
    if (first == 0) return nxe_ObjectNotFound;
    FreeChain(transaction, *header, first, false);
    putU32(area + kStreamAreaDictBlock, 0);
    return nxe_NoError;
  }
  TnxStreamMap map = LoadMap(file_.file, *header, [&](uint32_t b, std::vector<uint8_t>& t) {
    ReadChain(&transaction, b, t);
  });
  const auto first = map.Find(name);
  if (!first) return nxe_ObjectNotFound;
  FreeChain(transaction, *header, *first, false);
  map.Remove(name);
  const uint32_t mapBlock = getU32(area + kStreamAreaMapBlock);
  // Removing the last name drops the map's chain as well and resets the field to 0, so LoadMap
  // sees an empty map again. `mapBlock` cannot be 0 here, since the name was just found in a map
  // read from it.
  if (map.Empty()) {
    FreeChain(transaction, *header, mapBlock, false);
    putU32(area + kStreamAreaMapBlock, 0);
  } else {
    const std::vector<uint8_t> encoded = map.Encode();
    putU32(area + kStreamAreaMapBlock,
           WriteChain(transaction, *header, mapBlock, kStreamTagMap, encoded));
  }
  return nxe_NoError;
}

int32_t Tnx1xStreamEngine::ListStreams(TnxBaseTransaction* transaction,
                                       std::vector<std::string>& names) {
  names.clear();
  auto header = file_.AccessHeader(transaction, false);
  TnxStreamMap map = LoadMap(file_.file, *header, [&](uint32_t b, std::vector<uint8_t>& t) {
    ReadChain(transaction, b, t);
  });
  for (const auto& entry : map.Entries()) names.push_back(entry.name);
  // The dictionary stream has no map entry, so its name is added separately, after the names from
  // the map.
  if (getU32(StreamArea(*header) + kStreamAreaDictBlock) != 0) {
    names.emplace_back(kDictStreamName);
  }
  return nxe_NoError;
}

// The registry is built on first use, which C++ makes thread-safe for a local static. It is never
// deleted, so it stays usable while other static objects are being destroyed.
TnxStreamEngineRegistry& StreamEngines() {
  static TnxStreamEngineRegistry* registry = [] {
    auto* r = new TnxStreamEngineRegistry("stream");
    r->Register(std::string(kDefaultEngineName), [](TnxEngineFile file) {
      return std::unique_ptr<TnxBaseStreamEngine>(new Tnx1xStreamEngine(file));
    });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
