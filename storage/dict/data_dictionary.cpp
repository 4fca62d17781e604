// The data dictionary: building, validation and numbering, comparison, record-buffer helpers.
// The stored form is in dictionary_stream.cpp.
#include "storage/dict/data_dictionary.h"

#include <cstring>
#include <limits>
#include <set>

#include "storage/dict/dict_internal.h"
#include "storage/file/block_header.h"

namespace tessera {

using dict_internal::CreateAs;
using dict_internal::SameName;
using dict_internal::ThrowInvalidNumber;

namespace {

// Enforced by Prepare, not by AddIndex.
constexpr int32_t kMaxIndexes = 256;
constexpr int32_t kMainFileType = 0;
constexpr int32_t kBlobFileType = 2;

// Characters an extension may not hold (it becomes part of a file name).
constexpr std::string_view kExtensionForbidden = "\"*./:<>?\\|";

// An embedded zero byte is refused too, because it would end the file name early wherever the name
// is used as a C string.
bool IsValidExtension(std::string_view extension) {
  return !extension.empty() && extension.find_first_of(kExtensionForbidden) == std::string::npos &&
         extension.find('\0') == std::string::npos;
}

[[noreturn]] void ThrowWithName(int32_t code, const char* format, std::string_view name) {
  // The view need not end in a zero byte, which the %s in the format relies on, so the name is
  // copied into a string first.
  const std::string text(name);
  throw EnxDataDictionaryException(code, nxFormat(format, text.c_str()));
}

}  // namespace

// Validation of a stored or added file extension, shared with the reader.
namespace dict_internal {
void CheckFileExtension(std::string_view extension) {
  if (!IsValidExtension(extension)) {
    ThrowWithName(nxe_InvalidFileExtension, "Invalid file extension: \"%s\"", extension);
  }
}
}  // namespace dict_internal

// ---- Construction -------------------------------------------------------------------------------

TnxDataDictionary::TnxDataDictionary() : TnxDictionaryItem(nullptr) {
  // The file has to come first: AddIndex refuses a file number that does not exist yet, and the
  // index added next lives in file 0.
  AddFile("nx1", 0, "TnxFileDescriptor", kDataDictFileDescription, kMainFileType);
  AddIndex(kSequentialAccessIndexName, 0, "TnxIndexDescriptor", "TnxRefKeyDescriptor",
           kSequentialAccessIndexName, false);
  defaultIndex_ = 0;
}

TnxDataDictionary::~TnxDataDictionary() = default;

// Leaves less than the constructor does: no file, no index and default index -1, so a caller that
// fills the dictionary afterwards must add file 0 itself. There is no writability check here;
// Clear makes it before calling.
void TnxDataDictionary::ResetToCleared() {
  version_ = 2;
  signature_ = kFileFormatSignature;
  encryptionEngine_.clear();
  streamEngine_ = kDefaultEngineName;
  autoIncEngine_ = kDefaultEngineName;
  indicesEngine_ = kDefaultEngineName;
  recordDescriptor_.reset();
  blobDescriptor_.reset();
  files_.clear();
  fields_.clear();
  indexes_.clear();
  customs_.clear();
  defaultIndex_ = -1;
  fieldBytes_ = 0;
  nullFlagOffset_ = 0;
  defaultValueFields_.clear();
  autoIncField_ = -1;
  recRevField_ = -1;
  hasBlobFields_ = false;
  hasRequiredFields_ = false;
  SetLinesUnchecked({});
}

void TnxDataDictionary::Clear() {
  CheckWritable();
  ResetToCleared();
}

// ---- Dictionary-level values ------------------------------------------------------------------

void TnxDataDictionary::SetVersion(int32_t version) {
  CheckWritable();
  if (version != 1 && version != 2) throw EnxDataDictionaryException(nxe_InvalidDescriptor);
  version_ = version;
  // The position of the null flags depends on the version as well as on the field bytes, so it is
  // recomputed at once. Field offsets do not change.
  nullFlagOffset_ = static_cast<int32_t>(NullFlagOffsetFor(fieldBytes_, version_));
}

void TnxDataDictionary::SetFileFormatSignature(std::string_view signature) {
  CheckWritable();
  if (signature.size() != 4) throw EnxDataDictionaryException(nxe_InvalidParameter);
  signature_ = signature;
}

void TnxDataDictionary::SetEncryptionEngine(std::string_view name) {
  CheckWritable();
  // Only the name is stored; no engine is looked up here, so an unknown name is not noticed at
  // this point. The other engine setters work the same way.
  encryptionEngine_ = name;
}
void TnxDataDictionary::SetStreamEngine(std::string_view name) {
  CheckWritable();
  streamEngine_ = name;
}
void TnxDataDictionary::SetAutoIncEngine(std::string_view name) {
  CheckWritable();
  autoIncEngine_ = name;
}
void TnxDataDictionary::SetIndicesEngine(std::string_view name) {
  CheckWritable();
  indicesEngine_ = name;
}

TnxBaseRecordDescriptor* TnxDataDictionary::SetRecordDescriptor(std::string_view className) {
  CheckWritable();
  return dict_internal::ReplaceOptional(TnxDescriptorKind::kRecord, className, this,
                                        &recordDescriptor_);
}

TnxBaseBlobDescriptor* TnxDataDictionary::SetBlobDescriptor(std::string_view className) {
  CheckWritable();
  return dict_internal::ReplaceOptional(TnxDescriptorKind::kBlob, className, this,
                                        &blobDescriptor_);
}

// ---- Files
// ----------------------------------------------------------------------------------------

TnxFileDescriptor* TnxDataDictionary::FileDescriptor(int32_t i) const {
  if (i < 0 || i >= FileCount()) ThrowInvalidNumber("Invalid file number: %d", i);
  return files_[static_cast<size_t>(i)].get();
}

// All checks run before the descriptor is made, so a refused file leaves the list as it was. The
// order of the loops decides which error is reported: a second main file with a duplicated
// extension gives the data file error, while a second BLOB file with a duplicated extension gives
// the duplicate name error.
TnxFileDescriptor* TnxDataDictionary::AddFile(std::string_view extension, int32_t blockSizeCode,
                                              std::string_view className,
                                              std::string_view description, int32_t fileType) {
  CheckWritable();
  dict_internal::CheckFileExtension(extension);
  for (const auto& file : files_) {
    if (fileType == kMainFileType && file->FileType() == kMainFileType) {
      throw EnxDataDictionaryException(nxe_InvalidDescriptor,
                                       std::string("A data file has already been defined"));
    }
  }
  for (const auto& file : files_) {
    if (SameName(file->Extension(), extension)) {
      ThrowWithName(nxe_NameNotUnique, "Duplicated file extension: \"%s\"", extension);
    }
  }
  for (const auto& file : files_) {
    if (fileType == kBlobFileType && file->FileType() == kBlobFileType) {
      throw EnxDataDictionaryException(nxe_InvalidDescriptor,
                                       std::string("A BLOB file has already been defined"));
    }
  }
  // The argument is a code from 0 to kMaxBlockSizeCode, not a size in bytes.
  if (blockSizeCode < 0 || blockSizeCode > static_cast<int32_t>(kMaxBlockSizeCode)) {
    throw EnxDataDictionaryException(nxe_InvalidDescriptor, "%d is not a valid BlockSize",
                                     blockSizeCode);
  }
  auto file = CreateAs<TnxFileDescriptor>(TnxDescriptorKind::kFile, className, this);
  // The count before the push is the position the file is about to take, so number and position
  // agree.
  file->number_ = FileCount();
  file->extension_ = extension;
  file->description_ = description;
  file->blockSizeCode_ = blockSizeCode;
  file->fileType_ = fileType;
  files_.push_back(std::move(file));
  return files_.back().get();
}

// ---- Fields
// ---------------------------------------------------------------------------------------

TnxFieldDescriptor* TnxDataDictionary::FieldDescriptor(int32_t i) const {
  CheckField(i);
  return fields_[static_cast<size_t>(i)].get();
}

void TnxDataDictionary::CheckField(int32_t field) const {
  if (field < 0 || field >= FieldCount()) ThrowInvalidNumber("Invalid field number: %d", field);
}

// Returns the field's number, or -1 when no name matches. AddField relies on the -1 to recognise a
// name that is still free.
int32_t TnxDataDictionary::FieldByName(std::string_view name) const {
  for (const auto& field : fields_) {
    if (SameName(field->Name(), name)) return field->Number();
  }
  return -1;
}

TnxFieldDescriptor* TnxDataDictionary::AddField(std::string_view name, std::string_view description,
                                                std::string_view className, TnxFieldType type,
                                                int32_t units, int32_t decimals, bool required) {
  CheckWritable();
  if (FieldByName(name) >= 0) {
    ThrowWithName(nxe_NameNotUnique, "Duplicated field name: %s", name);
  }
  auto field = CreateAs<TnxFieldDescriptor>(TnxDescriptorKind::kField, className, this);
  // The name and description are set here; AppendField then works out everything that concerns the
  // record layout and takes ownership.
  field->name_ = name;
  field->description_ = description;
  return AppendField(std::move(field), type, units, decimals, required);
}

TnxFieldDescriptor* TnxDataDictionary::AddField(std::string_view name, std::string_view description,
                                                TnxFieldType type, int32_t units, int32_t decimals,
                                                bool required) {
  return AddField(name, description, "TnxFieldDescriptor", type, units, decimals, required);
}

// Places the field directly behind the bytes used so far, without padding. With 10 field bytes in
// use, a field of length 4 gets offset 10 and raises fieldBytes_ to 14. The order of the calls
// therefore fixes the record layout.
TnxFieldDescriptor* TnxDataDictionary::AppendField(std::unique_ptr<TnxFieldDescriptor> field,
                                                   TnxFieldType type, int32_t units,
                                                   int32_t decimals, bool required) {
  // The length is derived from the stored units, not from the ones passed in, so that units_ and
  // length_ always describe the same field.
  const int32_t storedUnits = StoredFieldUnits(type, units);
  const int64_t length = FieldTypeLength(type, storedUnits);
  // The record length (field bytes rounded up plus the null flags) must stay a 32-bit number.
  const int64_t limit =
      std::numeric_limits<int32_t>::max() - 4 - NullFlagAreaSize(FieldCount() + 1);
  // The sum is formed in 64 bits, so it cannot wrap before it is compared with the limit. Nothing
  // has been changed yet when this throws.
  if (length < 0 || fieldBytes_ + length > limit) {
    throw EnxDataDictionaryException(nxe_InvalidFieldDescriptor);
  }
  field->number_ = FieldCount();
  field->type_ = type;
  field->units_ = storedUnits;
  field->decimals_ = StoredFieldDecimals(type, decimals);
  // A required flag on a type that does not allow it is dropped silently instead of raising an
  // error.
  field->required_ = required && FieldTypeAllowsRequired(type);
  field->offset_ = fieldBytes_;
  field->length_ = static_cast<int32_t>(length);
  fields_.push_back(std::move(field));
  fieldBytes_ += static_cast<int32_t>(length);
  // The null flags lie behind the field data, so their offset is worked out again after each added
  // field. A record buffer laid out before the call does not fit the dictionary afterwards.
  nullFlagOffset_ = static_cast<int32_t>(NullFlagOffsetFor(fieldBytes_, version_));
  return fields_.back().get();
}

// ---- Indexes
// --------------------------------------------------------------------------------------

TnxIndexDescriptor* TnxDataDictionary::IndexDescriptor(int32_t i) const {
  if (i < 0 || i >= IndexCount()) ThrowInvalidNumber("Invalid index number: %d", i);
  return indexes_[static_cast<size_t>(i)].get();
}

// Returns the position in the list, which is also the value to pass to IndexDescriptor and
// RemoveIndex, or -1 when no name matches.
int32_t TnxDataDictionary::IndexByName(std::string_view name) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (SameName(indexes_[i]->Name(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {
// Shared by both AddIndex overloads: the name must be new in this dictionary, and the file must
// already have been added to it.
void CheckNewIndex(const TnxDataDictionary& dictionary, std::string_view name, int32_t fileNumber) {
  if (dictionary.IndexByName(name) >= 0) {
    ThrowWithName(nxe_IndexExists, "Duplicated index name: %s", name);
  }
  if (fileNumber < 0 || fileNumber >= dictionary.FileCount()) {
    ThrowInvalidNumber("Invalid file number: %d", fileNumber);
  }
}
}  // namespace

TnxIndexDescriptor* TnxDataDictionary::AddIndex(std::string_view name, int32_t fileNumber,
                                                std::string_view className,
                                                std::string_view keyClassName,
                                                std::string_view description, bool allowDups) {
  CheckWritable();
  CheckNewIndex(*this, name, fileNumber);
  auto index = CreateAs<TnxIndexDescriptor>(TnxDescriptorKind::kIndex, className, this);
  // The key descriptor gets the index as its parent. That raw pointer stays good when the
  // unique_ptr is moved into the list, because the index object itself does not move.
  index->keyDescriptor_ =
      CreateAs<TnxBaseKeyDescriptor>(TnxDescriptorKind::kKey, keyClassName, index.get());
  index->number_ = IndexCount();
  index->name_ = name;
  index->description_ = description;
  index->fileNumber_ = fileNumber;
  index->allowDups_ = allowDups;
  indexes_.push_back(std::move(index));
  // The first index becomes the default when none is chosen; a default set earlier is kept.
  if (defaultIndex_ < 0) defaultIndex_ = 0;
  return indexes_.back().get();
}

// Copies an index, possibly from another dictionary, by creating objects of the same classes here
// and passing the settings through the stored form: the source writes its body and the copy reads
// it. The file number is taken over unchanged, so it must name a file of this dictionary as well.
TnxIndexDescriptor* TnxDataDictionary::AddIndex(const TnxIndexDescriptor& source) {
  CheckWritable();
  CheckNewIndex(*this, source.Name(), source.FileNumber());
  if (source.KeyDescriptor() == nullptr) throw EnxDataDictionaryException(nxe_InvalidDescriptor);
  auto index = CreateAs<TnxIndexDescriptor>(TnxDescriptorKind::kIndex, source.ClassName(), this);
  index->keyDescriptor_ = CreateAs<TnxBaseKeyDescriptor>(
      TnxDescriptorKind::kKey, source.KeyDescriptor()->ClassName(), index.get());
  index->number_ = IndexCount();
  index->name_ = source.Name();
  index->fileNumber_ = source.FileNumber();
  // The copy joins the list before its body is read, so from here on a failure has to be undone by
  // the catch block.
  indexes_.push_back(std::move(index));
  const int32_t previousDefault = defaultIndex_;
  try {
    TnxValueWriter writer;
    source.WriteBody(writer);
    TnxValueReader reader(writer.Bytes());
    indexes_.back()->ReadBody(reader);
    // Bytes left over mean that the copy did not read all that the source wrote, so it cannot be
    // taken as equal to it.
    if (!reader.AtEnd()) throw EnxDictionaryStreamError();
  } catch (...) {
    // Takes the half-built index out again and restores the default, so that a failed copy leaves
    // the index list and the default as they were before the call.
    indexes_.pop_back();
    defaultIndex_ = previousDefault;
    throw;
  }
  if (defaultIndex_ < 0) defaultIndex_ = 0;
  return indexes_.back().get();
}

void TnxDataDictionary::RemoveIndex(int32_t number) {
  CheckWritable();
  // This must come before the erase, which has undefined behaviour for a position outside the
  // list.
  IndexDescriptor(number);  // range check
  indexes_.erase(indexes_.begin() + number);
  // The indexes behind the removed one have moved down by one, so their numbers are rewritten to
  // match their positions.
  for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->number_ = static_cast<int32_t>(i);
  // Keeps the default on the same index where that index still exists. With default 2, removing
  // index 1 makes it 1, removing index 3 leaves it at 2, and removing index 2 itself falls back to
  // 0, or to -1 when the list is now empty.
  if (defaultIndex_ == number) {
    defaultIndex_ = indexes_.empty() ? -1 : 0;
  } else if (defaultIndex_ > number) {
    --defaultIndex_;
  }
}

void TnxDataDictionary::SetDefaultIndex(int32_t number) {
  CheckWritable();
  // The number is stored unchecked, so it may be set before the index is added. Prepare judges it
  // later: a negative value becomes 0 and one beyond the list is an error.
  defaultIndex_ = number;
}

// ---- Custom descriptors
// ---------------------------------------------------------------------------

TnxBaseCustomDescriptor* TnxDataDictionary::CustomDescriptor(int32_t i) const {
  if (i < 0 || i >= CustomCount()) ThrowInvalidNumber("Invalid descriptor number: %d", i);
  return customs_[static_cast<size_t>(i)].get();
}

TnxBaseCustomDescriptor* TnxDataDictionary::AddCustomDescriptor(std::string_view className,
                                                                std::string_view name) {
  CheckWritable();
  auto custom = CreateAs<TnxBaseCustomDescriptor>(TnxDescriptorKind::kCustom, className, this);
  // Names are taken as given: unlike fields and indexes, custom descriptors are not compared with
  // each other here or in Prepare.
  custom->name_ = name;
  customs_.push_back(std::move(custom));
  return customs_.back().get();
}

// ---- Geometry
// -------------------------------------------------------------------------------------

int32_t TnxDataDictionary::RecordLength() const {
  // Computed on each call from the current fields. The narrowing relies on the limit in
  // AppendField, which leaves room for rounding and null flags.
  return static_cast<int32_t>(RecordLengthFor(fieldBytes_, FieldCount()));
}

// The base dictionary adds no overhead, whatever the block size; the server dictionary overrides
// this.
uint32_t TnxDataDictionary::BlockOverhead(uint32_t) const { return 0; }

uint32_t TnxServerDataDict::BlockOverhead(uint32_t blockSize) const {
  // Without an overhead function the result is 0, the same as in the base class.
  return overhead_ ? overhead_(blockSize) : 0;
}

// ---- Prepare
// ---------------------------------------------------------------------------------------

void TnxDataDictionary::Prepare() {
  // 1. At least one field.
  if (fields_.empty()) {
    throw EnxDataDictionaryException(nxe_InvalidRecordStructure,
                                     std::string("DataDictionary requires a minimum of one field"));
  }
  // 2. At most 256 indexes.
  if (IndexCount() > kMaxIndexes) throw EnxDataDictionaryException(nxe_TooManyIndexes);

  // 3. Files.
  {
    // Names are compared in upper case, so "dat" and "DAT" collide. The insert reports false in
    // its second member when the name is already there. The same scheme serves fields and indexes
    // below.
    std::set<std::string> seen;
    for (size_t i = 0; i < files_.size(); ++i) {
      files_[i]->number_ = static_cast<int32_t>(i);
      if (!seen.insert(platform::Cp1252UpperCase(files_[i]->Extension())).second) {
        ThrowWithName(nxe_NameNotUnique, "Duplicated file extension: \"%s\"",
                      files_[i]->Extension());
      }
    }
  }

  // 4. Fields and their defaults; 5. at most one auto-increment and one revision field.
  std::vector<int32_t> defaultFields;
  // Results are gathered in local variables and stored in the members only after the last check.
  // If a check throws, the default list, flags and special field numbers keep their earlier
  // values; only the item numbers may already have been rewritten.
  int32_t autoIncField = -1;
  int32_t recRevField = -1;
  bool hasBlobFields = false;
  bool hasRequiredFields = false;
  {
    std::set<std::string> seen;
    for (size_t i = 0; i < fields_.size(); ++i) {
      TnxFieldDescriptor& field = *fields_[i];
      field.number_ = static_cast<int32_t>(i);
      if (!seen.insert(platform::Cp1252UpperCase(field.Name())).second) {
        ThrowWithName(nxe_NameNotUnique, "Duplicated field name: %s", field.Name());
      }
      if (const TnxBaseDefaultValueDescriptor* def = field.DefaultValue()) {
        // A default is tied to the field type, since ApplyDefaults later lets it write straight
        // into the field's bytes.
        if (!def->SupportsFieldType(field.FieldType())) {
          dict_internal::ThrowDefaultNotSupported(def->ClassName(), field.FieldType());
        }
        // Collected in ascending field order, so that ApplyDefaults visits only the fields that
        // have a default.
        defaultFields.push_back(field.number_);
      }
      if (field.FieldType() == TnxFieldType::nxtAutoInc) {
        // A value of 0 or more means that an earlier field already took the role; -1 stands for
        // none.
        if (autoIncField >= 0) throw EnxDataDictionaryException(nxe_DuplicateAutoIncField);
        autoIncField = field.number_;
      }
      if (field.FieldType() == TnxFieldType::nxtRecRev) {
        if (recRevField >= 0) throw EnxDataDictionaryException(nxe_DuplicateRecRevField);
        recRevField = field.number_;
      }
      hasBlobFields = hasBlobFields || IsBlobFieldType(field.FieldType());
      hasRequiredFields = hasRequiredFields || field.Required();
    }
  }

  // 6. Indexes and their keys.
  {
    std::set<std::string> seen;
    for (size_t i = 0; i < indexes_.size(); ++i) {
      TnxIndexDescriptor& index = *indexes_[i];
      index.number_ = static_cast<int32_t>(i);
      if (!seen.insert(platform::Cp1252UpperCase(index.Name())).second) {
        ThrowWithName(nxe_IndexExists, "Duplicated index name: %s", index.Name());
      }
      // Checked again although AddIndex did so, because Prepare judges the dictionary as it stands
      // now, not as it was when the index was added.
      if (index.FileNumber() < 0 || index.FileNumber() >= FileCount()) {
        ThrowInvalidNumber("Invalid file number: %d", index.FileNumber());
      }
      if (index.KeyDescriptor() == nullptr) {
        throw EnxDataDictionaryException(nxe_InvalidIndexDescriptor);
      }
      // Only composite keys list fields by number, so only they need the checks below. Another key
      // class, such as the one of the sequential access index, passes with just the null check
      // above.
      if (const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(index.KeyDescriptor())) {
        if (key->KeyFieldCount() == 0) {
          throw EnxDataDictionaryException(
              nxe_InvalidDescriptor, std::string("Composite key requires a minimum of one field"));
        }
        for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
          const int32_t fieldNumber = key->KeyField(k)->FieldNumber();
          // Key fields are tied to the fields by number alone, so a number outside the list would
          // have nothing to refer to.
          if (fieldNumber < 0 || fieldNumber >= FieldCount()) {
            ThrowInvalidNumber("Invalid field number: %d", fieldNumber);
          }
        }
      }
    }
  }

  // 7. The default index.
  int32_t defaultIndex = defaultIndex_;
  // With two indexes, a default of -1 becomes 0, 1 stays and 2 is refused. With no indexes any
  // value becomes -1, so a leftover number is not an error.
  if (indexes_.empty()) {
    defaultIndex = -1;
  } else {
    if (defaultIndex < 0) defaultIndex = 0;
    if (defaultIndex >= IndexCount()) {
      ThrowInvalidNumber("Invalid default index number: %d", defaultIndex);
    }
  }

  // From here on nothing is checked any more, so the derived members change together.
  defaultIndex_ = defaultIndex;
  defaultValueFields_ = std::move(defaultFields);
  autoIncField_ = autoIncField;
  recRevField_ = recRevField;
  hasBlobFields_ = hasBlobFields;
  hasRequiredFields_ = hasRequiredFields;
}

// ---- Comparison
// -----------------------------------------------------------------------------------

namespace {
// Compares position by position, so the same items in another order count as different.
template <typename T>
bool SameItems(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->IsEqual(*b[i])) return false;
  }
  return true;
}

bool SameOptionalItem(const TnxDictionaryItem* a, const TnxDictionaryItem* b) {
  // When at least one side is missing, the pointers are equal only if both are, so a missing item
  // equals nothing but another missing item.
  if (a == nullptr || b == nullptr) return a == b;
  return a->IsEqual(*b);
}
}  // namespace

// Names of engines are compared with SameName, the signature byte for byte. The version is not
// compared itself; it counts only through nullFlagOffset_. The members that Prepare derives are
// left out, since they follow from the fields compared here.
bool TnxDataDictionary::IsEqual(const TnxDictionaryItem& other) const {
  const auto* o = dynamic_cast<const TnxDataDictionary*>(&other);
  if (o == nullptr || Lines() != o->Lines()) return false;
  return signature_ == o->signature_ && SameName(encryptionEngine_, o->encryptionEngine_) &&
         SameName(streamEngine_, o->streamEngine_) && SameName(autoIncEngine_, o->autoIncEngine_) &&
         SameName(indicesEngine_, o->indicesEngine_) &&
         SameOptionalItem(recordDescriptor_.get(), o->recordDescriptor_.get()) &&
         SameOptionalItem(blobDescriptor_.get(), o->blobDescriptor_.get()) &&
         SameItems(files_, o->files_) && SameItems(fields_, o->fields_) &&
         SameItems(indexes_, o->indexes_) && SameItems(customs_, o->customs_) &&
         defaultIndex_ == o->defaultIndex_ && fieldBytes_ == o->fieldBytes_ &&
         nullFlagOffset_ == o->nullFlagOffset_;
}

// Asks whether records of one dictionary can be read with the other, so names, descriptions and
// indexes do not matter. Lengths must agree field by field: 4 and 10 against 10 and 4 have the
// same total but already fail at field 0, since the second field would start elsewhere.
bool TnxDataDictionary::IsRecordLayoutCompatible(const TnxDataDictionary& other) const {
  if (FieldCount() != other.FieldCount() || nullFlagOffset_ != other.nullFlagOffset_) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TnxFieldDescriptor& a = *fields_[i];
    const TnxFieldDescriptor& b = *other.fields_[i];
    if (a.Length() != b.Length() || !FieldTypesCompatible(a.FieldType(), b.FieldType())) {
      return false;
    }
  }
  return true;
}

