// The data of one joint between two bodies, shared by impulse and multibody joints: a frame
// on each body and, per degree of freedom (0 and 1 the translations along the frame's x and
// y, 2 the rotation), whether it is locked, limited, motorised or coupled, with its limit
// and motor. Callers usually start from one of the named joints below.
#pragma once

#include <array>
#include <cstdint>

#include <glm/vec2.hpp>

#include "rigid2d/pose.h"

namespace sorvane::rigid2d {

enum JointAxisBits : uint8_t {
  kJointLinX = 1u << 0,
  kJointLinY = 1u << 1,
  kJointAng = 1u << 2,
};

struct JointLimit {
  float min = -3.4028235e38f;
  float max = 3.4028235e38f;
  float impulse = 0.0f;
};

// The code the device records carry: 0 selects acceleration-based softness, 1 force-based.
enum class MotorModel : uint8_t { acceleration_based = 0, force_based = 1 };

struct JointMotor {
  float target_vel = 0.0f;
  float target_pos = 0.0f;
  float stiffness = 0.0f;
  float damping = 0.0f;
  float max_force = 3.4028235e38f;
  float impulse = 0.0f;
  MotorModel model = MotorModel::acceleration_based;
};

struct GenericJoint {
  Pose local_frame1{};
  Pose local_frame2{};
  uint8_t locked_axes = 0;
  uint8_t limit_axes = 0;
  uint8_t motor_axes = 0;
  uint8_t coupled_axes = 0;
  std::array<JointLimit, 3> limits{};
  std::array<JointMotor, 3> motors{};
  bool contacts_enabled = true;
  bool enabled = true;
};

// Every degree of freedom locked: the frames stay glued together.
GenericJoint fixed_joint(const Pose& frame1, const Pose& frame2);
// Translations locked at the two anchors; the rotation is free.
GenericJoint revolute_joint(glm::vec2 anchor1, glm::vec2 anchor2);
// Only translation along `axis` (a unit vector, the same in both bodies' frames) is free.
GenericJoint prismatic_joint(glm::vec2 anchor1, glm::vec2 anchor2, glm::vec2 axis);

}  // namespace sorvane::rigid2d
