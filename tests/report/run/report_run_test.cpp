// Runs of the whole generator: template text in, filled RTF out, over memory data sets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/data/db_error.h"
#include "platform/data/memory_dataset.h"
#include "platform/locale/format_settings.h"
#include "platform/time/date_time.h"
#include "report/base/errors.h"
#include "report/exec/executor.h"
#include "report/report_test_util.h"
#include "report/run/rtf_report.h"
#include "support/fault/fault_file_system.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using platform::TFieldType;

// A fresh directory, the comma locale, a data set "nxDati" of `rows` records and a report.
class RunTest : public ::testing::Test {
 protected:
  // The decimal comma and the thousands point set here are what the expected texts depend on:
  // 1234.5 comes out as "1.234-50" and 3 as "3,00". The current settings are copied before they
  // are replaced, so that TearDown can put them back for the tests that follow.
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rgrunXXXXXX";
    dir_ = mkdtemp(pattern);
    saved_ = *platform::CurrentFormatSettings();
    platform::TFormatSettings it = platform::TFormatSettings::Default();
    it.DecimalSeparator = ",";
    it.ThousandSeparator = ".";
    it.ShortDateFormat = "dd/mm/yyyy";
    platform::SetCurrentFormatSettings(it);
    // Templates reach this set by its name, in any case, or by the letter of its place in the
    // call: as the first set passed it also answers to "A".
    ds_.SetName("nxDati");
    ds_.FieldDefs().Add("Cognome", TFieldType::ftString, 30);
    ds_.FieldDefs().Add("Peso1", TFieldType::ftSmallint);
    ds_.FieldDefs().Add("Note", TFieldType::ftMemo);
    ds_.FieldDefs().Add("Nascita", TFieldType::ftDate);
    ds_.FieldDefs().Add("Importo", TFieldType::ftFloat);
    ds_.FieldDefs().Add("Sposato", TFieldType::ftBoolean);
    ds_.Open();
    // Both paths are fixed for the test. Run takes its output from a stream, so out.doc comes into
    // being just in the tests that call Execute or ExecuteOpen.
    report_.SetInFile(dir_ + "/t.rtf");
    report_.OutFile = dir_ + "/out.doc";
  }
  void TearDown() override {
    platform::SetCurrentFormatSettings(saved_);
    fs::remove_all(dir_);
  }

  // Appends one record. An empty `note` leaves the memo field unset instead of storing an empty
  // text; birth date and married flag are the same for every record, so tests can name their
  // expected text outright.
  void AddRecord(const std::string& cognome, int peso, const std::string& note = "",
                 double importo = 0) {
    ds_.Append();
    ds_.FieldByName("Cognome")->SetAsString(cognome);
    ds_.FieldByName("Peso1")->SetAsInteger(peso);
    if (!note.empty()) ds_.FieldByName("Note")->SetAsString(note);
    ds_.FieldByName("Nascita")->SetAsDateTime(platform::EncodeDate(1970, 3, 21));
    ds_.FieldByName("Importo")->SetAsFloat(importo);
    ds_.FieldByName("Sposato")->SetAsBoolean(true);
    ds_.Post();
    // Back to the first record after each addition: a tag outside a scan reads the current record,
    // which would otherwise be the last one added.
    ds_.First();
  }

  // Writes the bytes as given, without the "{\rtf1 " frame that Run adds, so that a test can also
  // store a template with a bad start. The unnamed stream closes at the end of the statement,
  // hence the file is complete before a report reads it.
  void WriteTemplate(const std::string& body) {
    std::ofstream(report_.InFile(), std::ios::binary) << body;
  }

  // Runs `body` (inside "{\rtf1 " ... "}") and returns the output.
  std::string Run(const std::string& body, std::vector<platform::TDataSet*> sets = {}) {
    WriteTemplate("{\\rtf1 " + body + "}");
    platform::TMemoryStream out;
    report_.ExecuteToStream(sets, out);
    // The brace check sits here so that every output made through Run gets it, also in tests that
    // look for just a piece of the text.
    EXPECT_BALANCED_RTF(out.Bytes());
    outputs_.push_back(out.Bytes());
    return out.Bytes();
  }

  // Opens every output of the test so far with LibreOffice in one call: each must load.
  // Skipped where soffice is not installed.
  void ExpectLibreOfficeOpensThem() {
    // soffice without files would wait for ever.
    if (outputs_.empty() || std::system("command -v soffice >/dev/null 2>&1") != 0) return;
    // The index ties an output to its result: outputs_[2] is written as o2.rtf and must come back
    // as txt/o2.txt.
    std::string files;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const std::string path = dir_ + "/o" + std::to_string(i) + ".rtf";
      std::ofstream(path, std::ios::binary) << outputs_[i];
      files += " '" + path + "'";
    }
    // The profile lies inside the test's directory, so the call neither needs nor changes the
    // user's own LibreOffice profile, and TearDown removes it with the rest.
    const std::string cmd = "cd '" + dir_ + "' && soffice '-env:UserInstallation=file://" + dir_ +
                            "/profile' --headless --convert-to txt:Text --outdir '" + dir_ +
                            "/txt'" + files + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      // The exit status speaks for the whole batch; the presence of the converted file tells which
      // output did not load.
      EXPECT_TRUE(fs::exists(dir_ + "/txt/o" + std::to_string(i) + ".txt"))
          << "LibreOffice could not load " << outputs_[i];
    }
  }

  // Made afresh for each test and removed with its contents. Several tests list or count its
  // entries to prove that a run left no extra file, so a test that puts other files here must
  // allow for them.
  std::string dir_;
  std::vector<std::string> outputs_;  // every output of Run, for LibreOffice
  platform::TFormatSettings saved_;
  platform::TMemoryDataSet ds_;
  // One report serves all runs of a test and keeps its options and variables between them; a loop
  // over cases has to reset whatever a previous case changed.
  TRgRTF report_;
};

