/*
 * Converts table fields to UTF-8 text for export and parsed input values back to record bytes for
 * import. On the way out, FieldValueText chooses the form by field type and returns a ValueKind
 * that tells the caller how to present the text; BLOB contents go through BlobValueText. On the
 * way in, PutFieldValue lets AsTyped reinterpret a CSV cell, checks kind and length, writes the
 * field and then clears its null flag, while BlobBytesFromValue fills a separate buffer. The
 * import functions return nullopt on success and otherwise the reason as text. The only data kept
 * between calls is constant lookup tables.
 */
#include "tools/nx1tool/values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/text/cp1252.h"
#include "storage/dict/record_layout.h"

namespace nx1tool {

namespace {

using tessera::TnxFieldType;
using tessera::TnxFieldValue;
using Kind = InputValue::Kind;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- Text forms ------------------------------------------------------------------------------

void AppendUtf16AsUtf8(const std::u16string& text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Joins a high and a low surrogate into one code point. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600; the extra increment of i then skips the low half, which would otherwise
    // be taken for a lone surrogate.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it.
      cp = 0xFFFD;
    }
    platform::AppendUtf8(&out, cp);
  }
}

template <typename T>
void AppendNumber(T value, std::string& out) {
  // to_chars ignores the locale and writes a double in the shortest form that reads back as the
  // same value. That takes at most 24 characters and a 64-bit integer at most 20, so the result
  // code needs no test.
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// `value` in `width` decimal digits, zeros in front (the digits of a larger value are cut).
void PutDigits(uint64_t value, int width, char* at) {
  // Filled from the right, without a terminating zero: 7 in width 3 becomes "007", but 12345 in
  // width 4 becomes "2345". Callers therefore check the range first.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void AppendDate(int32_t dayNumber, std::string& out) {
  const tessera::TnxCalendarDate d = tessera::DateFromDayNumber(dayNumber);
  // PutDigits takes an unsigned value and a fixed width, so a negative or too wide part has to go
  // through snprintf. Three ints of up to 11 characters and two hyphens fit in the 48 bytes, so n
  // is the full length.
  if (d.year < 0 || d.year > 9999 || d.month < 0 || d.month > 99 || d.day < 0 || d.day > 99) {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
    out.append(text, static_cast<size_t>(n));
    return;
  }
  char text[10];
  PutDigits(static_cast<uint64_t>(d.year), 4, text);
  text[4] = '-';
  PutDigits(static_cast<uint64_t>(d.month), 2, text + 5);
  text[7] = '-';
  PutDigits(static_cast<uint64_t>(d.day), 2, text + 8);
  out.append(text, sizeof text);
}

void AppendTime(int64_t ms, std::string& out) {
  // From 100 hours (360,000,000 ms) on, the hours need more than the two places of the fixed form
  // below; the widths given to snprintf are minimums and let them grow.
  if (ms < 0 || ms >= 100 * 3'600'000LL) {
    char text[96];
    const int n = std::snprintf(
        text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
        static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
        static_cast<long long>(ms % 1000));
    out.append(text, static_cast<size_t>(n));
    return;
  }
  // Example: 45,296,789 ms gives 12 hours, 34 minutes, 56 seconds and 789 ms, hence
  // "12:34:56.789". The 12 characters fill the array exactly, so it is appended by size, not as a
  // C string.
  const auto t = static_cast<uint64_t>(ms);
  char text[12];
  PutDigits(t / 3'600'000, 2, text);
  text[2] = ':';
  PutDigits(t / 60'000 % 60, 2, text + 3);
  text[5] = ':';
  PutDigits(t / 1000 % 60, 2, text + 6);
  text[8] = '.';
  PutDigits(t % 1000, 3, text + 9);
  out.append(text, sizeof text);
}

// "YYYY-MM-DD" -> day number.
std::optional<int32_t> ParseDate(std::string_view s) {
  // The exact length is tested first, which keeps every index and pointer below inside the view.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // Comparing each end pointer with the end of its part demands that the whole part was read: in
  // "2024-1x-05" the month stops at the x and the date is refused.
  if (std::from_chars(s.data(), s.data() + 4, y).ptr != s.data() + 4 ||
      std::from_chars(s.data() + 5, s.data() + 7, m).ptr != s.data() + 7 ||
      std::from_chars(s.data() + 8, s.data() + 10, d).ptr != s.data() + 10) {
    return std::nullopt;
  }
  const tessera::TnxCalendarDate date{y, m, d};
  // The day number is computed only for a date that passed this test, so DayNumberFromDate never
  // sees an impossible one from here.
  if (!tessera::IsValidCalendarDate(date)) return std::nullopt;
  return tessera::DayNumberFromDate(date);
}

// Digits are tested by hand because from_chars would also accept a minus sign, as in "-5". On
// false `value` is left unchanged.
bool TwoDigits(std::string_view s, size_t at, int& value) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
    return false;
  }
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "HH:MM:SS" or "HH:MM:SS.mmm" -> milliseconds since midnight.
std::optional<int32_t> ParseTime(std::string_view t) {
  int h = 0, m = 0, s = 0, ms = 0;
  // The length test has to stay in front, since t[2] and t[5] are read without a bounds check. It
  // also means that milliseconds are given with three digits or not at all: "12:30:15.5" is
  // refused.
  if ((t.size() != 8 && t.size() != 12) || t[2] != ':' || t[5] != ':' || !TwoDigits(t, 0, h) ||
      !TwoDigits(t, 3, m) || !TwoDigits(t, 6, s)) {
    return std::nullopt;
  }
  if (t.size() == 12) {
    if (t[8] != '.' || std::from_chars(t.data() + 9, t.data() + 12, ms).ptr != t.data() + 12) {
      return std::nullopt;
    }
  }
  // The milliseconds come from from_chars, which accepts a minus sign, so ".-12" arrives here as
  // -12 and is refused.
  if (h > 23 || m > 59 || s > 59 || ms < 0) return std::nullopt;
  // The largest result, for 23:59:59.999, is 86,399,999 and fits an int32_t.
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

std::optional<std::string> ToCp1252(std::string_view utf8, std::string& out) {
  platform::Cp1252Failure failure;
  // Cleared first, so that one buffer can serve field after field.
  out.clear();
  if (!platform::TryUtf8ToCp1252(utf8, &out, &failure)) return failure.Describe();
  return std::nullopt;
}

std::optional<std::string> ToUtf16(std::string_view utf8, std::u16string& out) {
  // Units are added to `out` without clearing it, so the caller passes an empty string. The byte
  // position in the message counts from 1.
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

std::string TypeName(TnxFieldType type) { return std::string(tessera::FieldTypeName(type)); }

std::string Shown(const InputValue& value) {
  if (!value.raw.empty()) return std::string(value.raw);
  if (value.kind == Kind::kText) return "\"" + std::string(value.text) + "\"";
  return "the value";
}

// A CSV cell read as the number or truth value a field wants; other values are left as they are.
InputValue AsTyped(const InputValue& value, TnxFieldType type) {
  // Only a text marked as a cell is reinterpreted. A text without the mark, such as "12" meant for
  // an integer field, stays a text and PutFieldValue refuses it; so does a cell like "12x", which
  // keeps its kind when it cannot be read to the end.
  if (value.kind != Kind::kText || !value.cell) return value;
  InputValue typed = value;
  const std::string_view t = value.text;
  const char* end = t.data() + t.size();
  switch (type) {
    case TnxFieldType::nxtBoolean:
      // Only these two lower-case spellings count; "TRUE" or "1" stays a text and is refused
      // later.
      if (t == "true" || t == "false") {
        typed.kind = Kind::kBoolean;
        typed.boolean = t == "true";
      }
      return typed;
    case TnxFieldType::nxtByte:
    case TnxFieldType::nxtWord16:
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtInt8:
    case TnxFieldType::nxtInt16:
    case TnxFieldType::nxtInt32:
    case TnxFieldType::nxtInt64:
    case TnxFieldType::nxtAutoInc:
    case TnxFieldType::nxtRecRev: {
      int64_t i = 0;
      if (!t.empty() && std::from_chars(t.data(), end, i).ptr == end) {
        typed.kind = Kind::kInteger;
        typed.integer = i;
        return typed;
      }
      uint64_t u = 0;
      if (!t.empty() && std::from_chars(t.data(), end, u).ptr == end) {
        typed.kind = Kind::kUnsigned;
        typed.unsignedInteger = u;
      }
      return typed;
    }
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtExtended:
    case TnxFieldType::nxtInterval:
    case TnxFieldType::nxtCurrency: {
      double d = 0;
      // On an empty range from_chars stops where it began, which is also `end`, so without the
      // test for empty a blank cell would be read as 0. It also reads "inf" and "nan", which
      // isfinite keeps out.
      if (!t.empty() && std::from_chars(t.data(), end, d).ptr == end && std::isfinite(d)) {
        typed.kind = Kind::kDouble;
        typed.number = d;
      }
      return typed;
    }
    default:
      return typed;
  }
}

bool IsNumber(const InputValue& v) {
  return v.kind == Kind::kInteger || v.kind == Kind::kUnsigned || v.kind == Kind::kDouble;
}

// Call only after IsNumber, because every other kind falls into the default and yields `number`.
// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double NumberOf(const InputValue& v) {
  switch (v.kind) {
    case Kind::kInteger:
      return static_cast<double>(v.integer);
    case Kind::kUnsigned:
      return static_cast<double>(v.unsignedInteger);
    default:
      return v.number;
  }
}

}  // namespace

// The contents of these fields pass through BlobValueText and BlobBytesFromValue. PutFieldValue
// accepts nothing but null for them.
bool IsBlobField(const tessera::TnxFieldDescriptor& field) {
  const TnxFieldType type = field.FieldType();
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

// `byte` must be 0x80 or more, as a smaller one would index before the table.
const Cp1252Utf8& Cp1252HighHalfAsUtf8(uint8_t byte) {
  // Built once from the conversion itself, so that the bulk path gives its bytes exactly.
  static const std::array<Cp1252Utf8, 128> table = [] {
    std::array<Cp1252Utf8, 128> t{};
    std::string one;
    for (int b = 0x80; b < 0x100; ++b) {
      one.clear();
      platform::AppendUtf8(&one, platform::Cp1252ToCodePoint(static_cast<uint8_t>(b)));
      Cp1252Utf8& entry = t[static_cast<size_t>(b - 0x80)];
      // The size is kept beside the bytes because it varies: 0xE9 becomes the two bytes C3 A9,
      // while the euro sign at 0x80 becomes the three bytes E2 82 AC.
      entry.size = static_cast<uint8_t>(std::min(one.size(), sizeof entry.bytes));
      std::memcpy(entry.bytes, one.data(), entry.size);
    }
    return t;
  }();
  return table[byte - 0x80];
}

void AppendCp1252AsUtf8(std::string_view bytes, std::string& out) {
  // Runs of ASCII go over in one piece; only the bytes of the upper half are looked up.
  size_t plain = 0;
  // `plain` is the start of the run not yet copied. For "caf", 0xE9, "!" the loop appends "caf"
  // and then C3 A9 at i = 3 and sets plain to 4; the append after the loop brings the "!".
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) continue;
    out.append(bytes.data() + plain, i - plain);
    const Cp1252Utf8& utf8 = Cp1252HighHalfAsUtf8(b);
    out.append(utf8.bytes, utf8.size);
    plain = i + 1;
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
}

// ---- Base64 ---------------------------------------------------------------------------------

void AppendBase64(std::string_view bytes, std::string& out) {
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
    const uint32_t b1 = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    // Missing bytes count as zero and their characters are replaced by "=". "Ma" gives 0x4D6100,
    // whose six-bit groups 19, 22 and 4 are T, W and E, so the result is "TWE=".
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

// Strict decoding: no line breaks or spaces, and padding must be present. An empty text is valid
// and gives no bytes. On false `out` may hold the groups decoded so far, so callers must not use
// it.
bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t d = 0;
      // Padding counts only in the last two places of the last group. An "=" elsewhere goes on to
      // the alphabet search, is not found there and fails.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        // Nothing but "=" may follow an "=", so "TW=h" is refused.
        if (pad) return false;
        // The search is limited to 64 characters so that a zero character in the text cannot match
        // the terminator of kBase64.
        const char* at = std::char_traits<char>::find(kBase64, 64, c);
        if (!at) return false;
        d = static_cast<uint32_t>(at - kBase64);
      }
      v = (v << 6) | d;
    }
    // A padding character added six zero bits, which keeps the real bytes in place; each one drops
    // a byte from the end. "TWE=" has one and gives two bytes, "Ma".
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

