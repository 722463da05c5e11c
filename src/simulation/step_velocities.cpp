// Stage "velocities_bonds": accelerations into velocities (gas drag, liquid speed cap),
// swimmers steered among water, the hand-over to the body velocity records, the bonds'
// break test against those records, and the copy back into the particles. In a bonded world
// on the pool the first part and the break test may come in stage 7 already
// (keep_walk_ahead), the first part in stage 6's pressure pass even (velocities_due_ahead),
// the test's terms found in stage 1 or 2 already (find_keep_terms_early). The copy back may
// also hand each particle the heat part's changes, where the conduction left them to it.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "simulation/bonds.h"
#include "simulation/grid_inputs.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/random_jump.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

constexpr float TAU = 6.2831855f;
constexpr float SWIM_SPEED = 5.0f;
constexpr float SWIM_TURN_RATE = 10.0f;  // radians per second, either way

// Cells that hold the reach of 2 around a swimmer in its 3 x 3 neighbourhood.
constexpr float SWIM_CELL = 2.0f;

// The swimmers' passes go in heavy runs (neighbour counts and a sine and cosine each).
constexpr std::size_t SWIM_RUN = HEAVY_RUN;

// The water within reach 2 of particle i, counted up to 4, from w.grid listing the water
// alone with its points (see tumble): the points lie side by side in the grid, where the
// particles' records lie far apart.
std::size_t water_neighbours(const StepState& s, std::size_t i) {
  const World& w = s.w;
  const Vec2 p = w.particles[i].position;
  std::size_t count = 0;
  for (std::span<const Vec2> cell : neighbourhood(w.grid, cell_of(p, SWIM_CELL)).points) {
    for (const Vec2 q : cell) {
      if (length_squared(q - p) <= 4.0f && ++count >= 4) return count;
    }
  }
  return count;
}

// Swimmers among water take a new heading; only called when a tumbling kind is present.
// A turned swimmer's body record takes its new velocity at once: the others already hold
// theirs, and a copy of every record after the turns was a walk over the whole world on
// one thread for the few that turned.
void tumble(StepState& s) {
  World& w = s.w;
  const float dt = s.in.dt;
  if (!(std::isfinite(dt) && dt > 0.0f)) return;
  // Only water counts toward a swimmer's crowd, and the count stops at four, so the order
  // in which it is met does not matter: the grid lists the water alone, a fraction of
  // the world, and is built for that fraction on this thread (listed on the pool, its
  // inputs came to this thread's cache only in the build, which then took longer than the
  // listing saved).
  const std::size_t n = w.particles.size();
  const bool on_pool = n >= PARALLEL_MIN_ITEMS;
  SpatialGrid& g = w.grid;
  begin_grid(g, SWIM_CELL);
  for (std::size_t i = 0; i < n; ++i) {
    if (!kind_of(s, i).is_water) continue;
    const Vec2 p = w.particles[i].position;
    grid_add_point(g, static_cast<uint32_t>(i), cell_of(p, SWIM_CELL), p);
  }
  build_grid(g);
  // Which swimmers steer depends on the positions alone, which the steering does not
  // change: found on the pool, and counted, run by run of particles. The new headings draw
  // once each from the World's random source in particle order: each run then starts from
  // the state the draws of the runs before it leave, and the source moves past them all.
  const std::size_t runs = heavy_runs(n);
  std::vector<uint8_t>& turns = w.swimmer_turns;
  std::vector<uint32_t>& run_starts = w.swimmer_run_starts;
  resize_with_headroom(turns, n);
  resize_with_headroom(run_starts, runs + 1);
  for_each_item(runs, on_pool, [&](std::size_t r) {
    uint32_t count = 0;
    for (std::size_t i = r * SWIM_RUN, last = std::min(n, i + SWIM_RUN); i < last; ++i) {
      turns[i] = !w.particles[i].held && kind_of(s, i).tumbling && water_neighbours(s, i) >= 4;
      count += turns[i];
    }
    run_starts[r] = count;
  }, 1);
  const std::size_t turning = place_listing_runs(run_starts, runs);
  const uint32_t source = w.rng;
  w.rng = rng_after(source, turning);
  for_each_item(runs, on_pool, [&](std::size_t r) {
    if (run_starts[r] == run_starts[r + 1]) return;
    uint32_t state = rng_after(source, run_starts[r]);
    for (std::size_t i = r * SWIM_RUN, last = std::min(n, i + SWIM_RUN); i < last; ++i) {
      if (!turns[i]) continue;
      Particle& p = w.particles[i];
      float angle = length_squared(p.velocity) > 1e-6f ? std::atan2(p.velocity.y, p.velocity.x)
                                                       : p.theta;
      float u = rng_unit(state);
      float theta = std::fmod(angle + (2.0f * u - 1.0f) * SWIM_TURN_RATE * dt, TAU);
      if (theta < 0.0f) theta += TAU;
      p.theta = theta;
      p.velocity = Vec2{std::cos(theta), std::sin(theta)} * SWIM_SPEED;
      if (i < s.bodies.size()) s.bodies[i].linear = p.velocity;
    }
  }, 1);
}

}  // namespace

