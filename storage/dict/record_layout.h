// The record buffer: the fixed-length image of one record, the same in memory and on disk, and
// the encoding of every field type inside it. The data dictionary computes the geometry
// (storage/dict/data_dictionary.h); the record engine stores the buffer whole in a slot; the
// server and the client field mapping read and write field values through these helpers.
//
// Record buffer (all integers little-endian):
//
//   Offset                      Size                          Contents
//   each field's offset         each field's length           field values, back to back in
//                                                             field order, unaligned
//   field bytes                 null-flag offset - field bytes  padding, 0 to 3 zero bytes
//   null-flag offset            4 x ceil(field count / 32)    null flags
//
//   null-flag offset = field bytes rounded up to a multiple of 4 (dictionary version 2), or the
//                      field bytes themselves (version 1);
//   record length    = (field bytes rounded up to a multiple of 4) + 4 x ceil(field count / 32).
//
// Null flags: a bit array in 32-bit little-endian words; bit i (word i / 32, bit i mod 32) set
// means field i is null. Because the words are little-endian this is also byte i / 8, bit i mod 8.
// A new record has the first ceil(field count / 8) bytes of the area set to 0xFF (all fields null,
// spare bits of the last used byte too) and the rest of the area zero.
//
// Field encodings:
//
//   Type                          Bytes   Encoding
//   nxtBoolean                    1       0 = false, anything else = true (written as 0xFF)
//   nxtChar                       1       one character byte
//   nxtWideChar                   2       one UTF-16 code unit
//   nxtByte/Word16/Word32         1/2/4   unsigned integer
//   nxtInt8/Int16/Int32/Int64     1/2/4/8 signed two's-complement integer
//   nxtAutoInc, nxtRecRev         4       unsigned 32-bit integer
//   nxtSingle, nxtDouble          4/8     IEEE 754 binary32 / binary64
//   nxtExtended                   10      x87 80-bit extended: 64-bit significand with explicit
//                                         integer bit (bytes 0-7), sign and 15-bit exponent,
//                                         bias 16383 (bytes 8-9)
//   nxtCurrency                   8       signed 64-bit integer, the amount x 10000
//   nxtDate                       4       signed 32-bit day number, 1 = 0001-01-01 (proleptic
//                                         Gregorian), so 1899-12-30 = 693594
//   nxtTime                       4       signed 32-bit milliseconds since midnight
//   nxtDateTime, nxtInterval      8       binary64: day number x 86,400,000 + milliseconds
//   nxtBlob/BlobMemo/BlobGraphic  8       BLOB number, 0 = no BLOB
//   nxtByteArray                  units   the bytes
//   nxtShortString                units+1 length byte (0..units), then the characters; bytes
//                                         after the last character are not significant
//   nxtNullString                 units+1 characters ended by a zero byte, at most units of them
//   nxtWideString                 2u+2    UTF-16 code units ended by a zero unit, at most units
//
// Record references (block number high half, slot low half) are in storage/record/data_block.h.
//
// Every function here is pure (thread-safe). Pointers to a field must address the field's whole
// length; pointers to a null-flag area its whole size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/dict/field_types.h"

