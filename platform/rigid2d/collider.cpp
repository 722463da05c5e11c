// Collider records from builders, their mass from the mass setting, and the filter test that
// decides whether two colliders may touch.
#include "rigid2d/collider.h"

namespace sorvane::rigid2d {

// Each direction passes when one collider's memberships share a bit with the other's filter. With
// a at memberships 1, filter 2 and b at memberships 2, filter 4, ab tests 1 & 4 = 0 and ba tests 2
// & 2 = 2: the pair fails unless both use either_way.
bool interaction_groups_test(const InteractionGroups& a, const InteractionGroups& b) {
  bool ab = (a.memberships & b.filter) != 0;
  bool ba = (b.memberships & a.filter) != 0;
  if (a.test_mode == InteractionTestMode::either_way &&
      b.test_mode == InteractionTestMode::either_way) {
    return ab || ba;
  }
  return ab && ba;
}

Collider build_collider(const ColliderBuilder& b) {
  Collider c;
  c.shape = b.shape;
  c.mass_setting = b.mass_setting;
  c.position = b.position;
  c.friction = b.friction;
  c.restitution = b.restitution;
  c.friction_combine_rule = b.friction_combine_rule;
  c.restitution_combine_rule = b.restitution_combine_rule;
  c.collision_groups = b.collision_groups;
  c.solver_groups = b.solver_groups;
  c.sensor = b.sensor;
  c.enabled = b.enabled;
  c.contact_skin = b.contact_skin;
  c.contact_force_event_threshold = b.contact_force_event_threshold;
  c.user_data = b.user_data;
  return c;
}

MassProperties collider_mass_properties(const Collider& c) {
  switch (c.mass_setting.kind) {
    case MassSettingKind::density:
      // Zero density gives the default properties without asking the shape; a mass of zero has no
      // such shortcut.
      if (c.mass_setting.value == 0.0f) return MassProperties{};
      return shape_mass_properties(c.shape, c.mass_setting.value);
    case MassSettingKind::mass:
      return shape_mass_properties_with_mass(c.shape, c.mass_setting.value);
    case MassSettingKind::mass_properties:
      return c.mass_setting.mass_properties;
  }
  // Reached only if kind holds a value outside the enum.
  return MassProperties{};
}

}  // namespace sorvane::rigid2d
