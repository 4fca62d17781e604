// The built-in function table and function lookup.
//
// Built-in functions have negative ids (-1 to -62, TRGBaseFunctionIDs); user-defined functions
// are found first and have their position in the list as id (from 0). The table gives argument
// limits and result kinds, which the compiler checks; the evaluation calls CallBuiltin
// (builtin_functions.h). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "report/commands/command_list.h"
#include "report/expr/value.h"
#include "report/func/udf.h"

namespace rg {

// Ids of the built-in functions.
enum TRGBaseFunctionIDs : int {
  fnSum = -1,
  fnCtn = -2,
  fnCts = -3,
  fnVar = -4,
  fnSysAnd = -5,
  fnSysOr = -6,
  fnSysLtEq = -7,
  fnSysGtEq = -8,
  fnSysNotEq = -9,
  fnSysUMinus = -10,
  fnSysUPlus = -11,
  fnSysNot = -12,
  fnSysMult = -13,
  fnSysDiv = -14,
  fnSysPercent = -15,
  fnSysAdd = -16,
  fnSysSub = -17,
  fnSysGt = -18,
  fnSysLt = -19,
  fnIf = -20,
  fnWhile = -21,
  fnBracket = -22,
  fnSysEq = -23,
  fnSet = -24,
  fnTrim = -25,
  fnMid = -26,
  fnSubstr = -27,
  fnCopy = -28,
  fnUpper = -29,
  fnLower = -30,
  fnStr = -31,
  fnVal = -32,
  fnEof = -33,
  fnBof = -34,
  fnNext = -35,
  fnPrior = -36,
  fnFirst = -37,
  fnLast = -38,
  fnInt = -39,
  fnFrac = -40,
  fnRound = -41,
  fnNow = -42,
  fnDate = -43,
  fnTime = -44,
  fnDateToStr = -45,
  fnDateTimeToStr = -46,
  fnTimeToStr = -47,
  fnStrToDate = -48,
  fnStrToDateTime = -49,
  fnStrToTime = -50,
  fnYear = -51,
  fnMonth = -52,
  fnDay = -53,
  fnSYear = -54,
  fnSMonth = -55,
  fnSDay = -56,
  fnDtoS = -57,
  fnStoD = -58,
  fnFormatFloat = -59,
  fnPower = -60,
  fnIntPower = -61,
  fnIif = -62,
};

inline constexpr int kBuiltinFunctionCount = 62;

struct TRgCall;

// One row of the built-in table (kept with the functions, in builtin_functions.cpp).
struct TRgFunctionInfo {
  int id;
  std::string_view name;
  int minArgs;
  int maxArgs;
  TRgUDFResultType result;
  void (*call)(TRgCall& call);  // computes the function
};

// The entry of built-in `id`, or nullptr when `id` is not -1 to -62.
const TRgFunctionInfo* BuiltinFunction(int id);
// Every row, in id order (-1 first).
std::span<const TRgFunctionInfo> BuiltinFunctions();

// A function found by name.
struct TRgFunctionRef {
  bool found = false;
  bool user = false;  // `id` indexes the user-defined functions
  int id = 0;
};

// Looks `name` up (trimmed, upper case): first among the user-defined functions of `udfs` (may
// be null), then among the built-in names.
TRgFunctionRef FindFunction(std::string_view name, const TRgUDFList* udfs);

// Argument limits and result kind of a found function. Requires: ref.found, and for a user
// function `udfs` holding it.
void FunctionLimits(const TRgFunctionRef& ref, const TRgUDFList* udfs, int* minArgs, int* maxArgs);
TRgUDFResultType FunctionResult(const TRgFunctionRef& ref, const TRgUDFList* udfs);
std::string_view FunctionName(const TRgFunctionRef& ref, const TRgUDFList* udfs);

// Whether a tag's format function accepts a function result of `kind`: no format accepts any,
// FIMG report values and pictures, the others report values only.
bool FormatFits(TRgBaseFormatIDs format, TRgUDFResultType kind);

}  // namespace rg
