// The indices engine: owns the index header block of a table (layout in
// storage/index/index_layout.h; its number is kept in header area 5 of the file header) and one
// index engine per index of the table's dictionary, created by the engine name of each index
// descriptor from IndexEngines().
//
// Every operation takes the caller's transaction; nullptr reads the committed state. Used by
// one thread at a time (the server serialises writers of a table).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/index/index_engine.h"

namespace tessera {

class TnxDataDictionary;

class TnxBaseIndicesEngine {
 public:
  TnxBaseIndicesEngine() = default;
  TnxBaseIndicesEngine(const TnxBaseIndicesEngine&) = delete;
  TnxBaseIndicesEngine& operator=(const TnxBaseIndicesEngine&) = delete;
  virtual ~TnxBaseIndicesEngine() = default;

  // Table creation: sets header area 5 to "none", then adds every index of the dictionary.
  // Requires: an active transaction; the table has no index header yet.
  virtual void Create(TnxBaseTransaction& transaction) = 0;
  // Makes index `number` of the dictionary known: creates the index header block on first use
  // (all key lengths 0, all key and node counts 0, all roots "none"), frees any tree still
  // registered under the number, writes the index's key length, root "none", key and node
  // count 0. The index engines are re-created from the dictionary first.
  // Errors: 15425 "Index number passed to routine is out of range" for a number outside the
  // dictionary's indexes; the engine's creation errors (15503, 15494).
  virtual void AddIndex(TnxBaseTransaction& transaction, int32_t number) = 0;
  // Forgets index `number` after the dictionary has dropped it: frees its tree, shifts the
  // entries of all higher-numbered indexes down by one (key lengths, key counts, roots, node
  // counts; the last entries become 0, 0, "none", 0) and re-creates the index engines.
  // Errors: 15425 for a number outside 0..255.
  virtual void RemoveIndex(TnxBaseTransaction& transaction, int32_t number) = 0;
  // The index engine of index `number` (owned by this object, valid until the next AddIndex /
  // RemoveIndex). Errors: 15425 for a number outside the indexes.
  virtual TnxBaseIndexEngine& IndexEngine(int32_t number) = 0;
  virtual int32_t IndexCount() const = 0;
  // The verification walk of every index (see TnxBaseIndexEngine::CheckIndex), in index order.
  virtual std::vector<std::string> CheckIndexes(TnxBaseTransaction* transaction) = 0;
};

// The indices engine of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xIndicesEngine : public TnxBaseIndicesEngine {
 public:
  // Binds to the table's file and dictionary (both outlive this object) and creates the index
  // engines. Errors: 15491 when the dictionary's format is not "NX!1"; 15503 "Unknown index
  // engine: \"%s\"" for an unregistered index engine name; the engines' errors.
  Tnx1xIndicesEngine(TnxEngineFile file, const TnxDataDictionary& dictionary);

  void Create(TnxBaseTransaction& transaction) override;
  void AddIndex(TnxBaseTransaction& transaction, int32_t number) override;
  void RemoveIndex(TnxBaseTransaction& transaction, int32_t number) override;
  TnxBaseIndexEngine& IndexEngine(int32_t number) override;
  int32_t IndexCount() const override { return static_cast<int32_t>(engines_.size()); }
  std::vector<std::string> CheckIndexes(TnxBaseTransaction* transaction) override;

  // The index header block (kNoIndexBlock when there is none).
  uint32_t HeaderBlock(TnxBaseTransaction* transaction) const;

 private:
  void BindEngines();
  // The index header block taken for writing (created when missing).
  TnxBlockRef HeaderForWriting(TnxBaseTransaction& transaction, bool create);

  TnxEngineFile file_;
  const TnxDataDictionary& dictionary_;
  std::vector<std::unique_ptr<TnxBaseIndexEngine>> engines_;
};

using TnxIndicesEngineRegistry =
    TnxEngineRegistry<TnxBaseIndicesEngine, TnxEngineFile, const TnxDataDictionary&>;
// The registry of indices engines ("indices" in the unknown-engine message). Thread-safe.
TnxIndicesEngineRegistry& IndicesEngines();

}  // namespace tessera
