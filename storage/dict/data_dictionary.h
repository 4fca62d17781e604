// The data dictionary of one table: its files, its fields with their types and positions in the
// record, its indexes with their keys, and the names of the storage engines that serve it.
//
// In memory the dictionary is a tree of descriptor objects owned by a TnxDataDictionary; every
// descriptor derives from TnxDictionaryItem. It is built (AddFile, AddField, AddIndex ... or
// LoadFromStream), validated and numbered by Prepare, and then bound to an open table, during
// which it is read-only: every change then fails with error 15500. Its stored form is the "DICT"
// stream of the table file (storage/dict/dictionary_stream.cpp documents it); the stream engine
// stores the bytes that SaveToStream produces and hands LoadFromStream the bytes it read.
//
// Descriptor classes are created by class name from a registry per kind (file, field, default
// value, index, key, key field, record, BLOB, heap, block heap, custom); every class declared here
// is registered under its own name. Names and descriptions are Windows-1252 bytes; names are
// compared without regard to case (Windows-1252 case mapping).
//
// Errors are raised as EnxDataDictionaryException (code and the system's text); a failed read
// leaves the dictionary cleared, every other failed operation leaves it as it was.
//
// Thread-safety: a dictionary and its descriptors are used by one thread at a time; a prepared,
// read-only dictionary may be read by several threads at once. The class registry is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exception.h"
#include "storage/dict/dictionary_error.h"
#include "storage/dict/field_types.h"
#include "storage/dict/value_stream.h"
#include "storage/dict/record_layout.h"

namespace tessera {

class TnxDataDictionary;
class TnxFieldDescriptor;

// The kinds of descriptor, each with its own class registry.
enum class TnxDescriptorKind {
  kRecord,
  kBlob,
  kFile,
  kField,
  kIndex,
  kKey,
  kKeyField,
  kDefaultValue,
  kHeap,
  kBlockHeap,
  kCustom,
};

// The name of a kind as error messages give it: "RecordDescriptor", "BlobDescriptor",
// "FileDescriptor", "FieldDescriptor", "IndexDescriptor", "KeyDescriptor", "KeyFieldDescriptor",
// "DefaultValueDescriptor", "HeapDescriptor", "BlockHeapDescriptor", "CustomDescriptor".
std::string_view DescriptorKindName(TnxDescriptorKind kind);

// Engine names of a new dictionary and of its descriptors.
inline constexpr std::string_view kDefaultEngineName = "nx1xDefault";
// The file-format signature of this file format.
inline constexpr std::string_view kFileFormatSignature = "NX!1";
// Name and description of index 0 of every new dictionary.
inline constexpr std::string_view kSequentialAccessIndexName = "Sequential Access Index";
// Description of file 0 of a new dictionary.
inline constexpr std::string_view kDataDictFileDescription = "Data/DataDict File";

// ---------------------------------------------------------------------------------------------
// Base of every descriptor: the owner, and attached text lines that are stored with the
// descriptor but not interpreted by the storage engines.
class TnxDictionaryItem {
 public:
  // Requires: `owner` (may be null for a dictionary) outlives the item; owners own their items.
  explicit TnxDictionaryItem(TnxDictionaryItem* owner) : owner_(owner) {}
  virtual ~TnxDictionaryItem() = default;
  TnxDictionaryItem(const TnxDictionaryItem&) = delete;
  TnxDictionaryItem& operator=(const TnxDictionaryItem&) = delete;

  // The registered class name ("TnxFieldDescriptor" ...).
  virtual std::string_view ClassName() const = 0;

  TnxDictionaryItem* Owner() const { return owner_; }
  // The dictionary the item belongs to (following the owners), or null.
  virtual TnxDataDictionary* Dictionary() const;

  // Attached text lines (Windows-1252). Default: none.
  const std::vector<std::string>& Lines() const { return lines_; }
  void SetLines(std::vector<std::string> lines);

  // Reads the item's body from its stored form (the common part: integer 1, a list of strings).
  // Raises on a damaged body; the item is then in an unspecified but destructible state.
  virtual void ReadBody(TnxValueReader& reader);
  // Writes the item's body.
  virtual void WriteBody(TnxValueWriter& writer) const;

  // True when `other` has the same class and equal contents, field by field (lines included).
  virtual bool IsEqual(const TnxDictionaryItem& other) const;

 protected:
  // Raises 15500 when the owning dictionary is read-only.
  void CheckWritable() const;
  // Replaces the lines without the read-only check (reading, clearing).
  void SetLinesUnchecked(std::vector<std::string> lines) { lines_ = std::move(lines); }

