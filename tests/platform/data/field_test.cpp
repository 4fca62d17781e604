/*
 * Drives the typed fields of a TMemoryDataSet through their public accessors and compares the
 * results and exact error messages. Most tests share a fixture that opens one column per kind and
 * leaves a fresh record in insert state, so writes are accepted and each field starts null.
 * ErrorOf turns an expected EDatabaseError into text, which lets accepted and refused cases sit in
 * the same tables. Conversions to and from text depend on the current format settings, which the
 * fixture replaces and later restores. The later tests follow the record through Post, Edit and
 * Cancel, check blob streams and raw byte access, and end with the field definitions.
 */
#include "platform/data/field.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/data/db_error.h"
#include "platform/data/error_of.h"
#include "platform/data/memory_dataset.h"
#include "platform/locale/format_settings.h"

namespace platform {
namespace {

// Italian-style settings, so that separators that differ from C show up.
TFormatSettings ItalianLike() {
  // Starting from the defaults fills the members not set below. With a comma as the decimal
  // separator, "1,5" is a number and "1.5" is refused, so code that ignored the settings would
  // fail the float cases.
  TFormatSettings s = TFormatSettings::Default();
  s.DecimalSeparator = ",";
  s.ThousandSeparator = ".";
  s.ShortDateFormat = "dd/mm/yyyy";
  s.DateSeparator = "/";
  s.LongTimeFormat = "hh:nn:ss";
  s.ShortTimeFormat = "hh:nn";
  s.TimeSeparator = ":";
  return s;
}

// One column of every kind, opened on one record in insert state.
class FieldTest : public testing::Test {
 protected:
  // The order matters: the settings are in place before any value is converted, the definitions
  // exist before Open builds fields from them, and Insert comes last because writes outside an
  // editing state are refused.
  void SetUp() override {
    saved_ = *CurrentFormatSettings();
    SetCurrentFormatSettings(ItalianLike());
    auto& d = ds_.FieldDefs();
    // The small sizes here and for W and BY are what the cut-off cases rely on: with size 5,
    // "abcdefgh" is kept as "abcde".
    d.Add("S", TFieldType::ftString, 5);
    d.Add("W", TFieldType::ftWideString, 4);
    d.Add("SI", TFieldType::ftSmallint);
    d.Add("I", TFieldType::ftInteger);
    d.Add("WD", TFieldType::ftWord);
    d.Add("L", TFieldType::ftLargeint);
    d.Add("B", TFieldType::ftBoolean);
    d.Add("F", TFieldType::ftFloat);
    d.Add("C", TFieldType::ftCurrency);
    d.Add("D", TFieldType::ftDate);
    d.Add("T", TFieldType::ftTime);
    d.Add("DT", TFieldType::ftDateTime);
    d.Add("BY", TFieldType::ftBytes, 3);
    d.Add("M", TFieldType::ftMemo);
    d.Add("BL", TFieldType::ftBlob);
    d.Add("G", TFieldType::ftGraphic);
    d.Add("A", TFieldType::ftAutoInc);
    ds_.Open();
    ds_.Insert();
  }
  // The current settings outlive the fixture, so without this later tests in the same run would
  // still read and write decimal commas.
  void TearDown() override { SetCurrentFormatSettings(saved_); }

 public:
  // Public because the table lambdas in ConversionsBetweenKinds call it through a FieldTest&. The
  // test bodies live in derived classes, and C++ does not let those reach a protected member
  // through a reference to the base.
  TField* F(const char* name) { return ds_.FieldByName(name); }

