// The descriptor classes of the data dictionary: their values, bodies and comparison.
//
// Every body begins with the common item part and carries its own version number (always 1):
//
//   Descriptor                 Body
//   common item part           integer 1; list begin; the text lines as strings; end of list
//   file                       item part; integer 1; string description; integer block size in
//                              bytes (4096, 8192, 16384, 32768 or 65536); integer initial size;
//                              integer grow size
//   field                      item part; integer 1; integer offset; integer length; Boolean has
//                              default; if true: string default class name, default body;
//                              Boolean hidden
//   constant default           item part; integer 1; raw bytes, exactly the field's length
//   current date-time, empty   item part
//   index                      item part; integer 1; string index engine name; string
//                              description; Boolean allow duplicates; key descriptor body
//   reference key              item part; integer 1
//   composite key              item part; integer 1; integer count; per key field: string class
//                              name, integer field number, key-field body
//   key field                  item part; integer 1; string text; string comparison engine name;
//                              Boolean ascending
//   text key field             key-field body; integer 1; Boolean ignore case
//   extended text key field    text key-field body; integer 1; integer locale; Booleans ignore
//                              kana type, ignore non-space, ignore symbols, ignore width, string
//                              sort
//   record / BLOB              item part; integer 1; string engine name; the heap forms add
//                              integer 1, Boolean has heap, if true string class name, heap body
//   heap                       item part; integer 1; string engine name; Boolean has block heap;
//                              if true string class name, block-heap body
//   block heap                 item part; integer 1; string engine name
//   custom                     item part
#include <algorithm>
#include <cstring>

#include "infra/endian.h"
#include "storage/dict/data_dictionary.h"
#include "storage/dict/dict_internal.h"
#include "storage/file/block_header.h"

namespace tessera {

using dict_internal::CreateAs;
using dict_internal::ReadOptional;
using dict_internal::ReadVersion1;
using dict_internal::ReplaceOptional;
using dict_internal::WriteOptional;

namespace dict_internal {

// The class name and type name are copied into strings because %s needs null-terminated text.
// SetDefaultValue calls this both before and after it has created the object.
void ThrowDefaultNotSupported(std::string_view className, TnxFieldType type) {
  const std::string name(className);
  const std::string typeName(FieldTypeName(type));
  throw EnxDataDictionaryException(nxe_InvalidFieldDescriptor,
                                   "\"%s\" is not supported for field type \"%s\"", name.c_str(),
                                   typeName.c_str());
}

// The format must hold exactly one conversion for an int, as in "Invalid field number: %d", since
// the number is the only argument passed on.
void ThrowInvalidNumber(const char* format, int32_t number) {
  throw EnxDataDictionaryException(nxe_InvalidDescriptorNumber, nxFormat(format, number));
}

}  // namespace dict_internal

namespace {

// Compares two optional sub-descriptors.
bool SameOptional(const TnxDictionaryItem* a, const TnxDictionaryItem* b) {
  // When either side is missing, the two are equal only if both are missing. Past this line both
  // pointers can be dereferenced.
  if (a == nullptr || b == nullptr) return a == b;
  return a->IsEqual(*b);
}

}  // namespace

// ---- TnxDictionaryItem ------------------------------------------------------------------------

TnxDataDictionary* TnxDictionaryItem::Dictionary() const {
  // Climbs the chain of owners. An item whose chain ends without a dictionary yields null, so
  // callers have to allow for that.
  return owner_ == nullptr ? nullptr : owner_->Dictionary();
}

// The setters call this before they change anything, so a refused change leaves the old value in
// place. An item outside a dictionary can be written. The ReadBody methods do not call it, so
// loading is not stopped by the read-only state.
void TnxDictionaryItem::CheckWritable() const {
  const TnxDataDictionary* dictionary = Dictionary();
  if (dictionary != nullptr && dictionary->ReadOnly()) {
    throw EnxDataDictionaryException(nxe_DictionaryReadOnly);
  }
}

void TnxDictionaryItem::SetLines(std::vector<std::string> lines) {
  CheckWritable();
  lines_ = std::move(lines);
}

// Replaces the lines held before. Derived classes call their base's ReadBody first, so a stream
// runs from the common part to the most derived part. A read that throws midway leaves the object
// partly filled.
void TnxDictionaryItem::ReadBody(TnxValueReader& reader) {
  ReadVersion1(reader);
  reader.ReadListBegin();
  lines_.clear();
  while (!reader.EndOfList()) lines_.push_back(reader.ReadString());
}

// Has to mirror ReadBody step for step, as do the overrides below. The values carry no field names
// here, so their order alone tells the reader which is which.
void TnxDictionaryItem::WriteBody(TnxValueWriter& writer) const {
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const std::string& line : lines_) writer.WriteString(line);
  writer.WriteListEnd();
}

