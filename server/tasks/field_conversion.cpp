// The field-value conversion of a restructure: which types may become which, and how.
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "infra/error_codes.h"
#include "platform/text/cp1252.h"
#include "server/tasks/server_tasks.h"
#include "storage/dict/record_layout.h"

namespace tessera {

namespace {

using T = TnxFieldType;

// Conversion rules are decided per group, so types that are read and written the same way share
// one rule. Where a group is too coarse, as for targets of a 64-bit integer, nxFieldConvertible
// names the single types instead.
enum class Group {
  kBoolean,
  kChar,
  kSmallInt,
  kInt64,
  kFloat,
  kCurrency,
  kDate,
  kTime,
  kDateTime,
  kBlob,
  kByteArray,
  kNarrowString,
  kWideString
};

// Types without a case of their own end in the default and count as small integers. A new field
// type therefore converts like a 32-bit integer until it is listed here.
Group GroupOf(T type) {
  switch (type) {
    case T::nxtBoolean:
      return Group::kBoolean;
    case T::nxtChar:
    case T::nxtWideChar:
      return Group::kChar;
    case T::nxtInt64:
      return Group::kInt64;
    case T::nxtSingle:
    case T::nxtDouble:
    case T::nxtExtended:
      return Group::kFloat;
    case T::nxtCurrency:
      return Group::kCurrency;
    case T::nxtDate:
      return Group::kDate;
    case T::nxtTime:
      return Group::kTime;
    case T::nxtDateTime:
    case T::nxtInterval:
      return Group::kDateTime;
    case T::nxtBlob:
    case T::nxtBlobMemo:
    case T::nxtBlobGraphic:
      return Group::kBlob;
    case T::nxtByteArray:
      return Group::kByteArray;
    case T::nxtShortString:
    case T::nxtNullString:
      return Group::kNarrowString;
    case T::nxtWideString:
      return Group::kWideString;
    default:
      return Group::kSmallInt;  // byte, word16/32, int8/16/32, auto-inc, record revision
  }
}

// Auto-increment and record revision fields count as integers too, because GroupOf sends them to
// kSmallInt.
bool IsInteger(T type) {
  const Group g = GroupOf(type);
  return g == Group::kSmallInt || g == Group::kInt64;
}
bool IsString(T type) {
  return GroupOf(type) == Group::kNarrowString || GroupOf(type) == Group::kWideString;
}
bool IsCharOrString(T type) { return GroupOf(type) == Group::kChar || IsString(type); }

// The characters a text target holds: a short or null-terminated string its length - 1, a
// wide string its units.
int32_t TextCapacity(const TnxFieldDescriptor& field) {
  // A wide string field of 20 units holds 20 characters; a short or null-terminated string field
  // of length 21 also holds 20.
  if (field.FieldType() == T::nxtWideString) return field.Units();
  return field.Length() - 1;
}

// Writes `text` (Windows-1252) into a char, wide char or string target. `cut`: cut to what the
// target holds instead of failing.
int32_t PutText(const TnxFieldDescriptor& target, uint8_t* out, std::string text, bool cut) {
  const T type = target.FieldType();
  // A character target takes exactly one character whatever `cut` says: "Yes" is stored as "Y",
  // and empty text as a NUL character.
  if (type == T::nxtChar || type == T::nxtWideChar) {
    if (text.empty()) text.assign(1, '\0');
    text.resize(1);
    if (type == T::nxtChar)
      return WriteFieldValue(type, target.Units(), out, text) ? 0 : nxe_InvalidFieldTransformation;
    return WriteFieldValue(type, target.Units(), out, platform::Cp1252ToUtf16(text))
               ? 0
               : nxe_InvalidFieldTransformation;
  }
  // The text is still Windows-1252 here, one byte per character, and each such character becomes
  // one UTF-16 unit. The same byte count can therefore be checked against narrow and wide targets.
  const size_t capacity = static_cast<size_t>(TextCapacity(target));
  if (text.size() > capacity) {
    // Sources that are not strings pass `cut` as false, so 12345 going into a string of four
    // characters is refused rather than stored as 1234.
    if (!cut) return nxe_InvalidFieldTransformation;
    text.resize(capacity);
  }
  if (type == T::nxtWideString) {
    return WriteFieldValue(type, target.Units(), out, platform::Cp1252ToUtf16(text))
               ? 0
               : nxe_InvalidFieldTransformation;
  }
  return WriteFieldValue(type, target.Units(), out, text) ? 0 : nxe_InvalidFieldTransformation;
}

// The text of a char or string source in Windows-1252 (wide text narrowed; an unmappable unit
// becomes "?").
std::string TextOf(const TnxFieldValue& value) {
  // The value must hold narrow or wide text; with anything else the std::get below throws. Each
  // UTF-16 unit is looked up on its own, so a surrogate pair yields two output characters.
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  const std::u16string& wide = std::get<std::u16string>(value);
  std::string out;
  for (char16_t unit : wide) {
    auto byte = platform::CodePointToCp1252(unit);
    out.push_back(byte ? static_cast<char>(*byte) : '?');
  }
  return out;
}

// Whether double `v` is represented exactly by a float target.
bool FloatHolds(T type, double v) {
  // 0.5 survives the trip through a float, but 16777217 comes back as 16777216 and is reported as
  // not held.
  if (type == T::nxtSingle) return static_cast<double>(static_cast<float>(v)) == v;
  return true;
}

// Writes an integer source to an integer, float, currency or string target. A value that
// WriteFieldValue refuses for the target type becomes nxe_InvalidFieldTransformation.
int32_t PutInteger(const TnxFieldDescriptor& target, uint8_t* out, int64_t v) {
  const T type = target.FieldType();
  switch (GroupOf(type)) {
    case Group::kSmallInt:
    case Group::kInt64:
      return WriteFieldValue(type, target.Units(), out, TnxFieldValue{v})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    case Group::kFloat: {
      const double d = static_cast<double>(v);
      // The double must give the same integer back. 9007199254740993 (2^53 + 1) becomes
      // 9007199254740992 and is refused instead of being changed silently.
      if (static_cast<int64_t>(d) != v || !FloatHolds(type, d)) {
        return nxe_InvalidFieldTransformation;
      }
      return WriteFieldValue(type, target.Units(), out, TnxFieldValue{d})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    }
    case Group::kCurrency:
      // Currency is kept as a count of ten-thousandths, so 12 is stored as 120000. The range is
      // tested before multiplying because signed overflow is undefined; the largest whole amount
      // is 922337203685477.
      if (v > std::numeric_limits<int64_t>::max() / 10000 ||
          v < std::numeric_limits<int64_t>::min() / 10000) {
        return nxe_InvalidFieldTransformation;
      }
      return WriteFieldValue(type, target.Units(), out, TnxFieldValue{v * 10000})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    // Only string targets get here, since nxConvertFieldValue has already asked
    // nxFieldConvertible.
    default:
      return PutText(target, out, std::to_string(v), false);
  }
}

// Text without the locale's thousand separators.
std::string WithoutSeparators(const std::string& text, char thousands) {
  // Separators are dropped wherever they stand and their grouping is not checked: with ',' both
  // "1,234" and "12,34" become "1234".
  std::string out;
  for (char c : text) {
    if (c != thousands) out.push_back(c);
  }
  return out;
}

// Accepts an optional sign followed by digits only. Empty text, a lone sign, spaces and decimal
// points fail, and `value` is left unchanged on failure.
bool ParseWhole(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  // The 128-bit total and the stop at 2^64 keep a digit string of any length from overflowing. The
  // exact range is tested after the sign is applied, so -9223372036854775808 passes while
  // 9223372036854775808 fails.
  __int128 v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > (static_cast<__int128>(1) << 64)) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
    return false;
  }
  value = static_cast<int64_t>(v);
  return true;
}

