/*
 * Passes a file name from a second start to the running instance over a local socket. Both sides
 * compute the socket name from the directory string, so they must spell it identically. The
 * message is UTF-8 text ended by a newline, and the server hangs up after taking it.
 */
#include "app/ui/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalSocket>

namespace ostrevia::ui {

QString InstanceSocketName(const QString& workingDirectory) {
  // Hashing gives a short name without path separators, whatever the directory's length.
  const QByteArray hash =
      QCryptographicHash::hash(workingDirectory.toUtf8(), QCryptographicHash::Sha1).toHex();
  return QStringLiteral("ostrevia-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash.left(16)));
}

InstanceServer::InstanceServer(const QString& workingDirectory,
                               std::function<void(const QString&)> onRequest, QObject* parent)
    : QObject(parent), onRequest_(std::move(onRequest)) {
  const QString name = InstanceSocketName(workingDirectory);
  // Only this instance holds the working directory's lock, so a socket left by a crashed one
  // may be removed.
  QLocalServer::removeServer(name);
  // Must precede listen, which applies the option when it creates the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(name);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        const QByteArray data = socket->readAll();
        if (!data.endsWith('\n')) return;
        socket->disconnectFromServer();
        // Drops the newline; a message of only "\n" yields an empty name.
        onRequest_(QString::fromUtf8(data.chopped(1)));
      });
    }
  });
}

bool NotifyRunningInstance(const QString& workingDirectory, const QString& file) {
  QLocalSocket socket;
  socket.connectToServer(InstanceSocketName(workingDirectory));
  if (!socket.waitForConnected(2000)) return false;
  socket.write(file.toUtf8() + '\n');
  socket.flush();
  socket.waitForBytesWritten(2000);
  // The server's hang-up ends this wait early.
  socket.waitForDisconnected(2000);
  return true;
}

}  // namespace ostrevia::ui
