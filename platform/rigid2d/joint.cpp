// The named joints: which degrees of freedom each one locks.
#include "rigid2d/joint.h"

namespace sorvane::rigid2d {

GenericJoint fixed_joint(const Pose& frame1, const Pose& frame2) {
  GenericJoint j;
  j.local_frame1 = frame1;
  j.local_frame2 = frame2;
  j.locked_axes = kJointLinX | kJointLinY | kJointAng;
  return j;
}

GenericJoint revolute_joint(glm::vec2 anchor1, glm::vec2 anchor2) {
  GenericJoint j;
  j.local_frame1 = pose_from_translation(anchor1);
  j.local_frame2 = pose_from_translation(anchor2);
  j.locked_axes = kJointLinX | kJointLinY;
  return j;
}

GenericJoint prismatic_joint(glm::vec2 anchor1, glm::vec2 anchor2, glm::vec2 axis) {
  // The frames' x axis is the free axis: both frames turn so that x lies along `axis`.
  GenericJoint j;
  Rot along{axis.x, axis.y};
  j.local_frame1 = Pose{along, anchor1};
  j.local_frame2 = Pose{along, anchor2};
  j.locked_axes = kJointLinY | kJointAng;
  return j;
}

}  // namespace sorvane::rigid2d
