// The field mappers between the engine record buffer and the platform field buffers: every
// engine type's platform type and size, the conversions both ways with their edge cases, and
// the per-field tables a data set builds at open.
#include "client/field_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "platform/bytes/endian.h"
#include "platform/data/db_error.h"
#include "storage/dict/record_layout.h"

namespace tessera {
namespace {

using platform::TFieldType;

// One field of every engine type, in type order, then a hidden field.
class MappingFixture : public ::testing::Test {
 protected:
  // Fields are added in enum order, so a type's enum value is also its 0-based dictionary index,
  // and its field number is one higher. A type with value 3 is index 3 and field 4. The tests rely
  // on this when they turn types into indexes. The record is left as InitRecord makes it, with its
  // fields null.
  void SetUp() override {
    for (int t = 0; t < kFieldTypeCount; ++t) {
      const auto type = static_cast<TnxFieldType>(t);
      // Sized types get 5 units, short enough for the tests to write out whole fields by hand and
      // to overrun them with a few characters. Other types take 0 units.
      dict_.AddField(std::string("F") + std::string(FieldTypeName(type)), "", type,
                     IsSizedFieldType(type) ? 5 : 0, 0, false);
    }
    // The hidden field goes last so that it doesn't shift the numbers of the typed fields. Its own
    // number is kFieldTypeCount + 1.
    TnxFieldDescriptor* hidden = dict_.AddField("Hidden", "", TnxFieldType::nxtInt32, 0);
    hidden->SetHidden(true);
    // The layout has to be prepared before RecordLength can size the buffer, and the hidden flag
    // is set before Build reads the dictionary.
    dict_.Prepare();
    record_.assign(static_cast<std::size_t>(dict_.RecordLength()), 0);
    dict_.InitRecord(record_.data());
    table_.Build(dict_);
  }

  // Field number (1-based) of the field of `type`.
  static int No(TnxFieldType type) { return static_cast<int>(type) + 1; }
  // Points into record_, so a test can plant or inspect stored bytes without going through a
  // mapper. The dictionary counts fields from 0 while table_ counts from 1, so the enum value is
  // used here without the + 1 of No().
  uint8_t* Bytes(TnxFieldType type) {
    return dict_.FieldPtr(record_.data(), static_cast<int32_t>(type));
  }

