// What one frame shows, drawn in a fixed order after the physics: the world view with its
// particles, bolts and ray paths, the status line over it, the brush outline around the
// pointer, then the panels the interface provides. Reads the application state; changes only the GPU fluid flags
// and the particle drawing cache. Main thread only.
#pragma once

#include <optional>

#include "app/app_state.h"

namespace sf {
class RenderTarget;
class RenderWindow;
}

namespace sorvane {

// The world point under the pointer, or none over a panel or outside a finite world.
std::optional<glm::vec2> pointer_world_point(const AppState& app);

// The drawing settings of the particles, from the performance state.
ParticleDrawSettings particle_draw_settings(const PerformanceState& performance);

// The status line sits over the world's top-left corner, just below the top bar, where
// it stays clear of the particle info panel on the right.
inline constexpr glm::vec2 STATUS_LINE_BASELINE{18.0f, 80.0f};

// The status text of the performance state, cut to fit; nothing without a font.
void draw_status(sf::RenderTarget& target, AppState& app);

// Draws one frame; the frame loop presents it after its screenshots.
void draw_frame(sf::RenderWindow& window, AppState& app);

}  // namespace sorvane
