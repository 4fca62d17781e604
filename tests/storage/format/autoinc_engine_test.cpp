// The auto-increment counter in header area 2.
#include <gtest/gtest.h>

#include "storage/format/table_fixture.h"

namespace tessera {
namespace {

using testing::TableFixture;

// The steps share one table, so each expectation builds on the last commit. NextAutoInc adds one
// and returns the new value, so an untouched counter reads 0 and hands out 1 first.
TEST(AutoIncEngine, CountsFromOneAndKeepsItsValueInTheHeader) {
  TableFixture fixture;
  auto dict = testing::DictionaryWithRecordLength(100);
  fixture.Create(*dict);
  auto& engine = fixture.Table().AutoIncEngine();
  EXPECT_EQ(engine.AutoIncValue(nullptr), 0u);
  fixture.InTransaction([&](TnxBaseTransaction& t) {
    EXPECT_EQ(engine.NextAutoInc(t), 1u);
    EXPECT_EQ(engine.NextAutoInc(t), 2u);
    EXPECT_EQ(engine.AutoIncValue(&t), 2u);
    // Other readers see the committed value until the commit.
    EXPECT_EQ(engine.AutoIncValue(nullptr), 0u);
  });
  // A rolled-back change is lost; SetAutoInc stores any value, and the counter wraps.
  auto t = fixture.Manager().BeginTransaction(false, false);
  // The 500 is never committed, so after RollbackLevel the counter is back at the 2 left by the
  // first transaction.
  engine.SetAutoInc(*t, 500);
  fixture.Manager().RollbackLevel(*t);
  EXPECT_EQ(engine.AutoIncValue(nullptr), 2u);
  fixture.InTransaction([&](TnxBaseTransaction& tx) { engine.SetAutoInc(tx, 0xFFFFFFFFu); });
  fixture.Reopen();
  // The engine is fetched again from the reopened table, so the value has to come from the file.
  auto& reopened = fixture.Table().AutoIncEngine();
  EXPECT_EQ(reopened.AutoIncValue(nullptr), 0xFFFFFFFFu);
  fixture.InTransaction([&](TnxBaseTransaction& tx) { EXPECT_EQ(reopened.NextAutoInc(tx), 0u); });
  const auto block0 = fixture.DiskBlock(0, 4096);
  // Area 1 starts at byte 512 and each area takes 256 bytes, which puts area 2 at 768. The wrapped
  // counter, 0xFFFFFFFF + 1 = 0, is its first field.
  EXPECT_EQ(getU32(block0.data() + 768), 0u);
}

TEST(EngineRegistry, UnknownNamesAreRefusedWithTheKindInTheMessage) {
  TableFixture fixture;
  auto dict = testing::DictionaryWithRecordLength(100);
  dict->SetRecordDescriptor("TnxBaseRecordDescriptor")->SetEngineName("nx1xFancy");
  testing::ExpectError([&] { fixture.Create(*dict); }, nxe_SubEngineNotSupported,
                       "Unknown Record engine: \"nx1xFancy\"");
  // False means the name is already taken, here by nx1xDefault in another spelling.
  EXPECT_FALSE(RecordEngines().Register("NX1XDEFAULT", {}));  // names ignore case
  EXPECT_TRUE(StreamEngines().IsRegistered("nx1xdefault"));
  EXPECT_TRUE(AutoIncEngines().IsRegistered("nx1xDefault"));
}

// A header format of another file layout.
class OtherFormat : public Tnx1xFileHeaderAccessFactory {
 public:
  std::array<char, 4> Signature() const override { return {'N', 'X', '!', '2'}; }
};

TEST(EngineBinding, Tessera1xEnginesRefuseOtherFileFormats) {
  TableFixture fixture;
  auto dict = testing::DictionaryWithRecordLength(100);
  fixture.Create(*dict);
  OtherFormat other;
  // The file is a valid table and only the format paired with it differs, so a refusal can come
  // only from the engine's check of the format.
  TnxEngineFile file{fixture.Manager(), fixture.File(), other};
  struct Case {
    const char* engine;
    // Binding happens in the engine's constructor, so each construction is wrapped in a function
    // that ExpectError can run.
    std::function<void()> bind;
  } cases[] = {
      {"Tnx1xStreamEngine", [&] { Tnx1xStreamEngine engine(file); }},
      {"Tnx1xAutoIncEngine", [&] { Tnx1xAutoIncEngine engine(file); }},
      {"Tnx1xRecordEngine", [&] { Tnx1xRecordEngine engine(file, 100); }},
  };
  for (const Case& c : cases) {
    testing::ExpectError(c.bind, nxe_IncompatibleSubEngine,
                         std::string(c.engine) + " can only be used with Tessera 1.x files");
  }
  // A dictionary naming another format finds no header format to create the file with.
  TableFixture second;
  auto foreign = testing::DictionaryWithRecordLength(100);
  foreign->SetFileFormatSignature("NX!2");
  testing::ExpectError([&] { second.Create(*foreign); }, nxe_FileHeaderAccessNotSupported);
}

}  // namespace
}  // namespace tessera
