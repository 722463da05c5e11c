// The frame's drawing order; the drawing itself is the interface's (src/ui).
#include "app/frame_drawing.h"

#include <SFML/Graphics.hpp>

#include "app/copy_paste_step.h"
#include "app/scenario_overlays.h"
#include "base/numbers.h"
#include "app/particle_pick.h"
#include "ui/draw_list_render.h"
#include "ui/mesh_pass.h"
#include "ui/overlay_text.h"
#include "ui/particle_info.h"
#include "ui/settings_panel.h"
#include "ui/strip_drawing.h"
#include "ui/world_overlays.h"
#include "ui/world_view.h"

namespace sorvane {

// Composes a frame from back to front: the world view first, then the edit overlays and brush
// outline, then the strips, the info panel, the settings panel and the scenario overlays.
// draw_frame sets the order and works out the pointer's world point once, so the brush outline and
// the info panel agree on it. The strips and panels collect their shapes in a DrawList of their
// own, rendered with the mesh and font held in AppState. That state also carries info_panel_drawn
// from one frame into the pointer test of the next.
std::optional<glm::vec2> pointer_world_point(const AppState& app) {
  const LogicalScreen screen{app.input.window_width, app.input.window_height};
  const PointerCamera camera{app.camera.center_x, app.camera.center_y, app.camera.zoom};
  const PointerWorldLimits limits{app.bounds.half_width, app.bounds.half_height,
                                  app.bounds.infinite, app.bounds.circular};
  std::optional<WorldPoint> p = pointer_over_ui(screen, app.mouse.x, app.mouse.y, camera,
                                                app.settings_open, app.scenario_list_open, limits,
                                                app.info_panel_drawn);
  if (!p) return std::nullopt;
  return glm::vec2{p->x, p->y};
}

ParticleDrawSettings particle_draw_settings(const PerformanceState& performance) {
  ParticleDrawSettings s;
  s.gpu_rendering = performance.gpu_rendering;
  // Clamped here, at the point of use, because the stored value may lie outside the accepted
  // range; settings_panel_view passes the same advanced settings on unclamped.
  s.min_render_radius = clamp_advanced_performance(performance.advanced).min_render_radius;
  s.particle_outlines = performance.particle_outlines;
  s.render_detail = performance.render_detail;
  s.lightning_detail = performance.lightning_detail;
  return s;
}

SettingsPanelView settings_panel_view(const AppState& app) {
  const SettingsUiState& ui = app.settings_ui;
  const PerformanceState& perf = app.performance;
  SettingsPanelView v;
  v.tab = app.settings_tab;
  v.border_mode = app.border_mode;
  v.border_list_open = ui.border_list_open;
  v.infinite_canvas = app.infinite_canvas;
  v.bottom_heat_enabled = app.bottom_heat_enabled;
  v.physics_resolution = app.pending_physics_resolution;
  v.light_rays_enabled = app.light_rays_enabled;
  v.canvas_resolution = app.canvas_resolution;
  v.resolution_list_open = ui.resolution_list_open;
  v.canvas_aspect_ratio = app.canvas_aspect_ratio;
  v.aspect_list_open = ui.aspect_list_open;
  v.gravity_mode = app.gravity_mode;
  v.gravity_list_open = ui.gravity_list_open;
  // Gravity strength and falloff are read from the World itself, whereas the gravity mode and the
  // particle gravity switch come from AppState.
  v.gravity_strength = app.world.gravity_strength;
  v.particle_gravity_enabled = app.particle_gravity_enabled;
  v.gravity_falloff = app.world.gravity_falloff;
  v.pressure_heating_strength = app.pressure_heating_strength;
  v.ambient_temperature = app.ambient_temperature;
  v.material_repulsion_strength = app.material_repulsion_strength;
  v.collision_heat_strength = app.collision_heat_strength;
  v.lossy = perf.lossy;
  v.physics_budget_ms = perf.physics_budget_ms;
  v.render_detail = perf.render_detail;
  v.liquid_fidelity = perf.liquid_fidelity;
  v.particle_outlines = perf.particle_outlines;
  v.lightning_detail = perf.lightning_detail;
  v.advanced = perf.advanced;
  v.status = perf.status;
  v.gpu_physics = perf.gpu_physics;
  v.gpu_fluid_forces = perf.gpu_fluid_forces;
  v.gpu_rendering = perf.gpu_rendering;
  v.gpu_physics_available = perf.gpu_physics_available;
  return v;
}

void draw_strips(sf::RenderTarget& target, AppState& app) {
  DrawList list;
  const TextMeasure measure = overlay_text_measure(app.font.get());
  const LogicalScreen screen = target_screen(target);
  draw_tool_palette(list, screen, app.selected_tool, app.selected_category, measure);
  draw_top_bar(list, screen, app.settings_open, app.scenario_list_open, measure);
  render_draw_list(target, app.particle_mesh.mesh, app.font.get(), list);
}

void draw_particle_info_panel(sf::RenderTarget& target, AppState& app,
                              std::optional<glm::vec2> pointer_point) {
  // Points into the world's particle vector, so it holds only while that vector is left alone; it
  // is used up before this function returns. It stays null when there is no pointer point or the
  // pick finds nothing.
  const Particle* picked = nullptr;
  if (pointer_point) {
    const std::optional<std::size_t> i =
        pick_particle(app.world.particles, Vec2{pointer_point->x, pointer_point->y});
    if (i) picked = &app.world.particles[*i];
  }
  DrawList list;
  draw_particle_info(list, target_screen(target), app.selected_tool, picked,
                     app.ambient_temperature);
  render_draw_list(target, app.particle_mesh.mesh, app.font.get(), list);
}

void draw_settings(sf::RenderTarget& target, AppState& app) {
  const LogicalScreen screen = target_screen(target);
  // The view below is made twice as wide and high as the camera's target, which puts its centre on
  // that target: a target of (400, 300) gives an 800 by 600 view centred at (400, 300).
  const PanelCamera camera = panel_camera(screen);
  // A copy, not a reference: getView returns the target's current view, which the setView below
  // replaces, and the old one is needed at the end.
  const sf::View previous = target.getView();
  // Design units over the whole window, y down: the panel's own camera.
  target.setView(sf::View(sf::FloatRect(0.0f, 0.0f, 2.0f * camera.target_x,
                                        2.0f * camera.target_y)));
  DrawList list;
  draw_settings_panel(list, screen, current_settings_scroll().scroll, settings_panel_view(app),
                      overlay_text_measure(app.font.get()));
  render_draw_list(target, app.particle_mesh.mesh, app.font.get(), list);
  target.setView(previous);
}

void draw_frame(sf::RenderWindow& window, AppState& app) {
  // A fluid pass that never started (or failed) shows its switch off and unavailable.
  if (!gpu_fluids_present(app.world.gpu_fluids)) {
    // Written to the live settings, not to a copy, and before any drawing, so the settings panel
    // drawn later in this frame already reads the switch as off. The check runs every frame, so
    // switching it on again without a fluid pass lasts only until the next frame.
    app.performance.gpu_fluid_forces = false;
    app.performance.gpu_fluid_forces_available = false;
  }
  window.clear(sf::Color::Black);
  const World& w = app.world;
  // Ray paths need both flags: with light rays disabled they are not requested, even if
  // ray_paths_visible is still set.
  draw_world_view(window, app.camera, w.particles, w.lightning, w.ray_paths,
                  app.ray_paths_visible && app.light_rays_enabled, app.bounds, app.gases_faded,
                  app.water_faded, app.grid_mode, app.particle_mesh,
                  particle_draw_settings(app.performance));
  draw_edit_overlays(window, app);
  const std::optional<glm::vec2> pointer_point = pointer_world_point(app);
  // A copy or paste in progress has its own overlay at the pointer, so the brush outline gives way
  // to it. The info panel below still gets the pointer point.
  if (!app.edit_active && pointer_point) {
    draw_brush_outline(window, app.particle_mesh.mesh, app.camera, *pointer_point,
                       app.brush_radius, app.selected_tool.color());
  }
  draw_strips(window, app);
  draw_particle_info_panel(window, app, pointer_point);
  // Set after pointer_world_point has run, so the pointer test takes the panel into account from
  // the next frame on, once it has really been on screen.
  app.info_panel_drawn = true;
  if (app.settings_open) draw_settings(window, app);
  // Last, over every panel: the LOAD list, the save dialog and the saving box.
  draw_scenario_overlays(window, app);
}

}  // namespace sorvane