// Reads a floating-point number in the locale's format (decimal point `point`).
bool ParseFloat(std::string text, char point, double& value) {
  // With ',' as the decimal point "1,5" is rewritten to "1.5" for strtod, while "1.5" itself is
  // refused.
  for (char& c : text) {
    if (c == point) {
      c = '.';
    } else if (c == '.') {
      return false;  // only the locale's decimal point counts
    }
  }
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything left over means the text was
  // not a number. The finite test refuses "inf", "nan" and overflowing input such as "1e999".
  return end != nullptr && *end == '\0' && std::isfinite(value);
}

// Converts the text of a string source. Callers see two error codes for bad numbers: unreadable
// integer text gives nxe_InvalidFieldTransformation, unreadable float or currency text gives
// nxe_UnexpectedException.
int32_t TextToTarget(const std::string& text, const TnxFieldDescriptor& target, uint8_t* out,
                     char thousands, char point) {
  const T type = target.FieldType();
  switch (GroupOf(type)) {
    case Group::kBoolean: {
      bool b;
      // Only these spellings count, letters in either case. Anything else, including "yes" and
      // empty text, is refused.
      if (text == "Y" || text == "1" || strcasecmp(text.c_str(), "y") == 0 ||
          strcasecmp(text.c_str(), "true") == 0) {
        b = true;
      } else if (text == "N" || text == "0" || strcasecmp(text.c_str(), "n") == 0 ||
                 strcasecmp(text.c_str(), "false") == 0) {
        b = false;
      } else {
        return nxe_InvalidFieldTransformation;
      }
      return WriteFieldValue(type, 0, out, TnxFieldValue{b}) ? 0 : nxe_InvalidFieldTransformation;
    }
    case Group::kChar:
      return PutText(target, out, text.substr(0, 1), true);
    case Group::kSmallInt:
    case Group::kInt64: {
      int64_t v = 0;
      if (!ParseWhole(WithoutSeparators(text, thousands), v)) return nxe_InvalidFieldTransformation;
      return WriteFieldValue(type, target.Units(), out, TnxFieldValue{v})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    }
    case Group::kFloat: {
      double d = 0;
      if (!ParseFloat(WithoutSeparators(text, thousands), point, d)) return nxe_UnexpectedException;
      return WriteFieldValue(type, target.Units(), out, TnxFieldValue{d})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    }
    case Group::kCurrency: {
      // Read as a floating-point number, kept to four decimal places.
      double d = 0;
      if (!ParseFloat(WithoutSeparators(text, thousands), point, d)) return nxe_UnexpectedException;
      // Rounds to the nearest ten-thousandth: "1.23456" gives 12345.6 and is stored as 12346.
      const double scaled = std::round(d * 10000.0);
      // The limit lies just under 2^63, so the cast to int64_t below stays defined. Written as a
      // negated "less than", the test also refuses infinity and NaN.
      if (!(std::fabs(scaled) < 9.2e18)) return nxe_InvalidFieldTransformation;
      return WriteFieldValue(type, 0, out, TnxFieldValue{static_cast<int64_t>(scaled)})
                 ? 0
                 : nxe_InvalidFieldTransformation;
    }
    case Group::kNarrowString:
    case Group::kWideString:
      // Text that is too long is shortened here, not refused: 30 characters going into a string
      // that holds 20 keep their first 20.
      return PutText(target, out, text, true);
    default:
      return nxe_InvalidFieldTransformation;
  }
}

}  // namespace

