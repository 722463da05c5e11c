// A kind's attraction entries laid out by rows against the grid built from the same
// inputs: every search meets the same entries in the same order either way, so the pull
// sums have the same bits. Clouds near the origin and far out (coarse rounding), a
// lattice on the cell edges, searches from outside the box, scattered clouds (no rows)
// and a rebuild of smaller rows over larger ones. The four-lane sums also match the
// scalar law's, term by term.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulation/attraction_rows.h"
#include "simulation/neighbour_passes.h"

namespace sorvane {
namespace {

constexpr uint32_t KIND = 3;

struct Cloud {
  std::vector<Vec2> points;
  std::vector<uint32_t> ids;  // ascending, with gaps (other kinds' particles)
};

Cloud make_cloud(std::size_t n, Vec2 centre, float side, bool lattice, uint32_t seed) {
  Cloud c;
  auto unit = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Vec2 at;
    if (lattice && i % 2 == 0) {  // step 0.5 on cells of 1.0: half the points on cell edges
      const std::size_t k = i / 2, columns = static_cast<std::size_t>(side / 0.5f);
      at = {static_cast<float>(k % columns) * 0.5f, static_cast<float>(k / columns) * 0.5f};
    } else {
      at = {unit() * side, unit() * side};
    }
    c.points.push_back({centre.x + at.x - side / 2.0f, centre.y + at.y - side / 2.0f});
    c.ids.push_back(static_cast<uint32_t>(3 * i + i % 3));
  }
  return c;
}

void build(const Cloud& c, float cell, SpatialGrid& grid, AttractionRows& rows) {
  begin_grid(grid, cell);
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    grid_add_point(grid, c.ids[i], cell_of(c.points[i], cell, KIND), c.points[i]);
  }
  // The rows come from the grid's inputs, which the grid's own build then takes.
  build_attraction_rows(grid, rows);
  build_grid(grid);
}

bool same_bits(Vec2 a, Vec2 b) { return std::memcmp(&a, &b, sizeof(Vec2)) == 0; }

// Every search from the cloud's points and from points around and outside its box: the
// entries met and the pulls summed, by rows and by the grid's cells.
void expect_rows_match_grid(const Cloud& c, const SpatialGrid& grid, const AttractionRows& rows,
                            float reach, Vec2 centre, float side) {
  const WorldBounds bounds{std::fabs(centre.x) + side + 100.0f,
                           std::fabs(centre.y) + side + 100.0f};
  const AttractionRows off;
  std::vector<Vec2> from = c.points;
  for (float fx : {-0.7f, -0.45f, 0.0f, 0.45f, 0.7f}) {
    for (float fy : {-0.7f, -0.45f, 0.0f, 0.45f, 0.7f}) {
      from.push_back({centre.x + fx * side, centre.y + fy * side});
    }
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    const Vec2 p = from[i];
    const uint32_t self = i < c.ids.size() ? c.ids[i] : UINT32_MAX;
    std::vector<uint32_t> by_rows, by_cells;
    for_each_attraction_entry(grid, rows, p, reach, KIND, bounds,
                              [&](uint32_t id, Vec2) { by_rows.push_back(id); });
    for_each_attraction_entry(grid, off, p, reach, KIND, bounds,
                              [&](uint32_t id, Vec2) { by_cells.push_back(id); });
    ASSERT_EQ(by_rows, by_cells) << i;
    // Pulls from all partners, and from the later ones only (the own kind's turn), on
    // masses of 1 (whose division is skipped) and 1.2, strong enough that some reach the
    // cap: by rows, by cells, and by the scalar law term by term in the search's order.
    for (uint32_t below : {0u, self == UINT32_MAX ? 0u : self}) {
      for (float mass : {1.0f, 1.2f}) {
        const float strength = 400.0f;
        Vec2 a{0.25f, -0.5f}, b{0.25f, -0.5f}, scalar{0.25f, -0.5f};
        add_attraction_from_grid(grid, rows, KIND, p, self, below, reach, strength, mass, bounds,
                                 a);
        add_attraction_from_grid(grid, off, KIND, p, self, below, reach, strength, mass, bounds,
                                 b);
        for_each_attraction_entry(grid, off, p, reach, KIND, bounds, [&](uint32_t id, Vec2 at) {
          const Vec2 z = at - p;
          const float q = length_squared(z);
          if (id == self || id < below || !(q > 1e-6f && q < reach * reach)) return;
          const float len = std::sqrt(q);
          const Vec2 term = z * (strength * std::clamp(1.0f - len / reach, 0.0f, 1.0f) / len);
          scalar += limit_vector(term, 240.0f) / mass;
        });
        ASSERT_TRUE(same_bits(a, b)) << i << " below " << below << ": " << a.x << " " << b.x;
        ASSERT_TRUE(same_bits(a, scalar)) << i << " below " << below << " mass " << mass;
      }
    }
  }
}