  TnxDataDictionary dict_;
  // Google Test constructs a new fixture for each test, so no test sees the values another one
  // wrote here.
  std::vector<uint8_t> record_;
  TnxFieldMapTable table_;
};

// Checks the mapping from engine type to platform definition in two places: the mapper found by
// type, and the definitions that table_ produces for the dictionary.
TEST_F(MappingFixture, EveryEngineTypeAnnouncesItsPlatformTypeAndSize) {
  struct Case {
    TnxFieldType engine;
    TFieldType platform;
    int size;  // for units 5
  };
  // Several engine types share one platform type: byte and word16 both become ftWord, and the
  // three floating types all become ftFloat. The size is 1 for the two character types, 5 for the
  // sized types and 0 for the rest.
  const Case cases[] = {
      {TnxFieldType::nxtBoolean, TFieldType::ftBoolean, 0},
      {TnxFieldType::nxtChar, TFieldType::ftString, 1},
      {TnxFieldType::nxtWideChar, TFieldType::ftWideString, 1},
      {TnxFieldType::nxtByte, TFieldType::ftWord, 0},
      {TnxFieldType::nxtWord16, TFieldType::ftWord, 0},
      {TnxFieldType::nxtWord32, TFieldType::ftInteger, 0},
      {TnxFieldType::nxtInt8, TFieldType::ftSmallint, 0},
      {TnxFieldType::nxtInt16, TFieldType::ftSmallint, 0},
      {TnxFieldType::nxtInt32, TFieldType::ftInteger, 0},
      {TnxFieldType::nxtInt64, TFieldType::ftLargeint, 0},
      {TnxFieldType::nxtAutoInc, TFieldType::ftAutoInc, 0},
      {TnxFieldType::nxtSingle, TFieldType::ftFloat, 0},
      {TnxFieldType::nxtDouble, TFieldType::ftFloat, 0},
      {TnxFieldType::nxtExtended, TFieldType::ftFloat, 0},
      {TnxFieldType::nxtCurrency, TFieldType::ftCurrency, 0},
      {TnxFieldType::nxtDate, TFieldType::ftDate, 0},
      {TnxFieldType::nxtTime, TFieldType::ftTime, 0},
      {TnxFieldType::nxtDateTime, TFieldType::ftDateTime, 0},
      {TnxFieldType::nxtInterval, TFieldType::ftDateTime, 0},
      {TnxFieldType::nxtBlob, TFieldType::ftBlob, 0},
      {TnxFieldType::nxtBlobMemo, TFieldType::ftMemo, 0},
      {TnxFieldType::nxtBlobGraphic, TFieldType::ftGraphic, 0},
      {TnxFieldType::nxtByteArray, TFieldType::ftBytes, 5},
      {TnxFieldType::nxtShortString, TFieldType::ftString, 5},
      {TnxFieldType::nxtNullString, TFieldType::ftString, 5},
      {TnxFieldType::nxtWideString, TFieldType::ftWideString, 5},
      {TnxFieldType::nxtRecRev, TFieldType::ftInteger, 0},
  };
  // An engine type added without a row here fails at this point instead of going untested.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kFieldTypeCount));
  platform::TFieldDefs defs;
  table_.FillFieldDefs(defs);
  // With the hidden field skipped, the list holds exactly the typed fields, so it can be indexed
  // by enum value below.
  ASSERT_EQ(defs.Count(), kFieldTypeCount) << "the hidden field gets no definition";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.engine)));
    const TnxBaseVclFieldMapper* mapper = nxMapperForEngineType(c.engine);
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->EngineType(), c.engine);
    // The position in the list is 0-based, but the FieldNo stored in the definition is 1-based.
    const platform::TFieldDef& def = defs[static_cast<int>(c.engine)];
    EXPECT_EQ(def.DataType, c.platform);
    EXPECT_EQ(def.Size, c.size);
    EXPECT_EQ(def.FieldNo, No(c.engine));
    // Every announced definition makes a field object whose native buffer the mapper fills.
    EXPECT_NE(def.CreateField(), nullptr);
  }
}

// A hidden field keeps its number and descriptor in the table but is described as ftUnknown with
// size 0 and has no mapper.
TEST_F(MappingFixture, HiddenFieldHasNoDefinitionAndNoConversion) {
  const int hiddenNo = kFieldTypeCount + 1;
  TFieldType type;
  int size;
  nxDescribeField(table_.Descriptor(hiddenNo), &type, &size);
  EXPECT_EQ(type, TFieldType::ftUnknown);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(table_.Mapped(hiddenNo));
  EXPECT_TRUE(table_.Mapped(1));
  // Numbers on either side of the valid range, 0 and one past the last field, answer false instead
  // of failing.
  EXPECT_FALSE(table_.Mapped(0));
  EXPECT_FALSE(table_.Mapped(hiddenNo + 1));
}

