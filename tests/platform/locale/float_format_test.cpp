/*
 * Checks number formatting by style, by currency rules and by picture string, then parsing of the
 * text back into doubles. Many rows carry one value with an Italian and an English result, so that
 * decimal, thousand and currency settings are seen to be the only difference. The expected texts
 * also pin down rounding: halves go away from zero, and a result that rounds to zero loses its
 * minus sign. Parsing is stricter than formatting is generous, since it refuses thousand
 * separators.
 */
#include "platform/locale/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/locale/locale_fixtures.h"

namespace platform {
namespace {

using platform::testing::EnglishSettings;
using platform::testing::ItalianSettings;

constexpr TFloatFormat kGen = TFloatFormat::ffGeneral;
constexpr TFloatFormat kExp = TFloatFormat::ffExponent;
constexpr TFloatFormat kFix = TFloatFormat::ffFixed;
constexpr TFloatFormat kNum = TFloatFormat::ffNumber;
constexpr TFloatFormat kCur = TFloatFormat::ffCurrency;

TEST(FloatToStrFTest, StylesInItalianAndEnglish) {
  struct Case {
    double value;
    TFloatFormat format;
    int precision;
    int digits;
    const char* italian;
    const char* english;
  };
  // Precision counts significant digits. The digits argument means decimals in the fixed, number
  // and currency styles, but the minimum number of exponent digits in the general and exponent
  // styles, so 1.5e20 with 3 gives 1.5E020. At precision 15 the general style writes 0.0001
  // plainly but 0.00001 as 1E-5, and turns to an exponent at 1e15. Asking for 18 digits of 0.1 +
  // 0.2 still gives 0.3, and asking for 25 decimals gives 18. In 9.99 at precision 2 the rounding
  // carries into the exponent.
  const Case cases[] = {
      {3, kFix, 18, 2, "3,00", "3.00"},
      {1234.5, kNum, 18, 2, "1.234,50", "1,234.50"},
      {1234567.891, kNum, 15, 2, "1.234.567,89", "1,234,567.89"},
      {-1234.5, kNum, 15, 0, "-1.235", "-1,235"},
      {999999.5, kNum, 15, 0, "1.000.000", "1,000,000"},
      {123, kNum, 15, 0, "123", "123"},
      // Halves round away from zero, on the value's shortest decimal form.
      {2.5, kFix, 15, 0, "3", "3"},
      {-2.5, kFix, 15, 0, "-3", "-3"},
      {0.5, kFix, 15, 0, "1", "1"},
      {1.005, kFix, 15, 2, "1,01", "1.01"},
      {999.996, kFix, 15, 2, "1000,00", "1000.00"},
      // No minus sign on a result that rounds to zero.
      {-0.001, kFix, 15, 2, "0,00", "0.00"},
      {0, kFix, 15, 2, "0,00", "0.00"},
      {0.25, kFix, 15, 1, "0,3", "0.3"},
      // Precision rounds first; more integer digits than the precision switch to general.
      {1234.5678, kFix, 4, 2, "1235,00", "1235.00"},
      {123456, kFix, 4, 2, "1,235E5", "1.235E5"},
      {1e300, kFix, 15, 2, "1E300", "1E300"},
      {0.5, kFix, 15, 25, "0,500000000000000000", "0.500000000000000000"},
      {1234.5, kGen, 15, 0, "1234,5", "1234.5"},
      {1200, kGen, 15, 0, "1200", "1200"},
      {0.0001, kGen, 15, 0, "0,0001", "0.0001"},
      {0.00001, kGen, 15, 0, "1E-5", "1E-5"},
      {1.5e20, kGen, 15, 0, "1,5E20", "1.5E20"},
      {1.5e20, kGen, 15, 3, "1,5E020", "1.5E020"},
      {1e15, kGen, 15, 0, "1E15", "1E15"},
      {123456789012345, kGen, 15, 0, "123456789012345", "123456789012345"},
      {0.1 + 0.2, kGen, 15, 0, "0,3", "0.3"},
      {0.1 + 0.2, kGen, 18, 0, "0,3", "0.3"},
      {2.0 / 3.0, kGen, 4, 0, "0,6667", "0.6667"},
      {-7, kGen, 15, 0, "-7", "-7"},
      {0, kGen, 15, 0, "0", "0"},
      {1234.5, kExp, 5, 2, "1,2345E+03", "1.2345E+03"},
      {1234.5, kExp, 4, 2, "1,235E+03", "1.235E+03"},
      {0.000123, kExp, 3, 0, "1,23E-4", "1.23E-4"},
      {0, kExp, 3, 2, "0,00E+00", "0.00E+00"},
      {-5, kExp, 1, 1, "-5E+0", "-5E+0"},
      {3, kExp, 18, 2, "3,00000000000000000E+00", "3.00000000000000000E+00"},
      {9.99, kExp, 2, 2, "1,0E+01", "1.0E+01"},
      {1234.5, kCur, 15, 2, "\x80 1.234,50", "$1,234.50"},
      {-1234.5, kCur, 15, 2, "-\x80 1.234,50", "($1,234.50)"},
      {-0.001, kCur, 15, 2, "\x80 0,00", "$0.00"},
      {std::numeric_limits<double>::infinity(), kFix, 15, 2, "INF", "INF"},
      {-std::numeric_limits<double>::infinity(), kGen, 15, 2, "-INF", "-INF"},
      {std::nan(""), kNum, 15, 2, "NAN", "NAN"},
  };
  const TFormatSettings it = ItalianSettings();
  const TFormatSettings en = EnglishSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " style " << static_cast<int>(c.format) << " p"
                                      << c.precision << " d" << c.digits);
    EXPECT_EQ(FloatToStrF(c.value, c.format, c.precision, c.digits, it), c.italian);
    EXPECT_EQ(FloatToStrF(c.value, c.format, c.precision, c.digits, en), c.english);
  }
}

