// The bond passes over the World's bond list and tables.
#include "simulation/bonds.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <emmintrin.h>

#include "simulation/bond_wide_lanes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

namespace sorvane {

namespace {

bool too_hot(const SimBondRule& rule, float t) {
  return rule.has_maximum_temperature && t > rule.maximum_temperature;
}

// The rule of a pair when it still holds at the particles' temperatures.
const SimBondRule* live_rule(const World& w, std::span<const uint32_t> kinds, uint64_t a,
                             uint64_t b) {
  const SimBondRule* rule = bond_rule(*w.kinds, kinds[a], kinds[b]);
  if (rule == nullptr) return nullptr;
  if (too_hot(*rule, w.particles[a].temperature) || too_hot(*rule, w.particles[b].temperature)) {
    return nullptr;
  }
  return rule;
}

float pair_reduced_mass(const World& w, std::span<const uint32_t> kinds, uint64_t a,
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
void remove_normal_velocity(Vec2& va, Vec2& vb, Vec2 n, float rv, bool a_held, bool b_held) {
  if (!a_held && !b_held) {
    va -= n * (rv / 2.0f);
    vb += n * (rv / 2.0f);
  } else if (b_held && !a_held) {
    va -= n * rv;
  } else if (a_held && !b_held) {
    vb += n * rv;
  }
}

// Repulsion flags from the bonds, with `bond_candidates` already fresh.
void repulsion_flags_from_bonds(World& w);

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
  if (!has_free_slot(w, a, t.kinds[w.bond_candidates[a]]) ||
      !has_free_slot(w, b, t.kinds[w.bond_candidates[b]])) {
    return false;
  }
  if (live_rule(w, w.bond_candidates, a, b) == nullptr) return false;
  register_bond(w, a, b);
  return true;
}

bool among_partners(const World& w, uint64_t l, uint64_t m) {
  for (uint8_t s = 0; s < w.bond_counts[l]; ++s) {
    if (w.bond_slots[l][s] == m) return true;
  }
  return false;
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

void refresh_bond_kinds(World& w) {
  // Reuse the step's lookup, then keep a copy the step does not overwrite.
  ensure_kind_indices(w);
  w.bond_candidates.assign(w.particle_kind_indices.begin(), w.particle_kind_indices.end());
}

void form_bonds(World& w, const WorldBounds& bounds) {
  w.bonds_formed = false;
  const KindTable& t = *w.kinds;
  std::size_t n = w.particles.size();
  bool any_bondable = false;
  if (n >= 2) {
    refresh_bond_kinds(w);
    for (uint32_t k : w.bond_candidates) {
      if (t.kinds[k].max_bonds > 0) {
        any_bondable = true;
        break;
      }
    }
  }
  if (!any_bondable) {
    w.bonds.clear();
    w.bond_counts.clear();
    w.bond_slots.clear();
    w.repulsion_disabled.clear();
    clear_grid(w.bond_grid);
    return;
  }
  std::size_t kinds = t.kinds.size();
  w.kind_counts.assign(kinds, 0);
  for (uint32_t k : w.bond_candidates) ++w.kind_counts[k];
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
  // Prune in place, keeping order, and register what stays: a bond is dropped when an end
  // is gone or its rule no longer holds, or when a slot row is full (which only a broken
  // invariant can cause; dropping keeps the table in bounds). The slot test sees exactly
  // the bonds kept before it, as a prune followed by a registering pass would.
  reset_tables(w);
  std::size_t kept = 0;
  for (const Bond& b : w.bonds) {
    if (b.first >= n || b.second >= n) continue;
    if (live_rule(w, w.bond_candidates, b.first, b.second) == nullptr) continue;
    if (w.bond_counts[b.first] >= MAX_BOND_SLOTS || w.bond_counts[b.second] >= MAX_BOND_SLOTS ||
        b.first == b.second) {
      continue;
    }
    register_bond(w, b.first, b.second);
    w.bonds[kept++] = b;
  }
  w.bonds.resize(kept);
  float cell = std::max(t.max_bond_distance, 0.44f);
  bool wrap = wraps(bounds);
  CellXY counts = wrap_cell_counts(bounds, cell);
  begin_grid(w.bond_grid, cell);
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t k = w.bond_candidates[i];
    if (!w.bond_candidate_flags[k] || !has_free_slot(w, i, t.kinds[k])) continue;
    CellXY c = wrap_cell(w.particles[i].position, bounds, cell);
    grid_add(w.bond_grid, static_cast<uint32_t>(i), CellKey{c.x, c.y, 0});
  }
  build_grid(w.bond_grid);
  // New bonds go straight after the kept ones: nothing in the search reads the bond list,
  // only the partner slots, so no separate list of them is kept.
  const std::size_t kept_bonds = w.bonds.size();
  // The grid's members are the particles that could still bond, in ascending order, and a
  // slot once taken stays taken: walking them is walking every particle that can. Each
  // member's neighbourhood comes from the build's table (rows from below, each from the
  // left, as the search goes) rather than from nine lookups of shifted keys; a wrapping
  // canvas takes its neighbours across the edges by key.
  const SpatialGrid& grid = w.bond_grid;
  for (std::size_t j = 0; j < grid.members.size(); ++j) {
    const uint32_t l = grid.members[j];
    uint32_t kl = w.bond_candidates[l];
    if (!has_free_slot(w, l, t.kinds[kl])) continue;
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
        for (uint32_t m : list) {
          if (m <= l) continue;
          uint32_t km = w.bond_candidates[m];
          if (!has_free_slot(w, l, t.kinds[kl]) || !has_free_slot(w, m, t.kinds[km])) continue;
          const SimBondRule* rule = live_rule(w, w.bond_candidates, l, m);
          if (rule == nullptr || among_partners(w, l, m)) continue;
          Vec2 d = minimum_image_delta(pl.position, w.particles[m].position, bounds);
          float reach = t.kinds[kl].collision_radius + t.kinds[km].collision_radius +
                        rule->capture_margin;
          if (!(std::sqrt(length_squared(d)) <= reach)) continue;
          w.bonds.push_back(Bond{l, m, 1});
          register_bond(w, l, m);
        }
      }
      if (!has_free_slot(w, l, t.kinds[kl])) break;
    }
  }
  w.bonds_formed = w.bonds.size() > kept_bonds;
  repulsion_flags_from_bonds(w);
}

