/*
 * Keeps report variables as text with a type and converts between that text and typed values. A
 * list entry is a "name=value" line; numbers are stored with "." and dates in a fixed-position
 * braced form, so stored text does not depend on the locale, which enters only on display and when
 * a number is parsed. A TRgReportVariable either holds its own text and type or refers by name to
 * an entry of its owner's list; Stored and Store hide that difference from the getters and
 * setters. A named entry must exist before it is read or set, otherwise EIOError is thrown.
 */
#include "report/expr/report_variable.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/locale/convert_error.h"
#include "platform/locale/date_format.h"
#include "platform/locale/float_format.h"
#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/base/errors.h"
#include "report/base/text.h"

namespace rg {

namespace {

// Writes the low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Requires four bytes from `at` on; the callers check the size. The cast to uint8_t keeps bytes
// above 0x7F from being sign-extended.
uint32_t GetU32(std::string_view in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// Gives an empty view when there is no "=" or nothing before it. The view points into `line` and
// lives no longer than it.
std::string_view NameOf(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return line.substr(0, eq);
}

// Accepts digits only, with no sign or space, and leaves *out unchanged on failure. Callers ask
// for at most four digits, so the sum cannot overflow.
bool ReadDigits(std::string_view s, std::size_t from, std::size_t count, int* out) {
  if (from + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Changes a copy, so the current settings stay as they are.
platform::TFormatSettings DotSettings() {
  platform::TFormatSettings s = *platform::CurrentFormatSettings();
  s.DecimalSeparator = ".";
  s.ThousandSeparator = "";
  return s;
}

std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (from == to) return text;
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Types not listed become vtUnknown; FieldToReportValue still stores their text.
TRgValueType FieldValueType(platform::TFieldType type) {
  using platform::TFieldType;
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
      return TRgValueType::vtString;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      return TRgValueType::vtNumber;
    case TFieldType::ftBoolean:
      return TRgValueType::vtBoolean;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      return TRgValueType::vtDateTime;
    default:
      return TRgValueType::vtUnknown;
  }
}

// Does not look for duplicates; the two functions that add a named variable do that first. With
// equal names, IndexOfName finds the earliest line.
void TRgVarList::Add(std::string text, TRgValueType type) {
  lines_.push_back(Line{std::move(text), type});
}

// Ignores case by CP1252 rules. Lines without a name are passed over, so an empty name gives -1.
int TRgVarList::IndexOfName(std::string_view name) const {
  const std::string wanted = platform::Cp1252UpperCase(name);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view n = NameOf(lines_[i].text);
    if (!n.empty() && platform::Cp1252UpperCase(n) == wanted) return static_cast<int>(i);
  }
  return -1;
}

// Splits at the first "=", so the value may itself contain one: "a=b=c" yields "b=c".
std::string TRgVarList::ValueAt(std::size_t i) const {
  const std::string& t = lines_[i].text;
  const std::size_t eq = t.find('=');
  return eq == std::string::npos ? std::string() : t.substr(eq + 1);
}

// Without an "=", substr takes the whole line as the name, so "a" becomes "a=value".
void TRgVarList::SetValueAt(std::size_t i, std::string_view value) {
  std::string& t = lines_[i].text;
  const std::size_t eq = t.find('=');
  t = t.substr(0, eq) + "=" + std::string(value);
}

// The name is stored trimmed, and one that differs from an existing name only in case counts as a
// duplicate.
void TRgVarList::AddStringVariable(std::string_view name, std::string_view value) {
  const std::string_view n = TrimSpaces(name);
  if (IndexOfName(n) >= 0) {
    throw EIOError("Can't add report variable " + std::string(name) + " - variable already exists");
  }
  Add(std::string(n) + "=" + std::string(value), TRgValueType::vtString);
}

void TRgVarList::AddNumberVariable(std::string_view name, double value) {
  const std::string_view n = TrimSpaces(name);
  if (IndexOfName(n) >= 0) {
    throw EIOError("Can't add report variable " + std::string(name) + " - variable already exists");
  }
  Add(std::string(n) + "=" + NumberToStoredText(value), TRgValueType::vtNumber);
}

// Writes the line count, then one 32-bit code per line, the type less 1; two lines take 12 bytes.
// Names are not written, so the reader must hold the same lines in the same order.
std::string TRgVarList::WriteVarDataTypes() const {
  std::string out;
  PutU32(&out, static_cast<uint32_t>(lines_.size()));
  for (const Line& l : lines_) {
    PutU32(&out, static_cast<uint32_t>(static_cast<int32_t>(l.type) - 1));
  }
  return out;
}

void TRgVarList::ReadVarDataTypes(std::string_view bytes) {
  if (bytes.size() < 4) throw EIOError("Can't read VarDataTypes");
  const uint32_t count = GetU32(bytes, 0);
  // Dividing the size, rather than multiplying the count, keeps a huge count from overflowing. 12
  // bytes have room for (12 - 4) / 4 = 2 codes.
  if ((bytes.size() - 4) / 4 < count) throw EIOError("Can't read VarDataTypes");
  // Surplus codes are ignored, and lines past the count keep their type.
  for (uint32_t i = 0; i < count && i < lines_.size(); ++i) {
    const int32_t code = static_cast<int32_t>(GetU32(bytes, 4 + 4 * static_cast<std::size_t>(i)));
    lines_[i].type =
        (code >= 0 && code <= 3) ? static_cast<TRgValueType>(code + 1) : TRgValueType::vtUnknown;
  }
}

// When both words are equal, for example both empty, they could not be told apart, so the fixed
// words are used.
std::string TRgVariables::BooleanText(bool value) const {
  if (trueValue == falseValue) return value ? "True" : "False";
  return value ? trueValue : falseValue;
}

// Whole numbers below 1e15 are printed as integers, so 3.0 is stored as "3"; the bound also keeps
// the cast within long long. Everything else is formatted with "." as separator.
std::string NumberToStoredText(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    return buf;
  }
  return platform::FloatToStr(value, DotSettings());
}

// The 12 characters have fixed places that AsDate and AsDateTime rely on: year at 1, month at 6,
// day at 9.
std::string DateToStoredText(platform::TDateTime value) {
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(value, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "{%04d-%02d-%02d}", y, m, d);
  return buf;
}

// Gives 25 characters, as in "{2024-01-05,13:45:30:250}". The comma at index 11, where a plain
// date has "}", tells the two forms apart.
std::string DateTimeToStoredText(platform::TDateTime value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  platform::DecodeDateTime(value, &y, &mo, &d, &h, &mi, &s, &ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%04d-%02d-%02d,%02d:%02d:%02d:%03d}", y, mo, d, h, mi, s, ms);
  return buf;
}

// Looks the name up on each call, so no index goes stale when the list changes. `op` only starts
// the error message.
int TRgReportVariable::Line(const char* op) const {
  const int i = owner_->varList.IndexOfName(name_);
  if (i < 0) throw EIOError(std::string(op) + ": report variable not found: " + name_);
  return i;
}

bool TRgReportVariable::Exists() const {
  return !named_ || owner_->varList.IndexOfName(name_) >= 0;
}

std::string TRgReportVariable::Stored(const char* op) const {
  if (!named_) return text_;
  return owner_->varList.ValueAt(static_cast<std::size_t>(Line(op)));
}

// Replaces text and type together. For a named variable, Line throws before anything is changed.
void TRgReportVariable::Store(std::string_view text, TRgValueType type) {
  if (!named_) {
    text_ = std::string(text);
    type_ = type;
    return;
  }
  const int i = Line("Set variable");
  mutableOwner_->varList.SetValueAt(static_cast<std::size_t>(i), text);
  mutableOwner_->varList.SetTypeAt(static_cast<std::size_t>(i), type);
}

std::string TRgReportVariable::AsText() const { return Stored("Get variable"); }

TRgValueType TRgReportVariable::Type() const {
  if (!named_) return type_;
  return owner_->varList.TypeAt(static_cast<std::size_t>(Line("Get variable")));
}

// Only numbers and dates are adapted to the current settings; other text is returned as stored.
std::string TRgReportVariable::DisplayText() const {
  const std::string text = Stored("Get variable");
  const TRgValueType type = Type();
  const auto settings = platform::CurrentFormatSettings();
  if (type == TRgValueType::vtNumber) return ReplaceFirst(text, ".", settings->DecimalSeparator);
  // The length test guards text[11]; shorter text falls through and is shown unchanged.
  if (type == TRgValueType::vtDateTime && text.size() > 11) {
    if (text[11] == ',') return platform::DateTimeToStr(AsDateTime(), *settings);
    return platform::DateToStr(AsDate(), *settings);
  }
  return text;
}

// Empty text counts as 0. The stored "." is exchanged for the current separator because StrToFloat
// parses by those settings: with a comma, "1.5" is parsed as "1,5".
double TRgReportVariable::AsNumber() const {
  std::string text(TrimSpaces(Stored("Get variable")));
  if (text.empty()) text = "0";
  const auto settings = platform::CurrentFormatSettings();
  return platform::StrToFloat(ReplaceFirst(text, ".", settings->DecimalSeparator), *settings);
}

int64_t TRgReportVariable::AsInteger() const {
  std::string text(TrimSpaces(Stored("Get variable")));
  if (text.empty()) text = "0";
  // strtoll sets errno on overflow but does not clear it, so an older error would otherwise be
  // taken for a failure here.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed, so "1.5" is refused rather than cut to 1.
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    throw platform::EConvertError("'" + text + "' is not a valid integer value");
  }
  return v;
}

// Any text other than the owner's true word or "true" in any case reads as false; nothing is
// thrown for it.
bool TRgReportVariable::AsBoolean() const {
  const std::string text = Stored("Get variable");
  return text == owner_->trueValue || platform::Cp1252UpperCase(text) == "TRUE";
}

// Also accepts the longer date and time form, whose first 11 characters have the same layout; the
// time is ignored.
platform::TDateTime TRgReportVariable::AsDate() const {
  const std::string text = Stored("Get variable");
  int y = 0, m = 0, d = 0;
  platform::TDateTime out = 0;
  if (text.size() < 12 || !ReadDigits(text, 1, 4, &y) || !ReadDigits(text, 6, 2, &m) ||
      !ReadDigits(text, 9, 2, &d) || !platform::TryEncodeDate(y, m, d, &out)) {
    throw platform::EConvertError(text + " is not a valid date value");
  }
  return out;
}

// A plain date gives midnight, since the time parts stay 0 unless the 25-character form is found.
platform::TDateTime TRgReportVariable::AsDateTime() const {
  const std::string text = Stored("Get variable");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  platform::TDateTime out = 0;
  const char* bad = " is not a valid datetime value";
  if (text.size() < 12 || !ReadDigits(text, 1, 4, &y) || !ReadDigits(text, 6, 2, &mo) ||
      !ReadDigits(text, 9, 2, &d)) {
    throw platform::EConvertError(text + bad);
  }
  if (text.size() == 25 && text[11] == ',') {
    if (!ReadDigits(text, 12, 2, &h) || !ReadDigits(text, 15, 2, &mi) ||
        !ReadDigits(text, 18, 2, &s) || !ReadDigits(text, 21, 3, &ms)) {
      throw platform::EConvertError(text + bad);
    }
  }
  if (!platform::TryEncodeDateTime(y, mo, d, h, mi, s, ms, &out)) {
    throw platform::EConvertError(text + bad);
  }
  return out;
}

void TRgReportVariable::SetText(std::string_view text) { Store(text, TRgValueType::vtString); }

void TRgReportVariable::SetNumber(double value) {
  Store(NumberToStoredText(value), TRgValueType::vtNumber);
}

// Avoids double, which could not hold every integer above 2^53 exactly.
void TRgReportVariable::SetInteger(int64_t value) {
  Store(std::to_string(value), TRgValueType::vtNumber);
}

// Stores the owner's word as it is now. AsBoolean compares with the word current at reading, so
// changing the words between the two can alter the result.
void TRgReportVariable::SetBoolean(bool value) {
  Store(owner_->BooleanText(value), TRgValueType::vtBoolean);
}

void TRgReportVariable::SetDate(platform::TDateTime value) {
  Store(DateToStoredText(value), TRgValueType::vtDateTime);
}

void TRgReportVariable::SetDateTime(platform::TDateTime value) {
  Store(DateTimeToStoredText(value), TRgValueType::vtDateTime);
}

void TRgReportVariable::SetType(TRgValueType type) {
  if (!named_) {
    type_ = type;
    return;
  }
  mutableOwner_->varList.SetTypeAt(static_cast<std::size_t>(Line("Set variable")), type);
}

// Text and type are both fetched before Store runs, so assigning between two variables that name
// the same entry works.
void TRgReportVariable::Assign(const TRgReportVariable& other) {
  const std::string text = other.AsText();
  Store(text, other.Type());
}

void FieldToReportValue(const platform::TField& field, TRgReportVariable* out) {
  using platform::TFieldType;
  switch (FieldValueType(field.DataType())) {
    case TRgValueType::vtString:
      out->SetText(field.AsString());
      break;
    case TRgValueType::vtNumber:
      switch (field.DataType()) {
        case TFieldType::ftCurrency:
          out->SetNumber(field.AsCurrency());
          break;
        case TFieldType::ftFloat:
          out->SetNumber(field.AsFloat());
          break;
        // Takes the integer field types, which keep all their digits as int64.
        default:
          out->SetInteger(field.AsLargeInt());
      }
      break;
    case TRgValueType::vtBoolean:
      out->SetBoolean(field.AsBoolean());
      break;
    case TRgValueType::vtDateTime:
      // Date-only and time-only fields come here too, so they are stored in the 25-character form.
      out->SetDateTime(field.AsDateTime());
      break;
    case TRgValueType::vtUnknown:
      out->SetText(field.AsString());
      // Must follow SetText, which marks the value as vtString.
      out->SetType(TRgValueType::vtUnknown);
      break;
  }
}

}  // namespace rg
