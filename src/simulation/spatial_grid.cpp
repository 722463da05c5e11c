// Building the cell lists: count per cell, prefix sums, then scatter in member order, so
// every list comes out in ascending particle order without sorting. Cells are found
// through a dense table over the occupied box when that box is compact, else through
// the open-addressing index; both number the cells alike. A large build numbers its
// cells on one thread, noting each member's place in its list, and then fills the lists
// and the neighbourhoods on the pool, with the tables of the one-thread build.
#include "simulation/spatial_grid.h"

#include <emmintrin.h>

#include "simulation/cell_lanes.h"
#include "simulation/parallel_pass.h"
#include "simulation/scratch_growth.h"

#include <algorithm>
#include <atomic>

namespace sorvane {

namespace {

uint32_t hash_key(CellKey k) {
  uint32_t h = static_cast<uint32_t>(k.x) * 0x9E3779B1u;
  h ^= static_cast<uint32_t>(k.y) * 0x85EBCA77u;
  h ^= k.kind * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}


std::size_t table_size_for(std::size_t members) {
  std::size_t s = 16;
  while (s < members * 2) s *= 2;
  return s;
}

}  // namespace

namespace {

// From this many members a compact build runs on the pool: below it the passes' hand-offs
// cost more than the one-thread build.
constexpr std::size_t POOLED_BUILD_MIN_MEMBERS = 16384;
// Members per block of a pooled build's passes.
constexpr std::size_t BUILD_BLOCK = 4096;

// Points of a grid built without them are set aside rather than dropped, since the next
// inputs or build with points write every one of them again: taken back as they stand, they
// need no array filled with zeros first. Taken back wherever the grid has no storage of its
// own for them, so that no second array ever stands beside the one set aside (and nothing is
// allocated); where it has, the one set aside is let go.
void set_aside(std::vector<Vec2>& v, std::vector<Vec2>& aside) {
  if (!v.empty()) v.swap(aside);
  v.clear();
}

void take_back_aside(std::vector<Vec2>& v, std::vector<Vec2>& aside) {
  if (aside.capacity() == 0) return;
  if (v.capacity() == 0) {
    v.swap(aside);
  } else {
    std::vector<Vec2>().swap(aside);
  }
}

// Forgets the built cells, keeping the pending inputs. Each cell remembers its slot, so
// only the slots in use are reset and the probe chains never need walking. The lists and
// tables keep their sizes: a build writes every element it keeps, so sizing them afresh
// would only fill them with values overwritten right after.
void forget_cells(SpatialGrid& g) {
  if (g.dense_on) {
    // Each cell resets its own place in the table: on the pool for many cells.
    for_each_item(g.cell_keys.size(), g.cell_keys.size() >= POOLED_BUILD_MIN_MEMBERS, [&g](std::size_t c) {
      const CellKey k = g.cell_keys[c];
      g.dense[static_cast<std::size_t>(static_cast<int64_t>(k.y) - g.dense_y) * g.dense_width +
              static_cast<std::size_t>(static_cast<int64_t>(k.x) - g.dense_x)] = NO_CELL;
    }, BUILD_BLOCK);
    g.dense_on = false;
  }
  for (uint32_t slot : g.cell_slot) g.slots[slot] = -1;
  g.cell_slot.clear();
  g.cell_keys.clear();
  g.ranks_held = false;
}

// Empties the built cells, keeping the pending inputs.
void clear_cells(SpatialGrid& g) {
  forget_cells(g);
  g.cell_start.clear();
  g.entries.clear();
  take_back_aside(g.entry_points, g.entry_points_aside);
  g.entry_points.clear();
  g.around.clear();
}

}  // namespace

void clear_grid(SpatialGrid& g) {
  clear_cells(g);
  g.keys.clear();
  g.members.clear();
  take_back_aside(g.points, g.points_aside);
  g.points.clear();
}

void begin_grid(SpatialGrid& g, float cell) {
  clear_grid(g);
  g.cell_size = cell;
}

void begin_grid_in_place(SpatialGrid& g, float cell, std::size_t members, bool points) {
  forget_cells(g);
  g.cell_size = cell;
  resize_with_headroom(g.members, members);
  resize_with_headroom(g.keys, members);
  if (points) {
    size_grid_points(g, members);
  } else {
    // The main grid is built without points by the impact heat in every substep, and its
    // next inputs, the particle step's, write every point again.
    set_aside(g.points, g.points_aside);
  }
}

void size_grid_points(SpatialGrid& g, std::size_t members) {
  take_back_aside(g.points, g.points_aside);
  resize_with_headroom(g.points, members);
}

void size_entry_points(SpatialGrid& g, std::size_t entries) {
  take_back_aside(g.entry_points, g.entry_points_aside);
  resize_with_headroom(g.entry_points, entries);
}

void drop_entry_points(SpatialGrid& g) { set_aside(g.entry_points, g.entry_points_aside); }

namespace {

// The dense table's index of a key, or false when the key lies outside its box.
inline bool dense_index(const SpatialGrid& g, CellKey k, std::size_t& index) {
  const int64_t x = static_cast<int64_t>(k.x) - g.dense_x;
  const int64_t y = static_cast<int64_t>(k.y) - g.dense_y;
  if (k.kind != g.dense_kind || x < 0 || y < 0 || x >= g.dense_width || y >= g.dense_height) {
    return false;
  }
  index = static_cast<std::size_t>(y) * g.dense_width + static_cast<std::size_t>(x);
  return true;
}

// The cell of a mover's key, whose place the caller found in the dense table; a key the
// table holds no cell for opens one, numbered after the others (`opened`).
uint32_t mover_cell(SpatialGrid& g, uint32_t m, bool& opened) {
  std::size_t i = 0;
  dense_index(g, g.keys[m], i);
  uint32_t to = g.dense[i];
  opened = to == NO_CELL;
  if (opened) {
    to = static_cast<uint32_t>(g.cell_keys.size());
    g.dense[i] = to;
    g.cell_keys.push_back(g.keys[m]);
  }
  return to;
}

// Opens the dense table over the box x0, x1, y0, y1 (all[0 .. 3]) of n members of one
// kind when the box holds at most a few cells per member; false leaves the grid to the
// hash index.
bool open_dense(SpatialGrid& g, const int64_t* all, std::size_t n, uint32_t kind) {
  const int64_t x0 = all[0], x1 = all[1], y0 = all[2], y1 = all[3];
  const int64_t width = x1 - x0 + 1, height = y1 - y0 + 1;
  const int64_t limit = static_cast<int64_t>(std::max<std::size_t>(4 * n, 4096));
  if (width > limit || height > limit || width * height > limit) return false;
  const std::size_t size = static_cast<std::size_t>(width * height);
  if (size > g.dense.capacity()) g.dense.reserve(std::max(size, 2 * g.dense.capacity()));
  if (g.dense.size() < size) g.dense.resize(size, NO_CELL);
  g.dense_x = static_cast<int32_t>(x0);
  g.dense_y = static_cast<int32_t>(y0);
  g.dense_width = static_cast<uint32_t>(width);
  g.dense_height = static_cast<uint32_t>(height);
  g.dense_kind = kind;
  g.dense_on = true;
  return true;
}

// The number of key k's cell, at place i of the dense table, numbered anew where empty.
inline uint32_t dense_cell_of(SpatialGrid& g, uint32_t* table, std::size_t i, CellKey k) {
  uint32_t cell = table[i];
  if (cell == NO_CELL) {
    cell = static_cast<uint32_t>(g.cell_keys.size());
    table[i] = cell;
    g.cell_keys.push_back(k);
    g.fill.push_back(0);
  }
  return cell;
}

// The number of key k's cell through the hash index (`mask` its size less one), numbered
// anew where missing.
inline uint32_t hashed_cell_of(SpatialGrid& g, CellKey k, std::size_t mask) {
  std::size_t i = hash_key(k) & mask;
  while (g.slots[i] >= 0) {
    if (g.cell_keys[static_cast<std::size_t>(g.slots[i])] == k) return static_cast<uint32_t>(g.slots[i]);
    i = (i + 1) & mask;
  }
  const auto cell = static_cast<uint32_t>(g.cell_keys.size());
  g.slots[i] = static_cast<int32_t>(cell);
  g.cell_slot.push_back(static_cast<uint32_t>(i));
  g.cell_keys.push_back(k);
  g.fill.push_back(0);
  return cell;
}

// Builds through the dense table when the members' cells fill a box of at most a few
// cells per member (one kind only); false leaves the grid to the hash index. With `ranks`,
// each member's place in its cell's list is kept for a placing on the pool.
// The box of keys [lo, hi) (not empty) and whether they are all of `kind`. The loop carries
// no branch (kinds that differ are only collected), so it runs at the pace of the keys' loads.
struct KeyBox {
  int32_t x0, x1, y0, y1;
  bool one_kind;
};
[[gnu::always_inline]] inline KeyBox box_of_keys(const CellKey* keys, std::size_t lo, std::size_t hi,
                                                 uint32_t kind) {
  int32_t x0 = keys[lo].x, x1 = x0, y0 = keys[lo].y, y1 = y0;
  uint32_t other_kinds = 0;
  for (std::size_t m = lo; m < hi; ++m) {
    const CellKey k = keys[m];
    other_kinds |= k.kind ^ kind;
    x0 = std::min(x0, k.x);
    x1 = std::max(x1, k.x);
    y0 = std::min(y0, k.y);
    y1 = std::max(y1, k.y);
  }
  return {x0, x1, y0, y1, other_kinds == 0};
}

bool build_dense(SpatialGrid& g, bool ranks) {
  const std::size_t n = g.members.size();
  if (n == 0) return false;
  const uint32_t kind = g.keys[0].kind;
  // The box of the members [lo, hi) as x0, x1, y0, y1, and whether they are all of `kind`.
  auto box_of = [&g, kind](std::size_t lo, std::size_t hi, int64_t* box) {
    const KeyBox b = box_of_keys(g.keys.data(), lo, hi, kind);
    box[0] = b.x0;
    box[1] = b.x1;
    box[2] = b.y0;
    box[3] = b.y1;
    box[4] = b.one_kind ? 1 : 0;
  };
  int64_t all[5];
  if (ranks) {
    // A large build (placed on the pool later) also finds its box on the pool, by blocks.
    const std::size_t blocks = (n + BUILD_BLOCK - 1) / BUILD_BLOCK;
    resize_with_headroom(g.block_boxes, blocks * 5);
    for_each_item(blocks, true, [&](std::size_t b) {
      box_of(b * BUILD_BLOCK, std::min(n, (b + 1) * BUILD_BLOCK), g.block_boxes.data() + b * 5);
    }, 1);
    std::copy_n(g.block_boxes.data(), 5, all);
    for (std::size_t b = 1; b < blocks; ++b) {
      const int64_t* box = g.block_boxes.data() + b * 5;
      all[0] = std::min(all[0], box[0]);
      all[1] = std::max(all[1], box[1]);
      all[2] = std::min(all[2], box[2]);
      all[3] = std::max(all[3], box[3]);
      all[4] = std::min(all[4], box[4]);
    }
  } else {
    box_of(0, n, all);
  }
  if (all[4] == 0 || !open_dense(g, all, n, kind)) return false;
  resize_with_headroom(g.member_cell, n);
  g.fill.clear();
  // The numbering is the one part of a large build left on one thread, so its loop is
  // kept lean: every key lies in the box, so its place needs no bounds test, and the
  // differences from the box's corner are taken in unsigned arithmetic (they are below
  // the box's sides, however far from the origin the box lies).
  const uint32_t corner_x = static_cast<uint32_t>(g.dense_x);
  const uint32_t corner_y = static_cast<uint32_t>(g.dense_y);
  const std::size_t row = g.dense_width;
  const CellKey* const keys = g.keys.data();
  uint32_t* const table = g.dense.data();
  uint32_t* const member_cell = g.member_cell.data();
  uint32_t* const member_rank = ranks ? g.member_rank.data() : nullptr;
  for (std::size_t m = 0; m < n; ++m) {
    const CellKey k = keys[m];
    const std::size_t i = static_cast<std::size_t>(static_cast<uint32_t>(k.y) - corner_y) * row +
                          (static_cast<uint32_t>(k.x) - corner_x);
    const uint32_t cell = dense_cell_of(g, table, i, k);
    member_cell[m] = cell;
    const uint32_t rank = g.fill[cell]++;
    if (member_rank != nullptr) member_rank[m] = rank;
  }
  return true;
}

// A cell's 3 x 3 neighbourhood through the dense table, rows from below, each row from the
// left (NO_CELL where empty). Every cell lies in the table's box, and a neighbour outside
// the box is empty (the box lies within the cell range, so this also covers its ends).
void dense_around(SpatialGrid& g, std::size_t c) {
  uint32_t* out = g.around.data() + c * 9;
  const CellKey at = g.cell_keys[c];
  const std::size_t x = static_cast<std::size_t>(static_cast<int64_t>(at.x) - g.dense_x);
  const std::size_t y = static_cast<std::size_t>(static_cast<int64_t>(at.y) - g.dense_y);
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(g.dense_width);
  const uint32_t* row = g.dense.data() + y * g.dense_width + x;
  const bool left = x > 0, right = x + 1 < g.dense_width, below = y > 0, above = y + 1 < g.dense_height;
  out[0] = below && left ? row[-w - 1] : NO_CELL;
  out[1] = below ? row[-w] : NO_CELL;
  out[2] = below && right ? row[-w + 1] : NO_CELL;
  out[3] = left ? row[-1] : NO_CELL;
  out[4] = static_cast<uint32_t>(c);
  out[5] = right ? row[1] : NO_CELL;
  out[6] = above && left ? row[w - 1] : NO_CELL;
  out[7] = above ? row[w] : NO_CELL;
  out[8] = above && right ? row[w + 1] : NO_CELL;
}

// A cell's 3 x 3 neighbourhood through the hash index (same layout as above).
void hashed_around(SpatialGrid& g, std::size_t c) {
  uint32_t* out = g.around.data() + c * 9;
  const CellKey at = g.cell_keys[c];
  for (int k = 0; k < 9; ++k) {
    CellKey key;
    out[k] = shift_cell(at, k % 3 - 1, k / 3 - 1, key) ? grid_cell_index(g, key) : NO_CELL;
  }
  out[4] = static_cast<uint32_t>(c);
}

// The lists' filling and the neighbourhoods on the pool, once the cells, their starts and
// each member's place in its cell's list are known: each member writes its own entry and
// each cell its own neighbourhood (every neighbour looked up from the cell itself, where
// the one-thread build through the hash index also writes the neighbours' opposite
// entries), so the tables are those of the one-thread build.
void place_on_pool(SpatialGrid& g, bool with_points) {
  const std::size_t n = g.members.size();
  const std::size_t cells = g.cell_keys.size();
  const std::size_t blocks = (n + BUILD_BLOCK - 1) / BUILD_BLOCK;
  for_each_item(blocks, true, [&](std::size_t b) {
    const std::size_t hi = std::min(n, (b + 1) * BUILD_BLOCK);
    for (std::size_t m = b * BUILD_BLOCK; m < hi; ++m) {
      const uint32_t slot = grid_place_member(g, m);
      if (with_points) g.entry_points[slot] = g.points[m];
    }
    const std::size_t c_hi = cells * (b + 1) / blocks;
    for (std::size_t c = cells * b / blocks; c < c_hi; ++c) grid_link_cell(g, c);
  }, 1);
}

}  // namespace

void cells_of_points(const Vec2* first, std::size_t stride, std::size_t count, float cell, CellKey* keys) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(first);
  auto point = [&](std::size_t i) { return *reinterpret_cast<const Vec2*>(bytes + i * stride); };
  const __m128 size = _mm_set1_ps(cell);
  auto coords = [&](__m128 v, int32_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), cell_coords_four(v, size));
  };
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const Vec2 a = point(i), b = point(i + 1), c = point(i + 2), d = point(i + 3);
    alignas(16) int32_t xs[4], ys[4];
    coords(_mm_set_ps(d.x, c.x, b.x, a.x), xs);
    coords(_mm_set_ps(d.y, c.y, b.y, a.y), ys);
    for (std::size_t k = 0; k < 4; ++k) keys[i + k] = {xs[k], ys[k], 0};
  }
  for (; i < count; ++i) keys[i] = cell_of(point(i), cell);
}

