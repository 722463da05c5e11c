// Canvas presets, the position clamp, minimum-image differences and wrapped cells.
#include "simulation/world_bounds.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/stop.h"

namespace sorvane {

namespace {

// Turns two preset indices into finite bounds and answers geometry questions about the edge,
// keeping no state. The wraparound rules share one box, inset by WALL_MARGIN on each side; cell
// counts and cell indices must use the same period and low corner, or cells across the edge stop
// matching.
constexpr float HALF_HEIGHTS[9] = {13.5f, 18.0f, 24.0f, 36.0f, 72.0f,
                                   144.0f, 288.0f, 576.0f, 1152.0f};
constexpr float ASPECTS[9] = {1.7777778f, 1.3333334f, 0.5625f,      2.0f, 0.5f,
                              1.0f,       0.33333334f, 3.0f, 1.0f};

// Remainder in [0, p) for a finite p > 0; rounding can land exactly on p, which is 0.
float positive_mod(float v, float p) {
  // fmod keeps the sign of v: -1 with period 4 gives -1 here and 3 after the shift.
  float r = std::fmod(v, p);
  if (r < 0.0f) r += p;
  if (r >= p) r = 0.0f;
  return r;
}

int32_t wrapped_index(int32_t i, int32_t n) {
  int64_t r = static_cast<int64_t>(i) % n;
  if (r < 0) r += n;
  return static_cast<int32_t>(r);
}

}  // namespace

WorldBounds from_presets(uint8_t resolution, uint8_t aspect) {
  if (resolution > 8 || aspect > 8) stop("canvas preset index out of range");
  WorldBounds b;
  b.half_height = HALF_HEIGHTS[resolution];
  b.half_width = aspect == 8 ? b.half_height : b.half_height * ASPECTS[aspect];
  b.border_mode = BorderMode::wall;
  b.infinite = false;
  b.circular = aspect == 8;
  return b;
}

float wrap_period_x(const WorldBounds& b) {
  return std::max(2.0f * b.half_width - 2.0f * WALL_MARGIN, MIN_PERIOD);
}
float wrap_period_y(const WorldBounds& b) {
  return std::max(2.0f * b.half_height - 2.0f * WALL_MARGIN, MIN_PERIOD);
}

Vec2 clamp_position(const WorldBounds& b, Vec2 p, float radius) {
  if (b.infinite) return p;
  if (!b.circular) {
    return {std::clamp(p.x, -b.half_width + radius, b.half_width - radius),
            std::clamp(p.y, -b.half_height + radius, b.half_height - radius)};
  }
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {0.0f, 0.0f};
  float l = p.x * p.x + p.y * p.y;
  // A radius larger than the disc leaves r at 0, which sends every point to the centre.
  float r = std::max(std::max(std::min(b.half_width, b.half_height), 0.0f) - radius, 0.0f);
  if (l > 0.0f && l > r * r) return p * (r / std::sqrt(l));
  return p;
}

// Rounded up, so the last cell can be narrower: period 63.12 with cell 10 gives 7 cells, the last
// 3.12 wide.
CellXY wrap_cell_counts(const WorldBounds& b, float cell) {
  return {std::max(to_i32(std::ceil(wrap_period_x(b) / cell)), 1),
          std::max(to_i32(std::ceil(wrap_period_y(b) / cell)), 1)};
}

CellXY wrap_cell(Vec2 p, const WorldBounds& b, float cell) {
  if (!wraps(b)) return {to_i32(std::floor(p.x / cell)), to_i32(std::floor(p.y / cell))};
  CellXY n = wrap_cell_counts(b, cell);
  float ux = positive_mod(p.x - (-b.half_width + WALL_MARGIN), wrap_period_x(b));
  float uy = positive_mod(p.y - (-b.half_height + WALL_MARGIN), wrap_period_y(b));
  // Folded again because the division can round up to the cell count, one past the last index.
  return {wrapped_index(to_i32(std::floor(ux / cell)), n.x),
          wrapped_index(to_i32(std::floor(uy / cell)), n.y)};
}

ImageOffsets wrap_image_offsets(float x, float y, const WorldBounds& b, float margin) {
  ImageOffsets out;
  out.offsets[out.count++] = {0.0f, 0.0f};
  if (!wraps(b)) return out;
  // Same periods as wrap_period_x and wrap_period_y, written as literals: a change to WALL_MARGIN
  // must be repeated here.
  float px = std::max(2.0f * b.half_width - 0.88f, 1.0f / 8388608.0f);
  float py = std::max(2.0f * b.half_height - 0.88f, 1.0f / 8388608.0f);
  float xs[2], ys[2];
  int nx = 0, ny = 0;
  // With half width 32 and margin 2, x = -31 is 0.56 from the low edge and gets the offset +63.12.
  // A narrow canvas can pass both tests, giving at most 1 + 2 + 2 * 3 = 9 offsets.
  if (x - (0.44f - b.half_width) <= margin) xs[nx++] = px;
  if ((b.half_width - 0.44f) - x <= margin) xs[nx++] = -px;
  if (y - (0.44f - b.half_height) <= margin) ys[ny++] = py;
  if ((b.half_height - 0.44f) - y <= margin) ys[ny++] = -py;
  for (int j = 0; j < ny; ++j) out.offsets[out.count++] = {0.0f, ys[j]};
  for (int i = 0; i < nx; ++i) {
    out.offsets[out.count++] = {xs[i], 0.0f};
    for (int j = 0; j < ny; ++j) out.offsets[out.count++] = {xs[i], ys[j]};
  }
  return out;
}

}  // namespace sorvane
