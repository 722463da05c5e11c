// The frame's drawing order; the drawing itself is the interface's (src/ui).
#include "app/frame_drawing.h"

#include <SFML/Graphics.hpp>

#include "app/copy_paste_step.h"
#include "base/numbers.h"
#include "ui/overlay_text.h"
#include "ui/world_overlays.h"
#include "ui/world_view.h"

namespace sorvane {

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
  s.min_render_radius = clamp_advanced_performance(performance.advanced).min_render_radius;
  s.particle_outlines = performance.particle_outlines;
  s.render_detail = performance.render_detail;
  s.lightning_detail = performance.lightning_detail;
  return s;
}

void draw_status(sf::RenderTarget& target, AppState& app) {
  if (!app.font) return;
  draw_status_line(target, *app.font, app.status_line, app.performance.status,
                   STATUS_LINE_BASELINE);
}

void draw_frame(sf::RenderWindow& window, AppState& app) {
  // A fluid pass that never started (or failed) shows its switch off and unavailable.
  if (!gpu_fluids_present(app.world.gpu_fluids)) {
    app.performance.gpu_fluid_forces = false;
    app.performance.gpu_fluid_forces_available = false;
  }
  window.clear(sf::Color::Black);
  const World& w = app.world;
  draw_world_view(window, app.camera, w.particles, w.lightning, w.ray_paths,
                  app.ray_paths_visible && app.light_rays_enabled, app.bounds, app.gases_faded,
                  app.water_faded, app.grid_mode, app.particle_mesh,
                  particle_draw_settings(app.performance));
  draw_status(window, app);
  draw_edit_overlays(window, app);
  if (!app.edit_active) {
    if (std::optional<glm::vec2> p = pointer_world_point(app)) {
      draw_brush_outline(window, app.particle_mesh.mesh, app.camera, *p, app.brush_radius,
                         app.selected_tool.color());
    }
  }
}

}  // namespace sorvane
