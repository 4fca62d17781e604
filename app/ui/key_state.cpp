/*
 * Reads the lock indicators by name through the X keyboard extension and masks out a lock key
 * being held down; built without the X11 headers, it answers nothing.
 */
#include "app/ui/key_state.h"

#include <QGuiApplication>

#if __has_include(<X11/XKBlib.h>)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#define OSTREVIA_HAVE_X11 1
#endif

namespace ostrevia::ui {

#ifdef OSTREVIA_HAVE_X11
namespace {

// The keymap holds one bit per key code: code 66 is bit 2 of byte 8. Code 0 means that no key
// carries the symbol.
bool KeyHeld(Display* display, const char keymap[32], KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  return code != 0 && (keymap[code / 8] & (1 << (code % 8))) != 0;
}

bool IndicatorOn(Display* display, const char* name) {
  Bool on = False;
  // True looks the atom up without creating it; an unknown name gives None.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return false;
  if (!XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr)) return false;
  return on == True;
}

}  // namespace
#endif

std::optional<LockKeys> ReadX11LockKeys() {
#ifdef OSTREVIA_HAVE_X11
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return std::nullopt;
  char keymap[32] = {};
  XQueryKeymap(display, keymap);
  LockKeys keys;
  keys.capsLock = IndicatorOn(display, "Caps Lock") && !KeyHeld(display, keymap, XK_Caps_Lock);
  keys.numLock = IndicatorOn(display, "Num Lock") && !KeyHeld(display, keymap, XK_Num_Lock);
  return keys;
#else
  return std::nullopt;
#endif
}

}  // namespace ostrevia::ui
