// Server-side filters from the data set's Filter text, on a report table of several records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/chain_fixture.h"

namespace tessera_test {
namespace {

// Fills the blank report table with four records and leaves the chain closed, so that a test can
// set its filter before or after opening.
class FilterTest : public ReportTableTest {
 protected:
  // The base SetUp creates the table file and the chain, so it has to run before anything is
  // opened.
  void SetUp() override {
    ReportTableTest::SetUp();
    chain_->Open();
    struct Row {
      const char* surname;
      int weight;
    };
    const Row rows[] = {{"Rossi", 5}, {"Bianchi", 20}, {"Rosati", 30}, {"Verdi", 40}};
    bool first = true;
    for (const Row& r : rows) {
      if (first) {
        // The blank table already holds one record. Editing it for the first row and appending the
        // other three gives exactly four records.
        Table().Edit();  // the blank record
        first = false;
      } else {
        Table().Append();
      }
      F("Cognome")->SetAsString(r.surname);
      F("Peso1")->SetAsInteger(r.weight);
      Table().Post();
    }
    chain_->Close();
  }

  // Walks the data set from the first record, so the result reflects the filter in force at the
  // time of the call.
  std::vector<std::string> Surnames() {
    std::vector<std::string> out;
    for (Table().First(); !Table().Eof(); Table().Next()) out.push_back(F("Cognome")->AsString());
    return out;
  }
};

// The weight condition includes its limit, so Bianchi at 20 passes, Rossi at 5 fails, and Verdi
// passes on weight but is excluded by name. The later steps change the filter while the table
// stays open.
TEST_F(FilterTest, TheServerFilterFollowsFilteredAndTheText) {
  Table().SetFilter("Peso1 >= 20 and Cognome <> 'Verdi'");
  Table().SetFiltered(true);
  chain_->Open();
  EXPECT_EQ(Surnames(), (std::vector<std::string>{"Bianchi", "Rosati"}));
  EXPECT_EQ(Table().RecordCount(), 2);

  Table().SetFiltered(false);
  EXPECT_EQ(Surnames().size(), 4u);
  Table().SetFiltered(true);

  // A trailing asterisk matches a prefix: "Ros" selects Rossi and Rosati.
  Table().SetFilter("Cognome = 'Ros*'");
  EXPECT_EQ(Surnames(), (std::vector<std::string>{"Rossi", "Rosati"}));
  Table().SetFilterCaseInsensitive(true);
  Table().SetFilter("Cognome = 'VERDI'");
  EXPECT_EQ(Surnames(), (std::vector<std::string>{"Verdi"}));

  // A text the parser refuses names the problem and keeps the filter in place.
  try {
    Table().SetFilter("Manca = 3");
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Manca"), std::string::npos) << e.what();
  }
  // The refused text is not stored, and the earlier filter still selects its one record.
  EXPECT_EQ(Table().Filter(), "Cognome = 'VERDI'");
  EXPECT_EQ(Surnames(), (std::vector<std::string>{"Verdi"}));

  Table().SetFilter("");
  EXPECT_EQ(Surnames().size(), 4u);
}

TEST_F(FilterTest, KeySearchNeedsAKeyIndex) {
  // The report table's only index is the sequential access index, which has no key fields.
  chain_->Open();
  const auto& defs = Table().IndexDefs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Name, "Sequential Access Index");
  for (auto o :
       {tessera::TnxIndexOption::ixPrimary, tessera::TnxIndexOption::ixUnique,
        tessera::TnxIndexOption::ixDescending, tessera::TnxIndexOption::ixCaseInsensitive}) {
    EXPECT_TRUE(defs[0].Has(o));
  }
  // Without key fields there is nothing to compare, so the search raises 10764 instead of
  // returning false as for a key that isn't found.
  try {
    Table().FindKey({platform::Variant::FromString("Rossi")});
    FAIL();
  } catch (const tessera::EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10764);
  }
}

}  // namespace
}  // namespace tessera_test
