// Loading and validating the four tables into a `ParticleRegistry`.
//
// Flow, stopping at the first failure: parse particles, categories, bonds, reactions (a
// leading byte-order mark dropped; every reader error wrapped with the table's label, line
// and column); check each kind; resolve phase targets and attraction targets; order the
// categories and check each kind's category; check bond-rule and reaction references and
// the bond rules' repulsion sides; resolve the reactions' ids; then build the kind table,
// the index map, the pair tables and the distance maxima. Nothing half-built is returned.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "json/json_elements.h"
#include "particle_data/ascii_case.h"
#include "particle_data/particle_registry.h"
#include "particle_data/record_readers.h"

namespace sorvane {

namespace {

Error json_error_context(std::string_view label, const JsonError& e) {
  return error(fmt::format("invalid JSON in {} at line {}, column {}: {}", label, e.line,
                           e.column, e.message));
}

// The casts matter where char is signed: there the byte 0xEF reads as -17 and would not equal 239.
// The size test comes first, so a text shorter than three bytes is not indexed.
std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  return text;
}

// Carries the state of one read_table call through the void pointer that parse_json_elements hands
// to read_element. error holds a record reader's failure, apart from the parser's own error.
template <typename Record>
struct TableReading {
  bool (*read_one)(JsonReader&, JsonRef, Record&);
  std::vector<Record>* out;
  JsonError error;
};

template <typename Record>
bool read_element(void* context, const JsonDocument& doc, JsonRef element) {
  auto& t = *static_cast<TableReading<Record>*>(context);
  JsonReader r{&doc, {}};
  // The record is added before it is read, so a failed read leaves a half-filled last element;
  // read_table clears the list in that case. The error has to be moved out because r ends with
  // this call.
  if (t.read_one(r, element, t.out->emplace_back())) return true;
  t.error = std::move(r.error);
  return false;
}

// Reads one table, a JSON array of records, element by element in text order.
template <typename Record>
Status read_table(std::string_view label, std::string_view text,
                  bool (*read_one)(JsonReader&, JsonRef, Record&), std::vector<Record>& out) {
  out.clear();
  TableReading<Record> reading{read_one, &out, {}};
  JsonError err;
  // Stopped means read_element returned false and the reason is in reading.error; Failed means the
  // text itself did not parse and the reason is in err. Both leave out empty, so a caller cannot
  // see the rows read before the failure.
  switch (parse_json_elements(strip_bom(text), read_element<Record>, &reading, err)) {
    case JsonElementsResult::Done:
      return ok_status();
    case JsonElementsResult::Stopped:
      out.clear();
      return json_error_context(label, reading.error);
    case JsonElementsResult::Failed:
      break;
  }
  out.clear();
  return json_error_context(label, err);
}

bool is_finite(float v) { return std::isfinite(v); }

Status check_kind(const ParticleDefinition& d) {
  // Written as not greater than zero, so that NaN, for which every ordered comparison is false, is
  // refused as well as 0 and negative sizes.
  if (!(d.size.collision_radius > 0.0f) || !(d.size.visual_radius > 0.0f)) {
    return error(fmt::format("particle `{}` has a non-positive size", d.id));
  }
  // NaN is neither below 0 nor above 1, so it needs the separate finite test. The ends 0 and 1 are
  // allowed.
  if (!is_finite(d.absorption_chance) || d.absorption_chance < 0.0f ||
      d.absorption_chance > 1.0f) {
    return error(fmt::format("particle `{}` has an invalid absorption chance", d.id));
  }
  if (d.spawn_temperature && !is_finite(*d.spawn_temperature)) {
    return error(fmt::format("particle `{}` has a non-finite spawn temperature", d.id));
  }
  for (const AttractionDefinition& a : d.attraction) {
    if (!is_finite(a.attraction) || !is_finite(a.distance) || !(a.distance > 0.0f)) {
      return error(
          fmt::format("particle `{}` has an invalid attraction rule for `{}`", d.id, a.particle_id));
    }
  }
  if (d.behavior.gas &&
      (d.repulsion.distance <= 0.0f || d.gas_behavior.near_distance <= 0.0f ||
       d.gas_behavior.near_distance > d.gas_behavior.mid_distance)) {
    return error(fmt::format(
        "gas particle `{}` needs a positive far/near range and an ordered gas_behavior", d.id));
  }
  if (d.bonding.max_bonds > 6) {
    return error(fmt::format("particle `{}` exceeds the supported bond count", d.id));
  }
  return ok_status();
}

bool has_name_ignoring_case(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (ascii_equal_ignoring_case(n, name)) return true;
  }
  return false;
}

