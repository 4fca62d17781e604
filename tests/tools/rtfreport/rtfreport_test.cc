// The rtfreport tool run as a program: its output, its errors and exit codes, its options, the
// data forms it reads, and an end-to-end conversion of its output by LibreOffice where that is
// installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads in binary so that line ends reach the comparisons unchanged. A file that can't be opened
// gives an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a tool started next sees the full text. An existing file is replaced.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Makes one shell word of any argument. Inside single quotes the shell takes everything literally
// except the quote itself, so that one is closed, escaped and reopened: a'b becomes 'a'\''b'. An
// empty string becomes '' and still counts as an argument.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// With no newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Gives each test its own temporary directory, where templates, data, output and captured streams
// are written. Run starts the tool there through the shell, so the tests can pass bare file names,
// and its results stay in out_ and err_ until the next Run.
class RtfReportTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/rtfreportXXXXXX";
    dir_ = mkdtemp(pattern);
    // The variable must hold an absolute path: the tool runs in dir_, so a relative one would be
    // looked up there.
    data_ = getenv("OSTREVIA_TEST_DATA") ? getenv("OSTREVIA_TEST_DATA") : "";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with `args` in dir_; returns its exit status, with its standard output in
  // `out_` and its standard error in `err_`.
  int Run(const std::vector<std::string>& args) {
    // The cd takes effect in the child shell only; the test process keeps its own directory. The
    // tool's path and the redirections are therefore resolved after the change, which is why the
    // stream files are given by their full path.
    std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(RTFREPORT_PATH);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote((dir_ / "stdout").string()) + " 2>" + Quote((dir_ / "stderr").string()) +
           " </dev/null";
    const int rc = std::system(cmd.c_str());
    out_ = Slurp(dir_ / "stdout");
    err_ = Slurp(dir_ / "stderr");
    // system returns a wait status, not the exit code, so the code has to be extracted. The -1
    // matches no status the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // A template holding `body`.
  std::string Template(const std::string& body, const char* name = "t.rtf") {
    const fs::path p = dir_ / name;
    Write(p, "{\\rtf1 " + body + "}");
    return p.string();
  }

  std::string Relazione() const { return (fs::path(data_) / "relazione.rtf").string(); }
  std::string Data(const char* name) const { return (fs::path(data_) / name).string(); }
  std::string Out() const { return (dir_ / "out.doc").string(); }

  fs::path dir_;
  std::string data_;
  std::string out_, err_;
};

TEST_F(RtfReportTool, FillsTheTemplate) {
  // The C locale fixes the decimal point in 12.00. The accented argument is given in UTF-8 and
  // must come out as the Windows-1252 escape \'EC.
  ASSERT_EQ(Run({Relazione(), Out(), "--data", "Anagrafica=" + Data("anagrafica.json"), "--var",
                 "trackno=Pippo", "--locale", "C", "--true", "Sì", "--false", "No"}),
            0)
      << err_;
  const std::string rtf = Slurp(Out());
  const char* expected[] = {
      "Relazione di \\lang0 Pippo",
      "{\\b \\lang0 Rossi}",
      "\\lang0 Forl\\'EC",
      "\\lang0 Universit\\'E0",
      "\\lang0 12.00",
      "\\lang0 S\\'EC",
      "\\lang0 No",
      "prima riga\\par \nseconda riga",
      "\\fcharset0 Times New Roman",  // the tool's default character set is ANSI
      "Fine",
  };
  for (const char* e : expected) EXPECT_NE(rtf.find(e), std::string::npos) << e << "\n" << rtf;
  EXPECT_EQ(rtf.find("Mai"), std::string::npos);
  // A leftover keyword would mean that a loop tag was copied to the output instead of being
  // carried out.
  EXPECT_EQ(rtf.find("SCAN"), std::string::npos);
  EXPECT_EQ(err_, "");
}

