// What one frame shows, drawn in a fixed order after the physics: the world view with its
// particles, bolts and ray paths, the copy and paste overlays, the brush outline around the
// pointer, the tool palette and the top bar, the particle info panel, and the settings panel (whose GPU tab carries the status line) when it is open.
// Reads the application state; changes only the GPU fluid flags, the particle drawing
// cache and the panel's published content height. Main thread only.
#pragma once

#include <optional>

#include "app/app_state.h"
#include "ui/settings_panel.h"

namespace sf {
class RenderTarget;
class RenderWindow;
}

namespace sorvane {

// The world point under the pointer, or none over a panel or outside a finite world.
std::optional<glm::vec2> pointer_world_point(const AppState& app);

// The drawing settings of the particles, from the performance state.
ParticleDrawSettings particle_draw_settings(const PerformanceState& performance);

// What the settings panel shows, read from the live settings.
SettingsPanelView settings_panel_view(const AppState& app);

// The tool palette at the bottom and the top bar.
void draw_strips(sf::RenderTarget& target, AppState& app);

// The particle info panel for the particle nearest the pointer's world point (none over a
// panel or outside the world: then the selected tool).
void draw_particle_info_panel(sf::RenderTarget& target, AppState& app,
                              std::optional<glm::vec2> pointer_point);

// The settings panel under its own camera; the target's view is restored afterwards.
void draw_settings(sf::RenderTarget& target, AppState& app);

// Draws one frame; the frame loop presents it after its screenshots.
void draw_frame(sf::RenderWindow& window, AppState& app);

}  // namespace sorvane
