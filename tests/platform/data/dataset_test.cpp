#include "platform/data/dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/data_source.h"
#include "platform/data/error_of.h"
#include "platform/data/memory_dataset.h"
#include "platform/data/same_records.h"

namespace platform {
namespace {

// A set of records numbered N = 1..count, with a name "r<N>".
class DataSetTest : public testing::Test {
 protected:
  void Fill(int count) {
    ds_.FieldDefs().Add("N", TFieldType::ftInteger);
    ds_.FieldDefs().Add("Name", TFieldType::ftString, 10);
    ds_.Open();
    for (int i = 1; i <= count; ++i) {
      ds_.Append();
      N()->SetAsInteger(i);
      ds_.FieldByName("Name")->SetAsString("r" + std::to_string(i));
      ds_.Post();
    }
    ds_.First();
  }
  TField* N() { return ds_.FieldByName("N"); }
  // The N of every record, in order, read by walking the set.
  std::vector<int> All() {
    std::vector<int> out;
    for (ds_.First(); !ds_.Eof(); ds_.Next()) out.push_back(N()->AsInteger());
    return out;
  }
  void RecordEvents() {
    auto add = [this](const char* name) {
      return [this, name](TDataSet&) { events_.push_back(name); };
    };
    ds_.BeforeOpen = add("BeforeOpen");
    ds_.AfterOpen = add("AfterOpen");
    ds_.BeforeClose = add("BeforeClose");
    ds_.AfterClose = add("AfterClose");
    ds_.BeforeInsert = add("BeforeInsert");
    ds_.AfterInsert = add("AfterInsert");
    ds_.BeforeEdit = add("BeforeEdit");
    ds_.AfterEdit = add("AfterEdit");
    ds_.BeforePost = add("BeforePost");
    ds_.AfterPost = add("AfterPost");
    ds_.BeforeCancel = add("BeforeCancel");
    ds_.AfterCancel = add("AfterCancel");
    ds_.BeforeDelete = add("BeforeDelete");
    ds_.AfterDelete = add("AfterDelete");
    ds_.BeforeScroll = add("BeforeScroll");
    ds_.AfterScroll = add("AfterScroll");
    ds_.OnNewRecord = add("OnNewRecord");
  }

  TMemoryDataSet ds_;
  std::vector<std::string> events_;
};

TEST_F(DataSetTest, OperationsOnAClosedSetAreRefused) {
  ds_.FieldDefs().Add("N", TFieldType::ftInteger);
  const std::string kClosed = "Cannot perform this operation on a closed dataset";
  const std::vector<std::pair<const char*, std::function<void()>>> kOps = {
      {"First", [&] { ds_.First(); }},
      {"Last", [&] { ds_.Last(); }},
      {"Next", [&] { ds_.Next(); }},
      {"MoveBy", [&] { ds_.MoveBy(-1); }},
      {"Edit", [&] { ds_.Edit(); }},
      {"Insert", [&] { ds_.Insert(); }},
      {"Append", [&] { ds_.Append(); }},
      {"Post", [&] { ds_.Post(); }},
      {"Delete", [&] { ds_.Delete(); }},
      {"RecordCount", [&] { ds_.RecordCount(); }},
      {"GotoBookmark", [&] { ds_.GotoBookmark("12345678"); }},
      {"BlobStream", [&] { ds_.CreateBlobStream(nullptr, TBlobStreamMode::bmRead); }},
  };
  for (const auto& [name, op] : kOps) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf(op), kClosed);
    EXPECT_EQ(ds_.State(), TDataSetState::dsInactive);
  }
  EXPECT_TRUE(ds_.Eof());
  EXPECT_TRUE(ds_.Bof());
  EXPECT_FALSE(ds_.IsEmpty()) << "a closed set is not an empty one";
  ds_.Cancel();  // harmless when closed
  ds_.Close();
}

TEST_F(DataSetTest, StateRefusalsWhileOpen) {
  Fill(1);
  struct Case {
    const char* what;
    std::function<void()> op;
    std::string error;
  };
  const Case kCases[] = {
      {"post in browse", [&] { ds_.Post(); }, "DataSet not in editing mode"},
      {"write in browse", [&] { N()->SetAsInteger(3); }, "DataSet not in editing mode"},
      {"unknown field", [&] { ds_.FieldByName("Nome"); }, "Field 'Nome' not found"},
      {"add field while open", [&] { ds_.Fields().Add(std::make_unique<TIntegerField>()); },
       "Cannot perform this operation on an open dataset"},
      {"rename field while open", [&] { N()->SetFieldName("M"); },
       "Cannot perform this operation on an open dataset"},
      {"field by index", [&] { ds_.Fields()[7]; }, "Field index out of range"},
      {"empty bookmark", [&] { ds_.GotoBookmark(""); }, "Invalid bookmark"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(c.op), c.error);
    EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
  }
  EXPECT_EQ(ds_.FindField("name"), ds_.FieldByName("NAME")) << "names compare without case";
}

