/*
 * Makes values by setting the kind tag and the stored alternative together, and hands them back
 * only after checking the tag. Currency and date values are stored as plain doubles, so the tag
 * alone tells them apart.
 */
#include "platform/data/variant.h"

#include <stdexcept>

namespace platform {

Variant Variant::FromBoolean(bool v) {
  Variant r;
  r.type_ = TVarType::varBoolean;
  r.value_ = v;
  return r;
}

Variant Variant::FromInteger(int64_t v) {
  Variant r;
  r.type_ = TVarType::varInteger;
  r.value_ = v;
  return r;
}

Variant Variant::FromDouble(double v) {
  Variant r;
  r.type_ = TVarType::varDouble;
  r.value_ = v;
  return r;
}

Variant Variant::FromCurrency(double v) {
  // Retagging leaves the stored double as it is, yet equality compares the tag too: 1.5 as
  // currency and 1.5 as a double are unequal.
  Variant r = FromDouble(v);
  r.type_ = TVarType::varCurrency;
  return r;
}

Variant Variant::FromDateTime(TDateTime v) {
  Variant r = FromDouble(v);
  r.type_ = TVarType::varDate;
  return r;
}

Variant Variant::FromString(std::string v) {
  Variant r;
  r.type_ = TVarType::varString;
  r.value_ = std::move(v);
  return r;
}

bool Variant::AsBoolean() const {
  if (type_ != TVarType::varBoolean) throw std::logic_error("Variant does not hold a boolean");
  return std::get<bool>(value_);
}

int64_t Variant::AsInteger() const {
  if (type_ != TVarType::varInteger) throw std::logic_error("Variant does not hold an integer");
  return std::get<int64_t>(value_);
}

double Variant::AsDouble() const {
  switch (type_) {
    case TVarType::varInteger:
      // Beyond 2^53 in magnitude an integer may lose its lowest digits in this conversion.
      return static_cast<double>(std::get<int64_t>(value_));
    case TVarType::varDouble:
    case TVarType::varCurrency:
    case TVarType::varDate:
      return std::get<double>(value_);
    default:
      throw std::logic_error("Variant does not hold a number");
  }
}

const std::string& Variant::AsString() const {
  if (type_ != TVarType::varString) throw std::logic_error("Variant does not hold a string");
  return std::get<std::string>(value_);
}

}  // namespace platform