bool grid_build_uses_pool(std::size_t members) {
  return members >= POOLED_BUILD_MIN_MEMBERS && pool_concurrency() > 1;
}

namespace {

// The cells' starts from their counts in `fill`, which then holds the starts as well.
void set_cell_starts(SpatialGrid& g) {
  const std::size_t cells = g.cell_keys.size();
  resize_with_headroom(g.cell_start, cells + 1);
  uint32_t sum = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    g.cell_start[c] = sum;
    sum += g.fill[c];
    g.fill[c] = g.cell_start[c];
  }
  g.cell_start[cells] = sum;
}

// The part of a build that stays on one thread: forgets the built cells, numbers the cells
// in order of first appearance, and sets each member's cell, with `ranks` its place in its
// cell's list, and the cells' starts. Returns whether the cells were found through the
// dense table.
bool number_cells(SpatialGrid& g, bool ranks) {
  forget_cells(g);
  const std::size_t n = g.members.size();
  if (ranks) resize_with_headroom(g.member_rank, n);
  const bool dense = build_dense(g, ranks);
  if (!dense) {
  std::size_t size = table_size_for(n);
  if (g.slots.size() < size) g.slots.assign(size, -1);
  std::size_t mask = g.slots.size() - 1;
  resize_with_headroom(g.member_cell, n);
  g.fill.clear();
  for (std::size_t m = 0; m < n; ++m) {
    const uint32_t cell = hashed_cell_of(g, g.keys[m], mask);
    g.member_cell[m] = cell;
    const uint32_t rank = g.fill[cell]++;
    if (ranks) g.member_rank[m] = rank;
  }
  }
  set_cell_starts(g);
  g.ranks_held = ranks;
  return dense;
}


}  // namespace

