// The process-wide, read-only catalogue of particle kinds, categories, bond rules and
// reactions, built once from the four embedded tables.
//
// Flow: the first call of `particle_registry()` (from any thread) runs
// `ParticleRegistry::init_global`, which loads and validates the embedded texts
// (registry_loading.cpp) and stops the program when they are bad. After that the registry never
// changes and every thread reads it without locks.
//
// Hot paths: a particle should carry its `KindIndex` (or get it once per step with
// `kind_index`), then use the index-taking functions below; they are plain array reads with
// no hashing and no allocation. The id-taking forms recognise an interned id by its address
// (no hashing) and cost one hash probe of `kind_indices` for any other text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "particle_data/particle_definition.h"
#include "particle_data/table_records.h"

namespace sorvane {

// A kind's position in `ParticleRegistry::kinds` (particles.json row order).
using KindIndex = std::uint32_t;
constexpr KindIndex kNoKind = 0xFFFFFFFFu;

// Combined attraction of a pair of kinds.
struct PairAttraction {
  float strength = 0.0f;
  float distance = 0.0f;
};

// Per-kind answers that the step asks for every particle, precomputed at load.
struct KindTraits {
  bool liquid = false;    // fluid and not gas
  bool tumbling = false;  // has the special behaviour "tumbling" (any ASCII case)
  bool life = false;      // has the special behaviour "life" (any ASCII case)
};

// FNV-1a over the id bytes: cheap for short ids and deterministic within a run.
struct IdHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
  }
};

// The four embedded texts (or test replacements) that loading reads.
struct RegistryTexts {
  std::string_view particles;
  std::string_view categories;
  std::string_view bonds;
  std::string_view reactions;
};

struct ParticleRegistry {
  std::vector<ParticleDefinition> kinds;
  std::vector<InternedId> ids;            // ids[i] is the interned id of kinds[i]
  std::vector<std::string> category_ids;  // stably sorted by ascending `order`
  std::vector<BondRule> bond_rules;
  // n x n, row-major, symmetric: index into `bond_rules` of the rule for kinds (a, b).
  std::vector<std::optional<std::uint32_t>> bond_rule_pairs;
  std::vector<ReactionDefinition> reactions;
  // n x n, row-major, symmetric.
  std::vector<std::optional<PairAttraction>> attraction_pairs;
  std::unordered_map<std::string_view, KindIndex, IdHash> kind_indices;
  std::unordered_map<std::string, InternedId> canonical_ids;
  std::unordered_map<std::string, CategoryDefinition> categories;
  float max_reaction_distance = 1.0f;
  float max_fluid_distance = 0.0f;
  float max_gas_distance = 0.0f;
  float max_bond_distance = 0.0f;
  float max_attraction_distance = 0.0f;
  std::vector<KindTraits> traits;  // one per kind
  // Owns the interned id texts, back to back (each followed by a NUL) in one buffer that
  // never changes after loading. Behind a pointer so that moving the registry keeps every
  // handed-out view valid; being move-only also keeps anyone from copying it by accident.
  std::unique_ptr<const std::string> id_text;
  // Kind index by byte offset in `id_text` where an interned id starts (kNoKind elsewhere),
  // so an interned id finds its kind without hashing.
  std::vector<KindIndex> kind_at_offset;

  // Loads the embedded tables; the error names the first failed check.
  static Result<ParticleRegistry> load_embedded();
  // Builds the process-wide registry (stops the program when loading fails). Runs once;
  // `particle_registry()` is the way to reach it.
  static const ParticleRegistry& init_global();

  // Lookups on the process-wide registry by kind id. Each stops the program with
  // "particle kind `{}` is not in the loaded registry" for an id the registry lacks.
  static KindIndex kind_index(std::string_view id);
  static bool has_special_behavior(std::string_view id, std::string_view name);
  static InternedId phase_target(std::string_view id, float temperature);
  static float transition_proximity(std::string_view id, float temperature);
  static float mass(std::string_view id);
  static bool is_liquid(std::string_view id);
  static const BondRule* bond_rule(std::string_view first, std::string_view second);
  // Never stops: none for text that is not exactly a kind id.
  static std::optional<InternedId> canonical_id(std::string_view text);
};

