/*
 * Answers what the dictionary must know about a field type through one name table and a set of
 * switches, with no state that changes. When a stored dictionary is read, a name is first turned
 * into a type, then the raw units and decimals are normalised for that type, and the length is
 * computed from the normalised units. The compatibility test stands apart from this path and
 * compares group numbers.
 */
#include "storage/dict/field_types.h"

#include <array>

namespace tessera {
namespace {

// A name's position must equal its enumerator's value, since lookups in both directions cast
// between index and type. The names are written into stored dictionaries, so changing one makes
// existing streams fail with nxe_InvalidFieldType.
constexpr std::array<std::string_view, kFieldTypeCount> kTypeNames = {
    "nxtBoolean",    "nxtChar",        "nxtWideChar",  "nxtByte",        "nxtWord16",
    "nxtWord32",     "nxtInt8",        "nxtInt16",     "nxtInt32",       "nxtInt64",
    "nxtAutoInc",    "nxtSingle",      "nxtDouble",    "nxtExtended",    "nxtCurrency",
    "nxtDate",       "nxtTime",        "nxtDateTime",  "nxtInterval",    "nxtBlob",
    "nxtBlobMemo",   "nxtBlobGraphic", "nxtByteArray", "nxtShortString", "nxtNullString",
    "nxtWideString", "nxtRecRev",
};

// Out-of-range units become the maximum, not the nearest bound: with a maximum of 5, both -1 and 7
// give 5, while 0 stays 0.
int32_t ClampUnits(int32_t units, int32_t maximum) {
  return (units < 0 || units > maximum) ? maximum : units;
}

}  // namespace

std::string_view FieldTypeName(TnxFieldType type) { return kTypeNames[static_cast<size_t>(type)]; }

std::optional<TnxFieldType> FieldTypeFromName(std::string_view name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<TnxFieldType>(i);
  }
  return std::nullopt;
}

std::optional<TnxFieldType> FieldTypeFromNumber(int number) {
  // The check must precede the cast: the enum is stored in a uint8_t, so 256 would otherwise wrap
  // to 0, nxtBoolean.
  if (number < 0 || number >= kFieldTypeCount) return std::nullopt;
  return static_cast<TnxFieldType>(number);
}

int32_t StoredFieldUnits(TnxFieldType type, int32_t units) {
  using T = TnxFieldType;
  switch (type) {
    case T::nxtBoolean:
    case T::nxtDate:
    case T::nxtTime:
    case T::nxtDateTime:
    case T::nxtInterval:
    case T::nxtBlob:
    case T::nxtBlobMemo:
    case T::nxtBlobGraphic:
      return 0;
    case T::nxtChar:
    case T::nxtWideChar:
      return 1;
    case T::nxtByte:
    case T::nxtInt8:
      return ClampUnits(units, 3);
    case T::nxtWord16:
    case T::nxtInt16:
      return ClampUnits(units, 5);
    case T::nxtWord32:
    case T::nxtInt32:
      return ClampUnits(units, 10);
    case T::nxtInt64:
      return ClampUnits(units, 20);
    case T::nxtAutoInc:
    case T::nxtRecRev:
      return 10;
    case T::nxtShortString:
      // Only the upper bound is applied; negative units pass through, and FieldTypeLength then
      // reports them as -1.
      return units > kMaxShortStringUnits ? kMaxShortStringUnits : units;
    case T::nxtSingle:
    case T::nxtDouble:
    case T::nxtExtended:
    case T::nxtCurrency:
    case T::nxtByteArray:
    case T::nxtNullString:
    case T::nxtWideString:
      return units;
  }
  return units;
}

int32_t StoredFieldDecimals(TnxFieldType type, int32_t decimals) {
  switch (type) {
    case TnxFieldType::nxtSingle:
    case TnxFieldType::nxtDouble:
    case TnxFieldType::nxtExtended:
    case TnxFieldType::nxtCurrency:
      return decimals;
    default:
      return 0;
  }
}

// The 64-bit result keeps the sized types from overflowing: nxtWideString with 2147483647 units
// gives 4294967296.
int64_t FieldTypeLength(TnxFieldType type, int32_t storedUnits) {
  using T = TnxFieldType;
  switch (type) {
    case T::nxtBoolean:
    case T::nxtChar:
    case T::nxtByte:
    case T::nxtInt8:
      return 1;
    case T::nxtWideChar:
    case T::nxtWord16:
    case T::nxtInt16:
      return 2;
    case T::nxtWord32:
    case T::nxtInt32:
    case T::nxtAutoInc:
    case T::nxtSingle:
    case T::nxtDate:
    case T::nxtTime:
    case T::nxtRecRev:
      return 4;
    case T::nxtInt64:
    case T::nxtDouble:
    case T::nxtCurrency:
    case T::nxtDateTime:
    case T::nxtInterval:
    case T::nxtBlob:
    case T::nxtBlobMemo:
    case T::nxtBlobGraphic:
      return 8;
    case T::nxtExtended:
      return 10;
    case T::nxtByteArray:
      return storedUnits < 0 ? -1 : int64_t{storedUnits};
    case T::nxtShortString:
    case T::nxtNullString:
      return storedUnits < 0 ? -1 : int64_t{storedUnits} + 1;
    case T::nxtWideString:
      // Widening comes before the multiplication; 10 units take 22 bytes.
      return storedUnits < 0 ? -1 : int64_t{storedUnits} * 2 + 2;
  }
  return -1;
}

bool IsBlobFieldType(TnxFieldType type) {
  return type == TnxFieldType::nxtBlob || type == TnxFieldType::nxtBlobMemo ||
         type == TnxFieldType::nxtBlobGraphic;
}

bool IsSizedFieldType(TnxFieldType type) {
  return type == TnxFieldType::nxtByteArray || type == TnxFieldType::nxtShortString ||
         type == TnxFieldType::nxtNullString || type == TnxFieldType::nxtWideString;
}

// ReadStoredForm combines this with the stored flag, so a required mark on such a type is dropped
// without an error.
bool FieldTypeAllowsRequired(TnxFieldType type) {
  return type != TnxFieldType::nxtAutoInc && type != TnxFieldType::nxtRecRev;
}

namespace {
// The group a type belongs to for compatibility; types outside the groups form their own.
int CompatibilityGroup(TnxFieldType type) {
  switch (type) {
    case TnxFieldType::nxtWord32:
    case TnxFieldType::nxtAutoInc:
    case TnxFieldType::nxtRecRev:
      // Group numbers start above the highest type number, 26, so they can't collide with the
      // default branch. nxtInt32 yields 8 there and doesn't match nxtWord32 at 100, despite their
      // equal length.
      return 100;
    case TnxFieldType::nxtDateTime:
    case TnxFieldType::nxtInterval:
      return 101;
    case TnxFieldType::nxtBlob:
    case TnxFieldType::nxtBlobMemo:
    case TnxFieldType::nxtBlobGraphic:
      return 102;
    default:
      return static_cast<int>(type);
  }
}
}  // namespace

bool FieldTypesCompatible(TnxFieldType a, TnxFieldType b) {
  return CompatibilityGroup(a) == CompatibilityGroup(b);
}

}  // namespace tessera
