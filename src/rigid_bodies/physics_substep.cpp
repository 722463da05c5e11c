// The substep order; see physics_substep.h.
#include "rigid_bodies/physics_substep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"
#include "simulation/bonds.h"
#include "simulation/collision_heat.h"
#include "simulation/parallel_pass.h"

namespace sorvane {

namespace {

using Clock = std::chrono::steady_clock;

// With coarse charge on, charge is exchanged once this much simulated time has gathered.
constexpr float COARSE_CHARGE_INTERVAL = 1.0f / 30.0f;

// Milliseconds since `mark`, and `mark` moves on to now: one clock read per timed part.
double lap(Clock::time_point& mark) {
  const Clock::time_point now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

Error labelled(std::string_view label, const std::string& message) {
  return error(std::string(label) + ": " + message);
}

// A held particle's body takes the particle's position and linear velocity; true when
// that changed it.
bool pin_body(const Particle& p, BodyPose& pose, BodyVelocity& vel) {
  if (!p.held) return false;
  bool moved = false;
  if (length_squared(pose.position - p.position) > 0.0f) {
    pose.position = p.position;
    moved = true;
  }
  if (length_squared(vel.linear - p.velocity) > 0.0f) {
    vel.linear = p.velocity;
    moved = true;
  }
  return moved;
}

// The CPU back end's read-back in one pass over the bodies: each is copied out of the
// state's host arrays, put back by the border rule, pinned to its held particle (with
// `pins`), and written back into the state at once when either moved it. The separate
// passes (the copy, the borders, the pins) each took every body on the pool again, and a
// move wrote both whole arrays back. The same values: each body takes the same steps in
// the same order, reads no other body, and the state ends as the upload would leave it.
// With `takers`, each particle with a body also takes its body's place and velocity in the
// same pass, and particles without one go, as particles_from_bodies would do after it: a
// second pass over every record was a second start of the pool and a second walk over the
// arrays just written.
//
// The frame's first read-back (the one with `takers`) finds nearly every body's copy and
// particle already holding what it reads: the last bond pass wrote the state from them and
// nothing moved a body since. There each is written only where its bits differ, so the
// arrays' and records' lines stay clean instead of all being dirtied with the same values
// (at 100,000 bodies 0.73 -> 0.39 ms). After a step every body has moved, and the plain
// stores stay.
void read_back_on_host(tarvik::RbdState& s, uint32_t n, std::span<const Particle> particles,
                       const WorldBounds& bounds, bool pins, BodyArrays& out,
                       std::vector<Particle>* takers = nullptr) {
  if (n > tarvik::element_count(s.body_poses) || n > tarvik::element_count(s.body_velocities))
    stop("the rigid-body state holds fewer bodies than its host sets");
  out.poses.resize(n);
  out.velocities.resize(n);
  if (n == 0) return;
  std::byte* const poses = tarvik::host_bytes(s.body_poses);
  std::byte* const velocities = tarvik::host_bytes(s.body_velocities);
  const std::size_t statics = std::min<std::size_t>(n, FIRST_PARTICLE_BODY);
  std::memcpy(out.poses.data(), poses, statics * sizeof(BodyPose));
  std::memcpy(out.velocities.data(), velocities, statics * sizeof(BodyVelocity));
  const BorderRule rule = border_rule(bounds);
  const std::size_t held = pins ? particles.size() : 0;
  const std::size_t taking = takers != nullptr ? std::min(takers->size(), n - statics) : 0;
  Particle* const taken = takers != nullptr ? takers->data() : nullptr;
  for_each_particle(n - statics, [&](std::size_t i) {
    const std::size_t body = i + FIRST_PARTICLE_BODY;
    std::byte* const pose_at = poses + body * sizeof(BodyPose);
    std::byte* const velocity_at = velocities + body * sizeof(BodyVelocity);
    BodyPose pose;
    BodyVelocity vel;
    std::memcpy(&pose, pose_at, sizeof(BodyPose));
    std::memcpy(&vel, velocity_at, sizeof(BodyVelocity));
    bool moved = !stays_inside(rule, pose.position) && border_body(rule, pose, vel, particles, body);
    if (i < held && pin_body(particles[i], pose, vel)) moved = true;
    if (taken == nullptr) {
      out.poses[body] = pose;
      out.velocities[body] = vel;
    } else {
      store_if_changed(out.poses[body], pose);
      store_if_changed(out.velocities[body], vel);
    }
    // Only this body's own particle is read above (its kind), and only its place and
    // velocity are written here.
    if (i < taking) {
      Particle& p = taken[i];
      if (!same_bits(p.position, pose.position) || !same_bits(p.velocity, vel.linear)) {
        p.position = pose.position;
        p.velocity = vel.linear;
      }
    }
    if (!moved) return;
    std::memcpy(pose_at, &pose, sizeof(BodyPose));
    std::memcpy(velocity_at, &vel, sizeof(BodyVelocity));
  });
  if (takers != nullptr && takers->size() > taking) takers->resize(taking);
}

// Every body into the state's host arrays and every particle's place and velocity from its
// body, in one pass, on the pool for large worlds: the upload of both whole arrays took the
// calling thread alone (~18 us at 10,000 bodies) before the particles' pass. Each item
// writes only its own body's slots and its own record. `bodies` holds the four walls and then
// one body for each particle.
void copy_bodies_on_host(tarvik::RbdState& s, const BodyArrays& bodies, std::vector<Particle>& particles) {
  std::byte* const poses = tarvik::host_bytes(s.body_poses);
  std::byte* const velocities = tarvik::host_bytes(s.body_velocities);
  std::memcpy(poses, bodies.poses.data(), FIRST_PARTICLE_BODY * sizeof(BodyPose));
  std::memcpy(velocities, bodies.velocities.data(), FIRST_PARTICLE_BODY * sizeof(BodyVelocity));
  for_each_particle(particles.size(), [&](std::size_t i) {
    const std::size_t body = i + FIRST_PARTICLE_BODY;
    const BodyPose& pose = bodies.poses[body];
    const BodyVelocity& vel = bodies.velocities[body];
    std::memcpy(poses + body * sizeof(BodyPose), &pose, sizeof(BodyPose));
    std::memcpy(velocities + body * sizeof(BodyVelocity), &vel, sizeof(BodyVelocity));
    particles[i].position = pose.position;
    particles[i].velocity = vel.linear;
  });
}

}  // namespace

Status read_back_for_substep(PhysicsBodies& rb, const World& world, const WorldBounds& bounds,
                             bool pins, BodyArrays& out) {
  if (rb.backend.kind == tarvik::BackendKind::cpu && rb.world.state) {
    read_back_on_host(*rb.world.state, live_body_count(rb.world), world.particles, bounds, pins, out);
    return ok_status();
  }
  Status st = read_back_bodies_into(rb.backend, rb.world, rb.staging, out);
  if (!st.ok()) return st;
  apply_borders_to_bodies(rb.backend, rb.world, out.poses, out.velocities, world.particles, bounds);
  if (pins && pin_held_particles(world, out)) upload_body_states(rb.backend, rb.world, out.poses, out.velocities);
  return ok_status();
}

bool pin_held_particles(const World& world, BodyArrays& bodies) {
  const std::size_t n = std::min(bodies.poses.size(), bodies.velocities.size());
  const std::size_t k = std::min(n > FIRST_PARTICLE_BODY ? n - FIRST_PARTICLE_BODY : 0,
                                 world.particles.size());
  // Finding the held particles reads every record: on the pool for large worlds. Each
  // particle writes its own body only.
  std::atomic<bool> changed{false};
  for_each_particle(k, [&](std::size_t i) {
    if (pin_body(world.particles[i], bodies.poses[i + FIRST_PARTICLE_BODY],
                 bodies.velocities[i + FIRST_PARTICLE_BODY]))
      changed.store(true, std::memory_order_relaxed);
  });
  return changed.load(std::memory_order_relaxed);
}

namespace {

// The state and the particles take the bodies the bond solver moved (see bond_pass_on_bodies).
void bodies_after_bond_pass(const tarvik::Backend& backend, tarvik::BatchedWorld& bodies_world,
                            World& world, BodyArrays& bodies, bool as_read_back) {
  // On the CPU back end the state's arrays are host memory the bodies can be written into.
  tarvik::RbdState* const state = bodies_world.state ? &*bodies_world.state : nullptr;
  const bool on_host = backend.kind == tarvik::BackendKind::cpu && state != nullptr &&
                       bodies.poses.size() <= tarvik::element_count(state->body_poses) &&
                       bodies.velocities.size() <= tarvik::element_count(state->body_velocities);
  // Every record holds its body's place and velocity already (the substep copied them all
  // before), and the bond pass moves only bonded bodies: only their records are copied,
  // one by one on this thread. With many bonds, copying every record on the pool comes
  // out the same and costs less than that walk over scattered records.
  const bool one_each =
      std::min(bodies.poses.size(), bodies.velocities.size()) == world.particles.size() + FIRST_PARTICLE_BODY;
  if (!one_each || 2 * world.bond_scratch.size() >= PARALLEL_MIN_ITEMS) {
    if (one_each && on_host && bodies.poses.size() == bodies.velocities.size()) {
      copy_bodies_on_host(*state, bodies, world.particles);
      return;
    }
    upload_body_states(backend, bodies_world, bodies.poses, bodies.velocities);
    particles_from_bodies(world.particles, bodies);
    return;
  }
  // Right after a read-back on the CPU back end the same holds for the state (the read-back
  // wrote back whatever it moved): the bonded bodies' slots are written with their
  // records, where an upload copied both whole arrays on this thread.
  const bool in_place = as_read_back && on_host;
  if (!in_place) upload_body_states(backend, bodies_world, bodies.poses, bodies.velocities);
  std::byte* const poses = in_place ? tarvik::host_bytes(state->body_poses) : nullptr;
  std::byte* const velocities = in_place ? tarvik::host_bytes(state->body_velocities) : nullptr;
  for (const BondConstraint& c : world.bond_scratch) {
    for (const uint64_t body : {c.first_body, c.second_body}) {
      const BodyPose& pose = bodies.poses[body];
      const BodyVelocity& vel = bodies.velocities[body];
      if (in_place) {
        std::memcpy(poses + body * sizeof(BodyPose), &pose, sizeof(BodyPose));
        std::memcpy(velocities + body * sizeof(BodyVelocity), &vel, sizeof(BodyVelocity));
      }
      Particle& p = world.particles[body - FIRST_PARTICLE_BODY];
      p.position = pose.position;
      p.velocity = vel.linear;
    }
  }
}

}  // namespace

void bond_pass_on_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& bodies_world,
                         World& world, const WorldBounds& bounds, float dt, BodyArrays& bodies,
                         bool as_read_back) {
  if (update_bonds(world, bodies.poses, bodies.velocities, dt, bounds))
    bodies_after_bond_pass(backend, bodies_world, world, bodies, as_read_back);
}

bool charge_beside_bond_solver(World& world, const WorldBounds& bounds, float dt, BodyArrays& fresh) {
  const bool charge = !world.lossy.coarse_charge;
  // The exchange runs its passes over every particle on the pool while the bond solver,
  // whose passes at these sizes stay on one thread, runs beside it: the solver works on the
  // body arrays and the bond lists, reading of the particles only their kinds (held for the
  // substep), temperatures and held flags, and the exchange writes nothing of the particles
  // but their charges (besides its own grids and lists). Only where the exchange has work
  // for the pool (large worlds with gas) and enough of it against the bonds. At 10,000
  // particles on 8 threads the exchange takes about 12 ns a particle and 4 a contact (as
  // many as the last run found), and the solver about 85 ns a bond on one thread, against
  // 41 with its bond test on the pool (the passes stay on one thread either way): beside
  // the exchange it costs 44 ns a bond more, which pays while the exchange takes longer.
  const std::size_t n = world.particles.size();
  const bool beside = charge && world.kind_indices_held && world.kinds_with_gas &&
                      n >= PARALLEL_MIN_ITEMS && !world.bonds.empty() &&
                      11 * world.bonds.size() < 3 * n + contact_rows_count(world.charge_contacts[0]);
  if (!beside) {
    if (charge) update_charge(world, bounds, dt);
    return update_bonds(world, fresh.poses, fresh.velocities, dt, bounds);
  }
  bool moved = false;
  side_by_side([&] { moved = update_bonds(world, fresh.poses, fresh.velocities, dt, bounds); },
               [&] { update_charge(world, bounds, dt); });
  return moved;
}

namespace {

// Whether the first charge run's contact search goes beside the rigid-body step, on one
// thread before the pooling there, rather than on the pool ahead of the step: like the
// pooling, it reads and writes nothing the step does (the particles' places, velocities,
// kinds and charges, and the exchange's own grid and lists). On one thread it costs about
// three times its time on the pool, but the step's regions still have the other threads,
// and it pays while it ends before the step does. At 10,000 particles on 8 threads (of a
// busy host) it takes about 190 ns a particle and 2.5 a contact of the last search on one
// thread, and the step about 180 ns a pair of touching bodies: in the mixed scene (19,500
// pairs) the search of 1.9 ms beside a step of 4.4 ms took 0.05 ms of it, against 0.45 on
// the pool before it; in the gas (no pairs to speak of) it held a step of 0.85 ms for 2.5.
// With few threads the step misses the one the search takes more than the search gains.
constexpr int SEARCH_BESIDE_MIN_THREADS = 4;

bool search_beside_step(const World& world, const tarvik::RbdState& state) {
  const std::size_t n = world.particles.size();
  if (n < PARALLEL_MIN_ITEMS || !world.kinds_with_gas || !world.kind_indices_held) return false;
  if (pool_concurrency() < SEARCH_BESIDE_MIN_THREADS) return false;
  const std::size_t contacts = contact_rows_count(world.charge_contacts[0]);
  return n + contacts / 64 < state.last_readback_pair_count;
}

}  // namespace

Status begin_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                              SubstepArrays& arrays) {
  if (rb.backend.kind == tarvik::BackendKind::cpu && rb.world.state) {
    read_back_on_host(*rb.world.state, live_body_count(rb.world), world.particles, bounds, false,
                      arrays.saved, &world.particles);
    return ok_status();
  }
  Status st = read_back_for_substep(rb, world, bounds, false, arrays.saved);
  if (!st.ok()) return labelled("Tarvik readback", st.error());
  particles_from_bodies(world.particles, arrays.saved);
  return ok_status();
}

