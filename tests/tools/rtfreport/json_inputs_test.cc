// rtfreport's JSON loader fuzz target run as a plain test: on every seed of its corpus
// (fuzz/corpus/rtfreport_json/) and on every input that once made it crash
// (data/fuzz/rtfreport_json/).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/rtfreport_json_target.h"
#include "tools/rtfreport/json_dataset.h"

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

// JSON texts become Windows-1252: the code points that keep their number (U+00A0..U+00FF) and
// those that move (U+20AC), before and after one another; the ones without a byte are refused.
TEST(RtfReportJsonTexts, BecomeWindows1252OrAreRefused) {
  struct Case {
    const char* json;      // the value of "T"
    const char* expected;  // Windows-1252, or the refusal (after "x: record 1, field T: ")
    bool refused = false;
  };
  const Case cases[] = {
      {R"("a\u00a0\u00bf\u00c0\u00ff")", "a\xA0\xBF\xC0\xFF"},
      {R"("\u20ac \u00e8")", "\x80 \xE8"},
      {R"("\u00e8\u20ac\u0153")", "\xE8\x80\x9C"},
      {R"("\u00e8\u0080")", "character U+0080 is not in Windows-1252", true},
      {R"("\u009f")", "character U+009F is not in Windows-1252", true},
      {R"("\u00e8\u03a9")", "character U+03A9 is not in Windows-1252", true},
  };
  for (const Case& c : cases) {
    const std::string json = std::string("[{\"T\": ") + c.json + "}]";
    SCOPED_TRACE(json);
    try {
      const auto ds = rtfreport::LoadJsonDataSetFromText("D", json, "x");
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(ds->FieldByName("T")->AsString(), c.expected);
    } catch (const rtfreport::EDataSetJson& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), std::string("x: record 1, field T: ") + c.expected);
    }
  }
}

}  // namespace
