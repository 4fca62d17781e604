/*
 * Computes the operators and built-in functions of report expressions and holds the table that
 * ties ids to names, argument limits and code. CallBuiltin finds the row by id and hands its
 * function a TRgCall with the arguments, the output value and the evaluation context. Arguments
 * are read through helpers that hide whether a value comes from a data-set field or a report
 * value. Rows with a result write the output value; the others change report variables or move a
 * data set. User functions have their own entry, which checks their variables before the callback.
 * Wrong use is reported by exceptions that carry the expression text.
 */
#include "report/func/builtin_functions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/time/date_time.h"
#include "platform/locale/date_format.h"
#include "platform/locale/float_format.h"
#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/base/errors.h"
#include "report/base/text.h"
#include "report/func/function_table.h"

namespace rg {

namespace {

using Kind = TRgArg::Kind;

// ---- argument access -------------------------------------------------------------------------

TRgValueType TypeOf(const TRgArg& a) {
  if (a.kind == Kind::kValue) return a.value->Type();
  if (a.kind == Kind::kField) return FieldValueType(a.field->DataType());
  // Pictures, streams and empty arguments have no value type. Type checks that refuse unknown
  // thereby keep them away from the readers below, which would otherwise use a null `value`.
  return TRgValueType::vtUnknown;
}

bool FieldAtEnd(const TRgArg& a) {
  // A field without a data set is never at its end, so its value is still used.
  return a.kind == Kind::kField && a.field->DataSet() != nullptr && a.field->DataSet()->Eof();
}

// Requires a field or a report value. Currency and float fields use their own accessors; the other
// numeric field types are read as 64-bit integers, which a double holds exactly only up to 2^53. A
// report value whose text is no number raises a conversion error.
double NumberOf(const TRgArg& a) {
  if (a.kind == Kind::kField) {
    switch (a.field->DataType()) {
      case platform::TFieldType::ftCurrency:
        return a.field->AsCurrency();
      case platform::TFieldType::ftFloat:
        return a.field->AsFloat();
      default:
        if (FieldValueType(a.field->DataType()) == TRgValueType::vtNumber) {
          return static_cast<double>(a.field->AsLargeInt());
        }
        return a.field->AsFloat();
    }
  }
  return a.value->AsNumber();
}

std::string TextOf(const TRgArg& a) {
  if (a.kind == Kind::kField) return a.field->AsString();
  return a.value->AsText();
}

bool BooleanOf(const TRgArg& a) {
  if (a.kind == Kind::kField) return a.field->AsBoolean();
  return a.value->AsBoolean();
}

platform::TDateTime DateTimeOf(const TRgArg& a) {
  if (a.kind == Kind::kField) return a.field->AsDateTime();
  return a.value->AsDateTime();
}

// Copies the value of `a` (value or field) into `out`.
void CopyValue(const TRgArg& a, TRgReportVariable* out) {
  if (a.kind == Kind::kField) {
    FieldToReportValue(*a.field, out);
  } else {
    out->Assign(*a.value);
  }
}

// ---- operators --------------------------------------------------------------------------------

// The operator as messages name it.
std::string OperatorName(int id) {
  switch (id) {
    case fnSysAnd:
      return "\"&&\"";
    case fnSysOr:
      return "\"||\"";
    case fnSysLtEq:
      return "\"<=\"";
    case fnSysGtEq:
      return "\">=\"";
    case fnSysNotEq:
      return "\"not equal\"";
    case fnSysUMinus:
      return "unary \"-\"";
    case fnSysUPlus:
      return "unary \"+\"";
    case fnSysNot:
      return "not \"!\"";
    case fnSysMult:
      return "\"*\"";
    case fnSysDiv:
      return "\"/\"";
    case fnSysPercent:
      return "\"%\"";
    case fnSysAdd:
      return "\"+\"";
    case fnSysSub:
      return "\"-\"";
    case fnSysGt:
      return "\">\"";
    case fnSysLt:
      return "\"<\"";
    default:
      // The default stands for fnSysEq, the one operator without a case of its own.
      return "\"=\"";
  }
}

[[noreturn]] void Mismatch(int id, const std::string& expression) {
  throw std::runtime_error("Operator/operand type mismatch. Operation " + OperatorName(id) +
                           ", expression " + expression);
}

// Compares L and R of the same known type: <0, 0, >0.
int Compare(const TRgArg& l, const TRgArg& r, TRgValueType type) {
  // Both sides must already have been checked to share `type`, since it alone decides how both are
  // read. The default branch serves date-times, the only known type left.
  switch (type) {
    case TRgValueType::vtString: {
      const std::string a = TextOf(l);
      const std::string b = TextOf(r);
      // Upper-case ASCII letters sort before lower-case ones, so "Z" is less than "a", and the
      // locale plays no part.
      return a < b ? -1 : (a == b ? 0 : 1);  // byte order
    }
    case TRgValueType::vtNumber: {
      const double a = NumberOf(l);
      const double b = NumberOf(r);
      return a < b ? -1 : (a == b ? 0 : 1);
    }
    case TRgValueType::vtBoolean: {
      const int a = BooleanOf(l) ? 1 : 0;
      const int b = BooleanOf(r) ? 1 : 0;
      // False counts as less than true: false against true gives 0 - 1 = -1.
      return a - b;
    }
    default: {
      const double a = DateTimeOf(l);
      const double b = DateTimeOf(r);
      return a < b ? -1 : (a == b ? 0 : 1);
    }
  }
}

// Every operand of an operator has a known type.
void CheckOperands(const TRgCall& c) {
  // Runs before the operators compare types, because two unknown types would otherwise count as
  // equal and pass as a match.
  for (const TRgArg& a : c.args) {
    if (TypeOf(a) == TRgValueType::vtUnknown) {
      throw std::runtime_error("Operand type unknown. Operation " + OperatorName(c.Id()) +
                               ", expression " + c.expression);
    }
  }
}

// The operands of a binary operator: the converter lists the right operand first.
const TRgArg& Left(const TRgCall& c) { return c.args[1]; }
const TRgArg& Right(const TRgCall& c) { return c.args[0]; }

// The comparisons: L and R of the same known type; `holds` tells from the comparison's sign.
template <bool (*holds)(int)>
void Comparison(TRgCall& c) {
  // One body serves six operators: Compare gives the sign and `holds` turns it into the answer.
  // For 2 <= 5 the sign is -1, and IsLessOrEqual(-1) is true.
  CheckOperands(c);
  const TRgValueType type = TypeOf(Left(c));
  if (type != TypeOf(Right(c))) Mismatch(c.Id(), c.expression);
  c.out->SetBoolean(holds(Compare(Left(c), Right(c), type)));
}
bool IsEqual(int v) { return v == 0; }
bool IsNotEqual(int v) { return v != 0; }
bool IsLess(int v) { return v < 0; }
bool IsGreater(int v) { return v > 0; }
bool IsLessOrEqual(int v) { return v <= 0; }
bool IsGreaterOrEqual(int v) { return v >= 0; }

// A date-time or number operand as a day count, for date arithmetic.
bool DayOperands(const TRgCall& c, double* l, double* r) {
  using VT = TRgValueType;
  const VT lt = TypeOf(Left(c)), rt = TypeOf(Right(c));
  // Strings and booleans have no day count. On false neither output is written, so callers must
  // not use `l` and `r` then.
  if ((lt != VT::vtDateTime && lt != VT::vtNumber) ||
      (rt != VT::vtDateTime && rt != VT::vtNumber)) {
    return false;
  }
  *l = lt == VT::vtDateTime ? DateTimeOf(Left(c)) : NumberOf(Left(c));
  *r = rt == VT::vtDateTime ? DateTimeOf(Right(c)) : NumberOf(Right(c));
  return true;
}

bool BothOfType(const TRgCall& c, TRgValueType type) {
  return TypeOf(Left(c)) == type && TypeOf(Right(c)) == type;
}

void SysAdd(TRgCall& c) {
  CheckOperands(c);
  double l = 0, r = 0;
  if (BothOfType(c, TRgValueType::vtString)) {
    c.out->SetText(TextOf(Left(c)) + TextOf(Right(c)));
  } else if (BothOfType(c, TRgValueType::vtNumber)) {
    // This test must come before DayOperands, which also accepts two numbers and would turn 2 + 3
    // into a date-time.
    c.out->SetNumber(NumberOf(Left(c)) + NumberOf(Right(c)));
  } else if (DayOperands(c, &l, &r)) {
    // A number counts as days: a date-time plus 1.5 lies one and a half days later. The result has
    // the date-time type even when only one side had it.
    c.out->SetDateTime(l + r);
  } else {
    Mismatch(c.Id(), c.expression);
  }
}

// Works like SysAdd without the text case, so two strings end in the mismatch error. A date-time
// minus a date-time is stored as a date-time too, not as a number of days.
void SysSub(TRgCall& c) {
  CheckOperands(c);
  double l = 0, r = 0;
  if (BothOfType(c, TRgValueType::vtNumber)) {
    c.out->SetNumber(NumberOf(Left(c)) - NumberOf(Right(c)));
  } else if (DayOperands(c, &l, &r)) {
    c.out->SetDateTime(l - r);
  } else {
    Mismatch(c.Id(), c.expression);
  }
}

// The numbers of "*", "/" and "%"; a right operand 0 of the last two is refused.
void NumberOperands(const TRgCall& c, double* l, double* r, bool divides) {
  CheckOperands(c);
  // The type is checked before the values are read, so a wrong operand gives the mismatch message
  // and not a conversion error.
  if (!BothOfType(c, TRgValueType::vtNumber)) Mismatch(c.Id(), c.expression);
  *l = NumberOf(Left(c));
  *r = NumberOf(Right(c));
  if (divides && *r == 0) {
    throw std::runtime_error("Division by zero. Operation " + OperatorName(c.Id()) +
                             ", expression " + c.expression);
  }
}

void SysMult(TRgCall& c) {
  double l = 0, r = 0;
  NumberOperands(c, &l, &r, false);
  c.out->SetNumber(l * r);
}

void SysDiv(TRgCall& c) {
  double l = 0, r = 0;
  NumberOperands(c, &l, &r, true);
  c.out->SetNumber(l / r);
}

void SysPercent(TRgCall& c) {
  double l = 0, r = 0;
  NumberOperands(c, &l, &r, true);
  // The remainder of a division cut towards zero, so it takes the sign of the left operand: -7 % 3
  // gives -7 - 3 * (-2) = -1. Fractions work as well: 7.5 % 2 gives 1.5.
  c.out->SetNumber(l - r * std::trunc(l / r));
}

void SysAnd(TRgCall& c) {
  CheckOperands(c);
  // Both types are checked before "&&" can stop early, so a right operand of the wrong type is
  // reported even when the left one is false.
  if (!BothOfType(c, TRgValueType::vtBoolean)) Mismatch(c.Id(), c.expression);
  c.out->SetBoolean(BooleanOf(Left(c)) && BooleanOf(Right(c)));
}

void SysOr(TRgCall& c) {
  CheckOperands(c);
  if (!BothOfType(c, TRgValueType::vtBoolean)) Mismatch(c.Id(), c.expression);
  c.out->SetBoolean(BooleanOf(Left(c)) || BooleanOf(Right(c)));
}

void SysNot(TRgCall& c) {
  CheckOperands(c);
  // A unary operator has its only operand at index 0, the place where a binary operator has its
  // right one.
  if (TypeOf(c.args[0]) != TRgValueType::vtBoolean) Mismatch(c.Id(), c.expression);
  c.out->SetBoolean(!BooleanOf(c.args[0]));
}

void SysUMinus(TRgCall& c) {
  CheckOperands(c);
  if (TypeOf(c.args[0]) != TRgValueType::vtNumber) Mismatch(c.Id(), c.expression);
  c.out->SetNumber(-NumberOf(c.args[0]));
}

void SysUPlus(TRgCall& c) {
  CheckOperands(c);
  if (TypeOf(c.args[0]) != TRgValueType::vtNumber) Mismatch(c.Id(), c.expression);
  c.out->SetNumber(NumberOf(c.args[0]));
}

// ---- typed arguments of functions ------------------------------------------------------------

std::string Which(std::size_t index, std::size_t count) {
  // `index` counts from 0. A function called with a single argument gets the plain word, as
  // "First" would suggest that more were given.
  if (count == 1) return "Operand";
  static const char* kNames[] = {"First operand", "Second operand", "Third operand"};
  return index < 3 ? kNames[index] : "Operand";
}

const char* Fault(TRgValueType type) {
  switch (type) {
    case TRgValueType::vtString:
      return " of string type expected";
    case TRgValueType::vtNumber:
      return " of numeric type expected";
    case TRgValueType::vtDateTime:
      return " of date/time type expected";
    case TRgValueType::vtBoolean:
      return " of boolean type expected";
    default:
      return " type unknown";
  }
}

// Checks that argument `index` has `type`; messages name the function as `name`.
void Expect(const TRgUDFArgs& args, std::size_t index, TRgValueType type, std::string_view name,
            const std::string& expression) {
  const TRgValueType actual = TypeOf(args[index]);
  if (actual == type) return;
  // An unknown type gets its own message. Otherwise the text names the place and the wanted type,
  // as in "Second operand of numeric type expected".
  const char* fault = actual == TRgValueType::vtUnknown ? " type unknown" : Fault(type);
  throw std::runtime_error(Which(index, args.size()) + fault + ". Function \"" + std::string(name) +
                           "\", expression " + expression);
}

// `value` truncated and limited to [lo, hi]; NaN gives 0. Keeps casts of argument numbers safe.
long ClampedInt(double value, long lo, long hi) {
  if (std::isnan(value)) return 0;
  // The limits are compared as doubles before the cast, because casting a double outside the range
  // of long is undefined. With limits 0 and 300, 2.9 gives 2 and 1e30 gives 300.
  const double t = std::trunc(value);
  if (t < static_cast<double>(lo)) return lo;
  if (t > static_cast<double>(hi)) return hi;
  return static_cast<long>(t);
}

// The widest STR result that is padded.
constexpr long kMaxStrWidth = 1000000;

std::string FixedText(double value, int decimals) {
  decimals = decimals < 0 ? 0 : (decimals > 300 ? 300 : decimals);
  // The first call only measures, as the length depends on the value: 1e300 alone needs 301
  // digits. The second writes the text, and the extra byte in its size is the string's own
  // terminator.
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

// Only adds spaces and never cuts: "42" at width 5 becomes three spaces and "42", while a text
// longer than `width` stays whole.
std::string PadLeft(std::string text, long width) {
  if (width > 0 && static_cast<long>(text.size()) < width) {
    text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  }
  return text;
}

double RoundHalfAway(double value, int decimals) {
  // Negative `decimals` round to the left of the point: 1250 with -2 scales to 12.5, goes up to 13
  // and comes back as 1300. Extreme values make the scale 0 or infinite; the check below then
  // returns `value` unchanged and avoids a division by zero.
  const double scale = std::pow(10.0, decimals);
  const double scaled = std::fabs(value) * scale;
  // Beyond 2^53 a double has no fraction left to round.
  if (!std::isfinite(scaled) || scaled >= 9007199254740992.0 || scale == 0) return value;
  double whole = std::trunc(scaled);
  // The work is done on the magnitude and the sign is put back at the end, so halves move away
  // from zero: -2.5 gives -3 and 2.5 gives 3.
  if (scaled - whole >= 0.5) whole += 1;
  const double result = whole / scale;
  return value < 0 ? -result : result;
}

platform::TDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The milliseconds come from the same clock reading as the seconds; a second reading could fall
  // into the next second and make the parts disagree.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  // The tm structure counts years from 1900 and months from 0. Its seconds can reach 60 in a leap
  // second, which is held at 59.
  return platform::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), ms);
}

