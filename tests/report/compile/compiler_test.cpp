// Tests of tag classification and compilation, block commands and the compile-time errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "report/base/errors.h"
#include "report/report_test_util.h"

namespace rg {
namespace {

using testing::Compile;
using testing::Context;
using testing::OneTag;

// The kinds of the commands after the leading text run, without the trailing text run.
std::string Kinds(const testing::Compiled& c) {
  // Indexed by the numeric value of TRgCommandKind, so the order here must follow the enum. A kind
  // inserted in the enum needs its name at the same position: otherwise later kinds print under
  // wrong names, and the last one reads past the end of the array.
  static const char* kNames[] = {"text",  "lit",  "rows",   "rowe",    "font",  "colr",
                                 "style", "info", "var",    "litag",   "field", "fmt",
                                 "fn",    "op",   "apply",  "fnend",   "scan",  "wscan",
                                 "entry", "body", "footer", "endscan", "if",    "endif"};
  std::string out;
  for (const TRgCommand& cmd : c.commands.commands) {
    // Text runs are dropped wherever they stand, also between two tags, so an expected list names
    // just what the tags produced.
    if (cmd.kind == TRgCommandKind::ckText) continue;
    if (!out.empty()) out += " ";
    out += kNames[static_cast<int>(cmd.kind)];
    // The id is appended with its own sign: "apply-16" is function -16, not a separator followed
    // by 16. Built-in functions appear in these tests with negative ids, and the user function
    // further down has id 0.
    if (cmd.kind == TRgCommandKind::ckApply) out += std::to_string(cmd.functionId);
  }
  return out;
}

// Gives each test a context with a single data set. Tags can reach it by its name, nxDati, or by
// the alias A; B finds nothing, which the error table relies on. gtest builds a new fixture for
// each test, so a change to ctx_ in one test doesn't reach the next.
class CompilerTest : public ::testing::Test {
 protected:
  CompilerTest() {
    ds_.SetName("nxDati");
    ctx_.AddDataSet(&ds_);
  }
  // ctx_ is handed a pointer to ds_. Members are destroyed in reverse order of declaration, so
  // keeping ds_ first makes it outlive the context that refers to it.
  platform::TMemoryDataSet ds_;
  Context ctx_;
};

TEST_F(CompilerTest, ClassifiesTags) {
  // Expressions compile to postfix order between fn and fnend. ROUND(a+b,2) gives operands a and
  // b, apply-16 for the sum, the operand 2, then apply-41 for the rounding; the inner call gets no
  // fn and fnend of its own. Brackets alone are enough to make an expression: x by itself is a
  // variable, but (x) becomes a call of function -22. FFIX around a plain field still counts as a
  // field, because the format function is taken off before the tag is classified.
  const struct {
    const char* tag;
    const char* kinds;
  } cases[] = {
      {"nxDati:Cognome", "field"},
      {"nxDati.Cognome", "field"},
      {"A:(3)", "field"},
      {"trackno", "var"},
      {"12.5", "litag"},
      {"\"text\"", "litag"},
      {"TRUE", "litag"},
      {"\\{2004-01-16\\}", "litag"},
      {"UPPER(\"a\")", "fn op apply-29 fnend"},
      {"1+2", "fn op op apply-16 fnend"},
      {"(x)", "fn op apply-22 fnend"},
      {"FFIX(nxDati:Peso1, 2)", "field"},
      {"ROUND(a+b,2)", "fn op op apply-16 op apply-41 fnend"},
      {"UNKNOWNFN(1)", ""},  // no known function: the tag stays text
      {"*x", ""},            // unrecognised: stays text
  };
  for (const auto& c : cases) {
    auto compiled = Compile(OneTag(c.tag), ctx_);
    EXPECT_EQ(Kinds(*compiled), c.kinds) << c.tag;
  }
}

TEST_F(CompilerTest, FieldTagRecords) {
  // The alias is stored as NXDATI when the tag uses the data set's name, but "a" stays as it was
  // typed, and field names keep their case. A number in round brackets picks the field by position
  // and is stored both as text and as fieldNumber; -1 means the field goes by name. Square
  // brackets are removed, which lets a field name contain spaces.
  const struct {
    const char* tag;
    TRgRTFOptions options;
    const char* alias;
    const char* field;
    int number;
  } cases[] = {
      {"nxDati:Cognome", TRgRTFOptions::Default(), "NXDATI", "Cognome", -1},
      {"nxDati.Cognome", TRgRTFOptions::Default(), "NXDATI", "Cognome", -1},
      {"nxDati.Cognome", TRgRTFOptions(), "NXDATI", "Cognome", -1},
      {"a:cognome", TRgRTFOptions::Default(), "a", "cognome", -1},
      {"nxDati:(0)", TRgRTFOptions::Default(), "NXDATI", "(0)", 0},
      {"nxDati:[Data di nascita]", TRgRTFOptions::Default(), "NXDATI", "Data di nascita", -1},
  };
  for (const auto& c : cases) {
    auto compiled = Compile(OneTag(c.tag), ctx_, c.options);
    // Asserts the count first, since the next line takes element 0 and would be undefined on an
    // empty vector.
    ASSERT_EQ(compiled->commands.contents.size(), 1u) << c.tag;
    const TRgRowContent& rc = compiled->commands.contents[0];
    EXPECT_EQ(rc.operandKind, TRgOperandKind::okField) << c.tag;
    EXPECT_EQ(rc.alias, c.alias) << c.tag;
    EXPECT_EQ(rc.text, c.field) << c.tag;
    EXPECT_EQ(rc.fieldNumber, c.number) << c.tag;
    EXPECT_EQ(rc.rawStart, 7u);
    // The raw range includes the delimiters, two backslashes on each side, hence the 4. Seven
    // characters stand before the tag, so a:cognome with its 9 characters runs from 7 to 20.
    EXPECT_EQ(rc.rawEnd, 7u + 4u + std::string(c.tag).size());
  }
}

TEST_F(CompilerTest, FormatFunctionsArePeeled) {
  // Rows without numeric arguments show the defaults, precision 18 and digits 2. A single number
  // sets the digits alone, "10:3" sets precision 10 and digits 3, and a precision of 0, as in
  // "0:4", falls back to 18. For FDTM a quoted argument is the format itself, stored without its
  // quotes, while a bare word is the name of a variable that holds the format. TRUE gets the
  // boolean format with no format function around it.
  const struct {
    const char* tag;
    TRgBaseFormatIDs format;
    int precision;
    int digits;
    const char* dateFormat;
    bool dateVariable;
  } cases[] = {
      {"FFIX(nxDati:Peso1, 2)", TRgBaseFormatIDs::fiFix, 18, 2, "", false},
      {"FFIX(nxDati:Peso1,10:3)", TRgBaseFormatIDs::fiFix, 10, 3, "", false},
      {"FNUMR(x,0:4)", TRgBaseFormatIDs::fiNumR, 18, 4, "", false},
      {"FDTM(x,\"dd/mm/yyyy\")", TRgBaseFormatIDs::fiDtm, 18, 2, "dd/mm/yyyy", false},
      {"FDTM(x,fmtvar)", TRgBaseFormatIDs::fiDtm, 18, 2, "fmtvar", true},
      {"FBOOL(x)", TRgBaseFormatIDs::fiBool, 18, 2, "", false},
      {"TRUE", TRgBaseFormatIDs::fiBool, 18, 2, "", false},
      {"x", TRgBaseFormatIDs::fiNoFormat, 18, 2, "", false},
  };
  for (const auto& c : cases) {
    auto compiled = Compile(OneTag(c.tag), ctx_);
    ASSERT_EQ(compiled->commands.contents.size(), 1u) << c.tag;
    const TRgRowContent& rc = compiled->commands.contents[0];
    EXPECT_EQ(rc.format, c.format) << c.tag;
    EXPECT_EQ(rc.precision, c.precision) << c.tag;
    EXPECT_EQ(rc.digits, c.digits) << c.tag;
    EXPECT_EQ(rc.dateFormat, c.dateFormat) << c.tag;
    EXPECT_EQ(rc.dateFormatIsVariable, c.dateVariable) << c.tag;
  }
  auto img = Compile(OneTag("FIMG(pic,3)"), ctx_);
  EXPECT_EQ(img->commands.contents[0].imageIndex, 3);
  auto img2 = Compile(OneTag("FIMG(pic,5:1)"), ctx_);
  // With "5:1" the image index is the number before the colon.
  EXPECT_EQ(img2->commands.contents[0].imageIndex, 5);
}

TEST_F(CompilerTest, TemplateLikeTheApplicationsCompilesToFieldTags) {
  // Holds the ways in which RTF can break up a tag. One Cognome tag is cut by a group change
  // inside the alias and by a line break inside the field name, and the Nome tag after it has
  // formatting between the colon and the name; both must be put together again. The SYMBOL field
  // has pairs of backslashes in front of its switches, which look like tag delimiters. If one of
  // them opened a tag, the Luogo and Provincia tags behind it would be misread.
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040{\\fonttbl{\\f0\\froman\\fcharset0\\fprq2"
      "{\\*\\panose 02020603050405020304}Times New Roman;}{\\f1\\fswiss\\fcharset0 Arial;}}\r\n"
      "{\\stylesheet{\\qj \\li0\\ri0\\widctlpar Normal;}}\r\n{\\info{\\author x}}\r\n"
      "{\\footer \\pard\\plain \\\\nxDati:Cognome\\\\  \\\\nxDati:Nome\\\\\\tab\\tab "
      "{\\field{\\*\\fldinst {\\cs17  PAGE }}{\\fldrslt {\\cs17 1}}}\\par }\r\n"
      "{\\shp{\\*\\shpinst{\\pict\\picw10\\pich10\\jpegblip ffd8ffe0}}}"
      "ANNO: \\\\nxDati:anno\\\\\\par \r\n"
      "\\trowd\\cellx9000 \\pard\\intbl Cognome e nome: \\\\nxDa}{\\i ti:Cog\r\nnome\\\\ "
      "\\\\nxDati:}{\\i\\f1\\insrsid12209671 Nome}{\\i\\f1 \\\\\\cell \\row "
      "{\\field{\\*\\fldinst SYMBOL 183 \\\\f \"Symbol\" \\\\s 10 \\\\h}{\\fldrslt x}}"
      "Universit\\'e0 \\\\nxDati:Luogo\\\\ (\\\\nxDati:Provincia\\\\)\\par }";
  auto compiled = Compile(rtf, ctx_);
  std::vector<std::string> fields;
  for (const TRgCommand& c : compiled->commands.commands) {
    if (c.kind == TRgCommandKind::ckField) {
      // A field command carries an index into contents, not the record itself, so the name has to
      // be looked up there.
      fields.push_back(compiled->commands.contents[static_cast<std::size_t>(c.content)].text);
    }
  }
  // The order is that of the template text, so the footer's two fields come first. Cognome and
  // Nome appear again for the table row, because repeated tags are not merged.
  EXPECT_EQ(fields, (std::vector<std::string>{"Cognome", "Nome", "anno", "Cognome", "Nome", "Luogo",
                                              "Provincia"}));
  EXPECT_TRUE(compiled->tables.fontTableSeen);
  EXPECT_TRUE(compiled->tables.styleSheetSeen);
  EXPECT_TRUE(compiled->tables.infoSeen);
  // The font's character set 0 from the template is expected as 1 in the stored entry, so the font
  // table is rewritten here and not merely copied.
  EXPECT_NE(compiled->tables.fontEntries[0].find("\\fcharset1\\fprq2"), std::string::npos);
}

TEST_F(CompilerTest, BlockKeywordsArePrefixes) {
  // ELSE compiles to endif followed by a new if, so the two branches are neighbouring blocks and
  // not one block with two parts. A while condition is compiled twice, once ahead of wscan and
  // once ahead of endscan, so it can be evaluated both before the first pass and after each body.
  // In the last row NORESET counts as an operand, which gives the CTS call three of them.
  const struct {
    const char* rtf;
    const char* kinds;
  } cases[] = {
      {"{\\rtf1 \\\\IF(TRUE)\\\\ a \\\\ELSEWHERE\\\\ b \\\\ENDIFX\\\\}",
       "fn op apply-20 fnend if endif if endif"},
      {"{\\rtf1 \\\\SCAN(nxDati)\\\\ a \\\\ENDSCANNED\\\\}", "scan body endscan"},
      {"{\\rtf1 \\\\scan(A), page, noeof\\\\ a \\\\scanentry\\\\ b \\\\scanfooter\\\\ c "
       "\\\\endscan\\\\}",
       "scan entry body footer endscan"},
      {"{\\rtf1 \\\\SCAN(nxDati), while(TRUE)\\\\a\\\\ENDSCAN\\\\}",
       "fn op apply-21 fnend wscan body fn op apply-21 fnend endscan"},
      {"{\\rtf1 \\\\SCAN(), while(x)\\\\a\\\\ENDSCAN\\\\}",
       "fn op apply-21 fnend wscan body fn op apply-21 fnend endscan"},
      {"{\\rtf1 \\\\SCAN(A), VAR(t)\\\\a\\\\SCANENTRY, SUM(A:x, t)\\\\b\\\\ENDSCAN, CTS(A:y, n, "
       "NORESET)\\\\}",
       "scan fn op apply-4 fnend entry fn op op apply-1 fnend b fn op op op apply-3 fnend body "
       "endscan"},
  };
  for (const auto& c : cases) {
    auto compiled = Compile(c.rtf, ctx_);
    std::string kinds = Kinds(*compiled);
    // The text "b" between the entry's items and the end appears as a text run, not listed.
    EXPECT_EQ(kinds, std::string(c.kinds).find(" b ") != std::string::npos
                         ? [&] {
                             std::string k = c.kinds;
                             // Removes the blank and the b but leaves the blank after it, so
                             // "fnend b fn" turns into "fnend fn", the form that Kinds produces.
                             k.erase(k.find(" b "), 2);
                             return k;
                           }()
                         : std::string(c.kinds))
        << c.rtf;
  }
  auto scan = Compile("{\\rtf1 \\\\scan(A), page, noeof\\\\x\\\\endscan\\\\}", ctx_);
  // Blocks are numbered from 1, while dataSet is an index from 0, so alias A gives data set 0 in
  // block number 1. The outermost block has level 1.
  ASSERT_EQ(scan->blocks.Count(), 1u);
  EXPECT_TRUE(scan->blocks.ByNumber(1).page);
  EXPECT_TRUE(scan->blocks.ByNumber(1).noEof);
  EXPECT_EQ(scan->blocks.ByNumber(1).dataSet, 0);
  EXPECT_EQ(scan->blocks.ByNumber(1).level, 1);
}

TEST_F(CompilerTest, BlockAloneOnItsLineAbsorbsTheParagraphMark) {
  // The SCAN tag follows a paragraph mark, and nothing but group and font changes stand between it
  // and the next one, so it counts as alone on its line. ENDSCAN has the letter b in front of it
  // and text behind it, so its line must keep its paragraph mark.
  const std::string rtf =
      "{\\rtf1 a\\par \\\\SCAN(nxDati)\\\\}{\\f1 }\\par b\\\\ENDSCAN\\\\ c\\par d}";
  auto compiled = Compile(rtf, ctx_);
  const TRgCommand* scan = nullptr;
  const TRgCommand* end = nullptr;
  for (const TRgCommand& c : compiled->commands.commands) {
    if (c.kind == TRgCommandKind::ckScan) scan = &c;
    if (c.kind == TRgCommandKind::ckEndScan) end = &c;
  }
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(end, nullptr);
  // The mark itself is dropped, but the formatting in front of it is kept with the command. Its
  // braces close and open groups, and losing them would upset the nesting of the document.
  EXPECT_EQ(scan->absorbed, "}{\\f1 }");
  EXPECT_EQ(rtf.substr(scan->end, 1), "b");  // "\par " was swallowed
  EXPECT_EQ(end->absorbed, "");              // "b" stands before it on the line
}

// Every error of the tag language, with the input that raises it.
struct ErrorCase {
  std::string rtf;
  std::string message;
  // Names the exception class that must carry the message. Each class has its own catch clause
  // below, so a right text thrown as the wrong type still fails.
  enum class Kind { kScan, kIf, kFunction } kind;
};

TEST_F(CompilerTest, ErrorMessages) {
  using K = ErrorCase::Kind;
  // Rows with one tag go through this helper; those that need several tags, such as a second
  // SCANENTRY, spell out the whole RTF.
  auto t = [](const std::string& tag) { return OneTag(tag); };
  // Messages quote the tag as it was written, and parse errors also quote the part read so far:
  // 1+*2 fails "after 1+". The kind follows the stage that fails, not the keyword. IF(TRUE)x is an
  // error of the IF command, but IF() and IF(TRUE,FALSE) are function errors, because the
  // condition is checked as a call with exactly one argument. In the same way SCAN(A),x+1 is a
  // scan error, while SCAN(A),NOSUCH(x) fails in the function lookup.
  const ErrorCase cases[] = {
      {t("FFIX(x,2"), "Brackets balance violation in function FFIX(x,2", K::kFunction},
      {t("FFIX((x),2))"), "Brackets balance violation in format function FFIX((x),2))",
       K::kFunction},
      {t("FDTM(x)"),
       "Illegal format function use: FDTM(x) - number of arguments is less than minimum required",
       K::kFunction},
      {t("FFIX(x,1,2)"),
       "Illegal format function use: FFIX(x,1,2) - number of arguments is more than maximum "
       "allowed",
       K::kFunction},
      {t("FFIX(nxDati:Peso1,x)"),
       "Illegal use of format function FFIX(nxDati:Peso1,x) - cannot understand argument x",
       K::kFunction},
      {t("FFIX(x,:2)"), "Illegal use of format function FFIX(x,:2) - cannot understand argument :2",
       K::kFunction},
      {t("FIMG(x,1:2:3)"),
       "Illegal use of format function FIMG(x,1:2:3) - cannot understand argument 1:2:3",
       K::kFunction},
      {t("UPPER(FFIX(x,2))"),
       "Illegal function use: expression FFIX(x,2) has format function FFIX, which is not allowed "
       "within another expression",
       K::kFunction},
      {t("UPPER(ELSE)"), "Cannot use ELSE as argument for another expression", K::kFunction},
      {t("UPPER(*)"), "Cannot use * as argument for another expression", K::kFunction},
      {t("IIF(TRUE,,1)"), "Cannot use empty string as argument for another expression",
       K::kFunction},
      {t("UPPER(NOSUCH(1))"), "Function not found: NOSUCH(1)", K::kFunction},
      {t("FFIX(SUM(x,y))"),
       "Format function FFIX doesn't conform to it's expression: FFIX(SUM(x,y))", K::kFunction},
      {t("MID(\"a\")"),
       "Illegal function use: MID(\"a\") - number of arguments is less than minimum required",
       K::kFunction},
      {t("TRIM(\"a\",1)"),
       "Illegal function use: TRIM(\"a\",1) - number of arguments is more than maximum allowed",
       K::kFunction},
      {t("UPPER((\"a\")"), "Brackets balance violation in function UPPER((\"a\")", K::kFunction},
      {t("1+*2"), "Cannot process an expression: 1+*2 error after 1+ \"*\" not expected",
       K::kFunction},
      {t("!#"), "Cannot process an expression: !# error after !", K::kFunction},
      {t("(1+2"), "Cannot process an expression: (1+2 \")\" expected", K::kFunction},
      {t("1+2)"),
       "Cannot process an expression: 1+2) - number of \")\" is more than number of \"(\" brackets",
       K::kFunction},
      {t("1+"), "Unexpected end of expression: 1+", K::kFunction},
      {t("1\"a\""), "Cannot process an expression: 1\"a\" error after 1 operation expected",
       K::kFunction},
      {t("1+#"), "Cannot process an expression: 1+# error after 1+", K::kFunction},
      {t("SCAN(nxDati)x"), "Illegal using of \"scan\" keyword: SCAN(nxDati)x", K::kScan},
      {t("SCAN(nosuch)"), "Scan Alias not found: nosuch", K::kScan},
      {t("SCAN(B)"), "Scan Alias not found: B", K::kScan},
      {t("SCAN(A),while(x),while(y)"),
       "More than one \"while\" function is not allowed in command SCAN(A),while(x),while(y)",
       K::kScan},
      {t("SCAN()"),
       "Either \"scan\" with DataSet or \"while\" function must be present in command SCAN()",
       K::kScan},
      // One ")" too many in a block tag is a compile error, not a crash.
      {t("SCAN(nxDati))"), "Illegal using of \"scan\" keyword: SCAN(nxDati))", K::kScan},
      {t("SCAN())"), "Illegal using of \"scan\" keyword: SCAN())", K::kScan},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\ENDSCAN)\\\\}",
       "Cannot process expression ) in scan command ENDSCAN)", K::kScan},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\SCANENTRY,VAR(x))\\\\}",
       "Cannot process expression VAR(x)) in scan command SCANENTRY,VAR(x))", K::kScan},
      {t("IF(TRUE))"), "Illegal using of \"if\" keyword: IF(TRUE))", K::kIf},
      {t("ELSE)"), "Illegal using of \"Else\" command: ELSE)", K::kIf},
      {t("ENDIF)"), "Illegal using of \"endif\" command: ENDIF)", K::kIf},
      {t("SCAN(A),x+1"), "Cannot process expression x+1 in scan command SCAN(A),x+1", K::kScan},
      {t("SCAN(A),FFIX(x,2)"),
       "Format function FFIX(x,2) not allowed in scan command SCAN(A),FFIX(x,2)", K::kScan},
      {t("SCAN(A),NOSUCH(x)"), "Function not found: NOSUCH(x)", K::kFunction},
      {t("SCAN(A),VAR(a,1)"),
       "Illegal function use: VAR(a,1) - report variable expected as argument in expression "
       "VAR(a,1)",
       K::kFunction},
      {t("SCAN(A),SUM(FFIX(x,2),t)"),
       "Illegal function use: SUM(FFIX(x,2),t) - format function not allowed in scan command in "
       "expression SUM(FFIX(x,2),t)",
       K::kFunction},
      {t("SCAN(A),SUM(1,t)"),
       "Illegal function use: SUM(1,t) - datafield, variable or UDF expected as first argument in "
       "expression SUM(1,t)",
       K::kFunction},
      {t("SCAN(A),SUM(x,\"t\")"),
       "Illegal function use: SUM(x,\"t\") - report variable expected as second argument in "
       "expression SUM(x,\"t\")",
       K::kFunction},
      {t("SCAN(A),CTN(x,t,AGAIN)"),
       "Illegal function use: CTN(x,t,AGAIN) - symbol \")\" or keyword \"NORESET\" expected as "
       "third argument in expression CTN(x,t,AGAIN)",
       K::kFunction},
      {t("SCANENTRY"), "Error: Scanentry must be after scan: SCANENTRY", K::kScan},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\SCANENTRY\\\\\\\\SCANENTRY\\\\}",
       "Error: Scanentry already exists for scan block: SCANENTRY", K::kScan},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\SCANFOOTER\\\\\\\\SCANENTRY\\\\}",
       "Error: Scanentry not allowed after scanfooter: SCANENTRY", K::kScan},
      {"{\\rtf1 \\\\IF(TRUE)\\\\\\\\SCANENTRY\\\\}", "Error: Scanentry is not expected: SCANENTRY",
       K::kScan},
      {t("SCANFOOTER"), "Error: Scanfooter must be after Scan: SCANFOOTER", K::kScan},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\SCANFOOTER\\\\\\\\SCANFOOTER\\\\}",
       "Error: Scanfooter already exists for scan block: SCANFOOTER", K::kScan},
      {"{\\rtf1 \\\\IF(TRUE)\\\\\\\\SCANFOOTER\\\\}",
       "Error: Scanfooter is not expected: SCANFOOTER", K::kScan},
      {t("ENDSCAN"), "Error: Endscan must be after scan: ENDSCAN", K::kScan},
      {"{\\rtf1 \\\\IF(TRUE)\\\\\\\\ENDSCAN\\\\}", "Error: Endscan is not expected: ENDSCAN",
       K::kScan},
      {t("SCAN(A)"), "Nesting error - endscan expected, but end of document found", K::kScan},
      {t("IF(TRUE),x"), "Illegal using of \"if\" command: IF(TRUE),x", K::kIf},
      {t("IF(TRUE)x"), "Illegal using of \"if\" keyword: IF(TRUE)x", K::kIf},
      {t("ELSE,x"), "Illegal using of \"Else\" command: ELSE,x", K::kIf},
      {t("ELSE"), "Error: \"else\" must be after \"if\": ELSE", K::kIf},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\ELSE\\\\}", "Error: \"else\" is not expected: ELSE", K::kIf},
      {"{\\rtf1 \\\\IF(TRUE)\\\\\\\\ELSE\\\\\\\\ELSE\\\\}", "Error: \"else\" is not expected: ELSE",
       K::kIf},
      {t("ENDIF,x"), "Illegal using of \"endif\" command: ENDIF,x", K::kIf},
      {t("ENDIF"), "Error: \"endif\" must be after \"if\": ENDIF", K::kIf},
      {"{\\rtf1 \\\\SCAN(A)\\\\\\\\ENDIF\\\\}", "Error: \"endif\" is not expected: ENDIF", K::kIf},
      {t("IF(TRUE)"), "Endif expected, but end of document found", K::kIf},
      {"{\\rtf1 \\\\IF(TRUE)\\\\\\\\ELSE\\\\}", "Endif expected, but end of document found",
       K::kIf},
      {t("IF()"), "Illegal function use: IF() - number of arguments is less than minimum required",
       K::kFunction},
      {t("IF(TRUE,FALSE)"),
       "Illegal function use: IF(TRUE,FALSE) - number of arguments is more than maximum allowed",
       K::kFunction},
  };
  for (const ErrorCase& c : cases) {
    try {
      // The try block sits inside the loop, so one failing row doesn't stop the others. An
      // exception of a type not caught below leaves the loop and fails the whole test.
      Compile(c.rtf, ctx_);
      ADD_FAILURE() << "no error for " << c.rtf;
    } catch (const EIllegalScanUse& e) {
      EXPECT_EQ(c.kind, K::kScan) << c.rtf;
      EXPECT_EQ(e.what(), c.message) << c.rtf;
    } catch (const EIllegalIFUse& e) {
      EXPECT_EQ(c.kind, K::kIf) << c.rtf;
      EXPECT_EQ(e.what(), c.message) << c.rtf;
    } catch (const EIllegalFunctionUse& e) {
      EXPECT_EQ(c.kind, K::kFunction) << c.rtf;
      EXPECT_EQ(e.what(), c.message) << c.rtf;
    }
  }
}

