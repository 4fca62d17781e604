#include "report/func/builtin_functions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/data/date_time.h"
#include "platform/locale/date_format.h"
#include "platform/locale/float_format.h"
#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/errors.h"
#include "report/func/function_table.h"
#include "report/rtf/tag_split.h"

namespace rg {

namespace {

using Kind = TRgArg::Kind;

// ---- argument access -------------------------------------------------------------------------

TRgValueType TypeOf(const TRgArg& a) {
  if (a.kind == Kind::kValue) return a.value->Type();
  if (a.kind == Kind::kField) return FieldValueType(a.field->DataType());
  return TRgValueType::vtUnknown;
}

bool FieldAtEnd(const TRgArg& a) {
  return a.kind == Kind::kField && a.field->DataSet() != nullptr && a.field->DataSet()->Eof();
}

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
      return "\"=\"";
  }
}

[[noreturn]] void Mismatch(int id, const std::string& expression) {
  throw std::runtime_error("Operator/operand type mismatch. Operation " + OperatorName(id) +
                           ", expression " + expression);
}

// Compares L and R of the same known type: <0, 0, >0.
int Compare(const TRgArg& l, const TRgArg& r, TRgValueType type) {
  switch (type) {
    case TRgValueType::vtString: {
      const std::string a = TextOf(l);
      const std::string b = TextOf(r);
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
      return a - b;
    }
    default: {
      const double a = DateTimeOf(l);
      const double b = DateTimeOf(r);
      return a < b ? -1 : (a == b ? 0 : 1);
    }
  }
}

void CallOperator(int id, TRgUDFArgs& args, TRgReportVariable* out, const std::string& expression) {
  for (const TRgArg& a : args) {
    if (TypeOf(a) == TRgValueType::vtUnknown) {
      throw std::runtime_error("Operand type unknown. Operation " + OperatorName(id) +
                               ", expression " + expression);
    }
  }
  using VT = TRgValueType;
  if (args.size() == 1) {
    const TRgArg& a = args[0];
    if (id == fnSysNot) {
      if (TypeOf(a) != VT::vtBoolean) Mismatch(id, expression);
      out->SetBoolean(!BooleanOf(a));
      return;
    }
    if (TypeOf(a) != VT::vtNumber) Mismatch(id, expression);
    out->SetNumber(id == fnSysUMinus ? -NumberOf(a) : NumberOf(a));
    return;
  }
  // The converter lists the right operand first.
  const TRgArg& r = args[0];
  const TRgArg& l = args[1];
  const VT lt = TypeOf(l);
  const VT rt = TypeOf(r);
  switch (id) {
    case fnSysEq:
    case fnSysNotEq:
    case fnSysLt:
    case fnSysGt:
    case fnSysLtEq:
    case fnSysGtEq: {
      if (lt != rt) Mismatch(id, expression);
      const int c = Compare(l, r, lt);
      bool v = false;
      switch (id) {
        case fnSysEq:
          v = c == 0;
          break;
        case fnSysNotEq:
          v = c != 0;
          break;
        case fnSysLt:
          v = c < 0;
          break;
        case fnSysGt:
          v = c > 0;
          break;
        case fnSysLtEq:
          v = c <= 0;
          break;
        default:
          v = c >= 0;
          break;
      }
      out->SetBoolean(v);
      return;
    }
    case fnSysAdd:
      if (lt == VT::vtString && rt == VT::vtString) {
        out->SetText(TextOf(l) + TextOf(r));
      } else if (lt == VT::vtNumber && rt == VT::vtNumber) {
        out->SetNumber(NumberOf(l) + NumberOf(r));
      } else if ((lt == VT::vtDateTime || lt == VT::vtNumber) &&
                 (rt == VT::vtDateTime || rt == VT::vtNumber)) {
        const double a = lt == VT::vtDateTime ? DateTimeOf(l) : NumberOf(l);
        const double b = rt == VT::vtDateTime ? DateTimeOf(r) : NumberOf(r);
        out->SetDateTime(a + b);
      } else {
        Mismatch(id, expression);
      }
      return;
    case fnSysSub:
      if (lt == VT::vtNumber && rt == VT::vtNumber) {
        out->SetNumber(NumberOf(l) - NumberOf(r));
      } else if ((lt == VT::vtDateTime || lt == VT::vtNumber) &&
                 (rt == VT::vtDateTime || rt == VT::vtNumber)) {
        const double a = lt == VT::vtDateTime ? DateTimeOf(l) : NumberOf(l);
        const double b = rt == VT::vtDateTime ? DateTimeOf(r) : NumberOf(r);
        out->SetDateTime(a - b);
      } else {
        Mismatch(id, expression);
      }
      return;
    case fnSysMult:
    case fnSysDiv:
    case fnSysPercent: {
      if (lt != VT::vtNumber || rt != VT::vtNumber) Mismatch(id, expression);
      const double a = NumberOf(l);
      const double b = NumberOf(r);
      if (id == fnSysMult) {
        out->SetNumber(a * b);
        return;
      }
      if (b == 0) {
        throw std::runtime_error("Division by zero. Operation " + OperatorName(id) +
                                 ", expression " + expression);
      }
      out->SetNumber(id == fnSysDiv ? a / b : a - b * std::trunc(a / b));
      return;
    }
    case fnSysAnd:
    case fnSysOr:
      if (lt != VT::vtBoolean || rt != VT::vtBoolean) Mismatch(id, expression);
      out->SetBoolean(id == fnSysAnd ? (BooleanOf(l) && BooleanOf(r))
                                     : (BooleanOf(l) || BooleanOf(r)));
      return;
    default:
      Mismatch(id, expression);
  }
}