TEST_F(RunTest, ValuesAreWrittenByTheirFormat) {
  // The amount 1234.5 and the weight 0 are chosen for the number rows: the first needs a thousands
  // mark and a padded decimal, the second shows that a plain zero is written and not taken for an
  // empty value.
  AddRecord("Rossi", 0, "riga uno\r\nriga due", 1234.5);
  report_.VarList().Add("trackno=Pippo");
  report_.VarList().Add("tre=3", TRgValueType::vtNumber);
  report_.VarList().Add("zero=0", TRgValueType::vtNumber);
  report_.VarList().Add("mille=1234", TRgValueType::vtNumber);
  // The part before the bar becomes the target of the HYPERLINK field and the part after it the
  // text shown.
  report_.VarList().Add("link=mailto:a|Mail");
  report_.VarList().Add("citta=Universit\xE0");
  // The file must not exist: the row expects the failure as a message inside the document, with
  // the run going on, and not as an exception.
  report_.VarList().Add("pic=/nonexistent/x.bmp");
  struct Case {
    const char* tag;
    const char* expected;
    bool clearZero = false;
  };
  // The expected text is a piece of the output, and a closing brace in it pins the end of the
  // value: "\lang0 0}" proves that nothing follows the zero, "\lang0 }" that the value is empty.
  // One data set is passed, so "B" names none, and its tag stays in the output as typed, like the
  // unknown variable "nessuna".
  const Case cases[] = {
      {"\\\\nxDati:Cognome\\\\", "\\lang0 Rossi"},
      {"\\\\A:Cognome\\\\", "\\lang0 Rossi"},
      {"\\\\a:cognome\\\\", "\\lang0 Rossi"},
      {"\\\\nxDati.Cognome\\\\", "\\lang0 Rossi"},
      {"\\\\nxDati:(0)\\\\", "\\lang0 Rossi"},
      {"\\\\B:Cognome\\\\", "\\\\B:Cognome\\\\"},
      {"\\\\nxDati:Peso1\\\\", "\\lang0 0}"},
      {"\\\\nxDati:Note\\\\", "\\lang0 riga uno\\par \nriga due"},
      {"\\\\nxDati:Nascita\\\\", "\\lang0 21/03/1970"},
      {"\\\\nxDati:Sposato\\\\", "\\lang0 True"},
      {"\\\\trackno\\\\", "\\lang0 Pippo"},
      {"\\\\nessuna\\\\", "\\\\nessuna\\\\"},
      {"\\\\citta\\\\", "\\lang0 Universit\\'E0"},
      {"\\\\FFIX(tre,2)\\\\", "\\lang0 3,00"},
      {"\\\\FFIX(zero,2)\\\\", "\\lang0 0,00"},
      {"\\\\FFIX(zero,2)\\\\", "\\lang0 }", true},
      {"\\\\FNUMR(nxDati:Importo,2)\\\\", "\\lang0 1.234-50"},
      {"\\\\FNUMR(mille,2)\\\\", "\\lang0 1.234="},
      {"\\\\FLNK(link)\\\\",
       "{\\field{\\*\\fldinst {\\lang0 HYPERLINK \"mailto:a\" }}{\\fldrslt \\lang0 Mail}}"},
      {"\\\\TRUE\\\\", "\\lang0 True"},
      {"\\\\FIMG(pic)\\\\", "#Can't load file /nonexistent/x.bmp}"},
      {"\\\\FCUR(tre)\\\\", "\\lang0 $3,00"},
      {"\\\\FEXP(mille,2)\\\\", "\\lang0 1,23400000000000000E+03"},
      {"\\\\FBOOL(trackno)\\\\", "\\lang0 False"},
      {"\\\\FDTM(nxDati:Nascita,\"yyyy-mm-dd\")\\\\", "\\lang0 1970-03-21"},
  };
  for (const Case& c : cases) {
    // Set back for every row, since the zero-clearing option of one row would otherwise stay on
    // for those after it.
    report_.Options = TRgRTFOptions::Default();
    if (c.clearZero) report_.Options.Include(TRgRTFOption::eoNumericFormatClearZero);
    const std::string out = Run(std::string(c.tag), {&ds_});
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.tag << " gave " << out;
  }
  ExpectLibreOfficeOpensThem();
}

