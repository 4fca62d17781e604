// ostrevia: the yearly report of the Corvanza's senior officers.
//
//   ostrevia [FILE.nx1]
//
// Starts the window on a blank report (or, given a report file, opens it without the dialog).
// A second start while the program runs hands the file to the running window and ends.
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <memory>

#include "app/core/document_controller.h"
#include "app/core/messages.h"
#include "app/ui/application.h"
#include "app/ui/background_mail.h"
#include "app/ui/db_controls.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_prompter.h"
#include "app/ui/single_instance.h"
#include "app/ui/termination.h"
#include "app/ui/text.h"
#include "platform/locale/format_settings.h"
#include "platform/mail/mail_client.h"

namespace {

std::string ResourceBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// The mail recipients, settings in ~/.config/Ostrevia/Ostrevia.conf; written with their
// defaults (in the reserved .example domain) on the first start so that they can be edited.
void ReadMailSettings(std::string* report, std::string* suggestion) {
  QSettings settings(QStringLiteral("Ostrevia"), QStringLiteral("Ostrevia"));
  const QString kDefault = QStringLiteral("relazioni@corvanza.example");
  if (!settings.contains(QStringLiteral("mail/reportRecipient")))
    settings.setValue(QStringLiteral("mail/reportRecipient"), kDefault);
  if (!settings.contains(QStringLiteral("mail/suggestionRecipient")))
    settings.setValue(QStringLiteral("mail/suggestionRecipient"), kDefault);
  *report = settings.value(QStringLiteral("mail/reportRecipient")).toString().toStdString();
  *suggestion = settings.value(QStringLiteral("mail/suggestionRecipient")).toString().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrevia;
  ui::CatchTerminationSignals();
  ui::Application app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ostrevia"));
  QApplication::setApplicationDisplayName(QStringLiteral("Ostrevia"));
  QApplication::setDesktopFileName(QStringLiteral("ostrevia"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/ostrevia.svg")));
  ui::LoadItalianTranslation(app);
  app.setFont(ui::WindowFont(11));

  // Dates as the edit mask writes them: day/month/four-digit year.
  platform::TFormatSettings formats = platform::TFormatSettings::FromProcessLocale();
  formats.ShortDateFormat = "dd/mm/yyyy";
  formats.DateSeparator = "/";
  platform::SetCurrentFormatSettings(formats);

  const QString workDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (docs.isEmpty()) docs = QDir::homePath();
  const QStringList args = QApplication::arguments().mid(1);
  const QString fileArg = args.isEmpty() ? QString() : QFileInfo(args.first()).absoluteFilePath();

  ControllerConfig config;
  config.workingDirectory = ui::ToUtf8(workDir);
  config.dataDirectory = ui::ToUtf8(docs + QStringLiteral("/Ostrevia"));
  config.templateBytes = ResourceBytes(QStringLiteral(":/files/relazione.rtf"));
  config.blankTableBytes = ResourceBytes(QStringLiteral(":/files/dati.nx1"));
  ReadMailSettings(&config.reportRecipient, &config.suggestionRecipient);

  ui::QtPrompter prompter;
  platform::XdgEmailClient xdgMail;
  ui::BackgroundMailClient mail(xdgMail);
  ControllerServices services;
  services.prompter = &prompter;
  services.mail = &mail;
  DocumentController controller(config, services);
  app.SetErrorHandler([&](const std::string& m) { prompter.ShowError(m); });
  ui::SetDataControlErrorHandler([&](const std::string& m) { prompter.ShowError(m); });

  if (controller.Startup() == StartupResult::kAlreadyRunning) {
    ui::NotifyRunningInstance(workDir, fileArg);
    QMessageBox::information(nullptr, QStringLiteral("Ostrevia"),
                             QString::fromUtf8(msg::kAlreadyRunning));
    return 0;
  }

  ui::MainWindow window(controller);
  controller.SetView(&window);
  prompter.SetParent(&window);
  ui::InstanceServer server(workDir, [&](const QString& file) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
    if (!file.isEmpty()) controller.OpenFile(ui::ToUtf8(file));
  });
  window.show();
  if (!fileArg.isEmpty()) controller.OpenFile(ui::ToUtf8(fileArg));
  // SIGTERM and SIGINT (the session ending, a kill) close the window as its close box does.
  ui::CloseOnTerminationSignals(&window);
  const int rc = app.exec();
  controller.Shutdown();
  return rc;
}
