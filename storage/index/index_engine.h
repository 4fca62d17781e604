// The index engine: one B+-tree of fixed-size entries per index of a table, kept in "NXIH"
// blocks of the table file (layout in storage/index/index_layout.h). An index engine inserts,
// deletes and finds entries (key and record reference) and moves cursor positions
// (Tnx1xIndexPath) along the chain of leaves. Keys are built and compared by the index's key
// engine (storage/key/key_engine.h): the reference key for the sequential access index,
// composite keys for field indexes (equal keys ordered by reference when duplicates are
// allowed).
//
// Every operation takes the caller's transaction: changes are made in it (blocks through the
// buffer manager, the index header block and header area 5 of the file header); reads with
// nullptr see the committed state. The engine holds no locks: the server serialises writers of
// a table. An engine object is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "storage/format/engine_registry.h"
#include "storage/format/file_header.h"
#include "storage/index/index_layout.h"
#include "storage/key/key_engine.h"

namespace tessera {

class TnxDataDictionary;
class TnxIndexDescriptor;
class TnxIndexTree;

// Errors of the index engines: 15424 (a block that is not a node of the index), 15425 (index
// number out of range), 15491, 15494, 15503, 8962 (corruption found inside a node).
class EnxIndexEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// Where a cursor position stands.
enum class TnxIndexPathState {
  BeforeFirst,  // before the first entry of the index
  OnKey,        // on the entry (leaf, slot)
  BetweenKeys,  // just before the entry (leaf, slot); its key and reference are in the path
  OnKeyExact,   // on the entry, found by an exact search
  AfterLast,    // after the last entry
};

// How FindKey positions a path (the cursor operations of the server pick the mode). "Equal"
// compares over the field count and partial length given, and the reference when one is
// given for an index unique by reference.
enum class TnxIndexSearchMode : int32_t {
  FirstEqual = 0,           // the first entry equal to the key
  FirstGreaterOrEqual = 1,  // the first entry not below the key
  FirstGreater = 2,         // the first entry above the key
  LastEqual = 3,            // the last entry equal to the key
  LastLessOrEqual = 4,      // the last entry not above the key
  LastLess = 5,             // the last entry below the key
};

// A cursor position in one index. Owned by its cursor; made by NewPath.
class TnxBaseIndexPath {
 public:
  virtual ~TnxBaseIndexPath() = default;
  TnxBaseIndexPath(const TnxBaseIndexPath&) = default;
  TnxBaseIndexPath& operator=(const TnxBaseIndexPath&) = default;

  int32_t IndexNumber() const { return indexNumber_; }
  TnxIndexPathState State() const { return state_; }
  // The current entry's key (KeyLength() bytes) and reference; meaningful in OnKey, OnKeyExact
  // and BetweenKeys (the entry that follows the position).
  const uint8_t* Key() const { return key_.data(); }
  uint64_t RefNr() const { return refNr_; }
  uint32_t LeafBlock() const { return leaf_; }
  uint32_t Slot() const { return slot_; }
  uint64_t LeafChangeCounter() const { return counter_; }
  bool IsOnKey() const {
    return state_ == TnxIndexPathState::OnKey || state_ == TnxIndexPathState::OnKeyExact;
  }

  void SetToBeginning() { state_ = TnxIndexPathState::BeforeFirst; }
  void SetToEnd() { state_ = TnxIndexPathState::AfterLast; }

 protected:
  TnxBaseIndexPath(int32_t indexNumber, uint32_t keyLength)
      : indexNumber_(indexNumber), key_(keyLength, 0) {}

 private:
  friend class TnxIndexTree;
  int32_t indexNumber_;
  std::vector<uint8_t> key_;
  uint64_t refNr_ = 0;
  TnxIndexPathState state_ = TnxIndexPathState::BeforeFirst;
  uint32_t leaf_ = kNoIndexBlock;
  uint32_t slot_ = 0;
  uint64_t counter_ = 0;
};

class Tnx1xIndexPath : public TnxBaseIndexPath {
 public:
  Tnx1xIndexPath(int32_t indexNumber, uint32_t keyLength)
      : TnxBaseIndexPath(indexNumber, keyLength) {}
};

// The common interface of index engines.
class TnxBaseIndexEngine {
 public:
  TnxBaseIndexEngine() = default;
  TnxBaseIndexEngine(const TnxBaseIndexEngine&) = delete;
  TnxBaseIndexEngine& operator=(const TnxBaseIndexEngine&) = delete;
  virtual ~TnxBaseIndexEngine() = default;

