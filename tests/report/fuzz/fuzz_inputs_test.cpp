// The report generator's fuzz targets run as plain tests: on every seed of their corpus
// (fuzz/corpus/<target>/) and on every input that once made them crash
// (tests/report/data/fuzz/<target>/, named after what broke). An input passes when the run
// ends, with a report or with an error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/report_targets.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const std::string& target) {
  const char* data = getenv("OSTREVIA_TEST_DATA");
  const fs::path root = data != nullptr ? fs::path(data) : fs::path(".");
  std::vector<fs::path> files;
  for (const fs::path& dir :
       {root / ".." / ".." / ".." / "fuzz" / "corpus" / target, root / "fuzz" / target}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  return files;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ReportFuzzInputs, TemplatesRunToTheirEnd) {
  const std::vector<fs::path> inputs = Inputs("report_template");
  ASSERT_FALSE(inputs.empty()) << "no seed corpus found";
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.string());
    report_fuzz::RunTemplate(Slurp(p));
  }
}

TEST(ReportFuzzInputs, ExpressionsRunToTheirEnd) {
  const std::vector<fs::path> inputs = Inputs("report_expression");
  ASSERT_FALSE(inputs.empty()) << "no seed corpus found";
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.string());
    report_fuzz::RunExpression(Slurp(p));
  }
}

// The seeds that the run fills (those over its data set) give balanced reports.
TEST(ReportFuzzInputs, FilledSeedsAreBalanced) {
  int filled = 0;
  for (const fs::path& p : Inputs("report_template")) {
    const std::string out = report_fuzz::RunTemplate(Slurp(p));
    if (out.empty() || p.parent_path().parent_path().filename() != "corpus") continue;
    ++filled;
    long depth = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\\') {
        ++i;
      } else if (out[i] == '{') {
        ++depth;
      } else if (out[i] == '}') {
        --depth;
      }
    }
    EXPECT_EQ(depth, 0) << p;
  }
  EXPECT_GT(filled, 0);
}

}  // namespace
