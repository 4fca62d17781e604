/*
 * Splits a double into decimal digits and a power of ten, rounds on those digits and hands out the
 * integer and fraction parts as text. Rounding keeps the stored form: no trailing zeros, and
 * exponent 0 for zero.
 */
#include "platform/locale/decimal_digits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform {

void Decimal::RoundAt(int keep) {
  if (digits.empty() || keep >= static_cast<int>(digits.size())) return;
  // The first dropped place lies above the first digit, so the value is less than half a unit and
  // becomes zero.
  if (keep < 0) {
    digits.clear();
    exponent = 0;
    return;
  }
  const bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    // Nines turn to zeros, which are not stored: 1996 kept to three digits becomes "2" with
    // exponent 4. If all are nines, "1" moves up one power.
    int i = keep - 1;
    while (i >= 0 && digits[i] == '9') --i;
    if (i < 0) {
      digits = "1";
      ++exponent;
    } else {
      ++digits[i];
      digits.resize(i + 1);
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) exponent = 0;
}

void Decimal::RoundToDigits(int n) { RoundAt(n); }

void Decimal::RoundToDigitsAndDecimals(int n, int decimals) {
  RoundAt(std::min(n, exponent + decimals));
}

std::string Decimal::IntegerDigits() const {
  if (digits.empty() || exponent <= 0) return "0";
  std::string out = digits.substr(0, exponent);
  out.resize(exponent, '0');
  return out;
}

std::string Decimal::FractionDigits(int n) const {
  std::string out;
  out.reserve(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) {
    // Negative indexes are the zeros after the point: 0.05 gives "05".
    const int index = exponent + i;
    out.push_back(index >= 0 && index < static_cast<int>(digits.size()) ? digits[index] : '0');
  }
  return out;
}

int Decimal::FractionLength() const {
  return std::max(0, static_cast<int>(digits.size()) - exponent);
}

double Decimal::ToDouble() const {
  if (digits.empty()) return 0.0;
  const std::string text = "0." + digits + "e" + std::to_string(exponent);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return negative ? -value : value;
}

Decimal ToDecimal(double value) {
  Decimal d;
  d.negative = std::signbit(value);
  if (value == 0) return d;
  char buf[64];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, result.ptr - buf);
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Scientific text has one digit before the point, a Decimal none, hence the 1.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return d;
}

}  // namespace platform
