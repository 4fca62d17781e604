// nx1tool blank, export, import and check on tables the engine writes, on damaged files and on
// enciphered ones; the help text; journal recovery before a table is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/table/report_table.h"
#include "storage/table/table_store.h"
#include "tests/tools/tool_runner.h"

namespace tessera {
namespace {

using tooltest::RunResult;
using tooltest::RunTool;

// Runs nx1tool on files in a scratch directory and checks its exit status, its output and the
// bytes of the table. The fixture has the tool make a blank table for each test; tests then import
// into it, overwrite bytes in it or put other files beside it with WriteFile, which replaces the
// whole file in binary mode. Across these tests status 0 means success, 1 a refusal or faults
// found, 2 wrong usage and 3 a table that could not be opened. Refusals are also checked to leave
// the table's bytes as they were.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The table made in SetUp is not empty: it already holds one blank record, which later counts and
// indexes have to allow for.
class Nx1toolTable : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = dir_.File("report.nx1");
    const RunResult r = Run({"blank", table_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Run(const std::vector<std::string>& args) { return RunTool(dir_, args); }
  std::string Bytes() const { return ostrevia_test::ScratchDir::ReadAll(table_); }

  ostrevia_test::ScratchDir dir_;
  std::string table_;
};

TEST_F(Nx1toolTable, BlankTableIsTheEnginesAndIsNotOverwrittenUnlessForced) {
  const std::string reference = dir_.File("reference.nx1");
  WriteBlankReportTable(reference);
  const std::string bytes = Bytes();
  const std::string engines = ostrevia_test::ScratchDir::ReadAll(reference);
  // Five blocks of 8192 bytes, numbered 0 to 4, so the leaf in block 4 is the last. The two size
  // checks must come before the loop, which indexes both strings with one counter.
  ASSERT_EQ(bytes.size(), 40960u);
  ASSERT_EQ(engines.size(), bytes.size());
  // Byte for byte, but for the leaf's change counter (block 4, offset 16), which holds a random
  // part.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Skips the eight bytes 32784 to 32791, which differ between any two tables created
    // separately.
    if (i >= 4 * 8192 + 16 && i < 4 * 8192 + 24) continue;
    ASSERT_EQ(bytes[i], engines[i]) << "byte " << i;
  }

  // The content is not a table, so the refusal depends on the file existing, not on what it holds.
  WriteFile(table_, "precious");
  RunResult r = Run({"blank", table_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.FirstErrorLine(), table_ + " exists: use --force to replace it");
  EXPECT_EQ(Bytes(), "precious");
  r = Run({"blank", table_, "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the size is compared, because the new table has its own change counter; the check that
  // follows vouches for the rest.
  EXPECT_EQ(Bytes().size(), bytes.size());
  EXPECT_EQ(Run({"check", table_}).out, "no faults found\n");
}

TEST_F(Nx1toolTable, CheckAcceptsTheBlankTableAndReportsDamage) {
  RunResult r = Run({"check", table_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no faults found\n");
  // The free-block count of the header raised: the chain no longer matches.
  std::string bytes = Bytes();
  // The message expects a count of 3 from this one byte, so the low byte of the count is stored
  // first.
  bytes[28] = 3;
  WriteFile(table_, bytes);
  r = Run({"check", table_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("block 0, offset 28: the file header counts 3 free blocks"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fault"), std::string::npos);
  // The leaf's reference changed to a slot that holds no record.
  bytes = Bytes();
  // Takes back the first damage, so that the fault reported next comes from the leaf alone.
  bytes[28] = 0;
  // This is byte 36880 of the file, 4112 bytes into block 4.
  bytes[4 * 8192 + 40 + 509 * 8] = 7;
  WriteFile(table_, bytes);
  r = Run({"check", table_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("index \"Sequential Access Index\""), std::string::npos) << r.out;
  // Not a table at all.
  WriteFile(table_, std::string(5000, 'x'));
  r = Run({"check", table_});
  // Status 3 rather than 1: the table could not be opened, so there was nothing to check. The
  // first error line is the tool's own, and the reason follows it in the same output.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.FirstErrorLine(), table_ + ": not a table file");
  EXPECT_NE(r.err.find("is not a Tessera formatted file"), std::string::npos) << r.err;
}

TEST_F(Nx1toolTable, ExportImportRoundTripWithLongMemosAndAccents) {
  // Grows by whole 26-byte lines until it reaches 100 KiB, ending at 3939 lines or 102414 bytes.
  // That is more than twelve blocks of 8192 bytes, so the memo cannot fit in one, and no accented
  // character is cut at the end.
  std::string memo;
  while (memo.size() < 100 * 1024) memo += "Perch\xC3\xA9 citt\xC3\xA0, \"cos\xC3\xAC\";\r\n";
  nlohmann::json data = nlohmann::json::array();
  data.push_back({{"Cognome", "D'Ann\xC3\xA0"},
                  {"Nome", "Nicol\xC3\xB2, jr."},
                  {"Data", "1970-05-31"},
                  {"Anno", 2025},
                  {"Precedenti", memo},
                  {"Peso1", 40},
                  {"Idoneita", "Assoluta"}});
  data.push_back({{"Cognome", ""}, {"Corsi", "\xE2\x82\xAC 12"}});
  const std::string json = dir_.File("data.json");
  WriteFile(json, data.dump());
  RunResult r = Run({"import", table_, json});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 records\n");
  EXPECT_EQ(Run({"check", table_}).out, "no faults found\n");

  r = Run({"export", table_});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = nlohmann::json::parse(r.out);
  // The blank record comes first and the two imported ones after it, since import without
  // --replace adds to what is there.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0]["Cognome"].is_null());
  EXPECT_EQ(records[0]["Peso1"], 0);
  for (const auto& [key, value] : data[0].items()) EXPECT_EQ(records[1][key], value) << key;
  EXPECT_EQ(records[1]["Peso2"], 0);
  EXPECT_TRUE(records[1]["Corsi"].is_null());
  EXPECT_EQ(records[2]["Cognome"], "");
  EXPECT_EQ(records[2]["Corsi"], "\xE2\x82\xAC 12");

  // The export imports into a fresh table and exports the same again.
  const std::string copy = dir_.File("copy.nx1");
  ASSERT_EQ(Run({"blank", copy}).status, 0);
  // A copy, because records is const and the blank record has to go. nlohmann::json sorts its
  // keys, so this import also meets the fields in alphabetical order.
  nlohmann::json imported = records;
  imported.erase(imported.begin());  // the copy has its own blank record
  WriteFile(json, imported.dump());
  ASSERT_EQ(Run({"import", copy, json}).status, 0);
  // Compares the raw output, so order of records, order of fields and formatting must all match,
  // the blank record of each table included.
  EXPECT_EQ(Run({"export", copy}).out, r.out);

  // CSV: a header row, RFC 4180 quoting, nulls empty, an empty text as "".
  r = Run({"export", table_, "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string csv = r.out;
  EXPECT_EQ(csv.substr(0, 19), "Anno,Cognome,Nome,L");
  // The apostrophe needs no quotes but the comma does, and the two empty cells after the name are
  // nulls.
  EXPECT_NE(csv.find("\r\n2025,D'Ann\xC3\xA0,\"Nicol\xC3\xB2, jr.\",,,1970-05-31,"),
            std::string::npos);
  // Quotes inside the cell are doubled, while the CRLF stays as it is within the quoted cell.
  EXPECT_NE(csv.find("\"Perch\xC3\xA9 citt\xC3\xA0, \"\"cos\xC3\xAC\"\";\r\n"), std::string::npos);
  // The start of the last record: Anno is null and leaves nothing before the comma, Cognome is an
  // empty text and is written as two quotes, Nome is null again. This is how CSV keeps null and
  // empty apart.
  EXPECT_NE(csv.find("\r\n,\"\",,"), std::string::npos);
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
}

TEST_F(Nx1toolTable, ImportRefusalsNameFieldAndRecordAndWriteNothing) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;
  };
  // Records and positions count from 1, so U+4E2D after "a" is at position 2. Several cases put an
  // acceptable record before or after the bad one, to show that it is not stored on its own.
  const Case cases[] = {
      {"unknown field", R"([{"Cognome":"a"},{"Cognom":"b"}])",
       "record 2: the table has no field \"Cognom\""},
      {"too long", R"([{"Provincia":"ROM"}])",
       "record 1, field \"Provincia\": the text is 3 characters long; the field holds at most 2"},
      {"not Windows-1252", "[{\"Nome\":\"a\xE4\xB8\xAD\"}]",
       "record 1, field \"Nome\": character U+4E2D at position 2 is not in Windows-1252"},
      {"memo not Windows-1252", "[{},{\"Varie\":\"\xF0\x9F\x98\x80\"}]",
       "record 2, field \"Varie\": character U+1F600"},
      {"integer out of range", R"([{"Peso3":70000}])", "record 1, field \"Peso3\""},
      {"bad date", R"([{"Data":"31/05/1970"}])", "a date \"YYYY-MM-DD\" is expected"},
      {"wrong kind", R"([{"Anno":"2025"}])", "an integer is expected"},
      {"not an object", R"([{"Nome":"x"}, 5])", "record 2: a JSON object keyed by field name"},
      {"not an array", R"({"Nome":"x"})", "must hold a JSON array"},
      {"not JSON", R"([{"Nome":)", "not valid JSON at line 1: the data ends inside a record"},
  };
  const std::string before = Bytes();
  const std::string json = dir_.File("data.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(json, c.json);
    const RunResult r = Run({"import", table_, json});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The bytes were read once before the loop, so a case that wrote anything would fail here even
    // if its message were right.
    EXPECT_EQ(Bytes(), before);
  }
}

TEST_F(Nx1toolTable, EncipheredBlankTableOpensOnlyWithItsPassPhrase) {
  const std::string phrase = dir_.File("phrase.txt");
  const std::string other = dir_.File("other.txt");
  WriteFile(phrase, "a pass phrase for the blank table\n");
  WriteFile(other, "some other pass phrase\n");
  const std::string enciphered = dir_.File("secret.nx1");
  RunResult r = Run({"blank", enciphered, "--encrypt-with", phrase});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("a pass phrase"), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* text;  // in stdout for success, stderr for failure
  };
  // The same file is tried with the right phrase, with none, with another and with a phrase file
  // that does not exist; the last three must all end with status 3.
  const Case cases[] = {
      {"check with", {"check", enciphered, "--passphrase", phrase}, 0, "no faults found"},
      {"export with", {"export", enciphered, "--passphrase", phrase}, 0, "\"Peso1\": 0"},
      {"info with", {"info", enciphered, "--passphrase", phrase}, 0, "nx1xDefault"},
      {"without", {"check", enciphered}, 3, "No pass phrase is configured"},
      {"another", {"export", enciphered, "--passphrase", other}, 3, "wrong pass phrase"},
      {"missing phrase file",
       {"check", enciphered, "--passphrase", dir_.File("none")},
       3,
       "none: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    // Looks for a piece of the phrase file's text. "pass phrase" alone would not do, because the
    // tool's own messages contain it, as in "wrong pass phrase".
    EXPECT_EQ((r.out + r.err).find("pass phrase for"), std::string::npos) << "phrase printed";
  }
}

TEST_F(Nx1toolTable, IncompleteJournalIsRecoveredBeforeTheTableOpens) {
  // A journal whose header never reached the disk: recovery deletes it.
  const std::string journal = dir_.File("1.n$1");
  // The length is given explicitly because a literal of zero bytes would end at the first one.
  WriteFile(journal, std::string(12, '\0'));
  const RunResult r = Run({"check", table_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("deleted the incomplete journal"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(journal));
  // A writer's database recovers the directory in the server before the table opens.
  WriteFile(journal, std::string(12, '\0'));
  // An empty array is a valid import of no records, so the table is opened for writing without any
  // data to add.
  WriteFile(dir_.File("none.json"), "[]");
  const RunResult w = Run({"import", table_, dir_.File("none.json")});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(Nx1toolTable, HelpListsExactlyTheCommands) {
  const RunResult r = Run({"help"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> commands;
  // 10 is the length of "commands:" with its line break, so reading begins at the first command.
  // The loop ends at the first empty line.
  std::istringstream lines(r.out.substr(r.out.find("commands:\n") + 10));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    // A command line is indented by exactly two spaces; deeper lines are skipped. For "  info ..."
    // the next space is at 6, and 6 - 2 gives the four characters of "info".
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"info", "dict", "export", "import", "check",
                                                "blank", "pack", "rebuild-index",
                                                "restructure", "recover", "count", "help"}));
  for (const std::string& command : commands) {
    if (command == "help") continue;
    const RunResult usage = Run({command});
    EXPECT_EQ(usage.status, 2) << command;
    // rfind with position 0 can match only at the start, so the usage line must be the first thing
    // printed.
    EXPECT_EQ(usage.err.rfind("usage: nx1tool " + command, 0), 0u) << usage.err;
  }
  EXPECT_EQ(Run({"frobnicate"}).status, 2);
}

}  // namespace
}  // namespace tessera
