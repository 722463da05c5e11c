// Which particles a copy selection takes: a world rectangle widened by one particle
// margin (0.44), which on a finite wraparound world also takes a point through any of its
// periodic images. Pure; the copy tool asks it once per particle.
#pragma once

#include <glm/vec2.hpp>

#include "simulation/world_bounds.h"

namespace sorvane {

struct WorldSelection {
  float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;  // world units
  WorldBounds bounds;
};

bool selection_contains_point(const WorldSelection& selection, glm::vec2 point);

}  // namespace sorvane
