// The substep loop over the physics clock; see physics_substeps.h.
#include "app/physics_substeps.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "app/physics_clock.h"
#include "app/post_step_rules.h"
#include "app/rigid_body_edits.h"
#include "base/stop.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/physics_substep.h"
#include "simulation/bonds.h"
#include "simulation/collision_heat.h"
#include "simulation/light_rays.h"
#include "simulation/physics_step.h"

namespace sorvane {

namespace {

constexpr float COARSE_CHARGE_INTERVAL = 1.0f / 30.0f;

float seconds_since(FrameClock::time_point t) {
  return std::chrono::duration<float>(FrameClock::now() - t).count();
}

void bond_pass(AppState& app, BodyArrays& bodies) {
  bond_pass_on_bodies(app.backend, app.rigid_bodies, app.world, app.bounds, app.step_dt, bodies);
}

void run_substep(AppState& app) {
  World& w = app.world;
  app.physics_accumulator -= app.step_dt;
  const FrameClock::time_point substep_started = FrameClock::now();

  if (app.saved_readback.velocities.size() < FIRST_PARTICLE_BODY) {
    stop("the body arrays lack the four wall bodies");
  }
  StepInputs inputs;
  inputs.dt = app.step_dt;
  inputs.gravity_mode = app.gravity_mode;
  inputs.particle_gravity_enabled = app.particle_gravity_enabled;
  inputs.bottom_heat_enabled = app.bottom_heat_enabled;
  inputs.ambient_temperature = app.ambient_temperature;
  step(w, std::span<BodyVelocity>(app.saved_readback.velocities).subspan(FIRST_PARTICLE_BODY),
       app.bounds, inputs);

  w.charge_clock += app.step_dt;
  if (app.light_rays_enabled && app.step_dt > 0.0f && std::isfinite(app.step_dt) &&
      !w.particles.empty()) {
    update_light_rays(w, app.step_dt, app.bounds, nullptr, app.ray_paths_visible);
  }
  if (!(w.lossy.coarse_charge && w.charge_clock < COARSE_CHARGE_INTERVAL)) {
    update_charge(w, app.bounds, w.charge_clock);
    w.charge_clock = 0.0f;
  }

  write_body_velocities(app, app.saved_readback.velocities);
  must(step_particle_bodies(app.rbd_kernels, app.backend, app.rigid_bodies),
       "Tarvik simulation step");
  BodyArrays fresh;
  read_back_with_borders(app, "Tarvik substep readback", fresh);
  // A held particle keeps the pose and velocity the pointer tool gave it.
  if (pin_held_particles(w, fresh)) {
    upload_body_states(app.backend, app.rigid_bodies, fresh.poses, fresh.velocities);
  }

  sanitize_temperatures(w);
  apply_collision_heat(w,
                       CollisionBodies{app.saved_readback.poses, app.saved_readback.velocities,
                                       fresh.poses, fresh.velocities},
                       app.step_dt, app.bounds);
  if (app.sounds_loaded && app.sfx_volume > 0.0f) {
    feed_impact_sounds(app.impacts, w.particles, app.saved_readback.velocities, fresh.velocities,
                       visible_world_area(app.camera, app.input.window_width,
                                          app.input.window_height),
                       app.bounds);
  }

  particles_from_bodies(w.particles, fresh);
  if (!w.lossy.coarse_charge) update_charge(w, app.bounds, app.step_dt);
  bond_pass(app, fresh);
  app.saved_readback = std::move(fresh);
  app.last_substep_cost = seconds_since(substep_started);
}

}  // namespace

VisibleArea visible_world_area(const Camera& camera, float width, float height) {
  const float z = camera.zoom;
  return {camera.center_x - width / (2.0f * z), camera.center_y - (height / 2.0f - 122.0f) / z,
          camera.center_x + width / (2.0f * z), camera.center_y + (height / 2.0f - 58.0f) / z};
}

PhysicsReport step_physics(AppState& app) {
  World& w = app.world;
  app.physics_started_at = FrameClock::now();
  app.step_dt = physics_step_length(app.physics_resolution);
  app.physics_accumulator =
      advance_physics_accumulator(app.physics_accumulator, app.frame_dt, w.time_scale,
                                  w.advanced.max_substeps, app.step_dt,
                                  !w.paused && !w.particles.empty());
  PhysicsReport report;
  if (app.physics_accumulator < app.step_dt) return report;

  read_back_with_borders(app, "Tarvik readback", app.saved_readback);
  app.physics_budget_s = app.performance.physics_budget_ms / 1000.0f;
  const uint64_t count = plan_substeps(app.physics_accumulator, app.step_dt, app.physics_budget_s,
                                       app.last_substep_cost, w.advanced.max_substeps);
  particles_from_bodies(w.particles, app.saved_readback);

  const FrameClock::time_point substeps_started = FrameClock::now();
  uint64_t index = 0;
  do {
    ++index;
    run_substep(app);
  } while (!substep_loop_done(seconds_since(substeps_started), app.physics_budget_s, index, count));
  report.substeps = index;

  form_bonds(w, app.bounds);
  if (!w.lossy.fast_contacts || w.bonds_formed) bond_pass(app, app.saved_readback);
  app.saved_readback = BodyArrays{};
  return report;
}

}  // namespace sorvane