void build_grid(SpatialGrid& g) {
  const std::size_t n = g.members.size();
  // Numbering the cells in order of first appearance stays on one thread; a large build
  // then fills its lists and neighbourhoods on the pool.
  const bool pooled = grid_build_uses_pool(n);
  const bool dense = number_cells(g, pooled);
  const std::size_t cells = g.cell_keys.size();
  resize_with_headroom(g.entries, n);
  const bool with_points = g.points.size() == n && n > 0;
  if (with_points) {
    size_entry_points(g, n);
  } else {
    drop_entry_points(g);  // "built without points" to the neighbour loops
  }
  if (pooled) {
    resize_with_headroom(g.around, cells * 9);
    place_on_pool(g, with_points);
    return;
  }
  for (std::size_t m = 0; m < n; ++m) {
    uint32_t slot = g.fill[g.member_cell[m]]++;
    g.entries[slot] = g.members[m];
    if (with_points) g.entry_points[slot] = g.points[m];
  }
  resize_with_headroom(g.around, cells * 9);
  if (dense) {
    // Each cell reads its neighbours straight from the table's rows around it.
    for (std::size_t c = 0; c < cells; ++c) dense_around(g, c);
    return;
  }
  // Neighbourhoods are symmetric: finding cell n at offset k of cell c also gives c at the
  // opposite offset 8 - k of n, so only the four offsets below and left are looked up.
  std::fill(g.around.begin(), g.around.end(), NO_CELL);
  std::size_t mask = g.slots.size() - 1;
  static constexpr int32_t BACKWARD[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
  for (std::size_t c = 0; c < cells; ++c) {
    g.around[c * 9 + 4] = static_cast<uint32_t>(c);
    for (int k = 0; k < 4; ++k) {
      CellKey key;
      if (!shift_cell(g.cell_keys[c], BACKWARD[k][0], BACKWARD[k][1], key)) continue;
      std::size_t i = hash_key(key) & mask;
      while (g.slots[i] >= 0) {
        std::size_t n = static_cast<std::size_t>(g.slots[i]);
        if (g.cell_keys[n] == key) {
          g.around[c * 9 + static_cast<std::size_t>(k)] = static_cast<uint32_t>(n);
          g.around[n * 9 + static_cast<std::size_t>(8 - k)] = static_cast<uint32_t>(c);
          break;
        }
        i = (i + 1) & mask;
      }
    }
  }
}

void grid_begin_placing(SpatialGrid& g, bool with_points) {
  number_cells(g, true);
  resize_with_headroom(g.entries, g.members.size());
  if (with_points) {
    size_entry_points(g, g.members.size());
  } else {
    drop_entry_points(g);
  }
  resize_with_headroom(g.around, g.cell_keys.size() * 9);
}

void grid_link_cell(SpatialGrid& g, std::size_t c) {
  if (g.dense_on) {
    dense_around(g, c);
  } else {
    hashed_around(g, c);
  }
}

MovedPlacing grid_begin_placing_moved(SpatialGrid& g, std::span<const uint32_t> moved) {
  const std::size_t n = g.members.size();
  if (!g.dense_on || !g.ranks_held || g.entries.size() != n || g.member_cell.size() < n ||
      g.member_rank.size() < n || g.points.size() != n) {
    return MovedPlacing::build;
  }
  for (const uint32_t m : moved) {
    std::size_t i = 0;
    if (m >= n || !dense_index(g, g.keys[m], i)) return MovedPlacing::build;
  }
  // Each mover leaves its cell for the cell of its key, a new one (numbered after the old
  // ones for now) where the table has none. Both cells' lists change.
  const std::size_t old_cells = g.cell_keys.size();
  std::vector<uint32_t>& touched = g.moved_cells;
  std::vector<uint64_t>& incoming = g.moved_by_cell;
  touched.clear();
  incoming.clear();
  for (const uint32_t m : moved) {
    bool opened = false;
    const uint32_t to = mover_cell(g, m, opened);
    touched.push_back(g.member_cell[m]);
    touched.push_back(to);
    incoming.push_back(uint64_t{to} << 32 | m);
    g.member_cell[m] = to;
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  const std::size_t touched_count = touched.size();
  touched.push_back(NO_CELL);  // past the last, for the walk over the cells below
  std::sort(incoming.begin(), incoming.end());
  // The cells' member counts, and the changed cells' new lists: the members that stayed,
  // in their order, merged with those that came in, each taking its place there as its
  // rank. A build numbers the cells in the order of their first members, so each changed
  // cell that keeps members is noted by its new first member.
  const std::size_t cells_then = g.cell_keys.size();
  resize_with_headroom(g.fill, cells_then);
  for (std::size_t c = 0; c < old_cells; ++c) g.fill[c] = g.cell_start[c + 1] - g.cell_start[c];
  resize_with_headroom(g.renumber, cells_then);
  std::vector<uint64_t>& firsts = g.moved_firsts;
  firsts.clear();
  const std::size_t incoming_count = incoming.size();
  std::size_t in = 0;
  for (std::size_t t = 0; t < touched_count; ++t) {
    const uint32_t c = touched[t];
    while (in < incoming_count && (incoming[in] >> 32) < c) ++in;
    uint32_t rank = 0;
    uint32_t first = NO_CELL;
    auto take = [&](uint32_t m) {
      if (rank == 0) first = m;
      g.member_rank[m] = rank++;
    };
    if (c < old_cells) {
      for (uint32_t e = g.cell_start[c]; e < g.cell_start[c + 1]; ++e) {
        const uint32_t m = g.entries[e];
        if (g.member_cell[m] != c) continue;
        for (; in < incoming_count && (incoming[in] >> 32) == c && static_cast<uint32_t>(incoming[in]) < m; ++in) {
          take(static_cast<uint32_t>(incoming[in]));
        }
        take(m);
      }
    }
    for (; in < incoming_count && (incoming[in] >> 32) == c; ++in) take(static_cast<uint32_t>(incoming[in]));
    g.fill[c] = rank;
    if (rank == 0) g.renumber[c] = NO_CELL;
    if (rank != 0) firsts.push_back(uint64_t{first} << 32 | c);
  }
  std::sort(firsts.begin(), firsts.end());
  // The new numbering: the unchanged cells keep their first members and so their order,
  // and the changed ones go in among them by their first members.
  const std::size_t changed_end = firsts.size();
  std::size_t next_changed = 0;
  uint32_t number = 0;
  bool same = cells_then == old_cells;
  auto number_changed_before = [&](uint64_t first) {
    for (; next_changed < changed_end && (firsts[next_changed] >> 32) < first; ++next_changed) {
      const uint32_t c = static_cast<uint32_t>(firsts[next_changed]);
      same = same && c == number;
      g.renumber[c] = number++;
    }
  };
  const uint32_t* next_touched = touched.data();
  for (uint32_t c = 0; c < old_cells; ++c) {
    // The changed cells come in order of their first members, not here.
    if (*next_touched == c) {
      ++next_touched;
      same = same && g.fill[c] != 0;
      continue;
    }
    number_changed_before(g.entries[g.cell_start[c]]);
    same = same && c == number;
    g.renumber[c] = number++;
  }
  number_changed_before(UINT64_MAX);
  const std::size_t cells = number;
  // The keys and starts by the new numbers, and the table's places of the cells that
  // changed number.
  if (same) {
    g.cell_keys.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) g.cell_start[c + 1] = g.cell_start[c] + g.fill[c];
  } else {
    resize_with_headroom(g.moved_keys, cells);
    resize_with_headroom(g.moved_start, cells + 1);
    for (std::size_t c = 0; c < cells_then; ++c) {
      const uint32_t to = g.renumber[c];
      if (to != c) {
        std::size_t i = 0;
        dense_index(g, g.cell_keys[c], i);
        g.dense[i] = to;
      }
      if (to == NO_CELL) continue;
      g.moved_keys[to] = g.cell_keys[c];
      g.moved_start[to + 1] = g.fill[c];
    }
    g.moved_start[0] = 0;
    for (std::size_t c = 0; c < cells; ++c) g.moved_start[c + 1] += g.moved_start[c];
    std::swap(g.cell_keys, g.moved_keys);
    std::swap(g.cell_start, g.moved_start);
  }
  g.fill.resize(cells);
  for (std::size_t c = 0; c < cells; ++c) g.fill[c] = g.cell_start[c];
  size_entry_points(g, n);
  resize_with_headroom(g.around, cells * 9);
  return same ? MovedPlacing::placed : MovedPlacing::renumber_members;
}

void grid_number_part(const SpatialGrid& g, GridPart& part, std::size_t first, std::size_t last) {
  const std::size_t count = last - first;
  part.first = first;
  resize_with_headroom(part.member_cell, count);
  resize_with_headroom(part.member_rank, count);
  // Room for a cell per member: the cells are written by number, with no test for room.
  resize_with_headroom(part.cell_keys, count);
  resize_with_headroom(part.counts, count);
  if (count == 0) return;
  const CellKey* const keys = g.keys.data() + first;
  const KeyBox box = box_of_keys(keys, 0, count, keys[0].kind);
  const int32_t x0 = box.x0, x1 = box.x1, y0 = box.y0, y1 = box.y1;
  part.box[0] = x0;
  part.box[1] = x1;
  part.box[2] = y0;
  part.box[3] = y1;
  part.one_kind = box.one_kind;
  // A table over the run's box where it is small (a run's members mostly lie near each
  // other), else a hash index; either is all NO_CELL between numberings.
  const int64_t width = static_cast<int64_t>(x1) - x0 + 1, height = static_cast<int64_t>(y1) - y0 + 1;
  const auto limit = static_cast<int64_t>(4 * count + 4096);
  const bool boxed = part.one_kind && width <= limit && height <= limit && width * height <= limit;
  const std::size_t size = boxed ? static_cast<std::size_t>(width * height) : table_size_for(count);
  if (part.table.size() < size) part.table.resize(size, NO_CELL);
  uint32_t* const table = part.table.data();
  CellKey* const cell_keys = part.cell_keys.data();
  uint32_t* const counts = part.counts.data();
  uint32_t* const member_cell = part.member_cell.data();
  uint32_t* const member_rank = part.member_rank.data();
  uint32_t cells = 0;
  // Each member's cell and its rank there, a new cell numbered as it is met. Made once for
  // each way of placing a key in the table, so that the loop does not choose per member.
  auto number_members = [&](auto place) __attribute__((always_inline)) {
    for (std::size_t m = 0; m < count; ++m) {
      const CellKey k = keys[m];
      const std::size_t i = place(k);
      uint32_t cell = table[i];
      if (cell == NO_CELL) {
        cell = cells++;
        table[i] = cell;
        cell_keys[cell] = k;
        counts[cell] = 0;
      }
      member_cell[m] = cell;
      member_rank[m] = counts[cell]++;
    }
  };
  if (boxed) {
    const auto corner_x = static_cast<uint32_t>(x0), corner_y = static_cast<uint32_t>(y0);
    const auto row = static_cast<std::size_t>(width);
    auto place = [&](CellKey k) {
      return static_cast<std::size_t>(static_cast<uint32_t>(k.y) - corner_y) * row + (static_cast<uint32_t>(k.x) - corner_x);
    };
    number_members(place);
    for (uint32_t c = 0; c < cells; ++c) table[place(cell_keys[c])] = NO_CELL;
  } else {
    const std::size_t mask = size - 1;
    auto place = [&](CellKey k) {
      std::size_t i = hash_key(k) & mask;
      while (table[i] != NO_CELL && !(cell_keys[table[i]] == k)) i = (i + 1) & mask;
      return i;
    };
    number_members(place);
    // Last cell first: a cell's probe passes only cells numbered before it, still in place.
    for (uint32_t c = cells; c-- > 0;) table[place(cell_keys[c])] = NO_CELL;
  }
  part.cell_keys.resize(cells);
  part.counts.resize(cells);
}

namespace {

// The head of a join: forgets the built cells, sizes the members' lists and opens the dense
// table where build_dense would choose it (the box of every key, all of the first key's
// kind); returns whether it did.
bool open_join(SpatialGrid& g, std::span<GridPart> parts) {
  forget_cells(g);
  const std::size_t n = g.members.size();
  resize_with_headroom(g.member_cell, n);
  resize_with_headroom(g.member_rank, n);
  g.fill.clear();
  if (n == 0) return false;
  const uint32_t kind = g.keys[0].kind;
  int64_t all[4] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  bool one_kind = true;
  for (const GridPart& p : parts) {
    if (p.cell_keys.empty()) continue;
    one_kind = one_kind && p.one_kind && p.cell_keys[0].kind == kind;
    all[0] = std::min<int64_t>(all[0], p.box[0]);
    all[1] = std::max<int64_t>(all[1], p.box[1]);
    all[2] = std::min<int64_t>(all[2], p.box[2]);
    all[3] = std::max<int64_t>(all[3], p.box[3]);
  }
  return one_kind && open_dense(g, all, n, kind);
}

// The tail of a join, once every cell is numbered and counted.
void close_join(SpatialGrid& g) {
  set_cell_starts(g);
  // The ranks are each member's once the members are placed.
  g.ranks_held = true;
  resize_with_headroom(g.entries, g.members.size());
  drop_entry_points(g);
  resize_with_headroom(g.around, g.cell_keys.size() * 9);
}

// Where key k lies in the open dense table.
inline std::size_t dense_place(const SpatialGrid& g, CellKey k) {
  return static_cast<std::size_t>(static_cast<uint32_t>(k.y) - static_cast<uint32_t>(g.dense_y)) * g.dense_width +
         (static_cast<uint32_t>(k.x) - static_cast<uint32_t>(g.dense_x));
}

}  // namespace

void grid_join_parts(SpatialGrid& g, std::span<GridPart> parts) {
  const bool dense = open_join(g, parts);
  const std::size_t n = g.members.size();
  if (!dense && g.slots.size() < table_size_for(n)) g.slots.assign(table_size_for(n), -1);
  const std::size_t mask = g.slots.size() - 1;
  uint32_t* const table = g.dense.data();
  for (GridPart& p : parts) {
    const std::size_t cells = p.cell_keys.size();
    resize_with_headroom(p.to_grid, cells);
    resize_with_headroom(p.before, cells);
    for (std::size_t c = 0; c < cells; ++c) {
      const CellKey k = p.cell_keys[c];
      const uint32_t cell = dense ? dense_cell_of(g, table, dense_place(g, k), k) : hashed_cell_of(g, k, mask);
      p.to_grid[c] = cell;
      p.before[c] = g.fill[cell];
      g.fill[cell] += p.counts[c];
    }
  }
  close_join(g);
}

bool grid_join_open(SpatialGrid& g, std::span<GridPart> parts) {
  if (!open_join(g, parts)) return false;
  for (GridPart& p : parts) {
    resize_with_headroom(p.to_grid, p.cell_keys.size());
    resize_with_headroom(p.before, p.cell_keys.size());
  }
  return true;
}

void grid_join_size_lists(SpatialGrid& g, std::span<const GridPart> parts) {
  // Every run's cells at most, written by number; the close trims them to the cells there are.
  std::size_t most = 0;
  for (const GridPart& p : parts) most += p.cell_keys.size();
  resize_with_headroom(g.cell_keys, most);
  resize_with_headroom(g.fill, most);
}

void grid_join_claim(SpatialGrid& g, const GridPart& part, uint32_t run, std::size_t first, std::size_t last) {
  uint32_t* const table = g.dense.data();
  for (std::size_t c = first; c < last; ++c) {
    std::atomic_ref<uint32_t> slot(table[dense_place(g, part.cell_keys[c])]);
    uint32_t seen = slot.load(std::memory_order_relaxed);
    while (seen > run && !slot.compare_exchange_weak(seen, run, std::memory_order_relaxed)) {
    }
  }
}

void grid_join_count(const SpatialGrid& g, GridPart& part, uint32_t run) {
  const uint32_t* const table = g.dense.data();
  resize_with_headroom(part.shared, part.cell_keys.size());
  uint32_t claimed = 0, shared = 0;
  for (std::size_t c = 0, cells = part.cell_keys.size(); c < cells; ++c) {
    if (table[dense_place(g, part.cell_keys[c])] == run) {
      ++claimed;
    } else {
      part.shared[shared++] = static_cast<uint32_t>(c);
    }
  }
  part.claimed = claimed;
  part.shared.resize(shared);
}

void grid_join_number(SpatialGrid& g, std::span<GridPart> parts, std::size_t run) {
  uint32_t cell = 0;
  for (std::size_t r = 0; r < run; ++r) cell += parts[r].claimed;
  GridPart& p = parts[run];
  uint32_t* const table = g.dense.data();
  const uint32_t* next_shared = p.shared.data();
  const uint32_t* const shared_end = next_shared + p.shared.size();
  for (std::size_t c = 0, cells = p.cell_keys.size(); c < cells; ++c) {
    if (next_shared != shared_end && *next_shared == c) {
      ++next_shared;
      continue;
    }
    const CellKey k = p.cell_keys[c];
    table[dense_place(g, k)] = cell;
    g.cell_keys[cell] = k;
    g.fill[cell] = p.counts[c];
    p.to_grid[c] = cell;
    p.before[c] = 0;
    ++cell;
  }
}

uint32_t grid_join_close(SpatialGrid& g, std::span<GridPart> parts) {
  const uint32_t* const table = g.dense.data();
  uint32_t cells = 0;
  for (GridPart& p : parts) {
    cells += p.claimed;
    // A shared cell's first run claimed it, and the runs between them come first here.
    for (const uint32_t c : p.shared) {
      const uint32_t cell = table[dense_place(g, p.cell_keys[c])];
      p.to_grid[c] = cell;
      p.before[c] = g.fill[cell];
      g.fill[cell] += p.counts[c];
    }
  }
  g.cell_keys.resize(cells);
  g.fill.resize(cells);
  uint32_t longest = 0;
  for (const uint32_t count : g.fill) longest = std::max(longest, count);
  close_join(g);
  return longest;
}

bool grid_begin_moving(SpatialGrid& g, std::span<const uint32_t> moved) {
  const std::size_t n = g.members.size();
  if (!g.dense_on || g.entries.size() != n || g.points.size() != n || g.entry_points.size() != n) return false;
  for (uint32_t m : moved) {
    std::size_t i = 0;
    if (!dense_index(g, g.keys[m], i)) return false;
  }
  const std::size_t old_cells = g.cell_keys.size();
  // Its cells are numbered as the members moved, not as a build numbers them.
  g.ranks_held = false;
  std::swap(g.cell_start, g.moved_start);
  const uint32_t* const old_start = g.moved_start.data();
  assign_with_headroom(g.moved_change, old_cells, 0);
  // Each mover leaves its cell for the cell of its key, which may be new: a new cell takes
  // its neighbours from the table, and they take it back at the opposite places.
  for (uint32_t m : moved) {
    bool opened = false;
    const uint32_t to = mover_cell(g, m, opened);
    if (opened) {
      g.moved_change.push_back(0);
      resize_with_headroom(g.around, g.cell_keys.size() * 9);
      dense_around(g, to);
      for (std::size_t k = 0; k < 9; ++k) {
        const uint32_t next = g.around[std::size_t{to} * 9 + k];
        if (k != 4 && next != NO_CELL) g.around[std::size_t{next} * 9 + 8 - k] = to;
      }
    }
    --g.moved_change[g.member_cell[m]];
    ++g.moved_change[to];
    g.member_cell[m] = to;
  }
  const std::size_t cells = g.cell_keys.size();
  resize_with_headroom(g.cell_start, cells + 1);
  uint32_t sum = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    g.cell_start[c] = sum;
    const uint32_t before = c < old_cells ? old_start[c + 1] - old_start[c] : 0u;
    sum += static_cast<uint32_t>(static_cast<int64_t>(before) + g.moved_change[c]);
  }
  g.cell_start[cells] = sum;
  // The moved members by their new cells, each cell's in ascending order (as `moved` is).
  assign_with_headroom(g.moved_in_start, cells + 1, 0u);
  for (uint32_t m : moved) ++g.moved_in_start[g.member_cell[m] + 1];
  for (std::size_t c = 0; c < cells; ++c) g.moved_in_start[c + 1] += g.moved_in_start[c];
  resize_with_headroom(g.moved_in, moved.size());
  for (uint32_t m : moved) g.moved_in[g.moved_in_start[g.member_cell[m]]++] = m;
  // Placing moved each cell's start up to its end, which is the next cell's start.
  for (std::size_t c = cells; c-- > 0;) g.moved_in_start[c + 1] = g.moved_in_start[c];
  g.moved_in_start[0] = 0;
  resize_with_headroom(g.moved_entries, n);
  resize_with_headroom(g.moved_points, n);
  return true;
}

