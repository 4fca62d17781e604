// Fields of a data set: TField and its kinds, the field definitions they are made from, and the
// list of a data set's fields.
//
// A field is a typed view on one column of a data set's current record. It holds no value
// itself: reading asks the data set for the field's bytes in the current record buffer
// (TDataSet::GetFieldData), writing hands new bytes to it (TDataSet::SetFieldData), both in the
// field kind's native buffer form:
//
//   kind (DataType)                 native buffer (DataSize bytes)
//   ftString                        Size + 1 bytes: the text, then a zero byte
//   ftWideString                    a std::u16string object (the buffer points to one)
//   ftSmallint, ftWord, ftBoolean   16-bit integer (ftBoolean: 0 false, any other value true;
//                                   written as -1 for true)
//   ftInteger, ftAutoInc            32-bit signed integer
//   ftLargeint                      64-bit signed integer
//   ftFloat, ftCurrency             8-byte double
//   ftDate                          int32 day number, 0001-01-01 = 1 (see date_time.h)
//   ftTime                          int32 milliseconds since midnight
//   ftDateTime                      double milliseconds since 0001-01-01 (see date_time.h)
//   ftBytes                         Size bytes
//   ftBlob, ftMemo, ftGraphic       no value buffer: contents go through BLOB streams
//                                   (TDataSet::CreateBlobStream)
// All integers in native buffers are in host order (they never reach a file as such).
//
// Text rule: every string that a field takes or gives (AsString, SetAsString, Variant strings,
// memo contents) is Windows-1252 bytes, as the platform and the table files hold them. Conversion
// to and from UTF-8 happens at the edges (platform/text/cp1252.h). A TStringField of Size n holds
// at most n bytes: a longer text is cut to its first n bytes without an error, and a text is also
// cut at its first zero byte (the native form is zero-terminated). Wide strings are cut to Size
// characters; converted to Windows-1252, a character without a byte there becomes '?'.
//
// Null: a field is null when the current record holds no value for it. Reading a null field gives
// 0, false, 0.0 or the empty text; SetAsString("") on a non-text field clears it (makes it null).
//
// Conversions that a kind does not support raise "Cannot access field '%s' as type %s"; bad text
// raises the matching "is not a valid ... value" message; an integer outside its kind's range (or
// outside MinValue..MaxValue when those are set) raises the range message.
//
// Not thread-safe: a field is used on its data set's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/date_time.h"
#include "platform/data/stream.h"
#include "platform/data/variant.h"

namespace platform {

class TDataSet;
class TField;

// The platform's field data types, in the platform's order (38 values; ordinals are stable).
enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd
};
inline constexpr int kFieldTypeCount = 38;

// The enumerator's name ("ftString" ...). Total.
std::string_view FieldTypeName(TFieldType type);
// Whether the type's contents travel through BLOB streams (ftBlob, ftMemo, ftGraphic, ftFmtMemo,
// ftParadoxOle, ftDBaseOle, ftTypedBinary, ftOraBlob, ftOraClob).
bool IsBlobType(TFieldType type);

// Where a field's value comes from: the record (data) or the OnCalcFields event (calculated).
enum class TFieldKind { fkData, fkCalculated };

// What a look at a field's native bytes without a copy finds (TField::PeekData): the field is
// null; its bytes, shown; or no bytes kept to show (read the value with GetData).
enum class TFieldPeek { kNull, kBytes, kNotKept };

using TFieldNotifyEvent = std::function<void(TField&)>;

// Base of all field kinds. Created detached (DataSet() null); a data set takes ownership when the
// field is added to its TFields. Copying is disabled.
class TField {
 public:
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;
  virtual ~TField() = default;

