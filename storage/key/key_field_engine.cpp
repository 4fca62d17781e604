/*
 * Converts one record field into its part of a key and compares two such parts. An engine chooses
 * a build and a compare function from the field type when it is constructed; the digits-only
 * variant then replaces just the build function. A part is as long as the field itself, so the
 * same length helpers serve both record fields and key parts. String builders zero whatever
 * follows the text, and case and locale rules act only in comparisons, so keys keep the letters as
 * they were stored. Engines are created by name through a registry.
 */
#include "storage/key/key_field_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "infra/endian.h"
#include "platform/text/cp1252.h"
#include "storage/dict/data_dictionary.h"
#include "storage/key/key_engine.h"

namespace tessera {
namespace {

using Engine = TnxCompositeKeyFieldEngine;

// ---- Lengths of the characters in key parts ----------------------------------------------------

// Characters of a short-string key part: its length byte, never more than the part holds.
size_t ShortStringChars(const uint8_t* part, int32_t keyLength) {
  // The bound keeps reads inside the part: with a key length of 21, a length byte of 200 counts as
  // 20 characters.
  return std::min<size_t>(part[0], static_cast<size_t>(keyLength - 1));
}

// The last byte is reserved for the terminator and is not searched. With a key length of 11, text
// without a zero in its first 10 bytes counts as 10 characters.
size_t NullStringChars(const uint8_t* part, int32_t keyLength) {
  const size_t limit = static_cast<size_t>(keyLength - 1);
  const void* zero = std::memchr(part, 0, limit);
  return zero == nullptr ? limit : static_cast<size_t>(static_cast<const uint8_t*>(zero) - part);
}

// The key length is in bytes and the result in UTF-16 units, with one unit kept for the
// terminator: 42 bytes hold at most 20 units. A surrogate pair counts as two.
size_t WideStringUnits(const uint8_t* part, int32_t keyLength) {
  const size_t limit = static_cast<size_t>((keyLength - 2) / 2);
  size_t n = 0;
  while (n < limit && getU16(part + 2 * n) != 0) ++n;
  return n;
}

// A partial length of 5 cuts 12 characters to 5 and leaves 3 as they are; 0 means no cut.
size_t CutToPartial(size_t chars, int32_t partialLength) {
  return partialLength > 0 ? std::min(chars, static_cast<size_t>(partialLength)) : chars;
}

// ---- Build functions
// -----------------------------------------------------------------------------

void BuildCopy(const Engine& engine, const uint8_t* field, uint8_t* part, int32_t) {
  std::memcpy(part, field, static_cast<size_t>(engine.KeyLength()));
}

void BuildShortString(const Engine& engine, const uint8_t* field, uint8_t* part,
                      int32_t partialLength) {
  const size_t chars = CutToPartial(ShortStringChars(field, engine.KeyLength()), partialLength);
  // Clears the bytes behind the text, so leftovers in the record field do not reach the key. The
  // part is wiped before the field is copied, so the two must not overlap.
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  part[0] = static_cast<uint8_t>(chars);
  std::memcpy(part + 1, field + 1, chars);
}

void BuildNullString(const Engine& engine, const uint8_t* field, uint8_t* part,
                     int32_t partialLength) {
  const size_t chars = CutToPartial(NullStringChars(field, engine.KeyLength()), partialLength);
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  // At most KeyLength() - 1 characters are copied, so the zero fill always leaves a terminator.
  std::memcpy(part, field, chars);
}

void BuildWideString(const Engine& engine, const uint8_t* field, uint8_t* part,
                     int32_t partialLength) {
  const size_t units = CutToPartial(WideStringUnits(field, engine.KeyLength()), partialLength);
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  // The count is in units, hence the doubling to bytes. The last two bytes of the part stay zero.
  std::memcpy(part, field, 2 * units);
}

// Takes a wide argument so that both bytes and UTF-16 units fit. Only the ASCII digits pass; other
// Unicode digits are dropped.
bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// The partial length limits the digits kept, not the characters read. From "12-34-56" with a
// partial length of 4, the loop skips the first dash, stops after "1234" and stores length 4.
void BuildShortStringDigits(const Engine& engine, const uint8_t* field, uint8_t* part,
                            int32_t partialLength) {
  const size_t chars = ShortStringChars(field, engine.KeyLength());
  const size_t limit = CutToPartial(static_cast<size_t>(engine.KeyLength() - 1), partialLength);
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  size_t n = 0;
  for (size_t i = 0; i < chars && n < limit; ++i) {
    if (IsDigit(field[1 + i])) part[1 + n++] = field[1 + i];
  }
  part[0] = static_cast<uint8_t>(n);
}

// Digits move to the front of the part and the zero fill ends them. A value without digits becomes
// an empty string, which is still not null, because BuildKey clears the null bit for it.
void BuildNullStringDigits(const Engine& engine, const uint8_t* field, uint8_t* part,
                           int32_t partialLength) {
  const size_t chars = NullStringChars(field, engine.KeyLength());
  const size_t limit = CutToPartial(static_cast<size_t>(engine.KeyLength() - 1), partialLength);
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  size_t n = 0;
  for (size_t i = 0; i < chars && n < limit; ++i) {
    if (IsDigit(field[i])) part[n++] = field[i];
  }
}

// Both the reading bound and the limit are in UTF-16 units, so positions are doubled to reach the
// bytes.
void BuildWideStringDigits(const Engine& engine, const uint8_t* field, uint8_t* part,
                           int32_t partialLength) {
  const size_t units = WideStringUnits(field, engine.KeyLength());
  const size_t limit =
      CutToPartial(static_cast<size_t>((engine.KeyLength() - 2) / 2), partialLength);
  std::memset(part, 0, static_cast<size_t>(engine.KeyLength()));
  size_t n = 0;
  for (size_t i = 0; i < units && n < limit; ++i) {
    const uint16_t unit = getU16(field + 2 * i);
    if (IsDigit(unit)) putU16(part + 2 * n++, unit);
  }
}

// ---- Compare functions
// ---------------------------------------------------------------------------

int CompareBoolean(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  // Any nonzero byte counts as true, so 1 and 255 are equal, and false sorts before true.
  return nxCompareValues(a[0] != 0, b[0] != 0);
}

int CompareU8(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getU8(a), getU8(b));
}
// Values are decoded before comparing because they are stored little-endian: 256 is 00 01 and 1 is
// 01 00, so a bytewise comparison would put 256 first.
int CompareU16(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getU16(a), getU16(b));
}
int CompareU32(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getU32(a), getU32(b));
}
int CompareI8(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getI8(a), getI8(b));
}
int CompareI16(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getI16(a), getI16(b));
}
int CompareI32(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getI32(a), getI32(b));
}
int CompareI64(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return nxCompareValues(getI64(a), getI64(b));
}

