// Stages "pressure" and "heat_charge_leak": the load resting on solid and granular
// particles becomes their pressure; pressure heats, the ambient air and the neighbours
// exchange heat (GPU or CPU), positive charge leaks to non-gas neighbours and dissipates
// into heat. Pressure and the heat part run only in a local pass of the coarse mode.
// CPU conduction, like the fluid pairs, has a serial walk and a pooled per-particle gather
// with the same bits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/step_stages.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

constexpr float LEAK_REACH_SQ = 1.115136f;  // 1.056 squared
constexpr float LEAK_CELL = 1.1f;            // holds the leak reach in 3 x 3 cells
constexpr float CHARGE_FLOOR = 1e-6f;

// Heat conduction pairs every particle with the others of its cell and of the four
// forward neighbour cells, (+1, 0), (-1, +1), (0, +1), (+1, +1), so each neighbouring pair
// is met once, cell by cell in cell-number order. Every particle sums its exposure and
// its change over its pairs in exactly that traversal order, which fixes the bits of the
// result. Rather than walk the pairs serially and scatter into both particles, each cell
// owns a block of pair terms at a position known from the cell sizes alone, and each
// particle then gathers its own terms in traversal order: every pass writes only its own
// cell's block or its own particles, so the passes may run on the pool and still give the
// serial walk's bits.
//
// Block of cell c (n particles): the n (n - 1) / 2 pairs of its own list, row by row (x
// before y), then for each forward neighbour f with m particles the n x m pairs, own
// particle major.
constexpr int FORWARD[4] = {5, 6, 7, 8};  // in the grid's 3 x 3 numbering

uint32_t cell_size_at(const SpatialGrid& grid, uint32_t c) {
  return grid.cell_start[c + 1] - grid.cell_start[c];
}

uint32_t forward_size(const SpatialGrid& grid, std::size_t c, int f) {
  const uint32_t o = grid.around[c * 9 + static_cast<std::size_t>(f)];
  return o == NO_CELL ? 0u : cell_size_at(grid, o);
}

// Where the block of forward neighbour f starts inside cell c's pair block.
std::size_t forward_block(const SpatialGrid& grid, std::span<const uint32_t> block_start,
                          std::size_t c, int f) {
  const std::size_t n = cell_size_at(grid, static_cast<uint32_t>(c));
  std::size_t at = block_start[c] + n * (n - (n > 0 ? 1 : 0)) / 2;
  for (int g : FORWARD) {
    if (g == f) break;
    at += n * forward_size(grid, c, g);
  }
  return at;
}

// Calls visit(term index, i, j) for every pair of particle x of cell c's list, in the
// order of the whole traversal: the blocks of c and of the backward neighbours that have
// c as a forward neighbour, in cell-number order.
template <typename Visit>
void for_each_own_pair(const SpatialGrid& grid, std::span<const uint32_t> block_start,
                       std::size_t c, std::size_t x, Visit visit) {
  const std::span<const uint32_t> own = grid_cell_at(grid, c);
  const std::size_t n = own.size();
  const uint32_t p = own[x];
  // The cells whose blocks hold p's pairs: c itself and backward neighbours k = 0..3,
  // which see c at forward offset 8 - k.
  uint32_t cells[5];
  int offsets[5];
  int count = 0;
  cells[count] = static_cast<uint32_t>(c);
  offsets[count++] = 4;
  for (int k = 0; k < 4; ++k) {
    const uint32_t q = grid.around[c * 9 + static_cast<std::size_t>(k)];
    if (q == NO_CELL) continue;
    int at = count++;
    while (at > 0 && cells[at - 1] > q) {
      cells[at] = cells[at - 1];
      offsets[at] = offsets[at - 1];
      --at;
    }
    cells[at] = q;
    offsets[at] = 8 - k;
  }
  for (int e = 0; e < count; ++e) {
    const uint32_t q = cells[e];
    if (offsets[e] == 4) {
      const std::size_t base = block_start[c];
      // Rows before x hold the pairs (own[y], p); row x holds (p, own[y]) for y > x.
      std::size_t row = base;
      for (std::size_t y = 0; y < x; ++y) {
        visit(row + (x - y - 1), own[y], p);
        row += n - 1 - y;
      }
      for (std::size_t y = x + 1; y < n; ++y) visit(row + (y - x - 1), p, own[y]);
      std::size_t at = base + n * (n - 1) / 2;
      for (int f : FORWARD) {
        const uint32_t o = grid.around[c * 9 + static_cast<std::size_t>(f)];
        if (o == NO_CELL) continue;
        const std::span<const uint32_t> other = grid_cell_at(grid, o);
        const std::size_t first = at + x * other.size();
        for (std::size_t y = 0; y < other.size(); ++y) visit(first + y, p, other[y]);
        at += n * other.size();
      }
    } else {
      // p sits at column x of block (q, forward offset) whose rows are q's particles.
      const std::span<const uint32_t> rows = grid_cell_at(grid, q);
      const std::size_t first = forward_block(grid, block_start, q, offsets[e]) + x;
      for (std::size_t y = 0; y < rows.size(); ++y) visit(first + y * n, rows[y], p);
    }
  }
}

