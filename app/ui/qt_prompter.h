// The document commands' questions answered with Qt's dialogs: message boxes with the Italian
// standard buttons (Qt's own translation), non-native file dialogs with the .nx1 filter, the
// standard error box, the busy cursor.
#pragma once

#include <QWidget>

#include "app/core/prompter.h"

namespace ostrevia::ui {

class QtPrompter : public Prompter {
 public:
  // `parent`: the window the boxes belong to (may be null).
  explicit QtPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  MsgButton Message(const MessageRequest& request) override;
  std::optional<std::string> OpenFileName(const FileRequest& request) override;
  std::optional<std::string> SaveFileName(const FileRequest& request) override;
  void ShowError(const std::string& message) override;
  void SetBusy(bool busy) override;

 private:
  QWidget* parent_;
  int busyDepth_ = 0;
};

// The application's standard error box (error icon, caption "Ostrevia", OK).
void ShowStandardError(QWidget* parent, const QString& message);

}  // namespace ostrevia::ui
