// Report variables and the typed report value.
//
// Every value of the generator moves as a TRgReportVariable: either a handle on a named variable
// of the report's VarList (reading and writing its "name=value" line) or a standalone value
// (literals, operator and function results). Values are kept in stored text forms (numbers with
// "." as decimal point, booleans as the true/false texts, dates as "{YYYY-MM-DD}" and date-times
// as "{YYYY-MM-DD,HH:MM:SS:mmm}") and converted on reading. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/date_time.h"
#include "platform/data/field.h"

namespace rg {

// Value types, with their numbers.
enum class TRgValueType : uint8_t {
  vtUnknown = 0,
  vtString = 1,
  vtNumber = 2,
  vtBoolean = 3,
  vtDateTime = 4
};

// The value type of a data-set field of `type`.
TRgValueType FieldValueType(platform::TFieldType type);

// The report variables: one line "name=value" each, with the value type of each line.
class TRgVarList {
 public:
  struct Line {
    std::string text;
    TRgValueType type = TRgValueType::vtUnknown;
  };

  TRgVarList() = default;
  TRgVarList(const TRgVarList&) = default;  // assignment copies the lines and their types
  TRgVarList& operator=(const TRgVarList&) = default;

  std::size_t Count() const { return lines_.size(); }
  const Line& At(std::size_t i) const { return lines_[i]; }
  // Appends a line with its type (a line without one has type unknown).
  void Add(std::string text, TRgValueType type = TRgValueType::vtUnknown);
  // Requires: i < Count().
  void Delete(std::size_t i) { lines_.erase(lines_.begin() + static_cast<long>(i)); }
  void Clear() { lines_.clear(); }

  // Index of the variable `name` (case ignored, compared with the text before the first "="), or
  // -1. A line whose "=" is missing or first names no variable.
  int IndexOfName(std::string_view name) const;
  // The value of line `i`: the text after its first "=".
  std::string ValueAt(std::size_t i) const;
  void SetValueAt(std::size_t i, std::string_view value);
  TRgValueType TypeAt(std::size_t i) const { return lines_[i].type; }
  void SetTypeAt(std::size_t i, TRgValueType type) { lines_[i].type = type; }

  // Adds a string (or number) variable. Throws EIOError "Can't add report variable " + name +
  // " - variable already exists" when present. The name is trimmed.
  void AddStringVariable(std::string_view name, std::string_view value);
  void AddNumberVariable(std::string_view name, double value);

  // The stored form of the line types (the VarDataTypes property), little-endian:
  //   offset 0       size 4  number of lines N (unsigned)
  //   offset 4 + 4i  size 4  code of line i (signed): 0 string, 1 number, 2 boolean,
  //                          3 date/time, -1 unknown (the type number minus 1)
  std::string WriteVarDataTypes() const;
  // Reads that form and attaches the types to the lines by position (codes out of range give
  // unknown; lines beyond the count keep theirs). Throws EIOError "Can't read VarDataTypes" when
  // the bytes are shorter than their count says.
  void ReadVarDataTypes(std::string_view bytes);

 private:
  std::vector<Line> lines_;
};

// What a named variable needs from its report: the variable list and the true/false texts.
struct TRgVariables {
  TRgVarList varList;
  std::string trueValue = "True";    // Default: "True"
  std::string falseValue = "False";  // Default: "False"

  // The text stored for a boolean: the true/false text, or "True"/"False" when both are equal.
  std::string BooleanText(bool value) const;
};

// Stored text forms.
std::string NumberToStoredText(double value);
std::string DateToStoredText(platform::TDateTime value);
std::string DateTimeToStoredText(platform::TDateTime value);

class TRgReportVariable {
 public:
  // A standalone value of type unknown.
  explicit TRgReportVariable(const TRgVariables* owner) : owner_(owner) {}
  // A handle on the named variable `name` of `owner`.
  TRgReportVariable(TRgVariables* owner, std::string name)
      : owner_(owner), mutableOwner_(owner), name_(std::move(name)), named_(true) {}
  TRgReportVariable(const TRgReportVariable&) = delete;
  TRgReportVariable& operator=(const TRgReportVariable&) = delete;

  bool IsNamed() const { return named_; }
  const std::string& Name() const { return name_; }
  // Whether a named variable exists (always true for a standalone value).
  bool Exists() const;

  // Getters. A named variable that is not in the list raises EIOError "Get variable: report
  // variable not found: " + name.
  std::string AsText() const;
  std::string DisplayText() const;
  // Throws platform::EConvertError when the text is no number.
  double AsNumber() const;
  int64_t AsInteger() const;
  bool AsBoolean() const;
  // Throws platform::EConvertError text + " is not a valid date value" (or "datetime").
  platform::TDateTime AsDate() const;
  platform::TDateTime AsDateTime() const;
  TRgValueType Type() const;

  // Setters. A named variable that is not in the list raises EIOError "Set variable: report
  // variable not found: " + name.
  void SetText(std::string_view text);
  void SetNumber(double value);
  void SetInteger(int64_t value);
  void SetBoolean(bool value);
  void SetDate(platform::TDateTime value);
  void SetDateTime(platform::TDateTime value);
  void SetType(TRgValueType type);
  // Gives this value the stored text and type of `other`.
  void Assign(const TRgReportVariable& other);

 private:
  std::string Stored(const char* op) const;
  void Store(std::string_view text, TRgValueType type);
  int Line(const char* op) const;

  const TRgVariables* owner_;
  TRgVariables* mutableOwner_ = nullptr;
  std::string name_;
  bool named_ = false;
  std::string text_;
  TRgValueType type_ = TRgValueType::vtUnknown;
};

// Sets `*out` to the report value of `field` by its value type: text, integer / currency / float
// value, boolean, or date-time.
void FieldToReportValue(const platform::TField& field, TRgReportVariable* out);

}  // namespace rg