platform::TFormatSettings DotSettings() {
  // Works on a copy, so the current format settings stay as they are.
  platform::TFormatSettings s = *platform::CurrentFormatSettings();
  s.DecimalSeparator = ".";
  s.ThousandSeparator = "";
  return s;
}

// The data set named by a plain-name argument of EOF, BOF, NEXT, PRIOR, FIRST, LAST.
platform::TDataSet* DataSetArg(const TRgArg& a, std::string_view name,
                               const std::string& expression, TRgEvalContext& context) {
  // The alias arrives as a named variable handle. Only its name is used, so no report variable of
  // that name has to exist.
  const std::string prefix = "Illegal function use: " + expression;
  if (a.kind != Kind::kValue) {
    throw EIllegalFunctionUse(prefix + " - dataset identifier expected as argument of function \"" +
                              std::string(name) + "\"");
  }
  if (!a.value->IsNamed() || a.value->Name().empty()) {
    throw EIllegalFunctionUse(prefix +
                              " - dataset identifier expected as a first argument of function \"" +
                              std::string(name) + "\"");
  }
  const int index = context.DataSetIndex(a.value->Name());
  if (index < 0) {
    throw EIllegalFunctionUse(prefix + " - dataset alias not found: " + a.value->Name());
  }
  return context.DataSetAt(index);
}

