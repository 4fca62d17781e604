// Round trips through nx1tool: what export writes, import reads back, in JSON (plain and with
// the field types) and in CSV, with accents, memos of several lines and BLOBs; import --replace
// gives the table with an edited value, all or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "storage/table/report_table.h"
#include "storage/table/table_store.h"
#include "tests/tools/tool_runner.h"

namespace tessera {
namespace {

using Json = nlohmann::ordered_json;
using tooltest::RunOptions;
using tooltest::RunResult;

// Drives nx1tool against a scratch table and checks that what import stores is what export prints.
// The fixture creates the table through the storage library, closes it and fills it by importing
// two JSON records, so each test starts from data that already passed through import once. The
// tests then export, feed the output or an edited or broken variant back with --replace, and
// compare parsed records, or raw file bytes where nothing may change. Comparisons made after a
// replace sort the records first, while ExportGivesBackWhatWasImported relies on the order of
// insertion.
std::string AllBytes() {
  std::string bytes;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>((b * 7 + round) & 0xFF));
  }
  return bytes;
}

// Packs three bytes into 24 bits and emits four digits of six bits, with '=' for the digits a
// short last group lacks. The bytes 00 01 FF give "AAH/"; the 10240 bytes of AllBytes leave one
// byte over, so that text ends in "==".
std::string Base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t comes before the shift because char may be signed: 0xFF would otherwise
    // widen to -1 and set the bits of the other two bytes as well.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

