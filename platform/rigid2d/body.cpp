// Turning a body builder into the stored record.
#include "rigid2d/body.h"

namespace sorvane::rigid2d {

RigidBody build_body(const RigidBodyBuilder& b) {
  RigidBody body;
  body.body_type = b.body_type;
  body.position = Pose{b.rotation, b.translation};
  body.linvel = b.linvel;
  body.angvel = b.angvel;
  body.linear_damping = b.linear_damping;
  body.angular_damping = b.angular_damping;
  body.gravity_scale = b.gravity_scale;
  body.additional_mass_properties = b.additional_mass_properties;
  body.ccd_enabled = b.ccd_enabled;
  body.can_sleep = b.can_sleep;
  body.sleeping = b.sleeping;
  body.enabled = b.enabled;
  body.dominance_group = b.dominance_group;
  body.user_data = b.user_data;
  // Until colliders are attached, only the additional mass counts.
  if (b.additional_mass_properties) body.mass_properties = *b.additional_mass_properties;
  body.world_com = transform_point(body.position, body.mass_properties.local_com);
  return body;
}

}  // namespace sorvane::rigid2d
