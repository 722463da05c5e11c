// Stage "walls_fluid": the soft push back from the walls of a walled canvas, then the
// fluid forces and pressures, from the GPU pass submitted in stage 1 or from the CPU pair
// path (candidate pairs collected once, then a force pass and a pressure-response pass).
// The CPU path has two forms with the same bits: a serial walk that adds each pair into
// both particles, and a pooled one in which each particle gathers its pairs' terms in
// the walk's order; the pool takes the second when it has enough threads.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/stop.h"
#include "simulation/neighbour_passes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"
#include "simulation/step_stages.h"

namespace sorvane {

namespace {

constexpr float WALL_ZONE = 1.1f;
constexpr float WALL_PUSH = 4.0f;
constexpr float FLUID_PAIR_LIMIT = 240.0f;
constexpr float LIQUID_ACCELERATION_LIMIT = 300.0f;
constexpr float MIXED_STRENGTH = 3000.0f;

void wall_push(StepState& s) {
  World& w = s.w;
  const WorldBounds& b = s.bounds;
  if (b.border_mode != BorderMode::wall || b.infinite) return;
  if (b.circular) {
    float r = std::max(std::max(std::min(b.half_width, b.half_height), 0.0f) - WALL_MARGIN, 0.0f);
    for (std::size_t i = 0; i < w.particles.size(); ++i) {
      const Particle& p = w.particles[i];
      if (p.held) continue;
      float d = std::sqrt(length_squared(p.position));
      if (!(d >= r - WALL_ZONE)) continue;
      float t = std::clamp((r - d) / WALL_ZONE, 0.0f, 1.0f);
      float push = (1.0f - t) * WALL_PUSH;
      if (d > 1e-4f) w.accelerations[i] -= p.position * (push / d);
    }
    return;
  }
  const float hw = b.half_width, hh = b.half_height;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    const Particle& p = w.particles[i];
    if (p.held || kind_of(s, i).gas) continue;
    const float x = p.position.x, y = p.position.y;
    const float gaps[4] = {x + hw - WALL_MARGIN, hw - WALL_MARGIN - x, y + hh - WALL_MARGIN,
                           hh - WALL_MARGIN - y};
    const Vec2 away[4] = {{1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}};
    Vec2 push{0.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      if (gaps[k] < WALL_ZONE) {
        push += away[k] * (std::max(1.0f - std::max(gaps[k], 0.0f) / WALL_ZONE, 0.0f) * WALL_PUSH);
      }
    }
    if (push.x != 0.0f || push.y != 0.0f) {
      float u = rng_unit(w.rng);
      w.accelerations[i] += push * (0.9f + 0.2f * u);
    }
  }
}

// Both fluid passes take the same pair range from the two samples.
// The envelope takes the few sample fields it needs from either record: the full samples,
// or the compact copies the pair search reads side by side in cell order.
template <typename A, typename B>
inline float pair_envelope(const A& a, const B& b) {
  float d;
  if (a.gas && b.gas) {
    d = std::min(a.distance, b.distance);
  } else if (a.gas) {
    d = b.distance;
  } else if (b.gas) {
    d = a.distance;
  } else {
    d = std::max(a.distance, b.distance);
    if (a.cohesion_distance > 0.0f && b.cohesion_distance > 0.0f) {
      d = std::max(d, std::max(a.cohesion_distance, b.cohesion_distance));
    }
  }
  return d + a.expansion + b.expansion;
}

float pair_magnitude(const FluidSample& a, const FluidSample& b, const FluidPair& pair) {
  const float d = pair.distance;
  if (pair.both_gas) {
    float near = std::min(a.gas_near_distance, b.gas_near_distance);
    float mid = std::max(near, std::min(a.gas_mid_distance, b.gas_mid_distance));
    float far = std::max(mid, std::min(a.distance, b.distance));
    float ms = std::max(a.gas_mid_strength, b.gas_mid_strength);
    float cs = std::max(a.gas_close_strength, b.gas_close_strength);
    float k = std::max(a.gas_exponential_rate, b.gas_exponential_rate);
    if (d < near) {
      return ms + cs * (near - d) *
                      std::exp(k * std::clamp((near - d) / std::max(near, 0.001f), 0.0f, 1.0f));
    }
    if (d < mid) return ms;
    return ms * std::clamp((far - d) / std::max(far - mid, 0.001f), 0.0f, 1.0f);
  }
  float strength = a.gas != b.gas ? MIXED_STRENGTH : std::max(a.strength, b.strength);
  if (pair.cohesive) {
    float repel = std::max(a.distance, b.distance) + a.expansion + b.expansion;
    if (d < repel) {
      return strength * (repel - d) * std::exp(2.0f * std::clamp((repel - d) / repel, 0.0f, 1.0f));
    }
    if (d > repel) {
      float t = std::clamp((d - repel) / std::max(pair.range - repel, 0.001f), 0.0f, 1.0f);
      return -std::min(a.cohesion_strength, b.cohesion_strength) * t * t;
    }
    return 0.0f;
  }
  return strength * (pair.range - d) * std::exp(2.0f * std::clamp(pair.weight, 0.0f, 1.0f));
}

// Mixed gas-liquid pairs push the gas twice as hard and the liquid half as hard.
void pair_scales(const FluidSample& a, const FluidSample& b, float& sa, float& sb) {
  sa = 1.0f;
  sb = 1.0f;
  if (a.gas != b.gas) {
    sa = a.gas ? 2.0f : 0.5f;
    sb = b.gas ? 2.0f : 0.5f;
  }
}

bool bonded_without_repulsion(const World& w, uint64_t a, uint64_t b) {
  if (a >= w.bond_counts.size() || a >= w.bond_slots.size()) return false;
  for (uint8_t k = 0; k < w.bond_counts[a] && k < MAX_BOND_SLOTS; ++k) {
    if (w.bond_slots[a][k] != b) continue;
    const SimBondRule* rule =
        bond_rule(*w.kinds, w.particle_kind_indices[a], w.particle_kind_indices[b]);
    return rule != nullptr && rule->disables_repulsion;
  }
  return false;
}

bool repulsion_off(const World& w, uint64_t i) {
  return i < w.repulsion_disabled.size() && w.repulsion_disabled[i] != 0;
}

// Stage 4 owns the pressure of fluids and clears that of kinds nobody else measures; solid
// and granular pressures belong to the pressure stage, which skips coarse steps, so they
// must survive this stage to persist between local passes.
void clear_unmeasured_pressure(StepState& s, std::size_t i) {
  const KindPhysics& k = kind_of(s, i);
  if (!k.fluid && !k.solid_or_granular) s.w.particles[i].pressure = 0.0f;
}

void limit_liquids(StepState& s) {
  World& w = s.w;
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    if (!w.particles[i].held && is_liquid(kind_of(s, i))) {
      w.accelerations[i] = limit_vector(w.accelerations[i], LIQUID_ACCELERATION_LIMIT);
    }
  }
}


