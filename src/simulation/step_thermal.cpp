// Stages "prepare", "buoyancy" and "thermal_repulsion": valid temperatures, bottom heat,
// relaxation toward a kind's target window, and the two temperature-dependent neighbour
// forces (worked out together in one neighbour scan) with their cache for the coarse
// thermal mode. The sample pass also lists the CPU fluid path's inputs, and the neighbour
// pass builds the fluid grid as one of its tasks (see step_walls_fluid.cpp).
#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "base/numbers.h"
#include "simulation/grid_inputs.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

// Thirty local passes per simulated second in the coarse mode.
constexpr float COARSE_PERIOD = 0.033333335f;
// Particles per run of the thermal sample pass: the fluid listing's, which it takes on.
constexpr std::size_t SAMPLE_RUN = FLUID_LISTING_RUN;
// Past one particle in this many leaving its cell of the main grid, the grid is numbered
// anew rather than from its lists: the changed cells' sorting and merging grow with the
// movers, and at 10,000 particles some 600 of them (a stirred gas) cost more than the
// numbering they spare.
constexpr std::size_t GRID_MOVERS_SHARE_MAX = 64;

// Makes a temperature valid, storing it only where that changes it: the records' lines
// that the prepare pass finds valid, as it nearly always does, stay clean. At 100,000
// particles (9.6 MB of records) the pass's reads are then not followed by as many writes
// back to memory, and at 10,000 a line another core wrote last need not be taken from it.
inline void keep_temperature_valid(float& t) {
  const float valid = sanitize_temperature(t);
  store_if_changed(t, valid);
}

}  // namespace

void stage_prepare(StepState& s) {
  World& w = s.w;
  const float dt = s.in.dt;
  std::vector<Particle>& ps = w.particles;
  const std::size_t n = ps.size();
  // One pass over runs of particles: each run first refreshes its particles' kind indices,
  // which depend on the kinds alone, then gives each particle its valid temperature, bottom
  // heat and relaxation in that order.
  const std::size_t runs = begin_kind_indices(w);
  // Every particle's acceleration starts at zero in the pass below.
  resize_with_headroom(w.accelerations, n);
  const bool bottom_heat =
      s.in.bottom_heat_enabled && !s.bounds.infinite && std::isfinite(dt) && dt > 0.0f;
  const float h = s.bounds.half_height;
  const float span = std::max(2.0f * h, 1.1920929e-7f);
  // Without particle gravity, nothing moves a particle or adds a force before the gravity
  // stage's field: this pass, which reads every record anyway, also adds the field and
  // lists every particle for the main grid, which that stage then builds. When the grid
  // holds lists built from the same inputs (the last impact heat's grid, where no particle
  // moved since), the stage keeps those lists instead.
  s.main_inputs = !s.in.particle_gravity_enabled;
  SpatialGrid& g = w.grid;
  const bool over_lists = s.main_inputs && every_particle_lists_built(g, MAIN_CELL, n);
  if (over_lists) {
    begin_every_particle_inputs_over_lists(g, n);
  } else if (s.main_inputs) {
    begin_every_particle_inputs(g, MAIN_CELL, n);
  }
  // Each run notes the particles that left their cells in its own stretch of the movers.
  if (over_lists) {
    resize_with_headroom(w.grid_movers, n);
    resize_with_headroom(w.grid_mover_counts, runs);
  }
  auto prepare = [&](std::size_t i, uint32_t& movers) {
    w.accelerations[i] = {0.0f, 0.0f};
    Particle& p = ps[i];
    if (over_lists) {
      if (reset_every_particle_input(g, i, p.position, MAIN_CELL)) {
        w.grid_movers[(i / KIND_RUN) * KIND_RUN + movers++] = static_cast<uint32_t>(i);
      }
      add_gravity_field(s, i, p, w.accelerations[i]);
    } else if (s.main_inputs) {
      set_every_particle_input(g, i, p.position, MAIN_CELL);
      add_gravity_field(s, i, p, w.accelerations[i]);
    }
    keep_temperature_valid(p.temperature);
    if (p.held) return;
    if (bottom_heat) {
      float t = std::clamp((p.position.y + h) / span, 0.0f, 1.0f);
      apply_temperature_change(p.temperature, (1.0f - t) * (1.0f - t) * 80.0f * dt);
    }
    const KindPhysics& k = kind_of(s, i);
    if (!(dt > 0.0f) || !k.has_target_window) return;
    float lo = k.target_minimum, hi = k.target_maximum;
    float own = p.zaltrium_target_temperature;
    float target = (lo <= own && own <= hi) ? own : (lo + hi) / 2.0f;
    float c = (target - p.temperature) * (1.0f - std::exp(-std::max(k.target_rate, 0.0f) * dt));
    apply_temperature_change(p.temperature, c);
  };
  for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
    refresh_kind_index_run(w, r);
    const std::size_t last = std::min(n, (r + 1) * KIND_RUN);
    // The run's kinds, read while its indices are at hand: the count of every kind's
    // particles, which the attraction stage would otherwise make on one thread (some
    // 0.07 ms at 100,000 particles), is needed only where two of the kinds attract. The
    // mark is read before it is set, so once every kind is in, no run stores to it.
    uint64_t met = 0;
    for (std::size_t i = r * KIND_RUN; i < last; ++i) met |= uint64_t{1} << (w.particle_kind_indices[i] & 63u);
    const uint64_t known = s.kinds_met.load(std::memory_order_relaxed);
    if ((known | met) != known) s.kinds_met.fetch_or(met, std::memory_order_relaxed);
    uint32_t movers = 0;
    for (std::size_t i = r * KIND_RUN; i < last; ++i) prepare(i, movers);
    if (over_lists) w.grid_mover_counts[r] = movers;
  }, 1);
  s.kinds_met_known = true;
  finish_kind_indices(w);
  s.main_lists_hold = false;
  s.main_movers = {};
  if (!over_lists) return;
  std::size_t movers = 0;
  for (std::size_t r = 0; r < runs; ++r) movers += w.grid_mover_counts[r];
  s.main_lists_hold = movers == 0;
  if (movers == 0 || movers > n / GRID_MOVERS_SHARE_MAX) return;
  movers = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    const uint32_t* const from = w.grid_movers.data() + r * KIND_RUN;
    std::copy(from, from + w.grid_mover_counts[r], w.grid_movers.data() + movers);
    movers += w.grid_mover_counts[r];
  }
  s.main_movers = std::span<const uint32_t>(w.grid_movers).first(movers);
}

