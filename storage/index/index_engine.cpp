/*
 * Carries out index operations by making a TnxIndexTree for the one call, bound to this engine and
 * the caller's transaction, and leaving the work on the nodes to it. The engine holds what
 * outlasts a call, such as the key engine and the node geometry computed on construction.
 * CheckDictionary applies the constructor's size test to a dictionary beforehand and raises block
 * sizes where needed. Moves to the next or prior key revalidate the path before stepping. A
 * registry makes engines by name from a file and an index descriptor.
 */
#include "storage/index/index_engine.h"

#include <algorithm>
#include <cstring>

#include "storage/crypto/encryption_engine.h"
#include "storage/dict/data_dictionary.h"
#include "storage/file/base_file.h"
#include "storage/format/block_check.h"
#include "storage/index/index_tree.h"

namespace tessera {

uint32_t GetIndexHeaderBlock(const TnxBaseFileHeaderAccess& header) {
  return getU32(header.Area(TnxHeaderArea::IndicesEngine));
}

uint32_t GetIndexHeaderBlock(const TnxEngineFile& file, TnxBaseTransaction* transaction) {
  return file.HeaderAreaU32(transaction, TnxHeaderArea::IndicesEngine);
}

Tnx1xIndexEngine::Tnx1xIndexEngine(TnxEngineFile file, int32_t indexNumber, std::string name,
                                   std::unique_ptr<TnxBaseKeyEngine> keyEngine, bool refKey,
                                   bool allowDups)
    : file_(file),
      indexNumber_(indexNumber),
      name_(std::move(name)),
      keyEngine_(std::move(keyEngine)),
      random_(std::random_device{}()) {
  if (indexNumber < 0 || indexNumber >= kMaxIndexCount) {
    throw EnxIndexEngineException(nxe_IndexNumberOutOfRange);
  }
  if (!keyEngine_) throw EnxIndexEngineException(nxe_InvalidParameter);
  // Asks the key engine for its length, hence the null check before it. The geometry also depends
  // on the usable block size, so it holds for this file only.
  geometry_ = ComputeIndexGeometry(static_cast<uint32_t>(keyEngine_->KeyLength()), refKey,
                                   allowDups, file_.file.UsableBlockSize());
  // Two separate limits: a node must fit the usable part of a block, and the stored key length may
  // not exceed 65,535 however large the blocks are.
  if (file_.file.UsableBlockSize() < RequiredIndexUsableSize(geometry_) ||
      geometry_.storedKeyLength > 0xFFFFu) {
    // The text takes name_, because the parameter `name` has already been moved from.
    throw EnxIndexEngineException(nxe_MaxKeySizeExceeded,
                                  "Maximum key size has been exceeded. Index: #%d %s", indexNumber,
                                  name_.c_str());
  }
}

namespace {
// The key is the record reference when its descriptor is a TnxRefKeyDescriptor or derives from it;
// for other types dynamic_cast gives null.
bool IsRefKeyDescriptor(const TnxIndexDescriptor& descriptor) {
  return dynamic_cast<const TnxRefKeyDescriptor*>(descriptor.KeyDescriptor()) != nullptr;
}
}  // namespace

Tnx1xIndexEngine::Tnx1xIndexEngine(TnxEngineFile file, const TnxIndexDescriptor& descriptor)
    : Tnx1xIndexEngine(file, descriptor.Number(), descriptor.Name(),
                       CreateKeyEngine(*descriptor.KeyDescriptor()), IsRefKeyDescriptor(descriptor),
                       descriptor.AllowDups()) {}

// Indexes are handled in order, and a code raised for one is where the next index in the same file
// starts, so codes only go up. When an index does not fit and this throws, codes raised for
// earlier indexes stay raised.
void Tnx1xIndexEngine::CheckDictionary(TnxDataDictionary& dictionary) {
  if (dictionary.FileFormatSignature() != kFileFormatSignature) {
    throw EnxIndexEngineException(nxe_IncompatibleSubEngine,
                                  "%s can only be used with Tessera 1.x files", "Tnx1xIndexEngine");
  }
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    const TnxIndexDescriptor& index = *dictionary.IndexDescriptor(i);
    const uint32_t keyLength = static_cast<uint32_t>(index.KeyDescriptor()->KeyLength());
    TnxFileDescriptor& fileDescriptor = *dictionary.FileDescriptor(index.FileNumber());
    bool fits = false;
    // Takes the first code that fits, from the file's present one upwards. For a file at code 0
    // where 0 and 1 are too small and 2 fits, the code becomes 2.
    for (int32_t code = fileDescriptor.BlockSizeCode();
         code <= static_cast<int32_t>(kMaxBlockSizeCode); ++code) {
      const uint32_t blockSize = BlockSizeFromCode(static_cast<uint32_t>(code));
      // An enciphered table's nodes lose the engine's overhead from every block.
      const std::string& encryption = dictionary.EncryptionEngine();
      // Measured after the overhead is taken off; with the full block size, keys could pass here
      // that the constructor refuses.
      const uint32_t usable =
          blockSize - (encryption.empty()
                           ? dictionary.BlockOverhead(blockSize)
                           : EngineOverhead(encryption, static_cast<uint32_t>(code)));
      const TnxIndexGeometry g =
          ComputeIndexGeometry(keyLength, IsRefKeyDescriptor(index), index.AllowDups(), usable);
      // The reverse of the constructor's test. The two must change together, or a dictionary
      // accepted here could fail when its engine is made.
      if (usable >= RequiredIndexUsableSize(g) && g.storedKeyLength <= 0xFFFFu) {
        if (code != fileDescriptor.BlockSizeCode()) fileDescriptor.SetBlockSizeCode(code);
        fits = true;
        break;
      }
    }
    if (!fits) {
      throw EnxIndexEngineException(nxe_MaxKeySizeExceeded,
                                    "Maximum key size has been exceeded. Index: #%d %s",
                                    index.Number(), index.Name().c_str());
    }
  }
}

