/*
 * Turns single field values into their bytes inside a record buffer and back, and sets up the null
 * flags of a new record. ReadFieldValue and WriteFieldValue switch on the field type and pass the
 * work to the endian helpers or to the extended and string functions here, with PutInteger
 * checking integer ranges. The date functions convert between calendar dates and day numbers by
 * way of days since 1970-01-01. Nothing is kept between calls. The value functions neither read
 * nor change the null flags, so a caller has to handle those itself.
 */
#include "storage/dict/record_layout.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "infra/endian.h"

namespace tessera {

void InitNullFlags(uint8_t* nullFlags, int fieldCount) {
  const auto area = static_cast<size_t>(NullFlagAreaSize(fieldCount));
  const auto used = static_cast<size_t>(NullFlagUsedBytes(fieldCount));
  // The whole area is zeroed before the used bytes are set; the other order would wipe the flags.
  // With 10 fields the area is 4 bytes and 2 are used, giving FF FF 00 00.
  std::memset(nullFlags, 0, area);
  std::memset(nullFlags, 0xFF, used);
}

// ---- Extended ---------------------------------------------------------------------------------
//
// x87 extended layout in the 10 bytes: bytes 0-7 the 64-bit significand (bit 63 the explicit
// integer bit), bytes 8-9 bit 15 the sign and bits 0-14 the exponent (bias 16383; 0x7FFF for
// infinities and NaNs).

void PutExtendedField(uint8_t* p, double value) {
  // The bits are copied out with memcpy because reading a double through a uint64_t pointer would
  // break the aliasing rules.
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  uint16_t extExponent;
  uint64_t significand;
  if (exponent == 0x7FF) {
    extExponent = 0x7FFF;
    // The shift by 11 lines up the 52 fraction bits of a double just below bit 63, the integer bit
    // that the extended format stores explicitly.
    significand = (uint64_t{1} << 63) | (fraction << 11);
    if (fraction != 0) significand |= uint64_t{1} << 62;  // quiet NaN
  } else if (exponent == 0) {
    // Zero needs its own case because the loop below would never find a set bit in it. The sign is
    // added at the end, so -0.0 survives.
    if (fraction == 0) {
      extExponent = 0;
      significand = 0;
    } else {
      // Subnormal double: normalise (the extended range holds it as a normal number).
      int shift = 0;
      // Shifts until the top set bit reaches bit 52, where the implied integer bit of a normal
      // double would be. The shift by 11 afterwards then puts it at bit 63.
      while ((fraction & (uint64_t{1} << 52)) == 0) {
        fraction <<= 1;
        ++shift;
      }
      // A subnormal double has the scale of exponent 1, and each shift lowers that by one. For the
      // smallest one, 2^-1074, the fraction is 1, shift ends at 52 and the stored exponent is
      // 15309, which is -1074 + 16383.
      extExponent = static_cast<uint16_t>(1 - 1023 - shift + 16383);
      significand = fraction << 11;
    }
  } else {
    // Only the bias changes, from 1023 to 16383. For 1.0 the exponent 1023 becomes 16383 and the
    // significand is just bit 63.
    extExponent = static_cast<uint16_t>(exponent - 1023 + 16383);
    significand = (uint64_t{1} << 63) | (fraction << 11);
  }
  putU64(p, significand);
  putU16(p + 8, static_cast<uint16_t>(sign | extExponent));
}

double GetExtendedField(const uint8_t* p) {
  const uint64_t significand = getU64(p);
  const uint16_t top = getU16(p + 8);
  const bool negative = (top & 0x8000) != 0;
  const int exponent = top & 0x7FFF;
  double magnitude;
  if (exponent == 0x7FFF) {
    // The integer bit is masked off so that it plays no part in telling infinity from NaN.
    const uint64_t fraction = significand & ~(uint64_t{1} << 63);
    if (fraction == 0) {
      magnitude = std::numeric_limits<double>::infinity();
    } else {
      // Keep the top payload bits, force a quiet NaN.
      const uint64_t bits = (uint64_t{0x7FF} << 52) | (uint64_t{1} << 51) |
                            ((fraction >> 11) & ((uint64_t{1} << 52) - 1));
      // Bit 51 is set in these bits because a payload held only in the low 11 bits is shifted out
      // entirely, and a zero fraction would then read as infinity.
      std::memcpy(&magnitude, &bits, sizeof magnitude);
    }
  } else if (significand == 0) {
    magnitude = 0.0;
  } else {
    // value = significand x 2^(e - 16383 - 63); exponent 0 is the denormal form with e = 1.
    const int e = exponent == 0 ? 1 : exponent;
    // The conversion to double rounds the 64-bit significand to 53 bits, and ldexp then scales it,
    // overflowing to infinity when the result is too large. For 1.0 this is 2^63 scaled by -63.
    magnitude = std::ldexp(static_cast<double>(significand), e - 16383 - 63);
  }
  return negative ? -magnitude : magnitude;
}

// ---- Dates ------------------------------------------------------------------------------------

namespace {

bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Requires month in 1..12, since it indexes the table directly; IsValidCalendarDate tests the
// month before calling it.
int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian), after H. Hinnant's days_from_civil.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor. An
  // era is 400 years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. January is month 10 there, so January 1 gives (153 * 10 +
  // 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Day number of 1970-01-01.
constexpr int64_t kDayNumberOf19700101 = 719163;

}  // namespace

