/*
 * Passes Qt's event delivery through a catch-all, so that an exception thrown by an event handler
 * ends in the installed error handler or, without one, in the standard error box, and the event
 * loop goes on.
 */
#include "app/ui/application.h"

#include <QLibraryInfo>
#include <QTranslator>
#include <exception>

#include "app/ui/qt_prompter.h"
#include "app/ui/text.h"

namespace ostrevia::ui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("Unknown error");
  }
  // After an exception the event is reported as not handled.
  return false;
}

void Application::ShowException(const std::string& message) {
  if (handler_)
    handler_(message);
  else
    ShowStandardError(nullptr, FromMessage(message));
}

bool LoadItalianTranslation(QApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QLocale(QLocale::Italian, QLocale::Italy), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // The application is already the translator's parent and would keep a failed one until exit.
    delete translator;
    return false;
  }
  app.installTranslator(translator);
  return true;
}

}  // namespace ostrevia::ui
