// Runs a built tool as a process (no shell in between) with its standard input and output
// where a test wants them, and captures its exit status and both outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file/scratch_dir.h"

namespace tessera::tooltest {

struct RunResult {
  int status = -1;  // the exit status; 128 + n when the process died of signal n
  std::string out;
  std::string err;

  // The first line of standard error (without its line end).
  std::string FirstErrorLine() const { return err.substr(0, err.find('\n')); }
  std::string FirstOutputLine() const { return out.substr(0, out.find('\n')); }
};

struct RunOptions {
  std::string stdinPath = "/dev/null";  // where standard input comes from
  std::string stdoutPath;               // "" = captured
  std::string workingDirectory;         // "" = the test's own
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A started tool process; Wait() collects it.
class ToolProcess {
 public:
  ToolProcess(const ostrevia_test::ScratchDir& dir, const std::string& program,
              const std::vector<std::string>& args, const RunOptions& options = {},
              int stdinFd = -1) {
    static int serial = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    outPath_ = options.stdoutPath.empty() ? dir.File("stdout-" + tag + ".txt") : "";
    errPath_ = dir.File("stderr-" + tag + ".txt");
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int in = stdinFd >= 0 ? stdinFd : open(options.stdinPath.c_str(), O_RDONLY);
      const std::string& outPath = options.stdoutPath.empty() ? outPath_ : options.stdoutPath;
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // Nothing else of the test (the other end of a pipe, a table it holds) goes along.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
        _exit(127);
      }
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }

  RunResult Wait() {
    RunResult result;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                        : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    }
    pid_ = -1;
    if (!outPath_.empty()) result.out = ostrevia_test::ScratchDir::ReadAll(outPath_);
    result.err = ostrevia_test::ScratchDir::ReadAll(errPath_);
    return result;
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

inline RunResult RunProgram(const ostrevia_test::ScratchDir& dir, const std::string& program,
                            const std::vector<std::string>& args, const RunOptions& options = {}) {
  ToolProcess process(dir, program, args, options);
  return process.Wait();
}

// Runs nx1tool with `args`.
inline RunResult RunTool(const ostrevia_test::ScratchDir& dir, const std::vector<std::string>& args,
                         const RunOptions& options = {}) {
  return RunProgram(dir, NX1TOOL_PATH, args, options);
}

}  // namespace tessera::tooltest
