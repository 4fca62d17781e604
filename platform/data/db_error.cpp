/*
 * Turns a message id and its arguments into a thrown EDatabaseError. DatabaseError constructs the
 * exception, whose constructor looks up the format with DbTextOf, fills it in with FormatDbText
 * and hands the finished string to std::runtime_error. The lookup goes by position in one constant
 * table, so the enumeration and the table have to change together. The functions keep no state
 * between calls.
 */
#include "platform/data/db_error.h"

#include <array>
#include <utility>

namespace platform {
namespace {

struct TextEntry {
  TDbText id;
  std::string_view text;
};

// The one table of texts; order follows the enumeration (checked in DbTextOf).
constexpr TextEntry kTexts[] = {
    {TDbText::kNotEditing, "DataSet not in editing mode"},
    {TDbText::kDataSetClosed, "Cannot perform this operation on a closed dataset"},
    {TDbText::kDataSetOpen, "Cannot perform this operation on an open dataset"},
    {TDbText::kDataSetReadOnly, "Cannot modify a read-only dataset"},
    {TDbText::kDataSetEmpty, "Cannot perform this operation on an empty dataset"},
    {TDbText::kFieldNotFound, "Field '%s' not found"},
    {TDbText::kFieldRequired, "Field '%s' must have a value"},
    {TDbText::kFieldReadOnly, "Field '%s' cannot be modified"},
    {TDbText::kFieldAccessError, "Cannot access field '%s' as type %s"},
    {TDbText::kFieldRangeError,
     "%s is not a valid value for field '%s'. The allowed range is %s to %s"},
    {TDbText::kFieldOutOfRange, "Value of field '%s' is out of range"},
    {TDbText::kInvalidFieldValue, "Invalid value for field '%s'"},
    {TDbText::kInvalidIntegerValue, "'%s' is not a valid integer value for field '%s'"},
    {TDbText::kInvalidFloatValue, "'%s' is not a valid floating point value for field '%s'"},
    {TDbText::kInvalidBoolValue, "'%s' is not a valid boolean value for field '%s'"},
    {TDbText::kInvalidDate, "'%s' is not a valid date"},
    {TDbText::kInvalidTime, "'%s' is not a valid time"},
    {TDbText::kInvalidDateTime, "'%s' is not a valid date and time"},
    {TDbText::kInvalidTimeStamp, "'%s' is not a valid timestamp"},
    {TDbText::kDuplicateFieldName, "Duplicate field name '%s'"},
    {TDbText::kFieldTypeMismatch, "Type mismatch for field '%s', expecting: %s actual: %s"},
    {TDbText::kFieldSizeMismatch, "Size mismatch for field '%s', expecting: %s actual: %s"},
    {TDbText::kNoFieldDefs, "Dataset has no field definitions"},
    {TDbText::kNotBlobField, "Field '%s' is not a BLOB field"},
    {TDbText::kBlobNotEditing,
     "The BLOB stream is being opened for read/write access but the DataSet is not being "
     "edited"},
    {TDbText::kBlobStreamClosed, "The stream has been disconnected"},
    {TDbText::kRecordNotFound, "Record not found"},
    {TDbText::kInvalidBookmark, "Invalid bookmark"},
    {TDbText::kNoActiveBuffer, "Could not retrieve the active buffer"},
    {TDbText::kCircularDataLink, "Circular datalinks are not allowed"},
    {TDbText::kDataSourceChange, "DataSource cannot be changed"},
    {TDbText::kFieldIndexError, "Field index out of range"},
    {TDbText::kStreamReadError, "Stream read error"},
    {TDbText::kStreamWriteError, "Stream write error"},
    {TDbText::kFileOpenError, "Cannot open file \"%s\". %s"},
    {TDbText::kFileCreateError, "Cannot create file \"%s\". %s"},
};

// Row i must hold the enumerator with value i, because DbTextOf indexes the table instead of
// searching it. Swapping two rows, or leaving one out in the middle, stops the build at the
// assertion below.
constexpr bool TableInOrder() {
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    if (static_cast<std::size_t>(kTexts[i].id) != i) return false;
  }
  return true;
}
static_assert(TableInOrder(), "kTexts must follow the order of TDbText");

}  // namespace

std::string_view DbTextOf(TDbText id) {
  const auto i = static_cast<std::size_t>(id);
  // A negative id becomes a huge std::size_t in the cast, so this one comparison covers both ends
  // of the range.
  return i < std::size(kTexts) ? kTexts[i].text : std::string_view("Unknown error");
}

std::string FormatDbText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' at the very end has no letter after it and is copied as it stands.
    if (c == '%' && i + 1 < format.size()) {
      const char k = format[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Inserted text is not scanned again, so a value that itself holds "%s" comes out unchanged.
      // With {"Age"}, "Field '%s' not found" gives "Field 'Age' not found"; surplus arguments are
      // ignored.
      if ((k == 's' || k == 'd' || k == 'g') && next != args.end()) {
        out.append(*next);
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The base class copies the finished message, so the views in args need to live only until the
// constructor returns.
EDatabaseError::EDatabaseError(TDbText id, std::initializer_list<std::string_view> args)
    : std::runtime_error(FormatDbText(DbTextOf(id), args)), hasText_(true), text_(id) {}

// The message is taken literally, with no placeholder replaced. hasText_ stays false and text_
// keeps its default kNotEditing, so Text() means something only after HasText() has returned true.
EDatabaseError::EDatabaseError(const std::string& message) : std::runtime_error(message) {}

void DatabaseError(TDbText id, std::initializer_list<std::string_view> args) {
  throw EDatabaseError(id, args);
}

}  // namespace platform
