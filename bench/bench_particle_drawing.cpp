// Cost of drawing the particles each frame, for 10,000 and 100,000 particles spread
// uniformly over an 800 x 600 view, at zoom 6 (discs of 2.6 to 6 pixels radius) and at
// zoom 3 (1.3 to 3 pixels, about the sizes of a plain textured-quad reference scene):
// - BM_ParticleGeometry: the CPU side alone (sprite collection and vertex emission into
//   batches that are dropped instead of drawn), per path;
// - BM_ParticleFrame: a whole world-view frame in a window, GL included (glFinish at the
//   end of each frame, so the software rasteriser's time counts). Needs an X display;
//   skipped without one.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <SFML/Graphics/RenderWindow.hpp>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "particle_data/particle_registry.h"
#include "ui/circle_mesh.h"
#include "ui/particle_drawing.h"
#include "ui/world_view.h"

namespace {

using namespace sorvane;

// The view's half extent in world units at a zoom: 400 x 300 pixels.
float half_width(float zoom) { return 400.0f / zoom; }
float half_height(float zoom) { return 300.0f / zoom; }

std::vector<Particle> scene(std::size_t count, float zoom) {
  static const std::string_view KINDS[] = {"stone", "water", "sand", "co2", "lava", "stardust"};
  std::mt19937 rng(7);
  const float hw = half_width(zoom) - 1.0f, hh = half_height(zoom) - 1.0f;
  std::uniform_real_distribution<float> x(-hw, hw), y(-hh, hh), t(-30.0f, 400.0f);
  std::vector<Particle> particles(count);
  for (std::size_t i = 0; i < count; ++i) {
    particles[i].kind = KINDS[i % std::size(KINDS)];
    particles[i].position = {x(rng), y(rng)};
    particles[i].temperature = t(rng);
  }
  return particles;
}

WorldBounds world(float zoom) {
  WorldBounds b;
  b.half_width = half_width(zoom) - 0.5f;
  b.half_height = half_height(zoom) - 0.5f;
  return b;
}

void BM_ParticleGeometry(benchmark::State& state) {
  const float zoom = static_cast<float>(state.range(2));
  const std::vector<Particle> particles = scene(static_cast<std::size_t>(state.range(0)), zoom);
  const bool points = state.range(1) != 0;
  const ParticleRegistry& registry = particle_registry();
  ParticleRenderer renderer;
  renderer.mesh = make_mesh_batch();
  renderer.circles = make_circle_tables();
  const ParticleDrawSettings settings;
  for (auto _ : state) {
    collect_particle_sprites(renderer.layers, registry, {0.0f, 0.0f, zoom}, {800.0f, 600.0f},
                             particles, world(zoom), false, false, settings);
    append_sprite_layers(renderer.mesh, renderer.circles, renderer.layers, points,
                         settings.render_detail);
    submit_batch(renderer.mesh);
    benchmark::ClobberMemory();
  }
  state.SetLabel(points ? "points" : "polygons");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParticleGeometry)
    ->ArgsProduct({{10000, 100000}, {1, 0}, {6}})
    ->Unit(benchmark::kMillisecond);

void BM_ParticleFrame(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  static std::optional<sf::RenderWindow> window;
  if (!window) {
    window.emplace(sf::VideoMode(800, 600), "sorvane drawing benchmark",
                   sf::Style::Titlebar | sf::Style::Close);
    window->setVerticalSyncEnabled(false);
  }
  const float zoom = static_cast<float>(state.range(2));
  const std::vector<Particle> particles = scene(static_cast<std::size_t>(state.range(0)), zoom);
  const bool gpu = state.range(1) != 0;
  ParticleRenderer renderer = make_particle_renderer();
  ParticleDrawSettings settings;
  settings.gpu_rendering = gpu;
  for (auto _ : state) {
    window->clear(sf::Color::Black);
    draw_world_view(*window, {0.0f, 0.0f, zoom}, particles, {}, {}, false, world(zoom), false, false,
                    true, renderer, settings);
    glFinish();
    window->display();
  }
  if (gpu && !renderer.circle_material) state.SkipWithError("circle material unavailable");
  state.SetLabel(gpu ? "circle material" : "polygons");
}
BENCHMARK(BM_ParticleFrame)
    ->ArgsProduct({{10000, 100000}, {1, 0}, {6, 3}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