TEST_F(DataSetTest, ReadOnlySetRefusesChanges) {
  Fill(1);
  ds_.SetReadOnly(true);
  for (auto op : std::vector<std::function<void()>>{[&] { ds_.Edit(); }, [&] { ds_.Insert(); },
                                                    [&] { ds_.Append(); }, [&] { ds_.Delete(); }}) {
    EXPECT_EQ(ErrorOf(op), "Cannot modify a read-only dataset");
    EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
  }
  EXPECT_EQ(ds_.RecordCount(), 1);
}

TEST_F(DataSetTest, OpenFailuresLeaveTheSetClosed) {
  EXPECT_EQ(ErrorOf([&] { ds_.Open(); }), "Dataset has no field definitions");
  EXPECT_FALSE(ds_.Active());

  ds_.FieldDefs().Add("N", TFieldType::ftInteger);
  auto f = std::make_unique<TStringField>();
  f->SetFieldName("N");
  ds_.Fields().Add(std::move(f));
  EXPECT_EQ(ErrorOf([&] { ds_.Open(); }),
            "Type mismatch for field 'N', expecting: ftString actual: ftInteger");
  EXPECT_FALSE(ds_.Active());
  EXPECT_EQ(ds_.FieldCount(), 1) << "persistent fields stay";

  ds_.Fields().Clear();
  ds_.BeforeOpen = [](TDataSet&) { throw EDatabaseError("no"); };
  EXPECT_EQ(ErrorOf([&] { ds_.Open(); }), "no");
  EXPECT_FALSE(ds_.Active());
  ds_.BeforeOpen = nullptr;
  ds_.AfterOpen = [](TDataSet& d) { EXPECT_TRUE(d.Active()); };
  ds_.Open();
  EXPECT_EQ(ds_.FieldCount(), 1);
  ds_.Close();
  EXPECT_EQ(ds_.FieldCount(), 0) << "default fields go with the cursor";
}

TEST_F(DataSetTest, NavigationEndsAndFlags) {
  Fill(3);
  struct Step {
    const char* op;
    int moved;  // MoveBy's answer (ignored for First/Last)
    int current;
    bool eof, bof;
  };
  const Step kSteps[] = {
      {"First", 0, 1, false, true},   {"Next", 1, 2, false, false},
      {"Next", 1, 3, false, false},   {"Next", 0, 3, true, false},
      {"Next", 0, 3, true, false},    {"Prior", -1, 2, false, false},
      {"Prior", -1, 1, false, false}, {"Prior", 0, 1, false, true},
      {"Prior", 0, 1, false, true},   {"Last", 0, 3, true, false},
      {"Prior", -1, 2, false, false}, {"-5", -1, 1, false, true},
      {"+5", 2, 3, true, false},      {"First", 0, 1, false, true},
      {"+2", 2, 3, false, false},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.op);
    const std::string op = s.op;
    int moved = 0;
    if (op == "First") {
      ds_.First();
    } else if (op == "Last") {
      ds_.Last();
    } else if (op == "Next") {
      moved = ds_.MoveBy(1);
    } else if (op == "Prior") {
      moved = ds_.MoveBy(-1);
    } else {
      moved = ds_.MoveBy(std::stoi(op));
    }
    if (op != "First" && op != "Last") {
      EXPECT_EQ(moved, s.moved);
    }
    EXPECT_EQ(N()->AsInteger(), s.current);
    EXPECT_EQ(ds_.Eof(), s.eof);
    EXPECT_EQ(ds_.Bof(), s.bof);
    EXPECT_EQ(ds_.RecNo(), s.current);
  }
  EXPECT_EQ(ds_.RecordCount(), 3);
  EXPECT_FALSE(ds_.IsEmpty());
}