// Visits the kept pairs of fluid member m (its particle first, a higher-indexed neighbour
// second) in candidate order: the 3 x 3 cells row by row, each cell's list in order.
template <typename Visit>
void for_each_member_pair(const World& w, std::size_t m, uint32_t mask, Visit visit) {
  const uint32_t a = w.fluid_indices[m];
  const FluidSample& sa = w.fluid_samples[a];
  const Vec2 pa = w.particles[a].position;
  const Neighbourhood around = member_neighbourhood(w.fluid_grid, m);
  const uint32_t* entries = w.fluid_grid.entries.data();
  for (int c = 0; c < 9; ++c) {
    const std::span<const uint32_t> cell = around.cells[c];
    if (cell.empty()) continue;
    const FluidReach* reach = w.fluid_entry_reach.data() + (cell.data() - entries);
    for (std::size_t e = 0; e < cell.size(); ++e) {
      const uint32_t b = cell[e];
      if (b <= a) continue;
      const FluidReach& rb = reach[e];
      const bool both_gas = sa.gas && rb.gas;
      // Thinning by index hash keeps each unordered pair on both sides or neither.
      if (mask != 0 && !both_gas && (((b * 107u) ^ (a * 57u)) & mask) != 0) continue;
      const float range = pair_envelope(sa, rb);
      const Vec2 delta = pa - around.points[c][e];
      const float r2 = length_squared(delta);
      if (r2 >= range * range) continue;
      visit(a, b, sa, w.fluid_samples[b], both_gas, range, delta, r2);
    }
  }
}

