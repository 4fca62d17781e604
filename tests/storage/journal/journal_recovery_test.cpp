/*
 * Exercises journal recovery end to end: a scratch directory gets a table and one or more
 * journals, recovery runs over the directory, and the bytes on disk, the result lists and the
 * hook's events are compared with what is expected. Block contents come from Image, where a block
 * number and a generation stand for reproducible bytes, so a table at generation 2 and a before
 * image at generation 1 show whether an image was written. The direction cases write their journal
 * through an engine and then tear the table; the later tests build journals directly, which lets
 * them damage, lock or mislabel them. Several tests run recovery twice over the same directory, so
 * what the first run leaves behind is the input of the second.
 */
#include "storage/journal/journal_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/error_codes.h"
#include "platform/file/file_system.h"
#include "storage/buffer/transaction.h"
#include "storage/file/add_one_cipher.h"
#include "storage/file/posix_file.h"
#include "storage/journal/journal_engines.h"
#include "storage/journal/journal_file.h"
#include "storage/journal/journal_test_support.h"

namespace tessera {
namespace {

using testing::BlockOnDisk;
using testing::Image;
using testing::JournalBuilder;
using testing::JournalScratchDir;
using testing::ReadWholeFile;
using testing::RecordingHook;
using testing::WriteTable;
using testing::WriteWholeFile;

// Blocks are numbered from 0, so a fresh table holds blocks 0 to 4 and block 5 is the first one
// past its end. WriteJournal relies on that when it journals block 5 as an added block.
constexpr uint32_t kBlocks = 5;

// Writes, through the engine, the journal of a commit that changes blocks 1 and 3 of `table`
// (generation 1 -> 2) and adds block 5; `complete` decides whether CompleteJournal ran.
// Returns the journal's full name.
std::string WriteJournal(const std::string& className, const std::string& directory,
                         const std::string& table, bool complete) {
  // The table is not opened here, and in the direction test it is not written until TearTable
  // runs. The images handed to the engine are therefore made up with Image instead of being read
  // from disk.
  TnxBasePosixFile file(table);
  TnxBaseTransaction transaction(true, false);
  std::unique_ptr<Tnx1xJournalEngine> engine = nxCreateJournalEngine(className, directory);
  engine->OpenJournal(transaction);
  // Equal arguments to Image must give equal bytes: the tests build the same images again later to
  // compare them with the disk.
  const std::vector<uint8_t> old1 = Image(1, 1), new1 = Image(1, 2), old3 = Image(3, 1),
                             new3 = Image(3, 2), new5 = Image(5, 2);
  engine->JournalBlock(transaction, {&file, 1, 0, false, old1, new1});
  engine->JournalBlock(transaction, {&file, 3, 0, false, old3, new3});
  // An added block has no earlier contents, so its old image is empty. Undoing this commit has
  // nothing to put back for block 5, while redoing it must write the block.
  engine->JournalBlock(transaction, {&file, 5, 0, true, {}, new5});
  if (complete) engine->CompleteJournal();
  // The engine is destroyed when this function returns, yet the test needs the journal file to
  // stay on disk for recovery to find.
  engine->KeepForRecovery();
  return engine->JournalFileName();
}

// The half-written state a crash leaves: block 1 new, block 3 still old.
void TearTable(const std::string& table) {
  WriteTable(table, kBlocks, 1);
  std::vector<uint8_t> bytes = ReadWholeFile(table);
  const std::vector<uint8_t> new1 = Image(1, 2);
  // Block 1 starts one block size into the file. Block 3 keeps generation 1 and block 5 is not
  // appended, so the table matches neither the old state nor the new one until recovery acts.
  std::copy(new1.begin(), new1.end(), bytes.begin() + testing::kTestBlockSize);
  WriteWholeFile(table, bytes);
}

// kOld means blocks 1 and 3 are both back at generation 1, kNew that both are at generation 2.
// kTorn means recovery wrote nothing, which leaves block 1 at generation 2 and block 3 at
// generation 1.
enum class Expect { kOld, kNew, kTorn };

// One combination of journal type, completeness, configured kind and hook. className picks the
// engine that writes the journal and so which images it holds; configured and hookAnswer are what
// recovery is offered for choosing a direction. The events list is compared exactly, so an empty
// list also asserts that the hook was not called.
struct DirectionCase {
  const char* name;
  const char* className;
  bool complete;
  TnxJournalKind configured;
  bool useHook;
  bool hookAnswer;
  Expect expect;
  std::vector<std::string> events;
};

class RecoveryDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

// Writes the journal, tears the table, runs recovery and then derives the expected generation of
// each block from the case. The journal must be gone in every case, including those where it was
// incomplete and no image was applied.
TEST_P(RecoveryDirectionTest, AppliesTheRightImagesAndDeletesTheJournal) {
  const DirectionCase& c = GetParam();
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  const std::string journal = WriteJournal(c.className, dir.Path(), table, c.complete);
  TearTable(table);

  RecordingHook hook;
  // The answer is set even when the hook is not handed over. A case without a hook then still has
  // an events list to compare, which must stay empty.
  hook.afterImages = c.hookAnswer;
  TnxJournalRecoveryContext context;
  context.hook = c.useHook ? &hook : nullptr;
  context.configuredKind = c.configured;
  const TnxJournalRecoveryResult result = Tnx1xJournalEngine::Recover(context, dir.Path());

  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(hook.events, c.events);
  // The directory holds a single journal, so it must be counted in exactly one of these two lists:
  // applied if it was complete, skipped if not.
  EXPECT_EQ(result.applied.size(), c.complete ? 1u : 0u);
  EXPECT_EQ(result.skipped.size(), c.complete ? 0u : 1u);
  for (uint32_t n = 0; n < kBlocks; ++n) {
    const bool changed = n == 1 || n == 3;
    // Unchanged blocks stay at generation 1. For kNew, blocks 1 and 3 become 2; for kTorn only
    // block 1 does, because TearTable had already written it; for kOld neither line applies and
    // both are expected at 1.
    uint32_t generation = 1;
    if (changed && c.expect == Expect::kNew) generation = 2;
    if (n == 1 && c.expect == Expect::kTorn) generation = 2;
    EXPECT_EQ(BlockOnDisk(table, n), Image(n, generation)) << "block " << n;
  }
  // Block 5 is checked only after a redo, since the torn table ends at block 4 and the other
  // outcomes do not append to it.
  if (c.expect == Expect::kNew) {
    EXPECT_EQ(BlockOnDisk(table, 5), Image(5, 2));
  }
}

// The first two cases set the configured kind and the hook answer against the journal's own
// images, and the journal wins without asking. With both images present the configured kind
// decides, again without asking. If that is kBothImages too, the hook is asked, and its answer
// true means redo; with no hook the journal is redone.
INSTANTIATE_TEST_SUITE_P(RecoveryDirections, RecoveryDirectionTest,
                         ::testing::Values(DirectionCase{"RollbackUndoes",
                                                         "Tnx1xRollbackJournalEngine",
                                                         true,
                                                         TnxJournalKind::kAfterImages,
                                                         true,
                                                         true,
                                                         Expect::kOld,
                                                         {}},
                                           DirectionCase{"CommitRedoes",
                                                         "Tnx1xCommitJournalEngine",
                                                         true,
                                                         TnxJournalKind::kBeforeImages,
                                                         true,
                                                         false,
                                                         Expect::kNew,
                                                         {}},
                                           DirectionCase{"IncompleteOnlyDeleted",
                                                         "Tnx1xRollbackJournalEngine",
                                                         false,
                                                         TnxJournalKind::kBeforeImages,
                                                         true,
                                                         true,
                                                         Expect::kTorn,
                                                         {"skipped 1.n$1"}},
                                           DirectionCase{"IncompleteWithoutHook",
                                                         "Tnx1xCommitJournalEngine",
                                                         false,
                                                         TnxJournalKind::kBeforeImages,
                                                         false,
                                                         true,
                                                         Expect::kTorn,
                                                         {}},
                                           DirectionCase{"BothFollowConfiguredBefore",
                                                         "Tnx1xJournalEngine",
                                                         true,
                                                         TnxJournalKind::kBeforeImages,
                                                         true,
                                                         true,
                                                         Expect::kOld,
                                                         {}},
                                           DirectionCase{"BothFollowConfiguredAfter",
                                                         "Tnx1xJournalEngine",
                                                         true,
                                                         TnxJournalKind::kAfterImages,
                                                         true,
                                                         false,
                                                         Expect::kNew,
                                                         {}},
                                           DirectionCase{"BothAskTheHookUndo",
                                                         "Tnx1xJournalEngine",
                                                         true,
                                                         TnxJournalKind::kBothImages,
                                                         true,
                                                         false,
                                                         Expect::kOld,
                                                         {"ask 1.n$1"}},
                                           DirectionCase{"BothAskTheHookRedo",
                                                         "Tnx1xJournalEngine",
                                                         true,
                                                         TnxJournalKind::kBothImages,
                                                         true,
                                                         true,
                                                         Expect::kNew,
                                                         {"ask 1.n$1"}},
                                           DirectionCase{"BothWithoutHookRedo",
                                                         "Tnx1xJournalEngine",
                                                         true,
                                                         TnxJournalKind::kBothImages,
                                                         false,
                                                         false,
                                                         Expect::kNew,
                                                         {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveryTest, MissingDirectory) {
  TnxJournalRecoveryContext context;
  try {
    nxRecoverJournals(context, "/nonexistent/ostrevia/journal/dir");
    // FAIL returns from the test function instead of throwing, so the handler below cannot swallow
    // it.
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_AliasDirectoryMissing);
    EXPECT_EQ(e.ErrorText(), "The alias references a directory that does not exist.");
  }
}

TEST(RecoveryTest, NotAJournalStopsRecoveryNamingTheFile) {
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  // The table is at generation 2 and the good journal holds generation 1 of block 1, so applying
  // that journal by mistake would show in the final block check.
  WriteTable(table, kBlocks, 2);
  WriteWholeFile(dir.File("0.n$1"), {'J', 'U', 'N', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 1});
  JournalBuilder(kJournalComplete, 2)
      .Record(table, 1, TnxJournalImageKind::kBefore, Image(1, 1))
      .WriteTo(dir.File("1.n$1"));
  // The hook makes no difference for such a file: recovery throws in both rounds. The second round
  // needs the first to have left both files untouched.
  for (const bool withHook : {false, true}) {
    RecordingHook hook;
    TnxJournalRecoveryContext context;
    context.hook = withHook ? &hook : nullptr;
    try {
      nxRecoverJournals(context, dir.Path());
      FAIL() << "recovery must stop";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_CannotOpenFile);
      // The message carries the full path in quotes, so the text is built from the scratch
      // directory, whose location is not fixed.
      EXPECT_EQ(e.ErrorText(), "\"" + dir.File("0.n$1") +
                                   "\" is not a Tessera formatted file, or its file header is "
                                   "corrupt");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.File("0.n$1")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1"))) << "recovery stopped before it";
    EXPECT_EQ(BlockOnDisk(table, 1), Image(1, 2));
  }
}

// A crash right after the journal file was created leaves it empty (or its header unwritten),
// a crash while the flag was written leaves it half set: no table file was touched yet, so it
// is an incomplete journal.
TEST(RecoveryTest, JournalWhoseHeaderOrFlagNeverReachedTheDiskIsIncomplete) {
  // Covers an empty file, a header cut at several lengths, runs of zeros no longer than a header,
  // and a header whose flag bytes are only partly set. Each must be skipped and deleted, not
  // reported as foreign.
  const std::vector<std::vector<uint8_t>> contents = {
      {},
      {'N', 'X'},
      {'N', 'X', 'J', 'H', 0, 0},
      {'N', 'X', 'J', 'H', 0, 0, 0, 0, 2},
      std::vector<uint8_t>(5, 0),
      std::vector<uint8_t>(12, 0),
      {'N', 'X', 'J', 'H', 0xFF, 0xFF, 0, 0, 2, 0, 0, 0}};  // the flag's write torn
  // Each content gets its own directory, so one skipped journal and one event are the exact
  // expectation for each round.
  for (const std::vector<uint8_t>& bytes : contents) {
    JournalScratchDir dir;
    WriteWholeFile(dir.File("1.n$1"), bytes);
    RecordingHook hook;
    TnxJournalRecoveryContext context;
    context.hook = &hook;
    const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
    EXPECT_EQ(result.skipped.size(), 1u) << bytes.size();
    EXPECT_EQ(hook.events, std::vector<std::string>{"skipped 1.n$1"}) << bytes.size();
    EXPECT_FALSE(std::filesystem::exists(dir.File("1.n$1"))) << bytes.size();
  }
}

// A file named like a journal that is none of the states a crash leaves (bytes that are not
// the start of a journal header, or a longer file without one) is somebody else's: recovery
// stops with the not-formatted message and the file stays.
TEST(RecoveryTest, ForeignFileNamedLikeAJournalIsNotDeleted) {
  // Several entries differ little from contents accepted as incomplete in the test above. The
  // nine-byte header ends in 7 where that one ends in 2, and 600 zeros are refused where 5 or 12
  // are taken as an unwritten header. Loosening the check for torn headers could therefore delete
  // one of these files.
  const std::vector<std::vector<uint8_t>> contents = {{'h', 'e', 'l', 'l', 'o'},
                                                      {'N', 'X', 'J', 'X'},
                                                      {'N', 'X', 'J', 'H', 0, 0, 0, 0, 7},
                                                      {'N', 'X', 'J', 'H', 0xFF},
                                                      std::vector<uint8_t>(600, 0)};
  for (const std::vector<uint8_t>& bytes : contents) {
    JournalScratchDir dir;
    WriteWholeFile(dir.File("7.n$1"), bytes);
    TnxJournalRecoveryContext context;
    try {
      nxRecoverJournals(context, dir.Path());
      // ADD_FAILURE records the failure without leaving the function, so the bytes check below and
      // the remaining contents still run.
      ADD_FAILURE() << "recovery must stop for " << bytes.size() << " bytes";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_CannotOpenFile);
    }
    // Comparing the bytes, not just the file's existence, also catches a recovery that rewrites or
    // truncates the foreign file.
    EXPECT_EQ(ReadWholeFile(dir.File("7.n$1")), bytes);
  }
}

// A FIFO named like a journal neither blocks recovery nor stops it; the journal after it is
// recovered.
TEST(RecoveryTest, FifoNamedLikeAJournalIsPassedOver) {
  JournalScratchDir dir;
  WriteTable(dir.File("t.nx1"), kBlocks, 2);
  // Opening a FIFO for reading normally waits until a writer appears. None does here, so a
  // recovery that opened it in the ordinary way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.File("1.n$1").c_str(), 0600), 0);
  JournalBuilder(kJournalComplete, 2)
      .Record(dir.File("t.nx1"), 2, TnxJournalImageKind::kBefore, Image(2, 1))
      .WriteTo(dir.File("9.n$1"));
  TnxJournalRecoveryContext context;
  const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
  // The exact list shows that the FIFO was not counted as applied, and that the journal listed
  // after it was still reached.
  EXPECT_EQ(result.applied, std::vector<std::string>{dir.File("9.n$1")});
  EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
  EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), Image(2, 1));
}

// A journal whose owner lock another handle holds belongs to a live transaction: recovery
// neither applies nor deletes it, whatever state it is in, until the lock is let go.
TEST(RecoveryTest, JournalOfALiveTransactionIsLeftAlone) {
  // The lock has to win over the flag: an unfinished journal must not be deleted while its owner
  // lives, and a complete one must not be applied.
  for (const uint32_t flag : {kJournalIncomplete, kJournalComplete}) {
    JournalScratchDir dir;
    WriteTable(dir.File("t.nx1"), kBlocks, 2);
    JournalBuilder builder(flag, 2);
    builder.Record(dir.File("t.nx1"), 2, TnxJournalImageKind::kBefore, Image(2, 1));
    TnxJournalFile owner(dir.File("1.n$1"));
    ASSERT_EQ(owner.CreateLocked(), 0);
    // The bytes go through the handle that holds the lock instead of WriteTo, so the file stays
    // under that lock from its creation until Close.
    owner.WriteAt(builder.Bytes().size(), builder.Bytes().data(), 0);

    TnxJournalRecoveryContext context;
    TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
    EXPECT_EQ(result.inUse, std::vector<std::string>{dir.File("1.n$1")});
    EXPECT_TRUE(result.applied.empty() && result.skipped.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
    EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), Image(2, 2));

    // Closing the handle lets the lock go. The same file then takes its usual path, applied if
    // complete and skipped if incomplete, and is deleted either way.
    owner.Close();
    result = nxRecoverJournals(context, dir.Path());
    EXPECT_EQ((flag == kJournalComplete ? result.applied : result.skipped).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("1.n$1")));
    // The complete journal puts generation 1 back, whereas the incomplete one is dropped unread
    // and the table stays at generation 2.
    EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), Image(2, flag == kJournalComplete ? 1 : 2));
  }
}

