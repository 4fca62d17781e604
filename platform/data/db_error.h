// Errors of the data-set layer: one exception class and the table of its message texts.
//
// Every failure of a data set, a field, a data source or a BLOB stream is raised as
// EDatabaseError with one of the texts below (printf-like: each "%s" or "%d" takes the next
// argument, already turned into text by the caller). The texts are the platform's classic ones;
// where the system's own callers quote a different wording (the editing-mode refusal), that
// wording is used.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// The message texts of the data-set layer, one enumerator per text.
enum class TDbText {
  kNotEditing,           // "DataSet not in editing mode"
  kDataSetClosed,        // "Cannot perform this operation on a closed dataset"
  kDataSetOpen,          // "Cannot perform this operation on an open dataset"
  kDataSetReadOnly,      // "Cannot modify a read-only dataset"
  kDataSetEmpty,         // "Cannot perform this operation on an empty dataset"
  kFieldNotFound,        // "Field '%s' not found"
  kFieldRequired,        // "Field '%s' must have a value"
  kFieldReadOnly,        // "Field '%s' cannot be modified"
  kFieldAccessError,     // "Cannot access field '%s' as type %s"
  kFieldRangeError,      // "%s is not a valid value for field '%s'. The allowed range is %s to %s"
  kFieldOutOfRange,      // "Value of field '%s' is out of range"
  kInvalidFieldValue,    // "Invalid value for field '%s'"
  kInvalidIntegerValue,  // "'%s' is not a valid integer value for field '%s'"
  kInvalidFloatValue,    // "'%s' is not a valid floating point value for field '%s'"
  kInvalidBoolValue,     // "'%s' is not a valid boolean value for field '%s'"
  kInvalidDate,          // "'%s' is not a valid date"
  kInvalidTime,          // "'%s' is not a valid time"
  kInvalidDateTime,      // "'%s' is not a valid date and time"
  kInvalidTimeStamp,     // "'%s' is not a valid timestamp"
  kDuplicateFieldName,   // "Duplicate field name '%s'"
  kFieldTypeMismatch,    // "Type mismatch for field '%s', expecting: %s actual: %s"
  kFieldSizeMismatch,    // "Size mismatch for field '%s', expecting: %s actual: %s"
  kNoFieldDefs,          // "Dataset has no field definitions"
  kNotBlobField,         // "Field '%s' is not a BLOB field"
  kBlobNotEditing,       // "The BLOB stream is being opened for read/write access but the DataSet
                         //  is not being edited"
  kBlobStreamClosed,     // "The stream has been disconnected"
  kRecordNotFound,       // "Record not found"
  kInvalidBookmark,      // "Invalid bookmark"
  kNoActiveBuffer,       // "Could not retrieve the active buffer"
  kCircularDataLink,     // "Circular datalinks are not allowed"
  kDataSourceChange,     // "DataSource cannot be changed"
  kFieldIndexError,      // "Field index out of range"
  kStreamReadError,      // "Stream read error"
  kStreamWriteError,     // "Stream write error"
  kFileOpenError,        // "Cannot open file \"%s\". %s"
  kFileCreateError,      // "Cannot create file \"%s\". %s"
};

// The format text of `id`, exactly as listed above. Total; thread-safe.
std::string_view DbTextOf(TDbText id);

// `format` with each "%s" / "%d" / "%g" replaced by the next argument, in order; "%%" gives "%".
// A placeholder without an argument is left as written. Pure; thread-safe.
std::string FormatDbText(std::string_view format, std::initializer_list<std::string_view> args);

// The error raised by data sets, fields, data sources and BLOB streams.
// what() is the complete message; text() names the table entry (nullopt-like kCustom when the
// message did not come from the table).
class EDatabaseError : public std::runtime_error {
 public:
  // A message of the table, formatted with `args`.
  EDatabaseError(TDbText id, std::initializer_list<std::string_view> args = {});
  // A message of the caller's own (descendant layers with texts of their own use this).
  explicit EDatabaseError(const std::string& message);

  // Whether the message came from the table, and which entry.
  bool HasText() const { return hasText_; }
  TDbText Text() const { return text_; }

 private:
  bool hasText_ = false;
  TDbText text_ = TDbText::kNotEditing;
};

// Raise EDatabaseError with the table text `id` formatted with `args`.
[[noreturn]] void DatabaseError(TDbText id, std::initializer_list<std::string_view> args = {});

}  // namespace platform
