// Walks a fault over every write, flush and set-end-of-file call of one commit made through
// TnxTableStore - records inserted (enough to split a leaf of the "ByCode" index) and changed,
// memos of several blocks written, grown and shrunk - then simulates the crash, runs journal
// recovery as the next start would, and compares the table record by record with the models
// of the state before and after the commit. TnxTableStore::Check() must find nothing.
//
// Each fault case is a test of its own: a crash with power loss (nothing unflushed survives,
// or only the older half of it), a process crash (the operating system had written
// everything, a torn last write included), and an error the program carries on after, making
// one more commit with the same store before it closes.
//
// Fail-safe commits must leave exactly the old or the new state (with the later commit's
// record on top when that commit returned), and the new one whenever Commit returned.
// Ordinary commits promise nothing after a crash; their sweep records (as the test property
// "outcome" and on standard output) how often each state came out, without failing.
//
// Environment:
//   OSTREVIA_FULL_SWEEP=1  every fault point; otherwise about 20 points per operation spread
//                          over the commit, the last three always included (a commit of the
//                          present size has fewer points than that, so both runs try all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file/scratch_dir.h"
#include "storage/crash/crash_table_support.h"
#include "storage/index/index_engine.h"
#include "storage/table/table_recovery.h"
#include "storage/table/table_store.h"
#include "support/fault/fault_file_system.h"

