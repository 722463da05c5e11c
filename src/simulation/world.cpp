// Creating and emptying the World, the whole-world cell grid, and the spawn helpers.
#include "simulation/world.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "simulation/grid_inputs.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

World make_world(const KindTable& kinds) {
  World w;
  w.kinds = &kinds;
  w.particles.reserve(PARTICLE_CAPACITY);
  w.bonds.reserve(BOND_CAPACITY);
  w.bond_counts.reserve(PARTICLE_CAPACITY);
  w.bond_slots.reserve(PARTICLE_CAPACITY);
  w.repulsion_disabled.reserve(PARTICLE_CAPACITY);
  w.bond_scratch.reserve(BOND_CAPACITY);  // the bond solver's constraints, one per bond
  // Its groups of eight: reserved once, so that a growing mesh does not leave the blocks it
  // outgrew behind it on the heap.
  w.bond_lanes.reserve(BOND_CAPACITY / 8);
  w.bond_places.reserve(BOND_CAPACITY);
  w.reaction_scratch.consumed.reserve(PARTICLE_CAPACITY);
  w.reaction_scratch.kept.reserve(PARTICLE_CAPACITY);
  w.reaction_scratch.kind_members.resize(kinds.kinds.size());
  w.reaction_scratch.reaction_candidates.resize(kinds.reaction_count);
  w.attraction_partners.resize(kinds.kinds.size());
  w.attraction_cells.resize(kinds.kinds.size());
  w.attraction_rows.resize(kinds.kinds.size());
  w.fluid_cell_size = kinds.max_fluid_distance + 0.66f;
  clear_step_tables(w);
  return w;
}

void clear(World& w) {
  w.particles.clear();
  w.bonds.clear();
  clear_step_tables(w);
}

void clear_step_tables(World& w) {
  w.thermal_cache.clear();
  w.particle_kind_indices.clear();
  w.attraction_kinds.clear();
  w.attraction_lead_kinds.clear();
  w.attraction_members.clear();
  w.fluid_pair_count = 0;
  w.fluid_listings.clear();
  w.heat_changes.clear();
  w.heat_exposures.clear();
  ReactionScratch& r = w.reaction_scratch;
  r.consumed.clear();
  r.kept.clear();
  r.pending_transactions.clear();
  for (auto& list : r.kind_members) list.clear();
  r.previous_clocks.clear();
  for (auto& list : r.reaction_candidates) list.clear();
  r.reaction_neighbours.clear();
  r.bond_partner_kinds.clear();
  w.collision_heats.clear();
  w.charge_changes.clear();
  w.lightning.clear();
  clear_grid(w.grid);
  for (SpatialGrid& g : w.attraction_cells) clear_grid(g);
  for (AttractionRows& r : w.attraction_rows) r.on = false;
  clear_grid(w.bond_grid);
  clear_grid(w.fluid_grid);
  clear_grid(w.contact_grid);
  clear_grid(w.charge_grid);
  clear_grid(w.pressure_grid);
  clear_grid(w.charged_grid);
  contact_rows_clear(w.charge_contacts[0]);
  contact_rows_clear(w.charge_contacts[1]);
  pair_set_clear(w.contact_pairs);
}

void rebuild_grid(World& w, float cell) {
  SpatialGrid& g = w.grid;
  const std::size_t n = w.particles.size();
  // Each input is its own particle's alone, so the inputs fill in place, on the pool for
  // large worlds; the floor divisions for the keys are most of a rebuild's work.
  begin_every_particle_inputs(g, cell, n);
  for_each_particle(n, [&](std::size_t i) {
    set_every_particle_input(g, i, w.particles[i].position, cell);
  });
  build_grid(g);
}

namespace {

constexpr uint8_t MET_GAS = 1, MET_OTHER = 2, MET_POLAR = 4, MET_BROWNIAN = 8, MET_LOADED = 16;

uint8_t met_by(const KindPhysics& k) {
  return static_cast<uint8_t>((k.gas ? MET_GAS : MET_OTHER) | (k.water_distance > 0.0f ? MET_POLAR : 0) |
                              (k.brownian_acceleration > 0.0f ? MET_BROWNIAN : 0) |
                              (k.solid_or_granular ? MET_LOADED : 0));
}

}  // namespace

std::size_t begin_kind_indices(World& w) {
  const std::size_t n = w.particles.size();
  w.particle_kind_indices.resize(n);
  const std::size_t runs = (n + KIND_RUN - 1) / KIND_RUN;
  resize_with_headroom(w.kind_run_flags, runs);
  return runs;
}

