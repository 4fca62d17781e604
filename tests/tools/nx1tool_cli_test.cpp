// nx1tool as a user meets it: every command run as a process over the files that go wrong (a
// full disk, a missing file, a directory, a text file, a truncated table, a table another
// program holds, a wrong pass phrase), the standard arguments ("-h", "--", "-" for standard
// input and output), checking the exit code and the first line of the message. Then two
// processes on one table, and an interrupted import.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/file/file_system.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"
#include "tests/tools/tool_runner.h"

namespace tessera {
namespace {

using tooltest::RunOptions;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::ToolProcess;

// Each test gets a fresh instance, so a table changed by one test does not reach the next. The
// tool starts in the scratch directory, which lets the cases use short relative names and expect
// those same names back in the messages.
class Nx1toolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hard stop, because good.nx1 is read back below to make the truncated copy.
    ASSERT_EQ(Run({"blank", dir_.File("good.nx1")}).status, 0);
    dir_.Write("text.nx1", "Cognome;Nome\nRossi;Mario\n");
    std::filesystem::create_directory(dir_.File("folder.nx1"));
    const std::string good = ostrevia_test::ScratchDir::ReadAll(dir_.File("good.nx1"));
    // The blank table is 5 blocks of 8192 bytes, 40960 in all. The first 20000 bytes hold blocks 0
    // and 1 whole (16384 bytes) and 3616 bytes of block 2, so the header still reads well but
    // counts more blocks than the file has.
    dir_.Write("cut.nx1", good.substr(0, 20000));
    dir_.Write("phrase.txt", "the right pass phrase\n");
    dir_.Write("other.txt", "another pass phrase\n");
    // The enciphered table is made from phrase.txt, so other.txt is a readable pass-phrase file
    // with the wrong content, a different failure from a missing one.
    ASSERT_EQ(
        Run({"blank", dir_.File("secret.nx1"), "--encrypt-with", dir_.File("phrase.txt")}).status,
        0);
    dir_.Write("one.json", R"([{"Cognome": "Rossi", "Nome": "Mario"}])");
  }

  // Works on a copy of the options so that the scratch directory can be filled in as the default;
  // a working directory set by the caller is kept.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunOptions o = options;
    if (o.workingDirectory.empty()) o.workingDirectory = dir_.Path();
    return RunTool(dir_, args, o);
  }

  ostrevia_test::ScratchDir dir_;
};

// What a case expects: the exit code and the first line of standard error or, with `onStdout`,
// of standard output.
struct Case {
  // Shown only in the trace of a failure. It need not be unique: the cases built in a loop over
  // commands repeat it, and the message and arguments tell them apart.
  const char* name;
  std::vector<std::string> args;
  int status;
  // Compared whole, not as a prefix. An empty text expects nothing on the first line of the chosen
  // stream.
  std::string firstLine;
  // The last two members have defaults, so a case that expects a plain error stops after
  // firstLine. The cases are filled by position: a new member in the middle would shift them.
  bool onStdout = false;
  RunOptions options = {};
};

// Runs the cases in order over the same files, so a case sees what earlier ones wrote. The tool is
// reached through a callback because Run is a protected member of the fixture; the tests pass a
// lambda that captures this. The checks do not stop at a failure, so one run reports each case
// that differs.
void RunCases(
    const std::vector<Case>& cases,
    const std::function<RunResult(const std::vector<std::string>&, const RunOptions&)>& run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args, c.options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Both streams go into the failure text, since a message on the wrong one is a likely
    // difference; the output is cut to 400 characters because an export can be long.
    EXPECT_EQ(c.onStdout ? r.FirstOutputLine() : r.FirstErrorLine(), c.firstLine)
        << "stdout: " << r.out.substr(0, 400) << "\nstderr: " << r.err;
  }
}