// Compares whole documents, so stray text fails too. Inserted values carry a \lang prefix, 0
// unless --lang sets it, while literal text chosen by IF has none: [si] against [\lang0 ANNA]. In
// the first case the unknown tag leaves nothing at all, but the cleared zero leaves its \lang1040.
// With s=7 given no type, s+"x" is 7x, whereas n:integer=5 makes n+1 equal 6.
TEST_F(RtfReportTool, SettingsFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string expected;
  } cases[] = {
      {{"--options", "eoClearMissedFields,eoNumericFormatClearZero", "--lang", "1040", "--var",
        "zero:integer=0", "--var", "v=x"},
       "[\\\\nessuna\\\\][\\\\FFIX(zero,2)\\\\][\\\\v\\\\]",
       "{\\rtf1 [][\\lang1040 ][\\lang1040 x]}"},
      // "+" adds to the default set (eoDotAsColon stays).
      {{"--options", "+eoClearMissedFields"}, "[\\\\nessuna\\\\]", "{\\rtf1 []}"},
      // A string variable has its type: it is compared, added and passed to functions.
      {{"--var", "s=7", "--var", "t=Anna"},
       "[\\\\s+\"x\"\\\\][\\\\IF(t=\"Anna\")\\\\si\\\\ENDIF\\\\][\\\\UPPER(t)\\\\]",
       "{\\rtf1 [\\lang0 7x][si][\\lang0 ANNA]}"},
      {{"--var", "n:integer=5", "--var", "f:float=2.5", "--var", "b:boolean=true", "--var",
        "d:date=2026-12-22"},
       "[\\\\n+1\\\\][\\\\f*2\\\\][\\\\IF(b)\\\\vero\\\\ENDIF\\\\][\\\\YEAR(d)\\\\]",
       "{\\rtf1 [\\lang0 6][\\lang0 5][vero][\\lang0 2026]}"},
      {{"--var", "b:boolean=0", "--true", "S\xC3\xAC"},
       "[\\\\IF(!b)\\\\falso\\\\ENDIF\\\\]",
       "{\\rtf1 [falso]}"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {Template(c.body), Out(), "--locale", "C"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // ASSERT, since all cases share one output file: after a failed run the comparison could read
    // the document of the case before.
    ASSERT_EQ(Run(args), 0) << c.body << ": " << err_;
    EXPECT_EQ(Slurp(Out()), c.expected) << c.body;
  }
}

// Each failure has its exit status and a first line that names the file (or the argument).
TEST_F(RtfReportTool, ExitStatusAndFirstLine) {
  const std::string plain = Template("x", "plain.rtf");
  Write(dir_ / "bom.rtf", "\xEF\xBB\xBF{\\rtf1 x}");
  // Serves as a template and as an output that are directories, and must exist for
  // adir/../plain.rtf to resolve to the template under another spelling.
  fs::create_directories(dir_ / "adir");
  // The same field holds a number in one record and a string in the next, so no single type can be
  // derived from the values.
  Write(dir_ / "mixed.json", "[{\"Foto\": 1}, {\"Foto\": \"x\"}]");
  Write(dir_ / "foto.json",
        "{\"fields\": [{\"name\": \"Foto\", \"type\": \"graphic\"}],"
        " \"records\": [{\"Foto\": \"/9j/4AAQSkZJRgABAQ==\"}]}");
  const std::string foto = Template("\\\\SCAN(A)\\\\\\\\A:Foto\\\\\\\\ENDSCAN\\\\", "foto.rtf");
  const std::string fotoPng =
      Template("\\\\SCAN(A)\\\\\\\\FIMG(A:Foto)\\\\\\\\ENDSCAN\\\\", "fotopng.rtf");
  // The statuses in the table fall into three groups: 1 for a template or data whose content is
  // refused, 2 for a wrong command line, 3 for a file that cannot be read or written. The pairs
  // xy/XY and n/N show that names differing only in case count as the same.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // a part of the first line of standard error
  } cases[] = {
      {{"bom.rtf", "o.doc"}, 1, "bom.rtf: Template is not RTF file."},
      {{Template("\\\\SCAN(A))\\\\", "paren.rtf"), "o.doc"},
       1,
       "paren.rtf: Illegal using of \"scan\" keyword: SCAN(A))"},
      {{"missing.rtf", "o.doc"}, 3, "missing.rtf: no such file"},
      {{"adir", "o.doc"}, 3, "adir: is a directory"},
      {{plain, "o.doc", "--data", "A=" + Data("not_cp1252.json")},
       1,
       "not_cp1252.json: record 2, field Cognome: character U+03A9 is not in Windows-1252"},
      {{plain, "o.doc", "--data", "A=none.json"}, 3, "none.json: no such file"},
      {{plain, "o.doc", "--data", "A=mixed.json"},
       1,
       "mixed.json: field Foto: values of different"},
      {{fotoPng, "o.doc", "--data", "A=foto.json"}, 1, "record 1, field Foto: JPEG error #"},
      {{plain, "o.doc", "--options", "eoNothing"}, 2, "rtfreport: unknown option eoNothing"},
      {{"-x", plain, "o.doc"}, 2, "rtfreport: unknown option -x"},
      {{plain}, 2, "rtfreport: TEMPLATE and OUT are required"},
      {{plain, "o.doc", "--lang", "x"}, 2, "rtfreport: --lang must be a number"},
      {{plain, "o.doc", "--locale", "xx_NOWHERE"}, 2, "rtfreport: --locale xx_NOWHERE"},
      {{plain, "adir/../plain.rtf"}, 2, "adir/../plain.rtf is the template"},
      {{plain, "o.doc", "--data", "B=" + Data("anagrafica.json")},
       2,
       "--data B: a single letter addresses the data set at that position"},
      {{plain, "o.doc", "--data", "xy=" + Data("anagrafica.json"), "--data",
        "XY=" + Data("anagrafica.json")},
       2,
       "--data XY: the name is given twice"},
      {{plain, "o.doc", "--var", "n:integer=abc"}, 2, "--var n:integer=abc: an integer"},
      {{plain, "o.doc", "--var", "n:colour=1"}, 2, "--var n:colour: the type is one of"},
      {{plain, "o.doc", "--var", "n=1", "--var", "N=2"}, 2, "--var N: the variable is given twice"},
      {{plain, "/dev/full"}, 3, "/dev/full: cannot be written"},
      {{plain, "nodir/o.doc"}, 3, "nodir/o.doc: no such directory"},
      {{plain, "adir"}, 3, "adir: is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.firstLine << ": " << err_;
    // Only the first line counts, and a substring is enough, because templates made by Template
    // are named by their full path, which changes with each run.
    EXPECT_NE(FirstLine(err_).find(c.firstLine), std::string::npos) << err_;
  }
  // Checked after all the cases, including the one whose output path leads back to this template.
  EXPECT_EQ(Slurp(plain), "{\\rtf1 x}") << "the template was changed";
  // A tool that deletes its output after a failed write would remove the device itself if run with
  // enough rights.
  EXPECT_TRUE(fs::exists("/dev/full"));
  // A PNG picture is named by its record and field.
  Write(dir_ / "png2.json",
        "{\"fields\": [{\"name\": \"Foto\", \"type\": \"graphic\"}], \"records\": [{}, {},"
        " {\"Foto\": \"iVBORw0KGgoAAAANSUhEUg==\"}]}");
  // Records are counted from 1, and the two empty ones before the picture count as well, hence
  // record 3. Their missing Foto causes no error.
  EXPECT_EQ(Run({foto, "o.doc", "--data", "A=png2.json"}), 1);
  EXPECT_NE(err_.find("record 3, field Foto: PNG pictures are not supported; use JPEG or BMP"),
            std::string::npos)
      << err_;
}

TEST_F(RtfReportTool, ArgumentsHelpAndVersion) {
  // "--" ends the options: a template whose name starts with "-".
  Template("x", "-t.rtf");
  // The bare name is passed, not the path Template returns: that one starts with "/" and could not
  // be mistaken for an option.
  ASSERT_EQ(Run({"--", "-t.rtf", "out.doc"}), 0) << err_;
  EXPECT_EQ(Slurp(Out()), "{\\rtf1 x}");
  // "-" is standard output.
  ASSERT_EQ(Run({Template("[\\\\v\\\\]"), "-", "--var", "v=1"}), 0) << err_;
  // Exact equality shows that nothing but the document goes to standard output, not even a final
  // newline.
  EXPECT_EQ(out_, "{\\rtf1 [\\lang0 1]}");
  for (const char* help : {"-h", "--help"}) {
    ASSERT_EQ(Run({help}), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out_.rfind("usage: rtfreport ", 0), 0u) << out_;
    for (const char* option : {"--data", "--var", "--options", "--true", "--false", "--lang",
                               "--charset", "--locale", "--open", "--warn-missing", "--version"}) {
      EXPECT_NE(out_.find(option), std::string::npos) << option;
    }
  }
  ASSERT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(out_.rfind("rtfreport ", 0), 0u) << out_;
  EXPECT_EQ(Run({"--help"}) + Run({"-h"}) + Run({"--version"}), 0);
}

// --warn-missing lists each tag that named nothing once; without it the run is silent.
TEST_F(RtfReportTool, WarnMissing) {
  const std::string t = Template(
      "\\\\SCAN(A)\\\\\\\\A:Cognome\\\\\\\\A:Nessuno\\\\\\\\nessuna\\\\\\\\ENDSCAN\\\\"
      "\\\\NOSUCH(1)\\\\");
  const std::string data = "A=" + Data("anagrafica.json");
  // An unmatched tag is no failure: the status is 0 with and without the option.
  ASSERT_EQ(Run({t, Out(), "--data", data}), 0) << err_;
  EXPECT_EQ(err_, "");
  ASSERT_EQ(Run({t, Out(), "--data", data, "--warn-missing"}), 0) << err_;
  // The order is function, field, variable, although NOSUCH comes last in the template. The tags
  // inside the loop are still reported a single time.
  EXPECT_EQ(err_, t + ": \\NOSUCH(1)\\ names no known function; written back as it stands\n" + t +
                      ": \\A:Nessuno\\ names no known field; written back as it stands\n" + t +
                      ": \\nessuna\\ names no known variable; written back as it stands\n");
}

// The JSON that nx1tool export writes: an array of objects (types from the values), and the
// object with the engine's field types (export --json --with-fields).
TEST_F(RtfReportTool, ReadsWhatNx1toolExportWrites) {
  Write(dir_ / "plain.json",
        "[\n  {\n    \"Cognome\": \"Rossi\",\n    \"Peso1\": 12,\n    \"Sposato\": true,\n"
        "    \"Note\": \"uno\\ndue\",\n    \"Importo\": 2.5\n  },\n"
        "  {\n    \"Cognome\": \"Bianchi\",\n    \"Peso1\": null,\n    \"Sposato\": false,\n"
        "    \"Note\": null,\n    \"Importo\": 3\n  }\n]\n");
  // The declared types matter here: dates are plain strings in JSON, and nxtDate is what lets YEAR
  // work on 1970-03-21.
  Write(dir_ / "fields.json",
        "{\n  \"fields\": [\n"
        "    {\"name\": \"Cognome\", \"type\": \"nxtShortString\", \"units\": 35, \"decimals\": 0,"
        " \"required\": false},\n"
        "    {\"name\": \"Peso1\", \"type\": \"nxtInt16\", \"units\": 0, \"decimals\": 0,"
        " \"required\": false},\n"
        "    {\"name\": \"Nascita\", \"type\": \"nxtDate\", \"units\": 0, \"decimals\": 0,"
        " \"required\": false},\n"
        "    {\"name\": \"Visita\", \"type\": \"nxtDateTime\", \"units\": 0, \"decimals\": 0,"
        " \"required\": false},\n"
        "    {\"name\": \"Note\", \"type\": \"nxtBlobMemo\", \"units\": 0, \"decimals\": 0,"
        " \"required\": false}\n  ],\n"
        "  \"records\": [\n    {\n      \"Cognome\": \"Forl\\u00ec\",\n      \"Peso1\": 7,\n"
        "      \"Nascita\": \"1970-03-21\",\n      \"Visita\": \"2026-12-22T14:30:00.000\",\n"
        "      \"Note\": \"a\\r\\nb\"\n    }\n  ]\n}\n");
  const std::string t = Template(
      "\\\\SCAN(A)\\\\[\\\\A:Cognome\\\\|\\\\A:Peso1\\\\|\\\\A:Sposato\\\\|\\\\A:Note\\\\|"
      "\\\\A:Importo\\\\]\\\\ENDSCAN\\\\");
  ASSERT_EQ(Run({t, Out(), "--data", "A=plain.json", "--locale", "C"}), 0) << err_;
  // A null gives an empty value that keeps its \lang0 prefix, and the lone line feed in Note
  // becomes \par.
  EXPECT_EQ(Slurp(Out()),
            "{\\rtf1 [\\lang0 Rossi|\\lang0 12|\\lang0 True|\\lang0 uno\\par due|\\lang0 2.5]"
            "[\\lang0 Bianchi|\\lang0 |\\lang0 False|\\lang0 |\\lang0 3]}");
  // Reads the data set without a SCAN loop; it has one record.
  const std::string u = Template(
      "[\\\\A:Cognome\\\\|\\\\A:Peso1+1\\\\|\\\\YEAR(A:Nascita)\\\\|\\\\A:Visita\\\\|"
      "\\\\A:Note\\\\]");
  ASSERT_EQ(Run({u, Out(), "--data", "A=fields.json", "--locale", "C"}), 0) << err_;
  // Peso1 is 7, so 7+1 gives 8. The date and time value is shown as its date alone, and a CR LF
  // pair becomes \par followed by a newline.
  EXPECT_EQ(Slurp(Out()),
            "{\\rtf1 [\\lang0 Forl\\'EC|\\lang0 8|\\lang0 1970|\\lang0 12/22/26|\\lang0 "
            "a\\par \nb]}");
}

// Turns the tool's output into PDF with LibreOffice, which must accept the document and show
// its accented letters (the default character set).
TEST_F(RtfReportTool, LibreOfficeConvertsTheOutput) {
  // The shell's command -v returns 0 only for a program it finds, so a machine without either one
  // skips the test instead of failing it.
  if (std::system("command -v soffice >/dev/null 2>&1") != 0 ||
      std::system("command -v pdftotext >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soffice (LibreOffice) or pdftotext is not installed: the end-to-end "
                    "conversion is skipped";
  }
  // The converter names its result after the input, so this base name determines the relazione.pdf
  // looked for below.
  const std::string out = (dir_ / "relazione.rtf").string();
  ASSERT_EQ(Run({Relazione(), out, "--data", "Anagrafica=" + Data("anagrafica.json"), "--var",
                 "trackno=Pippo"}),
            0)
      << err_;
  // A profile of its own keeps the run apart from the user's settings and from an instance already
  // open; TearDown removes it with the rest.
  const fs::path profile = dir_ / "profile";
  const fs::path pdfDir = dir_ / "pdf";
  fs::create_directories(pdfDir);
  const std::string cmd = "soffice " + Quote("-env:UserInstallation=file://" + profile.string()) +
                          " --headless --convert-to pdf --outdir " + Quote(pdfDir.string()) + " " +
                          Quote(out) + " >" + Quote((dir_ / "soffice.log").string()) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << Slurp(dir_ / "soffice.log");
  const fs::path pdf = pdfDir / "relazione.pdf";
  // Checked apart from the exit status, which alone does not show that a file was written.
  ASSERT_TRUE(fs::exists(pdf)) << "no PDF written: " << Slurp(dir_ / "soffice.log");
  EXPECT_EQ(Slurp(pdf).substr(0, 5), "%PDF-");
  // The status is not examined: if no text is extracted, Slurp returns an empty string and the
  // searches below fail.
  std::system(
      ("pdftotext -enc UTF-8 " + Quote(pdf.string()) + " " + Quote((dir_ / "text").string()))
          .c_str());
  const std::string text = Slurp(dir_ / "text");
  // The literal is matched byte for byte, hence the UTF-8 output asked of pdftotext. The letter is
  // found only if the \'EC in the document was read in the right character set.
  EXPECT_NE(text.find("Forlì"), std::string::npos) << text;
  EXPECT_NE(text.find("Università"), std::string::npos) << text;
}

}  // namespace