 private:
  TnxDictionaryItem* owner_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// Descriptor registry. A factory creates a descriptor of its class owned by `owner`.
using TnxDescriptorFactory = std::unique_ptr<TnxDictionaryItem> (*)(TnxDictionaryItem* owner);

// Registers `className` for `kind`; a class registered again replaces the earlier factory. The
// factory must create an object of the kind's base class (TnxFileDescriptor for kFile ...).
// Thread-safe.
void RegisterDescriptorClass(TnxDescriptorKind kind, std::string_view className,
                             TnxDescriptorFactory factory);

// True when `className` (without regard to case) is registered for `kind`. Thread-safe.
bool IsDescriptorClassRegistered(TnxDescriptorKind kind, std::string_view className);

// Creates a descriptor of a registered class. Raises 15499 "%s class is not supported: %s"
// (kind name, class name) when the class is not registered for the kind or its factory does not
// make an object of the kind's base class. Thread-safe.
std::unique_ptr<TnxDictionaryItem> CreateDescriptor(TnxDescriptorKind kind,
                                                    std::string_view className,
                                                    TnxDictionaryItem* owner);

// ---------------------------------------------------------------------------------------------
// Default values of fields.

// Base of the default-value descriptors; owned by its field. Not registered itself.
class TnxBaseDefaultValueDescriptor : public TnxDictionaryItem {
 public:
  using TnxDictionaryItem::TnxDictionaryItem;
  // The field whose default this is.
  TnxFieldDescriptor* Field() const;
  // True when the default may be used on a field of `type`.
  virtual bool SupportsFieldType(TnxFieldType type) const = 0;
  // Writes the default into the field's bytes (`field` addresses the field's length).
  virtual void ApplyTo(uint8_t* field, const TnxLocalNow& now) const = 0;
};

// A constant default: raw bytes, exactly the field's length. Not for BLOB fields. Default: all
// zero bytes.
class TnxConstDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
 public:
  explicit TnxConstDefaultValueDescriptor(TnxDictionaryItem* owner);
  std::string_view ClassName() const override { return "TnxConstDefaultValueDescriptor"; }
  const std::vector<uint8_t>& Value() const { return value_; }
  // Requires: bytes.size() == the field's length, else error 9986 (invalid parameter).
  void SetValue(std::span<const uint8_t> bytes);
  // Encodes `value` for the field's type (see WriteFieldValue); 9986 when it does not fit.
  void SetFieldValue(const TnxFieldValue& value);
  bool SupportsFieldType(TnxFieldType type) const override;
  void ApplyTo(uint8_t* field, const TnxLocalNow& now) const override;
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  std::vector<uint8_t> value_;
};

// The current date ("nxtDate": today's day number), time ("nxtTime": milliseconds since
// midnight) or date-time ("nxtDateTime"). Only for those three types.
class TnxCurrentDateTimeDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
 public:
  using TnxBaseDefaultValueDescriptor::TnxBaseDefaultValueDescriptor;
  std::string_view ClassName() const override { return "TnxCurrentDateTimeDefaultValueDescriptor"; }
  bool SupportsFieldType(TnxFieldType type) const override;
  void ApplyTo(uint8_t* field, const TnxLocalNow& now) const override;
};

// All zero bytes. Not for BLOB fields, nor "nxtDate", "nxtTime", "nxtDateTime", "nxtInterval".
class TnxEmptyDefaultValueDescriptor : public TnxBaseDefaultValueDescriptor {
 public:
  using TnxBaseDefaultValueDescriptor::TnxBaseDefaultValueDescriptor;
  std::string_view ClassName() const override { return "TnxEmptyDefaultValueDescriptor"; }
  bool SupportsFieldType(TnxFieldType type) const override;
  void ApplyTo(uint8_t* field, const TnxLocalNow& now) const override;
};

// ---------------------------------------------------------------------------------------------
// One file of the table. File 0 is the main data file (type 0); a BLOB file has type 2.
class TnxFileDescriptor : public TnxDictionaryItem {
 public:
  explicit TnxFileDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  std::string_view ClassName() const override { return "TnxFileDescriptor"; }

