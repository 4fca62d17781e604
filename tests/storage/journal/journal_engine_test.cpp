#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/file/posix_file.h"
#include "storage/journal/journal_engines.h"
#include "storage/journal/journal_test_support.h"
#include "storage/buffer/transaction.h"

namespace tessera {
namespace {

using testing::BlockOnDisk;
using testing::Image;
using testing::JournalScratchDir;
using testing::kTestBlockSize;
using testing::ReadWholeFile;
using testing::WriteTable;

// The journal a kind writes for one changed block and one new block: which records, in order.
struct KindCase {
  const char* className;
  uint32_t kind;
  // (block number, image kind, generation of the image) of every record.
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> records;
};

class JournalLayoutTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(JournalLayoutTest, WritesHeaderAndRecordsByteForByte) {
  const KindCase& c = GetParam();
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  WriteTable(table, 4, 1);
  TnxBasePosixFile file(table);
  file.SetEncryptionEngineName("Cipher", file.EncryptionSelector());
  TnxBaseTransaction transaction(true, false);

  std::unique_ptr<Tnx1xJournalEngine> engine = nxCreateJournalEngine(c.className, dir.Path());
  engine->OpenJournal(transaction);
  const std::string journal = engine->JournalFileName();
  EXPECT_EQ(journal, dir.File("1.n$1"));
  {
    const std::vector<uint8_t> header = ReadWholeFile(journal);
    ASSERT_EQ(header.size(), kJournalHeaderSize);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "NXJH");
    EXPECT_EQ(getU32(header.data() + 4), 0u);
    EXPECT_EQ(getU32(header.data() + 8), c.kind);
  }
  const std::vector<uint8_t> old2 = Image(2, 1), new2 = Image(2, 2), new4 = Image(4, 2);
  TnxJournalBlock changed{&file, 2, 0, false, old2, new2};
  TnxJournalBlock added{&file, 4, 0, true, {}, new4};
  engine->JournalBlock(transaction, changed);
  engine->JournalBlock(transaction, added);
  engine->CompleteJournal();

