// Field mapping: the conversions between the engine's record buffer (storage/dict/record_layout.h)
// and the platform's field buffers (platform/data/field.h), one mapper class per engine type.
//
// When a table opens, the data set asks the mapper of every field descriptor which platform
// field type and size to announce in its field definitions and which pair of conversions to use
// for its values (TnxFieldMapTable below builds the per-field tables). Mapping table (platform
// size "units" = the descriptor's unit count):
//
//   Engine type      Mapper                      Platform     Size   Read (engine -> platform) /
//                                                                    Write (platform -> engine)
//   nxtBoolean       TnxBooleanVclFieldMapper    ftBoolean    0      byte != 0 -> int16 -1, else 0
//   /
//                                                                    int16 != 0 -> byte 0xFF, else
//                                                                    0
//   nxtChar          TnxAnsiCharVclFieldMapper   ftString     1      char + zero / first char (0
//   for "") nxtWideChar      TnxWideCharVclFieldMapper   ftWideString 1      one-char string (""
//   for 0) /
//                                                                    first char, 0 when empty
//   nxtByte          TnxByte8VclFieldMapper      ftWord       0      zero-extended / the byte
//   nxtWord16        TnxWord16VclFieldMapper     ftWord       0      copy / copy
//   nxtWord32        TnxWord32VclFieldMapper     ftInteger    0      copy / copy
//   nxtInt8          TnxInt8VclFieldMapper       ftSmallint   0      sign-extended / the byte
//   nxtInt16         TnxInt16VclFieldMapper      ftSmallint   0      copy / copy
//   nxtInt32         TnxInt32VclFieldMapper      ftInteger    0      copy / copy
//   nxtInt64         TnxInt64VclFieldMapper      ftLargeint   0      copy / copy
//   nxtAutoInc       TnxAutoIncVclFieldMapper    ftAutoInc    0      copy / copy
//   nxtSingle        TnxSingleVclFieldMapper     ftFloat      0      widened / rounded to binary32
//   nxtDouble        TnxDoubleVclFieldMapper     ftFloat      0      copy / copy
//   nxtExtended      TnxExtendedVclFieldMapper   ftFloat      0      80-bit -> double / double ->
//   80-bit nxtCurrency      TnxCurrencyVclFieldMapper   ftCurrency   0      int64 / 10000 / round(x
//   * 10000) nxtDate          TnxDateVclFieldMapper       ftDate       0      copy (day number) /
//   copy nxtTime          TnxTimeVclFieldMapper       ftTime       0      copy (ms of day) / copy
//   nxtDateTime      TnxDateTimeVclFieldMapper   ftDateTime   0      copy / copy
//   nxtInterval      TnxIntervalVclFieldMapper   ftDateTime   0      copy / copy
//   nxtBlob          TnxBlobVclFieldMapper       ftBlob       0      BLOB number copy / copy
//   nxtBlobMemo      TnxMemoVclFieldMapper       ftMemo       0      BLOB number copy / copy
//   nxtBlobGraphic   TnxGraphicVclFieldMapper    ftGraphic    0      BLOB number copy / copy
//   nxtByteArray     TnxByteArrayVclFieldMapper  ftBytes      units  units bytes / units bytes
//   nxtShortString   TnxShortStringVclFieldMapper ftString    units  length byte + chars -> chars +
//                                                                    zero / chars up to the first
//                                                                    zero, cut at units
//   nxtNullString    TnxNullStringVclFieldMapper ftString     units  zero-terminated, at most units
//   nxtWideString    TnxWideStringVclFieldMapper ftWideString units  zero-terminated wide chars /
//                                                                    at most units chars + zero
//                                                                    unit
//   nxtRecRev        TnxRecRevVclFieldMapper     ftInteger    0      copy / refused: 12289
//                                                                    "RecRev fields are read-only"
//
// Values that the engine type cannot hold are refused rather than stored altered: a value outside
// 0..255 for nxtByte, -128..127 for nxtInt8, a finite double beyond the binary32 range for
// nxtSingle, an amount beyond the signed 64-bit range for nxtCurrency, a NaN for nxtCurrency
// (WriteValue answers false; TnxFieldMapTable raises "Value of field '%s' is out of range").
// Strings are cut at the field's units without an error.
//
// Hidden fields and types without a mapper give ftUnknown, size 0, no conversions and no field
// definition. BLOB fields expose only their 8-byte BLOB number here; their contents travel
// through the data set's BLOB streams.
//
// Thread-safety: the registries are filled at start-up and only read afterwards; mappers hold
// no mutable state; a TnxFieldMapTable belongs to one data set (one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/data/field.h"
#include "storage/dict/data_dictionary.h"
#include "storage/dict/field_types.h"

