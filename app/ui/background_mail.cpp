/*
 * Hands a blocking send to a thread and runs a local event loop until a polled flag reports its
 * end.
 */
#include "app/ui/background_mail.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

namespace ostrevia::ui {

platform::MailSendResult BackgroundMailClient::SendMail(const platform::TMailMessage& message) {
  platform::MailSendResult result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = inner_.SendMail(message);
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(20);
  if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  // The worker writes to locals of this call, so it must end before they go.
  worker.join();
  return result;
}

}  // namespace ostrevia::ui
