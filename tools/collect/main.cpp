// ostrevia-collect: reads the report files the central office receives into one table (CSV,
// JSON) and one PDF each, without ever changing a received file.
//
//   ostrevia-collect DIR_OR_FILE... [--csv OUT.csv] [--json OUT.json] [--pdf OUTDIR] [--jobs N]
//
// Standard error carries the problems list (one line "FILE: problem" each, in Italian), a
// progress bar when it is a terminal, and the summary. Exit status: 0 every file was read
// without a problem, 1 some file had a problem (or a name could not be read), 2 wrong
// arguments, 3 an output (CSV, JSON, PDF) could not be written.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/report_record.h"
#include "tools/collect/pdf_batch.h"
#include "tools/collect/report_reader.h"
#include "tools/collect/table_output.h"
#include "tools/collect/template_data.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrevia::collect;

// Parse turns the command line into Arguments or an exit status, and Run does the work in fixed
// stages. It lists the files, refuses outputs that are input files, opens the outputs, reads each
// file once, and only then finishes the tables and converts the queued reports to PDF. Each report
// read goes to the table writers at once, while its filled RTF waits in a work folder for the
// conversion. Console keeps problem lines and the progress bar from overwriting each other, and a
// flag set by the signal handler ends the reading between two files.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

constexpr const char* kUsage =
    "usage: ostrevia-collect DIR_OR_FILE... [--csv OUT.csv] [--json OUT.json] [--pdf OUTDIR]\n"
    "                        [--jobs N]\n"
    "       ostrevia-collect --help | --version\n";

constexpr const char* kHelp =
    "Reads received report files (.nx1) without changing them: every file named, and every\n"
    ".nx1 file below a directory named. Each is checked (a report table, one record, Cognome\n"
    "and Nome filled, weights summing to 60, totals equal to their sums); every problem is a\n"
    "line \"FILE: problem\" on standard error.\n"
    "\n"
    "options:\n"
    "  --csv OUT.csv    one row per report: file, every field, problems (UTF-8, RFC 4180)\n"
    "  --json OUT.json  the same as a JSON array of objects\n"
    "  --pdf OUTDIR     each report filled into the application's template and converted to\n"
    "                   OUTDIR/Cognome_Nome_Anno.pdf by LibreOffice (soffice)\n"
    "  --jobs N         LibreOffice processes converting side by side (default 1)\n"
    "  -h, --help       this help\n"
    "  --version        the version\n"
    "\n"
    "OUT may be - for standard output. Exit status: 0 every file read without a problem,\n"
    "1 some file had a problem, 2 wrong arguments, 3 an output could not be written.\n";

// The handler may interrupt the program anywhere, so it does no more than set this flag; volatile
// sig_atomic_t is the type the language allows for that.
volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// An empty csv, json or pdfDir means that output was not asked for.
struct Arguments {
  std::vector<std::string> inputs;
  std::string csv, json, pdfDir;
  int jobs = 1;
};

