// Bringing the running instance forward: the first instance listens on a local socket named
// after its working directory; a second start (which found the working directory locked)
// connects and hands over the file given on its command line (or nothing), and the first one
// raises its window and opens that file.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace ostrevia::ui {

// The socket name for a working directory (private to the user: the name carries the user id).
QString InstanceSocketName(const QString& workingDirectory);

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  // `onRequest` gets the file handed over (empty: only raise the window).
  InstanceServer(const QString& workingDirectory, std::function<void(const QString&)> onRequest,
                 QObject* parent = nullptr);
  bool Listening() const { return server_.isListening(); }

 private:
  QLocalServer server_;
  std::function<void(const QString&)> onRequest_;
};

// Hands `file` to the running instance. Answers whether it was reached.
bool NotifyRunningInstance(const QString& workingDirectory, const QString& file);

}  // namespace ostrevia::ui
