// Recording, summarising and writing a windowed benchmark run; see windowed_bench.h.
#include "app/windowed_bench.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "app/physics_clock.h"
#include "base/numbers.h"
#include "base/stop.h"
#include "json/json_writer.h"
#include "particle_data/particle_registry.h"

namespace sorvane {

namespace {

// Gathers a benchmark's timings frame by frame and, once the measured time is over, turns them and
// the final World into a JSON report and a console line. start_benchmark_frame zeroes the
// per-frame fields at the start of a frame, and benchmark_on_frame adds them to the run's totals
// at its end, or ignores them during warm-up. All progress is held in BenchmarkRun, and the
// summary is worked out from it when needed. After the report is written, further calls record
// nothing.
constexpr double PASS_FRAME_MS = 1000.0 / 30.0;
constexpr double PASS_FPS = 30.0;
constexpr double PASS_SIMULATION_RATIO = 0.95;

std::string os_reason(int err) { return std::strerror(err); }

bool finite_particle(const Particle& p) {
  return std::isfinite(p.position.x) && std::isfinite(p.position.y) &&
         std::isfinite(p.velocity.x) && std::isfinite(p.velocity.y) &&
         std::isfinite(p.temperature);
}

// Single-precision values are widened before they are written, so 0.62 reads back as the
// float it was.
JsonOut f32_as_f64(float v) { return json_out_f64(static_cast<double>(v)); }

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

JsonOut advanced_object(const AdvancedPerformanceSettings& a) {
  JsonOut o = json_out_object();
  json_set(o, "bond_iterations", json_out_u64(a.bond_iterations));
  json_set(o, "gpu_min_particles", json_out_u64(a.gpu_min_particles));
  json_set(o, "gravity_opening_angle", f32_as_f64(a.gravity_opening_angle));
  json_set(o, "max_substeps", json_out_u64(a.max_substeps));
  json_set(o, "min_render_radius", f32_as_f64(a.min_render_radius));
  json_set(o, "phase_checks_per_second", json_out_u64(a.phase_checks_per_second));
  return o;
}

// |d / c - 1| of every bond of the World, c being the two kinds' contact distance.
std::vector<double> bond_errors(const World& w) {
  const ParticleRegistry& reg = particle_registry();
  std::vector<double> errors;
  errors.reserve(w.bonds.size());
  for (const Bond& b : w.bonds) {
    // Bonds with an end outside the particle list, or with an unregistered kind below, give no
    // sample, so the result can be shorter than w.bonds.
    if (b.first >= w.particles.size() || b.second >= w.particles.size()) continue;
    const Particle& p = w.particles[b.first];
    const Particle& q = w.particles[b.second];
    const std::optional<KindIndex> a = find_kind_index(reg, p.kind);
    const std::optional<KindIndex> c = find_kind_index(reg, q.kind);
    if (!a || !c) continue;
    const Vec2 d = q.position - p.position;
    const float distance = std::sqrt(d.x * d.x + d.y * d.y);
    const float contact = pair_contact_distance(reg, *a, *c);
    // Stretching and squeezing count alike: at a contact distance of 1, distances of 1.25 and 0.75
    // both give 0.25.
    errors.push_back(std::fabs(static_cast<double>(distance / contact - 1.0f)));
  }
  return errors;
}

}  // namespace

BenchmarkRun make_benchmark_run(const BenchmarkOptions& options) {
  BenchmarkRun run;
  run.scene = options.scene;
  run.report_path = options.report_path;
  run.profile = options.profile;
  run.particle_count = options.particle_count;
  run.seconds = options.seconds;
  run.warmup_seconds = options.warmup;
  run.keep_open = options.keep_open;
  // Warm-up is counted from this moment, so the run should be made just before its first frame.
  run.started_at = BenchClock::now();
  run.frame_started_at = run.started_at;
  return run;
}

// Finds out whether the report can be written without creating or changing the file, so that a bad
// path shows up before the benchmark has run.
Status check_report_writable(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path report(path);
  fs::path folder = report.parent_path();
  // A bare name such as "report.json" has an empty parent, which stat would reject; it means the
  // current folder.
  if (folder.empty()) folder = ".";
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    // Tested before access, because a directory can be writable too and would pass as a good path.
    if (S_ISDIR(info.st_mode)) return error(os_reason(EISDIR));
    if (access(path.c_str(), W_OK) != 0) return error(os_reason(errno));
    return ok_status();
  }
  // A missing file is acceptable, but a missing folder gives ENOENT as well; the stat of the
  // folder below tells them apart.
  if (errno != ENOENT) return error(os_reason(errno));
  if (stat(folder.c_str(), &info) != 0) return error(os_reason(errno));
  if (!S_ISDIR(info.st_mode)) return error(os_reason(ENOTDIR));
  // Creating a file needs both write and search permission on its folder.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return error(os_reason(errno));
  return ok_status();
}

