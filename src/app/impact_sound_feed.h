// The impact sound feed: after each rigid-body step, a sample of the visible particles
// whose velocity the step changed sharply adds impact energy to three accumulators
// (generic, "iron", liquid). The sound update reads and empties them; until it exists the
// energies are only gathered, as data.
//
// At most 4096 particles are looked at per substep, each weighted by the stride, starting
// at a cursor that moves on by 131 so that successive substeps sample different particles.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "simulation/particle.h"
#include "simulation/world_bounds.h"

namespace sorvane {

enum ImpactCategory : std::size_t { IMPACT_GENERIC = 0, IMPACT_IRON = 1, IMPACT_LIQUID = 2 };

struct ImpactSoundFeed {
  std::array<float, 3> impact_energy{};
  uint64_t impact_sample_cursor = 0;
};

// The world area between the top bar and the palette, in world units.
struct VisibleArea {
  float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
};

// `old_velocities` / `new_velocities`: whole body arrays (walls first). Particles are
// sampled by their position before the step.
void feed_impact_sounds(ImpactSoundFeed& feed, std::span<const Particle> particles,
                        std::span<const BodyVelocity> old_velocities,
                        std::span<const BodyVelocity> new_velocities, const VisibleArea& visible,
                        const WorldBounds& bounds);

}  // namespace sorvane
