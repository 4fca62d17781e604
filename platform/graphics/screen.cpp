/*
 * Keeps one process-wide resolution in an atomic integer; relaxed ordering suffices because no
 * other data is published through it.
 */
#include "platform/graphics/screen.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> screenPixelsPerInch{96};
}  // namespace

int ScreenPixelsPerInch() { return screenPixelsPerInch.load(std::memory_order_relaxed); }

void SetScreenPixelsPerInch(int ppi) {
  if (ppi > 0) screenPixelsPerInch.store(ppi, std::memory_order_relaxed);
}

}  // namespace platform
