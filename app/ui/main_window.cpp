/*
 * Builds the fixed-size main window and passes its commands to the document controller. Menus and
 * tool bar share one set of actions; those that go through Run first write the focused control's
 * pending text to its field, so that the controller works on current data. A data source connects
 * the controls to the controller's table and reports state changes back to the controller. A
 * timer, focus changes and clipboard changes keep the status panels and the edit actions up to
 * date. Closing asks the controller whether the program may end.
 */
#include "app/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHelpEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>

#include "app/core/report_record.h"
#include "app/ui/about_box.h"
#include "app/ui/db_controls.h"
#include "app/ui/text.h"

namespace ostrevia::ui {

namespace {

constexpr int kClientWidth = 674;
constexpr int kClientHeight = 537;
constexpr int kToolBarHeight = 30;
constexpr int kStatusBarHeight = 21;
const char* const kCaption = "Relazione sull'attività svolta dai dirigenti della Corvanza";

// A hint "short|long": the short part for tool-tips, the long one for the status bar. Without a
// bar the text is both.
struct Hint {
  QString shortPart, longPart;
};
// "Nuovo|Crea un nuovo file di dati" gives "Nuovo" and "Crea un nuovo file di dati". The split is
// at the first bar; a later one stays in the long part.
Hint SplitHint(const QString& hint) {
  const int bar = hint.indexOf(QLatin1Char('|'));
  if (bar < 0) return {hint, hint};
  return {hint.left(bar), hint.mid(bar + 1)};
}

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Icons from the desktop's theme, with our own drawing when the theme has none.
QIcon ThemeIcon(const QString& name) {
  // An action without an icon name gets a null icon and appears as text alone.
  if (name.isEmpty()) return {};
  return QIcon::fromTheme(name, QIcon(QStringLiteral(":/icons/") + name + QStringLiteral(".svg")));
}

}  // namespace

// The size is in pixels, not points, so that texts keep their proportion to a window whose size is
// fixed in pixels. The style hint guides the choice of a substitute when the named family is not
// installed.
QFont WindowFont(int pixelSize) {
  QFont f(QStringLiteral("Liberation Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixelSize);
  return f;
}

MainWindow::MainWindow(DocumentController& controller, MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      controller_(controller),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("OstrevAppForm"));
  setWindowTitle(U(kCaption));
  setWindowIcon(QIcon(QStringLiteral(":/icons/ostrevia.svg")));
  setFont(WindowFont(11));
  // Sources left empty by the caller are replaced here, so UpdateStatusPanels can call both
  // without testing them.
  if (!options_.clock) options_.clock = [] { return QTime::currentTime(); };
  if (!options_.lockKeys) options_.lockKeys = ReadX11LockKeys;

  dataSource_.SetName("DataSource1");
  dataSource_.SetAutoEdit(true);
  // A state change refreshes the edit actions, because a control can turn read-only or writable
  // with it.
  dataSource_.OnStateChange = [this](platform::TDataSource&) {
    controller_.TableStateChanged();
    UpdateEditActions();
  };

  // The order matters: menus and tool bar insert the actions made first. The data set is attached
  // after the widgets exist, because the state callback uses the actions.
  BuildActions();
  BuildMenus();
  BuildToolBar();
  BuildPages();
  BuildStatusBar();
  dataSource_.SetDataSet(&controller_.Table());

  // Created once as a child of this window, which deletes it. The callback holds this, which is
  // valid for as long as the dialog lives.
  about_ = new AboutBox(
      FromUtf8(controller_.SuggestionRecipient()), [this] { controller_.SendSuggestion(); }, this);

  // Client area 674 x 537 below the menu bar; neither resizable nor maximisable.
  setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());

  // The lock keys and the time are polled, and a changed selection in an edit is noticed here as
  // well, at most half a second late.
  connect(&timer_, &QTimer::timeout, this, [this] {
    UpdateStatusPanels();
    UpdateEditActions();
  });
  timer_.start(500);
  // Fills the panels now rather than after the first timer interval.
  UpdateStatusPanels();
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    UpdateEditActions();
    // Only a control inside this window changes the hint; one in a dialog, or no focus at all,
    // leaves the panel as it is.
    if (now && isAncestorOf(now)) ShowHint(now->statusTip());
  });
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
          &MainWindow::UpdateEditActions);
}

MainWindow::~MainWindow() {
  // Focus changes while the widgets go down must not reach a window half destroyed.
  disconnect(qApp, nullptr, this, nullptr);
  // The connections made in the constructor reach UpdateEditActions, which uses actions that are
  // about to be destroyed.
  disconnect(QApplication::clipboard(), nullptr, this, nullptr);
  timer_.stop();
  // Detaches the source from the controller's table before the controls linked to it are
  // destroyed.
  dataSource_.SetDataSet(nullptr);
}

