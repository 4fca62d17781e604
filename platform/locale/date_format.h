// Dates and times (TDateTime day numbers, platform/time/date_time.h) to text and back with the
// locale's patterns, names and separators.
//
// All functions are pure apart from reading CurrentFormatSettings() in the overloads without a
// settings argument and the clock in the overloads without a current year; all are thread-safe.
// Texts are Windows-1252 bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/time/date_time.h"
#include "platform/locale/convert_error.h"
#include "platform/locale/format_settings.h"

namespace platform {

// `value` written by `format`. Pattern letters, in either case:
//   c       ShortDateFormat, then a blank and LongTimeFormat unless the time is exactly midnight
//   d dd    day of the month without / with a leading zero
//   ddd dddd  ShortDayNames / LongDayNames
//   ddddd dddddd  ShortDateFormat / LongDateFormat
//   m mm    month without / with a leading zero; right after an h or hh: the minute
//   mmm mmmm  ShortMonthNames / LongMonthNames
//   yy yyyy year in two / four digits (y and yy give two, three or more give four)
//   h hh    hour without / with a leading zero; on a 12-hour clock when an am/pm, a/p or ampm
//           follows before the next h
//   n nn    minute;  s ss  second;  z zzz  millisecond without / with leading zeros
//   t tt    ShortTimeFormat / LongTimeFormat
//   am/pm   "am" or "pm" as written in the pattern (AM/PM gives AM or PM)
//   a/p     "a" or "p" as written
//   ampm    TimeAMString or TimePMString
//   /       DateSeparator;  :  TimeSeparator
//   'x' "x" literal text; any other character is written as it is
// An empty format is "c". Patterns named by c, ddddd, dddddd, t and tt expand once more at most.
// Throws: EConvertError "Invalid date and time value <value>" when value lies outside
// 0001-01-01 .. 9999-12-31.
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings);
std::string FormatDateTime(std::string_view format, TDateTime value);

// FormatDateTime("ddddd"), ("tt") and ("c").
std::string DateToStr(TDateTime value, const TFormatSettings& settings);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value, const TFormatSettings& settings);
std::string TimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings);
std::string DateTimeToStr(TDateTime value);

// Reads a date: two or three numbers separated by DateSeparator, in the order of day, month and
// year in ShortDateFormat (day-first for "dd/mm/yyyy"), blanks around it. With two numbers the
// year is `currentYear`. A year of one or two digits lies within the TwoDigitYearCenturyWindow
// of `currentYear` (50: from currentYear-50 to currentYear+49). The overloads without
// `currentYear` take the year of the local clock.
// Returns: true and *value (whole days); false, value untouched, when the text is not a valid date.
bool TryStrToDate(std::string_view text, TDateTime* value, const TFormatSettings& settings,
                  int currentYear);
bool TryStrToDate(std::string_view text, TDateTime* value, const TFormatSettings& settings);
bool TryStrToDate(std::string_view text, TDateTime* value);

// Reads a time: hour, optionally TimeSeparator and minute, optionally TimeSeparator and second,
// optionally DecimalSeparator and up to three digits of a second's fraction; then optionally
// TimeAMString / TimePMString or "AM" / "PM" (any case), which may also stand first. With am/pm
// the hour is 1 to 12. Blanks around it.
// Returns: true and *value (0 <= value < 1); false, value untouched, otherwise.
bool TryStrToTime(std::string_view text, TDateTime* value, const TFormatSettings& settings);
bool TryStrToTime(std::string_view text, TDateTime* value);

// A date, optionally followed by blanks and a time; or a time alone.
bool TryStrToDateTime(std::string_view text, TDateTime* value, const TFormatSettings& settings,
                      int currentYear);
bool TryStrToDateTime(std::string_view text, TDateTime* value, const TFormatSettings& settings);
bool TryStrToDateTime(std::string_view text, TDateTime* value);

// As the Try forms. Throws: EConvertError "'<text>' is not a valid date", "... valid time",
// "... valid date and time".
TDateTime StrToDate(std::string_view text, const TFormatSettings& settings);
TDateTime StrToDate(std::string_view text);
TDateTime StrToTime(std::string_view text, const TFormatSettings& settings);
TDateTime StrToTime(std::string_view text);
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings);
TDateTime StrToDateTime(std::string_view text);

// The year of the local clock's date (the default current year of the readers above).
int CurrentYear();

}  // namespace platform
