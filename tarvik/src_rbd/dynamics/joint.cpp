// Joint constraints; see joint.h.
#include "dynamics/joint.h"

#include <algorithm>
#include <array>
#include <bitset>

#include <fmt/format.h>

#include "base/stop.h"
#include "records.h"

namespace tarvik {

namespace {
namespace r2 = sorvane::rigid2d;
namespace rec = tarvik_rbd_shaders2d;

// Turns each environment's host joints into device records, colours them, and lays them out so
// that one launch can solve one colour across all environments. Building goes in order: convert
// and filter the joints, colour them greedily, sort them by colour, compare every environment with
// the first, then interleave and upload. The launches afterwards rely on that comparison, because
// a single table of colour offsets, taken from environment 0, stands for them all. Initialising
// and updating cover every joint slot at once, while solving walks the colours in turn.
rec::GpuPose gpu_pose(const r2::Pose& p) {
  return rec::GpuPose{{p.rotation.re, p.rotation.im}, p.translation};
}

rec::GpuImpulseJoint gpu_joint(uint32_t b1, uint32_t b2, const r2::GenericJoint& j) {
  rec::GpuImpulseJoint g{};
  g.body1 = b1;
  g.body2 = b2;
  g.data.local_frame1 = gpu_pose(j.local_frame1);
  g.data.local_frame2 = gpu_pose(j.local_frame2);
  g.data.locked_dofs = j.locked_axes;
  g.data.limited_dofs = j.limit_axes;
  g.data.motor_dofs = j.motor_axes;
  g.data.coupled_dofs = j.coupled_axes;
  for (int i = 0; i < 3; ++i) {
    g.data.limits[i] = {j.limits[i].min, j.limits[i].max, j.limits[i].impulse};
    const r2::JointMotor& m = j.motors[i];
    g.data.motors[i] = {m.target_vel, m.target_pos, m.stiffness, m.damping, m.max_force, m.impulse,
                        static_cast<uint32_t>(m.model)};
  }
  return g;
}

// The topology and colors stay in the set's order, whereas joints is reordered, so entry j of
// colors does not describe joints[j].
struct EnvJoints {
  std::vector<rec::GpuImpulseJoint> joints;  // sorted by colour
  std::vector<std::array<uint32_t, 6>> topology;
  std::vector<uint32_t> colors;              // in the set's order
  std::vector<uint32_t> offsets;             // running totals per colour
};

// A missing list, an unknown body or an index past the list's end all count as not excluded. An
// unknown body therefore gets through here and stops the build at the lookup that follows.
bool excluded(std::span<const std::vector<uint8_t>> ex, std::size_t env, const BodyIndexMap& map,
              r2::BodyHandle h) {
  if (env >= ex.size()) return false;
  auto it = map.find(h);
  if (it == map.end() || it->second >= ex[env].size()) return false;
  return ex[env][it->second] != 0;
}

}  // namespace

JointConstraints joint_constraints_build(const Backend& b, std::span<const JointEnvironment> envs,
                                         uint32_t env_count,
                                         std::span<const std::vector<uint32_t>> node_lists,
                                         std::span<const std::vector<uint8_t>> exclusions) {
  std::vector<EnvJoints> per_env(envs.size());
  uint32_t max_joints = 0, color_count = 0;
  for (std::size_t e = 0; e < envs.size(); ++e) {
    EnvJoints& out = per_env[e];
    const BodyIndexMap& map = *envs[e].bodies;
    std::vector<rec::GpuImpulseJoint> unsorted;
    for (r2::ImpulseJointHandle h : r2::impulse_joint_handles(*envs[e].joints)) {
      const r2::ImpulseJoint& j = *r2::get_impulse_joint(*envs[e].joints, h);
      if (excluded(exclusions, e, map, j.body1) || excluded(exclusions, e, map, j.body2)) continue;
      auto i1 = map.find(j.body1), i2 = map.find(j.body2);
      if (i1 == map.end() || i2 == map.end()) sorvane::stop("no entry found for key");
      unsorted.push_back(gpu_joint(i1->second, i2->second, j.data));
      // Only body indices and axis masks go in, so environments may differ in frames, limits and
      // motor values but not in these.
      out.topology.push_back({i1->second, i2->second, j.data.locked_axes, j.data.limit_axes,
                              j.data.motor_axes, j.data.coupled_axes});
    }
    // Greedy colouring: the lowest colour neither body's node has used yet.
    uint32_t max_node = 0;
    for (const auto& [h, idx] : map) max_node = std::max(max_node, idx);
    // Bodies given the same node number count as one body for the colouring. A node list that is
    // not empty must cover every jointed body, since at() throws past its end.
    auto node_of = [&](uint32_t body) {
      if (e < node_lists.size() && !node_lists[e].empty()) return node_lists[e].at(body);
      return body;
    };
    // Sized by the largest body index; node numbers may be larger, so the loop grows it when
    // needed.
    std::vector<std::bitset<128>> used(static_cast<std::size_t>(max_node) + 1);
    uint32_t env_colors = 0;
    // Joints between bodies 0-1, 1-2 and 2-3 get colours 0, 1 and 0: the second shares body 1 with
    // the first, while the third shares a body only with the second. The result depends on the
    // set's order.
    for (const auto& t : out.topology) {
      const uint32_t n1 = node_of(t[0]), n2 = node_of(t[1]);
      if (std::max(n1, n2) >= used.size()) used.resize(std::max(n1, n2) + 1);
      uint32_t c = 0;
      while (c < 128 && (used[n1][c] || used[n2][c])) ++c;
      // 128 colours used between two bodies cannot be honoured without a clash.
      if (c == 128) sorvane::stop("joint colouring ran out of colours");
      used[n1][c] = true;
      used[n2][c] = true;
      out.colors.push_back(c);
      env_colors = std::max(env_colors, c + 1);
    }
    // Counts per colour become running totals: colours 0, 1, 0 give counts {2, 1} and then offsets
    // {2, 3}.
    out.offsets.assign(env_colors, 0);
    for (uint32_t c : out.colors) ++out.offsets[c];
    for (uint32_t c = 1; c < env_colors; ++c) out.offsets[c] += out.offsets[c - 1];
    std::vector<uint32_t> cursor(env_colors, 0);
    for (uint32_t c = 1; c < env_colors; ++c) cursor[c] = out.offsets[c - 1];
    out.joints.resize(unsorted.size());
    // Each cursor starts where the colour before it ends, and joints of one colour keep their set
    // order. In the example the first and third joints come first, then the second.
    for (std::size_t j = 0; j < unsorted.size(); ++j) out.joints[cursor[out.colors[j]]++] = unsorted[j];
    max_joints = std::max<uint32_t>(max_joints, static_cast<uint32_t>(out.joints.size()));
    color_count = std::max(color_count, env_colors);
  }
  // Compared entry by entry, so the same joints in a different set order also stop the build.
  for (std::size_t e = 1; e < per_env.size(); ++e)
    if (per_env[e].topology != per_env[0].topology)
      sorvane::stop(fmt::format(
          "batched rbd requires identical impulse-joint topology/DOFs in every environment "
          "(env {} differs from env 0)", e));
  for (std::size_t e = 1; e < per_env.size(); ++e)
    if (per_env[e].colors != per_env[0].colors)
      sorvane::stop(fmt::format(
          "batched rbd requires identical impulse-joint coloring in every environment "
          "(env {} differs from env 0)", e));

  JointConstraints jc;
  std::vector<rec::GpuImpulseJoint> interleaved(static_cast<std::size_t>(env_count) * max_joints);
  // Joint k of environment e lands at k * env_count + e, so with 4 environments joint 2 of
  // environment 1 is at 9. A colour's joints thus stay contiguous over all environments. Slots of
  // environments without an entry in envs stay value-initialised.
  for (std::size_t e = 0; e < per_env.size() && e < env_count; ++e)
    for (std::size_t k = 0; k < per_env[e].joints.size(); ++k)
      interleaved[k * env_count + e] = per_env[e].joints[k];
  jc.joints = array_of<rec::GpuImpulseJoint>(b, interleaved, kUsageStorage);
  if (!per_env.empty()) jc.host_color_offsets = per_env[0].offsets;
  jc.color_offsets = array_of<uint32_t>(b, jc.host_color_offsets, kUsageStorage);
  jc.builders = array_zeroed_of<rec::GpuJointConstraintBuilder>(b, env_count * max_joints, kUsageStorage);
  jc.constraints = array_zeroed_of<rec::GpuJointConstraint>(b, env_count * max_joints, kUsageStorage);
  jc.max_joints_per_env = max_joints;
  jc.joints_per_env = per_env.empty() ? 0 : static_cast<uint32_t>(per_env[0].joints.size());
  jc.joint_color_count = color_count;
  return jc;
}

sorvane::Status launch_init_joint_constraints(const KernelGroup& k, Pass& pass, const JointArgs& a) {
  const JointConstraints& j = *a.joints;
  if (j.max_joints_per_env == 0) return sorvane::ok_status();
  return launch_kernel(pass, group_kernel(k, KernelId::gpu_init_joint_constraints),
                       KernelId::gpu_init_joint_constraints,
                       threads(j.max_joints_per_env * a.env_count),
                       {&j.joints, &j.builders, &j.constraints, a.local_mprops, a.state_counts});
}

sorvane::Status launch_update_joint_constraints(const KernelGroup& k, Pass& pass,
                                                const JointArgs& a, const DeviceArray& solver_poses) {
  const JointConstraints& j = *a.joints;
  if (j.max_joints_per_env == 0) return sorvane::ok_status();
  return launch_kernel(pass, group_kernel(k, KernelId::gpu_update_joint_constraints),
                       KernelId::gpu_update_joint_constraints,
                       threads(j.max_joints_per_env * a.env_count),
                       {&j.builders, &j.constraints, &solver_poses, a.world_mprops, a.sim_params,
                        a.state_counts});
}

sorvane::Status launch_solve_joint_constraints(const KernelGroup& k, Pass& pass, const JointArgs& a,
                                               DeviceArray& velocities, uint8_t bias) {
  const JointConstraints& j = *a.joints;
  if (j.max_joints_per_env == 0) return sorvane::ok_status();
  // Both the colour number and the bias flag are passed as buffers picked from this one list, so
  // it must reach the highest colour and the bias value; at() throws otherwise.
  const std::vector<DeviceArray>& idx = *a.color_index_uniforms;
  for (uint32_t c = 0; c < j.joint_color_count; ++c) {
    // Offsets {2, 3} give colour 1 start 2 and count 1, which with 4 environments makes 4 threads.
    // Colours are launched in turn because joints of different colours may write the same body's
    // velocity.
    const uint32_t start = c == 0 ? 0 : j.host_color_offsets[c - 1];
    const uint32_t count = j.host_color_offsets[c] - start;
    if (count == 0) continue;
    sorvane::Status s = launch_kernel(pass, group_kernel(k, KernelId::gpu_solve_joint_constraints),
                                      KernelId::gpu_solve_joint_constraints,
                                      threads(count * a.env_count),
                                      {&j.constraints, &velocities, &j.color_offsets, &idx.at(c),
                                       a.state_counts, &idx.at(bias)});
    if (!s.ok()) return s;
  }
  return sorvane::ok_status();
}

}  // namespace tarvik
