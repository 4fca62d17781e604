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

#include "infra/endian.h"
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

// A shortcut for comparing whole keys (field count 0, partial length 0), decided once per
// engine: when `kind` is not None, a key stands for the one signed 64-bit number Value()
// gives, and CompareKeys(a, b, 0, 0) equals nxCompareValues(Value(a), Value(b)), negated when
// `descending`. A caller comparing many keys (the index engine's searches) uses it instead of
// CompareKeys; engines whose keys are not one integer leave `kind` None.
struct TnxDirectKeyOrder {
  enum class Kind : uint8_t { None, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64 };
  Kind kind = Kind::None;
  // Offset of the little-endian value in the key.
  int32_t valueOffset = 0;
  // Bit 0 of byte 0 set marks a null key, before every value. Never with Int64 (whose values
  // take every 64-bit number).
  bool nullable = false;
  bool descending = false;

  bool Direct() const { return kind != Kind::None; }
  // Requires: Direct().
  int64_t Value(const uint8_t* key) const {
    if (nullable && (key[0] & 1u) != 0) return INT64_MIN;
    const uint8_t* v = key + valueOffset;
    switch (kind) {
      case Kind::Int8:
        return getI8(v);
      case Kind::UInt8:
        return getU8(v);
      case Kind::Int16:
        return getI16(v);
      case Kind::UInt16:
        return getU16(v);
      case Kind::Int32:
        return getI32(v);
      case Kind::UInt32:
        return getU32(v);
      case Kind::Int64:
      case Kind::None:
        break;
    }
    return getI64(v);
  }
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

  // The whole-key shortcut of this engine (kind None when it has none). Fixed at creation.
  const TnxDirectKeyOrder& DirectOrder() const { return directOrder_; }

  // A new key buffer of KeyLength() bytes from the item pools, initialised by InitKey.
  // Ownership: the caller's; give it back with FreeKey. Raises EnxOutOfMemory.
  uint8_t* NewKey() const;
  // Gives back a buffer from NewKey (null is ignored).
  static void FreeKey(uint8_t* key);

 protected:
  // For engines whose whole keys are one integer; called from their constructor.
  void SetDirectOrder(const TnxDirectKeyOrder& order) { directOrder_ = order; }

 private:
  TnxDirectKeyOrder directOrder_;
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
