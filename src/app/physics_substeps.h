// The physics part of every frame: the fixed-step clock decides how many substeps run
// now, and the wall-clock budget may end the loop early. Each substep is the shared one of
// rigid_bodies/physics_substep.h (forces, light rays, charge, one rigid-body step and its
// read-back, held particles, impact heat and the sound feed, the bodies' state into the
// particles, charge again and the bond solver), the very code the tests and benchmarks
// run; this file adds the clock, the program's switches and its sound feed. New bonds are
// captured once after the last substep.
//
// Body i + 4 is particle i. Velocities flow from the particle step into the bodies before
// each rigid-body step; poses and velocities flow back into the particles after it.
#pragma once

#include "app/app_state.h"

namespace sorvane {

// What the substep loop did this frame.
struct PhysicsReport {
  uint64_t substeps = 0;
};

PhysicsReport step_physics(AppState& app);

// The world area the sound feed samples: between the top bar and the palette.
VisibleArea visible_world_area(const Camera& camera, float width, float height);

}  // namespace sorvane
