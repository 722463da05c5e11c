// Warm-start transfer on the CPU back end: impulses carried over by contact anchors within
// 0.1 on both bodies, the predecessor found through the shorter non-empty previous list,
// and colours seeded from the predecessor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>

#include "contact_rig.h"

namespace tarvik_test {
namespace {

const char* kWarmstart = "dynamics::warmstart";

// Previous and current constraints over a few bodies, with per-body lists of the previous
// step (a body is listed unless it is in `unlisted`, as fixed bodies are).
struct Steps {
  uint32_t bodies = 4;
  std::vector<uint32_t> unlisted;
  std::vector<GpuContactConstraint> prev, cur;
  std::vector<GpuContactConstraintBuilder> prev_b, cur_b;
  std::vector<uint32_t> prev_ends, prev_list, prev_colors, colors, colored;

  static GpuContactBuilderPoint point(glm::vec2 anchor) {
    GpuContactBuilderPoint bp{};
    bp.local_anchor1 = anchor;
    bp.local_anchor2 = -anchor;
    return bp;
  }
  static GpuContactConstraint constraint(uint32_t b1, uint32_t b2, uint32_t points) {
    GpuContactConstraint c{};
    c.body1 = b1;
    c.body2 = b2;
    c.point_count = points;
    return c;
  }
  void add_prev(uint32_t b1, uint32_t b2, std::vector<glm::vec2> anchors, uint32_t color = 1) {
    GpuContactConstraint c = constraint(b1, b2, uint32_t(anchors.size()));
    GpuContactConstraintBuilder b{};
    for (uint32_t k = 0; k < anchors.size(); ++k) {
      c.elements[k].normal_part.impulse = 10.0f * (prev.size() + 1) + k;
      c.elements[k].tangent_part.impulse = -(10.0f * (prev.size() + 1) + k);
      set_builder_point(c, b, k, point(anchors[k]));
    }
    prev.push_back(c);
    prev_b.push_back(b);
    prev_colors.push_back(color);
  }
  void add_cur(uint32_t b1, uint32_t b2, std::vector<glm::vec2> anchors) {
    GpuContactConstraint c = constraint(b1, b2, uint32_t(anchors.size()));
    GpuContactConstraintBuilder b{};
    for (uint32_t k = 0; k < anchors.size(); ++k) set_builder_point(c, b, k, point(anchors[k]));
    cur.push_back(c);
    cur_b.push_back(b);
  }
  void run() {
    std::vector<std::vector<uint32_t>> per(bodies);
    for (uint32_t i = 0; i < prev.size(); ++i)
      for (uint32_t b : {prev[i].body1, prev[i].body2})
        if (std::find(unlisted.begin(), unlisted.end(), b) == unlisted.end()) per[b].push_back(i);
    prev_ends.clear();
    prev_list.clear();
    for (auto& l : per) {
      prev_list.insert(prev_list.end(), l.begin(), l.end());
      prev_ends.push_back(uint32_t(prev_list.size()));
    }
    prev_list.push_back(0);
    if (prev.empty()) {
      prev.resize(1);
      prev_b.resize(1);
      prev_colors.resize(1);
    }
    uint32_t m = uint32_t(cur.size());
    GpuContactCounts counts{m, m, 0};
    colors.assign(m, 0);
    colored.assign(m, 0);
    Launch(kWarmstart, "gpu_transfer_warmstart_impulses")
        .bind(0, 0, prev_ends).bind(0, 1, prev_list).bind(0, 2, prev).bind(0, 3, prev_b)
        .bind(0, 4, cur).bind(0, 5, cur_b).uniform(0, 6, counts).run(groups(m));
    Launch(kWarmstart, "gpu_seed_colors_from_warmstart")
        .bind(0, 0, prev_ends).bind(0, 1, prev_list).bind(0, 2, prev).bind(0, 3, cur)
        .bind(0, 4, prev_colors).bind(0, 5, colors).bind(0, 6, colored).uniform(0, 7, counts)
        .run(groups(m));
  }
  // Workgroups of 64 that cover n constraints, as the step dispatches these kernels.
  static uint32_t groups(uint32_t n) { return std::max(1u, (n + 63) / 64); }
  float normal(uint32_t i, uint32_t e) const { return cur[i].elements[e].normal_part.impulse; }
  float tangent(uint32_t i, uint32_t e) const { return cur[i].elements[e].tangent_part.impulse; }
};

TEST(WarmstartTransfer, MatchesPointsByAnchorsOnBothBodies) {
  struct Case {
    const char* what;
    glm::vec2 moved;
    bool kept;
  } cases[] = {
      {"moved 0.05", {0.05f, 0.0f}, true},
      {"slid 0.2", {0.0f, 0.2f}, false},
      {"just under 0.1", {0.0f, 0.0999f}, true},
      {"0.1 exactly is too far", {0.1f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Steps s;
    s.add_prev(1, 2, {{0.0f, 0.5f}, {1.0f, 0.5f}});
    s.add_cur(1, 2, {glm::vec2(1.0f, 0.5f) + c.moved});
    s.run();
    EXPECT_EQ(s.normal(0, 0), c.kept ? 11.0f : 0.0f);
    EXPECT_EQ(s.tangent(0, 0), c.kept ? -11.0f : 0.0f);
    EXPECT_EQ(s.colors[0], 1u);  // the pair persists: its colour is seeded either way
    EXPECT_EQ(s.colored[0], 1u);
  }
}

TEST(WarmstartTransfer, LastOfSeveralMatchingPointsWins) {
  Steps s;
  s.add_prev(1, 2, {{0.0f, 0.0f}, {0.06f, 0.0f}});
  s.add_cur(1, 2, {{0.03f, 0.0f}, {5.0f, 5.0f}});
  s.run();
  EXPECT_EQ(s.normal(0, 0), 11.0f);
  EXPECT_EQ(s.normal(0, 1), 0.0f);
}

TEST(WarmstartTransfer, FindsThePredecessorOnlyForTheSameBodyOrder) {
  struct Case {
    const char* what;
    uint32_t b1, b2;
    std::vector<uint32_t> unlisted;
    float impulse;
    uint32_t color;
  } cases[] = {
      {"same pair", 1, 2, {}, 10.0f, 4},
      {"reversed pair", 2, 1, {}, 0.0f, 0},
      {"fixed wall first, found through the ball's list", 0, 3, {0}, 20.0f, 5},
      {"no contact before", 1, 3, {}, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Steps s;
    s.unlisted = c.unlisted;
    s.add_prev(1, 2, {{0.0f, 0.0f}}, 4);
    s.add_prev(0, 3, {{0.0f, 0.0f}}, 5);
    s.add_prev(3, 2, {{0.0f, 0.0f}}, 6);  // makes body 3's list longer than the wall's
    s.add_cur(c.b1, c.b2, {{0.0f, 0.0f}});
    s.run();
    EXPECT_EQ(s.normal(0, 0), c.impulse);
    EXPECT_EQ(s.colors[0], c.color);
    EXPECT_EQ(s.colored[0], c.color != 0 ? 1u : 0u);
  }
}

TEST(WarmstartSeed, TakesOnlyColoursBetweenOneAnd63) {
  struct Case {
    uint32_t prev_color;
    bool seeded;
  } cases[] = {{0, false}, {1, true}, {63, true}, {64, false}, {0x80000001u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev_color);
    Steps s;
    s.add_prev(1, 2, {{0.0f, 0.0f}}, c.prev_color);
    s.add_cur(1, 2, {{0.0f, 0.0f}});
    s.add_cur(1, 2, {});  // no points: nothing to transfer or seed
    s.run();
    EXPECT_EQ(s.colors[0], c.seeded ? c.prev_color : 0u);
    EXPECT_EQ(s.colored[0], c.seeded ? 1u : 0u);
    EXPECT_EQ(s.colors[1], 0u);
    EXPECT_EQ(s.normal(1, 0), 0.0f);
  }
}

// The CPU back end's constraint set-up carries the warm start into each constraint as it
// builds it, reading the previous step's constraints as its keeping pass copies them: it
// must leave every constraint, builder, colour and flag as the set-up followed by the
// transfer, the colouring reset and the seed do over the whole constraints. Random steps
// over a few bodies (poses held between the steps) give persisting, reversed, repeated and
// new body pairs, constraints without points, a fixed (unlisted) body, points near and far
// from their predecessors, and previous colours inside and outside 1..63; the colour
// arrays start with stale values. Rounds 20-23 and 28-31 hold more constraints than a
// workgroup has lanes (the last workgroup short), in both steps.
// From round 24 on, each ordered body pair comes at most once in the previous step, as when
// every body has one collider, and the set-up is told so: it then looks for predecessors by
// their place first. The current constraints follow the previous ones with some left out
// and new ones put in, and end with new pairs whose records lie just past the kept ones (an
// older step's); two fixed bodies touch, listed under neither.
TEST(WarmstartTransferAndSeed, TheSetUpCarryingItEqualsTheThreeLaunches) {
  const char* kSolver = "dynamics::solver";
  std::mt19937 rng(5);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto unit = [&] { return 0.001f * float(below(1000)); };
  // Constraints that took impulses and colours from a predecessor: the rounds must reach
  // the paths that carry something, not only those that find nothing.
  uint32_t carried = 0, seeded = 0;
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    const bool guessed = round >= 24;
    const bool many = (round >= 20 && round < 24) || round >= 28;
    auto fixed = [&](uint32_t b) { return b == 0 || (guessed && b == 1); };
    const uint32_t bodies = many ? 40 : 6;
    std::vector<GpuPose> poses(bodies);
    std::vector<GpuVelocity> vels(bodies);
    std::vector<GpuMassProperties> mprops(bodies);
    for (uint32_t b = 0; b < bodies; ++b) {
      poses[b] = pose(4.0f * unit(), 4.0f * unit(), 6.0f * unit());
      vels[b].linear = {unit() - 0.5f, unit() - 0.5f};
      vels[b].angular = unit() - 0.5f;
      // A fixed body is listed under itself: it has no list.
      mprops[b].inv_mass = glm::vec2(fixed(b) ? 0.0f : 1.0f + unit());
      mprops[b].inv_inertia = fixed(b) ? 0.0f : 2.0f + unit();
      mprops[b].com = poses[b].translation;
    }
    GpuSimParams params = default_params();
    // Points on a coarse grid, so that many come back within 0.1 of one before.
    auto manifolds = [&](uint32_t n) {
      std::vector<GpuContactManifold> v(n);
      for (GpuContactManifold& m : v) {
        m.bodies[0] = below(bodies);
        m.bodies[1] = (m.bodies[0] + 1 + below(bodies - 1)) % bodies;
        m.colliders = ColliderPair{m.bodies[0], m.bodies[1]};
        const float a = 6.3f * unit();
        m.normal = {std::cos(a), std::sin(a)};
        m.point_count = below(3);
        for (uint32_t k = 0; k < m.point_count; ++k) {
          m.points[k].point = {0.05f * float(below(6)), 0.05f * float(below(6))};
          m.points[k].dist = -0.01f * float(below(3));
        }
        m.friction = 0.5f;
        m.restitution = 0.1f * float(below(3));
      }
      return v;
    };
    auto set_up = [&](std::vector<GpuContactManifold>& m, std::vector<GpuContactConstraint>& c,
                      std::vector<GpuContactConstraintBuilder>& b, GpuContactCounts& counts) {
      Launch(kSolver, "gpu_solver_init_constraints")
          .bind(0, 0, m).bind(0, 1, c).bind(0, 2, b).uniform(0, 3, counts)
          .bind(1, 0, poses).bind(1, 1, poses).bind(1, 2, vels).bind(1, 3, mprops)
          .uniform(1, 4, params).run(Steps::groups(counts.total));
    };

    // The previous step: its constraints, with impulses and colours of their own, listed
    // under their bodies as the list count and list pass leave them, and kept.
    std::vector<GpuContactManifold> prev_m = manifolds(many ? 130 + below(60) : 3 + below(12));
    // The guessed rounds' pairs: the previous step's from a shuffled pool of all ordered
    // pairs, the current step's after them in order.
    std::vector<std::pair<uint32_t, uint32_t>> pool, cur_pairs;
    if (guessed) {
      for (uint32_t a = 0; a < bodies; ++a)
        for (uint32_t b = 0; b < bodies; ++b)
          if (a != b) pool.emplace_back(a, b);
      std::shuffle(pool.begin(), pool.end(), rng);
      // The two fixed bodies touching.
      std::iter_swap(std::find(pool.begin(), pool.end(), std::make_pair(0u, 1u)),
                     pool.begin() + below(uint32_t(prev_m.size())));
      std::size_t fresh = prev_m.size();
      for (std::size_t i = 0; i < prev_m.size(); ++i) {
        prev_m[i].bodies[0] = pool[i].first;
        prev_m[i].bodies[1] = pool[i].second;
        const uint32_t r = below(10);
        if (r >= 2) cur_pairs.push_back(pool[i]);
        if (r == 0 && fresh + 3 < pool.size()) cur_pairs.push_back(pool[fresh++]);
      }
      for (int k = 0; k < 3; ++k) cur_pairs.push_back(pool[fresh++]);
      // Neighbours found in the other order: the predecessor lies behind the last one found.
      for (std::size_t i = 1; i < cur_pairs.size(); ++i)
        if (below(6) == 0) std::swap(cur_pairs[i - 1], cur_pairs[i]);
      for (GpuContactManifold& m : prev_m) m.colliders = ColliderPair{m.bodies[0], m.bodies[1]};
    }
    const uint32_t p = uint32_t(prev_m.size());
    GpuContactCounts prev_counts{p, p, 0};
    std::vector<GpuContactConstraint> prev(p);
    std::vector<GpuContactConstraintBuilder> prev_b(p);
    // A constraint without points keeps the bodies an earlier step wrote, here its own.
    for (uint32_t i = 0; i < p; ++i) {
      prev[i].body1 = prev_m[i].bodies[0];
      prev[i].body2 = prev_m[i].bodies[1];
    }
    set_up(prev_m, prev, prev_b, prev_counts);
    const uint32_t colours[] = {0, 1, 5, 63, 64, 0x80000003u};
    std::vector<uint32_t> prev_colors(p);
    std::vector<std::vector<uint32_t>> per(bodies);
    for (uint32_t i = 0; i < p; ++i) {
      for (auto& e : prev[i].elements) {
        e.normal_part.impulse = 10.0f * float(i + 1);
        e.tangent_part.impulse = -10.0f * float(i + 1);
      }
      prev_colors[i] = colours[below(6)];
      if (prev[i].point_count == 0) continue;
      for (uint32_t b : {prev[i].body1, prev[i].body2})
        if (!fixed(b)) per[b].push_back(i);
    }
    std::vector<uint32_t> prev_ends, prev_list;
    for (const auto& l : per) {
      prev_list.insert(prev_list.end(), l.begin(), l.end());
      prev_ends.push_back(uint32_t(prev_list.size()));
    }
    prev_list.push_back(0);
    std::vector<GpuWarmstartContact> kept(p);
    Launch(kWarmstart, "gpu_keep_warmstart_contacts")
        .bind(0, 0, prev).bind(0, 1, prev_b).bind(0, 2, kept).uniform(0, 3, prev_counts)
        .run(Steps::groups(p));

    std::vector<GpuContactManifold> cur_m =
        manifolds(guessed ? uint32_t(cur_pairs.size()) : many ? 130 + below(60) : 1 + below(14));
    const uint32_t m = uint32_t(cur_m.size());
    for (uint32_t i = 0; i < uint32_t(cur_pairs.size()); ++i) {
      cur_m[i].bodies[0] = cur_pairs[i].first;
      cur_m[i].bodies[1] = cur_pairs[i].second;
      cur_m[i].colliders = ColliderPair{cur_pairs[i].first, cur_pairs[i].second};
      // An older step's record of the new pair, past the kept ones.
      if (i + 3 >= m) {
        GpuWarmstartContact older{};
        older.body1 = cur_pairs[i].first;
        older.body2 = cur_pairs[i].second;
        older.point_count = 2;
        older.points[0].normal_impulse = 7.0f;
        older.points[1].normal_impulse = 7.0f;
        kept.push_back(older);
        prev_colors.push_back(5);
      }
    }
    GpuContactCounts counts{m, m, 0};
    std::vector<uint32_t> stale(m);
    for (uint32_t& v : stale) v = below(70);

    std::vector<GpuContactConstraint> three(m), one(m);
    std::vector<GpuContactConstraintBuilder> three_b(m), one_b(m);
    std::vector<uint32_t> colors3 = stale, colored3 = stale, colors1 = stale, colored1 = stale;
    set_up(cur_m, three, three_b, counts);
    Launch(kWarmstart, "gpu_transfer_warmstart_impulses")
        .bind(0, 0, prev_ends).bind(0, 1, prev_list).bind(0, 2, prev).bind(0, 3, prev_b)
        .bind(0, 4, three).bind(0, 5, three_b).uniform(0, 6, counts).run(Steps::groups(m));
    Launch("dynamics::coloring", "gpu_reset_topo_gc")
        .bind(0, 0, colors3).bind(0, 1, colored3).bind(0, 2, three).uniform(0, 3, counts)
        .run(Steps::groups(m));
    Launch(kWarmstart, "gpu_seed_colors_from_warmstart")
        .bind(0, 0, prev_ends).bind(0, 1, prev_list).bind(0, 2, prev).bind(0, 3, three)
        .bind(0, 4, prev_colors).bind(0, 5, colors3).bind(0, 6, colored3).uniform(0, 7, counts)
        .run(Steps::groups(m));

    std::vector<uint32_t> sides(2 * m), list_map(bodies);
    std::iota(list_map.begin(), list_map.end(), 0u);
    GpuStateCounts state{};
    state.env_count = 1;
    state.capacity = bodies;
    state.active_colliders = bodies;
    state.active_bodies = bodies;
    state.kept_unique_contacts = guessed ? p : 0;
    Launch(kSolver, "gpu_solver_init_constraints_noting_sides")
        .bind(0, 0, cur_m).bind(0, 1, one).bind(0, 2, one_b).uniform(0, 3, counts)
        .bind(1, 0, poses).bind(1, 1, poses).bind(1, 2, vels).bind(1, 3, mprops)
        .uniform(1, 4, params).bind(2, 0, sides).bind(2, 1, list_map).uniform(2, 2, state)
        .bind(2, 3, prev_ends).bind(2, 4, prev_list).bind(2, 5, kept).bind(2, 6, prev_colors)
        .bind(2, 7, colors1).bind(2, 8, colored1)
        .run(Steps::groups(m));

    EXPECT_EQ(std::memcmp(one.data(), three.data(), m * sizeof(GpuContactConstraint)), 0);
    EXPECT_EQ(std::memcmp(one_b.data(), three_b.data(), m * sizeof(GpuContactConstraintBuilder)), 0);
    EXPECT_EQ(colors1, colors3);
    EXPECT_EQ(colored1, colored3);
    for (uint32_t i = 0; i < m; ++i) {
      if (three[i].point_count == 0) continue;
      if (three[i].elements[0].normal_part.impulse != 0.0f) ++carried;
      if (colors3[i] != 0) ++seeded;
    }
  }
  EXPECT_GT(carried, 0u);
  EXPECT_GT(seeded, 0u);
}

TEST(WarmstartTransfer, RestingBallKeepsItsImpulseAcrossSteps) {
  // A ball at rest on a fixed floor: from the second step on, the contact starts with the
  // impulse that holds it up (m g dt per substep) instead of zero.
  ContactRig rig;
  rig.add_body(cuboid(5.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
  rig.add_body(ball(0.5f), pose(0.0f, 0.495f), 1.0f, 2.0f);
  rig.allocate(8);
  for (int k = 0; k < 30; ++k) rig.step();
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  rig.warmstart_and_color();
  ASSERT_EQ(rig.constraints[0].point_count, 1u);
  EXPECT_NEAR(rig.constraints[0].elements[0].normal_part.impulse, 9.81f / 240.0f, 2e-3f);
  EXPECT_EQ(rig.colors[0], rig.prev_colors[0]);
}

}  // namespace
}  // namespace tarvik_test
