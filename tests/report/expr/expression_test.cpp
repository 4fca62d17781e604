// Tests of the expression converter, evaluation with the operator type rules, and report
// variables with their stored forms.
#include "report/expr/expression.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/locale/convert_error.h"
#include "platform/locale/format_settings.h"
#include "report/base/errors.h"
#include "report/expr/report_variable.h"
#include "report/report_test_util.h"

namespace rg {
namespace {

using testing::Compile;
using testing::Context;
using testing::EvalFirst;
using testing::OneTag;

TEST(ExpressionTest, ConvertsToOperatorCalls) {
  // Operands come out last first, so a-b is SYS_SUB(b,a), and equal operators group from the left.
  // In a+b*c the product is built first and becomes the first argument of the sum. The operators
  // && and || share one level: a||b&&c means (a||b)&&c, unlike in C++. Comparisons share a level
  // too, and a unary operator binds tighter than the binary ones. Arguments of a named function
  // such as MID keep their written order.
  const struct {
    const char* expression;
    const char* calls;
  } cases[] = {
      {"a-b", "SYS_SUB(b,a)"},
      {"a-b-c", "SYS_SUB(c,SYS_SUB(b,a))"},
      {"a+b*c", "SYS_ADD(SYS_MULT(c,b),a)"},
      {"(a+b)*c", "SYS_MULT(c,SYS_ADD(b,a))"},
      {"a||b&&c", "SYS_AND(c,SYS_OR(b,a))"},
      {"a<b=c", "SYS_EQ(c,SYS_LT(b,a))"},
      {"!a&&b", "SYS_AND(b,SYS_NOT(a))"},
      {"-a*b", "SYS_MULT(b,SYS_UMINUS(a))"},
      {"a*-b", "SYS_MULT(SYS_UMINUS(b),a)"},
      {"a<>b", "SYS_NOTEQ(b,a)"},
      {"a!=b", "SYS_NOTEQ(b,a)"},
      {"a>=b", "SYS_GTEQ(b,a)"},
      {"-7%3", "SYS_PERCENT(3,SYS_UMINUS(7))"},
      {"nxDati:Cognome+\" \"+nxDati:Nome", "SYS_ADD(nxDati:Nome,SYS_ADD(\" \",nxDati:Cognome))"},
      {"nxDati.A+1", "SYS_ADD(1,nxDati:A)"},
      {"MID(x,1,2)+\"a,b\"", "SYS_ADD(\"a,b\",MID(x,1,2))"},
  };
  for (const auto& c : cases) {
    TRgExpression e(c.expression, true);
    EXPECT_EQ(e.ToCalls(), c.calls) << c.expression;
  }
}

TEST(ExpressionTest, ConversionErrors) {
  // A unary minus may follow an arithmetic operator, as in a*-b above, but not && or a comparison.
  // A bracketed operand with no operator, such as (a), is refused here because there is no call to
  // produce.
  const struct {
    const char* expression;
    const char* message;
  } cases[] = {
      {"#a", "Cannot process an expression: #a"},
      {"*a", "Cannot process an expression: *a error at the beginning \"*\" not expected"},
      {"a&&-b", "Cannot process an expression: a&&-b error after a&& \"-\" not expected"},
      {"a<!b", "Cannot process an expression: a<!b error after a< \"!\" not expected"},
      {"(a)(b)", "Cannot process an expression: (a)(b) error after (a) \"(\" not expected"},
      {"1+a(", "Brackets balance violation in function a("},
      {"(a)", "Operation or function name missed in expression: (a), operand: a"},
      {"a-", "Unexpected end of expression: a-"},
  };
  for (const auto& c : cases) {
    TRgExpression e(c.expression, true);
    // Construction stays outside the lambda: the error has to come from ToCalls, and a constructor
    // that threw would fail the test.
    testing::ExpectMessage<EIllegalFunctionUse>([&] { e.ToCalls(); }, c.message, c.expression);
  }
}

// Supplies one record and two report variables for the expressions below. Peso1 is the first
// field, so A:(0) reads its 10, and Foto is left without a value.
class EvalTest : public ::testing::Test {
 protected:
  EvalTest() {
    ds_.SetName("nxDati");
    ds_.FieldDefs().Add("Peso1", platform::TFieldType::ftSmallint);
    ds_.FieldDefs().Add("Peso2", platform::TFieldType::ftSmallint);
    ds_.FieldDefs().Add("Cognome", platform::TFieldType::ftString, 20);
    ds_.FieldDefs().Add("Nome", platform::TFieldType::ftString, 20);
    ds_.FieldDefs().Add("Nato", platform::TFieldType::ftDate);
    ds_.FieldDefs().Add("Foto", platform::TFieldType::ftBlob);
    ds_.Open();
    // Values are set between Append and Post, which stores the record; First then makes it the
    // current one, which the field tags read.
    ds_.Append();
    ds_.FieldByName("Peso1")->SetAsInteger(10);
    ds_.FieldByName("Peso2")->SetAsInteger(20);
    ds_.FieldByName("Cognome")->SetAsString("Rossi");
    ds_.FieldByName("Nome")->SetAsString("Mario");
    ds_.FieldByName("Nato")->SetAsDateTime(platform::EncodeDate(2004, 1, 16));
    ds_.Post();
    ds_.First();
    ctx_.AddDataSet(&ds_);
    ctx_.vars.varList.Add("s=abc", TRgValueType::vtString);
    ctx_.vars.varList.Add("n=3.5", TRgValueType::vtNumber);
  }

