// SIGTERM and SIGINT close the window the way its close box does (the exit routine runs, the
// shutdown steps follow), instead of killing the program with its working files left behind.
#pragma once

#include <QWidget>

namespace ostrevia::ui {

// Catches the signals from now on (call once, first thing): one that arrives before the window
// exists waits for it.
void CatchTerminationSignals();
// Closes `window` when a caught signal arrives (also for one that arrived before).
void CloseOnTerminationSignals(QWidget* window);

}  // namespace ostrevia::ui