  int32_t Number() const { return number_; }
  // The extension without the full stop ("nx1").
  const std::string& Extension() const { return extension_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view text);
  // 0..4, selecting 4096 << code bytes. Default: 0.
  int32_t BlockSizeCode() const { return blockSizeCode_; }
  // Requires: 0 <= code <= 4, else error 10004 "%d is not a valid BlockSize".
  void SetBlockSizeCode(int32_t code);
  uint32_t BlockSize() const { return 4096u << blockSizeCode_; }
  // The block size less the encryption overhead the dictionary reports for it.
  uint32_t UsableBlockSize() const;
  // 0 = main data file, 2 = BLOB file, other values further files.
  int32_t FileType() const { return fileType_; }
  // Initial size in blocks. Default: 4.
  int32_t InitialSize() const { return initialSize_; }
  // Requires: blocks >= 0, else error 9986.
  void SetInitialSize(int32_t blocks);
  // Grow size in blocks. Default: 1.
  int32_t GrowSize() const { return growSize_; }
  // Requires: blocks >= 0, else error 9986.
  void SetGrowSize(int32_t blocks);

  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  friend class TnxDataDictionary;
  int32_t number_ = 0;
  std::string extension_;
  std::string description_;
  int32_t blockSizeCode_ = 0;
  int32_t fileType_ = 0;
  int32_t initialSize_ = 4;
  int32_t growSize_ = 1;
};

// ---------------------------------------------------------------------------------------------
// One field: type, size and position in the record.
class TnxFieldDescriptor : public TnxDictionaryItem {
 public:
  explicit TnxFieldDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  std::string_view ClassName() const override { return "TnxFieldDescriptor"; }

  int32_t Number() const { return number_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view text);
  TnxFieldType FieldType() const { return type_; }
  // Units as stored (clamped per type, see field_types.h).
  int32_t Units() const { return units_; }
  int32_t Decimals() const { return decimals_; }
  // Default: false. Always false for "nxtAutoInc" and "nxtRecRev" (setting it is ignored).
  bool Required() const { return required_; }
  void SetRequired(bool required);
  // Offset and length in the record buffer.
  int32_t Offset() const { return offset_; }
  int32_t Length() const { return length_; }
  // Hidden fields are not exposed to client field objects. Default: false.
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden);

  // The default-value descriptor, or null. Owned by the field.
  TnxBaseDefaultValueDescriptor* DefaultValue() const { return defaultValue_.get(); }
  // Replaces the default with a new descriptor of a registered default-value class and returns
  // it. Raises 10001 "\"%s\" is not supported for field type \"%s\"" for a BLOB field or a class
  // that does not support the field's type, 15499 for an unknown class.
  TnxBaseDefaultValueDescriptor* SetDefaultValue(std::string_view className);
  void ClearDefaultValue();

  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  // Field by field; the two types compare with FieldTypesCompatible.
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  friend class TnxDataDictionary;
  int32_t number_ = 0;
  std::string name_;
  std::string description_;
  TnxFieldType type_ = TnxFieldType::nxtBoolean;
  int32_t units_ = 0;
  int32_t decimals_ = 0;
  bool required_ = false;
  int32_t offset_ = 0;
  int32_t length_ = 0;
  bool hidden_ = false;
  std::unique_ptr<TnxBaseDefaultValueDescriptor> defaultValue_;
};

// ---------------------------------------------------------------------------------------------
// Key fields of a composite key.
class TnxKeyFieldDescriptor : public TnxDictionaryItem {
 public:
  explicit TnxKeyFieldDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  std::string_view ClassName() const override { return "TnxKeyFieldDescriptor"; }

  // The field this key part takes its value from.
  int32_t FieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // A text stored and compared with the descriptor but not interpreted. Default: empty.
  const std::string& Text() const { return text_; }
  void SetText(std::string_view text);
  // Name of a registered key-field comparison engine; empty for the standard one.
  const std::string& ComparisonEngineName() const { return comparisonEngineName_; }
  void SetComparisonEngineName(std::string_view name);
  // Default: true.
  bool Ascending() const { return ascending_; }
  void SetAscending(bool ascending);

  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  friend class TnxCompKeyDescriptor;
  int32_t fieldNumber_ = 0;
  std::string text_;
  std::string comparisonEngineName_;
  bool ascending_ = true;
};

// A text key field that may ignore case.
class TnxTextKeyFieldDescriptor : public TnxKeyFieldDescriptor {
 public:
  using TnxKeyFieldDescriptor::TnxKeyFieldDescriptor;
  std::string_view ClassName() const override { return "TnxTextKeyFieldDescriptor"; }
  // Default: false.
  bool IgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool ignore);
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  bool ignoreCase_ = false;
};

