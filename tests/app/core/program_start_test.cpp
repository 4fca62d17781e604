// The built program started for real: under the offscreen platform and under Xvfb it writes
// its working files into the per-user data folder, opens the report table, and on SIGTERM
// closes cleanly (the template deleted, the working copy kept, exit status 0).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/core/app_test_support.h"

namespace ostrevia {
namespace {

using namespace ostrevia::testing;
namespace fs = std::filesystem;

bool OnPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Started {
  pid_t pid = -1;
  bool sawFiles = false;
};

// Starts argv with a private HOME and waits until the working files and the engine's
// transaction counter (written when the database opens the folder) are there.
Started StartProgram(const TempDir& home, const std::vector<std::string>& argv,
                     const std::string& platform) {
  Started s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::setenv("HOME", home.Path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.Path().c_str(), 1);
    if (platform.empty())
      ::unsetenv("QT_QPA_PLATFORM");
    else
      ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    if (platform == "xcb") {
      // The X11 platform's D-Bus library keeps an allocation to the end, which a leak check
      // would report as the program's; and the X keyboard library copies a counted,
      // unterminated name with strndup, which the strict string check reads past.
      const char* asan = ::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":detect_leaks=0:strict_string_checks=0").c_str(),
               1);
    }
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const std::string work = home / ".local/share/Ostrevia";
  // Generous: a sanitizer build on a loaded machine starts slowly; the loop ends when ready.
  for (int i = 0; i < 1200 && !s.sawFiles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.sawFiles = fs::exists(work + "/relazione.rtf") && fs::exists(work + "/dati.nx1") &&
                 fs::exists(work + "/nxTrans.cfg");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return s;
}

int Stop(pid_t pid, pid_t signalled) {
  ::kill(signalled, SIGTERM);
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(ProgramStart, UnderTheOffscreenPlatform) {
  TempDir home;
  Started s = StartProgram(home, {OSTREVIA_PROGRAM_PATH}, "offscreen");
  EXPECT_TRUE(s.sawFiles);
  const int status = Stop(s.pid, s.pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string work = home / ".local/share/Ostrevia";
  EXPECT_FALSE(fs::exists(work + "/relazione.rtf"));
  EXPECT_TRUE(fs::exists(work + "/dati.nx1"));
  EXPECT_FALSE(fs::exists(work + "/dati.nx1.unsaved"));
  EXPECT_TRUE(fs::exists(home / ".config/Ostrevia/Ostrevia.conf"));
}

TEST(ProgramStart, UnderXvfb) {
  if (!OnPath("xvfb-run") || !OnPath("Xvfb")) GTEST_SKIP() << "xvfb is not installed";
  TempDir home;
  // xvfb-run passes SIGTERM on to nothing: the program itself is looked up and signalled.
  Started s = StartProgram(home, {"xvfb-run", "-a", OSTREVIA_PROGRAM_PATH}, "xcb");
  EXPECT_TRUE(s.sawFiles);
  const std::string pids = [&] {
    std::string out;
    FILE* p = ::popen(
        ("pgrep -g " + std::to_string(s.pid) + " -f '^" + std::string(OSTREVIA_PROGRAM_PATH) + "'")
            .c_str(),
        "r");
    char buffer[64];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) ::pclose(p);
    return out;
  }();
  ASSERT_FALSE(pids.empty()) << "the program is not running under xvfb-run";
  const pid_t program = static_cast<pid_t>(std::stol(pids));
  const int status = Stop(s.pid, program);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(home / ".local/share/Ostrevia/relazione.rtf"));
}

}  // namespace
}  // namespace ostrevia
