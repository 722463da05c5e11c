// Stage "polarity_charge_brownian": polar particles draw liquids with surface tension to
// one end and push them from the other, positive charges repel, and Brownian kicks stir
// the kinds that have them (their mean is removed again, so the material as a whole does
// not drift). Main thread only: the kicks draw from the World's random source in order.
#include <algorithm>
#include <cmath>

#include "simulation/neighbour_passes.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

constexpr float CHARGE_FLOOR = 1e-6f;

bool repulsion_off(const World& w, std::size_t i) {
  return i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
}

void polarity(StepState& s) {
  World& w = s.w;
  const SpatialGrid& grid = w.grid;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    const KindPhysics& ka = kind_of(s, i);
    const float reach = ka.water_distance;
    if (!(reach > 0.0f) || repulsion_off(w, i)) continue;
    const Particle& pi = w.particles[i];
    const Vec2 h{std::cos(pi.theta), std::sin(pi.theta)};
    const Vec2 plus = pi.position + h * ka.end_offset;
    const Vec2 minus = pi.position - h * ka.end_offset;
    // A polar kind of mass 0 would divide by zero; the floor matches the attraction law's.
    const float own_mass = std::max(ka.mass, 0.001f);
    for (std::span<const uint32_t> cell : member_neighbourhood(grid, i).cells) {
      for (uint32_t j : cell) {
        // A polar liquid acting on itself would push and pull itself by equal amounts.
        if (j == i || repulsion_off(w, j)) continue;
        const KindPhysics& kb = kind_of(s, j);
        if (!(kb.surface_tension_distance > 0.0f)) continue;
        const Vec2 pj = w.particles[j].position;
        for (int end = 0; end < 2; ++end) {
          Vec2 delta = end == 0 ? plus - pj : pj - minus;
          Vec2 fallback = end == 0 ? h : -h;
          float r2 = length_squared(delta);
          if (r2 > reach * reach) continue;
          float r = std::sqrt(r2);
          float wgt = std::max(1.0f - r / reach, 0.0f);
          Vec2 dir = r2 > 1e-6f ? delta / r : fallback;
          Vec2 f = dir * (ka.water_strength * wgt * wgt);
          if (!w.particles[j].held) w.accelerations[j] += f;
          if (!pi.held) w.accelerations[i] -= f * (kb.mass / own_mass);
        }
      }
    }
  }
}

void charge_repulsion(StepState& s) {
  World& w = s.w;
  // Charged particles are a minority even in a charged gas, and whether a neighbour is
  // charged cannot be predicted: they get a grid of their own at the main grid's cell
  // size, whose lists are the main grid's lists with the rest left out, so the pairs come
  // in the same order as a walk over the main grid would find them.
  SpatialGrid& grid = w.charged_grid;
  begin_grid(grid, MAIN_CELL);
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    const Particle& p = w.particles[i];
    if (!(p.charge > CHARGE_FLOOR) || repulsion_off(w, i)) continue;
    grid_add_point(grid, static_cast<uint32_t>(i), cell_of(p.position, MAIN_CELL), p.position);
  }
  if (grid.members.empty()) return;
  build_grid(grid);
  for (std::size_t m = 0; m < grid.members.size(); ++m) {
    const uint32_t i = grid.members[m];
    const Particle& pi = w.particles[i];
    const float qi = pi.charge;
    const bool held = pi.held;
    const Vec2 pos = pi.position;
    Vec2 acc = w.accelerations[i];
    const Neighbourhood around = member_neighbourhood(grid, m);
    for (int c = 0; c < 9; ++c) {
      const std::span<const uint32_t> cell = around.cells[c];
      // Lists are in particle order: the partners above i are a tail of each.
      const std::size_t from =
          static_cast<std::size_t>(std::upper_bound(cell.begin(), cell.end(), i) - cell.begin());
      for (std::size_t e = from; e < cell.size(); ++e) {
        const uint32_t j = cell[e];
        Vec2 delta = pos - around.points[c][e];
        float r2 = length_squared(delta);
        if (!(r2 < MAIN_CELL * MAIN_CELL)) continue;
        float wgt, len = std::sqrt(r2);
        Vec2 dir;
        if (r2 > 1e-6f) {
          wgt = std::max(1.0f - len / MAIN_CELL, 0.0f);
          dir = delta / len;
        } else {
          wgt = 0.9994318f;  // the weight at distance 0.001
          dir = {1.0f, 0.0f};
        }
        const Particle& pj = w.particles[j];
        Vec2 f = limit_vector(dir * (8.0f * qi * pj.charge * wgt * wgt), 80.0f);
        if (!held) acc += f;
        if (!pj.held) w.accelerations[j] -= f;
      }
    }
    w.accelerations[i] = acc;
  }
}

void brownian_kicks(StepState& s) {
  World& w = s.w;
  Vec2 sum{0.0f, 0.0f};
  std::size_t count = 0;
  auto kicked = [&](std::size_t i) {
    return !w.particles[i].held && kind_of(s, i).brownian_acceleration > 0.0f;
  };
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    if (!kicked(i)) continue;
    float u1 = rng_unit(w.rng);
    float u2 = rng_unit(w.rng);
    float angle = u1 * 6.2831855f;
    float size = kind_of(s, i).brownian_acceleration * (0.65f + 0.35f * u2);
    Vec2 kick{size * std::cos(angle), size * std::sin(angle)};
    w.accelerations[i] += kick;
    sum += kick;
    ++count;
  }
  if (count <= 1) return;
  Vec2 mean = sum / static_cast<float>(count);
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    if (kicked(i)) w.accelerations[i] -= mean;
  }
}

}  // namespace

void stage_polarity_charge_brownian(StepState& s) {
  polarity(s);
  charge_repulsion(s);
  brownian_kicks(s);
}

}  // namespace sorvane