// A text key field compared by the locale's collation with the string-comparison options.
class TnxExtTextKeyFieldDescriptor : public TnxTextKeyFieldDescriptor {
 public:
  using TnxTextKeyFieldDescriptor::TnxTextKeyFieldDescriptor;
  std::string_view ClassName() const override { return "TnxExtTextKeyFieldDescriptor"; }
  // Locale identifier. Default: 2048 (the system default locale).
  int32_t Locale() const { return locale_; }
  void SetLocale(int32_t locale);
  // The five comparison options, in their stored order. Default: all false.
  bool IgnoreKanaType() const { return ignoreKanaType_; }
  bool IgnoreNonSpace() const { return ignoreNonSpace_; }
  bool IgnoreSymbols() const { return ignoreSymbols_; }
  bool IgnoreWidth() const { return ignoreWidth_; }
  bool StringSort() const { return stringSort_; }
  void SetIgnoreKanaType(bool value);
  void SetIgnoreNonSpace(bool value);
  void SetIgnoreSymbols(bool value);
  void SetIgnoreWidth(bool value);
  void SetStringSort(bool value);
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  int32_t locale_ = 2048;
  bool ignoreKanaType_ = false;
  bool ignoreNonSpace_ = false;
  bool ignoreSymbols_ = false;
  bool ignoreWidth_ = false;
  bool stringSort_ = false;
};

// ---------------------------------------------------------------------------------------------
// Keys of indexes; owned by their index.
class TnxBaseKeyDescriptor : public TnxDictionaryItem {
 public:
  using TnxDictionaryItem::TnxDictionaryItem;
  // Name of the key engine that compares keys of this kind.
  virtual std::string_view KeyEngineName() const = 0;
  // Length of one key in bytes. Requires: the key's fields exist in the dictionary.
  virtual int32_t KeyLength() const = 0;
  // Body: item part, integer 1 (the reference key's whole body).
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
};

// The record reference itself (8 bytes) is the key.
class TnxRefKeyDescriptor : public TnxBaseKeyDescriptor {
 public:
  using TnxBaseKeyDescriptor::TnxBaseKeyDescriptor;
  std::string_view ClassName() const override { return "TnxRefKeyDescriptor"; }
  std::string_view KeyEngineName() const override { return "RefDefault"; }
  int32_t KeyLength() const override { return 8; }
};

// A key built from fields of the record: (count + 7) / 8 bytes of null map, then the fields' key
// values in key-field order (the layout is the composite key engine's, storage/key/).
class TnxCompKeyDescriptor : public TnxBaseKeyDescriptor {
 public:
  using TnxBaseKeyDescriptor::TnxBaseKeyDescriptor;
  std::string_view ClassName() const override { return "TnxCompKeyDescriptor"; }
  std::string_view KeyEngineName() const override { return "CompositeDefault"; }
  int32_t KeyLength() const override;

  int32_t KeyFieldCount() const { return static_cast<int32_t>(keyFields_.size()); }
  // Requires: 0 <= i < KeyFieldCount(), else error 9999 "Invalid field number: %d".
  TnxKeyFieldDescriptor* KeyField(int32_t i) const;
  // Appends a key field of a registered key-field class (15499 when unknown). The field number
  // is checked by Prepare.
  TnxKeyFieldDescriptor* AddKeyField(int32_t fieldNumber,
                                     std::string_view className = "TnxKeyFieldDescriptor");
  // Requires: 0 <= i < KeyFieldCount().
  void RemoveKeyField(int32_t i);

  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  std::vector<std::unique_ptr<TnxKeyFieldDescriptor>> keyFields_;
};

// ---------------------------------------------------------------------------------------------
// One index of the table.
class TnxIndexDescriptor : public TnxDictionaryItem {
 public:
  explicit TnxIndexDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  std::string_view ClassName() const override { return "TnxIndexDescriptor"; }

  int32_t Number() const { return number_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view text);
  // The file that holds the index.
  int32_t FileNumber() const { return fileNumber_; }
  // Default: "nx1xDefault".
  const std::string& IndexEngineName() const { return indexEngineName_; }
  void SetIndexEngineName(std::string_view name);
  // Equal keys allowed (then ordered by record reference). Default: false.
  bool AllowDups() const { return allowDups_; }
  void SetAllowDups(bool allow);
  // The key descriptor; owned by the index, never null once the index is in a dictionary.
  TnxBaseKeyDescriptor* KeyDescriptor() const { return keyDescriptor_.get(); }

  // The body includes the key descriptor's body.
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  friend class TnxDataDictionary;
  int32_t number_ = 0;
  std::string name_;
  std::string description_;
  int32_t fileNumber_ = 0;
  std::string indexEngineName_{kDefaultEngineName};
  bool allowDups_ = false;
  std::unique_ptr<TnxBaseKeyDescriptor> keyDescriptor_;
};

