/*
 * Lays out multi-field keys, fills them from records and orders two of them. The constructor fixes
 * the layout once, a null map followed by the fields' bytes, and the other methods only read it.
 * Building and comparing both split their fields with FullFields, so the same field count and
 * partial length select the same fields in each. Converting and comparing a field's bytes is left
 * to its key field engine, while nulls and descending order are handled here.
 */
#include "storage/key/composite_key_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "storage/dict/data_dictionary.h"
#include "storage/dict/record_layout.h"

namespace tessera {

TnxCompositeKeyEngine::TnxCompositeKeyEngine(const TnxBaseKeyDescriptor& descriptor) {
  const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(&descriptor);
  if (key == nullptr) {
    throw EnxKeyEngineException(
        nxe_InvalidDescriptor,
        std::string("TnxCompositeKeyEngine requires a TnxCompKeyDescriptor"));
  }
  const TnxDataDictionary* dictionary = key->Dictionary();
  if (dictionary == nullptr || key->KeyFieldCount() == 0) {
    throw EnxKeyEngineException(nxe_InvalidDescriptor);
  }
  nullFlagOffset_ = dictionary->NullFlagOffset();
  // Rounds up to whole bytes: 8 key fields need (8 + 7) / 8 = 1 byte, 9 need 2.
  nullMapLength_ = (key->KeyFieldCount() + 7) / 8;
  // Fields are packed without padding: after a one-byte map, fields of 4 and 21 bytes start at 1
  // and 5, and the key is 26 bytes long.
  int32_t offset = nullMapLength_;
  parts_.reserve(static_cast<size_t>(key->KeyFieldCount()));
  for (int32_t i = 0; i < key->KeyFieldCount(); ++i) {
    const TnxKeyFieldDescriptor& keyField = *key->KeyField(i);
    const TnxFieldDescriptor& field = *dictionary->FieldDescriptor(keyField.FieldNumber());
    Part part;
    part.engine = CreateKeyFieldEngine(keyField, field);
    part.keyOffset = offset;
    offset += part.engine->KeyLength();
    parts_.push_back(std::move(part));
  }
  keyLength_ = offset;
  // A key of one integer field compares as that integer, a null key first. A 64-bit field has
  // no number left for the null key.
  const TnxDirectKeyOrder::Kind kind =
      parts_.size() == 1 ? parts_[0].engine->DirectKind() : TnxDirectKeyOrder::Kind::None;
  if (kind != TnxDirectKeyOrder::Kind::None && kind != TnxDirectKeyOrder::Kind::Int64) {
    TnxDirectKeyOrder order;
    order.kind = kind;
    order.valueOffset = parts_[0].keyOffset;
    // With a single key field, its null bit is bit 0 of key byte 0, the bit that Value() tests.
    order.nullable = true;
    order.descending = !parts_[0].engine->Ascending();
    SetDirectOrder(order);
  }
}

TnxCompositeKeyEngine::~TnxCompositeKeyEngine() = default;

bool TnxCompositeKeyEngine::KeyFieldIsNull(const uint8_t* key, int32_t i) {
  return NullFlagIsSet(key, i);
}

void TnxCompositeKeyEngine::InitKey(uint8_t* key) const {
  std::memset(key, 0, static_cast<size_t>(keyLength_));
  // Must follow the zero fill, which covers the map as well. The unused high bits of the last map
  // byte stay set in every key.
  std::memset(key, 0xFF, static_cast<size_t>(nullMapLength_));
}

// With 3 key fields, (2, 0) gives 2 and (9, 0) gives 3. (2, 5) gives 1, leaving field 1 to be
// taken partially, and (0, 5) gives 0, leaving field 0.
int32_t TnxCompositeKeyEngine::FullFields(int32_t fieldCount, int32_t partialLength) const {
  const int32_t count = KeyFieldCount();
  if (partialLength > 0) {
    return fieldCount <= 0 ? 0 : std::min(fieldCount, count) - 1;
  }
  return fieldCount <= 0 ? count : std::min(fieldCount, count);
}

void TnxCompositeKeyEngine::BuildKey(const uint8_t* record, uint64_t, uint8_t* key,
                                     int32_t fieldCount, int32_t partialLength) const {
  if (record == nullptr) throw EnxKeyEngineException(nxe_InvalidParameter);
  // Fields skipped below keep their zero bytes and set null bit, whatever the buffer held before.
  InitKey(key);
  const uint8_t* nullFlags = record + nullFlagOffset_;
  const int32_t full = FullFields(fieldCount, partialLength);
  for (int32_t i = 0; i < full; ++i) {
    const Part& part = parts_[static_cast<size_t>(i)];
    // The record's null flags are indexed by dictionary field number, the key's by position in the
    // key.
    if (NullFlagIsSet(nullFlags, part.engine->FieldNumber())) continue;
    part.engine->Build(record + part.engine->Offset(), key + part.keyOffset, 0);
    SetNullFlag(key, i, false);
  }
  if (partialLength > 0 && full < KeyFieldCount()) {
    const Part& part = parts_[static_cast<size_t>(full)];
    // A null field leaves before the type check, so the error arises only when there is a value to
    // cut.
    if (NullFlagIsSet(nullFlags, part.engine->FieldNumber())) return;
    if (!IsPartialKeyFieldType(part.engine->FieldType())) {
      throw EnxKeyEngineException(nxe_InvalidFieldType);
    }
    part.engine->Build(record + part.engine->Offset(), key + part.keyOffset, partialLength);
    SetNullFlag(key, full, false);
  }
}

int TnxCompositeKeyEngine::CompareField(int32_t i, const uint8_t* key1, const uint8_t* key2,
                                        int32_t partialLength) const {
  const Part& part = parts_[static_cast<size_t>(i)];
  const bool null1 = NullFlagIsSet(key1, i);
  const bool null2 = NullFlagIsSet(key2, i);
  int result;
  // The map has to decide before the bytes do: a null integer field holds zero bytes and would
  // otherwise compare equal to the value 0.
  if (null1 || null2) {
    result = null1 == null2 ? 0 : (null1 ? -1 : 1);
  } else {
    result = part.engine->Compare(key1 + part.keyOffset, key2 + part.keyOffset, partialLength);
  }
  return part.engine->Ascending() ? result : -result;
}

int TnxCompositeKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                                       int32_t partialLength) const {
  const int32_t full = FullFields(fieldCount, partialLength);
  for (int32_t i = 0; i < full; ++i) {
    const int result = CompareField(i, key1, key2, 0);
    if (result != 0) return result;
  }
  if (partialLength > 0 && full < KeyFieldCount()) {
    // Only string fields compare partially; a field of another type compares whole.
    const bool partial =
        IsPartialKeyFieldType(parts_[static_cast<size_t>(full)].engine->FieldType());
    return CompareField(full, key1, key2, partial ? partialLength : 0);
  }
  return 0;
}

}  // namespace tessera
