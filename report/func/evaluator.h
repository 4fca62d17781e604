// Evaluation of compiled function commands with a value stack.
//
// The evaluator walks the entries of one function command (ckFunction ... ckFunctionEnd):
// operands push a value (a handle on a named variable, a standalone literal, or a data-set field
// resolved on first use and kept in the compiled record), applications call the function on the
// values on top of the stack and push its result. Nothing is parsed: all texts were prepared by
// the compiler. Temporaries live until the end of the command; the last result is handed out.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/data/dataset.h"
#include "report/commands/command_list.h"
#include "report/expr/value.h"
#include "report/func/function_table.h"
#include "report/func/udf.h"

namespace rg {

// What evaluation needs from the running report.
class TRgEvalContext {
 public:
  virtual ~TRgEvalContext() = default;
  // The report variables and the true/false texts.
  virtual TRgVariables& Variables() = 0;
  // The number of the data set named by `alias` (trimmed, case ignored; a single letter A to Z
  // is the data set of that number), or -1 when not found.
  virtual int DataSetIndex(std::string_view alias) = 0;
  // Requires: a number DataSetIndex returned.
  virtual platform::TDataSet* DataSetAt(int index) = 0;
  // Whether SUM, CTN and CTS reset their totals: no scan block is active, or the current block
  // is in its first pass.
  virtual bool AccumulatorsReset() = 0;
  // The user-defined functions, or null.
  virtual const TRgUDFList* UDFList() = 0;
};

// The value of an evaluated function command; owns what it holds.
struct TRgEvalResult {
  TRgUDFResultType kind = TRgUDFResultType::udfrNil;
  std::unique_ptr<TRgReportVariable> value;
  std::unique_ptr<TRgPicture> picture;
  std::unique_ptr<platform::TMemoryStream> stream;
};

// Resolves the field of a field tag or field operand on its first use and keeps the result in
// `content`; returns the field, or null when the data set or field is not there.
platform::TField* ResolveField(TRgRowContent& content, TRgEvalContext& context);

// Sets `*v` to the value of a literal record (number, string, boolean or date literal), as the
// compiler stored it: no parsing beyond the stored forms.
void LiteralToReportValue(const TRgRowContent& content, TRgReportVariable* v);

class TRgEvaluator {
 public:
  explicit TRgEvaluator(TRgEvalContext& context) : context_(context) {}
  TRgEvaluator(const TRgEvaluator&) = delete;
  TRgEvaluator& operator=(const TRgEvaluator&) = delete;

  // Evaluates the function command whose header is `list.commands[header]` and sets `*next` to
  // the index after its end entry. Throws the errors of the functions called.
  // Requires: list.commands[header].kind == ckFunction.
  TRgEvalResult Evaluate(TRgCommandList& list, std::size_t header, std::size_t* next);

  // For a skipped section: performs only the declarations of the command (variables named in VAR
  // are created; the accumulators of SUM, CTN and CTS are created and, without NORESET, reset to
  // 0) and sets `*next` past its end entry.
  void Declare(TRgCommandList& list, std::size_t header, std::size_t* next);

 private:
  // The value stack entry of an operand; a variable or literal handle goes into `values`.
  TRgArg OperandArg(TRgRowContent& content, const std::string& expression,
                    std::vector<std::unique_ptr<TRgReportVariable>>* values);
  // The result object a function of result `kind` fills, held by `*last`.
  TRgUDFResult PrepareResult(TRgUDFResultType kind, const TRgFunctionRef& ref,
                             const TRgUDFList* udfs, TRgEvalResult* last);

  TRgEvalContext& context_;
};

}  // namespace rg
