// World::step on the benchmark scenes (granular, liquid, gas, mixed, solid, organic, biology),
// 10,000 and 100,000
// particles, on one thread, on two (a small CI machine) and on every thread of the pool.
//
// The scenes follow the windowed benchmark's recipe (a hexagonal lattice in a walled box,
// the same start velocities, initial bonds). No rigid-body solver runs here, so between
// steps the particles move by their new velocities and the wall border keeps them in the
// box; only `step` itself is timed. Counters: the mean milliseconds of each of the nine
// stages, and the heap allocations per step after warm-up (operator new is counted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "base/numbers.h"
#include "simulation/bonds.h"
#include "simulation/physics_step.h"
#include "simulation/world.h"
#include "simulation/world_borders.h"
#include "support/allocation_counter.h"
#include "bench_scenes.h"

namespace sorvane {
namespace {

using namespace bench;

// Fills the world with n particles on the benchmark lattice; returns the walled box.
WorldBounds spawn(World& w, Scene scene, std::size_t n) {
  std::vector<std::string_view> kinds = scene_kinds(scene);
  const KindTable& table = *w.kinds;
  const std::size_t columns = to_usize(std::ceil(std::sqrt(1.65f * static_cast<float>(n))));
  const std::size_t rows = (n + columns - 1) / columns;
  // The lattice spacing follows the largest drawn radius; the kind table keeps the
  // collision radius, which is what spacing needs here.
  float e = 0.44f;
  for (std::string_view k : kinds) {
    e = std::max(e, table.kinds[kind_index(table, k)].collision_radius);
  }
  const float spacing = 2.05f * e;
  WorldBounds b;
  b.half_width = spacing * static_cast<float>(columns) * 0.53f;
  b.half_height = spacing * static_cast<float>(rows) * 0.53f;
  b.border_mode = BorderMode::wall;
  clear(w);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t row = k / columns, col = k % columns;
    Particle p;
    p.kind = table.kinds[kind_index(table, kinds[k % kinds.size()])].id;
    p.position = {(static_cast<float>(row % 2) * 0.5f + static_cast<float>(col) -
                   static_cast<float>(columns) * 0.5f) * spacing,
                  (static_cast<float>(row) - static_cast<float>(rows) * 0.5f) * spacing *
                      0.8660254f};
    p.velocity = {3.0f * std::sin(0.1f * p.position.y), std::sin(0.1f * p.position.x)};
    p.temperature = 22.0f;
    w.particles.push_back(p);
  }
  form_bonds(w, b);
  return b;
}

void advance(World& w, const WorldBounds& b, float dt) {
  for (Particle& p : w.particles) p.position += p.velocity * dt;
  apply_border(w, b);
}

void BM_WorldStep(benchmark::State& state) {
  const auto scene = static_cast<Scene>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int max_threads = tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            threads == 0 ? max_threads : threads);
  World w = make_world();
  WorldBounds bounds = spawn(w, scene, n);
  StepInputs in;  // 1/90 s, gravity down, ambient 20
  std::vector<BodyVelocity> bodies(n);
  for (int i = 0; i < 5; ++i) {  // warm-up: every scratch array reaches its working size
    step(w, bodies, bounds, in);
    advance(w, bounds, in.dt);
  }
  double stage_sums[FORCE_STAGE_COUNT] = {};
  uint64_t allocations = 0, steps = 0;
  for (auto _ : state) {
    const uint64_t before = test::allocation_count();
    const auto start = std::chrono::steady_clock::now();
    step(w, bodies, bounds, in);
    const auto end = std::chrono::steady_clock::now();
    allocations += test::allocation_count() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (std::size_t k = 0; k < FORCE_STAGE_COUNT; ++k) stage_sums[k] += w.force_stage_ms[k];
    ++steps;
    advance(w, bounds, in.dt);
  }
  for (std::size_t k = 0; k < FORCE_STAGE_COUNT; ++k) {
    state.counters[std::string("ms_") + std::string(FORCE_STAGE_NAMES[k])] =
        stage_sums[k] / static_cast<double>(steps);
  }
  state.counters["allocs_per_step"] = static_cast<double>(allocations) / static_cast<double>(steps);
  state.SetLabel(std::string(SCENE_NAMES[scene]) +
                 (threads == 0 ? std::string(" all threads")
                               : " " + std::to_string(threads) + (threads == 1 ? " thread" : " threads")));
}

void scenes(benchmark::internal::Benchmark* b) {
  for (int scene : {GRANULAR, LIQUID, GAS, MIXED, SOLID, ORGANIC, BIOLOGY}) {
    for (int n : {10000, 100000}) {
      for (int threads : {1, 2, 0}) b->Args({scene, n, threads});
    }
  }
}

BENCHMARK(BM_WorldStep)->Apply(scenes)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