// The serial form: both passes walk the pairs cell by cell and add into both particles.
void scatter_heat_conduction(World& w, float k) {
  const SpatialGrid& grid = w.grid;
  std::span<const HeatSample> samples = w.heat_samples;
  // The exposure pass walks the pairs and keeps those that exchange heat (weight not 0),
  // with their weight and gradient, in walk order; the flux pass then only runs down that
  // list, which meets them in the same order.
  std::vector<HeatPair>& pairs = w.heat_pairs;
  pairs.clear();
  // The samples copied into the grid's entry order, so the walk reads each cell's samples
  // side by side instead of by particle index.
  std::vector<HeatSample>& by_entry = w.heat_entry_samples;
  by_entry.resize(grid.entries.size());
  for (std::size_t e = 0; e < grid.entries.size(); ++e) by_entry[e] = samples[grid.entries[e]];
  for (std::size_t c = 0; c < grid_cell_count(grid); ++c) {
    const std::span<const uint32_t> own = grid_cell_at(grid, c);
    const HeatSample* own_samples = by_entry.data() + grid.cell_start[c];
    auto visit = [&](uint32_t i, uint32_t j, const HeatSample& si, const HeatSample& sj) {
      float wgt = heat_pair_weight(si, sj, k);
      if (wgt == 0.0f) return;
      float g = heat_gradient(si.temperature, sj.temperature);
      pairs.push_back({i, j, wgt, g});
      w.heat_exposures[i] += wgt * g;
      w.heat_exposures[j] += wgt * g;
    };
    for (std::size_t x = 0; x < own.size(); ++x) {
      for (std::size_t y = x + 1; y < own.size(); ++y) {
        visit(own[x], own[y], own_samples[x], own_samples[y]);
      }
    }
    for (int f : FORWARD) {
      const uint32_t o = grid.around[c * 9 + static_cast<std::size_t>(f)];
      if (o == NO_CELL) continue;
      const std::span<const uint32_t> other = grid_cell_at(grid, o);
      const HeatSample* other_samples = by_entry.data() + grid.cell_start[o];
      for (std::size_t x = 0; x < own.size(); ++x) {
        for (std::size_t y = 0; y < other.size(); ++y) {
          visit(own[x], other[y], own_samples[x], other_samples[y]);
        }
      }
    }
  }
  for (const HeatPair& p : pairs) {
    conduct_pair_heat(p.i, p.j, p.weight, p.gradient, samples, w.heat_exposures, w.heat_changes);
  }
}

