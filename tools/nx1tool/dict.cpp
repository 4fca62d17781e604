// nx1tool dict: the data dictionary of a table file: its files, its fields with type, units,
// offset, length, description and default, and its indexes with their keys. The file is opened
// read-only and never changed. Texts are converted from Windows-1252 to UTF-8.
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dict/data_dictionary.h"
#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"

namespace nx1tool {
namespace {

using tessera::TnxDataDictionary;
using tessera::TnxFieldDescriptor;
using tessera::TnxIndexDescriptor;
using Json = nlohmann::ordered_json;

// RunCommand prints the text up to the first blank line after a usage error, so the usage line has
// to stay first and be followed by one.
constexpr const char* kDictHelp =
    "usage: nx1tool dict FILE [--json] [--passphrase PFILE]\n"
    "\n"
    "Prints the data dictionary of the table file FILE: its engines, its files, its fields\n"
    "(name, type, units, decimals, offset, length, flags, default, description) and its\n"
    "indexes with their key fields. The file is only read.\n"
    "\n"
    "  --json           as a JSON object\n"
    "  --passphrase PFILE  the pass phrase of an enciphered table is in PFILE\n"
    "  -h, --help       this text\n";

// Writes two lowercase digits per byte, high half first, so leading zeros stay: the bytes 0x0a and
// 0xf0 give "0af0".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// The bytes a field's default writes, when they do not depend on the clock.
bool DefaultBytes(const TnxFieldDescriptor& field, std::vector<uint8_t>* bytes) {
  const tessera::TnxBaseDefaultValueDescriptor* def = field.DefaultValue();
  // Returns false both for a field without a default and for one set from the current date and
  // time; the buffer is then left as it was.
  if (def == nullptr ||
      dynamic_cast<const tessera::TnxCurrentDateTimeDefaultValueDescriptor*>(def) != nullptr) {
    return false;
  }
  // The buffer gets the field's full length in zeros first, so bytes that ApplyTo does not write
  // read as zero.
  bytes->assign(static_cast<size_t>(field.Length()), 0);
  // A blank time is enough here, as the default that takes the current time was turned away above.
  def->ApplyTo(bytes->data(), tessera::TnxLocalNow{});
  return true;
}

// The default as the text listing shows it.
std::string DefaultText(const TnxFieldDescriptor& field) {
  const tessera::TnxBaseDefaultValueDescriptor* def = field.DefaultValue();
  if (def == nullptr) return "";
  if (dynamic_cast<const tessera::TnxCurrentDateTimeDefaultValueDescriptor*>(def) != nullptr) {
    return "(current)";
  }
  // Only the text listing shortens this case to a word; the JSON output gives the bytes that
  // DefaultBytes produces for it.
  if (dynamic_cast<const tessera::TnxEmptyDefaultValueDescriptor*>(def) != nullptr) {
    return "(empty)";
  }
  std::vector<uint8_t> bytes;
  // The result can be ignored because both cases in which it would be false have returned above.
  DefaultBytes(field, &bytes);
  return Hex(bytes);
}

// Gives the text listing a visible word for an engine that is not set. The JSON output keeps the
// empty string.
std::string EngineText(const std::string& name) {
  return name.empty() ? std::string("(none)") : Utf8(name);
}

// One key field: the field it reads and its options.
std::string KeyFieldText(const TnxDataDictionary& dictionary,
                         const tessera::TnxKeyFieldDescriptor& keyField) {
  // A field number outside the dictionary is shown as the number itself, such as "#12", so the
  // listing can still be printed.
  const int32_t number = keyField.FieldNumber();
  std::string text = number >= 0 && number < dictionary.FieldCount()
                         ? Utf8(dictionary.FieldDescriptor(number)->Name())
                         : "#" + std::to_string(number);
  text += keyField.Ascending() ? " asc" : " desc";
  // The kinds are tested one after another, not as alternatives, so a key field that matches both
  // casts shows both options.
  if (const auto* t = dynamic_cast<const tessera::TnxTextKeyFieldDescriptor*>(&keyField)) {
    if (t->IgnoreCase()) text += ", ignore case";
  }
  if (const auto* e = dynamic_cast<const tessera::TnxExtTextKeyFieldDescriptor*>(&keyField)) {
    text += ", locale " + std::to_string(e->Locale());
  }
  if (!keyField.ComparisonEngineName().empty()) {
    text += ", engine " + Utf8(keyField.ComparisonEngineName());
  }
  return text;
}

// Prints rows as left-aligned columns separated by two blanks; widths count characters.
void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). An accented letter stored
  // as C3 A0 counts once, for the C3; counting bytes would push the columns after it out of line.
  auto width = [](const std::string& utf8) {
    size_t count = 0;
    for (const unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
  };
  // The first pass finds the widest cell of each column, which is why the callers collect all rows
  // before printing. The list grows as needed, so rows may differ in length.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line = "  ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column's width plus two blanks: a cell of 3 characters in a column of 5 gets
      // 4. The last cell gets no padding, and the blanks an empty last cell would leave at the end
      // are trimmed below.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

std::string DescriptorText(const tessera::TnxEngineDescriptor* descriptor) {
  if (descriptor == nullptr) return "(none)";
  return std::string(descriptor->ClassName()) + ", engine " + Utf8(descriptor->EngineName());
}

// The JSON counterpart of DescriptorText: a missing descriptor becomes null, so a reader need not
// compare against the words "(none)".
Json DescriptorJson(const tessera::TnxEngineDescriptor* descriptor) {
  if (descriptor == nullptr) return nullptr;
  Json j;
  j["class"] = std::string(descriptor->ClassName());
  j["engine"] = Utf8(descriptor->EngineName());
  return j;
}

Json KeyJson(const TnxDataDictionary& dictionary, const tessera::TnxBaseKeyDescriptor& key) {
  Json j;
  j["class"] = std::string(key.ClassName());
  j["engine"] = std::string(key.KeyEngineName());
  j["length"] = key.KeyLength();
  // Stays an empty array when the key is not a composite one, so "fields" is present for each key.
  Json fields = Json::array();
  if (const auto* comp = dynamic_cast<const tessera::TnxCompKeyDescriptor*>(&key)) {
    for (int32_t k = 0; k < comp->KeyFieldCount(); ++k) {
      const tessera::TnxKeyFieldDescriptor& keyField = *comp->KeyField(k);
      Json f;
      f["field"] = keyField.FieldNumber();
      f["name"] = Utf8(dictionary.FieldDescriptor(keyField.FieldNumber())->Name());
      f["class"] = std::string(keyField.ClassName());
      f["ascending"] = keyField.Ascending();
      f["comparison_engine"] = Utf8(keyField.ComparisonEngineName());
      // These two members appear only for key fields of the matching class, so their absence means
      // that the option does not apply.
      if (const auto* t = dynamic_cast<const tessera::TnxTextKeyFieldDescriptor*>(&keyField)) {
        f["ignore_case"] = t->IgnoreCase();
      }
      if (const auto* e = dynamic_cast<const tessera::TnxExtTextKeyFieldDescriptor*>(&keyField)) {
        f["locale"] = e->Locale();
      }
      fields.push_back(f);
    }
  }
  j["fields"] = fields;
  return j;
}

// Writes the general data first, then files, fields and indexes as three tables. For each table
// the heading is the first row, so it counts towards the column widths, and the numbers in the "#"
// column start from 0.
void PrintDictionaryText(const TnxDataDictionary& d, const std::string& fileName,
                         std::ostream& out) {
  // The labels in this block are padded by hand to 20 characters so that the values line up; a new
  // label has to keep that width.
  out << "File:               " << fileName << '\n';
  out << "Dictionary version: " << d.Version() << '\n';
  out << "Signature:          " << Utf8(d.FileFormatSignature()) << '\n';
  out << "Engines:            encryption " << EngineText(d.EncryptionEngine()) << ", stream "
      << EngineText(d.StreamEngine()) << ", auto-increment " << EngineText(d.AutoIncEngine())
      << ", indices " << EngineText(d.IndicesEngine()) << '\n';
  out << "Record descriptor:  " << DescriptorText(d.RecordDescriptor()) << '\n';
  out << "BLOB descriptor:    " << DescriptorText(d.BlobDescriptor()) << '\n';
  out << "Record length:      " << d.RecordLength() << " (field bytes " << d.FieldBytes()
      << ", null flags at " << d.NullFlagOffset() << ")\n";

  out << "\nFiles (" << d.FileCount() << "):\n";
  std::vector<std::vector<std::string>> files = {
      {"#", "Extension", "Type", "Block size", "Initial", "Grow", "Description"}};
  for (int32_t i = 0; i < d.FileCount(); ++i) {
    const tessera::TnxFileDescriptor& f = *d.FileDescriptor(i);
    files.push_back({std::to_string(i), Utf8(f.Extension()), std::to_string(f.FileType()),
                     std::to_string(f.BlockSize()), std::to_string(f.InitialSize()),
                     std::to_string(f.GrowSize()), Utf8(f.Description())});
  }
  PrintTable(files, out);

  out << "\nFields (" << d.FieldCount() << "):\n";
  std::vector<std::vector<std::string>> fields = {{"#", "Name", "Type", "Units", "Decimals",
                                                   "Offset", "Length", "Flags", "Default",
                                                   "Description"}};
  for (int32_t i = 0; i < d.FieldCount(); ++i) {
    const TnxFieldDescriptor& f = *d.FieldDescriptor(i);
    std::string flags;
    if (f.Required()) flags += "required";
    // The comma is added only after "required", so the column reads "required", "hidden",
    // "required,hidden" or nothing.
    if (f.Hidden()) flags += flags.empty() ? "hidden" : ",hidden";
    fields.push_back({std::to_string(i), Utf8(f.Name()), std::string(FieldTypeName(f.FieldType())),
                      std::to_string(f.Units()), std::to_string(f.Decimals()),
                      std::to_string(f.Offset()), std::to_string(f.Length()), flags, DefaultText(f),
                      Utf8(f.Description())});
  }
  PrintTable(fields, out);

  out << "\nIndexes (" << d.IndexCount() << ", default " << d.DefaultIndex() << "):\n";
  std::vector<std::vector<std::string>> indexes = {
      {"#", "Name", "File", "Duplicates", "Engine", "Key", "Key fields", "Description"}};
  for (int32_t i = 0; i < d.IndexCount(); ++i) {
    const TnxIndexDescriptor& x = *d.IndexDescriptor(i);
    std::string keyFields;
    if (const auto* comp = dynamic_cast<const tessera::TnxCompKeyDescriptor*>(x.KeyDescriptor())) {
      for (int32_t k = 0; k < comp->KeyFieldCount(); ++k) {
        // Key fields are parted by semicolons because KeyFieldText already uses commas between the
        // options of one field, as in "NAME asc, ignore case; DATE desc".
        if (k > 0) keyFields += "; ";
        keyFields += KeyFieldText(d, *comp->KeyField(k));
      }
    } else {
      keyFields = "(record reference)";
    }
    indexes.push_back({std::to_string(i), Utf8(x.Name()), std::to_string(x.FileNumber()),
                       x.AllowDups() ? "yes" : "no", Utf8(x.IndexEngineName()),
                       std::string(x.KeyDescriptor()->ClassName()), keyFields,
                       Utf8(x.Description())});
  }
  PrintTable(indexes, out);
}

// Builds the same content as the text listing, for programs to read. Members come out in the order
// they are assigned here, because Json is the ordered variant. Numbers and flags keep their JSON
// types, and the names and descriptions taken from the dictionary go through Utf8, as JSON text
// has to be UTF-8.
Json DictionaryJson(const TnxDataDictionary& d, const std::string& fileName) {
  Json j;
  j["file"] = fileName;
  j["version"] = d.Version();
  j["signature"] = Utf8(d.FileFormatSignature());
  // A braced list whose elements are all pairs starting with a string is taken by the library as
  // an object, not as an array of arrays.
  j["engines"] = Json{{"encryption", Utf8(d.EncryptionEngine())},
                      {"stream", Utf8(d.StreamEngine())},
                      {"autoinc", Utf8(d.AutoIncEngine())},
                      {"indices", Utf8(d.IndicesEngine())}};
  j["record_descriptor"] = DescriptorJson(d.RecordDescriptor());
  j["blob_descriptor"] = DescriptorJson(d.BlobDescriptor());

  Json files = Json::array();
  for (int32_t i = 0; i < d.FileCount(); ++i) {
    const tessera::TnxFileDescriptor& f = *d.FileDescriptor(i);
    Json file;
    file["number"] = i;
    file["extension"] = Utf8(f.Extension());
    file["type"] = f.FileType();
    file["block_size"] = f.BlockSize();
    file["initial_size"] = f.InitialSize();
    file["grow_size"] = f.GrowSize();
    file["description"] = Utf8(f.Description());
    files.push_back(file);
  }
  j["files"] = files;

  Json fields = Json::array();
  for (int32_t i = 0; i < d.FieldCount(); ++i) {
    const TnxFieldDescriptor& f = *d.FieldDescriptor(i);
    Json field;
    field["name"] = Utf8(f.Name());
    field["type"] = std::string(FieldTypeName(f.FieldType()));
    field["units"] = f.Units();
    field["decimals"] = f.Decimals();
    field["offset"] = f.Offset();
    field["length"] = f.Length();
    field["description"] = Utf8(f.Description());
    field["required"] = f.Required();
    field["hidden"] = f.Hidden();
    std::vector<uint8_t> bytes;
    // Null stands for two cases, no default and the current date and time. The next member tells
    // them apart, as it is null only when there is no default.
    field["default"] = DefaultBytes(f, &bytes) ? Json(Hex(bytes)) : Json(nullptr);
    field["default_class"] = f.DefaultValue() == nullptr
                                 ? Json(nullptr)
                                 : Json(std::string(f.DefaultValue()->ClassName()));
    fields.push_back(field);
  }
  j["fields"] = fields;

  Json indexes = Json::array();
  for (int32_t i = 0; i < d.IndexCount(); ++i) {
    const TnxIndexDescriptor& x = *d.IndexDescriptor(i);
    Json index;
    index["name"] = Utf8(x.Name());
    index["description"] = Utf8(x.Description());
    index["file"] = x.FileNumber();
    index["engine"] = Utf8(x.IndexEngineName());
    index["allow_dups"] = x.AllowDups();
    index["key"] = KeyJson(d, *x.KeyDescriptor());
    indexes.push_back(index);
  }
  j["indexes"] = indexes;
  // This is an index number, and the objects in "indexes" carry no number of their own, so a
  // reader finds the index by its position in that array, counted from 0.
  j["default_index"] = d.DefaultIndex();
  j["field_bytes"] = d.FieldBytes();
  j["null_offset"] = d.NullFlagOffset();
  j["record_length"] = d.RecordLength();
  return j;
}

}  // namespace

int RunDictCommand(int argc, char** argv) {
  // The argument counts keep their defaults of 1, so exactly one FILE is needed. No position
  // allows "-", so the table cannot come from standard input.
  const CommandDef def{
      .name = "dict",
      .help = kDictHelp,
      .options = {{"--json"}, {"--passphrase", true}},
  };
  // The body does no error handling of its own: what it throws reaches RunCommand, which prints
  // the message and picks the exit code.
  return RunCommand(def, argc, argv, [](const Arguments& args) {
    auto access =
        TableAccess::Open(args.positional[0], TableMode::kRead, args.Value("--passphrase"));
    auto dictionary = std::make_unique<TnxDataDictionary>();
    // The listing works from a dictionary object of its own, so the table can be closed before any
    // output is written. The access object itself has to live on, because its path is printed
    // below.
    dictionary->Assign(access->Dictionary());
    access->Close();
    Output out("-");
    if (args.Has("--json")) {
      // The path is printed as typed and may hold bytes that are not UTF-8. Replacing them keeps
      // dump from throwing, at the cost of a name that can differ from the one typed.
      out.Write(DictionaryJson(*dictionary, access->Path())
                    .dump(2, ' ', false, Json::error_handler_t::replace));
      out.Write("\n");
    } else {
      // The whole listing is built in memory first, so a failure while formatting leaves no
      // half-written table on standard output.
      std::ostringstream text;
      PrintDictionaryText(*dictionary, access->Path(), text);
      out.Write(text.str());
    }
    // Comes before the return so that an exception raised while finishing the output replaces the
    // exit code 0.
    out.Finish();
    return kExitDone;
  });
}

}  // namespace nx1tool
