// The rtfreport tool run as a program: its output, its errors and exit codes, and an end-to-end
// conversion of its output by LibreOffice where that is installed.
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

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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

class RtfReportTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rtfreportXXXXXX";
    dir_ = mkdtemp(pattern);
    data_ = getenv("OSTREVIA_TEST_DATA") ? getenv("OSTREVIA_TEST_DATA") : "";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with `args`; returns its exit status, with its standard error in `err_`.
  int Run(const std::vector<std::string>& args) {
    std::string cmd = Quote(RTFREPORT_PATH);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " 2>" + Quote(dir_ / "stderr") + " </dev/null";
    const int rc = std::system(cmd.c_str());
    err_ = Slurp(dir_ / "stderr");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string Template() const { return (fs::path(data_) / "relazione.rtf").string(); }
  std::string Data(const char* name) const { return (fs::path(data_) / name).string(); }

  fs::path dir_;
  std::string data_;
  std::string err_;
};

TEST_F(RtfReportTool, FillsTheTemplate) {
  const std::string out = (dir_ / "out.doc").string();
  ASSERT_EQ(Run({Template(), out, "--data", "Anagrafica=" + Data("anagrafica.json"), "--var",
                 "trackno=Pippo", "--locale", "C", "--true", "Sì", "--false", "No"}),
            0)
      << err_;
  const std::string rtf = Slurp(out);
  const char* expected[] = {
      "Relazione di \\lang0 Pippo",
      "{\\b \\lang0 Rossi}",
      "\\lang0 Forl\\'EC",
      "\\lang0 Universit\\'E0",
      "\\lang0 12.00",
      "\\lang0 S\\'EC",
      "\\lang0 No",
      "prima riga\\par \nseconda riga",
      "\\fcharset1 Times New Roman",
      "Fine",
  };
  for (const char* e : expected) EXPECT_NE(rtf.find(e), std::string::npos) << e << "\n" << rtf;
  EXPECT_EQ(rtf.find("Mai"), std::string::npos);
  EXPECT_EQ(rtf.find("SCAN"), std::string::npos);
}

TEST_F(RtfReportTool, SettingsFromTheCommandLine) {
  const std::string tmpl = (dir_ / "t.rtf").string();
  std::ofstream(tmpl) << "{\\rtf1 [\\\\nessuna\\\\][\\\\FFIX(zero,2)\\\\][\\\\v\\\\]}";
  const std::string out = (dir_ / "out.doc").string();
  ASSERT_EQ(Run({tmpl, out, "--options", "eoClearMissedFields,eoNumericFormatClearZero", "--lang",
                 "1040", "--var", "zero=0", "--var", "v=x", "--locale", "C"}),
            0)
      << err_;
  EXPECT_EQ(Slurp(out), "{\\rtf1 [][\\lang1040 ][\\lang1040 x]}");
}

TEST_F(RtfReportTool, Errors) {
  const std::string bom = (dir_ / "bom.rtf").string();
  std::ofstream(bom) << "\xEF\xBB\xBF{\\rtf1 x}";
  const std::string out = (dir_ / "out.doc").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{bom, out}, 1, "Template is not RTF file."},
      {{(dir_ / "missing.rtf").string(), out},
       1,
       "Can't read report template from file: " + (dir_ / "missing.rtf").string()},
      {{Template(), out, "--data", "A=" + Data("not_cp1252.json")},
       1,
       "record 2, field Cognome: character U+03A9 is not in Windows-1252"},
      {{Template(), out, "--data", "A=" + (dir_ / "none.json").string()},
       1,
       "Can't read data set file"},
      {{Template(), out, "--options", "eoNothing"}, 2, "unknown option eoNothing"},
      {{Template()}, 2, "TEMPLATE and OUT are required"},
      {{Template(), out, "--lang", "x"}, 2, "--lang must be a number"},
      {{Template(), out, "--locale", "xx_NOWHERE"}, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.message << ": " << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
  }
}

// Turns the tool's output into PDF with LibreOffice, which must accept the document.
TEST_F(RtfReportTool, LibreOfficeConvertsTheOutput) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soffice (LibreOffice) is not installed: the end-to-end conversion is skipped";
  }
  const std::string out = (dir_ / "relazione.rtf").string();
  ASSERT_EQ(Run({Template(), out, "--data", "Anagrafica=" + Data("anagrafica.json"), "--var",
                 "trackno=Pippo"}),
            0)
      << err_;
  const fs::path profile = dir_ / "profile";
  const fs::path pdfDir = dir_ / "pdf";
  fs::create_directories(pdfDir);
  const std::string cmd = "soffice " + Quote("-env:UserInstallation=file://" + profile.string()) +
                          " --headless --convert-to pdf --outdir " + Quote(pdfDir.string()) + " " +
                          Quote(out) + " >" + Quote((dir_ / "soffice.log").string()) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << Slurp(dir_ / "soffice.log");
  const fs::path pdf = pdfDir / "relazione.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << "no PDF written: " << Slurp(dir_ / "soffice.log");
  EXPECT_EQ(Slurp(pdf).substr(0, 5), "%PDF-");
}

}  // namespace