namespace {

// Accelerations into velocities, handed to the body records; returns whether swimmers are
// about. With no bonds to test, nothing changes a velocity after that, and the temperatures
// are made valid in the same pass.
bool integrate_velocities(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const std::size_t shared = std::min(n, s.bodies.size());
  const bool bonds = !w.bonds.empty();
  std::atomic<bool> swimmers{false};
  for_each_particle(n, [&](std::size_t i) {
    if (integrate_velocity(s, i, shared, bonds)) raise_flag(swimmers);
  });
  return swimmers.load(std::memory_order_relaxed);
}

// Whether the break test's terms may be found ahead of the test, in stage 2 or 7.
bool keep_terms_ahead_may(const StepState& s) {
  const std::size_t n = s.w.particles.size();
  return n >= PARALLEL_MIN_ITEMS && keep_terms_ahead_pays(s.w.bonds.size());
}

// The break test's terms found ahead, once a step, in whichever stage comes first.
bool keep_terms_found_ahead(StepState& s) {
  if (!s.keep_terms_tried) {
    s.keep_terms_tried = true;
    s.keep_terms_found = find_keep_terms_ahead(s.w, std::min(s.w.particles.size(), s.bodies.size()), s.bounds);
  }
  return s.keep_terms_found;
}

// Before stage 7: where swimmers steered last step, stage 7 finds the terms itself.
bool keep_terms_early_may(const StepState& s) {
  return keep_terms_ahead_may(s) && !s.w.swimmers_last_step;
}

}  // namespace

bool keep_terms_early_due(const StepState& s) {
  return !s.keep_terms_tried && keep_terms_early_may(s) && !s.w.bond_rules_read_temperatures;
}

void find_keep_terms_early(StepState& s) {
  if (keep_terms_early_may(s)) keep_terms_found_ahead(s);
}

bool velocities_due_ahead(const StepState& s) {
  return !s.velocities_integrated && keep_terms_ahead_may(s);
}

bool keep_walk_ahead(StepState& s) {
  // Swimmers steer between the velocities and the test, and their grid is the main grid's
  // storage, which the conduction reads: the test waits for stage 8 then.
  if (!keep_terms_ahead_may(s)) return false;
  if (!s.velocities_integrated) {
    s.swimmers = integrate_velocities(s);
    s.velocities_integrated = true;
  }
  return !s.swimmers && keep_terms_found_ahead(s);
}

void stage_velocities_bonds(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const std::size_t shared = std::min(n, s.bodies.size());
  if (!s.velocities_integrated) s.swimmers = integrate_velocities(s);
  w.swimmers_last_step = s.swimmers;
  if (s.swimmers) tumble(s);
  if (w.bonds.empty()) return;
  if (s.bonds_walked) {
    close_up_walked_bonds(w, s.first_dropped);
  } else {
    keep_allowed_bonds(w, s.bodies, s.in.dt, s.bounds);
  }
  if (s.heat_take_deferred) {
    copy_back_taking_heat(s, shared);
    return;
  }
  for_each_particle(n, [&](std::size_t i) {
    Particle& p = w.particles[i];
    if (i < shared) p.velocity = s.bodies[i].linear;
    p.temperature = sanitize_temperature(p.temperature);
  });
}

}  // namespace sorvane
