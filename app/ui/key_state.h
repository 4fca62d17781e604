// The Caps Lock and Num Lock indicators for the status bar.
//
// On X11 the indicator state comes from the keyboard extension (XkbGetNamedIndicator); a lock
// key that is being held down at that moment counts as off (XQueryKeymap). Without an X11
// display (the offscreen platform, native Wayland) both read as unknown, and the panels stay
// empty. Tests inject their own source.
#pragma once

#include <functional>
#include <optional>

namespace ostrevia::ui {

struct LockKeys {
  bool capsLock = false;
  bool numLock = false;
};

using LockKeySource = std::function<std::optional<LockKeys>()>;

// The X11 source; answers nothing when the application has no X11 display.
std::optional<LockKeys> ReadX11LockKeys();

}  // namespace ostrevia::ui
