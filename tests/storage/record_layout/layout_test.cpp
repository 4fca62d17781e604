/*
 * Pins the stored form of a record byte by byte: the null flags, the offsets and lengths around
 * them, each field type's encoding, and the calendar numbers used for dates. The tests mostly loop
 * over small case tables whose expected bytes are written out by hand, so a reader and a writer
 * that share the same mistake still fail. Buffers are filled with a marker value before a write,
 * which shows exactly which bytes the code touched. The tests share no state and can run in any
 * order.
 */
#include "storage/dict/record_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tessera {
namespace {

using T = TnxFieldType;
using Bytes = std::vector<uint8_t>;

// ---- Null flags --------------------------------------------------------------------------------

TEST(RecordLayoutTest, NewRecordNullFlags) {
  struct Case {
    int fieldCount;
    Bytes area;
  };
  // The area grows in 4-byte words, but only the bytes that hold a field's flag start as 0xFF.
  // With 9 fields, two bytes are 0xFF and two are zero padding; with 33, the area is 8 bytes and
  // five of them are 0xFF. The last flag byte is filled whole, even where its upper bits belong to
  // no field.
  const Case cases[] = {
      {1, {0xFF, 0, 0, 0}},
      {8, {0xFF, 0, 0, 0}},
      {9, {0xFF, 0xFF, 0, 0}},
      {32, {0xFF, 0xFF, 0xFF, 0xFF}},
      {33, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
      {83, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
  };
  for (const Case& c : cases) {
    // The 0x5A filler shows that InitNullFlags also writes the zero padding instead of relying on
    // a cleared buffer.
    Bytes area(static_cast<size_t>(NullFlagAreaSize(c.fieldCount)), 0x5A);
    InitNullFlags(area.data(), c.fieldCount);
    EXPECT_EQ(area, c.area) << c.fieldCount;
    for (int f = 0; f < c.fieldCount; ++f) EXPECT_TRUE(NullFlagIsSet(area.data(), f));
  }
}

TEST(RecordLayoutTest, NullBitsAreLittleEndianWords) {
  // Bit i of the area is word i / 32, bit i mod 32, little-endian: byte i / 8, bit i mod 8.
  struct Case {
    int field;
    size_t byte;
    uint8_t mask;
  };
  // Field 50 is word 1, bit 18, which lands in byte 6, bit 2, so its mask is 0x04. The pairs 7 and
  // 8, and 31 and 32, sit on either side of a byte edge and a word edge.
  const Case cases[] = {{0, 0, 0x01},  {7, 0, 0x80},  {8, 1, 0x01},  {31, 3, 0x80},
                        {32, 4, 0x01}, {50, 6, 0x04}, {82, 10, 0x04}};
  for (const Case& c : cases) {
    Bytes area(12, 0);
    SetNullFlag(area.data(), c.field, true);
    Bytes expected(12, 0);
    // Comparing the whole area, not just this byte, catches a write that disturbs a neighbouring
    // flag.
    expected[c.byte] = c.mask;
    EXPECT_EQ(area, expected) << c.field;
    EXPECT_TRUE(NullFlagIsSet(area.data(), c.field));
    SetNullFlag(area.data(), c.field, false);
    EXPECT_EQ(area, Bytes(12, 0)) << c.field;
  }
}

TEST(RecordLayoutTest, Geometry) {
  struct Case {
    int64_t fieldBytes;
    int64_t fieldCount;
    int32_t version;
    int64_t nullOffset;
    int64_t recordLength;
  };
  // Version 2 rounds the flag offset up to a multiple of 4, so 4170 becomes 4172, while version 1
  // puts the flags directly at 4170. The record length is the same for both: 83 fields need 12
  // flag bytes, and 4172 + 12 = 4184. A record with no fields has length 0.
  const Case cases[] = {
      {4170, 83, 2, 4172, 4184}, {4170, 83, 1, 4170, 4184}, {4, 1, 2, 4, 8},
      {1, 1, 2, 4, 8},           {0, 0, 2, 0, 0},           {64, 64, 2, 64, 72},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NullFlagOffsetFor(c.fieldBytes, c.version), c.nullOffset) << c.fieldBytes;
    EXPECT_EQ(RecordLengthFor(c.fieldBytes, c.fieldCount), c.recordLength) << c.fieldBytes;
  }
}

// ---- Field encodings ---------------------------------------------------------------------------

struct EncodingCase {
  const char* what;
  T type;
  // Characters for the string types and bytes for a byte array. For the numeric types it does not
  // affect the length: a byte field with 3 units still takes one byte.
  int32_t units;
  // The C++ type held matters as much as the number: int64_t for integers, dates and currency,
  // double for floating point and date-time, uint64_t for BLOB numbers.
  TnxFieldValue value;
  Bytes bytes;  // the whole field
};

// Numbers are little-endian: -100000 is 0xFFFE7960, stored as 60 79 FE FF. An extended has a
// 64-bit significand with an explicit leading one, then sign and exponent: -10 is -1.25 * 2^3,
// giving 0xA0 on top and 0xC002. Currency counts ten-thousandths, and a date-time is the day
// number times 86400000 plus milliseconds. Short strings spend one extra byte on the length, null
// and wide strings one extra unit on the zero end, and the unused tail is zero.
std::vector<EncodingCase> EncodingCases() {
  return {
      {"false", T::nxtBoolean, 0, false, {0x00}},
      {"true", T::nxtBoolean, 0, true, {0xFF}},
      {"char", T::nxtChar, 1, std::string("\xE9"), {0xE9}},
      {"wide char", T::nxtWideChar, 1, std::u16string(u"\u20AC"), {0xAC, 0x20}},
      {"byte", T::nxtByte, 3, int64_t{255}, {0xFF}},
      {"word16", T::nxtWord16, 5, int64_t{0xBEEF}, {0xEF, 0xBE}},
      {"word32", T::nxtWord32, 10, int64_t{0xFFFFFFFE}, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"int8", T::nxtInt8, 3, int64_t{-128}, {0x80}},
      {"int16", T::nxtInt16, 5, int64_t{-2}, {0xFE, 0xFF}},
      {"int32", T::nxtInt32, 10, int64_t{-100000}, {0x60, 0x79, 0xFE, 0xFF}},
      {"int64", T::nxtInt64, 20, int64_t{INT64_MIN}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"auto-increment", T::nxtAutoInc, 10, int64_t{7}, {7, 0, 0, 0}},
      {"revision", T::nxtRecRev, 10, int64_t{0x01020304}, {4, 3, 2, 1}},
      {"single", T::nxtSingle, 0, 1.5, {0x00, 0x00, 0xC0, 0x3F}},
      {"double", T::nxtDouble, 0, -2.0, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"extended one", T::nxtExtended, 0, 1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"extended minus ten", T::nxtExtended, 0, -10.0, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x02, 0xC0}},
      {"extended zero", T::nxtExtended, 0, 0.0, Bytes(10, 0)},
      {"currency 1.2345", T::nxtCurrency, 0, int64_t{12345}, {0x39, 0x30, 0, 0, 0, 0, 0, 0}},
      {"date 1899-12-30", T::nxtDate, 0, int64_t{693594}, {0x5A, 0x95, 0x0A, 0x00}},
      {"time 23:59:59.999", T::nxtTime, 0, int64_t{86399999}, {0xFF, 0x5B, 0x26, 0x05}},
      {"date-time",
       T::nxtDateTime,
       0,
       693594.0 * 86400000.0 + 1000.0,
       {0x00, 0xF4, 0x2D, 0x84, 0x5D, 0x40, 0xCB, 0x42}},
      {"interval", T::nxtInterval, 0, 86400000.0, {0, 0, 0, 0, 0x70, 0x99, 0x94, 0x41}},
      {"BLOB", T::nxtBlob, 0, uint64_t{0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"memo", T::nxtBlobMemo, 0, uint64_t{0}, Bytes(8, 0)},
      {"graphic", T::nxtBlobGraphic, 0, uint64_t{UINT64_MAX}, Bytes(8, 0xFF)},
      {"byte array", T::nxtByteArray, 3, Bytes{0, 0xFF, 7}, {0, 0xFF, 7}},
      {"short string", T::nxtShortString, 4, std::string("ab"), {2, 'a', 'b', 0, 0}},
      {"full short string", T::nxtShortString, 2, std::string("RM"), {2, 'R', 'M'}},
      {"empty short string", T::nxtShortString, 2, std::string(), {0, 0, 0}},
      {"null string", T::nxtNullString, 4, std::string("xyz"), {'x', 'y', 'z', 0, 0}},
      {"full null string", T::nxtNullString, 3, std::string("xyz"), {'x', 'y', 'z', 0}},
      {"wide string", T::nxtWideString, 2, std::u16string(u"\u00E8"), {0xE8, 0x00, 0, 0, 0, 0}},
      {"full wide string", T::nxtWideString, 2, std::u16string(u"ab"), {'a', 0, 'b', 0, 0, 0}},
  };
}

TEST(RecordLayoutTest, EveryFieldEncodingRoundTrips) {
  const std::vector<EncodingCase> cases = EncodingCases();
  // Every type is covered.
  std::vector<bool> seen(kFieldTypeCount, false);
  // The type's numeric value is the index, so a type added to the enumeration without a case here
  // fails by name.
  for (const EncodingCase& c : cases) seen[static_cast<size_t>(c.type)] = true;
  for (int t = 0; t < kFieldTypeCount; ++t) EXPECT_TRUE(seen[t]) << FieldTypeName(T(t));

  for (const EncodingCase& c : cases) {
    const auto length = static_cast<size_t>(FieldTypeLength(c.type, c.units));
    // Fatal on a mismatch, because the write and the read below rely on the field having exactly
    // this many bytes.
    ASSERT_EQ(length, c.bytes.size()) << c.what;
    Bytes field(length, 0xA5);
    ASSERT_TRUE(WriteFieldValue(c.type, c.units, field.data(), c.value)) << c.what;
    EXPECT_EQ(field, c.bytes) << c.what;
    // Reads the hand-written bytes, not the ones just written, so reading is tested independently
    // of writing.
    EXPECT_EQ(ReadFieldValue(c.type, c.units, c.bytes.data()), c.value) << c.what;
  }
}

TEST(RecordLayoutTest, ValuesThatDoNotFitAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    T type;
    int32_t units;
    TnxFieldValue value;
  };
  // Range cases sit just past a limit where they can: 256 for a byte, -129 for an int8, 2^31 for
  // an int32. Others hold the wrong C++ type, which is refused, not converted. A zero inside a
  // null or wide string is refused because reading stops at the first zero, so "a\0b" would come
  // back as "a". Those literals need the explicit length 3, or the string constructor would stop
  // at the zero too.
  const Case cases[] = {
      {"byte too big", T::nxtByte, 3, int64_t{256}},
      {"byte negative", T::nxtByte, 3, int64_t{-1}},
      {"word16 too big", T::nxtWord16, 5, int64_t{65536}},
      {"word32 negative", T::nxtWord32, 10, int64_t{-1}},
      {"int8 too small", T::nxtInt8, 3, int64_t{-129}},
      {"int16 too big", T::nxtInt16, 5, int64_t{32768}},
      {"int32 too big", T::nxtInt32, 10, int64_t{1} << 31},
      {"date beyond 32 bits", T::nxtDate, 0, int64_t{1} << 40},
      {"auto-increment negative", T::nxtAutoInc, 10, int64_t{-5}},
      {"single beyond its range", T::nxtSingle, 0, 1e300},
      {"string for an integer", T::nxtInt32, 10, std::string("1")},
      {"integer for a double", T::nxtDouble, 0, int64_t{1}},
      {"integer for a Boolean", T::nxtBoolean, 0, int64_t{1}},
      {"two chars", T::nxtChar, 1, std::string("ab")},
      {"no wide char", T::nxtWideChar, 1, std::u16string()},
      {"short string too long", T::nxtShortString, 2, std::string("ROM")},
      {"null string too long", T::nxtNullString, 2, std::string("abc")},
      {"null string with a zero byte", T::nxtNullString, 4, std::string("a\0b", 3)},
      {"wide string too long", T::nxtWideString, 1, std::u16string(u"ab")},
      {"wide string with a zero unit", T::nxtWideString, 4, std::u16string(u"a\0b", 3)},
      {"byte array of another length", T::nxtByteArray, 3, Bytes{1, 2}},
      {"BLOB number as a signed integer", T::nxtBlob, 0, int64_t{1}},
  };
  for (const Case& c : cases) {
    const auto length =
        static_cast<size_t>(FieldTypeLength(c.type, StoredFieldUnits(c.type, c.units)));
    Bytes field(length, 0xA5);
    EXPECT_FALSE(WriteFieldValue(c.type, c.units, field.data(), c.value)) << c.what;
    // The filler must survive whole: a refused write leaves the old field contents usable, so
    // checks have to come before the first byte is stored.
    EXPECT_EQ(field, Bytes(length, 0xA5)) << c.what;
  }
}

TEST(RecordLayoutTest, DamagedStringFieldsAreReadWithinTheField) {
  // A length byte beyond the units is cut at the units.
  const Bytes shortString = {9, 'a', 'b', 'c'};
  // The length byte says 9 but only 3 characters follow; trusting it would read past the 4-byte
  // field.
  EXPECT_EQ(GetShortStringField(shortString.data(), 3), "abc");
  // Strings without their zero end stop at the units.
  const Bytes nullString = {'x', 'y', 'z', 'w'};
  // The 'w' stands where the zero end belongs, so it is not returned as a character.
  EXPECT_EQ(GetNullStringField(nullString.data(), 3), "xyz");
  const Bytes wideString = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(GetWideStringField(wideString.data(), 2), u"ab");
  // Bytes after the characters of a short string are not significant.
  const Bytes trailing = {1, 'q', 'j', 'k'};
  EXPECT_EQ(GetShortStringField(trailing.data(), 3), "q");
  // Any non-zero Boolean byte is true.
  const uint8_t one = 1;
  EXPECT_TRUE(GetBooleanField(&one));
}

TEST(RecordLayoutTest, ExtendedSpecialValues) {
  // An extended has more significand and exponent bits than a double, so each of these, denormals
  // included, must survive exactly and can be compared without a tolerance.
  const double values[] = {
      0.0,
      -0.0,
      1.0 / 3.0,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min() * 12345,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      123456789.125,
  };
  for (const double value : values) {
    uint8_t field[10];
    PutExtendedField(field, value);
    const double back = GetExtendedField(field);
    EXPECT_EQ(back, value) << value;
    // Needed next to the equality check because -0.0 == 0.0, so a lost sign would pass there.
    EXPECT_EQ(std::signbit(back), std::signbit(value)) << value;
  }
  uint8_t field[10];
  PutExtendedField(field, std::numeric_limits<double>::quiet_NaN());
  // Byte 9 holds the sign and the top seven exponent bits, all ones for a NaN. The sign is masked
  // out because a NaN may carry either.
  EXPECT_EQ(field[9] & 0x7F, 0x7F);
  EXPECT_TRUE(std::isnan(GetExtendedField(field)));

  // Extended values beyond the double range become infinities or zero.
  const struct {
    // Exponent 0x7FFE is finite in extended, about 2^16383, yet far above the largest double, so
    // it becomes infinity. Exponents 0 and 1 lie far below the smallest denormal double and become
    // zero.
    Bytes bytes;
    double expected;
  } narrowing[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F}, std::numeric_limits<double>::infinity()},
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80}, -0.0},
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x00}, 0.0},
      // 1 + 2^-63 rounds to 1.
      {{1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, 1.0},
  };
  for (const auto& c : narrowing) EXPECT_EQ(GetExtendedField(c.bytes.data()), c.expected);
}