// Inlined: built in the search's hot loop, and read back field by field at once.
[[gnu::always_inline]] inline FluidPair make_fluid_pair(const World& w, uint32_t a, uint32_t b,
                                                        const FluidSample& sa,
                                                        const FluidSample& sb, bool both_gas,
                                                        float range, Vec2 delta, float r2) {
  FluidPair pair;
  pair.first = a;
  pair.second = b;
  if (r2 > 1e-6f) {
    pair.distance = std::sqrt(r2);
    pair.direction = delta / pair.distance;
  } else {
    pair.distance = 0.001f;
    pair.direction = {1.0f, 0.0f};
  }
  pair.range = range;
  pair.weight = 1.0f - pair.distance / range;
  pair.both_gas = both_gas;
  pair.cohesive = sa.cohesion_distance > 0.0f && sb.cohesion_distance > 0.0f;
  pair.bond_no_repulsion = bonded_without_repulsion(w, a, b);
  pair.particle_no_repulsion = repulsion_off(w, a) || repulsion_off(w, b);
  return pair;
}

uint32_t sampling_mask(const World& w) {
  const uint32_t level = w.liquid_fidelity;
  return level < 5 ? (1u << (5 - level)) - 1u : 0u;
}

void push_pair(World& w, uint32_t a, uint32_t b, const FluidSample& sa, const FluidSample& sb,
               Vec2 force) {
  float scale_a, scale_b;
  pair_scales(sa, sb, scale_a, scale_b);
  if (!w.particles[a].held) w.accelerations[a] += force * scale_a;
  if (!w.particles[b].held) w.accelerations[b] -= force * scale_b;
}

// The serial form. Candidate pairs come each unordered pair once from its lower index, in
// member order, and the force pass walks them in that same order, so it runs as each
// pair is found: its outputs (pressures, accelerations) are nothing the search reads.
// Only the pairs the pressure-response pass needs are kept for it, in the same order.
void scatter_fluid_passes(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const uint32_t mask = sampling_mask(w);
  const float strength = std::max(w.material_repulsion_strength, 0.0f);
  w.fluid_pressures.assign(n, 0.0f);
  w.fluid_response_pairs.clear();
  uint64_t count = 0;
  for (std::size_t m = 0; m < w.fluid_indices.size(); ++m) {
    for_each_member_pair(w, m, mask,
                         [&](uint32_t a, uint32_t b, const FluidSample& sa, const FluidSample& sb,
                             bool both_gas, float range, Vec2 delta, float r2) {
      ++count;
      if (repulsion_off(w, a) || repulsion_off(w, b) || bonded_without_repulsion(w, a, b)) {
        return;
      }
      const FluidPair pair = make_fluid_pair(w, a, b, sa, sb, both_gas, range, delta, r2);
      w.fluid_pressures[a] += sb.mass * pair.weight;
      w.fluid_pressures[b] += sa.mass * pair.weight;
      const float magnitude = pair_magnitude(sa, sb, pair);
      push_pair(w, a, b, sa, sb,
                limit_vector(pair.direction * (magnitude * strength), FLUID_PAIR_LIMIT));
      if (!both_gas) w.fluid_response_pairs.push_back({a, b, pair.direction, pair.weight});
    });
  }
  w.fluid_pair_count = count;
  for (std::size_t i = 0; i < n; ++i) {
    if (kind_of(s, i).fluid) {
      w.particles[i].pressure = w.fluid_pressures[i];
    } else {
      clear_unmeasured_pressure(s, i);
    }
  }
  for (const FluidResponsePair& pair : w.fluid_response_pairs) {
    const FluidSample& a = w.fluid_samples[pair.first];
    const FluidSample& b = w.fluid_samples[pair.second];
    // Both are fluid particles, whose pressure is their fluid_pressures entry: the compact
    // array is read instead of the particle records.
    float load = w.fluid_pressures[pair.first] + w.fluid_pressures[pair.second];
    Vec2 f = pair.direction * (std::max(a.response, b.response) * load * pair.weight);
    push_pair(w, pair.first, pair.second, a, b, limit_vector(f, FLUID_PAIR_LIMIT));
  }
}

