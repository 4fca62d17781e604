// The main window driven with keys and clicks under the offscreen platform, on the real report
// table chain; questions are answered by the scripted prompter.
#include "app/ui/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/core/app_test_support.h"
#include "app/core/messages.h"
#include "app/ui/about_box.h"
#include "app/ui/application.h"
#include "app/ui/db_controls.h"
#include "platform/locale/format_settings.h"

namespace ostrevia::ui {
namespace {

using namespace ostrevia::testing;
using platform::TDataSetState;

// Key presses, clicks and menu actions go to a real main window, and their effect is read from its
// controls, the table behind them and the recorded prompts and mails. SetUp starts the controller
// before the window is built on it, then registers the window as the controller's view. Helpers
// find controls by object name and send keys to whatever holds the focus, so a page has to be
// selected before its controls are typed into. Prompts gather across steps, which is why tests
// clear the prompter between checks. The last test saves a typed report and reads it back with a
// separate tool.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // A pipe that could not be opened skips both the reading and the close, and the result is empty
  // text.
  if (p) ::pclose(p);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedPrompter prompter;
  RecordingMail mail;
  RecordingShell shell;
  // Read by the window through the clock callback, so a test sets the time by assigning here and
  // calling UpdateStatusPanels.
  QTime now{12, 0};
  // No value stands for an unknown lock-key state, which is different from both keys being off.
  std::optional<LockKeys> keys;
  std::unique_ptr<DocumentController> c;
  std::unique_ptr<MainWindow> w;

  void SetUp() override {
    // Starts from the defaults, so nothing set by an earlier test carries over, and fixes
    // day-first dates before any date is typed.
    platform::TFormatSettings f = platform::TFormatSettings::Default();
    f.ShortDateFormat = "dd/mm/yyyy";
    f.DateSeparator = "/";
    platform::SetCurrentFormatSettings(f);
    ControllerConfig config;
    config.workingDirectory = dir / "work";
    config.dataDirectory = dir / "Documenti/Ostrevia";
    config.templateBytes = ReadFile(OSTREVIA_TEMPLATE_PATH);
    config.blankTableBytes = ReadFile(OSTREVIA_BLANK_TABLE_PATH);
    config.reportRecipient = "relazioni@corvanza.example";
    config.suggestionRecipient = "relazioni@corvanza.example";
    ControllerServices s;
    s.prompter = &prompter;
    s.mail = &mail;
    s.shell = &shell;
    c = std::make_unique<DocumentController>(config, s);
    // Errors raised by the data controls land in the same list as the controller's, so one look at
    // prompter.errors covers both. The handler captures this fixture, so TearDown has to remove
    // it.
    SetDataControlErrorHandler([this](const std::string& m) { prompter.ShowError(m); });
    ASSERT_EQ(c->Startup(), StartupResult::kStarted);
    ASSERT_TRUE(c->ChainOpen()) << (prompter.errors.empty() ? "" : prompter.errors[0]);
    MainWindowOptions options;
    options.clock = [this] { return now; };
    options.lockKeys = [this] { return keys; };
    w = std::make_unique<MainWindow>(*c, options);
    c->SetView(w.get());
    w->show();
    // Key events need a focused widget, so the window must be on show and its pending events
    // handled before a test begins.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QApplication::processEvents();
  }
  // The window refers to the controller and therefore goes first.
  void TearDown() override {
    w.reset();
    c.reset();
    SetDataControlErrorHandler(nullptr);
  }

