// The nine stages of the physics step, each in its own file, and the state one step
// carries from stage to stage. Private to the step.
#pragma once

#include <atomic>
#include <cmath>
#include <span>

#include "simulation/heat_bands.h"
#include "simulation/physics_step.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

struct StepState {
  World& w;
  std::span<BodyVelocity> bodies;
  const WorldBounds& bounds;
  StepInputs in;
  bool coarse = false;           // stages 2, 3, 6 and the heat part of 7 reuse the cache
  bool thermal_computed = false;  // stage 2 computed afresh (so stage 3 runs)
  bool thermal_cache_kept = false;  // ... and its neighbour pass kept the cache (stage 3's)
  bool fluid_submitted = false;   // stage 1 handed the fluid forces to the GPU
  std::size_t fluid_selected = 0;  // particles that submission selected
  bool main_grid = false;         // w.grid lists every particle in cells of MAIN_CELL
  bool main_inputs = false;       // stage 0 wrote the main grid's inputs and the field
  bool main_lists_hold = false;   // ... which are those w.grid's lists were built from
  // ... or, where they are not, the particles whose cells differ (w.grid_movers) when
  // they are few enough to number the cells from the lists
  std::span<const uint32_t> main_movers = {};
  bool main_points_pending = false;  // ... whose entries' points stage 2's samples fill
  bool main_placing_pending = false;  // w.grid's cells are numbered; stage 2's samples fill
                                      // its lists and link its cells
  bool main_renumber_pending = false;  // ... each member's cell taking its new number first
  // w.grid's cells are to be numbered (number_main_grid) beside stage 2's sample pass,
  // after which a pass of the same runs fills its lists and links its cells
  bool main_numbering_pending = false;
  bool fluid_listed = false;      // stage 2 listed the CPU fluid path's inputs (and walls)
  bool fluid_grid_built = false;  // ... and built its grid beside its neighbour pass
  bool keep_terms_tried = false;  // stage 2 looked for the bonds' break-test terms ahead
  bool keep_terms_found = false;  // ... and found them, with no rule reading a temperature
  bool velocities_integrated = false;  // stage 7 turned the accelerations into velocities
  bool swimmers = false;               // ... and found swimmers to steer
  bool bonds_walked = false;           // ... and ran the bonds' break test beside its passes
  std::size_t first_dropped = 0;       // ... which dropped no bond before this one
  bool charges_counted = false;  // stage 2's sample pass took stage 5's count pass on
  bool heat_sampled = false;  // stage 6's pass took the heat part's first pass on
  bool heat_leaking = false;  // ... and found charge that leaks
  HeatBands heat_cut{};       // ... and made the pooled conduction's cut beside, or else
                              // the heat part's own pass did
  // Stage 8's pass over every record follows the heat part, nothing between reading a
  // temperature or a charge (the break test walked beside the heat part, on terms found
  // before it).
  bool copy_pass_follows = false;
  // The pooled conduction left each particle's change of temperature in w.heat_changes
  // (then its dissipation, then its change of charge in w.charge_changes where the leak is
  // folded in, then that one's dissipation) for that pass to take.
  bool heat_take_deferred = false;
  bool heat_take_dissipates = false;
  bool heat_take_charges = false;
  bool heat_take_charge_dissipates = false;
  // The kinds the prepare pass met, bit k % 64 for kind k (past 64 kinds more bits than
  // kinds held): where no two of them attract, the attraction stage needs no count of
  // every kind's particles.
  std::atomic<uint64_t> kinds_met{0};
  bool kinds_met_known = false;
};

// Stage 8's last pass where the conduction left its changes to it (s.heat_take_deferred):
// each particle takes its body record's velocity (i < shared) and its changes from the
// heat part, and its temperature is made valid.
void copy_back_taking_heat(StepState& s, std::size_t shared);

// Stage 7's start in a bonded world on the pool: turns the accelerations into velocities
// (nothing after stage 6 changes an acceleration), unless stage 6 did, and finds the bonds'
// break-test terms (unless stage 2 found them already), when the test may then run beside
// stage 7's passes; returns whether it may.
bool keep_walk_ahead(StepState& s);

// Finds the bonds' break-test terms early, in stage 1 or 2, where the pool would otherwise
// wait for the main grid's numbering on one thread (stage 1, under 16,384 particles) or
// beside stage 2's passes: the terms read no velocity, acceleration or grid, and where no
// bond's rule has a maximum temperature none of what they read changes before stage 7.
// Only where stage 7 would find them itself.
void find_keep_terms_early(StepState& s);
// Whether find_keep_terms_early would find the terms now (none found yet this step, no
// swimmers steered last step, and the last test met no rule that reads the temperatures).
bool keep_terms_early_due(const StepState& s);

