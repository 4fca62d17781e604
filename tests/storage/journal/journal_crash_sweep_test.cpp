// Walks a fault over every write, flush and set-end-of-file call of one commit, crashes (or
// lets the process go on after the error), runs recovery the way the next start would, and
// checks what the table files hold: the old committed images or the new ones, exactly.
//
// A scenario is a change made through the buffer manager and transactions; more engines
// (records, memos, index splits) are added as further entries of kScenarios.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storage/buffer/buffer_manager.h"
#include "storage/file/posix_file.h"
#include "storage/journal/journal_engines.h"
#include "storage/journal/journal_recovery.h"
#include "storage/journal/journal_test_support.h"
#include "storage/buffer/transaction.h"
#include "support/fault/fault_file_system.h"

namespace tessera {
namespace {

using testing::FaultFileSystem;
using testing::Image;
using testing::JournalScratchDir;
using testing::kTestBlockSize;
using testing::ReadWholeFile;
using testing::WriteTable;

constexpr uint32_t kTableBlocks = 6;
const char* const kTableNames[] = {"t.nx1", "u.nx1"};

// The open table files of one run.
// The sweep's tables, opened through `fs` for writing; closed (errors ignored: a crash may
// have taken the file system away) when the object goes.
struct Tables {
  Tables(const std::string& dir, FaultFileSystem& fs) {
    for (const char* name : kTableNames) {
      auto file = std::make_unique<TnxDualPosixFile>(dir + "/" + name, fs);
      file->Open({.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive});
      file->SetBlockSizeCode(0);
      file->SetBlockCount(kTableBlocks);
      files.push_back(std::move(file));
    }
  }
  ~Tables() {
    for (auto& file : files) {
      try {
        file->Close();
      } catch (const EnxBaseException&) {
      }
    }
  }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  TnxBaseFile& operator[](size_t i) { return *files[i]; }