TEST(RecordLayoutTest, DayNumbers) {
  struct Case {
    TnxCalendarDate date;
    int32_t dayNumber;
  };
  // Day 1 is 1 January of year 1, in Gregorian rules carried back to that year, so the last day of
  // year 1 is 365. The February and March 2000 rows are consecutive, with the leap day between
  // them counted.
  const Case cases[] = {
      {{1, 1, 1}, 1},
      {{1, 12, 31}, 365},
      {{1899, 12, 30}, 693594},
      {{1970, 1, 1}, 719163},
      {{2000, 2, 29}, 730179},
      {{2000, 3, 1}, 730180},
      {{9999, 12, 31}, 3652059},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsValidCalendarDate(c.date));
    EXPECT_EQ(DayNumberFromDate(c.date), c.dayNumber) << c.date.year;
    EXPECT_EQ(DateFromDayNumber(c.dayNumber), c.date) << c.dayNumber;
  }
  // 1900 has no 29 February because a century year is leap only when divisible by 400. Years
  // outside 1 to 9999 are refused, as are month 13 and day 0.
  const TnxCalendarDate invalid[] = {{1900, 2, 29}, {2001, 2, 29}, {2000, 4, 31}, {0, 1, 1},
                                     {10000, 1, 1}, {2000, 13, 1}, {2000, 1, 0}};
  for (const TnxCalendarDate& date : invalid) {
    EXPECT_FALSE(IsValidCalendarDate(date)) << date.year << "-" << date.month << "-" << date.day;
  }
  // Every day of a leap-year span round-trips.
  for (int32_t day = DayNumberFromDate({1999, 12, 1}); day < DayNumberFromDate({2001, 3, 1});
       ++day) {
    // Covers 1 December 1999 up to 28 February 2001, so it crosses two year ends and the leap day.
    // Being fatal, it stops at the first bad day instead of reporting hundreds.
    ASSERT_EQ(DayNumberFromDate(DateFromDayNumber(day)), day);
  }
}

TEST(RecordLayoutTest, CurrentLocalNowIsADayAndATimeOfDay) {
  const TnxLocalNow now = CurrentLocalNow();
  EXPECT_GT(now.dayNumber, DayNumberFromDate({2020, 1, 1}));
  EXPECT_GE(now.msOfDay, 0);
  // Strictly less: a full day's worth of milliseconds would belong to the next day number.
  EXPECT_LT(now.msOfDay, kMsPerDay);
}

}  // namespace
}  // namespace tessera
