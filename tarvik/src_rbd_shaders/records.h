// The GPU-side records of Tarvik: one declaration read by the host (C++), by the kernels
// compiled to SPIR-V (GLSL, blocks declared `layout(scalar)` by the kernel dialect) and by
// the same kernels compiled natively for the CPU back end.
//
// Data flow: the host fills arrays of these records byte for byte and uploads them (or,
// on the CPU back end, hands the host arrays to the runners); kernels read and write them
// through their buffer bindings; the host reads counters and bodies back. The layout is a
// buffer format, so every record is tightly packed 4-byte words: no padding other than
// the reserved words named here, an array's stride equals the record's size. The C++ side
// checks every size and offset at compile time (bottom of the file).
//
// Conventions the names carry: rotations are unit complex numbers (cos, sin); a body or
// collider's global index is local index * env_count + environment; per-environment
// broad-phase arrays are blocked (environment * capacity + local index).
//
// Names that are GLSL reserved words cannot be used as fields: the collision filter is
// `filter_groups`.
#ifndef TARVIK_SRC_RBD_SHADERS_RECORDS_H
#define TARVIK_SRC_RBD_SHADERS_RECORDS_H

#ifdef __cplusplus
#include <cstddef>
#include <glm/glm.hpp>

namespace tarvik_rbd_shaders2d {
using glm::vec2;
using glm::vec4;
using uint = glm::uint;
#endif

// A rotation as a unit complex number.
struct GpuRotation {
  float cos;
  float sin;
};

// Rigid transform x -> R x + translation.
struct GpuPose {
  GpuRotation rotation;
  vec2 translation;
};

struct GpuAabb {
  vec2 mins;
  vec2 maxs;
};

// Three vec4 read as words w0..w11; w3 holds the shape tag as u32 bits. The meaning of
// the other words depends on the tag (see the SHAPE_* constants).
struct GpuShape {
  vec4 a;
  vec4 b;
  vec4 c;
};

// Global collider indices; the broad phase stores the smaller local index first.
struct ColliderPair {
  uint first;
  uint second;
};

struct GpuCollisionGroups {
  uint memberships;
  uint filter_groups;
  uint either_way;  // 0 or 1; when both are 1 one direction of the test suffices
};

struct GpuColliderParent {
  uint body;          // body index within the environment; equal bodies never pair
  uint exclusion_id;  // 0 = none; equal non-zero ids never pair
};

struct GpuMassProperties {
  vec2 inv_mass;  // per axis; (0, 0) marks a fixed body
  vec2 com;       // body frame in the local copy, world space in the world copy
  uint reserved;  // always 0
  float inv_inertia;
};

struct GpuVelocity {
  vec2 linear;
  float angular;
  uint reserved;
};

struct GpuContactPoint {
  vec2 point;  // on the first collider, in its frame
  float dist;  // signed, negative when penetrating
  uint id;
};

struct GpuContactManifold {
  GpuContactPoint points[2];
  vec2 normal;  // first collider's frame, from the first toward the second
  uint point_count;
  uint reserved;
  ColliderPair colliders;
  uint bodies[2];
  float friction;
  float restitution;
  float reserved2[2];
};

struct GpuDeferredPair {
  GpuShape shape1;
  GpuShape shape2;
  GpuPose pose12;  // side 2 in side 1's frame
  float border_radius1;
  float border_radius2;
  ColliderPair colliders;
  uint pair_index;
  uint reserved[3];
};

struct GpuColliderMaterial {
  float friction;
  float restitution;
  uint friction_combine_rule;
  uint restitution_combine_rule;
};

// Internal node: children and parent by node index within the environment's block.
// Leaf: `left` is the collider's local index, `last_leaf` its Morton position.
// During the refit `last_leaf` of an internal node is the arrival counter.
struct GpuLbvhNode {
  GpuAabb aabb;
  uint left;
  uint right;
  uint parent;
  uint last_leaf;
};

struct GpuContactNormalPart {
  float angular1;
  float inv_inertia_angular1;
  float angular2;
  float inv_inertia_angular2;
  float rhs;
  float rhs_wo_bias;
  float impulse;
  float effective_mass;
  float impulse_scale;
};

// The tangent part keeps a reserved word after each angular term.
struct GpuContactTangentPart {
  float angular1;
  uint reserved0;
  float inv_inertia_angular1;
  uint reserved1;
  float angular2;
  uint reserved2;
  float inv_inertia_angular2;
  uint reserved3;
  float rhs;
  float rhs_wo_bias;
  float impulse;
  float effective_mass;
};

struct GpuContactConstraintElement {
  GpuContactNormalPart normal_part;
  GpuContactTangentPart tangent_part;
};

struct GpuContactConstraint {
  vec2 direction;  // minus the manifold normal, world space
  vec2 inv_mass1;
  vec2 inv_mass2;
  float impulse_scale;
  float friction;
  uint body1;
  uint body2;
  GpuContactConstraintElement elements[2];
  uint point_count;
  uint reserved;
};

struct GpuContactBuilderPoint {
  vec2 reserved;
  vec2 local_anchor1;
  vec2 local_anchor2;
  float restitution_velocity;
  float distance;
};

// Only a contact with two points keeps its points here: one with a single point keeps it
// in the unused second element of its constraint (dynamics/builder_stash.h), and its
// builder is left as it was.
struct GpuContactConstraintBuilder {
  GpuContactBuilderPoint elements[2];
};

// What the next step's warm start reads of one contact constraint, kept by the CPU back
// end at the end of a step instead of the whole constraint and builder: the body pair, the
// point count, and each point's anchors and impulses.
struct GpuWarmstartPoint {
  vec2 local_anchor1;
  vec2 local_anchor2;
  float normal_impulse;
  float tangent_impulse;
};

struct GpuWarmstartContact {
  uint body1;
  uint body2;
  uint point_count;
  uint reserved;
  GpuWarmstartPoint points[2];
};

struct GpuJointLimit {
  float min;
  float max;
  float impulse;
};

struct GpuJointMotor {
  float target_velocity;
  float target_position;
  float stiffness;
  float damping;
  float max_force;
  float impulse;
  uint model;
};

// Degrees of freedom: 0 translation along x of frame 1, 1 along its y, 2 rotation.
struct GpuJointData {
  GpuPose local_frame1;
  GpuPose local_frame2;
  uint locked_dofs;
  uint limited_dofs;
  uint motor_dofs;
  uint coupled_dofs;
  GpuJointLimit limits[3];
  GpuJointMotor motors[3];
};

struct GpuImpulseJoint {
  uint body1;  // local indices within the environment
  uint body2;
  GpuJointData data;
};

struct GpuJointConstraintBuilder {
  uint body1;  // global indices
  uint body2;
  uint joint_id;
  uint constraint_index;
  GpuJointData data;
};

struct GpuJointConstraintElement {
  vec2 linear;
  uint constraint_index;
  float angular1;
  float impulse;
  float angular2;
  float effective_mass;
  float inv_inertia_angular1;
  float rhs;
  float inv_inertia_angular2;
  float rhs_wo_bias;
  float softness;
  float softness_factor;
  uint reserved;
  vec2 impulse_limits;
};

struct GpuJointConstraint {
  uint body1;
  uint body2;
  vec2 inv_mass1;
  vec2 inv_mass2;
  GpuJointConstraintElement elements[6];
  uint row_count;
  uint reserved;
};

// Uniform. `dt` as the kernels see it is already the substep length.
struct GpuSimParams {
  float dt;
  float contact_damping_ratio;
  float contact_natural_frequency;
  float fixed_contact_damping_ratio;
  float fixed_contact_natural_frequency;
  float joint_natural_frequency;
  float joint_damping_ratio;
  float warmstart_coefficient;
  float length_unit;
  float reserved_9;
  float max_corrective_velocity;
  float prediction_distance;
  float max_linear_velocity;
  uint iterations;
  float reserved_14;
};

// Uniform: 23 words of counts and capacities.
struct GpuStateCounts {
  uint env_count;
  uint capacity;
  uint active_colliders;
  uint active_bodies;
  uint pair_capacity;
  uint growth;
  uint joints_per_env;
  uint deferred_sort_groups;
  // CPU back end, the constraint set-up's copy only: how many warm-start records the last
  // step kept when a body pair names at most one of them, else 0.
  uint kept_unique_contacts;
  uint reserved_9_19[11];
  uint color_slots;
  uint reserved_21_22[2];
};

struct GpuContactCounts {
  uint total;
  uint first;
  uint second;
};

struct DispatchIndirectArgs {
  uint x;
  uint y;
  uint z;
};

// Uniform of a radix-sort pass. The batching launch reuses the shape as
// (batch count, stride, unread).
struct RadixSortParams {
  uint shift;
  uint batch_stride;
  uint carry_flag;
};

// Uniform of one prefix-sum level: values per batch.
struct PrefixSumParams {
  uint len;
};

// Host read-back of the step's counters.
struct StepCounters {
  uint pair_count;
  uint deferred_count;
  uint coloring_complete;
};

// Shape tags (GpuShape word 3).
const uint SHAPE_BALL = 0u;
const uint SHAPE_CUBOID = 1u;
const uint SHAPE_CAPSULE = 2u;
const uint SHAPE_POLYLINE = 5u;
const uint SHAPE_TRIMESH = 6u;
const uint SHAPE_CONVEX_POLYGON = 7u;
const uint SHAPE_TRIANGLE = 8u;

// The f32 nearest 1e18 stands for "no limit".
const float NO_LIMIT = 1e18f;

#ifdef __cplusplus
}  // namespace tarvik_rbd_shaders2d