// Unformatted fields of every plain kind, null and not, and kinds derived from them (which the
// writer may not read as their base kind): each as its text, cut of its trailing spaces.
TEST_F(RunTest, UnformattedFieldsOfEachKindAreWrittenAsTheirText) {
  // A set of its own, because the fixture's has neither a large integer nor a fixed or wide text
  // column.
  platform::TMemoryDataSet set;
  set.SetName("Kinds");
  const std::pair<const char*, TFieldType> columns[] = {
      {"S", TFieldType::ftString},    {"I", TFieldType::ftInteger},
      {"L", TFieldType::ftLargeint},  {"H", TFieldType::ftSmallint},
      {"F", TFieldType::ftFixedChar}, {"W", TFieldType::ftWideString},
  };
  for (const auto& [name, type] : columns) set.FieldDefs().Add(name, type, 8);
  set.Open();
  set.Append();
  // Eleven bytes: the ten characters written here and the literal's own terminator, with a zero
  // byte in the middle, which is why the length is passed. The expected text has the braces
  // escaped and \xE8 as \'E8, and ends there: the two spaces, the zero byte and the x do not show.
  set.FieldByName("S")->SetAsString(std::string("Ro{s}\xE8  \0x", 11));
  // The smallest 32-bit integer, written as a subtraction because 2147483648 by itself does not
  // fit an int.
  set.FieldByName("I")->SetAsInteger(-2147483647 - 1);
  // This is 2^53 + 1, which a double cannot hold: a writer that went through floating point would
  // print a number ending in 992.
  set.FieldByName("L")->SetAsLargeInt(9007199254740993);
  set.FieldByName("H")->SetAsInteger(-5);
  set.FieldByName("F")->SetAsString("ab");
  set.FieldByName("W")->SetAsString("Caff\xE8 ");
  set.Post();
  // A record with no field set, for the null half of the test.
  set.Append();
  set.Post();
  set.First();
  std::string tags;
  // The bar after each tag keeps the values apart, so that an empty one can be seen and counted.
  for (const auto& [name, type] : columns) tags += "\\\\Kinds:" + std::string(name) + "\\\\|";
  EXPECT_EQ(Run(tags, {&set}),
            "{\\rtf1 \\lang0 Ro\\{s\\}\\'E8|\\lang0 -2147483648|\\lang0 9007199254740993|"
            "\\lang0 -5|\\lang0 ab|\\lang0 Caff\\'E8|}");
  // No scan is involved, so the tags read whatever record is current; moving the cursor is enough
  // to repeat the same template over the nulls. A null still gets its "\lang0 " with nothing
  // behind it.
  set.Next();
  EXPECT_EQ(Run(tags, {&set}), "{\\rtf1 \\lang0 |\\lang0 |\\lang0 |\\lang0 |\\lang0 |\\lang0 |}");
}

TEST_F(RunTest, MissingNamesWithClearMissedFieldsKeepOnlyTheirFormatting) {
  report_.Options.Include(TRgRTFOption::eoClearMissedFields);
  AddRecord("Rossi", 1);
  // The tag itself is spread over two groups: its text is "nessuna}{\b ". With the option on, the
  // name goes but the "}{\b " inside the tag stays; dropping that too would lose the bold of the
  // following "b" and merge the two groups.
  EXPECT_EQ(Run("a\\\\nessuna}{\\b \\\\b", {&ds_}), "{\\rtf1 a}{\\b b}");
  // The same for a field of a data set that was not passed, since just one set is given here.
  EXPECT_EQ(Run("a\\\\B:Cognome}{\\b \\\\b", {&ds_}), "{\\rtf1 a}{\\b b}");
}