namespace {

// Holds the world's kind indices as they are for its lifetime.
struct KindIndicesHeld {
  World& w;
  explicit KindIndicesHeld(World& world) : w(world) { w.kind_indices_held = true; }
  ~KindIndicesHeld() { w.kind_indices_held = false; }
  KindIndicesHeld(const KindIndicesHeld&) = delete;
  KindIndicesHeld& operator=(const KindIndicesHeld&) = delete;
};

}  // namespace

Status run_physics_substep(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                           const SubstepSettings& settings, SubstepArrays& arrays) {
  const float dt = settings.step.dt;
  BodyArrays& saved = arrays.saved;
  BodyArrays& fresh = arrays.fresh;
  SubstepTimes& times = arrays.times;
  // The substep's passes come one after another, but at large sizes some of the work on this
  // thread between them (the bond passes) lasts milliseconds, far past the pool's idle spell:
  // its threads, held awake for the whole substep, join the next pass at once instead of being
  // started again from sleep. Not on the GPU back end, whose substep waits for the device:
  // spinning threads would take the cores from its driver.
  const PoolThreadsHeld awake(rb.backend.kind == tarvik::BackendKind::cpu);
  const Clock::time_point started = Clock::now();
  Clock::time_point mark = started;

  if (saved.velocities.size() < FIRST_PARTICLE_BODY) {
    stop("the body arrays lack the four wall bodies");
  }
  step(world, std::span<BodyVelocity>(saved.velocities).subspan(FIRST_PARTICLE_BODY), bounds,
       settings.step);
  times.forces = lap(mark);
  // The particle step refreshed the kind indices, and nothing below changes a particle's
  // kind or adds or removes one: the passes below keep the indices until the substep ends.
  const KindIndicesHeld held(world);

  world.charge_clock += dt;
  if (settings.light_rays && dt > 0.0f && std::isfinite(dt) && !world.particles.empty()) {
    update_light_rays(world, dt, bounds, settings.ray_tracer, settings.ray_paths_visible);
  }
  times.rays = lap(mark);
  const bool charge_due = !(world.lossy.coarse_charge && world.charge_clock < COARSE_CHARGE_INTERVAL);
  const float charge_time = world.charge_clock;
  if (charge_due) world.charge_clock = 0.0f;
  const bool on_cpu = rb.backend.kind == tarvik::BackendKind::cpu;
  const bool search_beside = charge_due && on_cpu && rb.world.state && search_beside_step(world, *rb.world.state);
  if (charge_due && !search_beside) find_charge_contacts(world, bounds, charge_time);
  // The charge's pooling and discharges (one thread) run beside the rigid-body step on the
  // CPU, which reads and writes nothing of the particles: in large worlds its regions keep
  // the other threads busy meanwhile, where the pooling alone left them waiting. Worlds
  // without a search to pool (no gas) keep every thread for the step.
  const bool pooling_beside = search_beside || (on_cpu && world.particles.size() >= PARALLEL_MIN_ITEMS &&
                                                world.charge_scratch.pooling_due);
  if (!pooling_beside) pool_charge_and_discharge(world, bounds);
  times.charge_pre = lap(mark);

  if (!rb.world.state) stop("RBD state");
  // On the CPU back end the step itself writes the velocities, while its first region (the
  // tree, the pairs and the contacts, none of which reads them) runs on the pool, instead
  // of this thread copying them all before it starts while the pool waits. A world about
  // to be rebuilt takes them before the rebuild, which starts from the state's velocities.
  const auto velocity_count = static_cast<uint32_t>(saved.velocities.size());
  if (rb.backend.kind == tarvik::BackendKind::cpu && !rb.world.dirty) {
    rb.world.state->velocities_to_write = {saved.velocities.data(), velocity_count};
  } else {
    tarvik::array_write(rb.backend, rb.world.state->body_velocities, 0, saved.velocities.data(),
                        velocity_count);
  }
  Status st = ok_status();
  if (pooling_beside) {
    side_by_side([&] {
                   if (search_beside) find_charge_contacts(world, bounds, charge_time);
                   pool_charge_and_discharge(world, bounds);
                 },
                 [&] { st = step_particle_bodies(rb.pipeline, rb.backend, rb.world, rb.timestamps); });
  } else {
    st = step_particle_bodies(rb.pipeline, rb.backend, rb.world, rb.timestamps);
  }
  // Written by now, unless the step failed before it got there: never later, from memory
  // that has moved on.
  if (rb.world.state) rb.world.state->velocities_to_write = {};
  if (!st.ok()) return labelled("Tarvik simulation step", st.error());
  times.rigid_step = lap(mark);

  // A held particle keeps the pose and velocity the pointer tool gave it.
  st = read_back_for_substep(rb, world, bounds, true, fresh);
  if (!st.ok()) return labelled("Tarvik substep readback", st.error());
  times.readback = lap(mark);

  // The feed samples the particles where they were before this rigid-body step; without
  // it, the impact heat's last pass over the records also moves them to the fresh bodies.
  const bool feed = settings.impact_feed.feed != nullptr;
  const bool copied = apply_collision_heat(
      world, CollisionBodies{saved.poses, saved.velocities, fresh.poses, fresh.velocities}, dt,
      bounds, !feed);
  times.collision_heat = lap(mark);

  if (feed) {
    settings.impact_feed.feed(settings.impact_feed.state, world.particles, saved.velocities,
                              fresh.velocities);
  }
  times.sound_feed = lap(mark);

  if (!copied) particles_from_bodies(world.particles, fresh);
  const bool bonds_moved = charge_beside_bond_solver(world, bounds, dt, fresh);
  times.charge_post = lap(mark);

  if (bonds_moved) bodies_after_bond_pass(rb.backend, rb.world, world, fresh, true);
  std::swap(arrays.saved, arrays.fresh);
  times.bonds = lap(mark);
  times.total = std::chrono::duration<double, std::milli>(mark - started).count();
  return ok_status();
}