  // Compiles the tag anew on each call, so errors from compiling and from evaluating both reach
  // the caller. Pass type to learn the kind of the result as well as its text.
  std::string Eval(const std::string& tag, TRgValueType* type = nullptr) {
    auto compiled = Compile(OneTag(tag), ctx_);
    return EvalFirst(*compiled, ctx_, type);
  }

  platform::TMemoryDataSet ds_;
  Context ctx_;
};

TEST_F(EvalTest, OperatorResults) {
  // TRUE||FALSE&&FALSE shows the shared operator level by value: (TRUE||FALSE)&&FALSE is False,
  // while C++ precedence would give True. The remainder takes the sign of the left operand, so
  // -7%3 is -1, and it works on fractions. String comparison respects case. Adding 1 to a date
  // moves it by one day. Brackets around a lone variable give its text, so (n) is a string
  // although n*2 is a number.
  const struct {
    const char* tag;
    const char* value;
    TRgValueType type;
  } cases[] = {
      {"7%3", "1", TRgValueType::vtNumber},
      {"-7%3", "-1", TRgValueType::vtNumber},
      {"7.5%2", "1.5", TRgValueType::vtNumber},
      {"10-4-3", "3", TRgValueType::vtNumber},
      {"2+3*4", "14", TRgValueType::vtNumber},
      {"(2+3)*4", "20", TRgValueType::vtNumber},
      {"7/2", "3.5", TRgValueType::vtNumber},
      {"-(2)", "-2", TRgValueType::vtNumber},
      {"TRUE||FALSE&&FALSE", "False", TRgValueType::vtBoolean},
      {"!FALSE", "True", TRgValueType::vtBoolean},
      {"\"b\"<\"a\"", "False", TRgValueType::vtBoolean},
      {"\"B\"<\"a\"", "True", TRgValueType::vtBoolean},
      {"\"a\"=\"A\"", "False", TRgValueType::vtBoolean},
      {"\"a\"<>\"A\"", "True", TRgValueType::vtBoolean},
      {"FALSE<TRUE", "True", TRgValueType::vtBoolean},
      {"nxDati:Peso1+nxDati:Peso2", "30", TRgValueType::vtNumber},
      {"nxDati:Peso1>=10", "True", TRgValueType::vtBoolean},
      {"nxDati:Cognome+\" \"+nxDati:Nome", "Rossi Mario", TRgValueType::vtString},
      {"A:(0)*2", "20", TRgValueType::vtNumber},
      {"n*2", "7", TRgValueType::vtNumber},
      {"s+\"d\"", "abcd", TRgValueType::vtString},
      {"\\{2004-01-16\\}+1", "{2004-01-17,00:00:00:000}", TRgValueType::vtDateTime},
      {"\\{2004-01-16\\}<nxDati:Nato", "False", TRgValueType::vtBoolean},
      {"\\{2004-01-16\\}=nxDati:Nato", "True", TRgValueType::vtBoolean},
      {"(n)", "3.5", TRgValueType::vtString},
  };
  for (const auto& c : cases) {
    // No row expects vtUnknown, so a type that is not written back fails the check.
    TRgValueType type = TRgValueType::vtUnknown;
    EXPECT_EQ(Eval(c.tag, &type), c.value) << c.tag;
    EXPECT_EQ(type, c.type) << c.tag;
  }
}

TEST_F(EvalTest, OperatorErrors) {
  // Operands are not converted to fit each other: 1+"a" is an error, not a concatenation. Division
  // by zero is reported for % as well as for /, and a blob field has no type that an operator
  // could use.
  const struct {
    const char* tag;
    const char* message;
  } cases[] = {
      {"1/0", "Division by zero. Operation \"/\", expression 1/0"},
      {"1%0", "Division by zero. Operation \"%\", expression 1%0"},
      {"\"a\"*2", "Operator/operand type mismatch. Operation \"*\", expression \"a\"*2"},
      {"1=\"a\"", "Operator/operand type mismatch. Operation \"=\", expression 1=\"a\""},
      {"1<>\"a\"", "Operator/operand type mismatch. Operation \"not equal\", expression 1<>\"a\""},
      {"-\"a\"", "Operator/operand type mismatch. Operation unary \"-\", expression -\"a\""},
      {"+\"a\"", "Operator/operand type mismatch. Operation unary \"+\", expression +\"a\""},
      {"!1", "Operator/operand type mismatch. Operation not \"!\", expression !1"},
      {"1&&TRUE", "Operator/operand type mismatch. Operation \"&&\", expression 1&&TRUE"},
      {"1||TRUE", "Operator/operand type mismatch. Operation \"||\", expression 1||TRUE"},
      {"1<=\"a\"", "Operator/operand type mismatch. Operation \"<=\", expression 1<=\"a\""},
      {"1>=\"a\"", "Operator/operand type mismatch. Operation \">=\", expression 1>=\"a\""},
      {"1>\"a\"", "Operator/operand type mismatch. Operation \">\", expression 1>\"a\""},
      {"1<\"a\"", "Operator/operand type mismatch. Operation \"<\", expression 1<\"a\""},
      {"1-\"a\"", "Operator/operand type mismatch. Operation \"-\", expression 1-\"a\""},
      {"1+\"a\"", "Operator/operand type mismatch. Operation \"+\", expression 1+\"a\""},
      {"1/\"a\"", "Operator/operand type mismatch. Operation \"/\", expression 1/\"a\""},
      {"1%\"a\"", "Operator/operand type mismatch. Operation \"%\", expression 1%\"a\""},
      {"nxDati:Foto+1", "Operand type unknown. Operation \"+\", expression nxDati:Foto+1"},
      {"nxDati:Nothing+1",
       "Illegal function use: nxDati:Nothing+1 - dataset field NXDATI:Nothing not found"},
      {"missing+1", "Get variable: report variable not found: missing"},
  };
  for (const auto& c : cases) {
    testing::ExpectMessage([&] { Eval(c.tag); }, c.message, c.tag);
  }
}

TEST(ReportVariableTest, StoredFormsAndReading) {
  platform::TFormatSettings comma = *platform::CurrentFormatSettings();
  comma.DecimalSeparator = ",";
  comma.ShortDateFormat = "dd/mm/yyyy";
  comma.DateSeparator = "/";
  // Copied before the change, since the settings are shared by the whole process and the last line
  // has to put them back.
  const platform::TFormatSettings saved = *platform::CurrentFormatSettings();
  platform::SetCurrentFormatSettings(comma);
  TRgVariables vars;
  vars.varList.Add("trackno=Pippo");
  vars.varList.Add("num=0");
  // This entry has no name and the next has no equals sign, so neither can be found by name. The
  // lookups at the end confirm it: x is a value here, and noequals is not taken as a name.
  vars.varList.Add("=x");
  vars.varList.Add("noequals");
  TRgReportVariable num(&vars, "NUM");
  num.SetNumber(3.5);
  // The stored form uses a point whatever the current settings say; the comma appears only in
  // DisplayText. Stored values therefore don't depend on the locale in which they were written.
  EXPECT_EQ(vars.varList.At(1).text, "num=3.5");
  EXPECT_EQ(num.DisplayText(), "3,5");
  EXPECT_DOUBLE_EQ(num.AsNumber(), 3.5);
  num.SetInteger(42);
  EXPECT_EQ(num.AsInteger(), 42);
  TRgReportVariable date(&vars, "trackno");
  date.SetDate(platform::EncodeDate(2004, 1, 16));
  EXPECT_EQ(date.AsText(), "{2004-01-16}");
  EXPECT_EQ(date.DisplayText(), "16/01/2004");
  date.SetDateTime(platform::EncodeDateTime(2004, 1, 16, 13, 5, 9, 7));
  EXPECT_EQ(date.AsText(), "{2004-01-16,13:05:09:007}");
  EXPECT_DOUBLE_EQ(date.AsDateTime(), platform::EncodeDateTime(2004, 1, 16, 13, 5, 9, 7));
  TRgReportVariable flag(&vars, "trackno");
  vars.trueValue = "Si";
  vars.falseValue = "No";
  flag.SetBoolean(true);
  EXPECT_EQ(flag.AsText(), "Si");
  EXPECT_TRUE(flag.AsBoolean());
  // The words True and False are understood in any case, even while trueValue is set to something
  // else.
  flag.SetText("true");
  EXPECT_TRUE(flag.AsBoolean());
  vars.falseValue = "Si";
  flag.SetBoolean(false);
  EXPECT_EQ(flag.AsText(), "False");  // equal texts fall back to True/False
  EXPECT_EQ(vars.varList.IndexOfName("x"), -1);
  EXPECT_EQ(vars.varList.IndexOfName("noequals"), -1);
  // The checks above use EXPECT, which carries on after a failure, so this line is still reached.
  // An ASSERT would return early and leave the comma settings in force for later tests.
  platform::SetCurrentFormatSettings(saved);
}

TEST(ReportVariableTest, Errors) {
  TRgVariables vars;
  vars.varList.Add("d={2004-01-1}");
  const struct {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { TRgReportVariable(&vars, "d").AsDate(); }, "{2004-01-1} is not a valid date value"},
      {[&] { TRgReportVariable(&vars, "d").AsDateTime(); },
       "{2004-01-1} is not a valid datetime value"},
      {[&] { TRgReportVariable(&vars, "none").AsText(); },
       "Get variable: report variable not found: none"},
      {[&] { TRgReportVariable(&vars, "none").SetText("x"); },
       "Set variable: report variable not found: none"},
      {[&] { vars.varList.AddStringVariable("D", "x"); },
       "Can't add report variable D - variable already exists"},
      {[&] { vars.varList.AddNumberVariable(" d ", 1); },
       "Can't add report variable  d  - variable already exists"},
      {[&] { vars.varList.ReadVarDataTypes(std::string("\x02\0\0\0", 4)); },
       "Can't read VarDataTypes"},
  };
  for (const auto& c : cases) testing::ExpectMessage(c.action, c.message, c.message);
}

TEST(ReportVariableTest, VarDataTypesBytes) {
  TRgVarList list;
  list.Add("a=x", TRgValueType::vtString);
  list.Add("b=1", TRgValueType::vtNumber);
  const std::string bytes = list.WriteVarDataTypes();
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end. Two variables take 12 bytes: four in front and four for each type.
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0", 12));
  TRgVarList back;
  back.Add("a=x");
  back.Add("b=1");
  // Types are assigned by position, not by name, so the variables must already be in the list, in
  // the same order as when the bytes were written.
  back.ReadVarDataTypes(bytes);
  EXPECT_EQ(back.TypeAt(0), TRgValueType::vtString);
  EXPECT_EQ(back.TypeAt(1), TRgValueType::vtNumber);
  TRgVarList unknown;
  unknown.Add("trackno=Pippo");
  unknown.ReadVarDataTypes(std::string("\x01\0\0\0\xff\xff\xff\xff", 8));
  EXPECT_EQ(unknown.TypeAt(0), TRgValueType::vtUnknown);
  // An unknown type survives a read and a write unchanged.
  EXPECT_EQ(unknown.WriteVarDataTypes(), std::string("\x01\0\0\0\xff\xff\xff\xff", 8));
}

}  // namespace
}  // namespace rg