// Compares whole outputs, not pieces, so stray spaces, paragraphs and braces count as errors too.
TEST_F(RunTest, ScansConditionsAndAccumulators) {
  struct Case {
    const char* name;
    // Surname and weight of the records to add; an empty list leaves the data set empty.
    std::vector<std::pair<std::string, int>> records;
    std::string body;
    std::string expected;
    std::vector<std::string> numbers = {};  // number variables "name=value"
  };
  // Dropped text must leave the braces usable. In the noeof row the part "}{\i [...]}{" shrinks to
  // "}{", its closed group gone, which gives "{\b }{}y". In the residue row "}{\b A" leaves "}{"
  // without the bold. A repeated part that opens a group gets a closing brace between passes, and
  // the template's own brace closes the last one. With NORESET two scans over 1 and 2 give 1+2+1+2
  // = 6; a total starting afresh would end at 3.
  const std::vector<Case> cases = {
      {"a while-scan repeats while its condition holds",
       {},
       "\\\\SCAN(),while(n<3)\\\\[\\\\n\\\\]\\\\SET(n,n+1)\\\\\\\\ENDSCAN\\\\",
       "{\\rtf1 [\\lang0 0][\\lang0 1][\\lang0 2]}",
       {"n=0"}},
      {"a while-scan with noeof and a false condition writes nothing",
       {},
       "a\\\\SCAN(),while(n<0),noeof\\\\[\\\\n\\\\]\\\\ENDSCAN\\\\b",
       "{\\rtf1 ab}",
       {"n=0"}},
      {"scan over three records",
       {{"A", 1}, {"B", 2}, {"C", 3}},
       "\\\\SCAN(nxDati)\\\\[\\\\nxDati:Cognome\\\\]\\\\ENDSCAN\\\\",
       "{\\rtf1 [\\lang0 A][\\lang0 B][\\lang0 C]}"},
      {"noeof over an empty data set keeps the braces balanced",
       {},
       "x{\\b \\\\SCAN(nxDati),noeof\\\\}{\\i [\\\\nxDati:Cognome\\\\]}{\\\\ENDSCAN\\\\}y",
       "{\\rtf1 x{\\b }{}y}"},
      {"without noeof an empty data set writes the body once, fields as one space",
       {},
       "\\\\SCAN(nxDati)\\\\[\\\\nxDati:Cognome\\\\]\\\\ENDSCAN\\\\",
       "{\\rtf1 [ ]}"},
      {"a line holding only the scan leaves no empty paragraph",
       {{"A", 1}},
       "\\\\SCAN(nxDati)\\\\\\par \\\\nxDati:Cognome\\\\\\par \\\\ENDSCAN\\\\\\par x",
       "{\\rtf1 \\lang0 A\\par x}"},
      {"if writes one part",
       {{"A", 20}},
       "\\\\IF(nxDati:Peso1>10)\\\\A\\\\ELSE\\\\B\\\\ENDIF\\\\",
       "{\\rtf1 A}"},
      {"else writes the other part",
       {{"A", 5}},
       "\\\\IF(nxDati:Peso1>10)\\\\A\\\\ELSE\\\\B\\\\ENDIF\\\\",
       "{\\rtf1 B}"},
      {"a skipped if part leaves its residue",
       {{"A", 5}},
       "\\\\IF(nxDati:Peso1>10)\\\\}{\\b A\\\\ELSE\\\\B\\\\ENDIF\\\\",
       "{\\rtf1 }{B}"},
      {"if inside a scan per record",
       {{"A", 20}, {"B", 5}, {"C", 30}},
       "\\\\SCAN(nxDati)\\\\\\\\IF(nxDati:Peso1>10)\\\\\\\\nxDati:Cognome\\\\\\\\ENDIF\\\\"
       "\\\\ENDSCAN\\\\",
       "{\\rtf1 \\lang0 A\\lang0 C}"},
      {"sum over a scan",
       {{"A", 1}, {"B", 2}, {"C", 3}},
       "\\\\SCAN(nxDati),SUM(nxDati:Peso1,tot)\\\\\\\\ENDSCAN\\\\\\\\tot\\\\",
       "{\\rtf1 \\lang0 6}"},
      {"sum with noreset keeps counting across runs of the block",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati),SUM(nxDati:Peso1,tot,NORESET)\\\\\\\\ENDSCAN\\\\"
       "\\\\SCAN(nxDati),SUM(nxDati:Peso1,tot,NORESET)\\\\\\\\ENDSCAN\\\\\\\\tot\\\\",
       "{\\rtf1 \\lang0 6}"},
      {"the page option separates the records",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati),page\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\",
       "{\\rtf1 \\lang0 A\\page \\lang0 B}"},
      {"a footer is written once after the records",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati)\\\\\\\\nxDati:Cognome\\\\\\\\SCANFOOTER\\\\F\\\\ENDSCAN\\\\",
       "{\\rtf1 \\lang0 A\\lang0 BF}"},
      {"a noeof scan after one that left the data set at its end is dropped",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati),noeof\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\"
       "\\\\SCAN(nxDati),noeof\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\",
       "{\\rtf1 \\lang0 A\\lang0 B}"},
      {"a second scan without noeof walks the data set again",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati),noeof\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\"
       "\\\\SCAN(nxDati)\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\",
       "{\\rtf1 \\lang0 A\\lang0 B\\lang0 A\\lang0 B}"},
      {"a repeated part opening a group is closed on each pass",
       {{"A", 1}, {"B", 2}},
       "\\\\SCAN(nxDati)\\\\{\\b \\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\}",
       "{\\rtf1 {\\b \\lang0 A}{\\b \\lang0 B}}"},
  };
  for (const Case& c : cases) {
    // Each row starts from an open, empty data set, whatever records and cursor position the row
    // before it left.
    ds_.Close();
    ds_.Open();
    ds_.EmptyDataSet();
    for (const auto& [name, peso] : c.records) AddRecord(name, peso);
    // Both while-scan rows need n to start at 0, and the first of them counts it up to 3, so
    // variables are cleared and given again for each row.
    report_.VarList().Clear();
    for (const std::string& v : c.numbers) report_.VarList().Add(v, TRgValueType::vtNumber);
    EXPECT_EQ(Run(c.body, {&ds_}), c.expected) << c.name;
  }
  ExpectLibreOfficeOpensThem();
}

TEST_F(RunTest, ScanEventsSeeTheBlockAndMayGiveBookmarks) {
  AddRecord("A", 1);
  AddRecord("B", 2);
  AddRecord("C", 3);
  // The bookmarks are taken by moving the cursor to the record in question. The last move goes to
  // the first record, so the cursor is back at its usual start when the run begins.
  ds_.Last();
  const std::string third = ds_.BookmarkStr();
  ds_.First();
  const std::string first = ds_.BookmarkStr();
  std::vector<std::string> seen;
  // The handler gets the scan's own record by reference, so assigning `bookmarks` directs the
  // scan: it visits the listed records in the listed order. Third then first gives C, A, and B is
  // never written.
  report_.OnScanBefore = [&](TRgScanInfo& info) {
    seen.push_back("before:" + info.dataSetObject->Name() + ":" + std::to_string(info.level) +
                   (info.noEof ? ":noeof" : ""));
    info.bookmarks = {third, first};
  };
  report_.OnScanRecord = [&](TRgScanInfo&) { seen.push_back("record"); };
  report_.OnScanEof = [&](TRgScanInfo&) { seen.push_back("eof"); };
  EXPECT_EQ(Run("\\\\SCAN(nxDati),noeof\\\\\\\\nxDati:Cognome\\\\\\\\ENDSCAN\\\\", {&ds_}),
            "{\\rtf1 \\lang0 C\\lang0 A}");
  // One "record" per bookmark and not per record of the set, then a single "eof". The outermost
  // block has level 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"before:nxDati:1:noeof", "record", "record", "eof"}));
}

