// TOstrevAppForm: the main window. It binds the data-aware controls of its seven tabs to the
// one data source of nxDati and its actions to the document controller's commands; it asks
// nothing itself (every question goes through the controller's prompter). It is the
// controller's FormView: Cognome, Nome and the eight weights are read from its edits.
#pragma once

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QTime>
#include <QTimer>
#include <functional>
#include <map>
#include <string>

#include "app/core/document_controller.h"
#include "app/ui/key_state.h"
#include "platform/data/data_source.h"

class QAction;
class QTabWidget;
class QTextBrowser;
class QToolButton;

namespace ostrevia::ui {

class AboutBox;
class DBEdit;

struct MainWindowOptions {
  // The time shown in the clock panel. Default: the current local time.
  std::function<QTime()> clock;
  // The lock key states. Default: ReadX11LockKeys.
  LockKeySource lockKeys;
};

class MainWindow : public QMainWindow, public FormView {
  Q_OBJECT
 public:
  // `controller` must outlive the window; its table is bound at once.
  explicit MainWindow(DocumentController& controller, MainWindowOptions options = {},
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  std::string EditText(const std::string& fieldName) override;

  platform::TDataSource& DataSource1() { return dataSource_; }
  QLabel* Panel(int i) const { return panels_[i]; }
  QTabWidget* PageControl() const { return pages_; }
  AboutBox* About() const { return about_; }
  // Updates the clock and the lock key panels (the 500 ms timer runs it).
  void UpdateStatusPanels();
  // Enables the clipboard actions as the focused control allows.
  void UpdateEditActions();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildActions();
  void BuildMenus();
  void BuildToolBar();
  void BuildStatusBar();
  void BuildPages();
  QWidget* BuildPersonalPage();
  QWidget* BuildGeneralPage();
  QWidget* BuildWeightsPage(bool a1);
  QWidget* BuildBehaviourPage();
  QWidget* BuildEmergencyPage();
  QWidget* BuildHelpPage();
  QAction* MakeAction(const char* name, const QString& text, const QString& hint,
                      const QString& icon);
  void ShowHint(const QString& text);
  void Run(const std::function<void()>& command);

  DocumentController& controller_;
  MainWindowOptions options_;
  platform::TDataSource dataSource_;
  std::map<std::string, DBEdit*> edits_;
  QTabWidget* pages_ = nullptr;
  QLabel* panels_[4] = {};
  QTimer timer_;
  AboutBox* about_ = nullptr;
  QToolButton* previewButton_ = nullptr;
  QAction *FileNew1_ = nullptr, *FileOpen1_ = nullptr, *FileSave1_ = nullptr,
          *FileSaveAs1_ = nullptr, *FileSend1_ = nullptr, *FileExit1_ = nullptr,
          *EditCut1_ = nullptr, *EditCopy1_ = nullptr, *EditPaste1_ = nullptr,
          *HelpAbout1_ = nullptr, *Help1_ = nullptr, *Preview1_ = nullptr, *Print1_ = nullptr,
          *Prepare1_ = nullptr, *ExportPdf1_ = nullptr;
  bool firstShow_ = true;
};

// The fonts of the window: a sans font Debian ships, at the window's pixel sizes.
QFont WindowFont(int pixelSize);

}  // namespace ostrevia::ui
