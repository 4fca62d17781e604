// Key field engines: the comparison of every field type that can be a key, ignore-case text
// fields, the "NumbersOnly" engine and exact extended values.
#include "storage/key/key_field_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/storage/key/key_test_support.h"

namespace tessera {
namespace {

using keytest::FieldDef;
using keytest::KeyFieldDef;
using keytest::SingleFieldTable;

// One row of the comparison tests. The expected result is checked for equality, not just for its
// sign, and its negation is expected when the operands are swapped, so CompareKeys has to return
// exactly -1, 0 or 1 for these keys.
struct TypeCase {
  const char* name;
  FieldDef field;
  TnxFieldValue a;
  TnxFieldValue b;
  int expected;  // a against b
};

class KeyFieldTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(KeyFieldTypeTest, ComparesByTheTypesOrder) {
  const TypeCase& c = GetParam();
  auto table = SingleFieldTable(c.field);
  const auto a = table->Key(table->RecordWith(0, c.a));
  const auto b = table->Key(table->RecordWith(0, c.b));
  // The swapped call catches an order that depends on which key comes first. Comparing a key with
  // itself matters for the NaN rows: a plain floating-point test says that a NaN differs from
  // itself, while a key must be equal to its own copy or it could not be found again.
  EXPECT_EQ(table->Compare(a, b), c.expected);
  EXPECT_EQ(table->Compare(b, a), -c.expected);
  EXPECT_EQ(table->Compare(a, a), 0);
}

// Where the engine of a one-field key offers the direct order (the index engine's shortcut),
// it orders values and the null key exactly as CompareKeys, ascending and descending.
TEST_P(KeyFieldTypeTest, DirectOrderAgreesWithCompareKeys) {
  const TypeCase& c = GetParam();
  // The direct order carries its own descending flag, taken from the key field, so the two
  // directions need separate tables.
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    KeyFieldDef keyField;
    if (descending) keyField.Descending();
    auto table = SingleFieldTable(c.field, keyField);
    const TnxDirectKeyOrder& order = table->Engine().DirectOrder();
    // Where an engine offers no direct order there is nothing to compare, and the row passes
    // without a check in that direction.
    if (!order.Direct()) continue;
    // The third key comes from an untouched record, so its field is null. The loops below then
    // make nine pairs: each of the three keys against all three, itself included, with the null
    // key on either side.
    const std::vector<uint8_t> keys[] = {table->Key(table->RecordWith(0, c.a)),
                                         table->Key(table->RecordWith(0, c.b)),
                                         table->Key(table->NewRecord())};
    for (const auto& x : keys) {
      for (const auto& y : keys) {
        // DirectCompare already reverses its result for a descending order, so both sides have the
        // same sign and nothing is negated here.
        EXPECT_EQ(keytest::DirectCompare(order, x.data(), y.data()), table->Compare(x, y));
      }
    }
  }
}

// In the rows below a NaN sorts after infinity, and two NaNs of opposite sign count as equal. This
// gives floating-point keys a total order, which the built-in comparison operators do not provide.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using T = TnxFieldType;
using i64 = int64_t;

// Many pairs are chosen so that a wrong reading of the bytes changes the result. As signed bytes,
// 200 against 100 would be -56 against 100. By the low byte alone, 0x0100 against 0x00FF would be
// 0 against 255. By the low 32 bits alone, 0x1'0000'0000 against 0xFFFF'FFFF would be 0 against
// 4294967295. A value has to suit its field type, because Set fails the test when WriteFieldValue
// refuses it.
const TypeCase kTypeCases[] = {
    {"BooleanFalseFirst", {T::nxtBoolean}, false, true, -1},
    {"BooleanEqual", {T::nxtBoolean}, true, true, 0},
    {"ByteUnsigned", {T::nxtByte}, i64{200}, i64{100}, 1},
    {"Word16Unsigned", {T::nxtWord16}, i64{0xFFFF}, i64{1}, 1},
    {"Word16LowByteOnly", {T::nxtWord16}, i64{0x0100}, i64{0x00FF}, 1},
    {"Word32Unsigned", {T::nxtWord32}, i64{0xFFFF'FFFF}, i64{0x7FFF'FFFF}, 1},
    {"AutoIncUnsigned", {T::nxtAutoInc}, i64{0x8000'0000}, i64{1}, 1},
    {"RecRevUnsigned", {T::nxtRecRev}, i64{0xFFFF'FFFF}, i64{2}, 1},
    {"Int8Signed", {T::nxtInt8}, i64{-1}, i64{1}, -1},
    {"Int8Extremes", {T::nxtInt8}, i64{-128}, i64{127}, -1},
    {"Int16Signed", {T::nxtInt16}, i64{-300}, i64{2}, -1},
    {"Int32Signed", {T::nxtInt32}, i64{-70000}, i64{65536}, -1},
    {"Int32Equal", {T::nxtInt32}, i64{42}, i64{42}, 0},
    {"Int64Signed",
     {T::nxtInt64},
     std::numeric_limits<i64>::min(),
     std::numeric_limits<i64>::max(),
     -1},
    {"Int64HighWords", {T::nxtInt64}, i64{0x1'0000'0000}, i64{0xFFFF'FFFF}, 1},
    {"CurrencyAsInteger", {T::nxtCurrency, 0}, i64{-15000}, i64{10000}, -1},
    {"CurrencySmallSteps", {T::nxtCurrency, 0}, i64{10001}, i64{10000}, 1},
    {"DateSigned", {T::nxtDate}, i64{693594}, i64{693595}, -1},
    {"TimeSigned", {T::nxtTime}, i64{43'200'000}, i64{1}, 1},
    {"SingleNegative", {T::nxtSingle}, -1.5, 0.25, -1},
    {"SingleFraction", {T::nxtSingle}, 0.5, 0.25, 1},
    {"DoubleNegativeOrder", {T::nxtDouble}, -2.0, -1.0, -1},
    {"DoubleZeros", {T::nxtDouble}, -0.0, 0.0, 0},
    {"DoubleInfinity", {T::nxtDouble}, kInf, 1e308, 1},
    {"DoubleNaNAfterNumbers", {T::nxtDouble}, kNaN, kInf, 1},
    {"DoubleNaNEqual", {T::nxtDouble}, kNaN, -kNaN, 0},
    {"DateTime", {T::nxtDateTime}, MakeDateTimeValue(693594, 1), MakeDateTimeValue(693594, 0), 1},
    {"IntervalNegative", {T::nxtInterval}, -86'400'000.0, 1.0, -1},
    {"ExtendedNegative", {T::nxtExtended}, -3.5, -3.25, -1},
    {"ExtendedPositive", {T::nxtExtended}, 1e300, 1e-300, 1},
    {"ExtendedZeros", {T::nxtExtended}, -0.0, 0.0, 0},
    {"ExtendedNaN", {T::nxtExtended}, kNaN, kInf, 1},
    {"ByteArrayUnsigned",
     {T::nxtByteArray, 2},
     std::vector<uint8_t>{0x80, 0x00},
     std::vector<uint8_t>{0x7F, 0xFF},
     1},
    {"ByteArrayInOrder",
     {T::nxtByteArray, 3},
     std::vector<uint8_t>{1, 2, 3},
     std::vector<uint8_t>{1, 2, 4},
     -1},
    {"CharByteValue", {T::nxtChar}, std::string("a"), std::string("b"), -1},
    {"CharCaseMatters", {T::nxtChar}, std::string("a"), std::string("B"), 1},
    {"WideChar", {T::nxtWideChar}, std::u16string(u"a"), std::u16string(u"b"), -1},
    {"ShortString", {T::nxtShortString, 8}, std::string("abc"), std::string("abd"), -1},
    {"ShortStringPrefixFirst", {T::nxtShortString, 8}, std::string("ab"), std::string("abc"), -1},
    {"ShortStringEmpty", {T::nxtShortString, 8}, std::string(""), std::string("\x01"), -1},
    {"ShortStringOrdinalHighBytes",
     {T::nxtShortString, 8},
     std::string("\xE0"),
     std::string("b"),
     1},
    {"ShortStringFull", {T::nxtShortString, 3}, std::string("abc"), std::string("abc"), 0},
    {"NullString", {T::nxtNullString, 8}, std::string("zz"), std::string("zza"), -1},
    {"NullStringCase", {T::nxtNullString, 8}, std::string("Z"), std::string("a"), -1},
    {"WideString", {T::nxtWideString, 8}, std::u16string(u"abc"), std::u16string(u"abd"), -1},
    {"WideStringPrefix", {T::nxtWideString, 8}, std::u16string(u"ab"), std::u16string(u"abc"), -1},
    {"WideStringEqual", {T::nxtWideString, 4}, std::u16string(u"abcd"), std::u16string(u"abcd"), 0},
};

// The row's name becomes part of the test's name, so it must be unique within the table and
// consist of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AllKeyTypes, KeyFieldTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Extended values that one double cannot tell apart still compare by all their bits.
TEST(KeyFieldExtendedTest, ComparesAllSignificandBits) {
  auto table = SingleFieldTable({T::nxtExtended});
  // 1.0 is significand 0x8000000000000000, exponent 0x3FFF.
  auto extended = [](uint64_t significand, uint16_t signAndExponent) {
    // The ten bytes are little-endian: the significand in bytes 0 to 7, then sign and exponent in
    // bytes 8 and 9. For 1.0 byte 7 is 0x80, byte 8 is 0xFF and byte 9 is 0x3F; the other bytes
    // are zero.
    std::vector<uint8_t> bytes(10);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(significand >> (8 * i));
    bytes[8] = static_cast<uint8_t>(signAndExponent);
    bytes[9] = static_cast<uint8_t>(signAndExponent >> 8);
    return bytes;
  };
  struct Case {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int expected;
  };
  // The first two rows differ in the lowest of 64 significand bits, which a double with its 53
  // bits would round away; with the sign bit set (0xBFFF) the larger magnitude comes first. In the
  // third and the last row the exponent decides against the larger significand.
  const Case cases[] = {
      {extended(0x8000'0000'0000'0001, 0x3FFF), extended(0x8000'0000'0000'0000, 0x3FFF), 1},
      {extended(0x8000'0000'0000'0001, 0xBFFF), extended(0x8000'0000'0000'0000, 0xBFFF), -1},
      {extended(0xFFFF'FFFF'FFFF'FFFF, 0x3FFE), extended(0x8000'0000'0000'0000, 0x3FFF), -1},
      {extended(0, 0x0000), extended(0, 0x8000), 0},                      // +0 and -0
      {extended(0x0000'0000'0000'0001, 0x0000), extended(0, 0x0000), 1},  // a denormal
      {extended(0x8000'0000'0000'0000, 0x7FFF), extended(0xFFFF'FFFF'FFFF'FFFF, 0x7FFE), 1},
  };
  for (const Case& c : cases) {
    auto a = table->NewRecord();
    auto b = table->NewRecord();
    // The bytes are stored raw because the extended values passed through RecordWith in this file
    // are doubles, which could not carry the lowest significand bit.
    table->SetRaw(a, 0, c.a);
    table->SetRaw(b, 0, c.b);
    EXPECT_EQ(table->Compare(table->Key(a), table->Key(b)), c.expected);
    EXPECT_EQ(table->Compare(table->Key(b), table->Key(a)), -c.expected);
  }
}

TEST(KeyFieldStringBuildTest, StringKeysHoldOnlyTheCharacters) {
  struct Case {
    FieldDef field;
    std::vector<uint8_t> fieldBytes;  // raw, possibly with leftovers behind the characters
    std::vector<uint8_t> keyBytes;
  };
  // The wide rows hold two units of two bytes and a two-byte terminator, six bytes in all. In the
  // first of them the second unit is zero and ends the text, so the 'z' is dropped. In the other
  // both units are characters, and 'z' sits where the terminator belongs, so the key gets zeros
  // there.
  const Case cases[] = {
      // Bytes after the characters are not significant and do not reach the key.
      {{T::nxtShortString, 4}, {2, 'a', 'b', 'x', 'y'}, {2, 'a', 'b', 0, 0}},
      // A damaged length byte is cut to the field's units.
      {{T::nxtShortString, 4}, {200, 'a', 'b', 'c', 'd'}, {4, 'a', 'b', 'c', 'd'}},
      {{T::nxtNullString, 4}, {'a', 0, 'x', 'y', 0}, {'a', 0, 0, 0, 0}},
      // A null string without its terminator keeps units characters and is terminated.
      {{T::nxtNullString, 4}, {'a', 'b', 'c', 'd', 'e'}, {'a', 'b', 'c', 'd', 0}},
      {{T::nxtWideString, 2}, {'a', 0, 0, 0, 'z', 0}, {'a', 0, 0, 0, 0, 0}},
      {{T::nxtWideString, 2}, {'a', 0, 'b', 0, 'z', 0}, {'a', 0, 'b', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto table = SingleFieldTable(c.field);
    auto record = table->NewRecord();
    // SetRaw insists on the field's full length: for 4 units that is 5 bytes, a length byte or
    // terminator included.
    table->SetRaw(record, 0, c.fieldBytes);
    const auto key = table->Key(record);
    // The first key byte is the null map, one byte for a single key field, so the string part
    // starts at offset 1.
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 1, key.end()), c.keyBytes)
        << FieldTypeName(c.field.type);
  }
}

TEST(KeyFieldIgnoreCaseTest, TextFieldsCanIgnoreCase) {
  struct Case {
    FieldDef field;
    bool ignoreCase;
    std::string a;
    std::string b;
    int expected;
  };
  // In the third row the case flag decides the order: folded, 'D' follows 'C' and the result is 1,
  // while by plain byte values 'A' (0x41) would already sort before 'a' (0x61).
  const Case cases[] = {
      {{T::nxtShortString, 8}, true, "abc", "ABC", 0},
      {{T::nxtShortString, 8}, false, "abc", "ABC", 1},
      {{T::nxtShortString, 8}, true, "Abd", "abC", 1},
      {{T::nxtShortString, 8}, true, "\xE0", "\xC0", 0},  // a grave: Windows-1252 case pair
      {{T::nxtShortString, 8}, true, "\x9A", "\x8A", 0},  // s caron
      {{T::nxtShortString, 8}, true, "[", "a", 1},        // upper-cased 'A' (0x41) is before '['
      {{T::nxtShortString, 8}, false, "[", "a", -1},
      {{T::nxtNullString, 8}, true, "Rossi", "ROSSI", 0},
      {{T::nxtNullString, 8}, true, "rossi", "ROSSO", -1},
      {{T::nxtChar}, true, "q", "Q", 0},
      {{T::nxtChar}, false, "q", "Q", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // WithIgnoreCase sets the optional even when given false, so both kinds of row use a
    // TnxTextKeyFieldDescriptor and differ in its flag alone.
    auto table = SingleFieldTable(c.field, KeyFieldDef().WithIgnoreCase(c.ignoreCase));
    EXPECT_EQ(table->Engine().KeyFieldEngine(0).IgnoreCase(), c.ignoreCase);
    const auto a = table->Key(table->RecordWith(0, c.a));
    const auto b = table->Key(table->RecordWith(0, c.b));
    EXPECT_EQ(table->Compare(a, b), c.expected);
    EXPECT_EQ(table->Compare(b, a), -c.expected);
  }
}

TEST(KeyFieldNumbersOnlyTest, StringKeysKeepOnlyTheDigits) {
  struct Case {
    FieldDef field;
    std::string value;
    int32_t partialLength;
    std::string digits;
  };
  // The partial length counts the digits kept, not the characters read: "a1b2c3d4" with 3 gives
  // "123", although the third digit is the sixth character. In the rows with 0 all digits are
  // kept.
  const Case cases[] = {
      {{T::nxtShortString, 20}, "(06) 12-34", 0, "061234"},
      {{T::nxtShortString, 20}, "no digits", 0, ""},
      {{T::nxtShortString, 20}, "a1b2c3d4", 3, "123"},
      {{T::nxtNullString, 20}, "+39 055 1234", 0, "390551234"},
      {{T::nxtNullString, 20}, "+39 055 1234", 4, "3905"},
      {{T::nxtWideString, 20}, "tel. 0-1-2", 0, "012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto numbers = SingleFieldTable(c.field, KeyFieldDef().WithEngine("NumbersOnly"));
    auto plain = SingleFieldTable(c.field);
    const bool wide = c.field.type == T::nxtWideString;
    // Wide fields take a UTF-16 value. Widening one char at a time is enough because the texts in
    // the table are ASCII.
    auto value = [&](const std::string& text) -> TnxFieldValue {
      if (wide) return std::u16string(text.begin(), text.end());
      return text;
    };
    const auto key = numbers->Key(numbers->RecordWith(0, value(c.value)), 1, c.partialLength);
    // The key equals the plain key of the digits alone.
    const auto expected = plain->Key(plain->RecordWith(0, value(c.digits)));
    // Whole keys are compared, including the null map and the bytes behind the digits. So "no
    // digits" has to give the key of an empty string that is present, not the key of a null field,
    // and nothing of the removed text may remain.
    EXPECT_EQ(key, expected);
  }
  // Values that differ only in their other characters key alike.
  auto table = SingleFieldTable({T::nxtShortString, 20}, KeyFieldDef().WithEngine("NumbersOnly"));
  // The first two values both reduce to "061234". The third gives "070", which is shorter but
  // sorts after them because its second digit is 7 and not 6.
  const auto a = table->Key(table->RecordWith(0, std::string("06/1234")));
  const auto b = table->Key(table->RecordWith(0, std::string("06-12 34")));
  const auto c = table->Key(table->RecordWith(0, std::string("07-0")));
  EXPECT_EQ(table->Compare(a, b), 0);
  EXPECT_EQ(table->Compare(a, c), -1);
  // Other types build as the standard engine does.
  auto integers = SingleFieldTable({T::nxtInt32}, KeyFieldDef().WithEngine("NumbersOnly"));
  // Reducing an integer to its digits would lose the sign and make 5 and -5 equal; the result -1
  // shows that the signed order is kept.
  const auto five = integers->Key(integers->RecordWith(0, i64{5}));
  const auto minus = integers->Key(integers->RecordWith(0, i64{-5}));
  EXPECT_EQ(integers->Compare(minus, five), -1);
}

}  // namespace
}  // namespace tessera
