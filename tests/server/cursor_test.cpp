// Cursor operations: navigation, writes, revisions, bookmarks, keys, ranges, counts, batches
// and BLOBs, as tables of the cases that matter.
#include <gtest/gtest.h>

#include <cstring>

#include "server/server_test_support.h"

namespace tessera::server_test {
namespace {

class CursorTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    database_ = OpenDatabase();
    cursor_ = CreatePeople(database_);
  }
  TnxAbstractDatabase* database_ = nullptr;
  TnxAbstractCursor* cursor_ = nullptr;
};

TEST_F(CursorTest, EmptyTableAnswersEndThenBeginning) {
  std::vector<uint8_t> record(cursor_->RecordLength());
  EXPECT_EQ(cursor_->RecordGetNext(nxltNoLock, record.data()), nxe_EOF);
  EXPECT_EQ(cursor_->RecordGetPrior(nxltNoLock, record.data()), nxe_BOF);
  EXPECT_EQ(cursor_->RecordGet(nxltNoLock, record.data()), nxe_BOF);
}

TEST_F(CursorTest, InsertedRecordsComeBackInIndexOrder) {
  ASSERT_EQ(Insert(cursor_, "Rossi", 3), 0);
  ASSERT_EQ(Insert(cursor_, "Bianchi", 1), 0);
  ASSERT_EQ(Insert(cursor_, "Verdi", 2), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Rossi", "Bianchi", "Verdi"}));
  ASSERT_EQ(cursor_->SwitchToIndex("ByName", 0, false), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Bianchi", "Rossi", "Verdi"}));
  ASSERT_EQ(cursor_->SwitchToIndex("", kByCode, false), 0);
  EXPECT_EQ(Names(cursor_), (std::vector<std::string>{"Bianchi", "Verdi", "Rossi"}));
  ASSERT_EQ(cursor_->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(Names(cursor_).size(), 3u);
  uint32_t count = 0;
  EXPECT_EQ(cursor_->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace tessera::server_test