// Images no commit of the table could have journalled are refused before anything is
// written: the journal stays and the table keeps its length.
struct LimitCase {
  const char* name;
  // The kind written into the journal header, kept apart from imageKind, which marks the record.
  // In these cases 2 goes with before images and 1 with after images.
  uint32_t kind;
  TnxJournalImageKind imageKind;
  uint32_t block;
  // Used twice: as the contents of the record, and in the applied cases as what must be found on
  // disk afterwards.
  std::vector<uint8_t> image;
  bool applied;
};

class BlockLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Builds a journal with a single image and checks either that it reached the table, or that it was
// refused with the journal kept and the file length unchanged.
TEST_P(BlockLimitTest, RefusesBlocksTheTransactionCouldNotReach) {
  const LimitCase& c = GetParam();
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  WriteTable(table, kBlocks, 2);
  // Measured before recovery runs. Writing a block far past the end would extend the file, so an
  // equal length afterwards shows that the refused image was not written there.
  const size_t length = ReadWholeFile(table).size();
  JournalBuilder(kJournalComplete, c.kind)
      .Record(table, c.block, c.imageKind, c.image)
      .WriteTo(dir.File("1.n$1"));
  RecordingHook hook;
  TnxJournalRecoveryContext context;
  context.hook = &hook;
  const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
  if (c.applied) {
    EXPECT_EQ(result.applied.size(), 1u);
    EXPECT_EQ(BlockOnDisk(table, c.block), c.image);
  } else {
    // With a hook present a refused journal is reported and recovery returns normally, so the case
    // can be judged from the events and the last error.
    EXPECT_EQ(hook.events, std::vector<std::string>{"failed 1.n$1"});
    EXPECT_EQ(hook.lastError, nxe_InvalidParameter);
    EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
    EXPECT_EQ(ReadWholeFile(table).size(), length);
  }
}