TEST_F(RunTest, ControlsAreRestoredOnceAlsoAfterAFailure) {
  platform::TMemoryDataSet other;
  other.SetName("Altro");
  other.FieldDefs().Add("X", TFieldType::ftString, 5);
  other.Open();
  // Disabled by the caller before the run. Disabling is counted, so the run must undo its own call
  // and leave this one standing.
  other.DisableControls();
  bool duringRun = false;
  // Both sets are looked at although the template scans just the first: controls are disabled for
  // every set passed to the run.
  report_.OnScanBefore = [&](TRgScanInfo&) {
    duringRun = ds_.ControlsDisabled() && other.ControlsDisabled();
  };
  // The second body has no ENDSCAN and so fails; what was disabled has to be restored on that path
  // as well as after a good run.
  for (const std::string body : {"\\\\SCAN(A)\\\\\\\\ENDSCAN\\\\", "\\\\SCAN(A)\\\\"}) {
    const bool fails = body.find("ENDSCAN") == std::string::npos;
    WriteTemplate("{\\rtf1 " + body + "}");
    platform::TMemoryStream out;
    if (fails) {
      EXPECT_THROW(report_.ExecuteToStream({&ds_, &other}, out), EIllegalScanUse);
      EXPECT_FALSE(report_.LastRunOk());
      EXPECT_EQ(report_.LastRunMessage(),
                "Nesting error - endscan expected, but end of document found");
    } else {
      report_.ExecuteToStream({&ds_, &other}, out);
      EXPECT_TRUE(duringRun);
      EXPECT_TRUE(report_.LastRunOk());
      EXPECT_EQ(report_.LastRunMessage(), "No errors.");
    }
    // The set that came in enabled is enabled again, the one that came in disabled is not: an
    // extra EnableControls by the run would show here.
    EXPECT_FALSE(ds_.ControlsDisabled()) << body;
    EXPECT_TRUE(other.ControlsDisabled()) << body;
    EXPECT_FALSE(report_.Executing());
  }
  // A single call has to be enough. If either run had left a disable of its own behind, the set
  // would still be disabled after it.
  other.EnableControls();
  EXPECT_FALSE(other.ControlsDisabled());
}

TEST_F(RunTest, RunErrors) {
  struct Case {
    const char* name;
    std::string templateBytes;
    std::string message;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\\rtf1 x}", "Template is not RTF file."},
      {"white space first", " {\\rtf1 x}", "Template is not RTF file."},
      {"open if", "{\\rtf1 \\\\IF(TRUE)\\\\x}", "Endif expected, but end of document found"},
      {"missing date format variable", "{\\rtf1 \\\\FDTM(giorno,formato)\\\\}",
       "Get variable: report variable not found: formato"},
  };
  // The date variable exists, so the last row can fail over the missing format variable alone.
  report_.VarList().Add("giorno=02/01/2020");
  for (const Case& c : cases) {
    // An old output is put in place for every row, so that the check below can tell failures that
    // come before its removal from those that come after it.
    std::ofstream(report_.OutFile) << "old";
    WriteTemplate(c.templateBytes);
    try {
      // Reaching the next line means that the run did not throw, which is a failure of the test in
      // itself.
      report_.Execute({});
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // The text of the exception is also kept by the report, for callers that ask it afterwards.
    EXPECT_EQ(report_.LastRunMessage(), c.message);
    // The old output goes before compiling (the BOM case fails before, so it stays).
    EXPECT_EQ(fs::exists(report_.OutFile), std::string(c.name) == "byte-order mark" ||
                                               std::string(c.name) == "white space first")
        << c.name;
  }
  // The same report is used again after its failed runs; a template that cannot be read is named
  // with its full path in the message.
  report_.SetInFile(dir_ + "/missing.rtf");
  testing::ExpectMessage<EIOError>([&] { report_.Execute({}); },
                                   "Can't read report template from file: " + dir_ + "/missing.rtf",
                                   "missing template");
}

TEST_F(RunTest, ExecuteWritesTheFileAndLeavesNoTemporaryFile) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directory(tmp);
  // Points temporary files at an empty directory of the test's own, where a leftover can be found.
  // The variable belongs to the whole process, so it is removed right after the run.
  setenv("TMPDIR", tmp.c_str(), 1);
  WriteTemplate("{\\rtf1{\\fonttbl{\\f0\\froman\\fcharset0 Times;}}\\\\trackno\\\\}");
  report_.VarList().Add("trackno=Pippo");
  bool finished = false;
  // Compares addresses, so the handler must be given this very report and not a copy of it.
  report_.OnFinished = [&](TRgBaseReport& sender) { finished = &sender == &report_; };
  report_.Execute({});
  unsetenv("TMPDIR");
  std::ifstream in(report_.OutFile, std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  // The font table is not copied through: \fcharset0 comes out as \fcharset1, while the rest of
  // the template keeps its bytes.
  EXPECT_EQ(out, "{\\rtf1{\\fonttbl{\\f0\\froman\\fcharset1 Times;}}\\lang0 Pippo}");
  EXPECT_TRUE(finished);
  EXPECT_TRUE(fs::is_empty(tmp));
  // The report is written under a name of its own and renamed: it must still get the
  // permissions of a file created in its folder, not those of a private temporary file.
  const std::string plain = dir_ + "/plain";
  // A file created the ordinary way serves as the measure, because the right permissions depend on
  // the umask of the process and cannot be written down as a constant.
  std::ofstream(plain) << "x";
  EXPECT_EQ(fs::status(report_.OutFile).permissions(), fs::status(plain).permissions());
}

