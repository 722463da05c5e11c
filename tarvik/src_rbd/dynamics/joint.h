// Impulse joints on the device: converted from the host joint sets once, when a state is
// built, coloured on the host so that no two joints of one colour share a body, sorted by
// colour and interleaved by environment. The solver loop initialises them once per step and
// rebuilds and solves them colour by colour in every iteration.
//
// Data flow: the state builders call joint_constraints_build; Solver::solve calls the three
// launches with a JointArgs record that borrows the state's buffers.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "rigid2d/handle.h"
#include "rigid2d/impulse_joint_set.h"

namespace tarvik {

struct JointConstraints {
  std::vector<uint32_t> host_color_offsets;  // entry c: joints with colour <= c (environment 0)
  DeviceArray color_offsets;
  DeviceArray joints;       // GpuImpulseJoint, E * M
  DeviceArray builders;     // GpuJointConstraintBuilder, E * M
  DeviceArray constraints;  // GpuJointConstraint, E * M
  uint32_t max_joints_per_env = 0;
  uint32_t joints_per_env = 0;
  uint32_t joint_color_count = 0;
};

using BodyIndexMap = std::unordered_map<sorvane::rigid2d::BodyHandle, uint32_t>;

struct JointEnvironment {
  const sorvane::rigid2d::ImpulseJointSet* joints = nullptr;
  const BodyIndexMap* bodies = nullptr;
};

// Node and exclusion lists are per environment and may be empty (defaults: a body is its
// own colouring node; no joint is left out).
JointConstraints joint_constraints_build(const Backend& backend,
                                         std::span<const JointEnvironment> envs, uint32_t env_count,
                                         std::span<const std::vector<uint32_t>> node_lists = {},
                                         std::span<const std::vector<uint8_t>> exclusions = {});

struct JointArgs {
  const DeviceArray* sim_params;
  JointConstraints* joints;
  const DeviceArray* world_mprops;
  const DeviceArray* local_mprops;
  const DeviceArray* state_counts;
  const std::vector<DeviceArray>* color_index_uniforms;
  uint32_t env_count;
};

sorvane::Status launch_init_joint_constraints(const KernelGroup& k, Pass& pass, const JointArgs& a);
sorvane::Status launch_update_joint_constraints(const KernelGroup& k, Pass& pass,
                                                const JointArgs& a, const DeviceArray& solver_poses);
sorvane::Status launch_solve_joint_constraints(const KernelGroup& k, Pass& pass, const JointArgs& a,
                                               DeviceArray& velocities, uint8_t bias);

}  // namespace tarvik
