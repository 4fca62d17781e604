/*
 * Turns report values, data-set fields and function-made pictures into RTF and appends them to one
 * output string. Report values go through WriteValueText, which picks the conversion by the tag's
 * format alone. Fields go through WriteField, which tries the quick route of PlainFieldText, then
 * pictures, then null, and only then FieldText, where the field's data type can overrule the
 * format. A route that completes ends with the tag's formatting, even when there is no value to
 * show. The picture writer and fragments_ append to the same string, so the order of calls is the
 * order in the document.
 */
#include "report/output/value_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <typeinfo>

#include "platform/data/dataset.h"
#include "platform/graphics/graphic_error.h"
#include "platform/locale/date_format.h"
#include "platform/locale/float_format.h"
#include "platform/text/cp1252.h"
#include "report/base/text.h"
#include "report/rtf/escape.h"

namespace rg {

namespace {

using platform::TFieldType;

// Cuts spaces only, and only at the end. PlainFieldText cuts its string bytes by the same rule, so
// change both together or the two routes give different text.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The money formats fiNumR and fiFixR get the same style as their plain forms (fiFixR through the
// default); NumberText puts in the money characters afterwards.
platform::TFloatFormat StyleOf(TRgBaseFormatIDs format) {
  switch (format) {
    case TRgBaseFormatIDs::fiExp:
      return platform::TFloatFormat::ffExponent;
    case TRgBaseFormatIDs::fiNum:
    case TRgBaseFormatIDs::fiNumR:
      return platform::TFloatFormat::ffNumber;
    case TRgBaseFormatIDs::fiCur:
      return platform::TFloatFormat::ffCurrency;
    default:
      return platform::TFloatFormat::ffFixed;
  }
}

bool IsDateField(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp;
}

}  // namespace

// langSpace_ is built from langWord_, so langWord_ must stay declared before it in the class.
TRgValueWriter::TRgValueWriter(std::string* out, TRgHeaderTables* tables, TRgVariables* variables,
                               TRgPictureWriter* pictures, TRgRTFOptions options, uint16_t lang,
                               uint8_t charset)
    : out_(out),
      variables_(variables),
      pictures_(pictures),
      options_(options),
      langWord_("\\lang" + std::to_string(lang)),
      langSpace_(langWord_ + " "),
      fragments_(tables, charset),
      settings_(platform::CurrentFormatSettings()) {}

// The space in langSpace_ ends the control word. Without it a text of "5" after \lang1033 would be
// read as \lang10335.
void TRgValueWriter::WritePlain(std::string_view text, std::string_view formatting) {
  out_->append(langSpace_);
  AppendEscapedRtf(out_, text);
  out_->append(formatting);
}

bool TRgValueWriter::PlainFieldText(const platform::TField& field, std::string_view* text) {
  // The data type first, so that the kind's type is compared once (and equal, when it is one).
  switch (field.DataType()) {
    case TFieldType::ftString:
      if (typeid(field) != typeid(platform::TStringField)) return false;
      break;
    case TFieldType::ftInteger:
      if (typeid(field) != typeid(platform::TIntegerField)) return false;
      break;
    case TFieldType::ftLargeint:
      if (typeid(field) != typeid(platform::TLargeintField)) return false;
      break;
    default:
      return false;
  }
  *text = {};
  // The native bytes where the data set shows them (no copy), else read into the buffer.
  std::string_view bytes;
  const platform::TFieldPeek peek = field.PeekData(&bytes);
  // Null counts as handled: the caller gets true with an empty text and does not go on to
  // FieldText.
  if (peek == platform::TFieldPeek::kNull) return true;
  if (field.DataType() == TFieldType::ftString) {
    // As TStringField::AsString: the bytes up to the first zero; then cut as FieldText cuts.
    // The buffer keeps its room from field to field: zeroed in place, not reallocated.
    if (peek == platform::TFieldPeek::kNotKept) {
      const auto size = static_cast<std::size_t>(field.DataSize());
      if (native_.size() < size) native_.resize(size);
      std::memset(native_.data(), 0, size);
      if (!field.GetData(native_.data())) return true;
      // native_ may be longer than this field needs after an earlier, wider one, so the view is
      // limited to size bytes.
      bytes = std::string_view(native_.data(), size);
    }
    // The search is bounded because a value that fills its field may have no zero byte. "AB", two
    // spaces and a zero give "AB".
    std::size_t n = ::strnlen(bytes.data(), bytes.size());
    while (n > 0 && bytes[n - 1] == ' ') --n;
    *text = bytes.substr(0, n);
    return true;
  }
  int64_t value = 0;
  if (field.DataType() == TFieldType::ftLargeint) {
    if (peek == platform::TFieldPeek::kBytes) {
      // At most 8 bytes are copied; value starts at 0, so bytes that shorter data does not supply
      // stay zero.
      std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    } else if (!field.GetData(&value)) {
      return true;
    }
  } else {
    int32_t n = 0;
    if (peek == platform::TFieldPeek::kBytes) {
      std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
    } else if (!field.GetData(&n)) {
      return true;
    }
    value = n;
  }
  // The longest case, -9223372036854775808, takes 20 characters. std::to_chars writes no end mark,
  // so the view's length comes from the end pointer.
  constexpr std::size_t kDigits = 24;  // room for any 64-bit integer and its sign
  if (native_.size() < kDigits) native_.resize(kDigits);
  const auto end = std::to_chars(native_.data(), native_.data() + kDigits, value).ptr;
  *text = std::string_view(native_.data(), static_cast<std::size_t>(end - native_.data()));
  return true;
}

std::string TRgValueWriter::NumberText(const std::string& text, const TRgRowContent& tag) const {
  if (TrimSpaces(text).empty()) return text;
  std::string t = text;
  // Texts may arrive with a point as decimal separator, while the parser follows the locale. With
  // a comma locale "12.5" becomes "12,5" before it is read.
  const std::string& dec = settings_->DecimalSeparator;
  if (dec != ".") {
    const std::size_t at = t.find('.');
    if (at != std::string::npos) t.replace(at, 1, dec);
  }
  double value = 0;
  if (!platform::TryStrToFloat(t, &value, *settings_)) return t;
  int digits = tag.digits;
  // A currency tag without its own digits takes the locale's number of currency decimals.
  if (tag.format == TRgBaseFormatIDs::fiCur && !tag.hasDigits) digits = settings_->CurrencyDecimals;
  std::string result(TrimSpaces(
      platform::FloatToStrF(value, StyleOf(tag.format), tag.precision, digits, *settings_)));
  // Tested on the formatted text, so a value that rounds to zero is cleared too: 0.001 with 2
  // decimals gives "0.00", which has no digit from 1 to 9.
  if (options_.Has(TRgRTFOption::eoNumericFormatClearZero) &&
      result.find_first_of("123456789") == std::string::npos) {
    return std::string();
  }
  // Money style, with a point as separator: "12.50" becomes "12-50", "12.00" becomes "12=", and
  // "12" without decimals also becomes "12=".
  if (tag.format == TRgBaseFormatIDs::fiFixR || tag.format == TRgBaseFormatIDs::fiNumR) {
    const std::size_t at = dec.empty() ? std::string::npos : result.rfind(dec);
    if (at == std::string::npos) {
      result.push_back(kMoneyZero);
    } else {
      const std::string fraction = result.substr(at + dec.size());
      if (fraction.find_first_not_of('0') == std::string::npos) {
        result.replace(at, std::string::npos, 1, kMoneyZero);
      } else {
        result.replace(at, dec.size(), 1, kMoneyDecimal);
      }
    }
  }
  return result;
}

// The run's true text must match exactly, while "TRUE" matches in any case. Everything else, empty
// text included, gives the false text.
std::string TRgValueWriter::BooleanText(const std::string& text) const {
  const bool isTrue = text == variables_->trueValue || platform::Cp1252UpperCase(text) == "TRUE";
  return isTrue ? variables_->trueValue : variables_->falseValue;
}

// When dateFormatIsVariable is set, tag.dateFormat holds a variable's name, and that variable's
// text is the format.
std::string TRgValueWriter::DateFormat(const TRgRowContent& tag) const {
  if (!tag.dateFormatIsVariable) return tag.dateFormat;
  const TRgReportVariable v(variables_, tag.dateFormat);
  return v.AsText();
}

std::string TRgValueWriter::FormatDateText(const std::string& text,
                                           const TRgRowContent& tag) const {
  const platform::TDateTime when = platform::StrToDateTime(text, *settings_);
  return platform::FormatDateTime(DateFormat(tag), when, *settings_);
}

// Only the first bar splits: "page|a|b" links to "page" and shows "a|b". With no bar, or nothing
// after it, the address itself is shown.
void TRgValueWriter::Hyperlink(const std::string& text, const std::string& formatting) {
  const std::size_t bar = text.find('|');
  const std::string address = bar == std::string::npos ? text : text.substr(0, bar);
  std::string shown = bar == std::string::npos ? text : text.substr(bar + 1);
  if (shown.empty()) shown = address;
  out_->append("{\\field{\\*\\fldinst {");
  out_->append(langWord_);
  out_->append(" HYPERLINK \"");
  AppendEscapedRtf(out_, address);
  out_->append("\" }}{\\fldrslt ");
  out_->append(langWord_);
  out_->push_back(' ');
  AppendEscapedRtf(out_, shown);
  out_->append("}}");
  out_->append(formatting);
}

void TRgValueWriter::WriteValue(const TRgReportVariable& value, const TRgRowContent& tag) {
  WriteValueText(value.DisplayText(), tag);
}

void TRgValueWriter::WriteValueText(const std::string& text, const TRgRowContent& tag) {
  switch (tag.format) {
    case TRgBaseFormatIDs::fiNoFormat:
      WritePlain(text, tag.formatting);
      return;
    case TRgBaseFormatIDs::fiImg: {
      const auto failure = pictures_->PictureFromFile(
          text, tag.imageIndex, options_.Has(TRgRTFOption::eoGraphicsBinary),
          options_.Has(TRgRTFOption::eoGraphicsWmfCompatible));
      // A file that can't be loaded does not stop the report: the message appears in the document
      // where the picture would be.
      if (failure) AppendEscapedRtf(out_, *failure);
      out_->append(tag.formatting);
      return;
    }
    case TRgBaseFormatIDs::fiLnk:
      Hyperlink(text, tag.formatting);
      return;
    case TRgBaseFormatIDs::fiDtm:
      WritePlain(FormatDateText(text, tag), tag.formatting);
      return;
    case TRgBaseFormatIDs::fiBool:
      WritePlain(BooleanText(text), tag.formatting);
      return;
    case TRgBaseFormatIDs::fiRtf:
      fragments_.Insert(text, out_);
      out_->append(tag.formatting);
      return;
    default:
      WritePlain(NumberText(text, tag), tag.formatting);
      return;
  }
}

std::string TRgValueWriter::FieldText(const platform::TField& field, const TRgRowContent& tag) {
  const TFieldType type = field.DataType();
  // A Boolean field gives the run's true or false text whatever the tag's format is.
  if (type == TFieldType::ftBoolean) {
    return field.AsBoolean() ? variables_->trueValue : variables_->falseValue;
  }
  if (IsDateField(type)) {
    if (tag.format == TRgBaseFormatIDs::fiDtm) {
      return platform::FormatDateTime(DateFormat(tag), field.AsDateTime(), *settings_);
    }
    // Drops the time: in "01.02.2003 10:30:00" the first space is at index 10, so the date
    // remains. A first space before index 8 is taken as part of the date, and "5 May 2003" stays
    // whole.
    std::string text = field.AsString();
    const std::size_t space = text.find(' ');
    if (space != std::string::npos && space >= 8) text.erase(space);
    return text;
  }
  std::string text = TrimRight(field.AsString());
  if (IsNumericFormat(tag.format)) return NumberText(text, tag);
  if (tag.format == TRgBaseFormatIDs::fiDtm) return FormatDateText(text, tag);
  if (tag.format == TRgBaseFormatIDs::fiBool) return BooleanText(text);
  return text;
}

void TRgValueWriter::WriteField(const platform::TField& field, const TRgRowContent& tag) {
  if (tag.format == TRgBaseFormatIDs::fiNoFormat) {
    std::string_view text;
    if (PlainFieldText(field, &text)) {
      WritePlain(text, tag.formatting);
      return;
    }
  }
  // A graphic field is written as a picture under any format; without FIMG the tag has no picture
  // number to pass on, so 0 is used.
  const bool graphic = field.DataType() == TFieldType::ftGraphic;
  if (tag.format == TRgBaseFormatIDs::fiImg || graphic) {
    const int index = tag.format == TRgBaseFormatIDs::fiImg ? tag.imageIndex : 0;
    try {
      pictures_->PictureFromField(field, index, options_.Has(TRgRTFOption::eoGraphicsBinary),
                                  options_.Has(TRgRTFOption::eoGraphicsWmfCompatible));
    } catch (const platform::EInvalidGraphic& e) {
      // Say which picture of which record could not be written.
      std::string where = "field " + field.FieldName() + ": ";
      platform::TDataSet* ds = field.DataSet();
      // The record is named only when its number is positive, for example "record 7, field Photo:
      // " before the original message.
      if (ds != nullptr && ds->RecNo() > 0)
        where = "record " + std::to_string(ds->RecNo()) + ", " + where;
      throw platform::EInvalidGraphic(where + e.what());
    }
    out_->append(tag.formatting);
    return;
  }
  // Null is settled before any conversion, so a null Boolean shows nothing instead of the false
  // text, and a null date is never formatted.
  if (field.IsNull()) {
    WritePlain("", tag.formatting);
    return;
  }
  const std::string text = FieldText(field, tag);
  // Keeps an empty text from producing a hyperlink with no address or an empty RTF fragment.
  if (text.empty()) {
    WritePlain("", tag.formatting);
    return;
  }
  if (tag.format == TRgBaseFormatIDs::fiLnk) {
    Hyperlink(text, tag.formatting);
    return;
  }
  if (tag.format == TRgBaseFormatIDs::fiRtf) {
    fragments_.Insert(text, out_);
    out_->append(tag.formatting);
    return;
  }
  WritePlain(text, tag.formatting);
}

// An empty picture adds no group, but the formatting is still written.
void TRgValueWriter::WritePicture(const TRgPicture& picture, const TRgRowContent& tag) {
  pictures_->PictureFromResult(picture, tag.imageIndex,
                               options_.Has(TRgRTFOption::eoGraphicsBinary),
                               options_.Has(TRgRTFOption::eoGraphicsWmfCompatible));
  out_->append(tag.formatting);
}

}  // namespace rg
