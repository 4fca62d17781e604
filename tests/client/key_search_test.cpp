// Key search, ranges and index selection through the whole stack, on a table with an index.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/report_chain.h"
#include "platform/file/scratch_dir.h"
#include "storage/dict/record_layout.h"
#include "storage/table/table_store.h"

namespace tessera_test {
namespace {

using platform::Variant;
using tessera::TnxFieldType;

// Builds a small table directly through the table store, with an index named PerId on the Id
// field, then reads it through the report chain.
class KeySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessera::TnxDataDictionary d;
    d.AddField("Nome", "", TnxFieldType::nxtNullString, 20);
    d.AddField("Id", "", TnxFieldType::nxtInt32, 0);
    // The key field is given by its 0-based position, so 1 means Id.
    auto* index = d.AddIndex("PerId", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
    static_cast<tessera::TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(1);
    d.Prepare();
    auto store = tessera::TnxTableStore::Create(dir_.File("voci.nx1"), d);
    // The rows are inserted out of key order so that the two orders can be told apart: storage
    // order spells "cadb" and Id order spells "abcd".
    const std::pair<const char*, int64_t> rows[] = {{"c", 30}, {"a", 10}, {"d", 40}, {"b", 20}};
    for (const auto& [name, id] : rows) {
      std::vector<uint8_t> record = store->NewRecord();
      tessera::PutNullStringField(d.FieldPtr(record.data(), 0), 20, name);
      // The value is written straight into the record buffer, so the null flag has to be cleared
      // separately.
      d.SetNull(record.data(), 0, false);
      tessera::WriteFieldValue(TnxFieldType::nxtInt32, 0, d.FieldPtr(record.data(), 1),
                               tessera::TnxFieldValue(id));
      d.SetNull(record.data(), 1, false);
      store->InsertRecord(record, {});
    }
    // The store is closed before the chain is created on the same file.
    store->Close();
    chain_ = std::make_unique<tessera::TnxReportChain>(dir_.Path(), "voci");
  }

  tessera::TnxTable& T() { return chain_->Table(); }
  // Joins the names in the order of the current index and within the current range, so one string
  // shows both order and selection.
  std::string Names() {
    std::string out;
    for (T().First(); !T().Eof(); T().Next()) out += T().FieldByName("Nome")->AsString();
    return out;
  }

  ostrevia_test::ScratchDir dir_;
  std::unique_ptr<tessera::TnxReportChain> chain_;
};

TEST_F(KeySearchTest, IndexSelectionKeysAndRanges) {
  T().SetIndexName("PerId");
  chain_->Open();
  EXPECT_EQ(T().CurrentIndexName(), "PerId");
  EXPECT_EQ(Names(), "abcd");

  EXPECT_TRUE(T().FindKey({Variant::FromInteger(30)}));
  EXPECT_EQ(T().FieldByName("Nome")->AsString(), "c");
  // No record has Id 25, so the exact search returns false and the position stays on c.
  EXPECT_FALSE(T().FindKey({Variant::FromInteger(25)}));
  EXPECT_EQ(T().FieldByName("Nome")->AsString(), "c") << "a failed search keeps the record";
  // The nearest search goes to the first key not below the one given: for 25 that is 30, which is
  // record c.
  T().FindNearest({Variant::FromInteger(25)});
  EXPECT_EQ(T().FieldByName("Nome")->AsString(), "c");

  // Both ends of the range are included, so 20 to 30 selects b and c.
  T().SetRange({Variant::FromInteger(20)}, {Variant::FromInteger(30)});
  EXPECT_EQ(Names(), "bc");
  T().CancelRange();
  EXPECT_EQ(Names(), "abcd");

  // Back to storage order while open: by the sequential access index.
  T().SetIndexName("Sequential Access Index");
  EXPECT_EQ(Names(), "cadb");
  // Naming the key field instead of the index makes the table look up an index on that field, and
  // PerId becomes current.
  T().SetIndexFieldNames("Id");
  EXPECT_EQ(T().CurrentIndexName(), "PerId");
  EXPECT_EQ(Names(), "abcd");

  const auto& defs = T().IndexDefs();
  // The sequential access index takes position 0, so PerId is at position 1.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].Fields, "Id");
  EXPECT_TRUE(defs[1].Has(tessera::TnxIndexOption::ixUnique));
  EXPECT_FALSE(defs[1].Has(tessera::TnxIndexOption::ixDescending));
}

// Reading the index definitions of a closed table fetches them from the file but leaves both the
// table and its cursor inactive.
TEST_F(KeySearchTest, UnknownIndexAndIndexDefsOfAClosedTable) {
  EXPECT_EQ(T().IndexDefs().size(), 2u) << "fetched with the chain closed";
  EXPECT_FALSE(T().Active());
  EXPECT_FALSE(T().CursorComponent().Active());
  // Setting an unknown name isn't refused at once on a closed table. The error, 9997, comes when
  // the chain is opened, and the table stays inactive afterwards.
  T().SetIndexName("Manca");
  try {
    chain_->Open();
    FAIL();
  } catch (const tessera::EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 9997);
  }
  EXPECT_FALSE(T().Active());
}

}  // namespace
}  // namespace tessera_test
