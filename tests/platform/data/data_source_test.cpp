#include "platform/data/data_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/memory_dataset.h"

namespace platform {
namespace {

// A stand-in for an edit box bound to one field.
class FakeEdit {
 public:
  explicit FakeEdit(TDataSource* source, const std::string& field) {
    link.OnDataChange = [this] {
      text = link.Field() ? link.Field()->AsString() : "";
      ++shown;
    };
    link.OnUpdateData = [this] { link.Field()->SetAsString(text); };
    link.OnEditingChange = [this] { ++editingChanges; };
    link.SetDataSource(source);
    link.SetFieldName(field);
  }
  // The user types: accepted only when the link can edit.
  bool Type(const std::string& s) {
    if (!link.Edit()) {
      link.Reset();
      return false;
    }
    text = s;
    link.Modified();
    return true;
  }

  TFieldDataLink link;
  std::string text;
  int shown = 0;
  int editingChanges = 0;
};

class DataSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ds_.FieldDefs().Add("Cognome", TFieldType::ftString, 20);
    ds_.FieldDefs().Add("Peso1", TFieldType::ftSmallint);
    ds_.Open();
    ds_.Append();
    ds_.FieldByName("Cognome")->SetAsString("Rossi");
    ds_.Post();
    src_.SetDataSet(&ds_);
  }

  TMemoryDataSet ds_;
  TDataSource src_;
};

TEST_F(DataSourceTest, AutoEditDecidesWhetherATypedChangeIsAccepted) {
  struct Case {
    bool autoEdit;
    bool readOnlyLink;
    bool accepted;
    TDataSetState stateAfter;
  };
  const Case kCases[] = {
      {true, false, true, TDataSetState::dsEdit},
      {false, false, false, TDataSetState::dsBrowse},
      {true, true, false, TDataSetState::dsBrowse},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "AutoEdit " << c.autoEdit << " read-only " << c.readOnlyLink);
    src_.SetAutoEdit(c.autoEdit);
    FakeEdit edit(&src_, "Cognome");
    edit.link.SetReadOnly(c.readOnlyLink);
    EXPECT_EQ(edit.text, "Rossi");
    EXPECT_EQ(edit.Type("Bianchi"), c.accepted);
    EXPECT_EQ(ds_.State(), c.stateAfter);
    EXPECT_EQ(edit.text, c.accepted ? "Bianchi" : "Rossi") << "a refused change is undone";
    if (c.accepted) {
      EXPECT_TRUE(edit.link.Editing());
      ds_.Post();  // the control's text is written by UpdateData
      EXPECT_EQ(ds_.FieldByName("Cognome")->AsString(), "Bianchi");
      ds_.Edit();
      ds_.FieldByName("Cognome")->SetAsString("Rossi");
      ds_.Post();
    }
    EXPECT_EQ(ds_.FieldByName("Cognome")->AsString(), "Rossi");
  }
}

TEST_F(DataSourceTest, TypingIntoAnEmptySetInserts) {
  ds_.Delete();
  ASSERT_TRUE(ds_.IsEmpty());
  FakeEdit edit(&src_, "Peso1");
  EXPECT_TRUE(edit.Type("10"));
  EXPECT_EQ(ds_.State(), TDataSetState::dsInsert);
  ds_.Post();
  EXPECT_EQ(ds_.FieldByName("Peso1")->AsInteger(), 10);
  EXPECT_EQ(edit.text, "10");
}

TEST_F(DataSourceTest, ControlsFollowTheRecordAndTheState) {
  ds_.Append();
  ds_.FieldByName("Cognome")->SetAsString("Verdi");
  ds_.Post();
  FakeEdit edit(&src_, "cognome");  // names compare without case
  ASSERT_NE(edit.link.Field(), nullptr);
  EXPECT_EQ(edit.text, "Verdi");
  ds_.First();
  EXPECT_EQ(edit.text, "Rossi");
  ds_.Edit();
  EXPECT_EQ(edit.editingChanges, 1);
  ds_.FieldByName("Cognome")->SetAsString("Neri");
  EXPECT_EQ(edit.text, "Neri") << "a field change reaches the control";
  ds_.Cancel();
  EXPECT_EQ(edit.editingChanges, 2);
  EXPECT_EQ(edit.text, "Rossi");

  ds_.Close();
  EXPECT_FALSE(edit.link.Active());
  EXPECT_EQ(edit.link.Field(), nullptr);
  EXPECT_EQ(edit.text, "");
  ds_.Open();
  EXPECT_TRUE(edit.link.Active());
  EXPECT_EQ(edit.link.Field(), ds_.FieldByName("Cognome")) << "rebound to the new field object";
  EXPECT_EQ(edit.text, "Rossi");

  FakeEdit missing(&src_, "Nessuno");
  EXPECT_EQ(missing.link.Field(), nullptr);
  EXPECT_FALSE(missing.Type("x"));
  EXPECT_EQ(ds_.State(), TDataSetState::dsBrowse);
}

TEST_F(DataSourceTest, SourceEventsAndEnabled) {
  std::vector<std::string> log;
  src_.OnStateChange = [&](TDataSource& s) {
    log.push_back("state " + std::string(DataSetStateName(s.State())));
  };
  src_.OnDataChange = [&](TDataSource&, TField* f) {
    log.push_back(f ? "data " + f->FieldName() : "data");
  };
  src_.OnUpdateData = [&](TDataSource&) { log.push_back("update"); };
  ds_.Edit();
  ds_.FieldByName("Peso1")->SetAsInteger(5);
  ds_.Post();
  EXPECT_EQ(log, (std::vector<std::string>{"state dsEdit", "data", "data Peso1", "update",
                                           "state dsBrowse", "data"}));
  log.clear();
  src_.SetEnabled(false);
  EXPECT_EQ(src_.State(), TDataSetState::dsInactive);
  ds_.First();
  EXPECT_EQ(log, (std::vector<std::string>{"state dsInactive", "data"}));
  src_.SetEnabled(true);
  EXPECT_EQ(src_.State(), TDataSetState::dsBrowse);
}

TEST_F(DataSourceTest, DestructionDetachesEveryone) {
  auto edit = std::make_unique<FakeEdit>(&src_, "Cognome");
  {
    auto other = std::make_unique<TMemoryDataSet>();
    other->FieldDefs().Add("Cognome", TFieldType::ftString, 5);
    other->Open();
    src_.SetDataSet(other.get());
    EXPECT_TRUE(edit->link.Active());
  }  // the data set goes first
  EXPECT_EQ(src_.DataSet(), nullptr);
  EXPECT_FALSE(edit->link.Active());
  {
    auto src2 = std::make_unique<TDataSource>();
    src2->SetDataSet(&ds_);
    edit->link.SetDataSource(src2.get());
    EXPECT_TRUE(edit->link.Active());
  }  // the source goes first
  EXPECT_EQ(edit->link.DataSource(), nullptr);
  EXPECT_FALSE(edit->link.Active());
  EXPECT_EQ(edit->link.Field(), nullptr);
  ds_.First();  // nothing left pointing at the freed source
  edit.reset();
}

}  // namespace
}  // namespace platform
