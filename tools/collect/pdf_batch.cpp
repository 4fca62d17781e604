/*
 * Turns a list of RTF files into PDFs by running several soffice processes side by side, and
 * builds PDF file names from three text values. ConvertToPdf cuts the job array into disjoint
 * ranges and starts one thread per range on ConvertBatch. That makes a temporary folder, has
 * RunOffice start and supervise the process, then moves each PDF to its target. No two threads
 * touch the same job, so there is no lock; results travel back in each job's failure text.
 */
#include "tools/collect/pdf_batch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/core/file_copy.h"

extern char** environ;

namespace ostrevia::collect {

namespace {

namespace fs = std::filesystem;

// A private folder below the temporary directory, removed with its contents.
class BatchDirectory {
 public:
  BatchDirectory() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ostrevia-collect-pdf-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so `pattern` then holds the real name. On failure path_
    // stays empty, which the destructor and ConvertBatch test.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~BatchDirectory() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs soffice with `argv` in a process group of its own, its output into `logPath`, and waits
// at most `limit`; past it the group is killed. Answers empty on success, else why not.
std::string RunOffice(const std::vector<std::string>& argv, const std::string& logPath,
                      std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new group whose id is its pid; kill(-pid) below relies
  // on this to reach soffice's own children too.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The group, mask and signal defaults set above take effect only through these flags.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> words;
  // posix_spawnp wants writable char pointers; they point into `copy`, which must stay unchanged
  // until the call returns.
  std::vector<std::string> copy = argv;
  for (std::string& word : copy) words.push_back(word.data());
  words.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, words[0], &actions, &attributes, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0)
    return "soffice non si avvia (" + std::string(std::strerror(started)) +
           "): installare libreoffice-writer";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // A result of 0 means still running. Asking before looking at the clock lets a process that
    // ended during the last sleep count as finished, even past the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      return "soffice perso di vista: " + std::string(std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "soffice non ha finito entro " + std::to_string(limit.count()) + " secondi";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFSIGNALED(status))
    return "soffice è stato interrotto dal segnale " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0)
    return "soffice è terminato con lo stato " + std::to_string(WEXITSTATUS(status));
  return {};
}

void ConvertBatch(PdfJob* begin, PdfJob* end) {
  BatchDirectory batch;
  if (batch.Path().empty()) {
    for (PdfJob* job = begin; job != end; ++job)
      job->failure = "impossibile creare una cartella temporanea";
    return;
  }
  const std::string out = batch.Path() + "/out";
  std::error_code ec;
  fs::create_directories(out, ec);
  std::vector<std::string> argv = {
      "soffice",    "-env:UserInstallation=file://" + batch.Path() + "/profile",
      "--headless", "--norestore",
      "--nologo",   "--convert-to",
      "pdf",        "--outdir",
      out};
  for (PdfJob* job = begin; job != end; ++job) argv.push_back(job->rtfPath);
  // The limit grows with the batch: 12 files get 60 + 10 * 12 = 180 seconds.
  const std::string why =
      RunOffice(argv, batch.Path() + "/soffice.log", std::chrono::seconds(60 + 10 * (end - begin)));
  for (PdfJob* job = begin; job != end; ++job) {
    const std::string produced = out + "/" + fs::path(job->rtfPath).stem().string() + ".pdf";
    // Each file is judged by whether its PDF exists, not by the exit status, so files converted
    // before a crash or timeout are still delivered.
    if (!fs::exists(produced, ec)) {
      job->failure = why.empty() ? "LibreOffice non ha prodotto il PDF" : why;
      continue;
    }
    // A rename cannot cross file systems, as may be needed between the temporary folder and the
    // target; the copy covers that case, and its source goes with the batch folder.
    fs::rename(produced, job->pdfPath, ec);
    if (ec) {
      try {
        CopyFileContents(produced, job->pdfPath);
      } catch (const std::exception& e) {
        job->failure = e.what();
        continue;
      }
    }
    job->failure.clear();
  }
}

// Bytes from 0x80 up pass, so UTF-8 letters stay whole; the unsigned parameter keeps them from
// comparing as negative, below 0x20.
bool Unsafe(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
         c == '"' || c == '<' || c == '>' || c == '|';
}

// Replaces first, then trims spaces: " Rossi/Bianchi " gives "Rossi_Bianchi", while a text of
// spaces alone gives an empty string.
std::string Clean(const std::string& text) {
  std::string cleaned;
  for (const char c : text) cleaned += Unsafe(static_cast<unsigned char>(c)) ? '_' : c;
  const size_t first = cleaned.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
}

}  // namespace

bool OfficeAvailable() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string dirs(path);
  size_t start = 0;
  while (true) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (::access(((dir.empty() ? "." : dir) + "/soffice").c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

void ConvertToPdf(std::vector<PdfJob>& jobs, int workers) {
  if (jobs.empty()) return;
  const size_t count = jobs.size();
  const size_t batches = std::max<size_t>(1, std::min<size_t>(count, static_cast<size_t>(workers)));
  std::vector<std::thread> threads;
  size_t from = 0;
  for (size_t b = 0; b < batches; ++b) {
    // The first count % batches batches take one file more: 10 jobs for 4 workers give 3, 3, 2 and
    // 2.
    const size_t size = count / batches + (b < count % batches ? 1 : 0);
    PdfJob* begin = jobs.data() + from;
    // The threads hold pointers into `jobs`, so the vector must not be resized before the joins.
    threads.emplace_back(ConvertBatch, begin, begin + size);
    from += size;
  }
  for (std::thread& t : threads) t.join();
}

std::string PdfFileName(const std::string& cognome, const std::string& nome,
                        const std::string& anno) {
  std::string name;
  // Empty parts leave no separator: "Rossi", "" and "2023" give "Rossi_2023.pdf".
  for (const std::string& part : {Clean(cognome), Clean(nome), Clean(anno)}) {
    if (part.empty()) continue;
    if (!name.empty()) name += '_';
    name += part;
  }
  const size_t dots = name.find_first_not_of('.');
  name = dots == std::string::npos ? std::string() : name.substr(dots);
  return (name.empty() ? std::string("relazione") : name) + ".pdf";
}

}  // namespace ostrevia::collect