namespace tessera {

class TnxBaseVclFieldMapper;

// The conversions of one field: read and write bound to their mapper (a shared class-level
// mapper for the fixed-size types, an instance holding the units for the variable-size ones,
// owned here).
class TnxFieldConversion {
 public:
  TnxFieldConversion() = default;
  TnxFieldConversion(const TnxBaseVclFieldMapper* mapper,
                     std::unique_ptr<TnxBaseVclFieldMapper> instance);
  TnxFieldConversion(TnxFieldConversion&&) noexcept;
  TnxFieldConversion& operator=(TnxFieldConversion&&) noexcept;
  ~TnxFieldConversion();

  bool Valid() const { return mapper_ != nullptr; }
  const TnxBaseVclFieldMapper* Mapper() const { return mapper_; }
  // Whether a mapper instance is owned (variable-size types).
  bool OwnsInstance() const { return instance_ != nullptr; }
  // Engine bytes at `engine` to the platform value at `platform`. Requires: Valid().
  void Read(const uint8_t* engine, void* platform) const;
  // Platform value to engine bytes; false when the type cannot hold the value (nothing written).
  // Errors: EnxDatabaseError 12289 for a record-revision field.
  bool Write(const void* platform, uint8_t* engine) const;

 private:
  const TnxBaseVclFieldMapper* mapper_ = nullptr;
  std::unique_ptr<TnxBaseVclFieldMapper> instance_;
};

// Base of all mappers. A mapper class is represented by one shared instance (the registry's);
// variable-size classes create further instances that hold the units of one field.
class TnxBaseVclFieldMapper {
 public:
  TnxBaseVclFieldMapper() = default;
  TnxBaseVclFieldMapper(const TnxBaseVclFieldMapper&) = delete;
  TnxBaseVclFieldMapper& operator=(const TnxBaseVclFieldMapper&) = delete;
  virtual ~TnxBaseVclFieldMapper() = default;

  // The engine type the class maps.
  virtual TnxFieldType EngineType() const = 0;
  // The platform field type and size announced for `field`; ftUnknown and 0 for a hidden field.
  void DescribeField(const TnxFieldDescriptor& field, platform::TFieldType* type, int* size) const;
  // The conversion pair for `field`; invalid for a hidden field.
  virtual TnxFieldConversion GetConversion(const TnxFieldDescriptor& field) const;
  // Adds a field for `def` to `dictionary` (name, size as units, precision as decimals,
  // required; empty description). Errors: the dictionary's AddField errors.
  TnxFieldDescriptor* AddField(TnxDataDictionary& dictionary, const platform::TFieldDef& def) const;
  // The engine units for a platform size (variable-size classes: the size; others 0).
  virtual int32_t EngineUnitsFor(int platformSize) const;

  // The platform type, and the size for a descriptor's stored units.
  virtual platform::TFieldType PlatformType() const = 0;
  virtual int PlatformSize(int32_t units) const;

  // The two conversions (see the table in the file comment).
  virtual void ReadValue(const uint8_t* engine, void* platform) const = 0;
  virtual bool WriteValue(const void* platform, uint8_t* engine) const = 0;
};

// Fixed-size types: the class instance serves every field.
class TnxSimpleVclFieldMapper : public TnxBaseVclFieldMapper {};

// Sized types: one instance per field holding its unit count.
class TnxVariableSizeVclFieldMapper : public TnxBaseVclFieldMapper {
 public:
  explicit TnxVariableSizeVclFieldMapper(int32_t units = 0) : vsvfmUnits_(units) {}
  int32_t Units() const { return vsvfmUnits_; }
  TnxFieldConversion GetConversion(const TnxFieldDescriptor& field) const override;
  int32_t EngineUnitsFor(int platformSize) const override { return platformSize; }
  int PlatformSize(int32_t units) const override { return units; }

 protected:
  // A new instance of the same class for `units`.
  virtual std::unique_ptr<TnxVariableSizeVclFieldMapper> Clone(int32_t units) const = 0;

