// The frame's own scenario overlays, drawn last: the LOAD list under the top bar, the save
// dialog and the saving box with its progress bar. They read the application state and
// change nothing.
#pragma once

namespace sf {
class RenderTarget;
}

namespace sorvane {

struct AppState;

// The list while it is open, then the dialog while it is open, then the saving box while a
// save runs.
void draw_scenario_overlays(sf::RenderTarget& target, AppState& app);

}  // namespace sorvane
