// The benchmark's steps in start-up and in every frame.
#include "app/benchmark_frame.h"

#include "app/app_setup.h"
#include "app/benchmark_profile.h"
#include "app/benchmark_scenes.h"
#include "app/window_png.h"
#include "base/stop.h"

namespace sorvane {

// Ties a benchmark run to the application's start-up and frames; the functions that take the
// AppState return at once when it holds no run. The options become a run only after the report
// path has proved writable. Set-up then applies the profile and spawns the scene, and the clock
// starts last. Within a frame the substeps and the drawing add their times to the run's frame
// slots, and the top of the next frame hands that finished frame to benchmark_on_frame.
std::optional<BenchmarkRun> read_benchmark_run(Arguments args) {
  std::optional<BenchmarkOptions> options = read_benchmark_options(args);
  if (!options) return std::nullopt;
  Status writable = check_report_writable(options->report_path);
  if (!writable.ok()) stop("write benchmark report: " + writable.error());
  return make_benchmark_run(*options);
}

// The profile goes first because it may change the physics resolution, which is then copied to the
// pending value so that both agree. The settings reach the World before the scene is spawned into
// it.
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

// A frame can hold several substeps, so stage times and simulated time are summed, while each
// substep's cost is kept as its own entry. The cost arrives in seconds and is stored in
// milliseconds: 0.002 becomes 2.0.
void record_benchmark_substep(BenchmarkRun& run, const SubstepTimes& times, const World& world,
                              float step_dt, float cost_s) {
  run.frame_stage_ms[STAGE_FORCES] += times.forces;
  for (std::size_t i = 0; i < FORCE_STAGE_COUNT; ++i) {
    run.frame_force_stage_ms[i] += world.force_stage_ms[i];
  }
  run.frame_stage_ms[STAGE_CHARGE_PRE] += times.rays + times.charge_pre;
  run.frame_stage_ms[STAGE_TARVIK] += times.rigid_step + times.readback;
  run.frame_stage_ms[STAGE_COLLISION_HEAT] += times.collision_heat;
  run.frame_stage_ms[STAGE_CHARGE_BONDS_POST] += times.sound_feed + times.charge_post + times.bonds;
  run.frame_simulated_seconds += static_cast<double>(step_dt);
  run.frame_step_ms.push_back(static_cast<double>(cost_s) * 1000.0);
}

void benchmark_frame_top(AppState& app, bool first_pass) {
  if (!app.benchmark) return;
  // On the first pass no frame has finished yet, so there is nothing to report and only the timer
  // starts.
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
  // The screenshot is saved before the return value is formed, so a frame that ends the program
  // still leaves its picture. Clearing the flag keeps the next frame from saving it again.
  if (run.screenshot_pending) {
    save_window_png(window, benchmark_screenshot_path(run.report_path));
    run.screenshot_pending = false;
  }
  return run.report_written_this_frame && !run.keep_open;
}

}  // namespace sorvane