// The pooled form: per-cell blocks of pair terms, then per-particle gathers.
void gather_heat_conduction(World& w, float k) {
  const SpatialGrid& grid = w.grid;
  const std::size_t cells = grid_cell_count(grid);
  std::vector<uint32_t>& block_start = w.heat_block_start;
  block_start.resize(cells + 1);
  std::size_t total = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    block_start[c] = static_cast<uint32_t>(total);
    const std::size_t m = cell_size_at(grid, static_cast<uint32_t>(c));
    total += m * (m - (m > 0 ? 1 : 0)) / 2;
    for (int f : FORWARD) total += m * forward_size(grid, c, f);
  }
  block_start[cells] = static_cast<uint32_t>(total);
  std::span<const uint32_t> starts = block_start;
  std::span<const HeatSample> samples = w.heat_samples;
  // Each pair's (weight, gradient); weight 0: the pair exchanges nothing.
  std::vector<Vec2>& terms = w.heat_pair_terms;
  if (total > terms.capacity()) terms.reserve(std::max(total, 2 * terms.capacity()));
  terms.resize(total);
  auto term = [&](uint32_t i, uint32_t j) -> Vec2 {
    float wgt = heat_pair_weight(samples[i], samples[j], k);
    if (wgt == 0.0f) return {0.0f, 0.0f};
    return {wgt, heat_gradient(samples[i].temperature, samples[j].temperature)};
  };
  for_each_item(cells, true, [&](std::size_t c) {
    const std::span<const uint32_t> own = grid_cell_at(grid, c);
    Vec2* out = terms.data() + starts[c];
    for (std::size_t x = 0; x < own.size(); ++x) {
      for (std::size_t y = x + 1; y < own.size(); ++y) *out++ = term(own[x], own[y]);
    }
    for (int f : FORWARD) {
      const std::span<const uint32_t> other = grid_around(grid, c, f);
      for (uint32_t i : own) {
        for (uint32_t j : other) *out++ = term(i, j);
      }
    }
  });
  std::span<float> exposures = w.heat_exposures;
  for_each_item(cells, true, [&](std::size_t c) {
    const std::span<const uint32_t> own = grid_cell_at(grid, c);
    for (std::size_t x = 0; x < own.size(); ++x) {
      float e = 0.0f;
      for_each_own_pair(grid, starts, c, x, [&](std::size_t t, uint32_t, uint32_t) {
        if (terms[t].x != 0.0f) e += terms[t].x * terms[t].y;
      });
      exposures[own[x]] = e;
    }
  });
  std::span<float> changes = w.heat_changes;
  for_each_item(cells, true, [&](std::size_t c) {
    const std::span<const uint32_t> own = grid_cell_at(grid, c);
    for (std::size_t x = 0; x < own.size(); ++x) {
      const uint32_t p = own[x];
      float change = 0.0f;
      for_each_own_pair(grid, starts, c, x, [&](std::size_t t, uint32_t i, uint32_t j) {
        const Vec2 pt = terms[t];
        float flux = 0.0f;
        if (pt.x == 0.0f || !pair_heat_flux(i, j, pt.x, pt.y, samples, exposures, flux)) return;
        if (p == i) {
          change += flux;
        } else {
          change -= flux;
        }
      });
      changes[p] = change;
    }
  });
}

void cpu_heat_conduction(StepState& s, float k) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const bool on_pool = gather_pays(n);
  // Every particle is listed in the grid, so the gathers write every entry; the zeros
  // guard a particle the grid might not list, and start the scatter's sums.
  w.heat_changes.assign(n, 0.0f);
  w.heat_exposures.assign(n, 0.0f);
  w.heat_samples.resize(n);
  for_each_item(n, on_pool, [&](std::size_t i) {
    w.heat_samples[i] = {w.particles[i].position, w.particles[i].temperature,
                         kind_of(s, i).temperature_conductance};
  });
  if (on_pool) {
    gather_heat_conduction(w, k);
  } else {
    scatter_heat_conduction(w, k);
  }
  for_each_item(n, on_pool, [&](std::size_t i) {
    apply_temperature_change(w.particles[i].temperature, w.heat_changes[i]);
    w.particles[i].temperature = sanitize_temperature(w.particles[i].temperature);
  });
}