  // Matches both the object name and the class T. A miss is recorded as a test failure and null is
  // returned, as the check does not stop the test.
  template <typename T = QWidget>
  T* Find(const char* name) {
    T* found = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The data control that has the focus (a radio button stands for its group).
  QString FocusName() {
    QWidget* f = QApplication::focusWidget();
    if (!f) return "(none)";
    // Gives the name of the button's parent, so a whole radio group counts as one stop in the tab
    // order.
    if (qobject_cast<QRadioButton*>(f)) return f->parentWidget()->objectName();
    return f->objectName();
  }
  void Focus(const char* name) {
    QWidget* wdg = Find(name);
    // Passing the Tab reason makes the control react as it would when reached from the keyboard.
    wdg->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
  }
  // Keys are sent to the widget that really has the focus, which need not be the named one. With
  // replace set, Ctrl+A selects the old content and the first key overwrites it. The control keeps
  // the focus afterwards.
  void TypeInto(const char* name, const QString& text, bool replace = true) {
    Focus(name);
    QWidget* f = QApplication::focusWidget();
    if (replace) QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
    for (QChar ch : text) {
      if (ch == QLatin1Char('\n')) {
        QTest::keyClick(f, Qt::Key_Return);
      } else if (ch.unicode() < 128) {
        QTest::keyClick(f, ch.toLatin1());
      } else {
        // A letter the test keyboard has no key for arrives as text, as from an input method.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        // sendEvent delivers at once and does not take ownership, so events on the stack will do.
        QApplication::sendEvent(f, &press);
        QApplication::sendEvent(f, &release);
      }
    }
  }
  // The result holds the start as well as each stop: 34 steps give 35 names.
  std::vector<QString> TabWalk(const char* start, int steps) {
    Focus(start);
    std::vector<QString> seen{FocusName()};
    for (int i = 0; i < steps; ++i) {
      // The focus widget is asked for again at each step, because the previous Tab moved it. The
      // walk also crosses multi-line controls such as dbPrecedenti, where Tab has to move on and
      // not be typed as text.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen.push_back(FocusName());
    }
    return seen;
  }
};

TEST_F(WindowTest, StartsInCognomeAndTypingPutsTheTableIntoEditState) {
  EXPECT_EQ(w->PageControl()->currentIndex(), 0);
  EXPECT_EQ(FocusName(), "dbCognome");
  EXPECT_EQ(c->Table().State(), TDataSetState::dsBrowse);
  QTest::keyClicks(QApplication::focusWidget(), "Rossi");
  // Typing alone is enough to leave browse state; no command has to start the edit.
  EXPECT_EQ(c->Table().State(), TDataSetState::dsEdit);
  EXPECT_EQ(Find<QLineEdit>("dbCognome")->text(), "Rossi");
  // Moves the focus on before the field is read, so the value has been handed from the control to
  // the table.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(c->Table().FieldByName("Cognome")->AsString(), "Rossi");
  // Upper case for the province; the window title and the fixed size.
  TypeInto("dbProvincia", "rm");
  EXPECT_EQ(Find<QLineEdit>("dbProvincia")->text(), "RM");
  EXPECT_EQ(w->windowTitle(),
            QString::fromUtf8("Relazione sull'attività svolta dai dirigenti della Corvanza"));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(WindowTest, TabMovesThroughThePersonalAndTheObjectivesTabsInTheirOrder) {
  const std::vector<QString> personal = TabWalk("dbCognome", 34);
  const std::vector<QString> expected1 = {"dbCognome",     "dbNome",
                                          "dbLuogo",       "dbProvincia",
                                          "dbNascita",     "dbQualifica",
                                          "dbDecorrenza",  "dbSede3112",
                                          "dbUfficio3112", "dbIncarico3112",
                                          "dbPrecedenti",  "dbIncarichi",
                                          "dbCorsi",       "dbPubblicazioni",
                                          "dbStudio",      "dbProfessionali",
                                          "dbIdoneita",    "dbDimora",
                                          "dbTelefono",    "dbStatoCivile",
                                          "dbConiuge",     "dbAttivitaConiuge",
                                          "dbFigli",       "dbScuola",
                                          "dbLingue",      "dbInformatica",
                                          "dbAltre",       "dbGradimento",
                                          "dbAspImpiego",  "dbAspUfficio",
                                          "dbPersonali",   "dbFamiliari",
                                          "dbConvivente",  "dbAttivitaConvivente",
                                          "dbVarie"};
  EXPECT_EQ(personal, expected1);

  // Page indexes count from 0, so 2 is the third tab. Its page must be current before its controls
  // can take the focus.
  w->PageControl()->setCurrentIndex(2);
  QApplication::processEvents();
  // Fifteen steps give 16 names: three controls for each of four objectives, then four single
  // ones.
  const std::vector<QString> a1 = TabWalk("dbObiettivi1", 15);
  const std::vector<QString> expected3 = {
      "dbObiettivi1",  "dbPeso1",   "dbRisultati1", "dbObiettivi2", "dbPeso2", "dbRisultati2",
      "dbObiettivi3",  "dbPeso3",   "dbRisultati3", "dbObiettivi4", "dbPeso4", "dbRisultati4",
      "dbTipologiaA1", "dbUnitaA1", "dbSpesaA1",    "dbPropostaA1"};
  EXPECT_EQ(a1, expected3);
}

TEST_F(WindowTest, SixtyOneIsRefusedAndTheTotalsFollow) {
  w->PageControl()->setCurrentIndex(2);
  QApplication::processEvents();
  // The refusal comes while typing, without leaving the control. Both the control and the field
  // then hold 0, not the 6 that the first key alone would have given.
  TypeInto("dbPeso1", "61");
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kWeightsOver});
  EXPECT_EQ(Find<QLineEdit>("dbPeso1")->text(), "0");
  EXPECT_EQ(c->Table().FieldByName("Peso1")->AsInteger(), 0);
  prompter.Clear();
  // 25 + 15 makes the first total 40. With the 20 typed into dbPeso5 on the next page, both tables
  // together reach 60, which is accepted without a message.
  TypeInto("dbPeso2", "25");
  TypeInto("dbPeso3", "15");
  EXPECT_EQ(Find<QLabel>("dbTotalePesiA1")->text(), "40");
  w->PageControl()->setCurrentIndex(3);
  QApplication::processEvents();
  TypeInto("dbPeso5", "20");
  EXPECT_EQ(Find<QLabel>("dbTotalePesiA2")->text(), "20");
  EXPECT_TRUE(prompter.shown.empty());
  // One more makes 61 over the two tables, so it is refused although the second table alone would
  // hold just 21. The limit applies to the sum of both.
  TypeInto("dbPeso6", "1");
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kWeightsOver});
  EXPECT_EQ(Find<QLineEdit>("dbPeso6")->text(), "0");
}