// ---- Export ---------------------------------------------------------------------------------

bool FieldCp1252Text(const tessera::TnxDataDictionary& dictionary, const uint8_t* record,
                     int32_t field, std::string_view& bytes) {
  const tessera::TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const TnxFieldType type = d.FieldType();
  if (type != TnxFieldType::nxtShortString && type != TnxFieldType::nxtNullString &&
      type != TnxFieldType::nxtChar) {
    return false;
  }
  // On false, for a null or for a type without Windows-1252 text, `bytes` is not set. On true it
  // points into the record itself, so it holds only as long as the record is neither changed nor
  // freed.
  if (dictionary.IsNull(record, field)) return false;
  const char* p = reinterpret_cast<const char*>(dictionary.FieldPtr(record, field));
  const auto units = static_cast<size_t>(d.Units());
  switch (type) {
    case TnxFieldType::nxtShortString:
      // The length byte is capped by the field's size, so that a damaged record cannot lead past
      // the field: a length of 200 in a field of 20 units gives 20.
      bytes = std::string_view(p + 1, std::min<size_t>(static_cast<uint8_t>(p[0]), units));
      return true;
    case TnxFieldType::nxtNullString:
      // The text ends at the first zero or at the end of the field, so a field without a
      // terminator is not overrun.
      bytes = std::string_view(p, strnlen(p, units));
      return true;
    default:
      // A zero character is the empty text (import writes "" so).
      bytes = std::string_view(p, p[0] != 0 ? 1 : 0);
      return true;
  }
}

