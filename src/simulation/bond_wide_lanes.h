// The bond solver's eight-bond forms, for processors with 256-bit lanes: the position
// correction and the velocity pass of eight bonds of one level side by side. The bond pass
// (bonds.cpp) hands them groups of a level when `wide_bond_lanes()` says they can run,
// and takes a level's rest four at a time or one by one. Each lane does the one-bond
// form's operations in its order, so the bits are the same whatever the width.
#pragma once

#include <span>

#include "simulation/particle.h"
#include "simulation/world.h"

namespace sorvane {

// Whether this processor runs the eight-bond forms.
bool wide_bond_lanes();

// Eight bonds of one level (no body shared among them, none from a body to itself, no
// wraparound): each pulled toward its rest length as correct_bond does it. True when one
// of them moved an end.
bool correct_eight_bonds(const BondConstraint* const* c, std::span<BodyPose> poses);

// Eight bonds of one level as above, none with both ends held and every body in range:
// each one's relative speed along it taken away. True when one of them changed a velocity
// by more than the pass counts as still.
bool stop_eight_bond_velocities(const BondConstraint* const* c, std::span<const BodyPose> poses,
                                std::span<BodyVelocity> velocities);

}  // namespace sorvane