TEST(FloatToStrFTest, EveryCurrencyPlacement) {
  TFormatSettings s = EnglishSettings();
  // The position in the array is the setting's value, so reordering the entries would change what
  // is checked.
  const char* positive[] = {"$1", "1$", "$ 1", "1 $"};
  for (int f = 0; f < 4; ++f) {
    s.CurrencyFormat = f;
    EXPECT_EQ(CurrToStrF(1, kCur, 0, s), positive[f]) << "CurrencyFormat " << f;
  }
  // Indexed by NegCurrFormat from 0 to 15. Parentheses replace the minus sign in forms 0, 4, 14
  // and 15; the others differ in where the sign, symbol and blank stand.
  const char* negative[] = {"($1)", "-$1",  "$-1",  "$1-",  "(1$)", "-1$",  "1-$",   "1$-",
                            "-1 $", "-$ 1", "1 $-", "$ 1-", "$ -1", "1- $", "($ 1)", "(1 $)"};
  for (int f = 0; f < 16; ++f) {
    s.NegCurrFormat = f;
    EXPECT_EQ(CurrToStrF(-1, kCur, 0, s), negative[f]) << "NegCurrFormat " << f;
  }
}

TEST(FloatToStrFTest, EmptyThousandSeparatorMeansNoGrouping) {
  TFormatSettings s = EnglishSettings();
  // The number style would otherwise group these seven digits as 1,234,567.5.
  s.ThousandSeparator = "";
  EXPECT_EQ(FloatToStrF(1234567.5, kNum, 15, 1, s), "1234567.5");
}