ValueKind FieldValueText(const tessera::TnxDataDictionary& dictionary, const uint8_t* record,
                         int32_t field, std::string& text) {
  // For kNull, kTrue and kFalse the text stays empty; the kind alone carries the value.
  text.clear();
  if (dictionary.IsNull(record, field)) return ValueKind::kNull;
  const tessera::TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const uint8_t* p = dictionary.FieldPtr(record, field);
  const int32_t units = d.Units();
  // The texts straight from the record, without a copy in between.
  switch (d.FieldType()) {
    case TnxFieldType::nxtShortString: {
      const size_t length = std::min<size_t>(p[0], static_cast<size_t>(units));
      AppendCp1252AsUtf8(std::string_view(reinterpret_cast<const char*>(p + 1), length), text);
      return ValueKind::kText;
    }
    case TnxFieldType::nxtChar:
      // A zero character is the empty text (import writes "" so).
      if (p[0] != 0)
        AppendCp1252AsUtf8(std::string_view(reinterpret_cast<const char*>(p), 1), text);
      return ValueKind::kText;
    case TnxFieldType::nxtWideChar:
      // Two zero bytes are the empty text, which PutFieldValue stores as one zero unit. The low
      // byte comes first: AC 20 is U+20AC.
      if (p[0] != 0 || p[1] != 0) {
        AppendUtf16AsUtf8(std::u16string(1, static_cast<char16_t>(p[0] | (p[1] << 8))), text);
      }
      return ValueKind::kText;
    case TnxFieldType::nxtNullString: {
      const char* chars = reinterpret_cast<const char*>(p);
      AppendCp1252AsUtf8(std::string_view(chars, strnlen(chars, static_cast<size_t>(units))), text);
      return ValueKind::kText;
    }
    default:
      break;
  }
  // Dates, times, date-times and currency are handled before the general cases because they arrive
  // as bare int64_t or double values and would otherwise be printed as raw counts.
  const TnxFieldValue value = tessera::ReadFieldValue(d.FieldType(), units, p);
  switch (d.FieldType()) {
    case TnxFieldType::nxtDate:
      AppendDate(static_cast<int32_t>(std::get<int64_t>(value)), text);
      return ValueKind::kText;
    case TnxFieldType::nxtTime:
      AppendTime(std::get<int64_t>(value), text);
      return ValueKind::kText;
    case TnxFieldType::nxtDateTime: {
      const double v = std::get<double>(value);
      // The value is day number times milliseconds per day plus the time of day: 176,400,000 is
      // day 2 at 01:00:00.000. Rounding drops any fraction of a millisecond. The zero for a
      // non-finite value only avoids calling llround on it.
      const int64_t total = std::isfinite(v) ? std::llround(v) : 0;
      const int64_t day = total / tessera::kMsPerDay;
      if (!std::isfinite(v) || day < 1 || day > 3652059) {
        // Not a date and time of the calendar: the stored number itself.
        if (!std::isfinite(v)) return ValueKind::kNull;
        AppendNumber(v, text);
        return ValueKind::kNumber;
      }
      AppendDate(static_cast<int32_t>(day), text);
      text += 'T';
      AppendTime(total % tessera::kMsPerDay, text);
      return ValueKind::kText;
    }
    case TnxFieldType::nxtCurrency:
      // Converted to double before the division, so that the decimal places are kept.
      AppendNumber(static_cast<double>(std::get<int64_t>(value)) / tessera::kCurrencyScale, text);
      return ValueKind::kNumber;
    default:
      break;
  }
  if (const auto* b = std::get_if<bool>(&value)) return *b ? ValueKind::kTrue : ValueKind::kFalse;
  if (const auto* i = std::get_if<int64_t>(&value)) {
    AppendNumber(*i, text);
    return ValueKind::kNumber;
  }
  if (const auto* u = std::get_if<uint64_t>(&value)) {
    AppendNumber(*u, text);
    return ValueKind::kNumber;
  }
  if (const auto* f = std::get_if<double>(&value)) {
    // JSON has no number for infinity or NaN, so both are given out as null.
    if (!std::isfinite(*f)) return ValueKind::kNull;
    AppendNumber(*f, text);
    return ValueKind::kNumber;
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendCp1252AsUtf8(*s, text);
    return ValueKind::kText;
  }
  if (const auto* w = std::get_if<std::u16string>(&value)) {
    AppendUtf16AsUtf8(*w, text);
    return ValueKind::kText;
  }
  // Bytes are the last alternative. They leave as base64, the form PutFieldValue expects for an
  // nxtByteArray.
  const auto& bytes = std::get<std::vector<uint8_t>>(value);
  AppendBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text);
  return ValueKind::kText;
}

