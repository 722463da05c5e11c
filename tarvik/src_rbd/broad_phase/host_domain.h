// The CPU back end's form of the LBVH's first stage: the box of the collider centres of
// every environment, which the Morton codes are quantised against. The kernel for it is one
// workgroup of 128 invocations with a barrier per reduction level; on the CPU those
// barriers are coroutine switches that cost far more than the few thousand comparisons, so
// the host does the same reduction, in the same order, over the poses in place.
//
// Domain e: the component-wise minimum and maximum of the translations of colliders
// 0 .. active_colliders - 1 of environment e (pose i * env_count + e), reduced as the kernel
// does: 128 strided partial boxes, then halving. The order matters for NaN centres, which
// the comparisons keep or drop by position. No collider leaves (1e18, 1e18) .. (-1e18,
// -1e18). The reduction comes in two steps, so that the pool's threads can share the reads
// of the poses (which other cores wrote last): the lanes in blocks, then the halving.
//
// Data flow: lbvh_build runs both as host work on a CPU pass, over the host memory of the
// collider world poses and the state counts, into lane boxes of its own and then the
// domain array; the Morton kernel then reads the domains.
#pragma once

#include <glm/vec2.hpp>

#include <cstdint>
#include <span>

#include "records.h"

namespace tarvik {

// The reduction's lanes: the kernel's workgroup size.
inline constexpr uint32_t kLbvhDomainLanes = 128;

// Lanes first .. last - 1 of every environment's partial boxes: lane t takes colliders t,
// t + 128, ... in rising order, as invocation t does. lo and hi hold kLbvhDomainLanes
// entries per environment (environment e's from e * kLbvhDomainLanes).
void host_lbvh_domain_lanes(std::span<const tarvik_rbd_shaders2d::GpuPose> poses,
                            const tarvik_rbd_shaders2d::GpuStateCounts& counts, uint32_t first,
                            uint32_t last, std::span<glm::vec2> lo, std::span<glm::vec2> hi);

// The partial boxes halved down to one per environment, as the kernel's levels do (lo and
// hi are used up).
void host_lbvh_domains_from_lanes(const tarvik_rbd_shaders2d::GpuStateCounts& counts,
                                  std::span<glm::vec2> lo, std::span<glm::vec2> hi,
                                  std::span<tarvik_rbd_shaders2d::GpuAabb> domains);

}  // namespace tarvik
