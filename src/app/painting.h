// Painting: filling the brush disc with new particles of one kind on a hexagonal lattice
// fixed in world coordinates.
//
// Rows lie 0.76210237 apart (0.88 x sqrt(3) / 2 in f32), points in a row 0.88 apart, odd
// rows shifted by 0.44. A lattice point is taken when it lies in the brush disc (radius
// brush - 0.44), inside a finite world by the 0.44 edge margin, and no existing particle
// (nor one painted earlier in the same call) overlaps it; with Ctrl held the overlap test
// is skipped. The world never holds more than 100,000 particles. This is the pure part:
// the frame loop reads the bodies back before and appends their bodies after.
#pragma once

#include <cstdint>
#include <string_view>

#include "simulation/kind_table.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr std::size_t MAX_PARTICLES = 100000;
inline constexpr float PAINT_SPACING = 0.88f;
inline constexpr float PAINT_ROW_SPACING = 0.76210237f;

struct PaintStroke {
  std::string_view kind;  // a registry kind id
  Vec2 point{0.0f, 0.0f};  // world point under the pointer
  float brush_radius = 3.5f;
  float ambient_temperature = 20.0f;
  bool ctrl_held = false;  // paint over existing particles
};

// One new particle of `kind` at `position`: heading drawn first, target temperature
// second, each from the World's random source only when the kind needs one.
Particle new_painted_particle(World& w, const KindTable& kinds, std::string_view kind,
                              Vec2 position, float ambient_temperature,
                              float spawn_temperature_or_nan);

// Appends the stroke's particles to `w.particles`; returns how many were added.
std::size_t paint_particles(World& w, const WorldBounds& bounds, const PaintStroke& stroke);

}  // namespace sorvane