// The limit depends on the image kind. The block whose number equals the header's block count is
// the first one beyond the table: as a before image it is refused, since the old table did not
// have it, but as an after image it is accepted, since a commit may add it. Block 100000 is out of
// reach for both kinds. Images of block 0 must also be a real header with a plausible block count.
INSTANTIATE_TEST_SUITE_P(
    Limits, BlockLimitTest,
    ::testing::Values(
        LimitCase{"BeforeImageFarBeyondTheEnd", 2, TnxJournalImageKind::kBefore, 100000,
                  Image(100000, 1), false},
        LimitCase{"BeforeImageOfTheFirstBlockBeyondTheCount", 2, TnxJournalImageKind::kBefore,
                  testing::kTestHeaderBlockCount, Image(testing::kTestHeaderBlockCount, 1), false},
        LimitCase{"BeforeImageInside", 2, TnxJournalImageKind::kBefore, 4, Image(4, 1), true},
        LimitCase{"AfterImageOfOneNewBlock", 1, TnxJournalImageKind::kAfter,
                  testing::kTestHeaderBlockCount, Image(testing::kTestHeaderBlockCount, 3), true},
        LimitCase{"AfterImageFarBeyondTheEnd", 1, TnxJournalImageKind::kAfter, 100000,
                  Image(100000, 3), false},
        LimitCase{"HeaderImageCountingTooManyBlocks", 2, TnxJournalImageKind::kBefore, 0,
                  Image(0, 1, 100000), false},
        LimitCase{"HeaderImageThatIsNoHeader", 2, TnxJournalImageKind::kBefore, 0,
                  std::vector<uint8_t>(testing::kTestBlockSize, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Undoing a commit that allocated blocks gives them back: the file is cut to the block count
// of the header written back.
TEST(RecoveryTest, UndoingACommitCutsTheFileBackToItsBlockCount) {
  // Three sizes are kept apart on purpose: the file holds 12 blocks, the torn header counts 8 and
  // the restored header counts 5. A file of 5 blocks afterwards shows that the cut follows the
  // restored header, not the one found on disk.
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  // The half-done commit: the header already counts 8 blocks and the file holds 12.
  WriteTable(table, 12, 2);
  std::vector<uint8_t> bytes = ReadWholeFile(table);
  const std::vector<uint8_t> newHeader = Image(0, 2, 8);
  // The header is block 0, so it is copied over the very start of the file.
  std::copy(newHeader.begin(), newHeader.end(), bytes.begin());
  WriteWholeFile(table, bytes);
  JournalBuilder(kJournalComplete, 2)
      .Record(table, 0, TnxJournalImageKind::kBefore, Image(0, 1, 5))
      .Record(table, 3, TnxJournalImageKind::kBefore, Image(3, 1))
      .WriteTo(dir.File("1.n$1"));
  TnxJournalRecoveryContext context;
  EXPECT_EQ(nxRecoverJournals(context, dir.Path()).applied.size(), 1u);
  // Blocks 5 to 11 are gone, including those the half-done commit had already counted.
  EXPECT_EQ(ReadWholeFile(table).size(), 5u * testing::kTestBlockSize);
  EXPECT_EQ(BlockOnDisk(table, 0), Image(0, 1, 5));
  EXPECT_EQ(BlockOnDisk(table, 3), Image(3, 1));
}

// Journals that must not be applied at all: the file stays, the hook hears of it, and the
// next journal is still recovered.
struct RefusedCase {
  const char* name;
  // The table name the bad record carries, given the journal directory and an outside one.
  std::string (*target)(const std::string& dir, const std::string& outside);
  // Damage done to the journal bytes after it was built (may be none).
  void (*damage)(std::vector<uint8_t>& bytes);
};

// Stands in for a null pointer, so the test can call damage for each case without a check.
void NoDamage(std::vector<uint8_t>&) {}

// Lambdas without captures convert to plain function pointers, which is why the paths are passed
// in as arguments. The first six cases spoil the table name of the second record; the last two
// keep a good name and spoil the journal's bytes instead.
const RefusedCase kRefusedCases[] = {
    {"DotDot",
     [](const std::string& d, const std::string& o) {
       // Climbs out of the journal directory and down into the other scratch directory by its last
       // path component. This reaches the outside table only if both scratch directories have the
       // same parent.
       return d + "/../" + std::filesystem::path(o).filename().string() + "/t.nx1";
     },
     NoDamage},
    {"AbsoluteElsewhere", [](const std::string&, const std::string& o) { return o + "/t.nx1"; },
     NoDamage},
    {"SymlinkOut", [](const std::string& d, const std::string&) { return d + "/link.nx1"; },
     NoDamage},
    {"NotATableFile", [](const std::string& d, const std::string&) { return d + "/notes.txt"; },
     NoDamage},
    {"MissingFile", [](const std::string& d, const std::string&) { return d + "/gone.nx1"; },
     NoDamage},
    {"Directory", [](const std::string& d, const std::string&) { return d + "/sub.nx1"; },
     NoDamage},
    {"TruncatedRecord", [](const std::string& d, const std::string&) { return d + "/t.nx1"; },
     [](std::vector<uint8_t>& b) { b.resize(b.size() - 100); }},
    {"BadRecordSignature", [](const std::string& d, const std::string&) { return d + "/t.nx1"; },
     [](std::vector<uint8_t>& b) { b[kJournalHeaderSize + 524 + 4096] = 'X'; }},
};

class RefusedJournalTest : public ::testing::TestWithParam<RefusedCase> {};

// Puts a refused journal before a good one for another table. With a hook the first must be
// reported and kept while the second is applied and deleted; without a hook the same refusal must
// be thrown.
TEST_P(RefusedJournalTest, IsNotAppliedAndStays) {
  const RefusedCase& c = GetParam();
  JournalScratchDir dir, outside;
  WriteTable(dir.File("t.nx1"), kBlocks, 2);
  WriteTable(dir.File("u.nx1"), kBlocks, 2);
  WriteTable(outside.File("t.nx1"), kBlocks, 2);
  // Holds the same contents as a real table, so its name is what sets it apart when the journal
  // points at it.
  WriteTable(dir.File("notes.txt"), kBlocks, 2);
  // A directory whose name ends like a table's, so that the name alone does not rule it out.
  std::filesystem::create_directory(dir.File("sub.nx1"));
  std::filesystem::create_symlink(outside.File("t.nx1"), dir.File("link.nx1"));

  // The first record is good: it must not be applied either, because the journal is checked
  // whole before anything is written.
  JournalBuilder bad(kJournalComplete, 2);
  bad.Record(dir.File("t.nx1"), 1, TnxJournalImageKind::kBefore, Image(1, 1))
      .Record(c.target(dir.Path(), outside.Path()), 2, TnxJournalImageKind::kBefore, Image(2, 1));
  // Damage changes the builder's own buffer, so it has to come before WriteTo puts those bytes on
  // disk.
  c.damage(bad.Bytes());
  bad.WriteTo(dir.File("1.n$1"));
  JournalBuilder(kJournalComplete, 2)
      .Record(dir.File("u.nx1"), 3, TnxJournalImageKind::kBefore, Image(3, 1))
      .WriteTo(dir.File("2.n$1"));

  RecordingHook hook;
  TnxJournalRecoveryContext context;
  context.hook = &hook;
  const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
  EXPECT_EQ(hook.events, std::vector<std::string>{"failed 1.n$1"});
  EXPECT_EQ(result.failed, std::vector<std::string>{dir.File("1.n$1")});
  EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("2.n$1")));
  // Everything must still be at generation 2. Block 1 of t.nx1 would be at generation 1 if the
  // good first record had been written before the bad second one was found, and block 2 of the
  // outside table if the path had been followed.
  for (uint32_t n = 0; n < kBlocks; ++n) {
    EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), n), Image(n, 2)) << n;
    EXPECT_EQ(BlockOnDisk(outside.File("t.nx1"), n), Image(n, 2)) << n;
    EXPECT_EQ(BlockOnDisk(dir.File("notes.txt"), n), Image(n, 2)) << n;
  }
  EXPECT_EQ(BlockOnDisk(dir.File("u.nx1"), 3), Image(3, 1)) << "the next journal is recovered";

  // Without a hook the refusal is passed on.
  TnxJournalRecoveryContext bare;
  // This second run meets 1.n$1 again because the first run kept it. The good journal is already
  // gone, so the refusal is all that is left to pass on.
  EXPECT_THROW(nxRecoverJournals(bare, dir.Path()), EnxBaseException);
  EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
}

