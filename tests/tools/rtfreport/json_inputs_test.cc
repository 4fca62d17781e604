// rtfreport's JSON loader fuzz target run as a plain test: on every seed of its corpus
// (fuzz/corpus/rtfreport_json/) and on every input that once made it crash
// (data/fuzz/rtfreport_json/).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/rtfreport_json_target.h"

namespace {

namespace fs = std::filesystem;

TEST(RtfReportJsonFuzzInputs, LoadOrRefuse) {
  const char* data = getenv("OSTREVIA_TEST_DATA");
  const fs::path root = data != nullptr ? fs::path(data) : fs::path(".");
  int count = 0;
  for (const fs::path& dir :
       {root / ".." / ".." / ".." / ".." / "fuzz" / "corpus" / "rtfreport_json",
        root / "fuzz" / "rtfreport_json"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      report_fuzz::RunJsonDataSet(std::string((std::istreambuf_iterator<char>(in)), {}));
      ++count;
    }
  }
  EXPECT_GT(count, 0) << "no seed corpus found";
}

}  // namespace
