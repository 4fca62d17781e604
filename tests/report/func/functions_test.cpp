// Tests of the built-in functions, their argument checks, and user-defined functions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/locale/format_settings.h"
#include "report/base/errors.h"
#include "report/func/function_table.h"
#include "report/func/udf.h"
#include "report/report_test_util.h"

namespace rg {
namespace {

using testing::Compile;
using testing::Context;
using testing::EvalFirst;
using testing::OneTag;

// Holds three records of nxDati with Peso1 5, 0 and 7, and one report variable, s. All Eval calls
// of a test work on the same ctx_ and ds_, so cursor moves and variable changes carry over to the
// next call.
class FunctionsTest : public ::testing::Test {
 protected:
  FunctionsTest() {
    ds_.SetName("nxDati");
    ds_.FieldDefs().Add("Peso1", platform::TFieldType::ftSmallint);
    ds_.FieldDefs().Add("Nome", platform::TFieldType::ftString, 20);
    ds_.Open();
    for (int v : {5, 0, 7}) {
      ds_.Append();
      ds_.FieldByName("Peso1")->SetAsInteger(v);
      // The record with Peso1 0 also gets the empty Nome, so a count of nonzero numbers and a
      // count of non-empty strings both come to 2 in one pass.
      ds_.FieldByName("Nome")->SetAsString(v == 0 ? "" : "x");
      ds_.Post();
    }
    // Back to the record with Peso1 5. The IIF, WHILE and BOF cases in Results and the first NEXT
    // rely on starting there.
    ds_.First();
    ctx_.AddDataSet(&ds_);
    ctx_.vars.varList.Add("s=abc", TRgValueType::vtString);
  }

  // Compiles the tag afresh and evaluates it once. Nothing is caught here, so an error from either
  // step reaches the caller, as Errors requires.
  std::string Eval(const std::string& tag) {
    auto compiled = Compile(OneTag(tag), ctx_);
    return EvalFirst(*compiled, ctx_);
  }

