/*
 * Turns floating point values into text and text into values. Both writing routes split the value
 * into a Decimal and round its digits before any text is built. The fixed styles lay the result
 * out by rules in code and the settings; the picture route picks a section, analyses its places
 * and then renders it in a second pass. Reading rebuilds the number in C form and leaves the
 * conversion to the standard library. The overloads without settings fetch the current ones on
 * each call.
 */
#include "platform/locale/float_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "platform/locale/decimal_digits.h"

namespace platform {
namespace {

constexpr int kMaxPrecision = 18;
// Any decimal of up to 15 significant digits survives a trip through a double. Rounding to that
// many hides binary residue, so 0.1 + 0.2 is written as 0.3.
constexpr int kValueDigits = 15;
constexpr int kCurrencyDigits = 18;

std::string NonFinite(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// Expects digits only, without a sign. A separator follows a digit when the number of digits left
// is a multiple of three: "1234567" gives "1,234,567" with a comma.
std::string Grouped(const std::string& integerDigits, const std::string& separator) {
  if (separator.empty() || integerDigits.size() <= 3) return integerDigits;
  std::string out;
  const std::size_t n = integerDigits.size();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(integerDigits[i]);
    const std::size_t left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out += separator;
  }
  return out;
}

// Scientific text of d with `mantissaDigits` digits in the mantissa (0: as many as it has, at
// least one), `expDigits` least exponent digits, and a "+" for positive exponents when asked.
std::string Scientific(const Decimal& d, int mantissaDigits, int expDigits, bool plusSign,
                       const TFormatSettings& settings) {
  // Zero has no stored digits, so it gets a single "0" here and exponent 0 below.
  std::string digits = d.digits.empty() ? "0" : d.digits;
  if (mantissaDigits > 0 && static_cast<int>(digits.size()) < mantissaDigits) {
    digits.append(mantissaDigits - digits.size(), '0');
  }
  std::string out = d.negative ? "-" : "";
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out += settings.DecimalSeparator;
    out.append(digits, 1, std::string::npos);
  }
  // The Decimal exponent counts from before the first digit, the mantissa from after it, hence the
  // 1. The value 1234.5 has exponent 4 and is written with E3.
  const int exponent = d.digits.empty() ? 0 : d.exponent - 1;
  out.push_back('E');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plusSign) {
    out.push_back('+');
  }
  // The sign has been written already, so only the magnitude is padded: 3 with two least digits
  // gives "03".
  std::string expText = std::to_string(std::abs(exponent));
  if (static_cast<int>(expText.size()) < expDigits) {
    expText.insert(0, expDigits - expText.size(), '0');
  }
  return out + expText;
}

std::string General(double value, int precision, int expDigits, const TFormatSettings& settings) {
  Decimal d = ToDecimal(value);
  d.RoundToDigits(std::min(precision, kValueDigits));
  // Returning here also drops the sign of a negative zero.
  if (d.digits.empty()) return "0";
  // Plain notation holds while the integer part fits the precision and at most three zeros follow
  // the point. 0.0001 has exponent -3 and stays plain, while 0.00001 has -4 and becomes "1E-5".
  if (d.exponent > precision || d.exponent < -3) {
    return Scientific(d, 0, std::clamp(expDigits, 0, 4), false, settings);
  }
  std::string out = d.negative ? "-" : "";
  out += d.IntegerDigits();
  const std::string fraction = d.FractionDigits(d.FractionLength());
  if (!fraction.empty()) out += settings.DecimalSeparator + fraction;
  return out;
}