  std::vector<std::unique_ptr<TnxDualPosixFile>> files;
};

// Writes generation-2 contents into a block taken for writing, leaving the stamp alone.
void Fill(TnxBlockRef& block, uint32_t number) {
  const std::vector<uint8_t> image = Image(number, 2);
  std::memcpy(block.Data(), image.data(), 8);
  std::memcpy(block.Data() + 16, image.data() + 16, image.size() - 16);
}

void Change(TnxBufferManager& manager, TnxBaseTransaction& transaction, TnxBaseFile& file,
            uint32_t number) {
  TnxBlockRef block = manager.GetBlock(file, &transaction, true, number);
  Fill(block, number);
}

void Add(TnxBufferManager& manager, TnxBaseTransaction& transaction, TnxBaseFile& file,
         uint32_t number) {
  TnxBlockRef block = manager.NewBlock(file, transaction, number);
  Fill(block, number);
}

struct Scenario {
  const char* name;
  bool failSafe;
  const char* journalClass;  // for fail-safe scenarios
  std::function<void(TnxBufferManager&, TnxBaseTransaction&, Tables&)> change;
};

// Several blocks of two files changed, block 0 (the header: its block count) changed, new
// blocks allocated beyond the end; a nested level committed into the outer one.
void ChangeWithAllocation(TnxBufferManager& manager, TnxBaseTransaction& transaction,
                          Tables& tables) {
  Change(manager, transaction, tables[0], 0);
  Change(manager, transaction, tables[0], 1);
  Change(manager, transaction, tables[0], 3);
  manager.BeginLevel(transaction);
  Change(manager, transaction, tables[0], 5);
  Add(manager, transaction, tables[0], 6);
  Add(manager, transaction, tables[0], 7);
  Add(manager, transaction, tables[0], 8);  // far enough beyond the end to grow the file first
  manager.CommitLevel(transaction);
  Change(manager, transaction, tables[1], 0);
  Change(manager, transaction, tables[1], 2);
}

// Blocks changed in place; block 0 of t.nx1 changes only by the commit's stamp, which the
// journal must hold like every other change.
void ChangeInPlace(TnxBufferManager& manager, TnxBaseTransaction& transaction, Tables& tables) {
  Change(manager, transaction, tables[0], 2);
  Change(manager, transaction, tables[0], 4);
  Change(manager, transaction, tables[1], 0);
  Change(manager, transaction, tables[1], 1);
}

const Scenario kScenarios[] = {
    {"RollbackJournal", true, "Tnx1xRollbackJournalEngine", ChangeWithAllocation},
    {"CommitJournal", true, "Tnx1xCommitJournalEngine", ChangeWithAllocation},
    {"BothImagesJournal", true, "Tnx1xJournalEngine", ChangeWithAllocation},
    {"RollbackJournalInPlace", true, "Tnx1xRollbackJournalEngine", ChangeInPlace},
    {"OrdinaryCommit", false, "", ChangeWithAllocation},
};

// Runs the scenario's commit in `dir` through `fs`. Returns true when the commit succeeded.
bool RunCommit(const Scenario& scenario, const std::string& dir, FaultFileSystem& fs) {
  Tables tables(dir, fs);
  bool committed = false;
  {
    TnxBufferManager manager;
    manager.SetTransactionNumberSource([] { return uint64_t{7}; });
    if (scenario.failSafe) {
      manager.SetJournalEngineFactory(nxJournalEngineFactory(scenario.journalClass, dir, fs));
    }
    TnxBaseTransaction transaction(scenario.failSafe, false);
    try {
      manager.BeginTransaction(transaction);
      scenario.change(manager, transaction, tables);
      manager.CommitLevel(transaction);
      committed = true;
    } catch (const EnxBaseException&) {
      // The caller rolls back a commit that did not take place (the destructor does).
    }
  }
  return committed;
}

void PrepareDirectory(const std::string& dir, FaultFileSystem& fs) {
  for (const char* name : kTableNames) {
    WriteTable(dir + "/" + name, kTableBlocks, 1);
    fs.MarkDurable(dir + "/" + name);
  }
}

// The blocks of every table file (the first `blocks[i]` of file i).
using Contents = std::vector<std::vector<uint8_t>>;

Contents Snapshot(const std::string& dir, const std::vector<size_t>& blocks) {
  Contents contents;
  for (size_t i = 0; i < std::size(kTableNames); ++i) {
    std::vector<uint8_t> bytes = ReadWholeFile(dir + "/" + kTableNames[i]);
    bytes.resize(std::min(bytes.size(), blocks[i] * kTestBlockSize));
    contents.push_back(std::move(bytes));
  }
  return contents;
}

enum class State { kOld, kNew, kOldButStamp, kNewButStamp, kTorn };
const char* const kStateNames[] = {"old", "new", "old except block 0's stamp",
                                   "new except block 0's stamp", "neither old nor new"};

bool SameExceptHeaderStamp(Contents a, Contents b) {
  for (Contents* c : {&a, &b}) {
    if ((*c)[0].size() >= 16) std::memset((*c)[0].data() + 8, 0, 8);
  }
  return a == b;
}

State Classify(const std::string& dir, const Contents& oldContents, const Contents& newContents) {
  std::vector<size_t> oldBlocks, newBlocks;
  for (const auto& c : oldContents) oldBlocks.push_back(c.size() / kTestBlockSize);
  for (const auto& c : newContents) newBlocks.push_back(c.size() / kTestBlockSize);
  const Contents asOld = Snapshot(dir, oldBlocks);
  const Contents asNew = Snapshot(dir, newBlocks);
  if (asOld == oldContents) return State::kOld;
  if (asNew == newContents) return State::kNew;
  if (SameExceptHeaderStamp(asOld, oldContents)) return State::kOldButStamp;
  if (SameExceptHeaderStamp(asNew, newContents)) return State::kNewButStamp;
  return State::kTorn;
}

// The sweep's scratch folders: in memory where possible, as the fault file system models the
// disk itself and real flushes would only make the sweep slow.
std::string SweepBase() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
}

bool JournalLeft(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".n$1") return true;
  }
  return false;
}

struct FaultPoint {
  FaultFileSystem::Operation operation;
  uint64_t n;
  FaultFileSystem::Fault fault;
  size_t keepVolatile;  // for crash faults: volatile changes the "operating system" had written
  bool halfVolatile;    // keep half of the volatile changes instead
};

// Every fault at every call of a write, flush and length operation (`calls` of each): a
// failure, a crash (keeping none, half or all of the volatile changes), a torn write and a
// write cut short.
// The fault point as a test's trace names it.
std::string Describe(const FaultPoint& point) {
  std::ostringstream text;
  text << "operation " << static_cast<int>(point.operation) << " call " << point.n << " fault "
       << static_cast<int>(point.fault) << " keep " << point.keepVolatile
       << (point.halfVolatile ? " half" : "");
  return text.str();
}

void AddFaultPoints(const uint64_t (&calls)[3], std::vector<FaultPoint>& points) {
  using Op = FaultFileSystem::Operation;
  using Fault = FaultFileSystem::Fault;
  for (int op = 0; op < 3; ++op) {
    for (uint64_t n = 1; n <= calls[op]; ++n) {
      const Op operation = static_cast<Op>(op);
      points.push_back({operation, n, Fault::kFail, 0, false});
      for (const Fault crash : {Fault::kCrash, Fault::kTornCrash}) {
        if (crash == Fault::kTornCrash && operation != Op::kWrite) continue;
        points.push_back({operation, n, crash, 0, false});
        points.push_back({operation, n, crash, 0, true});
        points.push_back({operation, n, crash, FaultFileSystem::kKeepAll, false});
      }
      if (operation == Op::kWrite) points.push_back({operation, n, Fault::kCutShort, 0, false});
    }
  }
}

class CrashSweepTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashSweepTest, EveryFaultPointLeavesOldOrNewImages) {
  const Scenario& scenario = GetParam();

  // The fault-free run: how many calls there are, and what the new images are.
  Contents oldContents, newContents;
  uint64_t calls[3];
  {
    JournalScratchDir dir(SweepBase());
    FaultFileSystem fs;
    PrepareDirectory(dir.Path(), fs);
    oldContents = Snapshot(dir.Path(), {kTableBlocks, kTableBlocks});
    fs.ResetCounts();
    ASSERT_TRUE(RunCommit(scenario, dir.Path(), fs));
    for (int op = 0; op < 3; ++op)
      calls[op] = fs.Calls(static_cast<FaultFileSystem::Operation>(op));
    ASSERT_FALSE(JournalLeft(dir.Path()));
    newContents = Snapshot(dir.Path(), {9, kTableBlocks});
    ASSERT_NE(newContents, oldContents);
  }

  using Fault = FaultFileSystem::Fault;
  // n == 0: no fault; the crash comes after the commit returned.
  std::vector<FaultPoint> points = {
      {FaultFileSystem::Operation::kWrite, 0, Fault::kCrash, 0, false}};
  AddFaultPoints(calls, points);

  std::map<State, int> outcomes;
  int committedButLost = 0;
  for (const FaultPoint& point : points) {
    SCOPED_TRACE(Describe(point));
    JournalScratchDir dir(SweepBase());
    bool committed = false;
    {
      FaultFileSystem fs;
      PrepareDirectory(dir.Path(), fs);
      fs.ResetCounts();
      if (point.n != 0) fs.Arm(point.operation, point.n, point.fault);
      committed = RunCommit(scenario, dir.Path(), fs);
      ASSERT_EQ(fs.Fired(), point.n != 0);
      if (point.fault == Fault::kCrash || point.fault == Fault::kTornCrash) {
        fs.Crash(point.halfVolatile ? fs.VolatileChanges() / 2 : point.keepVolatile);
      }
    }
    // The next start: recovery of the directory, through the plain file system.
    TnxJournalRecoveryContext context;
    if (scenario.failSafe) {
      nxJournalEngineClassKind(scenario.journalClass, &context.configuredKind);
    }
    ASSERT_NO_THROW(nxRecoverJournals(context, dir.Path()));
    EXPECT_FALSE(JournalLeft(dir.Path()));

    const State state = Classify(dir.Path(), oldContents, newContents);
    ++outcomes[state];
    if (committed && state != State::kNew && state != State::kNewButStamp) ++committedButLost;
    if (scenario.failSafe) {
      EXPECT_TRUE(state == State::kOld || state == State::kNew)
          << kStateNames[static_cast<int>(state)];
      // A commit that reported success is durable: its hard flush came before it returned.
      if (committed) {
        EXPECT_EQ(state, State::kNew) << kStateNames[static_cast<int>(state)];
      }
    }
  }

  std::cout << "[ sweep    ] " << scenario.name << ": " << points.size() << " fault points tried ("
            << calls[0] << " writes, " << calls[1] << " flushes, " << calls[2]
            << " set-end-of-file calls);";
  for (const auto& [state, count] : outcomes) {
    std::cout << " " << kStateNames[static_cast<int>(state)] << " " << count << ";";
  }
  std::cout << " reported committed but not durable " << committedButLost << "\n";

