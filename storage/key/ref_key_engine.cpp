/*
 * Serves keys that are nothing but the record reference: the constructor refuses other descriptors
 * and announces a direct comparison order, and building and comparing read no record or field
 * settings.
 */
#include "storage/key/ref_key_engine.h"

#include "infra/endian.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {

TnxRefKeyEngine::TnxRefKeyEngine(const TnxBaseKeyDescriptor& descriptor) {
  if (dynamic_cast<const TnxRefKeyDescriptor*>(&descriptor) == nullptr) {
    throw EnxKeyEngineException(nxe_InvalidDescriptor,
                                std::string("TnxRefKeyEngine requires a TnxRefKeyDescriptor"));
  }
  // This must agree with CompareKeys: both treat the eight bytes as one signed number, with the
  // block in the high half, so references sort by block, then slot.
  TnxDirectKeyOrder order;
  order.kind = TnxDirectKeyOrder::Kind::Int64;
  SetDirectOrder(order);
}

void TnxRefKeyEngine::InitKey(uint8_t* key) const { putU64(key, 0); }

void TnxRefKeyEngine::BuildKey(const uint8_t*, uint64_t refNr, uint8_t* key, int32_t,
                               int32_t) const {
  putU64(key, refNr);
}

int TnxRefKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t, int32_t) const {
  return nxCompareValues(getI64(key1), getI64(key2));
}

}  // namespace tessera
