// Building a complete batched state straight from the host rigid-body sets of every
// environment: consistency checks across the batch, bodies derived from the colliders,
// converted shapes and pools, everything laid out in interleaved slot order.
//
// Data flow: the front end's sync uses this when it reserves no capacity; the result holds
// the environments' bodies and colliders and the parameters of environment 0.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/compute_backend.h"
#include "pipeline/rbd_config.h"
#include "pipeline/rbd_state.h"
#include "records.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"
#include "rigid2d/impulse_joint_set.h"
#include "rigid2d/multibody_joint_set.h"

namespace tarvik {

struct EnvironmentView {
  const sorvane::rigid2d::BodySet* bodies = nullptr;
  const sorvane::rigid2d::ColliderSet* colliders = nullptr;
  const sorvane::rigid2d::ImpulseJointSet* impulse_joints = nullptr;
  const sorvane::rigid2d::MultibodyJointSet* multibody_joints = nullptr;
  const tarvik_rbd_shaders2d::GpuSimParams* sim_params = nullptr;
};

// Reorders a list laid out environment after environment (c = size / E records each) into
// slot order: output i * E + e = input e * c + i. Works on records of any size.
std::vector<uint32_t> interleave_by_env(std::span<const uint32_t> words, uint32_t record_words,
                                        uint32_t env_count);

RbdState rbd_state_from_host_sets(const Backend& backend, std::span<const EnvironmentView> envs,
                                  const RbdConfig& config);

}  // namespace tarvik
