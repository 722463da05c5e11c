// Buttons, held flags and painting.
#include "app/pointer_tool.h"

#include <string>

#include "app/painting.h"
#include "app/rigid_body_edits.h"
#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"

namespace sorvane {

namespace {

void clear_held(World& w) {
  for (Particle& p : w.particles) p.held = false;
}

}  // namespace

std::size_t paint_frame(AppState& app, std::string_view kind, glm::vec2 point) {
  World& w = app.world;
  if (!w.particles.empty()) {
    Result<BodyArrays> r = read_back_bodies_task(app.backend, app.rigid_bodies);
    if (!r.ok()) stop("Tarvik paint synchronization readback: " + r.error());
    apply_borders_to_bodies(app.backend, app.rigid_bodies, r->poses, r->velocities, w.particles,
                            app.bounds);
    particles_from_bodies(w.particles, *r);
  }
  const std::size_t first = w.particles.size();
  PaintStroke stroke;
  stroke.kind = kind;
  stroke.point = point;
  stroke.brush_radius = app.brush_radius;
  stroke.ambient_temperature = app.ambient_temperature;
  stroke.ctrl_held = app.ctrl_held;
  const std::size_t added = paint_particles(w, app.bounds, stroke);
  if (added == 0) return 0;
  must(append_particle_bodies(app.backend, app.rigid_bodies, w.particles, first),
       "Tarvik body append");
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), "Tarvik paint finalize");
  return added;
}

void apply_pointer_tool(AppState& app, std::optional<glm::vec2> world_point) {
  const bool blocked = app.input_locked || app.edit_active || app.ui_click_consumed;
  app.right_held = !blocked && app.input.right_down;
  app.left_held = !blocked && app.input.left_down;
  if (!app.left_held || app.right_held) {
    app.last_tool_point.reset();
    clear_held(app.world);
    return;
  }
  if (app.selected_tool.kind != ToolKind::Drag) {
    app.last_tool_point.reset();
    clear_held(app.world);
  }
  std::optional<InternedId> kind = app.selected_tool.kind_id();
  if (kind && world_point) paint_frame(app, *kind, *world_point);
}

}  // namespace sorvane
