// Converting filled reports (RTF) to PDF through LibreOffice headless, many files per process.
//
// The files are split into `workers` contiguous batches; each batch is converted by one
// "soffice --headless --convert-to pdf" process with a private user profile
// (-env:UserInstallation in a temporary directory of its own) and its own output folder, the
// processes running side by side. Each PDF produced is then moved to its name in the target
// folder (an existing file of that name is replaced).
//
// Thread-safety: ConvertToPdf starts its own threads and returns when all have ended; call it
// from one thread.
#pragma once

#include <string>
#include <vector>

namespace ostrevia::collect {

struct PdfJob {
  std::string rtfPath;  // the filled report; its stem must be unique among the jobs
  std::string pdfPath;  // where the PDF goes
  std::string failure;  // after ConvertToPdf: empty when the PDF was written, else why not
};

// Whether soffice is on PATH.
bool OfficeAvailable();

// Converts every job; `workers` is at least 1 and at most the number of jobs. A batch whose
// process fails or runs past its time (one minute plus ten seconds a file) leaves the failure
// on each of its jobs that got no PDF; the other batches go on.
void ConvertToPdf(std::vector<PdfJob>& jobs, int workers);

// "Cognome_Nome_Anno.pdf" from the three values (UTF-8): characters that cannot stand in a file
// name (path separators, control characters, and : * ? " < > | \ for Windows desktops) become
// "_", leading dots are dropped; an empty result is "relazione". Exposed for tests.
std::string PdfFileName(const std::string& cognome, const std::string& nome,
                        const std::string& anno);

}  // namespace ostrevia::collect