// Every nesting level is a call compiled inside its caller: a template cannot nest deeper than
// the compiler allows, so that a long run of operators is an error, not a hang or a stack
// overflow.
TEST_F(CompilerTest, ExpressionsNestOnlySoDeep) {
  // The two middle rows sit on either side of the limit: with the outermost call not counted, 101
  // calls compile and 102 do not. The last row goes far beyond it, to show that depth is refused
  // early and not only near the limit.
  struct Case {
    int depth;  // calls, one inside the other
    bool compiles;
  } cases[] = {{10, true},
               {kRgMaxExpressionDepth + 1, true},  // the outermost call and 100 inside it
               {kRgMaxExpressionDepth + 2, false},
               {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // A depth of 2 gives UPPER(UPPER("a")). Brackets and argument counts are correct at each
    // depth, so nesting is the one thing left to complain about.
    std::string expression;
    for (int i = 0; i < c.depth; ++i) expression += "UPPER(";
    expression += "\"a\"";
    for (int i = 0; i < c.depth; ++i) expression += ")";
    if (c.compiles) {
      EXPECT_NO_THROW(Compile(OneTag(expression), ctx_));
    } else {
      try {
        Compile(OneTag(expression), ctx_);
        ADD_FAILURE() << "no error";
      } catch (const EIllegalFunctionUse& e) {
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Expression nested more than ", 0), 0u) << e.what();
      }
    }
  }
}

TEST_F(CompilerTest, UnknownFunctionWithClearMissedFieldsKeepsOnlyFormatting) {
  TRgRTFOptions options = TRgRTFOptions::Default();
  options.Include(TRgRTFOption::eoClearMissedFields);
  // The tag contains a group change between its name and its closing delimiter. With this option
  // the unknown tag disappears from the output, but "}{\b " must survive as a command of its own,
  // or the braces around it would no longer match.
  auto compiled = Compile("{\\rtf1 \\\\NOSUCH(1)}{\\b \\\\}", ctx_, options);
  // Asserted, because the loop below checks nothing if there is no format-only command.
  ASSERT_EQ(Kinds(*compiled), "fmt");
  for (const TRgCommand& c : compiled->commands.commands) {
    if (c.kind == TRgCommandKind::ckFormatOnly) {
      EXPECT_EQ(c.formatting, "}{\\b ");
    }
  }
}

TEST_F(CompilerTest, UserFunctionsAreFoundFirstAndCountChecked) {
  TRgUDFList udfs;
  TRgUDF& f = udfs.Functions().Add();
  // Names are matched without regard to case, so the tag's UPPER finds this entry before the
  // built-in of that name.
  f.SetName("upper");  // hides the built-in
  f.SetArgMinCount(1);
  f.SetArgMaxCount(2);
  ctx_.udfs = &udfs;
  auto ok = Compile(OneTag("UPPER(1,2)"), ctx_);
  bool sawUser = false;
  for (const TRgCommand& c : ok->commands.commands) {
    // The id alone is not enough: 0 is the position of the function in the user list, and
    // userFunction says which list is meant.
    if (c.kind == TRgCommandKind::ckApply) sawUser = c.userFunction && c.functionId == 0;
  }
  EXPECT_TRUE(sawUser);
  try {
    Compile(OneTag("UPPER(1,2,3)"), ctx_);
    ADD_FAILURE();
  } catch (const EIllegalFunctionUse& e) {
    // Both sides are C strings here, so EXPECT_EQ would compare pointers and not text.
    EXPECT_STREQ(e.what(),
                 "Illegal function use: UPPER(1,2,3) - number of arguments is more than maximum "
                 "allowed");
  }
}

}  // namespace
}  // namespace rg
