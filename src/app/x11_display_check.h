// Whether a window can be opened at all: the X display named by DISPLAY must be set and
// answer. The window library aborts the process with its own message when it cannot
// connect, so the entry asks first and stops with one clear line instead.
#pragma once

#include <optional>
#include <string>

namespace sorvane {

// None when the display `display_name` (DISPLAY's value, null when unset) opens; otherwise
// the line to stop with.
std::optional<std::string> display_problem(const char* display_name);

}  // namespace sorvane
