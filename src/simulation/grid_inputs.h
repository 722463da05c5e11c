// Listing some of the particles into a grid's inputs, in particle order, without a serial
// pass over all of them: each run of particles counts the ones it lists, a prefix over the
// runs gives each run its first place, and every run writes its part in place (on the pool
// for large worlds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/spatial_grid.h"

namespace sorvane {

// Particles per run.
inline constexpr std::size_t LISTING_RUN = 1024;

inline std::size_t listing_runs(std::size_t n) { return (n + LISTING_RUN - 1) / LISTING_RUN; }

// Particles per run for passes whose runs are heavy (sines and cosines, neighbour counts):
// 10,000 particles make 40 runs, which even out over eight threads (10 runs of LISTING_RUN
// leave two threads two each).
inline constexpr std::size_t HEAVY_RUN = 256;
inline std::size_t heavy_runs(std::size_t n) { return (n + HEAVY_RUN - 1) / HEAVY_RUN; }

// Turns the runs' counts in run_starts[0 .. runs) into their first places and returns the
// total; run_starts needs one more element than there are runs.
inline std::size_t place_listing_runs(std::vector<uint32_t>& run_starts, std::size_t runs) {
  uint32_t total = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    const uint32_t count = run_starts[r];
    run_starts[r] = total;
    total += count;
  }
  run_starts[runs] = total;
  return total;
}

// Counts the particles i < n that `listed(i)` takes, per run, and places the runs.
template <typename Listed>
std::size_t count_listing_runs(std::size_t n, bool on_pool, std::vector<uint32_t>& run_starts,
                               Listed&& listed) {
  const std::size_t runs = listing_runs(n);
  resize_with_headroom(run_starts, runs + 1);
  for_each_item(runs, on_pool, [&](std::size_t r) {
    uint32_t count = 0;
    const std::size_t last = std::min(n, (r + 1) * LISTING_RUN);
    for (std::size_t i = r * LISTING_RUN; i < last; ++i) count += listed(i) ? 1u : 0u;
    run_starts[r] = count;
  }, 1);
  return place_listing_runs(run_starts, runs);
}

// Sizes g's inputs (begun, empty) for the places counted (in runs of `run` particles).
inline void size_listing_inputs(SpatialGrid& g, std::size_t n, const std::vector<uint32_t>& run_starts,
                                std::size_t run = LISTING_RUN) {
  const std::size_t total = run_starts[(n + run - 1) / run];
  resize_with_headroom(g.members, total);
  resize_with_headroom(g.keys, total);
  resize_with_headroom(g.points, total);
}

// Writes run r's listed particles into g's inputs (sized) at the places counted, keyed by
// their points in cells of g.cell_size (runs of `run` particles).
template <typename Listed, typename PointOf>
void fill_listing_run(SpatialGrid& g, std::size_t n, std::size_t r, const std::vector<uint32_t>& run_starts,
                      Listed&& listed, PointOf&& point_of, std::size_t run = LISTING_RUN) {
  const float cell = g.cell_size;
  std::size_t at = run_starts[r];
  const std::size_t last = std::min(n, (r + 1) * run);
  for (std::size_t i = r * run; i < last; ++i) {
    if (!listed(i)) continue;
    const Vec2 p = point_of(i);
    g.members[at] = static_cast<uint32_t>(i);
    g.keys[at] = cell_of(p, cell);
    g.points[at] = p;
    ++at;
  }
}

// Writes the listed particles into g's inputs (begun, empty) at the places counted, keyed
// by their points in cells of g.cell_size.
template <typename Listed, typename PointOf>
void fill_listing_runs(SpatialGrid& g, std::size_t n, bool on_pool,
                       const std::vector<uint32_t>& run_starts, Listed&& listed,
                       PointOf&& point_of) {
  size_listing_inputs(g, n, run_starts);
  for_each_item(listing_runs(n), on_pool, [&](std::size_t r) {
    fill_listing_run(g, n, r, run_starts, listed, point_of);
  }, 1);
}

// A grid that lists every particle at its own index (the main grid): the inputs are sized
// for n particles and then written in place, each by its own particle, from any thread.
inline void begin_every_particle_inputs(SpatialGrid& g, float cell, std::size_t n) {
  begin_grid_in_place(g, cell, n, true);
}
inline void set_every_particle_input(SpatialGrid& g, std::size_t i, Vec2 p, float cell) {
  g.members[i] = static_cast<uint32_t>(i);
  g.keys[i] = cell_of(p, cell);
  g.points[i] = p;
}

// Whether g holds lists built from n inputs in cells of `cell` (not forgotten since). A
// build depends on its inputs alone, so when the new inputs of every particle come out as
// those inputs again, the lists still hold and only their points need filling: the grid of
// the impact heat lists every particle where the next step finds it.
inline bool every_particle_lists_built(const SpatialGrid& g, float cell, std::size_t n) {
  return n > 0 && g.cell_size == cell && g.members.size() == n && g.keys.size() == n &&
         g.entries.size() == n && grid_cell_count(g) > 0;
}
// Starts writing the inputs over those of built lists (see above), keeping the lists.
inline void begin_every_particle_inputs_over_lists(SpatialGrid& g, std::size_t n) {
  size_grid_points(g, n);
}
// set_every_particle_input over the inputs of built lists; returns whether particle i's
// input differs from the one the lists were built from.
// Most particles stay in their cells from step to step: their member and key are then left
// as they are rather than stored again, so those lines stay clean and need not be taken
// from the core that wrote them last.
inline bool reset_every_particle_input(SpatialGrid& g, std::size_t i, Vec2 p, float cell) {
  const CellKey key = cell_of(p, cell);
  const bool differs = !(g.keys[i] == key) || g.members[i] != i;
  if (differs) {
    g.members[i] = static_cast<uint32_t>(i);
    g.keys[i] = key;
  }
  g.points[i] = p;
  return differs;
}
// The points of lists that still hold, in entry order, as a build with points writes them.
inline void fill_entry_points(SpatialGrid& g, bool on_pool) {
  const std::size_t n = g.entries.size();
  size_entry_points(g, n);
  for_each_item(n, on_pool, [&](std::size_t e) { g.entry_points[e] = g.points[g.entries[e]]; });
}

}  // namespace sorvane
