// A reader never undoes a writer: one process commits three records at a time in a loop, each
// round as a tool run does it (recovery of the directory, open for writing with fail-safe
// commits, the inserts in one transaction, commit, close), while this process, at the same
// time, recovers the directory and reads the table over and over, as `export` and `check` do.
// Every commit the writer saw return must be in the table at the end, and the table must be
// sound.
//
// The writer is this test binary started again (fork, then exec of /proc/self/exe with a
// filter naming this test), as in the kill test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/file/scratch_dir.h"
#include "storage/crash/crash_table_support.h"
#include "storage/table/table_recovery.h"
#include "storage/table/table_store.h"

namespace tessera::crashtest {
namespace {

constexpr const char* kWriterTableVariable = "OSTREVIA_READER_WRITER_TABLE";
constexpr const char* kWriterPipeVariable = "OSTREVIA_READER_WRITER_PIPE";
constexpr uint32_t kRounds = 120;
constexpr uint32_t kRecordsPerRound = 3;

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void RunWriter(const std::string& table, int fd) {
  const std::string directory = table.substr(0, table.rfind('/'));
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const uint32_t first = (round - 1) * kRecordsPerRound + 1;
    try {
      nxRecoverTableDirectory(directory);
      TnxTableOpenOptions options;
      options.readOnly = false;
      options.share = TnxTableShare::DenyWrite;
      options.failSafe = true;
      std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table, options);
      store->StartTransaction();
      for (uint32_t id = first; id < first + kRecordsPerRound; ++id) {
        InsertRow(*store, id, {round, MemoText(id, round, 40 + id % 300)});
      }
      store->Commit();
      store->Close();
      WriteLine(fd, "C " + std::to_string(round));
    } catch (const EnxBaseException& e) {
      // A round that could not run (the reader held the table for recovery) is not
      // acknowledged and is tried again.
      WriteLine(fd, "R " + e.Message());
      --round;
      ::usleep(200);
    }
  }
  WriteLine(fd, "done");
  _exit(0);
}

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

TEST(ReaderWriterTest, ReadersNeverUndoAcknowledgedCommits) {
  if (const char* table = std::getenv(kWriterTableVariable)) {
    RunWriter(table, std::atoi(std::getenv(kWriterPipeVariable)));
  }
  ::signal(SIGPIPE, SIG_IGN);
  ostrevia_test::ScratchDir dir;
  const std::string table = dir.File("shared.nx1");
  {
    std::unique_ptr<TnxDataDictionary> dictionary = CrashDictionary();
    TnxTableStore::Create(table, *dictionary)->Close();
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string filter = CurrentTestFilter();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const int out = ::open("/dev/null", O_WRONLY);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    ::setenv(kWriterTableVariable, table.c_str(), 1);
    ::setenv(kWriterPipeVariable, std::to_string(fds[1]).c_str(), 1);
    const char* argv[] = {"storage_tests", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  uint32_t acknowledged = 0;
  uint32_t refusedRounds = 0;
  uint32_t reads = 0;
  uint32_t readsRefused = 0;
  bool done = false;
  bool pipeOpen = true;
  std::string pending;
  std::string writerError;
  while (pipeOpen) {
    // What the writer said so far.
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      pending.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      pipeOpen = false;
    }
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("C ", 0) == 0) {
        acknowledged = static_cast<uint32_t>(std::stoul(line.substr(2)));
      } else if (line.rfind("R ", 0) == 0) {
        ++refusedRounds;
      } else if (line == "done") {
        done = true;
      }
    }
    if (done) continue;
    // A reader: recovery of the directory, then the whole table read.
    try {
      nxRecoverTableDirectory(dir.Path());
      std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table);
      store->RecordCount();
      store->Close();
      ++reads;
    } catch (const EnxBaseException&) {
      // The table or a journal was in the writer's hands at that moment.
      ++readsRefused;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  ASSERT_TRUE(done);
  EXPECT_EQ(acknowledged, kRounds);
  std::cout << "[ readers  ] " << reads << " reads beside " << acknowledged << " commits ("
            << readsRefused << " reads and " << refusedRounds << " rounds refused while the "
            << "other side held the table)\n";

  ASSERT_NO_THROW(nxRecoverTableDirectory(dir.Path()));
  std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table);
  const std::vector<std::string> faults = store->Check();
  EXPECT_TRUE(faults.empty()) << JoinFaults(faults);
  const TableExport found = ExportTable(*store);
  EXPECT_TRUE(found.faults.empty()) << JoinFaults(found.faults);
  EXPECT_EQ(found.rows.size(), size_t{acknowledged} * kRecordsPerRound)
      << acknowledged << " commits of " << kRecordsPerRound << " records acknowledged";
}

}  // namespace
}  // namespace tessera::crashtest