std::string benchmark_screenshot_path(const std::string& report_path) {
  std::filesystem::path shot(report_path);
  shot.replace_extension("png");
  // "run.json" becomes "run.png", but a report already named "run.png" would be overwritten by its
  // own picture, so that one becomes "run.png.png".
  if (shot.string() == report_path) return report_path + ".png";
  return shot.string();
}

// Returns an actual sample, rounding the rank up instead of interpolating. With 10 samples, q =
// 0.5 gives ceil(4.5) = 5, the sixth smallest, and q = 0.95 gives ceil(8.55) = 9, the largest.
double percentile(const std::vector<double>& samples, double q) {
  if (samples.empty()) return 0.0;
  std::vector<double> sorted = samples;
  // std::sort needs a strict weak ordering, which plain < does not give once a NaN is among the
  // samples.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return total_less(a, b); });
  const double position = std::ceil(q * static_cast<double>(sorted.size() - 1));
  const std::size_t index = std::min(to_usize(position), sorted.size() - 1);
  return sorted[index];
}

// Every condition must hold, and the limits themselves pass. A NaN figure makes its comparison
// false and so fails the run.
bool benchmark_passed(double frame_p95, double fps, double simulation_speed_ratio,
                      bool valid_states, uint64_t minimum_particles,
                      uint64_t requested_particles) {
  return frame_p95 <= PASS_FRAME_MS && fps >= PASS_FPS &&
         simulation_speed_ratio >= PASS_SIMULATION_RATIO && valid_states &&
         minimum_particles >= requested_particles;
}

// Wall time is the sum of the recorded frame times, which leaves warm-up out: 300 frames of 20 ms
// make 6 s and 50 fps. At least one frame must have been recorded, or the divisions by frames and
// wall time have no meaning.
BenchmarkSummary summarize_benchmark(const BenchmarkRun& run, std::size_t final_particles) {
  BenchmarkSummary s;
  s.frames = static_cast<double>(run.frame_ms.size());
  s.wall_seconds = sum(run.frame_ms) / 1000.0;
  s.fps = s.frames / s.wall_seconds;
  s.frame_p95 = percentile(run.frame_ms, 0.95);
  // The measured frames may hold no physics step at all; dividing by at least 1 then gives 0
  // instead of NaN.
  s.step_ms_mean =
      sum(run.step_ms) / static_cast<double>(std::max<std::size_t>(run.step_ms.size(), 1));
  s.simulation_speed_ratio = run.simulated_seconds / s.wall_seconds;
  s.final_particles = final_particles;
  s.passed = benchmark_passed(s.frame_p95, s.fps, s.simulation_speed_ratio, run.valid_states,
                              run.minimum_particles, run.particle_count);
  return s;
}