  // --- identity and settings -------------------------------------------------------------------
  TDataSet* DataSet() const { return dataSet_; }
  TFieldType DataType() const { return dataType_; }
  // The column's name in the data set. Default: empty.
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(std::string name);
  // The object's own name (the component name, e.g. "nxDatiCognome"). Default: empty.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // Caption for users. Default: empty, meaning FieldName. DisplayName() = label or field name.
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(std::string label) { displayLabel_ = std::move(label); }
  const std::string& DisplayName() const;
  // Units of the kind: characters for strings, bytes for ftBytes, 0 for fixed kinds.
  // Default: 20 for TStringField, 0 otherwise. Requires the data set closed to change.
  int Size() const { return size_; }
  virtual void SetSize(int size);
  // Post refuses a null value ("Field '%s' must have a value"). Default: false.
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  // Writing is refused ("Field '%s' cannot be modified"). Default: false.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  // Shown by grids and lists. Default: true.
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  // Default: fkData.
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind) { fieldKind_ = kind; }
  bool Calculated() const { return fieldKind_ == TFieldKind::fkCalculated; }
  // 1-based number of the field's definition; 0 for calculated or unbound fields.
  int FieldNo() const { return fieldNo_; }
  // Position in the data set's field list (-1 when detached).
  int Index() const;
  // Whether the contents travel through BLOB streams (memo, blob, graphic fields).
  virtual bool IsBlob() const { return false; }
  // Bytes of the native buffer (see the table above); 0 for BLOB kinds.
  virtual int DataSize() const = 0;
  // Whether the field may be written now: not ReadOnly, and the data set allows it.
  bool CanModify() const;

  // --- value -----------------------------------------------------------------------------------
  // Requires: the field belongs to an open data set (else "Cannot perform this operation on a
  // closed dataset").
  bool IsNull() const;
  // Makes the field null. Requires: the data set in a writable state (else "DataSet not in
  // editing mode"), the field not read-only.
  virtual void Clear();

  std::string AsString() const { return GetAsString(); }
  void SetAsString(std::string_view v) { SetAsStringImpl(v); }
  int32_t AsInteger() const { return GetAsInteger(); }
  void SetAsInteger(int32_t v) { SetAsIntegerImpl(v); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  void SetAsLargeInt(int64_t v) { SetAsLargeIntImpl(v); }
  double AsFloat() const { return GetAsFloat(); }
  void SetAsFloat(double v) { SetAsFloatImpl(v); }
  double AsCurrency() const { return GetAsCurrency(); }
  void SetAsCurrency(double v) { SetAsCurrencyImpl(v); }
  bool AsBoolean() const { return GetAsBoolean(); }
  void SetAsBoolean(bool v) { SetAsBooleanImpl(v); }
  TDateTime AsDateTime() const { return GetAsDateTime(); }
  void SetAsDateTime(TDateTime v) { SetAsDateTimeImpl(v); }
  // Null -> Variant::Null(); otherwise the kind's natural variant (see variant.h).
  Variant Value() const { return GetAsVariant(); }
  // Null clears the field; other kinds go through the matching setter.
  void SetValue(const Variant& v) { SetAsVariantImpl(v); }
  // Text for display: AsString, except "(MEMO)", "(BLOB)", "(GRAPHIC)" for BLOB kinds and the
  // DisplayValues text for booleans.
  virtual std::string DisplayText() const { return GetAsString(); }

  // --- native buffer access (used by data sets and data links) -----------------------------------
  // Copies the native value into `buffer` (DataSize bytes; may be null to test only) and answers
  // true, or answers false when the field is null. During OnValidate the value being validated
  // is read.
  bool GetData(void* buffer) const;
  // For a reader that only looks at the native value: shows its bytes in `*bytes` (at most
  // DataSize of them, valid until the data set moves, changes or closes) without a copy, or
  // answers kNull; kNotKept where the data set keeps no such bytes (and during OnValidate): read
  // the value with GetData then.
  TFieldPeek PeekData(std::string_view* bytes) const;
  // Writes the native value (null buffer: make null) through the data set, which validates it
  // (OnValidate), stores it and signals the change. Requires as Clear.
  void SetData(const void* buffer);
  // Runs OnValidate with `buffer` as the field's value for reads inside the handler. Called by
  // data sets before they store a value.
  void Validate(const void* buffer);

  // Called after the value changed (the data set's field-change event): runs OnChange.
  void Change();

  // Events. OnValidate may raise to refuse a value; OnChange runs after a stored change.
  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

 protected:
  TField(TFieldType type, int size);

  // Conversions of the kind; the defaults raise "Cannot access field '%s' as type %s".
  virtual std::string GetAsString() const;
  virtual void SetAsStringImpl(std::string_view v);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsIntegerImpl(int32_t v);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeIntImpl(int64_t v);
  virtual double GetAsFloat() const;
  virtual void SetAsFloatImpl(double v);
  virtual double GetAsCurrency() const { return GetAsFloat(); }
  virtual void SetAsCurrencyImpl(double v) { SetAsFloatImpl(v); }
  virtual bool GetAsBoolean() const;
  virtual void SetAsBooleanImpl(bool v);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTimeImpl(TDateTime v);
  virtual Variant GetAsVariant() const = 0;
  virtual void SetAsVariantImpl(const Variant& v);

  [[noreturn]] void AccessError(std::string_view typeName) const;
  [[noreturn]] void RangeError(std::string_view value, std::string_view min,
                               std::string_view max) const;
  // Raises "Cannot perform this operation on a closed dataset" when detached or closed.
  void CheckActive() const;

 private:
  friend class TDataSet;
  friend class TFields;

  TDataSet* dataSet_ = nullptr;
  TFieldType dataType_;
  std::string fieldName_;
  std::string name_;
  std::string displayLabel_;
  int size_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  TFieldKind fieldKind_ = TFieldKind::fkData;
  int fieldNo_ = 0;
  const void* validating_ = nullptr;  // value under OnValidate
  bool isValidating_ = false;
};