TEST_F(DataSetTest, EmptyAndSingleRecordSets) {
  Fill(0);
  EXPECT_TRUE(ds_.Eof());
  EXPECT_TRUE(ds_.Bof());
  EXPECT_TRUE(ds_.IsEmpty());
  for (auto op : std::vector<std::function<void()>>{[&] { ds_.First(); }, [&] { ds_.Last(); },
                                                    [&] { ds_.Next(); }, [&] { ds_.Prior(); }}) {
    op();
    EXPECT_TRUE(ds_.Eof());
    EXPECT_TRUE(ds_.Bof());
    EXPECT_TRUE(N()->IsNull());
    EXPECT_EQ(N()->AsString(), "");
  }
  EXPECT_EQ(ds_.RecordCount(), 0);
  EXPECT_EQ(ds_.RecNo(), -1);
  EXPECT_EQ(ds_.GetBookmark(), "");
  EXPECT_EQ(ErrorOf([&] { ds_.Delete(); }), "Cannot perform this operation on an empty dataset");
  EXPECT_EQ(All(), std::vector<int>{});

  ds_.Append();
  N()->SetAsInteger(1);
  ds_.Post();
  ds_.First();
  EXPECT_TRUE(ds_.Bof());
  EXPECT_FALSE(ds_.Eof());
  EXPECT_EQ(ds_.MoveBy(1), 0);
  EXPECT_TRUE(ds_.Eof());
  EXPECT_FALSE(ds_.Bof());
  EXPECT_EQ(N()->AsInteger(), 1);
}

TEST_F(DataSetTest, EditOnAnEmptySetInserts) {
  Fill(0);
  ds_.Edit();
  EXPECT_EQ(ds_.State(), TDataSetState::dsInsert);
  N()->SetAsInteger(5);
  ds_.Post();
  EXPECT_EQ(All(), std::vector<int>{5});
}

