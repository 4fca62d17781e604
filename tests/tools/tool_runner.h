// Runs the built nx1tool in a shell and captures its exit status and both outputs.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file/scratch_dir.h"

namespace tessera::tooltest {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs nx1tool with `args` (each quoted for the shell); stderr goes through a file in `dir`.
inline RunResult RunTool(const ostrevia_test::ScratchDir& dir,
                         const std::vector<std::string>& args) {
  std::string command = Quote(NX1TOOL_PATH);
  for (const std::string& a : args) command += " " + Quote(a);
  const std::string errPath = dir.File("stderr.txt");
  command += " 2>" + Quote(errPath);
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ostrevia_test::ScratchDir::ReadAll(errPath);
  return result;
}

}  // namespace tessera::tooltest