// Text of at most Size single-byte characters (see the text rule above).
class TStringField : public TField {
 public:
  TStringField();
  int DataSize() const override { return Size() + 1; }
  // Whether the value is blank-padded to Size (fixed CHAR). Reading trims nothing either way.
  // Default: false.
  bool FixedChar() const { return fixedChar_; }
  void SetFixedChar(bool v) { fixedChar_ = v; }
  // Writes the native form of `v` into `buf` (DataSize() bytes), as SetAsString stores it: cut at
  // its first zero byte and at Size, padded with blanks (FixedChar) or zeros, zero-terminated.
  void FormatNative(std::string_view v, char* buf) const;
  // The same for a column of `size` characters (`buf` holds size + 1 bytes), without a field.
  static void FormatNative(std::string_view v, std::size_t size, bool fixedChar, char* buf);

 protected:
  explicit TStringField(TFieldType type, int size);
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerImpl(int32_t v) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntImpl(int64_t v) override;
  double GetAsFloat() const override;
  void SetAsFloatImpl(double v) override;
  bool GetAsBoolean() const override;
  void SetAsBooleanImpl(bool v) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTimeImpl(TDateTime v) override;
  Variant GetAsVariant() const override;

 private:
  bool fixedChar_ = false;
};

// Text of at most Size UTF-16 characters; AsString converts to Windows-1252 ('?' for characters
// without a byte), SetAsString converts from it.
class TWideStringField : public TStringField {
 public:
  TWideStringField();
  int DataSize() const override { return static_cast<int>(sizeof(std::u16string)); }
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& v);

 protected:
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
};

// Base of the numeric kinds.
class TNumericField : public TField {
 protected:
  using TField::TField;
};

// 32-bit integer (ftInteger); base of the small, word and auto-increment kinds.
// MinValue/MaxValue: when either is non-zero, values outside them are refused. Default: 0, 0.
class TIntegerField : public TNumericField {
 public:
  TIntegerField();
  int DataSize() const override { return 4; }
  int32_t MinValue() const { return minValue_; }
  int32_t MaxValue() const { return maxValue_; }
  void SetMinValue(int32_t v) { minValue_ = v; }
  void SetMaxValue(int32_t v) { maxValue_ = v; }
  // Raises the range error a write of `v` raises: outside the kind's range, narrowed to
  // [MinValue, MaxValue] when either is set.
  void CheckRange(int64_t v) const;

 protected:
  TIntegerField(TFieldType type, int64_t typeMin, int64_t typeMax);
  // Reads / writes the native integer (width by kind).
  virtual bool ReadNative(int64_t* v) const;
  virtual void WriteNative(int64_t v);

  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerImpl(int32_t v) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntImpl(int64_t v) override;
  double GetAsFloat() const override;
  void SetAsFloatImpl(double v) override;
  Variant GetAsVariant() const override;

 private:
  int64_t typeMin_;
  int64_t typeMax_;
  int32_t minValue_ = 0;
  int32_t maxValue_ = 0;
};

// 16-bit signed integer (ftSmallint): -32768 .. 32767.
class TSmallintField : public TIntegerField {
 public:
  TSmallintField();
  int DataSize() const override { return 2; }

 protected:
  bool ReadNative(int64_t* v) const override;
  void WriteNative(int64_t v) override;
};

// 16-bit unsigned integer (ftWord): 0 .. 65535.
class TWordField : public TIntegerField {
 public:
  TWordField();
  int DataSize() const override { return 2; }

