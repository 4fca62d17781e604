// The application object: an exception that reaches the event loop is shown in the standard
// error box (through the handler set here) and the program keeps running.
#pragma once

#include <QApplication>
#include <functional>
#include <string>

namespace ostrevia::ui {

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // Default: the standard error box without a parent.
  void SetErrorHandler(std::function<void(const std::string&)> handler) {
    handler_ = std::move(handler);
  }
  void ShowException(const std::string& message);

 private:
  std::function<void(const std::string&)> handler_;
};

// Loads Qt's own Italian translation (standard buttons "Sì", "No", "Annulla"). Answers whether
// it was found.
bool LoadItalianTranslation(QApplication& app);

}  // namespace ostrevia::ui
