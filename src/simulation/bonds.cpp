// The bond passes over the World's bond list and tables.
#include "simulation/bonds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <xmmintrin.h>

#include "pool/worker_pool.h"
#include "simulation/bond_close_up.h"
#include "simulation/bond_keep_order.h"
#include "simulation/bond_parts.h"
#include "simulation/bond_wide_lanes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

namespace {

bool too_hot(const SimBondRule& rule, float t) {
  return rule.has_maximum_temperature && t > rule.maximum_temperature;
}

// The rule of a pair when it still holds at the particles' temperatures; `reads_temperature`
// turns on where the rule has a maximum temperature (so the answer may change as the
// temperatures do). Inlined: each bond walk calls it once a bond.
[[gnu::always_inline]] inline const SimBondRule* live_rule(const World& w, std::span<const uint32_t> kinds, uint64_t a,
                             uint64_t b, bool& reads_temperature) {
  const SimBondRule* rule = bond_rule(*w.kinds, kinds[a], kinds[b]);
  if (rule == nullptr) return nullptr;
  reads_temperature |= rule->has_maximum_temperature;
  if (too_hot(*rule, w.particles[a].temperature) || too_hot(*rule, w.particles[b].temperature)) {
    return nullptr;
  }
  return rule;
}

[[gnu::always_inline]] inline const SimBondRule* live_rule(const World& w, std::span<const uint32_t> kinds, uint64_t a,
                             uint64_t b) {
  bool reads_temperature = false;
  return live_rule(w, kinds, a, b, reads_temperature);
}

[[gnu::always_inline]] inline float pair_reduced_mass(const World& w, std::span<const uint32_t> kinds, uint64_t a,
                        uint64_t b) {
  return reduced_mass(w.kinds->kinds[kinds[a]].mass, w.kinds->kinds[kinds[b]].mass,
                      w.particles[a].held, w.particles[b].held);
}

Vec2 unit_or_x(Vec2 d) {
  float q = length_squared(d);
  if (q <= 1e-6f) return {1.0f, 0.0f};
  return d / std::sqrt(q);
}

// Removes the relative velocity along n, all of it on the free end when one is held.
// Inlined: the step's break test calls it once a bond, on one thread.
[[gnu::always_inline]] inline void remove_normal_velocity(Vec2& va, Vec2& vb, Vec2 n, float rv, bool a_held, bool b_held) {
  if (!a_held && !b_held) {
    va -= n * (rv / 2.0f);
    vb += n * (rv / 2.0f);
  } else if (b_held && !a_held) {
    va -= n * rv;
  } else if (a_held && !b_held) {
    vb += n * rv;
  }
}

// Repulsion flags from the bonds, with the kind indices already fresh.
void repulsion_flags_from_bonds(World& w);

// Sets the repulsion flags a bond of `rule` between the two particles turns off.
void disable_repulsion(World& w, const SimBondRule& rule, uint64_t first, uint64_t second);

// The flags a bond of `rule` turns off, as PRUNE_FIRST_REPELS_NOT | PRUNE_SECOND_REPELS_NOT.
uint8_t repulsion_marks(const SimBondRule& rule, std::span<const uint32_t> kinds, uint64_t first,
                        uint64_t second);

void register_bond(World& w, uint64_t a, uint64_t b) {
  w.bond_slots[a][w.bond_counts[a]++] = static_cast<uint32_t>(b);
  w.bond_slots[b][w.bond_counts[b]++] = static_cast<uint32_t>(a);
}

void reset_tables(World& w) {
  std::size_t n = w.particles.size();
  w.bond_counts.assign(n, 0);
  BondSlots empty;
  empty.fill(NO_BOND_PARTNER);
  w.bond_slots.resize(n, empty);
}

bool has_free_slot(const World& w, uint64_t i, const KindPhysics& k) {
  return w.bond_counts[i] < k.max_bonds && w.bond_counts[i] < MAX_BOND_SLOTS;
}

// Whether the bond can be registered now; registers it when it can.
bool bond_candidate_allowed(World& w, uint64_t a, uint64_t b) {
  std::size_t n = w.particles.size();
  if (a >= n || b >= n || a == b) return false;
  const KindTable& t = *w.kinds;
  if (!has_free_slot(w, a, t.kinds[w.particle_kind_indices[a]]) ||
      !has_free_slot(w, b, t.kinds[w.particle_kind_indices[b]])) {
    return false;
  }
  if (live_rule(w, w.particle_kind_indices, a, b) == nullptr) return false;
  register_bond(w, a, b);
  return true;
}

bool among_partners(const World& w, uint64_t l, uint64_t m) {
  for (uint8_t s = 0; s < w.bond_counts[l]; ++s) {
    if (w.bond_slots[l][s] == m) return true;
  }
  return false;
}

void close_up_kept(World& w, std::size_t first_dropped);

// Closes up the list in order over the bonds `keep` takes, and while they match the list,
// the places and the last pass's constraints (one for each bond placed then, the list's
// first) alongside; each dropped bond's lane leaves its group. `keep` may edit the bond.
// One call of `keep` in one loop that only marks, so that it inlines; the list closes up
// after it.
template <typename Keep>
void keep_bonds_and_places(World& w, Keep keep) {
  const std::size_t total = w.bonds.size();
  resize_with_headroom(w.bond_kept, total);
  std::size_t first_dropped = total;
  for (std::size_t i = 0; i < total; ++i) {
    const bool kept = keep(w.bonds[i]);
    w.bond_kept[i] = kept ? 1 : 0;
    if (!kept && first_dropped == total) first_dropped = i;
  }
  close_up_kept(w, first_dropped);
}

// The close-up of `keep_bonds_and_places` over the marks `w.bond_kept` holds, from the
// first bond they drop.
void close_up_kept(World& w, std::size_t first_dropped) {
  const std::size_t total = w.bonds.size();
  std::vector<BondConstraint>& constraints = w.bond_scratch;
  const std::size_t placed_before = constraints.size();
  bool placed = w.bond_places.size() == total && placed_before <= total;
  const KeptBonds kept = close_up_bonds(w, first_dropped, placed_before, placed_before, placed);
  if (placed) {
    w.bond_places.resize(kept.all);
    constraints.resize(kept.counted);
  } else {
    w.bond_places.clear();
  }
}

// What the capture's prune decides of a bond before the slot test: whether its ends exist,
// differ and still have a live rule, and which ends its rule turns repulsion off for.
constexpr uint8_t PRUNE_KEEPS = 1, PRUNE_FIRST_REPELS_NOT = 2, PRUNE_SECOND_REPELS_NOT = 4;

// Bonds from which the prune's per-bond test takes the pool.
constexpr std::size_t POOLED_PRUNE_TESTS = 4096;

// Runs of members whose partners the capture lists side by side: enough for the pool to
// even out its threads.
constexpr std::size_t CAPTURE_RUNS = 64;

// Members from which the capture's search takes the pool. A member's search visits nine
// cells and tests each neighbour's rule and distance (about 0.1 us a member), so a few
// hundred members already outlast a pass's start; a mixed world of 10,000 particles has a
// few thousand, whose search on one thread was most of the capture.
constexpr std::size_t POOLED_CAPTURE_MEMBERS = 512;

// The prune's test and its registration by ranges of particles run piece by piece of the
// list: each piece of this many bonds tests them and lists the kept bonds' ends by range,
// each end with its partner, in list order (the piece's bonds are still in cache for the
// second walk). Each range then fills the slots of its own particles from every piece's
// list for it, in piece order: a particle's slots fill in list order, as on one thread,
// while each thread reads about its own share of the ends. Ranges that each walk the whole
// list read it once a thread: at 100,000 particles of mesh (some 300,000 bonds) the test
// and the slots took some 2.1 ms that way, against 1.0 this way.
constexpr std::size_t PRUNE_PIECE = 4096;
// The ranges are runs of a power of two particles, fewer than this many.
constexpr uint32_t MOST_PRUNE_RANGES = 64;
// An end's entry: the end, then its partner with the end's repulsion mark in the top bit.
constexpr uint64_t ENTRY_REPELS_NOT = uint64_t{1} << 63;

// The shift from a particle to its range.
uint32_t prune_range_shift(std::size_t n) {
  uint32_t shift = 0;
  while (((n - 1) >> shift) >= MOST_PRUNE_RANGES) ++shift;
  return shift;
}

// Piece p's test, with its kept bonds' ends listed by range into its own stretch of the
// ends (two a bond) and their starts into its own row of starts.
void test_and_sort_prune_piece(World& w, std::size_t p, uint32_t shift, uint32_t ranges) {
  const std::size_t n = w.particles.size(), total = w.bonds.size();
  const std::size_t from = p * PRUNE_PIECE, to = std::min(total, from + PRUNE_PIECE);
  const std::span<const uint32_t> kinds = w.particle_kind_indices;
  const Bond* const bonds = w.bonds.data();
  uint8_t* const verdicts = w.bond_kept.data();
  std::array<uint32_t, MOST_PRUNE_RANGES + 1> at{};
  for (std::size_t i = from; i < to; ++i) {
    const Bond& b = bonds[i];
    const SimBondRule* rule =
        b.first < n && b.second < n && b.first != b.second ? live_rule(w, kinds, b.first, b.second) : nullptr;
    verdicts[i] = rule == nullptr ? 0 : PRUNE_KEEPS | repulsion_marks(*rule, kinds, b.first, b.second);
    if (rule == nullptr) continue;
    ++at[(b.first >> shift) + 1];
    ++at[(b.second >> shift) + 1];
  }
  uint32_t* const starts = w.bond_prune_starts.data() + p * (MOST_PRUNE_RANGES + 1);
  for (uint32_t r = 0; r < ranges; ++r) at[r + 1] += at[r];
  std::copy_n(at.data(), ranges + 1, starts);
  uint64_t* const ends = w.bond_prune_ends.data() + 2 * from;
  for (std::size_t i = from; i < to; ++i) {
    const uint8_t verdict = verdicts[i];
    if (verdict == 0) continue;
    const Bond& b = bonds[i];
    ends[at[b.first >> shift]++] =
        b.first | b.second << 32 | ((verdict & PRUNE_FIRST_REPELS_NOT) != 0 ? ENTRY_REPELS_NOT : 0);
    ends[at[b.second >> shift]++] =
        b.second | b.first << 32 | ((verdict & PRUNE_SECOND_REPELS_NOT) != 0 ? ENTRY_REPELS_NOT : 0);
  }
}

// Range r's slots and repulsion flags from every piece's ends for it; false when a row
// overflows.
bool register_prune_range(World& w, std::size_t pieces, uint32_t r) {
  uint8_t* const counts = w.bond_counts.data();
  BondSlots* const slots = w.bond_slots.data();
  uint8_t* const repulsion = w.repulsion_disabled.data();
  bool overfull = false;
  for (std::size_t p = 0; p < pieces; ++p) {
    const uint32_t* const starts = w.bond_prune_starts.data() + p * (MOST_PRUNE_RANGES + 1);
    const uint64_t* const ends = w.bond_prune_ends.data() + 2 * p * PRUNE_PIECE;
    for (uint32_t e = starts[r]; e < starts[r + 1]; ++e) {
      const uint64_t entry = ends[e];
      const auto end = static_cast<uint32_t>(entry);
      uint8_t& count = counts[end];
      if (count >= MAX_BOND_SLOTS) {
        overfull = true;
        continue;
      }
      slots[end][count++] = static_cast<uint32_t>(entry >> 32) & 0x7fffffffu;
      if ((entry & ENTRY_REPELS_NOT) != 0) repulsion[end] = 1;
    }
  }
  return !overfull;
}

// The prune's test piece by piece, and the slots by ranges of particles from it, on the
// pool. False when some particle is kept in more bonds than it has slots: then the slot
// test drops bonds, and which it drops depends on both ends' slots as they fill, so the
// caller registers on one thread instead, from the test's verdicts (the rows then hold
// what their counts say; entries past a count are not read).
bool test_and_register_by_ranges(World& w) {
  const std::size_t n = w.particles.size(), total = w.bonds.size();
  const std::size_t pieces = (total + PRUNE_PIECE - 1) / PRUNE_PIECE;
  const uint32_t shift = prune_range_shift(n);
  const auto ranges = static_cast<uint32_t>(((n - 1) >> shift) + 1);
  resize_with_headroom(w.bond_prune_ends, 2 * total);
  resize_with_headroom(w.bond_prune_starts, pieces * (MOST_PRUNE_RANGES + 1));
  for_each_item(pieces, true, [&](std::size_t p) { test_and_sort_prune_piece(w, p, shift, ranges); }, 1);
  std::atomic<bool> full{false};
  for_each_item(ranges, true, [&](std::size_t r) {
    if (!register_prune_range(w, pieces, static_cast<uint32_t>(r))) full.store(true, std::memory_order_relaxed);
  }, 1);
  return !full.load(std::memory_order_relaxed);
}

// The capture's prune, in order: a bond is dropped when an end is gone, its rule no longer
// holds, or a slot row of an end is full (which only a broken invariant can cause; dropping
// keeps the table in bounds); each kept bond is registered and sets its repulsion flags.
// The rule and temperature test reads both particles' records, most of the prune's time,
// and depends on the bond alone: it runs first, on the pool for many bonds, leaving its
// verdict in the keep marks. The slot test sees exactly the bonds kept before it: with
// many bonds and threads the slots fill by ranges of particles when no row overflows,
// otherwise in one walk in list order.
void keep_capturing_bonds(World& w) {
  const std::size_t n = w.particles.size(), total = w.bonds.size();
  resize_with_headroom(w.bond_kept, total);
  const std::span<const uint32_t> kinds = w.particle_kind_indices;
  const bool pooled = total >= POOLED_PRUNE_TESTS;
  // Ends and partners go in 31 bits beside a mark in the ranges' entries.
  const bool by_ranges = pooled && gather_pays(total) && n <= (std::size_t{1} << 31);
  if (by_ranges) {
    if (test_and_register_by_ranges(w)) {
      const auto first_zero =
          std::find(w.bond_kept.begin(), w.bond_kept.begin() + static_cast<std::ptrdiff_t>(total), 0);
      close_up_kept(w, static_cast<std::size_t>(first_zero - w.bond_kept.begin()));
      return;
    }
  } else {
    for_each_item(total, pooled, [&](std::size_t i) {
      const Bond& b = w.bonds[i];
      const SimBondRule* rule =
          b.first < n && b.second < n && b.first != b.second ? live_rule(w, kinds, b.first, b.second) : nullptr;
      w.bond_kept[i] = rule == nullptr ? 0 : PRUNE_KEEPS | repulsion_marks(*rule, kinds, b.first, b.second);
    });
  }
  if (by_ranges) {
    w.bond_counts.assign(n, 0);
    w.repulsion_disabled.assign(n, 0);
  }
  std::size_t first_dropped = total;
  for (std::size_t i = 0; i < total; ++i) {
    const uint8_t verdict = w.bond_kept[i];
    const Bond& b = w.bonds[i];
    if (verdict == 0 || w.bond_counts[b.first] >= MAX_BOND_SLOTS || w.bond_counts[b.second] >= MAX_BOND_SLOTS) {
      w.bond_kept[i] = 0;
      if (first_dropped == total) first_dropped = i;
      continue;
    }
    register_bond(w, b.first, b.second);
    if ((verdict & PRUNE_FIRST_REPELS_NOT) != 0) w.repulsion_disabled[b.first] = 1;
    if ((verdict & PRUNE_SECOND_REPELS_NOT) != 0) w.repulsion_disabled[b.second] = 1;
  }
  close_up_kept(w, first_dropped);
}

}  // namespace

