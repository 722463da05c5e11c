// Impulse joints (joints solved as constraints between two free bodies) in an arena
// addressed by `ImpulseJointHandle`. The set yields joints in arena order; removing a body
// removes every joint that names it (see `remove_body`).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rigid2d/arena.h"
#include "rigid2d/handle.h"
#include "rigid2d/joint.h"

namespace sorvane::rigid2d {

struct ImpulseJoint {
  BodyHandle body1{};
  BodyHandle body2{};
  GenericJoint data{};
};

struct ImpulseJointSet {
  Arena<ImpulseJoint> arena{};
};

ImpulseJointHandle insert_impulse_joint(ImpulseJointSet& set, BodyHandle body1,
                                        BodyHandle body2, const GenericJoint& data);
ImpulseJoint* get_impulse_joint(ImpulseJointSet& set, ImpulseJointHandle h);
const ImpulseJoint* get_impulse_joint(const ImpulseJointSet& set, ImpulseJointHandle h);
std::size_t impulse_joint_count(const ImpulseJointSet& set);
std::vector<ImpulseJointHandle> impulse_joint_handles(const ImpulseJointSet& set);
std::optional<ImpulseJoint> remove_impulse_joint(ImpulseJointSet& set, ImpulseJointHandle h);
// Removes every joint naming `body`; returns how many.
std::size_t remove_impulse_joints_attached_to(ImpulseJointSet& set, BodyHandle body);

}  // namespace sorvane::rigid2d
