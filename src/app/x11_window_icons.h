// Handing all three icon sizes to the X11 window manager. SFML's setIcon takes a single
// image; the _NET_WM_ICON property holds several, and the window manager picks the size
// it needs for title bar, task list or switcher.
#pragma once

#include <cstdint>
#include <vector>

#include "app/window_config.h"

namespace sorvane {

// The _NET_WM_ICON value: for each icon width, height, then one ARGB word per pixel.
// (Xlib wants each 32-bit item in an unsigned long.)
std::vector<unsigned long> net_wm_icon_data(const WindowIcons& icons);

// Sets _NET_WM_ICON on the X window `window` (SFML's system handle). False when no X
// display can be opened; the window then keeps the single icon SFML gave it.
bool set_x11_window_icons(unsigned long window, const WindowIcons& icons);

}  // namespace sorvane