// Plants raw engine bytes in the record and compares what ReadField puts in the platform buffer.
// Extended and the wide types are missing from the table because they have tests of their own.
TEST_F(MappingFixture, EngineBytesReadAsPlatformValues) {
  struct Case {
    const char* what;
    TnxFieldType type;
    std::vector<uint8_t> engine;    // the field's bytes (rest zero)
    std::vector<uint8_t> platform;  // the platform buffer expected (host order = LE here)
  };
  // These helpers build little-endian byte vectors, so a row can give a number where its bytes
  // would be hard to read.
  auto le16 = [](int16_t v) {
    std::vector<uint8_t> b(2);
    platform::putI16(b.data(), v);
    return b;
  };
  auto le32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    platform::putI32(b.data(), v);
    return b;
  };
  auto le64 = [](int64_t v) {
    std::vector<uint8_t> b(8);
    platform::putI64(b.data(), v);
    return b;
  };
  auto dbl = [](double v) {
    std::vector<uint8_t> b(8);
    platform::putF64(b.data(), v);
    return b;
  };
  // Examples of the conversions: int8 0xFB is 251 - 256 = -5 and widens to 16 bits; the single
  // bytes 00 00 C0 3F form 0x3FC00000, which is 1.5; currency 12346 is divided by 10000 to give
  // 1.2346. A short string starts with its length byte, so {3, 'a', 'b', 'c', 'z'} yields "abc"
  // and the 'z' is ignored. A length byte of 200 is cut to the 5 units of the field.
  const Case cases[] = {
      {"boolean 0x01 reads true (-1)", TnxFieldType::nxtBoolean, {0x01}, le16(-1)},
      {"boolean 0 reads false", TnxFieldType::nxtBoolean, {0x00}, le16(0)},
      {"char with a zero after it", TnxFieldType::nxtChar, {'x'}, {'x', 0}},
      {"byte zero-extended", TnxFieldType::nxtByte, {0xFE}, le16(254)},
      {"word16", TnxFieldType::nxtWord16, {0x34, 0x12}, le16(0x1234)},
      {"word32", TnxFieldType::nxtWord32, {1, 2, 3, 4}, le32(0x04030201)},
      {"int8 sign-extended", TnxFieldType::nxtInt8, {0xFB}, le16(-5)},
      {"int16 -5", TnxFieldType::nxtInt16, {0xFB, 0xFF}, le16(-5)},
      {"int32", TnxFieldType::nxtInt32, le32(-70000), le32(-70000)},
      {"int64", TnxFieldType::nxtInt64, le64(-5000000000LL), le64(-5000000000LL)},
      {"auto-increment", TnxFieldType::nxtAutoInc, le32(17), le32(17)},
      {"single widened", TnxFieldType::nxtSingle, {0x00, 0x00, 0xC0, 0x3F}, dbl(1.5)},
      {"double", TnxFieldType::nxtDouble, dbl(-2.25), dbl(-2.25)},
      {"currency / 10000", TnxFieldType::nxtCurrency, le64(12346), dbl(1.2346)},
      {"date day number", TnxFieldType::nxtDate, le32(693594), le32(693594)},
      {"time milliseconds", TnxFieldType::nxtTime, le32(3600000), le32(3600000)},
      {"date-time", TnxFieldType::nxtDateTime, dbl(5.5e13), dbl(5.5e13)},
      {"interval", TnxFieldType::nxtInterval, dbl(86400000.0), dbl(86400000.0)},
      {"BLOB number", TnxFieldType::nxtBlob, le64(0x1234567890LL), le64(0x1234567890LL)},
      {"memo BLOB number", TnxFieldType::nxtBlobMemo, le64(7), le64(7)},
      {"graphic BLOB number", TnxFieldType::nxtBlobGraphic, le64(9), le64(9)},
      {"byte array", TnxFieldType::nxtByteArray, {1, 0, 3, 0, 5}, {1, 0, 3, 0, 5}},
      {"short string", TnxFieldType::nxtShortString, {3, 'a', 'b', 'c', 'z'}, {'a', 'b', 'c', 0}},
      {"short string: damaged length byte cut at units",
       TnxFieldType::nxtShortString,
       {200, '1', '2', '3', '4', '5'},
       {'1', '2', '3', '4', '5', 0}},
      {"empty short string", TnxFieldType::nxtShortString, {0, 'q'}, {0}},
      {"null string", TnxFieldType::nxtNullString, {'h', 'i', 0, 'x'}, {'h', 'i', 0}},
      {"null string of the full units",
       TnxFieldType::nxtNullString,
       {'1', '2', '3', '4', '5'},
       {'1', '2', '3', '4', '5', 0}},
      {"record revision", TnxFieldType::nxtRecRev, le32(3), le32(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* field = Bytes(c.type);
    const auto& d = table_.Descriptor(No(c.type));
    // Some types occur in several rows, so the bytes of the previous row are cleared before the
    // new ones go in.
    std::memset(field, 0, static_cast<std::size_t>(d.Length()));
    // The copy is limited to the field's length so that a row can't spill into the neighbouring
    // field.
    std::memcpy(field, c.engine.data(), std::min<std::size_t>(c.engine.size(), d.Length()));
    // Bytes planted directly don't touch the null flag. While the flag is set, ReadField returns
    // false and converts nothing.
    dict_.SetNull(record_.data(), No(c.type) - 1, false);
    // The 0xAA fill makes a missing terminator or high byte show up, where a zeroed buffer would
    // hide it. Sixteen bytes leave room beyond the longest expected value, which is 8.
    std::vector<uint8_t> out(16, 0xAA);
    ASSERT_TRUE(table_.ReadField(record_.data(), No(c.type), out.data()));
    // The comparison covers as many bytes as the row expects; what lies after them in the buffer
    // isn't checked.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.platform.size()), c.platform);
  }
}

// The value is exact in binary, since 0.5625 is 9/16, so the round trip from double to the stored
// form and back can be compared with plain equality. GetExtendedField checks the stored form
// separately from the mapper's own read.
TEST_F(MappingFixture, ExtendedReadsAndWritesThroughTheEightyBitForm) {
  const double v = -1234.5625;
  table_.WriteField(record_.data(), No(TnxFieldType::nxtExtended), &v);
  EXPECT_DOUBLE_EQ(GetExtendedField(Bytes(TnxFieldType::nxtExtended)), v);
  double back = 0;
  ASSERT_TRUE(table_.ReadField(record_.data(), No(TnxFieldType::nxtExtended), &back));
  EXPECT_EQ(back, v);
}

// The opposite direction: WriteField converts a platform buffer, and the whole stored field is
// compared, including any padding after the value.
TEST_F(MappingFixture, PlatformValuesWriteAsEngineBytes) {
  struct Case {
    const char* what;
    TnxFieldType type;
    std::vector<uint8_t> platform;
    std::vector<uint8_t> engine;  // the whole field as stored
  };
  // Seven characters written to a 5-unit short string store length 5 and the first five. The same
  // input length limit applies to the null string, which keeps its sixth byte for the zero.
  const Case cases[] = {
      {"true stores 0xFF", TnxFieldType::nxtBoolean, {0x01, 0x00}, {0xFF}},
      {"false stores 0", TnxFieldType::nxtBoolean, {0x00, 0x00}, {0x00}},
      {"char: the first character", TnxFieldType::nxtChar, {'a', 'b', 0}, {'a'}},
      {"byte", TnxFieldType::nxtByte, {200, 0}, {200}},
      {"int8 -5", TnxFieldType::nxtInt8, {0xFB, 0xFF}, {0xFB}},
      {"short string cut at units",
       TnxFieldType::nxtShortString,
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0},
       {5, 'a', 'b', 'c', 'd', 'e'}},
      {"short string up to its zero byte",
       TnxFieldType::nxtShortString,
       {'a', 0, 'c', 0},
       {1, 'a', 0, 0, 0, 0}},
      {"empty short string stores length 0", TnxFieldType::nxtShortString, {0}, {0, 0, 0, 0, 0, 0}},
      {"null string cut at units",
       TnxFieldType::nxtNullString,
       {'1', '2', '3', '4', '5', '6', 0},
       {'1', '2', '3', '4', '5', 0}},
      {"byte array", TnxFieldType::nxtByteArray, {9, 8, 7, 6, 5}, {9, 8, 7, 6, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_.WriteField(record_.data(), No(c.type), c.platform.data());
    const auto& d = table_.Descriptor(No(c.type));
    const uint8_t* field = Bytes(c.type);
    // The rows share one record, so the padding is tested too. The row that stores 'a' follows one
    // that filled the field with "abcde", and its trailing zeros prove that the old characters
    // were cleared.
    EXPECT_EQ(std::vector<uint8_t>(field, field + d.Length()), c.engine);
    // Writing a value also clears the field's null flag; the tests don't clear it themselves in
    // this direction.
    EXPECT_FALSE(dict_.IsNull(record_.data(), No(c.type) - 1));
  }
}

// Keeps an empty string apart from null: a zero-length value reads back with true, while a null
// pointer passed to WriteField sets the null flag and makes the read return false.
TEST_F(MappingFixture, EmptyStringIsAValueNotNull) {
  const char empty[1] = {0};
  table_.WriteField(record_.data(), No(TnxFieldType::nxtShortString), empty);
  // The buffer starts with characters in it, so the comparison fails if the read leaves it
  // untouched.
  char out[8] = {'x', 'x'};
  EXPECT_TRUE(table_.ReadField(record_.data(), No(TnxFieldType::nxtShortString), out));
  EXPECT_STREQ(out, "");
  // Null is only what the flag says.
  table_.WriteField(record_.data(), No(TnxFieldType::nxtShortString), nullptr);
  EXPECT_FALSE(table_.ReadField(record_.data(), No(TnxFieldType::nxtShortString), out));
}

// Uses a dictionary of its own because the shared one has 5-unit strings. The field is the only
// one in it and starts at the first record byte, so rec[0] is its length byte.
TEST_F(MappingFixture, ShortStringOfThirtyFiveUnitsKeepsThirtyFiveOfForty) {
  TnxDataDictionary d;
  d.AddField("Cognome", "", TnxFieldType::nxtShortString, 35);
  d.Prepare();
  std::vector<uint8_t> rec(static_cast<std::size_t>(d.RecordLength()));
  d.InitRecord(rec.data());
  TnxFieldMapTable t;
  t.Build(d);
  const std::string forty(40, 'M');
  std::vector<char> in(forty.begin(), forty.end());
  // The mapper finds the end of the input by its zero byte, which the vector doesn't have until it
  // is added here.
  in.push_back(0);
  t.WriteField(rec.data(), 1, in.data());
  EXPECT_EQ(rec[0], 35);
  // Thirty-five characters plus the terminator need 36 bytes.
  std::vector<char> out(36);
  ASSERT_TRUE(t.ReadField(rec.data(), 1, out.data()));
  EXPECT_EQ(std::string(out.data()), std::string(35, 'M'));
}

// Currency is stored as a 64-bit integer of ten-thousandths, so rounding happens on write and the
// read just divides.
TEST_F(MappingFixture, CurrencyRoundsToFourPlaces) {
  struct Case {
    double value;
    int64_t stored;
    double reads;
  };
  // 1.23456 scales to 12345.6 and is stored as 12346, while -1.23454 scales to -12345.4 and is
  // stored as -12345. 0.00005 scales to a half and is stored as 1, so the half goes up here
  // instead of to the even 0.
  const Case cases[] = {{1.23456, 12346, 1.2346},
                        {-1.23454, -12345, -1.2345},
                        {0.00005, 1, 0.0001},
                        {1e10, 100000000000000LL, 1e10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    table_.WriteField(record_.data(), No(TnxFieldType::nxtCurrency), &c.value);
    EXPECT_EQ(platform::getI64(Bytes(TnxFieldType::nxtCurrency)), c.stored);
    double back = 0;
    table_.ReadField(record_.data(), No(TnxFieldType::nxtCurrency), &back);
    EXPECT_DOUBLE_EQ(back, c.reads);
  }
}

// 0.1 has no exact binary form, and its nearest binary32 value differs from its nearest double.
// The value read back is therefore the widened 0.1f and not the 0.1 that was written.
TEST_F(MappingFixture, SingleIsRoundedToBinary32) {
  const double v = 0.1;
  table_.WriteField(record_.data(), No(TnxFieldType::nxtSingle), &v);
  double back = 0;
  table_.ReadField(record_.data(), No(TnxFieldType::nxtSingle), &back);
  EXPECT_EQ(back, static_cast<double>(0.1f));
}

// For the wide types the platform buffer is a std::u16string object passed by address, not an
// array of bytes. Passing raw characters instead would be misread as a string object.
TEST_F(MappingFixture, WideStringsAndWideChar) {
  std::u16string in = u"\u00e8t\u00e9 lungo";  // longer than 5 units
  table_.WriteField(record_.data(), No(TnxFieldType::nxtWideString), &in);
  std::u16string out;
  ASSERT_TRUE(table_.ReadField(record_.data(), No(TnxFieldType::nxtWideString), &out));
  // The input has 9 code units and the field holds 5, so the text is cut after the first letter of
  // the second word.
  EXPECT_EQ(out, in.substr(0, 5));

  std::u16string empty;
  table_.WriteField(record_.data(), No(TnxFieldType::nxtWideString), &empty);
  // An empty wide string is stored with zero as its first 16-bit unit. The read that follows
  // reuses out, which still holds the previous text, so it also shows that the old contents are
  // replaced.
  EXPECT_EQ(platform::getU16(Bytes(TnxFieldType::nxtWideString)), 0);
  ASSERT_TRUE(table_.ReadField(record_.data(), No(TnxFieldType::nxtWideString), &out));
  EXPECT_EQ(out, u"");

  // A wide character field takes the first code unit, 0x20AC, and drops the x. An empty string has
  // no first unit, so zero is stored for it further down.
  std::u16string ch = u"\u20acx";
  table_.WriteField(record_.data(), No(TnxFieldType::nxtWideChar), &ch);
  EXPECT_EQ(platform::getU16(Bytes(TnxFieldType::nxtWideChar)), 0x20AC);
  ASSERT_TRUE(table_.ReadField(record_.data(), No(TnxFieldType::nxtWideChar), &out));
  EXPECT_EQ(out, u"\u20ac");
  table_.WriteField(record_.data(), No(TnxFieldType::nxtWideChar), &empty);
  EXPECT_EQ(platform::getU16(Bytes(TnxFieldType::nxtWideChar)), 0);
}

// The refusal comes before the value is looked at, so a null write is rejected in the same way as
// a number.
TEST_F(MappingFixture, RecordRevisionRefusesWrites) {
  const int32_t v = 5;
  for (const void* value : {static_cast<const void*>(&v), static_cast<const void*>(nullptr)}) {
    try {
      table_.WriteField(record_.data(), No(TnxFieldType::nxtRecRev), value);
      FAIL() << "a record-revision write was accepted";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), 12289);
      // The message carries the code in both bases: 0x3001 is 12289.
      EXPECT_EQ(std::string(e.what()), "RecRev fields are read-only [$3001/12289]");
    }
  }
}

// A value that doesn't fit must raise an error and must not be cut or wrapped, and the record must
// stay as it was.
TEST_F(MappingFixture, ValuesTheEngineTypeCannotHoldAreRefusedAndLeaveTheRecord) {
  struct Case {
    const char* what;
    TnxFieldType type;
    std::vector<uint8_t> platform;
  };
  // 1e300 exceeds the largest binary32 value, about 3.4e38. 1e20 scaled by 10000 is 1e24, far
  // above the 64-bit limit of about 9.2e18. NaN has no integer form.
  std::vector<uint8_t> big(8), nan(8), huge(8);
  platform::putF64(big.data(), 1e300);
  platform::putF64(nan.data(), std::numeric_limits<double>::quiet_NaN());
  platform::putF64(huge.data(), 1e20);
  // The integer rows are little-endian 16-bit values: {0x2C, 0x01} is 300, {200, 0} is 200 and
  // {0x7F, 0xFF} is -129, one below the int8 range.
  const Case cases[] = {
      {"byte above 255", TnxFieldType::nxtByte, {0x2C, 0x01}},
      {"int8 above 127", TnxFieldType::nxtInt8, {200, 0}},
      {"int8 below -128", TnxFieldType::nxtInt8, {0x7F, 0xFF}},
      {"single beyond binary32", TnxFieldType::nxtSingle, big},
      {"currency NaN", TnxFieldType::nxtCurrency, nan},
      {"currency beyond 64 bits", TnxFieldType::nxtCurrency, huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dict_.InitRecord(record_.data());
    // The snapshot covers the entire record, so a null flag changed before the error was raised
    // would be noticed as well as a changed value.
    const std::vector<uint8_t> before = record_;
    try {
      table_.WriteField(record_.data(), No(c.type), c.platform.data());
      FAIL() << "accepted";
    } catch (const platform::EDatabaseError& e) {
      // The fixture names its fields "F" plus the type name, so finding the type name in the
      // message shows which field was refused.
      EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string(FieldTypeName(c.type))), std::string::npos)
          << "the message names the field";
    }
    EXPECT_EQ(record_, before);
  }
}

