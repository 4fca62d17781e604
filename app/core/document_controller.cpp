/*
 * Runs the document commands on a private working copy that the table chain holds open. Opening
 * copies the user's file over the working copy and saving copies it back, with the chain closed
 * during each copy and reopened afterwards. The inner steps (DoOpen, DoSave, DoSaveAs, SaveStep)
 * throw, and Guard or CanExit turns that into an error box. The flag for posted records and the
 * table's edit state together decide whether work is unsaved, and UpdateMark mirrors the answer on
 * disk for the next start. Startup must take the lock before the mark or the working files are
 * touched, and Shutdown releases it last.
 */
#include "app/core/document_controller.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/core/file_copy.h"
#include "app/core/messages.h"
#include "app/core/report_record.h"
#include "app/core/weights_rule.h"
#include "platform/locale/integer_text.h"
#include "platform/text/cp1252.h"

namespace ostrevia {

namespace fs = std::filesystem;

namespace {

// Replaces the first "%s" only, and a pattern without one comes back unchanged. The argument is
// not scanned again, so a path that itself contains "%s" is shown as it is.
std::string Format(const char* pattern, const std::string& arg) {
  std::string out(pattern);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// Works on the text of the path: "a/../b.nx1" becomes "b.nx1" below the current folder, and links
// are not resolved. If the current folder cannot be read, the path comes back unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The first test compares the files themselves, so two names linked to one file match. It needs
// files that exist; otherwise the normalized texts decide.
bool SamePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return AbsolutePath(a) == AbsolutePath(b);
}

// Changes only a to z, so the bytes of accented UTF-8 letters pass through intact.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Members are initialized in the order the class declares them: files_ reads config_, and lock_
// and mark_ read files_. Keep that order when adding or moving members.
DocumentController::DocumentController(ControllerConfig config, ControllerServices services)
    : config_(std::move(config)),
      services_(std::move(services)),
      files_(config_.workingDirectory),
      lock_(files_.lockPath),
      mark_(files_.markPath) {
  if (!services_.makeChain) services_.makeChain = MakeClientTableChain;
  if (!services_.checkReportFile) services_.checkReportFile = CheckReportTableFile;
  if (!services_.fileSystem) services_.fileSystem = &platform::defaultFileSystem();
  if (!services_.mail) {
    ownMail_ = std::make_unique<platform::XdgEmailClient>();
    services_.mail = ownMail_.get();
  }
  if (!services_.pdf) {
    ownPdf_ = MakeOfficePdfConverter();
    services_.pdf = ownPdf_.get();
  }
  // The report generator's settings. The output goes into the working directory, where the
  // shutdown step deletes it; the accented letters of Windows-1252 text need charset 0 (ANSI)
  // for word processors on Linux to show them.
  RgRTF1_.Name = "RgRTF1";
  RgRTF1_.OutFile = files_.outputPath;
  RgRTF1_.SetTrueValue("True");
  RgRTF1_.SetFalseValue("False");
  RgRTF1_.Charset = 0;
  RgRTF1_.Lang = 0;
  RgRTF1_.Options = {rg::TRgRTFOption::eoGraphicsBinary, rg::TRgRTFOption::eoDotAsColon};
  RgRTF1_.DisableControls = true;
  if (services_.shell) RgRTF1_.SetShellOpener(services_.shell);

  // The chain is only made here; Startup opens it once the working copy has been written. The
  // hooks below capture this, which holds because the controller owns the chain and cannot be
  // copied.
  chain_ = services_.makeChain(files_.directory);
  platform::TDataSet& table = chain_->Table();
  table.SetName(std::string(kReportDataSetName));
  // Posting takes the table out of its edit state, so the flag has to be set before UpdateMark or
  // the new record would not count as unsaved.
  table.AfterPost = [this](platform::TDataSet&) {
    postedSinceSave_ = true;
    UpdateMark();
  };
  // No flag is set for an edit or insert that has merely begun: the table's state already counts
  // as unsaved work, and a cancelled edit leaves nothing behind.
  table.AfterEdit = [this](platform::TDataSet&) { UpdateMark(); };
  table.AfterInsert = [this](platform::TDataSet&) { UpdateMark(); };
}

DocumentController::~DocumentController() { Shutdown(); }

platform::TDataSet& DocumentController::Table() { return chain_->Table(); }

MsgButton DocumentController::Ask(MsgIcon icon, const std::string& caption, const std::string& text,
                                  unsigned buttons) {
  MessageRequest request;
  request.icon = icon;
  request.caption = caption;
  request.text = text;
  request.buttons = buttons;
  return services_.prompter->Message(request);
}

// Catches what derives from std::exception. A return inside the body ends only the body, so
// Startup still reaches its own return after a failed step.
void DocumentController::Guard(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    services_.prompter->ShowError(e.what());
  }
}

// Both sources give UTF-8: the view already does, while field values are stored as Windows-1252
// and converted. With no view and a closed chain the answer is empty, which DoSaveAs treats as a
// missing name.
std::string DocumentController::Text(const std::string& fieldName) {
  if (services_.view) return services_.view->EditText(fieldName);
  if (!ChainOpen()) return "";
  return platform::Cp1252ToUtf8(Table().FieldByName(fieldName)->AsString());
}

bool DocumentController::Editing() {
  if (!ChainOpen()) return false;
  const platform::TDataSetState state = Table().State();
  return state == platform::TDataSetState::dsEdit || state == platform::TDataSetState::dsInsert;
}

bool DocumentController::HasUnsavedWork() const {
  // While the chain is closed, as in the middle of SaveStep, there is no table state to ask and
  // the flag alone answers.
  if (!chain_ || !chain_->IsOpen()) return postedSinceSave_;
  const platform::TDataSetState state = chain_->Table().State();
  return postedSinceSave_ || state == platform::TDataSetState::dsEdit ||
         state == platform::TDataSetState::dsInsert;
}

void DocumentController::PostIfEditing() {
  if (Editing()) Table().Post();
}

void DocumentController::TableStateChanged() { UpdateMark(); }

void DocumentController::UpdateMark() {
  // Without the lock, or after Shutdown, the mark may belong to another instance, so it is left
  // alone.
  if (!started_ || shutDown_) return;
  if (HasUnsavedWork())
    mark_.Set(currentFileName_);
  else
    mark_.Clear();
}

// Resets only the flag. A table still in edit or insert state keeps the mark set, which is why the
// saving commands post first.
void DocumentController::MarkSaved() {
  postedSinceSave_ = false;
  UpdateMark();
}

void DocumentController::CloseChain() { chain_->Close(); }
void DocumentController::OpenChain() { chain_->Open(); }

// The copy takes only what is in the working file, so callers post a pending edit before calling
// this.
void DocumentController::SaveStep(const std::string& destination) {
  CloseChain();
  try {
    CopyFileContents(files_.workingCopy, destination, *services_.fileSystem);
  } catch (...) {
    // The working copy is intact: reopen it so that the user can save elsewhere.
    try {
      OpenChain();
    } catch (...) {
    }
    // The inner handler has ended, so this rethrows the copy's error even if reopening failed too.
    // The caller's MarkSaved is then skipped and the work still counts as unsaved.
    throw;
  }
  OpenChain();
}

// --- start-up and shutdown ---------------------------------------------------------------------

StartupResult DocumentController::Startup() {
  std::error_code ec;
  fs::create_directories(files_.directory, ec);
  bool locked = false;
  try {
    locked = lock_.Acquire();
  } catch (const std::exception& e) {
    services_.prompter->ShowError(e.what());
    return StartupResult::kStarted;
  }
  if (!locked) return StartupResult::kAlreadyRunning;
  // From here this instance owns the working files. On both earlier returns started_ stays false,
  // so Shutdown deletes nothing and the files of a running instance survive.
  started_ = true;

  bool recover = false;
  // A mark without a working copy has nothing to recover, so no question is asked.
  if (std::optional<std::string> marked = mark_.Read();
      marked && services_.fileSystem->FileExists(files_.workingCopy)) {
    if (Ask(MsgIcon::kQuestion, msg::kConferma, msg::kRecoverQuestion, kYes | kNo) == kYes) {
      recover = true;
      // The mark holds the name of the file that was being edited, so a later Save goes back to
      // it.
      currentFileName_ = *marked;
    }
  }
  Guard([&] {
    WriteFileAtomically(files_.templatePath, config_.templateBytes, *services_.fileSystem);
    if (!recover)
      WriteFileAtomically(files_.workingCopy, config_.blankTableBytes, *services_.fileSystem);
    OpenChain();
    // Recovered work exists only in the working copy, so it counts as unsaved and the mark stays.
    // After a refused recovery the flag is false and UpdateMark clears the old mark.
    postedSinceSave_ = recover;
    UpdateMark();
  });
  return StartupResult::kStarted;
}

void DocumentController::Shutdown() {
  if (shutDown_ || !started_) {
    shutDown_ = true;
    return;
  }
  // Must be read before the chain closes, because a closed chain no longer reports an edit in
  // progress.
  const bool keepMark = HasUnsavedWork();
  // Set before closing so that table events raised by the close cannot change the mark through
  // UpdateMark.
  shutDown_ = true;
  services_.fileSystem->DeleteFile(files_.templatePath);
  services_.fileSystem->DeleteFile(files_.outputPath);
  try {
    chain_->Close();
  } catch (const std::exception&) {
  }
  // A mark left in place makes the next Startup offer recovery.
  if (!keepMark) mark_.Clear();
  // Released last, so that another instance cannot start and write its files while these are being
  // deleted.
  lock_.Release();
}

// --- document commands ---------------------------------------------------------------------------

void DocumentController::FileNew() {
  Guard([&] {
    if (Ask(MsgIcon::kQuestion, msg::kConferma, msg::kNewQuestion, kOk | kCancel) != kOk) return;
    chain_->EmptyTable();
    // Without this the next Save would write the emptied table over the previous report. With no
    // name it goes through Save As.
    currentFileName_.clear();
    MarkSaved();
  });
}

void DocumentController::FileOpen() {
  Guard([&] {
    FileRequest request;
    request.folder = config_.dataDirectory;
    request.filter = msg::kFileFilter;
    request.defaultExt = msg::kDefaultExt;
    std::optional<std::string> chosen = services_.prompter->OpenFileName(request);
    if (!chosen) return;
    DoOpen(*chosen);
  });
}

void DocumentController::OpenFile(const std::string& path) {
  Guard([&] { DoOpen(path); });
}

// All checks come before CloseChain, so a refused file leaves the current document open and
// unchanged.
void DocumentController::DoOpen(const std::string& chosen) {
  const std::string path = AbsolutePath(chosen);
  // This is the working copy's own name, refused in whatever folder and letter case: "Dati.nx1"
  // becomes "DATI.NX1" and matches.
  if (UpperAscii(fs::path(path).filename().string()) == "DATI.NX1") {
    Ask(MsgIcon::kNone, msg::kErrore, msg::kCannotOpen, kOk);
    return;
  }
  if (!services_.fileSystem->FileExists(path)) throw ECopyFileError("Cannot open file " + path);
  // An empty answer accepts the file.
  if (const std::string why = services_.checkReportFile(path); !why.empty()) {
    Ask(MsgIcon::kError, msg::kErrore, Format(msg::kNotAReport, path), kOk);
    return;
  }
  CloseChain();
  try {
    CopyFileContents(path, files_.workingCopy, *services_.fileSystem);
  } catch (...) {
    // A failed copy leaves the old working copy in place, so the previous document is opened again
    // under its old name.
    try {
      OpenChain();
    } catch (...) {
    }
    throw;
  }
  // Set as soon as the copy succeeds, even before reopening, because the working copy now holds
  // this file's contents.
  currentFileName_ = path;
  OpenChain();
  MarkSaved();
}

void DocumentController::FileSave() {
  Guard([&] { DoSave(); });
}

void DocumentController::DoSave() {
  if (currentFileName_.empty()) {
    DoSaveAs();
    return;
  }
  // The order matters: post so the record is in the file, copy, and reset the flag only if the
  // copy did not throw.
  PostIfEditing();
  SaveStep(currentFileName_);
  MarkSaved();
}

void DocumentController::FileSaveAs() {
  Guard([&] { DoSaveAs(); });
}

void DocumentController::DoSaveAs() {
  const std::string cognome = Text("Cognome");
  const std::string nome = Text("Nome");
  if (cognome.empty() || nome.empty()) {
    Ask(MsgIcon::kNone, msg::kAttenzione, msg::kNeedName, kOk);
    return;
  }
  PostIfEditing();
  std::error_code ec;
  fs::create_directories(config_.dataDirectory, ec);

  FileRequest request;
  request.folder = config_.dataDirectory;
  request.filter = msg::kFileFilter;
  request.defaultExt = msg::kDefaultExt;
  // The suggested name joins the two texts: "Rossi" and "Anna" give "RossiAnna". The later name
  // check expects exactly "RossiAnna.nx1" and asks for confirmation of anything else, such as
  // "RossiAnna2.nx1".
  request.presetName = cognome + nome;
  std::optional<std::string> chosen = services_.prompter->SaveFileName(request);
  if (!chosen || chosen->empty()) return;
  std::string path = AbsolutePath(*chosen);
  // Done before the checks below, which must see the final path. "Rossi" becomes "Rossi.nx1",
  // while "Rossi.bak" is kept.
  if (!fs::path(path).has_extension()) path += ".nx1";

  // Saving here would copy the file onto itself and make it the current document, yet Startup
  // overwrites it with the blank table and DoOpen refuses its name.
  if (SamePath(path, files_.workingCopy)) {
    Ask(MsgIcon::kError, msg::kErrore, Format(msg::kSaveOntoWorkingCopy, path), kOk);
    return;
  }
  if (services_.fileSystem->FileExists(path) &&
      Ask(MsgIcon::kQuestion, msg::kConferma, Format(msg::kOverwrite, path),
          kYes | kNo | kCancel) != kYes)
    return;
  if (fs::path(path).filename().string() != cognome + nome + ".nx1" &&
      Ask(MsgIcon::kNone, msg::kAttenzione, msg::kNameMismatch, kYes | kNo) != kYes)
    return;

  SaveStep(path);
  // Changed only after the copy succeeded, so a failed Save As leaves Save pointing at the earlier
  // file.
  currentFileName_ = path;
  MarkSaved();
}

bool DocumentController::CanExit() {
  if (!HasUnsavedWork()) return true;
  const MsgButton answer =
      Ask(MsgIcon::kNone, msg::kAttenzione, msg::kExitQuestion, kYes | kNo | kCancel);
  if (answer == kCancel) return false;
  if (answer == kNo) {
    // The user chose to leave the work unsaved: no recovery is offered for it.
    postedSinceSave_ = false;
    // Dropping the pending edit takes the table out of its edit state, so Shutdown finds no
    // unsaved work and does not keep the mark.
    if (chain_->IsOpen()) chain_->Table().Cancel();
    mark_.Clear();
    return true;
  }
  try {
    // Calls DoSave rather than FileSave, because Guard would swallow the exception and the
    // application would end after a failed save.
    DoSave();
  } catch (const std::exception& e) {
    services_.prompter->ShowError(e.what());
    return false;
  }
  return true;
}

// --- weights rule ------------------------------------------------------------------------------

std::array<int32_t, 8> DocumentController::WeightValues() {
  std::array<int32_t, 8> values{};
  // The order of kWeightFields matters to somma, which splits the values four and four and takes
  // sender n as entry n - 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = platform::ValInteger(Text(std::string(kWeightFields[i])));
  return values;
}


void DocumentController::somma(int senderWeight) {
  Guard([&] {
    std::array<int32_t, 8> values = WeightValues();
    // Reaching the total exactly is allowed. With a total of 60, weights of 20, 20 and 15 plus a
    // new 10 make 65, so the box appears and the sender's field is set to 0.
    if (WeightsSum(values) > kWeightsTotal) {
      Ask(MsgIcon::kNone, msg::kErrore, msg::kWeightsOver, kOk);
      if (senderWeight >= 1 && senderWeight <= 8)
        Table()
            .FieldByName(kWeightFields[static_cast<std::size_t>(senderWeight - 1)])
            ->SetAsInteger(0);
    }
    // Read again because the sender's weight may just have been reset. The first four weights go
    // into one total and the last four into the other: 10, 10, 5, 5 gives 30.
    values = WeightValues();
    if (Editing()) {
      Table().FieldByName(kTotalA1Field)->SetAsInteger(WeightsSum(std::span(values).first<4>()));
      Table().FieldByName(kTotalA2Field)->SetAsInteger(WeightsSum(std::span(values).last<4>()));
    }
  });
}

// weightsOk_ keeps the result of the last call and does not follow later typing, so printing, PDF
// export and sending call this just before reading it.
void DocumentController::CheckWeights() {
  std::array<int32_t, 8> values = WeightValues();
  weightsOk_ = WeightsComplete(values);
}

// --- print preparation and PDF export
// -------------------------------------------------------------

bool DocumentController::PreparePrint(const char* needSaveText, const char* weightsText,
                                      bool askWordProcessor) {
  // Comes first because the callers later save to this name without a dialog, and ExportPdf builds
  // its paths from it.
  if (currentFileName_.empty()) {
    Ask(MsgIcon::kNone, msg::kAttenzione, needSaveText, kOk);
    return false;
  }
  CheckWeights();
  if (!weightsOk_) {
    Ask(MsgIcon::kNone, msg::kVerificare, weightsText, kOk);
    return false;
  }
  if (askWordProcessor) {
    if (Ask(MsgIcon::kQuestion, msg::kConferma, msg::kPrintQuestion, kYes | kNo) == kNo)
      return false;
    Ask(MsgIcon::kNone, msg::kAttenzione, msg::kPrintCloseWordProcessor, kOk);
  }
  return true;
}

// OutFile belongs to the shared generator, so it is redirected for one run and put back on both
// ways out. The busy state also ends before the rethrow, and so before Guard shows its error box.
void DocumentController::RunReport(const std::string& outFile, bool open) {
  services_.prompter->SetBusy(true);
  try {
    RgRTF1_.SetInFile(files_.templatePath);
    RgRTF1_.OutFile = outFile;
    if (open)
      RgRTF1_.ExecuteOpen({&Table()}, 5);
    else
      RgRTF1_.Execute({&Table()});
  } catch (...) {
    RgRTF1_.OutFile = files_.outputPath;
    services_.prompter->SetBusy(false);
    throw;
  }
  RgRTF1_.OutFile = files_.outputPath;
  services_.prompter->SetBusy(false);
}

void DocumentController::PrintPreparation() {
  Guard([&] {
    if (!PreparePrint(msg::kPrintNeedSave, msg::kWeightsNotPrinted, true)) return;
    if (HasUnsavedWork()) {
      PostIfEditing();
      SaveStep(currentFileName_);
      MarkSaved();
    }
    RunReport(files_.outputPath, true);
  });
}

void DocumentController::PrintButton() {
  Ask(MsgIcon::kNone, msg::kInformazione, msg::kPrintButtonInfo, kOk);
}

void DocumentController::ExportPdf() {
  Guard([&] {
    if (!PreparePrint(msg::kPdfNeedSave, msg::kPdfNotPrinted, false)) return;
    // Checked before saving, so a missing converter leaves the user's file untouched.
    if (!services_.pdf->Available()) {
      Ask(MsgIcon::kWarning, msg::kAttenzione, msg::kPdfNoOffice, kOk);
      return;
    }
    if (HasUnsavedWork()) {
      PostIfEditing();
      SaveStep(currentFileName_);
      MarkSaved();
    }
    // For "docs/RossiAnna.nx1" the PDF is "docs/RossiAnna.pdf", beside the report, while the
    // intermediate RTF goes into the working directory as "RossiAnna.rtf".
    const fs::path report(currentFileName_);
    const std::string pdfPath = fs::path(report).replace_extension(".pdf").string();
    const std::string rtfPath = files_.directory + "/" + report.stem().string() + ".rtf";
    std::string why;
    try {
      RunReport(rtfPath, false);
      // RunReport has switched the busy state off at its end, so it is set again for the
      // conversion.
      services_.prompter->SetBusy(true);
      why = services_.pdf->Convert(rtfPath, pdfPath);
      services_.prompter->SetBusy(false);
    } catch (...) {
      services_.prompter->SetBusy(false);
      services_.fileSystem->DeleteFile(rtfPath);
      throw;
    }
    // The RTF is no longer needed whether the conversion worked or gave a reason; the handler
    // above covers exceptions.
    services_.fileSystem->DeleteFile(rtfPath);
    if (!why.empty())
      Ask(MsgIcon::kError, msg::kErrore, Format(msg::kPdfFailed, why), kOk);
    else
      Ask(MsgIcon::kInformation, msg::kInformazione, Format(msg::kPdfDone, pdfPath), kOk);
  });
}

// --- mail dispatch -----------------------------------------------------------------------------

int DocumentController::SendMailMessage(const std::string& subject, const std::string& body,
                                        const std::string& attachment, const std::string& recipient,
                                        const std::string& recipientName,
                                        const std::string& originatorAddress,
                                        const std::string& originatorName) {
  // Subject, body and names are converted to Windows-1252. The addresses and the attachment path
  // are passed unchanged, since the path must match the file's name on disk.
  platform::TMailMessage message;
  message.Subject = platform::Utf8ToCp1252(subject);
  message.Body = platform::Utf8ToCp1252(body);
  message.AttachmentPath = attachment;
  message.RecipientAddress = recipient;
  message.RecipientName = platform::Utf8ToCp1252(recipientName);
  message.OriginatorAddress = originatorAddress;
  message.OriginatorName = platform::Utf8ToCp1252(originatorName);
  const int status = services_.mail->SendMail(message).status;
  if (status != 0) {
    // snprintf cuts a longer text at 127 characters and still ends it with a null.
    char text[128];
    std::snprintf(text, sizeof text, msg::kMailError, status);
    Ask(MsgIcon::kError, msg::kErrore, text, kOk);
  }
  return status;
}

void DocumentController::FileSend() {
  Guard([&] {
    if (currentFileName_.empty()) {
      Ask(MsgIcon::kNone, msg::kAttenzione, msg::kSendNeedSave, kOk);
      return;
    }
    CheckWeights();
    if (!weightsOk_) {
      Ask(MsgIcon::kNone, msg::kVerificare, msg::kWeightsNotSent, kOk);
      return;
    }
    // The attachment must hold the current data: a pending edit, or a record posted since
    // the last save, is saved first.
    if (HasUnsavedWork()) {
      PostIfEditing();
      SaveStep(currentFileName_);
      MarkSaved();
    }
    // Built after the save because, without a view, Text reads the fields and needs the chain that
    // SaveStep has reopened.
    const std::string body =
        std::string(msg::kMailBodyPrefix) + Text("Cognome") + " " + Text("Nome");
    SendMailMessage(msg::kMailSubject, body, currentFileName_, config_.reportRecipient);
  });
}

void DocumentController::SendSuggestion() {
  Guard([&] { SendMailMessage(msg::kSuggestionSubject, "", "", config_.suggestionRecipient); });
}

// --- the LibreOffice converter ---------------------------------------------------------------

}  // namespace ostrevia
