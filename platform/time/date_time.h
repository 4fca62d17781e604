// Dates and times in the platform's day-number form, and the native forms of date fields.
//
// A TDateTime is a double: the integral part counts days since 1899-12-30 (day 0), the
// fractional part is the time of day (0.5 = 12:00). Before 1899-12-30 the integral part is
// negative but the fraction still counts forward from midnight, so the magnitude grows with the
// time of day: 1899-12-29 06:00 is -1.25 (day -1, a quarter of a day), not -0.75. Valid dates run
// from 0001-01-01 to 9999-12-31 in the proleptic Gregorian calendar.
//
// Date fields keep their values in the platform's native buffer forms (TTimeStamp):
//   ftDate      int32  days since 0001-01-01, that day being 1 (1899-12-30 is 693594)
//   ftTime      int32  milliseconds since midnight, 0 .. 86399999
//   ftDateTime  double milliseconds since 0001-01-01 00:00 counted from day 1 (Date*86400000+Time)
// The conversions between those forms and TDateTime are here too.
//
// All functions are pure and thread-safe. Throwing variants raise std::invalid_argument with the
// platform's text ("Invalid argument to date encode", "Invalid argument to time encode").
#pragma once

#include <cstdint>

namespace platform {

using TDateTime = double;

// Days from 0001-01-01 (day 1 in the TTimeStamp form) to 1899-12-30 (TDateTime 0).
inline constexpr int32_t kDateDelta = 693594;
inline constexpr int32_t kMSecsPerDay = 86400000;
inline constexpr int32_t kSecsPerDay = 86400;
// TDateTime of 0001-01-01 and of 9999-12-31 (the valid range of whole days).
inline constexpr double kMinDateTime = -693593.0;
inline constexpr double kMaxDateTime = 2958465.0;

// The platform's split form: day number counted from 0001-01-01 = 1, and milliseconds since
// midnight.
struct TTimeStamp {
  int32_t Time = 0;  // 0 .. 86399999
  int32_t Date = 0;  // 1 .. 3652059 for valid dates
};

// Whether `year` is a Gregorian leap year (divisible by 4, and not by 100 unless by 400).
bool IsLeapYear(int year);
// Days of `month` (1..12) in `year`; 0 for an invalid month.
int DaysInMonth(int year, int month);

// Whether y-m-d is a valid date (year 1..9999) and h:n:s.ms a valid time of day
// (0..23, 0..59, 0..59, 0..999).
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec);

// y-m-d -> TDateTime (whole days). Returns false, *out untouched, for an invalid date.
bool TryEncodeDate(int year, int month, int day, TDateTime* out);
// h:n:s.ms -> TDateTime fraction (0 <= result < 1). Returns false for an invalid time.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime* out);
// Both: a date plus its time of day, following the negative-day rule above.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime* out);

// As the Try forms. Throws: std::invalid_argument("Invalid argument to date encode") or
// ("Invalid argument to time encode").
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// The calendar parts of a TDateTime. Requires: kMinDateTime <= value < kMaxDateTime + 1;
// outside that range DecodeDate answers false and sets all parts to 0.
// Times are rounded to the nearest millisecond; a value that rounds up to 24:00 belongs to the
// next day.
bool DecodeDate(TDateTime value, int* year, int* month, int* day);
void DecodeTime(TDateTime value, int* hour, int* minute, int* second, int* msec);
bool DecodeDateTime(TDateTime value, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* msec);

// Day of the week, 1 = Sunday .. 7 = Saturday (the platform's numbering).
int DayOfWeek(TDateTime value);
// The date part (time 00:00) and the time part (0 <= t < 1) of a value, by the negative-day rule.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// TDateTime <-> the split form. DateTimeToTimeStamp rounds to the millisecond. A TTimeStamp with
// Date < 1 or Time outside 0..86399999 is invalid: TryTimeStampToDateTime answers false.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
bool TryTimeStampToDateTime(const TTimeStamp& stamp, TDateTime* out);

// The ftDateTime native form: milliseconds as a double (Date * 86400000 + Time) and back.
double TimeStampToMSecs(const TTimeStamp& stamp);
TTimeStamp MSecsToTimeStamp(double msecs);

// The ftDate / ftTime / ftDateTime native values of a TDateTime and back. The Try forms answer
// false for a native value that is not a valid stamp (a date number below 1, a time outside the
// day).
int32_t DateTimeToNativeDate(TDateTime value);
int32_t DateTimeToNativeTime(TDateTime value);
double DateTimeToNativeDateTime(TDateTime value);
bool TryNativeDateToDateTime(int32_t days, TDateTime* out);
bool TryNativeTimeToDateTime(int32_t msecs, TDateTime* out);
bool TryNativeDateTimeToDateTime(double msecs, TDateTime* out);

}  // namespace platform
