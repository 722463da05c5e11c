// Multibody-joint arena operations. Lookups by body walk the arena: chains are short and
// rare, and a walk needs no index to keep in step.
#include "rigid2d/multibody_joint_set.h"

namespace sorvane::rigid2d {

// Keeps the parent-to-child links of multibody chains in an arena, at most one link per child.
// Insertion enforces that rule by scanning the occupied slots, and its empty result leaves the set
// unchanged. Lookup and removal go by handle, while detaching a body walks the slots.
std::optional<MultibodyJointHandle> insert_multibody_joint(MultibodyJointSet& set,
                                                           BodyHandle parent, BodyHandle child,
                                                           const GenericJoint& data) {
  if (parent == child) return std::nullopt;
  for (const auto& s : set.arena.slots) {
    // Only the child end is compared, so a parent may carry several links: 1-2 and 1-3 both fit,
    // but 3-2 is then refused.
    if (s.value && s.value->child == child) return std::nullopt;
  }
  ArenaIndex i = arena_insert(set.arena, MultibodyJoint{parent, child, data});
  return MultibodyJointHandle{i.index, i.generation};
}

const MultibodyJoint* get_multibody_joint(const MultibodyJointSet& set,
                                          MultibodyJointHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
std::size_t multibody_joint_count(const MultibodyJointSet& set) { return set.arena.live; }

std::optional<MultibodyJoint> remove_multibody_joint(MultibodyJointSet& set,
                                                     MultibodyJointHandle h) {
  return arena_remove(set.arena, h.index, h.generation);
}

std::size_t remove_multibody_joints_attached_to(MultibodyJointSet& set, BodyHandle body) {
  std::size_t removed = 0;
  for (std::size_t i = 0; i < set.arena.slots.size(); ++i) {
    auto& s = set.arena.slots[i];
    // Removing a middle body cuts both sides: with links 1-2 and 2-3, body 2 takes both and the
    // result is 2.
    if (s.value && (s.value->parent == body || s.value->child == body)) {
      arena_remove(set.arena, static_cast<uint32_t>(i), s.generation);
      ++removed;
    }
  }
  return removed;
}

}  // namespace sorvane::rigid2d
