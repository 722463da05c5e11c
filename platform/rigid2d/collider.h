// Colliders: a shape with contact material, collision filtering and a mass setting, placed
// either relative to a parent body or, with no parent, directly in the world. The builder
// holds a caller's choices; `build_collider` makes the stored record (no parent yet: the
// builder's position becomes the position relative to the parent when the collider set
// attaches it to a body).
#pragma once

#include <cstdint>
#include <optional>

#include "rigid2d/handle.h"
#include "rigid2d/mass_properties.h"
#include "rigid2d/pose.h"
#include "rigid2d/shape.h"

namespace sorvane::rigid2d {

// How two colliders' coefficients combine; the larger code of the two wins. The values are
// the one-byte codes the device records carry.
enum class CombineRule : uint8_t { average = 0, min = 1, multiply = 2, max = 3 };

// both_ways: each collider's memberships must meet the other's filter. either_way: one
// direction is enough, but only when both colliders ask for it.
enum class InteractionTestMode : uint32_t { both_ways = 0, either_way = 1 };

struct InteractionGroups {
  uint32_t memberships = 0xFFFFFFFFu;
  uint32_t filter = 0xFFFFFFFFu;
  InteractionTestMode test_mode = InteractionTestMode::both_ways;
  friend bool operator==(const InteractionGroups&, const InteractionGroups&) = default;
};

// Three 32-bit words, as device records copy them.
static_assert(sizeof(InteractionGroups) == 12);

bool interaction_groups_test(const InteractionGroups& a, const InteractionGroups& b);

enum class MassSettingKind : uint8_t { density, mass, mass_properties };

// Where a collider's mass comes from: its shape at a density, its shape rescaled to a total
// mass, or properties given outright.
struct ColliderMassSetting {
  MassSettingKind kind = MassSettingKind::density;
  float value = 1.0f;  // the density or the mass
  MassProperties mass_properties{};
  friend bool operator==(const ColliderMassSetting&, const ColliderMassSetting&) = default;
};

inline ColliderMassSetting with_density(float d) {
  return ColliderMassSetting{MassSettingKind::density, d, {}};
}
inline ColliderMassSetting with_mass(float m) {
  return ColliderMassSetting{MassSettingKind::mass, m, {}};
}
inline ColliderMassSetting with_mass_properties(const MassProperties& mp) {
  return ColliderMassSetting{MassSettingKind::mass_properties, 0.0f, mp};
}

struct ColliderBuilder {
  Shape shape = Ball{0.5f};
  // Relative to the parent body once attached; the world position while it has none.
  Pose position{};
  ColliderMassSetting mass_setting{};
  float friction = 0.5f;
  float restitution = 0.0f;
  CombineRule friction_combine_rule = CombineRule::average;
  CombineRule restitution_combine_rule = CombineRule::average;
  InteractionGroups collision_groups{};
  InteractionGroups solver_groups{};
  bool sensor = false;
  bool enabled = true;
  float contact_skin = 0.0f;
  float contact_force_event_threshold = 0.0f;
  uint64_t user_data = 0;
};

struct ColliderParent {
  BodyHandle handle{};
  Pose pos_wrt_parent{};
};

struct Collider {
  Shape shape = Ball{0.5f};
  ColliderMassSetting mass_setting{};
  // World position; kept equal to parent pose * pos_wrt_parent by the sets.
  Pose position{};
  std::optional<ColliderParent> parent{};
  float friction = 0.5f;
  float restitution = 0.0f;
  CombineRule friction_combine_rule = CombineRule::average;
  CombineRule restitution_combine_rule = CombineRule::average;
  InteractionGroups collision_groups{};
  InteractionGroups solver_groups{};
  bool sensor = false;
  bool enabled = true;
  float contact_skin = 0.0f;
  float contact_force_event_threshold = 0.0f;
  uint64_t user_data = 0;
  bool in_modified_list = false;
};

Collider build_collider(const ColliderBuilder& b);

// The collider's mass properties in its own frame, from its mass setting.
MassProperties collider_mass_properties(const Collider& c);

}  // namespace sorvane::rigid2d
