// Start-up and the frame loop. Every step runs on the main thread inside the window loop's
// resumptions; `co_await next_frame()` is where a frame ends.
#include "app/app_main.h"

#include <SFML/Graphics.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/frame_drawing.h"
#include "app/painting.h"
#include "app/physics_clock.h"
#include "app/physics_substeps.h"
#include "app/post_step_passes.h"
#include "app/rigid_body_edits.h"
#include "app/smoke_runs.h"
#include "base/stop.h"
#include "rigid_bodies/body_borders.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"
#include "ui/world_view.h"

namespace sorvane {

namespace {

// The palette's first tab that offers a tool, and that tool; Drag on the tools tab when
// no tab offers one.
void choose_initial_tool(AppState& app) {
  for (const ToolCategory& category : palette_categories()) {
    std::vector<Tool> tools = tools_in_category(category);
    if (tools.empty()) continue;
    app.selected_category = category;
    app.selected_tool = tools.front();
    return;
  }
  app.selected_category = ToolCategory{};
  app.selected_tool = Tool{};
}

// This build has no GPU compute context, so the request fails on every back end it would
// try and everything runs on the CPU, as on a machine without a usable GPU.
Result<bool> make_gpu_context() {
  return error(
      "Vulkan: no GPU compute context in this build; Dx12: not available on this platform");
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// The live settings that the World keeps copies of, refreshed every frame.
void copy_settings_into_world(AppState& app) {
  World& w = app.world;
  w.pressure_heating_strength = app.pressure_heating_strength;
  w.material_repulsion_strength = app.material_repulsion_strength;
  w.collision_heat_strength = app.collision_heat_strength;
  w.advanced = clamp_advanced_performance(app.performance.advanced);
  w.lossy = app.performance.lossy;
  w.gpu_fluid_forces = app.performance.gpu_fluid_forces;
  w.liquid_fidelity = std::min<uint8_t>(app.performance.liquid_fidelity, 5);
}

// Frame time and pointer at the top of a pass.
void read_frame_input(AppState& app, const FrameInput& input) {
  app.input = input;
  app.frame_dt = capped_frame_time(input.frame_time);
  app.mouse = {input.mouse_x, input.mouse_y};
  const float scale = ui_scale(LogicalScreen{input.window_width, input.window_height});
  set_current_settings_scroll(settings_scroll_state(app.settings_tab, app.settings_scroll));
  app.pointer_ui = app.mouse / scale;
  app.mouse_delta = app.mouse - app.last_mouse;
  app.last_mouse = app.mouse;
  app.ui_click_consumed = false;
  app.ctrl_held = input.ctrl_down;
  app.input_locked = app.benchmark.has_value();
}

void clear_held(World& w) {
  for (Particle& p : w.particles) p.held = false;
}

// One painting frame: bodies read back into the particles, the stroke, then the new
// particles' bodies appended and synced.
void paint_frame(AppState& app, std::string_view kind, glm::vec2 point) {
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
  if (paint_particles(w, app.bounds, stroke) == 0) return;
  must(append_particle_bodies(app.backend, app.rigid_bodies, w.particles, first),
       "Tarvik body append");
  must(finalize_rbd_changes(app.backend, app.rigid_bodies), "Tarvik paint finalize");
}

// The left and right buttons over the world. Of the tools only painting is handled here.
void apply_pointer_tool(AppState& app) {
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
  if (!kind) return;
  if (std::optional<glm::vec2> p = pointer_world_point(app)) paint_frame(app, *kind, *p);
}

}  // namespace

FrameTask app_main(AppHost& host) {
  sf::RenderWindow& window = *host.window;
  AppState app;
  app.input = host.input;

  // Benchmark options, initial tool, canvas and drawing caches, performance defaults.
  app.benchmark = read_benchmark_options(host.args);
  choose_initial_tool(app);
  app.canvas_resolution = 1;
  app.canvas_aspect_ratio = 0;
  app.bounds = WorldBounds{};
  app.particle_mesh = make_particle_renderer();
  app.performance = PerformanceState{};
  app.performance.gpu_rendering = gpu_circles_from_env(std::getenv("SORVANE_GPU_CIRCLES"));

  // One frame while the rest is prepared; drawing the world view builds the circle material.
  window.clear(sf::Color::Black);
  draw_world_view(window, Camera{0.0f, 0.0f, 7.5f}, {}, {}, {}, false, app.bounds, false, false,
                  false, app.particle_mesh, particle_draw_settings(app.performance));
  window.display();
  app.performance.gpu_rendering = app.particle_mesh.circle_material.has_value();
  app.performance.gpu_rendering_available = app.performance.gpu_rendering;
  co_await next_frame();

  // CPU or GPU.
  if (cpu_mode_requested(host.args, std::getenv("SORVANE_CPU"))) {
    app.performance.status = "CPU physics mode";
  } else {
    Result<bool> gpu = make_gpu_context();
    if (!gpu.ok()) {
      print_line("GPU unavailable; using CPU: " + gpu.error());
      app.performance.status = "GPU unavailable; CPU fallback";
    }
  }
  app.backend = tarvik::cpu_backend();
  app.rbd_on_gpu = false;
  app.camera = Camera{0.0f, 0.0f, 7.5f};

  app.world = make_world();
  app.world.paused = false;

  if (has_option(host.args, "--smoke-ray-tracing")) {
    print_line(ray_smoke_line(run_ray_smoke(app.bounds)));
    co_return;
  }

  app.performance.gpu_fluid_forces = gpu_fluids_present(app.world.gpu_fluids);
  app.performance.gpu_fluid_forces_available = app.performance.gpu_fluid_forces;

  app.smoke_advanced_performance = has_option(host.args, "--smoke-advanced-performance");
  app.smoke_physics_performance = has_option(host.args, "--smoke-physics-performance");
  app.smoke_run = app.smoke_advanced_performance || app.smoke_physics_performance ||
                  has_option(host.args, "--smoke-test");
  app.smoke_frames = 0;
  if (app.smoke_run) add_smoke_scene(app.world);
  if (app.smoke_advanced_performance) {
    app.settings_open = true;
    app.settings_tab = SettingsTab::Advanced;
  } else if (app.smoke_physics_performance) {
    app.settings_open = true;
    app.settings_tab = SettingsTab::Physics;
  }
  app.last_mouse = {host.input.mouse_x, host.input.mouse_y};
  copy_settings_into_world(app);

  // The rigid-body world, synced and stepped once; a failure falls back to a fresh build.
  app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
  Status first = finalize_rbd_changes(app.backend, app.rigid_bodies);
  if (first.ok()) first = step_particle_bodies(app.rbd_kernels, app.backend, app.rigid_bodies);
  if (!first.ok()) {
    print_line(fmt::format("Tarvik GPU initialization failed: Err({}), None; using CPU",
                           first.error()));
    app.rbd_on_gpu = false;
    app.performance.gpu_physics = false;
    app.performance.gpu_physics_available = false;
    app.performance.status = "Tarvik GPU unavailable; CPU fallback";
    app.rigid_bodies = build_rbd_state(app.world, app.bounds, current_step_length(app));
    app.rbd_kernels = tarvik::BatchedPipeline{};
    must(finalize_rbd_changes(app.backend, app.rigid_bodies), "CPU fallback initialization");
  }
  app.brush_radius = 3.5f;
  app.physics_accumulator = 0.0f;
  app.phase_accumulator = 1.0f / 30.0f;
  app.last_substep_cost = 0.0f;
  app.readback_cache = ReadbackStaging{};

  // The frame loop. The first pass starts at the frame-time read.
  bool first_pass = true;
  for (;;) {
    if (!first_pass && app.smoke_run) {
      app.smoke_frames += 1;
      if (app.smoke_frames >= SMOKE_FRAMES) {
        std::puts(smoke_check_line(app.world, app.rbd_on_gpu).c_str());
        std::fflush(stdout);
        co_return;
      }
    }
    first_pass = false;

    read_frame_input(app, host.input);
    copy_settings_into_world(app);
    apply_pointer_tool(app);
    step_physics(app);
    post_step_passes(app);
    draw_frame(window, app);
    co_await next_frame();
  }
}

}  // namespace sorvane