// Judges the types alone; a permitted pair can still fail on a particular value. The copy task
// asks this before it creates the target table, and nxConvertFieldValue asks again for each value.
bool nxFieldConvertible(TnxFieldType source, TnxFieldType target) {
  const Group s = GroupOf(source);
  const Group t = GroupOf(target);
  // BLOB targets are reported as convertible although nxConvertFieldValue refuses them;
  // ConvertRecord of the copy task fills those itself.
  const bool blobTarget = t == Group::kBlob;
  switch (s) {
    case Group::kBoolean:
      return t == Group::kBoolean || IsCharOrString(target) || t == Group::kSmallInt;
    case Group::kChar:
      return t == Group::kBoolean || IsCharOrString(target) || blobTarget;
    case Group::kSmallInt:
      return IsInteger(target) || t == Group::kFloat || t == Group::kCurrency || IsString(target);
    case Group::kInt64:
      // The targets are named one by one because the small-integer group also has narrower types,
      // which are refused here whatever the value. Currency and text are refused as well.
      return target == T::nxtWord32 || target == T::nxtAutoInc || target == T::nxtRecRev ||
             target == T::nxtInt32 || target == T::nxtInt64 || t == Group::kFloat;
    case Group::kFloat:
      return IsInteger(target) || t == Group::kFloat || t == Group::kCurrency;
    case Group::kCurrency:
      return t == Group::kFloat || t == Group::kCurrency;
    case Group::kDate:
      return t == Group::kDate || t == Group::kDateTime;
    case Group::kTime:
      return t == Group::kTime || t == Group::kDateTime;
    case Group::kDateTime:
      return t == Group::kDate || t == Group::kTime || t == Group::kDateTime;
    case Group::kBlob:
      return blobTarget;
    case Group::kByteArray:
      return t == Group::kByteArray || blobTarget;
    case Group::kNarrowString:
      // Narrow strings can be parsed into numbers; the wide string row below leaves the numeric
      // targets out.
      return t == Group::kBoolean || IsCharOrString(target) || IsInteger(target) ||
             t == Group::kFloat || t == Group::kCurrency || blobTarget;
    case Group::kWideString:
      return t == Group::kBoolean || IsCharOrString(target) || blobTarget;
  }
  return false;
}

