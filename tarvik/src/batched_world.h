// Tarvik's front end: the host rigid-body sets of every environment, the batched device
// state built from them, the tables that map host body handles to device slots, the
// per-environment parameter blocks and the dirty flag that asks for a rebuild.
//
// Data flow: callers insert bodies (or edit the sets and set `dirty`); the next
// sync_rigid_body_state rebuilds the state from the sets and refills the slot tables; the
// step driver (pipeline.h) syncs, then steps the state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "pipeline/rbd_config.h"
#include "pipeline/rbd_state.h"
#include "pipeline/rbd_step.h"
#include "records.h"
#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"
#include "rigid2d/impulse_joint_set.h"
#include "rigid2d/integration_parameters.h"
#include "rigid2d/multibody_joint_set.h"

namespace tarvik {

struct EnvironmentBundle {
  sorvane::rigid2d::BodySet bodies;
  sorvane::rigid2d::ColliderSet colliders;
  sorvane::rigid2d::ImpulseJointSet impulse_joints;
  sorvane::rigid2d::MultibodyJointSet multibody_joints;
  sorvane::rigid2d::IntegrationParameters integration;
  glm::vec2 gravity{-0.0f, -9.81f};
};

EnvironmentBundle environment_bundle_new();

// One entry per host body arena index of an environment.
struct ColliderSlot {
  uint32_t generation = 0xFFFFFFFFu;
  uint32_t gpu_index = 0xFFFFFFFFu;  // 0xFFFFFFFF: not placed in the state yet
  bool operator==(const ColliderSlot&) const = default;
};

struct BatchedWorld {
  std::optional<RbdState> state;
  RbdStepOutput step_output;
  std::vector<std::vector<ColliderSlot>> collider_slots;
  std::vector<EnvironmentBundle> environments;
  std::vector<tarvik_rbd_shaders2d::GpuSimParams> env_sim_params;
  RbdConfig config;
  uint64_t reserved_capacity = 0;  // 0: full rebuilds from the sets
  uint32_t substeps = 1;           // 0 counts as 1
  bool dirty = false;
};

// The parameter block a new world gives its environment: a 1/60 s step, 4 iterations.
tarvik_rbd_shaders2d::GpuSimParams default_env_sim_params();

BatchedWorld batched_world_new(const RbdConfig& config);

// Inserts the body and the collider attached to it into environment `env`, records the
// body's generation in the slot table, marks the world dirty; returns the arena index.
uint32_t batched_world_insert_body(BatchedWorld& w, uint32_t env,
                                   sorvane::rigid2d::RigidBody body,
                                   sorvane::rigid2d::Collider collider);

// Rebuilds the state from the host sets when the world is dirty. On an append failure the
// previous state stays and the world stays dirty.
sorvane::Status sync_rigid_body_state(BatchedWorld& w, const Backend& backend);

}  // namespace tarvik