// ---------------------------------------------------------------------------------------------
// Engine descriptors: record, BLOB, heap, block heap.

// Common part: the name of the engine the descriptor selects.
class TnxEngineDescriptor : public TnxDictionaryItem {
 public:
  using TnxDictionaryItem::TnxDictionaryItem;
  // Default: "nx1xDefault".
  const std::string& EngineName() const { return engineName_; }
  void SetEngineName(std::string_view name);
  // Body: item part, integer 1, string engine name.
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  std::string engineName_{kDefaultEngineName};
};

// Selects the block-heap engine of a heap.
class TnxBaseBlockHeapDescriptor : public TnxEngineDescriptor {
 public:
  using TnxEngineDescriptor::TnxEngineDescriptor;
  std::string_view ClassName() const override { return "TnxBaseBlockHeapDescriptor"; }
};

// Selects the heap engine, with an optional block-heap descriptor.
class TnxBaseHeapDescriptor : public TnxEngineDescriptor {
 public:
  using TnxEngineDescriptor::TnxEngineDescriptor;
  std::string_view ClassName() const override { return "TnxBaseHeapDescriptor"; }
  TnxBaseBlockHeapDescriptor* BlockHeapDescriptor() const { return blockHeap_.get(); }
  // A registered block-heap class (15499 when unknown); an empty name removes it.
  TnxBaseBlockHeapDescriptor* SetBlockHeapDescriptor(std::string_view className);
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  std::unique_ptr<TnxBaseBlockHeapDescriptor> blockHeap_;
};

// Selects the record engine.
class TnxBaseRecordDescriptor : public TnxEngineDescriptor {
 public:
  using TnxEngineDescriptor::TnxEngineDescriptor;
  std::string_view ClassName() const override { return "TnxBaseRecordDescriptor"; }
};

// Selects the BLOB engine.
class TnxBaseBlobDescriptor : public TnxEngineDescriptor {
 public:
  using TnxEngineDescriptor::TnxEngineDescriptor;
  std::string_view ClassName() const override { return "TnxBaseBlobDescriptor"; }
};

// The heap forms of the record and BLOB descriptors: `Base` (TnxBaseRecordDescriptor or
// TnxBaseBlobDescriptor) with an optional heap descriptor. Body: Base's body, integer 1,
// Boolean has heap, if true string class name and heap body.
template <typename Base>
class TnxWithHeapDescriptor : public Base {
 public:
  using Base::Base;
  TnxBaseHeapDescriptor* HeapDescriptor() const { return heap_.get(); }
  // A registered heap class (15499 when unknown); an empty name removes it.
  TnxBaseHeapDescriptor* SetHeapDescriptor(std::string_view className);
  void ReadBody(TnxValueReader& reader) override;
  void WriteBody(TnxValueWriter& writer) const override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  std::unique_ptr<TnxBaseHeapDescriptor> heap_;
};

// A record engine that keeps its records in a heap.
class TnxHeapRecordDescriptor : public TnxWithHeapDescriptor<TnxBaseRecordDescriptor> {
 public:
  using TnxWithHeapDescriptor::TnxWithHeapDescriptor;
  std::string_view ClassName() const override { return "TnxHeapRecordDescriptor"; }
};

// A BLOB engine that keeps its BLOBs in a heap.
class TnxHeapBlobDescriptor : public TnxWithHeapDescriptor<TnxBaseBlobDescriptor> {
 public:
  using TnxWithHeapDescriptor::TnxWithHeapDescriptor;
  std::string_view ClassName() const override { return "TnxHeapBlobDescriptor"; }
};

// Defined in descriptors.cpp for these two bases.
extern template class TnxWithHeapDescriptor<TnxBaseRecordDescriptor>;
extern template class TnxWithHeapDescriptor<TnxBaseBlobDescriptor>;

// A named descriptor free for extensions; stored with its lines only.
class TnxBaseCustomDescriptor : public TnxDictionaryItem {
 public:
  explicit TnxBaseCustomDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  std::string_view ClassName() const override { return "TnxBaseCustomDescriptor"; }
  const std::string& Name() const { return name_; }
  bool IsEqual(const TnxDictionaryItem& other) const override;

 private:
  friend class TnxDataDictionary;
  std::string name_;
};

