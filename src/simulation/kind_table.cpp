// Lookups and hand-building helpers of the flattened kind table.
#include "simulation/kind_table.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/stop.h"

namespace sorvane {

// Relies on index_of, which finish_kind_table fills for hand-built tables, so it must not be
// called before that.
uint32_t kind_index(const KindTable& t, std::string_view id) {
  auto it = t.index_of.find(id);
  if (it == t.index_of.end()) {
    stop("particle kind `" + std::string(id) + "` is not in the loaded registry");
  }
  return it->second;
}

void finish_kind_table(KindTable& t) {
  std::size_t n = t.kinds.size();
  t.index_of.clear();
  // emplace keeps the first entry, so of two kinds with the same id the lower index is found.
  for (uint32_t i = 0; i < n; ++i) t.index_of.emplace(t.kinds[i].id, i);
  // The pair tables are reset only when their size doesn't fit the kinds, so rules and attractions
  // already set survive a second call.
  if (t.bond_rule_pairs.size() != n * n) t.bond_rule_pairs.assign(n * n, -1);
  if (t.attraction_pairs.size() != n * n) t.attraction_pairs.assign(n * n, KindPairAttraction{});
  t.max_fluid_distance = 0.0f;
  t.max_gas_distance = 0.0f;
  for (const KindPhysics& k : t.kinds) {
    if (k.fluid) {
      t.max_fluid_distance = std::max(
          t.max_fluid_distance, std::max(k.repulsion_distance, k.surface_tension_distance));
    }
    if (k.gas) t.max_gas_distance = std::max(t.max_gas_distance, k.repulsion_distance);
  }
}

// Needs the pair tables sized by finish_kind_table. The maximum only grows: replacing a pair by a
// weaker or shorter attraction leaves it as it was.
void set_attraction(KindTable& t, uint32_t a, uint32_t b, float strength, float distance) {
  std::size_t n = t.kinds.size();
  KindPairAttraction p{strength != 0.0f, strength, distance};
  t.attraction_pairs[a * n + b] = p;
  t.attraction_pairs[b * n + a] = p;
  if (strength != 0.0f) t.max_attraction_distance = std::max(t.max_attraction_distance, distance);
}

void add_bond_rule(KindTable& t, SimBondRule rule, std::vector<uint32_t> first,
                   std::vector<uint32_t> second) {
  std::size_t n = t.kinds.size();
  rule.in_first.assign(n, 0);
  rule.in_second.assign(n, 0);
  for (uint32_t a : first) rule.in_first[a] = 1;
  for (uint32_t b : second) rule.in_second[b] = 1;
  // The rule's index is its place after the push at the end, so nothing may be added to bond_rules
  // in between.
  int32_t r = static_cast<int32_t>(t.bond_rules.size());
  for (uint32_t a : first) {
    for (uint32_t b : second) {
      // Both orders of the pair are filled, and a pair that an earlier rule holds keeps it.
      if (t.bond_rule_pairs[a * n + b] < 0) t.bond_rule_pairs[a * n + b] = r;
      if (t.bond_rule_pairs[b * n + a] < 0) t.bond_rule_pairs[b * n + a] = r;
      t.max_bond_distance =
          std::max(t.max_bond_distance, t.kinds[a].collision_radius +
                                            t.kinds[b].collision_radius + rule.capture_margin);
    }
  }
  t.bond_rules.push_back(std::move(rule));
}

float transition_proximity(const KindPhysics& k, float temperature) {
  // The largest value below 0.33: the ramps top out one ulp short of it.
  constexpr float TOP = 0.32999998f;
  float e = k.transition_percent;
  if (std::isnan(e)) e = 0.01f;
  e = std::max(e, 0.01f);
  float p = 0.0f;
  for (const PhaseRamp& r : k.transitions) {
    float d = r.at_or_above ? temperature - r.threshold : r.threshold - temperature;
    // The ramp's width is a share of the threshold, taken as at least 100 so that thresholds near
    // 0 still have one. Threshold 100 with share 0.05 gives width 5, so 103 degrees lies 0.6 up
    // the ramp.
    float v = d / (std::max(std::fabs(r.threshold), 100.0f) * e);
    if (std::isnan(v)) continue;
    p = std::max(p, std::clamp(v, 0.0f, 1.0f));
  }
  float room = (temperature - 20.0f) / 600.0f;
  if (std::isnan(room)) return TOP * p;
  return TOP * std::max(p, std::clamp(room, 0.0f, 1.0f));
}

}  // namespace sorvane
