// Feeding, consumption and division of living particles, in that order, then removal of
// what was eaten. Everything is main-thread work over the World's grid and random source.
#include "app/living_particles.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/numbers.h"
#include "simulation/bonds.h"
#include "simulation/spatial_grid.h"
#include "simulation/world_borders.h"

namespace sorvane {

namespace {

// The slot indexes both life_storage and LIFE_STORAGE_NEEDS, so it must be below 6.
struct LifeResource {
  std::string_view kind;
  std::size_t slot;
};
// What a living particle eats and where it stores it, tried in order.
constexpr LifeResource LIFE_RESOURCES[] = {{"water", 4}};
// A resource is sought only while its slot plus this frame's claims is below the need.
constexpr uint8_t LIFE_STORAGE_NEEDS[6] = {0, 0, 0, 0, 1, 0};

constexpr uint8_t STORAGE_LIMIT = 19;  // the 8-bit storage total must stay at most this
constexpr float PULL_GAIN = 10.0f;
constexpr float CONTACT_SLACK = 0.16f;
constexpr float MIN_PULL_DISTANCE = 1e-4f;
constexpr float LIGHTEST_MASS = 0.001f;

uint8_t storage_total(const Particle& p) {
  uint8_t total = 0;
  for (uint8_t c : p.life_storage) total = static_cast<uint8_t>(total + c);  // wraps at 256
  return total;
}

bool is_living(const KindTable& kinds, const Particle& p) {
  return !p.held && kinds.kinds[kind_index(kinds, p.kind)].life;
}

// Only slot 4 has a need above zero, so a particle is hungry while that slot is empty, provided it
// can pay for a meal and its storage total is at most 19.
bool is_hungry(const Particle& p) {
  bool needs = false;
  for (std::size_t k = 0; k < 6; ++k) needs = needs || p.life_storage[k] < LIFE_STORAGE_NEEDS[k];
  return needs && p.life_energy >= LIFE_MEAL_COST && storage_total(p) <= STORAGE_LIMIT;
}

// Holds indices into World::particles, not pointers. They stay valid through feeding and division,
// because children are appended at the end, and lose their meaning once eaten particles are
// removed.
struct Claim {
  std::size_t living;
  std::size_t resource;
  std::size_t slot;
};

// Keeps a whole circle inside one axis: half 10 and radius 0.5 allow -9.5 to 9.5. If the circle
// does not fit, the result is the centre, 0; std::clamp would otherwise get its limits in the
// wrong order.
float clamp_axis(float v, float half, float radius) {
  float limit = half - radius;
  if (!(limit >= 0.0f)) return 0.0f;
  if (std::isnan(v)) return v;
  return std::clamp(v, -limit, limit);
}

}  // namespace

Vec2 clamp_child_position(const WorldBounds& bounds, Vec2 position, float radius) {
  if (bounds.infinite) return position;
  // A box clamp would leave the corners of a round world open: hold the child on the disc.
  if (bounds.circular) return clamp_position(bounds, position, radius);
  return {clamp_axis(position.x, bounds.half_width, radius),
          clamp_axis(position.y, bounds.half_height, radius)};
}

// The kinds are checked first, so a table without a living kind costs no scan over the particles.
// Held particles count here, although the pass itself skips them.
bool world_has_life(const World& w) {
  const KindTable& kinds = *w.kinds;
  bool any_kind = false;
  for (const KindPhysics& k : kinds.kinds) any_kind = any_kind || k.life;
  if (!any_kind) return false;
  for (const Particle& p : w.particles) {
    if (kinds.kinds[kind_index(kinds, p.kind)].life) return true;
  }
  return false;
}

// Returns true when energy, storage or the particle list changed. Velocity changes from the pull
// are reported apart, through life_velocities_changed. A step of zero or less switches off only
// the pull; eating and division still take place.
bool living_particles_pass(World& w, const WorldBounds& bounds, float dt_ms) {
  const KindTable& kinds = *w.kinds;
  const float dt = std::max(dt_ms, 0.0f) * 0.001f;
  const float reaction_reach = std::max(kinds.max_reaction_distance, 1.0f);

  std::vector<std::size_t> living;
  bool any_hungry = false;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    if (!is_living(kinds, w.particles[i])) continue;
    living.push_back(i);
    any_hungry = any_hungry || is_hungry(w.particles[i]);
  }
  float cell = reaction_reach;
  // The larger cell is needed only while someone searches. It then equals search_cell below, which
  // is what makes the number of cells visited sufficient.
  if (any_hungry) cell = std::max(cell, LIFE_SEARCH_RADIUS);
  cell = std::max(cell, 0.01f);
  // Stands before the early return, so the grid is rebuilt also when nothing lives.
  rebuild_grid(w, cell);
  if (living.empty()) return false;