TEST_F(Nx1toolCli, FilesThatCannotBeOpenedGiveExitThreeAndSayWhy) {
  std::vector<Case> cases;
  // Every command that opens a table says the same about the same file.
  for (const char* command : {"info", "dict", "export", "check"}) {
    const std::string c = command;
    cases.push_back({"missing", {c, "none.nx1"}, 3, "none.nx1: no such file"});
    cases.push_back({"directory", {c, "folder.nx1"}, 3, "folder.nx1: is a directory, not a file"});
    cases.push_back({"text file", {c, "text.nx1"}, 3, "text.nx1: not a table file"});
    cases.push_back({"no pass phrase",
                     {c, "secret.nx1"},
                     3,
                     "secret.nx1: enciphered table: give its pass phrase with --passphrase PFILE"});
    cases.push_back({"wrong pass phrase",
                     {c, "secret.nx1", "--passphrase", "other.txt"},
                     3,
                     "secret.nx1: wrong pass phrase (see --passphrase)"});
    // The message names the pass-phrase file, not the table: the user must see which of the two
    // paths is wrong.
    cases.push_back({"missing pass-phrase file",
                     {c, "secret.nx1", "--passphrase", "nophrase.txt"},
                     3,
                     "nophrase.txt: no such file"});
  }
  cases.push_back(
      {"import missing", {"import", "none.nx1", "one.json"}, 3, "none.nx1: no such file"});
  cases.push_back(
      {"import text", {"import", "text.nx1", "one.json"}, 3, "text.nx1: not a table file"});
  // Here the table is good and the data file is at fault, so the message has to name the second
  // argument.
  cases.push_back(
      {"import data missing", {"import", "good.nx1", "none.json"}, 3, "none.json: no such file"});
  cases.push_back({"import data directory",
                   {"import", "good.nx1", "folder.nx1"},
                   3,
                   "folder.nx1: is a directory, not a file"});
  // A truncated table: the readers refuse it and point at check, which lists what is missing.
  for (const char* command : {"info", "dict", "export"}) {
    cases.push_back({"truncated",
                     {command, "cut.nx1"},
                     3,
                     "cut.nx1: table file cut short (20000 of 40960 bytes): see nx1tool check"});
  }
  cases.push_back({"truncated import",
                   {"import", "cut.nx1", "one.json"},
                   3,
                   "cut.nx1: table file cut short (20000 of 40960 bytes): see nx1tool check"});
  // check gets further than the readers: it exits 1, faults found, instead of 3, cannot open, and
  // reports on standard output. 20000 / 8192 is 2.44, so block 2 is incomplete and counts as
  // missing along with 3 and 4.
  cases.push_back({"truncated check",
                   {"check", "cut.nx1"},
                   1,
                   "block 0, offset 32: the file header counts 5 blocks (40960 bytes) but the file "
                   "is 20000 bytes long: blocks 2 to 4 are missing (cut short)",
                   true});
  // The counterpart of the refusals above: the same table opens with phrase.txt, so those came
  // from the pass phrase and not from a bad file.
  cases.push_back({"with the right pass phrase",
                   {"check", "secret.nx1", "--passphrase", "phrase.txt"},
                   0,
                   "no faults found",
                   true});
  // Taken before the cases run, because an import and a check are among them and neither may
  // repair, extend or otherwise touch the truncated file.
  const std::string before = ostrevia_test::ScratchDir::ReadAll(dir_.File("cut.nx1"));
  RunCases(cases, [this](const auto& args, const auto& options) { return Run(args, options); });
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(dir_.File("cut.nx1")), before);
}