void grid_move_cell(SpatialGrid& g, std::size_t c) {
  // The members that stayed, in their order, merged with those that came in, each with its
  // point as it is now. The cells as they were before the move end at the old starts' end.
  const uint32_t* const old_start = g.moved_start.data();
  const std::size_t old_cells = g.moved_start.size() - 1;
  uint32_t to = g.cell_start[c];
  const uint32_t* in = g.moved_in.data() + g.moved_in_start[c];
  const uint32_t* const in_end = g.moved_in.data() + g.moved_in_start[c + 1];
  if (c < old_cells) {
    for (uint32_t e = old_start[c]; e < old_start[c + 1]; ++e) {
      const uint32_t m = g.entries[e];
      if (g.member_cell[m] != c) continue;
      for (; in != in_end && *in < m; ++in, ++to) {
        g.moved_entries[to] = *in;
        g.moved_points[to] = g.points[*in];
      }
      g.moved_entries[to] = m;
      g.moved_points[to] = g.points[m];
      ++to;
    }
  }
  for (; in != in_end; ++in, ++to) {
    g.moved_entries[to] = *in;
    g.moved_points[to] = g.points[*in];
  }
}

void grid_end_moving(SpatialGrid& g) {
  take_back_aside(g.entry_points, g.entry_points_aside);
  std::swap(g.entries, g.moved_entries);
  std::swap(g.entry_points, g.moved_points);
}

