// Sequencing of the post-step passes; the rules themselves are in post_step_rules.cpp and
// living_particles.cpp, the reactions in the simulation.
#include "app/post_step_passes.h"

#include <algorithm>

#include "app/living_particles.h"
#include "app/post_step_rules.h"
#include "app/rigid_body_edits.h"
#include "base/stop.h"
#include "rigid_bodies/body_updates.h"
#include "simulation/light_rays.h"
#include "simulation/world_borders.h"

namespace sorvane {

namespace {

// Applies the rules that follow the physics step and brings the bodies back in line with the
// particles. post_step_passes runs the void border, then phase changes, then life or reactions,
// and picks the follow-up from the flags these leave in the World: a re-upload for changed kinds,
// a rebuild for other changes, or a velocity write when only living particles moved. Timing and
// the ageing of lightning and ray paths come last.
double ms_since(FrameClock::time_point t) {
  return std::chrono::duration<double, std::milli>(FrameClock::now() - t).count();
}

// Living particles changed velocities only: their bodies take the new linear velocities,
// every other body keeps what it has.
void synchronise_life_velocities(AppState& app) {
  Result<BodyArrays> r = read_back_bodies(app.backend, app.rigid_bodies, app.readback_cache);
  if (!r.ok()) stop(std::string("Life velocity synchronization: ") + r.error());
  std::vector<BodyVelocity>& velocities = r->velocities;
  if (velocities.size() < FIRST_PARTICLE_BODY) stop("the body arrays lack the four wall bodies");
  const std::size_t n =
      std::min(velocities.size() - FIRST_PARTICLE_BODY, app.world.particles.size());
  for (std::size_t i = 0; i < n; ++i) {
    velocities[i + FIRST_PARTICLE_BODY].linear = app.world.particles[i].velocity;
  }
  write_body_velocities(app, velocities);
  // Cleared here as well because a paused frame skips the reset in post_step_passes and would
  // otherwise repeat this read-back.
  app.world.life_velocities_changed = false;
}

}  // namespace

void post_step_passes(AppState& app) {
  World& w = app.world;
  const float dt = app.frame_dt;

  if (app.bounds.border_mode == BorderMode::void_border) {
    if (remove_outside_void(w, app.bounds) > 0) {
      rebuild_rigid_bodies(app, "Tarvik void-border finalize");
      // The rebuilt world starts with no simulated time owed from before.
      app.physics_accumulator = 0.0f;
    }
  }

  // The due test comes first so that phase changes are applied only when the accumulated time
  // calls for a check.
  if (phase_pass_due(app.phase_accumulator, dt, w.advanced.phase_checks_per_second) &&
      apply_phase_changes(w)) {
    must(reupload_particle_bodies(app.backend, app.rigid_bodies, w),
         "Tarvik phase transition update");
  }

  const FrameClock::time_point reactions_started = FrameClock::now();
  bool changed = false;
  if (!w.paused) {
    // Cleared before the passes, so that the choice of follow-up below rests on this frame's
    // changes.
    w.changed_particles.clear();
    w.kinds_changed = false;
    w.life_velocities_changed = false;
    const float dt_ms = dt * 1000.0f;
    // Reactions are skipped in a frame where feeding or division added or removed particles; if
    // the living pass returns false, they still run.
    if (world_has_life(w) && living_particles_pass(w, app.bounds, dt_ms)) {
      changed = true;
    } else {
      changed = apply_reactions(w, app.bounds, dt_ms);
    }
    sanitize_temperatures(w);
  }

  const FrameClock::time_point follow_up_started = FrameClock::now();
  if (app.benchmark) {
    app.benchmark->frame_stage_ms[STAGE_CHEMISTRY] +=
        ms_between(reactions_started, follow_up_started);
  }
  if (changed && w.kinds_changed) {
    must(reupload_particle_bodies(app.backend, app.rigid_bodies, w),
         "Tarvik material reaction update");
  } else if (changed) {
    rebuild_rigid_bodies(app, "Tarvik material reaction finalize");
    app.physics_accumulator = 0.0f;
    // A fresh staging object replaces the one used with the bodies before the rebuild.
    app.readback_cache = ReadbackStaging{};
  } else if (w.life_velocities_changed) {
    synchronise_life_velocities(app);
  }

  if (app.benchmark) {
    app.benchmark->frame_stage_ms[STAGE_MATERIAL_SYNC] +=
        ms_between(follow_up_started, FrameClock::now());
  }
  // Counts from the start of step_physics, so it covers the passes here as well as the substeps.
  app.last_physics_ms = ms_since(app.physics_started_at);
  age_lightning(w, dt);
  age_ray_paths(w, std::max(dt, 0.0f));
}

}  // namespace sorvane