TEST_F(Nx1toolCli, WritesToAFullDiskFail) {
  // /dev/full opens normally and fails each write with "No space left on device", so the error
  // appears when output is written or flushed, not at the start. A command that ignored the result
  // of its last flush would exit 0 here.
  const RunOptions full{.stdoutPath = "/dev/full"};
  const std::string noSpace = "standard output: cannot write: No space left on device";
  // With standard output redirected, the message is expected on standard error. The two cases
  // without the redirection name /dev/full as a file argument instead: export reports the failed
  // write under that name, and blank refuses the device even with --force.
  const std::vector<Case> cases = {
      {"info", {"info", "good.nx1"}, 3, noSpace, false, full},
      {"info --json", {"info", "good.nx1", "--json"}, 3, noSpace, false, full},
      {"dict", {"dict", "good.nx1"}, 3, noSpace, false, full},
      {"export", {"export", "good.nx1"}, 3, noSpace, false, full},
      {"export --csv", {"export", "good.nx1", "--csv"}, 3, noSpace, false, full},
      {"export -o -", {"export", "good.nx1", "-o", "-"}, 3, noSpace, false, full},
      {"check", {"check", "good.nx1"}, 3, noSpace, false, full},
      {"import", {"import", "good.nx1", "one.json"}, 3, noSpace, false, full},
      {"export -o /dev/full",
       {"export", "good.nx1", "-o", "/dev/full"},
       3,
       "/dev/full: cannot write: No space left on device"},
      {"blank onto a device",
       {"blank", "/dev/full", "--force"},
       3,
       "/dev/full: not a regular file; a table is written only to a regular file"},
      {"help",
       {"export", "--help"},
       3,
       "nx1tool: standard output: cannot write the help text",
       false,
       full},
  };
  RunCases(cases, [this](const auto& args, const auto& options) { return Run(args, options); });
  // A forced blank that replaced its target by renaming a new file over it would have turned the
  // device into a regular file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST_F(Nx1toolCli, ArgumentsFollowTheConventions) {
  // Stands for a user's earlier export. A later case fails while exporting to this name, and the
  // old content must survive.
  dir_.Write("keep.json", "precious");
  // Wrong arguments give 2, a file that cannot be used gives 3 and a refusal to overwrite gives 1.
  // Order matters in places: the import from standard input adds a record to good.nx1 before the
  // CSV export, whose expected header ends in \r because its lines end in CRLF.
  const std::vector<Case> cases = {
      {"blank -h prints its usage",
       {"blank", "-h"},
       0,
       "usage: nx1tool blank OUT [--force] [--encrypt-with PFILE]",
       true},
      {"export --help",
       {"export", "--help"},
       0,
       "usage: nx1tool export FILE [--json [--with-fields] | --csv] [-o OUT] [--passphrase PFILE]",
       true},
      {"help COMMAND",
       {"help", "import"},
       0,
       "usage: nx1tool import FILE DATA [--json | --csv] [--replace] [--passphrase PFILE]",
       true},
      {"--help", {"--help"}, 0, "usage: nx1tool COMMAND [OPTIONS] ARGUMENTS", true},
      {"--version", {"--version"}, 0, "nx1tool 1.0", true},
      {"no command", {}, 2, "usage: nx1tool COMMAND [OPTIONS] ARGUMENTS"},
      {"unknown command", {"frobnicate"}, 2, "nx1tool: unknown command \"frobnicate\""},
      {"unknown option",
       {"info", "--bogus", "good.nx1"},
       2,
       "nx1tool info: unknown option \"--bogus\""},
      {"unknown short option",
       {"export", "good.nx1", "-x"},
       2,
       "nx1tool export: unknown option \"-x\""},
      {"missing argument", {"info"}, 2, "usage: nx1tool info FILE [--json] [--passphrase PFILE]"},
      {"extra argument",
       {"check", "good.nx1", "more.nx1"},
       2,
       "nx1tool check: unexpected argument \"more.nx1\""},
      {"option value missing",
       {"export", "good.nx1", "-o"},
       2,
       "nx1tool export: \"-o\" needs a value"},
      {"excluding options",
       {"export", "good.nx1", "--json", "--csv"},
       2,
       "nx1tool export: --json and --csv exclude each other"},
      {"a table is no stream",
       {"info", "-"},
       2,
       "nx1tool info: \"-\" (standard input or output) cannot stand for this argument"},
      {"-- ends the options", {"info", "--", "-h"}, 3, "-h: no such file"},
      {"--long=value", {"export", "good.nx1", "--output=out.json"}, 0, ""},
      {"stdin as -",
       {"import", "good.nx1", "-"},
       0,
       "imported 1 record",
       true,
       RunOptions{.stdinPath = dir_.File("one.json")}},
      {"stdout as -o -",
       {"export", "good.nx1", "--csv", "-o", "-"},
       0,
       "Anno,Cognome,Nome,Luogo,Provincia,Data,Qualifica,Decorrenza,Sede3112,Ufficio3112,"
       "Incarico3112,Funzione,SedeAttuale,Precedenti,Incarichi,Corsi,Pubblicazioni,Studio,"
       "Professionali,Idoneita,Dimora,Telefono,StatoCivile,Coniuge,AttivitaConiuge,Figli,Scuola,"
       "Lingue,Informatica,Altre,Gradimento,AspImpiego,AspUfficio,Personali,Familiari,Convivente,"
       "AttivitaConvivente,Varie,TipologieGen,UnitaGen,SpesaGen,ProposteGen,Obiettivi1,"
       "Obiettivi2,Obiettivi3,Obiettivi4,Risultati1,Risultati2,Risultati3,Risultati4,Peso1,Peso2,"
       "Peso3,Peso4,Attivita5,Attivita6,Attivita7,Attivita8,Risultati5,Risultati6,Risultati7,"
       "Risultati8,Peso5,Peso6,Peso7,Peso8,TipologieA1,UnitaA1,SpesaA1,ProposteA1,TipologieA2,"
       "UnitaA2,SpesaA2,ProposteA2,B1,B2,B3,B4,B5,C1,C2,TotalePesiA1,TotalePesiA2\r",
       true},
      {"an existing file is kept",
       {"blank", "good.nx1"},
       1,
       "good.nx1 exists: use --force to replace it"},
      {"export -o keeps OUT on failure",
       {"export", "text.nx1", "-o", "keep.json"},
       3,
       "text.nx1: not a table file"},
      {"export -o onto the table",
       {"export", "good.nx1", "-o", "./good.nx1"},
       2,
       "nx1tool export: ./good.nx1 is the table itself; give another file to -o"},
      {"export -o into a missing directory",
       {"export", "good.nx1", "-o", "no/where.json"},
       3,
       "no/where.json: cannot be written (No such file or directory): the directory does not "
       "exist"},
      {"names as typed",
       {"info", "citt\xC3\xA0 spazio.nx1"},
       3,
       "citt\xC3\xA0 spazio.nx1: no such file"},
  };
  RunCases(cases, [this](const auto& args, const auto& options) { return Run(args, options); });
  // Two cases could have created this file: "blank -h", had it taken the option for OUT, and "info
  // -- -h", had it created what it could not find. The check must come before the blank below,
  // which makes the file on purpose.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("-h"))) << "\"-h\" taken for a file name";
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(dir_.File("keep.json")), "precious");
  // accept parses without throwing and gives false for text that is not JSON, so an empty or
  // half-written out.json fails here.
  EXPECT_TRUE(nlohmann::json::accept(ostrevia_test::ScratchDir::ReadAll(dir_.File("out.json"))));
  // After "--" a word starting with "-" is a file name.
  EXPECT_EQ(Run({"blank", "--", "-h"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("-h")));
  // Nothing but the files made above is left behind (no temporary export files).
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    // rfind with position 0 can match only at the start of the name, so this asks that no name
    // begins with ".keep.json".
    EXPECT_EQ(entry.path().filename().string().rfind(".keep.json", 0), std::string::npos);
  }
  // A file name with accents and a space is printed byte for byte as typed.
  const std::string accented = "spazio \xC3\xA8.nx1";
  // The two escaped bytes are one accented letter in UTF-8. The name must come back unescaped and
  // unconverted, and the table must exist for the info that follows.
  ASSERT_EQ(Run({"blank", accented}).FirstOutputLine(),
            "wrote the blank report table to \"" + accented + "\"");
  EXPECT_EQ(Run({"info", accented}).FirstOutputLine(), "File:               " + accented);
}