// ---------------------------------------------------------------------------------------------
// The dictionary.
class TnxDataDictionary : public TnxDictionaryItem {
 public:
  // A new dictionary: version 2; signature "NX!1"; engines "", "nx1xDefault" x 3; no record or
  // BLOB descriptor; file 0 ("nx1", type 0, block-size code 0, "Data/DataDict File", initial 4,
  // grow 1); no fields; index 0 "Sequential Access Index" (same description, file 0, reference
  // key, no duplicates); default index 0.
  TnxDataDictionary();
  ~TnxDataDictionary() override;
  std::string_view ClassName() const override { return "TnxDataDictionary"; }
  TnxDataDictionary* Dictionary() const override { return const_cast<TnxDataDictionary*>(this); }

  // Makes this dictionary a copy of `source` (through the stored form). Requires: `source`
  // passes Prepare.
  void Assign(const TnxDataDictionary& source);

  // Resets to the new-dictionary state without the default file and index (no file, field or
  // index; default index -1).
  void Clear();

  // ---- Dictionary-level values -----------------------------------------------------------
  // 1 or 2 (other values: error 10004 "Invalid descriptor."). Default: 2.
  int32_t Version() const { return version_; }
  void SetVersion(int32_t version);
  // File-format signature, 4 bytes. Default: "NX!1".
  const std::string& FileFormatSignature() const { return signature_; }
  // Requires: 4 bytes, else error 9986.
  void SetFileFormatSignature(std::string_view signature);
  // Engine names. Defaults: "" (not encrypted), "nx1xDefault", "nx1xDefault", "nx1xDefault".
  const std::string& EncryptionEngine() const { return encryptionEngine_; }
  const std::string& StreamEngine() const { return streamEngine_; }
  const std::string& AutoIncEngine() const { return autoIncEngine_; }
  const std::string& IndicesEngine() const { return indicesEngine_; }
  void SetEncryptionEngine(std::string_view name);
  void SetStreamEngine(std::string_view name);
  void SetAutoIncEngine(std::string_view name);
  void SetIndicesEngine(std::string_view name);
  // While set every change fails with 15500. Set while bound to an open table. Default: false.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // The optional record and BLOB descriptors (null when absent); owned by the dictionary.
  TnxBaseRecordDescriptor* RecordDescriptor() const { return recordDescriptor_.get(); }
  TnxBaseBlobDescriptor* BlobDescriptor() const { return blobDescriptor_.get(); }
  // Replace them with a new descriptor of a registered class (15499 when unknown); an empty
  // class name removes the descriptor. Return the new descriptor (null when removed).
  TnxBaseRecordDescriptor* SetRecordDescriptor(std::string_view className);
  TnxBaseBlobDescriptor* SetBlobDescriptor(std::string_view className);

  // ---- Files -----------------------------------------------------------------------------
  int32_t FileCount() const { return static_cast<int32_t>(files_.size()); }
  // Requires: 0 <= i < FileCount(), else error 9999 "Invalid file number: %d".
  TnxFileDescriptor* FileDescriptor(int32_t i) const;
  // Adds a file. Refuses: read-only (15500); an extension that is empty or holds one of
  // " * . / : < > ? \ | (10042 "Invalid file extension: \"%s\""); a second file of type 0
  // (10004 "A data file has already been defined"); a duplicate extension (10009
  // "Duplicated file extension: \"%s\""); a second file of type 2 (10004 "A BLOB file has
  // already been defined"); an invalid block-size code (10004); an unknown class (15499).
  TnxFileDescriptor* AddFile(std::string_view extension, int32_t blockSizeCode,
                             std::string_view className = "TnxFileDescriptor",
                             std::string_view description = {}, int32_t fileType = 0);

  // ---- Fields ----------------------------------------------------------------------------
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  // Requires: 0 <= i < FieldCount(), else error 9999 "Invalid field number: %d".
  TnxFieldDescriptor* FieldDescriptor(int32_t i) const;
  // The number of the field named `name` (without regard to case), or -1.
  int32_t FieldByName(std::string_view name) const;
  // Appends a field at offset = FieldBytes(), with the units and decimals stored per type and
  // its length from the type table; FieldBytes() grows by the length. Refuses: read-only
  // (15500); a duplicate name (10009 "Duplicated field name: %s"); an unknown class (15499);
  // negative units of a sized type or a record that would outgrow 2^31 bytes (10001).
  TnxFieldDescriptor* AddField(std::string_view name, std::string_view description,
                               std::string_view className, TnxFieldType type, int32_t units,
                               int32_t decimals, bool required);
  // The same with class "TnxFieldDescriptor".
  TnxFieldDescriptor* AddField(std::string_view name, std::string_view description,
                               TnxFieldType type, int32_t units, int32_t decimals = 0,
                               bool required = false);