TEST(CurrToStrFTest, RoundsToFourDecimalsFirst) {
  struct Case {
    double value;
    TFloatFormat format;
    int digits;
    const char* italian;
  };
  // 12.34567 becomes 12.3457 before the requested two decimals give 12.35, and 0.00005 is a half
  // in the fourth decimal, so it rounds up to 0.0001. A digits value of -1 takes the number of
  // decimals from the settings.
  const Case cases[] = {
      {12.34567, kFix, 2, "12,35"},     {12.34567, kFix, 4, "12,3457"},
      {0.00005, kFix, 4, "0,0001"},     {1234.5, kCur, -1, "\x80 1.234,50"},
      {-1234.5, kNum, -1, "-1.234,50"}, {123456789012345.67, kFix, 2, "123456789012345,67"},
      {0, kCur, -1, "\x80 0,00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurrToStrF(c.value, c.format, c.digits, ItalianSettings()), c.italian) << c.value;
  }
}

TEST(FormatFloatTest, Pictures) {
  struct Case {
    const char* format;
    double value;
    const char* italian;
    const char* english;
  };
  // A 0 forces a digit and a # shows it only when needed, so 0.5 under #.## has no leading zero
  // and 0 under # is empty. A comma anywhere among the digits turns grouping on. Sections are for
  // positive, negative and zero; the negative one gets no automatic minus, and an empty one falls
  // back to the first with a minus. The section follows the rounded value, so -0.001 under two
  // decimals counts as zero. E+ always writes the exponent's sign, while E- writes it only when
  // negative. A percent sign is plain text and does not scale.
  const Case cases[] = {
      {"#,##0.00", 1234.5, "1.234,50", "1,234.50"},
      {"#,##0.00", 0.5, "0,50", "0.50"},
      {"#,##0.00", -1234.567, "-1.234,57", "-1,234.57"},
      {"#,##0.00", 1234567.891, "1.234.567,89", "1,234,567.89"},
      {"#,##0", 1e17, "100.000.000.000.000.000", "100,000,000,000,000,000"},
      {"#,##0", 1e18, "1E18", "1E18"},
      {",0", 1234, "1.234", "1,234"},
      {"0.00", -0.001, "0,00", "0.00"},
      {"0.00", 1234567, "1234567,00", "1234567.00"},
      {"#.##", 0.5, ",5", ".5"},
      {"#.##", 5, "5", "5"},
      {"0.0#", 1.5, "1,5", "1.5"},
      {"0.0#", 1.25, "1,25", "1.25"},
      {"0.0#", 1, "1,0", "1.0"},
      {"00000", 42, "00042", "00042"},
      {"#", 0, "", ""},
      {"0", 0.5, "1", "1"},
      {"0", -0.5, "-1", "-1"},
      {"##-##", 1234, "12-34", "12-34"},
      {"000-000", 1234, "001-234", "001-234"},
      {"#,##0;(#,##0)", -1234, "(1.234)", "(1,234)"},
      {"#,##0;(#,##0)", 1234, "1.234", "1,234"},
      {"#,##0;(#,##0);'zero'", 0, "zero", "zero"},
      {"0.00;(0.00);'nil'", -0.001, "nil", "nil"},
      {"0.00;(0.00)", -0.001, "0,00", "0.00"},
      {"0.00;;'nil'", -3, "-3,00", "-3.00"},
      {"0.000E+00", 1234.5, "1,235E+03", "1.235E+03"},
      {"0.00E-00", 0.000123, "1,23E-04", "1.23E-04"},
      {"0.00E-00", 12300, "1,23E04", "1.23E04"},
      {"0.00e+0", 0, "0,00e+0", "0.00e+0"},
      {"00.0E+0", 1234, "12,3E+2", "12.3E+2"},
      {"0.0E+00", -0.5, "-5,0E-01", "-5.0E-01"},
      {"'Tot: '#,##0", 1234567, "Tot: 1.234.567", "Tot: 1,234,567"},
      {"\"x;y\"0", 5, "x;y5", "x;y5"},
      {"$#,##0.00", -5, "-$5,00", "-$5.00"},
      {"0.00 %", 12.5, "12,50 %", "12.50 %"},
      {"", 1234.5, "1234,5", "1234.5"},
      {"0.00", std::numeric_limits<double>::infinity(), "INF", "INF"},
  };
  const TFormatSettings it = ItalianSettings();
  const TFormatSettings en = EnglishSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "\"" << c.format << "\" " << c.value);
    EXPECT_EQ(FormatFloat(c.format, c.value, it), c.italian);
    EXPECT_EQ(FormatFloat(c.format, c.value, en), c.english);
  }
}