// Places the currency text and the sign around an amount that carries no sign itself. The format
// numbers come from the settings, and a number outside the listed ones gets the default layout.
std::string PlaceCurrency(const std::string& amount, bool negative,
                          const TFormatSettings& settings) {
  const std::string& c = settings.CurrencyString;
  if (!negative) {
    switch (settings.CurrencyFormat) {
      case 1:
        return amount + c;
      case 2:
        return c + " " + amount;
      case 3:
        return amount + " " + c;
      default:
        return c + amount;
    }
  }
  switch (settings.NegCurrFormat) {
    case 1:
      return "-" + c + amount;
    case 2:
      return c + "-" + amount;
    case 3:
      return c + amount + "-";
    case 4:
      return "(" + amount + c + ")";
    case 5:
      return "-" + amount + c;
    case 6:
      return amount + "-" + c;
    case 7:
      return amount + c + "-";
    case 8:
      return "-" + amount + " " + c;
    case 9:
      return "-" + c + " " + amount;
    case 10:
      return amount + " " + c + "-";
    case 11:
      return c + " " + amount + "-";
    case 12:
      return c + " -" + amount;
    case 13:
      return amount + "- " + c;
    case 14:
      return "(" + c + " " + amount + ")";
    case 15:
      return "(" + amount + " " + c + ")";
    default:
      return "(" + c + amount + ")";
  }
}

// The meaning of `digits` depends on the format: least exponent digits for ffGeneral and
// ffExponent, decimals for the others. `valueDigits` limits the significant digits taken from the
// value, and places beyond it are filled with zeros.
std::string FloatText(double value, TFloatFormat format, int precision, int digits, int valueDigits,
                      const TFormatSettings& settings) {
  if (!std::isfinite(value)) return NonFinite(value);
  precision = std::clamp(precision, 1, kMaxPrecision);
  switch (format) {
    case TFloatFormat::ffGeneral:
      return General(value, precision, digits, settings);
    case TFloatFormat::ffExponent: {
      Decimal d = ToDecimal(value);
      d.RoundToDigits(std::min(precision, valueDigits));
      // Scientific writes a minus whenever the flag is set, so a negative zero has to lose it
      // first.
      if (d.digits.empty()) d.negative = false;
      return Scientific(d, precision, std::clamp(digits, 0, 4), true, settings);
    }
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber:
    case TFloatFormat::ffCurrency: {
      digits = std::clamp(digits, 0, 18);
      Decimal d = ToDecimal(value);
      d.RoundToDigitsAndDecimals(std::min(precision, valueDigits), digits);
      // A number with more integer digits than the precision falls back to general notation:
      // 12345.6 with precision 3 gives "1.23E4". Currency amounts are always written out.
      if (d.exponent > precision && format != TFloatFormat::ffCurrency) {
        return General(value, precision, 0, settings);
      }
      std::string amount = d.IntegerDigits();
      if (format != TFloatFormat::ffFixed) amount = Grouped(amount, settings.ThousandSeparator);
      if (digits > 0) amount += settings.DecimalSeparator + d.FractionDigits(digits);
      // Decided after rounding, so -0.001 with two decimals is written as "0.00" without a sign.
      const bool negative = d.negative && !d.digits.empty();
      if (format == TFloatFormat::ffCurrency) return PlaceCurrency(amount, negative, settings);
      return negative ? "-" + amount : amount;
    }
  }
  return {};
}

// ---- FormatFloat --------------------------------------------------------------------------

// The sections of a picture, split at ";" outside quotes.
std::vector<std::string_view> SplitSections(std::string_view format) {
  // The result has one to three entries, which are views into `format`. From the third section on,
  // a further ";" is part of that section's text.
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' && sections.size() < 2) {
      sections.push_back(format.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(format.substr(start));
  return sections;
}

// What a section asks for, found by one pass over it.
struct Picture {
  int integerPlaces = 0;      // 0 and # before the decimal point
  int firstIntegerZero = -1;  // index among the integer places of the first 0
  int decimalPlaces = 0;      // 0 and # after the decimal point
  int lastDecimalZero = -1;   // index among the decimal places of the last 0
  bool hasPoint = false;
  bool grouping = false;
  bool scientific = false;
  bool exponentPlus = false;
  int exponentDigits = 0;
};

// Whether position i of s starts an exponent marker (E+, E-, e+, e-).
bool IsExponentAt(std::string_view s, std::size_t i) {
  return (s[i] == 'E' || s[i] == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-');
}

// Quoted text has to be skipped here just as RenderSection skips it; otherwise a "0" inside quotes
// would count as a place and shift the digits.
Picture Analyse(std::string_view section) {
  Picture p;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = section.find(c, i + 1);
      // Leaves i on the closing quote, which the loop then steps over; an unclosed quote ends the
      // pass.
      i = close == std::string_view::npos ? section.size() : close;
    } else if (c == '0' || c == '#') {
      if (p.hasPoint) {
        // The index is taken before the count goes up: "0.0#" has two decimal places and the last
        // 0 at index 0.
        if (c == '0') p.lastDecimalZero = p.decimalPlaces;
        ++p.decimalPlaces;
      } else {
        // In "#,##0" the first 0 is found at index 3 of four integer places.
        if (c == '0' && p.firstIntegerZero < 0) p.firstIntegerZero = p.integerPlaces;
        ++p.integerPlaces;
      }
    } else if (c == '.' && !p.hasPoint) {
      p.hasPoint = true;
    } else if (c == ',') {
      p.grouping = true;
    } else if (!p.scientific && IsExponentAt(section, i)) {
      p.scientific = true;
      p.exponentPlus = section[i + 1] == '+';
      // Passes the letter and its sign, then counts the zeros as least exponent digits. The step
      // back afterwards makes up for the loop's own increment.
      i += 2;
      while (i < section.size() && section[i] == '0' && p.exponentDigits < 4) {
        ++p.exponentDigits;
        ++i;
      }
      --i;
    }
  }
  return p;
}