std::string benchmark_report_json(const BenchmarkRun& run, const World& world,
                                  const BenchmarkReportContext& context) {
  const BenchmarkSummary s = summarize_benchmark(run, world.particles.size());

  // One pass over the final particles: per-kind counts, largest speed and temperature.
  std::map<std::string, uint64_t> kinds;
  float maximum_speed = 0.0f;
  // Starting at minus infinity lets a world whose temperatures are all below zero report its true
  // maximum.
  float maximum_temperature = -INFINITY;
  for (const Particle& p : world.particles) {
    kinds[std::string(p.kind)] += 1;
    const float speed = std::sqrt(p.velocity.x * p.velocity.x + p.velocity.y * p.velocity.y);
    if (speed > maximum_speed) maximum_speed = speed;
    if (p.temperature > maximum_temperature) maximum_temperature = p.temperature;
  }

  // The keys are set in alphabetical order here and in the nested objects with literal keys; put a
  // new key in its place to keep that order.
  JsonOut report = json_out_object();
  json_set(report, "advanced", advanced_object(context.advanced));
  json_set(report, "bond_relative_error_p95", json_out_f64(percentile(bond_errors(world), 0.95)));
  json_set(report, "bonds", json_out_u64(world.bonds.size()));
  JsonOut final_materials = json_out_object();
  for (const auto& [id, count] : kinds) json_set(final_materials, id, json_out_u64(count));
  json_set(report, "final_materials", std::move(final_materials));
  json_set(report, "final_particles", json_out_u64(world.particles.size()));
  JsonOut names = json_out_array();
  JsonOut force_stages = json_out_array();
  // Names and times are pushed in the same loop, so entry i of one array belongs to entry i of the
  // other. The times are averages per measured frame.
  for (std::size_t i = 0; i < FORCE_STAGE_COUNT; ++i) {
    json_push(names, json_out_string(FORCE_STAGE_NAMES[i]));
    json_push(force_stages, json_out_f64(run.force_stage_ms[i] / s.frames));
  }
  json_set(report, "force_stage_names", std::move(names));
  json_set(report, "force_stages_ms_per_frame", std::move(force_stages));
  json_set(report, "fps", json_out_f64(s.fps));
  json_set(report, "frame_ms_p50", json_out_f64(percentile(run.frame_ms, 0.5)));
  json_set(report, "frame_ms_p95", json_out_f64(s.frame_p95));
  json_set(report, "frame_ms_p99", json_out_f64(percentile(run.frame_ms, 0.99)));
  json_set(report, "frames", json_out_u64(run.frame_ms.size()));
  json_set(report, "gpu_fluids", json_out_bool(context.gpu_fluid_forces));
  json_set(report, "gpu_label", json_out_string(context.status));
  json_set(report, "gpu_rendering", json_out_bool(context.gpu_rendering));
  JsonOut lossy = json_out_object();
  json_set(lossy, "coarse_charge", json_out_bool(context.lossy.coarse_charge));
  json_set(lossy, "coarse_thermal", json_out_bool(context.lossy.coarse_thermal));
  json_set(lossy, "fast_contacts", json_out_bool(context.lossy.fast_contacts));
  json_set(report, "lossy_physics", std::move(lossy));
  json_set(report, "manual_input_disabled", json_out_bool(true));
  JsonOut materials = json_out_array();
  for (const std::string& m : run.materials) json_push(materials, json_out_string(m));
  json_set(report, "materials", std::move(materials));
  json_set(report, "maximum_speed", f32_as_f64(maximum_speed));
  json_set(report, "maximum_temperature", f32_as_f64(maximum_temperature));
  json_set(report, "minimum_particles", json_out_u64(run.minimum_particles));
  json_set(report, "passed", json_out_bool(s.passed));
  json_set(report, "physics_dt_ms",
           f32_as_f64(1000.0f * physics_step_length(context.physics_resolution)));
  // One physics time is recorded per frame, so the frame count is the divisor. Step times form a
  // list of their own length, and step_ms_mean below is per step.
  json_set(report, "physics_ms_mean", json_out_f64(sum(run.physics_ms) / s.frames));
  json_set(report, "physics_ms_p95", json_out_f64(percentile(run.physics_ms, 0.95)));
  json_set(report, "physics_resolution", json_out_u64(context.physics_resolution));
  json_set(report, "profile", json_out_string(run.profile));
  json_set(report, "requested_particles", json_out_u64(run.particle_count));
  json_set(report, "scene", json_out_string(run.scene));
  json_set(report, "simulated_seconds", json_out_f64(run.simulated_seconds));
  json_set(report, "simulation_speed_ratio", json_out_f64(s.simulation_speed_ratio));
  JsonOut stages = json_out_object();
  for (std::size_t i = 0; i < BENCHMARK_STAGE_COUNT; ++i) {
    json_set(stages, BENCHMARK_STAGE_NAMES[i], json_out_f64(run.stage_ms[i] / s.frames));
  }
  json_set(report, "stages_ms_per_frame", std::move(stages));
  json_set(report, "step_ms_mean", json_out_f64(s.step_ms_mean));
  json_set(report, "step_ms_p95", json_out_f64(percentile(run.step_ms, 0.95)));
  json_set(report, "tarvik_backend", json_out_string(context.rbd_gpu ? "GPU" : "CPU"));
  json_set(report, "timing_scope", json_out_string(BENCHMARK_TIMING_SCOPE));
  json_set(report, "valid_states", json_out_bool(run.valid_states));
  json_set(report, "wall_seconds", json_out_f64(s.wall_seconds));
  JsonOut window = json_out_array();
  json_push(window, json_out_u64(context.window_width));
  json_push(window, json_out_u64(context.window_height));
  json_set(report, "window", std::move(window));
  return json_write_pretty(report);
}

