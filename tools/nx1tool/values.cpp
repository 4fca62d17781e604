#include "tools/nx1tool/values.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/text/cp1252.h"
#include "storage/record/layout.h"

namespace nx1tool {

namespace {

using tessera::TnxFieldType;
using tessera::TnxFieldValue;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string DateText(int32_t dayNumber) {
  const tessera::TnxCalendarDate d = tessera::DateFromDayNumber(dayNumber);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

std::string TimeText(int64_t ms) {
  char text[96];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

// "YYYY-MM-DD" -> day number.
std::optional<int32_t> ParseDate(std::string_view text) {
  int y = 0, m = 0, d = 0, used = 0;
  const std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || used != 10 ||
      s.size() != 10) {
    return std::nullopt;
  }
  const tessera::TnxCalendarDate date{y, m, d};
  if (!tessera::IsValidCalendarDate(date)) return std::nullopt;
  return tessera::DayNumberFromDate(date);
}

// "HH:MM:SS" or "HH:MM:SS.mmm" -> milliseconds since midnight.
std::optional<int32_t> ParseTime(std::string_view text) {
  int h = 0, m = 0, s = 0, ms = 0, used = 0;
  const std::string t(text);
  if (t.size() == 8) {
    if (std::sscanf(t.c_str(), "%2d:%2d:%2d%n", &h, &m, &s, &used) != 3 || used != 8) {
      return std::nullopt;
    }
  } else if (t.size() == 12) {
    if (std::sscanf(t.c_str(), "%2d:%2d:%2d.%3d%n", &h, &m, &s, &ms, &used) != 4 || used != 12) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (h > 23 || m > 59 || s > 59 || h < 0 || m < 0 || s < 0 || ms < 0) return std::nullopt;
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

std::optional<std::string> ToCp1252(const std::string& utf8, std::string& out) {
  platform::Cp1252Failure failure;
  if (!platform::TryUtf8ToCp1252(utf8, &out, &failure)) return failure.Describe();
  return std::nullopt;
}

std::optional<std::string> ToUtf16(const std::string& utf8, std::u16string& out) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    if (!platform::DecodeUtf8(utf8, &pos, &cp)) {
      return "the text is not valid UTF-8 (byte " + std::to_string(pos + 1) + ")";
    }
    char16_t units[2];
    const int n = platform::CodePointToUtf16(cp, units);
    out.append(units, units + n);
  }
  return std::nullopt;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    platform::AppendUtf8(&out, cp);
  }
  return out;
}

std::string TypeName(TnxFieldType type) { return std::string(tessera::FieldTypeName(type)); }

}  // namespace

bool IsBlobField(const tessera::TnxFieldDescriptor& field) {
  const TnxFieldType type = field.FieldType();
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
    const uint32_t b1 = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t d = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        if (pad) return std::nullopt;
        const char* at = std::char_traits<char>::find(kBase64, 64, c);
        if (!at) return std::nullopt;
        d = static_cast<uint32_t>(at - kBase64);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

nlohmann::ordered_json FieldJson(const tessera::TnxDataDictionary& dictionary,
                                 const uint8_t* record, int32_t field) {
  if (dictionary.IsNull(record, field)) return nullptr;
  const tessera::TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const TnxFieldValue value =
      tessera::ReadFieldValue(d.FieldType(), d.Units(), dictionary.FieldPtr(record, field));
  switch (d.FieldType()) {
    case TnxFieldType::nxtDate:
      return DateText(static_cast<int32_t>(std::get<int64_t>(value)));
    case TnxFieldType::nxtTime:
      return TimeText(std::get<int64_t>(value));
    case TnxFieldType::nxtDateTime: {
      const double v = std::get<double>(value);
      const int64_t total = std::llround(v);
      const int64_t day = total / tessera::kMsPerDay;
      if (day < 1 || day > 3652059) return v;
      return DateText(static_cast<int32_t>(day)) + "T" + TimeText(total % tessera::kMsPerDay);
    }
    case TnxFieldType::nxtCurrency:
      return static_cast<double>(std::get<int64_t>(value)) / tessera::kCurrencyScale;
    default:
      break;
  }
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&value)) return *u;
  if (const auto* f = std::get_if<double>(&value)) {
    if (!std::isfinite(*f)) return nullptr;
    return *f;
  }
  if (const auto* s = std::get_if<std::string>(&value)) return platform::Cp1252ToUtf8(*s);
  if (const auto* w = std::get_if<std::u16string>(&value)) return Utf16ToUtf8(*w);
  const auto& bytes = std::get<std::vector<uint8_t>>(value);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

nlohmann::ordered_json BlobJson(const tessera::TnxFieldDescriptor& field, const std::string& data) {
  if (field.FieldType() == TnxFieldType::nxtBlobMemo) return platform::Cp1252ToUtf8(data);
  return Base64Encode(data);
}

std::optional<std::string> BlobBytesFromJson(const tessera::TnxFieldDescriptor& field,
                                             const nlohmann::json& value, std::string& data) {
  if (!value.is_string()) return "a text is expected for a " + TypeName(field.FieldType());
  if (field.FieldType() == TnxFieldType::nxtBlobMemo) {
    return ToCp1252(value.get<std::string>(), data);
  }
  auto bytes = Base64Decode(value.get<std::string>());
  if (!bytes) return std::string("the text is not valid base64");
  data = std::move(*bytes);
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return std::string("the BLOB is too large");
  return std::nullopt;
}

std::optional<std::string> PutFieldJson(const tessera::TnxDataDictionary& dictionary,
                                        uint8_t* record, int32_t field,
                                        const nlohmann::json& value) {
  if (value.is_null()) {
    dictionary.SetNull(record, field, true);
    return std::nullopt;
  }
  const tessera::TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const TnxFieldType type = d.FieldType();
  const int32_t units = d.Units();
  TnxFieldValue stored;
  const std::string typeName = TypeName(type);
  switch (type) {
    case TnxFieldType::nxtBoolean:
      if (!value.is_boolean()) return "true or false is expected for a " + typeName;
      stored = value.get<bool>();
      break;
    case TnxFieldType::nxtByte:
    case TnxFieldType::nxtWord16:
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtInt8:
    case TnxFieldType::nxtInt16:
    case TnxFieldType::nxtInt32:
    case TnxFieldType::nxtInt64:
    case TnxFieldType::nxtAutoInc:
    case TnxFieldType::nxtRecRev:
      if (!value.is_number_integer()) return "an integer is expected for a " + typeName;
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return "the value " + value.dump() + " is outside the range of a " + typeName;
      }
      stored = value.get<int64_t>();
      break;
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtExtended:
    case TnxFieldType::nxtInterval:
      if (!value.is_number()) return "a number is expected for a " + typeName;
      stored = value.get<double>();
      break;
    case TnxFieldType::nxtCurrency: {
      if (!value.is_number()) return "a number is expected for a " + typeName;
      const double scaled = value.get<double>() * tessera::kCurrencyScale;
      if (!(std::fabs(scaled) < 9.2e18)) {
        return "the value " + value.dump() + " is outside the range of a " + typeName;
      }
      stored = static_cast<int64_t>(std::llround(scaled));
      break;
    }
    case TnxFieldType::nxtDate: {
      const auto day = value.is_string() ? ParseDate(value.get<std::string>()) : std::nullopt;
      if (!day) return "a date \"YYYY-MM-DD\" is expected, not " + value.dump();
      stored = int64_t{*day};
      break;
    }
    case TnxFieldType::nxtTime: {
      const auto ms = value.is_string() ? ParseTime(value.get<std::string>()) : std::nullopt;
      if (!ms) return "a time \"HH:MM:SS.mmm\" is expected, not " + value.dump();
      stored = int64_t{*ms};
      break;
    }
    case TnxFieldType::nxtDateTime: {
      std::optional<int32_t> day, ms;
      if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const size_t t = text.find('T');
        if (t == 10) {
          day = ParseDate(std::string_view(text).substr(0, 10));
          ms = ParseTime(std::string_view(text).substr(11));
        }
      }
      if (!day || !ms) {
        return "a date and time \"YYYY-MM-DDTHH:MM:SS.mmm\" is expected, not " + value.dump();
      }
      stored = tessera::MakeDateTimeValue(*day, *ms);
      break;
    }
    case TnxFieldType::nxtChar:
    case TnxFieldType::nxtShortString:
    case TnxFieldType::nxtNullString: {
      if (!value.is_string()) return "a text is expected for a " + typeName;
      std::string text;
      if (auto why = ToCp1252(value.get<std::string>(), text)) return why;
      const size_t limit = type == TnxFieldType::nxtChar ? 1 : static_cast<size_t>(units);
      if (text.size() > limit) {
        return "the text is " + std::to_string(text.size()) +
               " characters long; the field holds at most " + std::to_string(limit);
      }
      if (type != TnxFieldType::nxtShortString && text.find('\0') != std::string::npos) {
        return std::string("the text holds a zero character, which the field cannot store");
      }
      if (type == TnxFieldType::nxtChar && text.empty()) text.push_back('\0');
      stored = std::move(text);
      break;
    }
    case TnxFieldType::nxtWideChar:
    case TnxFieldType::nxtWideString: {
      if (!value.is_string()) return "a text is expected for a " + typeName;
      std::u16string text;
      if (auto why = ToUtf16(value.get<std::string>(), text)) return why;
      const size_t limit = type == TnxFieldType::nxtWideChar ? 1 : static_cast<size_t>(units);
      if (text.size() > limit) {
        return "the text is " + std::to_string(text.size()) +
               " UTF-16 units long; the field holds at most " + std::to_string(limit);
      }
      if (type == TnxFieldType::nxtWideChar && text.empty()) text.push_back(u'\0');
      stored = std::move(text);
      break;
    }
    case TnxFieldType::nxtByteArray: {
      auto bytes = value.is_string() ? Base64Decode(value.get<std::string>()) : std::nullopt;
      if (!bytes) return "base64 text is expected for a " + typeName;
      if (bytes->size() != static_cast<size_t>(units)) {
        return "the value is " + std::to_string(bytes->size()) + " bytes long; the field holds " +
               std::to_string(units);
      }
      stored = std::vector<uint8_t>(bytes->begin(), bytes->end());
      break;
    }
    default:
      return "a " + typeName + " field cannot be given a value here";
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(d.Length()), 0);
  if (!tessera::WriteFieldValue(type, units, bytes.data(), stored)) {
    return "the value " + value.dump() + " does not fit a " + typeName + " field";
  }
  dictionary.SetField(record, field, bytes.data());
  return std::nullopt;
}

}  // namespace nx1tool