// Answers in UTF-8 what the user sees: the text of the edit, even if not yet written to the field.
// For a field without an edit the stored value is converted from Windows-1252; a closed chain or
// an unknown field gives an empty string.
std::string MainWindow::EditText(const std::string& fieldName) {
  auto it = edits_.find(fieldName);
  if (it != edits_.end()) return ToUtf8(it->second->text());
  platform::TField* f =
      controller_.ChainOpen() ? controller_.Table().FindField(fieldName) : nullptr;
  return f ? platform::Cp1252ToUtf8(f->AsString()) : std::string();
}

void MainWindow::Run(const std::function<void()>& command) {
  // Pending text of the focused control reaches its field first, as when it loses the focus.
  if (auto* e = qobject_cast<DBEdit*>(QApplication::focusWidget())) e->UpdateRecord();
  if (auto* m = qobject_cast<DBMemo*>(QApplication::focusWidget())) m->UpdateRecord();
  command();
  // The command may have changed the focus, the record or the clipboard. If it throws, this line
  // is skipped and the timer catches up.
  UpdateEditActions();
}

// --- actions, menus, tool bar ------------------------------------------------------------------

QAction* MainWindow::MakeAction(const char* name, const QString& text, const QString& hint,
                                const QString& icon) {
  auto* a = new QAction(ThemeIcon(icon), text, this);
  a->setObjectName(QString::fromLatin1(name));
  if (!hint.isEmpty()) {
    // The short part goes to the tool-tip, the long one travels as a status tip to the hint panel.
    const Hint h = SplitHint(hint);
    a->setToolTip(h.shortPart);
    a->setStatusTip(h.longPart);
  } else {
    a->setToolTip(QString());
  }
  return a;
}

