/*
 * Checks the conversions between calendar fields and a day count held in a double, whose whole
 * part numbers the days from 1899-12-30 and whose fraction is the time of day. Tables drive most
 * of the tests: a row is encoded and compared, then its value is decoded and compared with the
 * fields, so an error in one direction can't hide in the other. Refused encodes and native
 * conversions return false and leave the output alone, while the throwing forms raise
 * std::invalid_argument. Rounding, weekdays and the integer day and millisecond forms are covered
 * too.
 */
#include "platform/time/date_time.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform {
namespace {

struct DateCase {
  int year, month, day;
  double value;
};

// Day numbers around day 0 (1899-12-30), across leap and non-leap February ends, and at the
// ends of the valid range.
constexpr DateCase kDates[] = {
    {1899, 12, 30, 0},    {1899, 12, 31, 1},      {1899, 12, 29, -1},   {1900, 1, 1, 2},
    {1900, 2, 28, 60},    {1900, 3, 1, 61},       {1970, 1, 1, 25569},  {2000, 1, 1, 36526},
    {2000, 2, 29, 36585}, {2000, 3, 1, 36586},    {2024, 2, 29, 45351}, {2024, 3, 1, 45352},
    {1899, 1, 1, -363},   {1600, 2, 29, -109512}, {1, 1, 1, -693593},   {9999, 12, 31, 2958465},
};

TEST(DateTime, EncodesAndDecodesDates) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    // 1e9 lies far past the last valid day, 2958465, so it can't match a row if the call returns
    // true without writing v.
    TDateTime v = 1e9;
    ASSERT_TRUE(TryEncodeDate(c.year, c.month, c.day, &v));
    EXPECT_EQ(v, c.value);
    int y = 0, m = 0, d = 0;
    ASSERT_TRUE(DecodeDate(c.value, &y, &m, &d));
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(DateTime, RefusesInvalidDates) {
  struct Case {
    int year, month, day;
  };
  // 1700, 1900 and 2100 divide by 100 but not by 400, so they have no 29 February. Years 0 and
  // 10000 sit one step outside the range at either end.
  constexpr Case kInvalid[] = {{1900, 2, 29}, {2100, 2, 29}, {2023, 2, 29}, {1700, 2, 29},
                               {2024, 4, 31}, {2024, 13, 1}, {2024, 0, 1},  {2024, 1, 0},
                               {0, 1, 1},     {10000, 1, 1}, {2024, 1, 32}, {-5, 3, 3}};
  for (const Case& c : kInvalid) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    TDateTime v = 123;
    EXPECT_FALSE(TryEncodeDate(c.year, c.month, c.day, &v));
    EXPECT_EQ(v, 123);  // untouched
    EXPECT_FALSE(IsValidDate(c.year, c.month, c.day));
    try {
      EncodeDate(c.year, c.month, c.day);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid argument to date encode");
    }
  }
}

TEST(DateTime, LeapYearsAndMonthLengths) {
  struct Case {
    int year;
    bool leap;
  };
  constexpr Case kYears[] = {{1600, true},  {1700, false}, {1900, false}, {2000, true},
                             {2023, false}, {2024, true},  {2100, false}, {4, true}};
  for (const Case& c : kYears) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(IsLeapYear(c.year), c.leap);
    EXPECT_EQ(DaysInMonth(c.year, 2), c.leap ? 29 : 28);
  }
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  // Month 13 gives a length of 0, not an exception.
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

struct DateTimeCase {
  int year, month, day, hour, minute, second, msec;
  double value;
};

// Before day 0 the day is negative and the time of day still counts forward from midnight,
// so the value moves further from zero as the day goes on.
constexpr DateTimeCase kDateTimes[] = {
    {1899, 12, 30, 12, 0, 0, 0, 0.5},     {1899, 12, 31, 6, 0, 0, 0, 1.25},
    {1899, 12, 29, 6, 0, 0, 0, -1.25},    {1899, 12, 29, 18, 0, 0, 0, -1.75},
    {1899, 12, 28, 18, 0, 0, 0, -2.75},   {1899, 12, 29, 0, 0, 0, 0, -1.0},
    {2000, 2, 29, 18, 0, 0, 0, 36585.75}, {1899, 12, 30, 0, 0, 0, 0, 0.0},
};

TEST(DateTime, EncodesAndDecodesDateTimesAroundDayZero) {
  for (const DateTimeCase& c : kDateTimes) {
    SCOPED_TRACE(testing::Message() << c.value);
    TDateTime v = 0;
    ASSERT_TRUE(TryEncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.msec, &v));
    EXPECT_DOUBLE_EQ(v, c.value);
    int y, mo, d, h, mi, s, ms;
    ASSERT_TRUE(DecodeDateTime(c.value, &y, &mo, &d, &h, &mi, &s, &ms));
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(mo, c.month);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(h, c.hour);
    EXPECT_EQ(mi, c.minute);
    EXPECT_EQ(s, c.second);
    EXPECT_EQ(ms, c.msec);
    EXPECT_GE(TimeOf(c.value), 0.0);
  }
}

