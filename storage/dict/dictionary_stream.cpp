// The stored form of the data dictionary: the bytes of the "DICT" stream.
//
// Values use the component-stream encoding of storage/dict/value_stream.h (a tag byte, then the
// payload); "raw" bytes have no tag. Bodies of the descriptors are documented in descriptors.cpp.
//
//   #   Value
//   1   identifier "Tessera"
//   2   integer: dictionary version (1 or 2; written as 2)
//   3   raw 4 bytes: file-format signature ("NX!1")
//   4   string: encryption engine name
//   5   string: stream engine name
//   6   string: auto-increment engine name
//   7   string: indices engine name
//   8   identifier "RecordDescriptor"; Boolean present; if true: string class name, body
//   9   identifier "BlobDescriptor"; Boolean present; if true: string class name, body
//   10  identifier "FileDescriptor"; integer count; per file: string class name, string
//       extension, integer file type, body
//   11  identifier "FieldDescriptor"; integer count; per field: string class name, string name,
//       string description, string type name, integer units, integer decimals, Boolean
//       required, body
//   12  identifier "IndexDescriptor"; integer count; per index: string index class name, string
//       key descriptor class name, string index name, integer file number, body
//   13  integer: default index number
//   14  integer: field bytes
//   15  integer: null-flag offset (version 2 only; version 1 uses the field bytes)
//   16  identifier "CustomDescriptor"; integer count; per item: string class name, string name,
//       body
//   17  identifier "Tessera"
//
// Reading checks every value: identifiers, the versions of the dictionary (1 or 2) and of every
// body (1), the value tags, the lengths, and that the stream ends right after the closing
// identifier (all 15498 "Incompatible stream"); class names must be registered for their kind
// (15499). Only file 0 may be of type 0 (15498) and only one file of type 2 (10004); extensions
// must be valid file-name extensions (10042). The geometry must describe a record that lies
// inside its own length: every field's length is its type's length for its units and it lies
// within the field bytes, and the null flags lie between the field bytes and the field bytes
// rounded up to 4 (15498). Then Prepare runs. On any failure the dictionary is cleared.
#include <limits>
#include <string>

#include "storage/dict/data_dictionary.h"
#include "storage/dict/dict_internal.h"

