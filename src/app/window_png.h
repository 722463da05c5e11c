// Saving what the window shows as a PNG file: the benchmark's screenshot beside its report
// and the performance smoke runs' pictures of the settings panel.
//
// The picture is read from the frame being drawn, before it is presented, so it holds
// exactly that frame's pixels at the window's size.
#pragma once

#include <string>

namespace sf {
class RenderWindow;
}

namespace sorvane {

// Writes the current contents of `window` to `path` as a PNG; a picture that cannot be
// written stops the program with "save screenshot {path}" and the reason.
void save_window_png(sf::RenderWindow& window, const std::string& path);

}  // namespace sorvane
