// Key field engines: build and compare the part of a composite key that one key field gives.
//
// A key field engine is created per key field of a composite key (TnxCompKeyDescriptor) from a
// registry by the key field descriptor's comparison engine name:
//   ""             TnxCompositeKeyFieldEngine  the standard engine
//   "NumbersOnly"  TnxNumbersOnlyCKFE          string keys of the value's digits 0-9 only
//
// Key bytes of a field (its key length is the field's length in the record):
//   nxtShortString  length byte, then at most key length - 1 characters (at most p when
//                   partial); a length byte above the field's units is cut to the units
//   nxtNullString   at most key length - 1 characters (or p), then a zero byte
//   nxtWideString   the same in 2-byte little-endian code units, ended by a zero unit
//   every other key type: the field's bytes as they are
// Bytes after the characters are zero.
//
// Comparison (ascending; the composite engine negates a descending field):
//   nxtBoolean                              false before true (any non-zero byte is true)
//   nxtChar                                 locale collation when the field has a locale, else
//                                           byte value (both upper-cased when ignoring case)
//   nxtWideChar, nxtWideString              locale collation (the field's locale, else the
//                                           system default locale)
//   nxtByte, nxtWord16, nxtWord32,          unsigned integers
//   nxtAutoInc, nxtRecRev
//   nxtInt8, nxtInt16, nxtInt32, nxtInt64,  signed integers
//   nxtDate, nxtTime, nxtCurrency
//   nxtSingle, nxtDouble, nxtDateTime,      numeric value; -0 equals +0; NaNs sort after every
//   nxtInterval, nxtExtended                number and equal each other (a total order, so an
//                                           index never loses a key); extended values exactly
//   nxtByteArray                            bytes in order, unsigned, over the key length
//   nxtShortString, nxtNullString           locale collation when the field has a locale, else
//                                           ordinal bytes (Windows-1252 upper-cased when
//                                           ignoring case), a prefix first; at most p
//                                           characters when partial
// A field has a locale when its descriptor is a TnxExtTextKeyFieldDescriptor; its stored
// identifier 2048 / 1024 is replaced by the actual one (storage/key/collation.h). Text fields
// (TnxTextKeyFieldDescriptor) add ignore case; extended ones the collation options.
//
// The build and compare functions are chosen once, when the engine is created.
// Thread-safety: immutable after creation; used by several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "storage/dict/field_types.h"
#include "storage/format/engine_registry.h"
#include "storage/key/collation.h"
#include "storage/key/key_engine.h"

namespace tessera {

class TnxFieldDescriptor;
class TnxKeyFieldDescriptor;

// True for the types a partial key may cut: nxtShortString, nxtNullString, nxtWideString.
bool IsPartialKeyFieldType(TnxFieldType type);

// The standard key field engine.
class TnxCompositeKeyFieldEngine {
 public:
  // Takes the key field's settings and the field's type, length, offset and number.
  // Raises: EnxKeyEngineException 12289 for a BLOB field.
  TnxCompositeKeyFieldEngine(const TnxKeyFieldDescriptor& keyField,
                             const TnxFieldDescriptor& field);
  virtual ~TnxCompositeKeyFieldEngine();
  TnxCompositeKeyFieldEngine(const TnxCompositeKeyFieldEngine&) = delete;
  TnxCompositeKeyFieldEngine& operator=(const TnxCompositeKeyFieldEngine&) = delete;

  TnxFieldType FieldType() const { return type_; }
  // Bytes of this field in the key (the field's length).
  int32_t KeyLength() const { return keyLength_; }
  // The field's offset in the record and its number.
  int32_t Offset() const { return offset_; }
  int32_t FieldNumber() const { return fieldNumber_; }
  bool Ascending() const { return ascending_; }
  bool IgnoreCase() const { return ignoreCase_; }
  // The collation of locale-compared fields (wide types always, others with a locale); null
  // for ordinal comparison.
  const TnxCollation* Collation() const { return collation_.get(); }
  // True when the field has a locale of its own (an extended text key field).
  bool HasLocale() const { return hasLocale_; }
  // The resolved locale identifier (0 without a collation).
  int32_t Locale() const { return collation_ ? collation_->LocaleId() : 0; }

  // Writes this field's key bytes (KeyLength() of them) for the field value at `field` (the
  // field's bytes in a record). `partialLength` > 0 cuts a string to that many characters.
  // Requires: partialLength == 0 or IsPartialKeyFieldType(FieldType()).
  void Build(const uint8_t* field, uint8_t* keyPart, int32_t partialLength) const {
    build_(*this, field, keyPart, partialLength);
  }
  // Compares two key parts of this field (not null); -1, 0 or 1, ascending. `partialLength`
  // > 0 limits string types to that many characters; other types ignore it.
  int Compare(const uint8_t* a, const uint8_t* b, int32_t partialLength) const {
    return compare_(*this, a, b, partialLength);
  }
  // The integer kind Compare compares this field's key bytes as (None for every other
  // comparison): what lets a key of this field alone be compared directly.
  TnxDirectKeyOrder::Kind DirectKind() const;

 protected:
  using BuildFunction = void (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* field,
                                 uint8_t* keyPart, int32_t partialLength);
  using CompareFunction = int (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* a,
                                  const uint8_t* b, int32_t partialLength);
  // For engines that build differently; called from their constructor.
  void SetBuildFunction(BuildFunction build) { build_ = build; }

 private:
  TnxFieldType type_;
  int32_t keyLength_;
  int32_t offset_;
  int32_t fieldNumber_;
  bool ascending_;
  bool ignoreCase_ = false;
  bool hasLocale_ = false;
  std::unique_ptr<TnxCollation> collation_;
  BuildFunction build_;
  CompareFunction compare_;
};

// Builds string keys from the decimal digits of the value only ("(06) 12-34" keys as
// "061234"); a partial key keeps the first p digits. Other types as the standard engine.
class TnxNumbersOnlyCKFE : public TnxCompositeKeyFieldEngine {
 public:
  TnxNumbersOnlyCKFE(const TnxKeyFieldDescriptor& keyField, const TnxFieldDescriptor& field);
};

// The registry of key field engines.
using TnxKeyFieldEngineRegistry =
    TnxEngineRegistry<TnxCompositeKeyFieldEngine, const TnxKeyFieldDescriptor&,
                      const TnxFieldDescriptor&>;

// The process's key field engine registry, with "" and "NumbersOnly" registered. Thread-safe.
TnxKeyFieldEngineRegistry& KeyFieldEngineRegistry();

// Creates the key field engine the descriptor names.
// Raises: 15503 "CompositeKeyFieldEngine \"%s\" is not registered"; the engine's own errors.
std::unique_ptr<TnxCompositeKeyFieldEngine> CreateKeyFieldEngine(
    const TnxKeyFieldDescriptor& keyField, const TnxFieldDescriptor& field);

}  // namespace tessera
