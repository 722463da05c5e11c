// The two performance smoke runs' pictures of the settings panel: the top of the tab after
// 10 frames, then, scrolled to its end, the bottom after 20, as
// "target/{advanced|physics}-performance-{top|scrolled}.png". The "target" folder is not
// created: a run without it stops when the first picture cannot be written.
#pragma once

#include <string>

#include "app/app_state.h"

namespace sf {
class RenderWindow;
}

namespace sorvane {

// The file of the picture taken at `smoke_frames` (10 or 20); empty on other frames or
// outside the performance smoke runs.
std::string smoke_screenshot_path(const AppState& app);

// After drawing, before presenting: takes the picture when one is due; after the first it
// scrolls the settings panel to the end of its tab.
void take_smoke_screenshots(sf::RenderWindow& window, AppState& app);

}  // namespace sorvane
