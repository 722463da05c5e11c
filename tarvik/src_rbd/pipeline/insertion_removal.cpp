// Reserved-capacity construction and body appends; see insertion_removal.h.
#include "pipeline/insertion_removal.h"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"
#include "records.h"
#include "rigid2d/mass_properties.h"
#include "shapes/shape.h"

namespace tarvik {

namespace {
namespace rec = tarvik_rbd_shaders2d;
namespace r2 = sorvane::rigid2d;

// Creates a state whose slots are all spare and later writes host bodies into them. Construction
// fixes the array sizes from the configuration; push checks the capacity, lets append do the
// writing and then raises the active counts, while update runs the same append on slots already
// active. Environments lie side by side within a local slot, so one host pair becomes a run of E
// equal records. The copy-destination flag here is what lets append write into the arrays later.
constexpr uint32_t kSlotUsage = kUsageStorage | kUsageCopyDst | kUsageCopySrc;
constexpr uint32_t kWorkUsage = kUsageStorage | kUsageCopySrc;

const rec::GpuPose kIdentity{{1.0f, 0.0f}, {0.0f, 0.0f}};

rec::GpuPose gpu_pose(const r2::Pose& p) {
  return rec::GpuPose{{p.rotation.re, p.rotation.im}, p.translation};
}

// Pairs u and v with 3 environments and start 4 become u u u v v v, written from element 12. The
// repeats are adjacent because local slot i of environment e lies at i * envs + e, so a single
// write covers the range.
template <class T>
void write_repeated(const Backend& b, DeviceArray& a, uint32_t start, uint32_t envs,
                    const std::vector<T>& per_pair) {
  std::vector<T> run;
  run.reserve(per_pair.size() * envs);
  for (const T& v : per_pair)
    for (uint32_t e = 0; e < envs; ++e) run.push_back(v);
  array_write(b, a, start * envs, run.data(), static_cast<uint32_t>(run.size()));
}
}  // namespace

RbdState rbd_state_with_capacity(const Backend& b, const RbdConfig& config) {
  // Comes first because n and p below are 32-bit products; the pair count is passed in 64 bits,
  // where it cannot wrap.
  check_state_lengths(config.env_count, config.capacity_per_env,
                      uint64_t{config.env_count} * config.min_pair_capacity,
                      config.initial_color_capacity);
  RbdState s;
  const uint32_t e = config.env_count, c = config.capacity_per_env;
  const uint32_t n = e * c;
  const uint32_t p = e * config.min_pair_capacity;
  const uint32_t k = config.initial_color_capacity;

  s.readback.staging = array_zeroed_of<uint32_t>(b, 3, kUsageMapRead | kUsageCopyDst);
  s.narrow_phase = narrow_phase_new(b, p);
  s.lbvh = lbvh_new(b, kUsageStorage);
  {
    // No joints: every environment refers to the same empty set and body map.
    const r2::ImpulseJointSet empty;
    const BodyIndexMap map;
    std::vector<JointEnvironment> envs(e, JointEnvironment{&empty, &map});
    s.joint_constraints = joint_constraints_build(b, envs, e);
  }
  s.config = config;
  set_sim_params(s, b, default_device_sim_params());

  std::vector<rec::GpuPose> poses(n, kIdentity);
  const rec::GpuMassProperties unit{{1.0f, 1.0f}, {0.0f, 0.0f}, 0u, 1.0f};
  std::vector<rec::GpuMassProperties> mprops(n, unit);
  rec::GpuShape cube{};
  // The shape kind travels in the fourth float as raw bits; converting its value to float would
  // store a different pattern.
  cube.a = glm::vec4(0.5f, 0.5f, 0.0f, std::bit_cast<float>(rec::SHAPE_CUBOID));
  std::vector<rec::GpuShape> shapes(n, cube);
  std::vector<uint32_t> identity(n);
  std::vector<rec::GpuColliderParent> parent_ids(n);
  // With e = 4, slot 9 is local slot 2 of environment 1, hence the parent id i / e. Each
  // collider's body is the slot of the same number. With no environments n is 0 and the division
  // is not reached.
  for (uint32_t i = 0; i < n; ++i) {
    identity[i] = i;
    parent_ids[i] = {i / e, 0};
  }
  std::vector<rec::GpuColliderMaterial> materials(n, rec::GpuColliderMaterial{0.5f, 0.0f, 0, 0});

  s.body_poses = array_of<rec::GpuPose>(b, poses, kSlotUsage);
  s.solver_poses = array_of<rec::GpuPose>(b, poses, kSlotUsage);
  s.local_mprops = array_of<rec::GpuMassProperties>(b, mprops, kSlotUsage);
  s.world_mprops = array_of<rec::GpuMassProperties>(b, mprops, kSlotUsage);
  s.body_velocities = array_zeroed_of<rec::GpuVelocity>(b, n, kSlotUsage);
  s.solver_velocities = array_zeroed_of<rec::GpuVelocity>(b, n, kWorkUsage);
  s.solver_vels_inc = array_zeroed_of<rec::GpuVelocity>(b, n, kWorkUsage);
  // Placeholders for one vertex and one triangle. Append refuses shapes that need vertices or
  // indices, so it writes to neither array.
  s.shape_vertices = array_zeroed_of<glm::vec2>(b, 1, kUsageStorage);
  s.shape_indices = array_zeroed_of<uint32_t>(b, 3, kUsageStorage);
  s.collider_shapes = array_of<rec::GpuShape>(b, shapes, kSlotUsage);
  s.deferred_shapes = !only_closed_form_shapes(shapes);
  s.collider_local_poses = array_of<rec::GpuPose>(b, poses, kSlotUsage);
  s.collider_parents = array_of<uint32_t>(b, identity, kSlotUsage);
  s.collider_world_poses = array_of<rec::GpuPose>(b, poses, kSlotUsage);
  s.collision_groups = array_zeroed_of<rec::GpuCollisionGroups>(b, n, kSlotUsage);
  s.collider_parent_ids = array_of<rec::GpuColliderParent>(b, parent_ids, kSlotUsage);
  s.collider_materials = array_of<rec::GpuColliderMaterial>(b, materials, kSlotUsage);
  create_step_work_arrays(s, b, n, p, (k + 3) * e);
  s.scratch_uniform = array_zeroed_of<uint32_t>(b, 1, kUsageUniform | kSlotUsage);
  s.coloring_complete = array_zeroed_of<uint32_t>(b, 1, kSlotUsage);
  s.scratch_readback = array_zeroed_of<uint32_t>(b, 1, kUsageMapRead | kUsageCopyDst);
  set_gravity(s, b, 0.0f, -9.81f, 0.0f);
  s.solver_body_ids = array_of<uint32_t>(b, identity, kUsageStorage);

  s.env_count = e;
  s.capacity_per_env = c;
  s.constraint_capacity = 2 * p;
  s.pair_capacity = p;
  s.last_readback_pair_count = 0;
  s.color_capacity = k;
  s.num_active_colliders = 0;
  s.num_active_bodies = 0;
  // Append can clear this flag but not set it, so pushing nothing but fixed bodies does not make
  // the state all static.
  s.all_static = false;
  // Holds because collider_parents maps each slot to itself, and append writes the same mapping.
  s.one_collider_per_body = true;
  upload_params(s, b);
  return s;
}

// Converts the pairs in host memory before the first array write. It checks no range and changes
// no active count: the caller must keep start + bodies.size() within the capacity, and both
// pointers of a pair must be set.
sorvane::Status rbd_state_append_bodies(RbdState& s, const Backend& b, uint32_t start,
                                        std::span<const BodyAndCollider> bodies) {
  if (bodies.empty()) return sorvane::ok_status();
  const std::size_t n = bodies.size();
  std::vector<rec::GpuPose> poses(n), local_poses(n);
  std::vector<rec::GpuMassProperties> local(n), world(n);
  std::vector<rec::GpuShape> shapes(n);
  std::vector<rec::GpuCollisionGroups> groups(n);
  std::vector<rec::GpuColliderMaterial> materials(n);
  std::vector<rec::GpuVelocity> velocities(n);
  for (std::size_t j = 0; j < n; ++j) {
    const r2::RigidBody& body = *bodies[j].body;
    const r2::Collider& col = *bodies[j].collider;
    poses[j] = gpu_pose(body.position);
    local_poses[j] = col.parent ? gpu_pose(col.parent->pos_wrt_parent) : kIdentity;
    glm::vec2 com{0.0f, 0.0f};
    float inv_mass = 0.0f, inv_inertia = 0.0f;
    // A body that is not dynamic keeps zero inverse mass, inertia and centre of mass, so the
    // transform below yields its origin.
    if (r2::body_is_dynamic(body)) {
      s.all_static = false;
      r2::MassProperties mp = body.mass_properties;
      // The host library already counts an attached collider in its body; a collider
      // without a parent adds its own mass at the body's origin.
      if (!col.parent) mp = r2::mass_properties_add(mp, r2::collider_mass_properties(col));
      com = mp.local_com;
      inv_mass = mp.inv_mass;
      inv_inertia = mp.inv_inertia;
    }
    local[j] = {{inv_mass, inv_mass}, com, 0u, inv_inertia};
    const glm::vec2 world_com = r2::transform_point(body.position, com);
    world[j] = {{inv_mass, inv_mass}, world_com, 0u, inv_inertia};
    // Fresh for each pair, so that it shows whether this very shape needed vertices or indices.
    // Such a shape stops the append, since the state's own pool arrays are not extended here.
    ShapePools pools;
    std::optional<rec::GpuShape> shape = gpu_shape_from_collider(col.shape, pools);
    if (!shape) sorvane::stop("Unsupported shape");
    if (!pools.vertices.empty() || !pools.indices.empty())
      sorvane::stop("RbdState::append_bodies currently supports primitive (vertex-less) colliders only.");
    shapes[j] = *shape;
    groups[j] = {col.collision_groups.memberships, col.collision_groups.filter,
                 static_cast<uint32_t>(col.collision_groups.test_mode)};
    materials[j] = {col.friction, col.restitution, static_cast<uint32_t>(col.friction_combine_rule),
                    static_cast<uint32_t>(col.restitution_combine_rule)};
    velocities[j] = {body.linvel, body.angvel, 0u};
  }
  const uint32_t e = s.env_count;
  const uint32_t covered = static_cast<uint32_t>(n) * e;
  std::vector<uint32_t> parents(covered);
  std::vector<rec::GpuColliderParent> parent_ids(covered);
  // The covered slots are consecutive, so each collider's parent is its own slot, while the parent
  // id is the local slot. With start = 2 and e = 3, k = 4 gives slot 10 and local slot 3; indeed 3
  // * 3 + 1 = 10.
  for (uint32_t k = 0; k < covered; ++k) {
    parents[k] = start * e + k;
    parent_ids[k] = {start + k / e, 0};
  }
  write_repeated(b, s.body_poses, start, e, poses);
  write_repeated(b, s.solver_poses, start, e, poses);
  write_repeated(b, s.collider_world_poses, start, e, poses);
  write_repeated(b, s.collider_local_poses, start, e, local_poses);
  array_write(b, s.collider_parents, start * e, parents.data(), covered);
  array_write(b, s.collider_parent_ids, start * e, parent_ids.data(), covered);
  write_repeated(b, s.local_mprops, start, e, local);
  write_repeated(b, s.world_mprops, start, e, world);
  write_repeated(b, s.collider_shapes, start, e, shapes);
  // Raised but not cleared here: after an update to closed-form shapes, other slots may still hold
  // different ones.
  if (!only_closed_form_shapes(shapes)) s.deferred_shapes = true;
  write_repeated(b, s.collision_groups, start, e, groups);
  write_repeated(b, s.collider_materials, start, e, materials);
  write_repeated(b, s.body_velocities, start, e, velocities);
  return sorvane::ok_status();
}

sorvane::Status rbd_state_push_bodies(RbdState& s, const Backend& b,
                                      std::span<const BodyAndCollider> bodies) {
  if (bodies.empty()) return sorvane::ok_status();
  const uint32_t start = s.num_active_colliders;
  // Added in 64 bits so that the sum cannot wrap past the capacity test; the casts below are then
  // exact.
  const uint64_t end = uint64_t{start} + bodies.size();
  if (end > s.capacity_per_env)
    sorvane::stop(fmt::format("rbd batch capacity ({}) exceeded", s.capacity_per_env));
  sorvane::Status st = rbd_state_append_bodies(s, b, start, bodies);
  if (!st.ok()) return st;
  // Changed only once the append has succeeded, and to the same value for both counts, since a
  // pair brings one body and one collider. The upload follows so that it sees the new counts.
  s.num_active_colliders = static_cast<uint32_t>(end);
  s.num_active_bodies = static_cast<uint32_t>(end);
  upload_params(s, b);
  return sorvane::ok_status();
}

sorvane::Status rbd_state_update_bodies(RbdState& s, const Backend& b, uint32_t start,
                                        std::span<const BodyAndCollider> bodies) {
  // Limits the update to slots already active. The counts stay as they are, so no parameter upload
  // follows, unlike in push.
  if (uint64_t{start} + bodies.size() > s.num_active_colliders)
    sorvane::stop("rigid-body update past the active slots");
  return rbd_state_append_bodies(s, b, start, bodies);
}

}  // namespace tarvik