  const float search_cell = std::max(reaction_reach, LIFE_SEARCH_RADIUS);
  // The cell is never smaller than the search radius, so the quotient is at most 1 and the search
  // covers the home cell and its direct neighbours.
  const int32_t reach = to_i32(std::ceil(LIFE_SEARCH_RADIUS / search_cell));

  std::vector<Claim> claims;
  std::unordered_set<std::size_t> claimed;
  std::unordered_map<std::size_t, uint32_t> claims_of;
  std::unordered_map<uint64_t, uint32_t> slot_claims_of;  // living index * 8 + slot

  for (std::size_t l : living) {
    if (!is_hungry(w.particles[l])) continue;
    for (const LifeResource& res : LIFE_RESOURCES) {
      Particle& me = w.particles[l];
      // Claims not yet paid count as stored already, so the total cannot be exceeded by several
      // claims in one pass.
      if (me.life_energy < LIFE_MEAL_COST ||
          claims_of[l] + storage_total(me) > STORAGE_LIMIT) {
        break;
      }
      // Slots are below 8, so keys of different particles never collide: particle 3 with slot 4
      // gives 28.
      const uint64_t slot_key = uint64_t{l} * 8 + res.slot;
      if (me.life_storage[res.slot] + slot_claims_of[slot_key] >= LIFE_STORAGE_NEEDS[res.slot]) {
        continue;
      }
      // Starting at the squared radius makes it the limit of the search. The comparison is strict,
      // so a candidate exactly on the radius is left out and the first of two equally near ones
      // wins.
      float best = LIFE_SEARCH_RADIUS * LIFE_SEARCH_RADIUS;
      std::size_t nearest = 0;
      bool found = false;
      Vec2 nearest_d{0.0f, 0.0f};
      const CellKey home = cell_of(me.position, cell);
      for (int32_t oy = -reach; oy <= reach; ++oy) {
        for (int32_t ox = -reach; ox <= reach; ++ox) {
          for (uint32_t j : grid_neighbour(w.grid, home, ox, oy)) {
            if (j == l) continue;
            const Particle& other = w.particles[j];
            // Skipping claimed particles ensures that no particle is eaten twice.
            if (other.held || other.kind != res.kind || claimed.count(j) != 0) continue;
            Vec2 d = minimum_image_delta(me.position, other.position, bounds);
            float d2 = d.x * d.x + d.y * d.y;
            if (d2 < best) {
              best = d2;
              nearest = j;
              nearest_d = d;
              found = true;
            }
          }
        }
      }
      if (!found) continue;
      Particle& food = w.particles[nearest];
      const float dist = std::sqrt(best);
      // At almost no distance there is no usable direction, and the division would blow up.
      if (dt > 0.0f && dist > MIN_PULL_DISTANCE) {
        const Vec2 u = nearest_d / dist;
        const float k = PULL_GAIN * dt;
        const float my_mass = kinds.kinds[kind_index(kinds, me.kind)].mass;
        const float food_mass = kinds.kinds[kind_index(kinds, food.kind)].mass;
        food.velocity += u * k;
        // Opposite to the food's change and scaled by the mass ratio, so that total momentum is
        // kept: with dt 0.016 the food changes by 0.16, and an eater of twice its mass by 0.08. An
        // eater lighter than LIGHTEST_MASS counts as that heavy, which bounds its kick.
        me.velocity -= u * (k * (food_mass / std::max(my_mass, LIGHTEST_MASS)));
        w.life_velocities_changed = true;
      }
      const float contact = kinds.kinds[kind_index(kinds, food.kind)].collision_radius +
                            kinds.kinds[kind_index(kinds, me.kind)].collision_radius + CONTACT_SLACK;
      // Compares squares, as best is a squared distance. Radii of 0.3 and 0.5 give a contact
      // distance of 0.96. Food farther away is only pulled in this pass.
      if (contact * contact >= best) {
        // Only noted here: nothing is removed or paid for yet, so the indices in the grid stay
        // valid for the living particles still to search.
        claimed.insert(nearest);
        claims.push_back({l, nearest, res.slot});
        claims_of[l] += 1;
        slot_claims_of[slot_key] += 1;
      }
    }
  }