TEST_F(WindowTest, PanelZeroShowsTheLongHintOfWhatIsPointedAtOrFocused) {
  QWidget* save = Find("tbFileSave1");
  // An Enter event sent by hand stands for the mouse pointer, so the test does not depend on where
  // the pointer is.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(save, &enter);
  EXPECT_EQ(w->Panel(0)->text(), "Salva il file corrente");
  EXPECT_EQ(save->toolTip(), "Salva");
  QWidget* decorrenza = Find("dbDecorrenza");
  QApplication::sendEvent(decorrenza, &enter);
  EXPECT_EQ(w->Panel(0)->text(),
            "Decorrenza qualifica!Indicare la decorrenza della qualifica rivestita dal dirigente");
  // Focus replaces the hint although no Leave event was sent to the control last pointed at: the
  // latest of the two decides.
  Focus("dbNome");
  EXPECT_EQ(w->Panel(0)->text(), "Inserire il nome del dirigente");
}

TEST_F(WindowTest, NoLabelOrListValueIsCutInTheFontsOfThisDesktop) {
  // The about box is listed beside the window so that its labels are measured too. Labels on pages
  // not on show are also found, because the search does not look at visibility.
  std::vector<QWidget*> roots{w.get(), w->About()};
  for (QWidget* root : roots) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
      // Empty labels and pictures have no text to cut; the status bar's labels are passed over as
      // well.
      if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
      if (label->parent() == w->statusBar()) continue;
      const QRect box = label->contentsRect();
      // A wrapping label is cut when the height it needs at its width exceeds its box. Any other
      // label is cut when its text is wider than the box.
      if (label->wordWrap()) {
        EXPECT_LE(label->heightForWidth(box.width()), box.height()) << label->text().toStdString();
      } else {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), box.width())
            << label->text().toStdString();
      }
    }
  }
  auto* qualifica = Find<QComboBox>("dbQualifica");
  for (int i = 0; i < qualifica->count(); ++i) {
    qualifica->setCurrentIndex(i);
    // The style is asked for the rectangle that really shows the text, as the arrow and frame take
    // up part of the control's width.
    QStyleOptionComboBox option;
    option.initFrom(qualifica);
    const QRect text = qualifica->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                          QStyle::SC_ComboBoxEditField, qualifica);
    EXPECT_LE(qualifica->fontMetrics().horizontalAdvance(qualifica->itemText(i)), text.width())
        << qualifica->itemText(i).toStdString();
  }
}

TEST(ApplicationTest, AnExceptionReachingTheEventLoopIsShownAndTheProgramGoesOn) {
  // The cast holds only if the test program creates its application object as this Application
  // class.
  auto* app = static_cast<Application*>(QCoreApplication::instance());
  std::vector<std::string> shown;
  // The handler refers to a local vector, so it has to be removed before the test returns.
  app->SetErrorHandler([&](const std::string& m) { shown.push_back(m); });
  // The callback of a zero timer is run by the event loop, so the exception passes through the
  // application's handling and not straight into the test body.
  QTimer::singleShot(0, [] { throw std::runtime_error("Cannot create file /x/OutFile.doc"); });
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(shown, std::vector<std::string>{"Cannot create file /x/OutFile.doc"});
  bool ran = false;
  // A second timer that still fires shows that the loop goes on delivering events after the
  // exception.
  QTimer::singleShot(0, [&] { ran = true; });
  QApplication::processEvents();
  EXPECT_TRUE(ran);
  app->SetErrorHandler(nullptr);
}

