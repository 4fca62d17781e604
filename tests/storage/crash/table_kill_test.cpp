// Kills a process in the middle of a stream of fail-safe commits and shows that journal
// recovery brings the table back to a state that holds every commit the process saw return,
// and at most the one commit that was in flight, whole.
//
// The writer is this test binary itself, started again (fork, then exec of /proc/self/exe with
// a filter naming this test) so that it runs with nothing inherited from the parent but the
// pipe: a forked child of a process that has run other tests could find a memory pool locked
// by a thread that does not exist in the child. The writer reports every commit that returned
// on the pipe; the parent kills it with SIGKILL after a random delay (seeded; the seed is
// printed and can be given again in OSTREVIA_CRASH_SEED), runs recovery, and compares the
// table record by record with the model.
//
// Environment:
//   OSTREVIA_FULL_SWEEP=1  250 kills instead of 40.
//   OSTREVIA_CRASH_SEED=N  the seed of the kill delays (default: a fresh one, printed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/file/scratch_dir.h"
#include "storage/crash/crash_table_support.h"
#include "storage/table/table_recovery.h"
#include "storage/table/table_store.h"

namespace tessera::crashtest {
namespace {

// The writer's instructions: the table, the pipe's descriptor, the first sequence number.
constexpr const char* kChildTableVariable = "OSTREVIA_CRASH_KILL_TABLE";
constexpr const char* kChildPipeVariable = "OSTREVIA_CRASH_KILL_PIPE";
constexpr const char* kChildNextVariable = "OSTREVIA_CRASH_KILL_NEXT";
// The writer stops on its own after this many commits (the parent kills it long before).
constexpr uint32_t kWriterCommitLimit = 1000000;

uint32_t Mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x7FEB352Du;
  value ^= value >> 15;
  value *= 0x846CA68Bu;
  value ^= value >> 16;
  return value;
}

// Commit `seq` of the stream: an odd one inserts record `seq` with a memo, an even one changes
// the counter and memo of an earlier record (one of the odd Ids below it).
struct Operation {
  bool insert = false;
  uint32_t id = 0;
  RowModel row;
};

Operation OperationOf(uint32_t seq) {
  Operation operation;
  const size_t memoLength = Mix(seq) % 6000;
  if (seq % 2 == 1) {
    operation.insert = true;
    operation.id = seq;
    operation.row = {0, MemoText(seq, 0, memoLength)};
  } else {
    operation.id = 2 * (Mix(seq * 7 + 3) % (seq / 2)) + 1;
    operation.row = {seq, MemoText(operation.id, seq, memoLength)};
  }
  return operation;
}

void Apply(TableModel& model, uint32_t seq) {
  const Operation operation = OperationOf(seq);
  model[operation.id] = operation.row;
}

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);  // the parent is gone
    done += static_cast<size_t>(n);
  }
}

// The writer: opens the table (recovery has run in the parent), then commits the stream from
// `next` on, one transaction per commit, reporting "C <seq>" after each Commit returned.
[[noreturn]] void RunWriter(const std::string& table, int fd, uint32_t next) {
  try {
    TnxTableOpenOptions options;
    options.readOnly = false;
    options.failSafe = true;
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table, options);
    std::map<uint32_t, uint64_t> refs = ExportTable(*store).refs;
    WriteLine(fd, "ready");
    for (uint32_t seq = next; seq < next + kWriterCommitLimit; ++seq) {
      const Operation operation = OperationOf(seq);
      store->StartTransaction();
      if (operation.insert) {
        refs[operation.id] = InsertRow(*store, operation.id, operation.row);
      } else {
        UpdateRow(*store, refs.at(operation.id), operation.row);
      }
      store->Commit();
      WriteLine(fd, "C " + std::to_string(seq));
    }
    store->Close();
  } catch (const EnxBaseException& e) {
    WriteLine(fd, "E " + e.Message());
    _exit(2);
  } catch (const std::exception& e) {
    WriteLine(fd, std::string("E ") + e.what());
    _exit(2);
  }
  _exit(0);
}

// Reads whole lines from `fd`; Next() gives nothing once the pipe has ended.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