void CheckVariableExists(const TRgArg& a, const std::string& prefix,
                         const std::string& expression) {
  // Standalone values and fields pass, as they have no name to look up. `prefix` must not contain
  // the expression, because the message adds it.
  if (a.kind == Kind::kValue && a.value->IsNamed() && !a.value->Exists()) {
    throw EIllegalFunctionUse(prefix + expression + " - report variable " + a.value->Name() +
                              " not found");
  }
}

void Accumulate(int id, TRgUDFArgs& args, const std::string& expression, TRgEvalContext& context) {
  const std::string prefix = "Illegal function use: " + expression;
  // The value is checked before the accumulator is prepared, so SUM(x, x) with a missing `x` fails
  // here and does not create it first. The literal is passed because `prefix` already contains the
  // expression.
  CheckVariableExists(args[0], "Illegal function use: ", expression);
  const TRgArg& acc = args[1];
  if (acc.kind != Kind::kValue || !acc.value->IsNamed() || acc.value->Name().empty()) {
    throw EIllegalFunctionUse(
        prefix + " - report variable expected as second argument in expression " + expression);
  }
  bool noReset = false;
  if (args.size() == 3) {
    const TRgArg& third = args[2];
    // The keyword also arrives as a named variable handle. It is compared by name in either case
    // and never looked up in the variable list.
    if (third.kind != Kind::kValue || !third.value->IsNamed() ||
        platform::Cp1252UpperCase(third.value->Name()) != "NORESET") {
      throw EIllegalFunctionUse(
          prefix +
          " - symbol \")\" or keyword \"NORESET\" expected as third argument in expression " +
          expression);
    }
    noReset = true;
  }
  TRgVariables& variables = context.Variables();
  // Must run before the total is read: it creates a missing accumulator, on which AsNumber would
  // raise an error, and applies a pending reset.
  PrepareAccumulator(variables, acc.value->Name(), noReset, context);
  const TRgArg& value = args[0];
  // Comes after the preparation on purpose: at the end of the data the accumulator still exists,
  // with 0 if it was just created.
  if (FieldAtEnd(value)) return;  // a field counts only while its data set has a record
  const double total = acc.value->AsNumber();
  switch (id) {
    case fnSum:
      acc.value->SetNumber(total + NumberOf(value));
      break;
    case fnCtn:
      // CTN counts numbers other than 0 and the default branch, CTS, counts texts that are not
      // blank. For the values 5, 0 and 7 CTN adds 1 twice.
      if (NumberOf(value) != 0) acc.value->SetNumber(total + 1);
      break;
    default:
      if (!TrimSpaces(TextOf(value)).empty()) acc.value->SetNumber(total + 1);
      break;
  }
}

}  // namespace

