/*
 * Converts field values between the types callers ask for and the native form a data set stores.
 * Reads pass through GetData and writes through SetData, which hand a buffer in native form to the
 * owning data set; a null pointer stands for NULL, and BLOB content goes through streams instead.
 * Setters check or convert the value before anything is written, and failures are raised with
 * DatabaseError. While OnValidate runs, GetData answers with the proposed value instead of the
 * stored one. The last part creates fields from definitions and keeps the lists that own them.
 */
#include "platform/data/field.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/data/dataset.h"
#include "platform/data/db_error.h"
#include "platform/locale/float_format.h"
#include "platform/text/cp1252.h"

namespace platform {
namespace {

// FieldTypeName indexes this by the numeric value of TFieldType, so the names must stand in the
// order of the enumerators.
constexpr std::string_view kFieldTypeNames[kFieldTypeCount] = {
    "ftUnknown",    "ftString",     "ftSmallint", "ftInteger",     "ftWord",      "ftBoolean",
    "ftFloat",      "ftCurrency",   "ftBCD",      "ftDate",        "ftTime",      "ftDateTime",
    "ftBytes",      "ftVarBytes",   "ftAutoInc",  "ftBlob",        "ftMemo",      "ftGraphic",
    "ftFmtMemo",    "ftParadoxOle", "ftDBaseOle", "ftTypedBinary", "ftCursor",    "ftFixedChar",
    "ftWideString", "ftLargeint",   "ftADT",      "ftArray",       "ftReference", "ftDataSet",
    "ftOraBlob",    "ftOraClob",    "ftVariant",  "ftInterface",   "ftIDispatch", "ftGuid",
    "ftTimeStamp",  "ftFMTBcd"};

// The result is a view into the caller's text, so it must not outlive it. Only blanks and tabs are
// removed, not line ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a decimal integer with optional sign and surrounding blanks; false on anything else or
// on overflow of int64.
bool ParseInt64(std::string_view text, int64_t* out) {
  text = Trim(text);
  // std::from_chars takes a leading '-' but not a '+', so the plus sign is dropped by hand: " +42
  // " becomes "+42", then "42".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The scan must reach the end of the text. For "12a" from_chars succeeds with 12 but stops at
  // the 'a', and the text is refused. The output is written only on success.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

std::string IntText(int64_t v) { return std::to_string(v); }

// Rounds half to even, as the platform's Round does. False when the result leaves int64.
bool RoundToInt64(double v, int64_t* out) {
  // NaN has to go first, because it compares false with both bounds below and would reach the
  // cast.
  if (!std::isfinite(v)) return false;
  // nearbyint follows the current rounding mode, which is half to even by default: 2.5 gives 2 and
  // 3.5 gives 4.
  const double r = std::nearbyint(v);
  // The bounds are -2^63, which still fits, and 2^63, which is one too many. The largest int64 has
  // no exact double, so the upper test is written against 2^63 with >=.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

}  // namespace

std::string_view FieldTypeName(TFieldType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < std::size(kFieldTypeNames) ? kFieldTypeNames[i] : std::string_view("ftUnknown");
}

bool IsBlobType(TFieldType type) {
  switch (type) {
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
    case TFieldType::ftOraClob:
      return true;
    default:
      return false;
  }
}

// Compares without case under code page 1252, so accented letters match too. The casts keep bytes
// above 0x7F from turning negative. TBooleanField also uses it to compare display texts.
bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Cp1252ToUpper(static_cast<std::uint8_t>(a[i])) !=
        Cp1252ToUpper(static_cast<std::uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// --- TField
// ----------------------------------------------------------------------------------------

TField::TField(TFieldType type, int size) : dataType_(type), size_(size) {}

// A field in a data set can be renamed only while CheckInactive lets it pass; a field without one
// can be renamed at any time.
void TField::SetFieldName(std::string name) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  fieldName_ = std::move(name);
}

// Messages raised by the fields name them this way, so the user sees the label where one is set.
const std::string& TField::DisplayName() const {
  return displayLabel_.empty() ? fieldName_ : displayLabel_;
}

void TField::SetSize(int size) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  size_ = size < 0 ? 0 : size;
}

int TField::Index() const { return dataSet_ == nullptr ? -1 : dataSet_->Fields().IndexOf(this); }

// A calculated field can be modified even where the data set as a whole cannot, but its own
// read-only flag and a closed data set still rule it out.
bool TField::CanModify() const {
  if (readOnly_ || dataSet_ == nullptr || !dataSet_->Active()) return false;
  return dataSet_->CanModify() || fieldKind_ == TFieldKind::fkCalculated;
}

void TField::CheckActive() const {
  if (dataSet_ == nullptr || !dataSet_->Active()) DatabaseError(TDbText::kDataSetClosed);
}

// A null buffer asks only whether there is a value, without copying it. Outside validation this
// raises on a closed data set, like any other read.
bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

// Returns false for NULL and leaves the buffer alone in the validating case. The buffer must have
// the native form of this field type: DataSize() bytes, or a std::u16string object for
// ftWideString.
bool TField::GetData(void* buffer) const {
  if (isValidating_) {
    // The flag is separate from the pointer because a null pointer is itself a valid proposal: the
    // field is about to become NULL.
    if (validating_ == nullptr) return false;
    if (buffer != nullptr) {
      // Wide strings travel as string objects, so they are assigned; copying their bytes would
      // duplicate the object's internal pointers.
      if (dataType_ == TFieldType::ftWideString) {
        *static_cast<std::u16string*>(buffer) = *static_cast<const std::u16string*>(validating_);
      } else {
        std::memcpy(buffer, validating_, static_cast<std::size_t>(DataSize()));
      }
    }
    return true;
  }
  CheckActive();
  return dataSet_->ReadFieldData(this, buffer);
}

TFieldPeek TField::PeekData(std::string_view* bytes) const {
  // The proposed value is in validating_ and not with the data set, so the data set is not asked
  // for a view of it.
  if (isValidating_) return TFieldPeek::kNotKept;
  CheckActive();
  return dataSet_->PeekFieldData(this, bytes);
}

// The setters of the non-BLOB fields end here with a finished native value, or null for NULL.
// CheckActive also ensures that dataSet_ is set before it is used.
void TField::SetData(const void* buffer) {
  CheckActive();
  dataSet_->WriteFieldData(this, buffer);
}

// Lets the handler read the proposed value through the field's ordinary getters. The buffer must
// stay alive for the whole call, since GetData copies from it; a handler refuses the value by
// throwing.
void TField::Validate(const void* buffer) {
  if (!OnValidate) return;
  // The destructor ends the validating state even when the handler throws. Without it, later reads
  // would keep going to a buffer that may be gone.
  struct Reset {
    TField* f;
    ~Reset() {
      f->isValidating_ = false;
      f->validating_ = nullptr;
    }
  } reset{this};
  isValidating_ = true;
  validating_ = buffer;
  OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

void TField::AccessError(std::string_view typeName) const {
  DatabaseError(TDbText::kFieldAccessError, {DisplayName(), typeName});
}

void TField::RangeError(std::string_view value, std::string_view min, std::string_view max) const {
  DatabaseError(TDbText::kFieldRangeError, {value, DisplayName(), min, max});
}

// These defaults refuse each conversion, and a field class overrides the ones it supports. A field
// labelled Photo without an integer form raises "Cannot access field 'Photo' as type Integer".
std::string TField::GetAsString() const { AccessError("String"); }
void TField::SetAsStringImpl(std::string_view) { AccessError("String"); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
void TField::SetAsIntegerImpl(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("LargeInt"); }
void TField::SetAsLargeIntImpl(int64_t) { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
void TField::SetAsFloatImpl(double) { AccessError("Float"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBooleanImpl(bool) { AccessError("Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError("TDateTime"); }
void TField::SetAsDateTimeImpl(TDateTime) { AccessError("TDateTime"); }

// Passes the value to the setter that matches the variant's type, so the conversion and range
// rules of the concrete field apply.
void TField::SetAsVariantImpl(const Variant& v) {
  switch (v.Type()) {
    case TVarType::varNull:
      Clear();
      break;
    case TVarType::varBoolean:
      SetAsBoolean(v.AsBoolean());
      break;
    case TVarType::varInteger:
      // The 64-bit setter is used so that large integers reach the field whole; narrower fields
      // check the range themselves.
      SetAsLargeInt(v.AsInteger());
      break;
    case TVarType::varDouble:
      SetAsFloat(v.AsDouble());
      break;
    case TVarType::varCurrency:
      SetAsCurrency(v.AsDouble());
      break;
    case TVarType::varDate:
      SetAsDateTime(v.AsDouble());
      break;
    case TVarType::varString:
      SetAsString(v.AsString());
      break;
  }
}

// --- TStringField
// ------------------------------------------------------------------------------------

TStringField::TStringField() : TField(TFieldType::ftString, 20) {}
TStringField::TStringField(TFieldType type, int size) : TField(type, size) {}

std::string TStringField::GetAsString() const {
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return {};
  // Keeps the text up to the terminator. Blanks that pad a fixed-length value come before it and
  // so remain in the result.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

void TStringField::FormatNative(std::string_view v, char* buf) const {
  FormatNative(v, static_cast<std::size_t>(Size()), FixedChar(), buf);
}

// The buffer must have room for size + 1 bytes. With size 5, "abcdefg" is stored as "abcde" and a
// zero; "ab" becomes "ab", three blanks and a zero when fixedChar is set, otherwise "ab" and four
// zeros.
void TStringField::FormatNative(std::string_view v, std::size_t size, bool fixedChar, char* buf) {
  // The native form is zero-terminated and holds Size bytes at most: cut at the first zero byte
  // and at Size, as the platform's string fields do.
  const std::size_t zero = v.find('\0');
  if (zero != std::string_view::npos) v = v.substr(0, zero);
  if (v.size() > size) v = v.substr(0, size);
  std::memcpy(buf, v.data(), v.size());
  if (fixedChar) {
    std::memset(buf + v.size(), ' ', size - v.size());
    buf[size] = '\0';
  } else {
    // Filling the whole rest, not just one terminator, keeps leftover stack bytes out of the
    // record.
    std::memset(buf + v.size(), '\0', size + 1 - v.size());
  }
}

void TStringField::SetAsStringImpl(std::string_view v) {
  // The native form on the stack for the sizes string fields have as a rule (a data set filled
  // record after record makes no allocation here).
  const std::size_t size = static_cast<std::size_t>(Size());
  char small[256];
  std::string large;
  char* buf = small;
  // Sizes up to 255 fit on the stack together with the terminator; size 256 needs 257 bytes and
  // takes the heap.
  if (size + 1 > sizeof small) {
    large.resize(size + 1);
    buf = large.data();
  }
  FormatNative(v, buf);
  // An empty text is stored as an empty string, not as NULL, unlike in the numeric fields, whose
  // setters clear the field.
  SetData(buf);
}

int32_t TStringField::GetAsInteger() const {
  const int64_t v = GetAsLargeInt();
  // The text is read as 64 bits first, so a number too big for int32 is reported as out of range
  // and not cut to its low bits.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  }
  return static_cast<int32_t>(v);
}

void TStringField::SetAsIntegerImpl(int32_t v) { SetAsString(IntText(v)); }

int64_t TStringField::GetAsLargeInt() const {
  const std::string s = GetAsString();
  // NULL, empty and blank texts all count as 0; other text that is not a number raises an error.
  if (Trim(s).empty()) return 0;
  int64_t v = 0;
  if (!ParseInt64(s, &v)) DatabaseError(TDbText::kInvalidIntegerValue, {s, DisplayName()});
  return v;
}

void TStringField::SetAsLargeIntImpl(int64_t v) { SetAsString(IntText(v)); }

double TStringField::GetAsFloat() const {
  const std::string s = GetAsString();
  if (Trim(s).empty()) return 0;
  double v = 0;
  if (!TryStrToFloat(s, &v)) DatabaseError(TDbText::kInvalidFloatValue, {s, DisplayName()});
  return v;
}

void TStringField::SetAsFloatImpl(double v) { SetAsString(FloatToStr(v)); }

// Only the first character decides: T or Y in either case is true, and everything else is false
// without an error. The "T" and "F" written by SetAsBooleanImpl read back correctly.
bool TStringField::GetAsBoolean() const {
  const std::string s = GetAsString();
  if (s.empty()) return false;
  const auto c = Cp1252ToUpper(static_cast<std::uint8_t>(s[0]));
  return c == 'T' || c == 'Y';
}

void TStringField::SetAsBooleanImpl(bool v) { SetAsString(v ? "T" : "F"); }

Variant TStringField::GetAsVariant() const {
  // GetAsString returns an empty text both for NULL and for an empty string, so NULL has to be
  // tested first.
  if (IsNull()) return Variant::Null();
  return Variant::FromString(GetAsString());
}

// --- TWideStringField ----------------------------------------------------------------------------

TWideStringField::TWideStringField() : TStringField(TFieldType::ftWideString, 20) {}

std::u16string TWideStringField::AsWideString() const {
  std::u16string v;
  if (!GetData(&v)) return {};
  return v;
}

void TWideStringField::SetAsWideString(const std::u16string& v) {
  // Cuts at the first zero, as the narrow string field does. When there is none, find returns npos
  // and the minimum is the full length.
  std::u16string cut = v.substr(0, std::min(v.find(u'\0'), v.size()));
  // Size counts UTF-16 units here, not bytes.
  if (cut.size() > static_cast<std::size_t>(Size())) cut.resize(static_cast<std::size_t>(Size()));
  SetData(&cut);
}

std::string TWideStringField::GetAsString() const {
  const std::u16string w = AsWideString();
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] < 0xE000) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. Skipping the second half makes the pair yield one output character instead of
      // two.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    const auto b = CodePointToCp1252(cp);
    out += b ? static_cast<char>(*b) : '?';
  }
  return out;
}

void TWideStringField::SetAsStringImpl(std::string_view v) { SetAsWideString(Cp1252ToUtf16(v)); }

// --- integers
// ---------------------------------------------------------------------------------------

TIntegerField::TIntegerField()
    : TIntegerField(TFieldType::ftInteger, std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max()) {}

// typeMin and typeMax are the limits of the native storage. CheckRange enforces them, which is
// what makes the narrowing casts in WriteNative lossless.
TIntegerField::TIntegerField(TFieldType type, int64_t typeMin, int64_t typeMax)
    : TNumericField(type, 0), typeMin_(typeMin), typeMax_(typeMax) {}

// Subclasses with another storage width override this and WriteNative. The local variable must
// have exactly the native width, because GetData copies raw bytes into it. On NULL the result is
// false and *v is untouched.
bool TIntegerField::ReadNative(int64_t* v) const {
  int32_t n = 0;
  if (!GetData(&n)) return false;
  *v = n;
  return true;
}

// Does not check the value; callers run CheckRange first.
void TIntegerField::WriteNative(int64_t v) {
  const int32_t n = static_cast<int32_t>(v);
  SetData(&n);
}

void TIntegerField::CheckRange(int64_t v) const {
  int64_t lo = typeMin_;
  int64_t hi = typeMax_;
  // Both limits at 0 mean that no user range is set. Otherwise they can only narrow the type's
  // range: a small integer with limits 1 and 100000 accepts 1 to 32767. Setting just one leaves
  // the other at 0 as a real bound.
  if (minValue_ != 0 || maxValue_ != 0) {
    lo = std::max<int64_t>(lo, minValue_);
    hi = std::min<int64_t>(hi, maxValue_);
  }
  if (v < lo || v > hi) RangeError(IntText(v), IntText(lo), IntText(hi));
}

std::string TIntegerField::GetAsString() const {
  int64_t v = 0;
  return ReadNative(&v) ? IntText(v) : std::string();
}

void TIntegerField::SetAsStringImpl(std::string_view v) {
  // An empty text makes the field NULL, whereas a text of blanks only fails to parse and raises an
  // error.
  if (v.empty()) {
    Clear();
    return;
  }
  int64_t n = 0;
  if (!ParseInt64(v, &n)) DatabaseError(TDbText::kInvalidIntegerValue, {v, DisplayName()});
  // Parsing to 64 bits leaves the range to CheckRange, so "70000" in a small integer field is
  // reported with the allowed range and not as a malformed number.
  SetAsLargeInt(n);
}

int32_t TIntegerField::GetAsInteger() const {
  int64_t v = 0;
  if (!ReadNative(&v)) return 0;
  // No range test is needed: the native forms of this family, int32, int16 and uint16, all fit in
  // int32.
  return static_cast<int32_t>(v);
}

void TIntegerField::SetAsIntegerImpl(int32_t v) { SetAsLargeInt(v); }

int64_t TIntegerField::GetAsLargeInt() const {
  int64_t v = 0;
  return ReadNative(&v) ? v : 0;
}

void TIntegerField::SetAsLargeIntImpl(int64_t v) {
  CheckRange(v);
  WriteNative(v);
}

double TIntegerField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }

void TIntegerField::SetAsFloatImpl(double v) {
  int64_t n = 0;
  // Only the int64 range is tested here; the field's own limits are applied to the rounded value
  // by the setter below.
  if (!RoundToInt64(v, &n)) DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  SetAsLargeInt(n);
}

Variant TIntegerField::GetAsVariant() const {
  int64_t v = 0;
  return ReadNative(&v) ? Variant::FromInteger(v) : Variant::Null();
}

TSmallintField::TSmallintField() : TIntegerField(TFieldType::ftSmallint, -32768, 32767) {}

bool TSmallintField::ReadNative(int64_t* v) const {
  int16_t n = 0;
  if (!GetData(&n)) return false;
  *v = n;
  return true;
}

void TSmallintField::WriteNative(int64_t v) {
  const int16_t n = static_cast<int16_t>(v);
  SetData(&n);
}

TWordField::TWordField() : TIntegerField(TFieldType::ftWord, 0, 65535) {}

bool TWordField::ReadNative(int64_t* v) const {
  uint16_t n = 0;
  // Reading into an unsigned variable keeps the upper half positive: the bytes FF FF give 65535,
  // not -1.
  if (!GetData(&n)) return false;
  *v = n;
  return true;
}

void TWordField::WriteNative(int64_t v) {
  const uint16_t n = static_cast<uint16_t>(v);
  SetData(&n);
}

TAutoIncField::TAutoIncField()
    : TIntegerField(TFieldType::ftAutoInc, std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max()) {}

TLargeintField::TLargeintField() : TNumericField(TFieldType::ftLargeint, 0) {}

std::string TLargeintField::GetAsString() const {
  int64_t v = 0;
  return GetData(&v) ? IntText(v) : std::string();
}

void TLargeintField::SetAsStringImpl(std::string_view v) {
  if (v.empty()) {
    Clear();
    return;
  }
  int64_t n = 0;
  if (!ParseInt64(v, &n)) DatabaseError(TDbText::kInvalidIntegerValue, {v, DisplayName()});
  // Written without a range check, since the native form holds the full int64 range.
  SetData(&n);
}

int32_t TLargeintField::GetAsInteger() const {
  const int64_t v = GetAsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  }
  return static_cast<int32_t>(v);
}

void TLargeintField::SetAsIntegerImpl(int32_t v) { SetAsLargeInt(v); }

int64_t TLargeintField::GetAsLargeInt() const {
  int64_t v = 0;
  return GetData(&v) ? v : 0;
}

void TLargeintField::SetAsLargeIntImpl(int64_t v) { SetData(&v); }

// A double is exact for integers only up to 2^53, so larger values may be rounded.
double TLargeintField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }

void TLargeintField::SetAsFloatImpl(double v) {
  int64_t n = 0;
  if (!RoundToInt64(v, &n)) DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  SetData(&n);
}

Variant TLargeintField::GetAsVariant() const {
  int64_t v = 0;
  return GetData(&v) ? Variant::FromInteger(v) : Variant::Null();
}

// --- floats
// -------------------------------------------------------------------------------------------

TFloatField::TFloatField() : TFloatField(TFieldType::ftFloat) {}
TFloatField::TFloatField(TFieldType type) : TNumericField(type, 0) {}

bool TFloatField::ReadNative(double* v) const { return GetData(v); }

std::string TFloatField::GetAsString() const {
  double v = 0;
  return ReadNative(&v) ? FloatToStr(v) : std::string();
}

void TFloatField::SetAsStringImpl(std::string_view v) {
  if (v.empty()) {
    Clear();
    return;
  }
  double d = 0;
  if (!TryStrToFloat(v, &d)) DatabaseError(TDbText::kInvalidFloatValue, {v, DisplayName()});
  SetAsFloat(d);
}

int32_t TFloatField::GetAsInteger() const {
  // Rounds before it tests the range: 2147483647.5 goes to the even 2147483648, which no longer
  // fits and raises an error.
  const int64_t v = GetAsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  }
  return static_cast<int32_t>(v);
}

void TFloatField::SetAsIntegerImpl(int32_t v) { SetAsFloat(v); }

int64_t TFloatField::GetAsLargeInt() const {
  double v = 0;
  if (!ReadNative(&v)) return 0;
  int64_t n = 0;
  if (!RoundToInt64(v, &n)) DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  return n;
}

void TFloatField::SetAsLargeIntImpl(int64_t v) { SetAsFloat(static_cast<double>(v)); }

double TFloatField::GetAsFloat() const {
  double v = 0;
  return ReadNative(&v) ? v : 0.0;
}

// Infinities and NaN are refused first, because NaN compares false with both limits and would
// otherwise pass. As with the integer fields, limits that are both 0 mean no range.
void TFloatField::CheckValue(double v) const {
  if (!std::isfinite(v)) DatabaseError(TDbText::kInvalidFieldValue, {DisplayName()});
  if ((minValue_ != 0 || maxValue_ != 0) && (v < minValue_ || v > maxValue_)) {
    RangeError(FloatToStr(v), FloatToStr(minValue_), FloatToStr(maxValue_));
  }
}

void TFloatField::SetAsFloatImpl(double v) {
  CheckValue(v);
  SetData(&v);
}

Variant TFloatField::GetAsVariant() const {
  double v = 0;
  return ReadNative(&v) ? Variant::FromDouble(v) : Variant::Null();
}

TCurrencyField::TCurrencyField() : TFloatField(TFieldType::ftCurrency) { SetCurrency(true); }

// Differs from the float field only in the variant's type, so that SetAsVariantImpl of a receiving
// field goes through SetAsCurrency.
Variant TCurrencyField::GetAsVariant() const {
  double v = 0;
  return ReadNative(&v) ? Variant::FromCurrency(v) : Variant::Null();
}

// --- TBooleanField
// ----------------------------------------------------------------------------------

TBooleanField::TBooleanField() : TField(TFieldType::ftBoolean, 0) {}

void TBooleanField::SetDisplayValues(std::string v) {
  const std::size_t semi = v.find(';');
  // Both texts must be present and not empty. "Yes;No" splits at index 3 into "Yes" and "No"; in
  // "A;B;C" the false text is "B;C". A refused value leaves the old texts in place.
  if (semi == std::string::npos || semi == 0 || semi + 1 == v.size()) {
    DatabaseError(TDbText::kInvalidFieldValue, {DisplayName()});
  }
  trueText_ = v.substr(0, semi);
  falseText_ = v.substr(semi + 1);
  // Moved last, because the two substr calls above still read v.
  displayValues_ = std::move(v);
}

std::string TBooleanField::GetAsString() const {
  int16_t v = 0;
  if (!GetData(&v)) return {};
  return v != 0 ? trueText_ : falseText_;
}

void TBooleanField::SetAsStringImpl(std::string_view v) {
  // This must come before the prefix test: an empty text is a prefix of every text and would be
  // taken as false.
  if (v.empty()) {
    Clear();
    return;
  }
  // A prefix of either text, without case; the false text is tried first.
  auto isPrefixOf = [&](const std::string& text) {
    return v.size() <= text.size() && SameFieldName(v, std::string_view(text).substr(0, v.size()));
  };
  // With "On;Off" the input "o" fits both texts and so gives false, while "on" gives true.
  if (isPrefixOf(falseText_)) {
    SetAsBoolean(false);
  } else if (isPrefixOf(trueText_)) {
    SetAsBoolean(true);
  } else {
    DatabaseError(TDbText::kInvalidBoolValue, {v, DisplayName()});
  }
}

bool TBooleanField::GetAsBoolean() const {
  int16_t v = 0;
  return GetData(&v) && v != 0;
}

void TBooleanField::SetAsBooleanImpl(bool v) {
  // True is stored as -1, with all 16 bits set, but the getters accept any value other than zero
  // as true.
  const int16_t n = v ? -1 : 0;
  SetData(&n);
}

Variant TBooleanField::GetAsVariant() const {
  int16_t v = 0;
  return GetData(&v) ? Variant::FromBoolean(v != 0) : Variant::Null();
}

// --- dates and times
// ------------------------------------------------------------------------------ (The text forms,
// which follow the format settings, are in field_date_text.cpp.)

TDateTimeField::TDateTimeField() : TDateTimeField(TFieldType::ftDateTime) {}
TDateTimeField::TDateTimeField(TFieldType type) : TField(type, 0) {}
TDateField::TDateField() : TDateTimeField(TFieldType::ftDate) {}
TTimeField::TTimeField() : TDateTimeField(TFieldType::ftTime) {}

// Returns false only for NULL; a stored value that cannot be converted raises an error showing the
// raw number. The type picks the native form: an int32 for a date or a time, a double for both
// together. SetAsDateTimeImpl uses the same three forms, so the two must change together.
bool TDateTimeField::ReadDateTime(TDateTime* v) const {
  bool ok = false;
  std::string raw;
  switch (DataType()) {
    case TFieldType::ftDate: {
      int32_t d = 0;
      if (!GetData(&d)) return false;
      ok = TryNativeDateToDateTime(d, v);
      raw = IntText(d);
      break;
    }
    case TFieldType::ftTime: {
      int32_t t = 0;
      if (!GetData(&t)) return false;
      ok = TryNativeTimeToDateTime(t, v);
      raw = IntText(t);
      break;
    }
    default: {
      double ms = 0;
      if (!GetData(&ms)) return false;
      ok = TryNativeDateTimeToDateTime(ms, v);
      raw = FloatToStr(ms);
      break;
    }
  }
  if (!ok) DatabaseError(TDbText::kInvalidTimeStamp, {raw});
  return true;
}

double TDateTimeField::GetAsFloat() const { return GetAsDateTime(); }

void TDateTimeField::SetAsFloatImpl(double v) { SetAsDateTime(v); }

TDateTime TDateTimeField::GetAsDateTime() const {
  TDateTime v = 0;
  return ReadDateTime(&v) ? v : 0.0;
}

// Runs before the conversion to native form, so a value without a decodable date is never written.
// This also holds for time fields.
void TDateTimeField::CheckValue(TDateTime v) const {
  int y = 0, m = 0, d = 0;
  if (!std::isfinite(v) || !DecodeDate(v, &y, &m, &d)) {
    DatabaseError(TDbText::kFieldOutOfRange, {DisplayName()});
  }
}

void TDateTimeField::SetAsDateTimeImpl(TDateTime v) {
  CheckValue(v);
  switch (DataType()) {
    case TFieldType::ftDate: {
      const int32_t n = DateTimeToNativeDate(v);
      SetData(&n);
      break;
    }
    case TFieldType::ftTime: {
      const int32_t n = DateTimeToNativeTime(v);
      SetData(&n);
      break;
    }
    default: {
      const double n = DateTimeToNativeDateTime(v);
      SetData(&n);
      break;
    }
  }
}

Variant TDateTimeField::GetAsVariant() const {
  TDateTime v = 0;
  return ReadDateTime(&v) ? Variant::FromDateTime(v) : Variant::Null();
}

// --- TBytesField
// --------------------------------------------------------------------------------------

TBytesField::TBytesField() : TField(TFieldType::ftBytes, 16) {}

// Returns all Size bytes, including zeros, because binary data has no terminator to cut at.
std::string TBytesField::GetAsString() const {
  std::string buf(static_cast<std::size_t>(Size()), '\0');
  if (!GetData(buf.data())) return {};
  return buf;
}

void TBytesField::SetAsStringImpl(std::string_view v) {
  if (v.empty()) {
    Clear();
    return;
  }
  // Shorter input is padded with zeros and longer input is cut. With Size 4, "ab" is stored as
  // those two bytes and two zeros.
  std::string buf(static_cast<std::size_t>(Size()), '\0');
  std::memcpy(buf.data(), v.data(), std::min(v.size(), buf.size()));
  SetData(buf.data());
}

Variant TBytesField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromString(GetAsString());
}

// --- BLOB fields
// ----------------------------------------------------------------------------------

TBlobField::TBlobField() : TBlobField(TFieldType::ftBlob) {}
TBlobField::TBlobField(TFieldType type) : TField(type, 0) {}
TMemoField::TMemoField() : TBlobField(TFieldType::ftMemo) {}
TGraphicField::TGraphicField() : TBlobField(TFieldType::ftGraphic) {}

int64_t TBlobField::BlobSize() const {
  CheckActive();
  // CreateBlobStream takes a non-const field even for reading, hence the cast; the stream is
  // opened in read mode.
  auto stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), TBlobStreamMode::bmRead);
  return stream->Size();
}