// ---- Record buffers
// -------------------------------------------------------------------------------

uint8_t* TnxDataDictionary::FieldPtr(uint8_t* record, int32_t field) const {
  // FieldDescriptor throws for a bad field number before any pointer is formed. The result points
  // into the caller's buffer.
  return record + FieldDescriptor(field)->Offset();
}

const uint8_t* TnxDataDictionary::FieldPtr(const uint8_t* record, int32_t field) const {
  return record + FieldDescriptor(field)->Offset();
}

void TnxDataDictionary::InitRecord(uint8_t* record) const {
  // The buffer must hold RecordLength() bytes. The null flags lie inside that range, so they have
  // to be set up after the zeroing, which would otherwise overwrite them. Filler bytes become zero
  // as well.
  std::memset(record, 0, static_cast<size_t>(RecordLength()));
  InitNullFlags(record + nullFlagOffset_, FieldCount());
}

void TnxDataDictionary::ApplyDefaults(uint8_t* record) const {
  // Avoids reading the clock when there is nothing to fill in. The list comes from Prepare, so a
  // default added later takes part only after Prepare has run again.
  if (defaultValueFields_.empty()) return;
  ApplyDefaults(record, CurrentLocalNow());
}

// Taking the time as an argument gives all defaults of one record the same moment, and lets a
// caller use one moment for several records.
void TnxDataDictionary::ApplyDefaults(uint8_t* record, const TnxLocalNow& now) const {
  uint8_t* nullFlags = record + nullFlagOffset_;
  for (const int32_t number : defaultValueFields_) {
    const TnxFieldDescriptor& field = *fields_[static_cast<size_t>(number)];
    // Only fields that are still null are filled, so a value already set is kept. The default is
    // looked up again because it may have been removed since Prepare built the list.
    if (!NullFlagIsSet(nullFlags, number) || field.DefaultValue() == nullptr) continue;
    field.DefaultValue()->ApplyTo(record + field.Offset(), now);
    // Without this the field would still read as null despite its new bytes, and a second call
    // would overwrite it.
    SetNullFlag(nullFlags, number, false);
  }
}

