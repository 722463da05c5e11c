// Buttons, held flags and the tools. Tools that need current positions read the bodies
// back into the particles first; Drag then rebuilds the rigid-body world, Move, Mix and
// Orbit write the changed velocities into the read-back arrays and upload them, and Heat,
// Cool and Charge change only fields the bodies do not hold.
#include "app/pointer_tool.h"

#include <string>

#include "app/painting.h"
#include "app/rigid_body_edits.h"
#include "app/tool_passes.h"
#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"

namespace sorvane {

namespace {

// Turns the mouse buttons into edits of the particles and carries each edit over to the rigid
// bodies. apply_pointer_tool settles which button counts and calls one helper per tool; the
// helpers that need positions read the bodies back, run their pass, and then rebuild, upload or
// append only if something changed. Drag and Move share last_tool_point, the pointer position of
// the previous frame, and the other paths reset it so that a new stroke does not start with a
// jump.
void clear_held(World& w) {
  for (Particle& p : w.particles) p.held = false;
}

// Reads the bodies back with the border rules applied and copies them into the particles;
// the arrays stay for an upload after the tool.
BodyArrays read_back_into_particles(AppState& app, std::string_view label) {
  Result<BodyArrays> r = read_back_bodies_task(app.backend, app.rigid_bodies);
  if (!r.ok()) stop(std::string(label) + ": " + r.error());
  // The border rules must run before the copy, so that the particles and the arrays kept for
  // upload hold the same corrected state.
  apply_borders_to_bodies(app.backend, app.rigid_bodies, r->poses, r->velocities,
                          app.world.particles, app.bounds);
  particles_from_bodies(app.world.particles, *r);
  return std::move(*r);
}

// Replaces only linear velocities; poses and angular velocities go back as they were read.
// Particle i sits FIRST_PARTICLE_BODY places further on in the arrays, and the loop ends at the
// shorter of the two lists.
void upload_velocities(AppState& app, BodyArrays& bodies) {
  const std::vector<Particle>& ps = app.world.particles;
  for (std::size_t i = 0; i < ps.size() && i + FIRST_PARTICLE_BODY < bodies.velocities.size(); ++i) {
    bodies.velocities[i + FIRST_PARTICLE_BODY].linear = ps[i].velocity;
  }
  upload_body_states(app.backend, app.rigid_bodies, bodies.poses, bodies.velocities);
}

void erase(AppState& app, std::optional<glm::vec2> p) {
  if (!p) return;
  if (erase_in_brush(app.world, *p, app.brush_radius) > 0) {
    rebuild_rigid_bodies(app, "Tarvik erase finalize");
  }
}

void drag(AppState& app, std::optional<glm::vec2> p) {
  if (!p) {
    app.last_tool_point.reset();
    return;
  }
  // The first frame of a stroke has no previous point, so its offset is zero and nothing leaps to
  // the pointer.
  const glm::vec2 offset = app.last_tool_point ? *p - *app.last_tool_point : glm::vec2{0.0f, 0.0f};
  if (!app.world.particles.empty()) {
    read_back_into_particles(app, "Tarvik drag readback");
    if (drag_pass(app.world, app.bounds, *p, offset, app.brush_radius)) {
      rebuild_rigid_bodies(app, "Tarvik drag finalize");
    }
  }
  // Stored even when there are no particles, so the next offset covers one frame only.
  app.last_tool_point = *p;
}

void move(AppState& app, std::optional<glm::vec2> p) {
  // Flags from the previous frame go first, even when the pointer has no world point.
  clear_held(app.world);
  if (!p) {
    app.last_tool_point.reset();
    return;
  }
  const glm::vec2 movement = app.last_tool_point ? *p - *app.last_tool_point : glm::vec2{0.0f, 0.0f};
  if (!app.world.particles.empty()) {
    BodyArrays bodies = read_back_into_particles(app, "Tarvik move readback");
    // Uses the pointer's travel over this frame's time, so the first frame of a stroke passes zero
    // movement.
    const Vec2 v = pointer_velocity(movement, app.frame_dt);
    if (move_pass(app.world, *p, v, app.brush_radius)) upload_velocities(app, bodies);
  }
  app.last_tool_point = *p;
}

void swirl(AppState& app, std::optional<glm::vec2> p, bool orbit) {
  clear_held(app.world);
  if (p && !app.world.particles.empty()) {
    BodyArrays bodies =
        read_back_into_particles(app, orbit ? "Tarvik orbit readback" : "Tarvik mix readback");
    const bool changed =
        orbit ? orbit_pass(app.world, *p, app.frame_dt, app.brush_radius, app.world.gravity_strength)
              : mix_pass(app.world, *p, app.frame_dt, app.brush_radius);
    if (changed) upload_velocities(app, bodies);
  }
  // Mix and Orbit need no previous point; dropping it makes a later Drag or Move start from zero
  // offset.
  app.last_tool_point.reset();
}

}  // namespace

// Reads the bodies back before painting because the overlap test compares against the particles'
// positions. An empty world has nothing to read.
std::size_t paint_frame(AppState& app, std::string_view kind, glm::vec2 point) {
  World& w = app.world;
  if (!w.particles.empty()) read_back_into_particles(app, "Tarvik paint synchronization readback");
  // Taken before painting, this is the index of the first new particle, from which bodies are
  // appended.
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
  if (app.right_held) erase(app, world_point);
  app.left_held = !blocked && app.input.left_down;
  // The right button wins: with both held, only the erase above runs.
  if (!app.left_held || app.right_held) {
    app.last_tool_point.reset();
    clear_held(app.world);
    return;
  }
  const Tool tool = app.selected_tool;
  switch (tool.kind) {
    case ToolKind::Drag:
      drag(app, world_point);
      break;
    case ToolKind::Move:
      move(app, world_point);
      break;
    case ToolKind::Mix:
    case ToolKind::Orbit:
      swirl(app, world_point, tool.kind == ToolKind::Orbit);
      break;
    // Heat, Cool, Charge and painting do their work after the switch; here they only drop the
    // state left by Drag or Move.
    default:
      app.last_tool_point.reset();
      clear_held(app.world);
      break;
  }
  if (!world_point) return;
  if (std::optional<InternedId> kind = tool.kind_id()) {
    paint_frame(app, *kind, *world_point);
  } else if (tool.kind == ToolKind::Heat || tool.kind == ToolKind::Cool) {
    // Cooling is the heat pass with a negative rate.
    const float rate = tool.kind == ToolKind::Heat ? HEAT_TOOL_RATE : -HEAT_TOOL_RATE;
    heat_pass(app.world, *world_point, app.brush_radius, rate, app.frame_dt);
  } else if (tool.kind == ToolKind::Charge) {
    charge_pass(app.world, *world_point, app.brush_radius, app.frame_dt);
  }
}

}  // namespace sorvane