// The pooled form keeps each pair as a compact link, and each pair's two contributions of
// the running pass as terms: one for the first particle in pair order, one for the second
// in the second particle's own list. Every fluid particle then sums its terms as the
// scatter would add them: first the pairs where it is second (lower partners, in pair
// order), then its own. So each accumulator sees the same additions in the same order,
// and the pool changes no bit.
constexpr uint8_t SKIP_FORCE = 1;     // the force pass leaves the pair out
constexpr uint8_t SKIP_RESPONSE = 2;  // the pressure-response pass leaves it out

// Member m's run of pairs: count pass, then a fill pass that writes each run in place, so
// the runs come out in member order whatever the pool does.
void collect_fluid_links(World& w) {
  const uint32_t mask = sampling_mask(w);
  const std::size_t members = w.fluid_indices.size();
  std::vector<uint32_t>& start = w.fluid_pair_start;
  start.resize(members + 1);
  for_each_item(members, true, [&](std::size_t m) {
    uint32_t count = 0;
    for_each_member_pair(w, m, mask,
                         [&](uint32_t, uint32_t, const FluidSample&, const FluidSample&, bool,
                             float, Vec2, float) { ++count; });
    start[m] = count;
  });
  uint32_t total = 0;
  for (std::size_t m = 0; m < members; ++m) {
    const uint32_t count = start[m];
    start[m] = total;
    total += count;
  }
  start[members] = total;
  resize_with_headroom(w.fluid_links, total);
  resize_with_headroom(w.fluid_first_terms, total);
  resize_with_headroom(w.fluid_pair_seconds, total);
  w.fluid_member_responds.resize(members);
  const float strength = std::max(w.material_repulsion_strength, 0.0f);
  for_each_item(members, true, [&](std::size_t m) {
    uint32_t at = start[m];
    uint8_t responds = 0;
    for_each_member_pair(w, m, mask,
                         [&](uint32_t a, uint32_t b, const FluidSample& sa, const FluidSample& sb,
                             bool both_gas, float range, Vec2 delta, float r2) {
      const FluidPair pair = make_fluid_pair(w, a, b, sa, sb, both_gas, range, delta, r2);
      FluidLink& link = w.fluid_links[at];
      link.first = a;
      link.second = b;
      link.direction = pair.direction;
      link.weight = pair.weight;
      const bool blocked = pair.bond_no_repulsion || pair.particle_no_repulsion;
      link.skip = static_cast<uint8_t>((blocked ? SKIP_FORCE : 0) |
                                       (blocked || both_gas ? SKIP_RESPONSE : 0));
      FluidTerm& first = w.fluid_first_terms[at];
      first = FluidTerm{};
      first.skip = link.skip & SKIP_FORCE;
      if (!blocked) {
        const Vec2 force = limit_vector(
            pair.direction * (pair_magnitude(sa, sb, pair) * strength), FLUID_PAIR_LIMIT);
        float scale_a, scale_b;
        pair_scales(sa, sb, scale_a, scale_b);
        first.push = force * scale_a;
        first.load = sb.mass * pair.weight;
        // Parked here until the second particle's list has room for it.
        w.fluid_links[at].second_push = force * scale_b;
        w.fluid_links[at].second_load = sa.mass * pair.weight;
      }
      w.fluid_pair_seconds[at] = b;
      responds |= static_cast<uint8_t>((link.skip & SKIP_RESPONSE) == 0);
      ++at;
    });
    w.fluid_member_responds[m] = responds;
  });
}

