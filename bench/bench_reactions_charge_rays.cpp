// The passes around the step on a mixed scene of 10,000 and 100,000 particles: the reaction
// pass, charge exchange and the light-ray step (emission, CPU tracing, heating), plus the
// CPU ray tracer's worst case: 1000 rays that never hit anything in a wraparound world, so
// each runs until its grid-step cap.
//
// The scene is a hexagonal lattice of spacing 0.88 in a walled box, mixing gases (vapor,
// carbon dioxide), hot lava, radioactive kinds (zaltrium, quantium), water, stone and the
// living kinds, with reaction clocks spread over a second and a few strongly charged
// particles (one in 997). Charge exchange alternates between two jittered copies of the scene so every
// call finds new contacts. Counter `allocs` is the heap allocations per iteration after
// warm-up (operator new is counted; pausing the timer for a setup allocates a little inside
// the benchmark library itself).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "simulation/charge_exchange.h"
#include "simulation/light_rays.h"
#include "simulation/reactions.h"
#include "simulation/world.h"
#include "support/allocation_counter.h"

namespace sorvane {
namespace {

constexpr float SPACING = 0.88f;
constexpr float DT = 1.0f / 60.0f;

// Twenty slots: the share of each kind in the mixed scene.
constexpr std::string_view MIX[20] = {
    "vapor", "vapor", "vapor", "co2",     "co2",     "lava",   "lava",
    "lava",  "zaltrium", "zaltrium", "quantium", "water", "water", "water",
    "water", "stone", "stone", "organic", "microbe", "sugar"};

WorldBounds scene_bounds(std::size_t n) {
  const float side = std::sqrt(static_cast<float>(n) * SPACING * SPACING * 0.8660254f);
  return {side * 0.5f + 2.0f, side * 0.5f + 2.0f, BorderMode::wall, false, false};
}

std::vector<Particle> mixed_scene(std::size_t n, float jitter) {
  const KindTable& kinds = registry_kind_table();
  const WorldBounds b = scene_bounds(n);
  const std::size_t columns =
      static_cast<std::size_t>((2.0f * b.half_width - 4.0f) / SPACING) + 1;
  std::vector<Particle> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i / columns, column = i % columns;
    Particle p;
    p.kind = kinds.kinds[kind_index(kinds, MIX[(i * 7) % 20])].id;
    const float wobble = jitter * static_cast<float>(static_cast<int>((i * 13) % 7) - 3) / 3.0f;
    p.position = {-b.half_width + 2.0f + static_cast<float>(column) * SPACING +
                      (row % 2 ? SPACING * 0.5f : 0.0f) + wobble,
                  -b.half_height + 2.0f + static_cast<float>(row) * SPACING * 0.8660254f};
    p.velocity = {static_cast<float>(static_cast<int>(i % 11) - 5) * 0.4f,
                  static_cast<float>(static_cast<int>(i % 13) - 6) * 0.4f};
    p.temperature = p.kind == "lava" ? 1500.0f + 500.0f * static_cast<float>(i % 5) : 25.0f;
    p.zaltrium_decay_elapsed = static_cast<double>(i % 1000) / 1000.0;
    p.charge = i % 997 == 0 ? 3.0f : 0.0f;
    out.push_back(p);
  }
  return out;
}

// Times `body` after an untimed `setup`; allocations per iteration are counted over the
// timed loop after one warm-up round (the untimed setup's own copies allocate nothing).
// Scratch grows to the scene's needs over the first calls; 30 untimed calls settle it.
constexpr int WARM_UP_CALLS = 30;

template <typename Body>
void run_counted(benchmark::State& state, Body body, int warm_up = WARM_UP_CALLS) {
  for (int i = 0; i < warm_up; ++i) body();
  const uint64_t before = test::allocation_count();
  int64_t iterations = 0;
  for (auto _ : state) {
    body();
    ++iterations;
  }
  state.counters["allocs"] = static_cast<double>(test::allocation_count() - before) /
                             static_cast<double>(std::max<int64_t>(iterations, 1));
}

// Pausing the timer allocates inside the benchmark library, so passes without a setup
// run without pausing and their count is the pass's own.
template <typename Setup, typename Body>
void run_counted(benchmark::State& state, Setup setup, Body body) {
  for (int i = 0; i < WARM_UP_CALLS; ++i) {
    setup();
    body();
  }
  const uint64_t before = test::allocation_count();
  int64_t iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup();
    state.ResumeTiming();
    body();
    ++iterations;
  }
  state.counters["allocs"] = static_cast<double>(test::allocation_count() - before) /
                             static_cast<double>(std::max<int64_t>(iterations, 1));
}