TEST(StrToFloatTest, ReadsByTheDecimalSeparator) {
  struct Case {
    const char* text;
    bool italianOk;
    double italian;
    bool englishOk;
    double english;
  };
  // Outer blanks and a missing digit on one side of the separator are accepted, but a separator
  // alone is not. Overflow as in 1e400 is refused, while 1e-400 quietly becomes 0. Hexadecimal,
  // inf and nan are refused as well, though strtod would take them. The thousand separator is not
  // skipped, so 1.234,5 fails under both settings.
  const Case cases[] = {
      {"1,5", true, 1.5, false, 0},     {"1.5", false, 0, true, 1.5},
      {" -1,5 ", true, -1.5, false, 0}, {"+2", true, 2, true, 2},
      {"1,5E3", true, 1500, false, 0},  {"1e-2", true, 0.01, true, 0.01},
      {",5", true, 0.5, false, 0},      {"5,", true, 5, false, 0},
      {"-0", true, 0, true, 0},         {"1e-400", true, 0, true, 0},
      {"0,000", true, 0, false, 0},     {"", false, 0, false, 0},
      {"   ", false, 0, false, 0},      {"abc", false, 0, false, 0},
      {"-", false, 0, false, 0},        {",", false, 0, false, 0},
      {"1,2,3", false, 0, false, 0},    {"1.234,5", false, 0, false, 0},
      {"1 000", false, 0, false, 0},    {"1e", false, 0, false, 0},
      {"1e+", false, 0, false, 0},      {"1e400", false, 0, false, 0},
      {"0x10", false, 0, false, 0},     {"inf", false, 0, false, 0},
      {"nan", false, 0, false, 0},      {"--1", false, 0, false, 0},
  };
  const TFormatSettings it = ItalianSettings();
  const TFormatSettings en = EnglishSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // On refusal the output must still hold this value, which no row uses as a result.
    double v = -99;
    ASSERT_EQ(TryStrToFloat(c.text, &v, it), c.italianOk);
    EXPECT_DOUBLE_EQ(v, c.italianOk ? c.italian : -99);
    // Reset between the two calls, or a value stored by the Italian read would hide whether the
    // English one left the output alone.
    v = -99;
    ASSERT_EQ(TryStrToFloat(c.text, &v, en), c.englishOk);
    EXPECT_DOUBLE_EQ(v, c.englishOk ? c.english : -99);
  }
}

TEST(StrToFloatTest, RefusalNamesTheText) {
  try {
    StrToFloat("12,3x", ItalianSettings());
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    // The message quotes the whole input and not just the character that stopped the reading.
    EXPECT_STREQ(e.what(), "'12,3x' is not a valid floating point value");
  }
  EXPECT_DOUBLE_EQ(StrToFloat("12,25", ItalianSettings()), 12.25);
}

TEST(FloatFormatTest, FormattedTextReadsBack) {
  const TFormatSettings it = ItalianSettings();
  // The values have at most nine significant digits, so the text can carry them without rounding;
  // they also span a negative number and sizes far from 1 in both directions.
  const double values[] = {0.1, 1234.5678, -98765.4321, 1e-7, 3.0e12};
  for (double v : values) {
    EXPECT_DOUBLE_EQ(StrToFloat(FloatToStr(v, it), it), v) << v;
  }
}

}  // namespace
}  // namespace platform
