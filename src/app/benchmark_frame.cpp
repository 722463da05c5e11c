// The benchmark's steps in start-up and in every frame.
#include "app/benchmark_frame.h"

#include "app/app_setup.h"
#include "app/benchmark_profile.h"
#include "app/benchmark_scenes.h"
#include "app/window_png.h"
#include "base/stop.h"

namespace sorvane {

std::optional<BenchmarkRun> read_benchmark_run(Arguments args) {
  std::optional<BenchmarkOptions> options = read_benchmark_options(args);
  if (!options) return std::nullopt;
  Status writable = check_report_writable(options->report_path);
  if (!writable.ok()) stop("write benchmark report: " + writable.error());
  return make_benchmark_run(*options);
}

void set_up_benchmark(AppState& app, float screen_width, float screen_height) {
  if (!app.benchmark) return;
  apply_benchmark_profile(app.benchmark->profile, app.performance, app.physics_resolution);
  app.pending_physics_resolution = app.physics_resolution;
  copy_settings_into_world(app);
  spawn_benchmark_materials(*app.benchmark, app.world, app.bounds, app.camera, screen_width,
                            screen_height);
}

void start_benchmark_clock(AppState& app) {
  if (!app.benchmark) return;
  const BenchClock::time_point now = BenchClock::now();
  start_benchmark_frame(*app.benchmark, now);
  app.benchmark->started_at = now;
}

void benchmark_frame_top(AppState& app, bool first_pass) {
  if (!app.benchmark) return;
  if (!first_pass) {
    BenchmarkReportContext context;
    context.status = app.performance.status;
    context.advanced = app.performance.advanced;
    context.lossy = app.performance.lossy;
    context.gpu_fluid_forces = app.performance.gpu_fluid_forces;
    context.gpu_rendering = app.performance.gpu_rendering;
    context.physics_resolution = app.physics_resolution;
    context.rbd_gpu = app.rbd_on_gpu;
    context.window_width = static_cast<uint32_t>(app.input.window_width);
    context.window_height = static_cast<uint32_t>(app.input.window_height);
    benchmark_on_frame(*app.benchmark, app.last_physics_ms, app.world, context,
                       BenchClock::now());
  }
  start_benchmark_frame(*app.benchmark, BenchClock::now());
}

bool benchmark_frame_end(sf::RenderWindow& window, AppState& app,
                         BenchClock::time_point draw_started) {
  if (!app.benchmark) return false;
  BenchmarkRun& run = *app.benchmark;
  run.frame_stage_ms[STAGE_WORKSPACE_DRAW] += ms_between(draw_started, BenchClock::now());
  if (run.screenshot_pending) {
    save_window_png(window, benchmark_screenshot_path(run.report_path));
    run.screenshot_pending = false;
  }
  return run.report_written_this_frame && !run.keep_open;
}

}  // namespace sorvane
