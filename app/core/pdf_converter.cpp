// The PDF converter through LibreOffice headless.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/core/document_controller.h"
#include "app/core/file_copy.h"
#include "platform/shell/child_process.h"

namespace ostrevia {

namespace {

namespace fs = std::filesystem;

// Walks the colon-separated entries of PATH. With "/usr/bin:/bin" the first colon is at 8, so
// "/usr/bin" is tried, start becomes 9, and "/bin" is the last entry because no further colon is
// found.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs(path);
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry is still tried: for "/bin:" start reaches
  // 5, the size, and the entry is "", which stands for the current directory.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A private folder below the temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ostrevia-pdf-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so pattern holds the real name afterwards.
    // On failure path_ stays empty, which Convert tests and the destructor skips.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class OfficePdfConverter : public PdfConverter {
 public:
  bool Available() override { return OnPath("soffice"); }

  std::string Convert(const std::string& rtfPath, const std::string& pdfPath) override {
    ScratchDir scratch;
    if (scratch.Path().empty()) return "no temporary folder";
    // A profile of its own keeps this run apart from a LibreOffice the user has open, which could
    // otherwise take over the request.
    const std::string profile = scratch.Path() + "/profile";
    const std::string out = scratch.Path() + "/out";
    std::error_code ec;
    fs::create_directories(out, ec);
    const platform::ChildOutcome outcome =
        platform::RunWithGrace({"soffice", "-env:UserInstallation=file://" + profile, "--headless",
                                "--norestore", "--convert-to", "pdf", "--outdir", out, rtfPath},
                               std::chrono::seconds(120));
    if (outcome.kind == platform::ChildOutcome::Kind::kNotStarted) return "soffice not started";
    if (outcome.kind == platform::ChildOutcome::Kind::kStillRunning)
      return "soffice did not finish within two minutes";
    if (outcome.kind != platform::ChildOutcome::Kind::kExited || outcome.exitCode != 0)
      return "soffice failed (status " + std::to_string(outcome.exitCode) + ")";
    // soffice names its result after the input with the extension replaced: OutFile.doc gives
    // OutFile.pdf in the out folder.
    const std::string produced = out + "/" + fs::path(rtfPath).stem().string() + ".pdf";
    if (!fs::exists(produced)) return "soffice wrote no PDF";
    try {
      // The copy has to happen before returning, since the destructor of scratch deletes the
      // produced file.
      CopyFileContents(produced, pdfPath);
    } catch (const std::exception& e) {
      return e.what();
    }
    // An empty text means success; the failures above answer a reason instead.
    return "";
  }
};

}  // namespace

std::unique_ptr<PdfConverter> MakeOfficePdfConverter() {
  return std::make_unique<OfficePdfConverter>();
}

}  // namespace ostrevia