namespace {

bool bond_still_allowed(World& w, const std::vector<uint32_t>& kinds, Bond& bond,
                        std::span<const BodyPose> poses,
                        std::span<const BodyVelocity> velocities, float dt,
                        const WorldBounds& bounds) {
  std::size_t n = w.particles.size();
  std::size_t bodies = std::min(poses.size(), velocities.size());
  if (bond.first >= n || bond.second >= n) return false;
  if (bond.first + FIRST_PARTICLE_BODY >= bodies || bond.second + FIRST_PARTICLE_BODY >= bodies) {
    return false;
  }
  const SimBondRule* rule = live_rule(w, kinds, bond.first, bond.second);
  if (rule == nullptr) return false;
  std::size_t a = bond.first + FIRST_PARTICLE_BODY, b = bond.second + FIRST_PARTICLE_BODY;
  Vec2 nrm = unit_or_x(minimum_image_delta(poses[a].position, poses[b].position, bounds));
  if (bond.settle_steps > 0) {
    --bond.settle_steps;
    return true;
  }
  float rv = glm::dot(velocities[a].linear - velocities[b].linear, nrm);
  float mu = pair_reduced_mass(w, kinds, bond.first, bond.second);
  return rule->break_force >= std::fabs(rv) * mu / std::max(dt, 0.0001f);
}

// The kept bonds' constraints in an order that gives the list order's results: by level,
// where a bond's level is one more than the highest level of the earlier bonds that share
// a body with it. Every body then meets its bonds in list order, each bond reading what
// the bonds before it left, but the bonds of one level share no body, so the processor
// overlaps their square roots and divisions instead of waiting out each bond's in turn.
// Each bond keeps its level in two bytes of its constraint that would otherwise be
// padding, as a body's level does: only a chain of bonds listed end to end could climb
// past that, and such a list keeps its own order.
std::span<const uint32_t> bonds_in_levels(World& w, std::size_t bodies) {
  const std::size_t total = w.bond_scratch.size();
  std::vector<uint16_t>& body_level = w.bond_body_levels;
  std::vector<uint32_t>& start = w.bond_level_starts;
  std::vector<uint32_t>& order = w.bond_order;
  resize_with_headroom(order, total);
  auto next_level = [&](const BondConstraint& c) {
    const uint32_t l = std::max(body_level[c.first_body], body_level[c.second_body]) + 1u;
    if (l <= UINT16_MAX) {
      body_level[c.first_body] = static_cast<uint16_t>(l);
      body_level[c.second_body] = static_cast<uint16_t>(l);
    }
    return l;
  };
  body_level.assign(bodies, 0);
  start.clear();
  for (BondConstraint& c : w.bond_scratch) {
    const uint32_t l = next_level(c);
    if (l > UINT16_MAX) {
      start.clear();
      for (std::size_t i = 0; i < total; ++i) order[i] = static_cast<uint32_t>(i);
      return {order.data(), total};
    }
    c.level = static_cast<uint16_t>(l);
    if (start.size() < l + 2) start.resize(l + 2, 0);
    ++start[l + 1];
  }
  for (std::size_t l = 1; l < start.size(); ++l) start[l] += start[l - 1];
  for (std::size_t i = 0; i < total; ++i) {
    order[start[w.bond_scratch[i].level]++] = static_cast<uint32_t>(i);
  }
  // Placing moved each level's start to its end, which is where the next level starts.
  return {order.data(), total};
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

// The four constraints at places k .. k + 3 of the level order: one group of a level.
struct BondConstraints4 {
  const BondConstraint* c[4];
};
BondConstraints4 four_in_order(const std::vector<BondConstraint>& constraints,
                               std::span<const uint32_t> order, std::size_t k) {
  return {{&constraints[order[k]], &constraints[order[k + 1]], &constraints[order[k + 2]],
           &constraints[order[k + 3]]}};
}

// The eight at places k .. k + 7, for the eight-bond forms.
struct BondConstraints8 {
  const BondConstraint* c[8];
};
BondConstraints8 eight_in_order(const std::vector<BondConstraint>& constraints,
                                std::span<const uint32_t> order, std::size_t k) {
  BondConstraints8 eight;
  for (std::size_t j = 0; j < 8; ++j) eight.c[j] = &constraints[order[k + j]];
  return eight;
}

// A bond from a body to itself writes one end over the other, which only the one-at-a-time
// form does as the list order does.
bool bond_to_itself(const BondConstraint* const* c) {
  return c[0]->first_body == c[0]->second_body || c[1]->first_body == c[1]->second_body ||
         c[2]->first_body == c[2]->second_body || c[3]->first_body == c[3]->second_body;
}

// The four bonds' first (or second) ends side by side: four x and four y. Both four-bond
// passes read and write their ends' pairs of floats through these, inlined, so that the
// lanes stay in registers.
struct FourLanes {
  __m128 x;
  __m128 y;
};

template <typename Place>
[[gnu::always_inline]] inline FourLanes load_four(const BondConstraint* const* c, bool second, Place place) {
  auto at = [&](int j) {
    return reinterpret_cast<const __m64*>(&place(second ? c[j]->second_body : c[j]->first_body));
  };
  // Two lanes' (x, y) per register, then split into the x and y of all four.
  const __m128 lo = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(0)), at(1));
  const __m128 hi = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(2)), at(3));
  return {_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

template <typename Place>
[[gnu::always_inline]] inline void store_four(const BondConstraint* const* c, bool second, Place place, FourLanes v) {
  auto at = [&](int j) {
    return reinterpret_cast<__m64*>(&place(second ? c[j]->second_body : c[j]->first_body));
  };
  const __m128 lo = _mm_unpacklo_ps(v.x, v.y), hi = _mm_unpackhi_ps(v.x, v.y);
  _mm_storel_pi(at(0), lo);
  _mm_storeh_pi(at(1), lo);
  _mm_storel_pi(at(2), hi);
  _mm_storeh_pi(at(3), hi);
}

// Whether each lane's first (or second) end is held, as a lane mask.
[[gnu::always_inline]] inline __m128 held_four(const BondConstraint* const* c, bool second) {
  auto held = [&](int j) -> int { return second ? c[j]->second_held : c[j]->first_held; };
  return _mm_castsi128_ps(
      _mm_cmpgt_epi32(_mm_set_epi32(held(3), held(2), held(1), held(0)), _mm_setzero_si128()));
}

[[gnu::always_inline]] inline __m128 pick(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// Four bonds of one level corrected side by side: they share no body, so reading all
// eight ends before writing any is what taking them in turn would read. Each lane does
// correct_bond's operations in its order (a plain difference: no wraparound), so the bits
// are the same; the square roots and divisions go four to an instruction.
bool correct_four_bonds(const BondConstraint* const* c, std::span<BodyPose> poses) {
  auto position = [&](uint32_t body) -> Vec2& { return poses[body].position; };
  const FourLanes a = load_four(c, false, position);
  const FourLanes b = load_four(c, true, position);
  const __m128 ax = a.x, ay = a.y, bx = b.x, by = b.y;
  const __m128 r = _mm_set_ps(c[3]->rest, c[2]->rest, c[1]->rest, c[0]->rest);
  const __m128 held_a = held_four(c, false);
  const __m128 held_b = held_four(c, true);

  const __m128 dx = _mm_sub_ps(ax, bx);
  const __m128 dy = _mm_sub_ps(ay, by);
  const __m128 q = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 off = _mm_and_ps(_mm_sub_ps(q, _mm_mul_ps(r, r)), magnitude);
  const __m128 at_rest =
      _mm_cmple_ps(off, _mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.0002f)), _mm_set1_ps(1e-8f)));
  const __m128 dist = _mm_andnot_ps(_mm_cmple_ps(q, _mm_set1_ps(1e-6f)), _mm_sqrt_ps(q));
  const __m128 apart = _mm_cmpgt_ps(dist, _mm_setzero_ps());
  const __m128 nx =
      _mm_or_ps(_mm_and_ps(apart, _mm_div_ps(dx, dist)), _mm_andnot_ps(apart, _mm_set1_ps(1.0f)));
  const __m128 ny = _mm_and_ps(apart, _mm_div_ps(dy, dist));
  const __m128 stretch = _mm_sub_ps(dist, r);
  const __m128 ux = _mm_mul_ps(nx, stretch);
  const __m128 uy = _mm_mul_ps(ny, stretch);
  const __m128 small =
      _mm_cmple_ps(_mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy)), _mm_set1_ps(1e-8f));
  const __m128 still = _mm_or_ps(_mm_or_ps(at_rest, small), _mm_and_ps(held_a, held_b));

  // A free end takes half the correction, or all of it when the other end is held; an end
  // that does not move is written back as it was. Halving by a product is exact, as the
  // division is, and leaves the divider free.
  const __m128 half_x = _mm_mul_ps(ux, _mm_set1_ps(0.5f));
  const __m128 half_y = _mm_mul_ps(uy, _mm_set1_ps(0.5f));
  const __m128 moves_a = _mm_cmpeq_ps(_mm_or_ps(still, held_a), _mm_setzero_ps());
  const __m128 moves_b = _mm_cmpeq_ps(_mm_or_ps(still, held_b), _mm_setzero_ps());
  const __m128 nax = pick(moves_a, _mm_sub_ps(ax, pick(held_b, ux, half_x)), ax);
  const __m128 nay = pick(moves_a, _mm_sub_ps(ay, pick(held_b, uy, half_y)), ay);
  const __m128 nbx = pick(moves_b, _mm_add_ps(bx, pick(held_a, ux, half_x)), bx);
  const __m128 nby = pick(moves_b, _mm_add_ps(by, pick(held_a, uy, half_y)), by);
  store_four(c, false, position, {nax, nay});
  store_four(c, true, position, {nbx, nby});
  return _mm_movemask_ps(still) != 15;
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