std::string TBlobField::GetAsString() const {
  CheckActive();
  auto stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), TBlobStreamMode::bmRead);
  stream->SetPosition(0);
  return stream->ReadRemaining();
}

// Writes through a stream, in contrast to the other fields, which use SetData. An empty text takes
// the route through Clear.
void TBlobField::SetAsStringImpl(std::string_view v) {
  if (v.empty()) {
    Clear();
    return;
  }
  CheckActive();
  {
    auto stream = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
    stream->WriteString(v);
  }
  DataSet()->BlobModified(this);
}

// Empties the content by cutting the stream to zero length instead of passing a null buffer to
// SetData.
void TBlobField::Clear() {
  CheckActive();
  {
    auto stream = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
    stream->SetSize(0);
  }
  DataSet()->BlobModified(this);
}

void TBlobField::LoadFromStream(TStream& source) {
  CheckActive();
  {
    auto stream = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
    // Copies from the source's current position to its end: size 100 at position 40 gives 60
    // bytes. At the end nothing is copied, but the data set is still told of a change.
    const int64_t left = source.Size() - source.Position();
    if (left > 0) stream->CopyFrom(source, left);
  }
  // The block above destroys the stream first, so the data set is notified only after the writing
  // stream is gone.
  DataSet()->BlobModified(this);
}

