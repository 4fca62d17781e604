/*
 * Signal handlers may not call Qt, so the handler only writes a byte to a pipe, and a notifier in
 * the event loop closes the window. An early byte waits in the pipe.
 */
#include "app/ui/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace ostrevia::ui {

namespace {
int gPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &c, 1);
}
}  // namespace

void CatchTerminationSignals() {
  if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void CloseOnTerminationSignals(QWidget* window) {
  CatchTerminationSignals();
  if (gPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char buffer[16];
    // Emptying the non-blocking pipe first lets several queued signals cause one close.
    while (::read(gPipe[0], buffer, sizeof buffer) > 0) {
    }
    window->close();
  });
}

}  // namespace ostrevia::ui
