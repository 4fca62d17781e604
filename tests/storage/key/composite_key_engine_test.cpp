// The composite key engine: key layout with its null map, null ordering, field counts and
// partial keys, descending fields and the errors of building keys and creating the engine.
#include "storage/key/composite_key_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "tests/storage/key/key_test_support.h"

namespace tessera {
namespace {

using keytest::ExpectError;
using keytest::FieldDef;
using keytest::KeyFieldDef;
using keytest::KeyTable;

constexpr auto kInt32 = TnxFieldType::nxtInt32;
constexpr auto kShort = TnxFieldType::nxtShortString;

TEST(CompositeKeyLayoutTest, NullMapComesFirstAndFieldsFollowInKeyOrder) {
  // Key fields in another order than the record's: f2 (Int32), f0 (short string of 3), f1.
  KeyTable table({{kShort, 3}, {TnxFieldType::nxtWord16}, {kInt32}}, {2, 0, 1});
  const TnxCompositeKeyEngine& engine = table.Engine();
  EXPECT_EQ(engine.NullMapLength(), 1);
  EXPECT_EQ(engine.KeyLength(), 1 + 4 + 4 + 2);
  EXPECT_EQ(engine.KeyLength(), table.KeyDescriptor().KeyLength());
  EXPECT_EQ(engine.KeyFieldOffset(0), 1);
  EXPECT_EQ(engine.KeyFieldOffset(1), 5);
  EXPECT_EQ(engine.KeyFieldOffset(2), 9);

  auto record = table.NewRecord();
  table.Set(record, 2, int64_t{-2});
  table.Set(record, 0, std::string("ab"));
  // f1 stays null: its null bit (bit 2) stays set, as do the spare bits; its bytes are zero.
  const std::vector<uint8_t> expected = {0xFC, 0xFE, 0xFF, 0xFF, 0xFF, 2, 'a', 'b', 0, 0, 0};
  EXPECT_EQ(table.Key(record), expected);
}

TEST(CompositeKeyLayoutTest, NullBitsAreLeastSignificantFirstAcrossBytes) {
  // Ten Byte fields: the null map takes two bytes.
  std::vector<FieldDef> fields(10, FieldDef{TnxFieldType::nxtByte});
  std::vector<KeyFieldDef> keyFields;
  for (int32_t i = 0; i < 10; ++i) keyFields.emplace_back(i);
  KeyTable table(fields, keyFields);
  ASSERT_EQ(table.Engine().NullMapLength(), 2);

  struct Case {
    std::vector<int32_t> givenFields;
    uint8_t map0;
    uint8_t map1;
  };
  const Case cases[] = {
      {{}, 0xFF, 0xFF},  // no field given: every bit of the map set
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x00, 0xFC},
      {{1, 2, 3, 4, 5, 6, 7, 9}, 0x01, 0xFD},  // fields 0 and 8 null
      {{0, 1, 2, 3, 4, 5, 6, 8, 9}, 0x80, 0xFC},
  };
  for (const Case& c : cases) {
    auto record = table.NewRecord();
    for (int32_t f : c.givenFields) table.Set(record, f, int64_t{f + 1});
    const auto key = table.Key(record);
    EXPECT_EQ(key[0], c.map0);
    EXPECT_EQ(key[1], c.map1);
    for (int32_t f = 0; f < 10; ++f) {
      EXPECT_EQ(TnxCompositeKeyEngine::KeyFieldIsNull(key.data(), f),
                std::find(c.givenFields.begin(), c.givenFields.end(), f) == c.givenFields.end());
    }
  }
}

TEST(CompositeKeyCompareTest, NullsSortFirstAndLaterFieldsBreakTies) {
  KeyTable table({{kInt32}, {kShort, 8}}, {0, 1});
  using Int = std::optional<TnxFieldValue>;
  struct Case {
    Int a0, a1, b0, b1;
    int expected;
  };
  const auto i = [](int64_t v) { return Int(TnxFieldValue(v)); };
  const auto s = [](const char* v) { return Int(TnxFieldValue(std::string(v))); };
  const Case cases[] = {
      {Int(), s("b"), Int(), s("a"), 1},  // both first fields null: the second decides
      {Int(), s("a"), Int(), s("a"), 0},
      {Int(), Int(), Int(), Int(), 0},       // two nulls are equal
      {Int(), s("z"), i(-100), s("a"), -1},  // null before any value, even a negative one
      {i(0), Int(), i(0), s(""), -1},        // null before an empty string
      {i(7), s("x"), i(7), s("x"), 0},
      {i(7), s("x"), i(8), s("a"), -1},  // the first unequal field gives the answer
  };
  for (const Case& c : cases) {
    auto a = table.NewRecord();
    auto b = table.NewRecord();
    if (c.a0) table.Set(a, 0, *c.a0);
    if (c.a1) table.Set(a, 1, *c.a1);
    if (c.b0) table.Set(b, 0, *c.b0);
    if (c.b1) table.Set(b, 1, *c.b1);
    const auto ka = table.Key(a);
    const auto kb = table.Key(b);
    EXPECT_EQ(table.Compare(ka, kb), c.expected);
    EXPECT_EQ(table.Compare(kb, ka), -c.expected);
  }
}

TEST(CompositeKeyCompareTest, FieldCountLimitsTheFieldsBuiltAndCompared) {
  KeyTable table({{kInt32}, {kInt32}, {kInt32}}, {0, 1, 2});
  auto a = table.NewRecord();
  auto b = table.NewRecord();
  for (int32_t f = 0; f < 3; ++f) {
    table.Set(a, f, int64_t{10 * f});
    table.Set(b, f, int64_t{10 * f + (f == 2 ? 1 : 0)});  // differ in the last field only
  }
  struct Case {
    int32_t fieldCount;
    int expected;
    uint8_t nullMap;  // of a key built with that count
  };
  const Case cases[] = {
      {0, -1, 0xF8},                 // 0: all fields
      {3, -1, 0xF8}, {9, -1, 0xF8},  // more than there are: all
      {2, 0, 0xFC},                  // fields beyond the count stay null ("not given")
      {1, 0, 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fieldCount);
    const auto ka = table.Key(a, c.fieldCount);
    EXPECT_EQ(ka[0], c.nullMap);
    EXPECT_EQ(table.Compare(table.Key(a), table.Key(b), c.fieldCount), c.expected);
  }
}

TEST(CompositeKeyPartialTest, PartialStringKeysMatchOnTheirFirstCharacters) {
  struct Case {
    TnxFieldType type;
    int32_t units;
  };
  const Case types[] = {
      {kShort, 10}, {TnxFieldType::nxtNullString, 10}, {TnxFieldType::nxtWideString, 10}};
  for (const Case& t : types) {
    SCOPED_TRACE(FieldTypeName(t.type));
    // A key over (Int32, string): field count 2 with a partial length takes the Int32 whole and
    // the string partially.
    KeyTable table({{kInt32}, {t.type, t.units}}, {0, 1});
    auto value = [&](const char* text) -> TnxFieldValue {
      if (t.type == TnxFieldType::nxtWideString) {
        return std::u16string(text, text + std::char_traits<char>::length(text));
      }
      return std::string(text);
    };
    auto record = [&](int64_t number, const char* text) {
      auto r = table.NewRecord();
      table.Set(r, 0, number);
      table.Set(r, 1, value(text));
      return r;
    };
    const auto search = table.Key(record(1, "abcdef"), 2, 3);
    // The partial key holds only "abc".
    const auto same = table.Key(record(1, "abc"));
    EXPECT_EQ(search, same);

    struct Row {
      int64_t number;
      const char* text;
      int expected;  // search key against the row's full key, partially
    };
    const Row rows[] = {
        {1, "abc", 0}, {1, "abcxyz", 0}, {1, "abd", -1}, {1, "abb", 1},
        {1, "ab", 1},  {0, "abc", 1},    {2, "abc", -1},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.text);
      const auto full = table.Key(record(row.number, row.text));
      EXPECT_EQ(table.Compare(search, full, 2, 3), row.expected);
      EXPECT_EQ(table.Compare(full, search, 2, 3), -row.expected);
    }
    // Compared whole, the rows that matched partially differ.
    EXPECT_EQ(table.Compare(table.Key(record(1, "abcxyz")), same), 1);
  }
}