  // ---- Indexes ---------------------------------------------------------------------------
  int32_t IndexCount() const { return static_cast<int32_t>(indexes_.size()); }
  // Requires: 0 <= i < IndexCount(), else error 9999 "Invalid index number: %d".
  TnxIndexDescriptor* IndexDescriptor(int32_t i) const;
  // The number of the index named `name` (without regard to case), or -1.
  int32_t IndexByName(std::string_view name) const;
  // Adds an index with a new key descriptor of `keyClassName`; the first index makes the
  // default index 0. Refuses: read-only (15500); a duplicate name (10027 "Duplicated index
  // name: %s"); a file number outside the files (9999 "Invalid file number: %d"); unknown
  // classes (15499).
  TnxIndexDescriptor* AddIndex(std::string_view name, int32_t fileNumber,
                               std::string_view className, std::string_view keyClassName,
                               std::string_view description, bool allowDups);
  // Adds a copy of `source` (which may belong to another dictionary) through its stored form,
  // with the same refusals; when the copy fails the half-made index is removed again.
  TnxIndexDescriptor* AddIndex(const TnxIndexDescriptor& source);
  // Frees index `number` and closes the gap; the default index keeps pointing at the same index,
  // or becomes 0 (-1 without indexes) when it was the one removed. Refuses read-only (15500)
  // and a number outside the indexes (9999 "Invalid index number: %d").
  void RemoveIndex(int32_t number);
  // -1 when there is no index. Default: 0 for a new dictionary.
  int32_t DefaultIndex() const { return defaultIndex_; }
  // The value is checked by Prepare.
  void SetDefaultIndex(int32_t number);

  // ---- Custom descriptors -----------------------------------------------------------------
  int32_t CustomCount() const { return static_cast<int32_t>(customs_.size()); }
  // Requires: 0 <= i < CustomCount(), else error 9999.
  TnxBaseCustomDescriptor* CustomDescriptor(int32_t i) const;
  // Appends a custom descriptor of a registered class (15499 when unknown; 15500 read-only).
  TnxBaseCustomDescriptor* AddCustomDescriptor(std::string_view className, std::string_view name);

  // ---- Geometry ----------------------------------------------------------------------------
  // Sum of the field lengths.
  int32_t FieldBytes() const { return fieldBytes_; }
  // Offset of the null flags (see storage/dict/record_layout.h).
  int32_t NullFlagOffset() const { return nullFlagOffset_; }
  // Length of a record buffer.
  int32_t RecordLength() const;
  // The encryption overhead per block of `blockSize` bytes (0 here: not encrypted).
  virtual uint32_t BlockOverhead(uint32_t blockSize) const;

  // Set by Prepare: the fields with a default value, in field order; the "nxtAutoInc" and
  // "nxtRecRev" field (-1 when none); whether any field is a BLOB or required.
  const std::vector<int32_t>& DefaultValueFields() const { return defaultValueFields_; }
  int32_t AutoIncField() const { return autoIncField_; }
  int32_t RecRevField() const { return recRevField_; }
  bool HasBlobFields() const { return hasBlobFields_; }
  bool HasRequiredFields() const { return hasRequiredFields_; }

  // ---- Validation --------------------------------------------------------------------------
  // Validates and numbers everything, in this order: at least one field (10003 "DataDictionary
  // requires a minimum of one field"); at most 256 indexes (9487); files numbered, duplicate
  // extensions refused (10009); fields numbered, duplicate names refused (10009), each default
  // checked against its field type (10001), the list of default fields rebuilt; a second
  // "nxtAutoInc" (15501) or "nxtRecRev" (15506) field refused; indexes numbered, duplicate names
  // refused (10027), file numbers checked (9999 "Invalid file number: %d"), composite keys need a
  // field (10004 "Composite key requires a minimum of one field") whose numbers are fields (9999
  // "Invalid field number: %d"); the default index: negative becomes 0, beyond the last fails
  // (9999 "Invalid default index number: %d"), -1 without indexes. Allowed while read-only.
  void Prepare();

  // True when `other` has the same classes, the same numbers of files, fields and indexes and
  // every descriptor compares equal (field types by FieldTypesCompatible).
  bool IsEqual(const TnxDictionaryItem& other) const override;
  // True when the record layouts match field by field: same field count, same lengths,
  // compatible types.
  bool IsRecordLayoutCompatible(const TnxDataDictionary& other) const;

  // ---- Record buffers ------------------------------------------------------------------------
  // All take a record buffer of RecordLength() bytes; `field` must be a field number (else
  // 9999 "Invalid field number: %d").