 protected:
  bool ReadNative(int64_t* v) const override;
  void WriteNative(int64_t v) override;
};

// 32-bit auto-increment value (ftAutoInc); the data set assigns it when a new record is posted
// without one. It is never required on post.
class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField();
};

// 64-bit signed integer (ftLargeint).
class TLargeintField : public TNumericField {
 public:
  TLargeintField();
  int DataSize() const override { return 8; }

 protected:
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerImpl(int32_t v) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntImpl(int64_t v) override;
  double GetAsFloat() const override;
  void SetAsFloatImpl(double v) override;
  Variant GetAsVariant() const override;
};

// 8-byte floating point (ftFloat). AsString: the shortest text of the value with up to 15
// significant digits and the current decimal separator (FloatToStr). MinValue/MaxValue: when
// either is non-zero, values outside them are refused. Integer reads round half to even.
// Default: Precision 15 (digits for display), MinValue = MaxValue = 0, Currency false.
class TFloatField : public TNumericField {
 public:
  TFloatField();
  int DataSize() const override { return 8; }
  int Precision() const { return precision_; }
  void SetPrecision(int v) { precision_ = v; }
  double MinValue() const { return minValue_; }
  double MaxValue() const { return maxValue_; }
  void SetMinValue(double v) { minValue_ = v; }
  void SetMaxValue(double v) { maxValue_ = v; }
  // Whether the value is a money amount (display only). Default: false (true for TCurrencyField).
  bool Currency() const { return currency_; }
  void SetCurrency(bool v) { currency_ = v; }
  // Raises the error a write of `v` raises: not finite, or outside [MinValue, MaxValue] when
  // either is set.
  void CheckValue(double v) const;

 protected:
  explicit TFloatField(TFieldType type);
  bool ReadNative(double* v) const;
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerImpl(int32_t v) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntImpl(int64_t v) override;
  double GetAsFloat() const override;
  void SetAsFloatImpl(double v) override;
  Variant GetAsVariant() const override;

 private:
  int precision_ = 15;
  double minValue_ = 0;
  double maxValue_ = 0;
  bool currency_ = false;
};

// Money amount (ftCurrency), held as a double like TFloatField.
class TCurrencyField : public TFloatField {
 public:
  TCurrencyField();

 protected:
  Variant GetAsVariant() const override;
};

// Boolean (ftBoolean). AsString gives the DisplayValues texts; SetAsString accepts any prefix of
// either text, compared without case (the false text is tried first), and "" clears.
// Default DisplayValues: "True;False".
class TBooleanField : public TField {
 public:
  TBooleanField();
  int DataSize() const override { return 2; }
  const std::string& DisplayValues() const { return displayValues_; }
  // "true text;false text". Requires: a ';' separates two texts, else "Invalid value for field".
  void SetDisplayValues(std::string v);
  std::string DisplayText() const override { return GetAsString(); }

 protected:
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  bool GetAsBoolean() const override;
  void SetAsBooleanImpl(bool v) override;
  Variant GetAsVariant() const override;

 private:
  std::string displayValues_ = "True;False";
  std::string trueText_ = "True";
  std::string falseText_ = "False";
};

// Date and time of day (ftDateTime); base of TDateField and TTimeField. AsString follows the
// current format settings: date-time "short date" + " " + "long time" (the time left out when it
// is midnight), date "short date", time "long time". SetAsString parses by the same settings.
class TDateTimeField : public TField {
 public:
  TDateTimeField();
  int DataSize() const override { return 8; }
  // Raises the error a write of `v` raises: not finite, or not a date the calendar holds.
  void CheckValue(TDateTime v) const;

 protected:
  explicit TDateTimeField(TFieldType type);
  bool ReadDateTime(TDateTime* v) const;
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  double GetAsFloat() const override;
  void SetAsFloatImpl(double v) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTimeImpl(TDateTime v) override;
  Variant GetAsVariant() const override;
};

// A date without time (ftDate); setting a value drops its time part.
class TDateField : public TDateTimeField {
 public:
  TDateField();
  int DataSize() const override { return 4; }
};

// A time of day (ftTime); setting a value drops its date part.
class TTimeField : public TDateTimeField {
 public:
  TTimeField();
  int DataSize() const override { return 4; }
};