// The velocity pass for four bonds of one level, none with both ends held, side by side
// as correct_four_bonds does it; true when one of them changed a velocity by more than the
// pass counts as still.
bool stop_four_bond_velocities(const BondConstraint* const* c, std::span<const BodyPose> poses,
                               std::span<BodyVelocity> velocities) {
  auto position = [&](uint32_t body) -> const Vec2& { return poses[body].position; };
  auto speed = [&](uint32_t body) -> Vec2& { return velocities[body].linear; };
  const FourLanes pa = load_four(c, false, position);
  const FourLanes pb = load_four(c, true, position);
  const FourLanes va = load_four(c, false, speed);
  const FourLanes vb = load_four(c, true, speed);
  const __m128 dx = _mm_sub_ps(pa.x, pb.x);
  const __m128 dy = _mm_sub_ps(pa.y, pb.y);
  const __m128 vax = va.x, vay = va.y, vbx = vb.x, vby = vb.y;
  const __m128 held_a = held_four(c, false);
  const __m128 held_b = held_four(c, true);

  const __m128 q = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  const __m128 close = _mm_cmple_ps(q, _mm_set1_ps(1e-6f));
  const __m128 len = _mm_sqrt_ps(q);
  const __m128 nx = pick(close, _mm_set1_ps(1.0f), _mm_div_ps(dx, len));
  const __m128 ny = _mm_andnot_ps(close, _mm_div_ps(dy, len));
  const __m128 f = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(vax, vbx), nx),
                              _mm_mul_ps(_mm_sub_ps(vay, vby), ny));
  // A free end takes half the speed away, or all of it when the other end is held.
  const __m128 half = _mm_mul_ps(f, _mm_set1_ps(0.5f));
  const __m128 share_a = pick(held_b, f, half), share_b = pick(held_a, f, half);
  const __m128 nvax = pick(held_a, vax, _mm_sub_ps(vax, _mm_mul_ps(nx, share_a)));
  const __m128 nvay = pick(held_a, vay, _mm_sub_ps(vay, _mm_mul_ps(ny, share_a)));
  const __m128 nvbx = pick(held_b, vbx, _mm_add_ps(vbx, _mm_mul_ps(nx, share_b)));
  const __m128 nvby = pick(held_b, vby, _mm_add_ps(vby, _mm_mul_ps(ny, share_b)));
  store_four(c, false, speed, {nvax, nvay});
  store_four(c, true, speed, {nvbx, nvby});
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  return _mm_movemask_ps(_mm_cmpgt_ps(_mm_and_ps(f, magnitude), _mm_set1_ps(0.0001f))) != 0;
}

}  // namespace