float pair_contact_distance(const KindTable& kinds, uint32_t a, uint32_t b) {
  return kinds.kinds[a].collision_radius + kinds.kinds[b].collision_radius;
}

float pair_contact_distance(const KindTable& kinds, std::string_view a, std::string_view b) {
  uint32_t ia = kind_index(kinds, a);
  uint32_t ib = kind_index(kinds, b);
  return pair_contact_distance(kinds, ia, ib);
}

float reduced_mass(float first_mass, float second_mass, bool first_held, bool second_held) {
  if (first_held && second_held) return 0.0f;
  if (second_held) return first_mass;
  if (first_held) return second_mass;
  return first_mass * second_mass / (first_mass + second_mass);
}

void form_bonds(World& w, const WorldBounds& bounds) {
  w.bonds_formed = false;
  const KindTable& t = *w.kinds;
  std::size_t n = w.particles.size();
  bool any_bondable = false;
  if (n >= 2) {
    ensure_kind_indices(w);
    for (uint32_t k : w.particle_kind_indices) {
      if (t.kinds[k].max_bonds > 0) {
        any_bondable = true;
        break;
      }
    }
  }
  if (!any_bondable) {
    w.bonds.clear();
    w.bond_places.clear();
    w.bond_counts.clear();
    w.bond_slots.clear();
    w.repulsion_disabled.clear();
    clear_grid(w.bond_grid);
    return;
  }
  // Prune in place, keeping order, and register what stays (keep_capturing_bonds). Each
  // bond's repulsion flags are set as it is kept or made: a flag only ever turns on, so the
  // order does not matter, and the rule is at hand.
  auto prune = [&] {
    reset_tables(w);
    w.repulsion_disabled.assign(n, 0);
    keep_capturing_bonds(w);
  };
  // In a large world with few bonds the prune, on one thread, runs beside the grid's build
  // (also on one thread at these sizes), which then cannot know the free slots the prune
  // leaves: its members are every particle of a kind that may bond, and the search skips
  // the full ones. The pairs it lists are the same, in the same order (each cell's list is
  // in ascending order, with the full members left out). With many bonds the prune takes
  // the pool, and a solid mesh, whose particles are mostly full, would list them all: the
  // grid then waits for the prune and holds only the particles with a free slot.
  const bool beside_prune = n >= PARALLEL_MIN_ITEMS && w.bonds.size() < POOLED_PRUNE_TESTS;
  if (!beside_prune) prune();
  float cell = std::max(t.max_bond_distance, 0.44f);
  bool wrap = wraps(bounds);
  CellXY counts = wrap_cell_counts(bounds, cell);
  // The grid's members, in ascending order, are the particles that can still bond. A large
  // world lists them in runs of particles on the pool: each run counts its own, then writes
  // them from where the runs before it end.
  auto can_bond = [&](std::size_t i) {
    const uint32_t k = w.particle_kind_indices[i];
    return w.bond_candidate_flags[k] != 0 && (beside_prune || has_free_slot(w, i, t.kinds[k]));
  };
  auto build = [&] {
    std::size_t kinds = t.kinds.size();
    count_kinds(w, kinds);
    w.bond_candidate_flags.assign(kinds, 0);
    for (uint32_t k = 0; k < kinds; ++k) {
      if (w.kind_counts[k] == 0 || t.kinds[k].max_bonds == 0) continue;
      for (uint32_t l = 0; l < kinds; ++l) {
        uint32_t needed = l == k ? 2 : 1;
        if (w.kind_counts[l] >= needed && t.kinds[l].max_bonds > 0 &&
            bond_rule(t, k, l) != nullptr) {
          w.bond_candidate_flags[k] = 1;
          break;
        }
      }
    }
    const bool pooled_members = n >= PARALLEL_MIN_ITEMS;
    const std::size_t member_runs = pooled_members ? CAPTURE_RUNS : 1;
    std::array<uint32_t, CAPTURE_RUNS + 1> run_starts{};
    for_each_item(member_runs, pooled_members, [&](std::size_t r) {
      uint32_t count = 0;
      for (std::size_t i = r * n / member_runs, end = (r + 1) * n / member_runs; i < end; ++i)
        count += can_bond(i) ? 1 : 0;
      run_starts[r + 1] = count;
    }, 1);
    for (std::size_t r = 0; r < member_runs; ++r) run_starts[r + 1] += run_starts[r];
    begin_grid_in_place(w.bond_grid, cell, run_starts[member_runs], true);
    for_each_item(member_runs, pooled_members, [&](std::size_t r) {
      std::size_t at = run_starts[r];
      for (std::size_t i = r * n / member_runs, end = (r + 1) * n / member_runs; i < end; ++i) {
        if (!can_bond(i)) continue;
        const Vec2 p = w.particles[i].position;
        const CellXY c = wrap_cell(p, bounds, cell);
        w.bond_grid.members[at] = static_cast<uint32_t>(i);
        w.bond_grid.keys[at] = CellKey{c.x, c.y, 0};
        w.bond_grid.points[at] = p;
        ++at;
      }
    }, 1);
    build_grid(w.bond_grid);
  };
  if (beside_prune) {
    side_by_side(prune, build);
  } else {
    build();
  }
  const bool placed = w.bond_places.size() == w.bonds.size();
  // New bonds go straight after the kept ones: nothing in the search reads the bond list,
  // only the partner slots, so no separate list of them is kept.
  const std::size_t kept_bonds = w.bonds.size();
  // The grid's members are the particles that could still bond (and, built beside the
  // prune, full ones, which the walk skips), in ascending order, and a slot once taken
  // stays taken: walking them is walking every particle that can. Each
  // member's neighbourhood comes from the build's table (rows from below, each from the
  // left, as the search goes) rather than from nine lookups of shifted keys; a wrapping
  // canvas takes its neighbours across the edges by key.
  // The search runs in two walks. The first lists, for each member in order, the partners
  // it meets within reach under a live rule that it is not bonded to yet: what decides that
  // (places, kinds, temperatures, the partners from before the search) stays as it is
  // through the search, so consecutive runs of members list theirs side by side, on the
  // pool from a few hundred members on. The second takes the listed pairs in that order on
  // one thread, where the free slots, which each bond made changes, decide: the bonds of a
  // plain walk.
  const SpatialGrid& grid = w.bond_grid;
  const std::size_t members = grid.members.size();
  // No rule reaches further than its radii and the widest margin of all: a pair out of
  // that reach is out of its own rule's (the sums round alike, so the bound holds exactly).
  float widest_margin = std::numeric_limits<float>::lowest();
  for (const SimBondRule& rule : t.bond_rules) widest_margin = std::max(widest_margin, rule.capture_margin);
  const bool pooled = members >= POOLED_CAPTURE_MEMBERS;
  const std::size_t runs = pooled ? CAPTURE_RUNS : 1;
  std::vector<std::vector<ParticlePair>>& found = w.capture_runs;
  prepare_run_lists(found, runs, w.capture_run_room);
  for_each_item(runs, pooled, [&](std::size_t r) {
    std::vector<ParticlePair>& list_of_run = found[r];
    list_of_run.clear();
    for (std::size_t j = r * members / runs, end = (r + 1) * members / runs; j < end; ++j) {
      const uint32_t l = grid.members[j];
      const uint32_t kl = w.particle_kind_indices[l];
      if (beside_prune && !has_free_slot(w, l, t.kinds[kl])) continue;
      const Particle& pl = w.particles[l];
      const CellXY home = wrap ? wrap_cell(pl.position, bounds, cell) : CellXY{};
      const std::size_t around = static_cast<std::size_t>(grid.member_cell[j]);
      for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
          std::span<const uint32_t> list;
          if (wrap) {
            CellKey key{
                static_cast<int32_t>((static_cast<int64_t>(home.x) + dx + counts.x) % counts.x),
                static_cast<int32_t>((static_cast<int64_t>(home.y) + dy + counts.y) % counts.y), 0};
            list = grid_cell(grid, key);
          } else {
            list = grid_around(grid, around, (dy + 1) * 3 + dx + 1);
          }
          if (list.empty()) continue;
          // The neighbours' places come from the grid's copies, side by side, and most
          // neighbours lie out of reach: the distance goes first, against the widest
          // margin, before the rule's look-up and the particles' records are read.
          const Vec2* const places = grid.entry_points.data() + (list.data() - grid.entries.data());
          for (std::size_t e = 0; e < list.size(); ++e) {
            const uint32_t m = list[e];
            if (m <= l) continue;
            const uint32_t km = w.particle_kind_indices[m];
            const float distance = std::sqrt(length_squared(minimum_image_delta(pl.position, places[e], bounds)));
            const float radii = t.kinds[kl].collision_radius + t.kinds[km].collision_radius;
            if (!(distance <= radii + widest_margin)) continue;
            if (beside_prune && !has_free_slot(w, m, t.kinds[km])) continue;
            const SimBondRule* rule = live_rule(w, w.particle_kind_indices, l, m);
            if (rule == nullptr || among_partners(w, l, m)) continue;
            if (!(distance <= radii + rule->capture_margin)) continue;
            list_of_run.push_back(ParticlePair{l, m});
          }
        }
      }
    }
  }, 1);
  for (std::size_t r = 0; r < runs; ++r) {
    for (const ParticlePair& pair : found[r]) {
      const uint32_t l = pair.lower, m = pair.higher;
      const uint32_t kl = w.particle_kind_indices[l], km = w.particle_kind_indices[m];
      // A wrapping canvas narrower than three cells lists a partner once per cell it meets.
      if (!has_free_slot(w, l, t.kinds[kl]) || !has_free_slot(w, m, t.kinds[km]) ||
          among_partners(w, l, m))
        continue;
      w.bonds.push_back(Bond{l, m, 1});
      if (placed) w.bond_places.push_back(UNPLACED);
      register_bond(w, l, m);
      disable_repulsion(w, *bond_rule(t, kl, km), l, m);
    }
  }
  w.bonds_formed = w.bonds.size() > kept_bonds;
}

