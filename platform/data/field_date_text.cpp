// The text forms of date, time and date-time fields, which follow the current format settings.
#include <cmath>

#include "platform/data/db_error.h"
#include "platform/data/field.h"
#include "platform/locale/date_format.h"

namespace platform {

// ftDate fields give the date alone, ftTime fields the time alone, and other types both. A failed
// read gives an empty string, so it can't be mistaken for the text of the value 0.
std::string TDateTimeField::GetAsString() const {
  TDateTime v = 0;
  if (!ReadDateTime(&v)) return {};
  switch (DataType()) {
    case TFieldType::ftDate:
      return DateToStr(v);
    case TFieldType::ftTime:
      return TimeToStr(v);
    default:
      return DateTimeToStr(v);
  }
}

// Empty text clears the field instead of being parsed, mirroring the empty result of GetAsString.
// Other text is read by the parser that matches the field type.
void TDateTimeField::SetAsStringImpl(std::string_view v) {
  if (v.empty()) {
    Clear();
    return;
  }
  TDateTime d = 0;
  switch (DataType()) {
    case TFieldType::ftDate:
      if (!TryStrToDate(v, &d)) DatabaseError(TDbText::kInvalidDate, {v});
      break;
    case TFieldType::ftTime:
      if (!TryStrToTime(v, &d)) DatabaseError(TDbText::kInvalidTime, {v});
      break;
    default:
      if (!TryStrToDateTime(v, &d)) DatabaseError(TDbText::kInvalidDateTime, {v});
      break;
  }
  SetAsDateTime(d);
}

TDateTime TStringField::GetAsDateTime() const {
  const std::string s = GetAsString();
  // Empty text reads as 0 and skips the parser, so it raises no error.
  if (s.empty()) return 0;
  TDateTime d = 0;
  if (!TryStrToDateTime(s, &d)) DatabaseError(TDbText::kInvalidDateTime, {s});
  return d;
}

void TStringField::SetAsDateTimeImpl(TDateTime v) { SetAsString(DateTimeToStr(v)); }

}  // namespace platform
