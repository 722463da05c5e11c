// Appends, rewrites, uploads and the finalising sync; see body_updates.h.
#include "rigid_bodies/body_updates.h"

#include <algorithm>
#include <vector>

#include "base/stop.h"
#include "pipeline/insertion_removal.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"
#include "rigid_bodies/particle_bodies.h"
#include "simulation/parallel_pass.h"
#include "step_driver.h"

namespace sorvane {

namespace r2 = sorvane::rigid2d;

namespace {

// Stands in a table entry for a body that is in the host set but has no slot in the state. Being
// the largest index, it fails the `gpu_index >= count` test in pull_state_into_host_sets, so such
// a body is skipped there.
constexpr uint32_t NOT_PLACED = 0xFFFFFFFFu;

// The table is indexed by the body's arena index and grows on demand, with default entries in the
// gap. Adding one in size_t keeps the highest 32-bit index from wrapping to zero.
void set_slot(std::vector<tarvik::ColliderSlot>& table, uint32_t index, tarvik::ColliderSlot entry) {
  if (table.size() < std::size_t{index} + 1) table.resize(std::size_t{index} + 1, tarvik::ColliderSlot{});
  table[index] = entry;
}

// Does nothing before the first sync. If the state kept its own gravity, bodies would fall twice
// as the particle step already puts gravity into their velocities.
void switch_gravity_off(tarvik::BatchedWorld& world, const tarvik::Backend& backend) {
  if (world.state) tarvik::set_gravity(*world.state, backend, 0.0f, 0.0f, 0.0f);
}

// Particle bodies and colliders freshly built, in particle order, and the state's view of
// them as pairs (the collider has no parent: its mass setting gives the body's mass).
struct FreshBodies {
  // Entry k of both vectors belongs to the same particle; add keeps them the same length.
  std::vector<r2::RigidBody> bodies;
  std::vector<r2::Collider> colliders;

