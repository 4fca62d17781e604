/*
 * Checks the ways a set of format settings comes about: from a named locale, from the process
 * locale, from the built-in defaults, or by replacing the current set. The locale tests compare
 * whole sets through ExpectSameSettings, while the others look at a few telling fields. Two pieces
 * of process-wide state are changed along the way, the LC_ALL variable and the current settings,
 * and both are put back so that the tests do not depend on their order.
 */
#include "platform/locale/format_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/locale/float_format.h"
#include "platform/locale/locale_fixtures.h"

namespace platform {
namespace {

// Compares every field so that a failure names the one that differs.
void ExpectSameSettings(const TFormatSettings& actual, const TFormatSettings& expected) {
  EXPECT_EQ(actual.DecimalSeparator, expected.DecimalSeparator);
  EXPECT_EQ(actual.ThousandSeparator, expected.ThousandSeparator);
  EXPECT_EQ(actual.CurrencyString, expected.CurrencyString);
  EXPECT_EQ(actual.CurrencyFormat, expected.CurrencyFormat);
  EXPECT_EQ(actual.NegCurrFormat, expected.NegCurrFormat);
  EXPECT_EQ(actual.CurrencyDecimals, expected.CurrencyDecimals);
  EXPECT_EQ(actual.ShortDateFormat, expected.ShortDateFormat);
  EXPECT_EQ(actual.LongDateFormat, expected.LongDateFormat);
  EXPECT_EQ(actual.DateSeparator, expected.DateSeparator);
  EXPECT_EQ(actual.TimeSeparator, expected.TimeSeparator);
  EXPECT_EQ(actual.ShortTimeFormat, expected.ShortTimeFormat);
  EXPECT_EQ(actual.LongTimeFormat, expected.LongTimeFormat);
  EXPECT_EQ(actual.TimeAMString, expected.TimeAMString);
  EXPECT_EQ(actual.TimePMString, expected.TimePMString);
  EXPECT_EQ(actual.ShortMonthNames, expected.ShortMonthNames);
  EXPECT_EQ(actual.LongMonthNames, expected.LongMonthNames);
  EXPECT_EQ(actual.ShortDayNames, expected.ShortDayNames);
  EXPECT_EQ(actual.LongDayNames, expected.LongDayNames);
  EXPECT_EQ(actual.TwoDigitYearCenturyWindow, expected.TwoDigitYearCenturyWindow);
}

TEST(FormatSettingsTest, ItalianLocale) {
  ExpectSameSettings(TFormatSettings::FromLocale("it_IT.UTF-8"), testing::ItalianSettings());
}

TEST(FormatSettingsTest, CLocale) {
  // C has no grouping and no currency symbol; what it leaves unspecified keeps the defaults.
  TFormatSettings expected = TFormatSettings::Default();
  expected.ThousandSeparator = "";
  expected.CurrencyString = "";
  // These patterns come from the locale itself: the default m/d/yyyy gives way to a two-digit
  // year. Minutes are nn, since mm is the month.
  expected.ShortDateFormat = "mm/dd/yy";
  expected.LongTimeFormat = "hh:nn:ss";
  expected.ShortTimeFormat = "hh:nn";
  ExpectSameSettings(TFormatSettings::FromLocale("C"), expected);
}

TEST(FormatSettingsTest, DefaultIsEnglish) {
  const TFormatSettings d = TFormatSettings::Default();
  EXPECT_EQ(d.DecimalSeparator, ".");
  EXPECT_EQ(d.ThousandSeparator, ",");
  EXPECT_EQ(d.CurrencyString, "$");
  EXPECT_EQ(d.ShortDateFormat, "m/d/yyyy");
  // Both name arrays start at index 0, with January and with Sunday.
  EXPECT_EQ(d.LongMonthNames[0], "January");
  EXPECT_EQ(d.ShortDayNames[0], "Sun");
}

TEST(FormatSettingsTest, UnknownLocaleIsRefused) {
  try {
    TFormatSettings::FromLocale("xx_NOWHERE.UTF-8");
    // Reached only when the call returns normally.
    FAIL() << "no exception";
  } catch (const ELocaleError& e) {
    EXPECT_NE(std::string(e.what()).find("\"xx_NOWHERE.UTF-8\" is not available"),
              std::string::npos)
        << e.what();
  }
}

// Sets an environment variable for the life of the object and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty means the variable was not set at all, which the destructor restores with unsetenv
  // rather than with an empty value.
  std::optional<std::string> old_;
};

TEST(FormatSettingsTest, ProcessLocaleFollowsTheEnvironment) {
  struct Case {
    const char* lcAll;
    const char* decimal;
    const char* firstMonth;
  };
  // Unlike FromLocale, which throws for an unknown name, the process locale falls back to the
  // defaults, as the last row shows.
  const Case cases[] = {
      {"it_IT.UTF-8", ",", "gennaio"},
      {"C", ".", "January"},
      {"xx_NOWHERE.UTF-8", ".", "January"},  // not installed: the default set
  };
  for (const Case& c : cases) {
    // Scoped to one pass, so each row's value is undone before the next is set.
    ScopedEnv env("LC_ALL", c.lcAll);
    const TFormatSettings s = TFormatSettings::FromProcessLocale();
    EXPECT_EQ(s.DecimalSeparator, c.decimal) << c.lcAll;
    EXPECT_EQ(s.LongMonthNames[0], c.firstMonth) << c.lcAll;
  }
}

TEST(FormatSettingsTest, CurrentSettingsCanBeReplaced) {
  const std::shared_ptr<const TFormatSettings> before = CurrentFormatSettings();
  // A separate copy of the text, so that a change made inside the shared object would show up
  // below.
  const std::string decimalBefore = before->DecimalSeparator;
  SetCurrentFormatSettings(testing::ItalianSettings());
  // No settings are passed, so the separators can only come from the current set.
  EXPECT_EQ(FloatToStrF(1234.5, TFloatFormat::ffNumber, 15, 2), "1.234,50");
  EXPECT_EQ(CurrentFormatSettings()->CurrencyString, "\x80");
  // A snapshot taken earlier keeps its values.
  EXPECT_EQ(before->DecimalSeparator, decimalBefore);
  SetCurrentFormatSettings(TFormatSettings::Default());
  EXPECT_EQ(FloatToStrF(1234.5, TFloatFormat::ffNumber, 15, 2), "1,234.50");
  // Later tests in the same process must find the set that was current at the start.
  SetCurrentFormatSettings(*before);
}

}  // namespace
}  // namespace platform
