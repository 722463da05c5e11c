// Labelled rigid-body operations of the frame loop.
#include "app/rigid_body_edits.h"

#include <string>

#include "app/physics_clock.h"
#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"

namespace sorvane {

// Ties the particles to the rigid-body world: building it from them, reading it back and writing
// velocities into it. Failures end the program, so callers get no error to handle. `must` serves
// calls that return a bare Status, while the read-back tests its own Result because it still has
// to move the arrays out.
void must(const Status& status, std::string_view label) {
  if (!status.ok()) stop(std::string(label) + ": " + status.error());
}

float current_step_length(const AppState& app) {
  return physics_step_length(app.physics_resolution);
}

void rebuild_rigid_bodies(AppState& app, std::string_view finalize_label) {
  // The new state has to be in `app` first, since finalizing works on `app.rigid_bodies` itself.
  app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), finalize_label);
}

void read_back_with_borders(AppState& app, std::string_view label, BodyArrays& out) {
  Result<BodyArrays> r = read_back_bodies(app.backend, app.rigid_bodies, app.readback_cache);
  if (!r.ok()) stop(std::string(label) + ": " + r.error());
  out = std::move(*r);
  apply_borders_to_bodies(app.backend, app.rigid_bodies, out.poses, out.velocities,
                          app.world.particles, app.bounds);
}

void write_body_velocities(AppState& app, std::span<const BodyVelocity> velocities) {
  if (!app.rigid_bodies.state) stop("RBD state");
  tarvik::array_write(app.backend, app.rigid_bodies.state->body_velocities, 0, velocities.data(),
                      static_cast<uint32_t>(velocities.size()));
}

}  // namespace sorvane