bool FullRun() {
  const char* full = std::getenv("OSTREVIA_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

uint32_t SeedOfRun() {
  if (const char* given = std::getenv("OSTREVIA_CRASH_SEED")) {
    return static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

// What one kill left behind.
struct KillOutcome {
  uint32_t acknowledged = 0;  // the last sequence number the writer reported (next - 1: none)
  std::string error;          // the writer's own failure, empty when it was killed
};

// Starts the writer on `table` from `next`, kills it `delayMicros` after it is ready, and
// collects what it acknowledged.
KillOutcome KillWriter(const std::string& table, const std::string& errorLog, uint32_t next,
                       uint32_t delayMicros) {
  KillOutcome outcome;
  outcome.acknowledged = next - 1;
  int fds[2];
  if (::pipe(fds) != 0) {
    outcome.error = "pipe failed";
    return outcome;
  }
  const std::string filter = CurrentTestFilter();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    outcome.error = "fork failed";
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::setenv(kChildTableVariable, table.c_str(), 1);
    ::setenv(kChildPipeVariable, std::to_string(fds[1]).c_str(), 1);
    ::setenv(kChildNextVariable, std::to_string(next).c_str(), 1);
    const char* argv[] = {"storage_tests", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(fds[1]);
  LineReader reader(fds[0]);
  bool ready = false;
  while (std::optional<std::string> line = reader.Next()) {
    if (*line == "ready") {
      ready = true;
      break;
    }
    if (line->rfind("E ", 0) == 0) outcome.error = line->substr(2);
  }
  if (ready) {
    ::usleep(delayMicros);
    ::kill(pid, SIGKILL);
  }
  while (std::optional<std::string> line = reader.Next()) {
    if (line->rfind("C ", 0) == 0) {
      const uint32_t seq = static_cast<uint32_t>(std::stoul(line->substr(2)));
      if (seq != outcome.acknowledged + 1 && outcome.error.empty()) {
        outcome.error = "commit " + std::to_string(seq) + " acknowledged out of order";
      }
      outcome.acknowledged = seq;
    } else if (line->rfind("E ", 0) == 0) {
      outcome.error = line->substr(2);
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed && outcome.error.empty()) {
    outcome.error = ready ? "the writer ended on its own (status " + std::to_string(status) + ")"
                          : "the writer never got ready (status " + std::to_string(status) +
                                "; see " + errorLog + ")";
  }
  return outcome;
}

TEST(TableKillTest, AcknowledgedCommitsSurviveKill) {
  if (const char* table = std::getenv(kChildTableVariable)) {
    RunWriter(table, std::atoi(std::getenv(kChildPipeVariable)),
              static_cast<uint32_t>(std::strtoul(std::getenv(kChildNextVariable), nullptr, 10)));
  }
  ::signal(SIGPIPE, SIG_IGN);

  ostrevia_test::ScratchDir dir;
  const std::string table = dir.File("kill.nx1");
  const std::string errorLog = dir.File("writer.log");
  {
    std::unique_ptr<TnxDataDictionary> dictionary = CrashDictionary();
    TnxTableCreateOptions options;
    options.failSafe = true;
    TnxTableStore::Create(table, *dictionary, options)->Close();
  }

  const uint32_t seed = SeedOfRun();
  const int kills = FullRun() ? 250 : 40;
  std::cout << "[ kill     ] seed " << seed << " (OSTREVIA_CRASH_SEED), " << kills << " kills\n";
  std::mt19937 random(seed);
  // Most kills land within the first commits; some after a longer run.
  std::uniform_int_distribution<uint32_t> shortDelay(0, 20000);
  std::uniform_int_distribution<uint32_t> longDelay(20000, 100000);

  TableModel model;
  uint32_t next = 1;
  int inFlightKept = 0, inFlightLost = 0, journalsApplied = 0, journalsSkipped = 0;
  int tried = 0;
  for (int kill = 0; kill < kills; ++kill) {
    const uint32_t delay = random() % 4 == 0 ? longDelay(random) : shortDelay(random);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(delay) + " us, seed " +
                 std::to_string(seed));
    const KillOutcome outcome = KillWriter(table, errorLog, next, delay);
    ++tried;
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    for (uint32_t seq = next; seq <= outcome.acknowledged; ++seq) Apply(model, seq);
    next = outcome.acknowledged + 1;

    TnxDirectoryRecovery recovery;
    ASSERT_NO_THROW(recovery = nxRecoverTableDirectory(dir.Path()));
    ASSERT_TRUE(recovery.failed.empty()) << recovery.failed.front();
    journalsApplied += static_cast<int>(recovery.applied.size());
    journalsSkipped += static_cast<int>(recovery.skipped.size());

    std::unique_ptr<TnxTableStore> store;
    ASSERT_NO_THROW(store = TnxTableStore::Open(table)) << "after commit " << outcome.acknowledged;
    const std::vector<std::string> faults = store->Check();
    ASSERT_TRUE(faults.empty()) << "after commit " << outcome.acknowledged << JoinFaults(faults);
    const TableExport found = ExportTable(*store);
    store->Close();
    ASSERT_TRUE(found.faults.empty()) << JoinFaults(found.faults);
    TableModel withInFlight = model;
    Apply(withInFlight, next);
    if (found.rows == model) {
      ++inFlightLost;
    } else if (found.rows == withInFlight) {
      ++inFlightKept;
      model = withInFlight;
      ++next;
    } else {
      FAIL() << "commits up to " << outcome.acknowledged << " acknowledged; the table holds "
             << Describe(found.rows) << "\nexpected " << Describe(model) << "\nor "
             << Describe(withInFlight);
    }
  }
  std::cout << "[ kill     ] " << tried << " kills tried, " << next - 1
            << " commits in the table; the commit in flight was there after " << inFlightKept
            << " kills and not after " << inFlightLost << "; journals applied " << journalsApplied
            << ", incomplete ones deleted " << journalsSkipped << "\n";
}

}  // namespace
}  // namespace tessera::crashtest
