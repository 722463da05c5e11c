// The collider set: colliders in an arena addressed by `ColliderHandle`, with its own list
// of colliders changed since it was last taken (unless the set is told to keep none). Attaching a collider to a body places it in
// the world from the body's pose, marks both modified and updates the body's mass
// properties; removing it undoes the attachment the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rigid2d/arena.h"
#include "rigid2d/collider.h"
#include "rigid2d/handle.h"

namespace sorvane::rigid2d {

struct BodySet;

struct ColliderSet {
  Arena<Collider> arena{};
  std::vector<ColliderHandle> modified{};
  // As for bodies: a set whose owner never takes the list keeps none.
  bool keeps_modified = true;
};

// A collider with no parent; its position is its world position.
ColliderHandle insert_collider(ColliderSet& set, Collider collider);
// Attaches the collider to `parent`: its position becomes the position relative to the
// body. A parent that is not in `bodies` is a broken invariant and stops the program.
ColliderHandle insert_collider_with_parent(ColliderSet& set, Collider collider,
                                           BodyHandle parent, BodySet& bodies);

// Room for `n` slots in all, so that filling a set of known size does not reallocate.
void reserve_colliders(ColliderSet& set, std::size_t n);

Collider* get_collider(ColliderSet& set, ColliderHandle h);
const Collider* get_collider(const ColliderSet& set, ColliderHandle h);
bool contains_collider(const ColliderSet& set, ColliderHandle h);
std::size_t collider_count(const ColliderSet& set);
std::vector<ColliderHandle> collider_handles(const ColliderSet& set);

void mark_collider_modified(ColliderSet& set, ColliderHandle h);
std::vector<ColliderHandle> take_modified_colliders(ColliderSet& set);

// Removes the collider and detaches it from its parent, whose mass properties are then
// recomputed. Nothing for a stale handle.
std::optional<Collider> remove_collider(ColliderSet& set, ColliderHandle h, BodySet& bodies);

}  // namespace sorvane::rigid2d