void MainWindow::BuildActions() {
  FileNew1_ = MakeAction("FileNew1", U("&Nuovo"), U("Nuovo|Crea un nuovo file di dati"),
                         QStringLiteral("document-new"));
  FileNew1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  FileOpen1_ = MakeAction("FileOpen1", U("&Apri"), U("Apri|Apre un file di dati esistente"),
                          QStringLiteral("document-open"));
  FileOpen1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  FileSave1_ = MakeAction("FileSave1", U("&Salva"), U("Salva|Salva il file corrente"),
                          QStringLiteral("document-save"));
  FileSave1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  FileSaveAs1_ = MakeAction("FileSaveAs1", U("Sal&va con nome"),
                            U("Salva con nome|Salva il file corrente con un altro nome"),
                            QStringLiteral("document-save-as"));
  FileSend1_ =
      MakeAction("FileSend1", U("Spe&disci"), U("Spedisci|Spedisce il file corrente via e-mail"),
                 QStringLiteral("mail-send"));
  FileExit1_ = MakeAction("FileExit1", U("E&sci"), U("Esci|Termina l'applicazione"),
                          QStringLiteral("application-exit"));
  EditCut1_ = MakeAction("EditCut1", U("&Taglia"),
                         U("Taglia|Trasferisce il testo selezionato negli appunti"),
                         QStringLiteral("edit-cut"));
  EditCut1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
  EditCopy1_ =
      MakeAction("EditCopy1", U("&Copia"), U("Copia|Copia il testo selezionato negli appunti"),
                 QStringLiteral("edit-copy"));
  EditCopy1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  EditPaste1_ =
      MakeAction("EditPaste1", U("&Incolla"), U("Incolla|Incolla il contenuto degli appunti"),
                 QStringLiteral("edit-paste"));
  EditPaste1_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  Help1_ = MakeAction("Help1", U("&Aiuto"), U("Aiuto|Mostra l'aiuto del programma"),
                      QStringLiteral("help-contents"));
  Help1_->setShortcut(QKeySequence(Qt::Key_F1));
  HelpAbout1_ = MakeAction("HelpAbout1", U("I&nformazioni..."),
                           U("Informazioni|Mostra le informazioni sul programma"),
                           QStringLiteral("help-about"));
  Preview1_ =
      MakeAction("Anteprima", U("Anteprima"),
                 U("Anteprima|Visualizza l'anteprima della relazione e consente di stamparla"),
                 QStringLiteral("document-print-preview"));
  Print1_ = MakeAction("FilePrint1", U("Stampa"), QString(), QStringLiteral("document-print"));
  Prepare1_ = MakeAction("FilePrepare1", U("&Prepara per la stampa"), QString(), QString());
  ExportPdf1_ = MakeAction("FileExportPdf1", U("&Esporta PDF…"),
                           U("Esporta PDF|Scrive la relazione compilata in un file PDF accanto "
                             "al file di dati"),
                           QString());
  // The menu's edit items keep their shortcuts in edit controls too (the controls' own copy and
  // paste serve them there).
  for (QAction* a : {EditCut1_, EditCopy1_, EditPaste1_}) a->setShortcutContext(Qt::WindowShortcut);

  connect(FileNew1_, &QAction::triggered, this, [this] { Run([this] { controller_.FileNew(); }); });
  connect(FileOpen1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.FileOpen(); }); });
  connect(FileSave1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.FileSave(); }); });
  connect(FileSaveAs1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.FileSaveAs(); }); });
  connect(FileSend1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.FileSend(); }); });
  // Goes through close, so that closeEvent can still refuse, as with the window's own close
  // button.
  connect(FileExit1_, &QAction::triggered, this, &QWidget::close);
  connect(Preview1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.PrintPreparation(); }); });
  connect(Print1_, &QAction::triggered, this, [this] { controller_.PrintButton(); });
  // Clicks the tool button instead of calling the controller, so the menu item takes the same way
  // as the button and does nothing while that is disabled. The button is made later, in
  // BuildToolBar, hence the test.
  connect(Prepare1_, &QAction::triggered, this, [this] {
    if (previewButton_) previewButton_->click();
  });
  connect(ExportPdf1_, &QAction::triggered, this,
          [this] { Run([this] { controller_.ExportPdf(); }); });
  connect(Help1_, &QAction::triggered, this, [this] { pages_->setCurrentIndex(6); });
  // exec blocks until the dialog is closed, and the same dialog is shown again next time.
  connect(HelpAbout1_, &QAction::triggered, this, [this] { about_->exec(); });
  // Works on whichever control has the focus; clicking a tool button or opening a menu does not
  // take it from the edit. The casts also match DBEdit and DBMemo, which derive from these
  // classes, and with another widget focused nothing happens.
  connect(EditCut1_, &QAction::triggered, this, [] {
    QWidget* w = QApplication::focusWidget();
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->cut();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) m->cut();
  });
  connect(EditCopy1_, &QAction::triggered, this, [] {
    QWidget* w = QApplication::focusWidget();
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->copy();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) m->copy();
  });
  connect(EditPaste1_, &QAction::triggered, this, [] {
    QWidget* w = QApplication::focusWidget();
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->paste();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) m->paste();
  });
}

void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(U("&File"));
  file->setObjectName(QStringLiteral("File1"));
  file->addAction(FileNew1_);
  file->addAction(FileOpen1_);
  file->addAction(FileSave1_);
  file->addAction(FileSaveAs1_);
  file->addSeparator();
  file->addAction(FileSend1_);
  file->addSeparator();
  file->addAction(Prepare1_);
  file->addAction(ExportPdf1_);
  file->addSeparator();
  file->addAction(FileExit1_);
  QMenu* edit = menuBar()->addMenu(U("&Modifica"));
  edit->setObjectName(QStringLiteral("Modifica1"));
  edit->addAction(EditCut1_);
  edit->addAction(EditCopy1_);
  edit->addAction(EditPaste1_);
  QMenu* help = menuBar()->addMenu(U("Aiuto"));
  help->setObjectName(QStringLiteral("Aiuto1"));
  help->addAction(Help1_);
  help->addAction(HelpAbout1_);
  // The hints of menu items appear in the status bar instead of in tool-tips.
  for (QMenu* m : {file, edit, help}) m->setToolTipsVisible(false);
}

void MainWindow::BuildToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("ToolBar1"));
  bar->setObjectName(QStringLiteral("ToolBar1"));
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setFixedHeight(kToolBarHeight);
  bar->setIconSize(QSize(20, 20));
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Keeps the main window from offering its own context menu here, through which the tool bar
  // could be hidden.
  bar->setContextMenuPolicy(Qt::PreventContextMenu);
  bar->addAction(FileNew1_);
  bar->addAction(FileOpen1_);
  bar->addAction(FileSave1_);
  bar->addSeparator();
  bar->addAction(FileSend1_);
  bar->addSeparator();
  bar->addAction(EditCut1_);
  bar->addAction(EditCopy1_);
  bar->addAction(EditPaste1_);
  bar->addSeparator();
  bar->addAction(Preview1_);
  bar->addAction(Print1_);
  bar->addSeparator();
  bar->addAction(FileExit1_);
  // The button exists only once the action has been added to the bar. Prepare1_ clicks it.
  previewButton_ = qobject_cast<QToolButton*>(bar->widgetForAction(Preview1_));
  // Names each button after its action, for example "tbFileNew1", so that it can be found by
  // object name.
  for (QAction* a : bar->actions())
    if (QWidget* w = bar->widgetForAction(a))
      w->setObjectName(QStringLiteral("tb") + a->objectName());
  // The print button has no hint at all.
  if (QWidget* w = bar->widgetForAction(Print1_)) w->setToolTip(QString());
}