// The record is fresh from InitRecord, so its fields are null. A null read returns false and
// leaves the caller's 77 in place, so callers must test the result before using the buffer.
TEST_F(MappingFixture, NullFieldRunsNoConversion) {
  int32_t out = 77;
  EXPECT_FALSE(table_.ReadField(record_.data(), No(TnxFieldType::nxtInt32), &out));
  EXPECT_EQ(out, 77);
  // For BLOB fields, number 0 and null stand for each other: a null field reads as 0, and setting
  // 0 makes the field null again.
  EXPECT_EQ(table_.BlobNumber(record_.data(), No(TnxFieldType::nxtBlobMemo)), 0u);
  table_.SetBlobNumber(record_.data(), No(TnxFieldType::nxtBlobMemo), 42);
  EXPECT_EQ(table_.BlobNumber(record_.data(), No(TnxFieldType::nxtBlobMemo)), 42u);
  table_.SetBlobNumber(record_.data(), No(TnxFieldType::nxtBlobMemo), 0);
  EXPECT_TRUE(dict_.IsNull(record_.data(), No(TnxFieldType::nxtBlobMemo) - 1));
}

// Goes from platform definitions to engine fields. This isn't the exact inverse of the read
// mapping, because several engine types share a platform type and one has to be picked: ftWord
// gives word16 and not byte, ftFloat gives double, and ftString gives the null string.
TEST(FieldMappingRegistry, PlatformDefinitionsBuildADictionary) {
  struct Case {
    TFieldType platform;
    int size;
    TnxFieldType engine;
  };
  const Case cases[] = {
      {TFieldType::ftBoolean, 0, TnxFieldType::nxtBoolean},
      {TFieldType::ftWord, 0, TnxFieldType::nxtWord16},
      {TFieldType::ftSmallint, 0, TnxFieldType::nxtInt16},
      {TFieldType::ftInteger, 0, TnxFieldType::nxtInt32},
      {TFieldType::ftLargeint, 0, TnxFieldType::nxtInt64},
      {TFieldType::ftAutoInc, 0, TnxFieldType::nxtAutoInc},
      {TFieldType::ftFloat, 0, TnxFieldType::nxtDouble},
      {TFieldType::ftCurrency, 0, TnxFieldType::nxtCurrency},
      {TFieldType::ftDate, 0, TnxFieldType::nxtDate},
      {TFieldType::ftTime, 0, TnxFieldType::nxtTime},
      {TFieldType::ftDateTime, 0, TnxFieldType::nxtDateTime},
      {TFieldType::ftBlob, 0, TnxFieldType::nxtBlob},
      {TFieldType::ftTypedBinary, 0, TnxFieldType::nxtBlob},
      {TFieldType::ftMemo, 0, TnxFieldType::nxtBlobMemo},
      {TFieldType::ftGraphic, 0, TnxFieldType::nxtBlobGraphic},
      {TFieldType::ftBytes, 6, TnxFieldType::nxtByteArray},
      {TFieldType::ftString, 20, TnxFieldType::nxtNullString},
      {TFieldType::ftFixedChar, 3, TnxFieldType::nxtNullString},
      {TFieldType::ftWideString, 4, TnxFieldType::nxtWideString},
  };
  TnxDataDictionary d;
  int n = 0;
  for (const Case& c : cases) {
    platform::TFieldDef def;
    // The counter gives the fields distinct names, F0, F1 and so on, within the one dictionary.
    def.Name = "F" + std::to_string(n++);
    def.DataType = c.platform;
    def.Size = c.size;
    TnxFieldDescriptor* f = nxAddFieldFromDef(d, def);
    EXPECT_EQ(f->FieldType(), c.engine) << def.Name;
    // The definition's size becomes the unit count just for sized engine types, so other types
    // aren't checked for it.
    if (IsSizedFieldType(c.engine)) {
      EXPECT_EQ(f->Units(), c.size);
    }
  }
  // ftBCD has no engine counterpart, so adding it raises an error that names the field.
  platform::TFieldDef bad;
  bad.Name = "Bcd";
  bad.DataType = TFieldType::ftBCD;
  try {
    nxAddFieldFromDef(d, bad);
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10000);
    EXPECT_NE(std::string(e.what()).find("Bcd"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessera
