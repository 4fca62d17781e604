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
// those that move (U+20AC), before and after one another, written as escapes or as UTF-8; every
// JSON escape; the ones without a byte, and escapes JSON does not have, are refused.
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
      {"\"a\xC2\xA0\xC3\xA8\xC3\xBF\"", "a\xA0\xE8\xFF"},
      {"\"\xE2\x82\xAC\xC3\xA8\"", "\x80\xE8"},
      {R"("\u00E8\u00C0 \u0041")", "\xE8\xC0 A"},
      {R"("q\"b\\s\/e")", "q\"b\\s/e"},
      {R"("\b\f\t|\u0009\u001f")", "\b\f\t|\t\x1F"},
      {R"("r1\r\nr2\nr3")", "r1\r\nr2\nr3"},
      {R"("\ud83d\ude00")", "character U+1F600 is not in Windows-1252", true},
      {R"("a\x41")", "a text is expected", true},
      {R"("a\u00g1")", "a text is expected", true},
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

// A text longer than a few bytes with one character that needs converting, at every place.
TEST(RtfReportJsonTexts, ConvertACharacterAtAnyPlace) {
  const std::string plain = "abcdefghijklmnopqrstu";
  const std::pair<std::string, std::string> specials[] = {
      {R"(\")", "\""},          {R"(\\)", "\\"},       {R"(\u00e8)", "\xE8"},
      {"\xC3\xA8", "\xE8"},     {R"(\n)", "\n"},       {R"(\u0001)", "\x01"},
      {"\xE2\x82\xAC", "\x80"}, {R"(\u20ac)", "\x80"}, {"~", "~"},
  };
  for (const auto& [json, text] : specials) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string value = plain.substr(0, at) + json + plain.substr(at);
      SCOPED_TRACE(value);
      const auto ds = rtfreport::LoadJsonDataSetFromText(
          "D", "[{\"T\": \"" + value + "\"}, {\"T\": \"" + plain + "\"}]", "x");
      EXPECT_EQ(ds->FieldByName("T")->AsString(), plain.substr(0, at) + text + plain.substr(at));
      ds->Next();
      EXPECT_EQ(ds->FieldByName("T")->AsString(), plain);
    }
  }
}

// A key names its field however it is written, and records may order their keys differently.
TEST(RtfReportJsonKeys, NameTheirFieldsInAnyOrderAndWriting) {
  const auto ds = rtfreport::LoadJsonDataSetFromText(
      "D",
      R"([{"Nome": "a", "N\u00famero": 1}, {"N\u00FAmero": 2, "Nome": "b"},)"
      "{\"N\xC3\xBAmero\": 3, \"\\u004eome\": \"c\"}, {\"Nome\": \"d\"}]",
      "x");
  const std::pair<const char*, const char*> expected[] = {
      {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", ""}};
  ASSERT_EQ(ds->FieldCount(), 2);
  ds->First();
  for (const auto& [nome, numero] : expected) {
    ASSERT_FALSE(ds->Eof());
    EXPECT_EQ(ds->FieldByName("Nome")->AsString(), nome);
    EXPECT_EQ(ds->FieldByName("N\xFAmero")->AsString(), numero);
    ds->Next();
  }
  EXPECT_TRUE(ds->Eof());
}

// The array form chooses each field's type from all of its values: a string as long as its
// longest text as written (its escapes bound it), a memo for a line break anywhere or a text
// that may be longer than 255 bytes; values of two kinds are refused.
TEST(RtfReportJsonKeys, TakeTheTypeTheirValuesNeed) {
  using platform::TFieldType;
  const std::string longText(256, 'x');
  struct Case {
    std::string values;  // of "V", one record each
    TFieldType type;
    int size;
  };
  const Case cases[] = {
      {R"("a", "bcd", null)", TFieldType::ftString, 3},
      {R"(null, null)", TFieldType::ftString, 1},
      {R"("\u00e8\u00e8", "a")", TFieldType::ftString, 12},
      {R"("ab", "c\nd", "e")", TFieldType::ftMemo, 0},
      {R"("a\r", "b")", TFieldType::ftMemo, 0},
      {R"("a", "b\\c\t")", TFieldType::ftString, 6},
      {"\"" + std::string(255, 'x') + "\"", TFieldType::ftString, 255},
      {"\"a\", \"" + longText + "\"", TFieldType::ftMemo, 0},
      {R"(1, -2)", TFieldType::ftLargeint, 0},
      {R"(1, 2.5)", TFieldType::ftFloat, 0},
      {R"(true, false)", TFieldType::ftBoolean, 0},
  };
  for (const Case& c : cases) {
    std::string json = "[";
    std::size_t from = 0;
    // One record per value: split at ", " outside the long texts (none holds one).
    while (from <= c.values.size()) {
      std::size_t comma = c.values.find(", ", from);
      if (comma == std::string::npos) comma = c.values.size();
      json +=
          (json.size() > 1 ? ", {\"V\": " : "{\"V\": ") + c.values.substr(from, comma - from) + "}";
      from = comma + 2;
    }
    json += "]";
    SCOPED_TRACE(c.values.substr(0, 40));
    const auto ds = rtfreport::LoadJsonDataSetFromText("D", json, "x");
    const platform::TField* field = ds->FieldByName("V");
    EXPECT_EQ(field->DataType(), c.type);
    if (c.type == TFieldType::ftString) {
      EXPECT_EQ(field->Size(), c.size);
    }
  }
  EXPECT_THROW(rtfreport::LoadJsonDataSetFromText("D", R"([{"V": 1}, {"V": "a"}])", "x"),
               rtfreport::EDataSetJson);
}

}  // namespace
