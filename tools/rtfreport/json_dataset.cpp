#include "tools/rtfreport/json_dataset.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/data/date_time.h"
#include "platform/text/cp1252.h"

namespace rtfreport {

namespace {

using nlohmann::json;
using platform::TFieldType;

const std::map<std::string, TFieldType>& Types() {
  static const std::map<std::string, TFieldType> kTypes = {
      {"string", TFieldType::ftString},     {"smallint", TFieldType::ftSmallint},
      {"integer", TFieldType::ftInteger},   {"word", TFieldType::ftWord},
      {"largeint", TFieldType::ftLargeint}, {"autoinc", TFieldType::ftAutoInc},
      {"float", TFieldType::ftFloat},       {"currency", TFieldType::ftCurrency},
      {"boolean", TFieldType::ftBoolean},   {"date", TFieldType::ftDate},
      {"time", TFieldType::ftTime},         {"datetime", TFieldType::ftDateTime},
      {"memo", TFieldType::ftMemo},         {"blob", TFieldType::ftBlob},
      {"graphic", TFieldType::ftGraphic},   {"bytes", TFieldType::ftBytes},
  };
  return kTypes;
}

std::string ToCp1252(const std::string& utf8, const std::string& where) {
  std::string out;
  platform::Cp1252Failure failure;
  if (platform::TryUtf8ToCp1252(utf8, &out, &failure)) return out;
  char code[32];
  if (failure.kind == platform::Cp1252FailureKind::kNotRepresentable) {
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(failure.codePoint));
    throw EDataSetJson(where + ": character " + code + " is not in Windows-1252");
  }
  throw EDataSetJson(where + ": the text is not valid UTF-8");
}

bool ReadDate(const std::string& s, platform::TDateTime* out) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  return platform::TryEncodeDate(y, m, d, out);
}

bool ReadTime(const std::string& s, platform::TDateTime* out) {
  int h = 0, n = 0, sec = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%2d:%2d:%2d%c", &h, &n, &sec, &tail) != 3) return false;
  return platform::TryEncodeTime(h, n, sec, 0, out);
}

bool ReadDateTime(const std::string& s, platform::TDateTime* out) {
  if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T')) return false;
  platform::TDateTime date = 0, time = 0;
  if (!ReadDate(s.substr(0, 10), &date) || !ReadTime(s.substr(11), &time)) return false;
  *out = date + time;
  return true;
}

void SetValue(platform::TField* field, const json& value, const std::string& where) {
  const TFieldType type = field->DataType();
  auto text = [&]() -> std::string {
    if (!value.is_string()) throw EDataSetJson(where + ": a text is expected");
    return value.get<std::string>();
  };
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
      field->SetAsString(ToCp1252(text(), where));
      return;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftLargeint:
      if (!value.is_number_integer()) throw EDataSetJson(where + ": an integer is expected");
      field->SetAsLargeInt(value.get<int64_t>());
      return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      if (!value.is_number()) throw EDataSetJson(where + ": a number is expected");
      field->SetAsFloat(value.get<double>());
      return;
    case TFieldType::ftBoolean:
      if (!value.is_boolean()) throw EDataSetJson(where + ": true or false is expected");
      field->SetAsBoolean(value.get<bool>());
      return;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: {
      platform::TDateTime when = 0;
      const std::string s = text();
      const bool ok = type == TFieldType::ftDate   ? ReadDate(s, &when)
                      : type == TFieldType::ftTime ? ReadTime(s, &when)
                                                   : ReadDateTime(s, &when);
      if (!ok) throw EDataSetJson(where + ": \"" + s + "\" is not a valid value of its type");
      field->SetAsDateTime(when);
      return;
    }
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftBytes: {
      std::string bytes;
      if (!DecodeBase64(text(), &bytes)) throw EDataSetJson(where + ": invalid base64");
      field->SetAsString(bytes);
      return;
    }
    default:
      throw EDataSetJson(where + ": the field takes no value");
  }
}

}  // namespace

bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (v < 0 || padding) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSet(const std::string& name,
                                                          const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EDataSetJson("Can't read data set file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  json doc;
  try {
    doc = json::parse(buffer.str());
  } catch (const json::exception& e) {
    throw EDataSetJson(path + ": " + e.what());
  }
  if (!doc.is_object() || !doc.contains("fields") || !doc["fields"].is_array()) {
    throw EDataSetJson(path + ": \"fields\" must be an array");
  }
  auto ds = std::make_unique<platform::TMemoryDataSet>();
  ds->SetName(name);
  std::vector<std::string> names;
  for (const json& f : doc["fields"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("type") ||
        !f["type"].is_string()) {
      throw EDataSetJson(path + ": every field needs a \"name\" and a \"type\"");
    }
    const std::string fieldName = ToCp1252(f["name"].get<std::string>(), path + ": field name");
    const std::string typeName = f["type"].get<std::string>();
    const auto type = Types().find(typeName);
    if (type == Types().end()) {
      throw EDataSetJson(path + ": field " + fieldName + ": unknown type \"" + typeName + "\"");
    }
    int size = 0;
    if (f.contains("size")) {
      if (!f["size"].is_number_integer() || f["size"].get<int64_t>() < 0 ||
          f["size"].get<int64_t>() > 65535) {
        throw EDataSetJson(path + ": field " + fieldName + ": invalid size");
      }
      size = f["size"].get<int>();
    } else if (type->second == TFieldType::ftString || type->second == TFieldType::ftBytes) {
      size = 255;
    }
    ds->FieldDefs().Add(fieldName, type->second, size);
    names.push_back(fieldName);
  }
  try {
    ds->Open();
  } catch (const std::exception& e) {
    throw EDataSetJson(path + ": " + e.what());
  }
  if (doc.contains("records")) {
    if (!doc["records"].is_array()) throw EDataSetJson(path + ": \"records\" must be an array");
    int number = 0;
    for (const json& r : doc["records"]) {
      ++number;
      const std::string record = path + ": record " + std::to_string(number);
      if (!r.is_object()) throw EDataSetJson(record + ": an object is expected");
      ds->Append();
      try {
        for (const auto& [key, value] : r.items()) {
          const std::string fieldName = ToCp1252(key, record);
          platform::TField* field = ds->FindField(fieldName);
          if (field == nullptr) throw EDataSetJson(record + ": unknown field " + fieldName);
          if (value.is_null() || field->DataType() == TFieldType::ftAutoInc) continue;
          SetValue(field, value, record + ", field " + fieldName);
        }
        ds->Post();
      } catch (const EDataSetJson&) {
        ds->Cancel();
        throw;
      } catch (const std::exception& e) {
        ds->Cancel();
        throw EDataSetJson(record + ": " + e.what());
      }
    }
  }
  ds->First();
  return ds;
}

}  // namespace rtfreport