  // A cursor position for this index, before the first entry. Ownership: the caller's.
  virtual std::unique_ptr<TnxBaseIndexPath> NewPath() = 0;
  // Revalidates `path` after changes made since it was positioned: a leaf with the same
  // change counter keeps the position; otherwise the entry is searched for again (in the same
  // leaf, then from the root). A vanished entry leaves the path between keys, just before the
  // entry that followed it; an empty index leaves it at an end.
  virtual void Resync(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) = 0;
  // Frees every node; root -1, node count 0, key count 0. Requires: an active transaction.
  virtual void ClearIndex(TnxBaseTransaction& transaction) = 0;
  // Removes the entry (key, refNr); key count - 1. Returns false (changing nothing) when there
  // is no such entry. `path`, when given, is left just before the entry that followed.
  virtual bool DeleteKey(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                         TnxBaseIndexPath* path) = 0;
  // Adds the entry (key, refNr); key count + 1. Returns false (changing nothing) when an equal
  // entry exists (the server reports 9729 "Key violation."). `path`, when given, is set on the
  // new entry.
  virtual bool InsertKey(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                         TnxBaseIndexPath* path) = 0;
  // InsertKey starting where `path` stands: where a search for the key (FindKey) or the
  // previous insert left it. The entry goes where InsertKey would put it; the path only spares
  // the search from the root when its leaf is unchanged since (same change counter) and the
  // entry belongs in that leaf. `path` is then set on the new entry (unchanged when false is
  // returned). Default: InsertKey with the path.
  virtual bool InsertKeyNear(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                             TnxBaseIndexPath& path) {
    return InsertKey(transaction, key, refNr, &path);
  }
  // Positions `path` by `mode` (see TnxIndexSearchMode) for `key` compared over `fieldCount`
  // fields and `partialLength` characters (key engine rules); `refNr` (0 = none) breaks ties
  // of a full key in an index unique by reference. Returns whether an entry was found; the
  // path is then on it (OnKeyExact when it equals the key). Nothing found: exact modes leave
  // the path between keys where the key would go (or after the last entry); modes 1 and 2 go
  // after the last entry, modes 4 and 5 before the first.
  virtual bool FindKey(TnxBaseTransaction* transaction, TnxIndexSearchMode mode, const uint8_t* key,
                       int32_t fieldCount, int32_t partialLength, uint64_t refNr,
                       TnxBaseIndexPath& path) = 0;
  // Moves to the next / previous entry along the leaves (revalidating first). Returns false at
  // the end (path after the last / before the first entry).
  virtual bool NextKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) = 0;
  virtual bool PriorKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) = 0;
  // The key count from the index header (0 when the table has no index header yet).
  virtual uint32_t KeyCount(TnxBaseTransaction* transaction) = 0;
  // Walks the whole tree and returns one text per fault found (order within nodes, key
  // counts, node counts, separators, depth, the leaf chain), each naming block and slot.
  // Empty when the index is sound. Reads only.
  virtual std::vector<std::string> CheckIndex(TnxBaseTransaction* transaction) = 0;
};