bool IsValidCalendarDate(const TnxCalendarDate& date) {
  if (date.year < 1 || date.year > 9999 || date.month < 1 || date.month > 12) return false;
  return date.day >= 1 && date.day <= DaysInMonth(date.year, date.month);
}

// For 0001-01-01 DaysFromCivil gives -719162, and adding 719163 makes it day 1.
int32_t DayNumberFromDate(const TnxCalendarDate& date) {
  return static_cast<int32_t>(DaysFromCivil(date.year, date.month, date.day) +
                              kDayNumberOf19700101);
}

TnxCalendarDate DateFromDayNumber(int32_t dayNumber) {
  // civil_from_days, from days since 1970-01-01.
  const int64_t z = int64_t{dayNumber} - kDayNumberOf19700101 + 719468;
  // Days are now counted from 0000-03-01, the start of an era. Day number 1 gives z = 306, in era
  // 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era, 146096, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March = 0, so 10 and 11 are January and February; the next line moves
  // those two into the following calendar year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return TnxCalendarDate{static_cast<int32_t>(y), static_cast<int32_t>(m), static_cast<int32_t>(d)};
}

TnxLocalNow CurrentLocalNow() {
  timespec now{};
  // Date and time both come from this one reading, so they cannot fall on different sides of
  // midnight.
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  TnxLocalNow result;
  result.dayNumber =
      DayNumberFromDate(TnxCalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
  // 12:34:56.789 becomes 45,296,789. The largest possible result is a little over 86,400,000, well
  // inside 32 bits.
  result.msOfDay = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                   static_cast<int32_t>(now.tv_nsec / 1'000'000);
  // A leap second (tm_sec 60) must not push the time past midnight.
  if (result.msOfDay >= kMsPerDay) result.msOfDay = kMsPerDay - 1;
  return result;
}

// ---- Strings ----------------------------------------------------------------------------------

std::string GetShortStringField(const uint8_t* p, int32_t units) {
  size_t length = p[0];
  // A length byte of 200 in a field of 20 units yields 20 characters.
  if (units >= 0 && length > static_cast<size_t>(units)) length = static_cast<size_t>(units);
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}

bool PutShortStringField(uint8_t* p, int32_t units, std::string_view text) {
  // The separate limit of 255 is what the single length byte can express, whatever units says.
  if (units < 0 || text.size() > static_cast<size_t>(units) || text.size() > 255) return false;
  // Clears the old contents first, so a shorter text leaves no remains of a longer one. For the
  // same reason text must not point into this field.
  std::memset(p, 0, static_cast<size_t>(units) + 1);
  p[0] = static_cast<uint8_t>(text.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
  return true;
}

std::string GetNullStringField(const uint8_t* p, int32_t units) {
  // The limit ends the scan when no zero byte is present. A negative units counts as an empty
  // field.
  const size_t limit = units < 0 ? 0 : static_cast<size_t>(units);
  size_t length = 0;
  while (length < limit && p[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

bool PutNullStringField(uint8_t* p, int32_t units, std::string_view text) {
  if (units < 0 || text.size() > static_cast<size_t>(units)) return false;
  // An embedded zero is refused because GetNullStringField would stop at it and return a shortened
  // text.
  if (text.find('\0') != std::string_view::npos) return false;
  // The extra byte is the terminator, which the copy below cannot reach. With 5 units, "abc" is
  // stored as the three characters and three zero bytes.
  std::memset(p, 0, static_cast<size_t>(units) + 1);
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return true;
}

std::u16string GetWideStringField(const uint8_t* p, int32_t units) {
  const size_t limit = units < 0 ? 0 : static_cast<size_t>(units);
  std::u16string text;
  for (size_t i = 0; i < limit; ++i) {
    const char16_t unit = getU16(p + 2 * i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

bool PutWideStringField(uint8_t* p, int32_t units, std::u16string_view text) {
  if (units < 0 || text.size() > static_cast<size_t>(units)) return false;
  if (text.find(u'\0') != std::u16string_view::npos) return false;
  // Two bytes per unit plus two for the zero unit: a field of 3 units clears 8 bytes.
  std::memset(p, 0, static_cast<size_t>(units) * 2 + 2);
  for (size_t i = 0; i < text.size(); ++i) putU16(p + 2 * i, text[i]);
  return true;
}

// ---- Values of any type -------------------------------------------------------------------------

TnxFieldValue ReadFieldValue(TnxFieldType type, int32_t units, const uint8_t* p) {
  using T = TnxFieldType;
  switch (type) {
    case T::nxtBoolean:
      return GetBooleanField(p);
    case T::nxtChar:
      return std::string(1, static_cast<char>(p[0]));
    case T::nxtWideChar:
      return std::u16string(1, static_cast<char16_t>(getU16(p)));
    case T::nxtByte:
      // The explicit int64_t selects the variant alternative; an unsigned integer would otherwise
      // fit uint64_t equally well, and that one is kept for BLOB numbers.
      return int64_t{getU8(p)};
    case T::nxtWord16:
      return int64_t{getU16(p)};
    case T::nxtWord32:
    case T::nxtAutoInc:
    case T::nxtRecRev:
      return int64_t{getU32(p)};
    case T::nxtInt8:
      return int64_t{getI8(p)};
    case T::nxtInt16:
      return int64_t{getI16(p)};
    case T::nxtInt32:
    case T::nxtDate:
    case T::nxtTime:
      return int64_t{getI32(p)};
    case T::nxtInt64:
    case T::nxtCurrency:
      return getI64(p);
    case T::nxtSingle: {
      const uint32_t bits = getU32(p);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      // Widening binary32 to double is exact, so rounding happens only on writing.
      return static_cast<double>(value);
    }
    case T::nxtDouble:
    case T::nxtDateTime:
    case T::nxtInterval:
      return getF64(p);
    case T::nxtExtended:
      return GetExtendedField(p);
    case T::nxtBlob:
    case T::nxtBlobMemo:
    case T::nxtBlobGraphic:
      return getU64(p);
    case T::nxtByteArray: {
      const size_t size = units < 0 ? 0 : static_cast<size_t>(units);
      return std::vector<uint8_t>(p, p + size);
    }
    case T::nxtShortString:
      return GetShortStringField(p, units);
    case T::nxtNullString:
      return GetNullStringField(p, units);
    case T::nxtWideString:
      return GetWideStringField(p, units);
  }
  // Reached only by a type value that has no case above; the result is then a bool holding false.
  return false;
}

namespace {

// Writes an integer of `size` bytes when `value` lies in [low, high].
bool PutInteger(uint8_t* p, const TnxFieldValue& value, int64_t low, int64_t high, int size) {
  // Only the int64_t alternative is accepted, so a uint64_t or double holding a suitable number is
  // refused as well.
  const auto* v = std::get_if<int64_t>(&value);
  if (v == nullptr || *v < low || *v > high) return false;
  switch (size) {
    case 1:
      putU8(p, static_cast<uint8_t>(*v));
      break;
    case 2:
      // The cast to unsigned keeps the two's-complement pattern: -2 in a 2-byte field is stored as
      // FE FF. The range check above ensures that no significant bits are lost. low, high and size
      // must describe the same type.
      putU16(p, static_cast<uint16_t>(*v));
      break;
    case 4:
      putU32(p, static_cast<uint32_t>(*v));
      break;
    default:
      putI64(p, *v);
      break;
  }
  return true;
}

}  // namespace

// Each case tests the alternative with get_if, which yields null for any other, and finishes its
// checks before touching the buffer. No conversion is made between alternatives: an int64_t
// offered to a double field fails.
bool WriteFieldValue(TnxFieldType type, int32_t units, uint8_t* p, const TnxFieldValue& value) {
  using T = TnxFieldType;
  using L = std::numeric_limits<int64_t>;
  switch (type) {
    case T::nxtBoolean: {
      const auto* v = std::get_if<bool>(&value);
      if (v == nullptr) return false;
      PutBooleanField(p, *v);
      return true;
    }
    case T::nxtChar: {
      const auto* v = std::get_if<std::string>(&value);
      if (v == nullptr || v->size() != 1) return false;
      p[0] = static_cast<uint8_t>((*v)[0]);
      return true;
    }
    case T::nxtWideChar: {
      const auto* v = std::get_if<std::u16string>(&value);
      if (v == nullptr || v->size() != 1) return false;
      putU16(p, (*v)[0]);
      return true;
    }
    case T::nxtByte:
      return PutInteger(p, value, 0, 0xFF, 1);
    case T::nxtWord16:
      return PutInteger(p, value, 0, 0xFFFF, 2);
    case T::nxtWord32:
    case T::nxtAutoInc:
    case T::nxtRecRev:
      // The range is tested in 64 bits, so 4294967295 is accepted while -1 is refused instead of
      // wrapping to it.
      return PutInteger(p, value, 0, 0xFFFFFFFF, 4);
    case T::nxtInt8:
      return PutInteger(p, value, -128, 127, 1);
    case T::nxtInt16:
      return PutInteger(p, value, -32768, 32767, 2);
    case T::nxtInt32:
    case T::nxtDate:
    case T::nxtTime:
      return PutInteger(p, value, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), 4);
    case T::nxtInt64:
    case T::nxtCurrency:
      return PutInteger(p, value, L::min(), L::max(), 8);
    case T::nxtSingle: {
      const auto* v = std::get_if<double>(&value);
      // A finite value beyond the binary32 range has no encoding (and converting it is undefined).
      if (v == nullptr ||
          (std::isfinite(*v) && std::fabs(*v) > std::numeric_limits<float>::max())) {
        return false;
      }
      // Infinities and NaNs pass the test above and are converted as they are. Other values may
      // lose precision: 0.1 reads back as about 0.100000001.
      const float narrowed = static_cast<float>(*v);
      uint32_t bits;
      std::memcpy(&bits, &narrowed, sizeof bits);
      putU32(p, bits);
      return true;
    }
    case T::nxtDouble:
    case T::nxtDateTime:
    case T::nxtInterval: {
      const auto* v = std::get_if<double>(&value);
      if (v == nullptr) return false;
      putF64(p, *v);
      return true;
    }
    case T::nxtExtended: {
      const auto* v = std::get_if<double>(&value);
      if (v == nullptr) return false;
      PutExtendedField(p, *v);
      return true;
    }
    case T::nxtBlob:
    case T::nxtBlobMemo:
    case T::nxtBlobGraphic: {
      const auto* v = std::get_if<uint64_t>(&value);
      if (v == nullptr) return false;
      putU64(p, *v);
      return true;
    }
    case T::nxtByteArray: {
      const auto* v = std::get_if<std::vector<uint8_t>>(&value);
      // A byte array has no length byte and no terminator, so a shorter one could not be told from
      // its padding; only the exact size is taken.
      if (v == nullptr || units < 0 || v->size() != static_cast<size_t>(units)) return false;
      if (!v->empty()) std::memcpy(p, v->data(), v->size());
      return true;
    }
    case T::nxtShortString: {
      const auto* v = std::get_if<std::string>(&value);
      return v != nullptr && PutShortStringField(p, units, *v);
    }
    case T::nxtNullString: {
      const auto* v = std::get_if<std::string>(&value);
      return v != nullptr && PutNullStringField(p, units, *v);
    }
    case T::nxtWideString: {
      const auto* v = std::get_if<std::u16string>(&value);
      return v != nullptr && PutWideStringField(p, units, *v);
    }
  }
  return false;
}

}  // namespace tessera