// Numbers the main grid's cells from its inputs, from its lists where s.main_movers names
// the few particles that left their cells (else anew), for the members' placing; returns
// whether each member's cell must first take its new number (grid_renumber_member).
bool number_main_grid(StepState& s);

// Inline: the stages' per-particle passes ask it for every particle, and a call cost more
// than its two loads.
inline const KindPhysics& kind_of(const StepState& s, std::size_t i) {
  return s.w.kinds->kinds[s.w.particle_kind_indices[i]];
}

// Whether keep_walk_ahead will turn the accelerations into velocities: stage 6's pass over
// every particle then does it instead, each particle right after its pressure probe (which
// reads no velocity, and of the accelerations only its own particle's), which spares the
// pool a pass over every record. Nothing in stage 7 before keep_walk_ahead reads a velocity.
bool velocities_due_ahead(const StepState& s);

// Particle i's acceleration into its velocity, handed to its body record where it has one
// (i < shared); with no bonds to test, nothing changes a velocity after that and its
// temperature is made valid too. Returns whether its kind swims.
inline bool integrate_velocity(StepState& s, std::size_t i, std::size_t shared, bool bonds) {
  Particle& p = s.w.particles[i];
  const KindPhysics& k = kind_of(s, i);
  if (!p.held) {
    Vec2 v = p.velocity;
    if (k.gas) v = v - v * (0.25f * s.in.dt);
    v = s.w.accelerations[i] * s.in.dt + v;
    if (is_liquid(k)) v = limit_vector(v, 900.0f);
    p.velocity = v;
  }
  if (i < shared) s.bodies[i].linear = p.velocity;
  if (!bonds) p.temperature = sanitize_temperature(p.temperature);
  return k.tumbling;
}

// The uniform or radial gravity field on particle i (at p), added to its acceleration.
inline void add_gravity_field(const StepState& s, std::size_t i, const Particle& p, Vec2& acc) {
  if (s.in.gravity_mode == GravityMode::zero || p.held || !kind_of(s, i).affected_by_gravity) return;
  Vec2 f{0.0f, 0.0f};
  switch (s.in.gravity_mode) {
    case GravityMode::positive: f = {0.0f, 9.81f}; break;
    case GravityMode::negative: f = {0.0f, -9.81f}; break;
    case GravityMode::radial: {
      float q = length_squared(p.position);
      if (q > 1e-6f) f = p.position * (-9.81f / std::sqrt(q));
      break;
    }
    case GravityMode::zero: break;
  }
  acc += f * s.w.gravity_strength;
}

// The CPU fluid path's first pass, which the thermal stage's sample pass takes on when it
// runs (it reads the same records and works out the same expansions): run by run after
// begin_fluid_listing, then placed (the number of fluids listed). A grid of `members` that
// builds on one thread is then built by build_fluid_grid_alone as one task beside the
// thermal neighbour pass, instead of alone while the pool waits.
// Runs of 512: 10,000 particles make 20 runs, which spread over eight threads more evenly
// than 10 runs of 1024 (where two threads take two); the lists and maxima combine to the
// same bits whatever the run size.
inline constexpr std::size_t FLUID_LISTING_RUN = 512;
bool walls_with_fluids(const StepState& s);
void begin_fluid_listing(StepState& s);
void list_fluid_run(StepState& s, std::size_t r, const RepulsionSample* thermal);
std::size_t place_fluid_listing(StepState& s);
bool fluid_grid_builds_beside(std::size_t members);
void build_fluid_grid_alone(World& w);

// Stage 5's first pass, which the thermal stage's sample pass takes on when it runs: it
// reads the same records, and nothing between the two changes a charge, a held flag, a
// repulsion switch or a kind. The charged particles are counted, and where kinds are
// Brownian the kicked ones marked and counted, per run of CHARGE_COUNT_RUN particles
// (count_charge_run, after begin_charge_counts).
inline constexpr std::size_t CHARGE_COUNT_RUN = 256;
void begin_charge_counts(StepState& s);
void count_charge_run(StepState& s, std::size_t r);

void stage_prepare(StepState& s);
void stage_gravity_attraction(StepState& s);
void stage_buoyancy(StepState& s);
void stage_thermal_repulsion(StepState& s);
void stage_walls_fluid(StepState& s);
void stage_polarity_charge_brownian(StepState& s);
void stage_pressure(StepState& s);
void stage_heat_charge_leak(StepState& s);
void stage_velocities_bonds(StepState& s);

}  // namespace sorvane