TEST_F(DataSetTest, EventsFireInOrder) {
  Fill(2);
  RecordEvents();
  struct Case {
    const char* what;
    std::function<void()> op;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {"insert",
       [&] { ds_.Insert(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"cancel insert", [&] { ds_.Cancel(); }, {"BeforeCancel", "AfterCancel"}},
      {"append",
       [&] { ds_.Append(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"post insert",
       [&] {
         N()->SetAsInteger(3);
         ds_.Post();
       },
       {"BeforePost", "AfterPost"}},
      {"edit", [&] { ds_.Edit(); }, {"BeforeEdit", "AfterEdit"}},
      {"edit again is nothing", [&] { ds_.Edit(); }, {}},
      {"post edit",
       [&] {
         N()->SetAsInteger(4);
         ds_.Post();
       },
       {"BeforePost", "AfterPost"}},
      {"navigation posts a modified edit",
       [&] {
         ds_.Edit();
         N()->SetAsInteger(3);
         ds_.First();
       },
       {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
      {"navigation cancels an unmodified edit",
       [&] {
         ds_.Edit();
         ds_.Next();
       },
       {"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}},
      {"delete",
       [&] { ds_.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"delete in insert state cancels",
       [&] {
         ds_.Insert();
         events_.clear();
         ds_.Delete();
       },
       {"BeforeCancel", "AfterCancel"}},
      {"close", [&] { ds_.Close(); }, {"BeforeClose", "AfterClose"}},
      {"open", [&] { ds_.Open(); }, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"close cancels a pending insert",
       [&] {
         ds_.Insert();
         events_.clear();
         ds_.Close();
       },
       {"BeforeCancel", "AfterCancel", "BeforeClose", "AfterClose"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    c.op();
    EXPECT_EQ(events_, c.events);
  }
}

TEST_F(DataSetTest, InsertAppendPostCancelDeletePositions) {
  Fill(3);
  ds_.Next();  // on 2
  ds_.Insert();
  N()->SetAsInteger(10);
  ds_.Post();
  EXPECT_EQ(N()->AsInteger(), 10) << "the posted record is current";
  EXPECT_EQ(All(), (std::vector<int>{1, 10, 2, 3}));

  ds_.Last();
  ds_.Append();
  EXPECT_TRUE(N()->IsNull()) << "a new record starts null";
  N()->SetAsInteger(20);
  ds_.Cancel();
  EXPECT_EQ(N()->AsInteger(), 3) << "cancel returns to the record that was current";
  EXPECT_EQ(ds_.RecordCount(), 4);

  ds_.Last();
  ds_.Next();  // cursor past the end, 3 still current
  ds_.Insert();
  N()->SetAsInteger(30);
  ds_.Post();
  EXPECT_EQ(All(), (std::vector<int>{1, 10, 2, 30, 3}));

  // Delete in the middle makes the next record current; at the end the new last one.
  ds_.First();
  ds_.Next();
  ds_.Delete();
  EXPECT_EQ(N()->AsInteger(), 2);
  ds_.Last();
  ds_.Delete();
  EXPECT_EQ(N()->AsInteger(), 30);
  EXPECT_EQ(All(), (std::vector<int>{1, 2, 30}));

  // Edit then cancel restores; edit then post keeps.
  ds_.First();
  ds_.Edit();
  N()->SetAsInteger(99);
  EXPECT_TRUE(ds_.Modified());
  ds_.Cancel();
  EXPECT_EQ(N()->AsInteger(), 1);
  EXPECT_FALSE(ds_.Modified());
  ds_.Edit();
  N()->SetAsInteger(11);
  ds_.Post();
  EXPECT_EQ(All(), (std::vector<int>{11, 2, 30}));

  while (!ds_.IsEmpty()) ds_.Delete();
  EXPECT_TRUE(ds_.Eof());
  EXPECT_TRUE(ds_.Bof());
  EXPECT_EQ(ds_.RecordCount(), 0);
}

TEST_F(DataSetTest, InsertBeforeTheFirstAndIntoAnEmptySet) {
  Fill(0);
  ds_.Insert();
  N()->SetAsInteger(1);
  ds_.Cancel();
  EXPECT_TRUE(ds_.IsEmpty());
  EXPECT_TRUE(ds_.Eof() && ds_.Bof());
  ds_.Insert();
  N()->SetAsInteger(2);
  ds_.Post();
  ds_.First();
  ds_.Insert();
  N()->SetAsInteger(1);
  ds_.Post();
  EXPECT_EQ(All(), (std::vector<int>{1, 2}));
}

TEST_F(DataSetTest, FailuresKeepThePendingChange) {
  Fill(2);
  ds_.Append();
  N()->SetAsInteger(7);
  ds_.BeforePost = [](TDataSet&) { throw EDatabaseError("refused"); };
  EXPECT_EQ(ErrorOf([&] { ds_.Post(); }), "refused");
  EXPECT_EQ(ds_.State(), TDataSetState::dsInsert);
  EXPECT_EQ(N()->AsInteger(), 7);
  EXPECT_EQ(ErrorOf([&] { ds_.Next(); }), "refused") << "navigation tries to post";
  EXPECT_EQ(ds_.State(), TDataSetState::dsInsert);
  ds_.BeforePost = nullptr;
  ds_.Post();
  EXPECT_EQ(All(), (std::vector<int>{1, 2, 7}));

  ds_.OnNewRecord = [](TDataSet&) { throw EDatabaseError("no new"); };
  ds_.First();
  EXPECT_EQ(ErrorOf([&] { ds_.Insert(); }), "no new");
  EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(N()->AsInteger(), 1);
  ds_.OnNewRecord = nullptr;

  ds_.BeforeDelete = [](TDataSet&) { throw EDatabaseError("keep"); };
  EXPECT_EQ(ErrorOf([&] { ds_.Delete(); }), "keep");
  EXPECT_EQ(ds_.RecordCount(), 3);
  ds_.BeforeEdit = [](TDataSet&) { throw EDatabaseError("no edit"); };
  EXPECT_EQ(ErrorOf([&] { ds_.Edit(); }), "no edit");
  EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
}

TEST_F(DataSetTest, NewRecordsTakeDefaults) {
  ds_.SetDefaultValue("N", Variant::FromInteger(0));
  ds_.SetDefaultValue("Name", Variant::FromString("nuovo"));
  Fill(0);
  ds_.Insert();
  EXPECT_EQ(N()->AsInteger(), 0);
  EXPECT_FALSE(N()->IsNull());
  EXPECT_EQ(ds_.FieldByName("Name")->AsString(), "nuovo");
  EXPECT_FALSE(ds_.Modified());
}

TEST_F(DataSetTest, Bookmarks) {
  Fill(4);
  ds_.Next();
  const TBookmark b2 = ds_.GetBookmark();
  ASSERT_EQ(b2.size(), 8u);
  EXPECT_EQ(ds_.BookmarkStr(), b2);
  ds_.Last();
  const TBookmark b4 = ds_.Bookmark();
  EXPECT_EQ(ds_.CompareBookmarks(b2, b4), -1);
  EXPECT_EQ(ds_.CompareBookmarks(b4, b2), 1);
  EXPECT_EQ(ds_.CompareBookmarks(b2, b2), 0);
  EXPECT_EQ(ds_.CompareBookmarks("", b2), -1);
  EXPECT_EQ(ds_.CompareBookmarks("", ""), 0);

  ds_.GotoBookmark(b2);
  EXPECT_EQ(N()->AsInteger(), 2);
  EXPECT_FALSE(ds_.Eof());
  EXPECT_FALSE(ds_.Bof());

  // Records inserted before it do not move a bookmark.
  ds_.First();
  ds_.Insert();
  N()->SetAsInteger(0);
  EXPECT_EQ(ds_.GetBookmark(), "") << "no bookmark for a record not yet posted";
  ds_.Post();
  ds_.SetBookmarkStr(b2);
  EXPECT_EQ(N()->AsInteger(), 2);
  EXPECT_TRUE(ds_.BookmarkValid(b2));

  ds_.Delete();
  EXPECT_FALSE(ds_.BookmarkValid(b2));
  EXPECT_EQ(ErrorOf([&] { ds_.GotoBookmark(b2); }), "Record not found");
  EXPECT_EQ(ErrorOf([&] { ds_.GotoBookmark("abc"); }), "Invalid bookmark");
  EXPECT_FALSE(ds_.BookmarkValid("abc"));
  TBookmark copy = b4;
  ds_.FreeBookmark(copy);
  EXPECT_TRUE(copy.empty());
  ds_.GotoBookmark(b4);
  EXPECT_EQ(N()->AsInteger(), 4);
}

TEST_F(DataSetTest, FilterSkipsRejectedRecords) {
  Fill(6);
  std::vector<TDataSetState> statesSeen;
  ds_.OnFilterRecord = [&](TDataSet& d) {
    statesSeen.push_back(d.State());
    return d.FieldByName("N")->AsInteger() % 2 == 0;
  };
  EXPECT_EQ(All(), (std::vector<int>{1, 2, 3, 4, 5, 6})) << "not filtered yet";
  ds_.SetFiltered(true);
  EXPECT_EQ(N()->AsInteger(), 2);
  EXPECT_EQ(All(), (std::vector<int>{2, 4, 6}));
  ASSERT_FALSE(statesSeen.empty());
  EXPECT_EQ(statesSeen.front(), TDataSetState::dsFilter);
  EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
  ds_.Last();
  ds_.Prior();
  EXPECT_EQ(N()->AsInteger(), 4);

  // A posted record the filter rejects leaves; the next accepted one becomes current.
  ds_.Edit();
  N()->SetAsInteger(41);
  ds_.Post();
  EXPECT_EQ(N()->AsInteger(), 6);
  ds_.SetFiltered(false);
  EXPECT_EQ(All(), (std::vector<int>{1, 2, 3, 41, 5, 6}));
}

TEST_F(DataSetTest, CalculatedFields) {
  ds_.FieldDefs().Add("N", TFieldType::ftInteger);
  auto n = std::make_unique<TIntegerField>();
  n->SetFieldName("N");
  ds_.Fields().Add(std::move(n));
  auto twice = std::make_unique<TIntegerField>();
  twice->SetFieldName("Twice");
  twice->SetFieldKind(TFieldKind::fkCalculated);
  ds_.Fields().Add(std::move(twice));
  int calls = 0;
  std::string writeError;
  ds_.OnCalcFields = [&](TDataSet& d) {
    ++calls;
    EXPECT_EQ(d.State(), TDataSetState::dsCalcFields);
    d.FieldByName("Twice")->SetAsInteger(d.FieldByName("N")->AsInteger() * 2);
    writeError = ErrorOf([&] { d.FieldByName("N")->SetAsInteger(0); });
  };
  ds_.Open();
  for (int i = 1; i <= 3; ++i) {
    ds_.Append();
    ds_.FieldByName("N")->SetAsInteger(i);
    EXPECT_EQ(ds_.FieldByName("Twice")->AsInteger(), 2 * i) << "recomputed on change";
    ds_.Post();
  }
  EXPECT_EQ(writeError, "Field 'N' cannot be modified");
  ds_.First();
  std::vector<int> seen;
  for (; !ds_.Eof(); ds_.Next()) seen.push_back(ds_.FieldByName("Twice")->AsInteger());
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
  EXPECT_GT(calls, 0);
  EXPECT_EQ(ds_.FieldByName("Twice")->FieldNo(), 0);

  ds_.SetAutoCalcFields(false);
  ds_.First();
  ds_.Edit();
  ds_.FieldByName("N")->SetAsInteger(10);
  EXPECT_EQ(ds_.FieldByName("Twice")->AsInteger(), 2) << "no recompute without AutoCalcFields";
  ds_.Post();
  EXPECT_EQ(ds_.FieldByName("Twice")->AsInteger(), 20);
  ds_.Close();
  EXPECT_EQ(ds_.FieldCount(), 2) << "persistent fields survive a close";
}

TEST_F(DataSetTest, EmptyDataSetDropsEverything) {
  Fill(3);
  ds_.Insert();
  ds_.EmptyDataSet();
  EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(ds_.IsEmpty());
  EXPECT_TRUE(ds_.Eof() && ds_.Bof());
  EXPECT_EQ(ds_.RecordCount(), 0);
}

TEST_F(DataSetTest, RecordsSurviveCloseAndReopen) {
  Fill(2);
  ds_.Close();
  EXPECT_EQ(ds_.StoredRecordCount(), 2);
  ds_.Open();
  EXPECT_EQ(All(), (std::vector<int>{1, 2}));
}

// A link that counts what it is told.
class CountingLink : public TDataLink {
 public:
  int active = 0, changed = 0, scrolled = 0, record = 0, editing = 0, update = 0;
  void Reset() { active = changed = scrolled = record = editing = update = 0; }

 protected:
  void ActiveChanged() override { ++active; }
  void DataSetChanged() override { ++changed; }
  void DataSetScrolled(int) override { ++scrolled; }
  void RecordChanged(TField*) override { ++record; }
  void EditingChanged() override { ++editing; }
  void UpdateData() override { ++update; }
};

TEST_F(DataSetTest, DisableControlsNestsAndNotifiesOnceOnEnable) {
  Fill(3);
  TDataSource src;
  src.SetDataSet(&ds_);
  CountingLink link;
  link.SetDataSource(&src);
  EXPECT_TRUE(link.Active());
  link.Reset();

  ds_.DisableControls();
  ds_.DisableControls();
  EXPECT_TRUE(ds_.ControlsDisabled());
  ds_.Next();
  ds_.Last();
  ds_.Edit();
  N()->SetAsInteger(9);
  ds_.Post();
  ds_.EnableControls();
  EXPECT_TRUE(ds_.ControlsDisabled()) << "one level is still disabled";
  EXPECT_EQ(link.changed + link.scrolled + link.record + link.editing + link.update, 0);
  ds_.EnableControls();
  EXPECT_FALSE(ds_.ControlsDisabled());
  EXPECT_EQ(link.changed, 1);
  EXPECT_EQ(link.scrolled + link.record + link.editing, 0);

  // A state change while disabled is reported once, as a state change, then a data change.
  link.Reset();
  ds_.DisableControls();
  ds_.Edit();
  ds_.EnableControls();
  EXPECT_EQ(link.editing, 1);
  EXPECT_TRUE(link.Editing());
  EXPECT_EQ(link.changed, 1);
  ds_.Cancel();

  ds_.EnableControls();  // an extra enable is harmless
  EXPECT_FALSE(ds_.ControlsDisabled());
  link.SetDataSource(nullptr);
}

// Opened again with a string column of another size and a new column, the kept records hold
// what the setters store into a set defined so from the texts they held: cut or padded (blanks
// for fixed CHAR), the other values as they were, the new column null. The native bytes are
// read into buffers full of 0xFF, so that a value of the old size shows.
TEST(MemoryDataSet, ReopenedWithOtherColumnsKeepsItsRecords) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"ab", true}, {"abcd", true}, {"", true}, {"", false}, {"abcdefgh", true}};
  auto define = [](TMemoryDataSet* ds, int size, bool withNew) {
    ds->FieldDefs().Clear();
    ds->FieldDefs().Add("S", TFieldType::ftString, size);
    ds->FieldDefs().Add("F", TFieldType::ftFixedChar, size);
    ds->FieldDefs().Add("N", TFieldType::ftInteger);
    if (withNew) ds->FieldDefs().Add("X", TFieldType::ftString, 3);
  };
  auto fill = [&](TMemoryDataSet* ds, int size) {
    for (std::size_t r = 0; r < texts.size(); ++r) {
      ds->Append();
      if (texts[r].second) {
        // As the set of size 4 held them.
        ds->FieldByName("S")->SetAsString(texts[r].first.substr(0, 4));
        ds->FieldByName("F")->SetAsString(texts[r].first.substr(0, 4));
      }
      ds->FieldByName("N")->SetAsInteger(static_cast<int32_t>(r) * 1000 + size);
      ds->Post();
    }
  };
  auto bytes = [](const TField* field) {
    if (field->IsNull()) return std::string("null");
    std::string b(static_cast<std::size_t>(field->DataSize()), '\xFF');
    field->GetData(b.data());
    return b;
  };
  for (const int size : {1, 3, 4, 5, 8}) {
    SCOPED_TRACE(size);
    TMemoryDataSet kept;
    define(&kept, 4, false);
    kept.Open();
    fill(&kept, size);
    kept.Close();
    define(&kept, size, true);
    kept.Open();
    TMemoryDataSet expected;
    define(&expected, size, true);
    expected.Open();
    fill(&expected, size);
    ASSERT_EQ(kept.RecordCount(), expected.RecordCount());
    kept.First();
    expected.First();
    for (; !expected.Eof(); kept.Next(), expected.Next()) {
      for (const char* name : {"S", "F", "N", "X"}) {
        EXPECT_EQ(bytes(kept.FieldByName(name)), bytes(expected.FieldByName(name)))
            << name << " of record " << expected.RecNo();
      }
    }
  }
}

// Opened again with a large integer column turned float and a string column turned memo, the
// kept records hold what the setters store into a set defined so: the integers' nearest doubles
// (ties to even beyond 2^53), the texts as the string field read them (up to a zero byte; the
// empty text a null memo), nulls null.
// The auto-increment columns are those of the opening: one added on a reopen numbers the new
// records (through Post and the bulk path), the kept ones have it null.
TEST(MemoryDataSet, ReopenedWithAnAutoIncrementColumnNumbersNewRecords) {
  TMemoryDataSet ds;
  ds.FieldDefs().Add("N", TFieldType::ftInteger);
  ds.Open();
  ds.Append();
  ds.FieldByName("N")->SetAsInteger(7);
  ds.Post();
  ds.Close();
  ds.FieldDefs().Clear();
  ds.FieldDefs().Add("N", TFieldType::ftInteger);
  ds.FieldDefs().Add("Id", TFieldType::ftAutoInc);
  ds.Open();
  ds.Append();
  ds.FieldByName("N")->SetAsInteger(8);
  ds.Post();
  ds.BeginBulkRecord();
  ds.SetBulkInteger(ds.FieldByName("N"), 9);
  ds.AppendBulkRecord();
  std::vector<std::string> seen;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    seen.push_back(ds.FieldByName("N")->AsString() + ":" +
                   (ds.FieldByName("Id")->IsNull() ? "null" : ds.FieldByName("Id")->AsString()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"7:null", "8:1", "9:2"}));
}

TEST(MemoryDataSet, ReopenedWithColumnsTurnedFloatAndMemoConvertsItsRecords) {
  struct Row {
    std::optional<int64_t> number;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {0, ""},
      {-1, "ab"},
      {(int64_t{1} << 53) + 1, std::string("a\0b", 3)},
      {(int64_t{1} << 54) + 6, "abcde"},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
      {std::numeric_limits<int64_t>::min(), "x"},
      {std::nullopt, "\xE8"},
  };
  // N turned float, S turned memo or kept (the set converts its integers where they lie when
  // no value changes size).
  auto define = [](TMemoryDataSet* ds, bool turned, bool memo) {
    ds->FieldDefs().Clear();
    ds->FieldDefs().Add("N", turned ? TFieldType::ftFloat : TFieldType::ftLargeint);
    if (turned && memo) {
      ds->FieldDefs().Add("S", TFieldType::ftMemo);
    } else {
      ds->FieldDefs().Add("S", TFieldType::ftString, 5);
    }
    ds->FieldDefs().Add("K", TFieldType::ftLargeint);  // kept as it was
  };
  for (const bool memo : {false, true}) {
    SCOPED_TRACE(memo ? "float and memo" : "float");
    TMemoryDataSet kept, expected;
    define(&kept, false, memo);
    kept.Open();
    define(&expected, true, memo);
    expected.Open();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      kept.Append();
      expected.Append();
      if (rows[r].number) {
        kept.FieldByName("N")->SetAsLargeInt(*rows[r].number);
        expected.FieldByName("N")->SetAsFloat(static_cast<double>(*rows[r].number));
      }
      if (rows[r].text) {
        kept.FieldByName("S")->SetAsString(*rows[r].text);
        expected.FieldByName("S")->SetAsString(rows[r].text->substr(0, rows[r].text->find('\0')));
      }
      kept.FieldByName("K")->SetAsLargeInt(static_cast<int64_t>(r) - 3);
      expected.FieldByName("K")->SetAsLargeInt(static_cast<int64_t>(r) - 3);
      kept.Post();
      expected.Post();
    }
    kept.Close();
    define(&kept, true, memo);
    kept.Open();
    ExpectSameRecords(expected, kept);
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(MemoryDataSet, PersistentFieldsDescribeTheColumnsAndKeepTheirNames) {
  TMemoryDataSet ds;
  ds.SetName("nxDati");
  auto cognome = std::make_unique<TStringField>();
  cognome->SetFieldName("Cognome");
  cognome->SetName("nxDatiCognome");
  cognome->SetSize(35);
  TField* c = ds.Fields().Add(std::move(cognome));
  auto peso = std::make_unique<TSmallintField>();
  peso->SetFieldName("Peso1");
  TField* p = ds.Fields().Add(std::move(peso));
  ds.SetDefaultValue("Peso1", Variant::FromInteger(0));
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldDefs().Count(), 2);
  EXPECT_EQ(ds.FieldDefs()[0].Size, 35);
  EXPECT_EQ(ds.FieldByName("Cognome"), c);
  EXPECT_EQ(c->Name(), "nxDatiCognome");
  ds.Insert();
  EXPECT_EQ(p->AsInteger(), 0);
  c->SetAsString(std::string(40, 'x'));
  EXPECT_EQ(c->AsString(), std::string(35, 'x'));
  ds.Post();
  ds.Close();
  ds.Open();
  EXPECT_EQ(ds.FieldByName("Cognome"), c) << "the same objects after reopening";
  EXPECT_EQ(c->AsString(), std::string(35, 'x'));
  EXPECT_EQ(ErrorOf([&] {
              TMemoryDataSet bad;
              bad.SetDefaultValue("Nessuno", Variant::FromInteger(1));
              bad.FieldDefs().Add("N", TFieldType::ftInteger);
              bad.Open();
            }),
            "Field 'Nessuno' not found");
}

TEST(MemoryDataSet, EveryKindSurvivesPostAndReopen) {
  TMemoryDataSet ds;
  auto& d = ds.FieldDefs();
  d.Add("S", TFieldType::ftString, 8);
  d.Add("W", TFieldType::ftWideString, 8);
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
  d.Add("BY", TFieldType::ftBytes, 2);
  d.Add("M", TFieldType::ftMemo);
  d.Add("G", TFieldType::ftGraphic);
  const Variant kValues[] = {
      Variant::FromString("Universit\xE0"),
      Variant::FromString("\x80uro"),
      Variant::FromInteger(-5),
      Variant::FromInteger(123456),
      Variant::FromInteger(65535),
      Variant::FromInteger(int64_t{1} << 40),
      Variant::FromBoolean(true),
      Variant::FromDouble(0.1),
      Variant::FromCurrency(1.2346),
      Variant::FromDateTime(45366),
      Variant::FromDateTime(0.25),
      Variant::FromDateTime(-1.25),
      Variant::FromString("ab"),
      Variant::FromString("riga\r\nriga"),
      Variant::FromString(std::string("GIF8\0\x01", 6)),
  };
  ds.Open();
  ds.Append();
  for (int i = 0; i < ds.FieldCount(); ++i) ds.Fields()[i]->SetValue(kValues[i]);
  ds.Post();
  ds.Close();
  ds.Open();
  for (int i = 0; i < ds.FieldCount(); ++i) {
    SCOPED_TRACE(ds.Fields()[i]->FieldName());
    Variant expected = kValues[i];
    if (i == 0) expected = Variant::FromString("Universi");  // cut to 8
    EXPECT_EQ(ds.Fields()[i]->Value(), expected);
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Counts the calls that tell a descendant to drop per-record helpers.
class BufferWatchingSet : public TMemoryDataSet {
 public:
  int freed = 0;

 protected:
  void FreeFieldBuffers() override { ++freed; }
};

TEST(MemoryDataSet, DescendantsHearWhenPendingValuesAreDone) {
  BufferWatchingSet ds;
  ds.FieldDefs().Add("N", TFieldType::ftInteger);
  ds.Open();
  struct Step {
    const char* what;
    std::function<void()> op;
    int freed;
  };
  const Step kSteps[] = {
      {"insert", [&] { ds.Insert(); }, 0},
      {"post", [&] { ds.Post(); }, 1},
      {"edit", [&] { ds.Edit(); }, 1},
      {"cancel edit", [&] { ds.Cancel(); }, 2},
      {"insert and cancel",
       [&] {
         ds.Insert();
         ds.Cancel();
       },
       3},
      {"failed post keeps them",
       [&] {
         ds.Edit();
         ds.BeforePost = [](TDataSet&) { throw EDatabaseError("no"); };
         EXPECT_EQ(ErrorOf([&] { ds.Post(); }), "no");
         ds.BeforePost = nullptr;
       },
       3},
      {"delete while editing", [&] { ds.Delete(); }, 4},
      {"close", [&] { ds.Close(); }, 5},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    s.op();
    EXPECT_EQ(ds.freed, s.freed);
  }
}

}  // namespace
}  // namespace platform
