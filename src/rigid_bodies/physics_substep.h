// The physics substep as the particles and the rigid bodies share it, without a window. The
// frame loop runs it under its clock and budget; the tests and the benchmarks run the very
// same calls, so what they measure is what users run.
//
// Data flow, per frame:
//   begin: read the bodies back, apply the borders, particles take their bodies' state;
//          the arrays become `saved`.
//   each substep, in this order:
//          forces   the particle step writes new velocities into saved's velocity records
//                   (from body 4 on);
//          rays     light rays (when switched on), then the first charge run's
//                   contact search, unless it goes beside the rigid-body step;
//          rigid    the whole velocity array goes into the state (on the CPU back end
//                   the step writes it while its first region runs); one rigid-body
//                   step (the GPU back end waits here), with the first charge run's
//                   pooling and discharges beside it on the CPU in large worlds (before
//                   it otherwise), after its contact search there when the step has
//                   the longer work;
//          readback a fresh read-back with the borders applied (the GPU back end waits
//                   here); held particles pin their bodies;
//          heat     impact heat between saved (before the step) and fresh (after it);
//          post     the impact sound feed, particles take the fresh state, the second
//                   charge run and the bond solver (side by side), then the state and
//                   the particles take what the solver moved;
//          fresh and saved swap, keeping their storage.
//   end:   bond capture, then one more bond pass when contacts are exact or bonds formed.
// Errors carry the label of the wait that failed ("Tarvik readback", ...).
#pragma once

#include <span>

#include "base/result.h"
#include "batched_world.h"
#include "kernels/kernel_sets.h"
#include "rigid_bodies/body_arrays.h"
#include "rigid_bodies/body_readback.h"
#include "simulation/light_rays.h"
#include "simulation/physics_step.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane {

struct PhysicsBodies {
  tarvik::BatchedWorld& world;
  tarvik::BatchedPipeline& pipeline;
  tarvik::Backend backend;
  ReadbackStaging& staging;
  // Takes every pass and launch time of the rigid-body steps when given (a benchmark that
  // breaks the step down); the program leaves it null.
  tarvik::TimestampRecorder* timestamps = nullptr;
};

// Where the program's impact sound feed plugs in: called after the impact heat with the
// particles as they were before the rigid-body step and the whole velocity arrays before
// and after it. Null `feed`: no sound feed (sounds off, or no program around).
struct ImpactFeedLink {
  void* state = nullptr;
  void (*feed)(void* state, std::span<const Particle> particles,
               std::span<const BodyVelocity> old_velocities,
               std::span<const BodyVelocity> new_velocities) = nullptr;
};

// Everything a substep needs besides the worlds: the particle step's inputs and the
// program's switches.
struct SubstepSettings {
  StepInputs step;
  bool light_rays = false;
  bool ray_paths_visible = false;
  RayTracerLink* ray_tracer = nullptr;  // null: light rays are traced on the CPU
  ImpactFeedLink impact_feed;
};

// Wall time of the parts of the last substep, in milliseconds. The frame's benchmark slots
// are sums of these: charge before the rigid step = rays + charge_pre; Tarvik = rigid_step
// + readback; after the heat = sound_feed + charge_post + bonds.
struct SubstepTimes {
  double forces = 0.0;          // the particle step
  double rays = 0.0;            // light rays
  double charge_pre = 0.0;      // the first charge run
  double rigid_step = 0.0;      // velocity upload and the rigid-body step
  double readback = 0.0;        // read-back, borders, held particles
  double collision_heat = 0.0;  // temperature sanitizing and impact heat
  double sound_feed = 0.0;      // the impact sound feed
  double charge_post = 0.0;     // particles from the bodies, the second charge run and the
                                // bond solver beside it
  double bonds = 0.0;           // the state and the particles take the solver's bodies
  double total = 0.0;           // the whole substep
};

// Wall time of the frame's end (end_physics_substeps), in milliseconds: the bond capture
// and the bond pass after it (0 when it did not run).
struct FrameEndTimes {
  double bond_capture = 0.0;
  double bonds = 0.0;
};

// The read-back before the current substep (`saved`) and the one after it (`fresh`); the
// two swap after every substep and keep their storage from frame to frame.
struct SubstepArrays {
  BodyArrays saved;
  BodyArrays fresh;
  SubstepTimes times;
  FrameEndTimes end_times;
};

// The substep's read-back: every body with the border rule applied (body_borders.h) and,
// with `pins`, held particles pinned to their bodies (as pin_held_particles); whatever
// moved is written back into the state, so the next step starts from it. Errors are the
// read-back's (read_back_bodies_into).
Status read_back_for_substep(PhysicsBodies& rb, const World& world, const WorldBounds& bounds,
                             bool pins, BodyArrays& out);

// Held particles pin their bodies: each body takes its held particle's position and
// linear velocity. True when any body changed, so the caller uploads the arrays.
bool pin_held_particles(const World& world, BodyArrays& bodies);

// The bond solver over a read-back; when it moved anything the state and the particles take
// the arrays. `as_read_back`: the arrays hold what the state does in every body (as right
// after the substep's read-back, before anything else changed either), so on the CPU back
// end only the bonded bodies' records are written into it. Otherwise both whole arrays
// are uploaded: the bond pass also changes bonded bodies' velocities by amounts too small
// to count as a move, which stay in the arrays alone, and those bodies may have left the
// bond list since.
void bond_pass_on_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& bodies_world,
                         World& world, const WorldBounds& bounds, float dt, BodyArrays& bodies,
                         bool as_read_back);

// The substep's second charge run and the bond solver over `fresh` (the read-back after the
// rigid-body step, which the particles hold too), side by side on the pool where both have
// work for it; the same bits as the charge run and then the solver. True when the solver
// moved anything: the state and the particles are then still to take `fresh`.
bool charge_beside_bond_solver(World& world, const WorldBounds& bounds, float dt, BodyArrays& fresh);

Status begin_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                              SubstepArrays& arrays);

Status run_physics_substep(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                           const SubstepSettings& settings, SubstepArrays& arrays);

void end_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds, float dt,
                          SubstepArrays& arrays);

// begin, `substeps` substeps, end: one frame's physics with a fixed substep count.
Status run_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                            const SubstepSettings& settings, int substeps, SubstepArrays& arrays);

}  // namespace sorvane
