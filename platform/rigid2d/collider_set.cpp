// Collider arena operations and the attachment to parent bodies.
#include "rigid2d/collider_set.h"

#include <algorithm>
#include <string>

#include "base/stop.h"
#include "rigid2d/body_set.h"

namespace sorvane::rigid2d {

namespace {

// Both insertion paths end here. The flag is set to match the list entry pushed below, whatever a
// copied record carried, so a later mark neither lists the collider twice nor skips it.
ColliderHandle insert_marked(ColliderSet& set, Collider collider) {
  collider.in_modified_list = set.keeps_modified;
  ArenaIndex i = arena_insert(set.arena, std::move(collider));
  ColliderHandle h{i.index, i.generation};
  if (set.keeps_modified) set.modified.push_back(h);
  return h;
}

}  // namespace

ColliderHandle insert_collider(ColliderSet& set, Collider collider) {
  // A parent copied from another collider would name a body whose list lacks this one.
  collider.parent.reset();
  return insert_marked(set, std::move(collider));
}

ColliderHandle insert_collider_with_parent(ColliderSet& set, Collider collider,
                                           BodyHandle parent, BodySet& bodies) {
  // Looked up before anything is stored, so a bad parent is met before either set changes. The
  // pointer stays good through the insertion below, which may grow the collider arena but not the
  // body arena.
  RigidBody* body = get_body(bodies, parent);
  if (body == nullptr) {
    stop("collider parent body (" + std::to_string(parent.index) + ", " +
         std::to_string(parent.generation) + ") is not in the body set");
  }
  // A collider copied from another body keeps its offset; a fresh one's position is the
  // offset.
  Pose rel = collider.parent ? collider.parent->pos_wrt_parent : collider.position;
  collider.parent = ColliderParent{parent, rel};
  // With an unrotated body at (5, 2) and an offset of (1, 0), the collider lands at (6, 2).
  collider.position = body->position * rel;
  ColliderHandle h = insert_marked(set, std::move(collider));
  // The collider must be in the arena and on this list before the recompute, which walks the list
  // and looks up each handle; otherwise its mass would be left out.
  body->colliders.push_back(h);
  mark_body_modified(bodies, parent);
  recompute_mass_properties_from_colliders(bodies, set, parent);
  return h;
}

void reserve_colliders(ColliderSet& set, std::size_t n) {
  set.arena.slots.reserve(n);
  if (set.keeps_modified) set.modified.reserve(n);
}

Collider* get_collider(ColliderSet& set, ColliderHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
const Collider* get_collider(const ColliderSet& set, ColliderHandle h) {
  return arena_get(set.arena, h.index, h.generation);
}
bool contains_collider(const ColliderSet& set, ColliderHandle h) {
  return get_collider(set, h) != nullptr;
}
std::size_t collider_count(const ColliderSet& set) { return set.arena.live; }

std::vector<ColliderHandle> collider_handles(const ColliderSet& set) {
  std::vector<ColliderHandle> out;
  out.reserve(set.arena.live);
  for (std::size_t i = 0; i < set.arena.slots.size(); ++i) {
    const auto& s = set.arena.slots[i];
    if (s.value) out.push_back(ColliderHandle{static_cast<uint32_t>(i), s.generation});
  }
  return out;
}

void mark_collider_modified(ColliderSet& set, ColliderHandle h) {
  if (!set.keeps_modified) return;
  Collider* c = get_collider(set, h);
  if (c == nullptr || c->in_modified_list) return;
  c->in_modified_list = true;
  set.modified.push_back(h);
}

std::vector<ColliderHandle> take_modified_colliders(ColliderSet& set) {
  std::vector<ColliderHandle> out;
  out.reserve(set.modified.size());
  for (ColliderHandle h : set.modified) {
    // Removed colliders no longer resolve and drop out here; clearing the flag lets the next
    // change list the collider again.
    if (Collider* c = get_collider(set, h)) {
      c->in_modified_list = false;
      out.push_back(h);
    }
  }
  set.modified.clear();
  return out;
}

std::optional<Collider> remove_collider(ColliderSet& set, ColliderHandle h, BodySet& bodies) {
  // Taken out first, so the recompute below can't count it; its parent is read from the returned
  // record, as the slot is already empty.
  std::optional<Collider> out = arena_remove(set.arena, h.index, h.generation);
  if (!out) return out;
  out->in_modified_list = false;
  if (out->parent) {
    if (RigidBody* body = get_body(bodies, out->parent->handle)) {
      auto& list = body->colliders;
      list.erase(std::remove(list.begin(), list.end(), h), list.end());
      mark_body_modified(bodies, out->parent->handle);
      recompute_mass_properties_from_colliders(bodies, set, out->parent->handle);
    }
  }
  return out;
}

}  // namespace sorvane::rigid2d
