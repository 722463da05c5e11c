// Body read-back; see body_readback.h.
#include "rigid_bodies/body_readback.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/stop.h"
#include "gpu_buffer.h"
#include "gpu_recording.h"
#include "rigid_bodies/body_borders.h"
#include "simulation/parallel_pass.h"

namespace sorvane {

namespace rec = tarvik_rbd_shaders2d;

// Each body takes 32 bytes, 16 for its pose and 16 for its velocity. 100 bodies need 3200 and get
// the 4096 minimum; 200 need 6400 and get 8192, which then serves up to 256 bodies, so a slowly
// growing world seldom needs a new buffer.
uint64_t readback_staging_bytes(uint64_t bodies) {
  return std::bit_ceil(std::max<uint64_t>(32 * bodies, 4096));
}

// Counted from the host sets, not from the state, so both read paths check the result against the
// state's arrays before they copy.
uint32_t live_body_count(const tarvik::BatchedWorld& world) {
  uint64_t n = 0;
  for (const tarvik::EnvironmentBundle& env : world.environments) n += rigid2d::body_count(env.bodies);
  return static_cast<uint32_t>(n);
}

namespace {

// Both arrays get one length, so index i means the same body in each. A resize to an unchanged
// count allocates nothing.
void size_arrays(BodyArrays& out, uint32_t n) {
  out.poses.resize(n);
  out.velocities.resize(n);
}

void read_host(const tarvik::RbdState& s, uint32_t n, BodyArrays& out) {
  // Without this check the block copies below would read past the end of the state's arrays.
  if (n > tarvik::element_count(s.body_poses) || n > tarvik::element_count(s.body_velocities))
    stop("the rigid-body state holds fewer bodies than its host sets");
  size_arrays(out, n);
  if (n == 0) return;
  // host_bytes stops on a GPU array: the caller passed the wrong back end.
  const std::byte* poses = tarvik::host_bytes(s.body_poses);
  const std::byte* velocities = tarvik::host_bytes(s.body_velocities);
  // Large worlds copy in blocks on the pool: one thread alone does not reach the memory's pace.
  constexpr std::size_t BLOCK = 4096;
  // The block count rounds up: 10000 bodies make 3 blocks, the last with 10000 - 8192 = 1808
  // records. Blocks cover separate ranges, so they need no locking.
  for_each_item((n + BLOCK - 1) / BLOCK, n >= PARALLEL_MIN_ITEMS, [&](std::size_t b) {
    const std::size_t first = b * BLOCK;
    const std::size_t count = std::min<std::size_t>(BLOCK, n - first);
    std::memcpy(out.poses.data() + first, poses + first * sizeof(BodyPose), count * sizeof(BodyPose));
    std::memcpy(out.velocities.data() + first, velocities + first * sizeof(BodyVelocity),
                count * sizeof(BodyVelocity));
  }, 1);
}

// Copies poses into the first half of the staging buffer and velocities into the second in one
// recording, then waits and unpacks both. `out` is resized only after the submission succeeded.
Status read_device(const tarvik::Backend& backend, const tarvik::RbdState& s, uint32_t n,
                   ReadbackStaging& staging, BodyArrays& out) {
  if (n == 0) {
    size_arrays(out, 0);
    return ok_status();
  }
  if (s.body_poses.backend != tarvik::BackendKind::gpu || !s.body_poses.gpu)
    return error("Not a GPU pose buffer");
  if (s.body_velocities.backend != tarvik::BackendKind::gpu || !s.body_velocities.gpu)
    return error("Not a GPU velocity buffer");
  if (backend.context == nullptr) return error("the GPU back end has no device");
  if (n > tarvik::element_count(s.body_poses) || n > tarvik::element_count(s.body_velocities))
    stop("the rigid-body state holds fewer bodies than its host sets");
  // Both copies count 16 bytes a record, so BodyPose and BodyVelocity must each stay that size.
  // For 100 bodies the velocities start at byte 1600 and the whole read is 3200 bytes.
  const uint64_t half = uint64_t{16} * n;
  const uint64_t bytes = 2 * half;
  // A buffer made on another device cannot be used in this recording, so a changed context
  // replaces it just as a too small size does.
  if (!staging.buffer || staging.buffer->context != backend.context || staging.buffer->size < bytes) {
    // Let go before the new one is made, so this slot never holds two; if creation fails the slot
    // stays empty and the next read-back tries again.
    staging.buffer.reset();
    Result<std::shared_ptr<gpu::GpuBuffer>> made =
        gpu::create_buffer(*backend.context, readback_staging_bytes(n));
    if (!made.ok()) return std::move(made).take_error();
    staging.buffer = std::move(*made);
  }
  Result<std::unique_ptr<gpu::GpuRecording>> r = gpu::begin_recording(*backend.context);
  if (!r.ok()) return std::move(r).take_error();
  gpu::record_copy(**r, *s.body_poses.gpu, 0, *staging.buffer, 0, half);
  gpu::record_copy(**r, *s.body_velocities.gpu, 0, *staging.buffer, half, half);
  // The staging bytes are valid only once the device has finished both copies, so the wait must
  // come before buffer_contents is read.
  Status done = gpu::submit_and_wait(**r);
  if (!done.ok()) return done;
  const std::span<const std::byte> mapped = gpu::buffer_contents(*staging.buffer);
  size_arrays(out, n);
  std::memcpy(out.poses.data(), mapped.data(), half);
  std::memcpy(out.velocities.data(), mapped.data() + half, half);
  return ok_status();
}

}  // namespace

Status read_back_bodies_into(const tarvik::Backend& backend, const tarvik::BatchedWorld& world,
                             ReadbackStaging& staging, BodyArrays& out) {
  // The caller's arrays may still hold an earlier read-back, so they are emptied instead of left
  // as they were.
  if (!world.state) {
    size_arrays(out, 0);
    return ok_status();
  }
  const uint32_t n = live_body_count(world);
  if (backend.kind == tarvik::BackendKind::cpu) {
    read_host(*world.state, n, out);
    return ok_status();
  }
  return read_device(backend, *world.state, n, staging, out);
}

Result<BodyArrays> read_back_bodies(const tarvik::Backend& backend, const tarvik::BatchedWorld& world,
                                    ReadbackStaging& staging) {
  BodyArrays out;
  Status st = read_back_bodies_into(backend, world, staging, out);
  if (!st.ok()) return std::move(st).take_error();
  return out;
}

Result<BodyArrays> read_back_bodies_task(const tarvik::Backend& backend,
                                         const tarvik::BatchedWorld& world) {
  // Starts empty, so on the GPU back end each call that finds bodies makes a new staging buffer; a
  // loop should keep its own ReadbackStaging.
  ReadbackStaging own;
  return read_back_bodies(backend, world, own);
}

void particles_from_bodies(std::vector<Particle>& particles, const BodyArrays& bodies) {
  if (bodies.poses.empty() && bodies.velocities.empty()) return;
  const std::size_t bodies_n = std::min(bodies.poses.size(), bodies.velocities.size());
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than four
  // bodies. With 10 bodies and 8 particles, 6 particle bodies remain and the list is cut to 6;
  // with exactly 4 bodies it is cut to none.
  const std::size_t particle_bodies = bodies_n > FIRST_PARTICLE_BODY ? bodies_n - FIRST_PARTICLE_BODY : 0;
  const std::size_t k = std::min(particles.size(), particle_bodies);
  if (particles.size() > k) particles.resize(k);
  // Each record takes its own body's values: on the pool for large worlds, where a walk
  // over every 96-byte record on one thread would stand out beside the pooled passes.
  for_each_particle(k, [&](std::size_t i) {
    particles[i].position = bodies.poses[i + FIRST_PARTICLE_BODY].position;
    particles[i].velocity = bodies.velocities[i + FIRST_PARTICLE_BODY].linear;
  });
}

Status sync_particles_from_rbd(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                               World& particles_world, WorldBounds bounds) {
  if (particles_world.particles.empty()) return ok_status();
  // Without a state the read-back is empty and would cut every particle away; the bodies
  // simply have nothing to say yet.
  if (!world.state) return ok_status();
  Result<BodyArrays> r = read_back_bodies_task(backend, world);
  if (!r.ok()) return std::move(r).take_error();
  // Corrects the arrays in place, so it must run before the copy below, or the particles would
  // take positions from outside the border. It also needs the particle list still uncut, to look
  // up which bodies are gases.
  apply_borders_to_bodies(backend, world, r->poses, r->velocities, particles_world.particles, bounds);
  particles_from_bodies(particles_world.particles, *r);
  return ok_status();
}

}  // namespace sorvane
