// World box of a collider shape under its world pose, shared by the brute-force boxes and
// the LBVH leaf refit so that both broad phases see the same boxes bit for bit.
//
// Include after BEGIN_MODULE and after declaring the vertex buffer `shape_vertices`
// (vec2 per slot): convex polygons take their local box over a range of it. Sums of
// products are PRECISE so the GPU cannot fuse them into FMAs the CPU does not use.
#ifndef TARVIK_BROAD_PHASE_SHAPE_AABB_H
#define TARVIK_BROAD_PHASE_SHAPE_AABB_H

// Ordered comparisons (not min/max): the result for NaN inputs is then the same on
// every back end.
vec2 aabb_min2(vec2 p, vec2 q) { return vec2(p.x < q.x ? p.x : q.x, p.y < q.y ? p.y : q.y); }
vec2 aabb_max2(vec2 p, vec2 q) { return vec2(p.x > q.x ? p.x : q.x, p.y > q.y ? p.y : q.y); }

vec2 pose_rotate(GpuPose pose, vec2 v) {
  PRECISE float x = pose.rotation.cos * v.x - pose.rotation.sin * v.y;
  PRECISE float y = pose.rotation.sin * v.x + pose.rotation.cos * v.y;
  return vec2(x, y);
}

vec2 pose_transform(GpuPose pose, vec2 v) {
  PRECISE vec2 r = pose_rotate(pose, v) + pose.translation;
  return r;
}

// A local box turned by the pose keeps its centre and widens its half extents by |cos|
// and |sin| of the rotation: cheaper than transforming four corners, and the same box.
GpuAabb transform_local_box(GpuPose pose, vec2 lo, vec2 hi) {
  PRECISE vec2 centre = (lo + hi) * 0.5f;
  PRECISE vec2 half_ext = (hi - lo) * 0.5f;
  vec2 world_centre = pose_transform(pose, centre);
  float ac = abs(pose.rotation.cos);
  float as = abs(pose.rotation.sin);
  PRECISE float hx = ac * half_ext.x + as * half_ext.y;
  PRECISE float hy = as * half_ext.x + ac * half_ext.y;
  vec2 h = vec2(hx, hy);
  return GpuAabb(world_centre - h, world_centre + h);
}

// Inlined in the native forms: as a call it took the shape and the pose by value on the
// stack, for every leaf of every build.
#ifdef __cplusplus
[[gnu::always_inline]] inline
#endif
GpuAabb shape_aabb(GpuShape s, GpuPose pose) {
  uint tag = floatBitsToUint(s.a.w);
  if (tag == SHAPE_BALL) {
    vec2 r = vec2(s.a.x, s.a.x);
    return GpuAabb(pose.translation - r, pose.translation + r);
  }
  if (tag == SHAPE_CUBOID) {
    vec2 h = vec2(s.a.x, s.a.y);
    return transform_local_box(pose, -h, h);
  }
  if (tag == SHAPE_CAPSULE) {
    vec2 pa = pose_transform(pose, vec2(s.a.x, s.a.y));
    vec2 pb = pose_transform(pose, vec2(s.b.x, s.b.y));
    vec2 r = vec2(s.b.w, s.b.w);
    return GpuAabb(aabb_min2(pa, pb) - r, aabb_max2(pa, pb) + r);
  }
  if (tag == SHAPE_POLYLINE || tag == SHAPE_TRIMESH) {
    return transform_local_box(pose, vec2(s.b.x, s.b.y), vec2(s.c.x, s.c.y));
  }
  if (tag == SHAPE_CONVEX_POLYGON) {
    uint first = floatBitsToUint(s.a.x);
    uint end = floatBitsToUint(s.a.y);
    vec2 lo = shape_vertices[first];
    vec2 hi = lo;
    for (uint v = first + 1u; v < end; ++v) {
      vec2 p = shape_vertices[v];
      lo = aabb_min2(lo, p);
      hi = aabb_max2(hi, p);
    }
    return transform_local_box(pose, lo, hi);
  }
  if (tag == SHAPE_TRIANGLE) {
    vec2 p0 = vec2(s.a.x, s.a.y);
    vec2 p1 = vec2(s.b.x, s.b.y);
    vec2 p2 = vec2(s.c.x, s.c.y);
    return transform_local_box(pose, aabb_min2(aabb_min2(p0, p1), p2),
                               aabb_max2(aabb_max2(p0, p1), p2));
  }
  return GpuAabb(vec2(0.0f, 0.0f), vec2(0.0f, 0.0f));
}

#endif