  const std::vector<uint8_t> bytes = ReadWholeFile(journal);
  ASSERT_EQ(bytes.size(), kJournalHeaderSize + c.records.size() * (524 + kTestBlockSize));
  EXPECT_EQ(getU32(bytes.data() + 4), 0xFFFFFFFFu);
  size_t at = kJournalHeaderSize;
  for (const auto& [number, imageKind, generation] : c.records) {
    const uint8_t* r = bytes.data() + at;
    EXPECT_EQ(std::string(r, r + 4), "NXJR");
    EXPECT_EQ(getU32(r + 4), number);
    EXPECT_EQ(r[8], 0);
    EXPECT_EQ(r[9], imageKind);
    EXPECT_EQ(getU16(r + 10), 0);
    EXPECT_EQ(r[12], table.size());
    EXPECT_EQ(std::string(r + 13, r + 13 + table.size()), table);
    EXPECT_EQ(r[268], 6);
    EXPECT_EQ(std::string(r + 269, r + 275), "Cipher");
    for (size_t i = 13 + table.size(); i < 268; ++i) ASSERT_EQ(r[i], 0) << i;
    for (size_t i = 275; i < 524; ++i) ASSERT_EQ(r[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(r + 524, r + 524 + kTestBlockSize), Image(number, generation));
    at += 524 + kTestBlockSize;
  }

  engine.reset();
  EXPECT_FALSE(std::filesystem::exists(journal)) << "destruction deletes the journal";
}

INSTANTIATE_TEST_SUITE_P(
    JournalKinds, JournalLayoutTest,
    ::testing::Values(KindCase{"Tnx1xJournalEngine", 0, {{2, 0xFF, 1}, {2, 0x00, 2}, {4, 0x00, 2}}},
                      KindCase{"Tnx1xCommitJournalEngine", 1, {{2, 0x00, 2}, {4, 0x00, 2}}},
                      KindCase{"Tnx1xRollbackJournalEngine", 2, {{2, 0xFF, 1}}}));

TEST(JournalEngineTest, BlockZeroRecordsNameNoEncryptionEngine) {
  JournalScratchDir dir;
  TnxBasePosixFile file(dir.File("t.nx1"));
  file.SetEncryptionEngineName("Cipher", file.EncryptionSelector());
  TnxBaseTransaction transaction(true, false);
  Tnx1xCommitJournalEngine engine(dir.Path());
  engine.OpenJournal(transaction);
  const std::vector<uint8_t> image = Image(0, 1);
  engine.JournalBlock(transaction, {&file, 0, 0, false, image, image});
  engine.CompleteJournal();
  const std::vector<uint8_t> bytes = ReadWholeFile(engine.JournalFileName());
  ASSERT_GT(bytes.size(), kJournalHeaderSize + 524u);
  EXPECT_EQ(bytes[kJournalHeaderSize + 268], 0);
}

TEST(JournalEngineTest, NamesAreUniqueAmongLiveEnginesAndSkipFilesPresent) {
  JournalScratchDir dir;
  testing::WriteWholeFile(dir.File("1.n$1"), {});  // someone else's journal
  TnxBaseTransaction transaction(true, false);
  Tnx1xRollbackJournalEngine first(dir.Path()), second(dir.Path());
  first.OpenJournal(transaction);
  second.OpenJournal(transaction);
  EXPECT_EQ(first.JournalFileName(), dir.File("2.n$1"));
  EXPECT_EQ(second.JournalFileName(), dir.File("3.n$1"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
}

// From its creation until it is deleted, the journal is owned by its engine: recovery leaves
// it alone while the engine lives, complete or not, and after a finished commit it is gone
// before the lock is let go.
TEST(JournalEngineTest, RecoveryLeavesALiveEnginesJournalAlone) {
  JournalScratchDir dir;
  TnxBaseTransaction transaction(true, false);
  TnxJournalRecoveryContext context;
  std::string name;
  {
    Tnx1xRollbackJournalEngine engine(dir.Path());
    engine.OpenJournal(transaction);
    name = engine.JournalFileName();
    EXPECT_EQ(nxRecoverJournals(context, dir.Path()).inUse, std::vector<std::string>{name});
    engine.CompleteJournal();
    const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
    EXPECT_EQ(result.inUse, std::vector<std::string>{name});
    EXPECT_TRUE(result.applied.empty() && result.skipped.empty());
    EXPECT_TRUE(std::filesystem::exists(name));
  }
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(JournalEngineTest, KeepForRecoveryLeavesTheCompleteJournal) {
  JournalScratchDir dir;
  TnxBaseTransaction transaction(true, false);
  std::string name;
  {
    Tnx1xRollbackJournalEngine engine(dir.Path());
    engine.OpenJournal(transaction);
    engine.CompleteJournal();
    engine.KeepForRecovery();
    name = engine.JournalFileName();
  }
  const std::vector<uint8_t> bytes = ReadWholeFile(name);
  ASSERT_EQ(bytes.size(), kJournalHeaderSize);
  EXPECT_EQ(getU32(bytes.data() + 4), kJournalComplete);
}

TEST(JournalEngineTest, RetriedOpenStartsAFreshJournal) {
  JournalScratchDir dir;
  TnxBasePosixFile file(dir.File("t.nx1"));
  TnxBaseTransaction transaction(true, false);
  Tnx1xCommitJournalEngine engine(dir.Path());
  engine.OpenJournal(transaction);
  const std::vector<uint8_t> image = Image(1, 1);
  engine.JournalBlock(transaction, {&file, 1, 0, false, image, image});
  engine.OpenJournal(transaction);
  EXPECT_EQ(ReadWholeFile(engine.JournalFileName()).size(), kJournalHeaderSize);
  EXPECT_EQ(std::filesystem::directory_iterator(dir.Path())->path().filename(), "1.n$1");
}

TEST(JournalEngineTest, RefusesATableNameTooLongForItsRecord) {
  JournalScratchDir dir;
  TnxBasePosixFile file(dir.Path() + "/" + std::string(250, 'x') + ".nx1");
  TnxBaseTransaction transaction(true, false);
  Tnx1xCommitJournalEngine engine(dir.Path());
  engine.OpenJournal(transaction);
  const std::vector<uint8_t> image = Image(1, 1);
  try {
    engine.JournalBlock(transaction, {&file, 1, 0, false, image, image});
    FAIL() << "a shortened name would restore another file";
  } catch (const EnxJournalException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_InvalidParameter);
  }
}

TEST(JournalEngineTest, ClassRegistry) {
  const struct {
    const char* name;
    bool registered;
    TnxJournalKind kind;
  } cases[] = {
      {"Tnx1xJournalEngine", true, TnxJournalKind::kBothImages},
      {"Tnx1xCommitJournalEngine", true, TnxJournalKind::kAfterImages},
      {"tnx1xrollbackjournalengine", true, TnxJournalKind::kBeforeImages},
      {"TnxOtherJournalEngine", false, TnxJournalKind::kBothImages},
  };
  for (const auto& c : cases) {
    TnxJournalKind kind = TnxJournalKind::kBothImages;
    EXPECT_EQ(nxJournalEngineClassKind(c.name, &kind), c.registered) << c.name;
    if (c.registered) {
      EXPECT_EQ(kind, c.kind) << c.name;
      EXPECT_EQ(nxCreateJournalEngine(c.name, "/tmp")->Kind(), c.kind) << c.name;
    } else {
      EXPECT_THROW(nxJournalEngineFactory(c.name, "/tmp"), EnxJournalException) << c.name;
    }
  }
}

// A transaction that looks at the journal while the commit is between writing the journal
// and flushing the table files.
class ObservingTransaction : public TnxBaseTransaction {
 public:
  ObservingTransaction(std::string directory)
      : TnxBaseTransaction(true, false), directory_(std::move(directory)) {}
  std::vector<std::vector<uint8_t>> journalsSeen;

 protected:
  void BeforeFlush() override {
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      if (entry.path().extension() == ".n$1") journalsSeen.push_back(ReadWholeFile(entry.path()));
    }
  }

 private:
  std::string directory_;
};

// Opens a table file of `blocks` blocks of the test size for writing, exclusively.
void OpenForWriting(TnxDualPosixFile& file, uint32_t blocks) {
  file.Open({.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive});
  file.SetBlockSizeCode(0);
  file.SetBlockCount(blocks);
}

TEST(JournalEngineTest, FailSafeCommitThroughTheBufferManager) {
  JournalScratchDir dir;
  WriteTable(dir.File("t.nx1"), 4, 1);
  TnxDualPosixFile file(dir.File("t.nx1"));
  OpenForWriting(file, 4);
  TnxBufferManager manager;
  manager.SetJournalEngineFactory(nxJournalEngineFactory("Tnx1xRollbackJournalEngine", dir.Path()));
  ObservingTransaction transaction(dir.Path());
  manager.BeginTransaction(transaction);
  {
    TnxBlockRef block = manager.GetBlock(file, &transaction, true, 2);
    block.Data()[100] ^= 0x5A;
  }
  manager.CommitLevel(transaction);

  ASSERT_EQ(transaction.journalsSeen.size(), 1u) << "the journal exists while the files flush";
  const std::vector<uint8_t>& journal = transaction.journalsSeen[0];
  EXPECT_EQ(getU32(journal.data() + 4), kJournalComplete);
  EXPECT_EQ(getU32(journal.data() + 8), 2u);
  // One before image of block 2 (block 0 was only stamped: not in the transaction's list).
  ASSERT_EQ(journal.size(), kJournalHeaderSize + 524 + kTestBlockSize);
  EXPECT_EQ(std::vector<uint8_t>(journal.end() - kTestBlockSize, journal.end()), Image(2, 1));

  // Kept for the factory's next commit, its flag cleared after the flush: recovery would only
  // delete it.
  const std::vector<uint8_t> kept = ReadWholeFile(dir.File("1.n$1"));
  ASSERT_GE(kept.size(), kJournalHeaderSize);
  EXPECT_EQ(getU32(kept.data() + 4), kJournalIncomplete) << "cleared after the flush";
  std::vector<uint8_t> expected = Image(2, 1);
  expected[100] ^= 0x5A;
  putU64(expected.data() + 8, transaction.TransactionNumber());
  file.Close();
  EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), expected);
}

// Commits of one factory one after the other: the journal file of the first is reused by the
// next ones (cut to their records when they need fewer, grown when they need more), its flag
// cleared after each, and deleted once the factory goes. Engines of other factories, and the
// ones made on their own, write files of their own.
TEST(JournalEngineTest, OneFactoryReusesItsJournalFile) {
  JournalScratchDir dir;
  WriteTable(dir.File("t.nx1"), 6, 1);
  TnxDualPosixFile file(dir.File("t.nx1"));
  OpenForWriting(file, 6);
  auto manager = std::make_unique<TnxBufferManager>();
  manager->SetJournalEngineFactory(
      nxJournalEngineFactory("Tnx1xRollbackJournalEngine", dir.Path()));
  const uint32_t record = 524 + kTestBlockSize;
  struct Case {
    std::vector<uint32_t> blocks;  // changed by the commit (block 0 only by its stamp)
    size_t records;                // in the journal while the files flush (block 0 from the
                                   // second commit on, when its image is in memory)
  };
  const Case cases[] = {{{2, 3, 4}, 3}, {{3}, 2}, {{2, 4, 5}, 4}, {{5}, 2}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    ObservingTransaction transaction(dir.Path());
    manager->BeginTransaction(transaction);
    for (uint32_t number : cases[c].blocks) {
      TnxBlockRef block = manager->GetBlock(file, &transaction, true, number);
      block.Data()[100] = static_cast<uint8_t>(c + 1);
    }
    manager->CommitLevel(transaction);
    ASSERT_EQ(transaction.journalsSeen.size(), 1u) << "one journal file, the same each time";
    const std::vector<uint8_t>& journal = transaction.journalsSeen[0];
    EXPECT_EQ(getU32(journal.data() + 4), kJournalComplete);
    EXPECT_EQ(journal.size(), kJournalHeaderSize + cases[c].records * record)
        << "no record of an earlier commit left behind its own";
    // The before images are those of the commit before.
    for (size_t r = 0; r < cases[c].records && r * record + 524 < journal.size(); ++r) {
      const uint8_t* at = journal.data() + kJournalHeaderSize + r * record;
      const uint32_t number = getU32(at + 4);
      if (number == 0) continue;
      uint8_t before = Image(number, 1)[100];
      for (size_t e = 0; e < c; ++e) {
        for (uint32_t n : cases[e].blocks) {
          if (n == number) before = static_cast<uint8_t>(e + 1);
        }
      }
      EXPECT_EQ(at[524 + 100], before) << "block " << number;
    }
    const std::vector<uint8_t> kept = ReadWholeFile(dir.File("1.n$1"));
    ASSERT_GE(kept.size(), kJournalHeaderSize);
    EXPECT_EQ(getU32(kept.data() + 4), kJournalIncomplete);
  }
  {
    // An engine of its own never takes the kept file.
    Tnx1xRollbackJournalEngine own(dir.Path());
    TnxBaseTransaction transaction(true, false);
    own.OpenJournal(transaction);
    EXPECT_EQ(own.JournalFileName(), dir.File("2.n$1"));
  }
  file.Close();
  manager.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.File("1.n$1"))) << "deleted with the factory";
  EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 5)[100], 4);
}

