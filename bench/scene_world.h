// The benchmark scenes laid out as worlds: a scene's kinds on a hexagonal lattice in a
// walled box, with the same start velocities and initial bonds, as the substep benchmark
// and the state fingerprint both run them.
#pragma once

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "particle_data/particle_registry.h"
#include "simulation/bonds.h"
#include "simulation/world.h"
#include "bench_scenes.h"

namespace sorvane::bench {

inline WorldBounds spawn(World& w, Scene scene, std::size_t n) {
  const ParticleRegistry& reg = particle_registry();
  std::vector<std::string_view> kinds;
  float e = 0.44f;
  for (std::string_view k : scene_kinds(scene)) {
    kinds.push_back(*ParticleRegistry::canonical_id(k));
    e = std::max(e, kind(reg, ParticleRegistry::kind_index(k)).size.visual_radius);
  }
  const float spacing = 2.05f * e;
  const std::size_t columns = to_usize(std::ceil(std::sqrt(1.65f * static_cast<float>(n))));
  const std::size_t rows = (n + columns - 1) / columns;
  WorldBounds b;
  b.half_width = spacing * static_cast<float>(columns) * 0.53f;
  b.half_height = spacing * static_cast<float>(rows) * 0.53f;
  b.border_mode = BorderMode::wall;
  clear(w);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t row = k / columns, col = k % columns;
    Particle p;
    p.kind = kinds[k % kinds.size()];
    p.position = {(static_cast<float>(row % 2) * 0.5f + static_cast<float>(col) -
                   static_cast<float>(columns) * 0.5f) * spacing,
                  (static_cast<float>(row) - static_cast<float>(rows) * 0.5f) * spacing * 0.8660254f};
    p.velocity = {3.0f * std::sin(0.1f * p.position.y), std::sin(0.1f * p.position.x)};
    p.temperature = 22.0f;
    w.particles.push_back(p);
  }
  form_bonds(w, b);
  return b;
}

}  // namespace sorvane::bench