 protected:
  TFormatSettings saved_;
  TMemoryDataSet ds_;
};

// Rows are matched to fields by position, so the table must keep the order in which SetUp adds the
// definitions.
TEST_F(FieldTest, DefaultFieldsHaveTheClassOfTheirType) {
  struct Case {
    const char* name;
    TFieldType type;
    bool blob;
  };
  const Case kCases[] = {
      {"S", TFieldType::ftString, false},    {"W", TFieldType::ftWideString, false},
      {"SI", TFieldType::ftSmallint, false}, {"I", TFieldType::ftInteger, false},
      {"WD", TFieldType::ftWord, false},     {"L", TFieldType::ftLargeint, false},
      {"B", TFieldType::ftBoolean, false},   {"F", TFieldType::ftFloat, false},
      {"C", TFieldType::ftCurrency, false},  {"D", TFieldType::ftDate, false},
      {"T", TFieldType::ftTime, false},      {"DT", TFieldType::ftDateTime, false},
      {"BY", TFieldType::ftBytes, false},    {"M", TFieldType::ftMemo, true},
      {"BL", TFieldType::ftBlob, true},      {"G", TFieldType::ftGraphic, true},
      {"A", TFieldType::ftAutoInc, false},
  };
  // A fatal check, because the loop below uses the field index on kCases and would run past its
  // end if there were more fields than rows.
  ASSERT_EQ(ds_.FieldCount(), static_cast<int>(std::size(kCases)));
  for (int i = 0; i < ds_.FieldCount(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    TField* f = ds_.Fields()[i];
    EXPECT_EQ(f->FieldName(), kCases[i].name);
    EXPECT_EQ(f->DataType(), kCases[i].type);
    EXPECT_EQ(f->IsBlob(), kCases[i].blob);
    // Field numbers count from 1 and indexes from 0, so the first column has FieldNo 1 and Index
    // 0.
    EXPECT_EQ(f->FieldNo(), i + 1);
    EXPECT_EQ(f->Index(), i);
    EXPECT_TRUE(f->IsNull());
  }
  // DataType alone would not prove which class was created. A dynamic_cast to a pointer yields
  // null on a mismatch, so these lines check the class itself.
  EXPECT_NE(dynamic_cast<TSmallintField*>(F("SI")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(F("M")), nullptr);
  EXPECT_NE(dynamic_cast<TGraphicField*>(F("G")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(F("D")), nullptr);
  EXPECT_NE(dynamic_cast<TAutoIncField*>(F("A")), nullptr);
}

TEST_F(FieldTest, TextInAndOutPerKind) {
  struct Case {
    const char* field;
    // A std::string built with an explicit length can carry NUL bytes, which a plain C string
    // would end at.
    std::string in;
    std::string out;    // AsString afterwards
    std::string error;  // expected message, or empty
  };
  // Limits are tested at the last accepted value and one past it. 32768 still parses and fails the
  // smallint range, while 9223372036854775808 does not fit 64 bits and is reported as no integer
  // at all. A NUL ends a string field's text ("ab\0cd" reads "ab"), a bytes field is padded with
  // zeros to its size ("ab" becomes three bytes), and a blob keeps its bytes unchanged. The W
  // literals are split after \xE0 because the letters b to e are hex digits and would be taken
  // into the escape.
  const Case kCases[] = {
      {"S", "abc", "abc", ""},
      {"S", "abcdefgh", "abcde", ""},  // cut to Size
      {"S", std::string("ab\0cd", 5), "ab", ""},
      {"S", "\xE0\xE8\xE9", "\xE0\xE8\xE9", ""},  // Windows-1252 bytes kept as they are
      {"W",
       "\xE0"
       "bcde",
       "\xE0"
       "bcd",
       ""},
      {"SI", "-5", "-5", ""},
      {"SI", " 42 ", "42", ""},
      {"SI", "32768", "",
       "32768 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"SI", "x1", "", "'x1' is not a valid integer value for field 'SI'"},
      {"SI", "1,5", "", "'1,5' is not a valid integer value for field 'SI'"},
      {"WD", "65535", "65535", ""},
      {"WD", "-1", "", "-1 is not a valid value for field 'WD'. The allowed range is 0 to 65535"},
      {"I", "-2147483648", "-2147483648", ""},
      {"I", "2147483648", "",
       "2147483648 is not a valid value for field 'I'. The allowed range is -2147483648 to "
       "2147483647"},
      {"L", "9223372036854775807", "9223372036854775807", ""},
      {"L", "9223372036854775808", "",
       "'9223372036854775808' is not a valid integer value for field 'L'"},
      {"F", "1,5", "1,5", ""},
      {"F", "-0,25", "-0,25", ""},
      {"F", "1.5", "", "'1.5' is not a valid floating point value for field 'F'"},
      {"C", "12,3456", "12,3456", ""},
      {"B", "true", "True", ""},
      {"B", "f", "False", ""},
      {"B", "T", "True", ""},
      {"B", "x", "", "'x' is not a valid boolean value for field 'B'"},
      {"D", "15/03/2024", "15/03/2024", ""},
      {"D", "29/02/2024", "29/02/2024", ""},
      {"D", "29/02/2023", "", "'29/02/2023' is not a valid date"},
      {"T", "06:30:15", "06:30:15", ""},
      {"T", "25:00:00", "", "'25:00:00' is not a valid time"},
      {"DT", "15/03/2024 06:30:00", "15/03/2024 06:30:00", ""},
      {"DT", "15/03/2024", "15/03/2024", ""},  // midnight shows the date alone
      {"DT", "yesterday", "", "'yesterday' is not a valid date and time"},
      {"BY", "ab", std::string("ab\0", 3), ""},
      {"BY", "abcdef", "abc", ""},
      {"M", "riga 1\r\nriga 2", "riga 1\r\nriga 2", ""},
      {"BL", std::string("\0\x01\x02", 3), std::string("\0\x01\x02", 3), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.field << " <- '" << c.in << "'");
    TField* f = F(c.field);
    // Starting from null keeps the previous row's value from showing through. A refused value is
    // then seen both as an empty AsString and as IsNull.
    f->Clear();
    // An empty expected error means that nothing may be raised, since ErrorOf answers "" in that
    // case.
    EXPECT_EQ(ErrorOf([&] { f->SetAsString(c.in); }), c.error);
    EXPECT_EQ(f->AsString(), c.out);
    if (!c.error.empty()) {
      EXPECT_TRUE(f->IsNull()) << "a refused value must leave the field as it was";
    }
  }
}

TEST_F(FieldTest, EmptyTextClearsNonTextFieldsButNotStrings) {
  for (const char* name : {"SI", "I", "WD", "L", "B", "F", "C", "D", "T", "DT", "BY", "M"}) {
    SCOPED_TRACE(name);
    TField* f = F(name);
    // Each field first gets text it accepts: "T" for the boolean, a full date for the date column
    // and "1" for the rest.
    f->SetAsString(std::string(name) == "B" ? "T" : std::string(name) == "D" ? "01/01/2020" : "1");
    // Without this check a field that had never taken the value would pass the null test below for
    // the wrong reason.
    ASSERT_FALSE(f->IsNull());
    f->SetAsString("");
    EXPECT_TRUE(f->IsNull());
  }
  // For a string field empty text is a value of its own, distinct from null, although both read
  // back as "".
  F("S")->SetAsString("");
  EXPECT_FALSE(F("S")->IsNull());
  EXPECT_EQ(F("S")->AsString(), "");
}

TEST_F(FieldTest, NullReadsAsZeroFalseAndEmpty) {
  for (int i = 0; i < ds_.FieldCount(); ++i) {
    TField* f = ds_.Fields()[i];
    SCOPED_TRACE(f->FieldName());
    EXPECT_TRUE(f->IsNull());
    EXPECT_EQ(f->AsString(), "");
    // The typed getters below turn null into zero or false, so a caller that must tell null from 0
    // has to use IsNull or the variant.
    EXPECT_TRUE(f->Value().IsNull());
  }
  EXPECT_EQ(F("I")->AsInteger(), 0);
  EXPECT_EQ(F("F")->AsFloat(), 0.0);
  EXPECT_FALSE(F("B")->AsBoolean());
  EXPECT_EQ(F("DT")->AsDateTime(), 0.0);
  EXPECT_EQ(static_cast<TBlobField*>(F("M"))->BlobSize(), 0);
}

TEST_F(FieldTest, ConversionsBetweenKinds) {
  struct Case {
    const char* what;
    std::function<void(FieldTest&)> set;
    std::function<std::string(FieldTest&)> get;
    // The setter and the getter run under one ErrorOf, so the message may come from either.
    // Storing 1e20 in the float column works, for example, and only reading it as an integer
    // fails.
    std::string expected;  // the value as text, or the error message
  };
  // std::to_string prints a double with six decimals and a point, hence "-5.000000", while rows
  // that read AsString show the comma of the settings, as in "2,25".
  auto str = [](auto v) { return std::to_string(v); };
  // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -7.5 gives -8. Dates are day
  // counts with the time as the fraction, so the date column keeps 45366 of 45366.75 and the time
  // column keeps 0.25 of 45366.25. Before day zero (30/12/1899) the fraction still counts forward
  // from midnight: -1.25 is one day earlier, 29/12/1899, at 06:00:00. A string field converts its
  // text to an integer on reading, but a memo refuses even "5".
  const Case kCases[] = {
      {"smallint as float", [](FieldTest& t) { t.F("SI")->SetAsInteger(-5); },
       [&](FieldTest& t) { return str(t.F("SI")->AsFloat()); }, "-5.000000"},
      {"smallint as large", [](FieldTest& t) { t.F("SI")->SetAsInteger(-5); },
       [&](FieldTest& t) { return str(t.F("SI")->AsLargeInt()); }, "-5"},
      {"smallint as boolean", [](FieldTest& t) { t.F("SI")->SetAsInteger(1); },
       [](FieldTest& t) { return std::to_string(t.F("SI")->AsBoolean()); },
       "Cannot access field 'SI' as type Boolean"},
      {"smallint as date", [](FieldTest& t) { t.F("SI")->SetAsInteger(1); },
       [&](FieldTest& t) { return str(t.F("SI")->AsDateTime()); },
       "Cannot access field 'SI' as type TDateTime"},
      {"smallint from float rounds half to even", [](FieldTest& t) { t.F("SI")->SetAsFloat(2.5); },
       [&](FieldTest& t) { return str(t.F("SI")->AsInteger()); }, "2"},
      {"integer from float 3.5", [](FieldTest& t) { t.F("I")->SetAsFloat(3.5); },
       [&](FieldTest& t) { return str(t.F("I")->AsInteger()); }, "4"},
      {"integer from huge float", [](FieldTest& t) { t.F("I")->SetAsFloat(1e300); },
       [&](FieldTest& t) { return str(t.F("I")->AsInteger()); },
       "Value of field 'I' is out of range"},
      {"smallint from large", [](FieldTest& t) { t.F("SI")->SetAsLargeInt(70000); },
       [&](FieldTest& t) { return str(t.F("SI")->AsInteger()); },
       "70000 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"float as integer", [](FieldTest& t) { t.F("F")->SetAsFloat(-7.5); },
       [&](FieldTest& t) { return str(t.F("F")->AsInteger()); }, "-8"},
      {"float too big for integer", [](FieldTest& t) { t.F("F")->SetAsFloat(1e20); },
       [&](FieldTest& t) { return str(t.F("F")->AsInteger()); },
       "Value of field 'F' is out of range"},
      {"float as boolean", [](FieldTest& t) { t.F("F")->SetAsFloat(1); },
       [](FieldTest& t) { return std::to_string(t.F("F")->AsBoolean()); },
       "Cannot access field 'F' as type Boolean"},
      {"currency as currency", [](FieldTest& t) { t.F("C")->SetAsCurrency(1.2346); },
       [](FieldTest& t) { return t.F("C")->AsString(); }, "1,2346"},
      {"large as integer overflow", [](FieldTest& t) { t.F("L")->SetAsLargeInt(int64_t{1} << 40); },
       [&](FieldTest& t) { return str(t.F("L")->AsInteger()); },
       "Value of field 'L' is out of range"},
      {"string as integer", [](FieldTest& t) { t.F("S")->SetAsString("123"); },
       [&](FieldTest& t) { return str(t.F("S")->AsInteger()); }, "123"},
      {"string not an integer", [](FieldTest& t) { t.F("S")->SetAsString("12x"); },
       [&](FieldTest& t) { return str(t.F("S")->AsInteger()); },
       "'12x' is not a valid integer value for field 'S'"},
      {"string from float", [](FieldTest& t) { t.F("S")->SetAsFloat(2.25); },
       [](FieldTest& t) { return t.F("S")->AsString(); }, "2,25"},
      {"boolean as integer", [](FieldTest& t) { t.F("B")->SetAsBoolean(true); },
       [&](FieldTest& t) { return str(t.F("B")->AsInteger()); },
       "Cannot access field 'B' as type Integer"},
      {"date as float", [](FieldTest& t) { t.F("D")->SetAsDateTime(45366.75); },
       [&](FieldTest& t) { return str(t.F("D")->AsFloat()); }, "45366.000000"},
      {"date drops the time", [](FieldTest& t) { t.F("D")->SetAsDateTime(45366.25); },
       [&](FieldTest& t) { return str(t.F("D")->AsDateTime()); }, "45366.000000"},
      {"time drops the date", [](FieldTest& t) { t.F("T")->SetAsDateTime(45366.25); },
       [&](FieldTest& t) { return str(t.F("T")->AsDateTime()); }, "0.250000"},
      {"date time before day zero", [](FieldTest& t) { t.F("DT")->SetAsDateTime(-1.25); },
       [](FieldTest& t) { return t.F("DT")->AsString(); }, "29/12/1899 06:00:00"},
      {"date out of the calendar", [](FieldTest& t) { t.F("D")->SetAsDateTime(3e6); },
       [](FieldTest& t) { return t.F("D")->AsString(); }, "Value of field 'D' is out of range"},
      {"date as integer", [](FieldTest& t) { t.F("D")->SetAsDateTime(1); },
       [&](FieldTest& t) { return str(t.F("D")->AsInteger()); },
       "Cannot access field 'D' as type Integer"},
      {"memo as integer", [](FieldTest& t) { t.F("M")->SetAsString("5"); },
       [&](FieldTest& t) { return str(t.F("M")->AsInteger()); },
       "Cannot access field 'M' as type Integer"},
      {"wide string keeps unmappable as ?",
       [](FieldTest& t) {
         // Four UTF-16 units, exactly the column's size, so nothing is cut. Windows-1252 has no
         // character for U+4E2D, which becomes "?", but it holds the euro sign U+20AC as byte
         // 0x80.
         static_cast<TWideStringField*>(t.F("W"))->SetAsWideString(u"a\u4e2d\u20acz");
       },
       [](FieldTest& t) { return t.F("W")->AsString(); }, "a?\x80z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string got;
    const std::string error = ErrorOf([&] {
      c.set(*this);
      got = c.get(*this);
    });
    // When either step raises, got stays empty and the message is compared instead, so one
    // expected column serves both outcomes.
    EXPECT_EQ(error.empty() ? got : error, c.expected);
  }
}

TEST_F(FieldTest, VariantsCarryTheKindOfTheField) {
  F("SI")->SetAsInteger(7);
  F("F")->SetAsFloat(0.5);
  // Written as a float on purpose: the variant read back is a currency, so its kind follows the
  // field and not the setter used.
  F("C")->SetAsFloat(2);
  F("B")->SetAsBoolean(true);
  F("D")->SetAsDateTime(10);
  F("S")->SetAsString("x");
  F("M")->SetAsString("memo");
  EXPECT_EQ(F("SI")->Value(), Variant::FromInteger(7));
  EXPECT_EQ(F("F")->Value(), Variant::FromDouble(0.5));
  EXPECT_EQ(F("C")->Value(), Variant::FromCurrency(2));
  EXPECT_EQ(F("B")->Value(), Variant::FromBoolean(true));
  EXPECT_EQ(F("D")->Value(), Variant::FromDateTime(10));
  EXPECT_EQ(F("S")->Value(), Variant::FromString("x"));
  EXPECT_EQ(F("M")->Value(), Variant::FromString("memo"));

  // SetValue converts to the field's own kind, so the text "12" is stored as the integer 12, and a
  // null variant clears the field.
  F("I")->SetValue(Variant::FromString("12"));
  EXPECT_EQ(F("I")->AsInteger(), 12);
  F("I")->SetValue(Variant::Null());
  EXPECT_TRUE(F("I")->IsNull());
  F("DT")->SetValue(Variant::FromDateTime(1.5));
  EXPECT_EQ(F("DT")->AsDateTime(), 1.5);
  EXPECT_EQ(ErrorOf([&] { F("D")->SetValue(Variant::FromBoolean(true)); }),
            "Cannot access field 'D' as type Boolean");
}

TEST_F(FieldTest, MinAndMaxValuesNarrowTheRange) {
  auto* i = static_cast<TIntegerField*>(F("I"));
  i->SetMinValue(0);
  i->SetMaxValue(60);
  // Both limits are inclusive: 60 is accepted below and 61 is the first value refused.
  EXPECT_EQ(ErrorOf([&] { i->SetAsInteger(61); }),
            "61 is not a valid value for field 'I'. The allowed range is 0 to 60");
  i->SetAsInteger(60);
  EXPECT_EQ(i->AsInteger(), 60);
  auto* f = static_cast<TFloatField*>(F("F"));
  f->SetMinValue(-1);
  f->SetMaxValue(1);
  EXPECT_EQ(ErrorOf([&] { f->SetAsFloat(0.5); }), "");
  // The message writes the refused value with the current settings, hence "1,5" and not "1.5".
  EXPECT_EQ(ErrorOf([&] { f->SetAsFloat(1.5); }),
            "1,5 is not a valid value for field 'F'. The allowed range is -1 to 1");
}

TEST_F(FieldTest, BooleanDisplayValues) {
  auto* b = static_cast<TBooleanField*>(F("B"));
  // The text before the semicolon stands for true and the text after it for false. \xEC is the
  // Windows-1252 byte for an accented i.
  b->SetDisplayValues("S\xEC;No");
  // Input may be a leading part of a display text in either case: "s" selects the true text, and
  // AsString then gives that text in full.
  b->SetAsString("s");
  EXPECT_TRUE(b->AsBoolean());
  EXPECT_EQ(b->AsString(), "S\xEC");
  b->SetAsString("N");
  EXPECT_FALSE(b->AsBoolean());
  // The display texts replace the default words, so "True" matches neither of them any more.
  EXPECT_EQ(ErrorOf([&] { b->SetAsString("True"); }),
            "'True' is not a valid boolean value for field 'B'");
  // Both texts are needed, so a value without a semicolon is refused.
  EXPECT_EQ(ErrorOf([&] { b->SetDisplayValues("onlyone"); }), "Invalid value for field 'B'");
}

TEST_F(FieldTest, ValidateSeesTheNewValueAndMayRefuseIt) {
  TField* f = F("SI");
  f->SetAsInteger(10);
  int seen = -1;
  bool changed = false;
  // The handler runs before the value is stored, yet reading the field inside it gives the
  // proposed value. Throwing here passes out through the setter and stops both the store and
  // OnChange.
  f->OnValidate = [&](TField& field) {
    seen = field.AsInteger();
    if (seen > 60) throw EDatabaseError("too big");
  };
  f->OnChange = [&](TField&) { changed = true; };
  f->SetAsInteger(20);
  EXPECT_EQ(seen, 20);
  EXPECT_TRUE(changed);
  EXPECT_EQ(f->AsInteger(), 20);

  // The accepted write above set the flag, so it must be cleared for the refused write to prove
  // anything.
  changed = false;
  EXPECT_EQ(ErrorOf([&] { f->SetAsInteger(70); }), "too big");
  // Shows that the handler did run with 70, so the old value 20 below is the result of the
  // refusal.
  EXPECT_EQ(seen, 70);
  EXPECT_FALSE(changed);
  EXPECT_EQ(f->AsInteger(), 20) << "a refused value is not stored";
}

TEST_F(FieldTest, WritesNeedAnEditingStateAndAWritableField) {
  // Leaves insert state, after which any change is refused. Clear counts as a change as well, and
  // the memo follows the same rule as the plain fields.
  ds_.Cancel();
  EXPECT_EQ(ErrorOf([&] { F("S")->SetAsString("x"); }), "DataSet not in editing mode");
  EXPECT_EQ(ErrorOf([&] { F("M")->SetAsString("x"); }), "DataSet not in editing mode");
  EXPECT_EQ(ErrorOf([&] { F("I")->Clear(); }), "DataSet not in editing mode");
  ds_.Insert();
  F("I")->SetReadOnly(true);
  // The message names the field by its display label, not by its field name.
  F("I")->SetDisplayLabel("Numero");
  EXPECT_EQ(ErrorOf([&] { F("I")->SetAsInteger(1); }), "Field 'Numero' cannot be modified");
  EXPECT_FALSE(F("I")->CanModify());
  EXPECT_TRUE(F("S")->CanModify());
  // Read-only on the whole set overrides a field that is itself writable.
  ds_.SetReadOnly(true);
  EXPECT_FALSE(F("S")->CanModify());
}

TEST_F(FieldTest, BlobContentThroughStreamsAndFiles) {
  auto* m = static_cast<TBlobField*>(F("M"));
  std::string big(600000, 'x');
  // Marks every 997th byte with a value from its position, so a lost or shifted block changes the
  // comparison. Position 997 gets 244 and position 250247 gets 0, so high bytes and a NUL are
  // covered too.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 251);
  TMemoryStream in(big);
  in.SetPosition(100);  // loads from the position to the end
  m->LoadFromStream(in);
  EXPECT_EQ(m->BlobSize(), static_cast<int64_t>(big.size() - 100));
  EXPECT_EQ(m->AsString(), big.substr(100));
  // The content is compared before and after Post, because it must survive the move from the
  // record being edited to the stored one.
  ds_.Post();
  EXPECT_EQ(m->AsString(), big.substr(100));

  TMemoryStream out;
  // Text already in the stream must stay in front, which shows that saving writes at the current
  // position and neither rewinds nor clears the stream.
  out.WriteString("head");
  m->SaveToStream(out);
  EXPECT_EQ(out.Bytes(), "head" + big.substr(100));
  // Capitals mean the memo has content. Once it is cleared below, the same field shows "(Memo)".
  EXPECT_EQ(m->DisplayText(), "(MEMO)");
  EXPECT_EQ(F("G")->DisplayText(), "(Graphic)");

  ds_.Edit();
  m->Clear();
  EXPECT_TRUE(m->IsNull());
  EXPECT_EQ(m->DisplayText(), "(Memo)");
  ds_.Cancel();
  EXPECT_EQ(m->BlobSize(), static_cast<int64_t>(big.size() - 100)) << "cancel restores";

  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/ostrevia-field-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/blob.bin";
  m->SaveToFile(path);
  ds_.Edit();
  // Existing content makes the load prove that it replaces the value instead of adding to it.
  F("BL")->SetAsString("zz");
  static_cast<TBlobField*>(F("BL"))->LoadFromFile(path);
  EXPECT_EQ(F("BL")->AsString(), big.substr(100));
  // rfind with position 0 returns 0 only if the message starts with this text, which leaves the
  // rest of the message open.
  EXPECT_EQ(ErrorOf([&] {
              static_cast<TBlobField*>(F("BL"))->LoadFromFile(path + ".none");
            }).rfind("Cannot open file \"" + path + ".none\". ", 0),
            0u);
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(FieldTest, BlobStreamsObeyStateAndDisconnectAfterPost) {
  TField* m = F("M");
  EXPECT_EQ(ErrorOf([&] { ds_.CreateBlobStream(F("S"), TBlobStreamMode::bmRead); }),
            "Field 'S' is not a BLOB field");
  auto w = ds_.CreateBlobStream(m, TBlobStreamMode::bmWrite);
  w->WriteString("abc");
  // Tells the set that the memo was changed through a stream, and Modified is expected to be true
  // afterwards.
  ds_.BlobModified(m);
  EXPECT_TRUE(ds_.Modified());
  EXPECT_EQ(m->AsString(), "abc");
  ds_.Post();
  // The stream belonged to the edit that Post ended. A later write raises instead of changing the
  // posted record.
  EXPECT_EQ(ErrorOf([&] { w->WriteString("more"); }), "The stream has been disconnected");
  EXPECT_EQ(m->AsString(), "abc");
  // A stream that can write is refused as soon as it is created outside an editing state, while a
  // read stream may still be opened.
  EXPECT_EQ(ErrorOf([&] { ds_.CreateBlobStream(m, TBlobStreamMode::bmReadWrite); }),
            "DataSet not in editing mode");
  auto r = ds_.CreateBlobStream(m, TBlobStreamMode::bmRead);
  EXPECT_EQ(r->ReadRemaining(), "abc");
  EXPECT_EQ(ErrorOf([&] { r->WriteString("x"); }), "Stream write error");
  ds_.Edit();
  auto rw = ds_.CreateBlobStream(m, TBlobStreamMode::bmReadWrite);
  // Moves to the end so that "def" is added after "abc", wherever a new stream starts.
  rw->Seek(0, TSeekOrigin::soEnd);
  rw->WriteString("def");
  EXPECT_EQ(m->AsString(), "abcdef");
}

TEST_F(FieldTest, RequiredFieldsAreCheckedOnPost) {
  // The fixture left the set open in insert state, so both are undone before its definitions are
  // replaced.
  ds_.Cancel();
  ds_.Close();
  ds_.FieldDefs().Clear();
  // The last argument marks the field as required.
  ds_.FieldDefs().Add("Cognome", TFieldType::ftString, 30, true);
  ds_.FieldDefs().Add("Note", TFieldType::ftMemo, 0, true);
  ds_.FieldDefs().Add("Id", TFieldType::ftAutoInc, 0, true);
  ds_.Open();
  ds_.FieldByName("Cognome")->SetDisplayLabel("Cognome del dipendente");
  ds_.Append();
  // Note is empty too, but the check reports the first missing field in field order and names it
  // by its display label.
  EXPECT_EQ(ErrorOf([&] { ds_.Post(); }), "Field 'Cognome del dipendente' must have a value");
  // A refused Post keeps the record in insert state, so the missing values can be filled in and
  // the same record posted again.
  EXPECT_EQ(ds_.State(), TDataSetState::dsInsert);
  ds_.FieldByName("Cognome")->SetAsString("Rossi");
  EXPECT_EQ(ErrorOf([&] { ds_.Post(); }), "Field 'Note' must have a value");
  ds_.FieldByName("Note")->SetAsString("n");
  EXPECT_EQ(ErrorOf([&] { ds_.Post(); }), "") << "auto-increment fields are filled by the set";
  EXPECT_EQ(ds_.FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(ds_.FieldByName("Cognome")->AsString(), "Rossi");
}

// A look at a field's native bytes without a copy shows exactly what GetData copies (the bytes
// of DataSize, the rest of GetData's buffer untouched), or null where GetData answers null, in
// every kind, set and null, in insert state and on stored records; kinds whose native value is
// not their stored bytes (wide strings, BLOB kinds) are read with GetData instead.
TEST_F(FieldTest, PeekShowsWhatGetDataCopies) {
  // The asserts and early returns in here leave only this lambda, so the remaining fields are
  // still checked after one fails.
  auto expectSame = [](TField* f, const char* where) {
    SCOPED_TRACE(std::string(where) + " " + f->FieldName());
    std::string_view bytes;
    const TFieldPeek peek = f->PeekData(&bytes);
    const TFieldType t = f->DataType();
    if (t == TFieldType::ftWideString || f->IsBlob()) {
      EXPECT_EQ(peek, f->IsNull() ? TFieldPeek::kNull : TFieldPeek::kNotKept);
      return;
    }
    const auto size = static_cast<std::size_t>(f->DataSize());
    // The buffer is eight bytes longer than DataSize and filled with a marker byte, so a write
    // past the copied bytes shows up in the last comparison.
    std::string copied(size + 8, '\x5A');
    const bool present = f->GetData(copied.data());
    ASSERT_EQ(peek, present ? TFieldPeek::kBytes : TFieldPeek::kNull);
    if (!present) return;
    ASSERT_LE(bytes.size(), size);
    EXPECT_EQ(std::string(bytes), copied.substr(0, bytes.size()));
    // A peeked value may be shorter than DataSize. Every byte after it must still hold the marker,
    // inside the field's size as well as beyond it.
    EXPECT_EQ(copied.substr(bytes.size()), std::string(size + 8 - bytes.size(), '\x5A'));
  };
  const char* names[] = {"S", "W", "SI", "I", "WD", "L", "B", "F", "C",
                         "D", "T", "DT", "BY", "M", "BL", "G", "A"};
  for (const char* n : names) expectSame(F(n), "null in insert state");
  F("S")->SetAsString("ab");
  F("W")->SetAsString("xy");
  F("SI")->SetAsInteger(-7);
  F("I")->SetAsInteger(123456);
  F("WD")->SetAsInteger(65535);
  // Negative and too large for 32 bits, so losing the upper half or the sign would be noticed.
  F("L")->SetAsLargeInt(-(int64_t{1} << 40));
  F("B")->SetAsBoolean(true);
  F("F")->SetAsFloat(2.5);
  F("C")->SetAsFloat(3.25);
  F("D")->SetAsString("01/02/2024");
  F("T")->SetAsString("10:20:30");
  F("DT")->SetAsString("01/02/2024 10:20:30");
  F("BY")->SetAsString("q");
  F("M")->SetAsString("memo");
  F("BL")->SetAsString("blob");
  for (const char* n : names) expectSame(F(n), "set in insert state");
  ds_.Post();
  // In the second record only S is written, this time to its full size of 5, so the stored pass
  // also meets fields left null.
  ds_.Append();
  F("S")->SetAsString("abcde");
  ds_.Post();
  for (ds_.First(); !ds_.Eof(); ds_.Next()) {
    for (const char* n : names) expectSame(F(n), "stored");
  }
}

// Where PeekData shows nothing to read without GetData: a calculated field, a field under
// OnValidate (GetData reads the value being validated), an empty set (null) and a closed one
// (refused as GetData refuses).
TEST(FieldPeek, CalculatedValidatingEmptyAndClosed) {
  TMemoryDataSet ds;
  ds.FieldDefs().Add("N", TFieldType::ftInteger);
  // Fields are added by hand here because the calculated one has no entry in FieldDefs. N is tied
  // to its definition by name.
  auto n = std::make_unique<TIntegerField>();
  n->SetFieldName("N");
  // Add takes over ownership, so n is empty from here on and the field is looked up by name later.
  ds.Fields().Add(std::move(n));
  auto twice = std::make_unique<TIntegerField>();
  twice->SetFieldName("Twice");
  twice->SetFieldKind(TFieldKind::fkCalculated);
  ds.Fields().Add(std::move(twice));
  ds.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Twice")->SetAsInteger(d.FieldByName("N")->AsInteger() * 2);
  };
  ds.Open();
  std::string_view bytes;
  EXPECT_EQ(ds.FieldByName("N")->PeekData(&bytes), TFieldPeek::kNull);
  ds.Append();
  TField* field = ds.FieldByName("N");
  // Starts with a value other than the expected one, so the test also fails if the handler never
  // runs.
  TFieldPeek underValidate = TFieldPeek::kNull;
  field->OnValidate = [&](TField& f) { underValidate = f.PeekData(&bytes); };
  field->SetAsInteger(21);
  EXPECT_EQ(underValidate, TFieldPeek::kNotKept);
  ds.Post();
  EXPECT_EQ(field->PeekData(&bytes), TFieldPeek::kBytes);
  EXPECT_EQ(ds.FieldByName("Twice")->PeekData(&bytes), TFieldPeek::kNotKept);
  EXPECT_EQ(ds.FieldByName("Twice")->AsInteger(), 42);
  ds.Close();
  EXPECT_EQ(ErrorOf([&] { field->PeekData(&bytes); }), ErrorOf([&] { field->GetData(nullptr); }));
  // Needed beside the comparison above, which would also hold if neither call raised anything.
  EXPECT_FALSE(ErrorOf([&] { field->PeekData(&bytes); }).empty());
}

TEST(FieldDefs, NamesAreUniqueWithoutCase) {
  TFieldDefs defs;
  defs.Add("Città", TFieldType::ftString, 10);
  EXPECT_EQ(defs[0].FieldNo, 1);
  // The accented letter is lower case in both spellings, so this shows case being ignored for the
  // plain letters only.
  EXPECT_EQ(defs.IndexOf("CITTà"), 0);
  // The message quotes the name as given in the refused call, not as first defined.
  EXPECT_EQ(ErrorOf([&] { defs.Add("città", TFieldType::ftInteger); }),
            "Duplicate field name 'città'");
  // A type without a field class raises an error that names the type, so the caller is not handed
  // a null field.
  EXPECT_EQ(ErrorOf([] { CreateFieldOfType(TFieldType::ftBCD); }),
            "Invalid value for field 'ftBCD'");
}

}  // namespace
}  // namespace platform
