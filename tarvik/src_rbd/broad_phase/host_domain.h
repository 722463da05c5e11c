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
// of the poses: every lane's fold in chunks of consecutive colliders, then the chunks
// joined and halved. Consecutive colliders, since a thread then reads mostly the poses its
// own core wrote in the pass before (which shares them out in the same order).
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

// Colliders first .. last - 1 (first a multiple of 128) of every environment, as a chunk
// of each lane's sequence: lane t folds those at t, t + 128, ... in rising order, the
// kernel's comparisons starting from +-infinity (so the first centre is taken as it is).
// With a NaN centre among them a lane's fold forgets all before it, so a chunk's fold is
// joined to the sequence before it by those comparisons, or, past a NaN on that axis,
// replaces it: flags notes per lane kDomainAny when it took a centre, kDomainNanX and
// kDomainNanY when a NaN came on that axis. lo, hi and flags hold kLbvhDomainLanes entries
// per environment (environment e's from e * kLbvhDomainLanes).
inline constexpr uint8_t kDomainAny = 1, kDomainNanX = 2, kDomainNanY = 4;
void host_lbvh_domain_chunk(std::span<const tarvik_rbd_shaders2d::GpuPose> poses,
                            const tarvik_rbd_shaders2d::GpuStateCounts& counts, uint32_t first,
                            uint32_t last, std::span<glm::vec2> lo, std::span<glm::vec2> hi,
                            std::span<uint8_t> flags);

// The chunks' folds (`chunks` of them, each as host_lbvh_domain_chunk wrote it, chunk c's
// at c * envs * kLbvhDomainLanes, in rising collider order) joined per lane, then halved
// down to one box per environment, as the kernel's levels do.
void host_lbvh_domains_from_chunks(const tarvik_rbd_shaders2d::GpuStateCounts& counts,
                                   uint32_t chunks, std::span<const glm::vec2> lo,
                                   std::span<const glm::vec2> hi, std::span<const uint8_t> flags,
                                   std::span<tarvik_rbd_shaders2d::GpuAabb> domains);

}  // namespace tarvik
