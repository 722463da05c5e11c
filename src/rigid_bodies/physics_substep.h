// The order of the physics substeps as the particles and the rigid bodies share them,
// without a window: the frame loop's substep loop and the headless tests and benchmarks
// run the same calls in the same order.
//
// Data flow, per frame:
//   begin: read the bodies back, apply the borders, particles take their bodies' state;
//          the arrays become `saved`.
//   each substep: the particle step writes new velocities into saved's velocity records
//          (from body 4 on); the whole velocity array goes into the state; one rigid-body
//          step; a fresh read-back with the borders applied; held particles pin their
//          bodies; particles take the bodies' state; the bond solver works on the fresh
//          arrays (uploaded when it moved anything); the fresh arrays replace `saved`.
//   end:   bond capture, then one more bond pass when contacts are exact or bonds formed.
// Light rays, charge, impact heat and sound belong to the frame loop and are left out.
// Errors carry the label of the wait that failed ("Tarvik readback", ...).
#pragma once

#include "base/result.h"
#include "batched_world.h"
#include "kernels/kernel_sets.h"
#include "rigid_bodies/body_arrays.h"
#include "rigid_bodies/body_readback.h"
#include "simulation/physics_step.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

struct PhysicsBodies {
  tarvik::BatchedWorld& world;
  tarvik::BatchedPipeline& pipeline;
  tarvik::Backend backend;
  ReadbackStaging& staging;
};

// Wall time of the parts of the last substep, in milliseconds.
struct SubstepTimes {
  double particle_step = 0.0;  // the particle step
  double rigid_step = 0.0;     // velocity upload and the rigid-body step
  double readback = 0.0;       // read-back, borders, held particles, copy into particles
  double bonds = 0.0;          // the bond pass
};

// The read-back before the current substep (`saved`) and the one after it (`fresh`); the
// two swap after every substep and keep their storage from frame to frame.
struct SubstepArrays {
  BodyArrays saved;
  BodyArrays fresh;
  SubstepTimes times;
};

// Held particles pin their bodies: each body takes its held particle's position and
// linear velocity. True when any body changed, so the caller uploads the arrays.
bool pin_held_particles(const World& world, BodyArrays& bodies);

// The bond solver over a read-back; when it moved anything the arrays are uploaded and the
// particles take them.
void bond_pass_on_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& bodies_world,
                         World& world, const WorldBounds& bounds, float dt, BodyArrays& bodies);

Status begin_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                              SubstepArrays& arrays);

Status run_physics_substep(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                           const StepInputs& inputs, SubstepArrays& arrays);

void end_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds, float dt,
                          SubstepArrays& arrays);

// begin, `substeps` substeps, end: one frame's physics with a fixed substep count.
Status run_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                            const StepInputs& inputs, int substeps, SubstepArrays& arrays);

}  // namespace sorvane