// ---- typed arguments of functions ------------------------------------------------------------

std::string Which(std::size_t index, std::size_t count) {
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
  const char* fault = actual == TRgValueType::vtUnknown ? " type unknown" : Fault(type);
  throw std::runtime_error(Which(index, args.size()) + fault + ". Function \"" + std::string(name) +
                           "\", expression " + expression);
}

// `value` truncated and limited to [lo, hi]; NaN gives 0. Keeps casts of argument numbers safe.
long ClampedInt(double value, long lo, long hi) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t < static_cast<double>(lo)) return lo;
  if (t > static_cast<double>(hi)) return hi;
  return static_cast<long>(t);
}

// The widest STR result that is padded.
constexpr long kMaxStrWidth = 1000000;

std::string FixedText(double value, int decimals) {
  decimals = decimals < 0 ? 0 : (decimals > 300 ? 300 : decimals);
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

std::string PadLeft(std::string text, long width) {
  if (width > 0 && static_cast<long>(text.size()) < width) {
    text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  }
  return text;
}

double RoundHalfAway(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double scaled = std::fabs(value) * scale;
  // Beyond 2^53 a double has no fraction left to round.
  if (!std::isfinite(scaled) || scaled >= 9007199254740992.0 || scale == 0) return value;
  double whole = std::trunc(scaled);
  if (scaled - whole >= 0.5) whole += 1;
  const double result = whole / scale;
  return value < 0 ? -result : result;
}

platform::TDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return platform::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), ms);
}

platform::TFormatSettings DotSettings() {
  platform::TFormatSettings s = *platform::CurrentFormatSettings();
  s.DecimalSeparator = ".";
  s.ThousandSeparator = "";
  return s;
}

// The data set named by a plain-name argument of EOF, BOF, NEXT, PRIOR, FIRST, LAST.
platform::TDataSet* DataSetArg(const TRgArg& a, std::string_view name,
                               const std::string& expression, TRgEvalContext& context) {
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
  if (a.kind == Kind::kValue && a.value->IsNamed() && !a.value->Exists()) {
    throw EIllegalFunctionUse(prefix + expression + " - report variable " + a.value->Name() +
                              " not found");
  }
}