namespace {

// From this many bonds the schedule places them in pieces of the list side by side on the
// pool. Placing writes each bond into its group, scattered over some megabytes of groups
// (a mesh of 100,000 particles holds about 37,000): on one thread it took some 1.6 ms of
// a fresh schedule's 4, which the bonds breaking by thousands make every other substep.
// The levels before it follow the list, each bond's from the bonds before it, and stay on
// one thread.
constexpr std::size_t POOLED_PLACING_BONDS = 32768;
constexpr uint32_t PLACING_PIECES = 16;
// The pieces' places take a level's count of entries each: past this many (levels by the
// thousand, as a long chain listed end to end climbs) one thread places the list.
constexpr std::size_t MOST_PIECE_PLACES = std::size_t{1} << 20;
// Levels whose pieces' places a pool task finds at a time, and groups it readies.
constexpr std::size_t PIECE_PLACES_BLOCK = 1024;
constexpr std::size_t PLACED_GROUPS_GRAIN = 2048;

// The kept bonds' constraints in groups that give the list order's results: level by level,
// where a bond's level is one more than the highest level of the earlier bonds that share
// a body with it. Every body then meets its bonds in list order, each bond reading what
// the bonds before it left, but the bonds of one level share no body, so a level's bonds
// go side by side, eight to a group, and the processor overlaps their square roots and
// divisions instead of waiting out each bond's in turn. Each group holds its bonds' ends
// and rest lengths itself, so the passes read a group in a few loads rather than through a
// list of places. Each bond keeps its level in two bytes of its constraint that would
// otherwise be padding, as a body's level does: only a chain of bonds listed end to end
// could climb past that, and such a list is left without groups, for list order.
//
// The bonds from `from` on go into groups of their own after the first `groups_before`: every
// body still meets its bonds in list order when the earlier ones are all in groups before
// them, so bonds captured since the last pass join a schedule that still holds without
// making it afresh. False when the list must take the list order.
bool schedule_bonds_from(World& w, std::size_t from, std::size_t groups_before, std::size_t bodies) {
  std::vector<uint16_t>& body_level = w.bond_body_levels;
  std::vector<uint32_t>& start = w.bond_level_starts;
  // Ends past the reach of a 32-bit byte offset take the list order.
  if (bodies > UINT32_MAX / BODY_RECORD_BYTES) return false;
  const std::span<BondConstraint> listed = std::span(w.bond_scratch).subspan(from);
  resize_with_headroom(body_level, bodies);
  if (from == 0) {
    std::fill(body_level.begin(), body_level.begin() + static_cast<std::ptrdiff_t>(bodies), uint16_t{0});
  } else {
    for (const BondConstraint& c : listed) body_level[c.first_body] = body_level[c.second_body] = 0;
  }
  start.clear();
  // With the passes in parts, each level's bonds go into groups band by band (of their
  // first ends' bodies), so that no group holds bonds of two parts.
  BondParts& parts = w.bond_parts;
  const uint32_t bands = parts.bands;
  for (BondConstraint& c : listed) {
    const uint32_t l = std::max(body_level[c.first_body], body_level[c.second_body]) + 1u;
    if (l > UINT16_MAX) return false;
    body_level[c.first_body] = body_level[c.second_body] = static_cast<uint16_t>(l);
    c.level = static_cast<uint16_t>(l);
    const uint32_t band = bond_band(parts, c.first_body);
    const uint32_t key = l * bands + band;
    if (bands > 1) note_bond_band(parts, band, c.second_body);
    if (start.size() < key + 1) start.resize(std::size_t{l + 1} * bands, 0);
    ++start[key];
  }
  // A long list is placed piece by piece side by side (see PLACING_PIECES): each piece's
  // bonds of a level take that level's lanes after the pieces before it, so every bond
  // gets the place the walk in list order gives it.
  const std::size_t keys = start.size(), count = listed.size();
  const uint32_t pieces = count >= POOLED_PLACING_BONDS && keys * PLACING_PIECES <= MOST_PIECE_PLACES &&
                                  pool_concurrency() >= 2
                              ? PLACING_PIECES
                              : 1;
  auto piece_bonds = [&](std::size_t p) {
    return listed.subspan(count * p / pieces, count * (p + 1) / pieces - count * p / pieces);
  };
  std::vector<uint32_t>& piece_places = w.bond_piece_places;  // piece after piece, by level
  if (pieces > 1) {
    resize_with_headroom(piece_places, keys * pieces);
    for_each_item(pieces, true, [&](std::size_t p) {
      uint32_t* const counts = piece_places.data() + p * keys;
      std::fill(counts, counts + keys, 0u);
      for (const BondConstraint& c : piece_bonds(p)) ++counts[c.level * bands + bond_band(parts, c.first_body)];
    }, 1);
  }
  // Each level takes whole groups; its start becomes the place of its first lane. The new
  // groups come after every group there is, and the parts deal them on as they are.
  uint32_t lanes = static_cast<uint32_t>(groups_before * 8);
  for (uint32_t& s : start) {
    const uint32_t level_count = s;
    s = lanes;
    lanes += (level_count + 7u) & ~7u;
  }
  // And each piece's start in a level follows the pieces' before it, block by block of
  // levels, each block's levels piece after piece.
  if (pieces > 1) {
    for_each_item((keys + PIECE_PLACES_BLOCK - 1) / PIECE_PLACES_BLOCK, true, [&](std::size_t block) {
      const std::size_t first = block * PIECE_PLACES_BLOCK, n = std::min(keys - first, PIECE_PLACES_BLOCK);
      std::array<uint32_t, PIECE_PLACES_BLOCK> next;
      std::copy_n(start.data() + first, n, next.data());
      for (uint32_t p = 0; p < pieces; ++p) {
        uint32_t* const at = piece_places.data() + p * keys + first;
        for (std::size_t k = 0; k < n; ++k) {
          const uint32_t piece_count = at[k];
          at[k] = next[k];
          next[k] += piece_count;
        }
      }
    }, 1);
  }
  // A fresh schedule writes over the groups there were rather than clearing them first:
  // each group's flags are set here, and each of its lanes is placed or filled below.
  resize_with_headroom(w.bond_lanes, lanes / 8);
  for_each_item(w.bond_lanes.size() - groups_before, pieces > 1, [&](std::size_t i) {
    BondLanes& l = w.bond_lanes[groups_before + i];
    l.first_held = l.second_held = l.lane_by_lane = 0;
    l.own = 0xff;
  }, PLACED_GROUPS_GRAIN);
  // Pieces side by side may share a group where one's lanes of a level end and the next's
  // begin: the lanes are each their own, and the group's bytes of flags are set bit by bit.
  for_each_item(pieces, pieces > 1, [&](std::size_t p) {
    uint32_t* const next = pieces > 1 ? piece_places.data() + p * keys : start.data();
    uint32_t* const places = w.bond_places.data() + from + count * p / pieces;
    const std::span<const BondConstraint> own = piece_bonds(p);
    for (std::size_t i = 0; i < own.size(); ++i) {
      const BondConstraint& c = own[i];
      const uint32_t place = next[c.level * bands + bond_band(parts, c.first_body)]++;
      places[i] = place;
      BondLanes& g = w.bond_lanes[place / 8];
      const uint32_t j = place % 8;
      g.first_end[j] = c.first_body * BODY_RECORD_BYTES;
      g.second_end[j] = c.second_body * BODY_RECORD_BYTES;
      g.rest[j] = c.rest;
      if ((c.first_held | c.second_held) != 0) {
        std::atomic_ref<uint8_t>(g.first_held).fetch_or(static_cast<uint8_t>(c.first_held << j), std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(g.second_held).fetch_or(static_cast<uint8_t>(c.second_held << j), std::memory_order_relaxed);
      }
      if (c.first_body == c.second_body) std::atomic_ref<uint8_t>(g.lane_by_lane).store(1, std::memory_order_relaxed);
    }
  }, 1);
  // Placing moved each level's (band's) start to its end (the last piece's): one ending
  // inside a group fills the group's other lanes with its lane 0.
  const uint32_t* const ends = pieces > 1 ? piece_places.data() + (pieces - 1) * keys : start.data();
  for (std::size_t key = 0; key < keys; ++key) {
    const uint32_t end = ends[key];
    if (end % 8 == 0) continue;
    BondLanes& g = w.bond_lanes[end / 8];
    g.own = static_cast<uint8_t>((1u << (end % 8)) - 1u);
    const uint32_t first_held = g.first_held & 1u, second_held = g.second_held & 1u;
    for (uint32_t j = end % 8; j < 8; ++j) {
      g.first_end[j] = g.first_end[0];
      g.second_end[j] = g.second_end[0];
      g.rest[j] = g.rest[0];
      g.first_held = static_cast<uint8_t>(g.first_held | (first_held << j));
      g.second_held = static_cast<uint8_t>(g.second_held | (second_held << j));
    }
  }
  return true;
}

// Makes the groups afresh for the whole list; without them (false) the list order holds.
void schedule_bonds(World& w, std::size_t bodies) {
  w.bond_parts.parts = 0;
  cut_bond_bands(w.bond_parts, w.bond_scratch, bodies,
                 bond_part_count(w.bond_scratch.size() / 8, w.advanced.bond_iterations));
  resize_with_headroom(w.bond_places, w.bond_scratch.size());
  if (!schedule_bonds_from(w, 0, 0, bodies)) {
    w.bond_lanes.clear();
    w.bond_places.clear();
    return;
  }
  w.bond_spare_lanes = w.bond_lanes.size() * 8 - w.bond_scratch.size();
}

// A bond's test and constraint look up its rule, both kinds and both records (some 50 ns a
// bond): from a few hundred bonds (a mixed world of 10,000 particles holds 400-1,100) they
// take the pool, in pieces of fewer bonds than particle passes use, rather than keeping its
// threads waiting for this one.
constexpr std::size_t POOLED_BOND_TESTS = 128;
constexpr std::size_t BOND_TEST_GRAIN = 64;
// A long list (a mesh of 100,000 particles holds some 300,000 bonds) goes in pieces of
// 1,024: in pieces of 64, its thousands of pieces cost the pool about 0.17 ms a call more
// (a median of 1.27 ms against 1.10); pieces of 4,096 took as long as 1,024.
constexpr std::size_t LONG_BOND_TEST_LIST = 65536;
constexpr std::size_t LONG_BOND_TEST_GRAIN = 1024;

// The test takes the bonds in blocks of this many: each block's bonds are gathered first,
// with their constraints while their kinds and records are at hand, then their normals and
// pulls are worked out four at a time, apart from the gathering. Bond by bond, each bond's
// root and three divisions waited on each other inside the loop that gathers, and the
// constraint read the kinds and records again: at 100,000 particles of mesh the test took
// some 1.2 ms that way against 0.8 this way.
constexpr std::size_t BOND_TEST_BLOCK = 64;
static_assert(BOND_TEST_GRAIN % BOND_TEST_BLOCK == 0 && LONG_BOND_TEST_GRAIN % BOND_TEST_BLOCK == 0);

void fill_keep_kind_pairs(const KindTable& table, std::vector<KeepKindPair>& pairs);

// The reduced mass of a bond's ends of `pair`'s kinds, held or not: two free ends take the
// one worked out for the pair.
inline float keep_pair_mass(const KeepKindPair& pair, bool first_held, bool second_held) {
  return first_held || second_held ? reduced_mass(pair.first_mass, pair.second_mass, first_held, second_held)
                                   : pair.reduced_mass;
}

// unit_or_x of four differences (x, y) at once, lane by lane with its operations on its
// operands, so the bits are its own.
inline void unit_or_x_lanes(__m128 x, __m128 y, __m128& ux, __m128& uy) {
  const __m128 tiny = _mm_set1_ps(1e-6f), one = _mm_set1_ps(1.0f);
  const __m128 q = _mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y));
  const __m128 short_one = _mm_cmple_ps(q, tiny);
  const __m128 root = _mm_sqrt_ps(q);
  ux = _mm_or_ps(_mm_and_ps(short_one, one), _mm_andnot_ps(short_one, _mm_div_ps(x, root)));
  uy = _mm_andnot_ps(short_one, _mm_div_ps(y, root));
}