  void add(const Particle& p) {
    bodies.push_back(particle_body(p));
    colliders.push_back(collider_for_kind(p.kind));
  }
  // The pairs point into the two vectors, so this object must outlive them, and a later add may
  // move the elements and leave the pointers dangling.
  std::vector<tarvik::BodyAndCollider> pairs() const {
    std::vector<tarvik::BodyAndCollider> out(bodies.size());
    for (std::size_t k = 0; k < bodies.size(); ++k) out[k] = {&bodies[k], &colliders[k]};
    return out;
  }
};

// The host copy of a rewritten particle takes its new kind, position and velocity, so a
// later rebuild from the host sets keeps the change.
void rewrite_host_body(tarvik::EnvironmentBundle& env, uint32_t arena_index, const r2::RigidBody& fresh,
                       const r2::Collider& fresh_collider) {
  // An index past the arena or an empty slot means there is no host body to keep in step, so the
  // call does nothing.
  if (arena_index >= env.bodies.arena.slots.size()) return;
  auto& slot = env.bodies.arena.slots[arena_index];
  if (!slot.value) return;
  // The caller knows only the index, so the handle takes the generation the slot has now.
  const r2::BodyHandle h{arena_index, slot.generation};
  slot.value->linvel = fresh.linvel;
  slot.value->angvel = fresh.angvel;
  for (r2::ColliderHandle ch : slot.value->colliders) {
    r2::Collider* c = r2::get_collider(env.colliders, ch);
    if (c == nullptr) continue;
    c->shape = fresh_collider.shape;
    c->mass_setting = fresh_collider.mass_setting;
    c->friction = fresh_collider.friction;
    c->restitution = fresh_collider.restitution;
    c->friction_combine_rule = fresh_collider.friction_combine_rule;
    c->restitution_combine_rule = fresh_collider.restitution_combine_rule;
    c->collision_groups = fresh_collider.collision_groups;
    c->solver_groups = fresh_collider.solver_groups;
    r2::mark_collider_modified(env.colliders, ch);
  }
  // Must follow the collider loop, since the body's mass is worked out from the shapes and mass
  // settings just written.
  r2::recompute_mass_properties_from_colliders(env.bodies, env.colliders, h);
  r2::set_body_position(env.bodies, env.colliders, h, fresh.position);
}

}  // namespace

// Finds each host body's record through the collider slot table, because arena order and state
// order need not agree. Bodies without a valid entry keep their host pose and velocity.
void pull_state_into_host_sets(tarvik::BatchedWorld& world) {
  if (!world.state) return;
  const std::vector<BodyPose> poses = compute::array_read_as<BodyPose>(world.state->body_poses);
  const std::vector<BodyVelocity> velocities =
      compute::array_read_as<BodyVelocity>(world.state->body_velocities);
  const std::size_t count = std::min(poses.size(), velocities.size());
  for (std::size_t e = 0; e < world.environments.size() && e < world.collider_slots.size(); ++e) {
    tarvik::EnvironmentBundle& env = world.environments[e];
    const std::vector<tarvik::ColliderSlot>& table = world.collider_slots[e];
    for (std::size_t i = 0; i < env.bodies.arena.slots.size() && i < table.size(); ++i) {
      auto& slot = env.bodies.arena.slots[i];
      const tarvik::ColliderSlot entry = table[i];
      // Skips empty slots, entries written for an earlier body in a reused slot (the generations
      // differ), and bodies outside the state's arrays, among them those marked NOT_PLACED.
      if (!slot.value || entry.generation != slot.generation || entry.gpu_index >= count) continue;
      const BodyPose& p = poses[entry.gpu_index];
      const r2::BodyHandle h{static_cast<uint32_t>(i), slot.generation};
      r2::set_body_position(env.bodies, env.colliders, h, r2::Pose{{p.cos, p.sin}, p.position});
      slot.value->linvel = velocities[entry.gpu_index].linear;
      slot.value->angvel = velocities[entry.gpu_index].angular;
    }
  }
}

Status finalize_rbd_changes(const tarvik::Backend& backend, tarvik::BatchedWorld& world) {
  // Must come before the sync, which builds the state from the host sets; otherwise the bodies
  // would jump back to their last host positions. A first build has no state to take from.
  if (world.dirty && world.state) pull_state_into_host_sets(world);
  Status st = tarvik::sync_rigid_body_state(world, backend);
  if (!st.ok()) return st;
  // Comes after the sync because a rebuild may have given the world a new state, with its own
  // gravity set again.
  switch_gravity_off(world, backend);
  return ok_status();
}

// Each new body goes into the host set first, then either into the state's free slots or, if the
// whole batch does not fit, onto the list for a rebuild. Only environment 0 is used.
Status append_particle_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                              std::span<const Particle> particles, std::size_t first) {
  if (first > particles.size()) stop("particle body append starts past the particle list");
  if (world.environments.empty() || world.collider_slots.empty())
    stop("a rigid-body world needs at least one environment");
  tarvik::EnvironmentBundle& env = world.environments[0];
  FreshBodies fresh;
  std::vector<r2::BodyHandle> handles;
  handles.reserve(particles.size() - first);
  for (std::size_t i = first; i < particles.size(); ++i) {
    fresh.add(particles[i]);
    const r2::BodyHandle h = r2::insert_body(env.bodies, fresh.bodies.back());
    r2::insert_collider_with_parent(env.colliders, fresh.colliders.back(), h, env.bodies);
    handles.push_back(h);
  }
  if (!handles.empty()) {
    std::vector<tarvik::ColliderSlot>& table = world.collider_slots[0];
    // Summed in 64 bits so that it cannot wrap. With a capacity of 65536, 65000 active colliders
    // and 600 new ones make 65600, so there is no room.
    const bool room = world.state && uint64_t{world.state->num_active_colliders} + handles.size() <=
                                         world.state->capacity_per_env;
    if (!room) {
      // The batch is never split: no body of it enters the present state, and all wait for the
      // rebuild that the dirty mark brings.
      for (const r2::BodyHandle& h : handles) set_slot(table, h.index, {h.generation, NOT_PLACED});
      world.dirty = true;
    } else {
      tarvik::RbdState& s = *world.state;
      // Read before the push, so that the slots below count on from the old end of the state.
      const uint32_t start = s.num_active_colliders;
      const std::vector<tarvik::BodyAndCollider> pairs = fresh.pairs();
      Status st = tarvik::rbd_state_push_bodies(s, backend, pairs);
      if (!st.ok()) return st;
      for (std::size_t k = 0; k < handles.size(); ++k) {
        // Entries of several environments are interleaved, so one environment's neighbours lie
        // env_count apart. With start 104 and k 2 the slot is 106 for one environment and 212 for
        // two.
        const uint32_t slot = (start + static_cast<uint32_t>(k)) * s.env_count;
        set_slot(table, handles[k].index, {handles[k].generation, slot});
      }
    }
  }
  switch_gravity_off(world, backend);
  return ok_status();
}