bool update_bonds(World& w, std::span<BodyPose> poses, std::span<BodyVelocity> velocities,
                  float dt, const WorldBounds& bounds) {
  if (w.bonds.empty()) return false;
  // Within a substep the step's kind indices hold (nothing changes a kind): no copy.
  const bool held = w.kind_indices_held && w.particle_kind_indices.size() == w.particles.size();
  if (!held) refresh_bond_kinds(w);
  const std::vector<uint32_t>& kinds = held ? w.particle_kind_indices : w.bond_candidates;
  // Each bond's test and constraint depend on that bond alone (the test counts down only
  // its own settling), so they run on the pool for many bonds; the kept ones then close
  // up in order. Only the passes below, where bonds share bodies, keep to one thread.
  // The passes' schedule depends on nothing but the kept bonds' ends in list order: when
  // every bond is kept and each has the ends of the constraint it replaces, the bonds are
  // the ones the last pass scheduled, listed the same, and that schedule still holds.
  // Comparing as the constraints are written keeps no copy of the list for it.
  const std::size_t total = w.bonds.size();
  std::atomic<bool> list_changed{w.bond_scratch.size() != total || w.bond_order.size() != total};
  resize_with_headroom(w.bond_scratch, total);
  resize_with_headroom(w.bond_kept, total);
  for_each_particle(total, [&](std::size_t i) {
    Bond& b = w.bonds[i];
    const bool keep = bond_still_allowed(w, kinds, b, poses, velocities, dt, bounds);
    w.bond_kept[i] = keep ? 1 : 0;
    BondConstraint& c = w.bond_scratch[i];
    const uint32_t first = static_cast<uint32_t>(b.first + FIRST_PARTICLE_BODY);
    const uint32_t second = static_cast<uint32_t>(b.second + FIRST_PARTICLE_BODY);
    // Read before written: the flag's line stays shared while nothing changes.
    if ((!keep || c.first_body != first || c.second_body != second) &&
        !list_changed.load(std::memory_order_relaxed)) {
      list_changed.store(true, std::memory_order_relaxed);
    }
    if (!keep) return;
    c = BondConstraint{first, second, pair_contact_distance(*w.kinds, kinds[b.first], kinds[b.second]),
                       static_cast<uint8_t>(w.particles[b.first].held),
                       static_cast<uint8_t>(w.particles[b.second].held)};
  });
  std::span<const uint32_t> order(w.bond_order.data(), total);
  if (list_changed.load(std::memory_order_relaxed)) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < total; ++i) {
      if (w.bond_kept[i] == 0) continue;
      w.bonds[kept] = w.bonds[i];
      w.bond_scratch[kept] = w.bond_scratch[i];
      ++kept;
    }
    w.bonds.resize(kept);
    w.bond_scratch.resize(kept);
    if (w.bonds.empty()) return false;
    order = bonds_in_levels(w, poses.size());
  }
  // The list order (a chain too long for levels) and wraparound canvases take the bonds
  // one at a time; otherwise each level goes eight bonds at a time where the processor
  // has the lanes for it, then four at a time.
  const std::span<const uint32_t> level_ends =
      w.bond_level_starts.size() > 1 && !wraps(bounds)
          ? std::span<const uint32_t>(w.bond_level_starts).subspan(1)
          : std::span<const uint32_t>();
  const bool wide = wide_bond_lanes();
  bool changed = false;
  for (uint32_t pass = 0; pass < w.advanced.bond_iterations; ++pass) {
    bool moved = false;
    if (level_ends.empty()) {
      for (const uint32_t i : order) moved |= correct_bond(w.bond_scratch[i], poses, bounds);
    } else {
      std::size_t k = 0;
      for (const uint32_t end : level_ends) {
        for (; wide && k + 8 <= end; k += 8) {
          const BondConstraints8 eight = eight_in_order(w.bond_scratch, order, k);
          if (bond_to_itself(eight.c) || bond_to_itself(eight.c + 4)) {
            for (const BondConstraint* c : eight.c) moved |= correct_bond(*c, poses, bounds);
          } else {
            moved |= correct_eight_bonds(eight.c, poses);
          }
        }
        for (; k + 4 <= end; k += 4) {
          const BondConstraints4 four = four_in_order(w.bond_scratch, order, k);
          if (bond_to_itself(four.c)) {
            for (const BondConstraint* c : four.c) moved |= correct_bond(*c, poses, bounds);
          } else {
            moved |= correct_four_bonds(four.c, poses);
          }
        }
        for (; k < end; ++k) moved |= correct_bond(w.bond_scratch[order[k]], poses, bounds);
      }
    }
    if (!moved) break;
    changed = true;
  }
  std::size_t bodies = std::min(poses.size(), velocities.size());
  auto stop_one = [&](const BondConstraint& c) {
    if (c.first_body >= bodies || c.second_body >= bodies) return;
    if (c.first_held && c.second_held) return;
    if (std::fabs(stop_bond_velocity(c, poses, velocities, bounds)) > 0.0001f) changed = true;
  };
  if (level_ends.empty()) {
    for (const uint32_t i : order) stop_one(w.bond_scratch[i]);
    return changed;
  }
  auto one_at_a_time = [&](const BondConstraint* const* four) {
    if (bond_to_itself(four)) return true;
    for (int j = 0; j < 4; ++j) {
      const BondConstraint& c = *four[j];
      if (c.first_body >= bodies || c.second_body >= bodies) return true;
      if (c.first_held && c.second_held) return true;
    }
    return false;
  };
  std::size_t k = 0;
  for (const uint32_t end : level_ends) {
    for (; wide && k + 8 <= end; k += 8) {
      const BondConstraints8 eight = eight_in_order(w.bond_scratch, order, k);
      if (one_at_a_time(eight.c) || one_at_a_time(eight.c + 4)) {
        for (const BondConstraint* c : eight.c) stop_one(*c);
      } else if (stop_eight_bond_velocities(eight.c, poses, velocities)) {
        changed = true;
      }
    }
    for (; k + 4 <= end; k += 4) {
      const BondConstraints4 four = four_in_order(w.bond_scratch, order, k);
      if (one_at_a_time(four.c)) {
        for (const BondConstraint* c : four.c) stop_one(*c);
      } else if (stop_four_bond_velocities(four.c, poses, velocities)) {
        changed = true;
      }
    }
    for (; k < end; ++k) stop_one(w.bond_scratch[order[k]]);
  }
  return changed;
}