// Every record must have exactly the scalar-layout size and offsets the kernels see.
namespace tarvik_rbd_shaders2d::layout_checks {
static_assert(sizeof(glm::vec2) == 8 && alignof(glm::vec2) == 4, "glm vec2 must be packed");
static_assert(sizeof(glm::vec4) == 16 && alignof(glm::vec4) == 4, "glm vec4 must be packed");

#define TARVIK_RECORD_SIZE(T, n) static_assert(sizeof(T) == (n), #T ": size");
#define TARVIK_RECORD_OFFSET(T, m, n) static_assert(offsetof(T, m) == (n), #T "." #m ": offset");

TARVIK_RECORD_SIZE(GpuRotation, 8)
TARVIK_RECORD_OFFSET(GpuRotation, sin, 4)

TARVIK_RECORD_SIZE(GpuPose, 16)
TARVIK_RECORD_OFFSET(GpuPose, rotation, 0)
TARVIK_RECORD_OFFSET(GpuPose, translation, 8)

TARVIK_RECORD_SIZE(GpuAabb, 16)
TARVIK_RECORD_OFFSET(GpuAabb, maxs, 8)

TARVIK_RECORD_SIZE(GpuShape, 48)
TARVIK_RECORD_OFFSET(GpuShape, b, 16)
TARVIK_RECORD_OFFSET(GpuShape, c, 32)

TARVIK_RECORD_SIZE(ColliderPair, 8)
TARVIK_RECORD_OFFSET(ColliderPair, second, 4)

TARVIK_RECORD_SIZE(GpuCollisionGroups, 12)
TARVIK_RECORD_OFFSET(GpuCollisionGroups, filter_groups, 4)
TARVIK_RECORD_OFFSET(GpuCollisionGroups, either_way, 8)

TARVIK_RECORD_SIZE(GpuColliderParent, 8)
TARVIK_RECORD_OFFSET(GpuColliderParent, exclusion_id, 4)

TARVIK_RECORD_SIZE(GpuMassProperties, 24)
TARVIK_RECORD_OFFSET(GpuMassProperties, com, 8)
TARVIK_RECORD_OFFSET(GpuMassProperties, reserved, 16)
TARVIK_RECORD_OFFSET(GpuMassProperties, inv_inertia, 20)

TARVIK_RECORD_SIZE(GpuVelocity, 16)
TARVIK_RECORD_OFFSET(GpuVelocity, angular, 8)
TARVIK_RECORD_OFFSET(GpuVelocity, reserved, 12)

TARVIK_RECORD_SIZE(GpuContactPoint, 16)
TARVIK_RECORD_OFFSET(GpuContactPoint, dist, 8)
TARVIK_RECORD_OFFSET(GpuContactPoint, id, 12)

TARVIK_RECORD_SIZE(GpuContactManifold, 80)
TARVIK_RECORD_OFFSET(GpuContactManifold, normal, 32)
TARVIK_RECORD_OFFSET(GpuContactManifold, point_count, 40)
TARVIK_RECORD_OFFSET(GpuContactManifold, reserved, 44)
TARVIK_RECORD_OFFSET(GpuContactManifold, colliders, 48)
TARVIK_RECORD_OFFSET(GpuContactManifold, bodies, 56)
TARVIK_RECORD_OFFSET(GpuContactManifold, friction, 64)
TARVIK_RECORD_OFFSET(GpuContactManifold, restitution, 68)
TARVIK_RECORD_OFFSET(GpuContactManifold, reserved2, 72)

TARVIK_RECORD_SIZE(GpuDeferredPair, 144)
TARVIK_RECORD_OFFSET(GpuDeferredPair, shape2, 48)
TARVIK_RECORD_OFFSET(GpuDeferredPair, pose12, 96)
TARVIK_RECORD_OFFSET(GpuDeferredPair, border_radius1, 112)
TARVIK_RECORD_OFFSET(GpuDeferredPair, border_radius2, 116)
TARVIK_RECORD_OFFSET(GpuDeferredPair, colliders, 120)
TARVIK_RECORD_OFFSET(GpuDeferredPair, pair_index, 128)
TARVIK_RECORD_OFFSET(GpuDeferredPair, reserved, 132)

TARVIK_RECORD_SIZE(GpuColliderMaterial, 16)
TARVIK_RECORD_OFFSET(GpuColliderMaterial, friction_combine_rule, 8)
TARVIK_RECORD_OFFSET(GpuColliderMaterial, restitution_combine_rule, 12)

TARVIK_RECORD_SIZE(GpuLbvhNode, 32)
TARVIK_RECORD_OFFSET(GpuLbvhNode, left, 16)
TARVIK_RECORD_OFFSET(GpuLbvhNode, right, 20)
TARVIK_RECORD_OFFSET(GpuLbvhNode, parent, 24)
TARVIK_RECORD_OFFSET(GpuLbvhNode, last_leaf, 28)

TARVIK_RECORD_SIZE(GpuContactNormalPart, 36)
TARVIK_RECORD_OFFSET(GpuContactNormalPart, rhs, 16)
TARVIK_RECORD_OFFSET(GpuContactNormalPart, rhs_wo_bias, 20)
TARVIK_RECORD_OFFSET(GpuContactNormalPart, impulse, 24)
TARVIK_RECORD_OFFSET(GpuContactNormalPart, effective_mass, 28)
TARVIK_RECORD_OFFSET(GpuContactNormalPart, impulse_scale, 32)

TARVIK_RECORD_SIZE(GpuContactTangentPart, 48)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, inv_inertia_angular1, 8)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, angular2, 16)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, inv_inertia_angular2, 24)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, rhs, 32)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, rhs_wo_bias, 36)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, impulse, 40)
TARVIK_RECORD_OFFSET(GpuContactTangentPart, effective_mass, 44)