  // Zeroes the record, then sets the first ceil(FieldCount() / 8) null-flag bytes to 0xFF.
  void InitRecord(uint8_t* record) const;
  // For each field with a default that is still null: writes the default, clears the null bit.
  // Requires: Prepare has run (it builds the list of default fields).
  void ApplyDefaults(uint8_t* record) const;
  // As above with the given time for current-date-time defaults.
  void ApplyDefaults(uint8_t* record, const TnxLocalNow& now) const;
  bool IsNull(const uint8_t* record, int32_t field) const;
  // Copies the field's Length() bytes to `value` (when not null) and returns whether it is null.
  bool GetField(const uint8_t* record, int32_t field, uint8_t* value) const;
  // With a value: clears the null bit and copies Length() bytes. With null: sets the null bit and
  // zeroes the field.
  void SetField(uint8_t* record, int32_t field, const uint8_t* value) const;
  // Sets or clears the null bit; setting it also zeroes the field.
  void SetNull(uint8_t* record, int32_t field, bool isNull) const;
  // False when a required field is null.
  bool CheckRequired(const uint8_t* record) const;
  // The field's bytes inside `record`.
  uint8_t* FieldPtr(uint8_t* record, int32_t field) const;
  const uint8_t* FieldPtr(const uint8_t* record, int32_t field) const;

  // ---- Stored form ---------------------------------------------------------------------------
  // Reads the stored form: clears first, checks every value, runs Prepare. On any failure the
  // dictionary is cleared and the error raised (15498 for a damaged stream, 15499 for unknown
  // classes, the Prepare errors ...). Refuses read-only (15500).
  void LoadFromStream(std::span<const uint8_t> bytes);
  // Runs Prepare, turns a version-1 dictionary into version 2 (null flags at the field bytes
  // rounded up to 4; refused with 15500 while read-only) and returns the stored form.
  std::vector<uint8_t> SaveToStream();
  // The stored form of the dictionary as it is, without Prepare (always written as version 2).
  void WriteStoredForm(TnxValueWriter& writer) const;

 private:
  void ResetToCleared();
  void ReadStoredForm(TnxValueReader& reader);
  TnxFieldDescriptor* AppendField(std::unique_ptr<TnxFieldDescriptor> field, TnxFieldType type,
                                  int32_t units, int32_t decimals, bool required);
  void CheckField(int32_t field) const;

  int32_t version_ = 2;
  std::string signature_{kFileFormatSignature};
  std::string encryptionEngine_;
  std::string streamEngine_{kDefaultEngineName};
  std::string autoIncEngine_{kDefaultEngineName};
  std::string indicesEngine_{kDefaultEngineName};
  std::unique_ptr<TnxBaseRecordDescriptor> recordDescriptor_;
  std::unique_ptr<TnxBaseBlobDescriptor> blobDescriptor_;
  std::vector<std::unique_ptr<TnxFileDescriptor>> files_;
  std::vector<std::unique_ptr<TnxFieldDescriptor>> fields_;
  std::vector<std::unique_ptr<TnxIndexDescriptor>> indexes_;
  std::vector<std::unique_ptr<TnxBaseCustomDescriptor>> customs_;
  int32_t defaultIndex_ = -1;
  int32_t fieldBytes_ = 0;
  int32_t nullFlagOffset_ = 0;
  bool readOnly_ = false;
  std::vector<int32_t> defaultValueFields_;
  int32_t autoIncField_ = -1;
  int32_t recRevField_ = -1;
  bool hasBlobFields_ = false;
  bool hasRequiredFields_ = false;
};

// The dictionary as the server engine holds it for an open table: the block sizes of its files
// are reduced by the table's encryption overhead, and it is read from and written to the bytes
// of the "DICT" stream.
class TnxServerDataDict : public TnxDataDictionary {
 public:
  // Returns the encryption overhead for a block size.
  using OverheadFunction = std::function<uint32_t(uint32_t blockSize)>;

  TnxServerDataDict() = default;
  std::string_view ClassName() const override { return "TnxServerDataDict"; }

  // Sets the encryption engine's overhead per block (none: no overhead). Default: none.
  void SetBlockOverhead(OverheadFunction overhead) { overhead_ = std::move(overhead); }
  uint32_t BlockOverhead(uint32_t blockSize) const override;

  // Reads the dictionary from the bytes of a "DICT" stream (LoadFromStream).
  void ReadDictStream(std::span<const uint8_t> bytes) { LoadFromStream(bytes); }
  // The bytes to store as the "DICT" stream (SaveToStream).
  std::vector<uint8_t> WriteDictStream() { return SaveToStream(); }

 private:
  OverheadFunction overhead_;
};

}  // namespace tessera