// What the test decides of a bond before the pull across it is known.
enum BondTestVerdict : uint8_t { TEST_DROPS, TEST_SETTLES, TEST_PULLS };

struct BondTestBlock {
  alignas(16) float dx[BOND_TEST_BLOCK];
  alignas(16) float dy[BOND_TEST_BLOCK];
  alignas(16) float dvx[BOND_TEST_BLOCK];
  alignas(16) float dvy[BOND_TEST_BLOCK];
  alignas(16) float mass[BOND_TEST_BLOCK];
  alignas(16) float force[BOND_TEST_BLOCK];
  uint8_t verdict[BOND_TEST_BLOCK];
  // The constraint of each bond, should it be kept: written for those alone and read only
  // for them, so not cleared with the block (clearing took some 6 % of the test).
  union Kept {
    Kept() {}
    BondConstraint at[BOND_TEST_BLOCK];
  } kept;
};

// What a block of the test found of the list as a whole.
struct BondTestNews {
  bool dropped = false;   // a bond broke
  bool mismatch = false;  // a placed bond's constraint is not the one it had
};

// The test and constraint of the bonds [from, to) (at most a block). A bond is kept when
// both ends are particles with bodies in both arrays, its rule still holds at their
// temperatures, and it is settling (which counts down here) or the pull across it, the
// ends' relative speed along it (the unit difference of their places, or x where they
// nearly meet) times their reduced mass over the step, is no more than the rule's break
// force (a NaN pull breaks it). Each kept bond's constraint is written over its last one,
// compared with it first where `compare` asks for it (the bonds placed before, below
// `placed_before`).
BondTestNews test_bond_block(World& w, const KeepKindPair* pairs, std::size_t from, std::size_t to,
                             std::size_t placed_before, bool compare, std::span<const BodyPose> poses,
                             std::span<const BodyVelocity> velocities, float dt, const WorldBounds& bounds) {
  const std::size_t n = w.particles.size(), bodies = std::min(poses.size(), velocities.size());
  const KindTable& table = *w.kinds;
  const std::size_t kind_count = table.kinds.size();
  const uint32_t* const kinds = w.particle_kind_indices.data();
  const Particle* const particles = w.particles.data();
  Bond* const bonds = w.bonds.data();
  BondTestBlock t;
  const std::size_t count = to - from;
  for (std::size_t k = 0; k < count; ++k) {
    Bond& bond = bonds[from + k];
    t.verdict[k] = TEST_DROPS;
    t.dx[k] = t.dy[k] = t.dvx[k] = t.dvy[k] = t.mass[k] = t.force[k] = 0.0f;
    if (bond.first >= n || bond.second >= n) continue;
    if (bond.first + FIRST_PARTICLE_BODY >= bodies || bond.second + FIRST_PARTICLE_BODY >= bodies) continue;
    const uint32_t ka = kinds[bond.first], kb = kinds[bond.second];
    const KeepKindPair& pair = pairs[static_cast<std::size_t>(ka) * kind_count + kb];
    if (pair.rule < 0) continue;
    const SimBondRule& rule = table.bond_rules[static_cast<std::size_t>(pair.rule)];
    const Particle& a = particles[bond.first];
    const Particle& b = particles[bond.second];
    if (too_hot(rule, a.temperature) || too_hot(rule, b.temperature)) continue;
    const std::size_t ia = bond.first + FIRST_PARTICLE_BODY, ib = bond.second + FIRST_PARTICLE_BODY;
    t.kept.at[k] = BondConstraint{static_cast<uint32_t>(ia), static_cast<uint32_t>(ib),
                                  pair_contact_distance(table, ka, kb), static_cast<uint8_t>(a.held),
                                  static_cast<uint8_t>(b.held)};
    if (bond.settle_steps > 0) {
      --bond.settle_steps;
      t.verdict[k] = TEST_SETTLES;
      continue;
    }
    const Vec2 d = minimum_image_delta(poses[ia].position, poses[ib].position, bounds);
    const Vec2 dv = velocities[ia].linear - velocities[ib].linear;
    t.verdict[k] = TEST_PULLS;
    t.dx[k] = d.x;
    t.dy[k] = d.y;
    t.dvx[k] = dv.x;
    t.dvy[k] = dv.y;
    t.mass[k] = keep_pair_mass(pair, a.held, b.held);
    t.force[k] = rule.break_force;
  }
  for (std::size_t k = count; k < (count + 3) / 4 * 4; ++k) {
    t.dx[k] = t.dy[k] = t.dvx[k] = t.dvy[k] = t.mass[k] = t.force[k] = 0.0f;
  }
  // unit_or_x of the difference, the dot product of the velocities' difference with it,
  // and the pull against the break force.
  const __m128 step = _mm_set1_ps(std::max(dt, 0.0001f));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  uint64_t holds = 0;
  for (std::size_t k = 0; k < count; k += 4) {
    __m128 nx, ny;
    unit_or_x_lanes(_mm_load_ps(t.dx + k), _mm_load_ps(t.dy + k), nx, ny);
    const __m128 rv = _mm_add_ps(_mm_mul_ps(_mm_load_ps(t.dvx + k), nx), _mm_mul_ps(_mm_load_ps(t.dvy + k), ny));
    const __m128 pull = _mm_div_ps(_mm_mul_ps(_mm_and_ps(rv, magnitude), _mm_load_ps(t.mass + k)), step);
    holds |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpge_ps(_mm_load_ps(t.force + k), pull))) << k;
  }
  BondTestNews news;
  uint8_t* const kept_marks = w.bond_kept.data();
  BondConstraint* const constraints = w.bond_scratch.data();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = from + k;
    const bool keep = t.verdict[k] == TEST_SETTLES || (t.verdict[k] == TEST_PULLS && ((holds >> k) & 1u) != 0);
    kept_marks[i] = keep ? 1 : 0;
    BondConstraint& c = constraints[i];
    const Bond& b = bonds[i];
    // A broken bond only has to be the one placed there: it leaves the groups below.
    if (compare && i < placed_before &&
        (c.first_body != b.first + FIRST_PARTICLE_BODY || c.second_body != b.second + FIRST_PARTICLE_BODY ||
         (keep && (c.rest != t.kept.at[k].rest || c.first_held != t.kept.at[k].first_held ||
                   c.second_held != t.kept.at[k].second_held)))) {
      news.mismatch = true;
      compare = false;
    }
    if (keep) {
      c = t.kept.at[k];
    } else {
      news.dropped = true;
    }
  }
  return news;
}