namespace tessera {

using dict_internal::CreateAs;

namespace {

constexpr std::string_view kStreamIdent = "Tessera";
constexpr std::string_view kRecordIdent = "RecordDescriptor";
constexpr std::string_view kBlobIdent = "BlobDescriptor";
constexpr std::string_view kFileIdent = "FileDescriptor";
constexpr std::string_view kFieldIdent = "FieldDescriptor";
constexpr std::string_view kIndexIdent = "IndexDescriptor";
constexpr std::string_view kCustomIdent = "CustomDescriptor";

int32_t ReadCount(TnxValueReader& reader) {
  const int32_t count = reader.ReadInteger();
  if (count < 0) throw EnxDictionaryStreamError();
  return count;
}

}  // namespace

void TnxDataDictionary::WriteStoredForm(TnxValueWriter& writer) const {
  writer.WriteIdent(kStreamIdent);
  writer.WriteInteger(version_);
  std::string signature = signature_;
  signature.resize(4, '\0');
  writer.WriteRaw(std::span(reinterpret_cast<const uint8_t*>(signature.data()), 4));
  writer.WriteString(encryptionEngine_);
  writer.WriteString(streamEngine_);
  writer.WriteString(autoIncEngine_);
  writer.WriteString(indicesEngine_);

  writer.WriteIdent(kRecordIdent);
  dict_internal::WriteOptional(writer, recordDescriptor_.get());
  writer.WriteIdent(kBlobIdent);
  dict_internal::WriteOptional(writer, blobDescriptor_.get());

  writer.WriteIdent(kFileIdent);
  writer.WriteInteger(FileCount());
  for (const auto& file : files_) {
    writer.WriteString(file->ClassName());
    writer.WriteString(file->Extension());
    writer.WriteInteger(file->FileType());
    file->WriteBody(writer);
  }

  writer.WriteIdent(kFieldIdent);
  writer.WriteInteger(FieldCount());
  for (const auto& field : fields_) {
    writer.WriteString(field->ClassName());
    writer.WriteString(field->Name());
    writer.WriteString(field->Description());
    writer.WriteString(FieldTypeName(field->FieldType()));
    writer.WriteInteger(field->Units());
    writer.WriteInteger(field->Decimals());
    writer.WriteBoolean(field->Required());
    field->WriteBody(writer);
  }

  writer.WriteIdent(kIndexIdent);
  writer.WriteInteger(IndexCount());
  for (const auto& index : indexes_) {
    writer.WriteString(index->ClassName());
    writer.WriteString(index->KeyDescriptor()->ClassName());
    writer.WriteString(index->Name());
    writer.WriteInteger(index->FileNumber());
    index->WriteBody(writer);
  }

  writer.WriteInteger(defaultIndex_);
  writer.WriteInteger(fieldBytes_);
  if (version_ != 1) writer.WriteInteger(nullFlagOffset_);

  writer.WriteIdent(kCustomIdent);
  writer.WriteInteger(CustomCount());
  for (const auto& custom : customs_) {
    writer.WriteString(custom->ClassName());
    writer.WriteString(custom->Name());
    custom->WriteBody(writer);
  }
  writer.WriteIdent(kStreamIdent);
}

void TnxDataDictionary::ReadStoredForm(TnxValueReader& reader) {
  reader.ReadIdent(kStreamIdent);
  version_ = reader.ReadInteger();
  if (version_ != 1 && version_ != 2) throw EnxDictionaryStreamError();
  signature_.assign(4, '\0');
  reader.ReadRaw(std::span(reinterpret_cast<uint8_t*>(signature_.data()), 4));
  encryptionEngine_ = reader.ReadString();
  streamEngine_ = reader.ReadString();
  autoIncEngine_ = reader.ReadString();
  indicesEngine_ = reader.ReadString();

  reader.ReadIdent(kRecordIdent);
  dict_internal::ReadOptional(reader, TnxDescriptorKind::kRecord, this, &recordDescriptor_);
  reader.ReadIdent(kBlobIdent);
  dict_internal::ReadOptional(reader, TnxDescriptorKind::kBlob, this, &blobDescriptor_);

  reader.ReadIdent(kFileIdent);
  const int32_t fileCount = ReadCount(reader);
  bool haveBlobFile = false;
  for (int32_t i = 0; i < fileCount; ++i) {
    const std::string className = reader.ReadString();
    auto file = CreateAs<TnxFileDescriptor>(TnxDescriptorKind::kFile, className, this);
    file->number_ = i;
    file->extension_ = reader.ReadString();
    dict_internal::CheckFileExtension(file->extension_);
    file->fileType_ = reader.ReadInteger();
    if (file->fileType_ == 0 && i != 0) throw EnxDictionaryStreamError();
    if (file->fileType_ == 2) {
      if (haveBlobFile) {
        throw EnxDataDictionaryException(nxe_InvalidDescriptor,
                                         std::string("A BLOB file has already been defined"));
      }
      haveBlobFile = true;
    }
    file->ReadBody(reader);
    files_.push_back(std::move(file));
  }

  reader.ReadIdent(kFieldIdent);
  const int32_t fieldCount = ReadCount(reader);
  for (int32_t i = 0; i < fieldCount; ++i) {
    const std::string className = reader.ReadString();
    auto field = CreateAs<TnxFieldDescriptor>(TnxDescriptorKind::kField, className, this);
    field->number_ = i;
    field->name_ = reader.ReadString();
    field->description_ = reader.ReadString();
    const std::optional<TnxFieldType> type = FieldTypeFromName(reader.ReadString());
    if (!type) throw EnxDataDictionaryException(nxe_InvalidFieldType);
    field->type_ = *type;
    field->units_ = StoredFieldUnits(*type, reader.ReadInteger());
    field->decimals_ = StoredFieldDecimals(*type, reader.ReadInteger());
    field->required_ = reader.ReadBoolean() && FieldTypeAllowsRequired(*type);
    field->ReadBody(reader);
    if (field->Length() != FieldTypeLength(*type, field->Units()) || field->Offset() < 0) {
      throw EnxDictionaryStreamError();
    }
    fields_.push_back(std::move(field));
  }

  reader.ReadIdent(kIndexIdent);
  const int32_t indexCount = ReadCount(reader);
  for (int32_t i = 0; i < indexCount; ++i) {
    const std::string className = reader.ReadString();
    const std::string keyClassName = reader.ReadString();
    auto index = CreateAs<TnxIndexDescriptor>(TnxDescriptorKind::kIndex, className, this);
    index->keyDescriptor_ =
        CreateAs<TnxBaseKeyDescriptor>(TnxDescriptorKind::kKey, keyClassName, index.get());
    index->number_ = i;
    index->name_ = reader.ReadString();
    index->fileNumber_ = reader.ReadInteger();
    index->ReadBody(reader);
    indexes_.push_back(std::move(index));
  }

  defaultIndex_ = reader.ReadInteger();
  fieldBytes_ = reader.ReadInteger();
  nullFlagOffset_ = version_ == 1 ? fieldBytes_ : reader.ReadInteger();

  reader.ReadIdent(kCustomIdent);
  const int32_t customCount = ReadCount(reader);
  for (int32_t i = 0; i < customCount; ++i) {
    const std::string className = reader.ReadString();
    auto custom = CreateAs<TnxBaseCustomDescriptor>(TnxDescriptorKind::kCustom, className, this);
    custom->name_ = reader.ReadString();
    custom->ReadBody(reader);
    customs_.push_back(std::move(custom));
  }
  reader.ReadIdent(kStreamIdent);
  if (!reader.AtEnd()) throw EnxDictionaryStreamError();

  // The record must lie inside its own length: fields within the field bytes, null flags
  // between the field bytes and the next multiple of 4, the whole length a 32-bit number.
  if (fieldBytes_ < 0 || nullFlagOffset_ < fieldBytes_ ||
      nullFlagOffset_ > RoundUpTo4(fieldBytes_) ||
      RecordLengthFor(fieldBytes_, FieldCount()) > std::numeric_limits<int32_t>::max()) {
    throw EnxDictionaryStreamError();
  }
  for (const auto& field : fields_) {
    if (int64_t{field->Offset()} + field->Length() > fieldBytes_) {
      throw EnxDictionaryStreamError();
    }
  }
}

void TnxDataDictionary::LoadFromStream(std::span<const uint8_t> bytes) {
  CheckWritable();
  ResetToCleared();
  try {
    TnxValueReader reader(bytes);
    ReadStoredForm(reader);
    Prepare();
  } catch (...) {
    ResetToCleared();
    throw;
  }
}

std::vector<uint8_t> TnxDataDictionary::SaveToStream() {
  Prepare();
  if (version_ == 1) {
    CheckWritable();
    version_ = 2;
    nullFlagOffset_ = static_cast<int32_t>(NullFlagOffsetFor(fieldBytes_, version_));
  }
  TnxValueWriter writer;
  WriteStoredForm(writer);
  return writer.TakeBytes();
}

void TnxDataDictionary::Assign(const TnxDataDictionary& source) {
  TnxValueWriter writer;
  source.WriteStoredForm(writer);
  LoadFromStream(writer.Bytes());
}

}  // namespace tessera
