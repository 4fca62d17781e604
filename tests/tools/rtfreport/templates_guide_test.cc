// Every example of the template guide (docs/templates.md) is typed into LibreOffice Writer (as a
// flat document it converts to RTF), filled by rtfreport as the guide says, and opened again by
// LibreOffice, whose text must show the guide's result lines in order (table rows as their cells
// joined by spaces). Two LibreOffice calls
// serve all examples. Skipped where soffice or pdftotext is missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Turns a Markdown guide into runnable examples and checks each one end to end. ReadGuide collects
// the fenced blocks into Example records, and Document renders each template as flat OpenDocument
// XML. The test then goes through three stages over the whole list: one soffice call makes the RTF
// files, the report tool fills them one by one, and a second soffice call makes PDFs whose text is
// compared with the expected lines. The stages share one temporary folder and meet only through
// file names built from the example's name, so names must be unique and usable as file names.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Text of nothing but blanks gives an empty string. Form feed counts as a blank because pdftotext
// ends each page with one, which would otherwise stick to the first line of the next page.
std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r\f\xC2\xA0");
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t\r\f");
  return s.substr(a, b - a + 1);
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One template with what is needed to fill it. Each line of vars becomes a --var option, and each
// line of args one whole word of the command line.
struct Example {
  std::string name;
  std::vector<std::string> lines;                             // the template
  std::vector<std::pair<std::string, std::string>> dataSets;  // name, JSON
  std::vector<std::string> vars, args, result;
};

// The examples of the guide: a "```template NAME" block and the json/vars/args/result blocks
// after it.
std::vector<Example> ReadGuide(const std::string& path) {
  std::vector<Example> examples;
  std::istringstream in(Slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    // A bare fence has no kind and is passed over. The closing fence of a block with a kind never
    // gets here, because the loop that gathers the body consumes it.
    if (line.rfind("```", 0) != 0 || line.size() == 3) continue;
    std::istringstream info(line.substr(3));
    std::string kind, name;
    info >> kind >> name;
    std::vector<std::string> body;
    while (std::getline(in, line) && line.rfind("```", 0) != 0) body.push_back(line);
    if (kind == "template") {
      // Opens a new example; the blocks that follow belong to it until the next template block.
      examples.push_back(Example{name, body, {}, {}, {}, {}});
      continue;
    }
    // Blocks ahead of the first template have no example to belong to and are dropped.
    if (examples.empty()) continue;
    Example& e = examples.back();
    if (kind == "json") {
      std::string json;
      for (const std::string& b : body) json += b + "\n";
      // Data sets add up, so an example may have several json blocks, while a second vars, args or
      // result block replaces the first.
      e.dataSets.emplace_back(name, json);
    } else if (kind == "vars") {
      e.vars = body;
    } else if (kind == "args") {
      e.args = body;
    } else if (kind == "result") {
      e.result = body;
    }
  }
  return examples;
}