// A table another program holds: while it writes, nobody else may open the table (a reader
// could see half a commit); while it only reads, others may read but not write.
TEST_F(Nx1toolCli, TableInUseByAnotherProgram) {
  const std::string path = dir_.File("good.nx1");
  const std::string before = ostrevia_test::ScratchDir::ReadAll(path);
  const auto run = [this](const auto& args, const auto& options) { return Run(args, options); };
  {
    // This test process is the other program: the handle stays open to the end of the block, while
    // each command runs as a process of its own. Opened for writing, the table is closed even to
    // readers, although the share mode names only writing.
    TnxTableOpenOptions options;
    options.readOnly = false;
    options.share = TnxTableShare::DenyWrite;
    auto writer = TnxTableStore::Open(path, options);
    RunCases({{"second writer",
               {"import", "good.nx1", "one.json"},
               3,
               "good.nx1: in use by another program"},
              {"reader", {"export", "good.nx1"}, 3, "good.nx1: in use by another program"},
              {"check", {"check", "good.nx1"}, 3, "good.nx1: in use by another program"}},
             run);
  }
  {
    // readOnly keeps its default, and with the same DenyWrite the export and info now succeed. The
    // writer above was released at the end of its block, otherwise this open would meet it.
    TnxTableOpenOptions options;
    options.share = TnxTableShare::DenyWrite;
    auto reader = TnxTableStore::Open(path, options);
    // An export is JSON unless told otherwise, so its first line is the bracket that opens the
    // array.
    RunCases(
        {{"writer beside a reader",
          {"import", "good.nx1", "one.json"},
          3,
          "good.nx1: in use by another program"},
         {"second reader", {"export", "good.nx1"}, 0, "[", true},
         {"info beside a reader", {"info", "good.nx1"}, 0, "File:               good.nx1", true}},
        run);
  }
  // Compared after both holders are gone: neither they nor the refused imports may have left a
  // byte changed.
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(path), before);
}