namespace tessera::crashtest {
namespace {

using tessera::testing::FaultFileSystem;

constexpr uint32_t kOldRecords = 12;
constexpr uint32_t kNewRecords = 10;

size_t MemoLengthOf(uint32_t id) {
  static constexpr size_t kLengths[] = {0, 40, 4000, 9000, 17000, 700};
  return kLengths[id % std::size(kLengths)];
}

TableModel OldModel() {
  TableModel model;
  for (uint32_t id = 1; id <= kOldRecords; ++id) {
    model[id] = {id * 10, MemoText(id, 0, MemoLengthOf(id))};
  }
  return model;
}

// The commit under test, applied to a model.
struct Update {
  uint32_t id;
  RowModel row;
};
std::vector<Update> Updates() {
  return {{2, {1002, MemoText(2, 1, 12000)}},  // a short memo grows over several blocks
          {4, {1004, MemoText(4, 1, 10)}},     // a long memo shrinks
          {7, {1007, MemoText(7, 1, 9000)}}};  // a small one changes in place and grows
}

TableModel NewModel() {
  TableModel model = OldModel();
  for (uint32_t id = kOldRecords + 1; id <= kOldRecords + kNewRecords; ++id) {
    model[id] = {id * 10, MemoText(id, 0, MemoLengthOf(id) + 5000)};
  }
  for (const Update& update : Updates()) model[update.id] = update.row;
  return model;
}

// The commit a program makes after the one under test failed and it carried on.
constexpr uint32_t kFollowUpId = 500;
RowModel FollowUpRow() { return {5000, MemoText(kFollowUpId, 0, 6000)}; }

TableModel WithFollowUp(TableModel model) {
  model[kFollowUpId] = FollowUpRow();
  return model;
}

void ApplyTheCommit(TnxTableStore& store) {
  const TableModel target = NewModel();
  std::map<uint32_t, uint64_t> refs = ExportTable(store).refs;
  store.StartTransaction();
  for (uint32_t id = kOldRecords + 1; id <= kOldRecords + kNewRecords; ++id) {
    InsertRow(store, id, target.at(id));
  }
  for (const Update& update : Updates()) UpdateRow(store, refs.at(update.id), update.row);
  store.Commit();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FullRun() {
  const char* full = std::getenv("OSTREVIA_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// The fault points 1..count to try: all of them in a full run, else about 20 spread evenly
// and the last three (where a commit finishes).
std::vector<uint64_t> PointsOf(uint64_t count) {
  std::vector<uint64_t> points;
  const uint64_t stride = FullRun() ? 1 : std::max<uint64_t>(1, count / 20);
  for (uint64_t n = 1; n <= count; n += stride) points.push_back(n);
  for (uint64_t n = count > 2 ? count - 2 : 1; n <= count; ++n) {
    if (points.empty() || points.back() < n) points.push_back(n);
  }
  return points;
}

enum class Outcome { kOld, kNew, kOther, kUnreadable };
constexpr const char* kOutcomeNames[] = {"old state", "new state", "neither state",
                                         "unreadable or faulty"};

// What of the unflushed data a crash keeps: nothing, everything, or the older half of it (the
// disk had written some of what the program wrote, in order).
enum class Keep { kNothing, kAll, kOlderHalf };

struct FaultCase {
  const char* name;
  FaultFileSystem::Fault fault;
  Keep keep;
  // After the failed commit the program goes on with the same store and commits again.
  bool carryOn;
};

const FaultCase kFaultCases[] = {
    {"power loss", FaultFileSystem::Fault::kCrash, Keep::kNothing, false},
    {"power loss, half written", FaultFileSystem::Fault::kCrash, Keep::kOlderHalf, false},
    {"process crash", FaultFileSystem::Fault::kCrash, Keep::kAll, false},
    {"torn write, process crash", FaultFileSystem::Fault::kTornCrash, Keep::kAll, false},
    {"error, then carry on", FaultFileSystem::Fault::kFail, Keep::kAll, true},
};

constexpr FaultFileSystem::Operation kOperations[] = {FaultFileSystem::Operation::kWrite,
                                                      FaultFileSystem::Operation::kFlush,
                                                      FaultFileSystem::Operation::kSetEndOfFile};
constexpr const char* kOperationNames[] = {"write", "flush", "set-end-of-file"};

// A test name from a case name: letters and digits, each word capitalised.
std::string NameOf(const char* text) {
  std::string name;
  bool upper = true;
  for (const char* c = text; *c != 0; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// Parameters: fail-safe or ordinary commits; the index into kFaultCases.
class TableFaultSweepTest : public ::testing::TestWithParam<std::tuple<bool, size_t>> {
 protected:
  void SetUp() override {
    table_ = dir_.File("sweep.nx1");
    std::unique_ptr<TnxDataDictionary> dictionary = CrashDictionary();
    TnxTableCreateOptions options;
    options.failSafe = FailSafe();
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Create(table_, *dictionary, options);
    for (const auto& [id, row] : OldModel()) InsertRow(*store, id, row);
    store->Close();
    pristine_ = ReadBytes(table_);
  }

  bool FailSafe() const { return std::get<0>(GetParam()); }
  const FaultCase& Case() const { return kFaultCases[std::get<1>(GetParam())]; }

  // Puts the old state back on disk and removes whatever else a run left in the folder.
  void Restore() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      if (entry.path().string() != table_) std::filesystem::remove(entry.path());
    }
    WriteBytes(table_, pristine_);
  }

  struct RunResult {
    bool committed = false;          // the commit under test returned
    bool followUpCommitted = false;  // the follow-up commit returned
    // The follow-up was refused because the failed commit left its journal for recovery: the
    // table must be reopened (and so recovered) before it can be changed again.
    bool followUpRefused = false;
  };

  // Opens the table through `fileSystem`, makes the commit (and, with `carryOn`, the follow-up
  // commit) and closes. Errors of the run are swallowed: the fault causes them.
  RunResult RunCommit(FaultFileSystem& fileSystem, bool carryOn) {
    RunResult result;
    std::unique_ptr<TnxTableStore> store;
    try {
      TnxTableOpenOptions options;
      options.readOnly = false;
      options.failSafe = FailSafe();
      // The store's files and journals go through the fault-injection file system.
      options.fileSystem = &fileSystem;
      store = TnxTableStore::Open(table_, options);
    } catch (const std::exception&) {
      return result;
    }
    try {
      ApplyTheCommit(*store);
      result.committed = true;
    } catch (const std::exception&) {
    }
    if (carryOn) {
      try {
        store->StartTransaction();
        InsertRow(*store, kFollowUpId, FollowUpRow());
        store->Commit();
        result.followUpCommitted = true;
      } catch (const EnxBaseException& e) {
        result.followUpRefused = e.ErrorCode() == nxe_WriteFailure &&
                                 e.Message().find("closed and opened again") != std::string::npos;
      } catch (const std::exception&) {
      }
    }
    try {
      store->Close();
    } catch (const std::exception&) {
    }
    return result;
  }

  // Recovers the folder and reads the table with the real file system; `followUp`: the
  // follow-up record is expected on top of the old or new state.
  Outcome Inspect(bool followUp, std::string& detail) {
    try {
      nxRecoverTableDirectory(dir_.Path());
      std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table_);
      const std::vector<std::string> faults = store->Check();
      const TableExport found = ExportTable(*store);
      store->Close();
      if (!faults.empty() || !found.faults.empty()) {
        detail = JoinFaults(faults) + JoinFaults(found.faults);
        return Outcome::kUnreadable;
      }
      const TableModel oldModel = followUp ? WithFollowUp(OldModel()) : OldModel();
      const TableModel newModel = followUp ? WithFollowUp(NewModel()) : NewModel();
      if (found.rows == oldModel) return Outcome::kOld;
      if (found.rows == newModel) return Outcome::kNew;
      detail = Describe(found.rows);
      return Outcome::kOther;
    } catch (const EnxBaseException& e) {
      detail = e.Message();
    } catch (const std::exception& e) {
      detail = e.what();
    }
    return Outcome::kUnreadable;
  }

  ostrevia_test::ScratchDir dir_;
  std::string table_;
  std::vector<uint8_t> pristine_;
};

TEST_P(TableFaultSweepTest, CommitLeavesOldOrNewState) {
  // The commit runs once without a fault to count its calls and to show the new state.
  uint64_t counts[3] = {};
  {
    Restore();
    FaultFileSystem counter;
    ASSERT_TRUE(RunCommit(counter, false).committed);
    for (int op = 0; op < 3; ++op) counts[op] = counter.Calls(kOperations[op]);
    std::string detail;
    ASSERT_EQ(Inspect(false, detail), Outcome::kNew) << detail;
  }
  {
    // The commit splits the one leaf of the "ByCode" index.
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table_);
    const auto& index = static_cast<const Tnx1xIndexEngine&>(store->Indices().IndexEngine(1));
    ASSERT_GE(index.Geometry().leafCapacity, OldModel().size());
    ASSERT_LT(index.Geometry().leafCapacity, NewModel().size());
  }

  const char* mode = FailSafe() ? "fail-safe" : "ordinary";
  const FaultCase& faultCase = Case();
  int tally[4] = {};
  int committedButNotNew = 0;
  int failedButNew = 0;
  size_t tried = 0;
  for (int op = 0; op < 3; ++op) {
    for (const uint64_t n : PointsOf(counts[op])) {
      SCOPED_TRACE(std::string(mode) + ", " + faultCase.name + " at " + kOperationNames[op] + " " +
                   std::to_string(n) + " of " + std::to_string(counts[op]));
      Restore();
      RunResult run;
      {
        FaultFileSystem fileSystem;
        fileSystem.MarkDurable(table_);
        fileSystem.Arm(kOperations[op], n, faultCase.fault);
        run = RunCommit(fileSystem, faultCase.carryOn);
        switch (faultCase.keep) {
          case Keep::kNothing:
            fileSystem.Crash(0);
            break;
          case Keep::kAll:
            fileSystem.Crash(FaultFileSystem::kKeepAll);
            break;
          case Keep::kOlderHalf:
            fileSystem.Crash(fileSystem.VolatileChanges() / 2);
            break;
        }
      }
      ++tried;
      std::string detail;
      const Outcome outcome = Inspect(run.followUpCommitted, detail);
      ++tally[static_cast<int>(outcome)];
      if (run.committed && outcome != Outcome::kNew) ++committedButNotNew;
      if (!run.committed && outcome == Outcome::kNew) ++failedButNew;
      if (FailSafe()) {
        EXPECT_TRUE(outcome == Outcome::kOld || outcome == Outcome::kNew)
            << kOutcomeNames[static_cast<int>(outcome)] << ": " << detail
            << (run.followUpCommitted ? " - the commit made after the failed one returned, so "
                                        "its record belongs on top of either state"
                                      : "");
        EXPECT_TRUE(!run.committed || outcome == Outcome::kNew)
            << "Commit returned, yet the table holds the "
            << kOutcomeNames[static_cast<int>(outcome)];
        EXPECT_TRUE(!faultCase.carryOn || run.followUpCommitted || run.followUpRefused)
            << "the commit after the failed one failed for another reason than the journal "
               "left for recovery";
      }
    }
  }
  std::string summary;
  for (int i = 0; i < 4; ++i) {
    summary += std::string(i ? ", " : "") + kOutcomeNames[i] + " " + std::to_string(tally[i]);
  }
  summary += "; Commit returned but the new state was not there " +
             std::to_string(committedButNotNew) + "; Commit failed but the new state was there " +
             std::to_string(failedButNew);
  std::cout << "[ sweep    ] " << mode << " commit, " << faultCase.name << ": " << tried
            << " fault points tried (writes " << counts[0] << ", flushes " << counts[1]
            << ", set-end-of-file " << counts[2] << "): " << summary << "\n";
  RecordProperty("outcome", summary);
}

INSTANTIATE_TEST_SUITE_P(Commits, TableFaultSweepTest,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Range<size_t>(0, std::size(kFaultCases))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
                           return std::string(std::get<0>(info.param) ? "FailSafe_" : "Ordinary_") +
                                  NameOf(kFaultCases[std::get<1>(info.param)].name);
                         });

}  // namespace
}  // namespace tessera::crashtest
