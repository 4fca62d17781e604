/*
 * Builds the program's modal information dialog from labels at fixed positions and reacts to the
 * mouse on two of them. The labels have no click signals, so the constructor installs the dialog
 * as their event filter, and eventFilter tells them apart by pointer. A double click on the icon
 * shows or hides an extra line, and releasing a button on the address runs the callback given by
 * the caller. Closing goes through the OK button or the close box.
 */
#include "app/ui/about_box.h"

#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QPushButton>

namespace ostrevia::ui {

namespace {
// The label is owned by its parent widget, so callers may drop the pointer; rect is relative to
// that parent, not to the dialog.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, QRect rect) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setGeometry(rect);
  return l;
}
}  // namespace

AboutBox::AboutBox(const QString& suggestionAddress, std::function<void()> onMailLink,
                   QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      onMailLink_(std::move(onMailLink)) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  setModal(true);
  // The size is fixed because children are placed by absolute coordinates and no layout would move
  // them. The panel ends at 8 + 161 = 169, and the button fills 178 to 204 of the 209 pixels.
  setFixedSize(298, 209);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setGeometry(8, 8, 281, 161);

  programIcon_ = MakeLabel(panel, QStringLiteral("ProgramIcon"), QString(), QRect(8, 8, 65, 65));
  programIcon_->setAlignment(Qt::AlignCenter);
  programIcon_->setPixmap(QIcon(QStringLiteral(":/icons/ostrevia.svg")).pixmap(56, 56));
  programIcon_->installEventFilter(this);

  MakeLabel(panel, QStringLiteral("ProductName"), QStringLiteral("Ostrevia"),
            QRect(88, 16, 153, 13));
  MakeLabel(panel, QStringLiteral("Version"), QStringLiteral("Versione 1.0"),
            QRect(88, 34, 100, 13));
  // The version, office, comment and address labels are wider than the window's original
  // (59, 182, 194 and 95 pixels): their texts do not fit those in the fonts of this desktop.
  MakeLabel(panel, QStringLiteral("OfficeLabel"),
            QStringLiteral("Corvanza - Ufficio centrale del personale"), QRect(8, 80, 265, 13));
  auto* comments = MakeLabel(panel, QStringLiteral("Comments"),
                             QStringLiteral("Per inviare suggerimenti sull'applicazione:"),
                             QRect(8, 104, 265, 13));
  comments->setWordWrap(true);

  // The address is plain text; its colour, the hand cursor and the event filter together make it
  // behave as a link.
  label1_ = MakeLabel(panel, QStringLiteral("Label1"), suggestionAddress, QRect(8, 128, 265, 13));
  QPalette navy = label1_->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  label1_->setPalette(navy);
  label1_->setCursor(Qt::PointingHandCursor);
  label1_->installEventFilter(this);

  // Lies between the version label, which ends at 34 + 13 = 47, and the office label, which starts
  // at 80: this one covers 49 to 79.
  easteregg_ = MakeLabel(panel, QStringLiteral("easteregg"),
                         QStringLiteral("Scritto per la Corvanza da chi compila relazioni."),
                         QRect(88, 49, 180, 30));
  easteregg_->setWordWrap(true);
  QPalette yellow = easteregg_->palette();
  yellow.setColor(QPalette::WindowText, QColor(255, 255, 0));
  easteregg_->setPalette(yellow);
  // An explicitly hidden child stays hidden when the dialog is shown, so the line appears only
  // after the double click.
  easteregg_->hide();

  okButton_ = new QPushButton(QStringLiteral("OK"), this);
  okButton_->setObjectName(QStringLiteral("OKButton"));
  okButton_->setGeometry(118, 178, 65, 26);
  okButton_->setDefault(true);
  connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
}

// Returning true ends the handling of the event, so the label itself does not see it; other events
// go on to QDialog.
bool AboutBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == programIcon_ && event->type() == QEvent::MouseButtonDblClick) {
    easteregg_->setVisible(!easteregg_->isVisible());
    return true;
  }
  if (watched == label1_ && event->type() == QEvent::MouseButtonRelease) {
    // The callback may be empty, and calling an empty std::function would throw.
    if (onMailLink_) onMailLink_();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void AboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Set at each showing, so Enter or Space closes the box wherever the focus was before.
  okButton_->setFocus();
}

}  // namespace ostrevia::ui
