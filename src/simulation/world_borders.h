// The border passes: applying the edge rule to every particle, and removing the particles
// that left a void world (compacting the particle array and renumbering the bonds).
#pragma once

#include <cstdint>

#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

// `v` wrapped into [lo, lo + period); a value that is not finite becomes 0.
float wrap_coordinate(float v, float lo, float period);

// Wall: clamp into the box or disc (a particle moved back loses its velocity);
// wraparound: wrap into the period box; void: remove_outside_void. Nothing when infinite.
void apply_border(World& w, const WorldBounds& b);

// Removes particles outside the world or at a non-finite position; returns how many.
// When any were removed the step tables are cleared and the bond tables rebuilt, so the
// next step never reads a bond slot or repulsion flag of the old numbering.
uint64_t remove_outside_void(World& w, const WorldBounds& b);

// Moves every kept particle down in order and renumbers (or drops) the bonds; `keep[i]`
// says whether particle i stays. Returns the number removed. Shared by the passes that
// remove particles.
uint64_t compact_particles(World& w, const std::vector<uint8_t>& keep);

}  // namespace sorvane