void Accumulate(int id, TRgUDFArgs& args, const std::string& expression, TRgEvalContext& context) {
  const std::string prefix = "Illegal function use: " + expression;
  CheckVariableExists(args[0], "Illegal function use: ", expression);
  const TRgArg& acc = args[1];
  if (acc.kind != Kind::kValue || !acc.value->IsNamed() || acc.value->Name().empty()) {
    throw EIllegalFunctionUse(
        prefix + " - report variable expected as second argument in expression " + expression);
  }
  bool noReset = false;
  if (args.size() == 3) {
    const TRgArg& third = args[2];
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
  PrepareAccumulator(variables, acc.value->Name(), noReset, context);
  const TRgArg& value = args[0];
  if (FieldAtEnd(value)) return;  // a field counts only while its data set has a record
  const double total = acc.value->AsNumber();
  switch (id) {
    case fnSum:
      acc.value->SetNumber(total + NumberOf(value));
      break;
    case fnCtn:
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
  const int at = variables.varList.IndexOfName(name);
  if (at < 0) {
    variables.varList.AddNumberVariable(name, 0);
    return;
  }
  if (!noReset && context.AccumulatorsReset()) {
    variables.varList.SetValueAt(static_cast<std::size_t>(at), "0");
    variables.varList.SetTypeAt(static_cast<std::size_t>(at), TRgValueType::vtNumber);
  }
}

void CallUserFunction(const TRgUDFList& list, int index, TRgUDFArgs& args, TRgUDFResult& result,
                      const std::string& expression, TRgEvalContext& context) {
  for (const TRgArg& a : args) CheckVariableExists(a, "Illegal function use: ", expression);
  const TRgUDF& f = list.Functions().At(static_cast<std::size_t>(index));
  if (f.OnCalculate) f.OnCalculate(context, args, static_cast<int>(args.size()), result);
}

void CallBuiltin(int id, TRgUDFArgs& args, TRgUDFResult& result, const std::string& expression,
                 TRgEvalContext& context) {
  using VT = TRgValueType;
  const TRgFunctionInfo* info = BuiltinFunction(id);
  const std::string_view name = info->name;
  TRgReportVariable* out = result.value;
  const auto settings = platform::CurrentFormatSettings();
  switch (id) {
    case fnSum:
    case fnCtn:
    case fnCts:
      Accumulate(id, args, expression, context);
      return;
    case fnVar:
      for (const TRgArg& a : args) {
        if (a.kind != Kind::kValue || !a.value->IsNamed() || a.value->Name().empty()) {
          throw EIllegalFunctionUse("Illegal function use: " + expression +
                                    " - VAR function may be used only with variable identifiers");
        }
      }
      for (const TRgArg& a : args) {
        if (!a.value->Exists()) context.Variables().varList.AddStringVariable(a.value->Name(), "");
      }
      return;
    case fnSysAnd:
    case fnSysOr:
    case fnSysLtEq:
    case fnSysGtEq:
    case fnSysNotEq:
    case fnSysUMinus:
    case fnSysUPlus:
    case fnSysNot:
    case fnSysMult:
    case fnSysDiv:
    case fnSysPercent:
    case fnSysAdd:
    case fnSysSub:
    case fnSysGt:
    case fnSysLt:
    case fnSysEq:
      CallOperator(id, args, out, expression);
      return;
    case fnIf:
    case fnWhile:
      if (FieldAtEnd(args[0])) {
        out->SetBoolean(false);
        return;
      }
      Expect(args, 0, VT::vtBoolean, name, expression);
      out->SetBoolean(BooleanOf(args[0]));
      return;
    case fnBracket: {
      const TRgArg& a = args[0];
      if (a.kind != Kind::kValue && a.kind != Kind::kField) {
        throw EIllegalFunctionUse(
            "Illegal brackets use in expression: " + expression +
            " - result type udfrTRgReportVariable expected inside the brackets");
      }
      CheckVariableExists(a, "Illegal expression: ", expression);
      if (a.kind == Kind::kField) {
        TRgReportVariable tmp(&context.Variables());
        FieldToReportValue(*a.field, &tmp);
        out->SetText(tmp.DisplayText());
      } else {
        out->SetText(a.value->DisplayText());
      }
      return;
    }
    case fnSet: {
      const TRgArg& target = args[0];
      const std::string prefix = "Illegal function use: " + expression;
      if (target.kind != Kind::kValue) {
        throw EIllegalFunctionUse(prefix +
                                  " - variable expected as a first argument of function \"SET\"");
      }
      if (!target.value->IsNamed() || target.value->Name().empty()) {
        throw EIllegalFunctionUse(
            prefix + " - variable identifier expected as a first argument of function \"SET\"");
      }
      if (TypeOf(args[1]) == VT::vtUnknown) {
        throw std::runtime_error("Second operand type unknown. Function \"SET\", expression " +
                                 expression);
      }
      TRgReportVariable tmp(&context.Variables());
      CopyValue(args[1], &tmp);
      target.value->Assign(tmp);
      return;
    }
    case fnTrim:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetText(TrimControls(TextOf(args[0])));
      return;
    case fnMid:
    case fnSubstr:
    case fnCopy: {
      Expect(args, 0, VT::vtString, name, expression);
      Expect(args, 1, VT::vtNumber, name, expression);
      if (args.size() > 2) Expect(args, 2, VT::vtNumber, name, expression);
      const std::string text = TextOf(args[0]);
      const double pos = std::trunc(NumberOf(args[1]));
      if (std::isnan(pos) || pos < 1 || pos > static_cast<double>(text.size())) {
        out->SetText("");
        return;
      }
      const std::size_t from = static_cast<std::size_t>(pos) - 1;
      std::size_t count = text.size() - from;
      if (args.size() > 2) {
        const double len = std::trunc(NumberOf(args[2]));
        count = len <= 0
                    ? 0
                    : (len < static_cast<double>(count) ? static_cast<std::size_t>(len) : count);
      }
      out->SetText(text.substr(from, count));
      return;
    }
    case fnUpper:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetText(platform::Cp1252UpperCase(TextOf(args[0])));
      return;
    case fnLower:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetText(platform::Cp1252LowerCase(TextOf(args[0])));
      return;
    case fnStr: {
      for (std::size_t i = 0; i < args.size(); ++i) Expect(args, i, VT::vtNumber, name, expression);
      const double v = NumberOf(args[0]);
      if (args.size() == 1) {
        out->SetText(NumberToStoredText(v));
        return;
      }
      const long width = ClampedInt(NumberOf(args[1]), -1, kMaxStrWidth);
      std::string text =
          args.size() == 2 ? FixedText(RoundHalfAway(v, 0), 0)
                           : FixedText(v, static_cast<int>(ClampedInt(NumberOf(args[2]), 0, 300)));
      out->SetText(width < 1 ? std::string(TrimSpaces(text)) : PadLeft(text, width));
      return;
    }
    case fnVal: {
      Expect(args, 0, VT::vtString, name, expression);
      std::string text(TrimSpaces(TextOf(args[0])));
      const std::string& sep = settings->DecimalSeparator;
      if (!sep.empty() && sep != ".") {
        const std::size_t at = text.find(sep);
        if (at != std::string::npos) text.replace(at, sep.size(), ".");
      }
      double v = 0;
      if (!platform::TryStrToFloat(text, &v, DotSettings())) v = 0;
      out->SetNumber(v);
      return;
    }
    case fnEof:
      out->SetBoolean(DataSetArg(args[0], name, expression, context)->Eof());
      return;
    case fnBof:
      out->SetBoolean(DataSetArg(args[0], name, expression, context)->Bof());
      return;
    case fnNext:
      DataSetArg(args[0], name, expression, context)->Next();
      return;
    case fnPrior:
      DataSetArg(args[0], name, expression, context)->Prior();
      return;
    case fnFirst:
      DataSetArg(args[0], name, expression, context)->First();
      return;
    case fnLast:
      DataSetArg(args[0], name, expression, context)->Last();
      return;
    case fnInt:
      Expect(args, 0, VT::vtNumber, name, expression);
      out->SetNumber(std::trunc(NumberOf(args[0])));
      return;
    case fnFrac: {
      Expect(args, 0, VT::vtNumber, name, expression);
      const double v = NumberOf(args[0]);
      out->SetNumber(v - std::trunc(v));
      return;
    }
    case fnRound: {
      Expect(args, 0, VT::vtNumber, name, expression);
      int decimals = 0;
      if (args.size() > 1) {
        Expect(args, 1, VT::vtNumber, name, expression);
        decimals = static_cast<int>(ClampedInt(NumberOf(args[1]), -400, 400));
      }
      out->SetNumber(RoundHalfAway(NumberOf(args[0]), decimals));
      return;
    }
    case fnNow:
      out->SetDateTime(Now());
      return;
    case fnDate:
      out->SetDate(platform::DateOf(Now()));
      return;
    case fnTime:
      out->SetDateTime(platform::TimeOf(Now()));
      return;
    case fnDateToStr:
      Expect(args, 0, VT::vtDateTime, name, expression);
      out->SetText(platform::DateToStr(DateTimeOf(args[0]), *settings));
      return;
    case fnDateTimeToStr:
      Expect(args, 0, VT::vtDateTime, name, expression);
      out->SetText(platform::DateTimeToStr(DateTimeOf(args[0]), *settings));
      return;
    case fnTimeToStr:
      Expect(args, 0, VT::vtDateTime, name, expression);
      out->SetText(platform::TimeToStr(DateTimeOf(args[0]), *settings));
      return;
    case fnStrToDate:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetDate(platform::StrToDate(TrimSpaces(TextOf(args[0])), *settings));
      return;
    case fnStrToDateTime:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetDateTime(platform::StrToDateTime(TrimSpaces(TextOf(args[0])), *settings));
      return;
    case fnStrToTime:
      Expect(args, 0, VT::vtString, name, expression);
      out->SetDateTime(platform::StrToTime(TrimSpaces(TextOf(args[0])), *settings));
      return;
    case fnYear:
    case fnMonth:
    case fnDay:
    case fnSYear:
    case fnSMonth:
    case fnSDay:
    case fnDtoS: {
      Expect(args, 0, VT::vtDateTime, name, expression);
      int y = 0, m = 0, d = 0;
      platform::DecodeDate(DateTimeOf(args[0]), &y, &m, &d);
      char buf[32];
      switch (id) {
        case fnYear:
          out->SetInteger(y);
          return;
        case fnMonth:
          out->SetInteger(m);
          return;
        case fnDay:
          out->SetInteger(d);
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
      out->SetText(buf);
      return;
    }
    case fnStoD: {
      Expect(args, 0, VT::vtString, name, expression);
      const std::string text = TextOf(args[0]);
      const std::string message =
          "Operand of string type YYYYMMDD expected. Function \"STOD\", expression " + expression;
      if (text.size() != 8) throw std::runtime_error(message);
      int parts[3] = {0, 0, 0};
      const int widths[3] = {4, 2, 2};
      std::size_t at = 0;
      for (int p = 0; p < 3; ++p) {
        for (int k = 0; k < widths[p]; ++k, ++at) {
          if (text[at] < '0' || text[at] > '9') throw std::runtime_error(message);
          parts[p] = parts[p] * 10 + (text[at] - '0');
        }
      }
      platform::TDateTime date = 0;
      if (!platform::TryEncodeDate(parts[0], parts[1], parts[2], &date)) {
        throw std::runtime_error(message);
      }
      out->SetDate(date);
      return;
    }
    case fnFormatFloat:
      Expect(args, 0, VT::vtString, "FLOATFORMAT", expression);
      Expect(args, 1, VT::vtNumber, "FLOATFORMAT", expression);
      out->SetText(
          TrimSpaces(platform::FormatFloat(TextOf(args[0]), NumberOf(args[1]), *settings)));
      return;
    case fnPower:
      Expect(args, 0, VT::vtNumber, name, expression);
      Expect(args, 1, VT::vtNumber, name, expression);
      out->SetNumber(std::pow(NumberOf(args[0]), NumberOf(args[1])));
      return;
    case fnIntPower:
      Expect(args, 0, VT::vtNumber, name, expression);
      Expect(args, 1, VT::vtNumber, name, expression);
      out->SetNumber(std::pow(NumberOf(args[0]), std::trunc(NumberOf(args[1]))));
      return;
    case fnIif: {
      Expect(args, 0, VT::vtBoolean, name, expression);
      const TRgArg& chosen = BooleanOf(args[0]) ? args[1] : args[2];
      if (TypeOf(chosen) == VT::vtUnknown && chosen.kind != Kind::kValue) {
        throw std::runtime_error(Which(BooleanOf(args[0]) ? 1 : 2, 3) +
                                 " type unknown. Function \"IIF\", expression " + expression);
      }
      CopyValue(chosen, out);
      return;
    }
    default:
      throw EIllegalFunctionUse("Function not found: " + expression);
  }
}

}  // namespace rg
