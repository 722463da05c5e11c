// Resolving the loaded registry's reactions into kind indices, once per process.
#include "particle_data/particle_registry.h"
#include "simulation/reaction_table.h"
#include "simulation/reactions.h"

namespace sorvane {

namespace {

// Keeps order and repeats: an id listed twice gives its index twice, and an empty list gives an
// empty one.
std::vector<uint32_t> indices_of(const ParticleRegistry& reg,
                                 const std::vector<InternedId>& ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (InternedId id : ids) out.push_back(kind_index(reg, id));
  return out;
}

// The match is exact and case-sensitive; any other text, the empty one included, becomes unknown
// without an error here.
CatalystKind catalyst_kind(const std::string& text) {
  if (text == "particle") return CatalystKind::particle;
  if (text == "bond") return CatalystKind::bond;
  if (text == "special_behavior") return CatalystKind::special_behavior;
  return CatalystKind::unknown;
}

// Reactions keep the registry's order, and ids become indices through kind_index, so the result
// fits only tables whose kinds are numbered as in the same registry.
ReactionTable build_from_registry(const ParticleRegistry& reg) {
  ReactionTable t;
  for (const ReactionDefinition& d : reg.reactions) {
    SimReaction r;
    for (const ResolvedReactant& x : d.resolved_reactants) {
      r.reactants.push_back({kind_index(reg, x.id), x.count});
    }
    r.products = indices_of(reg, d.resolved_products);
    // Tested on the list as defined, not on the resolved one copied in the next line.
    r.random_products = !d.effects.random_products.empty();
    r.random_choices = indices_of(reg, d.resolved_random_products);
    r.random_product_count = d.effects.random_product_count;
    r.temperature_minimum = d.temperature.minimum;
    r.temperature_maximum = d.temperature.maximum;
    r.pressure_minimum = d.pressure.minimum;
    r.pressure_maximum = d.pressure.maximum;
    r.reaction_distance = d.reaction_distance;
    r.energy = d.energy;
    r.requires_liquid_water = d.requires_liquid_water;
    for (const CatalystRequirement& c : d.catalysts) {
      SimCatalyst s;
      s.kind = catalyst_kind(c.kind);
      // Both sides are resolved whatever the catalyst's kind, even when it came out as unknown.
      s.first = indices_of(reg, c.resolved_first);
      s.second = indices_of(reg, c.resolved_second);
      r.catalysts.push_back(std::move(s));
    }
    r.chance_per_second = d.chance_per_second;
    r.charge_minimum = d.charge.minimum;
    // Any scope text other than this one gives false.
    r.charge_all_reactants = d.charge.scope == "all_reactants";
    r.clear_charge = d.effects.clear_charge;
    r.violent = d.effects.violent;
    r.violent_speed = d.effects.violent_speed;
    r.violent_offset = d.effects.violent_offset;
    r.interval_seconds = d.interval_seconds;
    t.reactions.push_back(std::move(r));
  }
  t.max_reaction_distance = reg.max_reaction_distance;
  // Comes last, once every reaction and the maximum distance are in place; the kind count is
  // passed along because nothing above stores it in the table.
  finish_reaction_table(t, reg.kinds.size());
  return t;
}

}  // namespace

// Built on the first call from the same particle_registry() as the kind table, which keeps the two
// tables' kind indices in agreement.
const ReactionTable& registry_reaction_table() {
  static const ReactionTable table = build_from_registry(particle_registry());
  return table;
}

// Forwards to the overload that takes a table and returns its result; the first call also pays for
// building that table.
bool apply_reactions(World& w, const WorldBounds& bounds, float dt_ms) {
  return apply_reactions(w, registry_reaction_table(), bounds, dt_ms);
}

}  // namespace sorvane