// True once the table at `path` can no longer be opened for writing (another process holds it).
bool HeldByAnother(const std::string& path) {
  // Asks for write access while sharing everything, so a refusal comes from what the other holder
  // denies and not from a demand made here.
  platform::OpenOptions options;
  options.access = platform::FileAccess::kReadWrite;
  options.share = platform::FileShare::kReadWrite;
  platform::FileHandle handle;
  // Only the in-use error counts. Another failure, such as a missing file, gives false and lets
  // the caller go on waiting.
  return platform::defaultFileSystem().Open(path, options, &handle) == platform::kFileInUseError;
}

// Tries up to 1000 times with 10 ms between, about 10 seconds, then gives false so that a tool
// that failed to start ends the test instead of hanging it.
bool WaitUntilHeld(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (HeldByAnother(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Two nx1tool processes: the first imports (replacing every record) from a pipe that is slow to
// deliver, so it holds the table in its transaction; the second, another writer, is refused
// with a message naming the file, and the first then completes with the table intact.
TEST_F(Nx1toolCli, SecondWriterProcessIsRefusedAndTheTableStaysIntact) {
  const std::string path = dir_.File("good.nx1");
  // An empty pipe with its write end kept open here leaves the import waiting for input for as
  // long as the test needs.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ToolProcess first(dir_, NX1TOOL_PATH, {"import", path, "-", "--replace"},
                    RunOptions{.workingDirectory = dir_.Path()}, pipeFds[0]);
  // The child has its own copy of the read end as standard input; this one has no further use.
  close(pipeFds[0]);
  // The process needs a moment to start and take the table. Without the wait the second import
  // could get there first and succeed.
  ASSERT_TRUE(WaitUntilHeld(path));

  const RunResult second = Run({"import", "good.nx1", "one.json"});
  EXPECT_EQ(second.status, 3);
  EXPECT_EQ(second.FirstErrorLine(), "good.nx1: in use by another program");
  // A table in use must not be reported as one that is missing.
  EXPECT_EQ(second.err.find("does not exist"), std::string::npos) << second.err;

  const std::string data = R"([{"Cognome": "Bianchi"}, {"Cognome": "Verdi"}])";
  ASSERT_EQ(write(pipeFds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Closing the write end gives the first import its end of input. It has to come before Wait, or
  // both processes could wait for each other.
  close(pipeFds[1]);
  const RunResult done = first.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  // The blank table holds one record. Had the refused import added its own, this would say "in
  // place of 2 records".
  EXPECT_EQ(done.out, "imported 2 records in place of 1 record\n");
  EXPECT_EQ(Run({"check", "good.nx1"}).out, "no faults found\n");
  const RunResult csv = Run({"export", "good.nx1", "--csv"});
  // Anno, the first column, is empty in these records, so a row starts with a comma right after
  // the previous line's CRLF.
  EXPECT_NE(csv.out.find("\r\n,Bianchi,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("\r\n,Verdi,"), std::string::npos) << csv.out;
}

// An import interrupted while it holds its transaction exits 130 and changes nothing.
TEST_F(Nx1toolCli, InterruptedImportExitsWith130AndLeavesTheTableAsItWas) {
  const std::string path = dir_.File("good.nx1");
  const std::string before = ostrevia_test::ScratchDir::ReadAll(path);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ToolProcess importer(dir_, NX1TOOL_PATH, {"import", path, "-", "--replace"},
                       RunOptions{.workingDirectory = dir_.Path()}, pipeFds[0]);
  close(pipeFds[0]);
  ASSERT_TRUE(WaitUntilHeld(path));
  // The array is left open after a comma, so the import has one whole record but cannot finish and
  // stays in its transaction.
  const std::string part = R"([{"Cognome": "Bianchi"}, )";
  ASSERT_EQ(write(pipeFds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Gives the import time to read the first part, so that the signal meets it in the middle of its
  // work.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(importer.Pid(), SIGINT);
  const RunResult r = importer.Wait();
  // Closed only after the process has ended. Closing earlier would end the input in the middle of
  // the array, and the import could fail on that instead of the signal.
  close(pipeFds[1]);
  // 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.FirstErrorLine(), "nx1tool: interrupted");
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(path), before);
  EXPECT_EQ(Run({"check", "good.nx1"}).out, "no faults found\n");
}

}  // namespace
}  // namespace tessera
