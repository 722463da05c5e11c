// Laying a kind's attraction entries out by rows, straight from the inputs of its grid:
// the members' cells give the occupied box, each member is counted at its cell's place
// in the box, a prefix sum gives every cell its start, and the members (in particle
// order) are placed at their cells' starts, so each cell's entries keep particle order.
// The arrays keep their storage from step to step. A search's rows are cut here too, four
// at a time, or eight on processors with AVX2.
#include "simulation/attraction_rows.h"

#include <immintrin.h>

#include "simulation/scratch_growth.h"

namespace sorvane {

CellBox box_of(const CellKey* keys, std::size_t count) {
  if (count == 0) return {};
  int32_t x0 = keys[0].x, x1 = x0, y0 = keys[0].y, y1 = y0;
  for (std::size_t m = 1; m < count; ++m) {
    x0 = std::min(x0, keys[m].x);
    x1 = std::max(x1, keys[m].x);
    y0 = std::min(y0, keys[m].y);
    y1 = std::max(y1, keys[m].y);
  }
  return {x0, x1, y0, y1};
}

bool build_attraction_rows(const SpatialGrid& inputs, AttractionRows& rows, const CellBox* box) {
  rows.on = false;
  const std::size_t n = inputs.members.size();
  if (n == 0 || inputs.points.size() != n || inputs.keys.size() != n) return false;
  const CellKey* const keys = inputs.keys.data();
  const CellBox b = box != nullptr ? *box : box_of(keys, n);
  const int32_t x0 = b.x0, x1 = b.x1, y0 = b.y0, y1 = b.y1;
  // A box of at most a few cells per member, as the grid's dense table takes: scattered
  // members would make the box, and the starts, far larger than the entries.
  const int64_t width = static_cast<int64_t>(x1) - x0 + 1;
  const int64_t height = static_cast<int64_t>(y1) - y0 + 1;
  const int64_t limit = static_cast<int64_t>(std::max<std::size_t>(4 * n, 4096));
  if (width > limit || height > limit || width * height > limit) return false;
  rows.on = true;
  rows.cell = inputs.cell_size;
  rows.x0 = x0;
  rows.y0 = y0;
  rows.width = static_cast<uint32_t>(width);
  rows.height = static_cast<uint32_t>(height);
  const std::size_t size = static_cast<std::size_t>(width * height);
  // Counted two places on, summed, then advanced one place on as members are placed:
  // starts[i] ends as the start of cell i (and starts[size] as the end of the last).
  assign_with_headroom(rows.starts, size + 2, 0u);
  uint32_t* const starts = rows.starts.data();
  // Every key lies in the box; the differences from its corner are below its sides.
  auto place = [&](CellKey k) {
    return static_cast<std::size_t>(static_cast<uint32_t>(k.y) - static_cast<uint32_t>(y0)) *
               rows.width +
           (static_cast<uint32_t>(k.x) - static_cast<uint32_t>(x0));
  };
  for (std::size_t m = 0; m < n; ++m) ++starts[place(keys[m]) + 2];
  for (std::size_t i = 2; i < size + 2; ++i) starts[i] += starts[i - 1];
  resize_with_headroom(rows.x, n + ROWS_READ_PAST);
  resize_with_headroom(rows.y, n + ROWS_READ_PAST);
  resize_with_headroom(rows.ids, n + ROWS_READ_PAST);
  for (std::size_t e = n; e < n + ROWS_READ_PAST; ++e) {
    rows.x[e] = 0.0f;
    rows.y[e] = 0.0f;
    rows.ids[e] = 0;
  }
  const Vec2* const points = inputs.points.data();
  const uint32_t* const members = inputs.members.data();
  for (std::size_t m = 0; m < n; ++m) {
    const uint32_t to = starts[place(keys[m]) + 1]++;
    rows.x[to] = points[m].x;
    rows.y[to] = points[m].y;
    rows.ids[to] = members[m];
  }
  return true;
}

bool attraction_row_cuts(int64_t cy, Vec2 p, float d, float cell, float slack_x, float slack_y,
                         int64_t* lo, int64_t* hi, bool* cut) {
  constexpr int64_t SAFE = int64_t{1} << 30;
  if (cy < -SAFE || cy + 3 > SAFE) return false;
  const int32_t row = static_cast<int32_t>(cy);
  const __m128 cellv = _mm_set1_ps(cell);
  const __m128 zero = _mm_setzero_ps();
  const __m128 py = _mm_set1_ps(p.y);
  const __m128i rows = _mm_setr_epi32(row, row + 1, row + 2, row + 3);
  const __m128 y0 = _mm_mul_ps(_mm_cvtepi32_ps(rows), cellv);
  const __m128 below = _mm_sub_ps(y0, py), above = _mm_sub_ps(py, _mm_add_ps(y0, cellv));
  const __m128 gap = _mm_max_ps(_mm_max_ps(below, above), zero);
  const __m128 abs_y0 = _mm_andnot_ps(_mm_set1_ps(-0.0f), y0);
  const __m128 margin = _mm_mul_ps(_mm_set1_ps(1e-5f), abs_y0);
  const __m128 dy = _mm_max_ps(_mm_sub_ps(_mm_sub_ps(gap, _mm_set1_ps(slack_y)), margin), zero);
  const __m128 dv = _mm_set1_ps(d);
  const __m128 half = _mm_add_ps(
      _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(_mm_mul_ps(dv, dv), _mm_mul_ps(dy, dy)), zero)),
      _mm_set1_ps(slack_x));
  const __m128 px = _mm_set1_ps(p.x);
  const __m128 ql = _mm_div_ps(_mm_sub_ps(px, half), cellv);
  const __m128 qh = _mm_div_ps(_mm_add_ps(px, half), cellv);
  // Within +-2^30 truncation and one step down where it rounded up is the floor.
  const __m128 safe = _mm_set1_ps(static_cast<float>(SAFE));
  const __m128 unsafe = _mm_sub_ps(zero, safe);
  const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(ql, safe), _mm_cmpgt_ps(ql, unsafe)),
                                   _mm_and_ps(_mm_cmplt_ps(qh, safe), _mm_cmpgt_ps(qh, unsafe)));
  if (_mm_movemask_ps(inside) != 0xF) return false;
  auto floor4 = [](__m128 v) {
    const __m128i t = _mm_cvttps_epi32(v);
    return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), v)));
  };
  alignas(16) int32_t l[4], h[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), floor4(ql));
  _mm_store_si128(reinterpret_cast<__m128i*>(h), floor4(qh));
  const int reach = _mm_movemask_ps(_mm_cmplt_ps(dy, dv));
  for (int k = 0; k < 4; ++k) {
    cut[k] = ((reach >> k) & 1) != 0;
    lo[k] = std::max<int64_t>(lo[k], l[k]);
    hi[k] = std::min<int64_t>(hi[k], h[k]);
  }
  return true;
}

