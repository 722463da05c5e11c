// Branch polylines take every random choice from a small integer hash of the seed, so a
// bolt's shape is a function of its arguments alone: the charge pass can be replayed and
// tested without a random source. All arithmetic is f32 in a fixed order (no contraction),
// so the points are reproducible bit for bit.
#include "ui/lightning.h"

#include <cmath>

#include "base/numbers.h"

namespace sorvane {
namespace {

constexpr float DEGENERATE_SQ = 1e-6f;
constexpr uint32_t GOLDEN = 2654435769u;  // 0x9E3779B9: decorrelates the branch test

glm::vec2 normalized_or_x(glm::vec2 v) {
  float sq = v.x * v.x + v.y * v.y;
  if (!(sq > DEGENERATE_SQ)) return {1.0f, 0.0f};
  float inv = 1.0f / std::sqrt(sq);
  return {v.x * inv, v.y * inv};
}

glm::vec2 perp(glm::vec2 v) { return {-v.y, v.x}; }

}  // namespace

float lightning_unit_hash(uint32_t x) {
  uint32_t v = wrapping_add(wrapping_mul(x, 747796405u), 2891336453u);
  v ^= v >> 16;
  v = wrapping_mul(v, 2246822519u);
  v ^= v >> 13;
  return static_cast<float>(v) * 0x1p-32f;
}

float lightning_signed_hash(uint32_t x) { return 2.0f * lightning_unit_hash(x) - 1.0f; }

void push_lightning_bolt(std::vector<std::vector<glm::vec2>>& branches, glm::vec2 start,
                         glm::vec2 direction, float length, uint32_t depth, uint32_t seed) {
  if (length <= 0.05f || branches.size() >= LIGHTNING_MAX_BRANCHES) return;
  const glm::vec2 t0 = normalized_or_x(direction);
  glm::vec2 t = t0;
  std::vector<glm::vec2> points;
  points.reserve(5);
  points.push_back(start);
  const float step = length / 4.0f;
  for (uint32_t i = 0; i < 4; ++i) {
    float a = lightning_signed_hash(wrapping_add(seed, wrapping_mul(31u, i))) * 0.55f;
    glm::vec2 side = perp(t);
    // A sideways kick, then a constant pull back toward the first direction.
    t = glm::vec2(t.x + a * side.x, t.y + a * side.y);
    t = glm::vec2(t.x + 0.12f * t0.x, t.y + 0.12f * t0.y);
    t = normalized_or_x(t);
    const glm::vec2 prev = points.back();
    points.push_back(glm::vec2(prev.x + step * t.x, prev.y + step * t.y));
  }
  branches.push_back(points);
  if (depth == 1) return;

  for (uint32_t i = 1; i <= 3 && branches.size() < LIGHTNING_MAX_BRANCHES; ++i) {
    uint32_t gate = wrapping_add(wrapping_add(seed, wrapping_mul(97u, i)), GOLDEN);
    if (!(lightning_signed_hash(gate) >= 0.15f)) continue;
    glm::vec2 d = normalized_or_x(points[i] - points[i - 1]);
    float side = lightning_signed_hash(wrapping_add(seed, wrapping_mul(131u, i))) < 0.0f ? -1.0f : 1.0f;
    float spread =
        std::abs(lightning_signed_hash(wrapping_add(seed, wrapping_mul(173u, i)))) * 0.25f + 0.65f;
    float k = spread * side;
    glm::vec2 p = perp(d);
    glm::vec2 dir = normalized_or_x(glm::vec2(k * p.x + 0.45f * d.x, k * p.y + 0.45f * d.y));
    push_lightning_bolt(branches, points[i], dir, 0.45f * length, 1,
                        wrapping_add(seed, wrapping_mul(193u, i)));
  }
}

float lightning_intensity(float life) {
  return clamp_keep_nan(life / LIGHTNING_LIFE, 0.0f, 1.0f);
}

// The floors hold for a NaN zoom too, so a broken camera draws thin strokes, not none.
LightningStroke lightning_main_stroke(float zoom, float intensity) {
  return {fmax_ignore_nan(0.55f * zoom, 2.0f), 0.3f * intensity,
          fmax_ignore_nan(0.22f * zoom, 1.0f), intensity};
}

LightningStroke lightning_branch_stroke(float zoom, float intensity) {
  return {fmax_ignore_nan(0.55f * zoom * 0.72f, 2.0f), 0.3f * 0.72f * intensity,
          fmax_ignore_nan(0.22f * zoom * 0.72f, 1.0f), 0.72f * intensity};
}

}  // namespace sorvane