// Where each pair's term for its second particle goes: a stable counting sort by the
// second index, so every particle's list keeps pair order.
void place_second_terms(World& w) {
  const std::size_t n = w.particles.size();
  const std::size_t pairs = w.fluid_links.size();
  std::vector<uint32_t>& start = w.fluid_second_start;
  start.assign(n + 1, 0);
  for (uint32_t b : w.fluid_pair_seconds) ++start[b + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<uint32_t>& next = w.fluid_second_fill;
  next.assign(start.begin(), start.end() - 1);
  // The seconds are not needed past this point: each entry becomes its pair's slot.
  for (uint32_t& b : w.fluid_pair_seconds) b = next[b]++;
  resize_with_headroom(w.fluid_second_terms, pairs);
}

// Sums fluid member m's terms into its acceleration (and its pressure load, when asked).
void gather_fluid_terms(World& w, std::size_t m, uint8_t skip, float* pressure) {
  const uint32_t p = w.fluid_indices[m];
  const bool held = w.particles[p].held;
  Vec2 acc = w.accelerations[p];
  float load = 0.0f;
  for (uint32_t k = w.fluid_second_start[p]; k < w.fluid_second_start[p + 1]; ++k) {
    const FluidTerm& t = w.fluid_second_terms[k];
    if (t.skip & skip) continue;
    load += t.load;
    if (!held) acc -= t.push;
  }
  for (uint32_t k = w.fluid_pair_start[m]; k < w.fluid_pair_start[m + 1]; ++k) {
    const FluidTerm& t = w.fluid_first_terms[k];
    if (t.skip & skip) continue;
    load += t.load;
    if (!held) acc += t.push;
  }
  w.accelerations[p] = acc;
  if (pressure != nullptr) *pressure = load;
}

void gather_fluid_passes(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  const std::size_t members = w.fluid_indices.size();
  collect_fluid_links(w);
  w.fluid_pair_count = w.fluid_links.size();
  place_second_terms(w);
  const std::size_t pairs = w.fluid_links.size();
  for_each_item(pairs, true, [&](std::size_t t) {
    const FluidLink& link = w.fluid_links[t];
    FluidTerm& second = w.fluid_second_terms[w.fluid_pair_seconds[t]];
    second = FluidTerm{};
    second.skip = link.skip & SKIP_FORCE;
    second.push = link.second_push;
    second.load = link.second_load;
  });
  w.fluid_pressures.assign(n, 0.0f);
  for_each_item(members, true, [&](std::size_t m) {
    gather_fluid_terms(w, m, SKIP_FORCE, &w.fluid_pressures[w.fluid_indices[m]]);
  });
  for_each_item(n, true, [&](std::size_t i) {
    if (kind_of(s, i).fluid) {
      w.particles[i].pressure = w.fluid_pressures[i];
    } else {
      clear_unmeasured_pressure(s, i);
    }
  });
  // Gases alone have no pressure-response pairs: then that pass adds nothing at all.
  bool responds = false;
  for (uint8_t r : w.fluid_member_responds) responds = responds || r != 0;
  if (!responds) return;
  for_each_item(pairs, true, [&](std::size_t t) {
    const FluidLink& link = w.fluid_links[t];
    FluidTerm& first = w.fluid_first_terms[t];
    FluidTerm& second = w.fluid_second_terms[w.fluid_pair_seconds[t]];
    first.skip = link.skip & SKIP_RESPONSE;
    second.skip = first.skip;
    if (first.skip != 0) return;
    const FluidSample& a = w.fluid_samples[link.first];
    const FluidSample& b = w.fluid_samples[link.second];
    const float load = w.fluid_pressures[link.first] + w.fluid_pressures[link.second];
    const Vec2 f = link.direction * (std::max(a.response, b.response) * load * link.weight);
    const Vec2 force = limit_vector(f, FLUID_PAIR_LIMIT);
    float scale_a, scale_b;
    pair_scales(a, b, scale_a, scale_b);
    first.push = force * scale_a;
    second.push = force * scale_b;
  });
  for_each_item(members, true,
                [&](std::size_t m) { gather_fluid_terms(w, m, SKIP_RESPONSE, nullptr); });
}

void cpu_fluid_path(StepState& s) {
  World& w = s.w;
  const std::size_t n = w.particles.size();
  w.fluid_indices.clear();
  w.fluid_samples.resize(n);
  for_each_particle(n, [&](std::size_t i) {
    const KindPhysics& k = kind_of(s, i);
    FluidSample& f = w.fluid_samples[i];
    f.expansion = k.fluid ? transition_proximity(k, w.particles[i].temperature) : 0.0f;
    f.distance = k.repulsion_distance;
    f.mass = k.mass;
    f.strength = k.repulsion_strength;
    f.response = k.pressure_response;
    f.cohesion_distance = k.surface_tension_distance;
    f.cohesion_strength = k.surface_tension_strength;
    f.gas_near_distance = k.gas_near_distance;
    f.gas_mid_distance = k.gas_mid_distance;
    f.gas_close_strength = k.gas_close_strength;
    f.gas_mid_strength = k.gas_mid_strength;
    f.gas_exponential_rate = k.gas_exponential_rate;
    f.gas = k.gas;
  });
  // The list and the maxima in particle order (a NaN makes std::max order-dependent).
  float e_max = 0.0f, d_max = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (!kind_of(s, i).fluid) continue;
    const FluidSample& f = w.fluid_samples[i];
    w.fluid_indices.push_back(static_cast<uint32_t>(i));
    e_max = std::max(e_max, f.expansion);
    d_max = std::max(d_max, std::max(f.distance, f.cohesion_distance));
  }
  if (w.fluid_indices.empty()) {
    for (std::size_t i = 0; i < n; ++i) clear_unmeasured_pressure(s, i);
    w.fluid_samples.clear();
    w.fluid_pair_count = 0;
    clear_grid(w.fluid_grid);
    return;
  }
  w.fluid_cell_size = d_max > 0.0f ? 2.0f * e_max + d_max : w.kinds->max_fluid_distance + 0.65999997f;
  begin_grid(w.fluid_grid, w.fluid_cell_size);
  for (uint32_t i : w.fluid_indices) {
    const Vec2 p = w.particles[i].position;
    grid_add_point(w.fluid_grid, i, cell_of(p, w.fluid_cell_size), p);
  }
  build_grid(w.fluid_grid);
  w.fluid_entry_reach.resize(w.fluid_grid.entries.size());
  for (std::size_t e = 0; e < w.fluid_grid.entries.size(); ++e) {
    const FluidSample& f = w.fluid_samples[w.fluid_grid.entries[e]];
    w.fluid_entry_reach[e] = {f.distance, f.cohesion_distance, f.expansion, f.gas};
  }
  if (gather_pays(n)) {
    gather_fluid_passes(s);
  } else {
    scatter_fluid_passes(s);
  }
  limit_liquids(s);
}

