// Opens and closes one connection of our own to the display the window would use.
#include "app/x11_display_check.h"

// Xlib's macros clash with other headers: keep it last and confined to this file.
#include <X11/Xlib.h>

namespace sorvane {

std::optional<std::string> display_problem(const char* display_name) {
  if (display_name == nullptr || display_name[0] == '\0') {
    return std::string(
        "sorvane needs a graphical display: the DISPLAY environment variable is not set");
  }
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) {
    return "sorvane needs a graphical display: cannot open display \"" +
           std::string(display_name) + "\"";
  }
  XCloseDisplay(display);
  return std::nullopt;
}

}  // namespace sorvane
