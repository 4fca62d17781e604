/*
 * Looks functions up by name and answers questions about the ones found. FindFunction produces a
 * reference whose `user` flag tells the other functions whether its id is a position in the user
 * list or a built-in id. The reference stores no pointer, so the same list must be passed along
 * with it later.
 */
#include "report/func/function_table.h"

#include "platform/text/cp1252.h"
#include "report/base/text.h"

namespace rg {

TRgFunctionRef FindFunction(std::string_view name, const TRgUDFList* udfs) {
  const std::string upper = platform::Cp1252UpperCase(TrimSpaces(name));
  TRgFunctionRef ref;
  if (udfs != nullptr) {
    // Searching the user list first lets a user function replace a built-in of the same name.
    const int at = udfs->Functions().IndexOf(upper);
    if (at >= 0) {
      ref.found = true;
      ref.user = true;
      ref.id = at;
      return ref;
    }
  }
  for (const TRgFunctionInfo& f : BuiltinFunctions()) {
    if (f.name == upper) {
      ref.found = true;
      ref.id = f.id;
      return ref;
    }
  }
  return ref;
}

void FunctionLimits(const TRgFunctionRef& ref, const TRgUDFList* udfs, int* minArgs, int* maxArgs) {
  if (ref.user) {
    const TRgUDF& f = udfs->Functions().At(static_cast<std::size_t>(ref.id));
    *minArgs = f.ArgMinCount();
    *maxArgs = f.ArgMaxCount();
    return;
  }
  // The row is used without a null check, so a reference that was not found, with its default id
  // 0, must not get here.
  const TRgFunctionInfo* f = BuiltinFunction(ref.id);
  *minArgs = f->minArgs;
  *maxArgs = f->maxArgs;
}

TRgUDFResultType FunctionResult(const TRgFunctionRef& ref, const TRgUDFList* udfs) {
  if (ref.user) return udfs->Functions().At(static_cast<std::size_t>(ref.id)).ResultType();
  return BuiltinFunction(ref.id)->result;
}

std::string_view FunctionName(const TRgFunctionRef& ref, const TRgUDFList* udfs) {
  if (ref.user) return udfs->Functions().At(static_cast<std::size_t>(ref.id)).Name();
  return BuiltinFunction(ref.id)->name;
}

// For example, FIMG accepts a picture but not a stream, and any other format rejects both; without
// a format even udfrNil passes.
bool FormatFits(TRgBaseFormatIDs format, TRgUDFResultType kind) {
  if (format == TRgBaseFormatIDs::fiNoFormat) return true;
  if (kind == TRgUDFResultType::udfrTRgReportVariable) return true;
  return format == TRgBaseFormatIDs::fiImg && kind == TRgUDFResultType::udfrTPicture;
}

}  // namespace rg
