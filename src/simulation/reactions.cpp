// The reaction pass in two halves: decide (clocks, sampling, selection, conditions) and
// record transactions; then apply them in recording order and compact when particles go.
#include "simulation/reactions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/numbers.h"
#include "base/stop.h"
#include "simulation/bonds.h"
#include "simulation/random_source.h"
#include "simulation/temperature_rules.h"

namespace sorvane {

namespace {

// Turns groups of particles into other kinds, working through scratch lists kept in the World.
// apply_reactions advances the clocks, samples candidates for each reaction, and has
// record_candidate check them and queue transactions while kinds, positions and temperatures are
// still unchanged. The consumed marks stop a particle from reacting twice; the kept marks tell
// which records a product takes over. Once recording ends the transactions are applied, and the
// particle list is compacted or merely extended. Sampling, recording and applying share one random
// state, so reordering them changes later results.
constexpr std::size_t MAX_TRANSACTION_PARTICLES = 6;
constexpr float LIFE_START_ENERGY = 10.0f;

// The state of the generator after `steps` draws, by composing the affine step with itself
// (a reaction may ask for more random products than it could ever use; those draws still
// count, but only their number matters).
uint32_t rng_advance(uint32_t state, uint64_t steps) {
  // mul and add hold the jump for the bits handled so far, starting as the identity, while
  // step_mul and step_add hold the jump for the current power of two. Five steps, binary 101, use
  // the one-step and four-step jumps. The constants must match rng_step.
  uint32_t mul = 1u, add = 0u;
  uint32_t step_mul = 1664525u, step_add = 1013904223u;
  while (steps != 0) {
    if (steps & 1u) {
      mul = step_mul * mul;
      add = step_mul * add + step_add;
    }
    // Uses the old step_mul, so it has to come before the squaring.
    step_add = (step_mul + 1u) * step_add;
    step_mul = step_mul * step_mul;
    steps >>= 1u;
  }
  return mul * state + add;
}

// An absent bound accepts every value; a present one includes its end point.
bool within(const std::optional<float>& lo, const std::optional<float>& hi, float v) {
  // Written as "not inside" so a NaN value fails every bound that is present.
  if (lo && !(v >= *lo)) return false;
  if (hi && !(v <= *hi)) return false;
  return true;
}

bool within_ranges(const SimReaction& r, const Particle& p) {
  return within(r.temperature_minimum, r.temperature_maximum, p.temperature) &&
         within(r.pressure_minimum, r.pressure_maximum, p.pressure);
}

float call_probability(const SimReaction& r, double dt_s) {
  float p;
  if (r.interval_seconds) {
    p = r.chance_per_second;  // a probability per crossed interval, not per second
  } else {
    float q = clamp_keep_nan(r.chance_per_second, 0.0f, 1.0f);
    // Handled apart because log1p(-1) is minus infinity, which a zero dt_s would turn into NaN.
    if (q >= 1.0f) {
      p = 1.0f;
    } else {
      // This is 1 - (1 - q)^dt_s, so the chance over a second does not depend on how it is cut
      // into calls. With q = 0.5 and dt_s = 0.5 it gives about 0.293; two such calls both miss
      // with probability 0.5.
      p = static_cast<float>(-std::expm1(dt_s * std::log1p(-static_cast<double>(q))));
    }
  }
  if (!std::isfinite(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

bool interval_crossed(const SimReaction& r, double clock, double previous) {
  if (!r.interval_seconds) return true;
  double interval = *r.interval_seconds;
  if (!(interval > 0.0) || !std::isfinite(interval)) return false;
  // True when a multiple of the interval was reached since the previous clock. With interval 2,
  // going from 3.9 to 4.1 gives floors 1 and 2 and passes; 4.1 to 4.3 does not. Several multiples
  // in one long step count once.
  return std::floor(clock / interval) > std::floor(previous / interval);
}

// Geometric skips over `source`: each entry is taken with probability p, one draw per
// taken entry (plus the one that ends the walk).
void sample_candidates(World& w, const SimReaction& r, float p,
                       const std::vector<uint64_t>& source, std::vector<uint64_t>& out) {
  const ReactionScratch& s = w.reaction_scratch;
  const double log_miss = std::log1p(-static_cast<double>(p));
  std::size_t pos = 0;
  std::size_t remaining = source.size();
  while (true) {
    uint64_t skip = 0;
    if (p < 1.0f) {
      w.rng = rng_step(w.rng);
      // The half keeps the value strictly between 0 and 1, so its logarithm is finite and
      // negative.
      double uniform = (static_cast<double>(w.rng) + 0.5) * 0x1p-32;
      // For p = 0.25 and uniform = 0.5 this is floor(0.693 / 0.288) = 2: two entries are passed
      // over and the third is taken.
      skip = to_u64(std::floor(std::log(uniform) / log_miss));
    }
    // Compared with the entries left before it is added to pos, so a huge skip cannot overflow the
    // index.
    if (skip >= remaining) break;
    std::size_t at = pos + static_cast<std::size_t>(skip);
    pos = at + 1;
    remaining -= static_cast<std::size_t>(skip) + 1;
    uint64_t i = source[at];
    const Particle& particle = w.particles[i];
    // The filter comes after the draw, so held or unsuitable particles still use one up. The
    // particle's clock is already advanced here; previous_clocks has the value from before.
    if (!particle.held && within_ranges(r, particle) &&
        interval_crossed(r, particle.zaltrium_decay_elapsed, s.previous_clocks[i])) {
      out.push_back(i);
    }
    if (remaining == 0) break;
  }
}

// The candidate followed by its partners. The spare slot lets a seventh particle be stored, so the
// limit can be detected without writing past the array.
struct Selection {
  std::array<uint64_t, MAX_TRANSACTION_PARTICLES + 1> items{};
  std::size_t count = 0;
  bool contains(uint64_t i) const {
    return std::find(items.begin(), items.begin() + count, i) != items.begin() + count;
  }
};

// What stays fixed while candidates are recorded. The cell size must be the one the grid was built
// with, because gather_neighbours computes cell keys from it.
struct RecordContext {
  World& w;
  const KindTable& kinds;
  const WorldBounds& bounds;
  const std::vector<uint32_t>& kind_of;  // per particle
  float cell = 0.01f;
  uint32_t water_kind = 0;
};

// Appends to the shared list, which the caller has to clear first. The candidate is not filtered
// out here; select_partners skips it. Partners are taken in list order, so changing the loop order
// changes which particles react.
void gather_neighbours(RecordContext& c, const SimReaction& r, uint64_t candidate) {
  std::vector<uint64_t>& out = c.w.reaction_scratch.reaction_neighbours;
  const float reach = r.reaction_distance;
  const float reach_sq = reach * reach;
  // Number of cells to search on each side: reach 0.8 with cell 1.0 gives 1, a block of three by
  // three cells. A reach beyond the cell size widens the block.
  const int32_t window = to_i32(std::ceil(reach / c.cell));
  const Vec2 at = c.w.particles[candidate].position;
  const CellKey centre = cell_of(at, c.cell);
  for (int32_t dy = -window; dy <= window; ++dy) {
    for (int32_t dx = -window; dx <= window; ++dx) {
      for (uint32_t j : grid_neighbour(c.w.grid, centre, dx, dy)) {
        if (length_squared(minimum_image_delta(at, c.w.particles[j].position, c.bounds)) <=
            reach_sq) {
          out.push_back(j);
        }
      }
    }
  }
}

// Takes the first free neighbour of the right kind for each place, without backtracking. Nothing
// is marked consumed here, so a failed search leaves the neighbours available to later candidates.
bool select_partners(RecordContext& c, const SimReaction& r, uint64_t candidate,
                     Selection& selected) {
  const ReactionScratch& s = c.w.reaction_scratch;
  for (std::size_t k = 0; k < r.reactants.size(); ++k) {
    uint64_t needed = r.reactants[k].count;
    // The candidate already fills one place of the first reactant: two of A and one of B need one
    // more A and one B. Zero is kept apart because the subtraction would wrap.
    if (k == 0) needed = needed == 0 ? 0 : needed - 1;
    for (uint64_t n = 0; n < needed; ++n) {
      // Past six particles the transaction fails whatever else is found.
      if (selected.count > MAX_TRANSACTION_PARTICLES) return false;
      bool found = false;
      // The scan restarts at the first neighbour for each place, so the contains test is what
      // stops one particle from filling two.
      for (uint64_t j : s.reaction_neighbours) {
        if (j == candidate || s.consumed[j] || c.w.particles[j].held || selected.contains(j) ||
            c.kind_of[j] != r.reactants[k].kind) {
          continue;
        }
        selected.items[selected.count++] = j;
        found = true;
        break;
      }
      if (!found) return false;
    }
  }
  // The last round may have stored a seventh particle after the check inside the loop.
  return selected.count <= MAX_TRANSACTION_PARTICLES;
}

// A catalyst is only looked at, not marked, so one particle can serve several transactions until a
// reaction consumes it. Bond catalysts also need a bonded partner of a listed second kind; the
// other known sorts need only be near.
bool catalyst_holds(RecordContext& c, const SimCatalyst& cat) {
  const ReactionScratch& s = c.w.reaction_scratch;
  if (s.reaction_neighbours.empty()) return false;
  if (cat.kind == CatalystKind::unknown) return false;
  for (uint64_t j : s.reaction_neighbours) {
    if (s.consumed[j] || c.w.particles[j].held) continue;
    uint32_t kind = c.kind_of[j];
    if (kind >= cat.in_first.size() || !cat.in_first[kind]) continue;
    if (cat.kind != CatalystKind::bond) return true;
    // This range holds the kinds of j's bond partners. apply_reactions fills the table before
    // recording whenever a sampled reaction has a bond catalyst.
    for (uint32_t b = c.w.reaction_bond_start[j]; b < c.w.reaction_bond_start[j + 1]; ++b) {
      const uint32_t pk = c.w.reaction_bond_kinds[b];
      if (pk < cat.in_second.size() && cat.in_second[pk]) return true;
    }
  }
  return false;
}

// Steps 11 to 20 for one candidate: true when a transaction was recorded.
bool record_candidate(RecordContext& c, const SimReaction& r, uint64_t candidate) {
  World& w = c.w;
  ReactionScratch& s = w.reaction_scratch;
  if (s.consumed[candidate]) return false;
  const Particle& cp = w.particles[candidate];
  // Spares a lone reactant the neighbour search. A NaN charge gets past this test but fails the
  // full charge check below.
  if (r.reactant_total == 1 && r.charge_minimum && *r.charge_minimum > cp.charge) return false;

  s.reaction_neighbours.clear();
  if (r.needs_neighbours) gather_neighbours(c, r, candidate);

  Selection selected;
  selected.items[selected.count++] = candidate;
  if (r.needs_neighbours && !select_partners(c, r, candidate, selected)) return false;
  if (selected.count > MAX_TRANSACTION_PARTICLES) return false;

  const Particle* water = nullptr;
  if (r.requires_liquid_water) {
    // Only the first unheld water found is used, and its ranges are tested below. Serving here
    // does not add it to the selection, so it is not used up.
    for (uint64_t j : s.reaction_neighbours) {
      if (c.kind_of[j] == c.water_kind && !w.particles[j].held) {
        water = &w.particles[j];
        break;
      }
    }
    if (water == nullptr) return false;
  }

  // Partners have not been range-tested until now; one that fails ends the attempt, and no other
  // neighbour is tried in its place.
  for (std::size_t k = 0; k < selected.count; ++k) {
    if (!within_ranges(r, w.particles[selected.items[k]])) return false;
  }
  if (water != nullptr && !within_ranges(r, *water)) return false;

  if (r.charge_minimum) {
    const float minimum = *r.charge_minimum;
    std::size_t charged = 0;
    for (std::size_t k = 0; k < selected.count; ++k) {
      if (w.particles[selected.items[k]].charge >= minimum) ++charged;
    }
    // With three selected particles of which two reach the minimum, this fails if all must be
    // charged and passes otherwise.
    if (r.charge_all_reactants ? charged != selected.count : charged == 0) return false;
  }

  for (const SimCatalyst& cat : r.catalysts) {
    if (!catalyst_holds(c, cat)) return false;
  }

  if (c.kinds.kinds.empty()) stop("particle registry has a default kind");
  const std::string_view default_id = c.kinds.kinds[0].id;
  ReactionTransaction t;
  // Slots past product_count keep this default id and are not read when the transaction is
  // applied.
  t.products.fill(default_id);
  std::size_t product_count = 0;
  if (r.random_products) {
    const std::size_t n = r.random_choices.size();
    const uint64_t draws = std::max<uint64_t>(r.random_product_count, 1);
    if (draws > MAX_TRANSACTION_PARTICLES || n == 0) {
      w.rng = rng_advance(w.rng, draws);
      return false;
    }
    for (uint64_t d = 0; d < draws; ++d) {
      float u = rng_unit(w.rng);
      // rng_unit can return exactly 1, which would give index n; the minimum folds that onto the
      // last choice. With n = 4, a draw of 0.5 gives index 2.
      std::size_t index = std::min(to_usize(static_cast<float>(n) * u), n - 1);
      t.products[product_count++] = c.kinds.kinds[r.random_choices[index]].id;
    }
  } else {
    if (r.products.empty() || r.products.size() > MAX_TRANSACTION_PARTICLES) return false;
    for (uint32_t k : r.products) t.products[product_count++] = c.kinds.kinds[k].id;
  }

  t.reactants.fill(NO_PARTNER);
  // The candidate lands in slot 0, which apply_transaction relies on: the first product takes that
  // record.
  for (std::size_t k = 0; k < selected.count; ++k) t.reactants[k] = selected.items[k];
  t.initiator = candidate;
  t.violent_speed = r.violent_speed;
  t.violent_offset = r.violent_offset;
  t.energy = r.energy;
  t.reactant_count = static_cast<uint8_t>(selected.count);
  t.product_count = static_cast<uint8_t>(product_count);
  t.clear_charge = r.clear_charge;
  t.violent = r.violent;
  s.pending_transactions.push_back(t);
  // Marked only after the last refusal, so a rejected candidate blocks no other reaction.
  for (std::size_t k = 0; k < selected.count; ++k) s.consumed[selected.items[k]] = 1;
  s.kept[candidate] = 1;
  return true;
}

struct BodyState {
  Vec2 position{0.0f, 0.0f};
  Vec2 velocity{0.0f, 0.0f};
};

// Adds half the energy, limited to 5000 either way: mean 20 and energy 100 give 70 before
// sanitizing. A non-finite mean counts as 20, and a non-finite energy adds nothing.
float product_temperature(float mean, float energy) {
  float s = std::isfinite(mean) ? std::clamp(mean, -100000.0f, 100000.0f) : 20.0f;
  float e = energy * 0.5f;
  if (!std::isfinite(e)) return s;
  float v = s + std::clamp(e, -5000.0f, 5000.0f);
  return sanitize_temperature(v);
}

// Draws only for kinds with a window, so the product kinds affect how far the generator moves. A
// window of 10 to 30 and a draw of 0.25 give 15.
float target_temperature(const KindPhysics& k, uint32_t& rng) {
  if (!k.has_target_window) return 0.0f;
  return k.target_minimum + (k.target_maximum - k.target_minimum) * rng_unit(rng);
}

void apply_transaction(World& w, const KindTable& kinds, const WorldBounds& bounds,
                       const ReactionTransaction& t) {
  ReactionScratch& s = w.reaction_scratch;
  const Particle& first = w.particles[t.reactants[0]];
  // Copied now, because the writes below replace the record that first refers to.
  BodyState mean{first.position, first.velocity};
  float mean_temperature = first.temperature;
  if (t.reactant_count > 1) {
    float mass_sum = 0.0f;
    Vec2 position{0.0f, 0.0f}, velocity{0.0f, 0.0f};
    float heat = 0.0f;
    for (std::size_t k = 0; k < t.reactant_count; ++k) {
      const Particle& p = w.particles[t.reactants[k]];
      float m = kinds.kinds[kind_index(kinds, p.kind)].mass;
      // Sums for mass-weighted means: masses 1 and 3 at temperatures 20 and 60 give 200 / 4 = 50.
      mass_sum += m;
      position += m * p.position;
      velocity += m * p.velocity;
      heat += m * p.temperature;
    }
    float denominator = std::max(mass_sum, 1e-6f);
    mean.position = position / denominator;
    mean.velocity = velocity / denominator;
    mean_temperature = heat / denominator;
  }
  const float temperature = product_temperature(mean_temperature, t.energy);

  BodyState first_state = mean, other_state = mean;
  if (t.violent && t.reactant_count >= 2) {
    Vec2 d = minimum_image_delta(w.particles[t.reactants[0]].position,
                                 w.particles[t.reactants[1]].position, bounds);
    float q = length_squared(d);
    // Reactants within 0.001 of each other give no usable direction, so the x axis is used.
    Vec2 dir = q > 1e-6f ? d / std::sqrt(q) : Vec2{1.0f, 0.0f};
    // With violent_speed 10 the first product gains 10 along dir, and each other product gains 6
    // the opposite way.
    first_state = {mean.position + t.violent_offset * dir,
                   mean.velocity + t.violent_speed * dir};
    // The recoil of the other products is weaker than the push of the first.
    other_state = {mean.position - t.violent_offset * dir,
                   mean.velocity - 0.6f * t.violent_speed * dir};
  }

  {
    const uint64_t i = t.initiator;
    const KindPhysics& k = kinds.kinds[kind_index(kinds, t.products[0])];
    w.changed_particles.push_back(i);
    // Edited in place, so whatever is not reset here, such as the charge without clear_charge,
    // carries over from the old particle.
    Particle& p = w.particles[i];
    p.position = first_state.position;
    p.velocity = first_state.velocity;
    p.kind = k.id;
    p.temperature = temperature;
    p.pressure = 0.0f;
    p.life_genomic_integrity = 0.0f;
    p.life_membrane_integrity = 0.0f;
    p.life_peptide_integrity = 0.0f;
    p.life_energy = k.life ? LIFE_START_ENERGY : 0.0f;
    p.life_storage = {};
    p.light_carry = 0.0;
    if (t.clear_charge) p.charge = 0.0f;
    p.theta = initial_spin_angle(kinds, k.id, w.rng);
    p.held = false;
    p.zaltrium_decay_elapsed = 0.0;
    p.zaltrium_target_temperature = target_temperature(k, w.rng);
  }

  for (std::size_t i = 1; i < t.product_count; ++i) {
    const KindPhysics& k = kinds.kinds[kind_index(kinds, t.products[i])];
    Particle p;
    p.kind = k.id;
    p.position = other_state.position;
    p.velocity = other_state.velocity;
    p.temperature = temperature;
    // The target temperature is drawn before the heading for these products.
    p.zaltrium_target_temperature = target_temperature(k, w.rng);
    p.theta = initial_spin_angle(kinds, k.id, w.rng);
    p.life_energy = k.life ? LIFE_START_ENERGY : 0.0f;
    // Product i takes the record of reactant i while there is one: two reactants and three
    // products reuse two records and queue the third product.
    if (i < t.reactant_count) {
      const uint64_t r = t.reactants[i];
      w.particles[r] = p;
      s.kept[r] = 1;
      w.changed_particles.push_back(r);
    } else {
      // Queued so that the particle array does not grow while transactions are still being
      // applied.
      w.reaction_products.push_back(p);
    }
  }
}

void append_products(World& w) {
  // Guards the unsigned subtraction when the list is already past capacity. Products beyond the
  // room are dropped: room for two of five queued keeps the first two.
  std::size_t room = PARTICLE_CAPACITY > w.particles.size()
                         ? PARTICLE_CAPACITY - w.particles.size()
                         : 0;
  std::size_t take = std::min(room, w.reaction_products.size());
  w.particles.insert(w.particles.end(), w.reaction_products.begin(),
                     w.reaction_products.begin() + static_cast<std::ptrdiff_t>(take));
  w.reaction_products.clear();
}

// Removes the consumed particles that no product took over and renumbers the bonds.
void compact(World& w) {
  ReactionScratch& s = w.reaction_scratch;
  const std::size_t n = w.particles.size();
  // Maps old indices to new ones, with NO_PARTNER for removed particles: dropping index 1 of four
  // gives 0, NO_PARTNER, 1, 2.
  w.reaction_remap.assign(n, NO_PARTNER);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.consumed[i] && !s.kept[i]) continue;
    w.reaction_remap[i] = next;
    // Shifting in ascending order works in place because next does not exceed i, so no unread
    // record is overwritten.
    if (next != i) w.particles[next] = w.particles[i];
    ++next;
  }
  w.particles.resize(next);
  append_products(w);
  std::erase_if(w.bonds, [&](Bond& b) {
    // The bonds still use the old numbers, so they are checked against the old count.
    if (b.first >= n || b.second >= n) return true;
    uint64_t a = w.reaction_remap[b.first], c = w.reaction_remap[b.second];
    if (a == NO_PARTNER || c == NO_PARTNER) return true;
    b.first = a;
    b.second = c;
    return false;
  });
}

}  // namespace

bool apply_reactions(World& w, const ReactionTable& table, const WorldBounds& bounds,
                     float dt_ms) {
  const KindTable& kinds = *w.kinds;
  ReactionScratch& s = w.reaction_scratch;
  const std::size_t n = w.particles.size();
  // A negative or non-finite frame time counts as zero, so it cannot turn the clocks back.
  const double dt_s =
      std::isfinite(dt_ms) ? static_cast<double>(std::max(dt_ms, 0.0f)) / 1000.0 : 0.0;

  // Clocks and kind members.
  if (s.kind_members.size() < kinds.kinds.size()) s.kind_members.resize(kinds.kinds.size());
  for (auto& list : s.kind_members) list.clear();
  s.previous_clocks.resize(n);
  s.reaction_candidates.resize(table.reactions.size());
  // Must precede the loop, which sorts particles into member lists by these indices.
  refresh_kind_indices(w);
  const std::vector<uint32_t>& kind_of = w.particle_kind_indices;
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = w.particles[i];
    s.kind_members[kind_of[i]].push_back(i);
    double c = p.zaltrium_decay_elapsed;
    double clock = std::isfinite(c) ? std::max(c, 0.0) : 0.0;
    s.previous_clocks[i] = clock;
    // Time spent held does not count: the stored clock stands still.
    if (!p.held) p.zaltrium_decay_elapsed = clock + dt_s;
  }