TEST_F(RunTest, AFileRunLargerThanTheBufferEqualsTheMemoryRun) {
  // Three thousand records of more than a hundred bytes each make the file run write its buffer
  // out many times before it ends.
  for (int i = 0; i < 3000; ++i) AddRecord("Cognome numero " + std::to_string(i), i);
  WriteTemplate("{\\rtf1{\\fonttbl{\\f0 Times;}}\\\\SCAN(nxDati)\\\\" + std::string(100, 'x') +
                "\\\\nxDati:Cognome\\\\ \\\\FFIX(nxDati:Peso1,2)\\\\\\\\ENDSCAN\\\\"
                "{\\colortbl;\\red1\\green2\\blue3;}}");
  platform::TMemoryStream memory;
  report_.ExecuteToStream({&ds_}, memory);
  // The first run left the data set at its end. The scan has no noeof, so it walks the records
  // again and no First is needed in between.
  report_.Execute({&ds_});
  std::ifstream in(report_.OutFile, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // Guards the test itself: an output that fitted the buffer would make the comparison below prove
  // nothing about flushing.
  EXPECT_GT(file.size(), TRgOutput::kFlushSize);
  EXPECT_EQ(file, memory.Bytes());
  // The last 46 bytes: the value of the last record, 2999 with two decimals, then the colour
  // table, which here stands after the scan, and the two closing braces.
  EXPECT_EQ(file.substr(file.size() - 46), "\\lang0 2999,00{\\colortbl;\\red1\\green2\\blue3;}}");
}

// Header tables are written where the run meets them; a table that grows afterwards (an RTF
// fragment's fonts and colours) is put back in its place when the output is complete, from the
// file as well as from memory, and no file is left beside the output either way.
TEST_F(RunTest, TablesThatGrowAfterTheyWereWrittenAreRewrittenInTheFileRun) {
  for (int i = 0; i < 3000; ++i) AddRecord("Cognome numero " + std::to_string(i), i);
  // A fragment with a font and a colour that the template does not have, so that merging it must
  // lengthen both tables.
  report_.VarList().Add(
      "frag={\\rtf1{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
      "{\\colortbl;\\red255\\green0\\blue0;}\\f0\\cf1 Ciao}");
  struct Case {
    const char* name;
    const char* tail;  // after the scan
    const char* fontTable;
  };
  // The first row changes no table after it was written and the second makes them grow. The
  // fragment's \f0 is taken already, so its Arial is entered as \f1.
  const Case cases[] = {
      {"unchanged", "", "{\\fonttbl{\\f0\\froman\\fcharset1 Times;}}"},
      {"fragment", "\\\\FRTF(frag)\\\\",
       "{\\fonttbl{\\f0\\froman\\fcharset1 Times;}{\\f1\\fswiss\\fcharset1 Arial;}}"},
  };
  for (const Case& c : cases) {
    // The tables stand at the very start and the fragment comes after the scan, so they must grow
    // when thousands of records have already gone to the file behind them.
    WriteTemplate(
        "{\\rtf1{\\fonttbl{\\f0\\froman\\fcharset0 Times;}}"
        "{\\colortbl;\\red0\\green0\\blue255;}\\\\SCAN(nxDati)\\\\" +
        std::string(100, 'x') + "\\\\nxDati:Cognome\\\\\\par \\\\ENDSCAN\\\\" + c.tail + "}");
    platform::TMemoryStream memory;
    report_.ExecuteToStream({&ds_}, memory);
    report_.Execute({&ds_});
    std::ifstream in(report_.OutFile, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GT(file.size(), TRgOutput::kFlushSize) << c.name;
    EXPECT_EQ(file, memory.Bytes()) << c.name;
    // "{\rtf1" is six characters long, so the font table must begin at offset 6: put back in its
    // place, not added at the end.
    EXPECT_EQ(file.substr(6, std::strlen(c.fontTable)), c.fontTable) << c.name;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.doc", "t.rtf"})) << c.name;
  }
}

// The file a run writes beside its output is named after the output, or shorter where that
// name would be too long for the folder: either way the output comes out and nothing else stays.
TEST_F(RunTest, OutputsOfEveryNameLengthAreWritten) {
  WriteTemplate("{\\rtf1 x}");
  // The shortest name and the longest that common Linux file systems accept, 255 bytes, with two
  // neighbouring lengths between them. At 255 there is no room to add anything to the output's
  // name.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{242}, std::size_t{243}, std::size_t{255}}) {
    report_.OutFile = dir_ + "/" + std::string(length, 'o');
    report_.Execute({});
    std::ifstream in(report_.OutFile, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\\rtf1 x}") << length;
    // Two entries, the template and the output: a third would be the run's own working file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << length;
    // Removed so that the count starts from the template alone for the next length.
    fs::remove(report_.OutFile);
  }
}

// A run that fails after much of its output was written leaves no output file and no file of
// its own beside it.
TEST_F(RunTest, AFailedFileRunLeavesNothingBehind) {
  for (int i = 0; i < 3000; ++i) AddRecord("Cognome numero " + std::to_string(i), i);
  report_.VarList().Add("giorno=02/01/2020");
  // The tag with the missing variable comes after the scan, so the failure meets a run that has
  // already written its three thousand records.
  WriteTemplate(
      "{\\rtf1 \\\\SCAN(nxDati)\\\\\\\\nxDati:Cognome\\\\\\par \\\\ENDSCAN\\\\"
      "\\\\FDTM(giorno,formato)\\\\}");
  // The earlier output must go too: after a failed run nobody should find an old report and take
  // it for the new one.
  std::ofstream(report_.OutFile) << "old";
  testing::ExpectMessage<std::runtime_error>([&] { report_.Execute({&ds_}); },
                                             "Get variable: report variable not found: formato",
                                             "failed run");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"t.rtf"});
}

