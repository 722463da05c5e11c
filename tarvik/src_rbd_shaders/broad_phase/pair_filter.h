// Which collider pairs the broad phases may report: interaction groups, same body,
// shared exclusion id. Both broad phases apply exactly these tests, so their pair sets
// differ only by their box margins. Include after BEGIN_MODULE.
#ifndef TARVIK_BROAD_PHASE_PAIR_FILTER_H
#define TARVIK_BROAD_PHASE_PAIR_FILTER_H

bool groups_interact(GpuCollisionGroups ga, GpuCollisionGroups gb) {
  bool ab = (ga.memberships & gb.filter_groups) != 0u;
  bool ba = (gb.memberships & ga.filter_groups) != 0u;
  if (ga.either_way != 0u && gb.either_way != 0u) return ab || ba;
  return ab && ba;
}

bool parents_allow(GpuColliderParent pa, GpuColliderParent pb) {
  if (pa.body == pb.body) return false;
  return pa.exclusion_id == 0u || pa.exclusion_id != pb.exclusion_id;
}

// Closed intervals: touching boxes overlap.
bool aabb_overlap(GpuAabb p, GpuAabb q) {
  return p.mins.x <= q.maxs.x && p.maxs.x >= q.mins.x && p.mins.y <= q.maxs.y &&
         p.maxs.y >= q.mins.y;
}

GpuAabb aabb_grow(GpuAabb box, float margin) {
  vec2 m = vec2(margin, margin);
  return GpuAabb(box.mins - m, box.maxs + m);
}

#endif
