// `nx1tool dict`, run as a program on table files the engines write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/platform/file/scratch_dir.h"
#include "tests/storage/dict/dati_dictionary.h"
#include "tests/storage/format/table_fixture.h"

namespace tessera {
namespace {

using Json = nlohmann::json;

// The status stays -1 unless the command ended by a normal exit.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs nx1tool with `arguments` (already quoted for the shell).
RunResult RunTool(const ostrevia_test::ScratchDir& dir, const std::string& arguments) {
  // Both streams go to files in the test's scratch directory, which the next run there overwrites;
  // they are read back before RunTool returns.
  const std::string outPath = dir.File("stdout.txt");
  const std::string errPath = dir.File("stderr.txt");
  // The arguments go into a shell command unchanged, so paths in them have to pass through Quoted
  // first.
  const std::string command = std::string("'") + NX1TOOL_PATH + "' " + arguments + " >'" + outPath +
                              "' 2>'" + errPath + "'";
  const int raw = std::system(command.c_str());
  RunResult result;
  // std::system returns a wait status, not the exit code, which has to be extracted from it.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = ostrevia_test::ScratchDir::ReadAll(outPath);
  result.err = ostrevia_test::ScratchDir::ReadAll(errPath);
  return result;
}

// Single quotes keep the shell from interpreting anything in the path; the path itself must not
// contain one.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// gtest builds a new fixture object for each test, so each has its own table and scratch
// directory.
class DictCommandTest : public ::testing::Test {
 protected:
  // Writes table "dati" and closes it.
  std::string WriteDati() {
    auto dictionary = testing::MakeDatiDictionary();
    table_.Create(*dictionary);
    // nx1tool opens the file from another process, so the table is closed before its path is
    // handed out.
    table_.Close();
    return table_.Path();
  }

