// The CPU back end's form of the LBVH's first stage: the box of the collider centres of
// every environment, which the Morton codes are quantised against. The kernel for it is one
// workgroup of 128 invocations with a barrier per reduction level; on the CPU those
// barriers are coroutine switches that cost far more than the few thousand comparisons, so
// the host does the same reduction, in the same order, over the poses in place.
//
// Data flow: lbvh_build calls it on a CPU pass with the host memory of the collider world
// poses, the state counts and the domain array; the Morton kernel then reads the domains.
#pragma once

#include <span>

#include "records.h"

namespace tarvik {

// domains[e] for e < counts.env_count (and within `domains`): the component-wise minimum
// and maximum of the translations of colliders 0 .. active_colliders - 1 of environment e
// (pose i * env_count + e), reduced as the kernel does: 128 strided partial boxes, then
// halving. The order matters for NaN centres, which the comparisons keep or drop by
// position. No collider leaves (1e18, 1e18) .. (-1e18, -1e18).
void host_lbvh_domains(std::span<const tarvik_rbd_shaders2d::GpuPose> poses,
                       const tarvik_rbd_shaders2d::GpuStateCounts& counts,
                       std::span<tarvik_rbd_shaders2d::GpuAabb> domains);

}  // namespace tarvik