bool bond_allowed(const World& w, Bond& bond, std::span<BodyVelocity> velocities, float dt,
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
  refresh_bond_kinds(w);
  reset_tables(w);
  std::size_t kept = 0;
  for (const Bond& b : w.bonds) {
    if (bond_candidate_allowed(w, b.first, b.second)) w.bonds[kept++] = b;
  }
  w.bonds.resize(kept);
  repulsion_flags_from_bonds(w);
}

void rebuild_repulsion_flags(World& w) {
  if (!w.bonds.empty()) refresh_bond_kinds(w);
  repulsion_flags_from_bonds(w);
}

namespace {

void repulsion_flags_from_bonds(World& w) {
  std::size_t n = w.particles.size();
  w.repulsion_disabled.assign(n, 0);
  for (const Bond& b : w.bonds) {
    if (b.first >= n || b.second >= n) continue;
    uint32_t kf = w.bond_candidates[b.first], ks = w.bond_candidates[b.second];
    const SimBondRule* rule = bond_rule(*w.kinds, kf, ks);
    if (rule == nullptr) continue;
    int first_side = rule->in_first[kf] && rule->in_second[ks] ? 1 : 2;
    int second_side = 3 - first_side;
    auto disables = [&](int side) {
      return side == 1 ? rule->disable_side1 : rule->disable_side2;
    };
    if (disables(first_side)) w.repulsion_disabled[b.first] = 1;
    if (disables(second_side)) w.repulsion_disabled[b.second] = 1;
  }
}

}  // namespace

}  // namespace sorvane
