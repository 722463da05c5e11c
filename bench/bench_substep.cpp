// One whole physics substep on the CPU back end, the program's own (run_physics_substep:
// particle step, light rays, charge, velocity upload and Tarvik's step, read-back with the
// borders and held particles, impact heat, charge again and the bond pass), with the
// program's default switches, on the windowed benchmark's scenes (granular, liquid, gas,
// mixed, solid, organic, biology; a hexagonal lattice in a walled box with the same start velocities and initial
// bonds) at 10,000 and 100,000 particles, on 1, 2 and all worker threads. The time is the
// median substep over substeps 100-399, once the scene has collapsed and mixed rather than
// its first steps (SUBSTEP_BENCH_STEPS=first,last changes the window); counters give the
// median milliseconds of each part of it and of each stage of the particle step. With
// SUBSTEP_BENCH_KERNELS set they also give the rigid-body step's per-kernel and per-pass
// medians and launch counts. Both benchmarks also report how fast their threads' cores ran
// just before and after the window (core_rate_slowest/fastest, see core_clock.h), as on a
// shared host a thread on a slow virtual CPU slows the whole run.
//
// BM_Frame runs the window's frame on the same scenes at 10,000 particles (and the solid
// mesh at 100,000), as the window runs it once a substep costs more than half its physics
// budget: the read-back that begins the frame, one substep, and the frame's end (the bond
// capture, then one more bond pass on the last read-back). Its time is the median frame over
// frames 100-399; counters give the median of each of those parts and, as BM_Substep's, of
// the substep's parts. Its world holds the bonds each frame's end captures, as the window's
// does, which BM_Substep's never captures: at 100,000 particles of solid mesh about 295,000
// against 213,000, so its substep is the one users run.
//
// Beside it, the edits' side: a full rebuild of the rigid-body world (build and sync) and
// a paint stroke of 100 particles appended into the reserved slots of a built world.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "particle_data/particle_registry.h"
#include "rigid_bodies/body_updates.h"
#include "rigid_bodies/particle_bodies.h"
#include "rigid_bodies/physics_substep.h"
#include "simulation/bonds.h"
#include "simulation/world.h"
#include "bench_scenes.h"
#include "core_clock.h"
#include "scene_world.h"
#include "rbd_kernel_times.h"