namespace {

// Within +-2^30 truncation and one step down where it rounded up is the floor.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i floor8(__m256 v) {
  const __m256i t = _mm256_cvttps_epi32(v);
  return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), v, _CMP_GT_OS)));
}

}  // namespace

[[gnu::target("avx2")]] bool attraction_row_cuts_eight(int64_t cy, Vec2 p, float d, float cell, float slack_x,
                                                       float slack_y, int64_t* lo, int64_t* hi, bool* cut) {
  constexpr int64_t SAFE = int64_t{1} << 30;
  if (cy < -SAFE || cy + 7 > SAFE) return false;
  const int32_t row = static_cast<int32_t>(cy);
  const __m256 cellv = _mm256_set1_ps(cell);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 py = _mm256_set1_ps(p.y);
  const __m256i rows = _mm256_add_epi32(_mm256_set1_epi32(row), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 y0 = _mm256_mul_ps(_mm256_cvtepi32_ps(rows), cellv);
  const __m256 below = _mm256_sub_ps(y0, py), above = _mm256_sub_ps(py, _mm256_add_ps(y0, cellv));
  const __m256 gap = _mm256_max_ps(_mm256_max_ps(below, above), zero);
  const __m256 abs_y0 = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y0);
  const __m256 margin = _mm256_mul_ps(_mm256_set1_ps(1e-5f), abs_y0);
  const __m256 dy = _mm256_max_ps(_mm256_sub_ps(_mm256_sub_ps(gap, _mm256_set1_ps(slack_y)), margin), zero);
  const __m256 dv = _mm256_set1_ps(d);
  const __m256 half = _mm256_add_ps(
      _mm256_sqrt_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(dv, dv), _mm256_mul_ps(dy, dy)), zero)),
      _mm256_set1_ps(slack_x));
  const __m256 px = _mm256_set1_ps(p.x);
  const __m256 ql = _mm256_div_ps(_mm256_sub_ps(px, half), cellv);
  const __m256 qh = _mm256_div_ps(_mm256_add_ps(px, half), cellv);
  const __m256 safe = _mm256_set1_ps(static_cast<float>(SAFE));
  const __m256 unsafe = _mm256_sub_ps(zero, safe);
  const __m256 inside = _mm256_and_ps(
      _mm256_and_ps(_mm256_cmp_ps(ql, safe, _CMP_LT_OS), _mm256_cmp_ps(ql, unsafe, _CMP_GT_OS)),
      _mm256_and_ps(_mm256_cmp_ps(qh, safe, _CMP_LT_OS), _mm256_cmp_ps(qh, unsafe, _CMP_GT_OS)));
  if (_mm256_movemask_ps(inside) != 0xFF) return false;
  alignas(32) int32_t l[8], h[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), floor8(ql));
  _mm256_store_si256(reinterpret_cast<__m256i*>(h), floor8(qh));
  const int reach = _mm256_movemask_ps(_mm256_cmp_ps(dy, dv, _CMP_LT_OS));
  for (int k = 0; k < 8; ++k) {
    cut[k] = ((reach >> k) & 1) != 0;
    lo[k] = std::max<int64_t>(lo[k], l[k]);
    hi[k] = std::min<int64_t>(hi[k], h[k]);
  }
  return true;
}

}  // namespace sorvane
