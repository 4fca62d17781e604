// Optimistic locking through the whole stack: a table with a record-revision field, two data
// sets on one database; and the refusal on a table without such a field.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/report_chain.h"
#include "platform/file/scratch_dir.h"
#include "storage/dict/record_layout.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace tessera_test {
namespace {

using tessera::EnxDatabaseError;
using tessera::TnxDataSetOption;
using tessera::TnxFieldType;

// Sets up two data sets with separate cursors on the same table and database, so one can act while
// the other is editing.
class OptimisticLockTest : public ::testing::Test {
 protected:
  // The record-revision field is what optimistic locking needs. The two records get just an Id;
  // their Rev and Nota fields aren't filled in here.
  void SetUp() override {
    tessera::TnxDataDictionary d;
    d.AddField("Id", "", TnxFieldType::nxtInt32, 0);
    d.AddField("Rev", "", TnxFieldType::nxtRecRev, 0);
    d.AddField("Nota", "", TnxFieldType::nxtBlobMemo, 0);
    d.Prepare();
    auto store = tessera::TnxTableStore::Create(dir_.File("voci.nx1"), d);
    for (int32_t id : {1, 2}) {
      std::vector<uint8_t> record = store->NewRecord();
      tessera::WriteFieldValue(TnxFieldType::nxtInt32, 0, d.FieldPtr(record.data(), 0),
                               tessera::TnxFieldValue(int64_t{id}));
      d.SetNull(record.data(), 0, false);
      store->InsertRecord(record, {});
    }
    store->Close();
    chain_ = std::make_unique<tessera::TnxReportChain>(dir_.Path(), "voci");
    other_.SetName("altra");
    // Sharing the chain's database object is what brings both cursors to the same open table.
    other_.SetDatabase(&chain_->Database());
    other_.SetTableName("voci");
  }
  // other_ works on the database owned by chain_, so it is closed while that database still
  // exists.
  void TearDown() override { other_.Close(); }

  ostrevia_test::ScratchDir dir_;
  std::unique_ptr<tessera::TnxReportChain> chain_;
  tessera::TnxTable other_;
};

// Edit takes no record lock here, so a conflict shows up at Post and not earlier.
TEST_F(OptimisticLockTest, PostOfARecordAnotherCursorDeletedRaises10260) {
  tessera::TnxTable& mine = chain_->Table();
  // Although the option set names just dsoOptimisticLocks, dsoCacheBlobs is on afterwards as well.
  mine.SetOptions(tessera::nxOption(TnxDataSetOption::dsoOptimisticLocks));
  EXPECT_TRUE(mine.HasOption(TnxDataSetOption::dsoCacheBlobs));
  EXPECT_FALSE(mine.HasOption(TnxDataSetOption::dsoNoNestedTransForCachedBlobs));
  chain_->Open();
  other_.Open();
  // Both data sets must stand on the record with Id 1, or the delete would hit a different record
  // from the one being edited.
  ASSERT_EQ(mine.FieldByName("Id")->AsInteger(), 1);
  mine.Edit();
  mine.FieldByName("Nota")->SetAsString("modifica");

  // Without a record lock the other data set may delete the record meanwhile.
  ASSERT_EQ(other_.FieldByName("Id")->AsInteger(), 1);
  other_.Delete();
  try {
    mine.Post();
    FAIL() << "the post of a deleted record went through";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10260) << e.what();
  }
  // A failed Post keeps the data set in edit state with its changes, so the caller has to cancel
  // or try again.
  EXPECT_EQ(mine.State(), platform::TDataSetState::dsEdit);
  mine.Cancel();  // 8708 from releasing the lock is ignored with optimistic locking
  // Of the two records, the one with Id 2 is left.
  EXPECT_EQ(mine.RecordCount(), 1);
}

// With the default options Edit locks the record, so the second editor is stopped at Edit and not
// at Post.
TEST_F(OptimisticLockTest, RecordLockKeepsASecondEditorOut) {
  other_.SetTimeout(50);  // the lock request gives up after 50 ms
  chain_->Open();
  other_.Open();
  chain_->Table().Edit();
  EXPECT_THROW(other_.Edit(), EnxDatabaseError);
  // The failed Edit leaves the second data set browsing, so it can simply try again once the lock
  // is gone.
  EXPECT_EQ(other_.State(), platform::TDataSetState::dsBrowse);
  // Cancel releases the record lock, which is why the next Edit succeeds.
  chain_->Table().Cancel();
  other_.Edit();
  EXPECT_EQ(other_.State(), platform::TDataSetState::dsEdit);
}

// The report table has no record-revision field. Setting the option and opening the chain both
// succeed; the missing field is reported at the first Edit, which leaves the table in browse
// state.
TEST(OptimisticLock, NeedsARecordRevisionField) {
  ostrevia_test::ScratchDir dir;
  tessera::WriteBlankReportTable(dir.File("dati.nx1"));
  tessera::TnxReportChain chain(dir.Path());
  chain.Table().SetOptions(tessera::nxOption(TnxDataSetOption::dsoOptimisticLocks));
  chain.Open();
  try {
    chain.Table().Edit();
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_NE(std::string(e.what()).find("A RecRev field is required for optimistic locking"),
              std::string::npos);
  }
  EXPECT_EQ(chain.Table().State(), platform::TDataSetState::dsBrowse);
}

}  // namespace
}  // namespace tessera_test
