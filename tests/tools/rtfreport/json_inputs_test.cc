// rtfreport's JSON loader fuzz target run as a plain test: on every seed of its corpus
// (fuzz/corpus/rtfreport_json/) and on every input that once made it crash
// (data/fuzz/rtfreport_json/).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/rtfreport_json_target.h"
#include "platform/data/same_records.h"
#include "platform/time/date_time.h"
#include "tools/rtfreport/json_dataset.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own under /tmp, removed on every way out of a test, a failed assertion too.
// `path` is empty when it cannot be made.
struct ScratchDir {
  ScratchDir() {
    char pattern[] = "/tmp/rtfjsonXXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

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

// Keys compared with the key at the same place of the record before, as written: two keys that
// differ in one byte (first, last), or where one is the other and one more byte, name two fields,
// at lengths about those of the byte-by-byte and the memcmp comparison.
TEST(RtfReportJsonKeys, NearlyEqualKeysNameTheirOwnFields) {
  for (const std::size_t length : {1, 2, 7, 8, 15, 16, 17, 18, 40}) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key.push_back(static_cast<char>('a' + i % 26));
    std::vector<std::string> others = {key + "z", "7" + key.substr(1)};
    if (length > 1) {
      others.push_back(key.substr(0, length - 1));
      others.push_back(key.substr(0, length - 1) + "7");
    }
    for (const std::string& other : others) {
      const std::string a = "\"" + key + "\"", b = "\"" + other + "\"";
      const std::string json = "[{" + a + ": 1, " + b + ": 2}, {" + b + ": 3, " + a + ": 4}, {" +
                               a + ": 5, " + b + ": 6}]";
      SCOPED_TRACE(json);
      const auto ds = rtfreport::LoadJsonDataSetFromText("D", json, "x");
      ASSERT_EQ(ds->FieldCount(), 2);
      ds->First();
      for (const auto& [first, second] : {std::pair{1, 2}, {4, 3}, {5, 6}}) {
        ASSERT_FALSE(ds->Eof());
        EXPECT_EQ(ds->FieldByName(key)->AsLargeInt(), first);
        EXPECT_EQ(ds->FieldByName(other)->AsLargeInt(), second);
        ds->Next();
      }
    }
  }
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
      // A line-break escape first and last in its text; "n" after an escaped backslash chooses a
      // memo as well (the check looks at every backslash); a backslash last is no line break.
      {R"("\rab", "x")", TFieldType::ftMemo, 0},
      {R"("x", "ab\n")", TFieldType::ftMemo, 0},
      {R"("a\\nb")", TFieldType::ftMemo, 0},
      {R"("ab\\", "c")", TFieldType::ftString, 4},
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

// The loaded set holds the records that Append, the field setters and Post give from the same
// values: every field kind the loader makes (both forms), nulls and missing keys, memos with
// line breaks, Windows-1252 texts, texts cut at their size, base64 contents and auto-increment
// numbers; and a value the set refuses names its record and field.
TEST(RtfReportJsonRecords, AreThoseAppendAndPostMake) {
  using platform::TField;
  using platform::TFieldType;
  using platform::TMemoryDataSet;
  struct FieldOf {
    const char* name;
    TFieldType type;
    int size;
  };
  using Setter = std::function<void(TField*)>;
  auto text = [](std::string s) { return Setter([s](TField* f) { f->SetAsString(s); }); };
  auto integer = [](int64_t v) { return Setter([v](TField* f) { f->SetAsLargeInt(v); }); };
  auto number = [](double v) { return Setter([v](TField* f) { f->SetAsFloat(v); }); };
  auto boolean = [](bool v) { return Setter([v](TField* f) { f->SetAsBoolean(v); }); };
  auto when = [](int y, int m, int d, int h, int n, int s, int ms) {
    platform::TDateTime date = 0, time = 0;
    if (y > 0) {  // 0: a time alone
      EXPECT_TRUE(platform::TryEncodeDate(y, m, d, &date));
    }
    EXPECT_TRUE(platform::TryEncodeTime(h, n, s, ms, &time));
    return Setter([v = date + time](TField* f) { f->SetAsDateTime(v); });
  };
  struct Case {
    const char* name;
    std::string json;
    std::vector<FieldOf> fields;
    std::vector<std::vector<std::pair<const char*, Setter>>> records;
  };
  const std::vector<Case> cases = {
      {"the tool's form",
       R"({"fields": [{"name": "S", "type": "string", "size": 4}, {"name": "M", "type": "memo"},
          {"name": "B", "type": "blob"}, {"name": "G", "type": "graphic"},
          {"name": "Y", "type": "bytes", "size": 3}, {"name": "SI", "type": "smallint"},
          {"name": "I", "type": "integer"}, {"name": "W", "type": "word"},
          {"name": "L", "type": "largeint"}, {"name": "A", "type": "autoinc"},
          {"name": "F", "type": "float"}, {"name": "C", "type": "currency"},
          {"name": "BO", "type": "boolean"}, {"name": "D", "type": "date"},
          {"name": "T", "type": "time"}, {"name": "DT", "type": "datetime"},
          {"name": "S255", "type": "nxtShortString"}],
          "records": [
           {"S": "\u20ac\u00e8abc", "M": "a\r\nb\n\u0153", "B": "AAEC", "G": "R0lG",
            "Y": "YWJjZA==", "SI": -32768, "I": 2147483647, "W": 65535,
            "L": -9223372036854775808, "A": 77, "F": -1.5e-300, "C": 12.34, "BO": true,
            "D": "2024-02-29", "T": "23:59:59.999", "DT": "0001-01-01T00:00:00",
            "S255": "x"},
           {"S": null, "M": null, "B": null, "BO": false, "S255": ""},
           {"M": "", "B": "", "Y": "", "DT": "9999-12-31 12:30:00.500"}]})",
       {{"S", TFieldType::ftString, 4},
        {"M", TFieldType::ftMemo, 0},
        {"B", TFieldType::ftBlob, 0},
        {"G", TFieldType::ftGraphic, 0},
        {"Y", TFieldType::ftBytes, 3},
        {"SI", TFieldType::ftSmallint, 0},
        {"I", TFieldType::ftInteger, 0},
        {"W", TFieldType::ftWord, 0},
        {"L", TFieldType::ftLargeint, 0},
        {"A", TFieldType::ftAutoInc, 0},
        {"F", TFieldType::ftFloat, 0},
        {"C", TFieldType::ftCurrency, 0},
        {"BO", TFieldType::ftBoolean, 0},
        {"D", TFieldType::ftDate, 0},
        {"T", TFieldType::ftTime, 0},
        {"DT", TFieldType::ftDateTime, 0},
        {"S255", TFieldType::ftString, 255}},
       {{{"S", text("\x80\xE8"
                    "ab")},
         {"M", text("a\r\nb\n\x9C")},
         {"B", text(std::string("\0\1\2", 3))},
         {"G", text("GIF")},
         {"Y", text("abc")},
         {"SI", integer(-32768)},
         {"I", integer(2147483647)},
         {"W", integer(65535)},
         {"L", integer(std::numeric_limits<int64_t>::min())},
         {"F", number(-1.5e-300)},
         {"C", number(12.34)},
         {"BO", boolean(true)},
         {"D", when(2024, 2, 29, 0, 0, 0, 0)},
         {"T", when(0, 0, 0, 23, 59, 59, 999)},
         {"DT", when(1, 1, 1, 0, 0, 0, 0)},
         {"S255", text("x")}},
        {{"BO", boolean(false)}, {"S255", text("")}},
        {{"DT", when(9999, 12, 31, 12, 30, 0, 500)}}}},
      {"the array form",
       R"([{"S": "\u00e8\"q", "N": 1, "F": 0.5, "B": true, "M": "l1\nl2"},
           {"N": null, "S": ""}, {"M": "\u20ac", "B": false, "F": -2}])",
       {{"S", TFieldType::ftString, 9},
        {"N", TFieldType::ftLargeint, 0},
        {"F", TFieldType::ftFloat, 0},
        {"B", TFieldType::ftBoolean, 0},
        {"M", TFieldType::ftMemo, 0}},
       {{{"S", text("\xE8\"q")},
         {"N", integer(1)},
         {"F", number(0.5)},
         {"B", boolean(true)},
         {"M", text("l1\nl2")}},
        {{"S", text("")}},
        {{"M", text("\x80")}, {"B", boolean(false)}, {"F", number(-2)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryDataSet expected;
    for (const FieldOf& f : c.fields) expected.FieldDefs().Add(f.name, f.type, f.size);
    expected.Open();
    for (const auto& record : c.records) {
      expected.Append();
      for (const auto& [name, set] : record) set(expected.FieldByName(name));
      expected.Post();
    }
    const auto loaded = rtfreport::LoadJsonDataSetFromText("D", c.json, "x");
    for (int i = 0; i < expected.FieldDefs().Count(); ++i) {
      ASSERT_LT(i, loaded->FieldDefs().Count());
      EXPECT_EQ(loaded->FieldDefs()[i].Size, expected.FieldDefs()[i].Size)
          << expected.FieldDefs()[i].Name;
    }
    platform::ExpectSameRecords(expected, *loaded);
  }
}

TEST(RtfReportJsonRecords, AValueTheSetRefusesNamesItsRecordAndField) {
  const std::pair<const char*, const char*> cases[] = {
      {"smallint",
       "70000 is not a valid value for field 'V'. The allowed range is -32768 to 32767"},
      {"word", "70000 is not a valid value for field 'V'. The allowed range is 0 to 65535"},
  };
  for (const auto& [type, error] : cases) {
    const std::string json = std::string(R"({"fields": [{"name": "V", "type": ")") + type +
                             R"("}], "records": [{"V": 1}, {"V": 70000}]})";
    SCOPED_TRACE(json);
    try {
      rtfreport::LoadJsonDataSetFromText("D", json, "x");
      ADD_FAILURE() << "loaded";
    } catch (const rtfreport::EDataSetJson& e) {
      EXPECT_EQ(e.what(), std::string("x: record 2, field V: ") + error);
    }
  }
}

