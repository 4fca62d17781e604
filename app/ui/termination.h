// SIGTERM and SIGINT close the window the way its close box does (the exit routine runs, the
// shutdown steps follow), instead of killing the program with its working files left behind.
#pragma once

#include <QWidget>

namespace ostrevia::ui {

// Installs the handlers; `window` is closed when a signal arrives. Call once.
void CloseOnTerminationSignals(QWidget* window);

}  // namespace ostrevia::ui
