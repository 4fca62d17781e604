// The document controller: the report's working copy and every document command of the main
// window (New, Open, Save, Save As, Send, print preparation, PDF export, Exit), the weights rule
// (somma, CheckWeights) and the start-up and shutdown steps. The window only binds its actions
// and controls to it; every question goes through the Prompter.
//
// Working copy: the chain is open on WorkingFiles::workingCopy ("dati.nx1" in the per-user
// working directory); the commands copy whole files between it and the user's report files,
// always through CopyFileContents (temporary file beside the destination, then rename), so a
// failing copy never leaves a half-written file behind.
//
// Unsaved work: the table in edit or insert state, or a record posted since the last Open,
// Save or New (HasUnsavedWork). While there is unsaved work the working directory holds the
// unsaved-work mark, so that a start after a crash can offer to recover the working copy.
//
// Errors: the public commands never throw. An exception inside one ends it and is shown
// through Prompter::ShowError (the application's standard error box); the steps after the
// failing one are skipped.
//
// Not thread-safe: used on the user-interface thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/prompter.h"
#include "app/core/table_chain.h"
#include "app/core/working_dir.h"
#include "platform/file/file_system.h"
#include "platform/mail/mail_client.h"
#include "platform/shell/shell_opener.h"
#include "report/run/rtf_report.h"

namespace ostrevia {

// The texts the commands read from the window's edits rather than from the fields (a value
// being typed counts before it reaches the record): Cognome, Nome and Peso1..Peso8.
class FormView {
 public:
  virtual ~FormView() = default;
  // The current text (UTF-8) of the edit bound to `fieldName`.
  virtual std::string EditText(const std::string& fieldName) = 0;
};

// Converts a filled report (RTF) to PDF. Answers an empty text on success, else the reason.
class PdfConverter {
 public:
  virtual ~PdfConverter() = default;
  // Whether the converter's program is installed.
  virtual bool Available() = 0;
  virtual std::string Convert(const std::string& rtfPath, const std::string& pdfPath) = 0;
};

struct ControllerConfig {
  // The per-user working directory (created when missing).
  std::string workingDirectory;
  // DataDir: the suggested folder for report files (the documents folder + "/Ostrevia").
  std::string dataDirectory;
  // The template and the blank table carried by the program (bytes as they are written).
  std::string templateBytes;
  std::string blankTableBytes;
  // Mail recipients (settings).
  std::string reportRecipient;
  std::string suggestionRecipient;
};

struct ControllerServices {
  Prompter* prompter = nullptr;  // required
  // Makes the chain on a directory. Default: MakeClientTableChain.
  std::function<std::unique_ptr<TableChain>(const std::string&)> makeChain;
  // Checks a chosen file before Open. Default: CheckReportTableFile.
  std::function<std::string(const std::string&)> checkReportFile;
  platform::MailClient* mail = nullptr;        // Default: an XdgEmailClient of the controller's own
  platform::ShellOpener* shell = nullptr;      // Default: the report generator's XdgShellOpener
  platform::FileSystem* fileSystem = nullptr;  // Default: the POSIX file system
  PdfConverter* pdf = nullptr;                 // Default: LibreOffice headless
  FormView* view = nullptr;                    // Default: the fields' own values
};

enum class StartupResult {
  kStarted,         // the chain is open on the working copy (or a start-up step failed: shown)
  kAlreadyRunning,  // another instance holds the working directory: nothing was written
};

class DocumentController {
 public:
  DocumentController(ControllerConfig config, ControllerServices services);
  DocumentController(const DocumentController&) = delete;
  DocumentController& operator=(const DocumentController&) = delete;
  // Runs Shutdown() when it has not run.
  ~DocumentController();

  // Start-up: takes the instance lock; offers recovery when the unsaved-work mark is found;
  // writes relazione.rtf and (unless recovering) the blank dati.nx1; opens the chain. A failing
  // step is shown and the remaining ones are skipped (the window then has no open table).
  StartupResult Startup();
  // Shutdown: deletes relazione.rtf and OutFile.doc, closes the chain, clears the mark when no
  // unsaved work remains, releases the lock. Idempotent.
  void Shutdown();