// Only the characters that matter in element text are replaced. Quotes stay as they are, so the
// result must not be used inside an attribute value.
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The example as a Writer document: a paragraph per line, "| a | b |" lines as table rows,
// "[[ text ]]" as a paragraph anchoring a text box.
std::string Document(const Example& e) {
  std::string body;
  int tables = 0, frames = 0;
  for (std::size_t i = 0; i < e.lines.size(); ++i) {
    const std::string& line = e.lines[i];
    if (line.rfind("| ", 0) == 0) {
      std::vector<std::vector<std::string>> rows;
      for (; i < e.lines.size() && e.lines[i].rfind("| ", 0) == 0; ++i) {
        std::vector<std::string> cells;
        std::string row = e.lines[i].substr(1);
        // Cuts the row at each " |". For "| a | b |" the first bar is already gone, " a" is cut
        // off and trimmed to "a", then " b" to "b", and the empty rest ends the loop. Text after
        // the last bar is ignored.
        for (std::size_t bar = row.find(" |"); bar != std::string::npos; bar = row.find(" |")) {
          cells.push_back(Trim(row.substr(0, bar)));
          row = row.substr(bar + 2);
        }
        rows.push_back(cells);
      }
      // The inner loop stopped on the first line that is not a row; stepping back lets the outer
      // ++i land on that line instead of skipping it.
      --i;
      // The column count comes from the first row, so the other rows should have as many cells.
      body += "<table:table table:name=\"T" + std::to_string(++tables) +
              "\"><table:table-column table:number-columns-repeated=\"" +
              std::to_string(rows[0].size()) + "\"/>";
      for (const auto& cells : rows) {
        body += "<table:table-row>";
        for (const std::string& cell : cells) {
          body += "<table:table-cell office:value-type=\"string\"><text:p>" + Xml(cell) +
                  "</text:p></table:table-cell>";
        }
        body += "</table:table-row>";
      }
      body += "</table:table>";
    } else if (line.rfind("[[", 0) == 0 && line.size() > 4 &&
               line.substr(line.size() - 2) == "]]") {
      body += "<text:p><draw:frame draw:name=\"Box" + std::to_string(++frames) +
              "\" text:anchor-type=\"paragraph\" svg:width=\"6cm\" svg:height=\"1cm\" "
              "svg:x=\"9cm\" svg:y=\"0cm\"><draw:text-box><text:p>" +
              Xml(Trim(line.substr(2, line.size() - 4))) +
              "</text:p></draw:text-box></draw:frame></text:p>";
    } else {
      body += "<text:p>" + Xml(line) + "</text:p>";
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "office:version=\"1.3\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:body><office:text>" +
         body + "</office:text></office:body></office:document>\n";
}

int Shell(const std::string& command) {
  // system() returns a wait status, not an exit code. A shell ended by a signal gives -1, which no
  // exit code can equal.
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Whether the braces of `rtf` balance ("\binN" data stepped over).
bool Balanced(const std::string& rtf) {
  long depth = 0;
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    if (rtf[i] == '\\') {
      // Binary data may hold any byte, braces included, so its length is read and the data
      // skipped. In "\bin3 abc}" the digits end at index 5, the one separating space is stepped
      // over, and i becomes 5 + 1 + 3 - 1 = 8; the loop's ++i then lands on the closing brace at
      // 9.
      if (rtf.compare(i + 1, 3, "bin") == 0 && i + 4 < rtf.size() && isdigit(rtf[i + 4])) {
        std::size_t j = i + 4, n = 0;
        while (j < rtf.size() && isdigit(rtf[j])) n = n * 10 + (rtf[j++] - '0');
        i = j + (j < rtf.size() && rtf[j] == ' ' ? 1 : 0) + n - 1;
      } else {
        ++i;
      }
    } else if (rtf[i] == '{') {
      ++depth;
    } else if (rtf[i] == '}' && --depth < 0) {
      // A group closed before it was opened is wrong even if the total would come out even.
      return false;
    }
  }
  return depth == 0;
}

TEST(TemplateGuide, EveryExampleFillsAsShown) {
  const std::vector<Example> examples = ReadGuide(TEMPLATE_GUIDE_PATH);
  // Keeps the test from passing with nothing checked when the guide moves or its fences change
  // form.
  ASSERT_GE(examples.size(), 10u) << "examples not found in " << TEMPLATE_GUIDE_PATH;
  if (!OnPath("soffice") || !OnPath("pdftotext")) {
    GTEST_SKIP() << "soffice (LibreOffice) or pdftotext is not installed: the guide's examples "
                    "cannot be typed and opened";
  }
  char pattern[] = "/tmp/rgguideXXXXXX";
  const fs::path dir = mkdtemp(pattern);
  // A profile of its own keeps soffice apart from a LibreOffice the user may have running, which
  // would otherwise take over the call.
  const std::string profile = "'-env:UserInstallation=file://" + (dir / "profile").string() + "'";
  std::string sources;
  for (const Example& e : examples) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before soffice reads it.
    std::ofstream(dir / (e.name + ".fodt"), std::ios::binary) << Document(e);
    sources += " " + Quote((dir / (e.name + ".fodt")).string());
  }
  Shell("cd " + Quote(dir.string()) + " && soffice " + profile + " --headless --convert-to rtf" +
      sources + " >soffice1.log 2>&1");
  std::string outputs;
  for (const Example& e : examples) {
    std::string command = "cd " + Quote(dir.string()) + " && " + Quote(RTFREPORT_PATH);
    for (std::size_t i = 0; i < e.dataSets.size(); ++i) {
      // Numbered by position, since the data set's name is only needed in the --data argument.
      const std::string file = e.name + "-" + std::to_string(i) + ".json";
      std::ofstream(dir / file, std::ios::binary) << e.dataSets[i].second;
      command += " --data " + Quote(e.dataSets[i].first + "=" + file);
    }
    for (const std::string& v : e.vars) command += " --var " + Quote(v);
    for (const std::string& a : e.args) command += " " + Quote(a);
    command += " " + Quote(e.name + ".rtf") + " " + Quote(e.name + "-out.rtf") + " 2>" +
               Quote(e.name + ".err");
    // A failed ASSERT leaves the test at once, before the folder is removed, so the files of the
    // failing example stay for inspection.
    ASSERT_EQ(Shell(command), 0) << e.name << ": " << Slurp(dir / (e.name + ".err"))
                               << Slurp(dir / "soffice1.log");
    EXPECT_TRUE(Balanced(Slurp(dir / (e.name + "-out.rtf")))) << e.name;
    outputs += " " + Quote((dir / (e.name + "-out.rtf")).string());
  }
  Shell("cd " + Quote(dir.string()) + " && soffice " + profile +
      " --headless --convert-to pdf --outdir pdf" + outputs + " >soffice2.log 2>&1");
  for (const Example& e : examples) {
    const fs::path pdf = dir / "pdf" / (e.name + "-out.pdf");
    ASSERT_TRUE(fs::exists(pdf)) << e.name << ": LibreOffice did not open the report\n"
                                 << Slurp(dir / "soffice2.log");
    // With -layout, text at the same height comes out on one line, which is what puts the cells of
    // a table row side by side.
    Shell("pdftotext -layout -enc UTF-8 " + Quote(pdf.string()) + " " +
        Quote((dir / (e.name + ".txt")).string()));
    std::vector<std::string> shown;
    std::istringstream text(Slurp(dir / (e.name + ".txt")));
    std::string line;
    while (std::getline(text, line)) {
      // Runs of spaces (the layout of table cells and frames) count as one.
      std::string compact;
      // "a     b" becomes "a b", so expected lines need not know the column widths.
      for (char c : Trim(line)) {
        if (c != ' ' || compact.empty() || compact.back() != ' ') compact += c;
      }
      if (!compact.empty()) shown.push_back(compact);
    }
    // Each result line is shown within a line of the page, in order (a line may hold several:
    // a text box beside a paragraph).
    std::size_t at = 0;
    // After a match `at` stays on the same line, so the next expected text may be found there too;
    // it never moves back, which is what enforces the order.
    for (const std::string& expected : e.result) {
      while (at < shown.size() && shown[at].find(Trim(expected)) == std::string::npos) ++at;
      EXPECT_LT(at, shown.size()) << e.name << ": \"" << expected << "\" not shown (in order) in\n"
                                  << Slurp(dir / (e.name + ".txt"));
      // Once the page is used up every later line would fail as well, so only the first missing
      // one is reported.
      if (at == shown.size()) break;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