bool TnxDictionaryItem::IsEqual(const TnxDictionaryItem& other) const {
  // The class names are compared first, and the overrides below call their base before they cast.
  // That makes their static_cast of the other item valid, because items of different classes have
  // already been found unequal.
  return ClassName() == other.ClassName() && lines_ == other.lines_;
}

// ---- Default values -----------------------------------------------------------------------------

TnxFieldDescriptor* TnxBaseDefaultValueDescriptor::Field() const {
  // Gives null when there is no owner or the owner is not a field. The methods below that need the
  // field's length or type test for this.
  return dynamic_cast<TnxFieldDescriptor*>(Owner());
}

TnxConstDefaultValueDescriptor::TnxConstDefaultValueDescriptor(TnxDictionaryItem* owner)
    : TnxBaseDefaultValueDescriptor(owner) {
  // The value starts as zero bytes, one for each byte of the field, so the field's length must be
  // set before its default is created. The max turns a negative length into 0, since the cast to
  // size_t would otherwise make it huge.
  if (const TnxFieldDescriptor* field = Field()) {
    value_.assign(static_cast<size_t>(std::max(field->Length(), 0)), 0);
  }
}

void TnxConstDefaultValueDescriptor::SetValue(std::span<const uint8_t> bytes) {
  CheckWritable();
  const TnxFieldDescriptor* field = Field();
  // Only the exact length is accepted: a 4-byte field takes 4 bytes, not 3 or 5. ApplyTo copies as
  // many bytes as value_ holds, so a longer value would run past the field.
  if (field == nullptr || bytes.size() != static_cast<size_t>(field->Length())) {
    throw EnxDataDictionaryException(nxe_InvalidParameter);
  }
  value_.assign(bytes.begin(), bytes.end());
}

void TnxConstDefaultValueDescriptor::SetFieldValue(const TnxFieldValue& value) {
  const TnxFieldDescriptor* field = Field();
  if (field == nullptr) throw EnxDataDictionaryException(nxe_InvalidParameter);
  // The buffer starts zeroed, so bytes that the conversion leaves untouched have a fixed value.
  // SetValue then makes the writable check and stores the result, and a failed conversion leaves
  // the old value alone.
  std::vector<uint8_t> bytes(static_cast<size_t>(field->Length()), 0);
  if (!WriteFieldValue(field->FieldType(), field->Units(), bytes.data(), value)) {
    throw EnxDataDictionaryException(nxe_InvalidParameter);
  }
  SetValue(bytes);
}

bool TnxConstDefaultValueDescriptor::SupportsFieldType(TnxFieldType type) const {
  return !IsBlobFieldType(type);
}

void TnxConstDefaultValueDescriptor::ApplyTo(uint8_t* field, const TnxLocalNow&) const {
  // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
  // bytes. The target needs room for all of value_.
  if (!value_.empty()) std::memcpy(field, value_.data(), value_.size());
}

void TnxConstDefaultValueDescriptor::ReadBody(TnxValueReader& reader) {
  TnxBaseDefaultValueDescriptor::ReadBody(reader);
  ReadVersion1(reader);
  const TnxFieldDescriptor* field = Field();
  // The size is set before reading because the raw bytes are read into this buffer. The length
  // comes from the owning field, whose ReadBody has read it by then. Without an owning field the
  // buffer is empty.
  value_.assign(field == nullptr ? 0 : static_cast<size_t>(std::max(field->Length(), 0)), 0);
  reader.ReadRaw(value_);
}

void TnxConstDefaultValueDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxBaseDefaultValueDescriptor::WriteBody(writer);
  writer.WriteInteger(1);
  // Exactly the field's length, whatever the value held (a field's length is fixed once added).
  const TnxFieldDescriptor* field = Field();
  std::vector<uint8_t> bytes = value_;
  // Works on the copy, so value_ is unchanged. With a field length of 6, a 4-byte value gets two
  // zero bytes added; with a length of 2, it loses its last two.
  if (field != nullptr) bytes.resize(static_cast<size_t>(std::max(field->Length(), 0)), 0);
  writer.WriteRaw(bytes);
}

bool TnxConstDefaultValueDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseDefaultValueDescriptor::IsEqual(other)) return false;
  return value_ == static_cast<const TnxConstDefaultValueDescriptor&>(other).value_;
}

// The accepted types are the ones ApplyTo has a case for, so a type added here needs a case there
// too, or its field would be left unwritten.
bool TnxCurrentDateTimeDefaultValueDescriptor::SupportsFieldType(TnxFieldType type) const {
  return type == TnxFieldType::nxtDate || type == TnxFieldType::nxtTime ||
         type == TnxFieldType::nxtDateTime;
}

void TnxCurrentDateTimeDefaultValueDescriptor::ApplyTo(uint8_t* field,
                                                       const TnxLocalNow& now) const {
  const TnxFieldDescriptor* descriptor = Field();
  if (descriptor == nullptr) return;
  // The field's type decides how much is written: 4 bytes for a date or a time, 8 for a date-time.
  // The moment comes from the caller and not from a clock read here, so fields filled with the
  // same now agree with each other.
  switch (descriptor->FieldType()) {
    case TnxFieldType::nxtDate:
      putI32(field, now.dayNumber);
      break;
    case TnxFieldType::nxtTime:
      putI32(field, now.msOfDay);
      break;
    case TnxFieldType::nxtDateTime:
      putF64(field, MakeDateTimeValue(now.dayNumber, now.msOfDay));
      break;
    default:
      break;  // refused by Prepare
  }
}

// BLOB, date, time, date-time and interval fields are refused. For the types that remain, ApplyTo
// sets every byte of the field to zero.
bool TnxEmptyDefaultValueDescriptor::SupportsFieldType(TnxFieldType type) const {
  return !IsBlobFieldType(type) && type != TnxFieldType::nxtDate && type != TnxFieldType::nxtTime &&
         type != TnxFieldType::nxtDateTime && type != TnxFieldType::nxtInterval;
}

void TnxEmptyDefaultValueDescriptor::ApplyTo(uint8_t* field, const TnxLocalNow&) const {
  const TnxFieldDescriptor* descriptor = Field();
  if (descriptor != nullptr) std::memset(field, 0, static_cast<size_t>(descriptor->Length()));
}

// ---- TnxFileDescriptor ------------------------------------------------------------------------

void TnxFileDescriptor::SetDescription(std::string_view text) {
  CheckWritable();
  description_ = text;
}

void TnxFileDescriptor::SetBlockSizeCode(int32_t code) {
  CheckWritable();
  // Takes a code, whereas the stored body holds the size in bytes; ReadBody and BlockSize convert
  // between the two. The cast keeps the comparison signed, and code 0 is valid.
  if (code < 0 || code > static_cast<int32_t>(kMaxBlockSizeCode)) {
    throw EnxDataDictionaryException(nxe_InvalidDescriptor, "%d is not a valid BlockSize", code);
  }
  blockSizeCode_ = code;
}

uint32_t TnxFileDescriptor::UsableBlockSize() const {
  const TnxDataDictionary* dictionary = Dictionary();
  const uint32_t size = BlockSize();
  // Without a dictionary the overhead is unknown and the full block size is returned, so the
  // result can differ once the descriptor belongs to one.
  return dictionary == nullptr ? size : size - dictionary->BlockOverhead(size);
}