void PrepareAccumulator(TRgVariables& variables, const std::string& name, bool noReset,
                        TRgEvalContext& context) {
  // A missing variable starts at 0 whatever `noReset` says. An existing one goes back to 0 only
  // when the context reports a reset and the call does not forbid it; otherwise it keeps its
  // running total.
  const int at = variables.varList.IndexOfName(name);
  if (at < 0) {
    variables.varList.AddNumberVariable(name, 0);
    return;
  }
  if (!noReset && context.AccumulatorsReset()) {
    variables.varList.SetValueAt(static_cast<std::size_t>(at), "0");
    // The type is set along with the text, as the variable may have held a string before.
    variables.varList.SetTypeAt(static_cast<std::size_t>(at), TRgValueType::vtNumber);
  }
}

void CallUserFunction(const TRgUDFList& list, int index, TRgUDFArgs& args, TRgUDFResult& result,
                      const std::string& expression, TRgEvalContext& context) {
  // All arguments are checked before the callback runs, so a missing variable stops the call
  // before it can have any effect.
  for (const TRgArg& a : args) CheckVariableExists(a, "Illegal function use: ", expression);
  const TRgUDF& f = list.Functions().At(static_cast<std::size_t>(index));
  // A function without a callback is no error: the result simply stays as the caller prepared it.
  if (f.OnCalculate) f.OnCalculate(context, args, static_cast<int>(args.size()), result);
}