void TBlobField::SaveToStream(TStream& target) const {
  const std::string content = GetAsString();
  target.WriteString(content);
}

void TBlobField::LoadFromFile(const std::string& path) {
  TMemoryStream file;
  // The file is read completely before the BLOB is opened for writing, so an exception here leaves
  // the field as it was. LoadFromStream then copies from the position at which this call leaves
  // the stream.
  file.LoadFromFile(path);
  LoadFromStream(file);
}

void TBlobField::SaveToFile(const std::string& path) const {
  TMemoryStream file(GetAsString());
  file.SaveToFile(path);
}

// Shows a placeholder and not the content: a memo gives "(Memo)" when NULL and "(MEMO)" when it
// has a value.
std::string TBlobField::DisplayText() const {
  const bool empty = IsNull();
  std::string_view text;
  switch (DataType()) {
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftOraClob:
      text = "(Memo)";
      break;
    case TFieldType::ftGraphic:
      text = "(Graphic)";
      break;
    default:
      text = "(Blob)";
      break;
  }
  // The platform shows the kind in capitals when the field has content.
  return empty ? std::string(text) : Cp1252UpperCase(text);
}

Variant TBlobField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromString(GetAsString());
}

// --- creation, definitions, lists
// ------------------------------------------------------------------

std::unique_ptr<TField> CreateFieldOfType(TFieldType type, int size) {
  // Several types share a class, and the constructor sets that class's own type: ftFmtMemo yields
  // a TMemoField whose DataType is ftMemo, and ftFixedChar yields an ftString field with the fixed
  // flag set. Types without a class raise an error that names the type.
  std::unique_ptr<TField> f;
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar: {
      auto s = std::make_unique<TStringField>();
      s->SetFixedChar(type == TFieldType::ftFixedChar);
      f = std::move(s);
      break;
    }
    case TFieldType::ftWideString:
      f = std::make_unique<TWideStringField>();
      break;
    case TFieldType::ftSmallint:
      f = std::make_unique<TSmallintField>();
      break;
    case TFieldType::ftInteger:
      f = std::make_unique<TIntegerField>();
      break;
    case TFieldType::ftWord:
      f = std::make_unique<TWordField>();
      break;
    case TFieldType::ftAutoInc:
      f = std::make_unique<TAutoIncField>();
      break;
    case TFieldType::ftLargeint:
      f = std::make_unique<TLargeintField>();
      break;
    case TFieldType::ftBoolean:
      f = std::make_unique<TBooleanField>();
      break;
    case TFieldType::ftFloat:
      f = std::make_unique<TFloatField>();
      break;
    case TFieldType::ftCurrency:
      f = std::make_unique<TCurrencyField>();
      break;
    case TFieldType::ftDate:
      f = std::make_unique<TDateField>();
      break;
    case TFieldType::ftTime:
      f = std::make_unique<TTimeField>();
      break;
    case TFieldType::ftDateTime:
      f = std::make_unique<TDateTimeField>();
      break;
    case TFieldType::ftBytes:
      f = std::make_unique<TBytesField>();
      break;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftOraClob:
      f = std::make_unique<TMemoField>();
      break;
    case TFieldType::ftGraphic:
      f = std::make_unique<TGraphicField>();
      break;
    case TFieldType::ftBlob:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
      f = std::make_unique<TBlobField>();
      break;
    default:
      DatabaseError(TDbText::kInvalidFieldValue, {FieldTypeName(type)});
  }
  // Size matters only for these four types. A size of 0 or less keeps the constructor's default,
  // which is 20 for the strings and 16 for bytes.
  if (size > 0 && (type == TFieldType::ftString || type == TFieldType::ftFixedChar ||
                   type == TFieldType::ftWideString || type == TFieldType::ftBytes)) {
    f->SetSize(size);
  }
  return f;
}

