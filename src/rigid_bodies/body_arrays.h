// The two host arrays of one body read-back: a pose and a velocity per body, in body slot
// order (slots 0 to 3 the statics, slot i + 4 particle i).
//
// The records are the simulation's own `BodyPose` / `BodyVelocity`, so the particle step
// and the bond solver work on them directly; they are byte-for-byte Tarvik's `GpuPose` /
// `GpuVelocity`, which the checks below hold, so read-backs and uploads copy whole arrays.
#pragma once

#include <cstddef>
#include <vector>

#include "records.h"
#include "simulation/particle.h"

namespace sorvane {

struct BodyArrays {
  std::vector<BodyPose> poses;
  std::vector<BodyVelocity> velocities;
};

namespace layout_checks {
using tarvik_rbd_shaders2d::GpuPose;
using tarvik_rbd_shaders2d::GpuVelocity;
static_assert(sizeof(BodyPose) == sizeof(GpuPose));
static_assert(offsetof(BodyPose, cos) == offsetof(GpuPose, rotation) + offsetof(tarvik_rbd_shaders2d::GpuRotation, cos));
static_assert(offsetof(BodyPose, sin) == offsetof(GpuPose, rotation) + offsetof(tarvik_rbd_shaders2d::GpuRotation, sin));
static_assert(offsetof(BodyPose, position) == offsetof(GpuPose, translation));
static_assert(sizeof(BodyVelocity) == sizeof(GpuVelocity));
static_assert(offsetof(BodyVelocity, linear) == offsetof(GpuVelocity, linear));
static_assert(offsetof(BodyVelocity, angular) == offsetof(GpuVelocity, angular));
static_assert(offsetof(BodyVelocity, reserved) == offsetof(GpuVelocity, reserved));
}  // namespace layout_checks

}  // namespace sorvane
