// Impulse-joint arena operations.
#include "rigid2d/impulse_joint_set.h"

namespace sorvane::rigid2d {

// Keeps impulse joints in an arena and names each by slot index plus generation. Lookup and
// removal hand both halves to the arena, so a handle to a removed joint finds nothing even after
// its slot is reused. The two bodies are stored as given, so the caller must pass handles that
// mean something.
ImpulseJointHandle insert_impulse_joint(ImpulseJointSet& set, BodyHandle body1,
                                        BodyHandle body2, const GenericJoint& data) {
  ArenaIndex i = arena_insert(set.arena, ImpulseJoint{body1, body2, data});
  return ImpulseJointHandle{i.index, i.generation};
}

ImpulseJoint* get_impulse_joint(ImpulseJointSet& set, ImpulseJointHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
const ImpulseJoint* get_impulse_joint(const ImpulseJointSet& set, ImpulseJointHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
std::size_t impulse_joint_count(const ImpulseJointSet& set) { return set.arena.live; }

std::vector<ImpulseJointHandle> impulse_joint_handles(const ImpulseJointSet& set) {
  std::vector<ImpulseJointHandle> out;
  out.reserve(set.arena.live);
  for (std::size_t i = 0; i < set.arena.slots.size(); ++i) {
    const auto& s = set.arena.slots[i];
    // Empty slots are skipped; the slot's current generation makes the handle match its present
    // occupant.
    if (s.value) out.push_back(ImpulseJointHandle{static_cast<uint32_t>(i), s.generation});
  }
  return out;
}

std::optional<ImpulseJoint> remove_impulse_joint(ImpulseJointSet& set, ImpulseJointHandle h) {
  return arena_remove(set.arena, h.index, h.generation);
}

std::size_t remove_impulse_joints_attached_to(ImpulseJointSet& set, BodyHandle body) {
  std::size_t removed = 0;
  for (std::size_t i = 0; i < set.arena.slots.size(); ++i) {
    auto& s = set.arena.slots[i];
    // Either end counts, and a joint naming the body at both ends is removed and counted once.
    if (s.value && (s.value->body1 == body || s.value->body2 == body)) {
      arena_remove(set.arena, static_cast<uint32_t>(i), s.generation);
      ++removed;
    }
  }
  return removed;
}

}  // namespace sorvane::rigid2d
