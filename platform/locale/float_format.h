// Numbers to text and back with the locale's separators and currency form.
//
// The digits of a value are its shortest decimal form that reads back as the same double (0.1 is
// "0.1", not 0.1000000000000000055...), rounded half away from zero to what the format asks
// (2.5 with no decimals gives 3; 1.005 with two gives 1.01). At most 15 significant digits are
// taken from a value, the digits a double holds faithfully; wider formats pad with zeros.
// A result that rounds to zero carries no minus sign (-0.001 with two decimals gives 0.00).
// Infinities and NaN give "INF", "-INF" and "NAN".
//
// All functions are pure apart from reading CurrentFormatSettings() in the overloads without a
// settings argument; all are thread-safe. Results and inputs are Windows-1252 bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/locale/convert_error.h"
#include "platform/locale/format_settings.h"

namespace platform {

// The styles of FloatToStrF.
enum class TFloatFormat {
  // The shorter of plain and scientific notation: plain when the value has no more integer digits
  // than `precision` and is at least 0.0001 in size; trailing zeros removed ("1234,5", "1E-5",
  // "1,5E20"). `digits` is the least number of exponent digits (0 to 4).
  ffGeneral,
  // Scientific notation with `precision` significant digits and a signed exponent of at least
  // `digits` digits (0 to 4): "1,2345E+03".
  ffExponent,
  // Plain notation with exactly `digits` decimals (0 to 18); the integer part keeps at least one
  // digit. A value with more integer digits than `precision` is written as ffGeneral.
  ffFixed,
  // As ffFixed, with ThousandSeparator between groups of three integer digits.
  ffNumber,
  // As ffNumber, placed with CurrencyString by CurrencyFormat / NegCurrFormat.
  ffCurrency,
};

// `value` as text in `format`. `precision` is the number of significant digits (clamped to 1 to
// 18; digits beyond the 15th are zeros); `digits` as the style says (clamped to its range).
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& settings);
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);

// FloatToStrF(value, ffGeneral, 15, 0).
std::string FloatToStr(double value, const TFormatSettings& settings);
std::string FloatToStr(double value);

// A currency amount (rounded to 4 decimals first, as the platform's currency type holds it) in
// `format`; `digits` < 0 takes settings.CurrencyDecimals. Up to 18 significant digits are shown.
std::string CurrToStrF(double value, TFloatFormat format, int digits,
                       const TFormatSettings& settings);
std::string CurrToStrF(double value, TFloatFormat format, int digits);

// `value` shaped by a picture such as "#,##0.00":
//   0        a digit, or 0 when the value has none there
//   #        a digit, or nothing
//   .        the first one places DecimalSeparator; the number of 0/# after it is the number of
//            decimals the value is rounded to (trailing zeros beyond the last 0 are dropped)
//   ,        anywhere: group the integer digits with ThousandSeparator
//   E+ E- e+ e-  scientific notation; the 0s after it give the least exponent digits; "E+"
//            always writes the exponent's sign, "E-" only a minus
//   'x' "x"  literal text; any other character is written as it is
//   ;        separates sections for positive;negative;zero values. With a negative section,
//            negative values are written by it without a minus sign; a value that rounds to zero
//            is written by the zero section (or the first); an empty section means the first.
// Integer digits beyond the placeholders are written before the first one. An empty picture is
// FloatToStr. Values of 1E18 and more in size without "E" are written as FloatToStr.
std::string FormatFloat(std::string_view format, double value, const TFormatSettings& settings);
std::string FormatFloat(std::string_view format, double value);

// Reads a number: blanks around it, an optional sign, digits with at most one DecimalSeparator,
// an optional exponent ("E" or "e", optional sign, digits). No thousands separators.
// Returns: true and *value; false (value unchanged) for anything else, or a value beyond the
// range of a double.
bool TryStrToFloat(std::string_view text, double* value, const TFormatSettings& settings);
bool TryStrToFloat(std::string_view text, double* value);

// As TryStrToFloat. Throws: EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text, const TFormatSettings& settings);
double StrToFloat(std::string_view text);

}  // namespace platform
