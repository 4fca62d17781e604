/*
 * Checks date and time formatting and parsing under Italian and English settings. Most tests are
 * tables: a value and a pattern give a text, or a text gives a success flag and a value. Values
 * are doubles whose whole part counts days from 1899-12-30 and whose fraction is the time of day,
 * which matters for negative values. The Try functions must leave the output untouched on failure,
 * while the plain ones throw EConvertError naming the text. A final round trip ties both
 * directions together.
 */
#include "platform/locale/date_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/locale/locale_fixtures.h"

namespace platform {
namespace {

using platform::testing::EnglishSettings;
using platform::testing::ItalianSettings;

TEST(FormatDateTimeTest, ItalianPatterns) {
  // Thursday 24 December 2026, 09:05:07.045.
  const TDateTime value = EncodeDateTime(2026, 12, 24, 9, 5, 7, 45);
  struct Case {
    const char* format;
    const char* expected;
  };
  // A month field turns into minutes when it follows an hour: hh:mm gives 09:05, and the quoted
  // text in hh' h 'mm does not break that link, while mm alone gives 12. Quoted text is copied
  // without its quotes, and an unclosed quote runs to the end. The empty pattern behaves like c.
  // The Italian settings have no markers, so ampm leaves just the blank before it.
  const Case cases[] = {
      {"dd/mm/yyyy", "24/12/2026"},
      {"DD/MM/YYYY", "24/12/2026"},
      {"d/m/yy", "24/12/26"},
      {"y", "26"},
      {"yyy", "2026"},
      {"yyyy-mm-dd", "2026-12-24"},
      {"ddd dddd", "gio gioved\xEC"},
      {"mmm mmmm", "dic dicembre"},
      {"ddddd", "24/12/2026"},
      {"dddddd", "gioved\xEC 24 dicembre 2026"},
      {"hh:nn:ss.zzz", "09:05:07.045"},
      {"h:n:s.z", "9:5:7.45"},
      {"hh:mm", "09:05"},
      {"hh' h 'mm", "09 h 05"},
      {"mm", "12"},
      {"t", "09:05"},
      {"tt", "09:05:07"},
      {"c", "24/12/2026 09:05:07"},
      {"", "24/12/2026 09:05:07"},
      {"'Oggi \xE8' dddd", "Oggi \xE8 gioved\xEC"},
      {"\"d\"d", "d24"},
      {"dd 'del' mmmm", "24 del dicembre"},
      {"hh:nn ampm", "09:05 "},
      {"'unterminated", "unterminated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.format, value, ItalianSettings()), c.expected)
        << "format \"" << c.format << "\"";
  }
}

TEST(FormatDateTimeTest, TwelveHourClockAndSeparators) {
  struct Case {
    TDateTime value;
    const char* format;
    const char* expected;
  };
  const TDateTime afternoon = EncodeDateTime(2026, 12, 24, 15, 30, 0, 0);
  // A marker switches the hour before it to the twelve-hour clock, but not beyond another hour
  // field: in h 'a' h:nn ampm the first hour stays 15 and the second becomes 3. Midnight and noon
  // both show as 12. The c pattern drops the time when it is exactly midnight, and a single
  // millisecond brings it back. For -1.25 the day is -1 and the quarter still counts forward from
  // midnight, giving 06:00.
  const Case cases[] = {
      {afternoon, "h:nn am/pm", "3:30 pm"},
      {afternoon, "h:nn AM/PM", "3:30 PM"},
      {afternoon, "h:nn Am/Pm", "3:30 Pm"},
      {afternoon, "hh:nn a/p", "03:30 p"},
      {afternoon, "h:nn ampm", "3:30 PM"},
      {afternoon, "hh:nn", "15:30"},
      {afternoon, "h 'a' h:nn ampm", "15 a 3:30 PM"},
      {afternoon, "c", "12/24/2026 3:30:00 PM"},
      {EncodeDate(2026, 1, 5), "c", "1/5/2026"},
      {EncodeDate(2026, 1, 5), "ddddd", "1/5/2026"},
      {EncodeDate(2026, 1, 5), "dddddd", "Monday, January 5, 2026"},
      {EncodeDateTime(2026, 1, 5, 0, 0, 0, 0), "h:nn am/pm", "12:00 am"},
      {EncodeDateTime(2026, 1, 5, 12, 0, 0, 0), "h:nn am/pm", "12:00 pm"},
      {EncodeDateTime(2026, 1, 5, 0, 0, 0, 1), "c", "1/5/2026 12:00:00 AM"},
      // Times alone fall on day 0, and days before 1899-12-30 count backwards.
      {0.75, "hh:nn", "18:00"},
      {-1.25, "yyyy-mm-dd hh:nn", "1899-12-29 06:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.format, c.value, EnglishSettings()), c.expected)
        << "format \"" << c.format << "\"";
  }
  // The slash and colon in a pattern stand for the configured separators and are not copied as
  // they are.
  TFormatSettings dotted = ItalianSettings();
  dotted.DateSeparator = ".";
  dotted.TimeSeparator = ".";
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", afternoon, dotted), "24.12.2026 15.30");
}

TEST(FormatDateTimeTest, RefusesValuesOutsideTheCalendar) {
  // NaN compares false with any bound, so a range check written only as too small or too large
  // would let it through.
  for (TDateTime bad : {1e9, -1e9, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(FormatDateTime("dd/mm/yyyy", bad, ItalianSettings()), EConvertError) << bad;
  }
  try {
    DateToStr(1e9, ItalianSettings());
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    // The value is written out in full in the message, not as 1e+09.
    EXPECT_STREQ(e.what(), "Invalid date and time value 1000000000");
  }
}

TEST(FormatDateTimeTest, ShortForms) {
  const TDateTime v = EncodeDateTime(2026, 3, 7, 8, 4, 9, 0);
  struct Case {
    TFormatSettings settings;
    const char* date;
    const char* time;
    const char* dateTime;
  };
  // The seconds are not zero and the hour is below ten, so the rows show both the padded Italian
  // hour and the bare English one.
  const Case cases[] = {
      {ItalianSettings(), "07/03/2026", "08:04:09", "07/03/2026 08:04:09"},
      {EnglishSettings(), "3/7/2026", "8:04:09 AM", "3/7/2026 8:04:09 AM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateToStr(v, c.settings), c.date);
    EXPECT_EQ(TimeToStr(v, c.settings), c.time);
    EXPECT_EQ(DateTimeToStr(v, c.settings), c.dateTime);
  }
}

TEST(StrToDateTest, ReadsInTheOrderOfTheShortDate) {
  TFormatSettings ymd = ItalianSettings();
  // The slashes only mark where separators go; with the separator set to a dash, this order reads
  // 2026-12-24.
  ymd.ShortDateFormat = "yyyy/mm/dd";
  ymd.DateSeparator = "-";
  TFormatSettings currentCentury = ItalianSettings();
  // A window of 0 keeps two-digit years in the current century, so 75 is read as 2075 and 10 as
  // 2010.
  currentCentury.TwoDigitYearCenturyWindow = 0;
  struct Case {
    const char* name;
    TFormatSettings settings;
    const char* text;
    bool ok;
    int y, m, d;
  };
  // With 2026 as the current year, the Italian settings map two-digit years to 1976 through 2075:
  // 75 becomes 2075 and 76 becomes 1976. Four written digits are taken literally, so 0076 is the
  // year 76. Blanks are allowed around numbers and separators, but a time after the date is
  // refused.
  const Case cases[] = {
      {"italian", ItalianSettings(), "24/12/2026", true, 2026, 12, 24},
      {"blanks", ItalianSettings(), " 1/2/2026 ", true, 2026, 2, 1},
      {"blanks at separators", ItalianSettings(), "24 / 12 / 2026", true, 2026, 12, 24},
      {"no year", ItalianSettings(), "24/12", true, 2026, 12, 24},
      {"two digits near", ItalianSettings(), "24/12/26", true, 2026, 12, 24},
      {"two digits window end", ItalianSettings(), "24/12/75", true, 2075, 12, 24},
      {"two digits window start", ItalianSettings(), "24/12/76", true, 1976, 12, 24},
      {"one digit", ItalianSettings(), "1/1/5", true, 2005, 1, 1},
      {"four digit old year", ItalianSettings(), "1/1/0076", true, 76, 1, 1},
      {"window 0", currentCentury, "24/12/75", true, 2075, 12, 24},
      {"window 0 early", currentCentury, "24/12/10", true, 2010, 12, 24},
      {"leap day", ItalianSettings(), "29/02/2024", true, 2024, 2, 29},
      {"english", EnglishSettings(), "12/24/2026", true, 2026, 12, 24},
      {"year first", ymd, "2026-12-24", true, 2026, 12, 24},
      {"no leap day", ItalianSettings(), "29/02/2026", false, 0, 0, 0},
      {"april 31", ItalianSettings(), "31/04/2026", false, 0, 0, 0},
      {"day 0", ItalianSettings(), "0/1/2026", false, 0, 0, 0},
      {"month 13", ItalianSettings(), "24/13/2026", false, 0, 0, 0},
      {"english order refused", EnglishSettings(), "24/12/2026", false, 0, 0, 0},
      {"other separator", ItalianSettings(), "24-12-2026", false, 0, 0, 0},
      {"time after date", ItalianSettings(), "24/12/2026 10:00", false, 0, 0, 0},
      {"five-digit year", ItalianSettings(), "24/12/20261", false, 0, 0, 0},
      {"one number", ItalianSettings(), "24", false, 0, 0, 0},
      {"trailing separator", ItalianSettings(), "24/12/", false, 0, 0, 0},
      {"empty", ItalianSettings(), "", false, 0, 0, 0},
      {"words", ItalianSettings(), "oggi", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no row expects; finding it again after a refusal proves that the output was not
    // written.
    TDateTime v = -12345;
    // Passing 2026 as the current year keeps the rows for short and missing years independent of
    // the clock.
    ASSERT_EQ(TryStrToDate(c.text, &v, c.settings, 2026), c.ok);
    EXPECT_EQ(v, c.ok ? EncodeDate(c.y, c.m, c.d) : -12345);
  }
}

TEST(StrToDateTest, MissingYearIsTheClocksYear) {
  TDateTime v = 0;
  // Without the year argument the function takes it from the clock, so the expected value must do
  // the same.
  ASSERT_TRUE(TryStrToDate("1/3", &v, ItalianSettings()));
  EXPECT_EQ(v, EncodeDate(CurrentYear(), 3, 1));
}

TEST(StrToTimeTest, HoursMinutesSecondsAndMarkers) {
  struct Case {
    const char* name;
    TFormatSettings settings;
    const char* text;
    bool ok;
    int h, n, s, ms;
  };
  // Digits after the decimal separator are a fraction of a second, so ,5 is 500 ms and .04 is 40
  // ms, and a fourth digit is refused. With a marker the hour must be 1 to 12: 12 AM is hour 0, 12
  // PM stays 12, and both 0:30 AM and 13:00 PM fail. PM is understood under the Italian settings
  // too, although they write no marker.
  const Case cases[] = {
      {"full", ItalianSettings(), "09:05:07", true, 9, 5, 7, 0},
      {"short", ItalianSettings(), "9:5", true, 9, 5, 0, 0},
      {"hour only", ItalianSettings(), "14", true, 14, 0, 0, 0},
      {"fraction", ItalianSettings(), "23:59:59,5", true, 23, 59, 59, 500},
      {"milliseconds", ItalianSettings(), "23:59:59,123", true, 23, 59, 59, 123},
      {"pm", EnglishSettings(), "3:30 PM", true, 15, 30, 0, 0},
      {"pm lower", EnglishSettings(), "3:30:15 pm", true, 15, 30, 15, 0},
      {"marker first", EnglishSettings(), "AM 3:30", true, 3, 30, 0, 0},
      {"midnight", EnglishSettings(), "12:00 AM", true, 0, 0, 0, 0},
      {"noon", EnglishSettings(), "12:00 PM", true, 12, 0, 0, 0},
      {"english fraction", EnglishSettings(), "1:02:03.04", true, 1, 2, 3, 40},
      {"pm in italian", ItalianSettings(), "3:30 PM", true, 15, 30, 0, 0},
      {"four fraction digits", ItalianSettings(), "23:59:59,1234", false, 0, 0, 0, 0},
      {"hour 24", ItalianSettings(), "24:00", false, 0, 0, 0, 0},
      {"minute 60", ItalianSettings(), "12:60", false, 0, 0, 0, 0},
      {"zero am", EnglishSettings(), "0:30 AM", false, 0, 0, 0, 0},
      {"thirteen pm", EnglishSettings(), "13:00 PM", false, 0, 0, 0, 0},
      {"dangling separator", ItalianSettings(), "10:", false, 0, 0, 0, 0},
      {"empty", ItalianSettings(), "", false, 0, 0, 0, 0},
      {"letters", ItalianSettings(), "x", false, 0, 0, 0, 0},
      {"trailing text", ItalianSettings(), "10:00 circa", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDateTime v = -1;
    ASSERT_EQ(TryStrToTime(c.text, &v, c.settings), c.ok);
    EXPECT_EQ(v, c.ok ? EncodeTime(c.h, c.n, c.s, c.ms) : -1);
  }
}

TEST(StrToDateTimeTest, DateWithOptionalTime) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime expected;
  };
  // Before day 0 the time is subtracted from the day: 29/12/1899 is -1, and 06:00 makes it -1.25.
  // Adding it would give -0.75, which stands for 18:00 on the next day. A time alone gives a value
  // on day 0.
  const Case cases[] = {
      {"24/12/2026 09:05:07", true, EncodeDateTime(2026, 12, 24, 9, 5, 7, 0)},
      {"24/12/2026", true, EncodeDate(2026, 12, 24)},
      {"09:05", true, EncodeTime(9, 5, 0, 0)},
      {"29/12/1899 06:00", true, -1.25},
      {"24/12/2026 x", false, 0},
      {"24/12/2026 25:00", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TDateTime v = -7;
    ASSERT_EQ(TryStrToDateTime(c.text, &v, ItalianSettings(), 2026), c.ok);
    EXPECT_EQ(v, c.ok ? c.expected : -7);
  }
}

TEST(StrToDateTimeTest, RefusalsNameTheText) {
  struct Case {
    // The three readers share this signature, so one table can drive them all.
    TDateTime (*read)(std::string_view, const TFormatSettings&);
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {&StrToDate, "31/02/2024", "'31/02/2024' is not a valid date"},
      {&StrToTime, "25:00", "'25:00' is not a valid time"},
      {&StrToDateTime, "domani", "'domani' is not a valid date and time"},
  };
  for (const Case& c : cases) {
    try {
      c.read(c.text, ItalianSettings());
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DateFormatTest, WrittenTextReadsBack) {
  // Milliseconds are zero because the written form drops them and the comparison is exact. The
  // date without a time is written without one, and the 1850 value checks that a negative day with
  // a time survives both directions.
  const TDateTime values[] = {EncodeDateTime(2026, 12, 24, 9, 5, 7, 0),
                              EncodeDateTime(1999, 1, 1, 23, 59, 59, 0), EncodeDate(2000, 2, 29),
                              EncodeDateTime(1850, 6, 15, 12, 0, 0, 0)};
  for (const TFormatSettings& s : {ItalianSettings(), EnglishSettings()}) {
    for (TDateTime v : values) {
      EXPECT_EQ(StrToDateTime(DateTimeToStr(v, s), s), v) << DateTimeToStr(v, s);
    }
  }
}

}  // namespace
}  // namespace platform
