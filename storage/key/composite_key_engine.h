// The composite key engine ("CompositeDefault"): keys built from fields of the record, one key
// field engine per key field of a TnxCompKeyDescriptor, in descriptor order.
//
// Key layout (KeyLength() = null map + the sum of the key fields' lengths):
//
//   Offset                    Size                      Content
//   0                         (field count + 7) / 8     null map: bit i (byte i / 8, bit i % 8,
//                                                       least significant first) set when key
//                                                       field i is null or not given
//   null map size + sum of    each key field's length   key field i's bytes
//   the lengths before i                                (storage/key/key_field_engine.h)
//
// An initialised key has every null map byte 0xFF and all field bytes 0.
//
// Building (record, n fields, partial length p; field spans as in storage/key/key_engine.h):
// each completely built field that is not null in the record gets its key bytes and its null
// bit cleared; then, when p > 0, the next field, unless null, is built from its first p
// characters (10000 "Invalid field type." when it is not a string field).
//
// Comparing: field by field over the same spans; two nulls are equal, a null field sorts before
// a value, otherwise the key field engine decides (a partial string field over at most p
// characters); a descending field negates its result, null ordering included, so that a
// descending field lists its values, then its nulls. The first unequal field gives the answer.
//
// Thread-safety: immutable after creation; used by several threads at once.
#pragma once

#include <memory>
#include <vector>

#include "storage/key/key_engine.h"
#include "storage/key/key_field_engine.h"

namespace tessera {

class TnxCompositeKeyEngine : public TnxBaseKeyEngine {
 public:
  // Creates the key field engines from the descriptor and its dictionary.
  // Raises: EnxKeyEngineException 10004 "TnxCompositeKeyEngine requires a TnxCompKeyDescriptor"
  // for another kind of descriptor, 10004 "Invalid descriptor." for one outside a dictionary
  // or without key fields; 15503 for an unregistered key field engine; 12289 for a BLOB key
  // field; 9999 "Invalid field number: %d" for a key field naming no field.
  explicit TnxCompositeKeyEngine(const TnxBaseKeyDescriptor& descriptor);
  ~TnxCompositeKeyEngine() override;

  int32_t KeyLength() const override { return keyLength_; }
  void InitKey(uint8_t* key) const override;
  // Raises 9986 "Invalid parameter." without a record, 10000 as above.
  void BuildKey(const uint8_t* record, uint64_t refNr, uint8_t* key, int32_t fieldCount,
                int32_t partialLength) const override;
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                  int32_t partialLength) const override;

  int32_t KeyFieldCount() const { return static_cast<int32_t>(parts_.size()); }
  // Requires: 0 <= i < KeyFieldCount().
  const TnxCompositeKeyFieldEngine& KeyFieldEngine(int32_t i) const {
    return *parts_[static_cast<size_t>(i)].engine;
  }
  // Offset of key field i's bytes in the key. Requires: 0 <= i < KeyFieldCount().
  int32_t KeyFieldOffset(int32_t i) const { return parts_[static_cast<size_t>(i)].keyOffset; }
  int32_t NullMapLength() const { return nullMapLength_; }
  // True when key field i is null in `key`. Requires: 0 <= i < KeyFieldCount().
  static bool KeyFieldIsNull(const uint8_t* key, int32_t i);

 private:
  struct Part {
    std::unique_ptr<TnxCompositeKeyFieldEngine> engine;
    int32_t keyOffset = 0;
  };
  // Completely handled fields for a field count and partial length.
  int32_t FullFields(int32_t fieldCount, int32_t partialLength) const;
  int CompareField(int32_t i, const uint8_t* key1, const uint8_t* key2,
                   int32_t partialLength) const;

  std::vector<Part> parts_;
  int32_t nullMapLength_ = 0;
  int32_t keyLength_ = 0;
  int32_t nullFlagOffset_ = 0;
};

}  // namespace tessera