// True when the GPU conducted the heat (or had nothing to do).
bool gpu_heat_conduction(StepState& s, float k) {
  World& w = s.w;
  if (!w.gpu_fluid_forces || !gpu_fluids_present(w.gpu_fluids) ||
      w.particles.size() < w.advanced.gpu_min_particles) {
    return false;
  }
  FluidSubmission sub;
  sub.particles = w.particles;
  sub.mode = FluidMode::heat;
  sub.dt = k;
  sub.strength = 1.0f;
  sub.sampling_level = 5;
  if (w.gpu_fluids.submit(w.gpu_fluids.state, sub) == 0) return true;
  std::string error;
  w.gpu_fluid_results.clear();
  if (!w.gpu_fluids.read_results(w.gpu_fluids.state, w.gpu_fluid_results, error)) {
    std::fprintf(stderr, "GPU heat diffusion disabled: %s\n", error.c_str());
    if (w.gpu_fluids.disable != nullptr) w.gpu_fluids.disable(w.gpu_fluids.state);
    w.gpu_fluids = GpuFluidLink{};
    return false;
  }
  for (const FluidResult& r : w.gpu_fluid_results) {
    if (r.particle < w.particles.size()) {
      apply_temperature_change(w.particles[r.particle].temperature, r.value[3]);
    }
  }
  return true;
}

void heat_part(StepState& s) {
  World& w = s.w;
  const float a = w.thermal_clock;
  if (!(std::isfinite(a) && a > 0.0f)) {
    for (Particle& p : w.particles) p.temperature = sanitize_temperature(p.temperature);
    w.thermal_clock = 0.0f;
    return;
  }
  const float g = s.in.particle_gravity_enabled
                      ? std::max(w.gravity_strength * 3.1f / 9.81f, 0.0f) + 1.0f
                      : 1.0f;
  const float ambient_share = 1.0f - std::exp(-0.08f * a);
  const float strength = w.pressure_heating_strength;
  std::vector<Particle>& ps = w.particles;
  for_each_particle(ps.size(), [&](std::size_t i) {
    Particle& p = ps[i];
    float h = 0.0f;
    if (std::isfinite(p.pressure) && std::isfinite(strength) && std::isfinite(g)) {
      h = (std::exp(std::min(std::max(p.pressure, 0.0f) * g / 10.0f, 6.0f)) - 1.0f) *
          std::max(strength, 0.0f) * 0.375f * a;
    }
    apply_temperature_change(p.temperature, h);
    apply_temperature_change(p.temperature, (s.in.ambient_temperature - p.temperature) * ambient_share);
  });
  if (!gpu_heat_conduction(s, a)) cpu_heat_conduction(s, a);
  w.thermal_clock = 0.0f;
}

bool is_gas(const StepState& s, std::size_t i) { return kind_of(s, i).gas; }