  // The maximum value means that no kind is water.
  uint32_t water_kind = std::numeric_limits<uint32_t>::max();
  for (uint32_t k = 0; k < kinds.kinds.size(); ++k) {
    if (kinds.kinds[k].is_water) {
      water_kind = k;
      break;
    }
  }

  // Sampling candidates.
  bool any_candidate = false;
  bool need_grid = false;
  bool need_bond_kinds = false;
  for (std::size_t ri = 0; ri < table.reactions.size(); ++ri) {
    const SimReaction& r = table.reactions[ri];
    std::vector<uint64_t>& candidates = s.reaction_candidates[ri];
    candidates.clear();
    bool possible = true;
    for (const SimReactant& x : r.reactants) {
      // Too few members rule the reaction out before any random draw is spent on it.
      if (s.kind_members[x.kind].size() < x.count) possible = false;
    }
    if (possible && r.requires_liquid_water) {
      if (water_kind == std::numeric_limits<uint32_t>::max()) {
        stop("particle kind `water` is not in the loaded registry");
      }
      if (s.kind_members[water_kind].empty()) possible = false;
    }
    for (const SimCatalyst& c : r.catalysts) {
      // Without this break, a later catalyst that is present would overwrite an earlier one's
      // failure.
      if (!possible) break;
      possible = std::any_of(c.first.begin(), c.first.end(),
                             [&](uint32_t k) { return !s.kind_members[k].empty(); });
    }
    if (!possible || r.reactants.empty()) continue;
    const float p = call_probability(r, dt_s);
    const std::vector<uint64_t>& source = s.kind_members[r.reactants[0].kind];
    // A zero p must not reach sample_candidates, where it would make the divisor log_miss zero.
    if (source.empty() || !(p > 0.0f)) continue;
    sample_candidates(w, r, p, source, candidates);
    if (candidates.empty()) continue;
    any_candidate = true;
    need_grid = need_grid || r.needs_neighbours;
    for (const SimCatalyst& c : r.catalysts) {
      if (c.kind == CatalystKind::bond) need_bond_kinds = true;
    }
  }
  if (!any_candidate) return false;

