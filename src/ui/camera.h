// The world camera and the one mapping from world units to logical screen pixels that
// every world drawing (area, grid, bolts, particles, ray paths) goes through, so that all
// of them line up. World y grows upwards, screen y downwards.
#pragma once

#include <glm/vec2.hpp>

#include "ui/layout.h"

namespace sorvane {

struct Camera {
  float center_x = 0.0f;  // world point shown at the middle of the window
  float center_y = 0.0f;
  float zoom = 1.0f;  // logical pixels per world unit
};

inline glm::vec2 world_to_screen(const Camera& c, LogicalScreen screen, glm::vec2 world) {
  return {screen.width * 0.5f + (world.x - c.center_x) * c.zoom,
          screen.height * 0.5f - (world.y - c.center_y) * c.zoom};
}

}  // namespace sorvane
