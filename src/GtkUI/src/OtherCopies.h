// The windows of other copies of this program on the display (kept apart from the shell's sources:
// the X headers define names the others use).
#pragma once

#include <gdk/gdk.h>

namespace Bootstrapper {

// Whether a window of another copy of this program (its class, another process) stands with its
// top left corner at x, y of the screen. False on a display other than X11's.
bool OtherCopyAt(GdkDisplay* display, int x, int y);

}  // namespace Bootstrapper
