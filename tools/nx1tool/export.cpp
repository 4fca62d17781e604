// nx1tool export: every record of a table, written as the walk over the table yields it.
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"
#include "tools/nx1tool/values.h"

namespace nx1tool {

namespace {

using tessera::TnxDataDictionary;

// Walks a table once and turns each record into JSON or CSV text, with one loop serving both
// formats. Export settles beforehand whatever is the same for all records: the text in front of
// each value, the way each field is read, and the brackets around a record. The callback given to
// ForEachRecord then appends to the buffer owned by Output. Windows-1252 texts and memos are
// converted while being appended, and other values pass through a text form and AppendValue. The
// table is closed before the closing brackets are written and Output is finished, so an error on
// the way leaves the output unfinished.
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

// Copies runs of plain bytes in one go and stops only at a byte that needs an escape; `plain` is
// the start of the run not yet copied. For a"b the loop stops at i = 1, appends a, sets `plain` to
// 2 and adds the escaped quote; the append after the loop brings the b. Bytes from 0x80 up pass
// unchanged, so `text` must already be UTF-8.
void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative for UTF-8 bytes, which would then pass for
    // control characters below 0x20.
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

// How a byte of Windows-1252 text goes into a JSON string: `size` 0 for a byte that goes as it
// is, else the escape or the UTF-8 bytes that stand for it (AppendJsonString's escapes of the
// byte's character).
struct JsonByte {
  uint8_t size = 0;
  char bytes[6] = {};
};

// Built at the first call and shared from then on. The lower half takes its escapes from
// AppendJsonString, so the two writers cannot drift apart.
const std::array<JsonByte, 256>& JsonBytes() {
  static const std::array<JsonByte, 256> table = [] {
    std::array<JsonByte, 256> t{};
    std::string escaped;
    for (int b = 0; b < 0x100; ++b) {
      JsonByte& entry = t[static_cast<size_t>(b)];
      // The upper half needs no escapes: JSON demands them just for control characters below 0x20,
      // the quote and the backslash.
      if (b >= 0x80) {
        const Cp1252Utf8& utf8 = Cp1252HighHalfAsUtf8(static_cast<uint8_t>(b));
        entry.size = utf8.size;
        std::memcpy(entry.bytes, utf8.bytes, utf8.size);
        continue;
      }
      // The entry keeps its size of 0, the mark for a byte copied as it is.
      if (b >= 0x20 && b != '"' && b != '\\') continue;
      escaped.clear();
      const char c = static_cast<char>(b);
      AppendJsonString(std::string_view(&c, 1), escaped);
      // Without the quotes around it.
      entry.size = static_cast<uint8_t>(escaped.size() - 2);
      // Skips the opening quote. For the byte 0x0A `escaped` holds four characters, quote,
      // backslash, n, quote, so size is 2 and the copy starts at the backslash.
      std::memcpy(entry.bytes, escaped.data() + 1, entry.size);
    }
    return t;
  }();
  return table;
}

// AppendJsonString of the UTF-8 form of the Windows-1252 text `bytes`, in one pass.
void AppendJsonCp1252(std::string_view bytes, std::string& out) {
  // A flag per byte keeps the test in the loop below to a single small lookup; the larger JsonByte
  // entries are touched just for bytes that change.
  static const std::array<bool, 256> asItIs = [] {
    std::array<bool, 256> t{};
    for (size_t b = 0; b < t.size(); ++b) t[b] = JsonBytes()[b].size == 0;
    return t;
  }();
  const std::array<JsonByte, 256>& table = JsonBytes();
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (asItIs[b]) continue;
    // Flushes the run before the byte, then writes its replacement. With "Caff" followed by 0xE8,
    // the loop stops at i = 4, copies the four letters, adds the two UTF-8 bytes C3 A8 and sets
    // `plain` to 5.
    out.append(bytes.data() + plain, i - plain);
    out.append(table[b].bytes, table[b].size);
    plain = i + 1;
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
  out += '"';
}

// True when a CSV cell holding `text` must be quoted: it is empty (the empty text, as against
// null) or holds a comma, a quote or a line break. (One pass: find_first_of would search the
// set once for every character.)
bool CsvNeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (const char c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// Doubles the quotes inside a quoted cell: a"b is written as "a""b". An empty text comes out as
// two quotes, which AppendValue's empty cell for null relies on.
void AppendCsvText(std::string_view text, std::string& out) {
  if (!CsvNeedsQuotes(text)) {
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

// AppendCsvText of the UTF-8 form of the Windows-1252 text `bytes` (the characters that make a
// cell quoted are ASCII, the same in both forms).
void AppendCsvCp1252(std::string_view bytes, std::string& out) {
  if (!CsvNeedsQuotes(bytes)) {
    AppendCp1252AsUtf8(bytes, out);
    return;
  }
  out += '"';
  // Converts up to and including the next quote, adds a second quote and goes on behind it. For
  // a"b the first round writes a"" and leaves b for the call after the loop. Cutting the text
  // anywhere is harmless, since a Windows-1252 character is one byte.
  for (size_t quote; (quote = bytes.find('"')) != std::string_view::npos;) {
    AppendCp1252AsUtf8(bytes.substr(0, quote + 1), out);
    out += '"';
    bytes.remove_prefix(quote + 1);
  }
  AppendCp1252AsUtf8(bytes, out);
  out += '"';
}

void AppendCp1252Text(bool csv, std::string_view bytes, std::string& out) {
  if (csv) {
    AppendCsvCp1252(bytes, out);
  } else {
    AppendJsonCp1252(bytes, out);
  }
}

// `text` is read for numbers and texts alone, so callers may pass a leftover string with the other
// kinds. A null writes nothing in CSV, which leaves the cell empty and unquoted.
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

// Writes the "fields" member of the --with-fields object, up to the comma and line break that lead
// on to "records". The names come from the dictionary in Windows-1252 and are converted first. A
// table without fields gives an empty list on one line.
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

// Reads the table in one pass. --json is not looked up here, because JSON is what remains when
// --csv is absent, and the command definition rules out --with-fields together with --csv.
int Export(const Arguments& args) {
  const bool csv = args.Has("--csv");
  const bool withFields = args.Has("--with-fields");
  auto table = TableAccess::Open(args.positional[0], TableMode::kRead, args.Value("--passphrase"));
  const TnxDataDictionary& dictionary = table->Dictionary();
  const int32_t fieldCount = dictionary.FieldCount();
  // With --with-fields the records sit one level deeper in the JSON, so both indents grow by two
  // spaces.
  const std::string indent = withFields ? "      " : "    ";
  const std::string recordIndent = withFields ? "    " : "  ";
  // What goes before each value: in JSON the line break, the indent and the field's name with
  // its colon; in CSV the comma.
  std::vector<std::string> prefixes;
  // Names are escaped once here and not again for each record. In plain JSON the second field, if
  // called Nome, gets a comma, a line break, four spaces and "Nome": as its prefix; in CSV the
  // first prefix is empty and the others are a comma.
  for (int32_t f = 0; f < fieldCount; ++f) {
    std::string prefix;
    if (csv) {
      if (f) prefix = ",";
    } else {
      prefix = (f ? ",\n" : "\n") + indent;
      AppendJsonString(Utf8(dictionary.FieldDescriptor(f)->Name()), prefix);
      prefix += ": ";
    }
    prefixes.push_back(prefix);
  }

  const std::string target = args.Value("-o", "-");
  struct stat tableInfo {
  }, targetInfo{};
  // Compares device and inode, not the paths, so a link or another spelling of the table's path is
  // caught too. It must come before Output is created for the target. A target that does not exist
  // yet fails the second stat and passes.
  if (target != "-" && stat(args.positional[0].c_str(), &tableInfo) == 0 &&
      stat(target.c_str(), &targetInfo) == 0 && tableInfo.st_dev == targetInfo.st_dev &&
      tableInfo.st_ino == targetInfo.st_ino) {
    throw ToolError(kExitUsage,
                    "nx1tool export: " + target + " is the table itself; give another file to -o");
  }
  Output out(target);
  // A reference to Output's own buffer: whatever is appended to it from here on is output.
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
  // What each field is, looked up once: its texts go from the record's Windows-1252 bytes
  // straight into the output; the other values through their text form.
  enum class Column { kText, kMemo, kBlob, kOther };
  std::vector<Column> columns(static_cast<size_t>(fieldCount));
  for (int32_t f = 0; f < fieldCount; ++f) {
    const tessera::TnxFieldDescriptor& field = *dictionary.FieldDescriptor(f);
    const tessera::TnxFieldType type = field.FieldType();
    if (type == tessera::TnxFieldType::nxtShortString ||
        type == tessera::TnxFieldType::nxtNullString || type == tessera::TnxFieldType::nxtChar) {
      // These types are read by FieldCp1252Text, which hands back a view of the bytes and so
      // spares a string for each value.
      columns[f] = Column::kText;
    } else if (type == tessera::TnxFieldType::nxtBlobMemo) {
      // Memos are told apart before the general BLOB test, because they are written as text while
      // the other BLOBs go through BlobValueText.
      columns[f] = Column::kMemo;
    } else if (IsBlobField(field)) {
      columns[f] = Column::kBlob;
    } else {
      columns[f] = Column::kOther;
    }
  }
  const std::string recordOpen = "\n" + recordIndent + "{";
  // Without fields the brace closes on the same line, giving {} for each record.
  const std::string recordClose = fieldCount ? "\n" + recordIndent + "}" : "}";
  // Declared outside the callback so that the strings keep their memory from one record to the
  // next.
  std::string text, blob;
  std::string_view bytes;
  uint64_t count = 0;
  table->ForEachRecord([&](const uint8_t* record) {
    if (!csv) {
      // The comma goes before each record but the first, as the walk does not tell which record is
      // the last.
      if (count) buffer += ',';
      buffer += recordOpen;
    }
    for (int32_t f = 0; f < fieldCount; ++f) {
      buffer += prefixes[f];
      switch (columns[f]) {
        case Column::kText:
          if (FieldCp1252Text(dictionary, record, f, bytes)) {
            AppendCp1252Text(csv, bytes, buffer);
          } else {
            AppendValue(csv, ValueKind::kNull, text, buffer);
          }
          break;
        case Column::kMemo:
        case Column::kBlob:
          // Null is settled from the record alone, so ReadBlob is not called for a null field.
          if (dictionary.IsNull(record, f)) {
            AppendValue(csv, ValueKind::kNull, text, buffer);
            break;
          }
          table->ReadBlob(record, f, blob);
          if (columns[f] == Column::kMemo) {
            AppendCp1252Text(csv, blob, buffer);
          } else {
            BlobValueText(*dictionary.FieldDescriptor(f), blob, text);
            AppendValue(csv, ValueKind::kText, text, buffer);
          }
          break;
        case Column::kOther:
          AppendValue(csv, FieldValueText(dictionary, record, f, text), text, buffer);
          break;
      }
    }
    if (csv) {
      buffer += "\r\n";
    } else {
      buffer += recordClose;
    }
    ++count;
    // Called between records, when the buffer ends with a complete one.
    out.Flushed();
    return true;
  });
  // Closing comes before the closing brackets and Finish, so that an error raised here still keeps
  // the output from being completed.
  table->Close();
  if (!csv) {
    // With no records the bracket closes right behind the opening one, so plain JSON output is []
    // and a line end.
    if (count) buffer += "\n" + std::string(withFields ? "  " : "");
    buffer += withFields ? "]\n}\n" : "]\n";
  }
  out.Finish();
  return kExitDone;
}

}  // namespace

// Options are looked up under their first spelling: Export asks for "-o", which also covers
// "--output". The pairs under `exclusive` are what lets Export treat CSV and --with-fields as
// separate cases.
int RunExportCommand(int argc, char** argv) {
  const CommandDef def{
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
  return RunCommand(def, argc, argv, Export);
}

}  // namespace nx1tool