  // --- commands (never throw) ------------------------------------------------------------------
  void FileNew();
  void FileOpen();
  // Open of a given file, without the dialog (command line, file manager, a second instance).
  void OpenFile(const std::string& path);
  void FileSave();
  void FileSaveAs();
  void FileSend();
  void PrintPreparation();
  // The standard print button: only the information box.
  void PrintButton();
  void ExportPdf();
  // The mail links: a suggestion mail.
  void SendSuggestion();
  // The exit routine: answers whether the application may end now.
  bool CanExit();

  // --- weights rule ----------------------------------------------------------------------------
  // The change handler of the weight edit of Peso<n> (n = 1..8).
  void somma(int senderWeight);
  // Sets WeightsOk: the sum of the eight edit texts equals 60.
  void CheckWeights();
  bool WeightsOk() const { return weightsOk_; }
  // The eight weights as the edits' texts convert.
  std::array<int32_t, 8> WeightValues();

  // SendMailMessage: hands a message to the mail client; shows the error box for a non-zero
  // status; returns the status.
  int SendMailMessage(const std::string& subject, const std::string& body,
                      const std::string& attachment, const std::string& recipient,
                      const std::string& recipientName = "",
                      const std::string& originatorAddress = "",
                      const std::string& originatorName = "");

  // --- state -----------------------------------------------------------------------------------
  const std::string& CurrentFileName() const { return currentFileName_; }
  const std::string& DataDir() const { return config_.dataDirectory; }
  const WorkingFiles& Files() const { return files_; }
  // The table nxDati (valid also while the chain is closed). Requires: a chain was made.
  platform::TDataSet& Table();
  bool ChainOpen() const { return chain_ && chain_->IsOpen(); }
  bool HasUnsavedWork() const;
  rg::TRgRTF& ReportGenerator() { return RgRTF1_; }
  const std::string& ReportRecipient() const { return config_.reportRecipient; }
  const std::string& SuggestionRecipient() const { return config_.suggestionRecipient; }

  // The window whose edits the commands read (null: the fields' own values). Not owned.
  void SetView(FormView* view) { services_.view = view; }

  // Called when the table's state changes or a record was posted (the window's data source
  // forwards; the controller also hooks the table's AfterPost). Keeps the unsaved-work mark.
  void TableStateChanged();

 private:
  // Runs `body`, showing any exception through the prompter.
  void Guard(const std::function<void()>& body);
  MsgButton Ask(MsgIcon icon, const std::string& caption, const std::string& text,
                unsigned buttons);
  std::string Text(const std::string& fieldName);
  bool Editing();
  void PostIfEditing();
  void CloseChain();
  void OpenChain();
  // The save step: close the chain, copy the working copy over `destination`, reopen.
  void SaveStep(const std::string& destination);
  void DoSave();
  void DoSaveAs();
  void DoOpen(const std::string& path);
  // The common start of print preparation and PDF export: false when a check stopped it.
  bool PreparePrint(const char* needSaveText, const char* weightsText, bool askWordProcessor);
  void RunReport(const std::string& outFile, bool open);
  void MarkSaved();
  void UpdateMark();

  ControllerConfig config_;
  ControllerServices services_;
  WorkingFiles files_;
  InstanceLock lock_;
  UnsavedMark mark_;
  std::unique_ptr<TableChain> chain_;
  std::unique_ptr<platform::MailClient> ownMail_;
  std::unique_ptr<PdfConverter> ownPdf_;
  rg::TRgRTF RgRTF1_;
  std::string currentFileName_;
  bool weightsOk_ = false;
  bool postedSinceSave_ = false;
  bool started_ = false;
  bool shutDown_ = false;
};

// The LibreOffice converter: soffice --headless --convert-to pdf with a private user
// installation below the temporary folder.
std::unique_ptr<PdfConverter> MakeOfficePdfConverter();

}  // namespace ostrevia
