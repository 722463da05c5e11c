// What one frame shows, drawn in a fixed order after the physics: the world view with its
// particles, bolts and ray paths, the brush outline around the pointer, then the panels
// the interface provides. Reads the application state; changes only the GPU fluid flags
// and the particle drawing cache. Main thread only.
#pragma once

#include <optional>

#include "app/app_state.h"

namespace sf {
class RenderWindow;
}

namespace sorvane {

// The world point under the pointer, or none over a panel or outside a finite world.
std::optional<glm::vec2> pointer_world_point(const AppState& app);

// The drawing settings of the particles, from the performance state.
ParticleDrawSettings particle_draw_settings(const PerformanceState& performance);

// Draws and presents one frame.
void draw_frame(sf::RenderWindow& window, AppState& app);

}  // namespace sorvane