  if (!scenario.failSafe) {
    // An ordinary commit writes without a hard flush and no journal: a crash can lose a
    // commit that reported success, and one in the middle of the writes leaves the files
    // torn. The sweep shows both happen (what cannot be guaranteed without a journal).
    EXPECT_GT(outcomes[State::kTorn], 0);
    EXPECT_GT(committedButLost, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CrashSweepTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Commits one after the other through one factory, which hands its journal file from each to
// the next (cut to fewer records, grown to more): a fault at any call of any of them leaves
// the tables exactly as one of the commits left them, at least the last one that returned and
// at most the one after it.
class SuccessiveCommitsSweepTest : public ::testing::TestWithParam<const char*> {};

// Block numbers of t.nx1 and u.nx1 each commit changes; a number of kTableBlocks or more is
// allocated (with block 0, the header counting it).
struct CommitBlocks {
  std::vector<uint32_t> t, u;
};
const CommitBlocks kSuccessive[] = {
    {{0, 2, 3, 4, 6}, {1}},  // the journal file is made
    {{3}, {}},               // reused with fewer records
    {{0, 2, 5}, {0, 2}},     // more again
};

// Runs the first `count` commits in order until one fails. Returns how many returned.
size_t RunSuccessive(const char* journalClass, const std::string& dir, FaultFileSystem& fs,
                     size_t count = std::size(kSuccessive)) {
  Tables tables(dir, fs);
  size_t returned = 0;
  {
    TnxBufferManager manager;
    uint64_t number = 7;
    manager.SetTransactionNumberSource([&number] { return number++; });
    manager.SetJournalEngineFactory(nxJournalEngineFactory(journalClass, dir, fs));
    for (size_t c = 0; c < count; ++c) {
      TnxBaseTransaction transaction(true, false);
      try {
        manager.BeginTransaction(transaction);
        for (size_t f = 0; f < 2; ++f) {
          for (uint32_t n : f == 0 ? kSuccessive[c].t : kSuccessive[c].u) {
            TnxBlockRef block = n >= kTableBlocks
                                    ? manager.NewBlock(tables[f], transaction, n)
                                    : manager.GetBlock(tables[f], &transaction, true, n);
            const std::vector<uint8_t> image = Image(n, static_cast<uint32_t>(c) + 2);
            std::memcpy(block.Data(), image.data(), 8);
            std::memcpy(block.Data() + 16, image.data() + 16, image.size() - 16);
          }
        }
        manager.CommitLevel(transaction);
        ++returned;
      } catch (const EnxBaseException&) {
        break;
      }
    }
  }
  return returned;
}

TEST_P(SuccessiveCommitsSweepTest, EveryFaultPointLeavesTheStateOfACommit) {
  const char* journalClass = GetParam();
  // The blocks compared after k commits: the first allocates one (an undone allocation may
  // leave bytes beyond the blocks the header counts, which belong to no block).
  const auto blocks = [](size_t k) {
    return std::vector<size_t>{k == 0 ? kTableBlocks : kTableBlocks + 1, kTableBlocks};
  };
  // Fault-free runs of the first k commits: the contents each leaves; the whole run also
  // gives the call counts.
  std::vector<Contents> states;
  uint64_t calls[3];
  for (size_t k = 0; k <= std::size(kSuccessive); ++k) {
    JournalScratchDir dir(SweepBase());
    FaultFileSystem fs;
    PrepareDirectory(dir.Path(), fs);
    fs.ResetCounts();
    ASSERT_EQ(RunSuccessive(journalClass, dir.Path(), fs, k), k);
    ASSERT_FALSE(JournalLeft(dir.Path())) << "the kept journal goes with the factory";
    states.push_back(Snapshot(dir.Path(), blocks(k)));
    if (k > 0) {
      ASSERT_NE(states[k], states[k - 1]);
    }
    for (int op = 0; op < 3; ++op)
      calls[op] = fs.Calls(static_cast<FaultFileSystem::Operation>(op));
  }

  using Fault = FaultFileSystem::Fault;
  std::vector<FaultPoint> points;
  AddFaultPoints(calls, points);

  for (const FaultPoint& point : points) {
    SCOPED_TRACE(Describe(point));
    JournalScratchDir dir(SweepBase());
    size_t returned = 0;
    {
      FaultFileSystem fs;
      PrepareDirectory(dir.Path(), fs);
      fs.ResetCounts();
      fs.Arm(point.operation, point.n, point.fault);
      returned = RunSuccessive(journalClass, dir.Path(), fs);
      ASSERT_TRUE(fs.Fired());
      if (point.fault == Fault::kCrash || point.fault == Fault::kTornCrash) {
        fs.Crash(point.halfVolatile ? fs.VolatileChanges() / 2 : point.keepVolatile);
      }
    }
    // The next start: recovery of the directory, through the plain file system.
    TnxJournalRecoveryContext context;
    nxJournalEngineClassKind(journalClass, &context.configuredKind);
    ASSERT_NO_THROW(nxRecoverJournals(context, dir.Path()));
    EXPECT_FALSE(JournalLeft(dir.Path()));
    ASSERT_LT(returned, std::size(kSuccessive)) << "the fault hit no commit";
    // Every commit that returned is durable; the one the fault hit is there whole or not at all.
    EXPECT_TRUE(Snapshot(dir.Path(), blocks(returned)) == states[returned] ||
                Snapshot(dir.Path(), blocks(returned + 1)) == states[returned + 1])
        << returned << " commits returned";
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, SuccessiveCommitsSweepTest,
                         ::testing::Values("Tnx1xRollbackJournalEngine", "Tnx1xCommitJournalEngine",
                                           "Tnx1xJournalEngine"));

}  // namespace
}  // namespace tessera