TEST(DateTime, TimesEncodeAndRoundToTheMillisecond) {
  TDateTime v = 0;
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, &v));
  int h, m, s, ms;
  DecodeTime(v, &h, &m, &s, &ms);
  // Packs the fields as the decimal digits hhmmssmmm, so one comparison covers all four.
  EXPECT_EQ(h * 10000000 + m * 100000 + s * 1000 + ms, 235959999);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, &v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, &v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, &v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, &v));
  EXPECT_THROW(EncodeTime(-1, 0, 0, 0), std::invalid_argument);

  // A value a hair before midnight rounds to the next day at 00:00:00.000.
  int y, mo, d;
  // The value is 1e-11 of a day short of midnight, about 0.0009 ms, so rounding reaches 86400000
  // ms. That full day has to carry into the date, or the hour would come out as 24.
  ASSERT_TRUE(DecodeDateTime(0.99999999999, &y, &mo, &d, &h, &m, &s, &ms));
  EXPECT_EQ(y * 10000 + mo * 100 + d, 18991231);
  EXPECT_EQ(h + m + s + ms, 0);
}

TEST(DateTime, DecodeRefusesValuesOutsideTheCalendar) {
  // Starting from 1 shows that a refused decode sets the fields to zero, unlike a refused encode,
  // which leaves its output as it was.
  int y = 1, m = 1, d = 1;
  EXPECT_FALSE(DecodeDate(-693594.0, &y, &m, &d));  // 0000-12-31
  EXPECT_EQ(y + m + d, 0);
  EXPECT_FALSE(DecodeDate(2958466.0, &y, &m, &d));  // 10000-01-01
  // 1e300 fits no integer type, and converting it to one is undefined in C++, so the range has to
  // be judged while the value is still a double.
  EXPECT_FALSE(DecodeDate(1e300, &y, &m, &d));
}

TEST(DateTime, DayOfWeekCountsFromSunday) {
  EXPECT_EQ(DayOfWeek(0), 7);                         // 1899-12-30 was a Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 1)), 2);    // Monday
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 20)), 1);  // Sunday
  // The day part is -1, a Friday. Using floor would give day -2, a Thursday, and the result 5.
  EXPECT_EQ(DayOfWeek(-1.75), 6);                     // 1899-12-29, Friday
}

TEST(DateTime, NativeFieldFormsRoundTrip) {
  struct Case {
    double value;
    int32_t date;
    int32_t time;
  };
  // The native day number is the day value plus 693594, which makes 0001-01-01 day 1. For -1.25
  // that is 693593, and the fraction 0.25 becomes 21600000 ms counted forward from midnight.
  const Case kCases[] = {
      {0.0, 693594, 0},        {-1.25, 693593, 21600000},
      {1.5, 693595, 43200000}, {EncodeDate(2024, 3, 15), 693594 + 45366, 0},
      {-693593.0, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const TTimeStamp s = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(s.Date, c.date);
    EXPECT_EQ(s.Time, c.time);
    EXPECT_EQ(DateTimeToNativeDate(c.value), c.date);
    EXPECT_EQ(DateTimeToNativeTime(c.value), c.time);
    const double ms = DateTimeToNativeDateTime(c.value);
    EXPECT_EQ(ms, static_cast<double>(c.date) * 86400000.0 + c.time);
    TDateTime back = 1e9;
    ASSERT_TRUE(TryNativeDateTimeToDateTime(ms, &back));
    EXPECT_DOUBLE_EQ(back, c.value);
    ASSERT_TRUE(TryTimeStampToDateTime(s, &back));
    EXPECT_DOUBLE_EQ(back, c.value);
  }
  TDateTime v = 0;
  ASSERT_TRUE(TryNativeDateToDateTime(693594, &v));
  EXPECT_EQ(v, 0.0);
  ASSERT_TRUE(TryNativeTimeToDateTime(21600000, &v));
  EXPECT_DOUBLE_EQ(v, 0.25);
}

TEST(DateTime, InvalidNativeFormsAreRefused) {
  TDateTime v = 42;
  EXPECT_FALSE(TryNativeDateToDateTime(0, &v));
  EXPECT_FALSE(TryNativeDateToDateTime(-5, &v));
  EXPECT_FALSE(TryNativeDateToDateTime(3652060, &v));
  EXPECT_FALSE(TryNativeTimeToDateTime(-1, &v));
  EXPECT_FALSE(TryNativeTimeToDateTime(86400000, &v));
  EXPECT_FALSE(TryNativeDateTimeToDateTime(0.0, &v));
  EXPECT_FALSE(TryNativeDateTimeToDateTime(-86400000.0, &v));
  // v is not reset between the calls, so this one check covers each refusal above.
  EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace platform
