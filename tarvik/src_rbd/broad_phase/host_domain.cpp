// Host reduction of the LBVH domains; see host_domain.h.
#include "broad_phase/host_domain.h"

#include <algorithm>
#include <array>

#include "base/stop.h"

namespace tarvik {

namespace {
namespace rec = tarvik_rbd_shaders2d;
constexpr uint32_t kLanes = 128;  // the kernel's workgroup size

// The kernel's own comparisons, operands in its order: with a NaN the second one wins.
glm::vec2 min2(glm::vec2 p, glm::vec2 q) { return {p.x < q.x ? p.x : q.x, p.y < q.y ? p.y : q.y}; }
glm::vec2 max2(glm::vec2 p, glm::vec2 q) { return {p.x > q.x ? p.x : q.x, p.y > q.y ? p.y : q.y}; }
}  // namespace

void host_lbvh_domains(std::span<const rec::GpuPose> poses, const rec::GpuStateCounts& counts,
                       std::span<rec::GpuAabb> domains) {
  const uint32_t envs = counts.env_count;
  const uint32_t n = counts.active_colliders;
  if (uint64_t{n} * envs > poses.size()) sorvane::stop("LBVH domain: fewer poses than colliders");
  std::array<glm::vec2, kLanes> lo;
  std::array<glm::vec2, kLanes> hi;
  for (uint32_t e = 0; e < envs && e < domains.size(); ++e) {
    lo.fill(glm::vec2(1e18f, 1e18f));
    hi.fill(glm::vec2(-1e18f, -1e18f));
    // Lane t takes colliders t, t + 128, ... in rising order, as invocation t does.
    for (uint32_t i = 0; i < n; ++i) {
      const glm::vec2 p = poses[std::size_t{i} * envs + e].translation;
      const uint32_t t = i % kLanes;
      lo[t] = min2(lo[t], p);
      hi[t] = max2(hi[t], p);
    }
    for (uint32_t s = kLanes / 2; s >= 1; s /= 2) {
      for (uint32_t t = 0; t < s; ++t) {
        lo[t] = min2(lo[t], lo[t + s]);
        hi[t] = max2(hi[t], hi[t + s]);
      }
    }
    domains[e] = rec::GpuAabb{lo[0], hi[0]};
  }
}

}  // namespace tarvik