TARVIK_RECORD_SIZE(GpuContactConstraintElement, 84)
TARVIK_RECORD_OFFSET(GpuContactConstraintElement, tangent_part, 36)

TARVIK_RECORD_SIZE(GpuContactConstraint, 216)
TARVIK_RECORD_OFFSET(GpuContactConstraint, inv_mass1, 8)
TARVIK_RECORD_OFFSET(GpuContactConstraint, inv_mass2, 16)
TARVIK_RECORD_OFFSET(GpuContactConstraint, impulse_scale, 24)
TARVIK_RECORD_OFFSET(GpuContactConstraint, friction, 28)
TARVIK_RECORD_OFFSET(GpuContactConstraint, body1, 32)
TARVIK_RECORD_OFFSET(GpuContactConstraint, body2, 36)
TARVIK_RECORD_OFFSET(GpuContactConstraint, elements, 40)
TARVIK_RECORD_OFFSET(GpuContactConstraint, point_count, 208)
TARVIK_RECORD_OFFSET(GpuContactConstraint, reserved, 212)
// The solver and warm start address impulses by byte: 64 + 84e (normal), 116 + 84e (tangent).
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, normal_part) +
                  offsetof(GpuContactNormalPart, impulse) == 64);
static_assert(offsetof(GpuContactConstraint, elements) + offsetof(GpuContactConstraintElement, tangent_part) +
                  offsetof(GpuContactTangentPart, impulse) == 116);