void MainWindow::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar1"));
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(kStatusBarHeight);
  // The widths add up to the client width: 525 + 50 + 50 + 49 = 674. The first panel is made 6
  // pixels narrower, so the panels themselves take 668.
  const int widths[4] = {525, 50, 50, 49};
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel(bar);
    panels_[i]->setObjectName(QStringLiteral("Panel%1").arg(i));
    panels_[i]->setFrameShape(QFrame::Panel);
    panels_[i]->setFrameShadow(QFrame::Sunken);
    panels_[i]->setFixedWidth(widths[i] - (i == 0 ? 6 : 0));
    panels_[i]->setAlignment(i == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    // Permanent widgets are not covered by temporary status bar messages. The stretch of 1 goes to
    // the hint panel.
    bar->addPermanentWidget(panels_[i], i == 0 ? 1 : 0);
  }
}

// Panel 0 is shared by the hint of the focused control and the tips under the mouse; the latest
// text wins, and an empty one clears the panel.
void MainWindow::ShowHint(const QString& text) {
  if (panels_[0]) panels_[0]->setText(text);
}

void MainWindow::UpdateStatusPanels() {
  const QTime t = options_.clock();
  panels_[3]->setText(QStringLiteral("%1:%2").arg(t.hour()).arg(t.minute()));
  // An empty answer means that the state is unknown, and both panels are then blank, as with the
  // locks off.
  const std::optional<LockKeys> keys = options_.lockKeys();
  panels_[2]->setText(keys && keys->numLock ? QStringLiteral("NUM") : QString());
  panels_[1]->setText(keys && keys->capsLock ? QStringLiteral("CAPS") : QString());
}

// Derives the three states from the focused control: a selection in a read-only edit allows
// copying but not cutting, and pasting needs a writable control and text on the clipboard. With
// the focus elsewhere all three are disabled.
void MainWindow::UpdateEditActions() {
  QWidget* w = QApplication::focusWidget();
  bool selection = false, writable = false;
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    selection = e->hasSelectedText();
    writable = !e->isReadOnly();
  } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
    selection = m->textCursor().hasSelection();
    writable = !m->isReadOnly();
  }
  // mimeData can be null, so it is tested before it is asked for text.
  const bool clip =
      QApplication::clipboard()->mimeData() && QApplication::clipboard()->mimeData()->hasText();
  EditCut1_->setEnabled(selection && writable);
  EditCopy1_->setEnabled(selection);
  EditPaste1_->setEnabled(writable && clip);
}

// --- events --------------------------------------------------------------------------------------

bool MainWindow::event(QEvent* event) {
  // Tips of actions and widgets arrive here as events. QMainWindow would show them as a temporary
  // status bar message; they go to panel 0 instead, and true ends the handling.
  if (event->type() == QEvent::StatusTip) {
    ShowHint(static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QMainWindow::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The mail link of the help tab.
  if (watched->property("mailLink").toBool() && event->type() == QEvent::MouseButtonRelease) {
    controller_.SendSuggestion();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The focus is still in the control at this point, so its pending text is written first and
  // CanExit decides on the current data.
  if (auto* e = qobject_cast<DBEdit*>(QApplication::focusWidget())) e->UpdateRecord();
  if (auto* m = qobject_cast<DBMemo*>(QApplication::focusWidget())) m->UpdateRecord();
  if (controller_.CanExit())
    event->accept();
  else
    event->ignore();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Centring and the initial focus belong to the first showing; after that the window keeps the
  // place and page the user left.
  if (!firstShow_) return;
  firstShow_ = false;
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    // On a free area 1920 pixels wide starting at 0, the centre is 959 and half the window 337, so
    // the left edge lands at 622.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  if (DBEdit* cognome = edits_["Cognome"]) {
    // The page is brought to the front first, because a control on a hidden page does not get the
    // focus until it is shown.
    pages_->setCurrentIndex(0);
    cognome->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace ostrevia::ui
