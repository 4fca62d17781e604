// nx1tool export: every record of a table, written as the walk over the table yields it.
#include <sys/stat.h>

#include <string>

#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"
#include "tools/nx1tool/values.h"

namespace nx1tool {

namespace {

using tessera::TnxDataDictionary;

constexpr const char* kExportHelp =
    "usage: nx1tool export FILE [--json [--with-fields] | --csv] [-o OUT] [--passphrase PFILE]\n"
    "\n"
    "Writes every record of the table FILE in the order of its default index, memos and\n"
    "BLOBs included, as UTF-8 text, record by record as the table is read.\n"
    "\n"
    "  --json           a JSON array of objects keyed by field name (the default)\n"
    "  --with-fields    with --json: an object carrying the field types of the table:\n"
    "                     {\"fields\": [{\"name\": \"Cognome\", \"type\": \"nxtShortString\",\n"
    "                                 \"units\": 35, \"decimals\": 0, \"required\": false}, ...],\n"
    "                      \"records\": [{\"Cognome\": \"Rossi\", ...}, ...]}\n"
    "                   (\"type\" is the engine's field type, \"units\" its size in characters\n"
    "                   or bytes; the fields in dictionary order; rtfreport --data reads it)\n"
    "  --csv            CSV (RFC 4180, CRLF line ends) with a header row of field names\n"
    "  -o, --output OUT write to OUT instead of standard output (\"-\"); OUT is replaced only\n"
    "                   when the export is complete, and left as it was otherwise\n"
    "  --passphrase PFILE  the pass phrase of an enciphered table is in PFILE\n"
    "  -h, --help       this text\n"
    "\n"
    "Values: numbers and true/false as such; dates \"YYYY-MM-DD\", times \"HH:MM:SS.mmm\",\n"
    "date-times \"YYYY-MM-DDTHH:MM:SS.mmm\"; memos as text (line breaks kept); other BLOBs\n"
    "and byte arrays as base64. A null field is null in JSON and an empty cell in CSV, where\n"
    "an empty text is \"\". nx1tool import reads both forms back.\n";

void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void AppendCsvText(std::string_view text, std::string& out) {
  if (!text.empty() && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendValue(bool csv, ValueKind kind, const std::string& text, std::string& out) {
  switch (kind) {
    case ValueKind::kNull:
      if (!csv) out += "null";
      return;
    case ValueKind::kFalse:
      out += "false";
      return;
    case ValueKind::kTrue:
      out += "true";
      return;
    case ValueKind::kNumber:
      out += text;
      return;
    case ValueKind::kText:
      if (csv) {
        AppendCsvText(text, out);
      } else {
        AppendJsonString(text, out);
      }
      return;
  }
}

void AppendFieldList(const TnxDataDictionary& dictionary, std::string& out) {
  out += "  \"fields\": [";
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    const tessera::TnxFieldDescriptor& field = *dictionary.FieldDescriptor(f);
    out += f ? ",\n    {\"name\": " : "\n    {\"name\": ";
    AppendJsonString(Utf8(field.Name()), out);
    out += ", \"type\": ";
    AppendJsonString(tessera::FieldTypeName(field.FieldType()), out);
    out += ", \"units\": " + std::to_string(field.Units());
    out += ", \"decimals\": " + std::to_string(field.Decimals());
    out += field.Required() ? ", \"required\": true}" : ", \"required\": false}";
  }
  out += dictionary.FieldCount() ? "\n  ],\n" : "],\n";
}

int Export(const Arguments& args) {
  const bool csv = args.Has("--csv");
  const bool withFields = args.Has("--with-fields");
  auto table = TableAccess::Open(args.positional[0], TableMode::kRead, args.Value("--passphrase"));
  const TnxDataDictionary& dictionary = table->Dictionary();
  const int32_t fieldCount = dictionary.FieldCount();
  std::vector<std::string> keys;  // each field's name as JSON, with its colon
  for (int32_t f = 0; f < fieldCount; ++f) {
    std::string key;
    AppendJsonString(Utf8(dictionary.FieldDescriptor(f)->Name()), key);
    keys.push_back(key + ": ");
  }
  const std::string indent = withFields ? "      " : "    ";
  const std::string recordIndent = withFields ? "    " : "  ";

  const std::string target = args.Value("-o", "-");
  struct stat tableInfo {
  }, targetInfo{};
  if (target != "-" && stat(args.positional[0].c_str(), &tableInfo) == 0 &&
      stat(target.c_str(), &targetInfo) == 0 && tableInfo.st_dev == targetInfo.st_dev &&
      tableInfo.st_ino == targetInfo.st_ino) {
    throw ToolError(kExitUsage,
                    "nx1tool export: " + target + " is the table itself; give another file to -o");
  }
  Output out(target);
  std::string& buffer = out.Buffer();
  if (csv) {
    for (int32_t f = 0; f < fieldCount; ++f) {
      if (f) buffer += ',';
      AppendCsvText(Utf8(dictionary.FieldDescriptor(f)->Name()), buffer);
    }
    buffer += "\r\n";
  } else if (withFields) {
    buffer += "{\n";
    AppendFieldList(dictionary, buffer);
    buffer += "  \"records\": [";
  } else {
    buffer += '[';
  }
  std::string text, blob;
  uint64_t count = 0;
  table->ForEachRecord([&](const uint8_t* record) {
    if (!csv) buffer += count ? ",\n" + recordIndent + "{" : "\n" + recordIndent + "{";
    for (int32_t f = 0; f < fieldCount; ++f) {
      const tessera::TnxFieldDescriptor& field = *dictionary.FieldDescriptor(f);
      ValueKind kind;
      if (!IsBlobField(field)) {
        kind = FieldValueText(dictionary, record, f, text);
      } else if (dictionary.IsNull(record, f)) {
        kind = ValueKind::kNull;
      } else {
        table->ReadBlob(record, f, blob);
        BlobValueText(field, blob, text);
        kind = ValueKind::kText;
      }
      if (csv) {
        if (f) buffer += ',';
      } else {
        buffer += f ? ",\n" : "\n";
        buffer += indent;
        buffer += keys[f];
      }
      AppendValue(csv, kind, text, buffer);
    }
    if (csv) {
      buffer += "\r\n";
    } else {
      buffer += fieldCount ? "\n" + recordIndent + "}" : "}";
    }
    ++count;
    out.Flushed();
    return true;
  });
  table->Close();
  if (!csv) {
    if (count) buffer += "\n" + std::string(withFields ? "  " : "");
    buffer += withFields ? "]\n}\n" : "]\n";
  }
  out.Finish();
  return kExitDone;
}

}  // namespace

int RunExportCommand(int argc, char** argv) {
  const CommandSpec spec{
      .name = "export",
      .help = kExportHelp,
      .options = {{"--json"},
                  {"--with-fields"},
                  {"--csv"},
                  {"-o", true, "--output"},
                  {"--passphrase", true}},
      .minPositional = 1,
      .maxPositional = 1,
      .exclusive = {{"--json", "--csv"}, {"--with-fields", "--csv"}},
  };
  return RunCommand(spec, argc, argv, Export);
}

}  // namespace nx1tool
