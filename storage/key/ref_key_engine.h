// The reference key engine ("RefDefault"): the key of the sequential access index, which lists
// records in the order of their record references.
//
// Key (8 bytes): the record reference, a 64-bit little-endian integer. An initialised key is 0.
// Keys compare as signed 64-bit numbers. Field count and partial length are ignored; building
// needs no record.
//
// Thread-safety: immutable; used by several threads at once.
#pragma once

#include "storage/key/key_engine.h"

namespace tessera {

class TnxRefKeyEngine : public TnxBaseKeyEngine {
 public:
  // Raises: EnxKeyEngineException 10004 "TnxRefKeyEngine requires a TnxRefKeyDescriptor" when
  // `descriptor` is of another kind.
  explicit TnxRefKeyEngine(const TnxBaseKeyDescriptor& descriptor);

  // Always 8.
  int32_t KeyLength() const override { return kKeyLength; }
  void InitKey(uint8_t* key) const override;
  // Writes `refNr`; `record` may be null.
  void BuildKey(const uint8_t* record, uint64_t refNr, uint8_t* key, int32_t fieldCount,
                int32_t partialLength) const override;
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                  int32_t partialLength) const override;

  static constexpr int32_t kKeyLength = 8;
};

}  // namespace tessera
