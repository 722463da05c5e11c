// Where a contact constraint's builder data lies: a contact with one point keeps its
// point's builder data (anchors, restitution velocity, distance) in the normal part of its
// constraint's second element, which it does not otherwise use; a contact with two points
// keeps both in its builder. So the passes over every constraint (the update and the
// refresh of each substep, the warm-start transfer and keep) read the one record for the
// usual one-point contact instead of two, and its builder is never written, which also
// spares the builders' memory. Include after BEGIN_MODULE.
//
// The fields are floats copied bit for bit: anchor 1 in angular1 and
// inv_inertia_angular1, anchor 2 in angular2 and inv_inertia_angular2, the restitution
// velocity in rhs, the distance in rhs_wo_bias; the other words are 0.
#ifndef TARVIK_DYNAMICS_BUILDER_STASH_H
#define TARVIK_DYNAMICS_BUILDER_STASH_H

// Whether a constraint with `point_count` points keeps its builder point in its record.
#ifdef __cplusplus
[[gnu::always_inline]] inline
#endif
bool builder_point_in_record(uint point_count) { return point_count == 1u; }

#ifdef __cplusplus
[[gnu::always_inline]] inline
#endif
GpuContactNormalPart builder_point_stash(GpuContactBuilderPoint bp) {
  GpuContactNormalPart p;
  p.angular1 = bp.local_anchor1.x;
  p.inv_inertia_angular1 = bp.local_anchor1.y;
  p.angular2 = bp.local_anchor2.x;
  p.inv_inertia_angular2 = bp.local_anchor2.y;
  p.rhs = bp.restitution_velocity;
  p.rhs_wo_bias = bp.distance;
  p.impulse = 0.0f;
  p.effective_mass = 0.0f;
  p.impulse_scale = 0.0f;
  return p;
}

#ifdef __cplusplus
[[gnu::always_inline]] inline
#endif
GpuContactBuilderPoint stashed_builder_point(GpuContactNormalPart p) {
  GpuContactBuilderPoint bp;
  bp.reserved = vec2(0.0f, 0.0f);
  bp.local_anchor1 = vec2(p.angular1, p.inv_inertia_angular1);
  bp.local_anchor2 = vec2(p.angular2, p.inv_inertia_angular2);
  bp.restitution_velocity = p.rhs;
  bp.distance = p.rhs_wo_bias;
  return bp;
}

#endif