void BlobValueText(const tessera::TnxFieldDescriptor& field, std::string_view bytes,
                   std::string& text) {
  text.clear();
  // Only a memo is text; the other BLOB types, graphics included, leave as base64.
  // BlobBytesFromValue makes the same split, so the two must change together.
  if (field.FieldType() == TnxFieldType::nxtBlobMemo) {
    AppendCp1252AsUtf8(bytes, text);
  } else {
    AppendBase64(bytes, text);
  }
}

// ---- Import ---------------------------------------------------------------------------------

std::optional<std::string> BlobBytesFromValue(const tessera::TnxFieldDescriptor& field,
                                              const InputValue& value, std::string& data) {
  // A null is refused here like any other value that is not a text, so the caller has to deal with
  // null BLOBs first.
  if (value.kind != Kind::kText) return "a text is expected for a " + TypeName(field.FieldType());
  if (field.FieldType() == TnxFieldType::nxtBlobMemo) return ToCp1252(value.text, data);
  if (!Base64Decode(value.text, data)) return std::string("the text is not valid base64");
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    return std::string("the BLOB is too large");
  }
  return std::nullopt;
}

std::optional<std::string> PutFieldValue(const tessera::TnxDataDictionary& dictionary,
                                         uint8_t* record, int32_t field, const InputValue& input,
                                         std::string& scratch) {
  // Handled before the type is looked at, so null is accepted for every type, BLOBs included.
  // Whether the field is required is not asked here.
  if (input.kind == Kind::kNull) {
    dictionary.SetNull(record, field, true);
    return std::nullopt;
  }
  const tessera::TnxFieldDescriptor& d = *dictionary.FieldDescriptor(field);
  const TnxFieldType type = d.FieldType();
  const int32_t units = d.Units();
  const InputValue value = AsTyped(input, type);
  uint8_t* p = dictionary.FieldPtr(record, field);
  // Called only after the value has been written. Each refusal returns earlier and so leaves the
  // null flag as it was.
  const auto stored = [&] {
    dictionary.SetNull(record, field, false);
    return std::nullopt;
  };
  // The texts go straight into the record, through the reused scratch buffer.
  switch (type) {
    case TnxFieldType::nxtChar:
    case TnxFieldType::nxtShortString:
    case TnxFieldType::nxtNullString: {
      if (value.kind != Kind::kText) return "a text is expected for a " + TypeName(type);
      // Converted before the length test, because the limit counts Windows-1252 bytes: "é" is two
      // bytes in UTF-8 but takes one place in the field.
      if (auto why = ToCp1252(value.text, scratch)) return why;
      const size_t limit = type == TnxFieldType::nxtChar ? 1 : static_cast<size_t>(units);
      if (scratch.size() > limit) {
        return "the text is " + std::to_string(scratch.size()) +
               " characters long; the field holds at most " + std::to_string(limit);
      }
      // A zero would end an nxtNullString early and means "empty" in an nxtChar. An nxtShortString
      // carries its length in front and may hold one.
      if (type != TnxFieldType::nxtShortString && scratch.find('\0') != std::string::npos) {
        return std::string("the text holds a zero character, which the field cannot store");
      }
      if (type == TnxFieldType::nxtChar) {
        p[0] = scratch.empty() ? 0 : static_cast<uint8_t>(scratch[0]);
      } else if (type == TnxFieldType::nxtShortString) {
        tessera::PutShortStringField(p, units, scratch);
      } else {
        tessera::PutNullStringField(p, units, scratch);
      }
      return stored();
    }
    default:
      break;
  }
  TnxFieldValue typed;
  const std::string typeName = TypeName(type);
  switch (type) {
    case TnxFieldType::nxtBoolean:
      if (value.kind != Kind::kBoolean) return "true or false is expected for a " + typeName;
      typed = value.boolean;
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
      if (value.kind == Kind::kUnsigned) {
        return "the value " + Shown(value) + " is outside the range of a " + typeName;
      }
      if (value.kind != Kind::kInteger) return "an integer is expected for a " + typeName;
      typed = value.integer;
      break;
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtExtended:
    case TnxFieldType::nxtInterval:
      if (!IsNumber(value)) return "a number is expected for a " + typeName;
      typed = NumberOf(value);
      break;
    case TnxFieldType::nxtCurrency: {
      if (!IsNumber(value)) return "a number is expected for a " + typeName;
      const double scaled = NumberOf(value) * tessera::kCurrencyScale;
      // The bound lies just under the int64_t maximum of about 9.223e18, so llround cannot
      // overflow. Written as a negated "less than", the test refuses NaN too.
      if (!(std::fabs(scaled) < 9.2e18)) {
        return "the value " + Shown(value) + " is outside the range of a " + typeName;
      }
      typed = static_cast<int64_t>(std::llround(scaled));
      break;
    }
    case TnxFieldType::nxtDate: {
      const auto day = value.kind == Kind::kText ? ParseDate(value.text) : std::nullopt;
      if (!day) return "a date \"YYYY-MM-DD\" is expected, not " + Shown(value);
      // Widened to int64_t, the alternative in which FieldValueText gets dates and times back.
      typed = int64_t{*day};
      break;
    }
    case TnxFieldType::nxtTime: {
      const auto ms = value.kind == Kind::kText ? ParseTime(value.text) : std::nullopt;
      if (!ms) return "a time \"HH:MM:SS.mmm\" is expected, not " + Shown(value);
      typed = int64_t{*ms};
      break;
    }
    case TnxFieldType::nxtDateTime: {
      std::optional<int32_t> day, ms;
      // The length test comes first so that index 10 exists and the time part is not empty.
      // ParseTime judges the rest, so "2024-05-01T08:30:00" without milliseconds is accepted.
      if (value.kind == Kind::kText && value.text.size() > 11 && value.text[10] == 'T') {
        day = ParseDate(value.text.substr(0, 10));
        ms = ParseTime(value.text.substr(11));
      }
      if (!day || !ms) {
        return "a date and time \"YYYY-MM-DDTHH:MM:SS.mmm\" is expected, not " + Shown(value);
      }
      typed = tessera::MakeDateTimeValue(*day, *ms);
      break;
    }
    case TnxFieldType::nxtWideChar:
    case TnxFieldType::nxtWideString: {
      if (value.kind != Kind::kText) return "a text is expected for a " + typeName;
      std::u16string text;
      if (auto why = ToUtf16(value.text, text)) return why;
      // Counted in UTF-16 units, not characters: one beyond U+FFFF takes two and so never fits an
      // nxtWideChar.
      const size_t limit = type == TnxFieldType::nxtWideChar ? 1 : static_cast<size_t>(units);
      if (text.size() > limit) {
        return "the text is " + std::to_string(text.size()) +
               " UTF-16 units long; the field holds at most " + std::to_string(limit);
      }
      // The field has exactly one unit, so the empty text is stored as a zero, which export turns
      // back into "".
      if (type == TnxFieldType::nxtWideChar && text.empty()) text.push_back(u'\0');
      typed = std::move(text);
      break;
    }
    case TnxFieldType::nxtByteArray: {
      if (value.kind != Kind::kText || !Base64Decode(value.text, scratch)) {
        return "base64 text is expected for a " + typeName;
      }
      // The length must match exactly; a shorter value is not filled up.
      if (scratch.size() != static_cast<size_t>(units)) {
        return "the value is " + std::to_string(scratch.size()) + " bytes long; the field holds " +
               std::to_string(units);
      }
      typed = std::vector<uint8_t>(scratch.begin(), scratch.end());
      break;
    }
    default:
      // Reached by the BLOB types, among others: their data does not pass through this function.
      return "a " + typeName + " field cannot be given a value here";
  }
  // The narrower integer ranges are not tested above, so 300 for an nxtByte arrives here as it is.
  // A false result becomes this message, and the null flag is not touched.
  if (!tessera::WriteFieldValue(type, units, p, typed)) {
    return "the value " + Shown(value) + " does not fit a " + typeName + " field";
  }
  return stored();
}

}  // namespace nx1tool
