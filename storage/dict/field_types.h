// The 27 field types of a table and what the data dictionary derives from a type: its stored
// name, its length in the record for a number of units, how its units and decimals are stored,
// and which types count as interchangeable when two dictionaries or record layouts are matched.
//
// Type table (length in bytes of the field inside the record buffer; units as stored):
//
//   #   Name               Length                    Units (stored)        Decimals
//   0   nxtBoolean         1                         0                     0
//   1   nxtChar            1                         1                     0
//   2   nxtWideChar        2                         1                     0
//   3   nxtByte            1                         0-3, else 3           0
//   4   nxtWord16          2                         0-5, else 5           0
//   5   nxtWord32          4                         0-10, else 10         0
//   6   nxtInt8            1                         0-3, else 3           0
//   7   nxtInt16           2                         0-5, else 5           0
//   8   nxtInt32           4                         0-10, else 10         0
//   9   nxtInt64           8                         0-20, else 20         0
//   10  nxtAutoInc         4                         10                    0
//   11  nxtSingle          4                         as given              as given
//   12  nxtDouble          8                         as given              as given
//   13  nxtExtended        10                        as given              as given
//   14  nxtCurrency        8                         as given              as given
//   15  nxtDate            4                         0                     0
//   16  nxtTime            4                         0                     0
//   17  nxtDateTime        8                         0                     0
//   18  nxtInterval        8                         0                     0
//   19  nxtBlob            8                         0                     0
//   20  nxtBlobMemo        8                         0                     0
//   21  nxtBlobGraphic     8                         0                     0
//   22  nxtByteArray       units                     as given              0
//   23  nxtShortString     units + 1                 as given, at most 255 0
//   24  nxtNullString      units + 1                 as given              0
//   25  nxtWideString      units x 2 + 2             as given              0
//   26  nxtRecRev          4                         10                    0
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessera {

// A field's engine type. The numeric values are the type numbers above.
enum class TnxFieldType : uint8_t {
  nxtBoolean = 0,
  nxtChar = 1,
  nxtWideChar = 2,
  nxtByte = 3,
  nxtWord16 = 4,
  nxtWord32 = 5,
  nxtInt8 = 6,
  nxtInt16 = 7,
  nxtInt32 = 8,
  nxtInt64 = 9,
  nxtAutoInc = 10,
  nxtSingle = 11,
  nxtDouble = 12,
  nxtExtended = 13,
  nxtCurrency = 14,
  nxtDate = 15,
  nxtTime = 16,
  nxtDateTime = 17,
  nxtInterval = 18,
  nxtBlob = 19,
  nxtBlobMemo = 20,
  nxtBlobGraphic = 21,
  nxtByteArray = 22,
  nxtShortString = 23,
  nxtNullString = 24,
  nxtWideString = 25,
  nxtRecRev = 26,
};

// Number of field types; every TnxFieldType value is below it.
inline constexpr int kFieldTypeCount = 27;

// Longest string a "nxtShortString" field holds (its length byte limits it).
inline constexpr int32_t kMaxShortStringUnits = 255;

// The stored name of a type ("nxtBoolean" ... "nxtRecRev").
std::string_view FieldTypeName(TnxFieldType type);

// The type stored under `name` (exact, case-sensitive match), or nothing for an unknown name.
std::optional<TnxFieldType> FieldTypeFromName(std::string_view name);

// The type with number `number`, or nothing when the number is not 0..26.
std::optional<TnxFieldType> FieldTypeFromNumber(int number);

// The units as the dictionary stores them for a field of `type` asked for with `units`: the
// integer types clamp to their range (a value outside it becomes the maximum), the fixed types
// store their fixed value, "nxtShortString" caps at 255, the others keep the value given.
int32_t StoredFieldUnits(TnxFieldType type, int32_t units);

// The decimals as stored: as given for "nxtSingle", "nxtDouble", "nxtExtended" and
// "nxtCurrency", 0 for every other type.
int32_t StoredFieldDecimals(TnxFieldType type, int32_t decimals);

// The length in bytes of a field of `type` with the stored units `storedUnits` (the result of
// StoredFieldUnits). Returns a negative value when the units give no valid length (negative
// units of a sized type).
int64_t FieldTypeLength(TnxFieldType type, int32_t storedUnits);

// True for "nxtBlob", "nxtBlobMemo" and "nxtBlobGraphic".
bool IsBlobFieldType(TnxFieldType type);

// True when the type's length follows its units (byte array and the three string types).
bool IsSizedFieldType(TnxFieldType type);

// True when a field of `type` may be marked required ("nxtAutoInc" and "nxtRecRev" may not:
// the engine fills them itself).
bool FieldTypeAllowsRequired(TnxFieldType type);

// True when the two types are the same or lie in one of the groups {"nxtWord32", "nxtAutoInc",
// "nxtRecRev"}, {"nxtDateTime", "nxtInterval"}, {"nxtBlob", "nxtBlobMemo", "nxtBlobGraphic"}.
// This decides whether two field descriptors, and two record layouts, are compatible.
bool FieldTypesCompatible(TnxFieldType a, TnxFieldType b);

}  // namespace tessera
