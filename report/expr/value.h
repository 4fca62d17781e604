// The values that move through the evaluation of a function command.
//
// An argument or result is a report value (TRgReportVariable: a named variable or a standalone
// value), a data-set field, a picture, or a memory stream of bytes to be written as they are.
// Pointers here never own: the evaluation owns every temporary it makes and frees it at the end
// of the command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/field.h"
#include "platform/data/stream.h"
#include "report/expr/report_variable.h"

namespace rg {

// Result kinds of functions, in this order.
enum class TRgUDFResultType : uint8_t {
  udfrNil,                // no result: the tag writes only its formatting remainder
  udfrTRgReportVariable,  // a report value
  udfrTPicture,           // a picture
  udfrTMemoryStream,      // bytes written into the output as they are
};

// A picture made by a function: the encoded picture file (bitmap, JPEG, metafile ...) as bytes.
// The picture writer decodes and converts it; an empty picture writes nothing.
class TRgPicture {
 public:
  TRgPicture() = default;
  TRgPicture(const TRgPicture&) = delete;
  TRgPicture& operator=(const TRgPicture&) = delete;

  bool Empty() const { return bytes_.empty(); }
  const std::string& Bytes() const { return bytes_; }
  void SetBytes(std::string bytes) { bytes_ = std::move(bytes); }
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// One value on the evaluation stack, or one argument of a function.
struct TRgArg {
  enum class Kind : uint8_t { kNone, kValue, kField, kPicture, kStream };
  Kind kind = Kind::kNone;
  TRgReportVariable* value = nullptr;         // kValue: a named handle or a standalone value
  platform::TField* field = nullptr;          // kField
  TRgPicture* picture = nullptr;              // kPicture
  platform::TMemoryStream* stream = nullptr;  // kStream

  bool IsValue() const { return kind == Kind::kValue; }
  bool IsField() const { return kind == Kind::kField; }
};

using TRgUDFArgs = std::vector<TRgArg>;

// The prepared result object of a function call.
struct TRgUDFResult {
  TRgUDFResultType kind = TRgUDFResultType::udfrNil;
  TRgReportVariable* value = nullptr;         // udfrTRgReportVariable
  TRgPicture* picture = nullptr;              // udfrTPicture
  platform::TMemoryStream* stream = nullptr;  // udfrTMemoryStream
};

}  // namespace rg
