// The bond solver's side-by-side forms, for processors with 256-bit lanes: the position
// correction and the velocity pass of the eight bonds of a schedule group at once. The bond
// pass (bonds.cpp) hands them its groups when `wide_bond_lanes()` says they can run and
// takes a group they stop at one lane at a time. Each lane does the one-bond form's
// operations in its order, so the bits are the same whatever the width.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/particle.h"
#include "simulation/world.h"

namespace sorvane {

// Whether this processor runs the side-by-side forms.
bool wide_bond_lanes();

// Pulls each group's bonds toward their rest lengths as correct_bond does it, group after
// group (no wraparound), stopping at the first group with a bond from a body to itself.
// Returns how many groups it took; sets `moved` when one of them moved an end. `cold`: the
// poses were last written on other threads (the first pass), so their records are asked
// for some groups ahead.
std::size_t correct_bond_lanes(std::span<const BondLanes> groups, std::span<BodyPose> poses,
                               bool cold, bool& moved);

// Takes away each bond's relative speed along it, group after group, stopping as above.
// Every body must be in range. Sets `changed` when one of them changed a velocity by more
// than the pass counts as still.
std::size_t stop_bond_lane_velocities(std::span<const BondLanes> groups,
                                      std::span<const BodyPose> poses,
                                      std::span<BodyVelocity> velocities, bool& changed);

// How a run of picked groups tells the threads that wait on some of them that they were
// taken: once the i-th pick is taken, where `awaited[i]` is not 0, `at[i]` is set to
// `value` (a release store), so that a thread waiting on it goes on before the run ends.
// The others are left for the caller to mark after the run: marking every pick as it goes
// would take their lines from the threads that read them, pick after pick. No `at`: no marks.
struct GroupMarks {
  uint32_t* at = nullptr;
  uint32_t value = 0;
  const uint8_t* awaited = nullptr;
};

inline void mark_group_taken(GroupMarks marks, std::size_t i) {
  if (marks.at != nullptr && marks.awaited[i] != 0) {
    std::atomic_ref<uint32_t>(marks.at[i]).store(marks.value, std::memory_order_release);
  }
}

// The same two over the groups `picks` names, in its order (a share of the groups that one
// thread takes), marking each as it is taken; they stop at the first picked group taken
// one lane at a time and return how many of the picks they took.
std::size_t correct_picked_bond_lanes(std::span<const BondLanes> groups,
                                      std::span<const uint32_t> picks, std::span<BodyPose> poses,
                                      bool cold, GroupMarks marks, bool& moved);
std::size_t stop_picked_bond_lane_velocities(std::span<const BondLanes> groups,
                                             std::span<const uint32_t> picks,
                                             std::span<const BodyPose> poses,
                                             std::span<BodyVelocity> velocities, GroupMarks marks,
                                             bool& changed);

}  // namespace sorvane
