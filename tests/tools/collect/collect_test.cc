// ostrevia-collect over a directory of report files made here with nx1tool: good reports and
// every kind of bad one, read into CSV, JSON and PDF; the received files must stay exactly as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/journal/journal_format.h"
#include "tools/collect/pdf_batch.h"
#include "tools/collect/table_output.h"
#include "tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrevia_test::ScratchDir;
using tessera::tooltest::RunProgram;
using tessera::tooltest::RunResult;
using tessera::tooltest::RunTool;

// A filled report: weights 10, 10, 10, 10, 5, 5, 5, 5 with their totals, accents, a memo over
// two lines with a comma and double quotes.
json Report(const std::string& cognome, const std::string& nome) {
  // The totals match the weights set below: Peso1 to Peso4 give 4 x 10 = 40, Peso5 to Peso8 give 4
  // x 5 = 20, together the 60 the tool asks for. A test that spoils one number must keep the
  // others consistent, or a second problem appears beside the one it wants.
  json r = {{"Anno", 2025},
            {"Cognome", cognome},
            {"Nome", nome},
            {"Luogo", "Forlì"},
            {"Provincia", "FC"},
            {"Data", "1970-05-01"},
            {"Qualifica", "Primo dirigente"},
            {"Precedenti", "Questura di Cesena, 1998\r\nUfficio \"Volanti\", perché sì"},
            {"Varie", "città, attività"},
            {"TotalePesiA1", 40},
            {"TotalePesiA2", 20}};
  for (int i = 1; i <= 8; ++i) r["Peso" + std::to_string(i)] = i <= 4 ? 10 : 5;
  return r;
}

// Returns the whole contents, not a hash, so comparisons are byte for byte.
std::string Digest(const std::string& path) { return ScratchDir::ReadAll(path); }

// Every file below `dir` with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by full path, so a file that was added, removed or renamed makes two snapshots differ
  // just as changed bytes do.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = Digest(entry.path().string());
  return files;
}

// RFC 4180 rows (the byte order mark taken off first); rows end with CR LF or a bare LF.
std::vector<std::vector<std::string>> ParseCsv(std::string text, char separator = ',') {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Starts with one empty row so that rows.back() is valid from the first character on.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, inField = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the closing one: inside quotes, two in a row
      // stand for one literal quote, and the second is skipped. The field "say ""hi""" comes out
      // as say "hi".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        // The closing quote does not store the field; the separator or line break after it does.
        quoted = false;
      } else {
        // Separators, CR and LF inside quotes are data, which keeps the memo's line break within
        // its cell.
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      // A quote opens a quoted field only while the field is still empty; after other text it is
      // kept as an ordinary character.
      quoted = inField = true;
    } else if (c == separator) {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // A CR ends the row only when an LF follows it, and the pair counts as one break. A lone CR
      // falls through to the last branch and stays in the field.
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
      if (c == '\r') ++i;
    } else {
      field += c;
    }
  }
  // The break after the last row has already opened another row; that empty one is dropped here,
  // so "a,b\r\n" gives one row and not two.
  if (rows.back().empty() && field.empty()) rows.pop_back();
  return rows;
}