void BM_ApplyReactions(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const WorldBounds bounds = scene_bounds(n);
  const std::vector<Particle> start = mixed_scene(n, 0.0f);
  World w = make_world();
  w.particles = start;
  std::size_t applied = 0, calls = 0;
  run_counted(
      state,
      [&] {
        // Restart from the scene every 60 frames so the world keeps its reactants.
        if (++calls % 60 == 0) {
          w.particles = start;
          clear_step_tables(w);
        }
        w.changed_particles.clear();
        w.kinds_changed = false;
      },
      [&] { applied += apply_reactions(w, bounds, 1000.0f * DT) ? 1 : 0; });
  state.counters["applied_share"] = static_cast<double>(applied) / static_cast<double>(calls);
}

void BM_UpdateCharge(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const WorldBounds bounds = scene_bounds(n);
  const std::vector<Particle> scenes[2] = {mixed_scene(n, 0.0f), mixed_scene(n, 0.35f)};
  World w = make_world();
  w.particles = scenes[0];
  std::size_t calls = 0;
  const uint64_t bolts_before = w.lightning_bolts;
  run_counted(
      state,
      [&] {
        w.particles = scenes[++calls % 2];
        w.lightning.clear();
      },
      [&] { update_charge(w, bounds, DT); });
  state.counters["bolts_per_call"] =
      static_cast<double>(w.lightning_bolts - bolts_before) / static_cast<double>(calls);
}

void BM_LightRays(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const WorldBounds bounds = scene_bounds(n);
  World w = make_world();
  w.particles = mixed_scene(n, 0.0f);
  std::size_t rays = 0, calls = 0;
  run_counted(state, [&] {
    update_light_rays(w, DT, bounds, nullptr, true);
    rays += w.ray_requests.size();
    ++calls;
  });
  state.counters["rays_per_call"] = static_cast<double>(rays) / static_cast<double>(calls);
}

void BM_RayTracerWorstCase(benchmark::State& state) {
  const KindTable& kinds = registry_kind_table();
  const WorldBounds wraps{40.0f, 40.0f, BorderMode::wraparound, false, false};
  std::vector<Particle> particles;
  for (int i = 0; i < 4; ++i) {
    Particle p;
    p.kind = kinds.kinds[kind_index(kinds, "stone")].id;
    p.position = {30.0f + static_cast<float>(i), 35.0f};
    particles.push_back(p);
  }
  // Horizontal rays in rows the stones never reach: every ray wraps around until its grid
  // steps run out, with the display on for the first 16.
  std::vector<RayRequest> rays;
  for (uint32_t i = 0; i < 1000; ++i) {
    rays.push_back({{-39.0f, -30.0f + 0.06f * static_cast<float>(i)}, {1.0f, 0.0f}, 0, i + 1});
  }
  SpatialGrid grid;
  RayTraceScratch scratch;
  RayTraceResults out;
  run_counted(state, [&] {
    trace_light_rays_cpu(kinds, registry_optics_table(), particles, rays, wraps, true, grid,
                         scratch, out);
  }, 1);
  state.counters["segments"] = static_cast<double>(out.segments.size());
}

BENCHMARK(BM_ApplyReactions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateCharge)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightRays)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RayTracerWorstCase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