bool TnxDataDictionary::IsNull(const uint8_t* record, int32_t field) const {
  CheckField(field);
  return NullFlagIsSet(record + nullFlagOffset_, field);
}

// Returns the null state and, unless value is nullptr, copies Length() bytes. The copy is made for
// a null field too; after SetField or SetNull has made the field null, those bytes are zeros.
bool TnxDataDictionary::GetField(const uint8_t* record, int32_t field, uint8_t* value) const {
  const TnxFieldDescriptor& descriptor = *FieldDescriptor(field);
  const bool isNull = NullFlagIsSet(record + nullFlagOffset_, field);
  if (value != nullptr) {
    std::memcpy(value, record + descriptor.Offset(), static_cast<size_t>(descriptor.Length()));
  }
  return isNull;
}

void TnxDataDictionary::SetField(uint8_t* record, int32_t field, const uint8_t* value) const {
  const TnxFieldDescriptor& descriptor = *FieldDescriptor(field);
  uint8_t* target = record + descriptor.Offset();
  const auto length = static_cast<size_t>(descriptor.Length());
  // A nullptr value means null. The data bytes are zeroed as well, so that no old value stays
  // behind the flag.
  if (value == nullptr) {
    SetNullFlag(record + nullFlagOffset_, field, true);
    std::memset(target, 0, length);
  } else {
    SetNullFlag(record + nullFlagOffset_, field, false);
    // Unlike memcpy, memmove allows the value to overlap the target, for instance when it points
    // into the same record.
    std::memmove(target, value, length);
  }
}

void TnxDataDictionary::SetNull(uint8_t* record, int32_t field, bool isNull) const {
  const TnxFieldDescriptor& descriptor = *FieldDescriptor(field);
  SetNullFlag(record + nullFlagOffset_, field, isNull);
  // Clearing the null state leaves the bytes alone: a field made null and then not null again
  // holds zeros until a value is written.
  if (isNull) {
    std::memset(record + descriptor.Offset(), 0, static_cast<size_t>(descriptor.Length()));
  }
}

// Stops at the first required field that is null and does not say which one it was. Run after
// ApplyDefaults, it accepts a required field that was filled by its default; run before, it would
// report that field as missing.
bool TnxDataDictionary::CheckRequired(const uint8_t* record) const {
  for (const auto& field : fields_) {
    if (field->Required() && NullFlagIsSet(record + nullFlagOffset_, field->Number())) {
      return false;
    }
  }
  return true;
}

}  // namespace tessera