// A write of the output that fails, whichever it is, ends the run with the stream's write error
// and leaves nothing behind; once no write fails the file is the memory run's output.
TEST_F(RunTest, AFailedWriteOfTheOutputEndsTheRunAndLeavesNothing) {
  for (int i = 0; i < 3000; ++i) AddRecord("Cognome numero " + std::to_string(i), i);
  // The 300 characters per record bring the output to over 900,000 bytes, which gives the loop
  // below enough separate writes to fail one by one.
  WriteTemplate("{\\rtf1{\\fonttbl{\\f0 Times;}}\\\\SCAN(nxDati)\\\\" + std::string(300, 'x') +
                "\\\\nxDati:Cognome\\\\\\par \\\\ENDSCAN\\\\}");
  platform::TMemoryStream memory;
  report_.ExecuteToStream({&ds_}, memory);
  ASSERT_GT(memory.Bytes().size(), 3 * TRgOutput::kFlushSize);
  tessera::testing::FaultFileSystem faults;
  // The report keeps a pointer to this local object and outlives it, so the default file system is
  // set again at the end of the test.
  report_.SetFileSystem(&faults);
  using Fault = tessera::testing::FaultFileSystem::Fault;
  for (const Fault fault : {Fault::kFail, Fault::kCutShort}) {
    // Makes the first write fail, then the second, and so on. The loop has no bound of its own: it
    // ends with the first run that has fewer than n writes and therefore succeeds.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      faults.Arm(tessera::testing::FaultFileSystem::Operation::kWrite, n, fault, ENOSPC);
      ds_.First();
      try {
        report_.Execute({&ds_});
      } catch (const platform::EDatabaseError& e) {
        EXPECT_TRUE(faults.Fired());
        EXPECT_STREQ(e.what(), "Stream write error");
        // One entry left, the template: neither a partial output nor the working file remains,
        // whichever write it was that failed.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
        continue;
      }
      EXPECT_FALSE(faults.Fired());
      // With n as the first number that no write reached, n - 1 writes were failed in turn, so at
      // least four. This keeps the test from passing when the loop tried next to nothing.
      EXPECT_GT(n, 4u);
      std::ifstream in(report_.OutFile, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), memory.Bytes());
      // Clears the way for the second kind of fault, whose count of one entry would otherwise
      // include this output.
      fs::remove(report_.OutFile);
      break;
    }
  }
  report_.SetFileSystem(&platform::defaultFileSystem());
}

// Answers OpenDocument with a fixed status.
class FakeOpener : public platform::ShellOpener {
 public:
  platform::ShellOpenStatus status = platform::ShellOpenStatus::kOpened;
  std::string path;
  // Starts at a value no test passes, so a call that never came can be told from one that did.
  int show = -1;
  platform::ShellOpenResult OpenDocument(const std::string& p, int showCommand) override {
    path = p;
    show = showCommand;
    platform::ShellOpenResult r;
    r.status = status;
    return r;
  }
};

TEST_F(RunTest, ExecuteOpenHandsTheFileToTheShell) {
  WriteTemplate("{\\rtf1 x}");
  FakeOpener opener;
  // Replaces the desktop's opener, so no program is started and the test decides how the opening
  // ends.
  report_.SetShellOpener(&opener);
  int finished = 0;
  report_.OnFinished = [&](TRgBaseReport&) { ++finished; };
  // The show command, 5, has to reach the opener unchanged.
  report_.ExecuteOpen({}, 5);
  EXPECT_EQ(opener.path, report_.OutFile);
  EXPECT_EQ(opener.show, 5);
  EXPECT_EQ(finished, 1);
  struct Case {
    platform::ShellOpenStatus status;
    const char* message;
  };
  const Case cases[] = {
      {platform::ShellOpenStatus::kNoAssociation,
       "There is no application associated with the given filename extension."},
      {platform::ShellOpenStatus::kFileNotFound, "The specified file was not found."},
      {platform::ShellOpenStatus::kAccessDenied,
       "The operating system denied access to the specified file."},
      {platform::ShellOpenStatus::kProgramFailed, "Reason unknown."},
  };
  for (const Case& c : cases) {
    opener.status = c.status;
    testing::ExpectMessage<EIOError>(
        [&] { report_.ExecuteOpen({}, 5); },
        std::string("Failed to open report results. Error message: ") + c.message, c.message);
    // The report itself was written before the opening failed, so its file stays; the run as a
    // whole still counts as failed.
    EXPECT_TRUE(fs::exists(report_.OutFile));
    EXPECT_FALSE(report_.LastRunOk());
  }
  // Still one, from the first call: the finished event is not raised for a report that could not
  // be opened.
  EXPECT_EQ(finished, 1);
}

TEST_F(RunTest, ExecuteToStreamKeepsWhatLiesBeyond) {
  WriteTemplate("{\\rtf1 x}");
  // Twenty marks with the position at 7. The output has nine characters and is written from the
  // start, not from the position, so 20 - 9 = 11 marks remain behind it: the stream is not cut.
  // Its position ends at 0, ready for reading.
  platform::TMemoryStream out(std::string(20, '#'));
  out.SetPosition(7);
  report_.ExecuteToStream({}, out);
  EXPECT_EQ(out.Bytes(), "{\\rtf1 x}###########");
  EXPECT_EQ(out.Position(), 0);
}