// Lane j of a group as a constraint of its own.
BondConstraint lane_bond(const BondLanes& g, uint32_t j) {
  return BondConstraint{g.first_end[j] / BODY_RECORD_BYTES, g.second_end[j] / BODY_RECORD_BYTES,
                        g.rest[j], static_cast<uint8_t>((g.first_held >> j) & 1u),
                        static_cast<uint8_t>((g.second_held >> j) & 1u)};
}

// One bond's position correction; true when it moved an end.
bool correct_bond(const BondConstraint& c, std::span<BodyPose> poses, const WorldBounds& bounds) {
  // Two held ends both stay where the pointer holds them: nothing moves, so it is no change.
  if (c.first_held && c.second_held) return false;
  Vec2& pa = poses[c.first_body].position;
  Vec2& pb = poses[c.second_body].position;
  Vec2 d = minimum_image_delta(pa, pb, bounds);
  float q = length_squared(d);
  if (std::fabs(q - c.rest * c.rest) <= c.rest * 0.0002f + 1e-8f) return false;
  float dist = q <= 1e-6f ? 0.0f : std::sqrt(q);
  Vec2 nrm = dist > 0.0f ? d / dist : Vec2{1.0f, 0.0f};
  Vec2 u = nrm * (dist - c.rest);
  if (length_squared(u) <= 1e-8f) return false;
  if (!c.first_held && !c.second_held) {
    pa -= u / 2.0f;
    pb += u / 2.0f;
  } else if (c.second_held && !c.first_held) {
    pa -= u;
  } else if (c.first_held && !c.second_held) {
    pb += u;
  }
  return true;
}

// One bond's share of the velocity pass: the ends' relative speed along the bond is taken
// away. Returns that speed.
float stop_bond_velocity(const BondConstraint& c, std::span<const BodyPose> poses,
                         std::span<BodyVelocity> velocities, const WorldBounds& bounds) {
  Vec2 nrm = unit_or_x(
      minimum_image_delta(poses[c.first_body].position, poses[c.second_body].position, bounds));
  Vec2& va = velocities[c.first_body].linear;
  Vec2& vb = velocities[c.second_body].linear;
  float f = glm::dot(va - vb, nrm);
  remove_normal_velocity(va, vb, nrm, f, c.first_held, c.second_held);
  return f;
}

// Runs `side_by_side` over the entries from the first on, and each entry's group it stops at
// (or every one, without the lanes for it) one lane at a time through `one`. The entries are
// the groups themselves, or a part's picks of them (`group_of` names an entry's group),
// which `marks` marks as they are taken (`side_by_side` those it takes, with the marks
// from its first entry on).
template <typename Entry, typename GroupOf, typename SideBySide, typename One>
void over_entries(std::span<const Entry> entries, GroupOf group_of, bool wide, GroupMarks marks,
                  SideBySide side_by_side, One one) {
  std::size_t i = 0;
  while (i < entries.size()) {
    if (wide) {
      GroupMarks rest = marks;
      if (rest.at != nullptr) {
        rest.at += i;
        rest.awaited += i;
      }
      i += side_by_side(entries.subspan(i), rest);
    }
    if (i == entries.size()) break;
    const BondLanes& g = group_of(entries[i]);
    for (uint32_t j = 0; j < 8; ++j) {
      if ((g.own >> j) & 1u) one(lane_bond(g, j));
    }
    mark_group_taken(marks, i);
    ++i;
  }
}

template <typename SideBySide, typename One>
void over_groups(std::span<const BondLanes> groups, bool wide, SideBySide side_by_side, One one) {
  over_entries(groups, [](const BondLanes& g) -> const BondLanes& { return g; }, wide, GroupMarks{},
               [&](std::span<const BondLanes> rest, GroupMarks) { return side_by_side(rest); }, one);
}

// Stops a bond's ends' speeds along it; true where that changed a speed by more than the
// passes count as still.
bool stop_bond_changes(const BondConstraint& c, std::span<const BodyPose> poses,
                       std::span<BodyVelocity> velocities, const WorldBounds& bounds) {
  if (c.first_held && c.second_held) return false;
  return std::fabs(stop_bond_velocity(c, poses, velocities, bounds)) > 0.0001f;
}

// What the parts' batches take their groups from.
struct PartPasses {
  std::span<const BondLanes> groups;
  std::span<BodyPose> poses;
  std::span<BodyVelocity> velocities;
  const WorldBounds* bounds;
  bool wide;
  uint32_t position_passes;
};

