// Start-up and the frame loop. Every step runs on the main thread inside the window loop's
// resumptions; `co_await next_frame()` is where a frame ends.
#include "app/app_main.h"

#include <SFML/Graphics.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/app_setup.h"
#include "app/benchmark_frame.h"
#include "app/copy_paste_step.h"
#include "app/frame_drawing.h"
#include "app/gpu_passes_startup.h"
#include "app/gpu_physics_switch.h"
#include "app/gpu_startup.h"
#include "app/input_phase.h"
#include "app/pointer_tool.h"
#include "app/rigid_body_switches.h"
#include "app/settings_panel_input.h"
#include "app/settings_sliders.h"
#include "app/physics_clock.h"
#include "app/physics_substeps.h"
#include "app/post_step_passes.h"
#include "app/save_dialog.h"
#include "app/smoke_runs.h"
#include "app/smoke_screenshots.h"
#include "app/sound_frame.h"
#include "app/top_bar_clicks.h"
#include "ui/overlay_text.h"
#include "ui/world_view.h"

namespace sorvane {

namespace {

// X11 windows have no display scale of their own: one logical pixel is one pixel.
constexpr float DISPLAY_SCALE = 1.0f;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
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
  // A running benchmark locks the input, so that the user cannot disturb the measurement.
  app.input_locked = app.benchmark.has_value();
}

}  // namespace

FrameTask app_main(AppHost& host) {
  sf::RenderWindow& window = *host.window;
  AppState app;
  app.input = host.input;

  // Benchmark options, initial tool, canvas and drawing caches, performance defaults.
  app.benchmark = read_benchmark_run(host.args);
  choose_initial_tool(app);
  app.canvas_resolution = 1;
  app.canvas_aspect_ratio = 0;
  app.bounds = WorldBounds{};
  app.particle_mesh = make_particle_renderer();
  app.performance = PerformanceState{};
  app.performance.gpu_rendering = gpu_circles_from_env(std::getenv("SORVANE_GPU_CIRCLES"));

  app.font = load_overlay_font();

  // One frame while the rest is prepared; drawing the world view builds the circle material.
  window.clear(sf::Color::Black);
  draw_world_view(window, Camera{0.0f, 0.0f, 7.5f}, {}, {}, {}, false, app.bounds, false, false,
                  false, app.particle_mesh, particle_draw_settings(app.performance));
  window.display();
  app.performance.gpu_rendering = app.particle_mesh.circle_material.has_value();
  app.performance.gpu_rendering_available = app.performance.gpu_rendering;
  co_await next_frame();

  // Every glyph the interface draws, rendered now rather than in the middle of a frame.
  if (app.font) fill_glyph_cache(*app.font, DISPLAY_SCALE);
  load_sounds(app);

  // CPU or GPU.
  choose_compute_device(app, host.args, std::getenv("SORVANE_CPU"), host.gpu_policy);
  app.camera = Camera{0.0f, 0.0f, 7.5f};
  build_start_world(app);
  start_gpu_passes(app);

  if (has_option(host.args, "--smoke-ray-tracing")) {
    print_line(ray_smoke_line(run_ray_smoke(app.bounds, &app.ray_tracer)));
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
  app.scenarios = list_scenarios();
  app.last_mouse = {host.input.mouse_x, host.input.mouse_y};
  copy_settings_into_world(app);
  set_up_benchmark(app, host.input.window_width, host.input.window_height);

  start_rigid_bodies(app);
  reset_clock_values(app);
  start_benchmark_clock(app);

  // The frame loop. The first pass starts at the frame-time read.
  bool first_pass = true;
  for (;;) {
    if (!first_pass && app.benchmark) benchmark_frame_top(app, false);
    if (!first_pass && app.smoke_run) {
      app.smoke_frames += 1;
      if (app.smoke_frames >= SMOKE_FRAMES) {
        std::puts(smoke_check_line(app.world, app.rbd_on_gpu).c_str());
        std::fflush(stdout);
        co_return;
      }
    }
    if (first_pass && app.benchmark) benchmark_frame_top(app, true);
    first_pass = false;

    read_frame_input(app, host.input);
    poll_running_save(app);
    update_save_dialog(app);
    lock_input_while_saving(app);
    read_copy_paste_keys(app);
    update_settings_scrollbar(app);
    capture_flag_sliders(app);
    copy_and_paste(app);
    camera_and_wheel(app);
    handle_top_bar_click(app);
    apply_settings_world_change(app, handle_settings_click(app));
    palette_click(app);
    drag_flag_sliders(app);
    update_indexed_slider(app);
    handle_physics_buttons(app);
    handle_gpu_switches(app);
    copy_settings_into_world(app);
    apply_gpu_physics_switch(app);
    apply_physics_resolution_change(app);
    keyboard_shortcuts(app);
    handle_reset_key(app);
    apply_pointer_tool(app, pointer_world_point(app));
    step_physics(app);
    post_step_passes(app);
    update_sound(app);
    const BenchClock::time_point draw_started = BenchClock::now();
    draw_frame(window, app);
    take_smoke_screenshots(window, app);
    const bool benchmark_done = benchmark_frame_end(window, app, draw_started);
    window.display();
    if (benchmark_done) co_return;
    co_await next_frame();
  }
}

}  // namespace sorvane