INSTANTIATE_TEST_SUITE_P(RefusedNames, RefusedJournalTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused link.nx1: what counts is where the link leads, not that the name
// is a link. The change has to arrive in t.nx1 itself.
TEST(RecoveryTest, SymlinkInsideTheDirectoryIsFollowed) {
  JournalScratchDir dir;
  WriteTable(dir.File("t.nx1"), kBlocks, 2);
  std::filesystem::create_symlink(dir.File("t.nx1"), dir.File("alias.nx1"));
  JournalBuilder(kJournalComplete, 2)
      .Record(dir.File("alias.nx1"), 2, TnxJournalImageKind::kBefore, Image(2, 1))
      .WriteTo(dir.File("1.n$1"));
  TnxJournalRecoveryContext context;
  EXPECT_EQ(nxRecoverJournals(context, dir.Path()).applied.size(), 1u);
  EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), Image(2, 1));
}

TEST(RecoveryTest, FailureWhileApplyingEndsRecovery) {
  JournalScratchDir dir;
  WriteTable(dir.File("t.nx1"), kBlocks, 2);
  JournalBuilder(kJournalComplete, 2)
      .Record(dir.File("t.nx1"), 2, TnxJournalImageKind::kBefore, Image(2, 1))
      .WriteTo(dir.File("1.n$1"));
  // An incomplete journal would be deleted as soon as recovery reached it, so its survival shows
  // that recovery ended at the first one.
  JournalBuilder(kJournalIncomplete, 2).WriteTo(dir.File("2.n$1"));
  // Another handle holds the table: it cannot be opened exclusively.
  TnxDualPosixFile holder(dir.File("t.nx1"));
  // The exclusive share mode makes recovery's own attempt to open the table fail with
  // nxe_FileInUse. The journal passes its checks, and the failure comes only when it is to be
  // applied.
  holder.Open({.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive});

  RecordingHook hook;
  TnxJournalRecoveryContext context;
  context.hook = &hook;
  try {
    nxRecoverJournals(context, dir.Path());
    FAIL();
  } catch (const EnxJournalRecoveryAborted& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_FileInUse);
  }
  // The event differs from the "failed" of a refused journal. A refusal happens before anything is
  // written, so the next journal can go on; after a failed application recovery stops, even with a
  // hook.
  EXPECT_EQ(hook.events, std::vector<std::string>{"apply failed 1.n$1"});
  EXPECT_TRUE(std::filesystem::exists(dir.File("1.n$1")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("2.n$1"))) << "recovery ended";

  TnxJournalRecoveryContext bare;
  // Handlers are tried in order, so the wrapped exception is tested for before the general one and
  // cannot pass for the original error.
  try {
    nxRecoverJournals(bare, dir.Path());
    FAIL();
  } catch (const EnxJournalRecoveryAborted&) {
    FAIL() << "without a hook the original error is passed on";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_FileInUse);
  }
  holder.Close();
  // The failed runs kept the journal, so recovery can simply be repeated once the table is free.
  // The count is 1 because 2.n$1, now reached as well, is incomplete and is not counted as
  // applied.
  EXPECT_EQ(nxRecoverJournals(bare, dir.Path()).applied.size(), 1u);
  EXPECT_EQ(BlockOnDisk(dir.File("t.nx1"), 2), Image(2, 1));
}

