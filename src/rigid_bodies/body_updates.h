// Keeping the rigid-body world in step with the particles between full rebuilds.
//
// Data flow:
// - finalize_rbd_changes after every rebuild or append: the dirty world gets its device
//   state (Tarvik's sync) and the state's own gravity is switched off, since gravity and
//   every other particle force reach the bodies as the velocities the particle step writes.
// - append_particle_bodies after painting: new bodies go straight into the reserved slots
//   of the state; when there is no room the world is marked for a rebuild.
// - reupload_particle_bodies after kind changes: rewrites the changed particles' slots in
//   runs of consecutive indices, then appends bodies for particles beyond the state's.
// - upload_body_states: whole pose and velocity arrays back into the state.
// - step_particle_bodies: one rigid-body step of a bridge world.
//
// The host sets are kept in step wherever the bridge changes a body (rewritten kinds), and
// a rebuild of a world that already has a state first takes the state's current poses and
// velocities into the host sets: a rebuild then continues from where the bodies are, never
// from where they were first inserted.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "batched_world.h"
#include "kernels/kernel_sets.h"
#include "simulation/particle.h"
#include "simulation/world.h"

namespace sorvane {

Status finalize_rbd_changes(const tarvik::Backend& backend, tarvik::BatchedWorld& world);

// Adds bodies for particles[first..]. `first` beyond the list stops the program.
Status append_particle_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                              std::span<const Particle> particles, std::size_t first);

// Reads `changed_particles` sorted ascending without duplicates. Without a state the
// program stops with "RBD state".
Status reupload_particle_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                                const World& particles_world);

// Without a state the program stops with "RBD state".
void upload_body_states(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                        std::span<const BodyPose> poses, std::span<const BodyVelocity> velocities);

// One rigid-body step. A world marked dirty (by an append without room or by a caller that
// changed its parameters) is finalised first, so its rebuilt state also runs without the
// state's own gravity. A given recorder takes the step's pass and launch times.
Status step_particle_bodies(tarvik::BatchedPipeline& pipeline, const tarvik::Backend& backend,
                            tarvik::BatchedWorld& world,
                            tarvik::TimestampRecorder* timestamps = nullptr);

// A changed contact setting: the parameter block is rewritten as build_rbd_state writes it
// and the world marked for a rebuild, which the next finalize or step makes from the
// bodies' current state.
void set_rbd_contact_parameters(tarvik::BatchedWorld& world, float dt, bool fast_contacts);

// Copies the state's current poses and velocities into the host bodies that have a slot
// in it, so a rebuild from the host sets starts from the bodies' present state.
void pull_state_into_host_sets(tarvik::BatchedWorld& world);

}  // namespace sorvane