Status reupload_particle_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                                const World& particles_world) {
  if (!world.state) stop("RBD state");
  const std::vector<Particle>& particles = particles_world.particles;
  const uint32_t active = world.state->num_active_colliders;
  // The first four bodies are statics, so 104 active colliders mean 100 particle bodies. The
  // comparison avoids an unsigned wrap below four.
  const std::size_t held_bodies = active > FIRST_PARTICLE_BODY ? active - FIRST_PARTICLE_BODY : 0;
  // Only particles that both have a body and still exist can be rewritten.
  const std::size_t limit = std::min(held_bodies, particles.size());
  const std::vector<uint64_t>& changed = particles_world.changed_particles;
  tarvik::EnvironmentBundle& env = world.environments.at(0);
  std::size_t at = 0;
  // The list is ascending, so the first index at or past the limit ends the work. Particles beyond
  // the held bodies get theirs from the append below, with their current values.
  while (at < changed.size() && changed[at] < limit) {
    // Gathers one run of neighbouring indices so that it goes out in a single update. With changes
    // 3, 4, 5 and 9 the runs are 3 to 5 and 9 alone, written to state slots 7 to 9 and 13.
    const uint64_t first = changed[at];
    uint64_t last = first;
    ++at;
    while (at < changed.size() && changed[at] == last + 1 && changed[at] < limit) last = changed[at++];
    FreshBodies fresh;
    for (uint64_t i = first; i <= last; ++i) fresh.add(particles[i]);
    const std::vector<tarvik::BodyAndCollider> pairs = fresh.pairs();
    Status st = tarvik::rbd_state_update_bodies(
        *world.state, backend, static_cast<uint32_t>(first + FIRST_PARTICLE_BODY), pairs);
    if (!st.ok()) return st;
    for (uint64_t i = first; i <= last; ++i) {
      const std::size_t k = i - first;
      // The same index serves as state slot and host arena index. This relies on particle bodies
      // having been inserted in particle order right after the four statics.
      rewrite_host_body(env, static_cast<uint32_t>(i + FIRST_PARTICLE_BODY), fresh.bodies[k],
                        fresh.colliders[k]);
    }
  }
  if (particles.size() > held_bodies)
    return append_particle_bodies(backend, world, particles, held_bodies);
  return ok_status();
}

namespace {

// Writes `items` from the array's start. On the CPU back end a write is a copy, and a large
// world's bodies copied on one thread stood out beside the pooled passes of the substep, so
// there a large write goes in pieces on the pool. Whatever array_write would stop on (the
// other back end's array, one shorter than the items) it meets in one piece, here.
template <class T>
void write_from_start(const tarvik::Backend& backend, tarvik::DeviceArray& a, std::span<const T> items) {
  constexpr std::size_t PIECE = 8192;
  const auto count = static_cast<uint32_t>(items.size());
  // Small writes stay in one piece too: below 32768 items the pool is not used.
  if (backend.kind != tarvik::BackendKind::cpu || a.backend != backend.kind ||
      count > tarvik::element_count(a) || items.size() < 4 * PIECE) {
    tarvik::array_write(backend, a, 0, items.data(), count);
    return;
  }
  // 40000 items make 5 pieces, the last with 40000 - 32768 = 7232. The pieces do not overlap, so
  // they can be written in any order.
  for_each_item((items.size() + PIECE - 1) / PIECE, true, [&](std::size_t piece) {
    const std::size_t first = piece * PIECE;
    const std::size_t n = std::min(PIECE, items.size() - first);
    tarvik::array_write(backend, a, static_cast<uint32_t>(first), items.data() + first,
                        static_cast<uint32_t>(n));
  }, 1);
}

}  // namespace

// Each array is written from slot 0 for its own length, so a shorter span leaves the later bodies
// as they are. The host sets are not touched; they catch up when a rebuild pulls the state.
void upload_body_states(const tarvik::Backend& backend, tarvik::BatchedWorld& world,
                        std::span<const BodyPose> poses, std::span<const BodyVelocity> velocities) {
  if (!world.state) stop("RBD state");
  // array_write stops on the wrong back end ("Invalid backend/buffer type pair") and on
  // arrays longer than the state's.
  write_from_start(backend, world.state->body_poses, poses);
  write_from_start(backend, world.state->body_velocities, velocities);
}

void set_rbd_contact_parameters(tarvik::BatchedWorld& world, float dt, bool fast_contacts) {
  if (world.env_sim_params.empty()) stop("a rigid-body world has no parameter block");
  world.env_sim_params[0] = particle_sim_params(dt, fast_contacts);
  // The block is only stored here; this mark is what makes the next finalize or step bring it into
  // the state.
  world.dirty = true;
}

Status step_particle_bodies(tarvik::BatchedPipeline& pipeline, const tarvik::Backend& backend,
                            tarvik::BatchedWorld& world, tarvik::TimestampRecorder* timestamps) {
  // A failed finalize returns before the step, so the bodies never advance on a state that is out
  // of date.
  if (world.dirty) {
    Status st = finalize_rbd_changes(backend, world);
    if (!st.ok()) return st;
  }
  return tarvik::step_rigid_bodies(pipeline, backend, world, timestamps);
}

}  // namespace sorvane