namespace tessera {

// ---- Geometry -------------------------------------------------------------------------------

// `value` rounded up to a multiple of 4.
constexpr int64_t RoundUpTo4(int64_t value) { return (value + 3) / 4 * 4; }

// Size of the null-flag area: 4 x ceil(fieldCount / 32). Requires: fieldCount >= 0.
constexpr int64_t NullFlagAreaSize(int64_t fieldCount) { return 4 * ((fieldCount + 31) / 32); }

// Number of null-flag bytes that a new record sets to 0xFF: ceil(fieldCount / 8).
constexpr int64_t NullFlagUsedBytes(int64_t fieldCount) { return (fieldCount + 7) / 8; }

// Offset of the null flags: field bytes rounded up to 4 for dictionary version 2 (and later), the
// field bytes for version 1.
constexpr int64_t NullFlagOffsetFor(int64_t fieldBytes, int32_t dictionaryVersion) {
  return dictionaryVersion == 1 ? fieldBytes : RoundUpTo4(fieldBytes);
}

// Record length: field bytes rounded up to 4, plus the null-flag area.
constexpr int64_t RecordLengthFor(int64_t fieldBytes, int64_t fieldCount) {
  return RoundUpTo4(fieldBytes) + NullFlagAreaSize(fieldCount);
}

// ---- Null flags -------------------------------------------------------------------------------

// True when field `field` is null. Requires: `nullFlags` is the null-flag area, field >= 0 and
// below the field count.
inline bool NullFlagIsSet(const uint8_t* nullFlags, int field) {
  return (nullFlags[field / 8] >> (field % 8)) & 1u;
}

// Sets or clears the null bit of `field`. Requires: as NullFlagIsSet.
inline void SetNullFlag(uint8_t* nullFlags, int field, bool isNull) {
  const uint8_t mask = static_cast<uint8_t>(1u << (field % 8));
  if (isNull) {
    nullFlags[field / 8] |= mask;
  } else {
    nullFlags[field / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Writes the null-flag area of a new record: ceil(fieldCount / 8) bytes 0xFF, the rest zero.
// Requires: `nullFlags` addresses NullFlagAreaSize(fieldCount) bytes.
void InitNullFlags(uint8_t* nullFlags, int fieldCount);

// ---- Scalar encodings --------------------------------------------------------------------------

inline bool GetBooleanField(const uint8_t* p) { return p[0] != 0; }
inline void PutBooleanField(uint8_t* p, bool value) { p[0] = value ? 0xFF : 0x00; }

// x87 80-bit extended precision. Encoding a double is exact; decoding rounds to the nearest
// double (values beyond the double range become infinities, tiny ones subnormal or zero). NaNs
// keep their sign and the top bits of their payload; the quiet bit is set.
void PutExtendedField(uint8_t* p, double value);
double GetExtendedField(const uint8_t* p);

// Currency: the amount x 10000 as a signed 64-bit integer.
inline constexpr int64_t kCurrencyScale = 10000;

// ---- Dates and times ---------------------------------------------------------------------------

inline constexpr int32_t kMsPerDay = 86'400'000;
// Day number of 1899-12-30 (day 0 of the desktop platform's date-time values).
inline constexpr int32_t kDayNumberOf18991230 = 693594;

// A calendar date of the proleptic Gregorian calendar.
struct TnxCalendarDate {
  int32_t year = 1;
  int32_t month = 1;  // 1..12
  int32_t day = 1;    // 1..days in month
  bool operator==(const TnxCalendarDate&) const = default;
};

// True when the date exists and lies in 0001-01-01 .. 9999-12-31.
bool IsValidCalendarDate(const TnxCalendarDate& date);

// Day number of a date (1 = 0001-01-01). Requires: IsValidCalendarDate(date).
int32_t DayNumberFromDate(const TnxCalendarDate& date);

// The date of a day number. Requires: 1 <= dayNumber <= DayNumberFromDate(9999-12-31).
TnxCalendarDate DateFromDayNumber(int32_t dayNumber);

// The "nxtDateTime" value of a day number and the milliseconds since midnight.
inline double MakeDateTimeValue(int32_t dayNumber, int32_t msOfDay) {
  return static_cast<double>(dayNumber) * kMsPerDay + msOfDay;
}

// The current local date and time, as a current-date-time default writes it.
struct TnxLocalNow {
  int32_t dayNumber = 0;  // today's day number
  int32_t msOfDay = 0;    // milliseconds since local midnight
};

// Reads the system clock and the local time zone. Thread-safe.
TnxLocalNow CurrentLocalNow();

// ---- Strings -----------------------------------------------------------------------------------

// "nxtShortString": the characters (a length byte above `units` is cut to `units`, so a damaged
// record never reads beyond the field).
std::string GetShortStringField(const uint8_t* p, int32_t units);
// Writes the length byte and the characters, zeroing the rest of the field. Returns false (and
// writes nothing) when `text` is longer than `units`. Requires: units <= 255.
bool PutShortStringField(uint8_t* p, int32_t units, std::string_view text);

// "nxtNullString": the characters up to the first zero byte, at most `units`.
std::string GetNullStringField(const uint8_t* p, int32_t units);
// Returns false (nothing written) when `text` is longer than `units` or holds a zero byte.
bool PutNullStringField(uint8_t* p, int32_t units, std::string_view text);

// "nxtWideString": the code units up to the first zero unit, at most `units`.
std::u16string GetWideStringField(const uint8_t* p, int32_t units);
// Returns false (nothing written) when `text` is longer than `units` or holds a zero unit.
bool PutWideStringField(uint8_t* p, int32_t units, std::u16string_view text);

// ---- Values of any type ----------------------------------------------------------------------

// The value of one field, by type:
//   bool                  nxtBoolean
//   int64_t               the integer types, nxtAutoInc, nxtRecRev, nxtCurrency (amount x
//                         10000), nxtDate (day number), nxtTime (milliseconds)
//   uint64_t              the three BLOB types (BLOB number)
//   double                nxtSingle, nxtDouble, nxtExtended, nxtDateTime, nxtInterval
//   std::string           nxtChar (one byte), nxtShortString, nxtNullString
//   std::u16string        nxtWideChar (one unit), nxtWideString
//   std::vector<uint8_t>  nxtByteArray
using TnxFieldValue = std::variant<bool, int64_t, uint64_t, double, std::string, std::u16string,
                                   std::vector<uint8_t>>;

// Decodes the field of `type` with stored units `units` at `p`.
TnxFieldValue ReadFieldValue(TnxFieldType type, int32_t units, const uint8_t* p);

// Encodes `value` into the field at `p` (its whole length; unused bytes become zero). Returns
// false and writes nothing when the value has the wrong alternative for the type, lies outside
// the type's range (integers), or does not fit (strings, byte arrays of another length,
// characters of another length). A double stored in "nxtSingle" is rounded to binary32; a
// finite double beyond the binary32 range is refused.
bool WriteFieldValue(TnxFieldType type, int32_t units, uint8_t* p, const TnxFieldValue& value);

}  // namespace tessera
