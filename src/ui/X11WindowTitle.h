#pragma once

class QWidget;

namespace x11 {

// On X11 Qt names a window whose title is empty after the application; this empties the
// window's WM_NAME and _NET_WM_NAME again. Call it after the window is shown. Elsewhere, or
// for a window with a title, it does nothing.
void clearWindowTitle(QWidget *window);

} // namespace x11
