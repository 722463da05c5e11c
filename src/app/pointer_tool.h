// The pointer tool step of a frame: the right button erases under the brush whatever tool
// is selected; the left button applies the selected tool (drag, move, mix, orbit, heat,
// cool, charge, or painting with a material), unless input is locked, a copy or paste
// mode is active or a panel took the press. Every edit keeps the rigid-body world in line
// with the particle list.
#pragma once

#include <optional>

#include "app/app_state.h"

namespace sorvane {

// One painting frame at world point `point`; returns the number of particles added.
std::size_t paint_frame(AppState& app, std::string_view kind, glm::vec2 point);

// The buttons and the selected tool; `world_point` is the point under the pointer, if any.
void apply_pointer_tool(AppState& app, std::optional<glm::vec2> world_point);

}  // namespace sorvane
