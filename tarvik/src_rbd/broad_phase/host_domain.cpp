// Host reduction of the LBVH domains; see host_domain.h.
#include "broad_phase/host_domain.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/stop.h"

namespace tarvik {

namespace {
namespace rec = tarvik_rbd_shaders2d;
constexpr uint32_t kLanes = kLbvhDomainLanes;
// Two lanes' boxes are four floats in a row, and a pose's translation its last two.
static_assert(sizeof(glm::vec2) == 8 && sizeof(rec::GpuPose) == 16 &&
              offsetof(rec::GpuPose, translation) == 8);

// The kernel's own comparisons, operands in its order: with a NaN the second one wins.
glm::vec2 min2(glm::vec2 p, glm::vec2 q) { return {p.x < q.x ? p.x : q.x, p.y < q.y ? p.y : q.y}; }
glm::vec2 max2(glm::vec2 p, glm::vec2 q) { return {p.x > q.x ? p.x : q.x, p.y > q.y ? p.y : q.y}; }

uint32_t domain_envs(const rec::GpuStateCounts& counts, std::size_t lanes) {
  const uint64_t envs = std::min<uint64_t>(counts.env_count, lanes / kLanes);
  return static_cast<uint32_t>(envs);
}
}  // namespace

void host_lbvh_domain_chunk(std::span<const rec::GpuPose> poses, const rec::GpuStateCounts& counts,
                            uint32_t first, uint32_t last, std::span<glm::vec2> lo,
                            std::span<glm::vec2> hi, std::span<uint8_t> flags) {
  const uint32_t envs = counts.env_count;
  const uint32_t n = counts.active_colliders;
  if (uint64_t{n} * envs > poses.size()) sorvane::stop("LBVH domain: fewer poses than colliders");
  if (lo.size() != hi.size() || flags.size() != lo.size() || first % kLanes != 0)
    sorvane::stop("LBVH domain: the lanes' boxes do not match");
  last = std::min(last, n);
  const float inf = std::numeric_limits<float>::infinity();
  for (uint32_t e = 0, lane_envs = domain_envs(counts, lo.size()); e < lane_envs; ++e) {
    glm::vec2* const l = lo.data() + std::size_t{e} * kLanes;
    glm::vec2* const h = hi.data() + std::size_t{e} * kLanes;
    uint8_t* const f = flags.data() + std::size_t{e} * kLanes;
    for (uint32_t t = 0; t < kLanes; ++t) {
      l[t] = glm::vec2(inf, inf);
      h[t] = glm::vec2(-inf, -inf);
      f[t] = first + t < last ? kDomainAny : 0;
    }
    // A block of 128 colliders at a time, the lanes' colliders of the block in turn: each
    // lane still takes its colliders in rising order. With one environment two lanes go
    // at a time: minps and maxps pick as min2 and max2 do (the second operand unless the
    // first compares below, above), and neighbouring poses are neighbouring lanes; the
    // unordered compares gather the NaNs.
    for (uint32_t base = first; base < last; base += kLanes) {
      const uint32_t end = std::min(kLanes, last - base);
      uint32_t t = 0;
      if (envs == 1) {
        const rec::GpuPose* const block = poses.data() + base;
        for (; t + 1 < end; t += 2) {
          const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(block + t));
          const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(block + t + 1));
          const __m128 p = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2));
          _mm_storeu_ps(&l[t].x, _mm_min_ps(_mm_loadu_ps(&l[t].x), p));
          _mm_storeu_ps(&h[t].x, _mm_max_ps(_mm_loadu_ps(&h[t].x), p));
          const int nan = _mm_movemask_ps(_mm_cmpunord_ps(p, p));
          if (nan != 0) [[unlikely]] {
            f[t] |= static_cast<uint8_t>((nan & 3) << 1);
            f[t + 1] |= static_cast<uint8_t>((nan >> 2) << 1);
          }
        }
      }
      for (; t < end; ++t) {
        const glm::vec2 p = poses[(std::size_t{base} + t) * envs + e].translation;
        l[t] = min2(l[t], p);
        h[t] = max2(h[t], p);
        if (std::isnan(p.x)) f[t] |= kDomainNanX;
        if (std::isnan(p.y)) f[t] |= kDomainNanY;
      }
    }
  }
}

void host_lbvh_domains_from_chunks(const rec::GpuStateCounts& counts, uint32_t chunks,
                                   std::span<const glm::vec2> lo, std::span<const glm::vec2> hi,
                                   std::span<const uint8_t> flags, std::span<rec::GpuAabb> domains) {
  const std::size_t per_chunk = std::size_t{counts.env_count} * kLanes;
  if (lo.size() != hi.size() || flags.size() != lo.size() || lo.size() < chunks * per_chunk)
    sorvane::stop("LBVH domain: the lanes' boxes do not match");
  for (uint32_t e = 0; e < counts.env_count && e < domains.size(); ++e) {
    glm::vec2 l[kLanes], h[kLanes];
    for (uint32_t t = 0; t < kLanes; ++t) {
      l[t] = glm::vec2(1e18f, 1e18f);
      h[t] = glm::vec2(-1e18f, -1e18f);
    }
    // Each chunk's fold continues the lane's: past a NaN on an axis it stands alone.
    for (uint32_t c = 0; c < chunks; ++c) {
      const std::size_t at = c * per_chunk + std::size_t{e} * kLanes;
      for (uint32_t t = 0; t < kLanes; ++t) {
        const uint8_t f = flags[at + t];
        if ((f & kDomainAny) == 0) continue;
        const glm::vec2 cl = lo[at + t], ch = hi[at + t];
        const glm::vec2 jl = min2(l[t], cl), jh = max2(h[t], ch);
        l[t] = glm::vec2((f & kDomainNanX) != 0 ? cl.x : jl.x, (f & kDomainNanY) != 0 ? cl.y : jl.y);
        h[t] = glm::vec2((f & kDomainNanX) != 0 ? ch.x : jh.x, (f & kDomainNanY) != 0 ? ch.y : jh.y);
      }
    }
    for (uint32_t s = kLanes / 2; s >= 1; s /= 2) {
      for (uint32_t t = 0; t < s; ++t) {
        l[t] = min2(l[t], l[t + s]);
        h[t] = max2(h[t], h[t + s]);
      }
    }
    domains[e] = rec::GpuAabb{l[0], h[0]};
  }
}

}  // namespace tarvik
