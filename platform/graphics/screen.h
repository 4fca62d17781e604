// The screen's resolution as the picture classes see it (our stand-in for the platform's screen
// object). Pictures measure their size in screen pixels; metafiles convert between those pixels
// and hundredths of a millimetre with this resolution.
#pragma once

namespace platform {

// Pixels per inch of the screen. Default: 96. Thread-safe (an atomic setting).
int ScreenPixelsPerInch();
// Sets the screen's pixels per inch. Requires: ppi > 0 (smaller values are ignored).
void SetScreenPixelsPerInch(int ppi);

}  // namespace platform