// The index engine of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xIndexEngine : public TnxBaseIndexEngine {
 public:
  // An engine for index `indexNumber` (0..255, else 15425) called `name`, with `keyEngine`
  // (owned), whose key is the reference when `refKey`, unique by reference when `allowDups`
  // and not `refKey`. The geometry follows from the file's usable block size.
  // Errors: 15494 "Maximum key size has been exceeded. Index: #%d %s" when a node of the
  // file's blocks cannot hold three entries.
  Tnx1xIndexEngine(TnxEngineFile file, int32_t indexNumber, std::string name,
                   std::unique_ptr<TnxBaseKeyEngine> keyEngine, bool refKey, bool allowDups);
  // The engine of a dictionary's index: its key engine from the key descriptor.
  // Errors: those of CreateKeyEngine; 15494 as above.
  Tnx1xIndexEngine(TnxEngineFile file, const TnxIndexDescriptor& descriptor);

  // Requires the dictionary's signature "NX!1" (else 15491 "Tnx1xIndexEngine can only be used
  // with Tessera 1.x files") and raises the block-size code of each index's file so that a node
  // holds three entries (15494 with the index number and name when even 65536 bytes do not).
  // Called before a table is created or an index added.
  static void CheckDictionary(TnxDataDictionary& dictionary);

  int32_t IndexNumber() const { return indexNumber_; }
  const std::string& Name() const { return name_; }
  const TnxIndexGeometry& Geometry() const { return geometry_; }
  const TnxBaseKeyEngine& KeyEngine() const { return *keyEngine_; }
  const TnxEngineFile& EngineFile() const { return file_; }

  std::unique_ptr<TnxBaseIndexPath> NewPath() override;
  void Resync(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) override;
  void ClearIndex(TnxBaseTransaction& transaction) override;
  bool DeleteKey(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                 TnxBaseIndexPath* path) override;
  bool InsertKey(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                 TnxBaseIndexPath* path) override;
  bool InsertKeyNear(TnxBaseTransaction& transaction, const uint8_t* key, uint64_t refNr,
                     TnxBaseIndexPath& path) override;
  bool FindKey(TnxBaseTransaction* transaction, TnxIndexSearchMode mode, const uint8_t* key,
               int32_t fieldCount, int32_t partialLength, uint64_t refNr,
               TnxBaseIndexPath& path) override;
  bool NextKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) override;
  bool PriorKey(TnxBaseTransaction* transaction, TnxBaseIndexPath& path) override;
  uint32_t KeyCount(TnxBaseTransaction* transaction) override;
  std::vector<std::string> CheckIndex(TnxBaseTransaction* transaction) override;

  // Writes `newNumber` (0..255) into every node of this index's tree, before the indices
  // engine moves the index's header entries to that number. Requires: an active transaction.
  void RenumberNodes(TnxBaseTransaction& transaction, int32_t newNumber);

  // The root block and node count from the index header (kNoIndexBlock / 0 when none).
  uint32_t RootBlock(TnxBaseTransaction* transaction);
  uint32_t NodeCount(TnxBaseTransaction* transaction);

 private:
  friend class TnxIndexTree;

  TnxEngineFile file_;
  int32_t indexNumber_;
  std::string name_;
  std::unique_ptr<TnxBaseKeyEngine> keyEngine_;
  TnxIndexGeometry geometry_;
  std::mt19937 random_;
  // The index header block number an operation last read from header area 5 (kNoIndexBlock
  // before the first), so that later operations need not read block 0 for it. Sound because
  // area 5 goes from none to the header's number once, when the table's first index is
  // added, and the header block is never freed or moved: a block holding an index header, as
  // a transaction sees it, is the one area 5 names for that transaction (a header made in a
  // transaction that was rolled back leaves a block beyond the end or a free one). Atomic:
  // readers in several threads may note it.
  std::atomic<uint32_t> headerHint_{kNoIndexBlock};
  // The root node an operation last read from the index header (kNoIndexBlock before the
  // first), where a search may start without reading the header. It may have stopped being
  // the root (a split root is a child of the new one; a freed root may be any node since):
  // a search from it is taken only when it ends inside a leaf's entries (see
  // TnxIndexTree::LocateFromHint), and gives the position a search from the root gives.
  // Atomic as headerHint_.
  std::atomic<uint32_t> rootHint_{kNoIndexBlock};
};

// The registry of index engines ("index" in the unknown-engine message); "nx1xDefault" is
// Tnx1xIndexEngine. Thread-safe.
using TnxIndexEngineRegistry =
    TnxEngineRegistry<TnxBaseIndexEngine, TnxEngineFile, const TnxIndexDescriptor&>;
TnxIndexEngineRegistry& IndexEngines();

// Header area 5 of a file header image: the index header block (kNoIndexBlock = none).
uint32_t GetIndexHeaderBlock(const TnxBaseFileHeaderAccess& header);
// The same, from block 0 as `transaction` sees it.
uint32_t GetIndexHeaderBlock(const TnxEngineFile& file, TnxBaseTransaction* transaction);

}  // namespace tessera