// Writes one section for a non-negative decimal value already rounded to what it needs.
std::string RenderSection(std::string_view section, const Picture& p, const Decimal& d,
                          const TFormatSettings& settings) {
  // Integer digits of the value (empty for a value below 1), and its decimals.
  std::string integer;
  std::string fraction;
  int exponent = 0;
  if (p.scientific) {
    // The mantissa has as many integer digits as the picture has integer places (at least one).
    const int places = std::max(1, p.integerPlaces);
    // With "0.00E+00", 1234.5 arrives rounded to the digits "123" with exponent 4. One integer
    // place leaves exponent 3, and the mantissa 1.23 is rendered as "1.23E+03".
    if (!d.digits.empty()) exponent = d.exponent - places;
    Decimal m = d;
    if (!m.digits.empty()) m.exponent = places;
    integer = m.digits.empty() ? "" : m.IntegerDigits();
    fraction = m.FractionDigits(p.decimalPlaces);
  } else {
    // An empty integer part lets the picture decide on a leading zero: 0.5 gives ".5" with "#.##"
    // and "0.5" with "0.##".
    integer = d.exponent > 0 && !d.digits.empty() ? d.IntegerDigits() : "";
    fraction = d.FractionDigits(p.decimalPlaces);
  }
  // Decimals to show: up to the last significant one, at least up to the last 0 place.
  int shown = static_cast<int>(fraction.size());
  while (shown > 0 && fraction[shown - 1] == '0') --shown;
  // With "0.00" the value 1.5 has one significant decimal, but the last 0 at index 1 raises the
  // number shown to two, giving "1.50".
  shown = std::max(shown, p.lastDecimalZero + 1);

  const int len = static_cast<int>(integer.size());
  std::string out;
  int integerIndex = 0;  // index of the next integer place
  int decimalIndex = 0;  // index of the next decimal place
  bool afterPoint = false;
  auto putDigit = [&](char digit, int position) {  // position: digits to its right in the integer
    out.push_back(digit);
    // Separators depend on the distance to the units digit, not on where the comma stands in the
    // picture.
    if (p.grouping && position > 0 && position % 3 == 0) out += settings.ThousandSeparator;
  };
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = section.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? section.size() : close;
      out.append(section.substr(i + 1, end - i - 1));
      i = end;
    } else if ((c == '0' || c == '#') && !afterPoint) {
      // Place k of the value's integer digits, counted so that the last place takes the units.
      const int k = len - p.integerPlaces + integerIndex;
      // Digits that exceed the places are written at the first place. For 1234567 and "#,##0", k
      // starts at 3, so "1", "2" and "3" go out here and the four places take the rest.
      if (integerIndex == 0) {
        for (int j = 0; j < k; ++j) putDigit(integer[j], len - 1 - j);
      }
      if (k >= 0) {
        // A negative k means the value has no digit for this place. It shows a zero from the
        // picture's first 0 onwards and nothing before that, so 42 gives "0042" with "0000" and
        // "42" with "###0".
        putDigit(integer[k], len - 1 - k);
      } else if (p.firstIntegerZero >= 0 && integerIndex >= p.firstIntegerZero) {
        putDigit('0', -k - 1 + len);
      }
      ++integerIndex;
    } else if (c == '0' || c == '#') {
      // Places beyond the last shown decimal write nothing, but they still advance the index.
      if (decimalIndex < shown) out.push_back(fraction[decimalIndex]);
      ++decimalIndex;
    } else if (c == '.') {
      if (!afterPoint) {
        afterPoint = true;
        // A picture such as ".00" has no place that could write the integer digits, so they go out
        // just before the point: 12.5 gives "12.50".
        if (p.integerPlaces == 0 && len > 0) {
          for (int j = 0; j < len; ++j) putDigit(integer[j], len - 1 - j);
        }
        // Without decimals the separator is left out too, so 5 with "0.##" gives "5".
        if (shown > 0) out += settings.DecimalSeparator;
      }
    } else if (c == ',') {
      // grouping flag only
    } else if (p.scientific && IsExponentAt(section, i)) {
      out.push_back(c);
      // A negative exponent shows its sign with either marker; a plus appears only when the
      // picture has E+ or e+.
      if (exponent < 0) {
        out.push_back('-');
      } else if (p.exponentPlus) {
        out.push_back('+');
      }
      std::string e = std::to_string(std::abs(exponent));
      if (static_cast<int>(e.size()) < p.exponentDigits) {
        e.insert(0, p.exponentDigits - e.size(), '0');
      }
      out += e;
      i += 2;
      while (i < section.size() && section[i] == '0') ++i;
      --i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Rounds a magnitude for section p; returns the rounded decimal.
Decimal RoundFor(const Picture& p, double value) {
  // Works on the magnitude because RenderSection writes no sign; FormatFloat adds the minus where
  // one is needed.
  Decimal d = ToDecimal(std::fabs(value));
  if (p.scientific) {
    // Integer and decimal places of the mantissa together set the number of significant digits, up
    // to the limit for a double.
    d.RoundToDigits(std::min(std::max(1, p.integerPlaces) + p.decimalPlaces, kValueDigits));
  } else {
    d.RoundToDigitsAndDecimals(kValueDigits, p.decimalPlaces);
  }
  return d;
}

}  // namespace

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& settings) {
  return FloatText(value, format, precision, digits, kValueDigits, settings);
}

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  return FloatToStrF(value, format, precision, digits, *CurrentFormatSettings());
}

