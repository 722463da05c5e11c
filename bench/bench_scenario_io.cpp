// Saving and loading a world of 100,000 particles (the largest a world holds) with bonds
// between neighbours: building the document, writing it to disk through the save worker
// (temporary file, chunks, flush, rename), reading the file back and applying it to a
// World with its new rigid-body world. Each case reports the document size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "particle_data/particle_registry.h"
#include "rigid_bodies/particle_bodies.h"
#include "scenario/scenario_apply.h"
#include "scenario/scenario_json.h"
#include "scenario/scenario_listing.h"
#include "scenario/scenario_save.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

// A 400 x 250 lattice of stone and sand with a stone-stone bond to each right neighbour,
// every float a value with a long shortest form.
ScenarioFile big_scenario() {
  ScenarioFile f;
  f.name = "benchmark world";
  f.particles.reserve(MAX_PARTICLES);
  for (std::size_t i = 0; i < MAX_PARTICLES; ++i) {
    ScenarioParticle p;
    const float x = static_cast<float>(i % 400) * 0.8800001f - 170.0f;
    const float y = static_cast<float>(i / 400) * 0.7621024f - 90.0f;
    p.position = {x, y};
    p.velocity = {0.0123457f * static_cast<float>(i % 13), -0.3333333f};
    p.particle = (i / 400) % 2 == 0 ? "stone" : "sand";
    p.temperature = 20.0f + 0.001f * static_cast<float>(i % 1000);
    p.zaltrium_target_temperature = 20.0f;
    p.zaltrium_decay_elapsed = 0.1 * static_cast<double>(i % 97);
    p.theta = 0.7853982f;
    f.particles.push_back(p);
  }
  for (std::size_t i = 0; i + 1 < MAX_PARTICLES; ++i) {
    if ((i / 400) % 2 == 0 && i % 400 != 399) f.bonds.push_back({i, i + 1, 3});
  }
  f.settings.canvas_resolution = "4k";
  return f;
}

const ScenarioFile& scenario() {
  static const ScenarioFile f = big_scenario();
  return f;
}

const std::string& document() {
  static const std::string text = write_scenario_json(scenario());
  return text;
}

fs::path bench_folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "sorvane-bench-scen-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void BM_WriteScenarioJson(benchmark::State& state) {
  const ScenarioFile& f = scenario();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_scenario_json(f);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteScenarioJson)->Unit(benchmark::kMillisecond);

// The whole save as the frame loop starts it and polls it: folder, temporary file, worker
// thread, document, chunks, flush, rename.
void BM_SaveScenario(benchmark::State& state) {
  const std::string folder = (bench_folder() / "scenarios").string();
  for (auto _ : state) {
    state.PauseTiming();
    ScenarioFile copy = scenario();
    state.ResumeTiming();
    Result<RunningSave> save = start_save(std::move(copy), folder);
    if (!save.ok()) {
      state.SkipWithError(save.error().c_str());
      return;
    }
    SavePoll p;
    while ((p = poll_save_result(*save)).state == SavePollState::Pending) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (p.state != SavePollState::Succeeded) {
      state.SkipWithError(p.error.c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_SaveScenario)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadScenarioFile(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Result<ScenarioFile> f = read_scenario_file(text);
    if (!f.ok()) {
      state.SkipWithError(f.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->particles.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadScenarioFile)->Unit(benchmark::kMillisecond);

// The whole load as the frame loop does it: read the file, parse, check, apply, build the
// rigid-body world.
void BM_LoadScenario(benchmark::State& state) {
  const fs::path path = bench_folder() / "load.json";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(document().data(), 1, document().size(), out);
    std::fclose(out);
  }
  World world = make_world();
  GravityMode gravity = GravityMode::negative;
  bool infinite = false, particle_gravity = false, bottom_heat = false, gases = false,
       water = false, rays = false, grid = false, resolution_changed = false, outlines = true,
       lightning = true, gpu_rendering = true, gpu_physics = false, gpu_fluids = false,
       gpu_available = false;
  uint8_t border = 0, canvas = 1, aspect = 0, resolution = 3, pending = 3, detail = 1,
          fidelity = 5;
  WorldBounds bounds;
  float ambient = 20, pressure = 1, repulsion = 1, collision = 1, brush = 3.5f, budget = 12,
        volume = 0;
  ToolCategory category;
  Tool tool;
  LossyPhysicsSettings lossy;
  AdvancedPerformanceSettings advanced;
  tarvik::BatchedWorld rigid_bodies;
  ScenarioApplyTargets targets{
      world, gravity, infinite, border, canvas, aspect, bounds, particle_gravity, ambient,
      pressure, repulsion, collision, bottom_heat, gases, water, rays, grid, brush, resolution,
      pending, resolution_changed, category, tool, lossy, advanced, budget, detail, fidelity,
      outlines, lightning, gpu_rendering, gpu_physics, gpu_fluids, gpu_available, volume,
      rigid_bodies, [](uint8_t) { return 1.0f / 90.0f; }};
  for (auto _ : state) {
    Result<std::string> text = read_scenario_text(path.string());
    Result<ScenarioFile> f = text.ok() ? read_scenario_file(*text) : Result<ScenarioFile>(error(text.error()));
    Status s = f.ok() ? apply_scenario(std::move(*f), targets) : Status(error(f.error()));
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(world.particles.data());
  }
  state.counters["particles"] = static_cast<double>(world.particles.size());
  state.counters["bonds"] = static_cast<double>(world.bonds.size());
}
BENCHMARK(BM_LoadScenario)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(sorvane::bench_folder());
  return 0;
}