using CanonicalIds = std::unordered_map<std::string, InternedId>;

bool known(const CanonicalIds& ids, const std::string& id) { return ids.count(id) != 0; }

// Must pass before reaction and bond ids are resolved: resolve and build_tables look ids up with
// at(), which throws for a missing one. Bond rules are checked before reactions, which fixes the
// message reported when several things are wrong. A bond rule with an empty side passes and later
// governs no pair.
Status validate_rule_references(const CanonicalIds& ids, const std::vector<BondRule>& rules,
                                const std::vector<ReactionDefinition>& reactions) {
  for (const BondRule& rule : rules) {
    for (const auto* side : {&rule.first, &rule.second}) {
      for (const std::string& id : *side) {
        if (!known(ids, id)) {
          return error(fmt::format("bond rule references unknown particle `{}`", id));
        }
      }
    }
  }
  for (const ReactionDefinition& x : reactions) {
    if (x.reactants.empty() || x.products.empty()) {
      return error(fmt::format("reaction `{}` needs both reactants and products", x.id));
    }
    // Counts are u64; saturate the sums so a huge count cannot wrap back under the limit.
    for (const auto* side : {&x.reactants, &x.products}) {
      std::uint64_t total = 0;
      for (const ReactionIngredient& i : *side) {
        // Counts 4 and 3 give 4, then 7 because 4 + 3 is above 6; a further 1 gives 8 and again 7,
        // so the excess is never lost. The test of i.count comes first, so the addition sees at
        // most 7 + 6 = 13 and cannot wrap.
        total = i.count > 6 || total + i.count > 6 ? 7 : total + i.count;
      }
      if (total > 6) {
        return error(fmt::format("reaction `{}` exceeds the six-particle transaction limit", x.id));
      }
    }
    if (x.reaction_distance <= 0.0f) {
      return error(fmt::format("reaction `{}` has a non-positive reaction_distance", x.id));
    }
    for (const auto* side : {&x.reactants, &x.products}) {
      for (const ReactionIngredient& i : *side) {
        if (!known(ids, i.particle)) {
          return error(fmt::format("reaction `{}` references unknown particle `{}`", x.id,
                                   i.particle));
        }
      }
    }
    // Random products must be known kinds but do not count towards the limit of six above.
    for (const std::string& id : x.effects.random_products) {
      if (!known(ids, id)) {
        return error(fmt::format("reaction `{}` references unknown particle `{}`", x.id, id));
      }
    }
    for (const CatalystRequirement& c : x.catalysts) {
      bool behavior = c.kind == "special_behavior";
      if (c.kind != "particle" && c.kind != "bond" && !behavior) {
        return error(fmt::format("reaction `{}` has unsupported catalyst kind `{}`", x.id, c.kind));
      }
      // For special_behavior the first list holds behaviour names, which are not ids, so a name
      // that no kind has is not reported; it just matches nothing when load_registry resolves the
      // catalyst. The second list holds particle ids whatever the catalyst kind.
      if (!behavior) {
        for (const std::string& id : c.first) {
          if (!known(ids, id)) {
            return error(fmt::format("reaction `{}` references unknown catalyst `{}`", x.id, id));
          }
        }
      }
      for (const std::string& id : c.second) {
        if (!known(ids, id)) {
          return error(fmt::format("reaction `{}` references unknown catalyst `{}`", x.id, id));
        }
      }
    }
  }
  return ok_status();
}

// at() throws for an unknown id, so call this only after validate_rule_references has passed.
InternedId resolve(const CanonicalIds& ids, const std::string& id) { return ids.at(id); }

ResolvedReactant resolve_reactant(const CanonicalIds& ids, const ReactionIngredient& i) {
  return ResolvedReactant{resolve(ids, i.particle), i.count};
}

// Writes each product once per count: A with 2 and B with 1 become A, A, B. The earlier limit of
// six keeps this loop short, although count is a u64. Reactants instead stay as one id with its
// count.
std::vector<InternedId> resolve_reaction_products(const CanonicalIds& ids,
                                                  const std::vector<ReactionIngredient>& products) {
  std::vector<InternedId> out;
  for (const ReactionIngredient& p : products) {
    InternedId id = resolve(ids, p.particle);
    for (std::uint64_t k = 0; k < p.count; ++k) out.push_back(id);
  }
  return out;
}

