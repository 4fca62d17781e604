// A fixture that puts fake desktop helper programs (xdg-open, xdg-email) first on PATH.
//
// A fake is a small script written by the test: it records the arguments it received (each
// followed by a NUL byte) and its process id, then exits with a chosen code or keeps running.
// Everything lives in a fresh temporary folder that is removed afterwards; PATH is restored and
// a fake still running is killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class FakeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrevia-fake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    if (const std::optional<pid_t> pid = RecordedPid()) {
      // Only a fake of ours that is still running (its pid may have been reused since).
      std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
      std::stringstream ss;
      ss << cmdline.rdbuf();
      if (ss.str().find("sleep") != std::string::npos) kill(*pid, SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes an executable fake `name` that records its arguments and pid and then runs `tail`
  // (shell commands, for example "exit 3" or "exec sleep 30").
  void WriteFake(const std::string& name, const std::string& tail) {
    const std::string file = bin_ + "/" + name;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "#!/bin/sh\n"
          << "echo $$ > '" << PidPath() << "'\n"
          << "printf '%s\\0' \"$@\" > '" << RecordPath() << "'\n"
          << tail << "\n";
    }
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  }

  // The arguments the fake received, or nullopt when it never ran.
  std::optional<std::vector<std::string>> Recorded() const {
    std::ifstream in(RecordPath(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  std::optional<pid_t> RecordedPid() const {
    std::ifstream in(PidPath());
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Waits (bounded) until the process has vanished, i.e. it ended and was reaped; a zombie that
  // nobody reaps stays visible in /proc.
  static bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string proc = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
      if (access(proc.c_str(), F_OK) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Checks that the fake recorded as started is still running, then ends it and checks that it
  // is reaped rather than left as a zombie.
  void ExpectRunningThenReapedWhenItEnds() {
    const std::optional<pid_t> pid = RecordedPid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(kill(*pid, 0), 0);
    ASSERT_EQ(kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(GoneWithin(*pid, std::chrono::milliseconds(5000)));
  }

  // Creates a file with `contents` (folders on the way too) and returns its path.
  std::string MakeFile(const std::string& relative, const std::string& contents = "data") {
    const std::string file = dir_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  std::string RecordPath() const { return dir_ + "/record"; }
  std::string PidPath() const { return dir_ + "/pid"; }

  std::string dir_;
  std::string bin_;
  std::string oldPath_;
};

}  // namespace platform::testing
