// Read-only questions about one kind or a pair of kinds. The id-taking forms cost one probe
// of `kind_indices`; everything after that is array reads and short scans, with no
// allocation, so the step can call them per particle and per pair on any thread.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/numbers.h"
#include "base/stop.h"
#include "particle_data/ascii_case.h"
#include "particle_data/particle_registry.h"

namespace sorvane {

namespace {

[[noreturn]] void missing_kind(std::string_view id) {
  stop(fmt::format("particle kind `{}` is not in the loaded registry", id));
}

bool holds(const PhaseTransition& t, float temperature) {
  // Both comparisons are false for NaN, so a NaN temperature changes nothing.
  return t.direction == TransitionDirection::AtOrAbove ? temperature >= t.threshold
                                                       : temperature <= t.threshold;
}

// One unit in the last place below 0.33f: the largest expansion a transition gives.
constexpr float kMaxProximity = std::bit_cast<float>(0x3EA8F5C2u);

}  // namespace

namespace {

// The kind of an interned id, found by where its text lives; kNoKind for any other view
// (text elsewhere, or a view that starts like an id but is shorter or longer).
KindIndex interned_kind(const ParticleRegistry& reg, std::string_view id) {
  if (!reg.id_text) return kNoKind;
  // Integer arithmetic: comparing pointers into different objects is not defined.
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(id.data()) -
                          reinterpret_cast<std::uintptr_t>(reg.id_text->data());
  if (offset >= reg.kind_at_offset.size()) return kNoKind;
  KindIndex k = reg.kind_at_offset[offset];
  return k != kNoKind && reg.ids[k].size() == id.size() ? k : kNoKind;
}

}  // namespace

std::optional<KindIndex> find_kind_index(const ParticleRegistry& reg, std::string_view id) {
  KindIndex k = interned_kind(reg, id);
  if (k != kNoKind) return k;
  auto it = reg.kind_indices.find(id);
  if (it == reg.kind_indices.end()) return std::nullopt;
  return it->second;
}

KindIndex kind_index(const ParticleRegistry& reg, std::string_view id) {
  KindIndex k = interned_kind(reg, id);
  if (k != kNoKind) return k;
  auto it = reg.kind_indices.find(id);
  if (it == reg.kind_indices.end()) missing_kind(id);
  return it->second;
}

std::optional<InternedId> canonical_id(const ParticleRegistry& reg, std::string_view text) {
  std::optional<KindIndex> k = find_kind_index(reg, text);
  if (!k) return std::nullopt;
  return reg.ids[*k];
}

bool has_special_behavior(const ParticleRegistry& reg, KindIndex i, std::string_view name) {
  for (const std::string& s : reg.kinds[i].special_behaviors) {
    if (ascii_equal_ignoring_case(s, name)) return true;
  }
  return false;
}

namespace {

// The first transition of kind i that holds at `temperature`, or null.
const PhaseTransition* holding_transition(const ParticleRegistry& reg, KindIndex i,
                                          float temperature) {
  for (const PhaseTransition& t : reg.kinds[i].phase.transitions) {
    if (holds(t, temperature)) {
      if (!t.resolved_target) stop("phase targets are validated particle ids");
      return &t;
    }
  }
  return nullptr;
}

}  // namespace

InternedId phase_target(const ParticleRegistry& reg, KindIndex i, float temperature) {
  const PhaseTransition* t = holding_transition(reg, i, temperature);
  return t ? *t->resolved_target : reg.ids[i];
}

KindIndex phase_target_index(const ParticleRegistry& reg, KindIndex i, float temperature) {
  const PhaseTransition* t = holding_transition(reg, i, temperature);
  return t ? kind_index(reg, *t->resolved_target) : i;
}

float transition_proximity(const ParticleRegistry& reg, KindIndex i, float temperature) {
  const PhaseDefinition& phase = reg.kinds[i].phase;
  float e = fmax_ignore_nan(phase.transition_percent, 0.01f);
  float p = 0.0f;
  for (const PhaseTransition& t : phase.transitions) {
    float d = t.direction == TransitionDirection::AtOrAbove ? temperature - t.threshold
                                                            : t.threshold - temperature;
    float r = d / (std::max(std::fabs(t.threshold), 100.0f) * e);
    if (std::isnan(r)) continue;
    r = std::clamp(r, 0.0f, 1.0f);
    p = std::max(p, r);
  }
  float room = (temperature - 20.0f) / 600.0f;
  float m = std::isnan(room) ? p : std::max(p, std::clamp(room, 0.0f, 1.0f));
  return kMaxProximity * m;
}

std::optional<InternedId> next_room_stable_kind(const ParticleRegistry& reg,
                                                std::size_t* cursor) {
  while (*cursor < reg.ids.size()) {
    KindIndex i = static_cast<KindIndex>((*cursor)++);
    const ParticleDefinition& k = reg.kinds[i];
    if (!k.tool_visible || !k.special_behaviors.empty()) continue;
    if (phase_target(reg, i, 20.0f) == reg.ids[i]) return reg.ids[i];
  }
  return std::nullopt;
}

std::optional<InternedId> first_room_stable_kind(const ParticleRegistry& reg) {
  std::size_t cursor = 0;
  return next_room_stable_kind(reg, &cursor);
}

}  // namespace sorvane