// The same over the picked groups, in their order.
template <typename SideBySide, typename One>
void over_picked_groups(const PartPasses& c, std::span<const uint32_t> picks, GroupMarks marks,
                        SideBySide side_by_side, One one) {
  over_entries(picks, [&](uint32_t p) -> const BondLanes& { return c.groups[p]; }, c.wide, marks,
               side_by_side, one);
}

bool correct_picked(const PartPasses& c, std::span<const uint32_t> picks, uint32_t pass,
                    GroupMarks marks) {
  bool moved = false;
  over_picked_groups(
      c, picks, marks,
      [&](std::span<const uint32_t> rest, GroupMarks rest_marks) {
        return correct_picked_bond_lanes(c.groups, rest, c.poses, pass == 0, rest_marks, moved);
      },
      [&](const BondConstraint& b) { moved |= correct_bond(b, c.poses, *c.bounds); });
  return moved;
}

bool stop_picked(const PartPasses& c, std::span<const uint32_t> picks, GroupMarks marks) {
  bool changed = false;
  over_picked_groups(
      c, picks, marks,
      [&](std::span<const uint32_t> rest, GroupMarks rest_marks) {
        return stop_picked_bond_lane_velocities(c.groups, rest, c.poses, c.velocities, rest_marks,
                                                changed);
      },
      [&](const BondConstraint& b) {
        changed |= stop_bond_changes(b, c.poses, c.velocities, *c.bounds);
      });
  return changed;
}

// The position passes, then the velocity pass.
bool pass_picked(void* context, std::span<const uint32_t> picks, uint32_t pass, GroupMarks marks) {
  const PartPasses& c = *static_cast<const PartPasses*>(context);
  return pass < c.position_passes ? correct_picked(c, picks, pass, marks) : stop_picked(c, picks, marks);
}

}  // namespace

bool update_bonds(World& w, std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                  float dt, const WorldBounds& bounds) {
  if (w.bonds.empty()) return false;
  // Within a substep the step's kind indices hold (nothing changes a kind): no refresh.
  ensure_kind_indices(w);
  // Each bond's test and constraint depend on that bond alone (the test counts down only
  // its own settling), so they run on the pool for many bonds; the kept ones then close
  // up in order. Only the passes below, where bonds share bodies, keep to one thread.
  // The passes' schedule depends on nothing but the kept bonds' constraints in list order.
  // The bond code's own edits since the last pass (breaking, pruning, capturing) keep each
  // listed bond's lane, and the last pass's constraints of the bonds placed then, beside the
  // list, and a bond dropped there or here leaves its group: the groups left still hold each
  // body's bonds in list order, and bonds captured since wait at the end of the list for
  // lanes of their own. Each placed bond's constraint is compared with the one it had, so
  // any other edit of the list, or a changed end, rest or held flag, makes the schedule
  // afresh. Comparing as the constraints are written keeps no copy of the list for it.
  const std::size_t total = w.bonds.size(), placed_before = w.bond_scratch.size();
  std::atomic<bool> mismatch{w.bond_places.size() != total || placed_before > total};
  std::atomic<bool> dropped{false};
  resize_with_headroom(w.bond_scratch, total);
  resize_with_headroom(w.bond_kept, total);
  fill_keep_kind_pairs(*w.kinds, w.bond_keep_pairs);
  const KeepKindPair* const pairs = w.bond_keep_pairs.data();
  const std::size_t blocks = (total + BOND_TEST_BLOCK - 1) / BOND_TEST_BLOCK;
  for_each_item(blocks, total >= POOLED_BOND_TESTS, [&](std::size_t block) {
    const std::size_t from = block * BOND_TEST_BLOCK, to = std::min(total, from + BOND_TEST_BLOCK);
    // Read before written: the flag's line stays shared while the list matches.
    const BondTestNews news = test_bond_block(w, pairs, from, to, placed_before,
                                              !mismatch.load(std::memory_order_relaxed), poses, velocities, dt, bounds);
    if (news.mismatch) mismatch.store(true, std::memory_order_relaxed);
    if (news.dropped) raise_flag(dropped);
  }, (total >= LONG_BOND_TEST_LIST ? LONG_BOND_TEST_GRAIN : BOND_TEST_GRAIN) / BOND_TEST_BLOCK);
  bool reuse = !mismatch.load(std::memory_order_relaxed);
  std::size_t placed_kept = placed_before;
  if (dropped.load(std::memory_order_relaxed)) {
    // The bonds before the first broken one stay where they are.
    std::size_t first_dropped = 0;
    while (w.bond_kept[first_dropped] != 0) ++first_dropped;
    const KeptBonds closed = close_up_bonds(w, first_dropped, total, placed_before, reuse);
    const std::size_t kept = closed.all;
    placed_kept = closed.counted;
    w.bond_scratch.resize(kept);
    if (w.bonds.empty()) {
      w.bond_places.clear();
      return false;
    }
    if (reuse) w.bond_places.resize(kept);
  }
  // With none placed, groups left from an earlier list may still be there: afresh.
  if (reuse && placed_kept == 0) reuse = false;
  if (reuse && placed_kept < w.bonds.size()) {
    reuse = schedule_bonds_from(w, placed_kept, w.bond_lanes.size(), poses.size());
  }
  // Broken bonds' lanes and the captured bonds' part-filled groups make the passes carry
  // lanes that do no work of their own: past a twelfth more than a fresh schedule had,
  // the groups are made afresh. A fresh schedule also costs the parts a deal, and in churn
  // the empty lanes cost the passes less than making the groups that much more often.
  reuse = reuse && w.bond_lanes.size() * 8 <= w.bond_scratch.size() + w.bond_spare_lanes +
                                                  w.bond_scratch.size() / 12;
  // Groups made for another number of parts than the pool's threads take now hold bonds
  // of two parts: afresh.
  const uint32_t parts_now = bond_part_count(w.bond_scratch.size() / 8, w.advanced.bond_iterations);
  if (parts_now > 1 && w.bond_parts.bands != parts_now) reuse = false;
  if (!reuse) schedule_bonds(w, poses.size());
  // Wraparound canvases and a list left without groups take the bonds one at a time in
  // list order; otherwise group after group, side by side where the processor has the
  // lanes for it.
  const bool in_groups = !w.bond_lanes.empty() && !wraps(bounds);
  const std::span<const BondLanes> groups(w.bond_lanes);
  const bool wide = wide_bond_lanes();
  // Many groups and several threads: the passes in parts, one part to a thread. Groups
  // made afresh are dealt out at once: the deal, on the pool, takes less than the passes
  // on the pool, which take a fifth of the passes on one thread (at 100,000 particles of
  // mesh some 1.3-1.8 ms, 2.5 and 11). Groups appended since the parts were dealt (the
  // bonds each frame captures) are dealt on to them, at their own share of that cost.
  uint32_t parts = in_groups ? bond_part_count(groups.size(), w.advanced.bond_iterations) : 1;
  if (parts > 1 && w.bond_parts.parts == parts && w.bond_parts.dealt < groups.size()) {
    add_bond_parts(w.bond_parts, groups, poses.size());
  }
  if (parts > 1 && w.bond_parts.parts != parts) make_bond_parts(w.bond_parts, groups, poses.size(), parts);
  if (parts > 1) {
    PartPasses c{groups, poses, velocities, &bounds, wide, w.advanced.bond_iterations};
    return run_bond_parts(w.bond_parts, w.advanced.bond_iterations, &c, pass_picked);
  }
  bool changed = false;
  for (uint32_t pass = 0; pass < w.advanced.bond_iterations; ++pass) {
    bool moved = false;
    if (!in_groups) {
      for (const BondConstraint& c : w.bond_scratch) moved |= correct_bond(c, poses, bounds);
    } else {
      over_groups(
          groups, wide,
          [&](std::span<const BondLanes> rest) { return correct_bond_lanes(rest, poses, pass == 0, moved); },
          [&](const BondConstraint& c) { moved |= correct_bond(c, poses, bounds); });
    }
    if (!moved) break;
    changed = true;
  }
  // The test kept only bonds whose bodies are in range of both arrays.
  auto stop_one = [&](const BondConstraint& c) {
    changed |= stop_bond_changes(c, poses, velocities, bounds);
  };
  if (!in_groups) {
    for (const BondConstraint& c : w.bond_scratch) stop_one(c);
    return changed;
  }
  over_groups(
      groups, wide,
      [&](std::span<const BondLanes> rest) {
        return stop_bond_lane_velocities(rest, poses, velocities, changed);
      },
      stop_one);
  return changed;
}

namespace {

[[gnu::always_inline]] inline bool allowed(const World& w, Bond& bond,
                                           std::span<BodyVelocity> velocities, float dt,
                                           const WorldBounds& bounds) {
  std::size_t limit = std::min(w.particles.size(), velocities.size());
  if (bond.first >= limit || bond.second >= limit) return false;
  const SimBondRule* rule = live_rule(w, w.particle_kind_indices, bond.first, bond.second);
  if (rule == nullptr) return false;
  const Particle& a = w.particles[bond.first];
  const Particle& b = w.particles[bond.second];
  Vec2 nrm = unit_or_x(minimum_image_delta(a.position, b.position, bounds));
  Vec2& va = velocities[bond.first].linear;
  Vec2& vb = velocities[bond.second].linear;
  float rv = glm::dot(va - vb, nrm);
  if (bond.settle_steps == 0) {
    float mu = pair_reduced_mass(w, w.particle_kind_indices, bond.first, bond.second);
    if (rule->break_force < std::fabs(rv) * mu / std::max(dt, 0.0001f)) return false;
  }
  remove_normal_velocity(va, vb, nrm, rv, a.held, b.held);
  return true;
}

}  // namespace

