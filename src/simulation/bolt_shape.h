// The shape of a lightning bolt: a jittered main path through the particles a discharge
// ran along, and side branches grown by the drawing side's branch generator.
//
// Every variation comes from integer hashes of the source particle's index and of segment
// indices, never from the World's random source, so a discharge draws nothing and its bolt
// is a pure function of the path. The branch generator is reached through
// `World::bolt_brancher` (the drawing code owns it); without one the bolt has a main path
// and no branches.
#pragma once

#include <cstdint>
#include <span>

#include "simulation/world.h"

namespace sorvane {

// Seconds a new bolt is shown.
inline constexpr float BOLT_LIFE = 0.15f;
// Branch polylines one bolt may hold.
inline constexpr std::size_t BOLT_MAX_BRANCHES = 24;

// The mixing half of `bolt_hash`, as a value in [-1, 1).
float bolt_mix(uint32_t s);
// n * 747796405 + 2891336453, mixed: a value in [-1, 1).
float bolt_hash(uint32_t n);

// A bolt for a discharge from particle `source` along `path` (stored coordinates, source
// first, at least two points).
LightningBolt shape_lightning_bolt(std::span<const Vec2> path, uint64_t source,
                                   BoltBrancher brancher);

}  // namespace sorvane