void TnxFileDescriptor::SetInitialSize(int32_t blocks) {
  CheckWritable();
  // Zero is allowed; only negative counts are refused.
  if (blocks < 0) throw EnxDataDictionaryException(nxe_InvalidParameter);
  initialSize_ = blocks;
}

void TnxFileDescriptor::SetGrowSize(int32_t blocks) {
  CheckWritable();
  if (blocks < 0) throw EnxDataDictionaryException(nxe_InvalidParameter);
  growSize_ = blocks;
}

void TnxFileDescriptor::ReadBody(TnxValueReader& reader) {
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
  description_ = reader.ReadString();
  const int32_t blockSize = reader.ReadInteger();
  // Negative sizes are caught before the cast, which would turn -1 into 4294967295. A size that
  // matches no code also comes back negative, so the one test below handles both, and the message
  // shows the size as read.
  const int32_t code = blockSize < 0 ? -1 : BlockSizeCodeFromSize(static_cast<uint32_t>(blockSize));
  if (code < 0) {
    throw EnxDataDictionaryException(nxe_InvalidDescriptor, "%d is not a valid BlockSize",
                                     blockSize);
  }
  blockSizeCode_ = code;
  initialSize_ = reader.ReadInteger();
  growSize_ = reader.ReadInteger();
  // The setters are bypassed here, so their rule against negative sizes is repeated. Both members
  // are already overwritten when this throws.
  if (initialSize_ < 0 || growSize_ < 0) throw EnxDictionaryStreamError();
}

void TnxFileDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteString(description_);
  writer.WriteInteger(static_cast<int32_t>(BlockSize()));
  writer.WriteInteger(initialSize_);
  writer.WriteInteger(growSize_);
}

bool TnxFileDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFileDescriptor&>(other);
  // The number, extension and file type are compared although ReadBody does not fill them. Two
  // files loaded from equal bodies are therefore equal only if those three were also set alike.
  return number_ == o.number_ && dict_internal::SameName(extension_, o.extension_) &&
         description_ == o.description_ && blockSizeCode_ == o.blockSizeCode_ &&
         fileType_ == o.fileType_ && initialSize_ == o.initialSize_ && growSize_ == o.growSize_;
}

// ---- TnxFieldDescriptor -----------------------------------------------------------------------

void TnxFieldDescriptor::SetDescription(std::string_view text) {
  CheckWritable();
  description_ = text;
}

void TnxFieldDescriptor::SetRequired(bool required) {
  CheckWritable();
  // A type that cannot be required turns the request into false without an error, so the flag may
  // still be off after SetRequired(true).
  required_ = required && FieldTypeAllowsRequired(type_);
}

void TnxFieldDescriptor::SetHidden(bool hidden) {
  CheckWritable();
  hidden_ = hidden;
}

TnxBaseDefaultValueDescriptor* TnxFieldDescriptor::SetDefaultValue(std::string_view className) {
  CheckWritable();
  // BLOB fields are refused before the class name is looked up, so even an unknown class gives
  // this error. The message shows the name as the caller spelled it.
  if (IsBlobFieldType(type_)) dict_internal::ThrowDefaultNotSupported(className, type_);
  auto created =
      CreateAs<TnxBaseDefaultValueDescriptor>(TnxDescriptorKind::kDefaultValue, className, this);
  // The new object is tested before it replaces the current default, so a refused class leaves the
  // field as it was.
  if (!created->SupportsFieldType(type_)) {
    dict_internal::ThrowDefaultNotSupported(created->ClassName(), type_);
  }
  defaultValue_ = std::move(created);
  // The field keeps ownership. The pointer dies with the next successful SetDefaultValue, with
  // ClearDefaultValue or when the body is read again.
  return defaultValue_.get();
}

void TnxFieldDescriptor::ClearDefaultValue() {
  CheckWritable();
  defaultValue_.reset();
}

