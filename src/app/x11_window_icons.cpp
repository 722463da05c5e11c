// Writes the three icons into the window's _NET_WM_ICON property through a short-lived
// connection of our own; the property lives on the server, so SFML's connection sees it.
#include "app/x11_window_icons.h"

// Xlib defines macros (None, Status, Bool) that clash with other headers: keep it last
// and confined to this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <span>

namespace sorvane {
namespace {

void append_icon(std::vector<unsigned long>& data, unsigned long side,
                 std::span<const uint8_t> rgba) {
  data.push_back(side);
  data.push_back(side);
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    unsigned long r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
    data.push_back(a << 24 | r << 16 | g << 8 | b);
  }
}

}  // namespace

std::vector<unsigned long> net_wm_icon_data(const WindowIcons& icons) {
  std::vector<unsigned long> data;
  data.reserve(3 * 2 + 16 * 16 + 32 * 32 + 64 * 64);
  append_icon(data, 16, icons.small);
  append_icon(data, 32, icons.medium);
  append_icon(data, 64, icons.big);
  return data;
}

bool set_x11_window_icons(unsigned long window, const WindowIcons& icons) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  std::vector<unsigned long> data = net_wm_icon_data(icons);
  Atom net_wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
  XChangeProperty(display, static_cast<::Window>(window), net_wm_icon, XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace sorvane