// The directory of received files is built once and shared by the tests of the suite, so a test
// must leave it as it found it and write its own output elsewhere. It holds nine reports, two of
// them unreadable, and one journal.
class CollectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    received_ = dir_->File("ricevuti");
    // Creates both levels before the first Make, which writes into them.
    fs::create_directories(received_ + "/sede_nord");
    Make("RossiMario.nx1", json::array({Report("Rossi", "Mario")}));
    Make("sede_nord/BianchiAnna.nx1", json::array({Report("Bianchi", "Anna")}));
    json r59 = Report("Verdi", "Luca");
    // The last weight drops from 5 to 4 and its total from 20 to 19, so the totals still agree
    // with their weights and only the overall sum, 40 + 19 = 59, is wrong.
    r59["Peso8"] = 4;
    r59["TotalePesiA2"] = 19;
    Make("Pesi59.nx1", json::array({r59}));
    json noName = Report("Neri", "");
    // Replaces the empty string by a null, so the field is not filled in at all.
    noName["Nome"] = nullptr;
    Make("SenzaNome.nx1", json::array({noName}));
    json badTotal = Report("Gialli", "Sara");
    // The weights themselves stay right (they add up to 60); only the stored total, 35 instead of
    // 40, disagrees.
    badTotal["TotalePesiA1"] = 35;
    Make("TotaleErrato.nx1", json::array({badTotal}));
    Make("DueRecord.nx1", json::array({Report("Primo", "Uno"), Report("Secondo", "Due")}));
    // Cut off in the middle of its blocks.
    Make("Troncato.nx1", json::array({Report("Tronco", "Tino")}));
    // 12000 is not a multiple of the 8192-byte block used in MakeJournalled: one whole block and
    // 3808 bytes of the next remain.
    fs::resize_file(received_ + "/Troncato.nx1", 12000);
    std::ofstream(received_ + "/NonTabella.nx1") << "questo non è un file di tabella\n";
    MakeJournalled();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Creates an empty table and fills it from JSON with nx1tool, replacing what is there. It
  // returns void because the ASSERT macros leave the function with a plain return. The JSON goes
  // to the scratch directory itself, outside the received files, so that snapshots don't include
  // it.
  static void Make(const std::string& name, const json& records) {
    const std::string file = received_ + "/" + name;
    ASSERT_EQ(RunTool(*dir_, {"blank", file, "--force"}).status, 0);
    const std::string data = dir_->Write("data.json", records.dump());
    const RunResult r = RunTool(*dir_, {"import", file, data, "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A report whose sender's save was cut off in the middle of its commit: the file holds the
  // new blocks, the complete rollback journal beside it the blocks of before ("Vecchio").
  static void MakeJournalled() {
    // The old state is built outside the received directory, so it is not collected as a report of
    // its own.
    const std::string before = dir_->File("before.nx1");
    ASSERT_EQ(RunTool(*dir_, {"blank", before, "--force"}).status, 0);
    const std::string data =
        dir_->Write("old.json", json::array({Report("Bruni", "Vecchio")}).dump());
    ASSERT_EQ(RunTool(*dir_, {"import", before, data, "--replace"}).status, 0);
    const std::string file = received_ + "/Journal.nx1";
    // The import below changes only the copy; before.nx1 keeps the old bytes from which the
    // journal is made.
    fs::copy_file(before, file);
    const std::string newer =
        dir_->Write("new.json", json::array({Report("Bruni", "Nuovo")}).dump());
    ASSERT_EQ(RunTool(*dir_, {"import", file, newer, "--replace"}).status, 0);

    const std::string old = ScratchDir::ReadAll(before);
    constexpr uint32_t kBlock = 8192;
    // The header area is reserved as zero bytes and then encoded in place; the block records are
    // appended after it.
    std::string journal(tessera::kJournalHeaderSize, '\0');
    tessera::TnxJournalHeader header;
    // Complete and holding before-images: reading the report has to yield the old blocks, which is
    // why the test expects "Vecchio" and not "Nuovo".
    header.completeFlag = tessera::kJournalComplete;
    header.kind = static_cast<uint32_t>(tessera::TnxJournalKind::kBeforeImages);
    tessera::nxEncodeJournalHeader(reinterpret_cast<uint8_t*>(journal.data()), header);
    // Journals each block of the old file, whether the import changed it or not. With 24576 bytes
    // the loop takes blocks 0, 1 and 2 and stops at 3, whose start equals the size.
    for (uint32_t block = 0; block * kBlock < old.size(); ++block) {
      tessera::TnxJournalRecordHeader record;
      record.blockNumber = block;
      record.blockSizeCode = 1;
      record.imageKind = static_cast<uint8_t>(tessera::TnxJournalImageKind::kBefore);
      // The record names its file by absolute path with symbolic links resolved. canonical() needs
      // the file to exist, so the copy must be made first.
      record.fileName = fs::canonical(file).string();
      std::string bytes(tessera::kJournalRecordHeaderSize, '\0');
      tessera::nxEncodeJournalRecordHeader(reinterpret_cast<uint8_t*>(bytes.data()), record);
      // The block's old bytes follow directly after their record header.
      journal += bytes + old.substr(block * kBlock, kBlock);
    }
    // Lies beside Journal.nx1. It is part of the snapshots, so a run that removed or altered the
    // journal would be noticed, but it must not count as a tenth report.
    dir_->Write("ricevuti/1.n$1", journal);
  }

  // Runs the built program as a process of its own, so the tests see its real exit code and
  // standard error.
  RunResult Collect(const std::vector<std::string>& args) {
    return RunProgram(*dir_, COLLECT_PATH, args);
  }

  static ScratchDir* dir_;
  static std::string received_;
};

// A pointer, so that the directory is made in SetUpTestSuite and deleted in TearDownTestSuite
// rather than during static initialization and exit.
ScratchDir* CollectTest::dir_ = nullptr;
std::string CollectTest::received_;

// One run over the whole directory is checked four ways: exit code, CSV, JSON and the problem list
// on standard error. The same table of cases drives the last three, so the outputs must agree with
// each other.
TEST_F(CollectTest, RowsProblemsAndExitCodeOverADirectoryOfReceivedFiles) {
  const auto before = Snapshot(received_);
  // A separate directory, because output written among the received files would itself break the
  // snapshot comparison.
  ScratchDir out;
  const RunResult r =
      Collect({received_, "--csv", out.File("t.csv"), "--json", out.File("t.json")});
  // Problems in some reports give 1, yet both outputs are still written in full, as the checks
  // below show.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Snapshot(received_), before) << "a received file or its directory was changed";

  const std::string csv = ScratchDir::ReadAll(out.File("t.csv"));
  // The literal is split after the byte order mark because a hex escape takes in as many hex
  // digits as follow, and the F of "File" is one. rfind with position 0 tests for a prefix.
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF"
                      "File,Anno,Cognome,Nome,",
                      0),
            0u)
      << csv.substr(0, 80);
  const auto rows = ParseCsv(csv);
  ASSERT_EQ(rows.size(), 10u) << "a header and nine reports";
  const std::vector<std::string>& head = rows[0];
  ASSERT_EQ(head.size(), 85u) << "File, the 83 fields, Problemi";
  EXPECT_EQ(head.back(), "Problemi");
  // The name must be in the header: for an unknown one find returns the end, and the index 85
  // would lie past the row.
  auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  // Keyed by file name without directory, so the order of the rows doesn't matter but names must
  // be unique across the subdirectories.
  std::map<std::string, std::vector<std::string>> byFile;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), head.size()) << "row " << i;
    byFile[fs::path(rows[i][0]).filename().string()] = rows[i];
  }
  json array = json::parse(ScratchDir::ReadAll(out.File("t.json")));
  ASSERT_EQ(array.size(), 9u);
  std::map<std::string, json> jsonByFile;
  for (const json& o : array)
    jsonByFile[fs::path(o["File"].get<std::string>()).filename().string()] = o;

  const struct Case {
    const char* file;
    const char* cognome;  // "" when nothing could be read
    const char* nome;
    const char* problem;  // part of the problems column; "" for none
  } cases[] = {
      {"RossiMario.nx1", "Rossi", "Mario", ""},
      {"BianchiAnna.nx1", "Bianchi", "Anna", ""},
      {"Pesi59.nx1", "Verdi", "Luca", "la somma dei pesi (Peso1..Peso8) è 59 invece di 60"},
      {"SenzaNome.nx1", "Neri", "", "il campo Nome non è compilato"},
      {"TotaleErrato.nx1", "Gialli", "Sara",
       "il campo TotalePesiA1 vale 35 ma la somma di Peso1..Peso4 è 40"},
      {"DueRecord.nx1", "Primo", "Uno",
       "la tabella contiene 2 relazioni invece di una: si legge solo la prima"},
      {"Troncato.nx1", "", "", "il file non si legge come tabella di relazioni: "},
      {"NonTabella.nx1", "", "", "il file non si legge come tabella di relazioni: "},
      {"Journal.nx1", "Bruni", "Vecchio", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Stops before operator[] would insert an empty row that the column lookups below would then
    // index.
    ASSERT_TRUE(byFile.count(c.file));
    const auto& row = byFile[c.file];
    EXPECT_EQ(row[column("Cognome")], c.cognome);
    EXPECT_EQ(row[column("Nome")], c.nome);
    const std::string problems = row[column("Problemi")];
    if (*c.problem == '\0') {
      EXPECT_EQ(problems, "");
    } else {
      // Looks for a part of the text, since the unreadable files' message goes on with a reason
      // after its colon.
      EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
      EXPECT_EQ(problems.find("ostrevia-collect-"), std::string::npos)
          << "a message names the private link instead of the received file: " << problems;
      // Standard error carries the same path as the File column, followed directly by the problem.
      EXPECT_NE(r.err.find(row[0] + ": " + c.problem), std::string::npos)
          << "the problems list names the file: " << r.err;
    }
    const json& o = jsonByFile[c.file];
    // An empty surname marks a file that could not be read: its row is still there, with null in
    // JSON and an empty cell in CSV.
    if (*c.cognome) {
      EXPECT_EQ(o["Cognome"], c.cognome);
      EXPECT_EQ(o["Anno"], 2025) << "integers stay numbers";
      EXPECT_EQ(row[column("Luogo")], "Forlì");
      EXPECT_EQ(row[column("Data")], "1970-05-01");
      EXPECT_EQ(row[column("Precedenti")],
                "Questura di Cesena, 1998\r\nUfficio \"Volanti\", perché sì");
      EXPECT_EQ(o["Precedenti"], "Questura di Cesena, 1998\r\nUfficio \"Volanti\", perché sì");
    } else {
      EXPECT_TRUE(o["Cognome"].is_null());
      EXPECT_EQ(row[column("Anno")], "");
    }
    // empty() of a JSON string is false even for "", so a report without problems must have an
    // empty array here, or null, not an empty text.
    EXPECT_EQ(o["Problemi"].empty(), *c.problem == '\0');
  }
  // Seven of nine are read because Troncato and NonTabella fail. Those two count among the six
  // with problems, along with Pesi59, SenzaNome, TotaleErrato and DueRecord.
  EXPECT_NE(r.err.find("Relazioni lette: 7 su 9 file; con problemi: 6"), std::string::npos)
      << r.err;
}

