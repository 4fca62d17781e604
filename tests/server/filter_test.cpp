// Expression filters on a cursor: the data-set filter text through the platform's parser,
// evaluated on records with nulls, partial strings and case; the stream form of a filter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/data/filter_expression.h"
#include "server/filter_engine.h"
#include "server/server_test_support.h"

namespace tessera::server_test {
namespace {

// Puts filters on the cursor of a small table of people and checks which records a reader then
// sees. SetUp builds the same five records for each test and selects the ByCode index, so the
// reads come back in code order. A filter goes through a fixed path: it is added to the cursor,
// which gives or takes a handle, it is activated by that handle, and from then on the cursor's
// reads pass through it. Codes() reads the cursor from the start and returns the codes that got
// through, which the tests compare with a written-out list.
class ExpressionFilterTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    database_ = OpenDatabase();
    cursor_ = CreatePeople(database_);
    ASSERT_EQ(cursor_->SwitchToIndex("ByCode", 0, false), 0);
    const char* names[] = {"Rossi", "rossini", "Bianchi", "", "Verdi"};
    // The code is the array position plus one, so the fourth entry becomes record 4.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(cursor_, names[i], i + 1), 0);
    // Record 4 gets a null name.
    std::vector<uint8_t> record(cursor_->RecordLength());
    // With ByCode active the search goes by the code, so a record image that holds 4 is enough to
    // find the one to change.
    const std::vector<uint8_t> key = PersonRecord(cursor_->GetDictionary(), "", 4);
    ASSERT_EQ(cursor_->SetToKey(TnxIndexSearchMode::FirstEqual, 0, 0, key.data()), 0);
    ASSERT_EQ(cursor_->RecordGetNext(nxltWriteLock, record.data()), 0);
    cursor_->GetDictionary().SetNull(record.data(), kName, true);
    ASSERT_EQ(cursor_->RecordModify(record.data(), true), 0);
  }
  // Rewinds first, so it can be called again after a filter changes. The loop stops at the first
  // nonzero answer, whatever its cause.
  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    std::vector<uint8_t> record(cursor_->RecordLength());
    cursor_->SetToBegin();
    while (cursor_->RecordGetNext(nxltNoLock, record.data()) == 0) {
      codes.push_back(CodeOf(cursor_->GetDictionary(), record.data()));
    }
    return codes;
  }
  TnxAbstractDatabase* database_ = nullptr;
  TnxAbstractCursor* cursor_ = nullptr;
};

const std::vector<platform::TFilterField> kFields = {{"Name", 2, platform::TFieldType::ftString},
                                                     {"Code", 3, platform::TFieldType::ftInteger}};

TEST_F(ExpressionFilterTest, FilterTextsSelectTheRightRecords) {
  struct Case {
    const char* text;
    bool caseInsensitive;
    std::vector<int32_t> codes;
  };
  // The codes stand for Rossi 1, rossini 2, Bianchi 3, the null name 4 and Verdi 5. So 'Ross*'
  // with case finds 1 alone, while 'ross*' without case also takes rossini.
  const Case cases[] = {
      {"Name = 'Rossi'", false, {1}},
      {"Name = 'rossi'", true, {1}},
      {"Name = 'Ross*'", false, {1}},
      {"Name = 'ross*'", true, {1, 2}},
      {"Name <> 'Rossi'", false, {2, 3, 4, 5}},  // a null name differs from every text
      {"Name is null", false, {4}},
      {"Name is not null and Code > 2", false, {3, 5}},
      {"Code >= 2 and Code <= 3 or Code = 5", false, {2, 3, 5}},
      {"not (Code < 5)", false, {5}},
      {"Name > 'R'", true, {1, 2, 5}},
      {"Name < 'C'", false, {3, 4}},  // null sorts first
  };
  for (const Case& c : cases) {
    platform::TFilterParseOptions options;
    options.caseInsensitive = c.caseInsensitive;
    const std::vector<uint8_t> tree = platform::ParseFilterExpression(c.text, kFields, options);
    TnxFilterHandle handle = nullptr;
    ASSERT_EQ(cursor_->AddSimpleExpressionFilter(tree, handle), 0) << c.text;
    ASSERT_EQ(cursor_->FilterActivate(handle), 0);
    EXPECT_EQ(Codes(), c.codes) << c.text;
    // The record count has to respect the active filter too, not just the reads.
    uint32_t count = 0;
    ASSERT_EQ(cursor_->GetRecordCount(count), 0);
    EXPECT_EQ(count, c.codes.size()) << c.text;
    // Without the removal the next case would run with this filter still on the cursor.
    ASSERT_EQ(cursor_->FilterRemove(handle), 0);
  }
  EXPECT_EQ(Codes().size(), 5u);
}

TEST_F(ExpressionFilterTest, AFilterTravelsInItsStreamForm) {
  const std::vector<uint8_t> tree = platform::ParseFilterExpression("Code = 3", kFields);
  TnxSimpleExpressionFilter filter(tree);
  std::vector<uint8_t> stream;
  ASSERT_EQ(filter.WriteToStream(stream), 0);
  std::unique_ptr<TnxBaseFilterEngine> copy = TnxBaseFilterEngine::CreateFromStream(stream);
  // The handle is taken before the move, because copy is empty once the cursor owns the filter.
  TnxFilterHandle handle = copy->Handle();
  ASSERT_EQ(cursor_->FilterAdd(std::move(copy), handle), 0);
  ASSERT_EQ(cursor_->FilterActivate(handle), 0);
  EXPECT_EQ(Codes(), (std::vector<int32_t>{3}));
  // The first byte is the length of the part before the version, so with a length of n the version
  // byte sits at n + 1.
  stream[1 + stream[0]] = 2;  // another version
  try {
    TnxBaseFilterEngine::CreateFromStream(stream);
    ADD_FAILURE() << "version 2 accepted";
  } catch (const EnxBaseException& e) {
    EXPECT_NE(e.Message().find("Unknow stream format"), std::string::npos);
  }
  TnxCallbackFilter callback(nullptr, nullptr);
  EXPECT_EQ(callback.WriteToStream(stream), nxe_CapabilityNotSupported);
}

// The callback takes 30 ms a record and rejects them all. Two records already need 60 ms, more
// than the limit of 40, so the read has to give up before it has gone through all five.
TEST_F(ExpressionFilterTest, AFilterPastItsTimeOutEndsTheRead) {
  TnxFilterHandle handle = nullptr;
  ASSERT_EQ(cursor_->AddCallbackFilter(
                nullptr,
                [](void*, const uint8_t*) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                  return false;
                },
                handle),
            0);
  ASSERT_EQ(cursor_->FilterActivate(handle), 0);
  ASSERT_EQ(cursor_->SetFilterTimeout(40), 0);
  std::vector<uint8_t> record(cursor_->RecordLength());
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  EXPECT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), nxe_FilterTimeout);
  TnxMemoryStream stream;
  ASSERT_EQ(cursor_->SetToBegin(), 0);
  EXPECT_EQ(cursor_->RecordGetBatch(0, 0, 0, stream), nxe_FilterTimeout);
}

}  // namespace
}  // namespace tessera::server_test
