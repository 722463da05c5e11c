// One rigid-body step of a settling pile of balls on the CPU back end: radius 0.44 on a
// hexagonal lattice of spacing 0.88, in a walled box about 1.3 times wider than the block,
// gravity -9.81, 1/60 s steps of 4 solver iterations. Reports the median milliseconds per
// step over steps 100-399 (the pile collapsing and settling, not its first steps), the
// median of each stage group, the time of the first step (which builds the state), and the
// peak resident memory of the run (the process's high-water mark is reset before each case
// is built), and the speed its threads' cores gave just before and after the measured steps
// (core_rate_slowest/fastest, see core_clock.h: on a shared host a run on a slow core is
// 1.4x slower or more, with the same code and memory), for 10k, 50k and 100k balls on 1, 2, 4
// and all worker threads (--benchmark_filter='balls:10000/threads:2' picks one case).
// RBD_BENCH_STEPS=first,last changes the measured steps. With RBD_BENCH_KERNELS set it also
// reports, per kernel, the median of its launches' summed time per step and its launch
// count, and the median of every pass.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "batched_world.h"
#include "core_clock.h"
#include "kernels/kernel_sets.h"
#include "kernels/kernel_table.h"
#include "rbd_kernel_times.h"
#include "resident_memory.h"
#include "rigid2d/body.h"
#include "rigid2d/collider.h"
#include "step_driver.h"

namespace {

namespace r2 = sorvane::rigid2d;
using namespace tarvik;

constexpr float kRadius = 0.44f;
constexpr float kSpacing = 0.88f;

void add_wall(BatchedWorld& w, glm::vec2 centre, glm::vec2 half) {
  r2::RigidBodyBuilder bb;
  bb.body_type = r2::BodyType::fixed;
  bb.translation = centre;
  r2::ColliderBuilder cb;
  cb.shape = r2::cuboid(half.x, half.y);
  batched_world_insert_body(w, 0, r2::build_body(bb), r2::build_collider(cb));
}

BatchedWorld pile(uint32_t n) {
  RbdConfig cfg;
  cfg.env_count = 1;
  cfg.capacity_per_env = 65536;
  cfg.min_pair_capacity = 8192;
  cfg.reserved = 256;
  cfg.initial_color_capacity = 8;
  cfg.growth_mode = 1;
  cfg.use_readback_counts = true;
  BatchedWorld w = batched_world_new(cfg);
  w.reserved_capacity = n + 4;
  const auto cols = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  const uint32_t rows = (n + cols - 1) / cols;
  const float block = cols * kSpacing;
  const float half = 0.65f * block;
  const float height = rows * kSpacing * 2.0f + 10.0f;
  add_wall(w, {0.0f, -1.0f}, {half + 2.0f, 1.0f});
  add_wall(w, {-half - 1.0f, height / 2}, {1.0f, height / 2 + 1.0f});
  add_wall(w, {half + 1.0f, height / 2}, {1.0f, height / 2 + 1.0f});
  add_wall(w, {0.0f, height + 1.0f}, {half + 2.0f, 1.0f});
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t row = i / cols, col = i % cols;
    r2::RigidBodyBuilder bb;
    bb.translation = {-block / 2 + kRadius + col * kSpacing + (row % 2 ? kSpacing / 2 : 0.0f),
                      kRadius + row * kSpacing * 0.8660254f + 0.01f};
    r2::ColliderBuilder cb;
    cb.shape = r2::ball(kRadius);
    cb.mass_setting = r2::with_density(1.0f);
    batched_world_insert_body(w, 0, r2::build_body(bb), r2::build_collider(cb));
  }
  return w;
}

std::string stage_of(const std::string& label) {
  if (label.rfind("[RBD] lbvh", 0) == 0 || label == "[RBD] bf-find-pairs") return "broad";
  if (label.rfind("[RBD] slv/", 0) == 0) return "solve";
  if (label == "[RBD] narrow-phase") return "narrow";
  if (label == "[RBD] solver-prep") return "prep";
  return "mprops";
}

struct StepWindow {
  int first = 100, last = 399;
};

StepWindow step_window() {
  StepWindow w;
  if (const char* e = std::getenv("RBD_BENCH_STEPS")) {
    if (std::sscanf(e, "%d,%d", &w.first, &w.last) != 2 || w.first < 1 || w.last < w.first)
      w = StepWindow{};
  }
  return w;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RbdStep(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  int threads = static_cast<int>(state.range(1));
  if (threads == 0) threads = tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);

  sorvane::bench::reset_resident_peak();
  BatchedWorld world = pile(n);
  BatchedPipeline pipeline;
  const Backend cpu = cpu_backend();
  // Build, grow the capacities to the pile's needs and let it collapse up to the window.
  const StepWindow window = step_window();
  // The first step builds the batched state from the host sets: its arrays, sized for the
  // most pairs a step could hold, must not cost their zero-filling.
  const auto b0 = std::chrono::steady_clock::now();
  if (!step_rigid_bodies(pipeline, cpu, world, nullptr).ok()) state.SkipWithError("step failed");
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0).count();
  for (int i = 1; i < window.first; ++i)
    if (!step_rigid_bodies(pipeline, cpu, world, nullptr).ok()) state.SkipWithError("step failed");

  const sorvane::bench::CoreRates rates_before = sorvane::bench::core_rates(threads);
  const bool per_kernel = std::getenv("RBD_BENCH_KERNELS") != nullptr;
  std::vector<double> totals;
  std::map<std::string, std::vector<double>> stages;
  rbd_bench::RbdKernelTimes kernels;
  for (auto _ : state) {
    TimestampRecorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    if (!step_rigid_bodies(pipeline, cpu, world, &rec).ok()) state.SkipWithError("step failed");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000.0);
    totals.push_back(ms);
    std::map<std::string, double> per;
    for (const auto& p : rec.passes) per[stage_of(p.label)] += p.end_ms - p.start_ms;
    for (const auto& [k, v] : per) stages[k].push_back(v);
    if (per_kernel) rbd_bench::add_step(kernels, rec, ms);
  }
  const sorvane::bench::CoreRates rates_after = sorvane::bench::core_rates(threads);
  rbd_bench::report(kernels, state);
  state.counters["median_ms"] = median(totals);
  for (const auto& [k, v] : stages) state.counters[k + "_ms"] = median(v);
  state.counters["pairs"] = world.state->last_readback_pair_count;
  state.counters["threads"] = threads;
  state.counters["colors"] = world.state->color_capacity;
  state.counters["peak_mb"] = sorvane::bench::resident_peak_mib();
  state.counters["first_step_ms"] = build_ms;
  state.counters["first_step"] = window.first;
  sorvane::bench::report_core_rates(rates_before, rates_after, state);
}

BENCHMARK(BM_RbdStep)
    ->ArgsProduct({{10000, 50000, 100000}, {1, 2, 4, 0}})
    ->ArgNames({"balls", "threads"})
    ->Iterations(step_window().last - step_window().first + 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