TARVIK_RECORD_SIZE(GpuContactBuilderPoint, 32)
TARVIK_RECORD_OFFSET(GpuContactBuilderPoint, local_anchor1, 8)
TARVIK_RECORD_OFFSET(GpuContactBuilderPoint, local_anchor2, 16)
TARVIK_RECORD_OFFSET(GpuContactBuilderPoint, restitution_velocity, 24)
TARVIK_RECORD_OFFSET(GpuContactBuilderPoint, distance, 28)
TARVIK_RECORD_SIZE(GpuContactConstraintBuilder, 64)

TARVIK_RECORD_SIZE(GpuWarmstartPoint, 24)
TARVIK_RECORD_OFFSET(GpuWarmstartPoint, local_anchor2, 8)
TARVIK_RECORD_OFFSET(GpuWarmstartPoint, normal_impulse, 16)
TARVIK_RECORD_OFFSET(GpuWarmstartPoint, tangent_impulse, 20)
TARVIK_RECORD_SIZE(GpuWarmstartContact, 64)
TARVIK_RECORD_OFFSET(GpuWarmstartContact, point_count, 8)
TARVIK_RECORD_OFFSET(GpuWarmstartContact, points, 16)

TARVIK_RECORD_SIZE(GpuJointLimit, 12)
TARVIK_RECORD_SIZE(GpuJointMotor, 28)
TARVIK_RECORD_OFFSET(GpuJointMotor, impulse, 20)
TARVIK_RECORD_OFFSET(GpuJointMotor, model, 24)

