// The tools' documentation cannot drift from the tools: the README's "Tools" section shows the
// tools' own help texts, and the man pages and the bash completion name exactly the options
// the help texts list.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tests/tools/tool_runner.h"

namespace tessera {
namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

std::string Source(const std::string& relative) {
  return ostrevia_test::ScratchDir::ReadAll(std::string(OSTREVIA_SOURCE_DIR) + "/" + relative);
}

std::string ProgramPath(const std::string& tool) {
  return tool == "nx1tool" ? NX1TOOL_PATH : RTFREPORT_PATH;
}

// The words of a shell command line as the README shows them (no quoting is used there).
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Every option a text names: "--long-name" and "-x" words.
std::set<std::string> OptionsIn(const std::string& text) {
  static const std::regex option(
      R"((^|[^A-Za-z0-9_-])(--[a-z][a-z-]*[a-z]|-[a-z])(?![A-Za-z0-9_]))");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[2].str());
  }
  return found;
}

// `text` without what it says about the other tool's command lines ("nx1tool export --json",
// "rtfreport --data ...", example lines of the other tool).
std::string OwnText(const std::string& tool, const std::string& text) {
  const std::string other = tool == "nx1tool" ? "rtfreport" : "nx1tool";
  const std::regex lines("(^|\n)[ \t]*" + other + " [^\n]*");
  const std::regex phrases(R"(\*?)" + other + R"((\*\([0-9]\))?( [a-z]+)?( --[a-z-]+)*)");
  return std::regex_replace(std::regex_replace(text, lines, "$1"), phrases, "");
}

// The "Tools" section of the README: each fenced block that starts with "$ TOOL ARGS" holds
// exactly what the tool prints for those arguments.
TEST(ToolsDocs, ReadmeShowsTheToolsOwnHelp) {
  const std::string readme = Source("README.md");
  const size_t start = readme.find("\n## Tools\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  ostrevia_test::ScratchDir dir;
  std::set<std::string> shown;
  size_t at = 0;
  while ((at = section.find("```\n$ ", at)) != std::string::npos) {
    const size_t lineEnd = section.find('\n', at + 4);
    const std::string command = section.substr(at + 6, lineEnd - at - 6);
    const size_t close = section.find("\n```", lineEnd);
    ASSERT_NE(close, std::string::npos) << command;
    const std::string text = section.substr(lineEnd + 1, close - lineEnd);
    at = close + 4;
    SCOPED_TRACE(command);
    std::vector<std::string> words = Words(command);
    ASSERT_FALSE(words.empty());
    const std::string tool = words.front();
    ASSERT_TRUE(tool == "nx1tool" || tool == "rtfreport");
    words.erase(words.begin());
    const RunResult r = RunProgram(dir, ProgramPath(tool), words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text, r.out) << "the README's text differs from `" << command << "`";
    shown.insert(tool);
  }
  EXPECT_EQ(shown, (std::set<std::string>{"nx1tool", "rtfreport"}));
}

struct ToolDoc {
  const char* tool;
  std::vector<std::vector<std::string>> helps;  // the help texts that list the options
  const char* manPage;
};

std::vector<ToolDoc> Docs() {
  std::vector<std::vector<std::string>> nx1tool = {{"--help"}};
  for (const char* command : {"info", "dict", "export", "import", "check", "blank", "pack",
                              "rebuild-index", "restructure", "recover", "count"}) {
    nx1tool.push_back({command, "--help"});
  }
  return {{"nx1tool", nx1tool, "docs/man/nx1tool.1.scd"},
          {"rtfreport", {{"--help"}}, "docs/man/rtfreport.1.scd"}};
}

TEST(ToolsDocs, ManPagesAndCompletionNameExactlyTheOptionsOfTheHelp) {
  ostrevia_test::ScratchDir dir;
  const std::string completion = Source("docs/completion/ostrevia-tools.bash");
  for (const ToolDoc& doc : Docs()) {
    SCOPED_TRACE(doc.tool);
    std::string help;
    for (const auto& args : doc.helps) {
      const RunResult r = RunProgram(dir, ProgramPath(doc.tool), args);
      ASSERT_EQ(r.status, 0) << r.err;
      help += r.out;
    }
    const std::set<std::string> helpOptions = OptionsIn(OwnText(doc.tool, help));
    const std::string page = Source(doc.manPage);
    ASSERT_FALSE(page.empty()) << doc.manPage;
    EXPECT_EQ(OptionsIn(OwnText(doc.tool, page)), helpOptions)
        << "options of " << doc.manPage << " against --help";
    // The completion function of the tool offers every option.
    const size_t from = completion.find(std::string("_") + doc.tool + "() {");
    ASSERT_NE(from, std::string::npos);
    const std::string function = completion.substr(from, completion.find("\n}\n", from) - from);
    for (const std::string& option : helpOptions) {
      if (option == "-h") continue;  // offered as --help
      EXPECT_TRUE(std::regex_search(function, std::regex("[ \"]" + option + "[ \")]")))
          << option << " not completed";
    }
  }
}

}  // namespace
}  // namespace tessera