namespace {

// ---- one function per built-in, in the order of the table below -------------------------------

void Sum(TRgCall& c) { Accumulate(c.Id(), c.args, c.expression, c.context); }

void Var(TRgCall& c) {
  // Two passes: every argument is checked before a variable is created, so a bad one in the list
  // leaves the variable list untouched.
  for (const TRgArg& a : c.args) {
    if (a.kind != Kind::kValue || !a.value->IsNamed() || a.value->Name().empty()) {
      throw EIllegalFunctionUse("Illegal function use: " + c.expression +
                                " - VAR function may be used only with variable identifiers");
    }
  }
  for (const TRgArg& a : c.args) {
    // Existing variables keep their value. The test is made afresh for each argument, so VAR(a, a)
    // creates `a` once and does not fail on the second.
    if (!a.value->Exists()) c.context.Variables().varList.AddStringVariable(a.value->Name(), "");
  }
}

// IF and WHILE: a field of a data set at its end counts as false.
void Condition(TRgCall& c) {
  // Tested before the type, so a field of any type gives false at the end of its data set and no
  // type error is raised.
  if (FieldAtEnd(c.args[0])) {
    c.out->SetBoolean(false);
    return;
  }
  Expect(c.args, 0, TRgValueType::vtBoolean, c.Name(), c.expression);
  c.out->SetBoolean(BooleanOf(c.args[0]));
}

void Bracket(TRgCall& c) {
  const TRgArg& a = c.args[0];
  if (a.kind != Kind::kValue && a.kind != Kind::kField) {
    throw EIllegalFunctionUse("Illegal brackets use in expression: " + c.expression +
                              " - result type udfrTRgReportVariable expected inside the brackets");
  }
  CheckVariableExists(a, "Illegal expression: ", c.expression);
  if (a.kind == Kind::kField) {
    // A field has no display text of its own here, so it passes through a standalone value and is
    // shown in the same way as a variable.
    TRgReportVariable tmp(&c.context.Variables());
    FieldToReportValue(*a.field, &tmp);
    c.out->SetText(tmp.DisplayText());
  } else {
    c.out->SetText(a.value->DisplayText());
  }
}

void Set(TRgCall& c) {
  const TRgArg& target = c.args[0];
  const std::string prefix = "Illegal function use: " + c.expression;
  if (target.kind != Kind::kValue) {
    throw EIllegalFunctionUse(prefix +
                              " - variable expected as a first argument of function \"SET\"");
  }
  if (!target.value->IsNamed() || target.value->Name().empty()) {
    throw EIllegalFunctionUse(
        prefix + " - variable identifier expected as a first argument of function \"SET\"");
  }
  // Only the assigned value needs a known type. The target's old type does not matter, since
  // Assign replaces it together with the text.
  if (TypeOf(c.args[1]) == TRgValueType::vtUnknown) {
    throw std::runtime_error("Second operand type unknown. Function \"SET\", expression " +
                             c.expression);
  }
  // The temporary turns a field into a report value, which Assign needs, and completes the reading
  // before the target is written, so SET(a, a) works.
  TRgReportVariable tmp(&c.context.Variables());
  CopyValue(c.args[1], &tmp);
  target.value->Assign(tmp);
}

// Checks that every argument has `type` (the first `count`, or all when count is 0).
void ExpectAll(const TRgCall& c, TRgValueType type, std::size_t count = 0) {
  const std::size_t n = count == 0 ? c.args.size() : std::min(count, c.args.size());
  for (std::size_t i = 0; i < n; ++i) Expect(c.args, i, type, c.Name(), c.expression);
}

void Trim(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  c.out->SetText(TrimControls(TextOf(c.args[0])));
}

// MID, SUBSTR, COPY.
void Mid(TRgCall& c) {
  Expect(c.args, 0, TRgValueType::vtString, c.Name(), c.expression);
  for (std::size_t i = 1; i < c.args.size(); ++i) {
    Expect(c.args, i, TRgValueType::vtNumber, c.Name(), c.expression);
  }
  const std::string text = TextOf(c.args[0]);
  // Positions count from 1 and fractions are dropped. A position before the first or after the
  // last character gives an empty text and no error.
  const double pos = std::trunc(NumberOf(c.args[1]));
  if (std::isnan(pos) || pos < 1 || pos > static_cast<double>(text.size())) {
    c.out->SetText("");
    return;
  }
  const std::size_t from = static_cast<std::size_t>(pos) - 1;
  std::size_t count = text.size() - from;
  if (c.args.size() > 2) {
    const double len = std::trunc(NumberOf(c.args[2]));
    // A length past the end is cut to what is left: MID("report", 3, 2) starts at offset 2 with 4
    // characters left and gives "po", while a length of 9 gives "port".
    count =
        len <= 0 ? 0 : (len < static_cast<double>(count) ? static_cast<std::size_t>(len) : count);
  }
  c.out->SetText(text.substr(from, count));
}

void Upper(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  c.out->SetText(platform::Cp1252UpperCase(TextOf(c.args[0])));
}

void Lower(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  c.out->SetText(platform::Cp1252LowerCase(TextOf(c.args[0])));
}

void Str(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  const double v = NumberOf(c.args[0]);
  if (c.args.size() == 1) {
    c.out->SetText(NumberToStoredText(v));
    return;
  }
  // A width below 1 means no padding, so -1 is low enough as the lower limit; the upper one bounds
  // the memory a single call can ask for.
  const long width = ClampedInt(NumberOf(c.args[1]), -1, kMaxStrWidth);
  // Without a decimals argument the value is rounded first, so 2.5 gives "3" where printf would
  // normally round the tie to "2". With one, printf does the rounding: STR(3.14159, 8, 2) gives
  // "3.14" behind four spaces.
  std::string text = c.args.size() == 2
                         ? FixedText(RoundHalfAway(v, 0), 0)
                         : FixedText(v, static_cast<int>(ClampedInt(NumberOf(c.args[2]), 0, 300)));
  c.out->SetText(width < 1 ? std::string(TrimSpaces(text)) : PadLeft(text, width));
}

void Val(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  std::string text(TrimSpaces(TextOf(c.args[0])));
  const std::string& sep = platform::CurrentFormatSettings()->DecimalSeparator;
  if (!sep.empty() && sep != ".") {
    const std::size_t at = text.find(sep);
    // The locale's decimal separator becomes the point that DotSettings expects: with a comma as
    // separator, "3,5" is read as 3.5.
    if (at != std::string::npos) text.replace(at, sep.size(), ".");
  }
  double v = 0;
  // Text that is no number gives 0 and not an error.
  if (!platform::TryStrToFloat(text, &v, DotSettings())) v = 0;
  c.out->SetNumber(v);
}

platform::TDataSet* DataSetOf(TRgCall& c) {
  return DataSetArg(c.args[0], c.Name(), c.expression, c.context);
}
void Eof(TRgCall& c) { c.out->SetBoolean(DataSetOf(c)->Eof()); }
void Bof(TRgCall& c) { c.out->SetBoolean(DataSetOf(c)->Bof()); }
// NEXT, PRIOR, FIRST and LAST only move the data set. Their rows have no result, so they must not
// touch `c.out`.
void Next(TRgCall& c) { DataSetOf(c)->Next(); }
void Prior(TRgCall& c) { DataSetOf(c)->Prior(); }
void First(TRgCall& c) { DataSetOf(c)->First(); }
void Last(TRgCall& c) { DataSetOf(c)->Last(); }

void Int(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  // Cuts towards zero, so -2.7 gives -2. FRAC keeps the sign to match: -2.75 gives -0.75, and both
  // parts add up to the value.
  c.out->SetNumber(std::trunc(NumberOf(c.args[0])));
}

void Frac(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  const double v = NumberOf(c.args[0]);
  c.out->SetNumber(v - std::trunc(v));
}

void Round(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  const int decimals =
      c.args.size() > 1 ? static_cast<int>(ClampedInt(NumberOf(c.args[1]), -400, 400)) : 0;
  // The decimals are limited to the range -400 to 400 before the cast. At those limits the power
  // of ten is already 0 or infinite, so a wider range would change nothing.
  c.out->SetNumber(RoundHalfAway(NumberOf(c.args[0]), decimals));
}

void NowFn(TRgCall& c) { c.out->SetDateTime(Now()); }
// SetDate stores the form without a time, while TIME goes through SetDateTime because a time needs
// the long form.
void DateFn(TRgCall& c) { c.out->SetDate(platform::DateOf(Now())); }
void TimeFn(TRgCall& c) { c.out->SetDateTime(platform::TimeOf(Now())); }

// The locale's texts of a date/time argument.
template <std::string (*text)(platform::TDateTime, const platform::TFormatSettings&)>
void DateText(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtDateTime);
  // The formatting function is a template argument, so each table row gets a plain function with
  // the common signature.
  c.out->SetText(text(DateTimeOf(c.args[0]), *platform::CurrentFormatSettings()));
}