std::vector<InternedId> resolve_random_products(const CanonicalIds& ids,
                                                const std::vector<std::string>& products) {
  std::vector<InternedId> out;
  out.reserve(products.size());
  for (const std::string& p : products) out.push_back(resolve(ids, p));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Returns the first entry aimed at kind i, so with two entries for the same target the earlier one
// counts. The pointer goes into list and lasts only while that list is unchanged.
const ResolvedAttraction* find_attraction_entry(const std::vector<ResolvedAttraction>& list,
                                                const std::vector<InternedId>& ids,
                                                std::size_t i) {
  for (const ResolvedAttraction& a : list) {
    if (a.target == ids[i]) return &a;
  }
  return nullptr;
}

// Runs last in load_registry, as it reads the kinds, ids, both id maps, bond rules and reactions
// in their final place. A pair (a, b) lives in cell a * n + b: with three kinds, (1, 2) is cell 5
// and its mirror (2, 1) is cell 7.
void build_tables(ParticleRegistry& reg) {
  const std::size_t n = reg.kinds.size();
  reg.bond_rule_pairs.assign(n * n, std::nullopt);
  for (std::size_t r = 0; r < reg.bond_rules.size(); ++r) {
    const BondRule& rule = reg.bond_rules[r];
    if (rule.first.empty() || rule.second.empty()) continue;
    for (const std::string& a : rule.first) {
      for (const std::string& b : rule.second) {
        std::size_t ia = reg.kind_indices.at(reg.canonical_ids.at(a));
        std::size_t ib = reg.kind_indices.at(reg.canonical_ids.at(b));
        // The earliest rule naming a pair governs it in both directions.
        auto& ab = reg.bond_rule_pairs[ia * n + ib];
        // The value is the rule's position in bond_rules. For a rule pairing a kind with itself,
        // ab and ba are the same cell, and the second test finds it filled.
        if (!ab) ab = static_cast<std::uint32_t>(r);
        auto& ba = reg.bond_rule_pairs[ib * n + ia];
        if (!ba) ba = static_cast<std::uint32_t>(r);
      }
    }
  }

  reg.attraction_pairs.assign(n * n, std::nullopt);
  for (std::size_t a = 0; a < n; ++a) {
    // Starting at a visits each unordered pair once and writes both cells, which keeps the table
    // symmetric. For b equal to a, p and q are the same entry and the mean is that entry's own
    // strength.
    for (std::size_t b = a; b < n; ++b) {
      const ResolvedAttraction* p = find_attraction_entry(reg.kinds[a].resolved_attractions, reg.ids, b);
      const ResolvedAttraction* q = find_attraction_entry(reg.kinds[b].resolved_attractions, reg.ids, a);
      std::optional<PairAttraction> pair;
      if (p && q) {
        // Both kinds name each other: mean strength, larger distance. Strengths 4 and -2 with
        // distances 2 and 3 give strength 1 at distance 3. When only one names the other, its
        // entry applies in full, not halved.
        pair = PairAttraction{(p->strength + q->strength) * 0.5f, std::max(p->distance, q->distance)};
      } else if (p || q) {
        const ResolvedAttraction* one = p ? p : q;
        pair = PairAttraction{one->strength, one->distance};
      }
      // An attraction of strength 0 is no attraction, also when two entries cancel out.
      if (pair && pair->strength == 0.0f) pair.reset();
      reg.attraction_pairs[a * n + b] = pair;
      reg.attraction_pairs[b * n + a] = pair;
    }
  }

  // Starts at 1 while the other maxima start at 0, so it is at least 1 even without reactions.
  reg.max_reaction_distance = 1.0f;
  for (const ReactionDefinition& x : reg.reactions) {
    reg.max_reaction_distance = std::max(reg.max_reaction_distance, x.reaction_distance);
  }
  reg.max_fluid_distance = 0.0f;
  reg.max_gas_distance = 0.0f;
  for (const ParticleDefinition& k : reg.kinds) {
    // A kind flagged both fluid and gas adds to both maxima, although its liquid trait below is
    // false.
    if (k.behavior.fluid) {
      float d = std::max(k.repulsion.distance, k.liquid_behavior.surface_tension_distance);
      reg.max_fluid_distance = std::max(reg.max_fluid_distance, d);
    }
    if (k.behavior.gas) reg.max_gas_distance = std::max(reg.max_gas_distance, k.repulsion.distance);
  }
  reg.max_bond_distance = 0.0f;
  for (const BondRule& rule : reg.bond_rules) {
    if (rule.first.empty() || rule.second.empty()) continue;
    for (const std::string& a : rule.first) {
      for (const std::string& b : rule.second) {
        const ParticleDefinition& ka = reg.kinds[reg.kind_indices.at(reg.canonical_ids.at(a))];
        const ParticleDefinition& kb = reg.kinds[reg.kind_indices.at(reg.canonical_ids.at(b))];
        // Radii 0.5 and 0.75 with a margin of 0.25 reach 1.5. Each named pair counts here, also
        // one governed by an earlier rule, so the maximum may exceed what the governing rules
        // need.
        float d = ka.size.collision_radius + kb.size.collision_radius + rule.capture_margin;
        reg.max_bond_distance = std::max(reg.max_bond_distance, d);
      }
    }
  }
  reg.max_attraction_distance = max_attraction_distance(reg.kinds);

  reg.traits.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ParticleDefinition& k = reg.kinds[i];
    reg.traits[i].liquid = k.behavior.fluid && !k.behavior.gas;
    reg.traits[i].tumbling = has_name_ignoring_case(k.special_behaviors, "tumbling");
    reg.traits[i].life = has_name_ignoring_case(k.special_behaviors, "life");
  }
}

}  // namespace

