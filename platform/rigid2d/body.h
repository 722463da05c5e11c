// Rigid bodies: the record a body set stores, and the builder callers fill to make one.
// A builder holds only what a caller chooses; `build_body` adds the parts the sets maintain
// (attached colliders, mass properties summed from them, the modified flag). Bodies start
// with no mass of their own: attaching colliders gives them mass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>

#include "rigid2d/handle.h"
#include "rigid2d/mass_properties.h"
#include "rigid2d/pose.h"

namespace sorvane::rigid2d {

// Only dynamic bodies respond to forces and contacts; fixed bodies never move and kinematic
// ones move only as their velocity says. The solver treats both as infinitely heavy.
enum class BodyType : uint8_t { dynamic = 0, fixed = 1, kinematic = 2 };

struct RigidBodyBuilder {
  BodyType body_type = BodyType::dynamic;
  glm::vec2 translation{0.0f, 0.0f};
  Rot rotation{};
  glm::vec2 linvel{0.0f, 0.0f};
  float angvel = 0.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  float gravity_scale = 1.0f;
  // Mass on top of what the colliders give, in the body frame.
  std::optional<MassProperties> additional_mass_properties{};
  bool ccd_enabled = false;
  bool can_sleep = true;
  bool sleeping = false;
  bool enabled = true;
  int8_t dominance_group = 0;
  uint64_t user_data = 0;
};

struct RigidBody {
  BodyType body_type = BodyType::dynamic;
  Pose position{};
  glm::vec2 linvel{0.0f, 0.0f};
  float angvel = 0.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  float gravity_scale = 1.0f;
  std::optional<MassProperties> additional_mass_properties{};
  bool ccd_enabled = false;
  bool can_sleep = true;
  bool sleeping = false;
  bool enabled = true;
  int8_t dominance_group = 0;
  uint64_t user_data = 0;

  // Maintained by the sets. The local mass properties are the sum of the attached enabled
  // colliders' (placed at their positions relative to the body) and the additional ones,
  // whatever the body type: callers that need "does not move" test `body_is_dynamic`.
  MassProperties mass_properties{};
  glm::vec2 world_com{0.0f, 0.0f};
  std::vector<ColliderHandle> colliders{};
  bool in_modified_list = false;
};

RigidBody build_body(const RigidBodyBuilder& b);

inline bool body_is_dynamic(const RigidBody& b) { return b.body_type == BodyType::dynamic; }

}  // namespace sorvane::rigid2d