// A cipher that leaves the bytes as they are: the table reads the same, but its file has an
// encryption engine.
class PassThroughCipher : public TnxBlockCipherHook {
 public:
  void Encrypt(const uint8_t* source, uint8_t* target, uint32_t size) override {
    std::copy(source, source + size, target);
  }
  void Decrypt(uint8_t* /*buffer*/, uint32_t /*size*/) override {}
};

// A journal's records are the blocks as they are in memory, deciphered: after a commit to an
// encrypted table the journal file goes at once instead of being kept for the next commit, and
// a kept one is not reused by it.
TEST(JournalEngineTest, AJournalOfAnEncryptedTableIsNotKept) {
  JournalScratchDir dir;
  WriteTable(dir.File("plain.nx1"), 4, 1);
  WriteTable(dir.File("secret.nx1"), 4, 1);
  TnxDualPosixFile plain(dir.File("plain.nx1"));
  TnxDualPosixFile secret(dir.File("secret.nx1"));
  OpenForWriting(plain, 4);
  OpenForWriting(secret, 4);
  secret.SetEncryptionEngine(std::make_unique<PassThroughCipher>());
  auto manager = std::make_unique<TnxBufferManager>();
  manager->SetJournalEngineFactory(
      nxJournalEngineFactory("Tnx1xRollbackJournalEngine", dir.Path()));
  struct Case {
    TnxDualPosixFile* file;
    bool kept;
  };
  const Case cases[] = {{&secret, false}, {&plain, true}, {&secret, false}, {&plain, true}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    ObservingTransaction transaction(dir.Path());
    manager->BeginTransaction(transaction);
    {
      TnxBlockRef block = manager->GetBlock(*cases[c].file, &transaction, true, 2);
      block.Data()[100] = static_cast<uint8_t>(c + 1);
    }
    manager->CommitLevel(transaction);
    ASSERT_EQ(transaction.journalsSeen.size(), 1u);
    size_t journals = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().extension() == ".n$1") ++journals;
    }
    EXPECT_EQ(journals, cases[c].kept ? 1u : 0u);
  }
  plain.Close();
  secret.Close();
  manager.reset();
  EXPECT_EQ(BlockOnDisk(dir.File("secret.nx1"), 2)[100], 3);
  EXPECT_EQ(BlockOnDisk(dir.File("plain.nx1"), 2)[100], 4);
}

}  // namespace
}  // namespace tessera
