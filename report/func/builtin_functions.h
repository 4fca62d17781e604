// The computation of built-in and user-defined functions.
//
// Called by the evaluator with the arguments in push order (for operator functions the right
// operand first, as the expression converter builds the calls) and the prepared result object.
// `expression` is the tag text, quoted in every message. Not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "report/expr/value.h"
#include "report/func/evaluator.h"

namespace rg {

struct TRgFunctionInfo;

// What one built-in works on: its row of the function table, its arguments (in push order), the
// prepared result value (null for functions without one), the tag text for messages, and the
// evaluation context.
struct TRgCall {
  const TRgFunctionInfo& row;
  TRgUDFArgs& args;
  TRgReportVariable* out;
  const std::string& expression;
  TRgEvalContext& context;

  int Id() const;
  std::string_view Name() const;
};

// Computes built-in `id` by the function of its row in the table (function_table.h). Requires:
// BuiltinFunction(id) != null; args.size() within its limits; `result.value` set when the function
// yields a report value.
void CallBuiltin(int id, TRgUDFArgs& args, TRgUDFResult& result, const std::string& expression,
                 TRgEvalContext& context);

// Calls user-defined function `index` of `list`: checks that every named variable argument
// exists, then calls OnCalculate when assigned.
void CallUserFunction(const TRgUDFList& list, int index, TRgUDFArgs& args, TRgUDFResult& result,
                      const std::string& expression, TRgEvalContext& context);

// Creates the accumulator of SUM, CTN or CTS (a number 0) when missing, and resets it to 0 when
// `noReset` is false and the context asks for resets.
void PrepareAccumulator(TRgVariables& variables, const std::string& name, bool noReset,
                        TRgEvalContext& context);

}  // namespace rg
