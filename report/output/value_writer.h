// The output step of every value tag: turns a value into text, shapes it by the tag's format
// function, escapes it and appends it to the output, followed by the tag's formatting remainder.
//
// One writer serves one run. It holds the run's language number, true/false texts, options and
// the locale settings read when it is made; pictures go through the picture writer and RTF
// fragments through TRgStream, both appending to the same output. Text reaches the output only
// through AppendEscapedRtf. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/data/field.h"
#include "platform/locale/format_settings.h"
#include "report/base/options.h"
#include "report/commands/command_list.h"
#include "report/expr/report_variable.h"
#include "report/picture/picture_writer.h"
#include "report/rtf/header_tables.h"
#include "report/rtf/rtf_stream.h"

namespace rg {

// The characters of money style: the decimal separator becomes kMoneyDecimal, a zero fraction
// kMoneyZero.
inline constexpr char kMoneyDecimal = '-';
inline constexpr char kMoneyZero = '=';

class TRgValueWriter {
 public:
  // Requires: every pointer outlives the writer; `pictures` appends to `out` too.
  TRgValueWriter(std::string* out, TRgHeaderTables* tables, TRgVariables* variables,
                 TRgPictureWriter* pictures, TRgRTFOptions options, uint16_t lang, uint8_t charset);
  TRgValueWriter(const TRgValueWriter&) = delete;
  TRgValueWriter& operator=(const TRgValueWriter&) = delete;

  // Writes a report value (variable, literal or function result) by the format of `tag`.
  // Throws: the conversion errors of FDTM, EIOError for an FDTM format variable that is missing.
  void WriteValue(const TRgReportVariable& value, const TRgRowContent& tag);
  // Writes the text of a report value by the format of `tag`.
  void WriteValueText(const std::string& text, const TRgRowContent& tag);

  // Writes a data-set field by the format of `tag` (pictures for FIMG and graphic fields).
  // Throws: the field's and the picture writer's errors, FDTM's conversion errors.
  void WriteField(const platform::TField& field, const TRgRowContent& tag);

  // The text of a field under the format of `tag` (before escaping).
  std::string FieldText(const platform::TField& field, const TRgRowContent& tag);

  // A numeric text shaped by the numeric format of `tag`; a text that is no number comes back as
  // it is.
  std::string NumberText(const std::string& text, const TRgRowContent& tag) const;

  // Writes a hyperlink field for "address|shown text", then `formatting`.
  void Hyperlink(const std::string& text, const std::string& formatting);

  // Writes a picture that a function made, then the formatting remainder of `tag`.
  void WritePicture(const TRgPicture& picture, const TRgRowContent& tag);

  // Appends "\lang" + Lang + " " + the escaped `text` + `formatting`.
  void WritePlain(std::string_view text, std::string_view formatting);

 private:
  std::string DateFormat(const TRgRowContent& tag) const;
  std::string BooleanText(const std::string& text) const;
  // The text of a field of the stock string, integer or large-integer kind (not a kind derived
  // from one, which may convert otherwise), from its native bytes: those the data set shows
  // (TField::PeekData), else read with one call into a reused buffer. What FieldText gives
  // without a format, or empty for null. False for any other kind. The view lasts until the next
  // call, or until the data set moves or changes.
  bool PlainFieldText(const platform::TField& field, std::string_view* text);
  std::string FormatDateText(const std::string& text, const TRgRowContent& tag) const;

  std::string* out_;
  TRgVariables* variables_;
  TRgPictureWriter* pictures_;
  TRgRTFOptions options_;
  std::string langWord_;   // "\lang" + Lang
  std::string langSpace_;  // "\lang" + Lang + " ", written before every plain value
  std::string native_;     // the reused buffer of PlainFieldText
  TRgStream fragments_;
  std::shared_ptr<const platform::TFormatSettings> settings_;
};

}  // namespace rg