TEST(RecoveryTest, EncryptedTablesAreWrittenThroughTheirEngine) {
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  WriteTable(table, kBlocks, 2);
  // The header record names no engine, while the record of block 2 names "AddOne". One table thus
  // has a clear block and an enciphered one in the same journal.
  JournalBuilder(kJournalComplete, 1)
      .Record(table, 0, TnxJournalImageKind::kAfter, Image(0, 3))
      .Record(table, 2, TnxJournalImageKind::kAfter, Image(2, 3), "AddOne")
      .WriteTo(dir.File("1.n$1"));

  RecordingHook hook;
  TnxJournalRecoveryContext context;
  context.hook = &hook;
  // The context has no cipher factory yet, so recovery aborts even though a hook is present. The
  // journal must outlast this, because the run below applies the same file.
  EXPECT_THROW(nxRecoverJournals(context, dir.Path()), EnxJournalRecoveryAborted)
      << "an engine that is not available";
  EXPECT_EQ(hook.events, std::vector<std::string>{"apply failed 1.n$1"});

  std::vector<std::string> asked;
  // The lambda holds a reference to asked, which must stay alive for as long as recovery can call
  // the factory.
  context.cipherFactory = [&asked](const std::string& name) {
    asked.push_back(name);
    return std::unique_ptr<TnxBlockCipherHook>(new AddOneCipher);
  };
  EXPECT_EQ(nxRecoverJournals(context, dir.Path()).applied.size(), 1u);
  // One entry means the factory was asked once, for the record that names an engine, and not for
  // block 0.
  EXPECT_EQ(asked, std::vector<std::string>{"AddOne"});
  EXPECT_EQ(BlockOnDisk(table, 0), Image(0, 3)) << "block 0 is stored in the clear";
  std::vector<uint8_t> enciphered = Image(2, 3);
  // The expected bytes are worked out here instead of with the cipher class. The cast keeps the
  // sum in one byte, so 255 becomes 0.
  for (uint8_t& b : enciphered) b = static_cast<uint8_t>(b + 1);
  EXPECT_EQ(BlockOnDisk(table, 2), enciphered);
}

TEST(RecoveryTest, JournalsAreRecoveredInListingOrder) {
  JournalScratchDir dir;
  const std::string table = dir.File("t.nx1");
  WriteTable(table, kBlocks, 1);
  // Two commit journals of the same block: the one listed last wins.
  JournalBuilder(kJournalComplete, 1)
      .Record(table, 2, TnxJournalImageKind::kAfter, Image(2, 5))
      .WriteTo(dir.File("1.n$1"));
  // Both journals write block 2, so the order shows in the result: 1.n$1 then 2.n$1 leaves
  // generation 6, the reverse would leave 5.
  JournalBuilder(kJournalComplete, 1)
      .Record(table, 2, TnxJournalImageKind::kAfter, Image(2, 6))
      .WriteTo(dir.File("2.n$1"));
  TnxJournalRecoveryContext context;
  const TnxJournalRecoveryResult result = nxRecoverJournals(context, dir.Path());
  EXPECT_EQ(result.applied, (std::vector<std::string>{dir.File("1.n$1"), dir.File("2.n$1")}));
  EXPECT_EQ(BlockOnDisk(table, 2), Image(2, 6));
}

}  // namespace
}  // namespace tessera
