// The decimal digits of a double, for the number formatting of float_format.cpp.
//
// A Decimal is sign, digits and exponent: the value is 0.d1d2d3... x 10^exponent, so 1234.5 is
// digits "12345", exponent 4, and 0.05 is digits "5", exponent -1. Zero has no digits. Digits
// never end in "0".
#pragma once

#include <string>

namespace platform {

struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;

  // Rounds half away from zero to at most n significant digits.
  void RoundToDigits(int n);
  // Rounds half away from zero to at most n significant digits and at most `decimals` digits
  // after the decimal point, whichever keeps fewer.
  void RoundToDigitsAndDecimals(int n, int decimals);
  // The digits before the decimal point, "0" when there are none.
  std::string IntegerDigits() const;
  // The first n digits after the decimal point, padded with "0".
  std::string FractionDigits(int n) const;
  // The number of digits after the decimal point up to the last non-zero one.
  int FractionLength() const;
  // The value as a double.
  double ToDouble() const;

 private:
  void RoundAt(int keep);
};

// The shortest digits that read back as exactly `value`. Requires: value is finite.
Decimal ToDecimal(double value);

}  // namespace platform