void TnxFieldDescriptor::ReadBody(TnxValueReader& reader) {
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
  offset_ = reader.ReadInteger();
  // The length has to be known before the default is read, because a constant default takes its
  // byte count from it: a field of length 8 makes the default read 8 raw bytes.
  length_ = reader.ReadInteger();
  // Drops an earlier default, so a body without one leaves the field without one.
  defaultValue_.reset();
  if (reader.ReadBoolean()) {
    const std::string className = reader.ReadString();
    defaultValue_ =
        CreateAs<TnxBaseDefaultValueDescriptor>(TnxDescriptorKind::kDefaultValue, className, this);
    defaultValue_->ReadBody(reader);
  }
  hidden_ = reader.ReadBoolean();
}

void TnxFieldDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteInteger(offset_);
  writer.WriteInteger(length_);
  writer.WriteBoolean(defaultValue_ != nullptr);
  if (defaultValue_ != nullptr) {
    // The class name goes ahead of the body because the reader must create the right object before
    // that object can read its own part.
    writer.WriteString(defaultValue_->ClassName());
    defaultValue_->WriteBody(writer);
  }
  writer.WriteBoolean(hidden_);
}

bool TnxFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFieldDescriptor&>(other);
  // Types need only be compatible, not identical. The number, name, type, units, decimals and
  // required flag are compared although the body does not carry them.
  return number_ == o.number_ && dict_internal::SameName(name_, o.name_) &&
         description_ == o.description_ && FieldTypesCompatible(type_, o.type_) &&
         units_ == o.units_ && decimals_ == o.decimals_ && required_ == o.required_ &&
         offset_ == o.offset_ && length_ == o.length_ && hidden_ == o.hidden_ &&
         SameOptional(defaultValue_.get(), o.defaultValue_.get());
}

// ---- Key fields -------------------------------------------------------------------------------

void TnxKeyFieldDescriptor::SetFieldNumber(int32_t number) {
  CheckWritable();
  // Stored as given, with no check here that the dictionary has such a field.
  fieldNumber_ = number;
}

void TnxKeyFieldDescriptor::SetText(std::string_view text) {
  CheckWritable();
  text_ = text;
}

void TnxKeyFieldDescriptor::SetComparisonEngineName(std::string_view name) {
  CheckWritable();
  comparisonEngineName_ = name;
}

void TnxKeyFieldDescriptor::SetAscending(bool ascending) {
  CheckWritable();
  ascending_ = ascending;
}

// The field number is not part of this body. The composite key reads it just before calling this
// method and writes it just before calling WriteBody.
void TnxKeyFieldDescriptor::ReadBody(TnxValueReader& reader) {
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
  text_ = reader.ReadString();
  comparisonEngineName_ = reader.ReadString();
  ascending_ = reader.ReadBoolean();
}

void TnxKeyFieldDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteString(text_);
  writer.WriteString(comparisonEngineName_);
  writer.WriteBoolean(ascending_);
}

bool TnxKeyFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxKeyFieldDescriptor&>(other);
  // The text and the comparison engine name must match exactly, including case.
  return fieldNumber_ == o.fieldNumber_ && text_ == o.text_ &&
         comparisonEngineName_ == o.comparisonEngineName_ && ascending_ == o.ascending_;
}

void TnxTextKeyFieldDescriptor::SetIgnoreCase(bool ignore) {
  CheckWritable();
  ignoreCase_ = ignore;
}

// The ignore-case flag has its own version number after the complete key-field body, so the base
// part keeps the same layout in both classes.
void TnxTextKeyFieldDescriptor::ReadBody(TnxValueReader& reader) {
  TnxKeyFieldDescriptor::ReadBody(reader);
  ReadVersion1(reader);
  ignoreCase_ = reader.ReadBoolean();
}

void TnxTextKeyFieldDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxKeyFieldDescriptor::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteBoolean(ignoreCase_);
}

