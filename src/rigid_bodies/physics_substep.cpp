// The substep order; see physics_substep.h.
#include "rigid_bodies/physics_substep.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"
#include "simulation/bonds.h"

namespace sorvane {

namespace {

Error labelled(std::string_view label, const std::string& message) {
  return error(std::string(label) + ": " + message);
}

Status read_back_with_borders(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                              std::string_view label, BodyArrays& out) {
  Status st = read_back_bodies_into(rb.backend, rb.world, rb.staging, out);
  if (!st.ok()) return labelled(label, st.error());
  apply_borders_to_bodies(rb.backend, rb.world, out.poses, out.velocities, world.particles, bounds);
  return ok_status();
}

}  // namespace

bool pin_held_particles(const World& world, BodyArrays& bodies) {
  const std::size_t n = std::min(bodies.poses.size(), bodies.velocities.size());
  const std::size_t k = std::min(n > FIRST_PARTICLE_BODY ? n - FIRST_PARTICLE_BODY : 0,
                                 world.particles.size());
  bool changed = false;
  for (std::size_t i = 0; i < k; ++i) {
    const Particle& p = world.particles[i];
    if (!p.held) continue;
    BodyPose& pose = bodies.poses[i + FIRST_PARTICLE_BODY];
    BodyVelocity& vel = bodies.velocities[i + FIRST_PARTICLE_BODY];
    if (length_squared(pose.position - p.position) > 0.0f) {
      pose.position = p.position;
      changed = true;
    }
    if (length_squared(vel.linear - p.velocity) > 0.0f) {
      vel.linear = p.velocity;
      changed = true;
    }
  }
  return changed;
}

void bond_pass_on_bodies(const tarvik::Backend& backend, tarvik::BatchedWorld& bodies_world,
                         World& world, const WorldBounds& bounds, float dt, BodyArrays& bodies) {
  if (!update_bonds(world, bodies.poses, bodies.velocities, dt, bounds)) return;
  upload_body_states(backend, bodies_world, bodies.poses, bodies.velocities);
  particles_from_bodies(world.particles, bodies);
}

Status begin_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                              SubstepArrays& arrays) {
  Status st = read_back_with_borders(rb, world, bounds, "Tarvik readback", arrays.saved);
  if (!st.ok()) return st;
  particles_from_bodies(world.particles, arrays.saved);
  return ok_status();
}

Status run_physics_substep(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                           const StepInputs& inputs, SubstepArrays& arrays) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  BodyArrays& saved = arrays.saved;
  if (saved.velocities.size() < FIRST_PARTICLE_BODY)
    stop("the body arrays lack the four static bodies");
  auto t = Clock::now();
  step(world, std::span<BodyVelocity>(saved.velocities).subspan(FIRST_PARTICLE_BODY), bounds, inputs);
  arrays.times.particle_step = since(t);

  t = Clock::now();
  if (!rb.world.state) stop("RBD state");
  tarvik::array_write(rb.backend, rb.world.state->body_velocities, 0, saved.velocities.data(),
                      static_cast<uint32_t>(saved.velocities.size()));
  Status st = step_particle_bodies(rb.pipeline, rb.backend, rb.world);
  if (!st.ok()) return labelled("Tarvik simulation step", st.error());
  arrays.times.rigid_step = since(t);

  t = Clock::now();
  BodyArrays& fresh = arrays.fresh;
  st = read_back_with_borders(rb, world, bounds, "Tarvik substep readback", fresh);
  if (!st.ok()) return st;
  if (pin_held_particles(world, fresh)) upload_body_states(rb.backend, rb.world, fresh.poses, fresh.velocities);
  particles_from_bodies(world.particles, fresh);
  arrays.times.readback = since(t);

  t = Clock::now();
  bond_pass_on_bodies(rb.backend, rb.world, world, bounds, inputs.dt, fresh);
  arrays.times.bonds = since(t);
  std::swap(arrays.saved, arrays.fresh);
  return ok_status();
}

void end_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds, float dt,
                          SubstepArrays& arrays) {
  form_bonds(world, bounds);
  if (!world.lossy.fast_contacts || world.bonds_formed) bond_pass_on_bodies(rb.backend, rb.world, world, bounds, dt, arrays.saved);
}

Status run_physics_substeps(PhysicsBodies& rb, World& world, const WorldBounds& bounds,
                            const StepInputs& inputs, int substeps, SubstepArrays& arrays) {
  Status st = begin_physics_substeps(rb, world, bounds, arrays);
  if (!st.ok()) return st;
  for (int i = 0; i < substeps; ++i) {
    st = run_physics_substep(rb, world, bounds, inputs, arrays);
    if (!st.ok()) return st;
  }
  end_physics_substeps(rb, world, bounds, inputs.dt, arrays);
  return ok_status();
}

}  // namespace sorvane
