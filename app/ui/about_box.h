// TAboutBox: the modal about dialog, created once and reused, so that its state (the credits
// line shown or hidden) persists between showings. Double-clicking the program icon shows or
// hides the credits line; the address is a mail link for suggestions.
#pragma once

#include <QDialog>
#include <QLabel>
#include <functional>

class QPushButton;

namespace ostrevia::ui {

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  // `suggestionAddress`: the caption of the mail link; `onMailLink`: runs the suggestion mail.
  AboutBox(const QString& suggestionAddress, std::function<void()> onMailLink,
           QWidget* parent = nullptr);
  QLabel* ProgramIcon() const { return programIcon_; }
  QLabel* Easteregg() const { return easteregg_; }
  QLabel* MailLink() const { return label1_; }
  QPushButton* OKButton() const { return okButton_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* programIcon_;
  QLabel* easteregg_;
  QLabel* label1_;
  QPushButton* okButton_;
  std::function<void()> onMailLink_;
};

}  // namespace ostrevia::ui
