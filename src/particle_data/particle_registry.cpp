// The process-wide registry: built once from the embedded tables on first use, from any
// thread, and never freed (so interned ids stay valid even while other threads run during
// program exit).
#include "particle_data/particle_registry.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace sorvane {

// A const variable at namespace scope is private to its own file unless declared extern, so the
// tables' definitions need a matching extern declaration too. The arrays have no known length
// here, so sizeof cannot be used and each size comes as its own constant.
extern const char kEmbedded_particles[];
extern const std::size_t kEmbedded_particles_size;
extern const char kEmbedded_categories[];
extern const std::size_t kEmbedded_categories_size;
extern const char kEmbedded_bonds[];
extern const std::size_t kEmbedded_bonds_size;
extern const char kEmbedded_reactions[];
extern const std::size_t kEmbedded_reactions_size;

// The views are made from pointer and length, so no NUL is looked for and no text is copied.
RegistryTexts embedded_registry_texts() {
  return RegistryTexts{
      std::string_view(kEmbedded_particles, kEmbedded_particles_size),
      std::string_view(kEmbedded_categories, kEmbedded_categories_size),
      std::string_view(kEmbedded_bonds, kEmbedded_bonds_size),
      std::string_view(kEmbedded_reactions, kEmbedded_reactions_size),
  };
}

Result<ParticleRegistry> ParticleRegistry::load_embedded() {
  return load_registry(embedded_registry_texts());
}

void registry_load_failed(const Error& e) {
  stop(fmt::format("failed to load embedded particle registry: {}", e.message));
}

const ParticleRegistry& ParticleRegistry::init_global() {
  // The function-local static is the once-only guard: concurrent first callers wait here.
  static const ParticleRegistry* const instance = [] {
    Result<ParticleRegistry> loaded = load_embedded();
    // registry_load_failed does not return, so value() below is reached only with a loaded
    // registry.
    if (!loaded) registry_load_failed(std::move(loaded).take_error());
    return new ParticleRegistry(std::move(loaded).value());
  }();
  return *instance;
}

const ParticleRegistry& particle_registry() { return ParticleRegistry::init_global(); }

KindIndex ParticleRegistry::kind_index(std::string_view id) {
  // The sorvane:: is needed: inside a member function the plain name finds the static member
  // first, which hides the free function taking a registry. The same holds for the forwarding
  // calls below.
  return sorvane::kind_index(particle_registry(), id);
}
bool ParticleRegistry::has_special_behavior(std::string_view id, std::string_view name) {
  const ParticleRegistry& reg = particle_registry();
  return sorvane::has_special_behavior(reg, sorvane::kind_index(reg, id), name);
}
InternedId ParticleRegistry::phase_target(std::string_view id, float temperature) {
  const ParticleRegistry& reg = particle_registry();
  KindIndex i = sorvane::kind_index(reg, id);
  // No transition holds: the caller's own text comes back, as the contract says.
  InternedId target = sorvane::phase_target(reg, i, temperature);
  // The caller's text lasts only as long as the caller keeps it, while an interned target stays
  // valid for the whole run.
  return target == reg.ids[i] ? id : target;
}
float ParticleRegistry::transition_proximity(std::string_view id, float temperature) {
  const ParticleRegistry& reg = particle_registry();
  return sorvane::transition_proximity(reg, sorvane::kind_index(reg, id), temperature);
}
float ParticleRegistry::mass(std::string_view id) {
  const ParticleRegistry& reg = particle_registry();
  return sorvane::mass(reg, sorvane::kind_index(reg, id));
}
bool ParticleRegistry::is_liquid(std::string_view id) {
  const ParticleRegistry& reg = particle_registry();
  return sorvane::is_liquid(reg, sorvane::kind_index(reg, id));
}
const BondRule* ParticleRegistry::bond_rule(std::string_view first, std::string_view second) {
  const ParticleRegistry& reg = particle_registry();
  // Both ids are resolved before the pair is looked up, so an unknown id stops the program
  // whichever side it is on; a null result means two known kinds without a rule.
  KindIndex a = sorvane::kind_index(reg, first);
  KindIndex b = sorvane::kind_index(reg, second);
  return sorvane::bond_rule(reg, a, b);
}
std::optional<InternedId> ParticleRegistry::canonical_id(std::string_view text) {
  return sorvane::canonical_id(particle_registry(), text);
}

}  // namespace sorvane