// Parses the command line; returns -1 to go on, else the exit status.
int Parse(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word as the option's value and moves i past it. A leading dash is not looked
    // at, so "--csv -" reaches standard output.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ostrevia-collect: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // Answers at once without looking at the words after it; a mistake earlier on the line has
    // already been reported.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("ostrevia-collect %s\n", COLLECT_VERSION);
      return kExitOk;
    }
    if (arg == "--csv" || arg == "--json" || arg == "--pdf") {
      std::string* target = arg == "--csv"    ? &args->csv
                            : arg == "--json" ? &args->json
                                              : &args->pdfDir;
      if (!value(target)) return kExitUsage;
      // An empty name would later read as "not asked for" and the output would be left out without
      // a word.
      if (target->empty()) {
        std::fprintf(stderr, "ostrevia-collect: %s needs a file or folder name\n", arg.c_str());
        return kExitUsage;
      }
    } else if (arg == "--jobs") {
      std::string text;
      if (!value(&text)) return kExitUsage;
      char* end = nullptr;
      errno = 0;
      const long jobs = std::strtol(text.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "4x" is caught by *end. An empty
      // text also leaves *end at zero and needs its own test, and errno catches numbers too large
      // for a long.
      if (text.empty() || *end != '\0' || errno != 0 || jobs < 1 || jobs > 64) {
        std::fprintf(stderr, "ostrevia-collect: --jobs wants a number from 1 to 64, not \"%s\"\n",
                     text.c_str());
        return kExitUsage;
      }
      args->jobs = static_cast<int>(jobs);
    } else if (arg == "--") {
      // Everything after "--" is an input, so a file whose name begins with a dash can still be
      // given.
      for (++i; i < argc; ++i) args->inputs.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not taken for an option; it falls through to the inputs.
      std::fprintf(stderr, "ostrevia-collect: unknown option %s\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    } else {
      args->inputs.push_back(arg);
    }
  }
  if (args->inputs.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // This also covers "-" given for both, which would mix CSV and JSON on standard output. Only the
  // spelling of the names is compared.
  if (!args->csv.empty() && args->csv == args->json) {
    std::fputs("ostrevia-collect: --csv and --json name the same output\n", stderr);
    return kExitUsage;
  }
  return -1;
}

// The progress bar and the problems list on standard error.
class Console {
 public:
  explicit Console(size_t total) : total_(total), bar_(::isatty(2) == 1) {}
  // The bar is wiped first and drawn again below, so problem lines scroll up as whole lines.
  void Problem(const std::string& file, const std::string& problem) {
    Clear();
    std::fprintf(stderr, "%s: %s\n", file.c_str(), problem.c_str());
    Draw();
  }
  void Progress(size_t done, size_t problems) {
    done_ = done;
    problems_ = problems;
    Draw();
  }
  void Clear() {
    // Goes back to the line start and erases to its end; nothing is sent when no bar is on the
    // screen.
    if (bar_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  void Draw() {
    if (!bar_) return;
    constexpr size_t kWidth = 30;
    // Integer division rounds down: 7 of 20 files give 7 * 30 / 20 = 10 marks and 20 dots. No
    // files at all count as complete, which avoids dividing by zero. done_ must not exceed total_,
    // or kWidth - filled would wrap around.
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu file, %zu con problemi", bar.c_str(), done_, total_,
                 problems_);
    std::fflush(stderr);
    drawn_ = true;
  }
  size_t total_, done_ = 0, problems_ = 0;
  bool bar_, drawn_ = false;
};

std::string ValueText(const ReportValue& v) {
  if (v.kind == ReportValue::Kind::kInteger) return std::to_string(v.integer);
  return v.text;
}

// The position found here is also used as the index into a report's values. An unknown name gives
// 0, the same as the first field, so pass only names that ReportFields() lists.
size_t FieldIndex(std::string_view name) {
  const auto fields = ostrevia::ReportFields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return 0;
}

// A private folder for the template and the filled reports.
struct WorkDirectory {
  // Stays empty until the folder exists, so the destructor removes nothing it did not get. Removal
  // uses the error_code form because a destructor must not throw.
  std::string path;
  ~WorkDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

int Run(const Arguments& args) {
  std::vector<std::string> findErrors;
  const std::vector<std::string> files = FindReportFiles(args.inputs, &findErrors);
  Console console(files.size());
  size_t withProblems = 0;
  for (const std::string& error : findErrors) {
    console.Problem("ostrevia-collect", error);
    // A name that could not be read counts as a problem and so affects the exit status, though it
    // is not among the files the bar counts.
    ++withProblems;
  }

  // A received file is never written over: an output naming one of them is refused.
  for (const std::string* target : {&args.csv, &args.json}) {
    std::error_code ec;
    // Standard output and a file that does not exist yet cannot be one of the received files.
    if (target->empty() || *target == "-" || !fs::exists(*target, ec)) continue;
    for (const std::string& file : files) {
      // Compares the files themselves, not their names, so a received file reached through another
      // path, a symbolic link or a hard link is recognised too.
      if (fs::equivalent(*target, file, ec)) {
        std::fprintf(stderr,
                     "ostrevia-collect: %s: è uno dei file ricevuti e non viene sovrascritto; "
                     "indicare un altro file di uscita\n",
                     target->c_str());
        return kExitUsage;
      }
    }
  }

  // The outputs are opened before anything is read: a name that cannot be written stops here.
  std::vector<std::unique_ptr<TableWriter>> writers;
  // Declared outside the try block because the folder must last until the PDFs are converted; it
  // is removed on every return from Run.
  WorkDirectory work;
  std::string templatePath;
  try {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ostrevia-collect-XXXXXX").string();
    // mkdtemp writes the name it chose into the pattern itself, so path is set from it only after
    // success.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error(std::string("impossibile creare una cartella temporanea: ") +
                               std::strerror(errno));
    work.path = pattern;
    fs::create_directories(work.path + "/links", ec);
    if (!args.csv.empty()) writers.push_back(MakeCsvWriter(args.csv));
    if (!args.json.empty()) writers.push_back(MakeJsonWriter(args.json));
    if (!args.pdfDir.empty()) {
      // Checked before the reading starts, so a missing LibreOffice does not show up only after
      // all files have been processed.
      if (!OfficeAvailable())
        throw std::runtime_error(
            "--pdf: soffice non trovato: installare LibreOffice Writer (libreoffice-writer)");
      fs::create_directories(args.pdfDir, ec);
      if (ec || !fs::is_directory(args.pdfDir))
        throw std::runtime_error(args.pdfDir + ": impossibile creare la cartella dei PDF" +
                                 (ec ? ": " + ec.message() : std::string()));
      templatePath = work.path + "/relazione.rtf";
      std::ofstream out(templatePath, std::ios::binary);
      const std::string_view bytes = ReportTemplate();
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Flushing here brings a full disk to light now, instead of leaving a cut-off template for
      // every report.
      if (!out.flush())
        throw std::runtime_error(templatePath + ": impossibile scrivere il modello");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrevia-collect: %s\n", e.what());
    return kExitOutput;
  }

  size_t readCount = 0;
  std::vector<PdfJob> pdfJobs;
  // Runs parallel to pdfJobs: entry i names the received file behind job i, for the failure
  // messages.
  std::vector<std::string> pdfOwners;
  std::map<std::string, int> pdfNames;
  bool outputFailed = false;
  // One index serves all the ReadReport calls, so it has to outlive the loop.
  JournalIndex journals;
  // The flag is looked at only between files, so the file in hand is finished first.
  for (size_t i = 0; i < files.size() && !gInterrupted; ++i) {
    ReadOptions options;
    options.journals = &journals;
    options.linkDirectory = work.path + "/links";
    if (!templatePath.empty()) {
      options.templatePath = templatePath;
      // Named by position, because files from different folders may share a name.
      options.rtfPath = work.path + "/" + std::to_string(i) + ".rtf";
    }
    const CollectedReport report = ReadReport(files[i], options);
    if (report.read) ++readCount;
    if (!report.problems.empty()) ++withProblems;
    for (const std::string& problem : report.problems) console.Problem(report.path, problem);
    try {
      // A table that cannot take a row is of no use, so the run ends here with the output status,
      // before any PDF is made.
      for (auto& writer : writers) writer->Write(report);
    } catch (const std::exception& e) {
      console.Clear();
      std::fprintf(stderr, "ostrevia-collect: %s\n", e.what());
      return kExitOutput;
    }
    if (report.rtfWritten) {
      std::string name = PdfFileName(ValueText(report.values[FieldIndex("Cognome")]),
                                     ValueText(report.values[FieldIndex("Nome")]),
                                     ValueText(report.values[FieldIndex("Anno")]));
      const int seen = ++pdfNames[name];
      // The first report keeps the plain name and later ones with the same name are numbered from
      // 2: a second "A_B_2024.pdf" becomes "A_B_2024_2.pdf". The 4 characters cut off are ".pdf".
      if (seen > 1) name = name.substr(0, name.size() - 4) + "_" + std::to_string(seen) + ".pdf";
      pdfJobs.push_back({options.rtfPath, (fs::path(args.pdfDir) / name).string(), {}});
      pdfOwners.push_back(report.path);
    }
    console.Progress(i + 1, withProblems);
  }
  console.Clear();
  // Leaves before Finish and before any conversion. 130 is 128 + 2, the shell's usual status for
  // SIGINT, and is returned for SIGTERM as well.
  if (gInterrupted) {
    std::fputs("ostrevia-collect: interrotto; nessun file di uscita è stato scritto\n", stderr);
    return 130;
  }
  try {
    for (auto& writer : writers) writer->Finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrevia-collect: %s\n", e.what());
    // Does not return: the PDFs do not depend on the tables and are still made, and the failure
    // shows in the exit status at the end.
    outputFailed = true;
  }

  size_t pdfsWritten = 0;
  if (!pdfJobs.empty()) {
    if (::isatty(2) == 1)
      std::fprintf(stderr, "Conversione in PDF di %zu relazioni...", pdfJobs.size());
    // Each job carries its own outcome: an empty failure text afterwards means its PDF was
    // written.
    ConvertToPdf(pdfJobs, args.jobs);
    console.Clear();
    // The notice above was printed without a line end, so it can be erased once the conversion is
    // over.
    if (::isatty(2) == 1) std::fputs("\r\033[K", stderr);
    for (size_t i = 0; i < pdfJobs.size(); ++i) {
      if (pdfJobs[i].failure.empty()) {
        ++pdfsWritten;
      } else {
        std::fprintf(stderr, "%s: PDF non scritto (%s): %s\n", pdfOwners[i].c_str(),
                     pdfJobs[i].pdfPath.c_str(), pdfJobs[i].failure.c_str());
        outputFailed = true;
      }
    }
  }

  // The summary goes to standard error, which leaves standard output free for a table sent to "-".
  std::fprintf(stderr, "Relazioni lette: %zu su %zu file; con problemi: %zu", readCount,
               files.size(), withProblems);
  if (!args.pdfDir.empty()) std::fprintf(stderr, "; PDF scritti: %zu", pdfsWritten);
  std::fputs("\n", stderr);
  // A failed output outranks problems in the files, so status 3 hides a 1.
  if (outputFailed) return kExitOutput;
  return withProblems == 0 && readCount == files.size() ? kExitOk : kExitProblems;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const int parsed = Parse(argc, argv, &args);
  // Success is 0 and also ends the program, as after --help; only -1 means go on.
  if (parsed >= 0) return parsed;
  struct sigaction action = {};
  // The rest of the structure is zero, so SA_RESTART is not set and a blocking system call may
  // return early with EINTR when a signal arrives.
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Catches what Run does not handle itself. Being caught also guarantees that the stack is
  // unwound, so the work folder is removed; an exception leaving main might end the program
  // without that.
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrevia-collect: %s\n", e.what());
    return kExitOutput;
  }
}