// Fixed-size raw bytes (ftBytes, Size bytes). AsString gives all Size bytes; SetAsString copies
// at most Size bytes and pads with zero bytes.
class TBytesField : public TField {
 public:
  TBytesField();
  int DataSize() const override { return Size(); }

 protected:
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  Variant GetAsVariant() const override;
};

// Contents of any length (ftBlob); base of memo and graphic fields. All access goes through the
// data set's BLOB streams. AsString is the whole content; setting it replaces the content (the
// empty text makes the field null). Requires for writes: as TField::Clear.
class TBlobField : public TField {
 public:
  TBlobField();
  bool IsBlob() const override { return true; }
  int DataSize() const override { return 0; }
  // Bytes of the content (0 when null).
  int64_t BlobSize() const;
  // Replaces the content with `stream` from its position to its end.
  void LoadFromStream(TStream& stream);
  // Writes the whole content into `stream` at its position.
  void SaveToStream(TStream& stream) const;
  // File forms of the two. Throws: EDatabaseError for a file that cannot be opened or created.
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;
  void Clear() override;
  std::string DisplayText() const override;

 protected:
  explicit TBlobField(TFieldType type);
  std::string GetAsString() const override;
  void SetAsStringImpl(std::string_view v) override;
  Variant GetAsVariant() const override;
};

// Text of any length (ftMemo), Windows-1252 bytes.
class TMemoField : public TBlobField {
 public:
  TMemoField();
};

// A picture's bytes (ftGraphic).
class TGraphicField : public TBlobField {
 public:
  TGraphicField();
};

// A new, detached field object of the class that serves `type` (TStringField for ftString and
// ftFixedChar, TMemoField for ftMemo and ftFmtMemo, TBlobField for the other BLOB types ...).
// Throws: EDatabaseError "Invalid value for field" with the type name for types without a class
// (ftUnknown, ftBCD, ftADT ...).
std::unique_ptr<TField> CreateFieldOfType(TFieldType type, int size = 0);

// One column as the data set describes it: name, type, size, required; FieldNo is 1-based.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
  bool Required = false;
  int FieldNo = 0;
  // Decimal places for numeric types (informational). Default: 0.
  int Precision = 0;

  // A detached field object for this definition (FieldName, Size, Required set).
  std::unique_ptr<TField> CreateField() const;
};

// The field definitions of a data set, in column order. Names are compared without case
// (Windows-1252 letters).
class TFieldDefs {
 public:
  TFieldDefs() = default;
  int Count() const { return static_cast<int>(defs_.size()); }
  const TFieldDef& operator[](int i) const { return defs_.at(static_cast<std::size_t>(i)); }
  // Appends a definition; FieldNo becomes Count(). Throws: "Duplicate field name '%s'".
  TFieldDef& Add(std::string name, TFieldType type, int size = 0, bool required = false);
  void Clear() { defs_.clear(); }
  // -1 when missing.
  int IndexOf(std::string_view name) const;
  const TFieldDef* Find(std::string_view name) const;

 private:
  std::vector<TFieldDef> defs_;
};

// The fields of a data set, owned by it, in display order.
class TFields {
 public:
  explicit TFields(TDataSet* owner) : owner_(owner) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int Count() const { return static_cast<int>(fields_.size()); }
  // Requires: 0 <= i < Count(), else "Field index out of range".
  TField* operator[](int i) const {
    if (i < 0 || i >= Count()) RaiseIndexError();
    return fields_[static_cast<std::size_t>(i)].get();
  }
  // Takes ownership and binds the field to the data set. Requires: the data set closed ("Cannot
  // perform this operation on an open dataset"), a field name not yet used ("Duplicate field name
  // '%s'"). Returns the field.
  TField* Add(std::unique_ptr<TField> field);
  // Removes and destroys a field. Requires: the data set closed.
  void Remove(TField* field);
  // Destroys all fields. Requires: the data set closed.
  void Clear();
  // By name without case; nullptr / -1 when missing.
  TField* FindField(std::string_view name) const;
  int IndexOf(const TField* field) const;
  // Throws: "Field '%s' not found".
  TField* FieldByName(std::string_view name) const;

 private:
  [[noreturn]] static void RaiseIndexError();
  friend class TDataSet;
  TDataSet* owner_;
  std::vector<std::unique_ptr<TField>> fields_;
};

// Windows-1252 comparison of names without case (A-Z and the accented capitals of the code page).
bool SameFieldName(std::string_view a, std::string_view b);

}  // namespace platform