  bool changed = false;
  std::vector<std::size_t> consumed;
  for (const Claim& c : claims) {
    Particle& me = w.particles[c.living];
    // Checked again because an earlier claim of the same particle may have used up its energy or
    // room. A claim that fails here leaves its resource in the world.
    if (me.life_energy >= LIFE_MEAL_COST && storage_total(me) <= STORAGE_LIMIT) {
      consumed.push_back(c.resource);
      me.life_energy -= LIFE_MEAL_COST;
      if (me.life_storage[c.slot] < 255) me.life_storage[c.slot] += 1;
      changed = true;
    }
  }

  // Places freed by eating count as room for children: a full world with three claims can take
  // three. The comparison keeps the unsigned subtraction from wrapping below zero.
  const std::size_t after_claims =
      w.particles.size() > claims.size() ? w.particles.size() - claims.size() : 0;
  const std::size_t budget = after_claims >= PARTICLE_CAPACITY ? 0 : PARTICLE_CAPACITY - after_claims;
  std::vector<Particle> children;
  for (std::size_t p : living) {
    if (children.size() >= budget) break;
    Particle& parent = w.particles[p];
    if (!(parent.life_energy > LIFE_DIVISION_ENERGY)) continue;
    // A random number is drawn only for a parent that divides, so the order of the particles and
    // the checks above shape the random sequence.
    const float angle = rng_unit(w.rng) * 6.2831855f;
    const float rc = kinds.kinds[kind_index(kinds, "life")].collision_radius;
    const float rp = kinds.kinds[kind_index(kinds, parent.kind)].collision_radius;
    // With a radius of 0.5 the child starts 1.1 away, which leaves a gap of 0.1 between two such
    // circles unless the clamp moves it.
    Vec2 at = parent.position + Vec2{std::cos(angle), std::sin(angle)} * (2.0f * rc + 0.1f);
    Particle child;
    child.kind = kinds.kinds[kind_index(kinds, "life")].id;
    child.position = clamp_child_position(bounds, at, rp);
    child.velocity = parent.velocity;
    child.temperature = parent.temperature;
    child.charge = parent.charge;
    child.life_genomic_integrity = parent.life_genomic_integrity;
    child.life_membrane_integrity = parent.life_membrane_integrity;
    child.life_peptide_integrity = parent.life_peptide_integrity;
    child.life_energy = LIFE_ENERGY_AFTER_DIVISION;
    for (std::size_t k = 0; k < 6; ++k) {
      // The child gets the half rounded down and the parent the rest, so nothing is lost: 5 splits
      // into 2 and 3. The child's share must be taken before the parent's slot is overwritten.
      child.life_storage[k] = static_cast<uint8_t>(parent.life_storage[k] / 2);
      parent.life_storage[k] = static_cast<uint8_t>(parent.life_storage[k] - parent.life_storage[k] / 2);
    }
    parent.life_energy = LIFE_ENERGY_AFTER_DIVISION;
    // Collected apart, because growing w.particles here could move its storage and leave the
    // parent reference dangling. Children are not in the living list, so they do not divide in
    // this pass.
    children.push_back(child);
    changed = true;
  }
  w.particles.insert(w.particles.end(), children.begin(), children.end());

  if (!consumed.empty()) {
    // Sized after the children were appended, so they are covered and kept.
    std::vector<uint8_t> keep(w.particles.size(), 1);
    for (std::size_t j : consumed) {
      if (j < keep.size()) keep[j] = 0;
    }
    // Removal shifts indices, so tables that refer to particles by index must be renewed
    // afterwards; the indices gathered above are not used again.
    if (compact_particles(w, keep) > 0) {
      clear_step_tables(w);
      rebuild_bond_tables(w);
      changed = true;
    }
  }
  return changed;
}

}  // namespace sorvane
