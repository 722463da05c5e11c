// The step driver: keeps the batched state in step with the host sets, makes sure the
// compiled kernel set exists, runs the substeps, then reads the step counters back and grows
// the capacities once per call.
//
// Data flow: the frame loop calls step_rigid_bodies once per physics substep with the kernel
// slot it keeps beside the world; the bridge reads body_poses / body_velocities afterwards.
#pragma once

#include "base/result.h"
#include "kernels/compute_backend.h"
#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"
#include "batched_world.h"

namespace tarvik {

sorvane::Status step_rigid_bodies(BatchedPipeline& pipeline, const Backend& backend,
                                  BatchedWorld& world, TimestampRecorder* timestamps,
                                  const ShaderDirectory& dir = embedded_shader_dir());

}  // namespace tarvik
