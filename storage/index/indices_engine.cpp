/*
 * Keeps a table's index header block in step with its dictionary and holds one index engine per
 * dictionary index. Adding or removing an index takes that block for writing through one shared
 * helper, changes the per-index entries in it, and leaves tree work to the bound engine. The
 * dictionary must change first: the engines are rebuilt from it, so between a dictionary change
 * and the rebind they still describe the old numbering, which removal relies on. The default
 * engine is also registered here by name.
 */
#include "storage/index/indices_engine.h"

#include <cstring>

#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"

namespace tessera {

Tnx1xIndicesEngine::Tnx1xIndicesEngine(TnxEngineFile file, const TnxDataDictionary& dictionary)
    : file_(file), dictionary_(dictionary) {
  if (dictionary.FileFormatSignature() != kFileFormatSignature) {
    throw EnxIndexEngineException(nxe_IncompatibleSubEngine,
                                  "%s can only be used with Tessera 1.x files",
                                  "Tnx1xIndicesEngine");
  }
  BindEngines();
}

void Tnx1xIndicesEngine::BindEngines() {
  // Built aside and moved in at the end: if creating one engine throws, engines_ keeps its
  // previous set.
  std::vector<std::unique_ptr<TnxBaseIndexEngine>> engines;
  for (int32_t i = 0; i < dictionary_.IndexCount(); ++i) {
    const TnxIndexDescriptor& descriptor = *dictionary_.IndexDescriptor(i);
    engines.push_back(IndexEngines().Create(descriptor.IndexEngineName(), file_, descriptor));
  }
  engines_ = std::move(engines);
}

uint32_t Tnx1xIndicesEngine::HeaderBlock(TnxBaseTransaction* transaction) const {
  return GetIndexHeaderBlock(file_, transaction);
}

TnxBlockRef Tnx1xIndicesEngine::HeaderForWriting(TnxBaseTransaction& transaction, bool create) {
  // Taken for writing on every call, since the create branch below allocates from the file header
  // and stores the new block's number in it.
  auto fileHeader = file_.AccessHeader(&transaction, true);
  const uint32_t number = GetIndexHeaderBlock(*fileHeader);
  if (number != kNoIndexBlock) {
    TnxBlockRef block = ReadBlockOfKind(file_.manager, file_.file, &transaction, true, number,
                                        kSigIndexBlock, TnxBlockKind::Index);
    uint8_t* h = block.Data();
    // Tree nodes are index blocks too, so the role is what tells the header from a node; it is
    // checked before the change counter is touched.
    if (getU8(h + kIhRole) != static_cast<uint8_t>(TnxIndexBlockRole::Header)) {
      throw EnxIndexEngineException(
          nxe_NotIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
          file_.file.FileName().c_str(), static_cast<int32_t>(number));
    }
    putU64(h + kIhChangeCounter, getU64(h + kIhChangeCounter) + 1);
    return block;
  }
  // With create false, a table without a header block yields an empty handle, which callers must
  // test before using.
  if (!create) return TnxBlockRef();
  TnxBlockRef block = fileHeader->AllocateBlock();
  uint8_t* h = block.Data();
  SetBlockSignature(h, kSigIndexBlock);
  std::memset(h + kIhChangeCounter, 0, block.Size() - kIhChangeCounter);
  putU8(h + kIhRole, static_cast<uint8_t>(TnxIndexBlockRole::Header));
  for (int32_t i = 0; i < kMaxIndexCount; ++i) PutIhRoot(h, i, kNoIndexBlock);
  putU32(fileHeader->Area(TnxHeaderArea::IndicesEngine), block.BlockNumber());
  // Adding the index takes the new block for writing once more.
  putU64(h + kIhChangeCounter, 1);
  return block;
}

void Tnx1xIndicesEngine::Create(TnxBaseTransaction& transaction) {
  {
    // The inner scope lets go of the file header before AddIndex takes it again. With the number
    // set to none, the first AddIndex creates the header block and later ones reuse it.
    auto fileHeader = file_.AccessHeader(&transaction, true);
    putU32(fileHeader->Area(TnxHeaderArea::IndicesEngine), kNoIndexBlock);
  }
  for (int32_t i = 0; i < dictionary_.IndexCount(); ++i) AddIndex(transaction, i);
}

void Tnx1xIndicesEngine::AddIndex(TnxBaseTransaction& transaction, int32_t number) {
  // Two upper limits apply: the dictionary must already hold the index, and the header block has
  // only kMaxIndexCount entries.
  if (number < 0 || number >= dictionary_.IndexCount() || number >= kMaxIndexCount) {
    throw EnxIndexEngineException(nxe_IndexNumberOutOfRange);
  }
  // Must precede the lookup below, because the engines bound earlier may not include the index
  // just added to the dictionary.
  BindEngines();
  auto& engine = static_cast<Tnx1xIndexEngine&>(*engines_[static_cast<size_t>(number)]);
  {
    TnxBlockRef header = HeaderForWriting(transaction, false);
    // A tree still registered under this number belongs to no index any more.
    if (header && GetIhRoot(header.Data(), number) != kNoIndexBlock) {
      // Let go first, as clearing the tree updates this same header block through the engine's own
      // access.
      header.Release();
      engine.ClearIndex(transaction);
    }
  }
  TnxBlockRef header = HeaderForWriting(transaction, true);
  uint8_t* h = header.Data();
  PutIhKeyLength(h, number, static_cast<uint16_t>(engine.Geometry().keyLength));
  PutIhRoot(h, number, kNoIndexBlock);
  PutIhKeyCount(h, number, 0);
  PutIhNodeCount(h, number, 0);
}

void Tnx1xIndicesEngine::RemoveIndex(TnxBaseTransaction& transaction, int32_t number) {
  // Not checked against the dictionary, which has already dropped the index and may now hold fewer
  // than number + 1.
  if (number < 0 || number >= kMaxIndexCount) {
    throw EnxIndexEngineException(nxe_IndexNumberOutOfRange);
  }
  {
    TnxBlockRef header = HeaderForWriting(transaction, false);
    if (!header) {
      BindEngines();
      return;
    }
    // Read before the release, since the header data may not be used afterwards.
    const bool hasTree = GetIhRoot(header.Data(), number) != kNoIndexBlock;
    header.Release();
    // The engines bound before the dictionary dropped the index still know the old numbers
    // and geometries: free the dropped tree, then mark the nodes of every later index with
    // its new number.
    if (hasTree && number < IndexCount()) {
      engines_[static_cast<size_t>(number)]->ClearIndex(transaction);
    }
    // Runs before the header entries shift, while each engine's old number still leads to its
    // root. Removing index 1 of 0..3 marks the nodes of 2 as 1, then those of 3 as 2; going
    // upwards, each number is vacated before it is reused.
    for (int32_t i = number + 1; i < IndexCount(); ++i) {
      if (auto* engine = dynamic_cast<Tnx1xIndexEngine*>(engines_[static_cast<size_t>(i)].get())) {
        engine->RenumberNodes(transaction, i - 1);
      }
    }
  }
  TnxBlockRef header = HeaderForWriting(transaction, false);
  uint8_t* h = header.Data();
  // Ascending order reads each entry before it is overwritten: with number 1, entry 1 takes entry
  // 2, then 2 takes 3. The last entry has no successor and is cleared below; when number is the
  // last, the loop does nothing.
  for (int32_t i = number; i + 1 < kMaxIndexCount; ++i) {
    PutIhKeyLength(h, i, GetIhKeyLength(h, i + 1));
    PutIhKeyCount(h, i, GetIhKeyCount(h, i + 1));
    PutIhRoot(h, i, GetIhRoot(h, i + 1));
    PutIhNodeCount(h, i, GetIhNodeCount(h, i + 1));
  }
  const int32_t last = kMaxIndexCount - 1;
  PutIhKeyLength(h, last, 0);
  PutIhKeyCount(h, last, 0);
  PutIhRoot(h, last, kNoIndexBlock);
  PutIhNodeCount(h, last, 0);
  header.Release();
  // Only now do the header entries match the dictionary's new numbering, so engines created here
  // find their own roots.
  BindEngines();
}

TnxBaseIndexEngine& Tnx1xIndicesEngine::IndexEngine(int32_t number) {
  // Checked against the engines bound now, not the dictionary, so an index added there is refused
  // until AddIndex has run.
  if (number < 0 || number >= IndexCount()) {
    throw EnxIndexEngineException(nxe_IndexNumberOutOfRange);
  }
  return *engines_[static_cast<size_t>(number)];
}

std::vector<std::string> Tnx1xIndicesEngine::CheckIndexes(TnxBaseTransaction* transaction) {
  std::vector<std::string> faults;
  for (auto& engine : engines_) {
    std::vector<std::string> more = engine->CheckIndex(transaction);
    faults.insert(faults.end(), more.begin(), more.end());
  }
  return faults;
}

TnxIndicesEngineRegistry& IndicesEngines() {
  // Built once, on first use, with the default engine registered inside the initialiser, so no
  // caller sees the registry without it. It is never deleted and so stays usable during static
  // destruction.
  static TnxIndicesEngineRegistry* registry = [] {
    auto* r = new TnxIndicesEngineRegistry("indices");
    r->Register(std::string(kDefaultEngineName),
                [](TnxEngineFile file, const TnxDataDictionary& dictionary) {
                  return std::unique_ptr<TnxBaseIndicesEngine>(
                      std::make_unique<Tnx1xIndicesEngine>(file, dictionary));
                });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
