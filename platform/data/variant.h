// A small variant: the value of a field as one of a few kinds, or null.
//
// TField::Value() answers one and TField::SetValue() takes one, so that callers that do not
// care for the field's kind (the report generator, tools filling a data set from JSON) move
// values generically. Strings are Windows-1252 bytes, as everywhere in the data-set layer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/time/date_time.h"

namespace platform {

enum class TVarType {
  varNull,      // no value
  varBoolean,   // bool
  varInteger,   // int64_t (small, word, integer, large integer, auto-increment fields)
  varDouble,    // double (float fields)
  varCurrency,  // double with the currency meaning (currency fields)
  varDate,      // TDateTime (date, time and date-time fields)
  varString,    // Windows-1252 bytes (string, memo, blob, bytes fields)
};

// A value with its kind. Default: null. Copyable, cheap.
class Variant {
 public:
  Variant() = default;
  static Variant Null() { return Variant(); }
  static Variant FromBoolean(bool v);
  static Variant FromInteger(int64_t v);
  static Variant FromDouble(double v);
  static Variant FromCurrency(double v);
  static Variant FromDateTime(TDateTime v);
  static Variant FromString(std::string v);

  TVarType Type() const { return type_; }
  bool IsNull() const { return type_ == TVarType::varNull; }

  // The value in the asked form. Requires: the matching kind (checked: std::logic_error
  // otherwise); AsDouble also accepts integer, currency and date kinds.
  bool AsBoolean() const;
  int64_t AsInteger() const;
  double AsDouble() const;
  const std::string& AsString() const;

  bool operator==(const Variant& other) const = default;

 private:
  TVarType type_ = TVarType::varNull;
  std::variant<std::monostate, bool, int64_t, double, std::string> value_;
};

}  // namespace platform