bool TnxTextKeyFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxKeyFieldDescriptor::IsEqual(other) &&
         ignoreCase_ == static_cast<const TnxTextKeyFieldDescriptor&>(other).ignoreCase_;
}

void TnxExtTextKeyFieldDescriptor::SetLocale(int32_t locale) {
  CheckWritable();
  locale_ = locale;
}
void TnxExtTextKeyFieldDescriptor::SetIgnoreKanaType(bool value) {
  CheckWritable();
  ignoreKanaType_ = value;
}
void TnxExtTextKeyFieldDescriptor::SetIgnoreNonSpace(bool value) {
  CheckWritable();
  ignoreNonSpace_ = value;
}
void TnxExtTextKeyFieldDescriptor::SetIgnoreSymbols(bool value) {
  CheckWritable();
  ignoreSymbols_ = value;
}
void TnxExtTextKeyFieldDescriptor::SetIgnoreWidth(bool value) {
  CheckWritable();
  ignoreWidth_ = value;
}
void TnxExtTextKeyFieldDescriptor::SetStringSort(bool value) {
  CheckWritable();
  stringSort_ = value;
}

void TnxExtTextKeyFieldDescriptor::ReadBody(TnxValueReader& reader) {
  // The chain of base calls means four version numbers are read in all: one each for the item, the
  // key field, the text part and this part.
  TnxTextKeyFieldDescriptor::ReadBody(reader);
  ReadVersion1(reader);
  locale_ = reader.ReadInteger();
  // These five flags are all Booleans, so a swapped pair would load without an error and silently
  // exchange two options. The order must stay as in WriteBody.
  ignoreKanaType_ = reader.ReadBoolean();
  ignoreNonSpace_ = reader.ReadBoolean();
  ignoreSymbols_ = reader.ReadBoolean();
  ignoreWidth_ = reader.ReadBoolean();
  stringSort_ = reader.ReadBoolean();
}

void TnxExtTextKeyFieldDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxTextKeyFieldDescriptor::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteInteger(locale_);
  writer.WriteBoolean(ignoreKanaType_);
  writer.WriteBoolean(ignoreNonSpace_);
  writer.WriteBoolean(ignoreSymbols_);
  writer.WriteBoolean(ignoreWidth_);
  writer.WriteBoolean(stringSort_);
}

bool TnxExtTextKeyFieldDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxTextKeyFieldDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxExtTextKeyFieldDescriptor&>(other);
  return locale_ == o.locale_ && ignoreKanaType_ == o.ignoreKanaType_ &&
         ignoreNonSpace_ == o.ignoreNonSpace_ && ignoreSymbols_ == o.ignoreSymbols_ &&
         ignoreWidth_ == o.ignoreWidth_ && stringSort_ == o.stringSort_;
}

// ---- Keys -------------------------------------------------------------------------------------

void TnxBaseKeyDescriptor::ReadBody(TnxValueReader& reader) {
  // A key with no data of its own is complete after this version number. The composite key
  // continues with its count and key fields.
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
}

void TnxBaseKeyDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
}

// Adds up the lengths of the key's fields, then one bit per key field rounded up to whole bytes.
// Two fields of 4 and 10 bytes give 14 + (2 + 7) / 8 = 15; nine key fields add 2 bytes, and an
// empty key gives 0. A dictionary is needed because key fields hold only field numbers.
int32_t TnxCompKeyDescriptor::KeyLength() const {
  const TnxDataDictionary* dictionary = Dictionary();
  if (dictionary == nullptr) throw EnxDataDictionaryException(nxe_InvalidIndexDescriptor);
  int32_t length = 0;
  for (const auto& keyField : keyFields_) {
    length += dictionary->FieldDescriptor(keyField->FieldNumber())->Length();
  }
  return length + (KeyFieldCount() + 7) / 8;
}

TnxKeyFieldDescriptor* TnxCompKeyDescriptor::KeyField(int32_t i) const {
  // The index is the position within the key, counted from 0, and not the number of the field in
  // the dictionary.
  if (i < 0 || i >= KeyFieldCount()) {
    dict_internal::ThrowInvalidNumber("Invalid field number: %d", i);
  }
  return keyFields_[static_cast<size_t>(i)].get();
}