// Applies the GPU results; false when the read-back failed (the pass is then dropped).
bool gpu_fluid_read_back(StepState& s) {
  World& w = s.w;
  for (std::size_t i = 0; i < w.particles.size(); ++i) clear_unmeasured_pressure(s, i);
  if (s.fluid_selected == 0) return true;
  std::string error;
  w.gpu_fluid_results.clear();
  if (!w.gpu_fluids.read_results(w.gpu_fluids.state, w.gpu_fluid_results, error)) {
    std::fprintf(stderr, "GPU fluid solver disabled: %s\n", error.c_str());
    if (w.gpu_fluids.disable != nullptr) w.gpu_fluids.disable(w.gpu_fluids.state);
    w.gpu_fluids = GpuFluidLink{};
    return false;
  }
  for (const FluidResult& r : w.gpu_fluid_results) {
    if (r.particle >= w.particles.size()) stop("GPU fluid result names no particle");
    Particle& p = w.particles[r.particle];
    p.pressure = r.value[2];
    Vec2& acc = w.accelerations[r.particle];
    acc += Vec2{r.value[0], r.value[1]};
    if (is_liquid(kind_of(s, r.particle)) && !p.held) acc = limit_vector(acc, LIQUID_ACCELERATION_LIMIT);
  }
  return true;
}

}  // namespace

void stage_walls_fluid(StepState& s) {
  wall_push(s);
  if (s.fluid_submitted && gpu_fluid_read_back(s)) return;
  cpu_fluid_path(s);
}

}  // namespace sorvane
