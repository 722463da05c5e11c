// Bringing the bodies' poses and velocities back from the rigid-body state to the host and
// into the particles.
//
// Data flow: read_back_bodies copies the first n records (n = live host bodies) of the
// state's body_poses and body_velocities into a BodyArrays: on the CPU back end straight
// from the host arrays, on the GPU back end through one staging buffer kept in the
// caller's ReadbackStaging (one copy of both arrays, one submission, waited on at once).
// sync_particles_from_rbd reads back, applies the borders (body_borders.h) and copies body
// i + 4 into particle i (particles_from_bodies).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "batched_world.h"
#include "rigid_bodies/body_arrays.h"
#include "simulation/particle.h"
#include "simulation/world.h"
#include "simulation/world_bounds.h"

namespace sorvane::gpu {
struct GpuBuffer;
}

namespace sorvane {

// The reusable staging buffer of GPU read-backs; empty until the first one. Kept while it
// is big enough and belongs to the back end's device.
struct ReadbackStaging {
  std::shared_ptr<gpu::GpuBuffer> buffer;
};

// Bytes of a new staging buffer for `bodies` bodies: a power of two, at least 4096.
uint64_t readback_staging_bytes(uint64_t bodies);

// Live bodies over every environment's host body set.
uint32_t live_body_count(const tarvik::BatchedWorld& world);

// Both arrays of every body. A world without a state gives two empty arrays. Errors: "Not a
// GPU pose buffer" / "Not a GPU velocity buffer" when the GPU back end meets host arrays,
// or the GPU layer's own.
Result<BodyArrays> read_back_bodies(const tarvik::Backend& backend, const tarvik::BatchedWorld& world,
                                    ReadbackStaging& staging);

// The same into arrays the caller keeps, resized to the body count (after an error their contents
// mean nothing), so a steady substep loop allocates nothing for its read-backs.
Status read_back_bodies_into(const tarvik::Backend& backend, const tarvik::BatchedWorld& world,
                             ReadbackStaging& staging, BodyArrays& out);

// The same with a staging slot of its own, released when it returns.
Result<BodyArrays> read_back_bodies_task(const tarvik::Backend& backend,
                                         const tarvik::BatchedWorld& world);

// Particle i takes the translation and linear velocity of body i + 4; the list is cut to
// the number of particle bodies when it is longer. Arrays without any body (the read-back
// of a world with no state) leave the particles alone.
void particles_from_bodies(std::vector<Particle>& particles, const BodyArrays& bodies);

// Reads back, applies the borders to the bodies (writing corrections into the state) and
// copies them into the particles. Nothing happens for an empty particle list or a world
// that has no state yet. An error leaves the particles unchanged.
Status sync_particles_from_rbd(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                               World& particles_world, WorldBounds bounds);

}  // namespace sorvane