TnxKeyFieldDescriptor* TnxCompKeyDescriptor::AddKeyField(int32_t fieldNumber,
                                                         std::string_view className) {
  CheckWritable();
  // If the class is unknown this throws before the list is touched. The same field number may be
  // added more than once, as no check is made.
  auto keyField = CreateAs<TnxKeyFieldDescriptor>(TnxDescriptorKind::kKeyField, className, this);
  keyField->fieldNumber_ = fieldNumber;
  keyFields_.push_back(std::move(keyField));
  // The pointer stays valid while more key fields are added, since a growing vector moves only the
  // owning pointers and not the objects.
  return keyFields_.back().get();
}

void TnxCompKeyDescriptor::RemoveKeyField(int32_t i) {
  CheckWritable();
  KeyField(i);  // range check
  // The key fields behind the removed one move down by one position, and pointers to the removed
  // one become invalid.
  keyFields_.erase(keyFields_.begin() + i);
}

void TnxCompKeyDescriptor::ReadBody(TnxValueReader& reader) {
  TnxBaseKeyDescriptor::ReadBody(reader);
  const int32_t count = reader.ReadInteger();
  // A count of zero is accepted and gives a key without key fields.
  if (count < 0) throw EnxDictionaryStreamError();
  keyFields_.clear();
  for (int32_t i = 0; i < count; ++i) {
    const std::string className = reader.ReadString();
    auto keyField = CreateAs<TnxKeyFieldDescriptor>(TnxDescriptorKind::kKeyField, className, this);
    keyField->fieldNumber_ = reader.ReadInteger();
    keyField->ReadBody(reader);
    // Added only after its body is read, so keyFields_ never holds a half-read key field. If the
    // third of three fails, the first two remain.
    keyFields_.push_back(std::move(keyField));
  }
}

void TnxCompKeyDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxBaseKeyDescriptor::WriteBody(writer);
  writer.WriteInteger(KeyFieldCount());
  for (const auto& keyField : keyFields_) {
    writer.WriteString(keyField->ClassName());
    writer.WriteInteger(keyField->FieldNumber());
    keyField->WriteBody(writer);
  }
}

bool TnxCompKeyDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxCompKeyDescriptor&>(other);
  if (keyFields_.size() != o.keyFields_.size()) return false;
  // Compared position by position, so the same key fields in another order make a different key.
  for (size_t i = 0; i < keyFields_.size(); ++i) {
    if (!keyFields_[i]->IsEqual(*o.keyFields_[i])) return false;
  }
  return true;
}

// ---- TnxIndexDescriptor -----------------------------------------------------------------------

void TnxIndexDescriptor::SetDescription(std::string_view text) {
  CheckWritable();
  description_ = text;
}

void TnxIndexDescriptor::SetIndexEngineName(std::string_view name) {
  CheckWritable();
  indexEngineName_ = name;
}

void TnxIndexDescriptor::SetAllowDups(bool allow) {
  CheckWritable();
  allowDups_ = allow;
}

void TnxIndexDescriptor::ReadBody(TnxValueReader& reader) {
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
  indexEngineName_ = reader.ReadString();
  description_ = reader.ReadString();
  allowDups_ = reader.ReadBoolean();
  // The body carries no class name for the key, unlike defaults and heaps, so a key descriptor of
  // the right class must be in place before the index is read.
  if (keyDescriptor_ == nullptr) throw EnxDictionaryStreamError();
  keyDescriptor_->ReadBody(reader);
}

void TnxIndexDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteString(indexEngineName_);
  writer.WriteString(description_);
  writer.WriteBoolean(allowDups_);
  keyDescriptor_->WriteBody(writer);
}