  testing::TableFixture table_{"dati.nx1"};
};

TEST_F(DictCommandTest, JsonListsTheDatiDictionary) {
  const std::string path = WriteDati();
  // Taken after the table is closed, so that a later difference can come only from the tool.
  const std::string before = ostrevia_test::ScratchDir::ReadAll(path);
  const RunResult run = RunTool(table_.Dir(), "dict " + Quoted(path) + " --json");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Json j = Json::parse(run.out);
  // Fixed numbers rather than values computed from the dictionary, so that a shift in the record
  // layout shows here.
  EXPECT_EQ(j["field_bytes"], 4170);
  EXPECT_EQ(j["null_offset"], 4172);
  EXPECT_EQ(j["record_length"], 4184);
  ASSERT_EQ(j["fields"].size(), 83u);

  const Json& ufficio = j["fields"][9];
  EXPECT_EQ(ufficio["name"], "Ufficio3112");
  EXPECT_EQ(ufficio["type"], "nxtShortString");
  EXPECT_EQ(ufficio["units"], 255);
  EXPECT_EQ(ufficio["decimals"], 0);
  EXPECT_EQ(ufficio["offset"], 173);
  // One byte more than the 255 units; the key length in the composite test counts a 20-unit short
  // string as 21 in the same way.
  EXPECT_EQ(ufficio["length"], 256);
  EXPECT_EQ(ufficio["description"], "ufficio di appartenenza (al 31.12)");
  EXPECT_EQ(ufficio["required"], false);
  EXPECT_TRUE(ufficio["default"].is_null());
  // Windows-1252 texts come out as UTF-8.
  EXPECT_EQ(j["fields"][19]["description"], "idoneit\u00E0 fisica al servizio");
  const Json& peso1 = j["fields"][50];
  EXPECT_EQ(peso1["name"], "Peso1");
  // The default comes out as a JSON string, not as a number.
  EXPECT_EQ(peso1["default"], "0000");
  EXPECT_EQ(peso1["default_class"], "TnxConstDefaultValueDescriptor");

  ASSERT_EQ(j["indexes"].size(), 1u);
  EXPECT_EQ(j["indexes"][0]["name"], "Sequential Access Index");
  EXPECT_EQ(j["indexes"][0]["description"], "Sequential Access Index");
  EXPECT_EQ(j["indexes"][0]["key"]["class"], "TnxRefKeyDescriptor");
  EXPECT_EQ(j["indexes"][0]["key"]["length"], 8);
  // The sequential index orders by record reference, so its key has a length but no fields to
  // list.
  EXPECT_TRUE(j["indexes"][0]["key"]["fields"].empty());
  EXPECT_EQ(j["files"][0]["block_size"], 8192);

  // The file is not changed.
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(path), before);
}

TEST_F(DictCommandTest, TextListsFilesFieldsAndIndexes) {
  const std::string path = WriteDati();
  const RunResult run = RunTool(table_.Dir(), "dict " + Quoted(path));
  ASSERT_EQ(run.status, 0) << run.err;
  // Checks fragments and not the whole text, so spacing and order between them may change freely.
  for (const char* expected :
       {"Record length:      4184 (field bytes 4170, null flags at 4172)",
        "Fields (83):", "Indexes (1, default 0):", "Ufficio3112", "nxtBlobMemo",
        "idoneit\u00E0 fisica", "Sequential Access Index", "(record reference)", "0000"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

TEST_F(DictCommandTest, CompositeKeysListTheirFields) {
  TnxDataDictionary dictionary;
  dictionary.AddField("Name", "", TnxFieldType::nxtShortString, 20);
  dictionary.AddField("Code", "", TnxFieldType::nxtInt32, 0);
  // The cast is unchecked: it holds only because the key class is requested by name in the same
  // call. The two must be changed together, and likewise for the key field below.
  auto* key = static_cast<TnxCompKeyDescriptor*>(
      dictionary.AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true)
          ->KeyDescriptor());
  static_cast<TnxTextKeyFieldDescriptor*>(key->AddKeyField(0, "TnxTextKeyFieldDescriptor"))
      ->SetIgnoreCase(true);
  key->AddKeyField(1)->SetAscending(false);
  table_.Create(dictionary);
  table_.Close();
  // The option stands before the file here and after it in the test of "dati"; both orders must
  // work.
  const RunResult run = RunTool(table_.Dir(), "dict --json " + Quoted(table_.Path()));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json j = Json::parse(run.out);
  // Only ByName was added above; index 0 is the sequential one that a dictionary has anyway, so
  // ByName is index 1.
  ASSERT_EQ(j["indexes"].size(), 2u);
  const Json& index = j["indexes"][1];
  EXPECT_EQ(index["allow_dups"], true);
  EXPECT_EQ(index["key"]["class"], "TnxCompKeyDescriptor");
  // 21 bytes for the 20-character short string, 4 for the 32-bit integer and one more beyond the
  // fields: 26.
  EXPECT_EQ(index["key"]["length"], 21 + 4 + 1);
  ASSERT_EQ(index["key"]["fields"].size(), 2u);
  EXPECT_EQ(index["key"]["fields"][0]["name"], "Name");
  EXPECT_EQ(index["key"]["fields"][0]["ignore_case"], true);
  EXPECT_EQ(index["key"]["fields"][1]["name"], "Code");
  EXPECT_EQ(index["key"]["fields"][1]["ascending"], false);
}

TEST_F(DictCommandTest, ErrorsGoToStandardErrorWithTheEnginesMessage) {
  // As long as one 8192-byte block, so the file is refused for its contents and not for being too
  // short.
  const std::string notATable = table_.Dir().Write("plain.nx1", std::string(8192, 'x'));
  struct Case {
    const char* what;
    std::string arguments;
    int status;
    std::string err;  // exact, or empty to only require some text
  };
  // Status 3 goes with a file that can't be opened as a table, 2 with wrong arguments. The last
  // case names a file that was never made, yet the error is about the option.
  const Case cases[] = {
      {"not a table file", "dict " + Quoted(notATable), 3,
       notATable + ": not a table file\n  Tessera: \"" + notATable +
           "\" is not a Tessera formatted file, or its file header is corrupt [$2708/9992]\n"},
      {"missing file", "dict " + Quoted(table_.Dir().File("absent.nx1")), 3, ""},
      {"no file", "dict", 2,
       "usage: nx1tool dict FILE [--json] [--passphrase PFILE]\n(nx1tool dict --help for more)\n"},
      {"unknown option", "dict x.nx1 --yaml", 2,
       "nx1tool dict: unknown option \"--yaml\"\nusage: nx1tool dict FILE [--json] "
       "[--passphrase PFILE]\n(nx1tool dict --help for more)\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunTool(table_.Dir(), c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    // Standard output must stay empty on failure, so that a program reading the JSON never gets
    // half a document.
    EXPECT_EQ(run.out, "") << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(run.err.empty()) << c.what;
    } else {
      EXPECT_EQ(run.err, c.err) << c.what;
    }
  }
}

}  // namespace
}  // namespace tessera