bool grid_move_members(SpatialGrid& g, std::span<const uint32_t> moved) {
  if (!grid_begin_moving(g, moved)) return false;
  // Each cell's list again, with every point as it is now, on the pool cell by cell.
  for_each_item(grid_cell_count(g), g.members.size() >= POOLED_BUILD_MIN_MEMBERS,
                [&](std::size_t c) { grid_move_cell(g, c); }, BUILD_BLOCK / 8);
  grid_end_moving(g);
  return true;
}

void grid_cells_in_row_order(const SpatialGrid& g, std::vector<uint32_t>& order) {
  resize_with_headroom(order, grid_cell_count(g));
  if (g.dense_on) {
    // The dense table already lies in row order.
    std::size_t at = 0;
    const std::size_t size = static_cast<std::size_t>(g.dense_width) * g.dense_height;
    for (std::size_t i = 0; i < size; ++i) {
      if (g.dense[i] != NO_CELL) order[at++] = g.dense[i];
    }
    return;
  }
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<uint32_t>(c);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const CellKey& ka = g.cell_keys[a];
    const CellKey& kb = g.cell_keys[b];
    if (ka.kind != kb.kind) return ka.kind < kb.kind;
    return ka.y != kb.y ? ka.y < kb.y : ka.x < kb.x;
  });
}