// Floating values in a total order: NaNs after every number and equal to each other.
template <typename F>
int CompareFloating(F a, F b) {
  // A NaN is the only value that differs from itself.
  const bool aNaN = a != a;
  const bool bNaN = b != b;
  // Without this step a NaN would be neither below nor above any number and would come out equal
  // to all of them, which is no consistent order for an index.
  if (aNaN || bNaN) return nxCompareValues(aNaN, bNaN);
  return nxCompareValues(a, b);
}

int CompareSingle(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  // Parts lie at any byte offset, so the bits are fetched as an integer and reinterpreted rather
  // than read through a float pointer.
  return CompareFloating(std::bit_cast<float>(getU32(a)), std::bit_cast<float>(getU32(b)));
}
int CompareDouble(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  return CompareFloating(getF64(a), getF64(b));
}

// x87 extended values compared exactly (all 64 significand bits): sign, then exponent and
// significand; zeros of either sign are equal; NaNs as for the other floating types.
int CompareExtended(const Engine&, const uint8_t* a, const uint8_t* b, int32_t) {
  struct Parts {
    bool nan;
    int sign;  // -1, 0 (zero), 1
    uint16_t exponent;
    uint64_t significand;
  };
  auto parts = [](const uint8_t* p) {
    const uint64_t significand = getU64(p);
    // The first 8 bytes hold the significand; the last 2 hold the sign in the top bit and the
    // exponent in the other 15.
    const uint16_t top = getU16(p + 8);
    const uint16_t exponent = top & 0x7FFF;
    Parts r{};
    // The mask drops the explicit integer bit, which infinity also has set. Only a nonzero
    // remainder makes a NaN, so infinities are ordered as ordinary values.
    r.nan = exponent == 0x7FFF && (significand & 0x7FFF'FFFF'FFFF'FFFFull) != 0;
    r.sign = significand == 0 ? 0 : ((top & 0x8000) != 0 ? -1 : 1);
    r.exponent = exponent;
    r.significand = significand;
    return r;
  };
  const Parts x = parts(a);
  const Parts y = parts(b);
  if (x.nan || y.nan) return nxCompareValues(x.nan, y.nan);
  // Equal signs of 0 mean both values are zero, and their exponents and sign bits must not matter.
  if (x.sign != y.sign || x.sign == 0) return nxCompareValues(x.sign, y.sign);
  int magnitude = nxCompareValues(x.exponent, y.exponent);
  if (magnitude == 0) magnitude = nxCompareValues(x.significand, y.significand);
  // Among negative values the larger magnitude comes first: -2 has a higher exponent than -1, so
  // magnitude is 1 and the result is -1.
  return x.sign * magnitude;
}

int CompareByteArray(const Engine& engine, const uint8_t* a, const uint8_t* b, int32_t) {
  const int r = std::memcmp(a, b, static_cast<size_t>(engine.KeyLength()));
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Ordinal comparison of Windows-1252 bytes, a prefix first.
int CompareBytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, bool ignoreCase) {
  const size_t n = std::min(na, nb);
  for (size_t i = 0; i < n; ++i) {
    // Folding happens byte by byte on the fly. For "a" against "B", 0x61 becomes 0x41 and sorts
    // before 0x42; with case respected, 0x61 sorts after it.
    const uint8_t x = ignoreCase ? platform::Cp1252ToUpper(a[i]) : a[i];
    const uint8_t y = ignoreCase ? platform::Cp1252ToUpper(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return nxCompareValues(na, nb);
}

// With a collation, the case rule is already among the flags it was created with, so IgnoreCase()
// is consulted only for the bytewise comparison.
int CompareText(const Engine& engine, const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  if (engine.Collation() != nullptr) {
    return engine.Collation()->CompareCp1252(
        std::string_view(reinterpret_cast<const char*>(a), na),
        std::string_view(reinterpret_cast<const char*>(b), nb));
  }
  return CompareBytes(a, na, b, nb, engine.IgnoreCase());
}

int CompareChar(const Engine& engine, const uint8_t* a, const uint8_t* b, int32_t) {
  return CompareText(engine, a, 1, b, 1);
}

// Both sides are cut, so a key holding "Smithson" equals a search key built from "Smi" when the
// partial length is 3.
int CompareShortString(const Engine& engine, const uint8_t* a, const uint8_t* b,
                       int32_t partialLength) {
  const size_t na = CutToPartial(ShortStringChars(a, engine.KeyLength()), partialLength);
  const size_t nb = CutToPartial(ShortStringChars(b, engine.KeyLength()), partialLength);
  return CompareText(engine, a + 1, na, b + 1, nb);
}

int CompareNullString(const Engine& engine, const uint8_t* a, const uint8_t* b,
                      int32_t partialLength) {
  const size_t na = CutToPartial(NullStringChars(a, engine.KeyLength()), partialLength);
  const size_t nb = CutToPartial(NullStringChars(b, engine.KeyLength()), partialLength);
  return CompareText(engine, a, na, b, nb);
}

// Uses the collation without a check; the engine's constructor creates one for every wide type.
int CompareWideChar(const Engine& engine, const uint8_t* a, const uint8_t* b, int32_t) {
  return engine.Collation()->CompareUtf16Le(a, 1, b, 1);
}

int CompareWideString(const Engine& engine, const uint8_t* a, const uint8_t* b,
                      int32_t partialLength) {
  const size_t na = CutToPartial(WideStringUnits(a, engine.KeyLength()), partialLength);
  const size_t nb = CutToPartial(WideStringUnits(b, engine.KeyLength()), partialLength);
  return engine.Collation()->CompareUtf16Le(a, na, b, nb);
}

// ---- Choice of the functions -------------------------------------------------------------------

using BuildFn = void (*)(const Engine&, const uint8_t*, uint8_t*, int32_t);
using CompareFn = int (*)(const Engine&, const uint8_t*, const uint8_t*, int32_t);

// Fixed-size values are copied as they stand. Strings need their own builders because bytes behind
// the text may differ between equal values.
BuildFn StandardBuild(TnxFieldType type) {
  switch (type) {
    case TnxFieldType::nxtShortString:
      return &BuildShortString;
    case TnxFieldType::nxtNullString:
      return &BuildNullString;
    case TnxFieldType::nxtWideString:
      return &BuildWideString;
    default:
      return &BuildCopy;
  }
}

// Types that share a stored form share a function, for instance dates with 32-bit integers and
// currency with 64-bit ones. DirectKind() recognises the functions returned here, so changing a
// mapping also changes the whole-key shortcut.
CompareFn CompareFor(TnxFieldType type) {
  switch (type) {
    case TnxFieldType::nxtBoolean:
      return &CompareBoolean;
    case TnxFieldType::nxtChar:
      return &CompareChar;
    case TnxFieldType::nxtWideChar:
      return &CompareWideChar;
    case TnxFieldType::nxtByte:
      return &CompareU8;
    case TnxFieldType::nxtWord16:
      return &CompareU16;
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtAutoInc:
    case TnxFieldType::nxtRecRev:
      return &CompareU32;
    case TnxFieldType::nxtInt8:
      return &CompareI8;
    case TnxFieldType::nxtInt16:
      return &CompareI16;
    case TnxFieldType::nxtInt32:
    case TnxFieldType::nxtDate:
    case TnxFieldType::nxtTime:
      return &CompareI32;
    case TnxFieldType::nxtInt64:
    case TnxFieldType::nxtCurrency:
      return &CompareI64;
    case TnxFieldType::nxtSingle:
      return &CompareSingle;
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtDateTime:
    case TnxFieldType::nxtInterval:
      return &CompareDouble;
    case TnxFieldType::nxtExtended:
      return &CompareExtended;
    case TnxFieldType::nxtByteArray:
      return &CompareByteArray;
    case TnxFieldType::nxtShortString:
      return &CompareShortString;
    case TnxFieldType::nxtNullString:
      return &CompareNullString;
    case TnxFieldType::nxtWideString:
      return &CompareWideString;
    // BLOB types fall through to the exception. As the constructor calls this while initialising
    // its members, no engine can exist for them.
    case TnxFieldType::nxtBlob:
    case TnxFieldType::nxtBlobMemo:
    case TnxFieldType::nxtBlobGraphic:
      break;
  }
  throw EnxKeyEngineException(nxe_CapabilityNotSupported);
}

bool IsWideType(TnxFieldType type) {
  return type == TnxFieldType::nxtWideChar || type == TnxFieldType::nxtWideString;
}

bool IsTextType(TnxFieldType type) {
  return IsWideType(type) || type == TnxFieldType::nxtChar ||
         type == TnxFieldType::nxtShortString || type == TnxFieldType::nxtNullString;
}

}  // namespace

// These are the types whose build and compare functions honour the partial length; the others
// ignore it. A single character is text but cannot be cut.
bool IsPartialKeyFieldType(TnxFieldType type) {
  return type == TnxFieldType::nxtShortString || type == TnxFieldType::nxtNullString ||
         type == TnxFieldType::nxtWideString;
}

TnxCompositeKeyFieldEngine::TnxCompositeKeyFieldEngine(const TnxKeyFieldDescriptor& keyField,
                                                       const TnxFieldDescriptor& field)
    : type_(field.FieldType()),
      keyLength_(field.Length()),
      offset_(field.Offset()),
      fieldNumber_(field.Number()),
      ascending_(keyField.Ascending()),
      build_(StandardBuild(field.FieldType())),
      compare_(CompareFor(field.FieldType())) {
  TnxCollationFlags flags;
  int32_t locale = kLocaleSystemDefault;
  if (IsTextType(type_)) {
    // The two casts are tested independently, so a descriptor matching both supplies the case rule
    // as well as the locale flags. One matching neither leaves every flag at its default.
    if (const auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(&keyField)) {
      ignoreCase_ = text->IgnoreCase();
      flags.ignoreCase = ignoreCase_;
    }
    if (const auto* ext = dynamic_cast<const TnxExtTextKeyFieldDescriptor*>(&keyField)) {
      hasLocale_ = true;
      locale = ext->Locale();
      flags.ignoreKanaType = ext->IgnoreKanaType();
      flags.ignoreNonSpace = ext->IgnoreNonSpace();
      flags.ignoreSymbols = ext->IgnoreSymbols();
      flags.ignoreWidth = ext->IgnoreWidth();
      flags.stringSort = ext->StringSort();
    }
  }
  // Wide types get a collation even without a locale of their own, using the system default, since
  // their compare functions rely on it. Other text without a locale has none and is compared
  // bytewise.
  if (hasLocale_ || IsWideType(type_)) collation_ = std::make_unique<TnxCollation>(locale, flags);
}

TnxCompositeKeyFieldEngine::~TnxCompositeKeyFieldEngine() = default;

TnxDirectKeyOrder::Kind TnxCompositeKeyFieldEngine::DirectKind() const {
  using Kind = TnxDirectKeyOrder::Kind;
  // Read from the comparison chosen, so that it can never disagree with Compare.
  static constexpr struct {
    CompareFn compare;
    Kind kind;
  } kKinds[] = {
      {&CompareI8, Kind::Int8},    {&CompareU8, Kind::UInt8},  {&CompareI16, Kind::Int16},
      {&CompareU16, Kind::UInt16}, {&CompareI32, Kind::Int32}, {&CompareU32, Kind::UInt32},
      {&CompareI64, Kind::Int64},
  };
  for (const auto& entry : kKinds) {
    if (compare_ == entry.compare) return entry.kind;
  }
  // Floating, text, boolean and byte array fields end here, so their keys go through CompareKeys.
  return Kind::None;
}

// The base constructor has already installed the standard functions. Only the builder is replaced,
// so the digit strings are compared by the usual text rules, "10" before "9" when compared
// bytewise. Types other than strings keep the standard builder.
TnxNumbersOnlyCKFE::TnxNumbersOnlyCKFE(const TnxKeyFieldDescriptor& keyField,
                                       const TnxFieldDescriptor& field)
    : TnxCompositeKeyFieldEngine(keyField, field) {
  switch (FieldType()) {
    case TnxFieldType::nxtShortString:
      SetBuildFunction(&BuildShortStringDigits);
      break;
    case TnxFieldType::nxtNullString:
      SetBuildFunction(&BuildNullStringDigits);
      break;
    case TnxFieldType::nxtWideString:
      SetBuildFunction(&BuildWideStringDigits);
      break;
    default:
      break;
  }
}

TnxKeyFieldEngineRegistry& KeyFieldEngineRegistry() {
  // The object is never deleted, so lookups stay valid while other statics are being destroyed.
  static TnxKeyFieldEngineRegistry* registry = [] {
    auto* r = new TnxKeyFieldEngineRegistry("key field");
    r->Register("", [](const TnxKeyFieldDescriptor& keyField, const TnxFieldDescriptor& field) {
      return std::make_unique<TnxCompositeKeyFieldEngine>(keyField, field);
    });
    r->Register("NumbersOnly",
                [](const TnxKeyFieldDescriptor& keyField,
                   const TnxFieldDescriptor& field) -> std::unique_ptr<TnxCompositeKeyFieldEngine> {
                  return std::make_unique<TnxNumbersOnlyCKFE>(keyField, field);
                });
    return r;
  }();
  return *registry;
}

std::unique_ptr<TnxCompositeKeyFieldEngine> CreateKeyFieldEngine(
    const TnxKeyFieldDescriptor& keyField, const TnxFieldDescriptor& field) {
  const std::string& name = keyField.ComparisonEngineName();
  try {
    return KeyFieldEngineRegistry().Create(name, keyField, field);
  } catch (const EnxEngineRegistryException&) {
    throw EnxKeyEngineException(nxe_SubEngineNotSupported,
                                "CompositeKeyFieldEngine \"%s\" is not registered", name.c_str());
  }
}

}  // namespace tessera