// Converts one value that is not null; the caller deals with null fields first. `target` needs
// room for the target field's full length. BLOB targets are refused because such a field holds the
// number of a BLOB, whose data has to be copied through the cursors.
int32_t nxConvertFieldValue(const TnxFieldDescriptor& sourceField, const uint8_t* source,
                            const TnxFieldDescriptor& targetField, uint8_t* target,
                            char thousandSeparator, char decimalPoint) {
  const T st = sourceField.FieldType();
  const T tt = targetField.FieldType();
  if (!nxFieldConvertible(st, tt) || GroupOf(tt) == Group::kBlob) {
    return nxe_InvalidFieldTransformation;
  }
  // Each std::get below relies on the form its group is read in: int64_t for integers, currency,
  // dates and times, double for floats and date-times. A mismatch would throw.
  const TnxFieldValue value = ReadFieldValue(st, sourceField.Units(), source);
  const auto put = [&](const TnxFieldValue& v) {
    return WriteFieldValue(tt, targetField.Units(), target, v) ? 0 : nxe_InvalidFieldTransformation;
  };
  switch (GroupOf(st)) {
    case Group::kBoolean: {
      const bool b = std::get<bool>(value);
      if (GroupOf(tt) == Group::kBoolean) return put(value);
      if (IsCharOrString(tt)) return PutText(targetField, target, b ? "Y" : "N", false);
      // The byte goes over as it is stored, so a true value held as 255 is passed on as 255, not
      // as 1.
      return put(TnxFieldValue{static_cast<int64_t>(source[0])});  // the stored byte
    }
    case Group::kChar: {
      std::string c = TextOf(value);
      if (GroupOf(tt) == Group::kBoolean) {
        // Stricter than the string path in TextToTarget: a lower-case "y" or "n" is refused here.
        if (c == "Y" || c == "1") return put(TnxFieldValue{true});
        if (c == "N" || c == "0") return put(TnxFieldValue{false});
        return nxe_InvalidFieldTransformation;
      }
      // PutText stores an empty character as NUL. Clearing it gives a string target empty text
      // instead of a one-character string; a character target keeps the NUL.
      if (GroupOf(tt) != Group::kChar && !c.empty() && c[0] == '\0') c.clear();
      return PutText(targetField, target, c, false);
    }
    case Group::kSmallInt:
    case Group::kInt64:
      return PutInteger(targetField, target, std::get<int64_t>(value));
    case Group::kFloat: {
      const double d = std::get<double>(value);
      if (IsInteger(tt)) {
        // Only whole numbers pass: 3.0 becomes 3, 3.5 is refused. The size limit keeps the cast
        // below within int64_t.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) {
          return nxe_InvalidFieldTransformation;
        }
        return put(TnxFieldValue{static_cast<int64_t>(d)});
      }
      if (GroupOf(tt) == Group::kCurrency) {
        const double scaled = std::round(d * 10000.0);
        if (!(std::fabs(scaled) < 9.2e18)) return nxe_InvalidFieldTransformation;
        return put(TnxFieldValue{static_cast<int64_t>(scaled)});
      }
      // FloatHolds is not asked here; the exactness demanded of integer sources does not apply
      // between float types.
      return put(value);
    }
    case Group::kCurrency: {
      const int64_t c = std::get<int64_t>(value);
      if (GroupOf(tt) == Group::kCurrency) return put(value);
      // The stored 123456 becomes 12.3456.
      return put(TnxFieldValue{static_cast<double>(c) / 10000.0});
    }
    case Group::kDate: {
      if (GroupOf(tt) == Group::kDate) return put(value);
      // A date is a count of days and a date-time a count of milliseconds, so day 2 becomes
      // 172800000.
      return put(TnxFieldValue{static_cast<double>(std::get<int64_t>(value)) * 86400000.0});
    }
    case Group::kTime: {
      if (GroupOf(tt) == Group::kTime) return put(value);
      // The offset is exactly 693594 days of 86400000 milliseconds. Being whole days, it leaves
      // the time of day intact when the result is split again by the date-time case.
      return put(TnxFieldValue{static_cast<double>(std::get<int64_t>(value)) + 59926521600000.0});
    }
    case Group::kDateTime: {
      const double ms = std::get<double>(value);
      if (GroupOf(tt) == Group::kDateTime) return put(value);
      // floor, unlike truncation, keeps the time part from going negative: -1 ms splits into day
      // -1 and time 86399999.
      const double days = std::floor(ms / 86400000.0);
      if (GroupOf(tt) == Group::kDate) return put(TnxFieldValue{static_cast<int64_t>(days)});
      return put(TnxFieldValue{static_cast<int64_t>(ms - days * 86400000.0)});
    }
    case Group::kByteArray: {
      std::vector<uint8_t> bytes = std::get<std::vector<uint8_t>>(value);
      // A shorter target drops the last bytes and a longer one is filled with zeros: four bytes
      // going into a length of six gain two zero bytes.
      bytes.resize(static_cast<size_t>(targetField.Length()), 0);
      return put(TnxFieldValue{bytes});
    }
    case Group::kNarrowString:
    case Group::kWideString: {
      const std::string text = TextOf(value);
      if (GroupOf(st) == Group::kWideString &&
          (IsInteger(tt) || GroupOf(tt) == Group::kFloat || GroupOf(tt) == Group::kCurrency)) {
        return nxe_InvalidFieldTransformation;
      }
      return TextToTarget(text, targetField, target, thousandSeparator, decimalPoint);
    }
    case Group::kBlob:
      break;
  }
  return nxe_InvalidFieldTransformation;
}

}  // namespace tessera
