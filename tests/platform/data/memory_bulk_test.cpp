// The memory set's bulk path against Append, the field setters and Post: each case fills one set
// through the setters and another through the bulk path (some of its records through Append,
// to mix the two) and expects the same records, refusals, bookmarks and auto-increment numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/error_of.h"
#include "platform/data/memory_dataset.h"
#include "platform/data/same_records.h"
#include "platform/time/date_time.h"

namespace platform {
namespace {

// One value given to one field: through the setter of its kind, or through the bulk setter.
struct Put {
  // The kind decides which member is read: `text`, `i` or `b` for their own kinds, and `d` for
  // both kFloat and kWhen.
  enum Kind { kText, kInt, kFloat, kBool, kWhen } kind;
  // Only the pointer is kept, so the name must outlive the Put; the cases here pass string
  // literals.
  const char* field;
  std::string text;
  int64_t i = 0;
  double d = 0;
  bool b = false;
};
// These builders fill Put by position, so a change in the order of its members must be followed
// here. Bool, for instance, passes an empty text and two zeros to reach `b`.
Put Text(const char* f, std::string s) { return {Put::kText, f, std::move(s)}; }
Put Int(const char* f, int64_t v) { return {Put::kInt, f, {}, v}; }
Put Float(const char* f, double v) { return {Put::kFloat, f, {}, 0, v}; }
Put Bool(const char* f, bool v) { return {Put::kBool, f, {}, 0, 0, v}; }
Put When(const char* f, TDateTime v) { return {Put::kWhen, f, {}, 0, v}; }

struct Row {
  // Applied in this order; the first refused value ends the record, and later ones are not tried.
  std::vector<Put> puts;
  bool viaAppend = false;  // in the bulk-filled set too, through Append/Post
};

// Every field kind a memory set serves, one column each; "DF" has a default value.
void Define(TMemoryDataSet& ds) {
  // The sizes are kept small so that short literals in the cases overrun them: "abcdefgh" has 8
  // characters for the 5 of S.
  ds.FieldDefs().Add("S", TFieldType::ftString, 5);
  ds.FieldDefs().Add("FC", TFieldType::ftFixedChar, 4);
  ds.FieldDefs().Add("WS", TFieldType::ftWideString, 3);
  ds.FieldDefs().Add("M", TFieldType::ftMemo);
  ds.FieldDefs().Add("B", TFieldType::ftBlob);
  ds.FieldDefs().Add("G", TFieldType::ftGraphic);
  ds.FieldDefs().Add("Y", TFieldType::ftBytes, 4);
  ds.FieldDefs().Add("SI", TFieldType::ftSmallint);
  ds.FieldDefs().Add("WO", TFieldType::ftWord);
  ds.FieldDefs().Add("I", TFieldType::ftInteger);
  ds.FieldDefs().Add("A", TFieldType::ftAutoInc);
  ds.FieldDefs().Add("L", TFieldType::ftLargeint);
  ds.FieldDefs().Add("F", TFieldType::ftFloat);
  ds.FieldDefs().Add("C", TFieldType::ftCurrency);
  ds.FieldDefs().Add("BO", TFieldType::ftBoolean);
  ds.FieldDefs().Add("D", TFieldType::ftDate);
  ds.FieldDefs().Add("T", TFieldType::ftTime);
  ds.FieldDefs().Add("DT", TFieldType::ftDateTime);
  ds.FieldDefs().Add("DF", TFieldType::ftInteger);
  // A row that puts nothing in DF thus compares how the two paths apply a default, while a row
  // giving -1 compares how they override it.
  ds.SetDefaultValue("DF", Variant::FromInteger(42));
  ds.Open();
}

void SetThroughField(TField* f, const Put& p) {
  switch (p.kind) {
    case Put::kText:
      return f->SetAsString(p.text);
    case Put::kInt:
      // Integers travel as 64 bits whatever the field's kind. A value such as 32768 for SI
      // therefore reaches the field's own range check intact instead of being narrowed on the way.
      return f->SetAsLargeInt(p.i);
    case Put::kFloat:
      return f->SetAsFloat(p.d);
    case Put::kBool:
      return f->SetAsBoolean(p.b);
    case Put::kWhen:
      return f->SetAsDateTime(p.d);
  }
}

// Mirrors SetThroughField kind by kind, so one Put drives both paths with the same value.
void SetInBulk(TMemoryDataSet& ds, const TField* f, const Put& p) {
  switch (p.kind) {
    case Put::kText:
      return ds.SetBulkString(f, p.text);
    case Put::kInt:
      return ds.SetBulkInteger(f, p.i);
    case Put::kFloat:
      return ds.SetBulkFloat(f, p.d);
    case Put::kBool:
      return ds.SetBulkBoolean(f, p.b);
    case Put::kWhen:
      return ds.SetBulkDateTime(f, p.d);
  }
}

// The record through Append, the setters and Post; the refusal's message, or "".
std::string AppendThroughFields(TMemoryDataSet& ds, const Row& row) {
  // A setter that throws leaves the lambda before Post, so the refused record is not stored by
  // this call.
  const std::string error = ErrorOf([&] {
    ds.Append();
    for (const Put& p : row.puts) SetThroughField(ds.FieldByName(p.field), p);
    ds.Post();
  });
  // Without this, a record refused halfway would stay pending, and the next Append would post it
  // first and upset the comparison of the rows that follow.
  ds.Cancel();  // after a refusal (nothing to cancel otherwise)
  return error;
}

// Rows marked viaAppend use the field path on this same set, so both paths must share its
// bookmarks and auto-increment count. A refused bulk record needs no Cancel, because the next
// BeginBulkRecord starts afresh.
std::string AppendInBulk(TMemoryDataSet& ds, const Row& row) {
  if (row.viaAppend) return AppendThroughFields(ds, row);
  return ErrorOf([&] {
    ds.BeginBulkRecord();
    for (const Put& p : row.puts) SetInBulk(ds, ds.FieldByName(p.field), p);
    ds.AppendBulkRecord();
  });
}

TDateTime Day(int y, int m, int d) {
  TDateTime v = 0;
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(TryEncodeDate(y, m, d, &v));
  return v;
}

TEST(MemoryBulkAppend, GivesTheRecordsAppendAndPostGive) {
  // The whole part of the value is the day and the fraction is the time: 0.5 is noon and 0.25 /
  // 86400 a quarter of a second. The result is 12:00:00.250 on a leap day, which gives date, time
  // and date-time fields each something different to keep.
  const TDateTime noon = Day(2024, 2, 29) + 0.5 + 0.25 / 86400;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  // No expected values are written down: what the field path does is the expectation. Strings with
  // a zero byte inside are built with an explicit length, since a plain literal would end at that
  // byte. A trailing `true` after the puts of a row sets viaAppend.
  const std::vector<Case> cases = {
      {"nothing given: nulls, the default, a number", {{{}}, {{}}}},
      {"texts cut at Size and at a zero byte, padded, \"\" a value",
       {{{Text("S", "abcdefgh"), Text("FC", "ab"), Text("WS", "\x80\xE8xyz")}},
        {{Text("S", std::string("a\0bc", 4)), Text("FC", "")}},
        {{Text("S", ""), Text("WS", "")}}}},
      {"memos with line breaks and Windows-1252 bytes, empty contents null",
       {{{Text("M", "line 1\r\nline 2\n\x80\x9C\xFF"), Text("B", std::string("\0\1\2", 3)),
          Text("G", "")}},
        {{Text("M", ""), Text("G", "GIF89a")}}}},
      {"bytes: cut, padded, \"\" null",
       {{{Text("Y", "abcdef")}}, {{Text("Y", std::string("\0x", 2))}}, {{Text("Y", "")}}}},
      {"integers at the ends of their kinds",
       {{{Int("SI", -32768), Int("WO", 65535), Int("I", std::numeric_limits<int32_t>::min()),
          Int("L", std::numeric_limits<int64_t>::min())}},
        {{Int("SI", 32767), Int("WO", 0), Int("I", std::numeric_limits<int32_t>::max()),
          Int("L", std::numeric_limits<int64_t>::max()), Int("DF", -1)}}}},
      {"integers outside their kinds refused, the record not stored",
       {{{Int("SI", 32768)}},
        {{Int("SI", -32769)}},
        {{Int("WO", -1)}},
        {{Int("WO", 65536)}},
        {{Int("I", int64_t{1} << 31)}},
        {{Int("A", -(int64_t{1} << 31) - 1)}},
        {{Int("SI", 5)}}}},
      {"numbers, currency, booleans",
       {{{Float("F", -0.0), Float("C", 12.345), Bool("BO", true)}},
        {{Float("F", 1e308), Bool("BO", false)}},
        {{Float("F", inf)}},
        {{Float("C", std::nan(""))}}}},
      {"dates, times, date-times: each keeps its part",
       {{{When("D", noon), When("T", noon), When("DT", noon)}},
        {{When("DT", Day(1, 1, 1)), When("D", Day(9999, 12, 31) + 0.999)}},
        {{When("D", -1e9)}},
        {{When("DT", inf)}}}},
      {"auto-increment: numbered, a given number moves the count on",
       {{{}}, {{Int("A", 10)}}, {{}}, {{Int("A", 5)}}, {{}}}},
      {"kinds a setter does not convert refused", {{{Bool("I", true)}}, {{Float("BO", 1)}}}},
      {"mixed with Append and Post",
       {{{Text("S", "bulk1")}},
        {{Text("S", "app1"), Int("A", 7)}, true},
        {{Text("S", "bulk2")}},
        {{Int("SI", 99999)}, true},
        {{Text("S", "app2")}, true},
        {{Text("S", "bulk3")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New sets for each case, so bookmarks and auto-increment numbers start over and one case
    // cannot shift those of the next.
    TMemoryDataSet expected, actual;
    Define(expected);
    Define(actual);
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      SCOPED_TRACE("row " + std::to_string(r + 1));
      // Compares the messages themselves, both empty when the record is accepted. The loop goes on
      // after a refusal, so later rows also show that a refused record leaves the same state
      // behind on both sides.
      EXPECT_EQ(AppendThroughFields(expected, c.rows[r]), AppendInBulk(actual, c.rows[r]));
    }
    // One more record through Append on both: the next id and number go on alike.
    EXPECT_EQ(AppendThroughFields(expected, {{Text("S", "last")}}),
              AppendThroughFields(actual, {{Text("S", "last")}}));
    // A fatal failure inside the helper returns from the helper only; the loop still runs the
    // remaining cases.
    ExpectSameRecords(expected, actual);
  }
}

// What the bulk path refuses besides values: as Append, the setters and Post would.
TEST(MemoryBulkAppend, RefusesWhatAppendAndTheSettersRefuse) {
  struct Case {
    const char* name;
    // Runs on both sets after Define, so they are already open and their fields exist.
    std::function<void(TMemoryDataSet&)> setup;
    std::vector<Put> puts;
  };
  const std::vector<Case> cases = {
      {"read-only set", [](TMemoryDataSet& ds) { ds.SetReadOnly(true); }, {}},
      {"read-only field",
       [](TMemoryDataSet& ds) { ds.FieldByName("S")->SetReadOnly(true); },
       {Text("S", "x")}},
      {"required field left null",
       [](TMemoryDataSet& ds) { ds.FieldByName("L")->SetRequired(true); },
       {Text("S", "x")}},
      {"required memo given \"\"",
       [](TMemoryDataSet& ds) { ds.FieldByName("M")->SetRequired(true); },
       {Text("M", "")}},
      {"required auto-increment left null: numbered",
       [](TMemoryDataSet& ds) { ds.FieldByName("A")->SetRequired(true); },
       {}},
      {"a field with a display label",
       [](TMemoryDataSet& ds) { ds.FieldByName("SI")->SetDisplayLabel("Small"); },
       {Int("SI", 1 << 20)}},
      {"integer outside MinValue..MaxValue",
       [](TMemoryDataSet& ds) {
         auto* f = static_cast<TIntegerField*>(ds.FieldByName("I"));
         f->SetMinValue(-5);
         f->SetMaxValue(5);
       },
       {Int("I", 6)}},
      {"number outside MinValue..MaxValue",
       [](TMemoryDataSet& ds) { static_cast<TFloatField*>(ds.FieldByName("F"))->SetMaxValue(2); },
       {Float("F", 2.5)}},
      {"auto-increment past the 32-bit range",
       [](TMemoryDataSet& ds) {
         ds.Append();
         // Storing 2147483647 leaves no following number within 32 bits. The record under test
         // gives no value for A, so the numbering itself runs into the limit.
         ds.FieldByName("A")->SetAsInteger(std::numeric_limits<int32_t>::max());
         ds.Post();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryDataSet expected, actual;
    Define(expected);
    Define(actual);
    c.setup(expected);
    c.setup(actual);
    // The braces build a Row with viaAppend left false, so AppendInBulk below really takes the
    // bulk path.
    const std::string error = AppendThroughFields(expected, {c.puts});
    // What is checked is that the outcomes agree, so a case may also succeed on both sides, with
    // two empty messages.
    EXPECT_EQ(error, AppendInBulk(actual, {c.puts}));
    // A refused record must leave no trace, and a record stored by the setup must still be there.
    ExpectSameRecords(expected, actual);
  }
}

TEST(MemoryBulkAppend, RefusesAClosedSetAndAnotherSetsField) {
  // `ds` stays closed until its own Define below. `other` has the same columns, so the later
  // refusal shows that a field is matched by the set it belongs to and not by its name.
  TMemoryDataSet ds, other;
  Define(other);
  EXPECT_EQ(ErrorOf([&] { ds.BeginBulkRecord(); }),
            "Cannot perform this operation on a closed dataset");
  Define(ds);
  ds.BeginBulkRecord();
  EXPECT_EQ(ErrorOf([&] { ds.SetBulkString(other.FieldByName("S"), "x"); }), "Field 'S' not found");
  // The record was begun while the set was open; closing the set in between must still stop it
  // from being appended.
  ds.Close();
  EXPECT_EQ(ErrorOf([&] { ds.AppendBulkRecord(); }),
            "Cannot perform this operation on a closed dataset");
}

// The bulk setters take each kind's own form only: what a field setter would convert (a text into
// a number, a date into a text) is refused.
TEST(MemoryBulkAppend, TakesEachKindsOwnFormOnly) {
  TMemoryDataSet ds;
  Define(ds);
  // One begun record serves all the cases: a refused value throws, and the next setter is then
  // tried on the same record. Nothing is appended.
  ds.BeginBulkRecord();
  struct Case {
    std::function<void()> put;
    const char* error;
  };
  const Case cases[] = {
      {[&] { ds.SetBulkString(ds.FieldByName("I"), "12"); },
       "Cannot access field 'I' as type String"},
      {[&] { ds.SetBulkInteger(ds.FieldByName("F"), 1); },
       "Cannot access field 'F' as type LargeInt"},
      {[&] { ds.SetBulkDateTime(ds.FieldByName("S"), 1.0); },
       "Cannot access field 'S' as type TDateTime"},
      {[&] { ds.SetBulkFloat(ds.FieldByName("D"), 1.0); }, "Cannot access field 'D' as type Float"},
      {[&] { ds.SetBulkBoolean(ds.FieldByName("WO"), true); },
       "Cannot access field 'WO' as type Boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.put), c.error);
}

// A pending insert or edit is posted first, as Append posts it, and a record begun again starts
// afresh.
TEST(MemoryBulkAppend, PostsAPendingChangeFirst) {
  TMemoryDataSet ds;
  Define(ds);
  ds.Append();
  ds.FieldByName("S")->SetAsString("first");
  // Posts the pending insert, so "first" becomes a stored record before the bulk record starts.
  ds.BeginBulkRecord();
  // This 5 must appear nowhere in the result, because the record it belongs to is begun again
  // before it is appended.
  ds.SetBulkInteger(ds.FieldByName("SI"), 5);
  // The bulk record is not the current one: Edit opens the record just posted, and "first" becomes
  // "edit".
  ds.Edit();
  ds.FieldByName("S")->SetAsString("edit");
  // Posts the edit and drops the 5 given to SI above.
  ds.BeginBulkRecord();
  ds.SetBulkString(ds.FieldByName("S"), "next");
  ds.AppendBulkRecord();
  std::vector<std::string> texts;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    texts.push_back(ds.FieldByName("S")->AsString() + "/" + ds.FieldByName("SI")->AsString());
  }
  // Two records, both with SI empty: the abandoned bulk record was neither stored nor merged into
  // the next.
  EXPECT_EQ(texts, (std::vector<std::string>{"edit/", "next/"}));
}

}  // namespace
}  // namespace platform