TEST_F(WindowTest, TheClockAndTheLockKeyPanels) {
  now = QTime(9, 5);
  keys = LockKeys{true, false};
  w->UpdateStatusPanels();
  // Hours and minutes are shown without leading zeros: five past nine is "9:5".
  EXPECT_EQ(w->Panel(3)->text(), "9:5");
  EXPECT_EQ(w->Panel(1)->text(), "CAPS");
  EXPECT_EQ(w->Panel(2)->text(), "");
  now = QTime(23, 59);
  // With the key state unknown, the CAPS text shown before must disappear and not linger.
  keys.reset();
  w->UpdateStatusPanels();
  EXPECT_EQ(w->Panel(3)->text(), "23:59");
  EXPECT_EQ(w->Panel(1)->text(), "");
}

TEST_F(WindowTest, MenusAndShortcutsRunTheirCommands) {
  QWidget* focus = QApplication::focusWidget();
  QTest::keyClick(focus, Qt::Key_S, Qt::ControlModifier);  // Save -> Save As -> names missing
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kNeedName});
  prompter.Clear();
  // Queued before the shortcut, because the question is asked and answered while the key press is
  // being handled.
  prompter.answers.push_back(kCancel);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kNewQuestion});
  prompter.Clear();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::ControlModifier);
  // Only the request for a file is counted; no file name was queued, so no report is opened here.
  EXPECT_EQ(prompter.openRequests.size(), 1u);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
  EXPECT_EQ(w->PageControl()->currentIndex(), 6);
  // Every tab caption is on show (wrapped onto rows) and selects its tab.
  for (int i = 1; i <= 7; ++i) {
    QToolButton* tab = Find<QToolButton>(("tab" + std::to_string(i)).c_str());
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->isVisible());
    EXPECT_LE(tab->geometry().right(), w->width());
    QTest::mouseClick(tab, Qt::LeftButton);
    // Tab names count from 1 and page indexes from 0, so "tab7" leads to index 6, the page F1
    // opened above.
    EXPECT_EQ(w->PageControl()->currentIndex(), i - 1);
  }
  Find<QAction>("FilePrint1")->trigger();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kPrintButtonInfo});
  prompter.Clear();
  // No report has been saved in this test, so both preparing the print and sending stop with their
  // request to save first.
  Find<QAction>("FilePrepare1")->trigger();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kPrintNeedSave});
  prompter.Clear();
  Find<QAction>("FileSend1")->trigger();
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{msg::kSendNeedSave});
  // The clipboard actions follow the focused edit.
  w->PageControl()->setCurrentIndex(0);
  TypeInto("dbLuogo", "Roma");
  // Called directly so that the actions match the selection at this moment. Freshly typed text has
  // nothing selected, hence Copy is off until Ctrl+A.
  w->UpdateEditActions();
  EXPECT_FALSE(Find<QAction>("EditCopy1")->isEnabled());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
  w->UpdateEditActions();
  EXPECT_TRUE(Find<QAction>("EditCut1")->isEnabled());
  EXPECT_TRUE(Find<QAction>("EditCopy1")->isEnabled());
  // Cut empties the control and Paste brings the text back, so the pair also shows that the
  // clipboard received it.
  Find<QAction>("EditCut1")->trigger();
  EXPECT_EQ(Find<QLineEdit>("dbLuogo")->text(), "");
  Find<QAction>("EditPaste1")->trigger();
  EXPECT_EQ(Find<QLineEdit>("dbLuogo")->text(), "Roma");
  // The mail link of the help tab.
  QLabel* link = Find<QLabel>("lbEMail");
  QTest::mouseClick(link, Qt::LeftButton);
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].Subject, "Suggerimenti o richieste di chiarimenti");
}

TEST_F(WindowTest, TheAboutBoxTogglesItsCreditsLineAndKeepsIt) {
  AboutBox* about = w->About();
  about->show();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(about->OKButton()));
  EXPECT_FALSE(about->Easteregg()->isVisible());
  // Each double click on the icon switches the line between shown and hidden.
  QTest::mouseDClick(about->ProgramIcon(), Qt::LeftButton);
  EXPECT_TRUE(about->Easteregg()->isVisible());
  QTest::mouseClick(about->OKButton(), Qt::LeftButton);
  EXPECT_FALSE(about->isVisible());
  about->show();
  QApplication::processEvents();
  // Closing and showing the box again does not reset the line; only another double click hides it.
  EXPECT_TRUE(about->Easteregg()->isVisible());
  QTest::mouseDClick(about->ProgramIcon(), Qt::LeftButton);
  EXPECT_FALSE(about->Easteregg()->isVisible());
  QTest::mouseClick(about->MailLink(), Qt::LeftButton);
  EXPECT_EQ(mail.sent.size(), 1u);
  about->hide();
}

