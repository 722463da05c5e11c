// Living particles: kinds with the special behaviour "life" feed on water, store what they
// eat and divide.
//
// Once per unpaused frame the post-step passes call `living_particles_pass`. A hungry
// living particle finds the nearest unclaimed water particle within 2.2 units (3 x 3 grid
// cells around it), both are pulled together, and on contact it claims it; each claim then
// costs 0.1 energy and fills storage slot 4; a particle above 20 energy divides into two
// of 10 energy, the child of kind "life" placed beside it inside the world; eaten particles
// are removed with their bonds. Velocity changes alone set `life_velocities_changed`.
#pragma once

#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

inline constexpr float LIFE_SEARCH_RADIUS = 2.2f;
inline constexpr float LIFE_DIVISION_ENERGY = 20.0f;
inline constexpr float LIFE_ENERGY_AFTER_DIVISION = 10.0f;
inline constexpr float LIFE_MEAL_COST = 0.1f;

// True when the registry has a living kind and some particle is of one.
bool world_has_life(const World& w);

// One frame of feeding, consumption and division; `dt_ms` the frame time in ms. True when
// particles were added or removed.
bool living_particles_pass(World& w, const WorldBounds& bounds, float dt_ms);

// Where a child may stand: the position kept inside a finite world by `radius` (the
// parent kind's collision radius), on the disc for a circular canvas; the centre line of
// an axis too narrow for the radius.
Vec2 clamp_child_position(const WorldBounds& bounds, Vec2 position, float radius);

}  // namespace sorvane