namespace sorvane {
namespace {

using namespace bench;

struct StepWindow {
  int first = 100;
  int last = 399;
};

StepWindow step_window() {
  StepWindow w;
  if (const char* e = std::getenv("SUBSTEP_BENCH_STEPS")) {
    if (std::sscanf(e, "%d,%d", &w.first, &w.last) != 2 || w.first < 1 || w.last < w.first)
      w = StepWindow{};
  }
  return w;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int thread_count(const benchmark::State& state) {
  const int threads = static_cast<int>(state.range(2));
  return threads == 0 ? tbb::info::default_concurrency() : threads;
}

// A scene's world, its rigid bodies on the CPU back end and the substep's arrays, read
// back once as a frame begins; the scene, particle count and threads come from the
// benchmark's arguments, and the thread limit holds while the rig lives.
struct SceneRig {
  Scene scene;
  int threads;
  tbb::global_control limit;
  World world = make_world();
  WorldBounds bounds;
  SubstepSettings settings;  // 1/90 s, gravity down, light rays off, no sound feed
  tarvik::BatchedWorld rbd;
  tarvik::BatchedPipeline pipeline;
  ReadbackStaging staging;
  PhysicsBodies bodies;
  SubstepArrays arrays;

  explicit SceneRig(benchmark::State& state)
      : scene(static_cast<Scene>(state.range(0))),
        threads(thread_count(state)),
        limit(tbb::global_control::max_allowed_parallelism, threads),
        bounds(spawn(world, scene, static_cast<std::size_t>(state.range(1)))),
        rbd(build_rbd_state(world, bounds, settings.step.dt)),
        bodies{rbd, pipeline, tarvik::cpu_backend(), staging} {
    if (!finalize_rbd_changes(bodies.backend, rbd).ok()) state.SkipWithError("sync failed");
    begin(state);
  }
  void begin(benchmark::State& state) {
    if (!begin_physics_substeps(bodies, world, bounds, arrays).ok()) state.SkipWithError("read-back failed");
  }
  void substep(benchmark::State& state) {
    if (!run_physics_substep(bodies, world, bounds, settings, arrays).ok()) state.SkipWithError("substep failed");
  }
  void end() { end_physics_substeps(bodies, world, bounds, settings.step.dt, arrays); }
};

// The substep's parts and the particle step's stages, each the median over the window.
void report_substep_parts(const std::vector<SubstepTimes>& times,
                          const std::vector<std::array<double, FORCE_STAGE_COUNT>>& stages,
                          benchmark::State& state) {
  auto median = [&](double SubstepTimes::*part) {
    std::vector<double> v;
    for (const SubstepTimes& t : times) v.push_back(t.*part);
    return median_of(std::move(v));
  };
  state.counters["substep_ms"] = median(&SubstepTimes::total);
  state.counters["forces_ms"] = median(&SubstepTimes::forces);
  state.counters["charge_ms"] = median(&SubstepTimes::charge_pre) + median(&SubstepTimes::charge_post);
  state.counters["charge_pre_ms"] = median(&SubstepTimes::charge_pre);
  state.counters["rigid_step_ms"] = median(&SubstepTimes::rigid_step);
  state.counters["readback_ms"] = median(&SubstepTimes::readback);
  state.counters["heat_ms"] = median(&SubstepTimes::collision_heat);
  state.counters["bonds_ms"] = median(&SubstepTimes::bonds);
  // The particle step's own stages, for the scenes whose time goes there.
  for (std::size_t k = 0; k < FORCE_STAGE_COUNT; ++k) {
    std::vector<double> v;
    for (const auto& st : stages) v.push_back(st[k]);
    state.counters["step_" + std::string(FORCE_STAGE_NAMES[k])] = median_of(std::move(v));
  }
}

void BM_Substep(benchmark::State& state) {
  SceneRig rig(state);
  World& world = rig.world;
  SubstepArrays& arrays = rig.arrays;
  PhysicsBodies& bodies = rig.bodies;
  // The substeps before the window: kernels built, capacities grown to the scene's
  // contacts, and the scene past its first collapse.
  for (int i = 0; i < step_window().first; ++i) rig.substep(state);
  const sorvane::bench::CoreRates rates_before = sorvane::bench::core_rates(rig.threads);

  const bool per_kernel = std::getenv("SUBSTEP_BENCH_KERNELS") != nullptr;
  rbd_bench::RbdKernelTimes kernels;
  tarvik::TimestampRecorder rec;
  if (per_kernel) bodies.timestamps = &rec;
  std::vector<SubstepTimes> times;
  std::vector<std::array<double, FORCE_STAGE_COUNT>> stages;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  stages.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    rec = {};
    rig.substep(state);
    if (per_kernel) rbd_bench::add_step(kernels, rec, arrays.times.rigid_step);
    state.SetIterationTime(arrays.times.total / 1000.0);
    times.push_back(arrays.times);
    stages.push_back(world.force_stage_ms);
  }
  sorvane::bench::report_core_rates(rates_before, sorvane::bench::core_rates(rig.threads), state);
  report_substep_parts(times, stages, state);
  rbd_bench::report(kernels, state);
  state.counters["threads"] = rig.threads;
  state.SetLabel(std::string(SCENE_NAMES[rig.scene]));
}

void BM_Frame(benchmark::State& state) {
  SceneRig rig(state);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  // The frames before the window, as BM_Substep's substeps: the first frame's begin
  // already ran with the rig.
  for (int i = 0; i < step_window().first; ++i) {
    if (i > 0) rig.begin(state);
    rig.substep(state);
    rig.end();
  }
  const sorvane::bench::CoreRates rates_before = sorvane::bench::core_rates(rig.threads);
  const std::size_t frames = static_cast<std::size_t>(state.max_iterations);
  std::vector<double> frame_ms, begin_ms, capture_ms, end_bonds_ms, end_ms;
  for (std::vector<double>* v : {&frame_ms, &begin_ms, &capture_ms, &end_bonds_ms, &end_ms})
    v->reserve(frames);
  std::vector<SubstepTimes> times;
  std::vector<std::array<double, FORCE_STAGE_COUNT>> stages;
  times.reserve(frames);
  stages.reserve(frames);
  for (auto _ : state) {
    const Clock::time_point started = Clock::now();
    rig.begin(state);
    begin_ms.push_back(ms_since(started));
    rig.substep(state);
    const Clock::time_point ending = Clock::now();
    rig.end();
    end_ms.push_back(ms_since(ending));
    frame_ms.push_back(ms_since(started));
    state.SetIterationTime(frame_ms.back() / 1000.0);
    times.push_back(rig.arrays.times);
    stages.push_back(rig.world.force_stage_ms);
    capture_ms.push_back(rig.arrays.end_times.bond_capture);
    end_bonds_ms.push_back(rig.arrays.end_times.bonds);
  }
  sorvane::bench::report_core_rates(rates_before, sorvane::bench::core_rates(rig.threads), state);
  report_substep_parts(times, stages, state);
  state.counters["frame_ms"] = median_of(frame_ms);
  state.counters["begin_ms"] = median_of(begin_ms);
  state.counters["end_ms"] = median_of(end_ms);
  state.counters["end_capture_ms"] = median_of(capture_ms);
  state.counters["end_bonds_ms"] = median_of(end_bonds_ms);
  state.counters["bond_count"] = static_cast<double>(rig.world.bonds.size());
  state.counters["threads"] = rig.threads;
  state.SetLabel(std::string(SCENE_NAMES[rig.scene]));
}

void BM_Rebuild(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  World world = make_world();
  const WorldBounds bounds = spawn(world, MIXED, n);
  double build_ms = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tarvik::BatchedWorld rbd = build_rbd_state(world, bounds, 1.0f / 90.0f);
    build_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!finalize_rbd_changes(tarvik::cpu_backend(), rbd).ok()) state.SkipWithError("sync failed");
    benchmark::DoNotOptimize(rbd.state);
  }
  state.counters["host_build_ms"] = build_ms / static_cast<double>(state.iterations());
}