TEST_F(WindowTest, AReportTypedWithTheKeyboardAndSavedWithCtrlSReadsBack) {
  TypeInto("dbCognome", "Rossi");
  TypeInto("dbNome", QString::fromUtf8("Niccolò"));
  TypeInto("dbLuogo", QString::fromUtf8("Forlì"));
  TypeInto("dbProvincia", "fc");
  // Typed as digits only, without separators; the date control has to make 12/03/1970 of them.
  TypeInto("dbNascita", "12031970");
  Focus("dbQualifica");
  // Down on a list with nothing chosen yet takes the first entry, which the export below shows as
  // "Dirigente superiore".
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // first value
  // The newline is sent as Return and has to end up as CR LF in the saved memo.
  TypeInto("dbPrecedenti", "Roma, questura\nNapoli, prefettura");
  Focus("dbIdoneita");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);  // "Assoluta"
  w->PageControl()->setCurrentIndex(1);
  TypeInto("dbAnno", "2026");
  TypeInto("dbFunzione", "Dirigente della divisione");
  w->PageControl()->setCurrentIndex(2);
  TypeInto("dbObiettivi1", QString::fromUtf8("Ridurre i tempi di attesa"));
  TypeInto("dbPeso1", "30");
  w->PageControl()->setCurrentIndex(3);
  // 30 here and 30 in dbPeso1 make exactly 60, the highest sum accepted, so no message may appear.
  TypeInto("dbPeso5", "30");
  w->PageControl()->setCurrentIndex(4);
  TypeInto("dbB1", "Pianificazione trimestrale");
  w->PageControl()->setCurrentIndex(5);
  TypeInto("dbC2", "Sportello digitale");
  ASSERT_TRUE(prompter.errors.empty()) << prompter.errors[0];

  const std::string target = dir / "Documenti/Ostrevia/RossiNiccolò.nx1";
  prompter.saveAnswers.push_back(target);
  // The report has no file name yet, so Save turns into Save As: one request, with the data folder
  // and a name made of surname and first name.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
  ASSERT_EQ(prompter.saveRequests.size(), 1u);
  EXPECT_EQ(prompter.saveRequests[0].folder, dir / "Documenti/Ostrevia");
  EXPECT_EQ(prompter.saveRequests[0].presetName, "RossiNiccolò");
  ASSERT_TRUE(prompter.errors.empty()) << prompter.errors[0];
  EXPECT_TRUE(prompter.shown.empty()) << prompter.shown[0].text;
  ASSERT_EQ(c->CurrentFileName(), target);

  // Reading the file with the separate tool shows what was really written, independently of the
  // controller and its open table.
  const std::string exported = Shell(std::string(NX1TOOL_PATH) + " export '" + target + "' --json");
  const nlohmann::json rows = nlohmann::json::parse(exported);
  ASSERT_EQ(rows.size(), 1u);
  const nlohmann::json& r = rows[0];
  EXPECT_EQ(r["Cognome"], "Rossi");
  EXPECT_EQ(r["Nome"], "Niccolò");
  EXPECT_EQ(r["Luogo"], "Forlì");
  EXPECT_EQ(r["Provincia"], "FC");
  // Only the year is looked for, so the check does not depend on how the tool writes a date.
  EXPECT_NE(r["Data"].dump().find("1970"), std::string::npos) << r["Data"].dump();
  EXPECT_EQ(r["Qualifica"], "Dirigente superiore");
  EXPECT_EQ(r["Precedenti"], "Roma, questura\r\nNapoli, prefettura");
  EXPECT_EQ(r["Idoneita"], "Assoluta");
  EXPECT_EQ(r["Anno"], 2026);
  EXPECT_EQ(r["Funzione"], "Dirigente della divisione");
  EXPECT_EQ(r["Obiettivi1"], "Ridurre i tempi di attesa");
  EXPECT_EQ(r["Peso1"], 30);
  EXPECT_EQ(r["Peso5"], 30);
  // The totals were not typed; they were worked out from the weights and must be stored with the
  // record.
  EXPECT_EQ(r["TotalePesiA1"], 30);
  EXPECT_EQ(r["TotalePesiA2"], 30);
  EXPECT_EQ(r["B1"], "Pianificazione trimestrale");
  EXPECT_EQ(r["C2"], "Sportello digitale");
}

}  // namespace
}  // namespace ostrevia::ui