// The path keeps its own copy of the current entry's key, so it is made with room for keyLength
// bytes.
std::unique_ptr<TnxBaseIndexPath> Tnx1xIndexEngine::NewPath() {
  return std::make_unique<Tnx1xIndexPath>(indexNumber_, geometry_.keyLength);
}

// A null header means that the table has no index header block yet, which counts as an empty
// index. RootBlock and NodeCount treat it the same way.
uint32_t Tnx1xIndexEngine::KeyCount(TnxBaseTransaction* transaction) {
  TnxIndexTree tree(*this, transaction);
  TnxBlockRef header = tree.ReadHeader(false);
  return header ? GetIhKeyCount(header.Data(), indexNumber_) : 0;
}

uint32_t Tnx1xIndexEngine::RootBlock(TnxBaseTransaction* transaction) {
  TnxIndexTree tree(*this, transaction);
  TnxBlockRef header = tree.ReadHeader(false);
  return header ? GetIhRoot(header.Data(), indexNumber_) : kNoIndexBlock;
}

uint32_t Tnx1xIndexEngine::NodeCount(TnxBaseTransaction* transaction) {
  TnxIndexTree tree(*this, transaction);
  TnxBlockRef header = tree.ReadHeader(false);
  return header ? GetIhNodeCount(header.Data(), indexNumber_) : 0;
}

// With false as the last argument, `path` is not a starting point; it only receives the position
// of the new entry and may be null.
bool Tnx1xIndexEngine::InsertKey(TnxBaseTransaction& transaction, const uint8_t* key,
                                 uint64_t refNr, TnxBaseIndexPath* path) {
  TnxIndexTree tree(*this, &transaction);
  return tree.Insert(key, refNr, path, false);
}

// With true, the insert may start from the leaf where `path` stands, so the path is both input and
// output and has to be given.
bool Tnx1xIndexEngine::InsertKeyNear(TnxBaseTransaction& transaction, const uint8_t* key,
                                     uint64_t refNr, TnxBaseIndexPath& path) {
  TnxIndexTree tree(*this, &transaction);
  return tree.Insert(key, refNr, &path, true);
}

bool Tnx1xIndexEngine::DeleteKey(TnxBaseTransaction& transaction, const uint8_t* key,
                                 uint64_t refNr, TnxBaseIndexPath* path) {
  TnxIndexTree tree(*this, &transaction);
  return tree.Delete(key, refNr, path);
}

void Tnx1xIndexEngine::ClearIndex(TnxBaseTransaction& transaction) {
  TnxIndexTree tree(*this, &transaction);
  tree.Clear();
}

// The range is checked before a tree is made, so a number out of range changes no node.
void Tnx1xIndexEngine::RenumberNodes(TnxBaseTransaction& transaction, int32_t newNumber) {
  if (newNumber < 0 || newNumber >= kMaxIndexCount) {
    throw EnxIndexEngineException(nxe_IndexNumberOutOfRange);
  }
  TnxIndexTree tree(*this, &transaction);
  tree.Renumber(newNumber);
}

bool Tnx1xIndexEngine::FindKey(TnxBaseTransaction* transaction, TnxIndexSearchMode mode,
                               const uint8_t* key, int32_t fieldCount, int32_t partialLength,
                               uint64_t refNr, TnxBaseIndexPath& path) {
  TnxIndexTree tree(*this, transaction);
  return tree.Find(mode, key, fieldCount, partialLength, refNr, path);
}

// Resync has to come before the step, since inserts and deletes may have made the path's leaf and
// slot stale. With entries 10, 20, 30 and the path on 20, deleting 20 leaves it just before 30, so
// the next key is 30 and none is skipped.
bool Tnx1xIndexEngine::NextKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) {
  TnxIndexTree tree(*this, transaction);
  tree.Resync(path);
  return tree.StepNext(path);
}

// Revalidates for the same reason as NextKey. In the example there, the path left just before 30
// moves back to 10.
bool Tnx1xIndexEngine::PriorKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) {
  TnxIndexTree tree(*this, transaction);
  tree.Resync(path);
  return tree.StepPrior(path);
}

void Tnx1xIndexEngine::Resync(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) {
  TnxIndexTree tree(*this, transaction);
  tree.Resync(path);
}

std::vector<std::string> Tnx1xIndexEngine::CheckIndex(TnxBaseTransaction* transaction) {
  TnxIndexTree tree(*this, transaction);
  return tree.Check();
}

// The registry is built on the first call, once even with several threads, and is not destroyed at
// exit. The registered function makes a new engine on each call and passes its ownership to the
// caller.
TnxIndexEngineRegistry& IndexEngines() {
  static TnxIndexEngineRegistry* registry = [] {
    auto* r = new TnxIndexEngineRegistry("index");
    r->Register(std::string(kDefaultEngineName),
                [](TnxEngineFile file, const TnxIndexDescriptor& descriptor) {
                  return std::unique_ptr<TnxBaseIndexEngine>(
                      std::make_unique<Tnx1xIndexEngine>(file, descriptor));
                });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
