// nx1tool pack, rebuild-index, restructure, recover and count on report tables, and the
// interruption of the long ones: SIGINT cancels (exit 130) and a SIGKILL at any moment leaves a
// table that opens, checks clean and holds the same records.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/file/scratch_dir.h"
#include "tool_runner.h"

namespace tessera {
namespace {

using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::ToolProcess;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Nx1toolMaintenance : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunTool(dir_, args); }
  // The blank report table with `count` more records, each with a memo.
  void MakeTable(int count) {
    ASSERT_EQ(Run({"blank", table_}).status, 0);
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      records.push_back(
          {{"Cognome", "C" + std::to_string(i % 97)},
           {"Nome", "N" + std::to_string(i)},
           {"Precedenti", std::string(300 + i % 200, static_cast<char>('a' + i % 26))}});
    }
    const std::string json = dir_.File("records.json");
    std::ofstream(json) << records.dump();
    const RunResult r = Run({"import", table_, json});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Export() {
    const RunResult r = Run({"export", "--json", table_});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The records of an export, each as one JSON text, sorted.
  static std::vector<std::string> Records(const std::string& exported) {
    std::vector<std::string> records;
    for (const auto& record : nlohmann::json::parse(exported)) records.push_back(record.dump());
    std::sort(records.begin(), records.end());
    return records;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".nx1")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ostrevia_test::ScratchDir dir_;
  std::string table_ = dir_.File("t.nx1");
};

TEST_F(Nx1toolMaintenance, CommandsKeepTheRecordsAndReport) {
  MakeTable(40);
  const std::string before = Export();
  RunResult r = Run({"pack", table_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table_ + ": packed, 41 records\n");
  EXPECT_EQ(r.err, "");  // not a terminal: no progress bar
  EXPECT_EQ(Export(), before);
  EXPECT_EQ(Files(), std::vector<std::string>{"t.nx1"});
  EXPECT_EQ(Run({"check", table_}).status, 0);

  r = Run({"rebuild-index", "--quiet", table_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Run({"rebuild-index", table_, "NoSuchIndex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.FirstErrorLine().find("has no index \"NoSuchIndex\""), std::string::npos) << r.err;
  EXPECT_EQ(Run({"check", table_}).status, 0);

  r = Run({"count", table_});
  EXPECT_EQ(r.out, "41\n");
  r = Run({"count", table_, "--filter", "Cognome = 'C3'"});
  EXPECT_EQ(r.out, "1\n") << r.err;
  r = Run({"count", table_, "--filter", "Nope = 1"});
  EXPECT_EQ(r.status, 2);

  // The same dictionary through JSON; the first names go into the surnames.
  r = Run({"dict", "--json", table_});
  ASSERT_EQ(r.status, 0);
  const std::string dict = dir_.File("dict.json");
  std::ofstream(dict) << r.out;
  r = Run({"restructure", table_, dict, "--map", "Cognome=Nome"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"count", table_, "--filter", "Cognome = 'N7'"}).out, "1\n");
  r = Run({"restructure", table_, dict, "--map", "Cognome=Missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("10038"), std::string::npos) << r.err;
  EXPECT_EQ(Files(), std::vector<std::string>{"t.nx1"});

  r = Run({"recover", table_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table_ + ": 41 records to " + dir_.Path() + "/t_Recovered.nx1, 0 to " +
                       dir_.Path() + "/t_Failed.nx1\n");

  r = Run({"pack", dir_.File("missing.nx1")});
  EXPECT_EQ(r.status, 3);
}

TEST_F(Nx1toolMaintenance, SigintCancelsAndLeavesTheTableAsItWas) {
  MakeTable(6000);
  const std::string bytes = ReadAll(table_);
  ToolProcess pack(dir_, NX1TOOL_PATH, {"pack", table_});
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  kill(pack.Pid(), SIGINT);
  const RunResult r = pack.Wait();
  if (r.status == 0) GTEST_SKIP() << "the pack ended before the signal came";
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(ReadAll(table_), bytes);
  EXPECT_EQ(Files(), std::vector<std::string>{"t.nx1"});
}

// SIGKILL at random moments of a pack or an index rebuild: afterwards the table opens, checks
// clean and exports the same records. A few kills here; OSTREVIA_FULL_SWEEP=1 makes it 60.
TEST_F(Nx1toolMaintenance, KilledAtRandomMomentsTheTableStaysWhole) {
  MakeTable(3000);
  const std::vector<std::string> expected = Records(Export());
  const std::string original = dir_.File("original.bin");
  std::filesystem::copy_file(table_, original);
  const char* full = std::getenv("OSTREVIA_FULL_SWEEP");
  const int kills = full != nullptr && std::string(full) == "1" ? 60 : 4;
  std::mt19937 random(12345);
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(k);
    const bool pack = k % 2 == 0;
    ToolProcess process(dir_, NX1TOOL_PATH,
                        pack ? std::vector<std::string>{"pack", "--quiet", table_}
                             : std::vector<std::string>{"rebuild-index", "--quiet", table_});
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400000));
    ASSERT_GT(process.Pid(), 0);
    kill(process.Pid(), SIGKILL);
    process.Wait();
    const RunResult check = Run({"check", table_});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    // The same records (a pack gives them new references, so records with equal keys of the
    // default index may come in another order).
    const std::vector<std::string> now = Records(Export());
    EXPECT_TRUE(now == expected) << "the records differ after the kill: " << now.size()
                                 << " records instead of " << expected.size();
    // A stray new table may be left beside it; the next run starts from the original again.
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.path() != original) std::filesystem::remove(e.path());
    }
    std::filesystem::copy_file(original, table_);
  }
}

}  // namespace
}  // namespace tessera