// The process-wide registry; the first call builds it.
const ParticleRegistry& particle_registry();

// Loads a registry from four texts, in the fixed order of checks; the error message is the
// first failure. The embedded tables go through here too.
Result<ParticleRegistry> load_registry(const RegistryTexts& texts);

// The embedded texts of the four tables.
RegistryTexts embedded_registry_texts();

// Stops the program with "failed to load embedded particle registry: {}".
[[noreturn]] void registry_load_failed(const Error& error);

// "unknown particle `{}`": what scenario loading reports for a kind id the registry lacks.
Error unknown_particle_error(std::string_view id);

// --- Lookups on a given registry -------------------------------------------------------

// Stops the program when the id is not a kind of `reg`.
KindIndex kind_index(const ParticleRegistry& reg, std::string_view id);
// No stop: none when the id is not a kind.
std::optional<KindIndex> find_kind_index(const ParticleRegistry& reg, std::string_view id);
std::optional<InternedId> canonical_id(const ParticleRegistry& reg, std::string_view text);

inline std::size_t kind_count(const ParticleRegistry& reg) { return reg.kinds.size(); }
inline const ParticleDefinition& kind(const ParticleRegistry& reg, KindIndex i) {
  return reg.kinds[i];
}
inline const KindTraits& kind_traits(const ParticleRegistry& reg, KindIndex i) {
  return reg.traits[i];
}
inline float mass(const ParticleRegistry& reg, KindIndex i) { return reg.kinds[i].mass; }
inline bool is_liquid(const ParticleRegistry& reg, KindIndex i) { return reg.traits[i].liquid; }

// The rule that governs kinds a and b (the same for b and a), or null.
inline const BondRule* bond_rule(const ParticleRegistry& reg, KindIndex a, KindIndex b) {
  const auto& e = reg.bond_rule_pairs[static_cast<std::size_t>(a) * reg.kinds.size() + b];
  return e ? &reg.bond_rules[*e] : nullptr;
}
inline const PairAttraction* attraction_pair(const ParticleRegistry& reg, KindIndex a,
                                             KindIndex b) {
  const auto& e = reg.attraction_pairs[static_cast<std::size_t>(a) * reg.kinds.size() + b];
  return e ? &*e : nullptr;
}
// Sum of the two kinds' collision radii.
inline float pair_contact_distance(const ParticleRegistry& reg, KindIndex a, KindIndex b) {
  return reg.kinds[a].size.collision_radius + reg.kinds[b].size.collision_radius;
}

// Compares names byte by byte with ASCII letters folded to one case.
bool has_special_behavior(const ParticleRegistry& reg, KindIndex i, std::string_view name);
// The target of the first transition that holds at `temperature`, or the kind's own id.
InternedId phase_target(const ParticleRegistry& reg, KindIndex i, float temperature);
KindIndex phase_target_index(const ParticleRegistry& reg, KindIndex i, float temperature);
// Extra repulsion reach near a phase change, in [0, 0.32999998].
float transition_proximity(const ParticleRegistry& reg, KindIndex i, float temperature);

// The first kind in registry order that is offered in the palette, has no special
// behaviours and stays itself at 20 degrees; none when no kind qualifies.
std::optional<InternedId> first_room_stable_kind(const ParticleRegistry& reg);
// The same walk resumed at `*cursor` (an index into `ids`); advances the cursor past the
// kind it returns, so repeated calls list every such kind in order.
std::optional<InternedId> next_room_stable_kind(const ParticleRegistry& reg,
                                                std::size_t* cursor);

// Combined largest attraction range over every resolved entry whose strength is not 0.
float max_attraction_distance(const std::vector<ParticleDefinition>& kinds);

}  // namespace sorvane