  // Preparing the transactions.
  s.consumed.assign(n, 0);
  s.kept.assign(n, 0);
  const float cell = std::max(table.max_reaction_distance, 0.01f);
  if (need_grid) rebuild_grid(w, cell);
  if (need_bond_kinds) {
    // Counted, then filled in bond order: each particle's partners keep the bond order.
    std::vector<uint32_t>& start = w.reaction_bond_start;
    std::vector<uint32_t>& partner_kinds = w.reaction_bond_kinds;
    // Counts sit one slot up so that the running sum yields start offsets: bonds 0-1 and 1-2 among
    // three particles give 0, 1, 2, 1 and then 0, 1, 3, 4.
    start.assign(n + 1, 0);
    for (const Bond& b : w.bonds) {
      if (b.first >= n || b.second >= n) continue;
      ++start[b.first + 1];
      ++start[b.second + 1];
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    partner_kinds.resize(start[n]);
    // Borrowed as scratch here; compact assigns it afresh before using it as a remap.
    w.reaction_remap.assign(start.begin(), start.end() - 1);  // fill cursors
    for (const Bond& b : w.bonds) {
      if (b.first >= n || b.second >= n) continue;
      partner_kinds[w.reaction_remap[b.first]++] = kind_of[b.second];
      partner_kinds[w.reaction_remap[b.second]++] = kind_of[b.first];
    }
  }
  s.pending_transactions.clear();

  RecordContext context{w, kinds, bounds, kind_of, cell, water_kind};
  // Table order decides conflicts: a particle wanted by two reactions goes to the first that
  // records it.
  for (std::size_t ri = 0; ri < table.reactions.size(); ++ri) {
    for (uint64_t c : s.reaction_candidates[ri]) {
      record_candidate(context, table.reactions[ri], c);
    }
  }
  if (s.pending_transactions.empty()) return false;

  // Applying. Bonds of every reactant other than an initiator go first; an initiator keeps
  // its bonds under its new kind until the bond passes test them again.
  std::erase_if(w.bonds, [&](const Bond& b) {
    // This test has to run before applying, since apply_transaction sets kept on reused records
    // and their old bonds would then survive.
    auto removed = [&](uint64_t i) { return i < n && s.consumed[i] && !s.kept[i]; };
    return removed(b.first) || removed(b.second);
  });
  w.reaction_products.clear();
  bool removes = false;
  for (const ReactionTransaction& t : s.pending_transactions) {
    apply_transaction(w, kinds, bounds, t);
    // Such a transaction leaves a consumed record without a product, and a single one is enough to
    // require renumbering.
    if (t.product_count < t.reactant_count) removes = true;
  }

  if (removes) {
    compact(w);
    clear_step_tables(w);
    // The per-particle bond slots and repulsion flags were indexed by the old numbering:
    // rebuilt now, the next step cannot read another particle's entries.
    rebuild_bond_tables(w);
    return true;
  }
  append_products(w);
  w.kinds_changed = true;
  rebuild_bond_tables(w);
  return true;
}

}  // namespace sorvane
