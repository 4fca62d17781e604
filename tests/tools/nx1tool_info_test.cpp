// nx1tool info on tables the engine writes, and on damaged files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "storage/format/table_fixture.h"
#include "tests/tools/tool_runner.h"

namespace tessera {
namespace {

using testing::TableFixture;
using tooltest::RunResult;
using tooltest::RunTool;

// The table is built in this process through the engine rather than with the tool, so the figures
// info prints can be checked against known contents.
class Nx1toolInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    dict_ = testing::DictionaryWithRecordLength(4184);
    fixture_.Create(*dict_);
    // As long as the record length in the dictionary, since InsertRecord gets only a pointer. Two
    // such records need 8368 bytes, more than a block of 8192, so three records take three data
    // blocks.
    std::vector<uint8_t> record(4184, 0);
    fixture_.InTransaction([&](TnxBaseTransaction& t) {
      for (int i = 0; i < 3; ++i) fixture_.Records().InsertRecord(t, record.data());
      fixture_.Streams().WriteStream(t, "Notes", std::vector<uint8_t>(10, 1));
    });
    // The tool reads the file from another process, so the table must be complete on disk and no
    // longer held here.
    fixture_.Close();
  }
  // Declared before the fixture built from it, so it is destroyed after it.
  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture fixture_;
};

TEST_F(Nx1toolInfo, PrintsTheHeaderAsJsonWithoutChangingTheFile) {
  const std::string before = ostrevia_test::ScratchDir::ReadAll(fixture_.Path());
  const RunResult r = RunTool(fixture_.Dir(), {"info", fixture_.Path(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["signature"], "NX!1");
  EXPECT_EQ(j["version"], 10000);
  EXPECT_EQ(j["block_size"], 8192);
  EXPECT_EQ(j["block_size_code"], 1);
  EXPECT_EQ(j["usable_block_size"], 8192);
  // Header, dictionary, three data blocks, the named stream and the stream map.
  EXPECT_EQ(j["block_count"], 7);
  EXPECT_EQ(j["free_blocks"], 0);
  // With no free block the list has no head, shown as -1, because 0 is a real block number, that
  // of the header.
  EXPECT_EQ(j["first_free_block"], -1);
  EXPECT_EQ(j["encryption_engine"], "");
  EXPECT_EQ(j["stream_engine"], "nx1xDefault");
  EXPECT_EQ(j["record_engine"], "nx1xDefault");
  EXPECT_EQ(j["record_count"], 3);
  EXPECT_EQ(j["record_length"], 4184);
  EXPECT_EQ(j["dictionary_block"], 1);
  // Arrays compare in order, so this fixes the order of the streams as well as their names.
  EXPECT_EQ(j["streams"], nlohmann::json::array({"Notes", "DICT"}));
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(fixture_.Path()), before);

  const RunResult text = RunTool(fixture_.Dir(), {"info", fixture_.Path()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Signature:          NX!1\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Version:            1.0000 (10000)\n"), std::string::npos);
  EXPECT_NE(text.out.find("Block size:         8192 (code 1)\n"), std::string::npos);
  EXPECT_NE(text.out.find("Record count:       3\n"), std::string::npos);
  EXPECT_NE(text.out.find("Streams:            Notes, DICT\n"), std::string::npos);
}

// Overwrites bytes of a closed file.
void Patch(const std::string& path, int64_t offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the rest of the file; with out alone the stream
  // would empty it first.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(offset);
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The value as four raw bytes. The string carries its length, so U32(0) is four zero bytes and not
// an empty text.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  putU32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

TEST_F(Nx1toolInfo, DamagedFilesGiveTheEnginesMessage) {
  struct Case {
    // Also names the damaged copy, so labels must differ: copy_file fails if the target exists.
    const char* label;
    int64_t offset;
    std::string bytes;
    std::string message;  // %s = the file
  } cases[] = {
      {"version", 36, U32(10302),
       "%s: made by a newer version of the table engine, which this tool cannot read\n"
       "  Tessera: Table \"%s\" was created with version 1.0302 of Tessera, which is newer than "
       "this server's version (1.0301). [$3c37/15415]\n"},
      {"signature", 0, "ABCD",
       "%s: not a table file\n  Tessera: \"%s\" is not a Tessera formatted file, or its file "
       "header is corrupt "
       "[$2708/9992]\n"},
      {"no dictionary", 512, U32(0),
       "%s: damaged table file: see nx1tool check\n"
       "  Tessera: The data dictionary is missing (%s) [$2708/9992]\n"},
      // The dictionary's first identifier is no longer "Tessera".
      {"dictionary", 8192 + 34, "XXXX",
       "%s: damaged table file: see nx1tool check\n  Tessera: Incompatible stream [$3c8a/15498]\n"},
  };
  for (const Case& c : cases) {
    const std::string path = fixture_.Dir().File(std::string(c.label) + ".nx1");
    std::filesystem::copy_file(fixture_.Path(), path);
    // Each case damages its own copy in one place, so the message can have one cause. Offset 8192
    // + 34, for example, lies 34 bytes into block 1, the dictionary.
    Patch(path, c.offset, c.bytes);
    std::string expected = c.message;
    // Replaces until no %s is left, as some messages name the file twice. A path that itself
    // contained %s would keep the loop running.
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, path);
    const RunResult r = RunTool(fixture_.Dir(), {"info", path, "--json"});
    EXPECT_EQ(r.status, 3) << c.label;
    // The whole error text is compared: the tool's own line and the engine's message under it.
    EXPECT_EQ(r.err, expected) << c.label;
    // Even with --json, a failed info prints no partial document.
    EXPECT_EQ(r.out, "") << c.label;
  }
  const RunResult missing = RunTool(fixture_.Dir(), {"info", fixture_.Dir().File("none.nx1")});
  EXPECT_EQ(missing.status, 3);
  // rfind at position 0 tests how the text begins, leaving open what follows the first line.
  EXPECT_EQ(missing.err.rfind(fixture_.Dir().File("none.nx1") + ": no such file\n", 0), 0u)
      << missing.err;
  // A file shorter than the smallest block.
  const std::string tiny = fixture_.Dir().Write("tiny.nx1", "NX!1");
  // The four bytes are the right signature, so it is the length that makes the file unacceptable.
  const RunResult shortFile = RunTool(fixture_.Dir(), {"info", tiny});
  EXPECT_EQ(shortFile.status, 3);
  EXPECT_EQ(shortFile.err.rfind(tiny + ": not a table file\n", 0), 0u) << shortFile.err;
}

TEST(Nx1tool, BadUsageFails) {
  // The command list itself is checked by Nx1toolTable.HelpListsExactlyTheCommands.
  ostrevia_test::ScratchDir dir;
  // None of the named files exist, yet the exit code is 2 and not 3: the arguments are judged
  // before a file is opened.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"info"}, 2}, {{"info", "a", "b"}, 2}, {{"info", "--xml", "a"}, 2}, {{"frobnicate"}, 2}};
  for (const Case& c : cases) {
    const RunResult r = RunTool(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Looked for anywhere in the text, since the usage may come after a line naming the exact
    // mistake.
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tessera