// Particles name their kinds through a few shared strings: each run of particles keeps the
// answers for the strings it met (by address and length) in a small table before hashing
// the text, which matters where kinds alternate from particle to particle. A string whose
// place in the table another one holds takes the next free place, so a run meeting fewer
// strings than the table holds looks up each string's text once, whichever places their
// addresses fall on (two kinds on one place would otherwise evict each other at every
// particle where they alternate). Every entry depends on its own particle only; each run
// also notes the sorts of kinds it met.
void refresh_kind_index_run(World& w, std::size_t r) {
  struct Seen {
    const char* data;
    std::size_t size;
    uint32_t index;
    uint8_t met;
  };
  constexpr std::size_t SEEN = 16;
  Seen seen[SEEN];
  for (Seen& x : seen) x = {nullptr, 0, 0, 0};
  uint8_t met = 0;
  const Particle* const particles = w.particles.data();
  uint32_t* const indices = w.particle_kind_indices.data();
  const std::size_t end = std::min(w.particles.size(), (r + 1) * KIND_RUN);
  for (std::size_t i = r * KIND_RUN; i < end; ++i) {
    const std::string_view id = particles[i].kind;
    const auto at = reinterpret_cast<std::uintptr_t>(id.data());
    std::size_t place = (at ^ (at >> 5) ^ (at >> 11)) % SEEN;
    // Nearly every particle finds its string at the string's own place, met before in this
    // run: its kind's sorts are noted already, and nothing else is looked at.
    if (const Seen& hit = seen[place];
        hit.data == id.data() && hit.size == id.size() && hit.data != nullptr) {
      indices[i] = hit.index;
      continue;
    }
    // The string's place, a free one after it, or, the table full, the last place looked at.
    for (std::size_t tried = 1; tried < SEEN; ++tried) {
      const Seen& x = seen[place];
      if (x.data == nullptr || (x.data == id.data() && x.size == id.size())) break;
      place = (place + 1) % SEEN;
    }
    Seen& x = seen[place];
    if (x.data != id.data() || x.size != id.size() || x.data == nullptr) {
      const uint32_t index = kind_index(*w.kinds, id);
      x = {id.data(), id.size(), index, met_by(w.kinds->kinds[index])};
    }
    indices[i] = x.index;
    met |= x.met;
  }
  w.kind_run_flags[r] = met;
}

void finish_kind_indices(World& w) {
  const std::size_t runs = (w.particles.size() + KIND_RUN - 1) / KIND_RUN;
  uint8_t met = 0;
  for (std::size_t r = 0; r < runs; ++r) met |= w.kind_run_flags[r];
  w.kinds_with_gas = (met & MET_GAS) != 0;
  w.kinds_without_gas = (met & MET_OTHER) != 0;
  w.kinds_polar = (met & MET_POLAR) != 0;
  w.kinds_brownian = (met & MET_BROWNIAN) != 0;
  w.kinds_solid_or_granular = (met & MET_LOADED) != 0;
}

void refresh_kind_indices(World& w) {
  const std::size_t runs = begin_kind_indices(w);
  for_each_item(runs, w.particles.size() >= PARALLEL_MIN_ITEMS,
                [&](std::size_t r) { refresh_kind_index_run(w, r); }, 1);
  finish_kind_indices(w);
}

void ensure_kind_indices(World& w) {
  if (!w.kind_indices_held || w.particle_kind_indices.size() != w.particles.size()) {
    refresh_kind_indices(w);
  }
}

// Four tallies, particle i counted in tally i % 4: in a world of mostly one kind (a solid
// mesh) each increment of a single tally would wait on the one before it (some 0.23 ms on
// one thread at 100,000 particles against 0.07 this way).
void count_kinds(World& w, std::size_t kinds) {
  const std::size_t n = w.particle_kind_indices.size();
  assign_with_headroom(w.kind_counts, 4 * kinds, 0u);
  uint32_t* const tally = w.kind_counts.data();
  const uint32_t* const kind = w.particle_kind_indices.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++tally[kind[i]];
    ++tally[kinds + kind[i + 1]];
    ++tally[2 * kinds + kind[i + 2]];
    ++tally[3 * kinds + kind[i + 3]];
  }
  for (; i < n; ++i) ++tally[kind[i]];
  for (std::size_t k = 0; k < kinds; ++k) {
    tally[k] += tally[kinds + k] + tally[2 * kinds + k] + tally[3 * kinds + k];
  }
  w.kind_counts.resize(kinds);
}

float initial_spin_angle(const KindTable& kinds, std::string_view kind, uint32_t& rng) {
  const KindPhysics& k = kinds.kinds[kind_index(kinds, kind)];
  if (k.tumbling || k.water_distance > 0.0f) return rng_unit(rng) * 6.2831855f;
  return 0.0f;
}

void extend_particles_from_pattern(std::vector<Particle>& particles,
                                   std::span<const std::string_view> kinds, uint64_t start,
                                   uint64_t end) {
  for (uint64_t j = start; j < end; ++j) {
    Particle p;
    p.kind = kinds[j % kinds.size()];
    p.position = {static_cast<float>(j % 64) * 0.55f - 17.6f,
                  static_cast<float>(j / 64) * 0.55f - 13.2f};
    p.temperature = 20.0f;
    particles.push_back(p);
  }
}

bool first_non_finite_particle(std::span<const Particle> particles) {
  for (const Particle& p : particles) {
    if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y) ||
        !std::isfinite(p.velocity.x) || !std::isfinite(p.velocity.y) ||
        !std::isfinite(p.temperature)) {
      return false;
    }
  }
  return true;
}

}  // namespace sorvane