// A text argument read as a date/time by the locale; `dateOnly` stores a date.
template <platform::TDateTime (*read)(std::string_view, const platform::TFormatSettings&),
          bool dateOnly>
void ReadDateText(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  const platform::TDateTime v =
      read(TrimSpaces(TextOf(c.args[0])), *platform::CurrentFormatSettings());
  if (dateOnly) {
    c.out->SetDate(v);
  } else {
    c.out->SetDateTime(v);
  }
}

// YEAR, MONTH, DAY as numbers; SYEAR, SMONTH, SDAY, DTOS as digit texts.
void DatePart(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtDateTime);
  int y = 0, m = 0, d = 0;
  // One decoding serves seven functions and the id picks the part. For 2024-03-05 MONTH gives the
  // number 3, SMONTH the text "03" and DTOS "20240305".
  platform::DecodeDate(DateTimeOf(c.args[0]), &y, &m, &d);
  char buf[32];
  switch (c.Id()) {
    case fnYear:
      c.out->SetInteger(y);
      return;
    case fnMonth:
      c.out->SetInteger(m);
      return;
    case fnDay:
      c.out->SetInteger(d);
      return;
    case fnSYear:
      std::snprintf(buf, sizeof buf, "%04d", y);
      break;
    case fnSMonth:
      std::snprintf(buf, sizeof buf, "%02d", m);
      break;
    case fnSDay:
      std::snprintf(buf, sizeof buf, "%02d", d);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
      break;
  }
  c.out->SetText(buf);
}

