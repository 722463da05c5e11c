// The colour capacity of a settling pile stepped through the step driver: a big ball
// buried in a few thousand small ones of two radii, so that one body carries more contacts
// than a 64-colour mask can tell apart. The colouring must settle every step and stay
// proper, and the capacity the read-back grows must stop near the colours the graph needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "scene_fixture.h"

namespace tarvik::testing {
namespace {

constexpr uint32_t kConflictMark = 0x80000000u;

struct LastColouring {
  uint32_t max_run = 0;     // most constraints on one movable body
  uint32_t max_colour = 0;  // without the conflict mark
  uint32_t clashes = 0;     // bucketed neighbours of one colour
  uint32_t marked = 0;
};

// The step swaps its lists and colours at the end, so the last step's colouring sits in the
// "prev" ones; its constraints lie where last_step_constraints says.
LastColouring inspect(const RbdState& s) {
  namespace c = sorvane::compute;
  const auto counts = c::array_read_as<rec::GpuContactCounts>(s.contact_counts)[0];
  const auto cons = c::array_read_as<rec::GpuContactConstraint>(last_step_constraints(s));
  const auto ends = c::array_read_as<uint32_t>(s.prev_body_constraint_offsets);
  const auto ids = c::array_read_as<uint32_t>(s.prev_body_constraint_ids);
  const auto map = c::array_read_as<uint32_t>(s.solver_body_ids);
  const auto colours = c::array_read_as<uint32_t>(s.prev_constraint_colors);
  const uint32_t bucketed_end = s.color_capacity + 2;
  LastColouring out;
  // The slots in use: the ends past them are not the step's to write.
  const std::size_t used = std::min<std::size_t>(ends.size(), std::size_t{s.env_count} * s.num_active_bodies);
  for (uint32_t r = 0; r < used; ++r)
    out.max_run = std::max(out.max_run, ends[r] - (r == 0 ? 0 : ends[r - 1]));
  for (uint32_t i = 0; i < counts.total; ++i) {
    if (cons[i].point_count == 0) continue;
    const uint32_t ci = colours[i];
    if (ci & kConflictMark) {
      ++out.marked;
      continue;
    }
    out.max_colour = std::max(out.max_colour, ci);
    if (ci == 0 || ci >= bucketed_end) continue;
    for (uint32_t b : {cons[i].body1, cons[i].body2}) {
      const uint32_t r = map[b];
      for (uint32_t e = r == 0 ? 0 : ends[r - 1]; e < ends[r]; ++e)
        if (ids[e] > i && colours[ids[e]] == ci) ++out.clashes;
    }
  }
  return out;
}

TEST(ColourCapacity, StaysNearTheColoursABuriedBigBallNeeds) {
  Scene s(4096);
  const float half = 14.0f;
  s.box(half, 70.0f);
  // Big enough that the ball's run stays well past 64 however the pile settles: its
  // settling differs a little with the number of threads, and a ball of 8 came to 64-74.
  s.radius = 10.0f;
  s.ball({0.0f, 10.01f});
  uint32_t placed = 0;
  for (uint32_t row = 0; placed < 3000; ++row) {
    for (float x = -half + 0.35f + (row % 2 ? 0.3f : 0.0f); x <= half - 0.35f && placed < 3000;
         x += 0.6f, ++placed) {
      s.radius = placed % 3 == 0 ? 0.22f : 0.28f;
      s.ball({x, 21.0f + row * 0.55f});
    }
  }
  uint32_t worst_run = 0;
  for (int i = 0; i < 240; ++i) {
    ASSERT_TRUE(s.step().ok()) << "step " << i;
    worst_run = std::max(worst_run, inspect(*s.world.state).max_run);
  }
  const RbdState& st = *s.world.state;
  const LastColouring last = inspect(st);
  // The pile must actually test the wide case: some body needs more than 63 colours.
  ASSERT_GT(worst_run, 64u);
  EXPECT_EQ(last.clashes, 0u);
  EXPECT_EQ(last.marked, 0u);
  // The last step's passes settled: the flag holds the largest colour in use.
  const uint32_t flag = sorvane::compute::array_read_as<uint32_t>(st.coloring_complete)[0];
  EXPECT_EQ(flag, last.max_colour);
  // A constraint picks the smallest colour none of its neighbours holds, and it has at most
  // 2 * run - 2 of them, so no colour exceeds 2 * worst_run - 1; the capacity follows the
  // highest colour seen, one growth step of 5 past it at most.
  EXPECT_LE(st.color_capacity, 2 * worst_run - 1 + 5);
  EXPECT_LE(last.max_colour, st.color_capacity + 1);  // every colour is swept
}

}  // namespace
}  // namespace tarvik::testing