// Reads resolved_attractions, not the raw attraction list, so targets must be resolved first.
// Gives 0 when no entry has a non-zero strength.
float max_attraction_distance(const std::vector<ParticleDefinition>& kinds) {
  float best = 0.0f;
  for (const ParticleDefinition& k : kinds) {
    for (const ResolvedAttraction& a : k.resolved_attractions) {
      if (a.strength != 0.0f) best = std::max(best, a.distance);
    }
  }
  return best;
}

Error unknown_particle_error(std::string_view id) {
  return error(fmt::format("unknown particle `{}`", id));
}

// All four texts are parsed before any cross-check, so a syntax error in reactions.json is
// reported ahead of a duplicate particle id. Everything is local until the end, so an early return
// drops it all.
Result<ParticleRegistry> load_registry(const RegistryTexts& texts) {
  std::vector<ParticleDefinition> definitions;
  std::vector<CategoryDefinition> categories;
  std::vector<BondRule> bond_rules;
  std::vector<ReactionDefinition> reactions;
  if (Status s = read_table("embedded particles.json", texts.particles, read_particle_definition,
                            definitions);
      !s) {
    return std::move(s).take_error();
  }
  if (Status s = read_table("embedded categories.json", texts.categories,
                            read_category_definition, categories);
      !s) {
    return std::move(s).take_error();
  }
  if (Status s = read_table("embedded bonds.json", texts.bonds, read_bond_rule, bond_rules); !s) {
    return std::move(s).take_error();
  }
  if (Status s = read_table("embedded reactions.json", texts.reactions, read_reaction_definition,
                            reactions);
      !s) {
    return std::move(s).take_error();
  }

  ParticleRegistry reg;
  // The interned texts: every id in one buffer, laid out before any view into it is made.
  std::vector<std::size_t> id_starts;
  {
    auto text = std::make_unique<std::string>();
    for (const ParticleDefinition& d : definitions) {
      // The start is noted before the text is appended. Ids ab and c are stored as ab, NUL, c,
      // NUL, five bytes, with starts 0 and 3.
      id_starts.push_back(text->size());
      *text += d.id;
      *text += '\0';
    }
    reg.id_text = std::move(text);
  }

  // Per-kind checks, all of one kind before the next.
  for (std::size_t k = 0; k < definitions.size(); ++k) {
    const ParticleDefinition& d = definitions[k];
    if (d.id.empty()) return error("particle id cannot be empty");
    if (reg.canonical_ids.count(d.id)) {
      return error(fmt::format("particle `{}` was defined more than once", d.id));
    }
    // Points into id_text rather than d.id, since kind_at_offset finds a kind by where its id
    // starts in that buffer. The length leaves out the closing NUL.
    InternedId id(reg.id_text->data() + id_starts[k], d.id.size());
    reg.canonical_ids.emplace(d.id, id);
    if (Status s = check_kind(d); !s) return std::move(s).take_error();
    // One push per definition in order keeps ids[k] in step with definitions[k]; the catalyst loop
    // and build_tables depend on it.
    reg.ids.push_back(id);
  }
  if (definitions.empty()) return error("particle registry must define at least one particle");

  // Phase and attraction targets, in registry order.
  for (ParticleDefinition& d : definitions) {
    for (PhaseTransition& t : d.phase.transitions) {
      // All ids are registered by now, so a transition may name a kind defined further down the
      // table.
      auto it = reg.canonical_ids.find(t.target);
      if (it == reg.canonical_ids.end()) {
        return error(
            fmt::format("particle `{}` references unknown phase target `{}`", d.id, t.target));
      }
      t.resolved_target = it->second;
    }
    d.resolved_attractions.clear();
    for (const AttractionDefinition& a : d.attraction) {
      auto it = reg.canonical_ids.find(a.particle_id);
      if (it == reg.canonical_ids.end()) {
        return error(
            fmt::format("unknown attraction target `{}` for particle `{}`", a.particle_id, d.id));
      }
      d.resolved_attractions.push_back(ResolvedAttraction{it->second, a.attraction, a.distance});
    }
  }

  std::stable_sort(categories.begin(), categories.end(),
                   [](const CategoryDefinition& a, const CategoryDefinition& b) {
                     return a.order < b.order;
                   });
  for (CategoryDefinition& c : categories) {
    // The id is copied before the next line moves the record away.
    reg.category_ids.push_back(c.id);
    reg.categories.insert_or_assign(c.id, std::move(c));
  }
  for (const ParticleDefinition& d : definitions) {
    if (!reg.categories.count(d.category)) {
      return error(
          fmt::format("particle `{}` references unknown category `{}`", d.id, d.category));
    }
  }

  if (Status s = validate_rule_references(reg.canonical_ids, bond_rules, reactions); !s) {
    return std::move(s).take_error();
  }
  for (std::size_t i = 0; i < bond_rules.size(); ++i) {
    for (std::uint8_t side : bond_rules[i].disable_particle_repulsion) {
      if (side != 1 && side != 2) {
        return error(fmt::format(
            "bond rule {} has invalid disable_particle_repulsion side; expected 1 or 2", i));
      }
    }
  }

  for (ReactionDefinition& x : reactions) {
    for (const ReactionIngredient& i : x.reactants) {
      x.resolved_reactants.push_back(resolve_reactant(reg.canonical_ids, i));
    }
    x.resolved_products = resolve_reaction_products(reg.canonical_ids, x.products);
    x.resolved_random_products =
        resolve_random_products(reg.canonical_ids, x.effects.random_products);
    for (CatalystRequirement& c : x.catalysts) {
      bool behavior = c.kind == "special_behavior";
      c.resolved_first.clear();
      c.resolved_second.clear();
      // Walking the kinds rather than the listed names gives the resolved lists in registry order
      // and without repeats: names B, A, A with kinds A, B resolve to A, B.
      for (std::size_t k = 0; k < definitions.size(); ++k) {
        const ParticleDefinition& d = definitions[k];
        bool first = false;
        if (behavior) {
          for (const std::string& name : c.first) {
            if (has_name_ignoring_case(d.special_behaviors, name)) first = true;
          }
        } else {
          first = contains(c.first, d.id);
        }
        if (first) c.resolved_first.push_back(reg.ids[k]);
        if (contains(c.second, d.id)) c.resolved_second.push_back(reg.ids[k]);
      }
    }
  }

  // The definitions are already in particles.json order, which is the id list's order.
  reg.kinds = std::move(definitions);
  // One slot per byte of id_text: for ids ab and c, slot 0 holds kind 0, slot 3 holds kind 1 and
  // the other three hold kNoKind.
  reg.kind_at_offset.assign(reg.id_text->size(), kNoKind);
  for (std::size_t i = 0; i < reg.ids.size(); ++i) {
    reg.kind_indices.emplace(reg.ids[i], static_cast<KindIndex>(i));
    reg.kind_at_offset[id_starts[i]] = static_cast<KindIndex>(i);
  }
  reg.bond_rules = std::move(bond_rules);
  reg.reactions = std::move(reactions);
  build_tables(reg);
  return reg;
}

}  // namespace sorvane
