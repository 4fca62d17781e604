#include "report/func/function_table.h"

#include "platform/text/cp1252.h"
#include "report/rtf/tag_split.h"

namespace rg {

namespace {

constexpr TRgUDFResultType kNil = TRgUDFResultType::udfrNil;
constexpr TRgUDFResultType kVal = TRgUDFResultType::udfrTRgReportVariable;

constexpr TRgFunctionInfo kBuiltins[kBuiltinFunctionCount] = {
    {fnSum, "SUM", 2, 3, kNil},
    {fnCtn, "CTN", 2, 3, kNil},
    {fnCts, "CTS", 2, 3, kNil},
    {fnVar, "VAR", 1, 10000, kNil},
    {fnSysAnd, "SYS_AND", 2, 2, kVal},
    {fnSysOr, "SYS_OR", 2, 2, kVal},
    {fnSysLtEq, "SYS_LTEQ", 2, 2, kVal},
    {fnSysGtEq, "SYS_GTEQ", 2, 2, kVal},
    {fnSysNotEq, "SYS_NOTEQ", 2, 2, kVal},
    {fnSysUMinus, "SYS_UMINUS", 1, 1, kVal},
    {fnSysUPlus, "SYS_UPLUS", 1, 1, kVal},
    {fnSysNot, "SYS_NOT", 1, 1, kVal},
    {fnSysMult, "SYS_MULT", 2, 2, kVal},
    {fnSysDiv, "SYS_DIV", 2, 2, kVal},
    {fnSysPercent, "SYS_PERCENT", 2, 2, kVal},
    {fnSysAdd, "SYS_ADD", 2, 2, kVal},
    {fnSysSub, "SYS_SUB", 2, 2, kVal},
    {fnSysGt, "SYS_GT", 2, 2, kVal},
    {fnSysLt, "SYS_LT", 2, 2, kVal},
    {fnIf, "IF", 1, 1, kVal},
    {fnWhile, "WHILE", 1, 1, kVal},
    {fnBracket, "", 1, 1, kVal},
    {fnSysEq, "SYS_EQ", 2, 2, kVal},
    {fnSet, "SET", 2, 2, kNil},
    {fnTrim, "TRIM", 1, 1, kVal},
    {fnMid, "MID", 2, 3, kVal},
    {fnSubstr, "SUBSTR", 2, 3, kVal},
    {fnCopy, "COPY", 2, 3, kVal},
    {fnUpper, "UPPER", 1, 1, kVal},
    {fnLower, "LOWER", 1, 1, kVal},
    {fnStr, "STR", 1, 3, kVal},
    {fnVal, "VAL", 1, 1, kVal},
    {fnEof, "EOF", 1, 1, kVal},
    {fnBof, "BOF", 1, 1, kVal},
    {fnNext, "NEXT", 1, 1, kNil},
    {fnPrior, "PRIOR", 1, 1, kNil},
    {fnFirst, "FIRST", 1, 1, kNil},
    {fnLast, "LAST", 1, 1, kNil},
    {fnInt, "INT", 1, 1, kVal},
    {fnFrac, "FRAC", 1, 1, kVal},
    {fnRound, "ROUND", 1, 2, kVal},
    {fnNow, "NOW", 0, 0, kVal},
    {fnDate, "DATE", 0, 0, kVal},
    {fnTime, "TIME", 0, 0, kVal},
    {fnDateToStr, "DATETOSTR", 1, 1, kVal},
    {fnDateTimeToStr, "DATETIMETOSTR", 1, 1, kVal},
    {fnTimeToStr, "TIMETOSTR", 1, 1, kVal},
    {fnStrToDate, "STRTODATE", 1, 1, kVal},
    {fnStrToDateTime, "STRTODATETIME", 1, 1, kVal},
    {fnStrToTime, "STRTOTIME", 1, 1, kVal},
    {fnYear, "YEAR", 1, 1, kVal},
    {fnMonth, "MONTH", 1, 1, kVal},
    {fnDay, "DAY", 1, 1, kVal},
    {fnSYear, "SYEAR", 1, 1, kVal},
    {fnSMonth, "SMONTH", 1, 1, kVal},
    {fnSDay, "SDAY", 1, 1, kVal},
    {fnDtoS, "DTOS", 1, 1, kVal},
    {fnStoD, "STOD", 1, 1, kVal},
    {fnFormatFloat, "FORMATFLOAT", 2, 2, kVal},
    {fnPower, "POWER", 2, 2, kVal},
    {fnIntPower, "INTPOWER", 2, 2, kVal},
    {fnIif, "IIF", 3, 3, kVal},
};

}  // namespace

const TRgFunctionInfo* BuiltinFunction(int id) {
  if (id > -1 || id < -kBuiltinFunctionCount) return nullptr;
  return &kBuiltins[-id - 1];
}

TRgFunctionRef FindFunction(std::string_view name, const TRgUDFList* udfs) {
  const std::string upper = platform::Cp1252UpperCase(TrimSpaces(name));
  TRgFunctionRef ref;
  if (udfs != nullptr) {
    const int at = udfs->Functions().IndexOf(upper);
    if (at >= 0) {
      ref.found = true;
      ref.user = true;
      ref.id = at;
      return ref;
    }
  }
  for (const TRgFunctionInfo& f : kBuiltins) {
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

bool FormatFits(TRgBaseFormatIDs format, TRgUDFResultType kind) {
  if (format == TRgBaseFormatIDs::fiNoFormat) return true;
  if (kind == TRgUDFResultType::udfrTRgReportVariable) return true;
  return format == TRgBaseFormatIDs::fiImg && kind == TRgUDFResultType::udfrTPicture;
}

}  // namespace rg