// A file is read whole at every size: below and above the size from which it is read into
// memory of its own, and where its text and simdjson's padding end just before, at and after a
// 2 MiB boundary. Its records are those of its text; a file cut inside its last record is
// refused with the message its text gets.
TEST(RtfReportJsonFiles, ReadWholeAtEverySize) {
  const ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string path = scratch.path + "/dati.json";
  constexpr std::size_t kMiB = 1u << 20;
  // Records of about a kilobyte (memos, so that a few thousand fill the file), then spaces up
  // to `size`, the closing bracket last; the last record names the size, so that a lost tail
  // shows.
  auto text = [](std::size_t size) {
    const std::string filler(960, 'x');
    std::string json = "[";
    for (int r = 0;; ++r) {
      const std::string record = "{\"N\": " + std::to_string(r) + ", \"T\": \"riga " +
                                 std::to_string(r) + " " + filler + " \\u00e8 \\\"x\\\"\"},\n";
      if (json.size() + record.size() + 200 > size) break;
      json += record;
    }
    json += "{\"N\": " + std::to_string(size) + ", \"T\": \"fine\"}";
    json.append(size - json.size() - 1, ' ');
    return json + "]";
  };
  for (const std::size_t size : {4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 6 * kMiB - 64, 6 * kMiB - 63,
                                 6 * kMiB, 6 * kMiB + 7}) {
    SCOPED_TRACE(size);
    const std::string json = text(size);
    ASSERT_EQ(json.size(), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
    const auto fromFile = rtfreport::LoadJsonDataSet("D", path);
    const auto fromText = rtfreport::LoadJsonDataSetFromText("D", json, path);
    ASSERT_EQ(fromFile->RecordCount(), fromText->RecordCount());
    fromFile->Last();
    EXPECT_EQ(fromFile->FieldByName("N")->AsLargeInt(), static_cast<int64_t>(size));
    platform::ExpectSameRecords(*fromText, *fromFile);

    const std::string cut = json.substr(0, json.rfind("fine") + 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cut;
    std::string fileError, textError;
    try {
      rtfreport::LoadJsonDataSet("D", path);
    } catch (const rtfreport::EDataSetJson& e) {
      fileError = e.what();
    }
    try {
      rtfreport::LoadJsonDataSetFromText("D", cut, path);
    } catch (const rtfreport::EDataSetJson& e) {
      textError = e.what();
    }
    EXPECT_FALSE(fileError.empty());
    EXPECT_EQ(fileError, textError);
  }
}

// A large file that another process cuts short while it is read (here: once it is in memory,
// before anything of it is read) is refused as a file that cannot be read, whether the cut leaves
// whole pages of it out, the whole file or only the end of its last page; the tool goes on (no
// bus error) and reads the next file as before.
TEST(RtfReportJsonFiles, ACutWhileItIsReadCannotBeRead) {
  const ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string path = scratch.path + "/dati.json";
  std::string json = "[";
  for (int r = 0; json.size() < (5u << 20); ++r) {
    json += (r ? ",\n" : "") + std::string("{\"N\": ") + std::to_string(r) + ", \"T\": \"" +
            std::string(200, 'a' + r % 26) + "\"}";
  }
  json += "]";
  for (const std::size_t size : {std::size_t{0}, std::size_t{1} << 20, json.size() - 5000,
                                 json.size() - 1}) {
    SCOPED_TRACE(size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
    std::string message;
    bool cannotOpen = false;
    try {
      rtfreport::testOnlyLoadJsonDataSetCutShort("D", path, size);
    } catch (const rtfreport::EDataSetJson& e) {
      message = e.what();
      cannotOpen = e.CannotOpen();
    }
    EXPECT_EQ(message, path + ": cannot be read");
    EXPECT_TRUE(cannotOpen);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
    EXPECT_EQ(rtfreport::LoadJsonDataSet("D", path)->RecordCount(),
              rtfreport::LoadJsonDataSetFromText("D", json, path)->RecordCount());
  }
}

// The array form read in one walk (the records stored in the types those before them choose,
// the set opened again when a later record chooses another) gives what the two walks give (the
// types chosen first from every record): the same fields, sizes and records, or the same
// refusal. Types decided late (a field null at first, a longer text, a new key, a memo, a float
// after integers: the values stored before converted), values of two kinds, refusals before and
// after one another, and inputs where the one walk gives up halfway.
TEST(RtfReportJsonOneWalk, LoadsWhatTheTwoWalksLoad) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"nulls first", R"([{"A": null, "B": null}, {"A": null, "B": 2}, {"A": "x", "B": 3}])"},
      {"only nulls", R"([{"A": null}, {"A": null}])"},
      {"a longer text later", R"([{"S": "a"}, {"S": "abc"}, {"S": ""}, {"S": "\u00e8\u00e8"}])"},
      {"a text with a zero byte, then longer ones",
       R"([{"S": "a\u0000b"}, {"S": "abcdefgh"}, {"S": "abcdefghijkl"}])"},
      {"a new key later, and one in the middle",
       R"([{"A": 1}, {"A": 2, "B": "x"}, {"C": true, "A": 3, "B": "yy"}, {"B": null}])"},
      {"a new key with a null only", R"([{"A": 1}, {"A": 2, "B": null}, {"A": 3}])"},
      {"keys in another order", R"([{"A": 1, "B": "x"}, {"B": "long text", "A": 2}])"},
      {"a key written with an escape", R"([{"N\u00famero": 1}, {"N\u00FAmero": 22}])"},
      {"a key twice in a record", R"([{"A": "x", "A": "yyyy"}, {"A": "z"}])"},
      {"a float after integers", R"([{"N": 1}, {"N": 2}, {"N": 2.5}, {"N": 3}])"},
      {"integers after a float", R"([{"N": 0.5}, {"N": 2}, {"N": -7}])"},
      {"an integer too large, then a float",
       R"([{"N": 1}, {"N": 18446744073709551615}, {"N": 0.5}])"},
      {"an integer too large", R"([{"N": 1}, {"N": 18446744073709551615}])"},
      // Line breaks in texts no longer than one before them.
      {"a memo by a line break later", R"([{"M": "abcdef"}, {"M": "b\nc"}, {"M": "d"}])"},
      {"a memo by an escaped backslash before n",
       R"([{"M": "abcdef"}, {"M": "b\\n"}, {"M": "\\r"}])"},
      {"a memo by a long text later",
       R"([{"M": "a"}, {"M": ")" + std::string(300, 'x') + R"("}, {"M": ""}])"},
      {"a longer memo text later", R"([{"M": "a\nb"}, {"M": "cc"}, {"M": "ddddd\r"}])"},
      // Values the one walk stored converted when the field's type changes late: integers into
      // the doubles the two walks read from their tokens (rounded to nearest, ties to even,
      // beyond 2^53), texts into memos (the empty text a null memo).
      {"integers then a float, nulls between",
       R"([{"N": 7, "T": "a"}, {"N": null}, {"N": -12}, {"N": 0}, {"N": 1e2}, {"N": null}])"},
      {"integers beyond 2^53, then a float",
       R"([{"N": 9007199254740993}, {"N": 9007199254740995}, {"N": 18014398509481986},
           {"N": 18014398509481987}, {"N": -9007199254740993}, {"N": 1000000000000000001},
           {"N": 9223372036854775807}, {"N": -9223372036854775808}, {"N": 0.5}])"},
      {"a minus zero, then a float", R"([{"N": 1}, {"N": -0}, {"N": 2.5}])"},
      {"a minus zero the first value, then a float", R"([{"N": -0}, {"N": 3}, {"N": 2E0}])"},
      {"texts then a line break, nulls between",
       R"([{"M": "abc", "N": 1}, {"M": null}, {"M": ""}, {"M": "\u00e8x"}, {"M": "a\rb"},
           {"M": "z"}])"},
      {"texts then a long text",
       R"([{"M": "abc"}, {"M": "\/\"\\"}, {"M": ")" + std::string(256, 'y') + R"("}])"},
      {"a text with a zero byte, then a line break",
       R"([{"M": "a"}, {"M": "b\u0000c"}, {"M": "d\n"}])"},
      {"a text with a zero byte no longer than one before, then a line break",
       R"([{"M": "abcdefghijkl"}, {"M": "b\u0000c"}, {"M": "d\n"}])"},
      {"a text with a zero byte read by the parser, then a long text",
       R"([{"M": "\u20ac\u0000x"}, {"M": "q"}, {"M": ")" + std::string(300, 'w') + R"("}])"},
      {"both turned in one record, then integers and texts",
       R"([{"N": 1, "M": "a"}, {"N": 2.25, "M": "b\nc"}, {"N": 3, "M": "d"}])"},
      {"a longer text, then a memo, then a float",
       R"([{"N": 1, "M": "a"}, {"N": 2, "M": "abcdef"}, {"M": "x\n"}, {"N": 1.5}])"},
      {"booleans", R"([{"B": true}, {"B": null}, {"B": false}])"},
      {"texts then a number", R"([{"V": "a"}, {"V": 1}])"},
      {"null then two kinds", R"([{"V": null}, {"V": true}, {"V": 0}])"},
      {"a refused text, then two kinds", R"([{"V": "\u03a9"}, {"V": 1}])"},
      {"a refused text, then no object", R"([{"V": "\u03a9"}, 7])"},
      {"a refused text, then invalid JSON", R"([{"V": "\u03a9"}, {"V": tru}])"},
      {"a refused text later", R"([{"V": "a"}, {"V": "b\u03a9"}])"},
      {"a bad escape later", R"([{"V": "a"}, {"V": "b\x"}])"},
      {"not a null", R"([{"V": 1}, {"V": nul}])"},
      {"not a boolean", R"([{"V": true}, {"V": fals}])"},
      {"not a number", R"([{"V": 1}, {"V": -}])"},
      {"an array value later", R"([{"V": 1}, {"V": [1]}])"},
      {"a record cut short", R"([{"V": 1}, {"V": 2)"},
      // A text the parser unescapes, then a colon for a comma: only reading the value finds the
      // fault (the first of two walks passes over it), and the message names the field.
      {"a fault after a value read", R"([{"C": "R\u20aci": "u": fals], "I": 5}])"},
      {"a fault after a value read, then no object", R"([{"C": "R\u20ac": "u"}, 7])"},
      {"no object first", R"([1, {"V": 2}])"},
      {"no records", "[]"},
      {"empty records", "[{}, {}]"},
      {"an empty record after one", R"([{"A": 1}, {}])"},
      {"keys the same but for case", R"([{"Nome": "a"}, {"NOME": "b"}])"},
      {"a key not in Windows-1252", R"([{"A": 1}, {"\u03a9": 2}])"},
  };
  // A text longer in every record (the one walk copies its records too often and gives up),
  // and one longer every hundred records.
  for (const int every : {1, 100}) {
    std::string json = "[";
    for (int r = 0; r < 600; ++r) {
      json += r ? ", " : "";
      json += "{\"N\": " + std::to_string(r) + ", \"S\": \"" +
              std::string(static_cast<std::size_t>(1 + r / every), 'x') + "\"}";
    }
    cases.emplace_back("longer every " + std::to_string(every), json + "]");
  }
  // Records read twice whose texts are unescaped by the parser (not plain: a Euro sign), most
  // of the file: the one walk gives up before the parser's room for texts runs out.
  {
    std::string json = "[";
    for (int r = 0; r < 60; ++r) {
      json += r ? ", " : "";
      std::string euros;
      for (int i = 0; i < 60; ++i) euros += "\xE2\x82\xAC";
      json += "{\"A\": \"" + euros + "\", \"S\": \"" +
              std::string(static_cast<std::size_t>(1 + r), 'x') + "\"}";
    }
    cases.emplace_back("texts unescaped twice", json + "]");
  }
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    // The data set a load gave, or its refusal's message in `*error`.
    const auto load = [](auto loader, const std::string& text, std::string* error) {
      std::unique_ptr<platform::TMemoryDataSet> ds;
      *error = "(loaded)";
      try {
        ds = loader("D", text, "x");
      } catch (const rtfreport::EDataSetJson& e) {
        *error = e.what();
      } catch (const std::exception& e) {
        *error = std::string("not EDataSetJson: ") + e.what();
      }
      return ds;
    };
    std::string twoError, oneError;
    const std::unique_ptr<platform::TMemoryDataSet> two =
        load(rtfreport::testOnlyLoadJsonInTwoWalks, json, &twoError);
    const std::unique_ptr<platform::TMemoryDataSet> one =
        load(rtfreport::LoadJsonDataSetFromText, json, &oneError);
    EXPECT_EQ(oneError, twoError);
    if (one == nullptr || two == nullptr) continue;
    ASSERT_EQ(one->FieldDefs().Count(), two->FieldDefs().Count());
    for (int i = 0; i < two->FieldDefs().Count(); ++i) {
      EXPECT_EQ(one->FieldDefs()[i].Name, two->FieldDefs()[i].Name);
      EXPECT_EQ(one->FieldDefs()[i].DataType, two->FieldDefs()[i].DataType);
      EXPECT_EQ(one->FieldDefs()[i].Size, two->FieldDefs()[i].Size) << two->FieldDefs()[i].Name;
    }
    platform::ExpectSameRecords(*two, *one);
  }
}
