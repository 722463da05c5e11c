// One physics substep of the World: forces, heat and charge into new particle velocities.
//
// Nine timed stages run in a fixed order, each adding to the per-particle acceleration
// accumulator or changing temperatures, pressures, charges or headings; the last turns
// the accelerations into velocities, writes them into the body velocity records (record
// i is particle i), runs the bonds' break test against them and copies them back.
// Positions are not moved here: the rigid-body solver moves the bodies afterwards.
#pragma once

#include <span>

#include "simulation/particle.h"
#include "simulation/performance_settings.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

struct StepInputs {
  float dt = 1.0f / 90.0f;
  GravityMode gravity_mode = GravityMode::negative;
  bool particle_gravity_enabled = false;
  bool bottom_heat_enabled = false;
  float ambient_temperature = 20.0f;
};

void step(World& w, std::span<BodyVelocity> bodies, const WorldBounds& bounds,
          const StepInputs& inputs);

}  // namespace sorvane
