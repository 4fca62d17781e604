// Format settings the locale tests share: a hand-made Italian set (as it_IT gives them, fixed
// here so that formatting tests do not depend on the machine's locale data) and the English set.
#pragma once

#include "platform/locale/format_settings.h"

namespace platform::testing {

inline TFormatSettings ItalianSettings() {
  TFormatSettings s;
  s.DecimalSeparator = ",";
  s.ThousandSeparator = ".";
  s.CurrencyString = "\x80";
  s.CurrencyFormat = 2;  // "€ 1"
  s.NegCurrFormat = 9;   // "-€ 1"
  s.CurrencyDecimals = 2;
  s.ShortDateFormat = "dd/mm/yyyy";
  s.LongDateFormat = "dddd d mmmm yyyy";
  s.DateSeparator = "/";
  s.TimeSeparator = ":";
  s.ShortTimeFormat = "hh:nn";
  s.LongTimeFormat = "hh:nn:ss";
  s.TimeAMString = "";
  s.TimePMString = "";
  s.ShortMonthNames = {"gen", "feb", "mar", "apr", "mag", "giu",
                       "lug", "ago", "set", "ott", "nov", "dic"};
  s.LongMonthNames = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                      "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
  s.ShortDayNames = {"dom", "lun", "mar", "mer", "gio", "ven", "sab"};
  s.LongDayNames = {"domenica",   "luned\xEC",  "marted\xEC", "mercoled\xEC",
                    "gioved\xEC", "venerd\xEC", "sabato"};
  return s;
}

inline TFormatSettings EnglishSettings() { return TFormatSettings::Default(); }

}  // namespace platform::testing