uint32_t grid_cell_index(const SpatialGrid& g, CellKey key) {
  if (g.cell_keys.empty()) return NO_CELL;
  if (g.dense_on) {
    std::size_t i = 0;
    return dense_index(g, key, i) ? g.dense[i] : NO_CELL;
  }
  std::size_t mask = g.slots.size() - 1;
  std::size_t i = hash_key(key) & mask;
  while (g.slots[i] >= 0) {
    std::size_t c = static_cast<std::size_t>(g.slots[i]);
    if (g.cell_keys[c] == key) return static_cast<uint32_t>(c);
    i = (i + 1) & mask;
  }
  return NO_CELL;
}

std::span<const uint32_t> grid_cell(const SpatialGrid& g, CellKey key) {
  uint32_t c = grid_cell_index(g, key);
  if (c == NO_CELL) return {};
  return grid_cell_at(g, c);
}

CellRanges periodic_image_cells(float v, float r, float s, float e) {
  CellRanges out;
  float ee = std::max(e, 1.1920929e-7f);
  int32_t lowest = cell_coord(-ee, s);
  int32_t highest = cell_coord(ee, s);
  const float images[3] = {v - 2.0f * ee, v, v + 2.0f * ee};
  for (float image : images) {
    int32_t lo = std::max(cell_coord(image - r, s), lowest);
    int32_t hi = std::min(cell_coord(image + r, s), highest);
    if (hi < lo) continue;
    if (out.count > 0 &&
        static_cast<int64_t>(lo) <= static_cast<int64_t>(out.hi[out.count - 1]) + 1) {
      out.hi[out.count - 1] = std::max(out.hi[out.count - 1], hi);
      continue;
    }
    out.lo[out.count] = lo;
    out.hi[out.count] = hi;
    ++out.count;
  }
  return out;
}

}  // namespace sorvane