TEST(AttractionRows, SearchesMeetTheGridsEntriesInItsOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    Vec2 centre;
    float side;
    float cell;
    float reach;
    bool lattice;
  };
  const Case cases[] = {
      {"random cloud", 900, {0.3f, -0.2f}, 24.0f, 1.0f, 3.0f, false},
      {"lattice on the cell edges", 900, {0.0f, 0.0f}, 20.0f, 1.0f, 3.0f, true},
      {"far out, coarse rounding", 900, {40000.3f, -25000.7f}, 24.0f, 1.0f, 3.0f, true},
      {"reach below one cell", 600, {-5.0f, 7.0f}, 16.0f, 1.0f, 0.6f, false},
      {"wide cells, long reach", 700, {2.0f, 1.0f}, 30.0f, 4.0f, 12.0f, true},
      {"one entry", 1, {1.0f, 1.0f}, 1.0f, 1.0f, 3.0f, false},
      // Cells at the end of the cell range: their rows are cut one by one.
      {"saturated cells", 300, {3.0e9f, -3.0e9f}, 24.0f, 1.0f, 3.0f, false},
      {"columns past the four-wide floor's range", 300, {1.5e9f, 7.0f}, 24.0f, 1.0f, 3.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cloud cloud = make_cloud(c.n, c.centre, c.side, c.lattice, 777u);
    SpatialGrid grid;
    AttractionRows rows;
    build(cloud, c.cell, grid, rows);
    ASSERT_TRUE(rows.on);
    expect_rows_match_grid(cloud, grid, rows, c.reach, c.centre, c.side);
  }
}

TEST(AttractionRows, RebuiltOverLargerRowsOrTurnedOffForScatteredClouds) {
  SpatialGrid grid;
  AttractionRows rows;
  // A wide cloud, then a small one in fewer cells: nothing of the first may show.
  const Cloud wide = make_cloud(1500, {0.0f, 0.0f}, 40.0f, false, 5u);
  build(wide, 1.0f, grid, rows);
  ASSERT_TRUE(rows.on);
  const Cloud small = make_cloud(300, {3.0f, -2.0f}, 9.0f, true, 9u);
  build(small, 1.0f, grid, rows);
  ASSERT_TRUE(rows.on);
  expect_rows_match_grid(small, grid, rows, 3.0f, {3.0f, -2.0f}, 9.0f);
  // Two clumps far apart fill no compact box: the searches read the grid's cells.
  Cloud scattered = make_cloud(200, {-3000.0f, 0.0f}, 8.0f, false, 11u);
  const Cloud other = make_cloud(200, {3000.0f, 50.0f}, 8.0f, false, 13u);
  for (std::size_t i = 0; i < other.points.size(); ++i) {
    scattered.points.push_back(other.points[i]);
    scattered.ids.push_back(scattered.ids.back() + 1 + other.ids[i]);
  }
  build(scattered, 1.0f, grid, rows);
  EXPECT_FALSE(rows.on);
  // Rows built again afterwards hold the new cloud only.
  build(small, 1.0f, grid, rows);
  ASSERT_TRUE(rows.on);
  expect_rows_match_grid(small, grid, rows, 3.0f, {3.0f, -2.0f}, 9.0f);
}

}  // namespace
}  // namespace sorvane