// The new field belongs to the caller and to no data set yet, so naming it needs no inactive
// check. TFields::Add compares that name with the fields already there.
std::unique_ptr<TField> TFieldDef::CreateField() const {
  auto f = CreateFieldOfType(DataType, Size);
  f->SetFieldName(Name);
  f->SetRequired(Required);
  return f;
}

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, int size, bool required) {
  // Names are compared without case, so "ID" and "Id" count as duplicates. This must precede the
  // move of name below.
  if (IndexOf(name) >= 0) DatabaseError(TDbText::kDuplicateFieldName, {name});
  TFieldDef d;
  d.Name = std::move(name);
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  // Field numbers start at 1 and are taken before the entry is added: the third definition sees a
  // count of 2 and gets 3.
  d.FieldNo = Count() + 1;
  defs_.push_back(std::move(d));
  return defs_.back();
}

int TFieldDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    if (SameFieldName(defs_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

const TFieldDef* TFieldDefs::Find(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &defs_[static_cast<std::size_t>(i)];
}

void TFields::RaiseIndexError() { DatabaseError(TDbText::kFieldIndexError); }

// Takes ownership; the returned pointer is valid until Remove or Clear destroys the field. If a
// check raises, the passed field is destroyed with the parameter.
TField* TFields::Add(std::unique_ptr<TField> field) {
  if (owner_ != nullptr) owner_->CheckInactive();
  // Fields without a name are exempt, so several of them can be in the list at once.
  if (!field->FieldName().empty() && FindField(field->FieldName()) != nullptr) {
    DatabaseError(TDbText::kDuplicateFieldName, {field->FieldName()});
  }
  // From here on the field reads, writes and checks its state through the owner. Without an owner
  // it stays unattached, and access to its data raises the closed-dataset error.
  field->dataSet_ = owner_;
  fields_.push_back(std::move(field));
  return fields_.back().get();
}

// Destroys the field, so pointers to it become invalid. A field that is not in the list is
// ignored.
void TFields::Remove(TField* field) {
  if (owner_ != nullptr) owner_->CheckInactive();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->get() == field) {
      fields_.erase(it);
      return;
    }
  }
}

void TFields::Clear() {
  if (owner_ != nullptr) owner_->CheckInactive();
  fields_.clear();
}

TField* TFields::FindField(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameFieldName(f->FieldName(), name)) return f.get();
  }
  return nullptr;
}

// Compares addresses, not names, so it finds this very object; TField::Index relies on that.
int TFields::IndexOf(const TField* field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].get() == field) return static_cast<int>(i);
  }
  return -1;
}

// Raises instead of returning null, so callers can use the result directly; FindField is the
// variant for names that may be absent.
TField* TFields::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseError(TDbText::kFieldNotFound, {name});
  return f;
}

}  // namespace platform