void charge_leak(StepState& s) {
  World& w = s.w;
  const float dt = s.in.dt;
  if (!(dt > 0.0f)) return;
  bool any = false;
  for (std::size_t i = 0; i < w.particles.size() && !any; ++i) {
    any = w.particles[i].charge > CHARGE_FLOOR && !is_gas(s, i);
  }
  if (!any) return;
  // Only neighbours within the leak reach take part, so cells that just hold the reach
  // find the same receivers as coarser ones, among far fewer candidates.
  rebuild_grid(w, LEAK_CELL);
  const std::size_t n = w.particles.size();
  w.charge_changes.assign(n, 0.0f);
  w.charge_receivers.resize(n);
  const float leak = 1.0f - std::exp(-0.0035f * dt);
  const SpatialGrid& grid = w.grid;
  auto leaks = [&](std::size_t i) { return w.particles[i].charge > CHARGE_FLOOR && !is_gas(s, i); };
  auto for_each_receiver = [&](std::size_t i, auto&& f) {
    const Vec2 at = w.particles[i].position;
    const Neighbourhood around = member_neighbourhood(grid, i);
    for (int c = 0; c < 9; ++c) {
      const std::span<const uint32_t> cell = around.cells[c];
      for (std::size_t e = 0; e < cell.size(); ++e) {
        const uint32_t j = cell[e];
        if (j == i || is_gas(s, j)) continue;
        const Vec2 d = minimum_image_delta(at, around.points[c][e], s.bounds);
        if (length_squared(d) <= LEAK_REACH_SQ) f(j);
      }
    }
  };
  // Counting receivers reads nothing the leak writes: it runs on the pool.
  for_each_particle(n, [&](std::size_t i) {
    uint32_t receivers = 0;
    if (leaks(i)) for_each_receiver(i, [&](uint32_t) { ++receivers; });
    w.charge_receivers[i] = receivers;
  });
  // The shares add up in particle order, so this part stays on one thread.
  for (std::size_t i = 0; i < n; ++i) {
    if (!leaks(i)) continue;
    const float q = w.particles[i].charge;
    const uint32_t receivers = w.charge_receivers[i];
    w.charge_changes[i] -= q * leak;
    if (receivers > 0) {
      const float share = q * leak * 0.9975f / static_cast<float>(receivers);
      for_each_receiver(i, [&](uint32_t j) { w.charge_changes[j] += share; });
    }
  }
  for_each_particle(n, [&](std::size_t i) {
    const float c = w.particles[i].charge + w.charge_changes[i];
    w.particles[i].charge = c < 0.0f ? 0.0f : c;
  });
}

void charge_dissipation(StepState& s) {
  const float dt = s.in.dt;
  if (!(std::isfinite(dt) && dt > 0.0f)) return;
  std::vector<Particle>& ps = s.w.particles;
  for_each_particle(ps.size(), [&](std::size_t i) {
    Particle& p = ps[i];
    if (!std::isfinite(p.charge)) {
      p.charge = 0.0f;
    } else if (p.charge > CHARGE_FLOOR) {
      float d = std::min(0.003f * dt, p.charge);
      p.charge -= d;
      apply_temperature_change(p.temperature, d * 16.666666f);
    }
  });
}

}  // namespace

void stage_pressure(StepState& s) {
  if (s.coarse) return;
  World& w = s.w;
  const std::size_t n = w.particles.size();
  w.pressure_loads.assign(n, 0.0f);
  if (!s.in.particle_gravity_enabled && s.in.gravity_mode == GravityMode::zero) {
    for (std::size_t i = 0; i < n; ++i) {
      if (kind_of(s, i).solid_or_granular) w.particles[i].pressure = 0.0f;
    }
    return;
  }
  begin_grid(w.pressure_grid, PRESSURE_CELL);
  for (std::size_t i = 0; i < n; ++i) {
    if (kind_of(s, i).solid_or_granular) {
      const Vec2 p = w.particles[i].position;
      grid_add_point(w.pressure_grid, static_cast<uint32_t>(i), cell_of(p, PRESSURE_CELL), p);
    }
  }
  build_grid(w.pressure_grid);
  std::span<const Particle> particles = w.particles;
  std::span<const uint32_t> kinds = w.particle_kind_indices;
  std::span<const Vec2> acc = w.accelerations;
  std::span<float> loads = w.pressure_loads;
  const KindTable& table = *w.kinds;
  const SpatialGrid& grid = w.pressure_grid;
  for_each_particle(n, [&](std::size_t i) {
    loads[i] = pressure_probe(i, particles, kinds, table, acc, grid);
  });
  for_each_particle(n, [&](std::size_t i) {
    if (kind_of(s, i).solid_or_granular) w.particles[i].pressure = w.pressure_loads[i];
  });
}

void stage_heat_charge_leak(StepState& s) {
  if (!s.coarse) heat_part(s);
  charge_leak(s);
  charge_dissipation(s);
}

}  // namespace sorvane