void end_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds, float dt,
                          SubstepArrays& arrays) {
  // The bond capture and the bond pass after it run serial stretches as long as the
  // substep's, between passes of their own: held as in a substep.
  const PoolThreadsHeld awake(rb.backend.kind == tarvik::BackendKind::cpu);
  Clock::time_point mark = Clock::now();
  form_bonds(world, bounds);
  arrays.end_times.bond_capture = lap(mark);
  if (!world.lossy.fast_contacts || world.bonds_formed) {
    // The capture refreshed the kind indices and nothing since changed a kind: the bond
    // pass reads them as they are rather than refreshing them again.
    const KindIndicesHeld held(world);
    bond_pass_on_bodies(rb.backend, rb.world, world, bounds, dt, arrays.saved, false);
  }
  arrays.end_times.bonds = lap(mark);
}

Status run_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                            const SubstepSettings& settings, int substeps, SubstepArrays& arrays) {
  Status st = begin_physics_substeps(rb, world, bounds, arrays);
  if (!st.ok()) return st;
  for (int i = 0; i < substeps; ++i) {
    st = run_physics_substep(rb, world, bounds, settings, arrays);
    if (!st.ok()) return st;
  }
  end_physics_substeps(rb, world, bounds, settings.step.dt, arrays);
  return ok_status();
}

}  // namespace sorvane
