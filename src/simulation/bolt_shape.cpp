// Main path: each segment longer than 0.05 gets two jittered interior points at 0.33 and
// 0.66 of its length. Branches: one kind-2 branch from the middle of a segment, chosen by
// hashes, while the bolt has room; a bolt that got none gets one plain branch from the
// middle of its first segment. All arithmetic is f32 in a fixed order.
#include "simulation/bolt_shape.h"

#include <cmath>

namespace sorvane {

namespace {

constexpr float SHORT_SEGMENT = 0.05f;
constexpr float BRANCH_REACH = 2.2f;

Vec2 normalised(Vec2 v) { return v / std::sqrt(length_squared(v)); }

}  // namespace

float bolt_mix(uint32_t s) {
  uint32_t h = (s ^ (s >> 16)) * 0x85EBCA77u;
  h ^= h >> 13;
  return 2.0f * (static_cast<float>(h) * 0x1p-32f) - 1.0f;
}

float bolt_hash(uint32_t n) { return bolt_mix(n * 747796405u + 2891336453u); }

LightningBolt shape_lightning_bolt(std::span<const Vec2> path, uint64_t source,
                                   BoltBrancher brancher) {
  LightningBolt bolt;
  bolt.life = BOLT_LIFE;
  const uint32_t s = static_cast<uint32_t>(source);
  const uint32_t seed = 2891336453u + 747796405u * s;

  bolt.points.reserve(path.size() * 3);
  bolt.points.push_back(path[0]);
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const Vec2 from = path[k];
    const Vec2 w = path[k + 1] - from;
    const float length = std::sqrt(length_squared(w));
    if (length <= SHORT_SEGMENT) {
      bolt.points.push_back(path[k + 1]);
      continue;
    }
    const Vec2 normal = Vec2{-w.y, w.x} / length;
    const float amplitude = std::min(0.24f * length, 0.792f);
    const uint32_t kk = static_cast<uint32_t>(k);
    const float r1 = bolt_mix(seed + kk * 0x7F145C4Du);
    const float r2 = bolt_mix(seed + kk * 0xA160C707u);
    bolt.points.push_back(from + 0.33f * w + (r1 * amplitude) * normal);
    bolt.points.push_back(from + 0.66f * w + (r2 * amplitude) * normal);
    bolt.points.push_back(path[k + 1]);
  }

  const std::vector<Vec2>& pts = bolt.points;
  for (std::size_t l = 0; l + 1 < pts.size() && bolt.branches.size() < BOLT_MAX_BRANCHES; ++l) {
    const Vec2 w = pts[l + 1] - pts[l];
    const float length = std::sqrt(length_squared(w));
    if (length <= SHORT_SEGMENT) continue;
    const uint32_t ll = static_cast<uint32_t>(l);
    const float ra = bolt_hash(s + 211u * ll);
    if (!(pts.size() == 2 || ra >= -0.15f)) continue;
    const Vec2 t = w / length;
    const Vec2 n{-t.y, t.x};
    const float side = bolt_hash(s + 227u * ll) >= 0.0f ? 1.0f : -1.0f;
    const float a = 0.15f + 0.35f * std::abs(bolt_hash(s + 239u * ll));
    const float b = 0.8f + 0.25f * std::abs(ra);
    const Vec2 direction = normalised(a * t + (side * b) * n);
    const float reach = (0.55f + 0.65f * std::abs(bolt_hash(s + 251u * ll))) * BRANCH_REACH;
    if (brancher != nullptr) {
      brancher(bolt.branches, pts[l] + 0.5f * w, direction, reach, 2, s + 271u * ll);
    }
  }

  if (bolt.branches.empty() && brancher != nullptr) {
    const Vec2 w = pts[1] - pts[0];
    const float q = length_squared(w);
    Vec2 direction{0.0f, 1.0f};
    if (q > 1e-6f) {
      const Vec2 t = w / std::sqrt(q);
      direction = {-t.y, t.x};
    }
    brancher(bolt.branches, pts[0] + 0.5f * w, direction, BRANCH_REACH, 1, s + 307u);
  }
  return bolt;
}

}  // namespace sorvane