void StoD(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtString);
  const std::string text = TextOf(c.args[0]);
  const std::string message =
      "Operand of string type YYYYMMDD expected. Function \"STOD\", expression " + c.expression;
  // The text is taken as it stands, without trimming, so a leading or trailing space makes the
  // length wrong and raises the error.
  if (text.size() != 8) throw std::runtime_error(message);
  int parts[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  std::size_t at = 0;
  for (int p = 0; p < 3; ++p) {
    // `at` runs on through all three parts: "20240229" gives 2024, then 2, then 29.
    for (int k = 0; k < widths[p]; ++k, ++at) {
      if (text[at] < '0' || text[at] > '9') throw std::runtime_error(message);
      parts[p] = parts[p] * 10 + (text[at] - '0');
    }
  }
  platform::TDateTime date = 0;
  // Eight digits need not form a date: "20230229" passes the digit check but is refused here, with
  // the same message.
  if (!platform::TryEncodeDate(parts[0], parts[1], parts[2], &date)) {
    throw std::runtime_error(message);
  }
  c.out->SetDate(date);
}

void FormatFloat(TRgCall& c) {
  // The messages name the function "FLOATFORMAT".
  Expect(c.args, 0, TRgValueType::vtString, "FLOATFORMAT", c.expression);
  // The format text comes first and the number second.
  Expect(c.args, 1, TRgValueType::vtNumber, "FLOATFORMAT", c.expression);
  c.out->SetText(TrimSpaces(platform::FormatFloat(TextOf(c.args[0]), NumberOf(c.args[1]),
                                                  *platform::CurrentFormatSettings())));
}

void Power(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  c.out->SetNumber(std::pow(NumberOf(c.args[0]), NumberOf(c.args[1])));
}

void IntPower(TRgCall& c) {
  ExpectAll(c, TRgValueType::vtNumber);
  // The exponent loses its fraction, which keeps a negative base usable: INTPOWER(-2, 3.7) is -2
  // to the power 3, so -8, where POWER gives NaN.
  c.out->SetNumber(std::pow(NumberOf(c.args[0]), std::trunc(NumberOf(c.args[1]))));
}

void Iif(TRgCall& c) {
  Expect(c.args, 0, TRgValueType::vtBoolean, c.Name(), c.expression);
  const bool which = BooleanOf(c.args[0]);
  const TRgArg& chosen = which ? c.args[1] : c.args[2];
  // Only the chosen argument is checked, so the other may have an unknown type. A report value of
  // unknown type is passed on as it is; a picture, a stream or a field of unknown type is refused,
  // as CopyValue could not give a typed value for it.
  if (TypeOf(chosen) == TRgValueType::vtUnknown && chosen.kind != Kind::kValue) {
    throw std::runtime_error(Which(which ? 1 : 2, 3) +
                             " type unknown. Function \"IIF\", expression " + c.expression);
  }
  CopyValue(chosen, c.out);
}

constexpr TRgUDFResultType kNil = TRgUDFResultType::udfrNil;
constexpr TRgUDFResultType kVal = TRgUDFResultType::udfrTRgReportVariable;

