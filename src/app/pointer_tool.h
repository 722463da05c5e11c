// The pointer tool step of a frame, as far as it exists: the button state with the input
// lock, the release of held particles, and painting with a material tool. Painting reads
// the bodies back into the particles first and appends and syncs the new particles'
// bodies after, so the rigid-body world always matches the particle list.
#pragma once

#include <optional>

#include "app/app_state.h"

namespace sorvane {

// One painting frame at world point `point`; returns the number of particles added.
std::size_t paint_frame(AppState& app, std::string_view kind, glm::vec2 point);

// The left and right buttons; `world_point` is the point under the pointer, if any.
void apply_pointer_tool(AppState& app, std::optional<glm::vec2> world_point);

}  // namespace sorvane