 private:
  int32_t vsvfmUnits_;
};

// The class instance that maps engine type `type`; never null for the 27 types.
const TnxBaseVclFieldMapper* nxMapperForEngineType(TnxFieldType type);
// The class instance used to build a dictionary from a platform field definition of `type`
// (see the platform type registry in field_mapping.cpp); null for types without one.
const TnxBaseVclFieldMapper* nxMapperForPlatformType(platform::TFieldType type);

// Describes `field`: platform type and size (ftUnknown, 0 for hidden or unmapped fields).
void nxDescribeField(const TnxFieldDescriptor& field, platform::TFieldType* type, int* size);
// Adds a field for a platform definition to `dictionary`.
// Errors: EnxDatabaseError 10000 (no mapper for the platform type); the dictionary's errors.
TnxFieldDescriptor* nxAddFieldFromDef(TnxDataDictionary& dictionary,
                                      const platform::TFieldDef& def);

// The per-field tables a data set builds when it opens a table: for field n (1-based in the
// platform's numbering, FieldNo), the conversion pair and the field's place in the record.
class TnxFieldMapTable {
 public:
  TnxFieldMapTable() = default;
  TnxFieldMapTable(const TnxFieldMapTable&) = delete;
  TnxFieldMapTable& operator=(const TnxFieldMapTable&) = delete;

  // Builds the tables for every field of `dictionary` (kept by reference: it must outlive the
  // table or the next Clear). Replaces earlier tables.
  void Build(const TnxDataDictionary& dictionary);
  // Frees the mapper instances and empties the tables.
  void Clear();
  bool Empty() const { return fields_.empty(); }
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }

  // One definition per described field, in dictionary order: name, platform type and size,
  // required flag, FieldNo = the field's 1-based number in the dictionary (hidden fields leave
  // a gap). `defs` is cleared first.
  void FillFieldDefs(platform::TFieldDefs& defs) const;

  // Whether field `fieldNo` is mapped (a visible field with a mapper).
  bool Mapped(int fieldNo) const {
    const Entry* e = Find(fieldNo);
    return e != nullptr && e->mapper != nullptr;
  }
  // Whether field `fieldNo` is a BLOB field (its value is the BLOB number).
  bool IsBlob(int fieldNo) const {
    const Entry* e = Find(fieldNo);
    return e != nullptr && e->blob;
  }
  // Reads field `fieldNo` of `record` into `value` (may be null: null test only). Returns false
  // when the field is null (no conversion runs). Requires: Mapped(fieldNo).
  bool ReadField(const uint8_t* record, int fieldNo, void* value) const {
    const Entry& e = At(fieldNo);
    if ((record[e.nullByte] & e.nullMask) != 0) return false;
    if (value != nullptr && e.mapper != nullptr) e.mapper->ReadValue(record + e.offset, value);
    return true;
  }
  // The data set's read: false for a field that is unmapped or null; BLOB fields give only the
  // null test (nothing is written to `value`); others as ReadField.
  bool ReadValue(const uint8_t* record, int fieldNo, void* value) const {
    const Entry* e = Find(fieldNo);
    if (e == nullptr || e->mapper == nullptr) return false;
    if ((record[e->nullByte] & e->nullMask) != 0) return false;
    if (value != nullptr && !e->blob) e->mapper->ReadValue(record + e->offset, value);
    return true;
  }
  // Writes `value` (null: makes the field null) into field `fieldNo` of `record`: the null flag
  // first, then the conversion. Errors: platform::EDatabaseError "Value of field '%s' is out of
  // range" when the engine type cannot hold the value (record unchanged); EnxDatabaseError 12289
  // for a record-revision field. Requires: Mapped(fieldNo).
  void WriteField(uint8_t* record, int fieldNo, const void* value) const;
  // The 8-byte BLOB number of a BLOB field (0 when null).
  uint64_t BlobNumber(const uint8_t* record, int fieldNo) const;
  void SetBlobNumber(uint8_t* record, int fieldNo, uint64_t blob) const;
  // The descriptor of field `fieldNo`.
  const TnxFieldDescriptor& Descriptor(int fieldNo) const;

 private:
  struct Entry {
    TnxFieldConversion conversion;
    const TnxBaseVclFieldMapper* mapper = nullptr;  // the conversion's, null when unmapped
    int32_t offset = 0;
    int32_t nullByte = 0;  // the field's null flag: byte offset in the record and bit mask
    uint8_t nullMask = 0;
    bool blob = false;
    const TnxFieldDescriptor* descriptor = nullptr;
  };
  const Entry* Find(int fieldNo) const {
    if (fieldNo < 1 || fieldNo > static_cast<int>(fields_.size())) return nullptr;
    return &fields_[static_cast<std::size_t>(fieldNo - 1)];
  }
  // Errors: EnxDatabaseError 9999 "Invalid field number: %d".
  const Entry& At(int fieldNo) const {
    const Entry* e = Find(fieldNo);
    if (e == nullptr) BadFieldNumber(fieldNo);
    return *e;
  }
  [[noreturn]] static void BadFieldNumber(int fieldNo);

  const TnxDataDictionary* dictionary_ = nullptr;
  std::vector<Entry> fields_;
};

}  // namespace tessera
