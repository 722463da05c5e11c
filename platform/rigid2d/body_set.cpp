// Body arena operations. Removal reaches into the collider and joint sets so that nothing
// is left naming a body that no longer exists.
#include "rigid2d/body_set.h"

#include <algorithm>

#include "rigid2d/collider_set.h"
#include "rigid2d/impulse_joint_set.h"
#include "rigid2d/multibody_joint_set.h"

namespace sorvane::rigid2d {

// The new body's flag and the modified list are set together: both say listed when the set keeps a
// list, neither when it doesn't. A flag left over from a copied record is overwritten, since a
// true flag without a list entry would make mark_body_modified skip this body.
BodyHandle insert_body(BodySet& set, RigidBody body) {
  body.in_modified_list = set.keeps_modified;
  // A body comes in alone: handles copied from another set's body mean nothing here, and
  // its mass is what it carries itself until colliders are attached.
  body.colliders.clear();
  body.mass_properties = body.additional_mass_properties.value_or(MassProperties{});
  body.world_com = transform_point(body.position, body.mass_properties.local_com);
  ArenaIndex i = arena_insert(set.arena, std::move(body));
  BodyHandle h{i.index, i.generation};
  if (set.keeps_modified) set.modified.push_back(h);
  return h;
}

void reserve_bodies(BodySet& set, std::size_t n) {
  set.arena.slots.reserve(n);
  if (set.keeps_modified) set.modified.reserve(n);
}

RigidBody* get_body(BodySet& set, BodyHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
const RigidBody* get_body(const BodySet& set, BodyHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
bool contains_body(const BodySet& set, BodyHandle h) { return get_body(set, h) != nullptr; }
std::size_t body_count(const BodySet& set) { return set.arena.live; }

std::vector<BodyHandle> body_handles(const BodySet& set) {
  std::vector<BodyHandle> out;
  out.reserve(set.arena.live);
  for (std::size_t i = 0; i < set.arena.slots.size(); ++i) {
    const auto& s = set.arena.slots[i];
    if (s.value) out.push_back(BodyHandle{static_cast<uint32_t>(i), s.generation});
  }
  return out;
}

void mark_body_modified(BodySet& set, BodyHandle h) {
  if (!set.keeps_modified) return;
  RigidBody* b = get_body(set, h);
  // The flag on the body stands in for a search of the list, so marking a body twice costs no scan
  // and leaves one entry.
  if (b == nullptr || b->in_modified_list) return;
  b->in_modified_list = true;
  set.modified.push_back(h);
}

std::vector<BodyHandle> take_modified_bodies(BodySet& set) {
  std::vector<BodyHandle> out;
  out.reserve(set.modified.size());
  for (BodyHandle h : set.modified) {
    // A handle whose body has gone fails the generation check even if its slot was reused: with
    // (3, 0) removed and (3, 1) inserted there, both may be listed and only (3, 1) comes out.
    if (RigidBody* b = get_body(set, h)) {
      b->in_modified_list = false;
      out.push_back(h);
    }
  }
  set.modified.clear();
  return out;
}

void recompute_mass_properties_from_colliders(BodySet& bodies, const ColliderSet& colliders,
                                              BodyHandle h) {
  RigidBody* b = get_body(bodies, h);
  if (b == nullptr) return;
  MassProperties sum = b->additional_mass_properties.value_or(MassProperties{});
  for (ColliderHandle ch : b->colliders) {
    const Collider* c = get_collider(colliders, ch);
    if (c == nullptr || !c->enabled) continue;
    Pose rel = c->parent ? c->parent->pos_wrt_parent : Pose{};
    // Each collider's mass is given in its own frame, so it is moved by its offset into the body
    // frame before it is added; summing across frames would misplace the centre of mass.
    sum = mass_properties_add(sum, mass_properties_transformed(collider_mass_properties(*c), rel));
  }
  b->mass_properties = sum;
  b->world_com = transform_point(b->position, sum.local_com);
}

void set_body_position(BodySet& bodies, ColliderSet& colliders, BodyHandle h, const Pose& pose) {
  RigidBody* b = get_body(bodies, h);
  if (b == nullptr) return;
  b->position = pose;
  // The local mass properties don't depend on the pose, so only the world centre is derived again,
  // with no recompute.
  b->world_com = transform_point(pose, b->mass_properties.local_com);
  mark_body_modified(bodies, h);
  for (ColliderHandle ch : b->colliders) {
    Collider* c = get_collider(colliders, ch);
    if (c == nullptr || !c->parent) continue;
    c->position = pose * c->parent->pos_wrt_parent;
    mark_collider_modified(colliders, ch);
  }
}

std::optional<RigidBody> remove_body(BodySet& bodies, BodyHandle h, ColliderSet& colliders,
                                     ImpulseJointSet& impulse_joints,
                                     MultibodyJointSet& multibody_joints,
                                     bool remove_attached_colliders) {
  RigidBody* b = get_body(bodies, h);
  if (b == nullptr) return std::nullopt;
  for (ColliderHandle ch : b->colliders) {
    if (remove_attached_colliders) {
      // The arena is used directly because remove_collider would erase from the very list this
      // loop walks, and recompute a body that is about to go. Handles left in the colliders'
      // modified list are dropped when that list is taken.
      arena_remove(colliders.arena, ch.index, ch.generation);
    } else if (Collider* c = get_collider(colliders, ch)) {
      // Left in the world where it stands, as a collider of its own.
      c->parent.reset();
      mark_collider_modified(colliders, ch);
    }
  }
  remove_impulse_joints_attached_to(impulse_joints, h);
  remove_multibody_joints_attached_to(multibody_joints, h);
  // The body goes last, as b points into its slot and the loop above reads its collider list. The
  // same handle resolved at the top, so out holds a value here.
  std::optional<RigidBody> out = arena_remove(bodies.arena, h.index, h.generation);
  out->colliders.clear();
  out->in_modified_list = false;
  return out;
}

}  // namespace sorvane::rigid2d
