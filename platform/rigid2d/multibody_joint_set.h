// Multibody joints (links of a reduced-coordinate chain: the child body placed relative to
// its parent) in an arena addressed by `MultibodyJointHandle`; one slot per link. A body can
// be the child of at most one link, so a chain never closes into a loop.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rigid2d/arena.h"
#include "rigid2d/handle.h"
#include "rigid2d/joint.h"

namespace sorvane::rigid2d {

struct MultibodyJoint {
  BodyHandle parent{};
  BodyHandle child{};
  GenericJoint data{};
};

struct MultibodyJointSet {
  Arena<MultibodyJoint> arena{};
};

// Nothing when `child` already hangs from a link or is the parent itself.
std::optional<MultibodyJointHandle> insert_multibody_joint(MultibodyJointSet& set,
                                                           BodyHandle parent, BodyHandle child,
                                                           const GenericJoint& data);
const MultibodyJoint* get_multibody_joint(const MultibodyJointSet& set, MultibodyJointHandle h);
// Occupied slots.
std::size_t multibody_joint_count(const MultibodyJointSet& set);
std::optional<MultibodyJoint> remove_multibody_joint(MultibodyJointSet& set,
                                                     MultibodyJointHandle h);
std::size_t remove_multibody_joints_attached_to(MultibodyJointSet& set, BodyHandle body);

}  // namespace sorvane::rigid2d
