// Key engines: they turn a record buffer into the key of one index and compare two such keys.
// Every index of a table has one, created from the index's key descriptor by the engine name
// the descriptor gives (TnxBaseKeyDescriptor::KeyEngineName()); the index engine calls it for
// every key it stores, finds or orders.
//
// Registered key engines (at first use of the registry):
//   "RefDefault"        TnxRefKeyEngine        (storage/key/ref_key_engine.h)
//   "CompositeDefault"  TnxCompositeKeyEngine  (storage/key/composite_key_engine.h)
//
// Field count and partial length. Build and compare take a field count n and a partial length
// p (characters). The fields built (or compared) completely are the first min(n, field count)
// ones, one less when p > 0; n = 0 stands for all fields when p = 0 and for none when p > 0.
// When p > 0 the field after those is taken partially: at most its first p characters. Engines
// without fields (the reference key) ignore both.
//
// Key buffers have exactly KeyLength() bytes. NewKey/FreeKey allocate them from the memory
// manager's item pools (infra/memory_manager.h); TnxKeyBuffer holds one.
//
// Thread-safety: an engine is immutable after creation; every operation may run on several
// threads at once on distinct key buffers. The registry is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "infra/exception.h"
#include "storage/format/engine_registry.h"

namespace tessera {

class TnxBaseKeyDescriptor;

// Errors of the key engines: 9986 (no record), 10000 (partial key on a field that is not a
// string), 10004 (wrong kind of key descriptor), 12289 (a field type that cannot be a key),
// 15503 (unregistered key field engine or key engine).
class EnxKeyEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// The common interface of the key engines.
class TnxBaseKeyEngine {
 public:
  TnxBaseKeyEngine() = default;
  virtual ~TnxBaseKeyEngine() = default;
  TnxBaseKeyEngine(const TnxBaseKeyEngine&) = delete;
  TnxBaseKeyEngine& operator=(const TnxBaseKeyEngine&) = delete;

  // Length of one key in bytes (at least 1).
  virtual int32_t KeyLength() const = 0;

  // Writes the initial key into `key` (KeyLength() bytes): the key that holds no value.
  virtual void InitKey(uint8_t* key) const = 0;

  // Builds the key of a record into `key` (KeyLength() bytes; every byte is written).
  // `record` is a record buffer of the table's dictionary; `refNr` the record's reference
  // (used by engines whose key is the reference). `fieldCount` and `partialLength` as in the
  // file comment.
  // Raises: EnxKeyEngineException 9986 when the engine needs a record and `record` is null;
  // 10000 when the partially built field is not a string field.
  virtual void BuildKey(const uint8_t* record, uint64_t refNr, uint8_t* key, int32_t fieldCount,
                        int32_t partialLength) const = 0;

  // Compares two keys (KeyLength() bytes each) over `fieldCount` fields and `partialLength`
  // characters as in the file comment. Returns -1, 0 or 1 (key1 before, equal to, after key2).
  virtual int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                          int32_t partialLength) const = 0;

  // Copies KeyLength() bytes from `source` to `target` (they may be the same buffer).
  void CopyKey(uint8_t* target, const uint8_t* source) const;

  // A new key buffer of KeyLength() bytes from the item pools, initialised by InitKey.
  // Ownership: the caller's; give it back with FreeKey. Raises EnxOutOfMemory.
  uint8_t* NewKey() const;
  // Gives back a buffer from NewKey (null is ignored).
  static void FreeKey(uint8_t* key);
};

// RAII owner of one key buffer of an engine.
class TnxKeyBuffer {
 public:
  // A new initialised key of `engine`. Requires: `engine` outlives the buffer.
  explicit TnxKeyBuffer(const TnxBaseKeyEngine& engine) : key_(engine.NewKey()) {}
  ~TnxKeyBuffer() { TnxBaseKeyEngine::FreeKey(key_); }
  TnxKeyBuffer(const TnxKeyBuffer&) = delete;
  TnxKeyBuffer& operator=(const TnxKeyBuffer&) = delete;
  uint8_t* Get() const { return key_; }

 private:
  uint8_t* key_;
};

// The registry of key engines: a factory gets the key descriptor (which must belong to a
// prepared dictionary) and checks that it is of its kind (10004 otherwise).
using TnxKeyEngineRegistry = TnxEngineRegistry<TnxBaseKeyEngine, const TnxBaseKeyDescriptor&>;

// The process's key engine registry, with "RefDefault" and "CompositeDefault" registered.
// Further engines may be registered under other names. Thread-safe.
TnxKeyEngineRegistry& KeyEngineRegistry();

// Creates the key engine that `descriptor` names (its KeyEngineName()).
// Requires: `descriptor` belongs to an index of a dictionary that passed Prepare.
// Raises: 15503 "Unknown key engine: \"%s\"" for an unregistered name; the engine's own errors
// (10004, 12289, 15503 for key field engines, 9999 for a key field naming no field).
std::unique_ptr<TnxBaseKeyEngine> CreateKeyEngine(const TnxBaseKeyDescriptor& descriptor);

// Compares as the key engines answer: -1, 0 or 1.
template <typename T>
constexpr int nxCompareValues(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace tessera
