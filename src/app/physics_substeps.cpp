// The substep loop over the physics clock; see physics_substeps.h.
#include "app/physics_substeps.h"

#include <span>

#include "app/benchmark_frame.h"
#include "app/physics_clock.h"
#include "base/stop.h"
#include "rigid_bodies/physics_substep.h"

namespace sorvane {

namespace {

// Runs the physics share of a frame on top of the clock functions. step_physics adds the frame's
// time to the accumulator and leaves early if that makes no whole step. Otherwise it prepares the
// body arrays, plans a substep count, and loops until the count or the time budget is used up,
// then finishes the bodies once. The same SubstepArrays pass through begin, run and end, in that
// order. A failed begin or substep stops the program.
float seconds_since(FrameClock::time_point t) {
  return std::chrono::duration<float>(FrameClock::now() - t).count();
}

// The sound feed of the shared substep, over the program's camera and window.
void feed_sounds(void* state, std::span<const Particle> particles,
                 std::span<const BodyVelocity> old_velocities,
                 std::span<const BodyVelocity> new_velocities) {
  AppState& app = *static_cast<AppState*>(state);
  feed_impact_sounds(app.impacts, particles, old_velocities, new_velocities,
                     visible_world_area(app.camera, app.input.window_width, app.input.window_height),
                     app.bounds);
}

// Reads app.step_dt, so step_physics must set that first.
SubstepSettings substep_settings(AppState& app) {
  SubstepSettings s;
  s.step.dt = app.step_dt;
  s.step.gravity_mode = app.gravity_mode;
  s.step.particle_gravity_enabled = app.particle_gravity_enabled;
  s.step.bottom_heat_enabled = app.bottom_heat_enabled;
  s.step.ambient_temperature = app.ambient_temperature;
  s.light_rays = app.light_rays_enabled;
  s.ray_paths_visible = app.ray_paths_visible;
  s.ray_tracer = &app.ray_tracer;
  // The app pointer travels as untyped state and feed_sounds casts it back, so the two must agree
  // on the type.
  if (app.sounds_loaded && app.sfx_volume > 0.0f) s.impact_feed = ImpactFeedLink{&app, feed_sounds};
  return s;
}

// The shared substep labels its errors with the wait that failed; a failed wait ends the
// program.
void must_succeed(const Status& status) {
  if (!status.ok()) stop(status.error());
}

PhysicsBodies physics_bodies(AppState& app) {
  return PhysicsBodies{app.rigid_bodies, app.rbd_kernels, app.backend, app.readback_cache};
}

}  // namespace

// Pixel distances are divided by the zoom to give world units. With zoom 10, height 800 and centre
// 0, y runs from -(400 - 122) / 10 = -27.8 to (400 - 58) / 10 = 34.2.
VisibleArea visible_world_area(const Camera& camera, float width, float height) {
  const float z = camera.zoom;
  return {camera.center_x - width / (2.0f * z), camera.center_y - (height / 2.0f - 122.0f) / z,
          camera.center_x + width / (2.0f * z), camera.center_y + (height / 2.0f - 58.0f) / z};
}

PhysicsReport step_physics(AppState& app) {
  World& w = app.world;
  // Set before the early return because post_step_passes measures last_physics_ms from it even
  // when no substep ran.
  app.physics_started_at = FrameClock::now();
  app.step_dt = physics_step_length(app.physics_resolution);
  app.physics_accumulator =
      advance_physics_accumulator(app.physics_accumulator, app.frame_dt, w.time_scale,
                                  w.advanced.max_substeps, app.step_dt,
                                  !w.paused && !w.particles.empty());
  PhysicsReport report;
  if (app.physics_accumulator < app.step_dt) return report;

  PhysicsBodies bodies = physics_bodies(app);
  SubstepArrays& arrays = app.substep_arrays;
  must_succeed(begin_physics_substeps(bodies, w, app.bounds, arrays));
  app.physics_budget_s = app.performance.physics_budget_ms / 1000.0f;
  const uint64_t count = plan_substeps(app.physics_accumulator, app.step_dt, app.physics_budget_s,
                                       app.last_substep_cost, w.advanced.max_substeps);

  const SubstepSettings settings = substep_settings(app);
  const FrameClock::time_point substeps_started = FrameClock::now();
  uint64_t index = 0;
  do {
    ++index;
    // The check above guarantees one whole step for the first pass. Time not used stays for the
    // next frame: 0.04 s at a step of 1/60 s allows two substeps and leaves about 0.0067 s.
    app.physics_accumulator -= app.step_dt;
    must_succeed(run_physics_substep(bodies, w, app.bounds, settings, arrays));
    // Converted from ms to seconds; the next frame's plan_substeps divides the budget by it.
    app.last_substep_cost = static_cast<float>(arrays.times.total / 1000.0);
    if (app.benchmark) record_benchmark_substep(*app.benchmark, arrays.times, w, app.step_dt,
                                                app.last_substep_cost);
  } while (!substep_loop_done(seconds_since(substeps_started), app.physics_budget_s, index, count));
  report.substeps = index;

  end_physics_substeps(bodies, w, app.bounds, app.step_dt, arrays);
  return report;
}

}  // namespace sorvane
