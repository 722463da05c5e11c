// The front end and its state sync; see state.h.
#include "batched_world.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "base/stop.h"
#include "pipeline/from_host_sets.h"
#include "pipeline/insertion_removal.h"

namespace tarvik {

namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

// Keeps host sets, device state and slot tables in agreement by rebuilding rather than patching.
// An insertion changes only the host side and sets the dirty flag; the next sync refreshes the
// mass properties, builds a new state by one of two routes, chosen by the reserved capacity, and
// then refills the slot tables. Environments, parameter blocks and slot tables are parallel lists
// sharing one index, so an environment needs an entry in each.
EnvironmentBundle environment_bundle_new() { return EnvironmentBundle{}; }

rec::GpuSimParams default_env_sim_params() {
  rec::GpuSimParams p = default_device_sim_params();
  p.dt = std::bit_cast<float>(0x3C888889u);  // 1/60
  return p;
}

BatchedWorld batched_world_new(const RbdConfig& config) {
  BatchedWorld w;
  w.environments.push_back(environment_bundle_new());
  w.env_sim_params.push_back(default_env_sim_params());
  w.collider_slots.emplace_back();
  w.config = config;
  return w;
}

uint32_t batched_world_insert_body(BatchedWorld& w, uint32_t env, r2::RigidBody body,
                                   r2::Collider collider) {
  if (env >= w.environments.size()) sorvane::stop("environment index out of range");
  EnvironmentBundle& b = w.environments[env];
  // The body goes in first because the collider is attached through its handle.
  const r2::BodyHandle h = r2::insert_body(b.bodies, std::move(body));
  r2::insert_collider_with_parent(b.colliders, std::move(collider), h, b.bodies);
  std::vector<ColliderSlot>& table = w.collider_slots.at(env);
  if (table.size() < h.index + 1) table.resize(h.index + 1, ColliderSlot{});
  // This also clears the device slot of an earlier body at the same arena index; the new one has
  // none until the next sync.
  table[h.index] = ColliderSlot{h.generation, 0xFFFFFFFFu};
  w.dirty = true;
  return h.index;
}

namespace {

void refresh_host_sets(BatchedWorld& w) {
  for (EnvironmentBundle& env : w.environments) {
    for (r2::BodyHandle h : r2::body_handles(env.bodies)) {
      r2::mark_body_modified(env.bodies, h);
      r2::recompute_mass_properties_from_colliders(env.bodies, env.colliders, h);
    }
  }
}

sorvane::Result<RbdState> build_reserved(BatchedWorld& w, const Backend& backend) {
  if (w.environments.empty()) sorvane::stop("a rigid-body world needs at least one environment");
  std::size_t largest = 0;
  for (const EnvironmentBundle& env : w.environments)
    largest = std::max(largest, r2::collider_count(env.colliders));
  // A copy, so the enlarged capacity does not stick to the world's config. With 100 reserved and a
  // largest environment of 130 colliders, the state gets room for 130 in each environment.
  RbdConfig cfg = w.config;
  cfg.env_count = static_cast<uint32_t>(w.environments.size());
  cfg.capacity_per_env = static_cast<uint32_t>(std::max<uint64_t>(w.reserved_capacity, largest));
  RbdState s = rbd_state_with_capacity(backend, cfg);

  // The world's own step length and iteration count, per solver iteration on the device,
  // rather than the fixed block the empty state starts with.
  if (!w.env_sim_params.empty()) {
    rec::GpuSimParams p = w.env_sim_params[0];
    // The block holds the whole step's length: 1/60 s over 4 iterations becomes 1/240 s. Only the
    // copy is divided, so repeated rebuilds do not shrink the step.
    p.dt = p.dt / static_cast<float>(p.iterations);
    set_sim_params(s, backend, p);
  }

  const EnvironmentBundle& env0 = w.environments[0];
  std::vector<BodyAndCollider> records;
  for (const auto& slot : env0.colliders.arena.slots) {
    if (!slot.value || !slot.value->parent) continue;
    const r2::RigidBody* body = r2::get_body(env0.bodies, slot.value->parent->handle);
    if (body == nullptr) sorvane::stop("a collider's parent body is not in its body set");
    // The records point into the host sets, which must not change until the push below is done.
    records.push_back({body, &*slot.value});
  }
  if (!records.empty()) {
    sorvane::Status st = rbd_state_push_bodies(s, backend, records);
    if (!st.ok()) return std::move(st).take_error();
  }
  return s;
}

RbdState build_full(BatchedWorld& w, const Backend& backend) {
  // An environment without a parameter block gets no view, as each view needs both.
  const std::size_t n = std::min(w.environments.size(), w.env_sim_params.size());
  std::vector<EnvironmentView> views(n);
  for (std::size_t i = 0; i < n; ++i) {
    EnvironmentBundle& env = w.environments[i];
    views[i] = {&env.bodies, &env.colliders, &env.impulse_joints, &env.multibody_joints,
                &w.env_sim_params[i]};
  }
  return rbd_state_from_host_sets(backend, views, w.config);
}

void refill_slot_tables(BatchedWorld& w, uint32_t env_count) {
  if (w.collider_slots.size() < w.environments.size())
    sorvane::stop("a rigid-body environment has no collider slot table");
  for (uint32_t e = 0; e < w.environments.size(); ++e) {
    const EnvironmentBundle& env = w.environments[e];
    std::vector<ColliderSlot>& table = w.collider_slots[e];
    std::unordered_map<r2::BodyHandle, uint32_t> local;
    uint32_t counter = 0;
    for (const auto& slot : env.colliders.arena.slots) {
      if (!slot.value) continue;
      if (!slot.value->parent) {
        ++counter;
        continue;
      }
      const r2::BodyHandle h = slot.value->parent->handle;
      // The first collider of a body fixes its local number; later ones find it and do not advance
      // the counter. Parentless colliders use up a number without a table entry.
      auto [it, inserted] = local.emplace(h, counter);
      if (inserted) ++counter;
      if (table.size() < h.index + 1) table.resize(h.index + 1, ColliderSlot{});
      // Environments are interleaved: with env_count 2, local number 2 of environment 1 lands in
      // slot 2 * 2 + 1 = 5.
      table[h.index] = ColliderSlot{h.generation, it->second * env_count + e};
    }
  }
}

}  // namespace

sorvane::Status sync_rigid_body_state(BatchedWorld& w, const Backend& backend) {
  if (!w.dirty) return sorvane::ok_status();
  refresh_host_sets(w);
  // The new state is built aside: an error return below leaves the old state, the slot tables and
  // the dirty flag as they were.
  std::optional<RbdState> fresh;
  if (w.reserved_capacity != 0) {
    sorvane::Result<RbdState> s = build_reserved(w, backend);
    if (!s.ok()) return std::move(s).take_error();
    fresh.emplace(std::move(*s));
  } else {
    fresh.emplace(build_full(w, backend));
  }
  refill_slot_tables(w, fresh->env_count);
  w.state = std::move(fresh);
  w.dirty = false;
  return sorvane::ok_status();
}

}  // namespace tarvik