bool TnxIndexDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxIndexDescriptor&>(other);
  // The number, name and file number are compared too, although the index body does not contain
  // them.
  return number_ == o.number_ && dict_internal::SameName(name_, o.name_) &&
         description_ == o.description_ && fileNumber_ == o.fileNumber_ &&
         dict_internal::SameName(indexEngineName_, o.indexEngineName_) &&
         allowDups_ == o.allowDups_ && SameOptional(keyDescriptor_.get(), o.keyDescriptor_.get());
}

// ---- Engine descriptors -----------------------------------------------------------------------

void TnxEngineDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  engineName_ = name;
}

// The heap classes build on this body and append their optional part after the engine name.
void TnxEngineDescriptor::ReadBody(TnxValueReader& reader) {
  TnxDictionaryItem::ReadBody(reader);
  ReadVersion1(reader);
  engineName_ = reader.ReadString();
}

void TnxEngineDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxDictionaryItem::WriteBody(writer);
  writer.WriteInteger(1);
  writer.WriteString(engineName_);
}

bool TnxEngineDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxDictionaryItem::IsEqual(other) &&
         dict_internal::SameName(engineName_,
                                 static_cast<const TnxEngineDescriptor&>(other).engineName_);
}

TnxBaseBlockHeapDescriptor* TnxBaseHeapDescriptor::SetBlockHeapDescriptor(
    std::string_view className) {
  CheckWritable();
  return ReplaceOptional(TnxDescriptorKind::kBlockHeap, className, this, &blockHeap_);
}

void TnxBaseHeapDescriptor::ReadBody(TnxValueReader& reader) {
  // No further version number stands between the engine name and the optional block heap, whereas
  // TnxWithHeapDescriptor does read one before its heap. The two layouts must not be merged.
  TnxEngineDescriptor::ReadBody(reader);
  ReadOptional(reader, TnxDescriptorKind::kBlockHeap, this, &blockHeap_);
}

void TnxBaseHeapDescriptor::WriteBody(TnxValueWriter& writer) const {
  TnxEngineDescriptor::WriteBody(writer);
  WriteOptional(writer, blockHeap_.get());
}

bool TnxBaseHeapDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxEngineDescriptor::IsEqual(other) &&
         SameOptional(blockHeap_.get(),
                      static_cast<const TnxBaseHeapDescriptor&>(other).blockHeap_.get());
}

template <typename Base>
TnxBaseHeapDescriptor* TnxWithHeapDescriptor<Base>::SetHeapDescriptor(std::string_view className) {
  // The this-> is needed: CheckWritable comes from a base that depends on the template parameter,
  // and an unqualified call would not be looked up there.
  this->CheckWritable();
  return ReplaceOptional(TnxDescriptorKind::kHeap, className, this, &heap_);
}

template <typename Base>
void TnxWithHeapDescriptor<Base>::ReadBody(TnxValueReader& reader) {
  Base::ReadBody(reader);
  // This version number belongs to the heap part and follows the complete body of Base, which has
  // version numbers of its own.
  ReadVersion1(reader);
  ReadOptional(reader, TnxDescriptorKind::kHeap, this, &heap_);
}

template <typename Base>
void TnxWithHeapDescriptor<Base>::WriteBody(TnxValueWriter& writer) const {
  Base::WriteBody(writer);
  writer.WriteInteger(1);
  WriteOptional(writer, heap_.get());
}

template <typename Base>
bool TnxWithHeapDescriptor<Base>::IsEqual(const TnxDictionaryItem& other) const {
  return Base::IsEqual(other) &&
         SameOptional(heap_.get(), static_cast<const TnxWithHeapDescriptor&>(other).heap_.get());
}

// The member definitions are visible only in this source file, so these two lines generate the
// code other files link against. Using the template with another base needs another line here.
template class TnxWithHeapDescriptor<TnxBaseRecordDescriptor>;
template class TnxWithHeapDescriptor<TnxBaseBlobDescriptor>;

bool TnxBaseCustomDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  // Two custom descriptors with equal lines still differ when their names differ.
  return TnxDictionaryItem::IsEqual(other) &&
         dict_internal::SameName(name_, static_cast<const TnxBaseCustomDescriptor&>(other).name_);
}

}  // namespace tessera