TEST_F(CollectTest, ExitZeroWhenEveryFileIsGood) {
  const RunResult r = Collect({received_ + "/RossiMario.nx1", received_ + "/sede_nord"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole of standard error, so any additional warning on good files fails the test.
  // A file and a directory are mixed as arguments on purpose: each contributes one report.
  EXPECT_EQ(r.err, "Relazioni lette: 2 su 2 file; con problemi: 0\n");
}

TEST_F(CollectTest, ArgumentsAndOutputsThatCannotBeUsed) {
  // In these cases 2 stands for arguments that are refused, 1 for an input that doesn't exist and
  // 3 for an output that can't be created.
  const struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "usage: ostrevia-collect"},
      {{"x", "--jobs", "0"}, 2, "--jobs wants a number from 1 to 64"},
      {{"x", "--csv"}, 2, "--csv needs a value"},
      {{"x", "--bogus"}, 2, "unknown option --bogus"},
      {{"x", "--csv", "-", "--json", "-"}, 2, "--csv and --json name the same output"},
      {{"/nonexistent/ricevuti"}, 1, "/nonexistent/ricevuti: il file o la cartella non esiste"},
      {{"RossiMario.nx1", "--json", "RossiMario.nx1"},
       2,
       "RossiMario.nx1: è uno dei file ricevuti e non viene sovrascritto"},
      {{"RossiMario.nx1", "--csv", "/nonexistent/dir/t.csv"},
       3,
       "/nonexistent/dir/t.csv: impossibile creare il file"},
  };
  const std::string before = Digest(received_ + "/RossiMario.nx1");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The bare name is a placeholder for the full path. The expected messages still match, because
    // the full path ends in that name.
    for (std::string& a : args)
      if (a == "RossiMario.nx1") a = received_ + "/" + a;
    const RunResult r = Collect(args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The case that names a received file as its output must have been refused before the file was
  // opened for writing.
  EXPECT_EQ(Digest(received_ + "/RossiMario.nx1"), before);
}

TEST(CollectPieces, CsvQuotingAndPdfNames) {
  using ostrevia::collect::CsvField;
  using ostrevia::collect::PdfFileName;
  EXPECT_EQ(CsvField("plain città"), "plain città");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  // Each inner quote is doubled and one more pair encloses the field.
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(PdfFileName("Rossi", "Mario", "2025"), "Rossi_Mario_2025.pdf");
  EXPECT_EQ(PdfFileName("D'Amico", "Nicolò", "2025"), "D'Amico_Nicolò_2025.pdf");
  // Slashes become underscores and the leading dots are gone, so the name can't lead out of the
  // output directory; the empty year leaves no trailing underscore.
  EXPECT_EQ(PdfFileName("../../etc", "pass/wd", ""), "_.._etc_pass_wd.pdf");
  // With nothing to build a name from, a fixed one is used.
  EXPECT_EQ(PdfFileName("", "", ""), "relazione.pdf");
}

bool OnPath(const std::string& program) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  size_t start = 0;
  while (true) {
    const size_t colon = path.find(':', start);
    // For the last entry colon is npos; the length is then larger than the rest and substr stops
    // at the end. "/usr/bin:/bin" gives "/usr/bin" (0 to 8), then "/bin" from 9.
    if (access((path.substr(start, colon - start) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

TEST_F(CollectTest, PdfOfEachReportThroughOneOfficeProcessPerBatch) {
  if (!OnPath("soffice") || !OnPath("pdftotext"))
    GTEST_SKIP() << "soffice (libreoffice-writer-nogui) or pdftotext (poppler-utils) missing";
  const auto before = Snapshot(received_);
  ScratchDir out;
  const RunResult r =
      Collect({received_ + "/RossiMario.nx1", received_ + "/sede_nord", received_ + "/Pesi59.nx1",
               received_ + "/Troncato.nx1", "--pdf", out.File("pdf"), "--jobs", "2"});
  // Pesi59 and Troncato have problems, so the exit code is 1. Pesi59 can be read and still gets
  // its PDF; Troncato gets none, which leaves three from four files.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("PDF scritti: 3"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(received_), before);
  const struct {
    const char* pdf;
    const char* name;
  } cases[] = {{"Rossi_Mario_2025.pdf", "Rossi Mario"},
               {"Bianchi_Anna_2025.pdf", "Bianchi Anna"},
               {"Verdi_Luca_2025.pdf", "Verdi Luca"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdf);
    const std::string pdf = out.File(std::string("pdf/") + c.pdf);
    ASSERT_TRUE(fs::exists(pdf));
    const std::string text = out.File("text.txt");
    ASSERT_EQ(std::system(("pdftotext '" + pdf + "' '" + text + "'").c_str()), 0);
    const std::string content = ScratchDir::ReadAll(text);
    EXPECT_NE(content.find("Cognome e nome: " + std::string(c.name)), std::string::npos);
    EXPECT_NE(content.find("Forlì"), std::string::npos);
    EXPECT_NE(content.find("perché sì"), std::string::npos);
  }
  // Counts everything in the output directory, so leftover working files would show up too.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.File("pdf")), fs::directory_iterator()), 3);
}

// The CSV as LibreOffice Calc reads it (comma, double quotes, UTF-8: what its import dialog
// offers for a file that starts with a UTF-8 byte order mark), written back by Calc as
// tab-separated text: every column, the accents and the memo's line break in its cell.
TEST_F(CollectTest, CsvOpensInLibreOfficeCalc) {
  // Calc's own library is checked as well, because soffice can be installed without it.
  if (!OnPath("soffice") || !fs::exists("/usr/lib/libreoffice/program/libsclo.so"))
    GTEST_SKIP() << "soffice or LibreOffice Calc (libreoffice-calc-nogui) is not installed";
  ScratchDir out;
  const RunResult r = Collect(
      {received_ + "/RossiMario.nx1", received_ + "/sede_nord", "--csv", out.File("r.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The separate UserInstallation keeps this run apart from the user's own LibreOffice profile. In
  // the filter options 44, 34 and 9 are the character codes of comma, double quote and tab, and 76
  // selects UTF-8.
  const std::string command = "cd '" + out.Path() + "' && soffice -env:UserInstallation=file://" +
                              out.Path() +
                              "/profile --headless --infilter=CSV:44,34,76,1 --convert-to "
                              "'csv:Text - txt - csv (StarCalc):9,34,76,1' --outdir calc r.csv "
                              ">/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto ours = ParseCsv(ScratchDir::ReadAll(out.File("r.csv")));
  const auto calc = ParseCsv(ScratchDir::ReadAll(out.File("calc/r.csv")), '\t');
  ASSERT_EQ(calc.size(), 3u);
  ASSERT_EQ(calc[0], ours[0]);  // the header row, every column
  const auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(calc[0].begin(), calc[0].end(), name) - calc[0].begin());
  };
  for (size_t row = 1; row < calc.size(); ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(calc[row].size(), ours[0].size());
    EXPECT_EQ(calc[row][column("Luogo")], "Forlì");
    // Calc keeps the break inside the cell as a bare LF, where our CSV has CR LF.
    EXPECT_EQ(calc[row][column("Precedenti")],
              "Questura di Cesena, 1998\nUfficio \"Volanti\", perché sì");
    EXPECT_EQ(calc[row][column("Varie")], "città, attività");
    EXPECT_EQ(calc[row][column("Anno")], "2025");
  }
}

}  // namespace