TARVIK_RECORD_SIZE(GpuJointData, 168)
TARVIK_RECORD_OFFSET(GpuJointData, local_frame2, 16)
TARVIK_RECORD_OFFSET(GpuJointData, locked_dofs, 32)
TARVIK_RECORD_OFFSET(GpuJointData, limited_dofs, 36)
TARVIK_RECORD_OFFSET(GpuJointData, motor_dofs, 40)
TARVIK_RECORD_OFFSET(GpuJointData, coupled_dofs, 44)
TARVIK_RECORD_OFFSET(GpuJointData, limits, 48)
TARVIK_RECORD_OFFSET(GpuJointData, motors, 84)

TARVIK_RECORD_SIZE(GpuImpulseJoint, 176)
TARVIK_RECORD_OFFSET(GpuImpulseJoint, data, 8)

TARVIK_RECORD_SIZE(GpuJointConstraintBuilder, 184)
TARVIK_RECORD_OFFSET(GpuJointConstraintBuilder, joint_id, 8)
TARVIK_RECORD_OFFSET(GpuJointConstraintBuilder, constraint_index, 12)
TARVIK_RECORD_OFFSET(GpuJointConstraintBuilder, data, 16)

TARVIK_RECORD_SIZE(GpuJointConstraintElement, 64)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, constraint_index, 8)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, angular1, 12)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, impulse, 16)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, angular2, 20)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, effective_mass, 24)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, inv_inertia_angular1, 28)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, rhs, 32)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, inv_inertia_angular2, 36)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, rhs_wo_bias, 40)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, softness, 44)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, softness_factor, 48)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, reserved, 52)
TARVIK_RECORD_OFFSET(GpuJointConstraintElement, impulse_limits, 56)

