// Constraint colouring and colour buckets on the CPU back end: greedy colours and their
// masks, fixed bodies, zero-point constraints, whole piles (no colour shares a movable
// body), the buckets' layout, and constraints the colouring leaves in conflict, which the
// conflict mark keeps out of the buckets and the serial sweep solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "contact_rig.h"

namespace tarvik_test {
namespace {

const char* kColoring = "dynamics::coloring";
const char* kBuckets = "dynamics::color_buckets";
constexpr uint32_t kConflictMark = 0x80000000u;

// Constraints given by their body pairs; bodies listed unless fixed (list slot = body).
struct Graph {
  std::vector<GpuContactConstraint> constraints;
  std::vector<bool> fixed;
  std::vector<uint32_t> ends, list, map, colors, colored, completion{0};
  GpuContactCounts counts{};

  Graph(uint32_t bodies, std::vector<uint32_t> fixed_bodies) : fixed(bodies, false), map(bodies) {
    for (uint32_t b : fixed_bodies) fixed[b] = true;
    std::iota(map.begin(), map.end(), 0u);
  }
  uint32_t add(uint32_t b1, uint32_t b2, uint32_t points = 1) {
    GpuContactConstraint c{};
    c.body1 = b1;
    c.body2 = b2;
    c.point_count = points;
    constraints.push_back(c);
    return uint32_t(constraints.size() - 1);
  }
  void build_lists() {
    uint32_t m = uint32_t(constraints.size());
    counts = {m, m, 0};
    std::vector<std::vector<uint32_t>> per(fixed.size());
    for (uint32_t i = 0; i < m; ++i) {
      if (constraints[i].point_count == 0) continue;
      for (uint32_t b : {constraints[i].body1, constraints[i].body2})
        if (!fixed[b]) per[b].push_back(i);
    }
    ends.clear();
    list.clear();
    for (auto& l : per) {
      list.insert(list.end(), l.begin(), l.end());
      ends.push_back(uint32_t(list.size()));
    }
    list.push_back(0);  // never empty
    colors.assign(m, 0);
    colored.assign(m, 0);
  }
  void reset() {
    Launch(kColoring, "gpu_reset_topo_gc")
        .bind(0, 0, colors).bind(0, 1, colored).bind(0, 2, constraints).uniform(0, 3, counts)
        .run(groups64(counts.total));
  }
  void step_kernel() {
    Launch(kColoring, "gpu_step_graph_coloring_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
        .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts).bind(0, 7, map)
        .run(groups64(counts.total));
  }
  void pass() {
    Launch(kColoring, "gpu_reset_completion_flag_topo_gc").bind(0, 0, completion).run(1);
    step_kernel();
    Launch(kColoring, "gpu_fix_conflicts_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
        .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts).bind(0, 7, map)
        .run(groups64(counts.total));
  }
  // The repair's CPU form, reading each constraint's list slots from `sides` (the
  // solver's list count leaves the slot, or all ones for a side without a list).
  void repair_by_sides() {
    std::vector<uint32_t> sides(2 * constraints.size() + 1, 0xFFFFFFFFu);
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].point_count == 0) continue;
      if (!fixed[constraints[i].body1]) sides[2 * i] = map[constraints[i].body1];
      if (!fixed[constraints[i].body2]) sides[2 * i + 1] = map[constraints[i].body2];
    }
    Launch(kColoring, "gpu_fix_conflicts_by_sides_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, sides).bind(0, 3, colors)
        .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts)
        .run(groups64(counts.total));
  }
  // The CPU back end's repair after a pass that coloured: one walk per body's list.
  void repair_by_lists() {
    GpuStateCounts state{};
    state.env_count = 1;
    state.active_bodies = uint32_t(fixed.size());
    Launch(kColoring, "gpu_fix_conflicts_by_lists_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, colors).bind(0, 3, colored)
        .uniform(0, 4, state).run(groups64(state.active_bodies));
  }
  void repair() {
    Launch(kColoring, "gpu_fix_conflicts_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
        .bind(0, 4, colored).bind(0, 5, completion).uniform(0, 6, counts).bind(0, 7, map)
        .run(groups64(counts.total));
  }
  void flag_conflicts() {
    Launch(kColoring, "gpu_flag_color_conflicts_topo_gc")
        .bind(0, 0, ends).bind(0, 1, list).bind(0, 2, constraints).bind(0, 3, colors)
        .uniform(0, 4, counts).bind(0, 5, map).run(groups64(counts.total));
  }
};

TEST(Coloring, ThreeConstraintsOnOneBodyTakeThreeColours) {
  Graph g(4, {1, 2, 3});
  for (uint32_t f : {1u, 2u, 3u}) g.add(0, f);
  g.build_lists();
  g.reset();
  for (int p = 0; p < 4; ++p) g.pass();
  EXPECT_EQ(std::set<uint32_t>(g.colors.begin(), g.colors.end()), (std::set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(g.completion[0], 3u);  // the last pass coloured nothing: the largest colour
}

// The CPU back end's repairs read list slots from the sides the list count notes, or walk
// each body's list once (after a pass that coloured, so with the flag clear): on a random
// graph with fixed bodies, constraints without points and colours that clash everywhere
// (also past the 64 colours of the list walk's mask), they must un-colour exactly what the
// repair through the records does, and raise the completion flag alike after a pass that
// coloured nothing.
TEST(Coloring, RepairBySidesAndByListsUncolourWhatTheRepairByBodiesDoes) {
  std::mt19937 rng(5);
  const std::vector<uint32_t> few = {1, 2, 3, 4, 5};
  const std::vector<uint32_t> wide = {1, 2, 31, 32, 33, 63, 64, 65, 96};
  for (uint32_t flag : {0u, 2u}) {
    for (const std::vector<uint32_t>* palette : {&few, &wide}) {
      SCOPED_TRACE(testing::Message() << "flag " << flag << ", colours " << palette->size());
      Graph g(40, {0, 1, 2});
      std::uniform_int_distribution<uint32_t> body(0, 39), points(0, 4),
          colour(0, uint32_t(palette->size()));
      for (int k = 0; k < 300; ++k) {
        const uint32_t a = body(rng), b = body(rng);
        if (a != b) g.add(a, b, std::min(points(rng), 2u));
      }
      g.build_lists();
      for (std::size_t i = 0; i < g.constraints.size(); ++i) {
        const uint32_t pick = colour(rng);
        g.colors[i] = g.constraints[i].point_count == 0 || pick == 0 ? 0 : (*palette)[pick - 1];
        g.colored[i] = 1;
      }
      Graph h = g;
      g.completion[0] = h.completion[0] = flag;
      g.repair();
      h.repair_by_sides();
      EXPECT_EQ(g.colored, h.colored);
      EXPECT_EQ(g.completion, h.completion);
      if (flag == 0) {
        EXPECT_GT(std::count(g.colored.begin(), g.colored.end(), 0u), 20);
        Graph l = h;
        l.colored.assign(l.colored.size(), 1);
        l.repair_by_lists();
        EXPECT_EQ(l.colored, g.colored);
      } else {
        EXPECT_EQ(g.completion[0], palette->back());
      }
    }
  }
}

TEST(Coloring, TakesTheLowestColourNoNeighbourHolds) {
  struct Case {
    const char* what;
    std::vector<uint32_t> neighbour_colors;
    uint32_t expected;
  } cases[] = {
      {"1, 2 and 32 in use", {1, 2, 32}, 3},
      {"1 to 31 and 33 in use", {}, 32},
      {"1 to 33 in use", {}, 34},
      // A full 64-bit mask: the search goes past it and sees the colours there.
      {"1 to 64 in use", {}, 65},
      {"1 to 63, 65 and 96 in use", {65, 96}, 64},
      {"1 to 95 in use", {}, 96},
  };
  cases[1].neighbour_colors.push_back(33);
  for (uint32_t c = 1; c <= 31; ++c) cases[1].neighbour_colors.push_back(c);
  for (uint32_t c = 1; c <= 33; ++c) cases[2].neighbour_colors.push_back(c);
  for (uint32_t c = 1; c <= 64; ++c) cases[3].neighbour_colors.push_back(c);
  for (uint32_t c = 1; c <= 63; ++c) cases[4].neighbour_colors.push_back(c);
  for (uint32_t c = 1; c <= 95; ++c) cases[5].neighbour_colors.push_back(c);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t n = uint32_t(c.neighbour_colors.size());
    std::vector<uint32_t> fixed_bodies;
    for (uint32_t k = 0; k <= n; ++k) fixed_bodies.push_back(k + 1);
    Graph g(n + 2, fixed_bodies);
    for (uint32_t k = 0; k <= n; ++k) g.add(0, k + 1);  // all share movable body 0
    g.build_lists();
    for (uint32_t k = 0; k < n; ++k) {
      g.colors[k + 1] = c.neighbour_colors[k];
      g.colored[k + 1] = 1;  // settled: keep their colours
    }
    g.step_kernel();
    EXPECT_EQ(g.colors[0], c.expected);
    EXPECT_EQ(g.colored[0], 1u);
    EXPECT_EQ(g.completion[0], 0u);
  }
}

// A body with more contacts than the 64-bit mask has colours (a big ball buried in small
// ones). The passes must settle to a proper colouring: when colours past 63 were folded
// into the mask, two such constraints kept picking the same colour after every repair, the
// completion flag never rose and the colour capacity grew on every read-back.
TEST(Coloring, BodyWithMoreContactsThanMaskColoursSettles) {
  constexpr uint32_t kContacts = 80;
  std::vector<uint32_t> fixed_bodies;
  for (uint32_t k = 1; k <= kContacts; ++k) fixed_bodies.push_back(k);
  Graph g(kContacts + 1, fixed_bodies);
  for (uint32_t k = 1; k <= kContacts; ++k) g.add(0, k);
  g.build_lists();
  g.reset();
  int passes = 0;
  for (; passes < 3 * int(kContacts); ++passes) {
    g.pass();
    if (g.completion[0] != 0) break;
  }
  ASSERT_NE(g.completion[0], 0u) << "still colouring after " << passes << " passes";
  std::set<uint32_t> distinct(g.colors.begin(), g.colors.end());
  EXPECT_EQ(distinct.size(), kContacts);  // all share body 0
  EXPECT_EQ(*distinct.begin(), 1u);
  // Lowest free colours: no colour past the contact count, and the flag is the largest.
  EXPECT_EQ(*distinct.rbegin(), kContacts);
  EXPECT_EQ(g.completion[0], kContacts);
}

TEST(Coloring, FixedBodiesNeverSeparateConstraints) {
  Graph g(3, {0});
  g.add(0, 1);
  g.add(2, 0);
  uint32_t empty = g.add(1, 2, 0);  // nothing to solve
  g.build_lists();
  g.reset();
  for (int p = 0; p < 3; ++p) g.pass();
  EXPECT_EQ(g.colors[0], 1u);
  EXPECT_EQ(g.colors[1], 1u);
  EXPECT_EQ(g.colors[empty], 0u);
  EXPECT_EQ(g.completion[0], 1u);
}

// Every colour bucket of a coloured rig: no two entries share a movable body, and every
// constraint with points is in exactly one bucket or left for the serial sweep.
void expect_buckets_sound(const ContactRig& rig) {
  std::map<uint32_t, uint32_t> where;  // constraint -> colour of its bucket
  uint32_t begin = 0;
  for (uint32_t b = 0; b < rig.buckets.size(); ++b) {
    std::set<uint32_t> bodies;
    for (uint32_t s = begin; s < rig.buckets[b]; ++s) {
      uint32_t i = rig.colored_list[s];
      EXPECT_TRUE(where.emplace(i, b).second) << "constraint " << i << " bucketed twice";
      EXPECT_EQ(rig.colors[i], b) << "constraint " << i;
      const GpuContactConstraint& c = rig.constraints[i];
      for (uint32_t body : {c.body1, c.body2}) {
        if (rig.local_mprops[body].inv_mass == glm::vec2(0.0f)) continue;
        EXPECT_TRUE(bodies.insert(body).second) << "colour " << b << " shares body " << body;
      }
    }
    begin = rig.buckets[b];
  }
  for (uint32_t i = 0; i < rig.counts.total; ++i) {
    if (rig.constraints[i].point_count == 0) continue;
    uint32_t c = rig.colors[i];
    bool bucketed = c > 0 && c < rig.color_slots() - 1;
    EXPECT_EQ(where.count(i), bucketed ? 1u : 0u) << "constraint " << i;
  }
}

TEST(Coloring, PileColouringSeparatesEveryMovableBody) {
  ContactRig rig;
  rig.color_capacity = 16;
  rig.add_body(cuboid(30.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
  rig.add_body(cuboid(0.5f, 20.0f), pose(-15.5f, 10.0f), 0.0f, 0.0f);
  for (int row = 0; row < 12; ++row)
    for (int col = 0; col < 30; ++col)
      rig.add_body(ball(0.44f), pose(-14.5f + col * 0.88f + (row % 2) * 0.44f, 0.43f + row * 0.762f),
                   1.0f, 1.0f);
  rig.allocate(2048);
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  ASSERT_GT(rig.counts.total, 800u);
  uint32_t flag = rig.warmstart_and_color();
  EXPECT_GT(flag, 2u);  // complete: the largest colour in use
  EXPECT_LT(flag, rig.color_slots() - 1);  // so every colour is bucketed
  expect_buckets_sound(rig);
  for (uint32_t i = 0; i < rig.counts.total; ++i) EXPECT_LT(rig.colors[i], kConflictMark) << i;

  // The next step starts from the previous colours and keeps them.
  rig.end_step();
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  EXPECT_GT(rig.warmstart_and_color(), 2u);
  expect_buckets_sound(rig);
}

TEST(ColorBuckets, BucketsByColourAndEnvironment) {
  // Two environments, colour slots 8: colours 1 to 6 are bucketed, 7 and up are not.
  std::vector<GpuContactConstraint> constraints(6);
  uint32_t body1[] = {3, 0, 5, 2, 7, 9};
  std::vector<uint32_t> colors{2, 2, 7, 1, 6, 0};
  for (int i = 0; i < 6; ++i) {
    constraints[i].body1 = body1[i];
    constraints[i].point_count = 1;
  }
  GpuContactCounts counts{6, 6, 0};
  GpuStateCounts st{};
  st.env_count = 2;
  st.color_slots = 8;
  std::vector<uint32_t> buckets(16, 77u), sorted(6, 99u);
  Launch(kBuckets, "gpu_color_buckets_reset").bind(0, 0, buckets).run(1);
  EXPECT_EQ(buckets, std::vector<uint32_t>(16, 0u));
  Launch(kBuckets, "gpu_color_buckets_count")
      .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
      .uniform(0, 4, st).run(1);
  std::vector<uint32_t> expected_counts(16, 0u);
  expected_counts[2 * 2 + 1] = 1;  // colour 2, odd body: environment 1
  expected_counts[2 * 2 + 0] = 1;
  expected_counts[1 * 2 + 0] = 1;
  expected_counts[6 * 2 + 1] = 1;
  EXPECT_EQ(buckets, expected_counts);
  exclusive_scan_in_place(buckets, buckets.size());
  Launch(kBuckets, "gpu_color_buckets_scatter")
      .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
      .bind(0, 4, sorted).uniform(0, 5, st).run(1);
  EXPECT_EQ(sorted[0], 3u);  // colour 1, environment 0
  EXPECT_EQ(sorted[1], 1u);  // colour 2, environment 0
  EXPECT_EQ(sorted[2], 0u);  // colour 2, environment 1 (bucket 5)
  EXPECT_EQ(sorted[3], 4u);  // colour 6, environment 1
  EXPECT_EQ(buckets[5], 3u);  // each entry ends as its bucket's end
  EXPECT_EQ(buckets[15], 4u);
}

// Many buckets over several workgroups: more (colour, environment) buckets than one
// workgroup's tally of the native form holds, so some are added item by item. Every
// bucketed constraint lands once, in its own bucket's run, and each entry ends at its end.
TEST(ColorBuckets, ManyBucketsAcrossWorkgroupsEachHoldExactlyTheirConstraints) {
  // Colours 1 to slots - 2 are bucketed per environment. The native form counts the
  // buckets below 64 in a row of its own and looks up the rest by search, and a workgroup
  // with more of those than its table holds adds the extra ones item by item: 36 buckets
  // (all in the row), 96 (a third past 64), and one environment's long tail of colours.
  struct Case {
    uint32_t envs, slots;
  } cases[] = {{3, 12}, {8, 12}, {1, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.envs << " environments, " << c.slots << " slots");
    const uint32_t n = 300, envs = c.envs, slots = c.slots;
    std::vector<GpuContactConstraint> constraints(n);
    std::vector<uint32_t> colors(n);
    uint32_t x = 12345u;
    for (uint32_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      constraints[i].body1 = (x >> 8) % 97u;
      constraints[i].point_count = 1;
      colors[i] = (x >> 20) % (slots + 1);  // 0, slots - 1 and slots are not bucketed
    }
    GpuContactCounts counts{n, n, 0};
    GpuStateCounts st{};
    st.env_count = envs;
    st.color_slots = slots;
    const uint32_t size = slots * envs;
    std::vector<uint32_t> buckets(size, 0u), sorted(n, 0xFFFFFFFFu);
    std::vector<std::multiset<uint32_t>> want(size);
    for (uint32_t i = 0; i < n; ++i)
      if (colors[i] != 0 && colors[i] < slots - 1)
        want[colors[i] * envs + constraints[i].body1 % envs].insert(i);
    const uint32_t groups = (n + 63) / 64;
    Launch(kBuckets, "gpu_color_buckets_count")
        .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
        .uniform(0, 4, st).run(groups);
    for (uint32_t b = 0; b < size; ++b) EXPECT_EQ(buckets[b], want[b].size()) << "bucket " << b;
    exclusive_scan_in_place(buckets, buckets.size());
    const std::vector<uint32_t> starts = buckets;
    Launch(kBuckets, "gpu_color_buckets_scatter")
        .bind(0, 0, colors).bind(0, 1, constraints).uniform(0, 2, counts).bind(0, 3, buckets)
        .bind(0, 4, sorted).uniform(0, 5, st).run(groups);
    for (uint32_t b = 0; b < size; ++b) {
      ASSERT_EQ(buckets[b], starts[b] + want[b].size()) << "bucket " << b;
      const std::multiset<uint32_t> got(sorted.begin() + starts[b], sorted.begin() + buckets[b]);
      EXPECT_EQ(got, want[b]) << "bucket " << b;
    }
  }
}

// A box resting on a fixed floor through two manifolds of the same body pair (two
// colliders of one body), falling and turning. `colors` are the constraint colours as the
// colouring passes leave them.
struct TwoContactBox {
  ContactRig rig;
  explicit TwoContactBox(std::vector<uint32_t> colors) {
    rig.add_body(cuboid(5.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
    rig.add_body(cuboid(0.5f, 0.5f), pose(0.0f, 0.49f), 1.0f, 3.0f);
    rig.vels[1] = GpuVelocity{{0.3f, -1.0f}, 0.5f, 0};
    rig.allocate(8);
    for (uint32_t k = 0; k < 2; ++k) {
      GpuContactManifold& m = rig.manifolds[k];
      m.points[0] = {{k == 0 ? -0.5f : 0.5f, 0.5f}, -0.01f, 0};
      m.normal = {0.0f, 1.0f};
      m.point_count = 1;
      m.colliders = {0, 1};
      m.bodies[0] = 0;
      m.bodies[1] = 1;
      m.friction = 0.5f;
    }
    rig.counts = {2, 2, 0};
    rig.manifold_args = {1, 1, 1};
    rig.prepare();
    rig.colors = colors;
    rig.colors.resize(rig.constraints.size());
    rig.index_uniforms.resize(rig.color_slots() + 1);
    std::iota(rig.index_uniforms.begin(), rig.index_uniforms.end(), 0u);
  }
  void flag_and_bucket() {
    Launch(kColoring, "gpu_flag_color_conflicts_topo_gc")
        .bind(0, 0, rig.list_ends).bind(0, 1, rig.list).bind(0, 2, rig.constraints)
        .bind(0, 3, rig.colors).uniform(0, 4, rig.counts).bind(0, 5, rig.list_map).run(1);
    rig.build_buckets();
  }
};

TEST(ColoringConflicts, SharedColourIsMarkedAndSolvedSerially) {
  // Two seeds of one body pair both carry colour 1; the conflict-free order for comparison
  // solves constraint 1 in colour 1 and constraint 0 after it.
  TwoContactBox conflicted({1, 1});
  conflicted.flag_and_bucket();
  EXPECT_EQ(conflicted.rig.colors[0], 1u | kConflictMark);  // the lower index yields
  EXPECT_EQ(conflicted.rig.colors[1], 1u);
  expect_buckets_sound(conflicted.rig);

  TwoContactBox separated({2, 1});
  separated.flag_and_bucket();
  EXPECT_EQ(separated.rig.colors[0], 2u);

  for (bool biased : {true, false}) {
    conflicted.rig.sweep(biased);
    separated.rig.sweep(biased);
  }
  for (uint32_t i = 0; i < 2; ++i) {
    const auto& a = conflicted.rig.constraints[i].elements[0];
    const auto& b = separated.rig.constraints[i].elements[0];
    EXPECT_GT(a.normal_part.impulse, 0.0f) << "constraint " << i;
    EXPECT_EQ(a.normal_part.impulse, b.normal_part.impulse) << "constraint " << i;
    EXPECT_EQ(a.tangent_part.impulse, b.tangent_part.impulse) << "constraint " << i;
  }
  EXPECT_EQ(conflicted.rig.solver_vels[1].linear, separated.rig.solver_vels[1].linear);
  EXPECT_EQ(conflicted.rig.solver_vels[1].angular, separated.rig.solver_vels[1].angular);
}

TEST(ColoringConflicts, ConstraintsLeftUncolouredAreStillSolved) {
  // No pass ran (colour capacity exhausted): nothing is bucketed, the serial sweep solves
  // both contacts.
  TwoContactBox none({0, 0});
  none.flag_and_bucket();
  EXPECT_EQ(none.rig.buckets.back(), 0u);
  none.rig.sweep(false);
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_GT(none.rig.constraints[i].elements[0].normal_part.impulse, 0.0f) << "constraint " << i;
  EXPECT_GT(none.rig.solver_vels[1].linear.y, -1.0f);
}

TEST(ColoringConflicts, PassesThatRunOutLeaveNoSharedBucket) {
  // One pass over a chain: neighbours coloured in the same pass may clash; after the last
  // pass the mark separates them.
  ContactRig rig;
  rig.color_capacity = 1;
  rig.add_body(cuboid(30.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
  for (int row = 0; row < 6; ++row)
    for (int col = 0; col < 20; ++col)
      rig.add_body(ball(0.44f), pose(col * 0.88f + (row % 2) * 0.44f, 0.43f + row * 0.762f), 1.0f, 1.0f);
  rig.allocate(1024);
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  uint32_t flag = rig.warmstart_and_color();
  EXPECT_EQ(flag, 0u);  // still colouring when the passes ran out
  expect_buckets_sound(rig);
  uint32_t left_out = 0;
  for (uint32_t i = 0; i < rig.counts.total; ++i) left_out += rig.colors[i] == 0 || rig.colors[i] >= rig.color_slots() - 1;
  EXPECT_GT(left_out, 0u);
}

}  // namespace
}  // namespace tarvik_test