bool bond_allowed(const World& w, Bond& bond, std::span<BodyVelocity> velocities, float dt,
                  const WorldBounds& bounds) {
  return allowed(w, bond, velocities, dt, bounds);
}

namespace {

constexpr uint32_t HELD_END = 1u << 31;
constexpr uint32_t END_INDEX = HELD_END - 1;
constexpr uint32_t DROPPED_BOND = UINT32_MAX;

// From this many bonds on, and with a second thread, the step's test finds the terms on
// the pool first: below it the pool's start costs more than the walk saves, and one thread
// alone only adds the trip through the terms. The inline test takes some 45 ns a bond
// against the walk's 11, so a list of a few thousand (the bonds a mixed world of 10,000
// particles holds in the program's frames) already gains.
constexpr std::size_t KEEP_TERMS_MIN_BONDS = 1024;

// How a list's terms are cut into pieces. The walk waits for each piece in turn.
// - A short list (a mixed world of 10,000 particles holds a few thousand bonds): pieces of
//   256 in list order, so that the walk waits less for its first one and the list still
//   spreads over the threads.
// - A list of tens of thousands (a mesh of 10,000 particles): pieces of 1,024 in list order.
//   Its walk is short, and ordering a piece costs the pool about what the walk then saves:
//   the walk caught up with the pieces and waited.
// - A long list (a mesh of 100,000 particles) whose walk streams behind the pool
//   (keep_allowed_bonds): the walk takes each piece in the order found for it
//   (order_keep_piece), so a piece holds several rows of a mesh side by side. One thread
//   finds a full piece in the time the walk takes five, so the first pieces are shorter and
//   the pieces after them are found while the walk takes them.
// - A long list whose terms are found in a pass of their own ahead of the walk
//   (find_keep_terms_ahead), the walk then beside the conduction: pieces of 1,024 in list
//   order, as a list of tens of thousands. The walk in list order takes longer than in
//   ordered pieces, but it still ends before the conduction's passes, while the ordering
//   took about two fifths of the terms' pass, which the pool waits for: at 100,000
//   particles the stages of the terms and of the walk took some 0.4-0.6 ms less together.
enum class KeepPieces : uint8_t { short_list, in_list_order, ordered };

constexpr std::size_t KEEP_TERMS_SHORT_PIECE = 256;
constexpr std::size_t KEEP_TERMS_SHORT_LIST = 8192;
constexpr std::size_t KEEP_TERMS_LIST_PIECE = 1024;
constexpr std::size_t KEEP_TERMS_ORDERED_LIST = 65536;
constexpr std::size_t KEEP_TERMS_PIECE = 4096;
constexpr std::array<std::size_t, 7> SHORT_KEEP_PIECE_STARTS{0, 1024, 2048, 4096, 6144, 10240, 14336};
static_assert(KEEP_TERMS_PIECE <= KEEP_ORDER_MAX_PIECE);

// `streamed`: the walk follows the pool's threads as they find the pieces.
KeepPieces keep_pieces_for(std::size_t bonds, bool streamed) {
  if (bonds < KEEP_TERMS_SHORT_LIST) return KeepPieces::short_list;
  return bonds < KEEP_TERMS_ORDERED_LIST || !streamed ? KeepPieces::in_list_order : KeepPieces::ordered;
}

// The first bond of a piece of the terms.
std::size_t keep_piece_start(std::size_t piece, KeepPieces pieces) {
  if (pieces == KeepPieces::short_list) return piece * KEEP_TERMS_SHORT_PIECE;
  if (pieces == KeepPieces::in_list_order) return piece * KEEP_TERMS_LIST_PIECE;
  constexpr std::size_t shorts = SHORT_KEEP_PIECE_STARTS.size() - 1;
  if (piece <= shorts) return SHORT_KEEP_PIECE_STARTS[piece];
  return SHORT_KEEP_PIECE_STARTS[shorts] + (piece - shorts) * KEEP_TERMS_PIECE;
}

// Fills `pairs` with each pair of kinds' KeepKindPair: the terms of a bond then read one
// record for its kinds instead of the rule table and both kinds' records, and the reduced
// mass of two free ends, worked out once here, takes no division a bond. At 100,000
// particles of mesh the terms' pass took some 12 % less.
void fill_keep_kind_pairs(const KindTable& table, std::vector<KeepKindPair>& pairs) {
  const std::size_t kinds = table.kinds.size();
  resize_with_headroom(pairs, kinds * kinds);
  for (std::size_t a = 0; a < kinds; ++a) {
    for (std::size_t b = 0; b < kinds; ++b) {
      const float ma = table.kinds[a].mass, mb = table.kinds[b].mass;
      pairs[a * kinds + b] = {table.bond_rule_pairs[a * kinds + b], ma, mb, reduced_mass(ma, mb, false, false)};
    }
  }
}

// Everything of `allowed` that does not read a velocity, with the same operations on the
// same operands, but for the normal: it holds the difference of the ends' positions, which
// unit_normals then makes unit. `pairs` holds fill_keep_kind_pairs's records.
// `hot_rule` turns on where the bond's rule has a maximum temperature.
[[gnu::always_inline]] inline BondKeepTerms keep_terms(const World& w, const KeepKindPair* pairs, const Bond& bond,
                                                       std::size_t limit, const WorldBounds& bounds,
                                                       bool& hot_rule) {
  BondKeepTerms t;
  t.first = DROPPED_BOND;
  if (bond.first >= limit || bond.second >= limit) return t;
  const KindTable& table = *w.kinds;
  const uint32_t* const kinds = w.particle_kind_indices.data();
  const KeepKindPair& pair = pairs[static_cast<std::size_t>(kinds[bond.first]) * table.kinds.size() + kinds[bond.second]];
  if (pair.rule < 0) return t;
  const SimBondRule& rule = table.bond_rules[static_cast<std::size_t>(pair.rule)];
  hot_rule |= rule.has_maximum_temperature;
  const Particle& a = w.particles[bond.first];
  const Particle& b = w.particles[bond.second];
  if (too_hot(rule, a.temperature) || too_hot(rule, b.temperature)) return t;
  t.first = static_cast<uint32_t>(bond.first) | (a.held ? HELD_END : 0u);
  t.second = static_cast<uint32_t>(bond.second) | (b.held ? HELD_END : 0u);
  t.normal = minimum_image_delta(a.position, b.position, bounds);
  // An infinite break force is never below the pull, whatever the pull (NaN included).
  t.break_force = bond.settle_steps == 0 ? rule.break_force : std::numeric_limits<float>::infinity();
  t.reduced_mass = keep_pair_mass(pair, a.held, b.held);
  return t;
}

// unit_or_x of the differences in terms[0 .. count), four at a time: the same operations
// on the same operands, lane by lane, so the same bits. Bond by bond, each root and its two
// divisions waited on each other inside the terms' long loop; four at a time, apart from
// it, the terms of a mesh of 100,000 particles took some 1-2 % less.
void unit_normals(BondKeepTerms* terms, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    BondKeepTerms* const t = terms + i;
    __m128 nx, ny;
    unit_or_x_lanes(_mm_setr_ps(t[0].normal.x, t[1].normal.x, t[2].normal.x, t[3].normal.x),
                    _mm_setr_ps(t[0].normal.y, t[1].normal.y, t[2].normal.y, t[3].normal.y), nx, ny);
    alignas(16) float ux[4], uy[4];
    _mm_store_ps(ux, nx);
    _mm_store_ps(uy, ny);
    for (std::size_t k = 0; k < 4; ++k) t[k].normal = {ux[k], uy[k]};
  }
  for (; i < count; ++i) terms[i].normal = unit_or_x(terms[i].normal);
}

// The terms found piece by piece, in order of taking, by the pool's threads and the walk's
// own: each piece's bonds put in the order the walk takes them, and their terms in that
// order; a piece's flag turns on once its terms are all there.
struct KeepTermsFill {
  const World& w;
  std::span<BondKeepTerms> terms;
  std::span<uint16_t> order;
  std::span<uint32_t> found;  // by piece
  std::span<KeepOrderScratch> scratch;  // one a chunk of the pool's pass, then the walk's
  const KeepKindPair* pairs;
  std::size_t limit;
  const WorldBounds& bounds;
  KeepPieces pieces;
  alignas(64) std::atomic<std::size_t> next{0};
  std::atomic<bool> hot_rule{false};
};