std::string FloatToStr(double value, const TFormatSettings& settings) {
  return FloatToStrF(value, TFloatFormat::ffGeneral, 15, 0, settings);
}

std::string FloatToStr(double value) { return FloatToStr(value, *CurrentFormatSettings()); }

std::string CurrToStrF(double value, TFloatFormat format, int digits,
                       const TFormatSettings& settings) {
  // A negative count asks for the number of decimals in the settings.
  if (digits < 0) digits = settings.CurrencyDecimals;
  if (!std::isfinite(value)) return NonFinite(value);
  Decimal d = ToDecimal(value);
  // The value becomes an amount with four decimals first and is rounded to `digits` from there. So
  // 0.00499996 turns into 0.005 and, with two decimals, is written as 0.01.
  d.RoundToDigitsAndDecimals(kCurrencyDigits, 4);
  const double rounded = d.ToDouble();
  return FloatText(rounded, format, kMaxPrecision, digits, kCurrencyDigits, settings);
}

std::string CurrToStrF(double value, TFloatFormat format, int digits) {
  return CurrToStrF(value, format, digits, *CurrentFormatSettings());
}

std::string FormatFloat(std::string_view format, double value, const TFormatSettings& settings) {
  if (format.empty()) return FloatToStr(value, settings);
  if (!std::isfinite(value)) return NonFinite(value);
  const std::vector<std::string_view> sections = SplitSections(format);
  // A missing or empty section falls back to the first one, which always exists.
  auto sectionOr0 = [&](std::size_t i) {
    return i < sections.size() && !sections[i].empty() ? sections[i] : sections[0];
  };
  std::size_t chosen = 0;
  // An empty second section leaves the first chosen, so the value is shown with a minus sign.
  if (value < 0 && sections.size() > 1 && !sections[1].empty()) chosen = 1;
  std::string_view section = sectionOr0(chosen);
  Picture p = Analyse(section);
  // From this size on a picture no longer lays out the digits, unless it has an exponent marker.
  if (!p.scientific && std::fabs(value) >= 1e18) return FloatToStr(value, settings);
  Decimal d = RoundFor(p, value);
  // Whether the value is zero depends on the section's decimals: -0.001 with "0.00;(0.00);none"
  // rounds to nothing and shows the third section.
  if (d.digits.empty()) {
    // Zero after rounding: the zero section when there is one, else the first; never a sign.
    section = sectionOr0(2);
    // The places must be counted again, since the section may have changed.
    p = Analyse(section);
    return RenderSection(section, p, Decimal{}, settings);
  }
  std::string out = RenderSection(section, p, d, settings);
  // The second section brings its own sign: -2.5 gives "(2.5)" with "0.0;(0.0)" but "-2.5" with
  // "0.0".
  if (value < 0 && chosen == 0) out.insert(0, "-");
  return out;
}

