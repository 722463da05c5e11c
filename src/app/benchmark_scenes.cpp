// Material choice, lattice, world box, bonds and camera fit of a benchmark scene.
#include "app/benchmark_scenes.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/numbers.h"
#include "base/stop.h"
#include "simulation/bonds.h"

namespace sorvane {

namespace {

// Picks benchmark materials out of the particle registry and builds a world from them. The kinds
// that are stable at room temperature are filtered for each material and ranked by a comparison,
// and the scene name then selects which of the resulting ids to use. Spawning deals those ids out
// in turn over a lattice spaced by the largest particle, sizes the walls to the lattice, forms the
// bonds and finally fits the zoom. No random numbers are involved, so equal inputs give equal
// starting positions and velocities.
constexpr float SCENE_TEMPERATURE = 22.0f;
// Lower limit for the radius behind the lattice spacing, which is therefore at least 2.05 x 0.44 =
// 0.902.
constexpr float MIN_SPACING_RADIUS = 0.44f;

// The search leaves the cursor one past the kind it found, so the kind itself is cursor - 1 and
// the next call continues behind it.
std::vector<KindIndex> room_stable_kinds(const ParticleRegistry& reg) {
  std::vector<KindIndex> kinds;
  std::size_t cursor = 0;
  while (next_room_stable_kind(reg, &cursor)) kinds.push_back(static_cast<KindIndex>(cursor - 1));
  return kinds;
}

// The best kind by `compare` (negative: the candidate is worse than the best so far, 0: a
// complete tie, positive: better). With `later_wins_ties` a complete tie goes to the later
// kind, otherwise to the earlier.
template <typename Compare>
std::optional<KindIndex> best_kind(const std::vector<KindIndex>& kinds, bool later_wins_ties,
                                   Compare compare) {
  std::optional<KindIndex> best;
  for (KindIndex k : kinds) {
    if (!best) {
      best = k;
      continue;
    }
    const int c = compare(k, *best);
    if (c > 0 || (c == 0 && later_wins_ties)) best = k;
  }
  return best;
}

// Smaller tool order is better.
int by_tool_order(const ParticleDefinition& a, const ParticleDefinition& b) {
  return a.tool_order < b.tool_order ? 1 : (a.tool_order > b.tool_order ? -1 : 0);
}

InternedId required(const ParticleRegistry& reg, std::optional<KindIndex> k,
                    const char* message) {
  if (!k) stop(message);
  return reg.ids[*k];
}

}  // namespace

// All four materials are chosen on each call, so a registry that lacks one of them stops the
// program even for a scene that would not use it.
BenchmarkMaterials choose_benchmark_materials(const ParticleRegistry& reg) {
  const std::vector<KindIndex> stable = room_stable_kinds(reg);
  auto def = [&](KindIndex k) -> const ParticleDefinition& { return reg.kinds[k]; };
  auto only = [&](auto keep) {
    std::vector<KindIndex> out;
    for (KindIndex k : stable) {
      if (keep(k)) out.push_back(k);
    }
    return out;
  };

  BenchmarkMaterials m;
  const std::vector<KindIndex> solids = only([&](KindIndex k) {
    return def(k).category == "solid" && def(k).bonding.max_bonds > 5;
  });
  m.bonded_solid = required(reg,
                            best_kind(solids, true,
                                      [&](KindIndex a, KindIndex b) {
                                        // The heaviest solid wins, and among equal masses the one
                                        // with the smaller tool order.
                                        const int c = total_cmp(def(a).mass, def(b).mass);
                                        return c != 0 ? c : by_tool_order(def(a), def(b));
                                      }),
                            "bonded solid material");

  const std::vector<KindIndex> liquids = only([&](KindIndex k) { return is_liquid(reg, k); });
  m.liquid = required(
      reg,
      best_kind(liquids, true,
                [&](KindIndex a, KindIndex b) {
                  // The strongest Brownian acceleration wins, then the larger number of phase
                  // transitions, then the smaller tool order.
                  const int c = total_cmp(def(a).liquid_behavior.brownian_acceleration,
                                          def(b).liquid_behavior.brownian_acceleration);
                  if (c != 0) return c;
                  const std::size_t ta = def(a).phase.transitions.size();
                  const std::size_t tb = def(b).phase.transitions.size();
                  // The counts are unsigned, so they are compared rather than subtracted: 1 - 2
                  // would wrap to a huge value instead of giving a negative result.
                  if (ta != tb) return ta > tb ? 1 : -1;
                  return by_tool_order(def(a), def(b));
                }),
      "liquid material");

  const std::vector<KindIndex> granular = only([&](KindIndex k) {
    return def(k).category == "granular" && def(k).bonding.max_bonds == 0;
  });
  m.granular = required(reg,
                        best_kind(granular, true,
                                  [&](KindIndex a, KindIndex b) {
                                    // Only the collision radius counts here; of several kinds with
                                    // the same largest radius the last one in the registry is
                                    // taken.
                                    return total_cmp(def(a).size.collision_radius,
                                                     def(b).size.collision_radius);
                                  }),
                        "granular material");

  // No gas stays itself at room temperature in every table, so when none of the room-stable
  // kinds is a gas, any plain gas that is stable at the scenes' own 22 degrees serves.
  std::vector<KindIndex> gases = only([&](KindIndex k) { return def(k).behavior.gas; });
  if (gases.empty()) {
    for (KindIndex k = 0; k < reg.kinds.size(); ++k) {
      // A kind whose phase target at the scene temperature is its own id does not change phase
      // there. Kinds with special behaviors are left out.
      if (def(k).behavior.gas && def(k).special_behaviors.empty() &&
          phase_target(reg, k, SCENE_TEMPERATURE) == reg.ids[k]) {
        gases.push_back(k);
      }
    }
  }
  // Unlike the other three choices, a complete tie goes to the earlier kind.
  m.gas = required(reg,
                   best_kind(gases, false,
                             [&](KindIndex a, KindIndex b) { return by_tool_order(def(a), def(b)); }),
                   "gas material");
  return m;
}

std::vector<std::string> benchmark_scene_materials(const ParticleRegistry& reg,
                                                   const std::string& scene) {
  // Every scene needs the four generic materials to exist, the organic ones included.
  const BenchmarkMaterials m = choose_benchmark_materials(reg);
  if (scene == "gas") return {std::string(m.gas)};
  if (scene == "solid") return {std::string(m.bonded_solid)};
  if (scene == "liquid") return {std::string(m.liquid)};
  if (scene == "granular") return {std::string(m.granular)};
  if (scene == "organic") {
    if (!find_kind_index(reg, "organic")) stop("organic material");
    return {"organic"};
  }
  if (scene == "biology") {
    std::vector<std::string> ids = {"organic", "water", "sugar", "microbe"};
    for (const std::string& id : ids) {
      if (!find_kind_index(reg, id)) stop("biology material");
    }
    return ids;
  }
  // Any scene name not matched above gets the mixture of all four. Their order here is the order
  // in which spawning deals them out.
  return {std::string(m.bonded_solid), std::string(m.liquid), std::string(m.granular),
          std::string(m.gas)};
}

void spawn_benchmark_materials(BenchmarkRun& run, World& world, WorldBounds& bounds,
                               Camera& camera, float screen_width, float screen_height) {
  const ParticleRegistry& reg = particle_registry();
  run.materials = benchmark_scene_materials(reg, run.scene);
  std::vector<InternedId> kinds;
  float radius = MIN_SPACING_RADIUS;
  for (const std::string& id : run.materials) {
    const KindIndex k = kind_index(reg, id);
    kinds.push_back(reg.ids[k]);
    radius = std::max(radius, reg.kinds[k].size.visual_radius);
  }

  const uint64_t n = run.particle_count;
  // The lattice is wider in columns than in rows, and both counts are rounded up so that every
  // particle has a place. For 1000 particles the root of 1650 is about 40.6, giving 41 columns and
  // (1000 + 40) / 41 = 25 rows, or 1025 places.
  const uint64_t columns = to_u64(std::ceil(std::sqrt(1.65f * static_cast<float>(n))));
  const uint64_t rows = (n + columns - 1) / columns;
  const float spacing = 2.05f * radius;
  const float c = static_cast<float>(columns);
  const float d = static_cast<float>(rows);

  bounds = WorldBounds{};
  // The full width is 1.06 times columns x spacing, which leaves room beside the outermost
  // particles. With 41 columns the wall is at 21.73 spacings and the leftmost particle at -20.5.
  bounds.half_width = spacing * c * 0.53f;
  bounds.half_height = spacing * d * 0.53f;
  bounds.border_mode = BorderMode::wall;
  bounds.infinite = false;
  bounds.circular = false;

  world.particles.clear();
  world.particles.reserve(n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t row = k / columns;
    const uint64_t column = k % columns;
    Particle p;
    // The kinds take turns: with four of them, particles 0, 4 and 8 share the first kind.
    p.kind = kinds[k % kinds.size()];
    // Odd rows are shifted by half a spacing. Together with the row distance of 0.866 spacings
    // below, this puts neighbours in adjacent rows exactly one spacing apart, just like neighbours
    // within a row.
    const float x =
        (static_cast<float>(row % 2) * 0.5f + static_cast<float>(column) - c * 0.5f) * spacing;
    const float y = (static_cast<float>(row) - d * 0.5f) * spacing * 0.8660254f;
    p.position = {x, y};
    p.velocity = {3.0f * std::sin(0.1f * y), std::sin(0.1f * x)};
    p.temperature = SCENE_TEMPERATURE;
    world.particles.push_back(p);
  }
  // Bonds are formed only now because they depend on the complete set of particles and on the
  // final bounds.
  form_bonds(world, bounds);

  // The zoom is in pixels per world unit, so this is the largest zoom that still shows the whole
  // box: 1280 pixels over a half width of 40 allow 16. The smaller of this and the current zoom is
  // used, so a camera already further out is not zoomed in, except up to the lower limit of 1.
  const float fit = std::min(screen_width / (2.0f * bounds.half_width),
                             screen_height / (2.0f * bounds.half_height));
  camera.zoom = std::clamp(std::min(camera.zoom, fit), 1.0f, 40.0f);
}

}  // namespace sorvane