// Finds the next piece nobody took; false when none is left.
bool find_next_piece(KeepTermsFill& f, KeepOrderScratch& scratch) {
  const std::size_t piece = f.next.fetch_add(1, std::memory_order_relaxed);
  if (piece >= f.found.size()) return false;
  const std::size_t from = keep_piece_start(piece, f.pieces);
  const std::size_t to = std::min(f.terms.size(), keep_piece_start(piece + 1, f.pieces));
  const std::span<uint16_t> order = f.order.subspan(from, to - from);
  if (f.pieces == KeepPieces::ordered) {
    order_keep_piece(scratch, std::span<const Bond>(f.w.bonds).subspan(from, to - from), f.limit, order);
  } else {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  }
  bool hot = false;
  for (std::size_t i = from; i < to; ++i) {
    f.terms[i] = keep_terms(f.w, f.pairs, f.w.bonds[from + order[i - from]], f.limit, f.bounds, hot);
  }
  unit_normals(f.terms.data() + from, to - from);
  if (hot) f.hot_rule.store(true, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(f.found[piece]).store(1, std::memory_order_release);
  return true;
}

void find_pieces(void* context, std::size_t chunk, std::size_t) {
  KeepTermsFill& f = *static_cast<KeepTermsFill*>(context);
  while (find_next_piece(f, f.scratch[chunk])) {
  }
}

// The walk over one piece's terms: returns the first bond it drops (`first_dropped` when none).
std::size_t walk_keep_piece(const BondKeepTerms* terms, const uint16_t* order, uint8_t* kept_marks,
                            std::span<BodyVelocity> velocities, float step, std::size_t from,
                            std::size_t to, std::size_t first_dropped) {
  for (std::size_t i = from; i < to; ++i) {
    const BondKeepTerms& t = terms[i];
    const std::size_t bond = from + order[i];
    bool kept = t.first != DROPPED_BOND;
    if (kept) {
      Vec2& va = velocities[t.first & END_INDEX].linear;
      Vec2& vb = velocities[t.second & END_INDEX].linear;
      const float rv = glm::dot(va - vb, t.normal);
      kept = !(t.break_force < std::fabs(rv) * t.reduced_mass / step);
      if (kept) remove_normal_velocity(va, vb, t.normal, rv, (t.first & HELD_END) != 0, (t.second & HELD_END) != 0);
    }
    kept_marks[bond] = kept ? 1 : 0;
    if (!kept) first_dropped = std::min(first_dropped, bond);
  }
  return first_dropped;
}

std::size_t keep_piece_count(std::size_t total, KeepPieces cut) {
  std::size_t pieces = 0;
  while (keep_piece_start(pieces, cut) < total) ++pieces;
  return pieces;
}

// The terms' storage and pieces for the whole list, and the fill the pool's `chunks` find
// them with.
KeepTermsFill begin_keep_terms(World& w, std::size_t limit, const WorldBounds& bounds, std::size_t chunks,
                               bool streamed) {
  const std::size_t total = w.bonds.size();
  resize_with_headroom(w.bond_keep_terms, total);
  resize_with_headroom(w.bond_keep_order, total);
  const KeepPieces cut = keep_pieces_for(total, streamed);
  assign_with_headroom(w.bond_keep_found, keep_piece_count(total, cut), 0u);
  if (w.bond_keep_scratch.size() < chunks + 1) w.bond_keep_scratch.resize(chunks + 1);
  fill_keep_kind_pairs(*w.kinds, w.bond_keep_pairs);
  return KeepTermsFill{w,     w.bond_keep_terms,      w.bond_keep_order, w.bond_keep_found, w.bond_keep_scratch,
                       w.bond_keep_pairs.data(), limit, bounds,            cut};
}

}  // namespace

// Any list the pool finds the terms of pays for finding them ahead: the step's walk then
// runs beside the conduction, where it would otherwise run alone after it, the pool idle
// once the terms are found. A mesh of 10,000 particles (some 29,000 bonds) walks for
// about 0.3 ms, a mixed world of 10,000 (a few thousand bonds) for a few hundredths.
bool keep_terms_ahead_pays(std::size_t bonds) {
  return bonds >= KEEP_TERMS_MIN_BONDS && pool_concurrency() >= 2;
}

bool find_keep_terms_ahead(World& w, std::size_t limit, const WorldBounds& bounds) {
  // A list whose last test met a rule that reads the temperatures most likely holds it
  // still: its terms would be found here only to be found again after the heat.
  if (!keep_terms_ahead_pays(w.bonds.size()) || limit > END_INDEX || w.bond_rules_read_temperatures) {
    return false;
  }
  const auto chunks = static_cast<std::size_t>(pool_concurrency());
  KeepTermsFill fill = begin_keep_terms(w, limit, bounds, chunks, false);
  run_on_pool(chunks, &fill, find_pieces, 1);
  w.bond_rules_read_temperatures = fill.hot_rule.load(std::memory_order_relaxed);
  return !w.bond_rules_read_temperatures;
}

std::size_t walk_keep_terms(World& w, std::span<BodyVelocity> velocities, float dt) {
  const std::size_t total = w.bonds.size();
  const KeepPieces cut = keep_pieces_for(total, false);
  const std::size_t pieces = keep_piece_count(total, cut);
  resize_with_headroom(w.bond_kept, total);
  std::size_t first_dropped = total;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t from = keep_piece_start(piece, cut);
    const std::size_t to = std::min(total, keep_piece_start(piece + 1, cut));
    first_dropped = walk_keep_piece(w.bond_keep_terms.data(), w.bond_keep_order.data(), w.bond_kept.data(),
                                    velocities, std::max(dt, 0.0001f), from, to, first_dropped);
  }
  return first_dropped;
}

void close_up_walked_bonds(World& w, std::size_t first_dropped) { close_up_kept(w, first_dropped); }

void keep_allowed_bonds(World& w, std::span<BodyVelocity> velocities, float dt,
                        const WorldBounds& bounds) {
  const std::size_t total = w.bonds.size();
  const std::size_t limit = std::min(w.particles.size(), velocities.size());
  // Each bond reads the velocities the bonds before it on its bodies left, so the test
  // walks on one thread. For a long list the terms that read no velocity are found on the
  // pool, with the order to take each piece in, and the walk streams them; a small list
  // takes the whole test inline, in list order.
  const int threads = pool_concurrency();
  if (total < KEEP_TERMS_MIN_BONDS || threads < 2 || limit > END_INDEX) {
    keep_bonds_and_places(w, [&](Bond& b) { return allowed(w, b, velocities, dt, bounds); });
    return;
  }
  const auto chunks = static_cast<std::size_t>(threads);
  KeepTermsFill fill = begin_keep_terms(w, limit, bounds, chunks, true);
  const KeepPieces cut = fill.pieces;
  const std::size_t pieces = keep_piece_count(total, cut);
  KeepOrderScratch& own = w.bond_keep_scratch[chunks];
  // The pool's threads find the terms while this one walks behind them; where it catches
  // up with a piece nobody took yet, it finds that one itself.
  const bool pooled = pool::begin_pass(chunks, 1, &fill, find_pieces);
  resize_with_headroom(w.bond_kept, total);
  const float step = std::max(dt, 0.0001f);
  std::size_t first_dropped = total;
  const BondKeepTerms* terms = w.bond_keep_terms.data();
  const uint16_t* order = w.bond_keep_order.data();
  uint8_t* kept_marks = w.bond_kept.data();
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    while (std::atomic_ref<uint32_t>(w.bond_keep_found[piece]).load(std::memory_order_acquire) == 0) {
      // Only the piece it waits for, if nobody took it yet: a later one would hold it
      // up once that piece is there.
      if (fill.next.load(std::memory_order_relaxed) > piece || !find_next_piece(fill, own)) pool::cpu_relax();
    }
    const std::size_t from = keep_piece_start(piece, cut);
    const std::size_t to = std::min(total, keep_piece_start(piece + 1, cut));
    first_dropped = walk_keep_piece(terms, order, kept_marks, velocities, step, from, to, first_dropped);
  }
  if (pooled) pool::finish_pass();
  w.bond_rules_read_temperatures = fill.hot_rule.load(std::memory_order_relaxed);
  close_up_kept(w, first_dropped);
}

void rebuild_bond_tables(World& w) {
  w.thermal_cache.clear();
  std::vector<uint64_t>& changed = w.changed_particles;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  if (!changed.empty()) {
    auto untouched = [&](const ParticlePair& p) {
      return !std::binary_search(changed.begin(), changed.end(), p.lower) &&
             !std::binary_search(changed.begin(), changed.end(), p.higher);
    };
    auto untouched_contact = [&](uint64_t finder, uint64_t partner) {
      return untouched(ParticlePair{static_cast<uint32_t>(finder), static_cast<uint32_t>(partner)});
    };
    contact_rows_retain(w.charge_contacts[0], untouched_contact);
    pair_set_retain(w.contact_pairs, untouched);
  }
  ensure_kind_indices(w);
  reset_tables(w);
  w.bond_places.clear();  // the list may have changed in any way: the passes start afresh
  std::size_t kept = 0;
  for (const Bond& b : w.bonds) {
    if (bond_candidate_allowed(w, b.first, b.second)) w.bonds[kept++] = b;
  }
  w.bonds.resize(kept);
  repulsion_flags_from_bonds(w);
}

void rebuild_repulsion_flags(World& w) {
  if (!w.bonds.empty()) ensure_kind_indices(w);
  repulsion_flags_from_bonds(w);
}

namespace {

uint8_t repulsion_marks(const SimBondRule& rule, std::span<const uint32_t> kinds, uint64_t first,
                        uint64_t second) {
  const uint32_t kf = kinds[first], ks = kinds[second];
  int first_side = rule.in_first[kf] && rule.in_second[ks] ? 1 : 2;
  int second_side = 3 - first_side;
  auto disables = [&](int side) { return side == 1 ? rule.disable_side1 : rule.disable_side2; };
  return static_cast<uint8_t>((disables(first_side) ? PRUNE_FIRST_REPELS_NOT : 0) |
                              (disables(second_side) ? PRUNE_SECOND_REPELS_NOT : 0));
}

void disable_repulsion(World& w, const SimBondRule& rule, uint64_t first, uint64_t second) {
  const uint8_t marks = repulsion_marks(rule, w.particle_kind_indices, first, second);
  if ((marks & PRUNE_FIRST_REPELS_NOT) != 0) w.repulsion_disabled[first] = 1;
  if ((marks & PRUNE_SECOND_REPELS_NOT) != 0) w.repulsion_disabled[second] = 1;
}

void repulsion_flags_from_bonds(World& w) {
  std::size_t n = w.particles.size();
  w.repulsion_disabled.assign(n, 0);
  for (const Bond& b : w.bonds) {
    if (b.first >= n || b.second >= n) continue;
    const SimBondRule* rule =
        bond_rule(*w.kinds, w.particle_kind_indices[b.first], w.particle_kind_indices[b.second]);
    if (rule != nullptr) disable_repulsion(w, *rule, b.first, b.second);
  }
}

}  // namespace

}  // namespace sorvane
