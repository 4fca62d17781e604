/*
 * Runs compiled function commands against a stack of argument records, and replays only their
 * variable declarations for sections that are skipped. Evaluate turns each operand into a stack
 * entry through OperandArg, and for each application takes the arguments off the stack, has
 * PrepareResult create the result object, calls the function and pushes the result. Declare walks
 * the same entries with the same stack discipline but tracks content indexes instead of values, so
 * it calls no function. Stack entries hold bare pointers, so the objects behind them must stay
 * owned elsewhere until the command ends. Field lookups are cached in the command's own content
 * records, which is why the list is passed as mutable.
 */
#include "report/func/evaluator.h"

#include <stdexcept>
#include <vector>

#include "platform/text/cp1252.h"
#include "report/base/errors.h"
#include "report/func/builtin_functions.h"
#include "report/func/function_table.h"

namespace rg {

platform::TField* ResolveField(TRgRowContent& content, TRgEvalContext& context) {
  if (!content.resolved) {
    // Both flags are set before the lookup, so a miss is remembered too: later calls return null
    // without searching again, even if the data set has appeared since.
    content.resolved = true;
    content.notFound = true;
    const int ds = context.DataSetIndex(content.alias);
    if (ds >= 0) {
      platform::TDataSet* set = context.DataSetAt(ds);
      int field = -1;
      // A field number takes precedence over the name and is never checked against it. With 3
      // fields, number 2 resolves and number 3 counts as not found.
      if (content.fieldNumber >= 0) {
        if (content.fieldNumber < set->FieldCount()) field = content.fieldNumber;
      } else {
        const std::string wanted = platform::Cp1252UpperCase(content.text);
        for (int i = 0; i < set->FieldCount(); ++i) {
          // Both names are upper-cased, so case is ignored; if several fields match, the first one
          // wins.
          if (platform::Cp1252UpperCase(set->Fields()[i]->FieldName()) == wanted) {
            field = i;
            break;
          }
        }
      }
      if (field >= 0) {
        content.notFound = false;
        content.dataSetIndex = ds;
        content.resolvedField = field;
      }
    }
  }
  if (content.notFound) return nullptr;
  // Only the two indexes are cached, and the field pointer is fetched anew on each call. The
  // cached position is not checked against the field count again, so the field order must not
  // change after the first use.
  return context.DataSetAt(content.dataSetIndex)->Fields()[content.resolvedField];
}

void LiteralToReportValue(const TRgRowContent& content, TRgReportVariable* v) {
  switch (content.literalKind) {
    case TRgLiteralKind::lkNumber:
      v->SetText(content.text);
      v->SetType(TRgValueType::vtNumber);
      break;
    case TRgLiteralKind::lkBoolean:
      // The comparison is exact, so only the upper-case text TRUE gives true and any other text
      // gives false.
      v->SetBoolean(content.text == "TRUE");
      break;
    case TRgLiteralKind::lkDate:
      v->SetText(content.text);
      v->SetType(TRgValueType::vtDateTime);
      break;
    default:
      v->SetText(content.text);
  }
}

// The returned argument only points at its value. Variables and literals get a new object owned by
// `values`; since the vector holds unique_ptrs, its growth moves the pointers but not the objects,
// and earlier arguments stay valid. A field is not owned here. An okNone operand yields a default
// argument, which the caller still pushes so that the argument positions hold.
TRgArg TRgEvaluator::OperandArg(TRgRowContent& content, const std::string& expression,
                                std::vector<std::unique_ptr<TRgReportVariable>>* values) {
  TRgVariables& variables = context_.Variables();
  TRgArg arg;
  switch (content.operandKind) {
    case TRgOperandKind::okVariable:
      values->push_back(std::make_unique<TRgReportVariable>(&variables, content.text));
      arg.kind = TRgArg::Kind::kValue;
      arg.value = values->back().get();
      break;
    case TRgOperandKind::okLiteral:
      values->push_back(std::make_unique<TRgReportVariable>(&variables));
      LiteralToReportValue(content, values->back().get());
      arg.kind = TRgArg::Kind::kValue;
      arg.value = values->back().get();
      break;
    case TRgOperandKind::okField: {
      platform::TField* field = ResolveField(content, context_);
      if (field == nullptr) {
        throw EIllegalFunctionUse("Illegal function use: " + expression + " - dataset field " +
                                  content.alias + ":" + content.text + " not found");
      }
      arg.kind = TRgArg::Kind::kField;
      arg.field = field;
      break;
    }
    case TRgOperandKind::okNone:
      break;
  }
  return arg;
}

// Ownership goes to `*last` while the returned record holds only a bare pointer to the same
// object. Assigning to `last` destroys what it held before, so the caller must have moved the
// previous result away first. For udfrNil no object is created and all pointers stay unset.
TRgUDFResult TRgEvaluator::PrepareResult(TRgUDFResultType kind, const TRgFunctionRef& ref,
                                         const TRgUDFList* udfs, TRgEvalResult* last) {
  TRgUDFResult result;
  result.kind = kind;
  switch (kind) {
    case TRgUDFResultType::udfrNil:
      break;
    case TRgUDFResultType::udfrTRgReportVariable:
      last->value = std::make_unique<TRgReportVariable>(&context_.Variables());
      result.value = last->value.get();
      break;
    case TRgUDFResultType::udfrTPicture:
      last->picture = std::make_unique<TRgPicture>();
      result.picture = last->picture.get();
      break;
    case TRgUDFResultType::udfrTMemoryStream:
      last->stream = std::make_unique<platform::TMemoryStream>();
      result.stream = last->stream.get();
      break;
    default:
      throw EIllegalFunctionUse("Result type defined in function" +
                                std::string(FunctionName(ref, udfs)) + " is not supported");
  }
  return result;
}

TRgEvalResult TRgEvaluator::Evaluate(TRgCommandList& list, std::size_t header, std::size_t* next) {
  const std::string& expression =
      list.contents[static_cast<std::size_t>(list.commands[header].content)].expression;
  const TRgUDFList* udfs = context_.UDFList();
  // Temporaries of this command, freed when it ends.
  std::vector<std::unique_ptr<TRgReportVariable>> values;
  std::vector<std::unique_ptr<TRgPicture>> pictures;
  std::vector<std::unique_ptr<platform::TMemoryStream>> streams;
  std::vector<TRgArg> stack;
  TRgEvalResult last;
  // Moves the previous result among the temporaries instead of freeing it, because an argument of
  // the coming call or a deeper stack entry may still point to it. Moving a unique_ptr leaves the
  // object's address unchanged.
  auto retireLast = [&]() {
    if (last.value) values.push_back(std::move(last.value));
    if (last.picture) pictures.push_back(std::move(last.picture));
    if (last.stream) streams.push_back(std::move(last.stream));
    last.kind = TRgUDFResultType::udfrNil;
  };
  std::size_t i = header + 1;
  for (; i < list.commands.size(); ++i) {
    const TRgCommand& cmd = list.commands[i];
    if (cmd.kind == TRgCommandKind::ckFunctionEnd) break;
    if (cmd.kind == TRgCommandKind::ckOperand) {
      stack.push_back(
          OperandArg(list.contents[static_cast<std::size_t>(cmd.content)], expression, &values));
      continue;
    }
    if (cmd.kind != TRgCommandKind::ckApply) continue;
    const std::size_t n = static_cast<std::size_t>(cmd.argCount);
    // Checked before the subtraction below, which would otherwise wrap around and give iterators
    // outside the stack.
    if (n > stack.size()) throw std::logic_error("malformed function command");
    // The top n entries are copied in push order, then removed. With 3 entries and argCount 2, the
    // arguments are entries 1 and 2, entry 0 remains, and pushing the result leaves 2 entries.
    TRgUDFArgs args(stack.end() - static_cast<long>(n), stack.end());
    stack.resize(stack.size() - n);
    TRgFunctionRef ref{true, cmd.userFunction, cmd.functionId};
    const TRgUDFResultType kind = FunctionResult(ref, udfs);
    // Has to come after the arguments are taken and before PrepareResult, which overwrites `last`.
    // In a nested call, the inner result is an argument of the outer one and must outlive this
    // step.
    retireLast();
    TRgUDFResult result = PrepareResult(kind, ref, udfs, &last);
    last.kind = kind;
    if (cmd.userFunction) {
      CallUserFunction(*udfs, cmd.functionId, args, result, expression, context_);
    } else {
      CallBuiltin(cmd.functionId, args, result, expression, context_);
    }
    TRgArg pushed;
    if (result.value) {
      pushed.kind = TRgArg::Kind::kValue;
      pushed.value = result.value;
    } else if (result.picture) {
      pushed.kind = TRgArg::Kind::kPicture;
      pushed.picture = result.picture;
    } else if (result.stream) {
      pushed.kind = TRgArg::Kind::kStream;
      pushed.stream = result.stream;
    }
    // A call without a result still takes its place, as a value of unknown type.
    stack.push_back(pushed);
  }
  *next = i + 1;
  // Only the result of the last application leaves the function; the other temporaries are freed
  // here, or during unwinding if a call throws. A command without an application returns kind
  // udfrNil and no object.
  return last;
}

void TRgEvaluator::Declare(TRgCommandList& list, std::size_t header, std::size_t* next) {
  TRgVariables& variables = context_.Variables();
  std::vector<int> stack;  // content index of each pushed operand, -1 for results
  std::size_t i = header + 1;
  for (; i < list.commands.size(); ++i) {
    const TRgCommand& cmd = list.commands[i];
    if (cmd.kind == TRgCommandKind::ckFunctionEnd) break;
    if (cmd.kind == TRgCommandKind::ckOperand) {
      stack.push_back(cmd.content);
      continue;
    }
    if (cmd.kind != TRgCommandKind::ckApply) continue;
    const std::size_t n = static_cast<std::size_t>(cmd.argCount);
    if (n > stack.size()) throw std::logic_error("malformed function command");
    std::vector<int> args(stack.end() - static_cast<long>(n), stack.end());
    stack.resize(stack.size() - n);
    // Gives the variable name of an argument, or null when the position is out of range, the
    // argument is the result of an inner call (-1), or the operand is not a variable.
    auto variableName = [&](std::size_t at) -> const std::string* {
      if (at >= args.size() || args[at] < 0) return nullptr;
      const TRgRowContent& c = list.contents[static_cast<std::size_t>(args[at])];
      return c.operandKind == TRgOperandKind::okVariable ? &c.text : nullptr;
    };
    if (!cmd.userFunction && cmd.functionId == fnVar) {
      for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string* name = variableName(a);
        // A variable that already exists keeps its value; a new one starts as an empty string.
        if (name != nullptr && variables.varList.IndexOfName(*name) < 0) {
          variables.varList.AddStringVariable(*name, "");
        }
      }
    } else if (!cmd.userFunction &&
               (cmd.functionId == fnSum || cmd.functionId == fnCtn || cmd.functionId == fnCts)) {
      // The accumulator's name is the second argument pushed. A third argument, whatever it is,
      // counts as the request not to reset: with 2 arguments the total may be reset, with 3 it is
      // kept.
      if (const std::string* name = variableName(1)) {
        PrepareAccumulator(variables, *name, args.size() == 3, context_);
      }
    }
    // The placeholder keeps the stack depth the same as in Evaluate, so an enclosing application
    // still finds its arguments at the right positions.
    stack.push_back(-1);
  }
  *next = i + 1;
}

}  // namespace rg
