// Stages "prepare", "buoyancy" and "thermal_repulsion": valid temperatures, bottom heat,
// relaxation toward a kind's target window, and the two temperature-dependent neighbour
// forces with their cache for the coarse thermal mode.
#include <algorithm>
#include <cmath>

#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/step_stages.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

// Thirty local passes per simulated second in the coarse mode.
constexpr float COARSE_PERIOD = 0.033333335f;

}  // namespace

void stage_prepare(StepState& s) {
  World& w = s.w;
  const float dt = s.in.dt;
  std::vector<Particle>& ps = w.particles;
  for_each_particle(ps.size(), [&](std::size_t i) {
    ps[i].temperature = sanitize_temperature(ps[i].temperature);
  });
  refresh_kind_indices(w);
  w.accelerations.assign(w.particles.size(), Vec2{0.0f, 0.0f});
  if (s.in.bottom_heat_enabled && !s.bounds.infinite && std::isfinite(dt) && dt > 0.0f) {
    const float h = s.bounds.half_height;
    const float span = std::max(2.0f * h, 1.1920929e-7f);
    for_each_particle(ps.size(), [&](std::size_t i) {
      Particle& p = ps[i];
      if (p.held) return;
      float t = std::clamp((p.position.y + h) / span, 0.0f, 1.0f);
      apply_temperature_change(p.temperature, (1.0f - t) * (1.0f - t) * 80.0f * dt);
    });
  }
  if (dt > 0.0f) {
    for_each_particle(ps.size(), [&](std::size_t i) {
      Particle& p = ps[i];
      const KindPhysics& k = kind_of(s, i);
      if (p.held || !k.has_target_window) return;
      float lo = k.target_minimum, hi = k.target_maximum;
      float own = p.zaltrium_target_temperature;
      float target = (lo <= own && own <= hi) ? own : (lo + hi) / 2.0f;
      float c = (target - p.temperature) * (1.0f - std::exp(-std::max(k.target_rate, 0.0f) * dt));
      apply_temperature_change(p.temperature, c);
    });
  }
}

void stage_buoyancy(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  w.thermal_clock += s.in.dt;
  s.coarse = w.lossy.coarse_thermal && !(w.thermal_clock >= COARSE_PERIOD);
  if (s.coarse && w.thermal_cache.size() == n) {
    for (std::size_t i = 0; i < n; ++i) w.accelerations[i] += w.thermal_cache[i];
    return;
  }
  s.thermal_computed = true;
  w.thermal_cache.assign(w.accelerations.begin(), w.accelerations.end());
  w.buoyancy_samples.resize(n);
  for_each_particle(n, [&](std::size_t i) {
    const Particle& p = w.particles[i];
    const KindPhysics& k = kind_of(s, i);
    Vec2 a = w.accelerations[i];
    float lift = std::sqrt(length_squared(a));
    BuoyancySample& b = w.buoyancy_samples[i];
    b.up = lift > 1e-4f ? -a / lift : Vec2{0.0f, 0.0f};
    b.density =
        std::max(1.0f - (p.temperature - 20.0f) * k.density_thermal_coefficient, 0.1f) * k.mass;
    b.lift = lift;
    b.gas = k.gas;
    b.buoyant = k.buoyant;
  });
  std::span<const Particle> particles = w.particles;
  std::span<const BuoyancySample> samples = w.buoyancy_samples;
  const SpatialGrid& grid = w.grid;
  std::span<Vec2> acc = w.accelerations;
  for_each_listed_particle(grid, n >= PARALLEL_MIN_ITEMS, [&](uint32_t i, const Neighbourhood& around) {
    buoyancy_force(i, particles, samples, around, acc[i]);
  });
}

void stage_thermal_repulsion(StepState& s) {
  if (!s.thermal_computed) return;
  World& w = s.w;
  const std::size_t n = w.particles.size();
  w.repulsion_samples.resize(n);
  for_each_particle(n, [&](std::size_t i) {
    const KindPhysics& k = kind_of(s, i);
    RepulsionSample& r = w.repulsion_samples[i];
    r.expansion = transition_proximity(k, w.particles[i].temperature);
    r.radius = k.collision_radius;
    r.fluid = k.fluid;
    bool disabled = i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
    r.active = !k.gas && !disabled;
  });
  bool active_non_fluid = false, expanding = false;
  for (const RepulsionSample& r : w.repulsion_samples) {
    if (r.active && !r.fluid) active_non_fluid = true;
    if (r.active && r.expansion > 0.0f) expanding = true;
  }
  const float strength = std::max(w.material_repulsion_strength, 0.0f) * 28.0f;
  if (active_non_fluid && strength > 0.0f && expanding) {
    std::span<const Particle> particles = w.particles;
    std::span<const RepulsionSample> samples = w.repulsion_samples;
    const SpatialGrid& grid = w.grid;
    std::span<Vec2> acc = w.accelerations;
    const RepulsionBounds bounds = repulsion_bounds(samples);
    for_each_listed_particle(grid, n >= PARALLEL_MIN_ITEMS,
                             [&](uint32_t i, const Neighbourhood& around) {
                               repulsion_force(i, particles, samples, strength, true, around,
                                               acc[i], bounds);
                             });
  }
  std::size_t m = std::min(n, w.thermal_cache.size());
  for (std::size_t i = 0; i < m; ++i) w.thermal_cache[i] = w.accelerations[i] - w.thermal_cache[i];
}

}  // namespace sorvane
