// Unit circles and their triangle index lists for every side count from 0 to 32, built
// once at start-up so that drawing a polygon disc only copies and offsets them.
#pragma once

#include <glm/vec2.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace sorvane {

inline constexpr int MAX_CIRCLE_SIDES = 32;

struct CircleTables {
  // [n]: the n points (cos 2πi/n, sin 2πi/n); empty for 0.
  std::array<std::vector<glm::vec2>, MAX_CIRCLE_SIDES + 1> circle_points;
  // [n]: fan of centre 0 and ring 1..n: (0, k, k+1) for k < n, then (0, n, 1).
  std::array<std::vector<uint16_t>, MAX_CIRCLE_SIDES + 1> fan_indices;
  // [n]: annulus of interleaved inner (2k) and outer (2k+1) points: (2k, 2j, 2k+1) and
  // (2k+1, 2j, 2j+1) with j the next point around.
  std::array<std::vector<uint16_t>, MAX_CIRCLE_SIDES + 1> ring_indices;
};

CircleTables make_circle_tables();

// Sides of a polygon disc of `radius` pixels: more for bigger discs and higher detail
// (0 "Fast", 1 "Balanced", 2 "High"; other values draw as Balanced).
int polygon_sides(uint8_t render_detail, float radius);

}  // namespace sorvane