void BM_PaintStroke(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t STROKE = 100;
  World world = make_world();
  const WorldBounds bounds = spawn(world, MIXED, n + STROKE);
  const std::vector<Particle> all = world.particles;
  world.particles.resize(n);
  const tarvik::Backend cpu = tarvik::cpu_backend();
  tarvik::BatchedWorld rbd;
  for (auto _ : state) {
    state.PauseTiming();
    world.particles.resize(n);
    rbd = build_rbd_state(world, bounds, 1.0f / 90.0f);  // the old world is released here
    if (!finalize_rbd_changes(cpu, rbd).ok()) state.SkipWithError("sync failed");
    world.particles = all;
    state.ResumeTiming();
    if (!append_particle_bodies(cpu, rbd, world.particles, n).ok()) state.SkipWithError("append failed");
    if (!finalize_rbd_changes(cpu, rbd).ok()) state.SkipWithError("finalize failed");
  }
}

BENCHMARK(BM_Rebuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintStroke)->Arg(10000)->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond);

void scenes(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000})
    for (int scene : {GRANULAR, LIQUID, GAS, MIXED, SOLID, ORGANIC, BIOLOGY})
      for (int threads : {1, 2, 0}) b->Args({scene, n, threads});
}

BENCHMARK(BM_Substep)
    ->Apply(scenes)
    ->ArgNames({"scene", "particles", "threads"})
    ->Iterations(step_window().last - step_window().first + 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void frame_scenes(benchmark::internal::Benchmark* b) {
  for (int scene : {GRANULAR, LIQUID, GAS, MIXED, SOLID, ORGANIC, BIOLOGY})
    for (int threads : {1, 2, 0}) b->Args({scene, 10000, threads});
  // The bonded mesh at 100,000 on all threads: the frame's end captures bonds every frame,
  // so its bond passes meet groups extended since the last substep, as the window's do.
  b->Args({SOLID, 100000, 0});
}

BENCHMARK(BM_Frame)
    ->Apply(frame_scenes)
    ->ArgNames({"scene", "particles", "threads"})
    ->Iterations(step_window().last - step_window().first + 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
