// The locale's number, currency, date and time conventions, as the formatting functions of
// float_format.h and date_format.h use them.
//
// Every text in the settings is Windows-1252 bytes (the euro sign is the single byte 0x80), like
// all other text of the system. The settings are a plain value: read them from a named locale
// (FromLocale), from the process's own locale (FromProcessLocale), take the fixed English set
// (Default), or fill in any field by hand (tests do).
//
// Patterns use the date/time pattern letters of FormatDateTime (date_format.h): in them "/"
// stands for DateSeparator and ":" for TimeSeparator, so "dd/mm/yyyy" with DateSeparator "."
// gives 24.12.2026.
#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// Raised when a named locale is not installed on this machine.
class ELocaleError : public std::runtime_error {
 public:
  explicit ELocaleError(const std::string& message) : std::runtime_error(message) {}
};

struct TFormatSettings {
  // Separator of the integer and fractional parts. Default: ".".
  std::string DecimalSeparator = ".";
  // Separator of digit groups of three (ffNumber, ffCurrency, "," in FormatFloat); empty means no
  // grouping. Default: ",".
  std::string ThousandSeparator = ",";
  // The currency symbol. Default: "$".
  std::string CurrencyString = "$";
  // Position of the symbol for positive amounts: 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $". Default: 0.
  int CurrencyFormat = 0;
  // Form of negative amounts: 0 "($1)", 1 "-$1", 2 "$-1", 3 "$1-", 4 "(1$)", 5 "-1$", 6 "1-$",
  // 7 "1$-", 8 "-1 $", 9 "-$ 1", 10 "1 $-", 11 "$ 1-", 12 "$ -1", 13 "1- $", 14 "($ 1)",
  // 15 "(1 $)". Default: 0.
  int NegCurrFormat = 0;
  // Decimals of a currency amount when the caller gives none. Default: 2.
  int CurrencyDecimals = 2;
  // Date patterns. Default: "m/d/yyyy" and "dddd, mmmm d, yyyy".
  std::string ShortDateFormat = "m/d/yyyy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  // What "/" and ":" in patterns stand for. Default: "/" and ":".
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  // Time patterns. Default: "h:nn AMPM" and "h:nn:ss AMPM".
  std::string ShortTimeFormat = "h:nn AMPM";
  std::string LongTimeFormat = "h:nn:ss AMPM";
  // Texts of "ampm" in patterns; empty texts make "ampm" write nothing. Default: "AM", "PM".
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  // Month names, [0] = January. Default: English ("Jan", "January", ...).
  std::array<std::string, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  // Day names, [0] = Sunday. Default: English ("Sun", "Sunday", ...).
  std::array<std::string, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  // A two-digit year read by StrToDate lies within this many years before the current year and
  // (100 - this) years after it; 0 puts it in the current century. Default: 50.
  int TwoDigitYearCenturyWindow = 50;

  // The fixed English set: the defaults above. Thread-safe.
  static TFormatSettings Default();

  // The settings of the named locale (for example "it_IT.UTF-8" or "C"), read through
  // nl_langinfo_l. Texts are converted from the locale's character set to Windows-1252; a
  // character Windows-1252 lacks becomes "?" (a narrow or thin no-break space in a separator
  // becomes the no-break space 0xA0). The locale has no long date and no short time form: the
  // long date is derived from the order of day, month and year in the short date ("dddd d mmmm
  // yyyy" for day-first), the short time is the long time without seconds. Items the locale leaves
  // unspecified (no currency precision or position, as in "C") keep their defaults; an empty
  // thousands separator or currency symbol is taken as it is.
  // Throws: ELocaleError when the locale is not installed. Thread-safe.
  static TFormatSettings FromLocale(const std::string& name);

  // The settings of the process's locale as the environment selects it (LC_ALL, LC_NUMERIC,
  // LC_MONETARY, LC_TIME, LANG); Default() when that locale is not installed. Thread-safe.
  static TFormatSettings FromProcessLocale();
};

// The settings the formatting functions use when the caller passes none. Initialised from
// FromProcessLocale() at first use. Returns a snapshot that stays valid after a later change.
// Thread-safe.
std::shared_ptr<const TFormatSettings> CurrentFormatSettings();

// Replaces the settings CurrentFormatSettings() returns (the application at start-up; tests).
// Thread-safe; callers holding an earlier snapshot keep it.
void SetCurrentFormatSettings(const TFormatSettings& settings);

}  // namespace platform