TEST(CompositeKeyPartialTest, PartialLengthWithoutFieldCountCutsTheFirstField) {
  KeyTable table({{kShort, 8}, {kInt32}}, {0, 1});
  auto r = table.NewRecord();
  table.Set(r, 0, std::string("Rossi"));
  table.Set(r, 1, int64_t{5});
  for (int32_t fieldCount : {0, 1}) {
    const auto key = table.Key(r, fieldCount, 3);
    // Null map: f0 given, f1 not; then "Ros".
    const std::vector<uint8_t> expected = {0xFE, 3, 'R', 'o', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(key, expected);
  }
}

TEST(CompositeKeyPartialTest, PartialKeysRefuseFieldsThatAreNotStrings) {
  KeyTable table({{kInt32}, {kShort, 4}}, {0, 1});
  auto withValue = table.RecordWith(0, int64_t{3});
  ExpectError([&] { table.Key(withValue, 1, 2); }, 10000, "Invalid field type.");
  ExpectError([&] { table.Key(withValue, 0, 2); }, 10000, "Invalid field type.");
  // A null field taken partially stays null; there is nothing to cut.
  auto empty = table.NewRecord();
  EXPECT_EQ(table.Key(empty, 1, 2)[0], 0xFF);
  // Comparing partially over a field that is not a string compares it whole.
  auto other = table.RecordWith(0, int64_t{4});
  EXPECT_EQ(table.Compare(table.Key(withValue), table.Key(other), 1, 2), -1);
}

TEST(CompositeKeyCompareTest, DescendingFieldsReverseTheirOrder) {
  KeyTable table({{kInt32}, {kInt32}}, {KeyFieldDef(0).Descending(), 1});
  using Value = std::optional<TnxFieldValue>;
  struct Case {
    Value a0;
    int64_t a1;
    Value b0;
    int64_t b1;
    int expected;
  };
  const Case cases[] = {
      {int64_t{5}, 0, int64_t{3}, 0, -1},  // 5 before 3
      {int64_t{3}, 0, int64_t{5}, 0, 1},  {int64_t{-1}, 0, int64_t{1}, 0, 1},
      {int64_t{4}, 1, int64_t{4}, 2, -1},  // the second field is still ascending
      {Value(), 0, int64_t{4}, 0, 1},      // the descending field lists values, then nulls
  };
  for (const Case& c : cases) {
    auto a = table.NewRecord();
    auto b = table.NewRecord();
    if (c.a0) table.Set(a, 0, *c.a0);
    table.Set(a, 1, c.a1);
    if (c.b0) table.Set(b, 0, *c.b0);
    table.Set(b, 1, c.b1);
    EXPECT_EQ(table.Compare(table.Key(a), table.Key(b)), c.expected);
  }
}

TEST(CompositeKeyErrorTest, CreatingAndBuildingReportTheirErrors) {
  {
    KeyTable table({{kInt32}}, {0});
    std::vector<uint8_t> key(static_cast<size_t>(table.Engine().KeyLength()));
    ExpectError([&] { table.Engine().BuildKey(nullptr, 1, key.data(), 0, 0); }, 9986,
                "Invalid parameter.");
  }
  const TnxFieldType blobTypes[] = {TnxFieldType::nxtBlob, TnxFieldType::nxtBlobMemo,
                                    TnxFieldType::nxtBlobGraphic};
  for (TnxFieldType type : blobTypes) {
    SCOPED_TRACE(FieldTypeName(type));
    KeyTable table({{kInt32}, {type}}, {0, 1});
    ExpectError([&] { table.Engine(); }, 12289, "Capability not supported.");
  }
  {
    KeyTable table({{kShort, 5}}, {KeyFieldDef(0).WithEngine("LettersOnly")});
    ExpectError([&] { table.Engine(); }, 15503,
                "CompositeKeyFieldEngine \"LettersOnly\" is not registered");
  }
}

}  // namespace
}  // namespace tessera