std::string windowed_line(const BenchmarkRun& run, const BenchmarkSummary& s) {
  return fmt::format(
      "WINDOWED {}: {:.1f} fps, p95 {:.2f} ms, physics {:.2f} ms/step, {:.3f}x simulation, {} "
      "particles, valid={}",
      run.scene, s.fps, s.frame_p95, s.step_ms_mean, s.simulation_speed_ratio,
      s.final_particles, run.valid_states ? "true" : "false");
}

// Call this before the frame's work is timed: whatever the per-frame fields still hold is lost,
// and now becomes the start that the frame time is measured from.
void start_benchmark_frame(BenchmarkRun& run, BenchClock::time_point now) {
  run.frame_started_at = now;
  run.frame_step_ms.clear();
  run.frame_force_stage_ms.fill(0.0);
  run.frame_simulated_seconds = 0.0;
  run.frame_stage_ms.fill(0.0);
}

// Call once at the end of each frame. With 2 s of warm-up and 10 s of measurement, frames ending
// from t = 2 are recorded, and the first one ending at t = 12 or later is still included before
// the report is written.
void benchmark_on_frame(BenchmarkRun& run, double last_physics_ms, const World& world,
                        const BenchmarkReportContext& context, BenchClock::time_point now) {
  // Cleared before the early returns, so the flag is true only after the very call that wrote the
  // report.
  run.report_written_this_frame = false;
  if (run.report_written) return;
  const double t = std::chrono::duration<double>(now - run.started_at).count();
  if (t < run.warmup_seconds) return;

  run.frame_ms.push_back(ms_between(run.frame_started_at, now));
  run.physics_ms.push_back(last_physics_ms);
  run.step_ms.insert(run.step_ms.end(), run.frame_step_ms.begin(), run.frame_step_ms.end());
  // Only per-frame values gathered since start_benchmark_frame are added, so simulation done
  // during warm-up does not raise the speed ratio.
  run.simulated_seconds += run.frame_simulated_seconds;
  for (std::size_t i = 0; i < BENCHMARK_STAGE_COUNT; ++i) run.stage_ms[i] += run.frame_stage_ms[i];
  for (std::size_t i = 0; i < FORCE_STAGE_COUNT; ++i) {
    run.force_stage_ms[i] += run.frame_force_stage_ms[i];
  }
  // Keeps the lowest count seen, so a run that loses particles midway fails even if the count
  // recovers by the end.
  run.minimum_particles = std::min<uint64_t>(run.minimum_particles, world.particles.size());
  // One bad particle marks the whole run for good, and later frames skip the scan.
  if (run.valid_states) {
    for (const Particle& p : world.particles) {
      if (!finite_particle(p)) {
        run.valid_states = false;
        break;
      }
    }
  }
  if (t < run.warmup_seconds + run.seconds) return;

  // Built after this frame's samples were added, so the last frame counts in the report.
  const std::string text = benchmark_report_json(run, world, context);
  std::FILE* file = std::fopen(run.report_path.c_str(), "wb");
  if (file == nullptr) stop("write benchmark report: " + os_reason(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved at once, because fclose may overwrite errno.
  const int write_error = errno;
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // can also fail by itself, since buffered data may reach the disk only then; the message uses
  // the errno of whichever call failed.
  if (std::fclose(file) != 0 || !written) {
    stop("write benchmark report: " + os_reason(written ? errno : write_error));
  }
  // The run has not changed since the report was built, so this second summary prints the same
  // figures.
  std::puts(windowed_line(run, summarize_benchmark(run, world.particles.size())).c_str());
  std::fflush(stdout);
  // Set only after the file was closed without error; from here on the early return above keeps
  // the totals frozen.
  run.report_written = true;
  run.screenshot_pending = true;
  run.report_written_this_frame = true;
}

}  // namespace sorvane
