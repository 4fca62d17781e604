/*
 * Converts between calendar parts, TDateTime doubles and the split day and millisecond stamp.
 * Encoding validates the parts, counts days with DaysFromCivil and shifts the count to the
 * 1899-12-30 origin. Decoding first goes through DateTimeToTimeStamp, so date and time parts come
 * from the same rounding to a millisecond. The native field forms are built on the stamp as well,
 * and TryTimeStampToDateTime does the range check for dates and date-times coming back.
 */
#include "platform/time/date_time.h"

#include <cmath>
#include <stdexcept>

namespace platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and year 399 of that era, keeping yoe
  // within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: 0, 31, 61 for
  // March, April, May. The unsigned addition of -3 wraps around to the intended m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 moves the origin from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil.
constexpr void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460, the leap day closing the fourth
  // year, gives 1459 / 365 = 3 and so stays in that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// Day number of 0001-01-01 in the DaysFromCivil count; a stamp's Date is 1 on that day.
constexpr int64_t kCivilDayOne = DaysFromCivil(1, 1, 1);
constexpr int32_t kMaxStampDate = 3652059;  // 9999-12-31
// Ties the literal constants to the calendar arithmetic: a wrong edit to either stops the build.
static_assert(DaysFromCivil(1899, 12, 30) - kCivilDayOne + 1 == kDateDelta);
static_assert(DaysFromCivil(9999, 12, 31) - kCivilDayOne + 1 == kMaxStampDate);

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

bool TryEncodeDate(int year, int month, int day, TDateTime* out) {
  if (!IsValidDate(year, month, day)) return false;
  const int64_t stampDate =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kCivilDayOne +
      1;
  *out = static_cast<double>(stampDate - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime* out) {
  if (!IsValidTime(hour, minute, second, msec)) return false;
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  *out = static_cast<double>(ms) / kMSecsPerDay;
  return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime* out) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(year, month, day, &date) ||
      !TryEncodeTime(hour, minute, second, msec, &time)) {
    return false;
  }
  // Before day 0 the time of day moves the value further from zero.
  *out = date < 0 ? date - time : date + time;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime v = 0;
  if (!TryEncodeDate(year, month, day, &v)) {
    throw std::invalid_argument("Invalid argument to date encode");
  }
  return v;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime v = 0;
  if (!TryEncodeTime(hour, minute, second, msec, &v)) {
    throw std::invalid_argument("Invalid argument to time encode");
  }
  return v;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  // The date is checked first, so when both parts are invalid the date message is the one thrown.
  TDateTime date = EncodeDate(year, month, day);
  TDateTime time = EncodeTime(hour, minute, second, msec);
  return date < 0 ? date - time : date + time;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  TTimeStamp s;
  // The default stamp has Date 0, which DecodeDate rejects. The limit also keeps the product
  // within int64_t and the day number within int32_t.
  if (!std::isfinite(value) || std::fabs(value) > 1e7) return s;  // far outside any valid date
  // Rounding comes before the split so that a carry reaches the day. For -1.25, ms is -108000000:
  // day -1 and, from the magnitude, 21600000 ms, which is 06:00.
  const int64_t ms = std::llround(value * kMSecsPerDay);
  const int64_t days = ms / kMSecsPerDay;  // toward zero: the day is the integral part
  s.Date = static_cast<int32_t>(kDateDelta + days);
  s.Time = static_cast<int32_t>((ms < 0 ? -ms : ms) % kMSecsPerDay);
  return s;
}

bool TryTimeStampToDateTime(const TTimeStamp& stamp, TDateTime* out) {
  if (stamp.Date < 1 || stamp.Date > kMaxStampDate || stamp.Time < 0 ||
      stamp.Time >= kMSecsPerDay) {
    return false;
  }
  const double date = static_cast<double>(stamp.Date - kDateDelta);
  const double time = static_cast<double>(stamp.Time) / kMSecsPerDay;
  *out = date < 0 ? date - time : date + time;
  return true;
}

bool DecodeDate(TDateTime value, int* year, int* month, int* day) {
  const TTimeStamp s = DateTimeToTimeStamp(value);
  if (s.Date < 1 || s.Date > kMaxStampDate) {
    *year = *month = *day = 0;
    return false;
  }
  CivilFromDays(s.Date - 1 + kCivilDayOne, year, month, day);
  return true;
}

void DecodeTime(TDateTime value, int* hour, int* minute, int* second, int* msec) {
  int32_t t = DateTimeToTimeStamp(value).Time;
  *msec = t % 1000;
  t /= 1000;
  *second = t % 60;
  t /= 60;
  *minute = t % 60;
  *hour = t / 60;
}

bool DecodeDateTime(TDateTime value, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* msec) {
  // The time parts are written even when DecodeDate then answers false.
  DecodeTime(value, hour, minute, second, msec);
  return DecodeDate(value, year, month, day);
}

// Day 1 of the stamp count is a Monday, giving 1 % 7 + 1 = 2; 693594 leaves 6 and gives 7,
// Saturday.
int DayOfWeek(TDateTime value) { return DateTimeToTimeStamp(value).Date % 7 + 1; }

// Truncates toward zero without rounding to the millisecond, unlike DecodeDate: -1.25 gives -1,
// and TimeOf gives 0.25.
TDateTime DateOf(TDateTime value) { return std::trunc(value); }

TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

double TimeStampToMSecs(const TTimeStamp& stamp) {
  return static_cast<double>(stamp.Date) * kMSecsPerDay + static_cast<double>(stamp.Time);
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  TTimeStamp s;
  if (!std::isfinite(msecs) || std::fabs(msecs) > 1e15) {
    // Time -1 marks the stamp invalid, so TryTimeStampToDateTime refuses it.
    s.Date = 0;
    s.Time = -1;
    return s;
  }
  const int64_t ms = std::llround(msecs);
  int64_t date = ms / kMSecsPerDay;
  int64_t time = ms % kMSecsPerDay;
  // Here time counts forward even below zero, so the division is turned into rounding down: -1 ms
  // becomes day -1 with 86399999 ms.
  if (time < 0) {
    time += kMSecsPerDay;
    --date;
  }
  s.Date = static_cast<int32_t>(date);
  s.Time = static_cast<int32_t>(time);
  return s;
}

int32_t DateTimeToNativeDate(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

int32_t DateTimeToNativeTime(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

double DateTimeToNativeDateTime(TDateTime value) {
  return TimeStampToMSecs(DateTimeToTimeStamp(value));
}

bool TryNativeDateToDateTime(int32_t days, TDateTime* out) {
  // Time keeps its default 0, midnight; the day range is checked by the call below.
  TTimeStamp s;
  s.Date = days;
  return TryTimeStampToDateTime(s, out);
}

bool TryNativeTimeToDateTime(int32_t msecs, TDateTime* out) {
  if (msecs < 0 || msecs >= kMSecsPerDay) return false;
  *out = static_cast<double>(msecs) / kMSecsPerDay;
  return true;
}

bool TryNativeDateTimeToDateTime(double msecs, TDateTime* out) {
  return TryTimeStampToDateTime(MSecsToTimeStamp(msecs), out);
}

}  // namespace platform
