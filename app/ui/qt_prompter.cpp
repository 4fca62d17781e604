/*
 * Turns the document commands' requests into modal Qt dialogs and the results back into the
 * commands' own values. Request text and file names cross as UTF-8, and both file questions run
 * through one routine that differs only by a save flag. Message and SetBusy share the busy depth,
 * so a question asked during busy work gets a normal pointer and then gives the busy one back.
 */
#include "app/ui/qt_prompter.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "app/ui/text.h"

namespace ostrevia::ui {

namespace {

QMessageBox::Icon IconOf(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::kInformation:
      return QMessageBox::Information;
    case MsgIcon::kWarning:
      return QMessageBox::Warning;
    case MsgIcon::kError:
      return QMessageBox::Critical;
    case MsgIcon::kQuestion:
      return QMessageBox::Question;
    case MsgIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

std::optional<std::string> RunFileDialog(QWidget* parent, const FileRequest& request, bool save) {
  QFileDialog dialog(parent);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // An existing file is accepted here without a question, so confirming an overwrite is left to
  // the caller.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setOption(QFileDialog::ReadOnly, false);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving may name a file that does not exist yet; opening accepts only one that does.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setDirectory(FromUtf8(request.folder));
  dialog.setNameFilter(FromUtf8(request.filter));
  dialog.setDefaultSuffix(FromUtf8(request.defaultExt));
  if (save && !request.presetName.empty()) dialog.selectFile(FromUtf8(request.presetName));
  dialog.setSizeGripEnabled(true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ToUtf8(dialog.selectedFiles().first());
}

}  // namespace

MsgButton QtPrompter::Message(const MessageRequest& request) {
  QMessageBox box(IconOf(request.icon), FromUtf8(request.caption), FromUtf8(request.text),
                  QMessageBox::NoButton, parent_);
  struct Pair {
    MsgButton ours;
    QMessageBox::StandardButton qt;
  } pairs[] = {{kYes, QMessageBox::Yes},
               {kNo, QMessageBox::No},
               {kOk, QMessageBox::Ok},
               {kCancel, QMessageBox::Cancel}};
  for (const Pair& p : pairs)
    if (request.buttons & p.ours) box.addButton(p.qt);
  // The first requested button in table order becomes the default: kOk | kCancel gives OK, kYes |
  // kNo | kCancel gives Yes.
  for (const Pair& p : pairs)
    if (request.buttons & p.ours) {
      box.setDefaultButton(p.qt);
      break;
    }
  // Escape and the window's close box answer Cancel if it is offered, else No.
  if (request.buttons & kCancel)
    box.setEscapeButton(QMessageBox::Cancel);
  else if (request.buttons & kNo)
    box.setEscapeButton(QMessageBox::No);
  // A busy cursor must not stay over a question.
  const bool busy = busyDepth_ > 0;
  // Override cursors form a stack: the arrow goes on top of the busy cursor, and the restore after
  // exec uncovers it again, so the two calls must stay paired.
  if (busy) QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int result = box.exec();
  if (busy) QApplication::restoreOverrideCursor();
  for (const Pair& p : pairs)
    if (result == p.qt) return p.ours;
  // Reached when the result is none of the table's buttons; Cancel is preferred, then No.
  if (request.buttons & kCancel) return kCancel;
  if (request.buttons & kNo) return kNo;
  return kOk;
}

std::optional<std::string> QtPrompter::OpenFileName(const FileRequest& request) {
  return RunFileDialog(parent_, request, false);
}

std::optional<std::string> QtPrompter::SaveFileName(const FileRequest& request) {
  return RunFileDialog(parent_, request, true);
}

void QtPrompter::ShowError(const std::string& message) {
  ShowStandardError(parent_, FromMessage(message));
}

void QtPrompter::SetBusy(bool busy) {
  if (busy) {
    ++busyDepth_;
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else if (busyDepth_ > 0) {
    // Each true pushes one cursor and each false pops one, so two nested true calls need two false
    // calls. A surplus false does nothing, which keeps it from popping a cursor set elsewhere.
    --busyDepth_;
    QApplication::restoreOverrideCursor();
  }
}

void ShowStandardError(QWidget* parent, const QString& message) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Ostrevia"), message, QMessageBox::Ok,
                  parent);
  box.exec();
}

}  // namespace ostrevia::ui
