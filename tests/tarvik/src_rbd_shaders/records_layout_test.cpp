// The shared records as the kernels' SPIR-V lays them out (Offset and ArrayStride
// decorations of a module that binds every record) against the C++ declarations the host
// and the CPU back end use: both must describe the same bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "compute/embedded_shader_dir.h"
#include "compute/spirv_reflection.h"
#include "records.h"

namespace tarvik_test {
// Compares numbers from two sources: sizes and offsets as the C++ compiler gives them, and strides
// and member offsets read back out of a compiled probe module. probe_module fetches that module
// from the directory declared here and reflects it; each test then walks a table of RecordLayout
// rows, looks up each row's binding with find_binding and compares the two sides. The descriptor
// set tells the use: set 0 has every record of the first table as a storage array, set 1 has four
// of them as uniforms, and set 2 has those four again as storage arrays. Each test loads the
// module for itself, so their order does not matter.
const sorvane::EmbeddedShaderDir& records_probe_dir();
}

namespace tarvik_test {
namespace {

namespace gpu = tarvik_rbd_shaders2d;

// The host's side of one comparison. A row does not hold the descriptor set, because the same row
// can serve two sets: the uniform test looks its rows up in set 1 and again in set 2.
struct RecordLayout {
  // The key that ties a row to the probe, so it must equal the binding number in the probe's
  // SPIR-V.
  uint32_t binding;
  // Only labels failures through SCOPED_TRACE. Records are found by number, so the name plays no
  // part in the match.
  const char* name;
  // sizeof on the host, which includes any padding after the last member. It is compared with the
  // stride of a storage array; offsets alone would not show such padding.
  std::size_t size;
  // One offset for each direct member, in the order of the reflected list. A nested record or an
  // array counts as one member: GpuPose lists only where rotation and translation start, and the
  // inside of rotation is covered by GpuRotation's own row. A record of two floats would give {0,
  // 4} with a size of 8.
  std::vector<std::size_t> member_offsets;
};

// Reflects the probe afresh on each call and returns the module by value, so the caller owns the
// bindings that find_binding later points into.
sorvane::SpirvModule probe_module() {
  const sorvane::EmbeddedDirEntry* f =
      sorvane::lookup_file(records_probe_dir(), "records-gpu_records_probe.spv");
  EXPECT_NE(f, nullptr);
  sorvane::Result<sorvane::SpirvModule> m = sorvane::reflect_spirv(f->contents);
  // The error text is streamed into the assertion, so gtest evaluates it only when reflection
  // failed.
  EXPECT_TRUE(m.ok()) << m.error();
  return *m;
}

// Linear search for the first binding that matches both numbers, or null if there is none. Both
// are needed because binding numbers repeat between sets: binding 0 is GpuRotation in set 0 but
// GpuSimParams in sets 1 and 2. The result points into m.bindings, so m must outlive it; do not
// pass a temporary module.
const sorvane::SpirvBinding* find_binding(const sorvane::SpirvModule& m, uint32_t set,
                                          uint32_t binding) {
  for (const sorvane::SpirvBinding& b : m.bindings)
    if (b.set == set && b.binding == binding) return &b;
  return nullptr;
}

// Widens the reflected 32-bit offsets to the type offsetof yields, since std::vector's equality
// needs the same element type on both sides.
std::vector<std::size_t> as_sizes(const std::vector<uint32_t>& v) {
  return std::vector<std::size_t>(v.begin(), v.end());
}

// The stride matters as much as the offsets, because the host steps through an array by sizeof and
// a kernel by ArrayStride. With a size of 12 against a stride of 16, element 0 would agree, but
// element 3 would be read at byte 36 on one side and byte 48 on the other.
TEST(GpuRecords, ArraysOfEveryRecordHaveTheHostStrideAndOffsets) {
  // The numbers come from the compiler, so changing a member's type on both sides needs no edit
  // here. Adding, removing or reordering members does: the row must then list the same members in
  // the same order as the probe's record. A new record needs a row here and an array in the
  // probe's set 0 under the same binding number.
  const RecordLayout records[] = {
      {0, "GpuRotation", sizeof(gpu::GpuRotation), {offsetof(gpu::GpuRotation, cos), offsetof(gpu::GpuRotation, sin)}},
      {1, "GpuPose", sizeof(gpu::GpuPose), {offsetof(gpu::GpuPose, rotation), offsetof(gpu::GpuPose, translation)}},
      {2, "GpuAabb", sizeof(gpu::GpuAabb), {offsetof(gpu::GpuAabb, mins), offsetof(gpu::GpuAabb, maxs)}},
      {3, "GpuShape", sizeof(gpu::GpuShape), {offsetof(gpu::GpuShape, a), offsetof(gpu::GpuShape, b), offsetof(gpu::GpuShape, c)}},
      {4, "ColliderPair", sizeof(gpu::ColliderPair), {offsetof(gpu::ColliderPair, first), offsetof(gpu::ColliderPair, second)}},
      {5, "GpuCollisionGroups", sizeof(gpu::GpuCollisionGroups), {offsetof(gpu::GpuCollisionGroups, memberships), offsetof(gpu::GpuCollisionGroups, filter_groups), offsetof(gpu::GpuCollisionGroups, either_way)}},
      {6, "GpuColliderParent", sizeof(gpu::GpuColliderParent), {offsetof(gpu::GpuColliderParent, body), offsetof(gpu::GpuColliderParent, exclusion_id)}},
      {7, "GpuMassProperties", sizeof(gpu::GpuMassProperties), {offsetof(gpu::GpuMassProperties, inv_mass), offsetof(gpu::GpuMassProperties, com), offsetof(gpu::GpuMassProperties, reserved), offsetof(gpu::GpuMassProperties, inv_inertia)}},
      {8, "GpuVelocity", sizeof(gpu::GpuVelocity), {offsetof(gpu::GpuVelocity, linear), offsetof(gpu::GpuVelocity, angular), offsetof(gpu::GpuVelocity, reserved)}},
      {9, "GpuContactPoint", sizeof(gpu::GpuContactPoint), {offsetof(gpu::GpuContactPoint, point), offsetof(gpu::GpuContactPoint, dist), offsetof(gpu::GpuContactPoint, id)}},
      {10, "GpuContactManifold", sizeof(gpu::GpuContactManifold), {offsetof(gpu::GpuContactManifold, points), offsetof(gpu::GpuContactManifold, normal), offsetof(gpu::GpuContactManifold, point_count), offsetof(gpu::GpuContactManifold, reserved), offsetof(gpu::GpuContactManifold, colliders), offsetof(gpu::GpuContactManifold, bodies), offsetof(gpu::GpuContactManifold, friction), offsetof(gpu::GpuContactManifold, restitution), offsetof(gpu::GpuContactManifold, reserved2)}},
      {11, "GpuDeferredPair", sizeof(gpu::GpuDeferredPair), {offsetof(gpu::GpuDeferredPair, shape1), offsetof(gpu::GpuDeferredPair, shape2), offsetof(gpu::GpuDeferredPair, pose12), offsetof(gpu::GpuDeferredPair, border_radius1), offsetof(gpu::GpuDeferredPair, border_radius2), offsetof(gpu::GpuDeferredPair, colliders), offsetof(gpu::GpuDeferredPair, pair_index), offsetof(gpu::GpuDeferredPair, reserved)}},
      {12, "GpuColliderMaterial", sizeof(gpu::GpuColliderMaterial), {offsetof(gpu::GpuColliderMaterial, friction), offsetof(gpu::GpuColliderMaterial, restitution), offsetof(gpu::GpuColliderMaterial, friction_combine_rule), offsetof(gpu::GpuColliderMaterial, restitution_combine_rule)}},
      {13, "GpuLbvhNode", sizeof(gpu::GpuLbvhNode), {offsetof(gpu::GpuLbvhNode, aabb), offsetof(gpu::GpuLbvhNode, left), offsetof(gpu::GpuLbvhNode, right), offsetof(gpu::GpuLbvhNode, parent), offsetof(gpu::GpuLbvhNode, last_leaf)}},
      {14, "GpuContactNormalPart", sizeof(gpu::GpuContactNormalPart), {offsetof(gpu::GpuContactNormalPart, angular1), offsetof(gpu::GpuContactNormalPart, inv_inertia_angular1), offsetof(gpu::GpuContactNormalPart, angular2), offsetof(gpu::GpuContactNormalPart, inv_inertia_angular2), offsetof(gpu::GpuContactNormalPart, rhs), offsetof(gpu::GpuContactNormalPart, rhs_wo_bias), offsetof(gpu::GpuContactNormalPart, impulse), offsetof(gpu::GpuContactNormalPart, effective_mass), offsetof(gpu::GpuContactNormalPart, impulse_scale)}},
      {15, "GpuContactTangentPart", sizeof(gpu::GpuContactTangentPart), {offsetof(gpu::GpuContactTangentPart, angular1), offsetof(gpu::GpuContactTangentPart, reserved0), offsetof(gpu::GpuContactTangentPart, inv_inertia_angular1), offsetof(gpu::GpuContactTangentPart, reserved1), offsetof(gpu::GpuContactTangentPart, angular2), offsetof(gpu::GpuContactTangentPart, reserved2), offsetof(gpu::GpuContactTangentPart, inv_inertia_angular2), offsetof(gpu::GpuContactTangentPart, reserved3), offsetof(gpu::GpuContactTangentPart, rhs), offsetof(gpu::GpuContactTangentPart, rhs_wo_bias), offsetof(gpu::GpuContactTangentPart, impulse), offsetof(gpu::GpuContactTangentPart, effective_mass)}},
      {16, "GpuContactConstraintElement", sizeof(gpu::GpuContactConstraintElement), {offsetof(gpu::GpuContactConstraintElement, normal_part), offsetof(gpu::GpuContactConstraintElement, tangent_part)}},
      {17, "GpuContactConstraint", sizeof(gpu::GpuContactConstraint), {offsetof(gpu::GpuContactConstraint, direction), offsetof(gpu::GpuContactConstraint, inv_mass1), offsetof(gpu::GpuContactConstraint, inv_mass2), offsetof(gpu::GpuContactConstraint, impulse_scale), offsetof(gpu::GpuContactConstraint, friction), offsetof(gpu::GpuContactConstraint, body1), offsetof(gpu::GpuContactConstraint, body2), offsetof(gpu::GpuContactConstraint, elements), offsetof(gpu::GpuContactConstraint, point_count), offsetof(gpu::GpuContactConstraint, reserved)}},
      {18, "GpuContactBuilderPoint", sizeof(gpu::GpuContactBuilderPoint), {offsetof(gpu::GpuContactBuilderPoint, reserved), offsetof(gpu::GpuContactBuilderPoint, local_anchor1), offsetof(gpu::GpuContactBuilderPoint, local_anchor2), offsetof(gpu::GpuContactBuilderPoint, restitution_velocity), offsetof(gpu::GpuContactBuilderPoint, distance)}},
      {19, "GpuContactConstraintBuilder", sizeof(gpu::GpuContactConstraintBuilder), {offsetof(gpu::GpuContactConstraintBuilder, elements)}},
      {20, "GpuJointLimit", sizeof(gpu::GpuJointLimit), {offsetof(gpu::GpuJointLimit, min), offsetof(gpu::GpuJointLimit, max), offsetof(gpu::GpuJointLimit, impulse)}},
      {21, "GpuJointMotor", sizeof(gpu::GpuJointMotor), {offsetof(gpu::GpuJointMotor, target_velocity), offsetof(gpu::GpuJointMotor, target_position), offsetof(gpu::GpuJointMotor, stiffness), offsetof(gpu::GpuJointMotor, damping), offsetof(gpu::GpuJointMotor, max_force), offsetof(gpu::GpuJointMotor, impulse), offsetof(gpu::GpuJointMotor, model)}},
      {22, "GpuJointData", sizeof(gpu::GpuJointData), {offsetof(gpu::GpuJointData, local_frame1), offsetof(gpu::GpuJointData, local_frame2), offsetof(gpu::GpuJointData, locked_dofs), offsetof(gpu::GpuJointData, limited_dofs), offsetof(gpu::GpuJointData, motor_dofs), offsetof(gpu::GpuJointData, coupled_dofs), offsetof(gpu::GpuJointData, limits), offsetof(gpu::GpuJointData, motors)}},
      {23, "GpuImpulseJoint", sizeof(gpu::GpuImpulseJoint), {offsetof(gpu::GpuImpulseJoint, body1), offsetof(gpu::GpuImpulseJoint, body2), offsetof(gpu::GpuImpulseJoint, data)}},
      {24, "GpuJointConstraintBuilder", sizeof(gpu::GpuJointConstraintBuilder), {offsetof(gpu::GpuJointConstraintBuilder, body1), offsetof(gpu::GpuJointConstraintBuilder, body2), offsetof(gpu::GpuJointConstraintBuilder, joint_id), offsetof(gpu::GpuJointConstraintBuilder, constraint_index), offsetof(gpu::GpuJointConstraintBuilder, data)}},
      {25, "GpuJointConstraintElement", sizeof(gpu::GpuJointConstraintElement), {offsetof(gpu::GpuJointConstraintElement, linear), offsetof(gpu::GpuJointConstraintElement, constraint_index), offsetof(gpu::GpuJointConstraintElement, angular1), offsetof(gpu::GpuJointConstraintElement, impulse), offsetof(gpu::GpuJointConstraintElement, angular2), offsetof(gpu::GpuJointConstraintElement, effective_mass), offsetof(gpu::GpuJointConstraintElement, inv_inertia_angular1), offsetof(gpu::GpuJointConstraintElement, rhs), offsetof(gpu::GpuJointConstraintElement, inv_inertia_angular2), offsetof(gpu::GpuJointConstraintElement, rhs_wo_bias), offsetof(gpu::GpuJointConstraintElement, softness), offsetof(gpu::GpuJointConstraintElement, softness_factor), offsetof(gpu::GpuJointConstraintElement, reserved), offsetof(gpu::GpuJointConstraintElement, impulse_limits)}},
      {26, "GpuJointConstraint", sizeof(gpu::GpuJointConstraint), {offsetof(gpu::GpuJointConstraint, body1), offsetof(gpu::GpuJointConstraint, body2), offsetof(gpu::GpuJointConstraint, inv_mass1), offsetof(gpu::GpuJointConstraint, inv_mass2), offsetof(gpu::GpuJointConstraint, elements), offsetof(gpu::GpuJointConstraint, row_count), offsetof(gpu::GpuJointConstraint, reserved)}},
      {27, "GpuSimParams", sizeof(gpu::GpuSimParams), {offsetof(gpu::GpuSimParams, dt), offsetof(gpu::GpuSimParams, contact_damping_ratio), offsetof(gpu::GpuSimParams, contact_natural_frequency), offsetof(gpu::GpuSimParams, fixed_contact_damping_ratio), offsetof(gpu::GpuSimParams, fixed_contact_natural_frequency), offsetof(gpu::GpuSimParams, joint_natural_frequency), offsetof(gpu::GpuSimParams, joint_damping_ratio), offsetof(gpu::GpuSimParams, warmstart_coefficient), offsetof(gpu::GpuSimParams, length_unit), offsetof(gpu::GpuSimParams, reserved_9), offsetof(gpu::GpuSimParams, max_corrective_velocity), offsetof(gpu::GpuSimParams, prediction_distance), offsetof(gpu::GpuSimParams, max_linear_velocity), offsetof(gpu::GpuSimParams, iterations), offsetof(gpu::GpuSimParams, reserved_14)}},
      {28, "GpuStateCounts", sizeof(gpu::GpuStateCounts), {offsetof(gpu::GpuStateCounts, env_count), offsetof(gpu::GpuStateCounts, capacity), offsetof(gpu::GpuStateCounts, active_colliders), offsetof(gpu::GpuStateCounts, active_bodies), offsetof(gpu::GpuStateCounts, pair_capacity), offsetof(gpu::GpuStateCounts, growth), offsetof(gpu::GpuStateCounts, joints_per_env), offsetof(gpu::GpuStateCounts, deferred_sort_groups), offsetof(gpu::GpuStateCounts, kept_unique_contacts), offsetof(gpu::GpuStateCounts, reserved_9_19), offsetof(gpu::GpuStateCounts, color_slots), offsetof(gpu::GpuStateCounts, reserved_21_22)}},
      {29, "GpuContactCounts", sizeof(gpu::GpuContactCounts), {offsetof(gpu::GpuContactCounts, total), offsetof(gpu::GpuContactCounts, first), offsetof(gpu::GpuContactCounts, second)}},
      {30, "DispatchIndirectArgs", sizeof(gpu::DispatchIndirectArgs), {offsetof(gpu::DispatchIndirectArgs, x), offsetof(gpu::DispatchIndirectArgs, y), offsetof(gpu::DispatchIndirectArgs, z)}},
      {31, "RadixSortParams", sizeof(gpu::RadixSortParams), {offsetof(gpu::RadixSortParams, shift), offsetof(gpu::RadixSortParams, batch_stride), offsetof(gpu::RadixSortParams, carry_flag)}},
      {32, "PrefixSumParams", sizeof(gpu::PrefixSumParams), {offsetof(gpu::PrefixSumParams, len)}},
      {33, "StepCounters", sizeof(gpu::StepCounters), {offsetof(gpu::StepCounters, pair_count), offsetof(gpu::StepCounters, deferred_count), offsetof(gpu::StepCounters, coloring_complete)}},
  };
  // Kept in a named local for the whole loop, because the pointers from find_binding lead into it.
  const sorvane::SpirvModule m = probe_module();
  for (const RecordLayout& r : records) {
    // The checks below print only numbers and offset lists; the trace adds which record they
    // belong to.
    SCOPED_TRACE(r.name);
    const sorvane::SpirvBinding* b = find_binding(m, 0, r.binding);
    // Fatal, since the next lines dereference b. A missing binding therefore ends the test, and
    // the rows after it are not compared; the EXPECT checks below let one run report several
    // mismatches.
    ASSERT_NE(b, nullptr);
    // Layout rules depend on the storage class, so the stride and offsets below count for storage
    // arrays only if the probe really declares the binding as one.
    EXPECT_EQ(b->storage, sorvane::SpirvStorage::storage_buffer);
    EXPECT_EQ(b->element_stride, r.size);
    // Vector equality compares length, order and values. A member present on one side only fails
    // here even if all the other offsets agree.
    EXPECT_EQ(as_sizes(b->element.member_offsets), r.member_offsets);
  }
}

// Uniform blocks need a check of their own because their usual layout rules (std140) are stricter
// than those of storage buffers. An array of three 32-bit words takes 12 bytes when packed, but
// under std140 each element is rounded up to 16 bytes, so a member after it would move from offset
// 12 to 48. A record that passes in set 0 could thus still differ as a uniform.
TEST(GpuRecords, UniformRecordsHaveTheHostOffsets) {
  // The same four records as bindings 27, 28, 31 and 32 of the first table, numbered 0 to 3 here.
  // A change to the members of one of them must be made in both tables.
  const RecordLayout uniforms[] = {
      {0, "GpuSimParams", sizeof(gpu::GpuSimParams), {offsetof(gpu::GpuSimParams, dt), offsetof(gpu::GpuSimParams, contact_damping_ratio), offsetof(gpu::GpuSimParams, contact_natural_frequency), offsetof(gpu::GpuSimParams, fixed_contact_damping_ratio), offsetof(gpu::GpuSimParams, fixed_contact_natural_frequency), offsetof(gpu::GpuSimParams, joint_natural_frequency), offsetof(gpu::GpuSimParams, joint_damping_ratio), offsetof(gpu::GpuSimParams, warmstart_coefficient), offsetof(gpu::GpuSimParams, length_unit), offsetof(gpu::GpuSimParams, reserved_9), offsetof(gpu::GpuSimParams, max_corrective_velocity), offsetof(gpu::GpuSimParams, prediction_distance), offsetof(gpu::GpuSimParams, max_linear_velocity), offsetof(gpu::GpuSimParams, iterations), offsetof(gpu::GpuSimParams, reserved_14)}},
      {1, "GpuStateCounts", sizeof(gpu::GpuStateCounts), {offsetof(gpu::GpuStateCounts, env_count), offsetof(gpu::GpuStateCounts, capacity), offsetof(gpu::GpuStateCounts, active_colliders), offsetof(gpu::GpuStateCounts, active_bodies), offsetof(gpu::GpuStateCounts, pair_capacity), offsetof(gpu::GpuStateCounts, growth), offsetof(gpu::GpuStateCounts, joints_per_env), offsetof(gpu::GpuStateCounts, deferred_sort_groups), offsetof(gpu::GpuStateCounts, kept_unique_contacts), offsetof(gpu::GpuStateCounts, reserved_9_19), offsetof(gpu::GpuStateCounts, color_slots), offsetof(gpu::GpuStateCounts, reserved_21_22)}},
      {2, "RadixSortParams", sizeof(gpu::RadixSortParams), {offsetof(gpu::RadixSortParams, shift), offsetof(gpu::RadixSortParams, batch_stride), offsetof(gpu::RadixSortParams, carry_flag)}},
      {3, "PrefixSumParams", sizeof(gpu::PrefixSumParams), {offsetof(gpu::PrefixSumParams, len)}},
  };
  const sorvane::SpirvModule m = probe_module();
  for (const RecordLayout& r : uniforms) {
    SCOPED_TRACE(r.name);
    // Set 1 holds the uniform form. It is a single record rather than an array, so only its
    // offsets are compared and r.size is left for the storage form below.
    const sorvane::SpirvBinding* u = find_binding(m, 1, r.binding);
    ASSERT_NE(u, nullptr);
    // Without this check, a probe that declared the record as a storage buffer in set 1 would pass
    // on storage offsets and tell nothing about the uniform layout.
    EXPECT_EQ(u->storage, sorvane::SpirvStorage::uniform);
    EXPECT_EQ(as_sizes(u->element.member_offsets), r.member_offsets);
    // The same record in a storage array: no padding after its last word either.
    const sorvane::SpirvBinding* s = find_binding(m, 2, r.binding);
    // The lookup above reuses r.binding in set 2, so the probe must number these four records
    // alike in both sets.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->element_stride, r.size);
  }
}

}  // namespace
}  // namespace tarvik_test