TEST_F(RunTest, UdfListRules) {
  TRgUDFList list;
  report_.SetUDFList(&list);
  EXPECT_EQ(report_.UDFList(), &list);
  TRgUDFList old;
  // A list of another version than the report's is refused when it is set, and the message names
  // both numbers.
  old.testOnlySetVersion(200);
  testing::ExpectMessage<EIllegalFunctionUse>(
      [&] { report_.SetUDFList(&old); }, "TRgRTF version 300 doesn't equal TRgUDFList version 200",
      "version");
  // The error is caught inside the handler, which lets the run end normally and so keeps the
  // checks in Run valid; its text is compared afterwards.
  std::string duringRun;
  report_.OnScanBefore = [&](TRgScanInfo&) {
    try {
      report_.SetUDFList(nullptr);
    } catch (const EIllegalFunctionUse& e) {
      duringRun = e.what();
    }
  };
  // One record and a scan are needed just to have the handler called while the report is
  // executing.
  AddRecord("A", 1);
  Run("\\\\SCAN(A)\\\\\\\\ENDSCAN\\\\", {&ds_});
  EXPECT_EQ(duringRun, "Can't set UDFList while executing report");
  report_.SetUDFList(nullptr);  // allowed again after the run
}

TEST_F(RunTest, CreateFileName) {
  const std::string name = report_.CreateFileName(dir_, "rg");
  // Searching backwards from position 0 can match at the start alone, so this asks whether the
  // name begins with directory and prefix.
  EXPECT_EQ(name.rfind(dir_ + "/rg", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".doc");
  // With an empty directory the name begins with the prefix itself, with no slash put before it.
  EXPECT_EQ(report_.CreateFileName("", "p", "txt").substr(0, 1), "p");
  EXPECT_EQ(report_.CreateFileName("", "p", "txt")
                .substr(report_.CreateFileName("", "p", "txt").size() - 4),
            ".txt");
  testing::ExpectMessage<EIOError>([&] { report_.CreateFileName(dir_ + "/nope", "p"); },
                                   "CreateFileName: directory " + dir_ + "/nope does not exist",
                                   "missing directory");
}

TEST_F(RunTest, RtfFragmentIsMergedWithRenumberedTables) {
  report_.VarList().Add(
      "frag={\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
      "{\\colortbl;\\red255\\green0\\blue0;}{\\info{\\title t}}\\f0\\cf1 Ciao}");
  // The report already holds one font and one colour, so the fragment's \f0 becomes \f1 and its
  // \cf1 becomes \cf2. Its header words and \info group are dropped, and what remains is wrapped
  // in a group so that its formatting ends with it.
  const std::string out =
      Run("{\\fonttbl{\\f0\\froman\\fcharset0 Times;}}{\\colortbl;\\red0\\green0\\blue255;}"
          "\\\\FRTF(frag)\\\\");
  EXPECT_EQ(out,
            "{\\rtf1 {\\fonttbl{\\f0\\froman\\fcharset1 Times;}{\\f1\\fswiss\\fcharset1 Arial;}}"
            "{\\colortbl;\\red0\\green0\\blue255;\\red255\\green0\\blue0;}"
            "{\\f1\\cf2 Ciao}}");
}

TEST(BraceResidueTest, Cases) {
  struct Case {
    const char* text;
    const char* residue;
    int balance;
  };
  // Balance and residue answer different questions: "}{\i y" has balance 0, yet both braces must
  // be kept because they do not enclose each other. Escaped braces are text and do not count. Of
  // "{{}}" just the inner pair goes, and closing braces without a partner make the balance
  // negative, -2 for "}}".
  const Case cases[] = {
      {"{\\b x}", "", 0}, {"}{\\i y", "}{", 0}, {"\\{ \\} {", "{", 1},
      {"{{}}", "{}", 0},  {"}}", "}}", -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BraceResidue(c.text), c.residue) << c.text;
    EXPECT_EQ(BraceBalance(c.text), c.balance) << c.text;
  }
}

// A date-time field is written as its date: the text is cut at a first space from the ninth
// character on, so a short date of eight characters ("12/22/26") loses its time too.
TEST_F(RunTest, DateTimeFieldsLoseTheirTime) {
  platform::TMemoryDataSet visits;
  visits.SetName("Visite");
  visits.FieldDefs().Add("Quando", TFieldType::ftDateTime);
  visits.Open();
  visits.Append();
  visits.FieldByName("Quando")->SetAsDateTime(platform::EncodeDate(2026, 12, 22) +
                                              platform::EncodeTime(14, 30, 0, 0));
  visits.Post();
  struct Case {
    const char* shortDate;
    // In "12/22/26 14:30..." the space is the ninth character and in "22/12/2026 14:30..." the
    // eleventh; both are cut there. A rule that began looking after the ninth would leave the time
    // in the first row.
    const char* expected;
  } cases[] = {
      {"mm/dd/yy", "{\\rtf1 \\lang0 12/22/26}"},
      {"dd/mm/yyyy", "{\\rtf1 \\lang0 22/12/2026}"},
  };
  for (const Case& c : cases) {
    // Starts from the settings in force, so the two assignments below are the whole difference
    // between the rows; TearDown brings back the settings from before the test.
    platform::TFormatSettings settings = *platform::CurrentFormatSettings();
    settings.ShortDateFormat = c.shortDate;
    settings.DateSeparator = "/";
    platform::SetCurrentFormatSettings(settings);
    visits.First();
    EXPECT_EQ(Run("\\\\Visite:Quando\\\\", {&visits}), c.expected) << c.shortDate;
  }
}

}  // namespace
}  // namespace rg
