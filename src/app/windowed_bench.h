// The windowed benchmark: one run of the full program on a built-in scene, measured frame by
// frame, ending in a JSON report, a screenshot beside it and one "WINDOWED" console line.
//
// Start-up creates the `BenchmarkRun` from the options, applies its profile, spawns its scene
// (benchmark_scenes.h) and takes its start instant. Every frame then: `on_frame` at the top
// records the previous frame (once the warm-up is over) and, when the measured time is up,
// writes the report; `start_benchmark_frame` empties the per-frame accumulators; the substeps
// and the post-step passes add their stage times through `add_stage_ms` and friends; the end
// of the frame adds the drawing time, and the frame loop takes the screenshot and ends.
//
// Everything here runs on the main thread; nothing needs a window (the screenshot is the
// frame loop's).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_options.h"
#include "base/result.h"
#include "simulation/performance_settings.h"
#include "simulation/world.h"

namespace sorvane {

using BenchClock = std::chrono::steady_clock;

enum BenchmarkStage : std::size_t {
  STAGE_FORCES = 0,
  STAGE_CHARGE_PRE = 1,
  STAGE_TARVIK = 2,
  STAGE_COLLISION_HEAT = 3,
  STAGE_CHARGE_BONDS_POST = 4,
  STAGE_CHEMISTRY = 5,
  STAGE_MATERIAL_SYNC = 6,
  STAGE_WORKSPACE_DRAW = 7,
};
inline constexpr std::size_t BENCHMARK_STAGE_COUNT = 8;
inline constexpr std::array<std::string_view, BENCHMARK_STAGE_COUNT> BENCHMARK_STAGE_NAMES = {
    "forces",  "charge_pre", "tarvik",        "collision_heat", "charge_bonds_post",
    "chemistry", "material_sync", "workspace_draw"};

inline constexpr std::string_view BENCHMARK_TIMING_SCOPE =
    "CPU frame work including draw submission; excludes presentation/vsync wait";

struct BenchmarkRun {
  std::string scene;
  std::string report_path;
  std::vector<double> frame_ms;
  std::vector<double> physics_ms;
  std::vector<double> step_ms;
  std::vector<double> frame_step_ms;
  std::vector<std::string> materials;
  std::string profile = "default";
  BenchClock::time_point started_at{};
  BenchClock::time_point frame_started_at{};
  uint64_t particle_count = BENCHMARK_DEFAULT_COUNT;
  double seconds = 20.0;
  double warmup_seconds = 5.0;
  double simulated_seconds = 0.0;
  std::array<double, BENCHMARK_STAGE_COUNT> stage_ms{};
  std::array<double, FORCE_STAGE_COUNT> force_stage_ms{};
  std::array<double, FORCE_STAGE_COUNT> frame_force_stage_ms{};
  double frame_simulated_seconds = 0.0;
  std::array<double, BENCHMARK_STAGE_COUNT> frame_stage_ms{};
  uint64_t minimum_particles = std::numeric_limits<uint64_t>::max();
  bool valid_states = true;
  bool report_written = false;
  bool screenshot_pending = false;
  bool keep_open = false;
  // Set by `on_frame` in the frame whose top wrote the report; the end of that frame takes
  // the screenshot and, unless the window stays open, ends the program.
  bool report_written_this_frame = false;
};

// A run with the options' values; both instants are now.
BenchmarkRun make_benchmark_run(const BenchmarkOptions& options);

// Checks before anything runs that the report can be written at `path`: its folder must
// exist and take new files, and an existing file there must be writable. The folder is not
// created. The error is the system's reason, as the write would give it.
Status check_report_writable(const std::string& path);

// The screenshot's path: the report path with its extension replaced by "png" (added when
// it has none). A report that is itself a ".png" keeps its name and the picture gets
// ".png" appended, so that the screenshot never overwrites the report.
std::string benchmark_screenshot_path(const std::string& report_path);

// The element at index ceil(q x (n - 1)) of the samples sorted in IEEE total order; 0 for
// no samples.
double percentile(const std::vector<double>& samples, double q);

// What the report takes from the application besides the World.
struct BenchmarkReportContext {
  std::string_view status;
  AdvancedPerformanceSettings advanced;
  LossyPhysicsSettings lossy;
  bool gpu_fluid_forces = false;
  bool gpu_rendering = false;
  uint8_t physics_resolution = 3;
  bool rbd_gpu = false;
  uint32_t window_width = 0;  // logical pixels
  uint32_t window_height = 0;
};

// The values of a finished run, before they are written.
struct BenchmarkSummary {
  double frames = 0.0;
  double wall_seconds = 0.0;
  double fps = 0.0;
  double frame_p95 = 0.0;
  double step_ms_mean = 0.0;
  double simulation_speed_ratio = 0.0;
  uint64_t final_particles = 0;
  bool passed = false;
};

// The verdict: frame-time 95th percentile at most 1000/30 ms, at least 30 fps, simulated time
// at least 0.95 of the wall time, every particle finite throughout and none lost.
bool benchmark_passed(double frame_p95, double fps, double simulation_speed_ratio,
                      bool valid_states, uint64_t minimum_particles, uint64_t requested_particles);

BenchmarkSummary summarize_benchmark(const BenchmarkRun& run, std::size_t final_particles);

// The report, serialized: keys sorted, two-space indentation, no final line break.
std::string benchmark_report_json(const BenchmarkRun& run, const World& world,
                                  const BenchmarkReportContext& context);

// "WINDOWED {}: {:.1} fps, p95 {:.2} ms, physics {:.2} ms/step, {:.3}x simulation, {}
// particles, valid={}"
std::string windowed_line(const BenchmarkRun& run, const BenchmarkSummary& summary);

// Starts the per-frame accumulators of a new frame.
void start_benchmark_frame(BenchmarkRun& run, BenchClock::time_point now);

// The top of a frame: records the previous one after the warm-up, and once the measured time
// is over writes the report to `report_path` (stopping with "write benchmark report" and the
// reason when it cannot), prints the console line and marks the screenshot as pending.
void benchmark_on_frame(BenchmarkRun& run, double last_physics_ms, const World& world,
                        const BenchmarkReportContext& context, BenchClock::time_point now);

inline double ms_between(BenchClock::time_point from, BenchClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace sorvane