std::string FormatFloat(std::string_view format, double value) {
  return FormatFloat(format, value, *CurrentFormatSettings());
}

bool TryStrToFloat(std::string_view text, double* value, const TFormatSettings& settings) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  const std::string_view t = text.substr(b, e - b);
  // Reading falls back to a point when the settings have no separator. The conditional yields a
  // temporary string, which the const reference keeps alive.
  const std::string& sep = settings.DecimalSeparator.empty() ? "." : settings.DecimalSeparator;
  std::string plain;  // the number in C form for the conversion
  std::size_t i = 0;
  bool negative = false;
  // The sign stays out of `plain`, because from_chars does not accept a leading plus, and is
  // applied to the result.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int digits = 0;
  // Decimal position of the first significant digit, to tell overflow from underflow.
  long magnitude = 0;
  bool significant = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    significant = significant || t[i] != '0';
    // Leading zeros do not count: "0012" gives magnitude 2, and "0.005" reaches -2 in the fraction
    // loop below.
    if (significant) ++magnitude;
    plain.push_back(t[i++]);
    ++digits;
  }
  if (t.substr(i, sep.size()) == sep) {
    i += sep.size();
    plain.push_back('.');
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (!significant && t[i] == '0') --magnitude;
      significant = significant || t[i] != '0';
      plain.push_back(t[i++]);
      ++digits;
    }
  }
  // One digit on either side of the separator is enough, so ".5" and "5." pass while a lone sign
  // or separator does not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    plain.push_back('e');
    ++i;
    bool expNegative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      expNegative = t[i] == '-';
      plain.push_back(t[i++]);
    }
    int expDigits = 0;
    long exponent = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // The value stops growing at six digits, so a very long exponent cannot overflow. It serves
      // only to find the direction of a range error, as the conversion reads all the digits from
      // `plain`.
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      plain.push_back(t[i++]);
      ++expDigits;
    }
    if (expDigits == 0) return false;
    magnitude += expNegative ? -exponent : exponent;
  }
  // Other characters are refused, thousand separators among them.
  if (i != t.size()) return false;
  double result = 0;
  const auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), result);
  if (ptr != plain.data() + plain.size()) return false;
  // from_chars reports both directions with the same code and leaves `result` alone. "1e400" has
  // magnitude 401 and is refused; "1e-400" has -399 and reads as zero.
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is refused.
    if (significant && magnitude > 0) return false;
    result = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  *value = negative ? -result : result;
  return true;
}

bool TryStrToFloat(std::string_view text, double* value) {
  return TryStrToFloat(text, value, *CurrentFormatSettings());
}

double StrToFloat(std::string_view text, const TFormatSettings& settings) {
  double value = 0;
  if (!TryStrToFloat(text, &value, settings)) {
    // Quotes the text as passed in, with any blanks around it.
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  }
  return value;
}

double StrToFloat(std::string_view text) { return StrToFloat(text, *CurrentFormatSettings()); }

}  // namespace platform