  // Declared ahead of ctx_, which is given its address: members are destroyed in reverse order, so
  // the data set outlives the context.
  platform::TMemoryDataSet ds_;
  Context ctx_;
};

// Positions count from 1, and a start of 0 or past the end gives an empty string. ROUND takes
// halves away from zero, so 2.5 gives 3 and -2.5 gives -3. INTPOWER drops the fraction of the
// exponent: 3.9 becomes 3 and the result is 8. STR(2.5,4) rounds to a whole number and pads to
// width 4, while a width of 0 or -3 adds no padding. VAL gives 0 for text that is no number.
TEST_F(FunctionsTest, Results) {
  const struct {
    // Written as RTF source: a literal brace needs its backslash, and \'e0 stands for the single
    // byte E0, whose upper case is the C0 in the expected text.
    const char* tag;
    const char* value;
  } cases[] = {
      {"MID(\"abcdef\",3)", "cdef"},
      {"MID(\"abc\",5)", ""},
      {"MID(\"abc\",0,2)", ""},
      {"COPY(\"abcdef\",2,3)", "bcd"},
      {"SUBSTR(\"abcdef\",5,10)", "ef"},
      {"TRIM(\"  a b  \")", "a b"},
      {"UPPER(\"universit\\'e0\")", "UNIVERSIT\xc0"},
      {"LOWER(\"ABC\")", "abc"},
      {"ROUND(2.5)", "3"},
      {"ROUND(-2.5)", "-3"},
      {"ROUND(2.345,2)", "2.35"},
      {"ROUND(2.4)", "2"},
      {"STR(3.25)", "3.25"},
      {"STR(2.5,5,2)", " 2.50"},
      {"STR(2.5,4)", "   3"},
      {"STR(2.5,0,1)", "2.5"},
      {"VAL(\"12.5\")", "12.5"},
      {"VAL(\"abc\")", "0"},
      {"INT(-3.7)", "-3"},
      {"FRAC(3.25)", "0.25"},
      {"POWER(2,10)", "1024"},
      {"INTPOWER(2,3.9)", "8"},
      {"DTOS(STOD(\"20040116\"))", "20040116"},
      {"DTOS(\\{2004-01-16\\})", "20040116"},
      {"YEAR(\\{2004-01-16\\})", "2004"},
      {"MONTH(\\{2004-01-16\\})", "1"},
      {"DAY(\\{2004-01-16\\})", "16"},
      {"SYEAR(\\{0987-01-16\\})", "0987"},
      {"SMONTH(\\{2004-01-16\\})", "01"},
      {"SDAY(\\{2004-01-06\\})", "06"},
      {"STOD(\"20040116\")", "{2004-01-16}"},
      {"IIF(TRUE,\"a\",2)", "a"},
      {"IIF(1>2,\"a\",nxDati:Peso1)", "5"},
      {"EOF(nxDati)", "False"},
      {"BOF(A)", "True"},
      {"WHILE(nxDati:Peso1>1)", "True"},
      {"FORMATFLOAT(\"0.00\",2.5)", "2.50"},
      {"ROUND(2.5,400)", "2.5"},
      {"ROUND(1e300)", "1E300"},
      {"STR(2.5,-3,3)", "2.500"},
      {"MID(\"abc\",1e300)", ""},
      {"SET(s,\"z\")", "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.tag), c.value) << c.tag;
  EXPECT_EQ(ctx_.vars.varList.ValueAt(0), "z");
}

// Each move starts where the last one ended: from 5, NEXT goes to 0, LAST to 7, PRIOR back to 0
// and FIRST to 5. The three values differ, so a wrong position shows.
TEST_F(FunctionsTest, DataSetMovesAndDeclarations) {
  Eval("NEXT(nxDati)");
  EXPECT_EQ(ds_.FieldByName("Peso1")->AsInteger(), 0);
  Eval("LAST(nxDati)");
  EXPECT_EQ(ds_.FieldByName("Peso1")->AsInteger(), 7);
  Eval("PRIOR(nxDati)");
  EXPECT_EQ(ds_.FieldByName("Peso1")->AsInteger(), 0);
  Eval("FIRST(nxDati)");
  EXPECT_EQ(ds_.FieldByName("Peso1")->AsInteger(), 5);
  Eval("VAR(newa, newb)");
  EXPECT_GE(ctx_.vars.varList.IndexOfName("newb"), 0);
}

TEST_F(FunctionsTest, AccumulatorsOverRecords) {
  // SUM, CTN and CTS as the scan would run them: reset on the first pass, then accumulate.
  auto sum = Compile(OneTag("SUM(nxDati:Peso1, tot)"), ctx_);
  // CTN counts the records whose number is not zero: 5 and 7 count, 0 does not.
  auto ctn = Compile(OneTag("CTN(nxDati:Peso1, nonzero)"), ctx_);
  auto cts = Compile(OneTag("CTS(nxDati:Nome, named, NORESET)"), ctx_);
  // A start value of 10 makes a wrong reset visible: two passes with two non-empty names each give
  // 10 + 2 + 2 = 14.
  ctx_.vars.varList.AddNumberVariable("named", 10);
  for (int pass = 0; pass < 2; ++pass) {
    ctx_.reset = true;
    for (ds_.First(); !ds_.Eof(); ds_.Next()) {
      EvalFirst(*sum, ctx_);
      EvalFirst(*ctn, ctx_);
      EvalFirst(*cts, ctx_);
      // Cleared as soon as the first record is done; left on, it would restart tot and nonzero at
      // each record.
      ctx_.reset = false;
    }
    EvalFirst(*sum, ctx_);  // at the end of the data set a field adds nothing
  }
  // Usable only for names already in the list: a negative index from IndexOfName would turn into a
  // huge position in the cast.
  const auto value = [&](const char* name) {
    return ctx_.vars.varList.ValueAt(static_cast<std::size_t>(ctx_.vars.varList.IndexOfName(name)));
  };
  EXPECT_EQ(value("tot"), "12");
  EXPECT_EQ(value("nonzero"), "2");
  EXPECT_EQ(value("named"), "14");  // NORESET: carries over from the previous pass

  // Declarations alone, as a skipped section performs them.
  auto decl = Compile(OneTag("SUM(nxDati:Peso1, fresh)"), ctx_);
  TRgEvaluator ev(ctx_);
  std::size_t next = 0;
  for (std::size_t i = 0; i < decl->commands.commands.size(); ++i) {
    if (decl->commands.commands[i].kind == TRgCommandKind::ckFunction) {
      // Only Declare is called, not Evaluate, so no amount is added to fresh. The loop steps by i
      // and leaves the value in next unused.
      ev.Declare(decl->commands, i, &next);
    }
  }
  EXPECT_EQ(value("fresh"), "0");
}

// A function with one operand reports it as Operand, the others by position, as First, Second or
// Third operand. SUM used as an argument has no known type, hence the type unknown rows.
// FORMATFLOAT is named FLOATFORMAT in its message, while the quoted expression keeps the spelling
// of the tag. The field number 99999999999, too large for 32 bits, is reported as not found just
// like 99. STOD refuses both seven digits and month 13.
TEST_F(FunctionsTest, Errors) {
  const struct {
    const char* tag;
    const char* message;
  } cases[] = {
      {"TRIM(SUM(1,t))", "Operand type unknown. Function \"TRIM\", expression TRIM(SUM(1,t))"},
      {"MID(\"a\",SUM(1,t))",
       "Second operand type unknown. Function \"MID\", expression MID(\"a\",SUM(1,t))"},
      {"SET(s,SUM(1,t))",
       "Second operand type unknown. Function \"SET\", expression SET(s,SUM(1,t))"},
      {"TRIM(1)", "Operand of string type expected. Function \"TRIM\", expression TRIM(1)"},
      {"MID(1,1)", "First operand of string type expected. Function \"MID\", expression MID(1,1)"},
      {"MID(\"a\",\"b\")",
       "Second operand of numeric type expected. Function \"MID\", expression MID(\"a\",\"b\")"},
      {"COPY(\"a\",1,\"c\")",
       "Third operand of numeric type expected. Function \"COPY\", expression COPY(\"a\",1,\"c\")"},
      {"YEAR(1)", "Operand of date/time type expected. Function \"YEAR\", expression YEAR(1)"},
      {"IIF(1,2,3)",
       "First operand of boolean type expected. Function \"IIF\", expression IIF(1,2,3)"},
      {"FORMATFLOAT(1,2)",
       "First operand of string type expected. Function \"FLOATFORMAT\", expression "
       "FORMATFLOAT(1,2)"},
      {"UPPER(A:(99999999999))",
       "Illegal function use: UPPER(A:(99999999999)) - dataset field A:(99999999999) not found"},
      {"UPPER(A:(99))", "Illegal function use: UPPER(A:(99)) - dataset field A:(99) not found"},
      {"TRIM(UPPER(nxDati:Nome)+SYS_ADD(1,1))",
       "Operator/operand type mismatch. Operation \"+\", expression "
       "TRIM(UPPER(nxDati:Nome)+SYS_ADD(1,1))"},
      {"STOD(\"2004011\")",
       "Operand of string type YYYYMMDD expected. Function \"STOD\", expression STOD(\"2004011\")"},
      {"STOD(\"20041399\")",
       "Operand of string type YYYYMMDD expected. Function \"STOD\", expression "
       "STOD(\"20041399\")"},
      {"EOF(nxDati:Peso1)",
       "Illegal function use: EOF(nxDati:Peso1) - dataset identifier expected as argument of "
       "function \"EOF\""},
      {"BOF(\"x\")",
       "Illegal function use: BOF(\"x\") - dataset identifier expected as a first argument of "
       "function \"BOF\""},
      {"NEXT(other)", "Illegal function use: NEXT(other) - dataset alias not found: other"},
      {"SET(nxDati:Peso1,1)",
       "Illegal function use: SET(nxDati:Peso1,1) - variable expected as a first argument of "
       "function \"SET\""},
      {"SET(1,1)",
       "Illegal function use: SET(1,1) - variable identifier expected as a first argument of "
       "function \"SET\""},
      {"VAR(1)",
       "Illegal function use: VAR(1) - VAR function may be used only with variable identifiers"},
      {"SUM(missing,t)",
       "Illegal function use: SUM(missing,t) - report variable missing not found"},
      {"SUM(1,2)",
       "Illegal function use: SUM(1,2) - report variable expected as second argument in "
       "expression SUM(1,2)"},
      {"SUM(1,t,2)",
       "Illegal function use: SUM(1,t,2) - symbol \")\" or keyword \"NORESET\" expected as third "
       "argument in expression SUM(1,t,2)"},
      {"(missing)", "Illegal expression: (missing) - report variable missing not found"},
      {"(SUM(1,t))",
       "Illegal brackets use in expression: (SUM(1,t)) - result type udfrTRgReportVariable "
       "expected inside the brackets"},
  };
  for (const auto& c : cases) {
    testing::ExpectMessage([&] { Eval(c.tag); }, c.message, c.tag);
  }
}

TEST(FunctionTableTest, IdsNamesAndLimits) {
  EXPECT_EQ(BuiltinFunction(fnSum)->name, "SUM");
  EXPECT_EQ(BuiltinFunction(fnBracket)->name, "");
  EXPECT_EQ(BuiltinFunction(fnIif)->name, "IIF");
  EXPECT_EQ(BuiltinFunction(fnVar)->maxArgs, 10000);
  EXPECT_EQ(BuiltinFunction(0), nullptr);
  // This id lies past the last entry, since the loop below needs an entry for each id down to
  // -kBuiltinFunctionCount.
  EXPECT_EQ(BuiltinFunction(-63), nullptr);
  // Goes from id to entry to name and back to the id, so two entries sharing a name would fail:
  // the lookup can return only one of them.
  for (int id = -1; id >= -kBuiltinFunctionCount; --id) {
    const TRgFunctionInfo* f = BuiltinFunction(id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, id);
    const TRgFunctionRef ref = FindFunction(f->name, nullptr);
    EXPECT_TRUE(ref.found) << f->name;
    EXPECT_EQ(ref.id, id) << f->name;
  }
  // The lookup ignores case and surrounding spaces.
  EXPECT_EQ(FindFunction(" mid ", nullptr).id, fnMid);
  EXPECT_FALSE(FindFunction("NOSUCH", nullptr).found);
  EXPECT_TRUE(FormatFits(TRgBaseFormatIDs::fiImg, TRgUDFResultType::udfrTPicture));
  EXPECT_FALSE(FormatFits(TRgBaseFormatIDs::fiFix, TRgUDFResultType::udfrTPicture));
  EXPECT_TRUE(FormatFits(TRgBaseFormatIDs::fiNoFormat, TRgUDFResultType::udfrNil));
}

TEST(UDFTest, NameRules) {
  TRgUDFList list;
  // The references a and b stay in use after further Add calls, so the list must keep its items at
  // fixed addresses.
  TRgUDF& a = list.Functions().Add();
  a.SetName(" abc ");
  EXPECT_EQ(a.Name(), "abc");
  EXPECT_EQ(list.Functions().Add().DisplayName(), "TRgUDF");
  TRgUDF& b = list.Functions().Add();
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"1abc", "Illegal function name 1abc"},
      {"a-b", "Illegal function name a-b"},
      {"ABC", "User defined function with name ABC already exists"},
  };
  // A name may not start with a digit or hold a hyphen, and ABC clashes with abc because names are
  // compared without regard to case.
  for (const auto& c : cases) {
    testing::ExpectMessage<EIllegalFunctionUse>([&] { b.SetName(c.name); }, c.message, c.name);
  }
  a.SetName("ABC");  // renaming an item to its own name in another case is allowed
  b.SetName("_x1");
  EXPECT_EQ(list.Functions().IndexOf("_X1"), 2);
  EXPECT_EQ(list.Functions().IndexOf(""), -1);  // unnamed items are not callable
}

TEST(UDFTest, CountsFollowEachOtherAndAssignCopies) {
  TRgUDFList list;
  TRgUDF& f = list.Functions().Add();
  // Raising the minimum to 3 pulls the maximum up with it, and lowering the maximum to 1 pulls the
  // minimum down, which keeps the minimum at or below the maximum.
  f.SetArgMinCount(3);
  EXPECT_EQ(f.ArgMaxCount(), 3);
  f.SetArgMaxCount(1);
  EXPECT_EQ(f.ArgMinCount(), 1);
  f.SetName("f");
  f.SetResultType(TRgUDFResultType::udfrTMemoryStream);
  TRgUDF& g = list.Functions().Add();
  // Copies the name as well, although f holds it in the same list; SetName would refuse that
  // duplicate.
  g.Assign(f);
  EXPECT_EQ(g.Name(), "f");
  EXPECT_EQ(g.ArgMaxCount(), 1);
  EXPECT_EQ(g.ResultType(), TRgUDFResultType::udfrTMemoryStream);
}

TEST(UDFTest, VersionCheck) {
  TRgUDFList list;
  EXPECT_NO_THROW(CheckUDFListVersion(list));
  list.testOnlySetVersion(299);
  try {
    CheckUDFListVersion(list);
    ADD_FAILURE();
  } catch (const EIllegalFunctionUse& e) {
    EXPECT_STREQ(e.what(), "TRgRTF version 300 doesn't equal TRgUDFList version 299");
  }
}

TEST(UDFTest, CalledWithArgumentsAndResult) {
  TRgUDFList list;
  TRgUDF& f = list.Functions().Add();
  f.SetName("Twice");
  f.SetArgMinCount(1);
  f.SetArgMaxCount(1);
  int calls = 0;
  // The result goes out through r. ASSERT_EQ may stand here because the lambda returns void, which
  // a fatal assertion needs.
  f.OnCalculate = [&](TRgEvalContext&, const TRgUDFArgs& args, int count, TRgUDFResult& r) {
    ++calls;
    ASSERT_EQ(count, 1);
    r.value->SetNumber(args[0].value->AsNumber() * 2);
  };
  TRgUDF& g = list.Functions().Add();
  g.SetName("Blob");
  g.SetResultType(TRgUDFResultType::udfrTMemoryStream);
  g.OnCalculate = [](TRgEvalContext&, const TRgUDFArgs&, int, TRgUDFResult& r) {
    r.stream->WriteString("{\\b x}");
  };
  Context ctx;
  // Set before Compile, which needs the list: it already refuses FFIX(Blob()) because of the
  // result type of Blob.
  ctx.udfs = &list;
  // Twice is found as twice; 4 doubled is 8, plus 1 gives 9.
  auto compiled = Compile(OneTag("twice(4)+1"), ctx);
  EXPECT_EQ(EvalFirst(*compiled, ctx), "9");
  EXPECT_EQ(calls, 1);
  // Compiling stands outside the try block because an unknown variable in an argument is reported
  // at evaluation, not before.
  auto missing = Compile(OneTag("twice(nothere)"), ctx);
  try {
    EvalFirst(*missing, ctx);
    ADD_FAILURE();
  } catch (const EIllegalFunctionUse& e) {
    EXPECT_STREQ(e.what(),
                 "Illegal function use: twice(nothere) - report variable nothere not found");
  }
  auto blob = Compile(OneTag("Blob()"), ctx);
  TRgEvaluator ev(ctx);
  std::size_t next = 0;
  for (std::size_t i = 0; i < blob->commands.commands.size(); ++i) {
    if (blob->commands.commands[i].kind != TRgCommandKind::ckFunction) continue;
    TRgEvalResult r = ev.Evaluate(blob->commands, i, &next);
    ASSERT_EQ(r.kind, TRgUDFResultType::udfrTMemoryStream);
    EXPECT_EQ(r.stream->Bytes(), "{\\b x}");
  }
  // A stream result does not suit a numeric format.
  EXPECT_THROW(Compile(OneTag("FFIX(Blob())"), ctx), EIllegalFunctionUse);
}

}  // namespace
}  // namespace rg
