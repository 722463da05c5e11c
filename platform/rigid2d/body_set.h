// The body set: rigid bodies in an arena addressed by `BodyHandle`, and the list of bodies
// changed since the list was last taken (unless the set is told to keep none). Inserting marks a body modified; removing a body
// also removes (or detaches) its colliders and removes the joints that name it, so the
// other sets never point at a body that is gone.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rigid2d/arena.h"
#include "rigid2d/body.h"
#include "rigid2d/handle.h"

namespace sorvane::rigid2d {

struct ColliderSet;
struct ImpulseJointSet;
struct MultibodyJointSet;

struct BodySet {
  Arena<RigidBody> arena{};
  std::vector<BodyHandle> modified{};
  // Only taking the list empties it, so in a set whose owner never takes it the list would
  // hold every body ever inserted: such an owner turns it off, and nothing is listed.
  bool keeps_modified = true;
};

BodyHandle insert_body(BodySet& set, RigidBody body);
// Room for `n` slots in all, so that filling a set of known size does not reallocate.
void reserve_bodies(BodySet& set, std::size_t n);
RigidBody* get_body(BodySet& set, BodyHandle h);
const RigidBody* get_body(const BodySet& set, BodyHandle h);
bool contains_body(const BodySet& set, BodyHandle h);
// Live bodies.
std::size_t body_count(const BodySet& set);
// Handles of the live bodies in arena order.
std::vector<BodyHandle> body_handles(const BodySet& set);

// Appends the handle to the modified list unless the body is already on it. Unknown
// handles are ignored, and so is every handle in a set that keeps no list.
void mark_body_modified(BodySet& set, BodyHandle h);
// Empties the modified list and clears the bodies' flags; handles of bodies removed since
// they were marked are dropped.
std::vector<BodyHandle> take_modified_bodies(BodySet& set);

// Recomputes the body's local mass properties from its attached enabled colliders and its
// additional mass, and its world centre of mass. Unknown handles are ignored.
void recompute_mass_properties_from_colliders(BodySet& bodies, const ColliderSet& colliders,
                                              BodyHandle h);

// Moves the body and its attached colliders (world positions and world centre of mass
// follow) and marks all of them modified. Unknown handles are ignored.
void set_body_position(BodySet& bodies, ColliderSet& colliders, BodyHandle h, const Pose& pose);

// Removes the body. Its colliders are removed with it when `remove_attached_colliders` is
// set, otherwise they stay where they are in the world with no parent. Impulse and
// multibody joints naming the body are removed. Nothing for a stale handle.
std::optional<RigidBody> remove_body(BodySet& bodies, BodyHandle h, ColliderSet& colliders,
                                     ImpulseJointSet& impulse_joints,
                                     MultibodyJointSet& multibody_joints,
                                     bool remove_attached_colliders);

}  // namespace sorvane::rigid2d
