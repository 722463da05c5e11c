// State construction from the host sets; see from_host_sets.h.
#include "pipeline/from_host_sets.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"
#include "dynamics/joint.h"
#include "rigid2d/mass_properties.h"
#include "shapes/shape.h"

namespace tarvik {

namespace {
namespace rec = tarvik_rbd_shaders2d;
namespace r2 = sorvane::rigid2d;

// Builds a filled RbdState for a batch of environments from their host sets. It first stops unless
// the environments agree on counts and parameters, then walks each environment's colliders, giving
// a body a slot when a collider first refers to it. The lists grow environment after environment,
// padded to c records apiece, and are interleaved only at upload, so record i of environment e
// ends in slot i * E + e. The body maps filled on the walk go to the joint build, which therefore
// has to follow it.
constexpr uint32_t kSlotUsage = kUsageStorage | kUsageCopySrc;  // no copy-destination here
constexpr uint32_t kWriteUsage = kUsageStorage | kUsageCopyDst | kUsageCopySrc;
constexpr uint32_t kWorkUsage = kUsageStorage | kUsageCopySrc;
const rec::GpuPose kIdentity{{1.0f, 0.0f}, {0.0f, 0.0f}};

rec::GpuPose gpu_pose(const r2::Pose& p) {
  return rec::GpuPose{{p.rotation.re, p.rotation.im}, p.translation};
}

// Treats the records as 32-bit words so that one routine reorders lists of different types; the
// assertion ensures that a record is a whole number of words. The copies are skipped for empty
// lists, whose data() may be null.
template <class T>
std::vector<T> interleave(const std::vector<T>& in, uint32_t envs) {
  static_assert(sizeof(T) % 4 == 0);
  std::vector<uint32_t> words(in.size() * sizeof(T) / 4);
  if (!words.empty()) std::memcpy(words.data(), in.data(), words.size() * 4);
  std::vector<uint32_t> out = interleave_by_env(words, sizeof(T) / 4, envs);
  std::vector<T> result(out.size() * 4 / sizeof(T));
  if (!result.empty()) std::memcpy(result.data(), out.data(), out.size() * 4);
  return result;
}

void assert_equal_counts(const char* what, std::size_t c0, std::size_t e, std::size_t ce) {
  if (c0 != ce)
    sorvane::stop(fmt::format(
        "batched rbd requires the same {} count in every environment (env 0 has {}, env {} has {})",
        what, c0, e, ce));
}

// NaN counts as different even from another NaN, so environments that share a NaN parameter are
// refused.
bool floats_differ(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }

// The iteration count is not among these fields: the caller compares it first, with a message of
// its own.
bool params_differ(const rec::GpuSimParams& a, const rec::GpuSimParams& b) {
  const float fa[] = {a.dt, a.contact_damping_ratio, a.contact_natural_frequency,
                      a.fixed_contact_damping_ratio, a.fixed_contact_natural_frequency,
                      a.joint_natural_frequency, a.joint_damping_ratio, a.warmstart_coefficient,
                      a.length_unit, a.reserved_9, a.max_corrective_velocity,
                      a.prediction_distance, a.max_linear_velocity, a.reserved_14};
  const float fb[] = {b.dt, b.contact_damping_ratio, b.contact_natural_frequency,
                      b.fixed_contact_damping_ratio, b.fixed_contact_natural_frequency,
                      b.joint_natural_frequency, b.joint_damping_ratio, b.warmstart_coefficient,
                      b.length_unit, b.reserved_9, b.max_corrective_velocity,
                      b.prediction_distance, b.max_linear_velocity, b.reserved_14};
  for (std::size_t i = 0; i < std::size(fa); ++i)
    if (floats_differ(fa[i], fb[i])) return true;
  return false;
}

}  // namespace

// With E = 2 and c = 3, input a0 a1 a2 b0 b1 b2 comes out as a0 b0 a1 b1 a2 b2. record_words must
// not be zero, as it is a divisor. An env_count of zero yields an empty list, and records beyond c
// * env_count are dropped.
std::vector<uint32_t> interleave_by_env(std::span<const uint32_t> words, uint32_t record_words,
                                        uint32_t env_count) {
  const std::size_t records = words.size() / record_words;
  const std::size_t c = records / std::max<uint32_t>(env_count, 1);
  std::vector<uint32_t> out(c * env_count * record_words);
  for (std::size_t e = 0; e < env_count; ++e)
    for (std::size_t i = 0; i < c; ++i)
      std::memcpy(&out[(i * env_count + e) * record_words], &words[(e * c + i) * record_words],
                  record_words * 4);
  return out;
}

RbdState rbd_state_from_host_sets(const Backend& b, std::span<const EnvironmentView> envs,
                                  const RbdConfig& config) {
  const auto e_count = static_cast<uint32_t>(envs.size());
  for (uint32_t e = 1; e < e_count; ++e) {
    const EnvironmentView& v0 = envs[0];
    const EnvironmentView& v = envs[e];
    assert_equal_counts("collider", r2::collider_count(*v0.colliders), e, r2::collider_count(*v.colliders));
    assert_equal_counts("rigid-body", r2::body_count(*v0.bodies), e, r2::body_count(*v.bodies));
    assert_equal_counts("impulse-joint", r2::impulse_joint_count(*v0.impulse_joints), e,
                        r2::impulse_joint_count(*v.impulse_joints));
    if (r2::multibody_joint_count(*v0.multibody_joints) != r2::multibody_joint_count(*v.multibody_joints))
      sorvane::stop("batched rbd requires the same multibody count in every environment");
    if (v0.sim_params->iterations != v.sim_params->iterations)
      sorvane::stop(fmt::format(
          "batched rbd requires the same solver-iteration count in every environment (env 0 has "
          "{}, env {} has {})", v0.sim_params->iterations, e, v.sim_params->iterations));
    if (params_differ(*v0.sim_params, *v.sim_params))
      sorvane::stop(fmt::format(
          "batched rbd requires identical simulation parameters in every environment (env {} "
          "differs from env 0)", e));
  }

  // Every created body has at least one collider, so the collider count bounds the slots.
  const uint32_t c = e_count == 0 ? 0 : static_cast<uint32_t>(r2::collider_count(*envs[0].colliders));

  rec::GpuSimParams params{};
  if (e_count >= 1) {
    params = *envs[0].sim_params;
    // The stored dt covers one iteration: a host dt of 0.02 with 4 iterations becomes 0.005. The
    // division works on a copy, after the batch check has compared the undivided values.
    params.dt = params.dt / static_cast<float>(params.iterations);
  } else {
    params = default_device_sim_params();
  }

  std::vector<rec::GpuPose> body_poses, collider_local, collider_world_init;
  std::vector<rec::GpuVelocity> velocities;
  std::vector<rec::GpuMassProperties> local_mp, world_mp;
  std::vector<rec::GpuShape> shapes;
  std::vector<rec::GpuCollisionGroups> groups;
  std::vector<rec::GpuColliderMaterial> materials;
  std::vector<uint32_t> parents;
  std::vector<rec::GpuColliderParent> parent_ids;
  ShapePools pools;
  // Keyed by the address of the mesh data and kept across environments, so colliders that share a
  // mesh reuse the record of its first conversion and the pools receive its data once.
  std::map<const void*, rec::GpuShape> converted_meshes;
  // Sized up front and not resized afterwards, because the joint environments below hold pointers
  // to its elements.
  std::vector<BodyIndexMap> body_maps(e_count);
  std::vector<uint32_t> body_counts(e_count, 0);
  bool any_dynamic = false;

  for (uint32_t e = 0; e < e_count; ++e) {
    const EnvironmentView& v = envs[e];
    BodyIndexMap& map = body_maps[e];
    uint32_t b_count = 0, c_count = 0;
    // Appends one record to each of the four body lists, which keeps them parallel. A null body
    // stands for a collider without a parent and becomes a body at the identity pose with zero
    // inverse mass.
    auto push_body = [&](const r2::RigidBody* body) {
      if (body == nullptr) {
        body_poses.push_back(kIdentity);
        velocities.push_back({});
        local_mp.push_back({});
        world_mp.push_back({});
        return;
      }
      body_poses.push_back(gpu_pose(body->position));
      velocities.push_back({body->linvel, body->angvel, 0u});
      // A body that is not dynamic gets zero inverse mass and inertia, whatever its mass
      // properties hold, and its world centre of mass is the body's origin.
      if (r2::body_is_dynamic(*body)) {
        const r2::MassProperties& m = body->mass_properties;
        local_mp.push_back({{m.inv_mass, m.inv_mass}, m.local_com, 0u, m.inv_inertia});
        world_mp.push_back({{m.inv_mass, m.inv_mass}, r2::transform_point(body->position, m.local_com),
                            0u, m.inv_inertia});
        // A NaN inverse mass counts as moving.
        if (!(m.inv_mass == 0.0f)) any_dynamic = true;
      } else {
        local_mp.push_back({});
        world_mp.push_back({{0.0f, 0.0f}, body->position.translation, 0u, 0.0f});
      }
    };
    // Vacant arena slots are skipped, so collider indices here are dense and can differ from arena
    // indices.
    for (const auto& slot : v.colliders->arena.slots) {
      if (!slot.value) continue;
      const r2::Collider& col = *slot.value;
      uint32_t local_body = 0;
      // Bodies are numbered by first mention: colliders with parents A, B, A give 0, 1, 0. A body
      // that no collider refers to gets no slot.
      if (col.parent) {
        auto it = map.find(col.parent->handle);
        if (it != map.end()) {
          local_body = it->second;
        } else {
          const r2::RigidBody* body = r2::get_body(*v.bodies, col.parent->handle);
          if (body == nullptr) sorvane::stop("No element at index");
          local_body = b_count;
          map.emplace(col.parent->handle, b_count++);
          push_body(body);
        }
        collider_local.push_back(gpu_pose(col.parent->pos_wrt_parent));
      } else {
        // This body has no handle and so stays out of the map. Since it sits at the identity pose,
        // the collider's own position serves as its local pose.
        local_body = b_count++;
        push_body(nullptr);
        collider_local.push_back(gpu_pose(col.position));
      }
      std::optional<rec::GpuShape> shape;
      if (r2::shape_kind(col.shape) == r2::ShapeKind::trimesh) {
        const void* mesh = std::get<r2::TriMesh>(col.shape).data.get();
        auto it = converted_meshes.find(mesh);
        if (it != converted_meshes.end()) shape = it->second;
        else {
          shape = gpu_shape_from_collider(col.shape, pools);
          if (shape) converted_meshes.emplace(mesh, *shape);
        }
      } else {
        shape = gpu_shape_from_collider(col.shape, pools);
      }
      if (!shape) sorvane::stop("Unsupported shape");
      shapes.push_back(*shape);
      groups.push_back({col.collision_groups.memberships, col.collision_groups.filter,
                        static_cast<uint32_t>(col.collision_groups.test_mode)});
      materials.push_back({col.friction, col.restitution,
                           static_cast<uint32_t>(col.friction_combine_rule),
                           static_cast<uint32_t>(col.restitution_combine_rule)});
      // Still an index within the environment; a later loop turns it into a slot. With E = 2, body
      // 1 of environment 1 becomes 1 + 2 * 1 = 3. parent_ids keeps the local index.
      parents.push_back(local_body);
      parent_ids.push_back({local_body, 0});
      ++c_count;
    }
    // Taken before padding, so that num_active_bodies later counts real bodies without the spare
    // ones.
    body_counts[e] = b_count;
    // Interleaving expects environment e at offset e * c, so each one must supply exactly c
    // records. Padding has empty collision masks and the parent id 0xFFFFFFFF, which is no body's
    // index.
    for (; c_count < c; ++c_count) {
      collider_local.push_back(kIdentity);
      shapes.push_back(shapes.empty() ? rec::GpuShape{} : shapes.back());
      groups.push_back({0, 0, 0});
      materials.push_back({0.5f, 0.0f, 0, 0});
      parents.push_back(0);
      parent_ids.push_back({0xFFFFFFFFu, 0});
    }
    const rec::GpuMassProperties spare{{1.0f, 1.0f}, {0.0f, 0.0f}, 0u, 1.0f};
    // Several colliders on one body leave fewer bodies than slots: 5 colliders on 3 bodies add 2
    // spare records. any_dynamic is not touched, so a batch of fixed bodies still counts as all
    // static despite the spare unit masses.
    for (; b_count < c; ++b_count) {
      body_poses.push_back(kIdentity);
      velocities.push_back({});
      local_mp.push_back(spare);
      world_mp.push_back(spare);
    }
  }
  for (uint32_t e = 1; e < e_count; ++e)
    if (body_counts[e] != body_counts[0])
      sorvane::stop(fmt::format(
          "batched rbd requires the same rigid-body count in every environment (env {} has {}, "
          "env 0 has {})", e, body_counts[e], body_counts[0]));

  // Keeps both pool arrays from being created empty; three zero indices make one whole triangle on
  // vertex 0.
  if (pools.vertices.empty()) pools.vertices.push_back({0.0f, 0.0f});
  if (pools.indices.empty()) pools.indices.assign(3, 0u);

  std::vector<JointEnvironment> jenv(e_count);
  for (uint32_t e = 0; e < e_count; ++e) jenv[e] = {envs[e].impulse_joints, &body_maps[e]};

  // Slot order: local body indices become body slots, then every list is interleaved.
  for (std::size_t k = 0; k < parents.size(); ++k)
    parents[k] = static_cast<uint32_t>(k / std::max<uint32_t>(c, 1)) + e_count * parents[k];
  // Listed environment after environment like the rest, so interleaving turns it into plain
  // counting: E = 2 and c = 3 list 0 2 4 1 3 5, which comes out as 0 1 2 3 4 5.
  std::vector<uint32_t> solver_ids;
  for (uint32_t e = 0; e < e_count; ++e)
    for (uint32_t i = 0; i < c; ++i) solver_ids.push_back(e + e_count * i);

  // Has to precede the 32-bit products n and p below; the pair product is formed in 64 bits so
  // that the check sees it unwrapped.
  check_state_lengths(e_count, c, uint64_t{e_count} * config.min_pair_capacity,
                      config.initial_color_capacity);
  RbdState s;
  const uint32_t n = e_count * c;
  const uint32_t p = e_count * config.min_pair_capacity;
  const uint32_t kc = config.initial_color_capacity;
  s.readback.staging = array_zeroed_of<uint32_t>(b, 3, kUsageMapRead | kUsageCopyDst);
  s.narrow_phase = narrow_phase_new(b, p);
  s.lbvh = lbvh_new(b, kUsageStorage);
  s.joint_constraints = joint_constraints_build(b, jenv, e_count);
  s.config = config;
  set_sim_params(s, b, params);

  // One ordering serves the body poses, the solver's copy and the initial collider world poses.
  // The last fits in length because bodies are padded to the collider count.
  const auto poses_i = interleave(body_poses, e_count);
  s.body_poses = array_of<rec::GpuPose>(b, poses_i, kWriteUsage);
  s.solver_poses = array_of<rec::GpuPose>(b, poses_i, kSlotUsage);
  s.local_mprops = array_of<rec::GpuMassProperties>(b, interleave(local_mp, e_count), kSlotUsage);
  s.world_mprops = array_of<rec::GpuMassProperties>(b, interleave(world_mp, e_count), kSlotUsage);
  const auto vel_i = interleave(velocities, e_count);
  s.body_velocities = array_of<rec::GpuVelocity>(b, vel_i, kWriteUsage);
  s.solver_velocities = array_of<rec::GpuVelocity>(b, vel_i, kWorkUsage);
  s.solver_vels_inc = array_of<rec::GpuVelocity>(b, vel_i, kWorkUsage);
  // The pools are shared by the whole batch and are not per-slot lists, so they are uploaded
  // without interleaving.
  s.shape_vertices = array_of<glm::vec2>(b, pools.vertices, kUsageStorage);
  s.shape_indices = array_of<uint32_t>(b, pools.indices, kUsageStorage);
  s.collider_shapes = array_of<rec::GpuShape>(b, interleave(shapes, e_count), kSlotUsage);
  s.deferred_shapes = !only_closed_form_shapes(shapes);
  s.collider_local_poses = array_of<rec::GpuPose>(b, interleave(collider_local, e_count), kSlotUsage);
  s.collider_parents = array_of<uint32_t>(b, interleave(parents, e_count), kSlotUsage);
  // The first step's pose sync writes the real collider world poses.
  s.collider_world_poses = array_of<rec::GpuPose>(b, poses_i, kSlotUsage);
  s.collision_groups = array_of<rec::GpuCollisionGroups>(b, interleave(groups, e_count), kSlotUsage);
  s.collider_parent_ids = array_of<rec::GpuColliderParent>(b, interleave(parent_ids, e_count), kSlotUsage);
  s.collider_materials = array_of<rec::GpuColliderMaterial>(b, interleave(materials, e_count), kSlotUsage);
  create_step_work_arrays(s, b, n, p, (kc + 3) * e_count);
  s.scratch_uniform = array_zeroed_of<uint32_t>(b, 1, kUsageUniform | kWriteUsage);
  s.coloring_complete = array_zeroed_of<uint32_t>(b, 1, kWriteUsage);
  s.scratch_readback = array_zeroed_of<uint32_t>(b, 1, kUsageMapRead | kUsageCopyDst);
  set_gravity(s, b, 0.0f, -9.81f, 0.0f);
  s.solver_body_ids = array_of<uint32_t>(b, interleave(solver_ids, e_count), kUsageStorage);

  s.env_count = e_count;
  s.capacity_per_env = c;
  s.constraint_capacity = 2 * p;
  s.pair_capacity = p;
  s.color_capacity = kc;
  s.num_active_bodies = e_count == 0 ? 0 : body_counts[0];
  s.num_active_colliders = c;
  // plan_growth leaves the colour capacity alone for an all-static state.
  s.all_static = !any_dynamic;
  upload_params(s, b);
  return s;
}

}  // namespace tarvik