// The built-in functions: id, name, argument limits, result kind and the function that computes
// it. Row n is the function of id -(n + 1); adding a built-in is one row and one function.
constexpr TRgFunctionInfo kBuiltins[kBuiltinFunctionCount] = {
    {fnSum, "SUM", 2, 3, kNil, Sum},
    {fnCtn, "CTN", 2, 3, kNil, Sum},
    {fnCts, "CTS", 2, 3, kNil, Sum},
    {fnVar, "VAR", 1, 10000, kNil, Var},
    {fnSysAnd, "SYS_AND", 2, 2, kVal, SysAnd},
    {fnSysOr, "SYS_OR", 2, 2, kVal, SysOr},
    {fnSysLtEq, "SYS_LTEQ", 2, 2, kVal, Comparison<IsLessOrEqual>},
    {fnSysGtEq, "SYS_GTEQ", 2, 2, kVal, Comparison<IsGreaterOrEqual>},
    {fnSysNotEq, "SYS_NOTEQ", 2, 2, kVal, Comparison<IsNotEqual>},
    {fnSysUMinus, "SYS_UMINUS", 1, 1, kVal, SysUMinus},
    {fnSysUPlus, "SYS_UPLUS", 1, 1, kVal, SysUPlus},
    {fnSysNot, "SYS_NOT", 1, 1, kVal, SysNot},
    {fnSysMult, "SYS_MULT", 2, 2, kVal, SysMult},
    {fnSysDiv, "SYS_DIV", 2, 2, kVal, SysDiv},
    {fnSysPercent, "SYS_PERCENT", 2, 2, kVal, SysPercent},
    {fnSysAdd, "SYS_ADD", 2, 2, kVal, SysAdd},
    {fnSysSub, "SYS_SUB", 2, 2, kVal, SysSub},
    {fnSysGt, "SYS_GT", 2, 2, kVal, Comparison<IsGreater>},
    {fnSysLt, "SYS_LT", 2, 2, kVal, Comparison<IsLess>},
    {fnIf, "IF", 1, 1, kVal, Condition},
    {fnWhile, "WHILE", 1, 1, kVal, Condition},
    {fnBracket, "", 1, 1, kVal, Bracket},
    {fnSysEq, "SYS_EQ", 2, 2, kVal, Comparison<IsEqual>},
    {fnSet, "SET", 2, 2, kNil, Set},
    {fnTrim, "TRIM", 1, 1, kVal, Trim},
    {fnMid, "MID", 2, 3, kVal, Mid},
    {fnSubstr, "SUBSTR", 2, 3, kVal, Mid},
    {fnCopy, "COPY", 2, 3, kVal, Mid},
    {fnUpper, "UPPER", 1, 1, kVal, Upper},
    {fnLower, "LOWER", 1, 1, kVal, Lower},
    {fnStr, "STR", 1, 3, kVal, Str},
    {fnVal, "VAL", 1, 1, kVal, Val},
    {fnEof, "EOF", 1, 1, kVal, Eof},
    {fnBof, "BOF", 1, 1, kVal, Bof},
    {fnNext, "NEXT", 1, 1, kNil, Next},
    {fnPrior, "PRIOR", 1, 1, kNil, Prior},
    {fnFirst, "FIRST", 1, 1, kNil, First},
    {fnLast, "LAST", 1, 1, kNil, Last},
    {fnInt, "INT", 1, 1, kVal, Int},
    {fnFrac, "FRAC", 1, 1, kVal, Frac},
    {fnRound, "ROUND", 1, 2, kVal, Round},
    {fnNow, "NOW", 0, 0, kVal, NowFn},
    {fnDate, "DATE", 0, 0, kVal, DateFn},
    {fnTime, "TIME", 0, 0, kVal, TimeFn},
    {fnDateToStr, "DATETOSTR", 1, 1, kVal, DateText<platform::DateToStr>},
    {fnDateTimeToStr, "DATETIMETOSTR", 1, 1, kVal, DateText<platform::DateTimeToStr>},
    {fnTimeToStr, "TIMETOSTR", 1, 1, kVal, DateText<platform::TimeToStr>},
    {fnStrToDate, "STRTODATE", 1, 1, kVal, ReadDateText<platform::StrToDate, true>},
    {fnStrToDateTime, "STRTODATETIME", 1, 1, kVal, ReadDateText<platform::StrToDateTime, false>},
    {fnStrToTime, "STRTOTIME", 1, 1, kVal, ReadDateText<platform::StrToTime, false>},
    {fnYear, "YEAR", 1, 1, kVal, DatePart},
    {fnMonth, "MONTH", 1, 1, kVal, DatePart},
    {fnDay, "DAY", 1, 1, kVal, DatePart},
    {fnSYear, "SYEAR", 1, 1, kVal, DatePart},
    {fnSMonth, "SMONTH", 1, 1, kVal, DatePart},
    {fnSDay, "SDAY", 1, 1, kVal, DatePart},
    {fnDtoS, "DTOS", 1, 1, kVal, DatePart},
    {fnStoD, "STOD", 1, 1, kVal, StoD},
    {fnFormatFloat, "FORMATFLOAT", 2, 2, kVal, FormatFloat},
    {fnPower, "POWER", 2, 2, kVal, Power},
    {fnIntPower, "INTPOWER", 2, 2, kVal, IntPower},
    {fnIif, "IIF", 3, 3, kVal, Iif},
};

constexpr bool RowsInIdOrder() {
  for (int n = 0; n < kBuiltinFunctionCount; ++n) {
    // Checked at compile time, because BuiltinFunction uses the id as an index: a row out of place
    // would silently run another function.
    if (kBuiltins[n].id != -(n + 1)) return false;
  }
  return true;
}
static_assert(RowsInIdOrder(), "row n of the built-in table is the function of id -(n + 1)");

}  // namespace

int TRgCall::Id() const { return row.id; }
std::string_view TRgCall::Name() const { return row.name; }

const TRgFunctionInfo* BuiltinFunction(int id) {
  // Valid ids run from -1 for the first row down to -kBuiltinFunctionCount for the last. Zero and
  // positive ids give a null pointer, not an error.
  if (id > -1 || id < -kBuiltinFunctionCount) return nullptr;
  return &kBuiltins[-id - 1];
}

std::span<const TRgFunctionInfo> BuiltinFunctions() { return kBuiltins; }

void CallBuiltin(int id, TRgUDFArgs& args, TRgUDFResult& result, const std::string& expression,
                 TRgEvalContext& context) {
  const TRgFunctionInfo* row = BuiltinFunction(id);
  if (row == nullptr) throw EIllegalFunctionUse("Function not found: " + expression);
  // `result.value` must be set for rows that return a report value and may be null for the others.
  // The argument limits of the row are not checked here, while the functions index `args`
  // directly, so the count must be right before the call.
  TRgCall call{*row, args, result.value, expression, context};
  row->call(call);
}

}  // namespace rg