// The report table with fields of more types: a picture and a plain BLOB, characters, a time and
// a date and time.
class Nx1toolRoundTrip : public ::testing::Test {
 protected:
  // The table is closed before the tool opens it. A failed ASSERT here is fatal, so googletest
  // skips the test body instead of running it on a half-filled table.
  void SetUp() override {
    table_ = dir_.File("report.nx1");
    auto dictionary = MakeReportDictionary();
    dictionary->AddField("Foto", "", TnxFieldType::nxtBlobGraphic, 0, 0, false);
    dictionary->AddField("Allegato", "", TnxFieldType::nxtBlob, 0, 0, false);
    dictionary->AddField("Sesso", "", TnxFieldType::nxtChar, 1, 0, false);
    dictionary->AddField("Iniziale", "", TnxFieldType::nxtWideChar, 1, 0, false);
    dictionary->AddField("Ora", "", TnxFieldType::nxtTime, 0, 0, false);
    dictionary->AddField("Quando", "", TnxFieldType::nxtDateTime, 0, 0, false);
    TnxTableStore::Create(table_, *dictionary)->Close();

    // Holds what a CSV cell must quote (comma, quotes, line breaks) and mixes CRLF with lone LF,
    // so a conversion of line ends on the way would show.
    const std::string memo =
        "Perch\xC3\xA9 citt\xC3\xA0 \xE2\x82\xAC\r\nseconda riga \"cos\xC3\xAC\", s\xC3\xAC;\n"
        "terza riga\tcon tab\n";
    Json first = {{"Cognome", "D'Ann\xC3\xA0"},
                  {"Nome", "Nicol\xC3\xB2, jr."},
                  {"Data", "1970-05-31"},
                  {"Anno", 2025},
                  {"Precedenti", memo},
                  {"Peso1", 40},
                  {"Foto", Base64(AllBytes())},
                  {"Allegato", Base64(std::string("\0\x01\xFF", 3))},
                  {"Sesso", "M"},
                  {"Iniziale", "\xC5\xBD"},
                  {"Ora", "08:05:09.007"},
                  {"Quando", "0987-02-28T23:59:59.999"}};
    // Empty texts here are distinct from absent keys: Foto is given as "" and must come back as
    // "", while Allegato is left out and must come back null.
    Json second = {{"Cognome", ""},
                   {"Corsi", "\xE2\x82\xAC 12\n\n"},
                   {"Foto", ""},
                   {"Sesso", ""},
                   {"Iniziale", ""}};
    data_ = Json::array({first, second});
    dir_.Write("data.json", data_.dump());
    const RunResult r = Run({"import", table_, dir_.File("data.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "imported 2 records\n");
  }

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return tooltest::RunTool(dir_, args, options);
  }
  // Uses EXPECT because ASSERT needs a function returning void. If the output is not JSON, parse
  // throws and the calling test fails there.
  Json Export() {
    const RunResult r = Run({"export", table_});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
  }
  // The records regardless of their order (deleting and inserting again may reorder the
  // records of the sequential access index).
  static std::vector<std::string> Contents(const Json& records) {
    std::vector<std::string> rows;
    // The dump is compared as text, so the order of keys matters as well; ordered_json keeps them
    // as parsed, and assigning to an existing key does not move it. Sorting the rows rather than
    // putting them in a set keeps duplicates visible.
    for (const Json& record : records) rows.push_back(record.dump());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string Bytes() const { return ostrevia_test::ScratchDir::ReadAll(table_); }

  ostrevia_test::ScratchDir dir_;
  std::string table_;
  Json data_;
};

TEST_F(Nx1toolRoundTrip, ExportGivesBackWhatWasImported) {
  const Json records = Export();
  ASSERT_EQ(records.size(), 2u);
  // Only the keys that were imported are compared here. The record is const, so operator[] needs
  // the key to be present: export has to write null fields too, not drop them.
  for (const auto& [key, value] : data_[0].items()) EXPECT_EQ(records[0][key], value) << key;
  EXPECT_EQ(records[0]["Peso2"], 0);  // a default
  EXPECT_TRUE(records[0]["Corsi"].is_null());
  EXPECT_EQ(records[1]["Cognome"], "");
  EXPECT_EQ(records[1]["Corsi"], data_[1]["Corsi"]);
  EXPECT_EQ(records[1]["Foto"], "");  // an empty BLOB
  EXPECT_TRUE(records[1]["Allegato"].is_null());
  EXPECT_EQ(records[1]["Sesso"], "");  // a zero character
  EXPECT_EQ(records[1]["Iniziale"], "");
  EXPECT_EQ(Run({"check", table_}).out, "no faults found\n");
}

// Each form export writes, read back with --replace, gives the same export again; an edited
// value comes back edited.
TEST_F(Nx1toolRoundTrip, ImportReplaceReadsEveryFormExportWrites) {
  // Taken once, before any replace. Each pass of the loop below imports over the table the
  // previous pass left, so a value lost in one form cannot become the new baseline.
  const std::string reference = Run({"export", table_}).out;
  struct Case {
    const char* name;
    std::vector<std::string> exportArgs;
  };
  const Case cases[] = {
      {"json", {"--json"}},
      {"json with fields", {"--json", "--with-fields"}},
      {"csv", {"--csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File(std::string("export-") + c.name);
    std::vector<std::string> args = {"export", table_, "-o", out};
    args.insert(args.end(), c.exportArgs.begin(), c.exportArgs.end());
    ASSERT_EQ(Run(args).status, 0);
    const RunResult r = Run({"import", table_, out, "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 2 records in place of 2 records\n");
    EXPECT_EQ(Contents(Export()), Contents(Json::parse(reference)));
  }

  // Edit a value of the export and replace: the table holds the edited value, nothing more.
  Json records = Json::parse(reference);
  // The index refers to the parsed reference, not to the table's present order, which is why the
  // result is compared through Contents.
  records[0]["Nome"] = "Nicol\xC3\xB2 Maria";
  records[1]["Precedenti"] = "una\r\ndue";
  // Indented by one space, so import also meets records spread over several lines, unlike the
  // compact dump SetUp writes.
  dir_.Write("edited.json", records.dump(1));
  ASSERT_EQ(Run({"import", table_, dir_.File("edited.json"), "--replace"}).status, 0);
  EXPECT_EQ(Contents(Export()), Contents(records));

  // The CSV form edited the same way, read from standard input.
  std::string csv = Run({"export", table_, "--csv"}).out;
  const size_t at = csv.find("Nicol\xC3\xB2 Maria");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length in bytes, not characters: "Nicol" 5, the accented o 2, the space 1, "Maria"
  // 5. Neither the old nor the new name holds a comma, so the cell needs no quotes before or
  // after.
  csv.replace(at, 13, "Nicola");
  dir_.Write("edited.csv", csv);
  // Standard input has no file name and no format option is passed, so import has to recognise CSV
  // from the data itself.
  const RunResult r =
      Run({"import", table_, "-", "--replace"}, RunOptions{.stdinPath = dir_.File("edited.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  records[0]["Nome"] = "Nicola";
  EXPECT_EQ(Contents(Export()), Contents(records));
  EXPECT_EQ(Run({"check", table_}).out, "no faults found\n");
}

TEST_F(Nx1toolRoundTrip, WithFieldsCarriesTheDictionaryTypes) {
  const RunResult r = Run({"export", table_, "--with-fields"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = Json::parse(r.out);
  ASSERT_TRUE(j["fields"].is_array());
  const Json& fields = j["fields"];
  // Returns a copy, or a null value when no field has the name. Indexing that null with "type"
  // gives null again, so a missing field fails the comparison instead of ending the test program.
  auto field = [&](const std::string& name) {
    for (const Json& f : fields) {
      if (f["name"] == name) return f;
    }
    return Json();
  };
  // ordered_json compares objects member by member in sequence, so this also fixes the order in
  // which export writes the attributes.
  EXPECT_EQ(field("Cognome"), Json::parse(R"({"name": "Cognome", "type": "nxtShortString",
      "units": 35, "decimals": 0, "required": false})"));
  EXPECT_EQ(field("Foto")["type"], "nxtBlobGraphic");
  EXPECT_EQ(field("Precedenti")["type"], "nxtBlobMemo");
  EXPECT_EQ(j["records"], Export());
}

TEST_F(Nx1toolRoundTrip, RefusedReplaceChangesNothing) {
  const std::string before = Bytes();
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {"a bad record after good ones",
       R"([{"Cognome": "A"}, {"Cognome": "B", "Peso3": "x"}])",
       {},
       "record 2, field \"Peso3\": an integer is expected for a nxtInt16"},
      {"not base64",
       R"([{"Foto": "***"}])",
       {},
       "record 1, field \"Foto\": the text is not valid base64"},
      {"fields of another table",
       R"({"fields": [{"name": "Cognome", "type": "nxtInt32"}], "records": []})",
       {},
       "fields: \"Cognome\" is nxtInt32 in the data but nxtShortString in the table"},
      {"unknown column",
       "Cognome,Soprannome\r\nRossi,Ciccio\r\n",
       {},
       "column 2: the table has no field \"Soprannome\""},
      {"short row", "Cognome,Nome\r\nRossi\r\n", {}, "record 1: 1 cells where the header has 2"},
      {"CSV given as JSON",
       "Cognome\r\nRossi\r\n",
       {"--json"},
       "must hold a JSON array of records"},
      {"JSON broken inside a record",
       R"([{"Cognome": "A"},
{"Cognome": tru}])",
       {},
       "not valid JSON in the value that begins at line 2"},
      {"cut short", R"([{"Cognome": "A"}, {"Cogn)", {}, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("bad.data", c.data);
    std::vector<std::string> args = {"import", table_, dir_.File("bad.data"), "--replace"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
    // Compared with the bytes read before the first case, so neither the deletion of the old
    // records nor a partial insert may leave a trace in the file.
    EXPECT_EQ(Bytes(), before);
  }
}

// Every character of Windows-1252 (bytes 1 to 255, controls and quotes included) comes back
// from export as the character it is, in a text field and in a memo, in JSON and in CSV.
TEST_F(Nx1toolRoundTrip, EveryWindows1252CharacterComesBack) {
  // The characters of bytes 0x80-0x9F; the five bytes Windows-1252 leaves free stand for the
  // control characters of the same number.
  static const char32_t kHigh[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string all;
  // Starts at 1, so the zero byte is left out and 255 characters result. Byte 0x80 becomes U+20AC
  // through kHigh, 0x81 stays U+0081, and from 0xA0 up the byte and the code point have the same
  // number.
  for (char32_t b = 1; b < 256; ++b) all += b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
  const auto utf8 = [](const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        // Three bytes are enough, as the highest code point in the table is U+2122. U+20AC becomes
        // E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  Json records = Json::array();
  // Cognome holds 35 characters, so the 255 are spread over eight records, the last with 10. The
  // cut is made on code points before encoding, so it cannot split a UTF-8 sequence. The memo
  // carries the whole set in each record.
  for (size_t at = 0; at < all.size(); at += 35) {
    records.push_back({{"Cognome", utf8(all.substr(at, 35))}, {"Precedenti", utf8(all)}});
  }
  dir_.Write("all.json", records.dump());
  ASSERT_EQ(Run({"import", table_, dir_.File("all.json"), "--replace"}).status, 0);
  // Reduces each record to the two fields under test, leaving out the defaults and nulls that
  // export adds and the imported data lacks. A null in either field makes get throw, which fails
  // the test.
  const auto texts = [](const Json& exported) {
    std::vector<std::string> rows;
    for (const Json& record : exported) {
      rows.push_back(record["Cognome"].get<std::string>() + "|" +
                     record["Precedenti"].get<std::string>());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<std::string> expected = texts(records);
  ASSERT_EQ(texts(Export()), expected);

  const std::string csv = dir_.File("all.csv");
  ASSERT_EQ(Run({"export", table_, "--csv", "-o", csv}).status, 0);
  // The CSV replaces the very records it was exported from, so the expected rows are unchanged.
  const RunResult r = Run({"import", table_, csv, "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(texts(Export()), expected);
}

}  // namespace
}  // namespace tessera