TARVIK_RECORD_SIZE(GpuJointConstraint, 416)
TARVIK_RECORD_OFFSET(GpuJointConstraint, inv_mass1, 8)
TARVIK_RECORD_OFFSET(GpuJointConstraint, inv_mass2, 16)
TARVIK_RECORD_OFFSET(GpuJointConstraint, elements, 24)
TARVIK_RECORD_OFFSET(GpuJointConstraint, row_count, 408)
TARVIK_RECORD_OFFSET(GpuJointConstraint, reserved, 412)

TARVIK_RECORD_SIZE(GpuSimParams, 60)
TARVIK_RECORD_OFFSET(GpuSimParams, contact_damping_ratio, 4)
TARVIK_RECORD_OFFSET(GpuSimParams, contact_natural_frequency, 8)
TARVIK_RECORD_OFFSET(GpuSimParams, fixed_contact_damping_ratio, 12)
TARVIK_RECORD_OFFSET(GpuSimParams, fixed_contact_natural_frequency, 16)
TARVIK_RECORD_OFFSET(GpuSimParams, joint_natural_frequency, 20)
TARVIK_RECORD_OFFSET(GpuSimParams, joint_damping_ratio, 24)
TARVIK_RECORD_OFFSET(GpuSimParams, warmstart_coefficient, 28)
TARVIK_RECORD_OFFSET(GpuSimParams, length_unit, 32)
TARVIK_RECORD_OFFSET(GpuSimParams, reserved_9, 36)
TARVIK_RECORD_OFFSET(GpuSimParams, max_corrective_velocity, 40)
TARVIK_RECORD_OFFSET(GpuSimParams, prediction_distance, 44)
TARVIK_RECORD_OFFSET(GpuSimParams, max_linear_velocity, 48)
TARVIK_RECORD_OFFSET(GpuSimParams, iterations, 52)
TARVIK_RECORD_OFFSET(GpuSimParams, reserved_14, 56)

TARVIK_RECORD_SIZE(GpuStateCounts, 92)
TARVIK_RECORD_OFFSET(GpuStateCounts, capacity, 4)
TARVIK_RECORD_OFFSET(GpuStateCounts, active_colliders, 8)
TARVIK_RECORD_OFFSET(GpuStateCounts, active_bodies, 12)
TARVIK_RECORD_OFFSET(GpuStateCounts, pair_capacity, 16)
TARVIK_RECORD_OFFSET(GpuStateCounts, growth, 20)
TARVIK_RECORD_OFFSET(GpuStateCounts, joints_per_env, 24)
TARVIK_RECORD_OFFSET(GpuStateCounts, deferred_sort_groups, 28)
TARVIK_RECORD_OFFSET(GpuStateCounts, kept_unique_contacts, 32)
TARVIK_RECORD_OFFSET(GpuStateCounts, reserved_9_19, 36)
TARVIK_RECORD_OFFSET(GpuStateCounts, color_slots, 80)
TARVIK_RECORD_OFFSET(GpuStateCounts, reserved_21_22, 84)

TARVIK_RECORD_SIZE(GpuContactCounts, 12)
TARVIK_RECORD_OFFSET(GpuContactCounts, first, 4)
TARVIK_RECORD_OFFSET(GpuContactCounts, second, 8)
TARVIK_RECORD_SIZE(DispatchIndirectArgs, 12)
TARVIK_RECORD_OFFSET(DispatchIndirectArgs, z, 8)
TARVIK_RECORD_SIZE(RadixSortParams, 12)
TARVIK_RECORD_OFFSET(RadixSortParams, batch_stride, 4)
TARVIK_RECORD_OFFSET(RadixSortParams, carry_flag, 8)
TARVIK_RECORD_SIZE(PrefixSumParams, 4)
TARVIK_RECORD_SIZE(StepCounters, 12)

#undef TARVIK_RECORD_SIZE
#undef TARVIK_RECORD_OFFSET
}  // namespace tarvik_rbd_shaders2d::layout_checks
#endif

#endif