// Buoyancy and thermal repulsion read the same neighbours: both run here, from one scan
// of each particle's neighbourhood, buoyancy's terms first as the stage order has them;
// the cache of the two is kept by the neighbour pass, or else by stage "thermal_repulsion".
void stage_buoyancy(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  // The main grid's entries' points, or its lists and cell links, when the gravity stage
  // left them to the sample pass. The grid lists every particle once, member i being
  // particle i: each run of the pass places its own particles (or fills as many entries'
  // points) and links its share of the cells. Where the cells are yet to be numbered, the
  // numbering runs beside the pass and the runs place and link in a pass after it.
  SpatialGrid& main = w.grid;
  const bool fill_points = std::exchange(s.main_points_pending, false);
  bool place = std::exchange(s.main_placing_pending, false);
  bool renumber = std::exchange(s.main_renumber_pending, false);
  const bool number = std::exchange(s.main_numbering_pending, false);
  const std::size_t runs = (n + SAMPLE_RUN - 1) / SAMPLE_RUN;
  auto finish_main_grid = [&](std::size_t r) {
    const std::size_t first = r * SAMPLE_RUN, last = std::min(n, first + SAMPLE_RUN);
    if (fill_points) {
      for (std::size_t e = first; e < last; ++e) main.entry_points[e] = main.points[main.entries[e]];
    }
    if (!place) return;
    for (std::size_t m = first; m < last; ++m) {
      if (renumber) grid_renumber_member(main, m);
      grid_place_member_with_point(main, m);
    }
    const std::size_t cells = grid_cell_count(main);
    for (std::size_t c = cells * r / runs, end = cells * (r + 1) / runs; c < end; ++c) grid_link_cell(main, c);
  };
  // Runs the pass, beside the main grid's numbering when that is left to it, and then a
  // pass of the runs that place the members (the pass's own runs read no grid and may not
  // wait for the numbering). The numbering takes that thread about twice as long as the
  // pool takes the pass: the bonds' break-test terms, which stage 7 would otherwise find
  // in a pass of their own, are found meanwhile.
  auto beside_numbering = [&](auto&& pass) {
    if (!number) {
      pass();
      return;
    }
    if (keep_terms_early_due(s)) {
      // Where the break-test terms are still to be found, the numbering goes beside their
      // search alone, which takes the pool longer than the numbering takes its thread, and
      // the pass follows both, each run placing its own members as it goes: that spares
      // the pool the placing pass of its own.
      side_by_side([&] { renumber = number_main_grid(s); }, [&] { find_keep_terms_early(s); });
      place = true;
      pass();
      return;
    }
    side_by_side([&] { renumber = number_main_grid(s); }, [&] {
      pass();
      find_keep_terms_early(s);
    });
    place = true;
    for_each_item(runs, n >= PARALLEL_MIN_ITEMS, finish_main_grid, 1);
  };
  w.thermal_clock += s.in.dt;
  s.coarse = w.lossy.coarse_thermal && !(w.thermal_clock >= COARSE_PERIOD);
  if (s.coarse && w.thermal_cache.size() == n) {
    beside_numbering([&] {
      for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
        const std::size_t last = std::min(n, (r + 1) * SAMPLE_RUN);
        for (std::size_t i = r * SAMPLE_RUN; i < last; ++i) w.accelerations[i] += w.thermal_cache[i];
        finish_main_grid(r);
      }, 1);
    });
    return;
  }
  s.thermal_computed = true;
  w.thermal_cache.resize(n);
  w.buoyancy_samples.resize(n);
  w.repulsion_samples.resize(n);
  // The samples, and per run of particles what the pass needs to know of them all: whether
  // anything lifts or pushes, and the repulsion bounds. The bounds take a value only when
  // it is larger, so the runs' bounds combine to those of one pass in particle order.
  resize_with_headroom(w.thermal_run_summaries, runs);
  // The CPU fluid path's first pass reads the records just read here and the expansions
  // just worked out: each run lists its fluids (and the walls' pushes) right after its
  // samples, which spares the pool the fluid stage's own pass over every particle.
  s.fluid_listed = !s.fluid_submitted;
  if (s.fluid_listed) begin_fluid_listing(s);
  // Stage 5's count of the charged particles reads the records just read here too: each run
  // counts its own, which spares the pool that stage's pass over every particle.
  static_assert(SAMPLE_RUN % CHARGE_COUNT_RUN == 0);
  s.charges_counted = true;
  begin_charge_counts(s);
  beside_numbering([&] {
    for_each_item(runs, n >= PARALLEL_MIN_ITEMS, [&](std::size_t r) {
      ThermalRunSummary sum;
      RepulsionBounds run_bounds;
      uint32_t tilted = 0;  // the bits of every field's x but its sign, or-ed
      const std::size_t last = std::min(n, (r + 1) * SAMPLE_RUN);
      for (std::size_t i = r * SAMPLE_RUN; i < last; ++i) {
        const Particle& p = w.particles[i];
        const KindPhysics& k = kind_of(s, i);
        Vec2 a = w.accelerations[i];
        w.thermal_cache[i] = a;
        float lift = std::sqrt(length_squared(a));
        BuoyancySample& b = w.buoyancy_samples[i];
        b.up = lift > 1e-4f ? -a / lift : Vec2{0.0f, 0.0f};
        b.density =
            std::max(1.0f - (p.temperature - 20.0f) * k.density_thermal_coefficient, 0.1f) * k.mass;
        b.lift = lift;
        b.gas = k.gas;
        // The held flag lies in another cache line of the record than the temperature for
        // half the records: only a buoyant kind's is read.
        b.lifts = 0;
        if (k.buoyant) b.lifts = !p.held;
        RepulsionSample& rs = w.repulsion_samples[i];
        rs.expansion = transition_proximity(k, p.temperature);
        rs.radius = k.collision_radius;
        rs.fluid = k.fluid;
        bool disabled = i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
        rs.active = !k.gas && !disabled;
        sum.active_non_fluid = sum.active_non_fluid || (rs.active && !rs.fluid);
        sum.expanding = sum.expanding || (rs.active && rs.expansion > 0.0f);
        sum.buoyant = sum.buoyant || b.lifts != 0;
        // The up is -a / |a|, or zero: with a.x = +-0, |a| is exactly |a.y| (the square root
        // of a float's square is its magnitude whenever the square is finite), so the up is
        // (+-0, +-1) or zero, as `upright` asks; an infinite a.y gives a NaN up, whose lift
        // never counts. So only a.x is asked, on its bits, without a branch.
        tilted |= std::bit_cast<uint32_t>(a.x) << 1;
        include_in_bounds(run_bounds, rs);
      }
      sum.upright = tilted == 0;
      sum.radius = run_bounds.radius;
      sum.expansion = run_bounds.expansion;
      w.thermal_run_summaries[r] = sum;
      if (s.fluid_listed) list_fluid_run(s, r, w.repulsion_samples.data());
      const std::size_t counts_end = (last + CHARGE_COUNT_RUN - 1) / CHARGE_COUNT_RUN;
      for (std::size_t c = r * (SAMPLE_RUN / CHARGE_COUNT_RUN); c < counts_end; ++c) count_charge_run(s, c);
      finish_main_grid(r);
    }, 1);
  });
  const std::size_t fluids = s.fluid_listed ? place_fluid_listing(s) : 0;
  bool active_non_fluid = false, expanding = false, buoyant = false, upright = true;
  RepulsionBounds all_bounds;
  for (std::size_t r = 0; r < runs; ++r) {
    const ThermalRunSummary& sum = w.thermal_run_summaries[r];
    active_non_fluid = active_non_fluid || sum.active_non_fluid;
    expanding = expanding || sum.expanding;
    buoyant = buoyant || sum.buoyant;
    upright = upright && sum.upright;
    include_in_bounds(all_bounds, RepulsionBounds{sum.radius, sum.expansion});
  }
  float strength = std::max(w.material_repulsion_strength, 0.0f) * 28.0f;
  if (!(active_non_fluid && expanding)) strength = 0.0f;  // nothing pushes
  if (!buoyant && !(strength > 0.0f)) return;  // nothing lifts either
  std::span<const Particle> particles = w.particles;
  std::span<const BuoyancySample> lifts = w.buoyancy_samples;
  std::span<const RepulsionSample> pushes = w.repulsion_samples;
  const RepulsionBounds bounds = strength > 0.0f ? all_bounds : RepulsionBounds{};
  const SpatialGrid& grid = w.grid;
  std::span<Vec2> acc = w.accelerations;
  // Cell by cell, each cell writing only its own particles' forces: the particles of a
  // cell share their neighbourhood, which is gathered into one run for them all, and each
  // sees its neighbours in the same order either way. The grid was built from this step's
  // positions (stage 1; nothing moves a particle before the step's end), so each
  // particle's own position is read beside its cell's entries, not from its record.
  // When the grid lists every particle once, each one's cache (stage "thermal_repulsion"'s:
  // what the two forces added) is kept right after its forces, which spares the pool a
  // pass of its own for it.
  const bool keep_cache = s.main_grid && grid.entries.size() == n;
  s.thermal_cache_kept = keep_cache;
  Vec2* cache = w.thermal_cache.data();
  auto cell_forces = [&](std::size_t c) {
    NeighbourhoodRun run;
    const std::span<const uint32_t> members = grid_cell_at(grid, c);
    const std::span<const Vec2> at = grid_points_at(grid, c);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const uint32_t i = members[k];
      const Vec2 pi = at.empty() ? particles[i].position : at[k];
      thermal_forces(i, pi, particles, lifts, pushes, strength, active_non_fluid, bounds, grid,
                     c, upright, run, acc[i]);
      if (keep_cache) cache[i] = acc[i] - cache[i];
    }
  };
  // A fluid grid whose build stays on one thread is built here, as one more task of the
  // pass, instead of alone in the fluid stage while the pool's threads wait.
  const bool build_fluids = n >= PARALLEL_MIN_ITEMS && fluids != 0 && fluid_grid_builds_beside(fluids);
  s.fluid_grid_built = build_fluids;
  const std::size_t skip = build_fluids ? 1 : 0;
  for_each_item(grid_cell_count(grid) + skip, n >= PARALLEL_MIN_ITEMS, [&](std::size_t item) {
    if (item < skip) {
      build_fluid_grid_alone(w);
      return;
    }
    cell_forces(item - skip);
  }, CELL_GRAIN);
}

void stage_thermal_repulsion(StepState& s) {
  if (!s.thermal_computed || s.thermal_cache_kept) return;
  World& w = s.w;
  const std::size_t m = std::min(w.particles.size(), w.thermal_cache.size());
  for_each_particle(m, [&](std::size_t i) {
    w.thermal_cache[i] = w.accelerations[i] - w.thermal_cache[i];
  });
}

}  // namespace sorvane
