// LBVH broad phase: Morton keys, the tree built over sorted keys, the bottom-up refit, and
// the traversal, whose pairs must equal the brute-force phase's under the same margin.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "broad_phase/host_domain.h"
#include "broad_phase/lbvh.h"
#include "broad_phase/pair_walk_width.h"
#include "broad_phase_scene.h"

namespace tarvik_test {
namespace {

const std::string kLbvh = "broad_phase::lbvh::";

// Same margin on both sides: the traversal's fixed 0.002, as a prediction distance.
constexpr float kLbvhMargin = 0.002f;

LbvhRun morton_only(Scene& s) {
  gpu::GpuStateCounts counts = state_counts(s.env_count, s.capacity, s.active, s.active, 0);
  LbvhRun r;
  r.domains.assign(s.env_count, gpu::GpuAabb{});
  r.keys.assign(s.env_count * s.capacity, 0xABCDu);
  launch(kLbvh + "gpu_lbvh_compute_domain",
         {storage(0, s.poses), storage(1, r.domains), uniform(2, counts)}, {1, s.env_count, 1});
  launch(kLbvh + "gpu_lbvh_compute_morton",
         {storage(0, s.poses), storage(1, r.domains), storage(2, r.keys), uniform(3, counts)},
         {1, s.env_count, 1});
  return r;
}

TEST(LbvhMorton, KeysInterleaveTheQuantisedCentres) {
  Scene s(1, 4, 3);
  s.poses[0] = pose_cs(1, 0, {0, 0});
  s.poses[1] = pose_cs(0, 1, {1, 1});
  s.poses[2] = pose_cs(1, 0, {0.5f, 0.25f});
  LbvhRun r = morton_only(s);
  EXPECT_EQ(r.domains[0].mins, glm::vec2(0, 0));
  EXPECT_EQ(r.domains[0].maxs, glm::vec2(1, 1));
  // x = 0x8000 on the even bits (bit 30), y = 0x4000 on the odd bits (bit 29).
  EXPECT_EQ(r.keys, (std::vector<uint32_t>{0u, 0xFFFFFFFFu, 0x60000000u, 0xABCDu}));
}

TEST(LbvhMorton, DegenerateAndEmptyDomains) {
  // Every centre on x = 3: that axis divides 0 by 0 and contributes 0 bits.
  Scene line(1, 2, 2);
  line.poses[0] = pose_cs(1, 0, {3, 0});
  line.poses[1] = pose_cs(1, 0, {3, 1});
  LbvhRun r = morton_only(line);
  EXPECT_EQ(r.keys, (std::vector<uint32_t>{0u, 0xAAAAAAAAu}));

  Scene empty(2, 2, 0);
  r = morton_only(empty);
  for (const gpu::GpuAabb& d : r.domains) {
    EXPECT_EQ(d.mins, glm::vec2(1e18f, 1e18f));
    EXPECT_EQ(d.maxs, glm::vec2(-1e18f, -1e18f));
  }
  EXPECT_EQ(r.keys, std::vector<uint32_t>(4, 0xABCDu));
}

// The CPU back end reduces the domains on the host; it must give the kernel's boxes bit for
// bit, NaN centres included (the comparisons keep or drop a NaN by its position, so the
// host must reduce in the kernel's order), over several environments, colliders that do
// not fill the 128 lanes and an environment count with no collider.
TEST(LbvhMorton, HostDomainsEqualTheKernel) {
  struct Case {
    uint32_t envs, capacity, n;
    std::vector<uint32_t> nan_at;  // pose slots whose translation becomes NaN
    // Every third collider's centre at x = +0 or -0 (by its block of 128), which compare
    // equal: the comparisons keep the later one, so the order shows in the sign.
    bool zeros = false;
    std::vector<uint32_t> low_at = {};  // pose slots whose centre's x becomes -1e6
  } cases[] = {{1, 300, 300, {}}, {3, 200, 150, {}}, {2, 50, 37, {5}},
               {1, 400, 400, {0, 129, 257}}, {2, 300, 300, {127, 300 * 2 - 1}}, {2, 8, 0, {}},
               {1, 128, 128, {127}},  // the last lane's NaN survives the halving
               {1, 700, 700, {}, true}, {2, 500, 500, {}, true},
               // a NaN forgets the lowest centre, taken earlier by the same lane
               {1, 500, 500, {255}, false, {127}}};
  uint32_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envs << " x " << c.n);
    Scene s(c.envs, c.capacity, c.n);
    for (gpu::GpuPose& p : s.poses) {
      seed = seed * 1664525u + 1013904223u;
      const float x = static_cast<float>(seed >> 8) / 65536.0f - 128.0f;
      seed = seed * 1664525u + 1013904223u;
      p = pose_cs(1, 0, {x, static_cast<float>(seed >> 9) / 4096.0f});
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t at : c.low_at) s.poses[at].translation.x = -1e6f;
    for (uint32_t at : c.nan_at) s.poses[at].translation = glm::vec2(nan, at % 2 ? nan : 1.0f);
    if (c.zeros) {
      for (uint32_t slot = 0; slot < s.poses.size(); ++slot) {
        glm::vec2& t = s.poses[slot].translation;
        const uint32_t i = slot / c.envs;
        t.x = std::abs(t.x) + 1.0f;
        if (i % 3 == 0) t.x = (i / 128) % 2 ? -0.0f : 0.0f;
      }
    }
    const LbvhRun kernel = morton_only(s);
    const gpu::GpuStateCounts counts = state_counts(c.envs, c.capacity, c.n, c.n, 0);
    // The colliders in one chunk, or in chunks of different sizes (empty ones too) folded
    // in any order.
    for (const std::vector<uint32_t>& cuts :
         {std::vector<uint32_t>{0, 1024}, {0, 128, 256, 384, 512, 1024}, {0, 0, 128, 384, 384, 1024}}) {
      SCOPED_TRACE(testing::Message() << cuts.size() - 1 << " chunks");
      const std::size_t lanes = c.envs * tarvik::kLbvhDomainLanes, chunks = cuts.size() - 1;
      std::vector<glm::vec2> lo(chunks * lanes, glm::vec2(5.0f));
      std::vector<glm::vec2> hi(lo.size(), glm::vec2(-5.0f));
      std::vector<uint8_t> flags(lo.size(), 0xFF);
      for (std::size_t b = chunks; b > 0; --b)
        tarvik::host_lbvh_domain_chunk(s.poses, counts, cuts[b - 1], cuts[b],
                                       std::span(lo).subspan((b - 1) * lanes, lanes),
                                       std::span(hi).subspan((b - 1) * lanes, lanes),
                                       std::span(flags).subspan((b - 1) * lanes, lanes));
      std::vector<gpu::GpuAabb> host(c.envs, gpu::GpuAabb{});
      tarvik::host_lbvh_domains_from_chunks(counts, static_cast<uint32_t>(chunks), lo, hi, flags, host);
      ASSERT_EQ(host.size(), kernel.domains.size());
      EXPECT_EQ(std::memcmp(host.data(), kernel.domains.data(), host.size() * sizeof(gpu::GpuAabb)), 0);
    }
  }
}

// Builds the tree over given sorted keys (environment 0, capacity n).
std::vector<gpu::GpuLbvhNode> build(const std::vector<uint32_t>& keys) {
  const uint32_t n = static_cast<uint32_t>(keys.size());
  std::vector<uint32_t> sorted = keys;
  std::vector<gpu::GpuLbvhNode> nodes(2 * n, gpu::GpuLbvhNode{{}, 0, 0, 0xEEu, 7u});
  gpu::GpuStateCounts counts = state_counts(1, n, n, n, 0);
  launch(kLbvh + "gpu_lbvh_build", {storage(0, sorted), storage(1, nodes), uniform(2, counts)},
         {1, 1, 1});
  return nodes;
}

// Every leaf reachable exactly once from the root, every child pointing back at its parent,
// every internal node covering a contiguous run of positions; returns the internal depth.
uint32_t check_tree(const std::vector<gpu::GpuLbvhNode>& nodes, uint32_t n) {
  std::vector<int> seen(n, 0);
  uint32_t deepest = 0;
  std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)> visit =
      [&](uint32_t node, uint32_t depth) -> std::pair<uint32_t, uint32_t> {
    if (node >= n - 1) {
      seen[node - (n - 1)] += 1;
      return {node - (n - 1), node - (n - 1)};
    }
    deepest = std::max(deepest, depth + 1);
    EXPECT_EQ(nodes[nodes[node].left].parent, node);
    EXPECT_EQ(nodes[nodes[node].right].parent, node);
    auto l = visit(nodes[node].left, depth + 1);
    auto r = visit(nodes[node].right, depth + 1);
    EXPECT_EQ(l.second + 1, r.first) << "node " << node;
    return {l.first, r.second};
  };
  auto range = visit(0, 0);
  EXPECT_EQ(range.first, 0u);
  EXPECT_EQ(range.second, n - 1);
  for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(seen[k], 1) << "leaf " << k;
  return deepest;
}

TEST(LbvhBuild, KarrasSplitsOnTheHighestDifferingBit) {
  std::vector<gpu::GpuLbvhNode> nodes = build({0, 1, 4, 5});
  EXPECT_EQ(nodes[0].left, 1u);  // positions 0-1
  EXPECT_EQ(nodes[0].right, 2u);  // positions 2-3
  EXPECT_EQ(nodes[1].left, 3u);
  EXPECT_EQ(nodes[1].right, 4u);
  EXPECT_EQ(nodes[2].left, 5u);
  EXPECT_EQ(nodes[2].right, 6u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(nodes[i].last_leaf, 0u);
  EXPECT_EQ(nodes[0].parent, 0xEEu);  // the root's parent is not written
  check_tree(nodes, 4);

  nodes = build({9, 9});
  EXPECT_EQ(nodes[0].left, 1u);
  EXPECT_EQ(nodes[0].right, 2u);
}

TEST(LbvhBuild, EqualKeysAreSplitByPosition) {
  for (uint32_t n : {2u, 3u, 5u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> keys(n, 0x1234u);
    check_tree(build(keys), n);
  }
  std::vector<uint32_t> mixed = {0, 0, 0, 3, 3, 7, 7, 7, 7, 0xFFFFFFFFu, 0xFFFFFFFFu};
  check_tree(build(mixed), static_cast<uint32_t>(mixed.size()));
}

// Mixed shapes in a square where about half of them touch a neighbour; random groups,
// shared bodies and exclusion ids, so the filters matter too.
Scene random_scene(uint32_t envs, uint32_t n, uint32_t seed) {
  Scene s(envs, n + 3, n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto below = [&](uint32_t m) { return static_cast<uint32_t>(rng() % m); };
  const float side = std::sqrt(float(n)) * 1.3f;
  for (uint32_t e = 0; e < envs; ++e)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t c = s.slot(e, i);
      s.poses[c] = pose(unit(rng) * 6.2831853f, {unit(rng) * side, unit(rng) * side});
      float kind = unit(rng);
      if (kind < 0.7f) s.shapes[c] = ball(0.2f + 0.4f * unit(rng));
      else if (kind < 0.85f) s.shapes[c] = cuboid(0.2f + 0.5f * unit(rng), 0.1f + 0.3f * unit(rng));
      else s.shapes[c] = capsule({-0.4f, 0}, {0.3f, 0.2f}, 0.1f + 0.2f * unit(rng));
      s.groups[c] = {1u + below(3), 1u + below(3), below(2)};
      s.parents[c] = {below(5) == 0 ? i / 2 : i, below(7) == 0 ? 1u + below(2) : 0u};
    }
  s.params.prediction_distance = kLbvhMargin;
  return s;
}

TEST(LbvhPairs, EqualTheBruteForcePairsOnRandomScenes) {
  struct Case {
    uint32_t envs, n;
  } cases[] = {{1, 2}, {1, 3}, {1, 65}, {1, 300}, {2, 257}, {3, 40}, {1, 1500}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envs << " environments of " << c.n << " colliders");
    Scene s = random_scene(c.envs, c.n, seed++);
    PairOutput bf = bf_pairs(s, 100000);
    LbvhRun lbvh = lbvh_pairs(s, 100000);
    EXPECT_EQ(lbvh.out.counter, bf.counter);
    EXPECT_EQ(lbvh.out.set(), bf.set());
    if (c.n >= 40) {
      EXPECT_GT(bf.counter, c.n / 8);  // the scenes do produce pairs
    }
    for (const auto& p : lbvh.out.set()) EXPECT_LT(p.first, p.second);
  }
}

// The CPU back end spreads the internal refit of one environment over many workgroups,
// which climb at once; the nodes must end as they do with the single workgroup per
// environment that the GPU runs, whichever climber reaches a node second.
uint32_t g_refit_groups = 1;
void launch_spread_refit(const std::string& path, std::initializer_list<KernelArg> args,
                         glm::uvec3 workgroups) {
  if (path.ends_with("gpu_lbvh_refit_internal")) workgroups.x = g_refit_groups;
  launch(path, args, workgroups);
}

TEST(LbvhRefit, SpreadOverWorkgroupsGivesTheSameNodes) {
  struct Case {
    uint32_t envs, n, groups;
  } cases[] = {{1, 1500, 3}, {1, 1500, 6}, {2, 700, 64}, {3, 257, 2}};
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envs << " x " << c.n << " over " << c.groups);
    Scene a = random_scene(c.envs, c.n, seed);
    Scene b = random_scene(c.envs, c.n, seed++);
    LbvhRun one = lbvh_pairs(a, 100000);
    g_refit_groups = c.groups;
    for (int rep = 0; rep < 4; ++rep) {
      LbvhRun spread = lbvh_pairs(b, 100000, launch_spread_refit);
      ASSERT_EQ(spread.nodes.size(), one.nodes.size());
      EXPECT_EQ(std::memcmp(spread.nodes.data(), one.nodes.data(),
                            one.nodes.size() * sizeof(gpu::GpuLbvhNode)),
                0);
      EXPECT_EQ(spread.out.set(), one.out.set());
    }
  }
}

// The CPU back end launches the pair search with fewer invocations than colliders, each
// taking a run of neighbours in Morton order (and several flushes of its pair buffer);
// the pairs must be those of one invocation per collider, none lost or repeated.
uint32_t g_query_groups = 1;
void launch_few_queries(const std::string& path, std::initializer_list<KernelArg> args,
                        glm::uvec3 workgroups) {
  if (path.ends_with("gpu_lbvh_find_collision_pairs")) workgroups.x = g_query_groups;
  launch(path, args, workgroups);
}

TEST(LbvhPairs, RunsOfCollidersPerInvocationFindTheSamePairs) {
  struct Case {
    uint32_t envs, n, groups;
  } cases[] = {{1, 1500, 1}, {1, 1500, 3}, {2, 700, 2}, {3, 257, 5}};
  uint32_t seed = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envs << " x " << c.n << " in " << c.groups);
    Scene a = random_scene(c.envs, c.n, seed);
    Scene b = random_scene(c.envs, c.n, seed++);
    LbvhRun one = lbvh_pairs(a, 100000);
    g_query_groups = c.groups;
    LbvhRun runs = lbvh_pairs(b, 100000, launch_few_queries);
    EXPECT_EQ(runs.out.counter, one.out.counter);
    EXPECT_EQ(runs.out.set(), one.out.set());
    EXPECT_EQ(runs.out.set().size(), std::size_t{one.out.counter});  // no pair twice
  }
}

TEST(LbvhPairs, TraversalUsesItsOwnFixedMargin) {
  struct Case {
    float gap;
    uint32_t bf, lbvh;
  } cases[] = {{0.01f, 1, 0}, {0.001f, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    Scene s(1, 2, 2);
    s.poses[1] = pose_cs(1, 0, {1.0f + c.gap, 0});  // two balls of radius 0.5
    EXPECT_EQ(bf_pairs(s, 8).counter, c.bf);
    LbvhRun r = lbvh_pairs(s, 8);
    EXPECT_EQ(r.out.counter, c.lbvh);
    if (c.lbvh == 1) {
      EXPECT_EQ(r.out.set(), (PairSet{{0u, 1u}}));
    }
  }
  Scene single(1, 1, 1);
  EXPECT_EQ(lbvh_pairs(single, 8).out.counter, 0u);
}

TEST(LbvhPairs, CounterKeepsCountingPastTheCapacity) {
  // 101 balls in a row, only neighbours touching: 100 pairs, room for 10.
  Scene s(1, 101, 101);
  for (uint32_t i = 0; i < 101; ++i) s.poses[i] = pose_cs(1, 0, {0.9f * i, 0.0f});
  LbvhRun all = lbvh_pairs(s, 200);
  ASSERT_EQ(all.out.counter, 100u);
  LbvhRun r = lbvh_pairs(s, 10);
  EXPECT_EQ(r.out.counter, 100u);
  PairSet stored = r.out.set();
  EXPECT_EQ(stored.size(), 10u);
  for (const auto& p : stored) EXPECT_TRUE(all.out.set().count(p));

  std::vector<uint32_t> counter = {r.out.counter};
  std::vector<gpu::DispatchIndirectArgs> args(1);
  gpu::GpuStateCounts counts = state_counts(1, 101, 101, 101, 10);
  launch(kLbvh + "gpu_flat_list_dispatch",
         {storage(0, counter), storage(1, args), uniform(2, counts)}, {1, 1, 1});
  EXPECT_EQ(args[0].x, 1u);
  EXPECT_EQ(args[0].y, 1u);
  EXPECT_EQ(args[0].z, 1u);
}

// 300 coinciding balls (one Morton key) below a chain of single-bit splits: centres at
// D * 2^-16 .. D / 2 on each axis give the keys 1, 2, 4, ..., 2^31, and a corner at (D, D)
// the key 0xFFFFFFFF. The cluster's leaves end up more than 32 levels below the root.
constexpr uint32_t kDeepCluster = 300;
constexpr float kDeepCorner = 32768.0f;

Scene deep_cluster_scene() {
  const uint32_t cluster = kDeepCluster, n = cluster + 33;
  const float D = kDeepCorner;
  Scene s(1, n, n);
  s.params.prediction_distance = kLbvhMargin;
  for (uint32_t i = 0; i < n; ++i) s.shapes[i] = ball(0.44f);
  for (uint32_t i = 0; i < cluster; ++i) s.poses[i] = pose_cs(1, 0, {0, 0});
  for (uint32_t j = 0; j < 16; ++j) {
    const float p = D * std::ldexp(1.0f, int(j) - 16);
    s.poses[cluster + 2 * j] = pose_cs(1, 0, {p, 0});
    s.poses[cluster + 2 * j + 1] = pose_cs(1, 0, {0, p});
  }
  s.poses[n - 1] = pose_cs(1, 0, {D, D});
  return s;
}

TEST(LbvhPairs, RefitReachesTheRootOfADegenerateDeepTree) {
  const uint32_t cluster = kDeepCluster, n = cluster + 33;
  const float D = kDeepCorner;
  Scene s = deep_cluster_scene();
  LbvhRun r = lbvh_pairs(s, 100000);
  EXPECT_GT(check_tree(r.nodes, n), 32u);
  EXPECT_EQ(r.nodes[0].last_leaf, n - 1);
  EXPECT_EQ(r.nodes[0].aabb.mins, glm::vec2(-0.44f, -0.44f));
  EXPECT_EQ(r.nodes[0].aabb.maxs, glm::vec2(D + 0.44f, D + 0.44f));
  PairOutput bf = bf_pairs(s, 100000);
  EXPECT_EQ(r.out.counter, bf.counter);
  EXPECT_EQ(r.out.set(), bf.set());
  EXPECT_GE(bf.counter, cluster * (cluster - 1) / 2);
}


// A linked tree: its nodes, each node's link, and the one-climb build's arrival words.
struct TreeArrays {
  std::vector<gpu::GpuLbvhNode> nodes;
  std::vector<uint32_t> skips, arrivals;
};

void build_in_passes(Scene& s, const LbvhRun& plain, TreeArrays& t) {
  const uint32_t E = s.env_count, n = s.active;
  gpu::GpuStateCounts counts = state_counts(E, s.capacity, n, n, 100000);
  std::vector<uint32_t> keys = plain.sorted_keys, values = plain.sorted_values;
  launch(kLbvh + "gpu_lbvh_build_linked",
         {storage(0, keys), storage(1, t.nodes), uniform(2, counts), storage(3, t.skips)},
         {lbvh_groups(n), E, 1});
  launch(kLbvh + "gpu_lbvh_refit_leaves",
         {storage(0, s.poses), storage(1, s.shapes), storage(2, values), storage(3, t.nodes),
          uniform(4, counts), storage(0, s.vertices, 1)},
         {lbvh_groups(n), E, 1});
  launch(kLbvh + "gpu_lbvh_refit_internal", {storage(0, t.nodes), uniform(1, counts)}, {1, E, 1});
}

// The CPU back end's build also links every node to where a pre-order walk goes on after
// its subtree, and its search follows those links instead of climbing from each leaf,
// several queries of a run at once, the later ones holding their pairs back. Later passes
// depend on the pairs' order, so each environment's pairs must come out in the order of
// the climbing search, not only as the same set (the deep cluster's queries fill their
// holds). Its queries share walks in groups, each keeping its own walk's course, which
// must hold where NaN boxes lie outside their parents' boxes or make them NaN too: in
// groups of sixteen where the processor allows it, and of four.
struct LinkedRun {
  std::vector<gpu::GpuLbvhNode> nodes;
  std::vector<uint32_t> skips, heads;
  PairOutput out;
};

LinkedRun linked_pairs(Scene& s, const LbvhRun& plain, uint32_t query_groups) {
  const uint32_t E = s.env_count, K = s.capacity, n = s.active;
  gpu::GpuStateCounts counts = state_counts(E, K, n, n, 100000);
  TreeArrays tree;
  tree.nodes.assign(2 * K * E, gpu::GpuLbvhNode{});
  tree.skips.assign(2 * K * E, 0xABCDu);
  build_in_passes(s, plain, tree);
  LinkedRun r;
  r.nodes = std::move(tree.nodes);
  r.skips = std::move(tree.skips);
  r.out.pairs.assign(100000, gpu::ColliderPair{});
  r.heads.assign(100000, 0u);
  std::vector<uint32_t> counter = {0};
  launch(kLbvh + "gpu_lbvh_find_collision_pairs_linked",
         {storage(0, r.nodes), storage(1, r.out.pairs), storage(2, counter), storage(3, s.groups),
          uniform(4, counts), storage(5, s.parents), storage(6, r.skips), storage(7, r.heads)},
         {query_groups, E, 1});
  r.out.counter = counter[0];
  return r;
}

// Environment e's pairs in list order (its workgroups run one after another only when it
// has one).
std::vector<std::pair<uint32_t, uint32_t>> env_pairs(const PairOutput& o, uint32_t envs, uint32_t e) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t i = 0; i < o.counter; ++i)
    if (o.pairs[i].first % envs == e) v.push_back({o.pairs[i].first, o.pairs[i].second});
  return v;
}

// Each node's pre-order successor outside its subtree, from the tree's child links.
std::vector<uint32_t> walk_successors(const std::vector<gpu::GpuLbvhNode>& nodes, uint32_t base,
                                      uint32_t n) {
  std::vector<uint32_t> order, size(2 * n - 1, 1), at(2 * n - 1, 0);
  std::function<void(uint32_t)> visit = [&](uint32_t node) {
    at[node] = static_cast<uint32_t>(order.size());
    order.push_back(node);
    if (node >= n - 1) return;
    visit(nodes[base + node].left);
    visit(nodes[base + node].right);
    size[node] = 1 + size[nodes[base + node].left] + size[nodes[base + node].right];
  };
  visit(0);
  std::vector<uint32_t> next(2 * n - 1);
  for (uint32_t node = 0; node < 2 * n - 1; ++node) {
    const uint32_t after = at[node] + size[node];
    next[node] = after < order.size() ? order[after] : 0xFFFFFFFFu;
  }
  return next;
}

// Every third collider NaN in x, every fifth in y (some in both): dense enough that some
// queries miss boxes of their own ancestors.
void put_nan_poses(Scene& s) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t e = 0; e < s.env_count; ++e)
    for (uint32_t i = 0; i < s.active; ++i) {
      gpu::GpuPose& p = s.poses[s.slot(e, i)];
      if (i % 3 == 1) p.translation.x = nan;
      if (i % 5 == 2) p.translation.y = nan;
    }
}

// A scene of the linked-tree tables: `envs` random environments of `n` colliders (or the
// deep cluster), some of them with NaN poses, searched or built in `groups` workgroups.
struct TreeCase {
  uint32_t envs, n, groups;
  bool deep, nan;
};

Scene case_scene(const TreeCase& c, uint32_t& seed) {
  Scene s = c.deep ? deep_cluster_scene() : random_scene(c.envs, c.n, seed++);
  if (c.nan) put_nan_poses(s);
  return s;
}

TEST(LbvhPairs, LinkedSearchFindsThePairsInTheClimbingOrder) {
  const TreeCase cases[] = {
      {1, 2, 1, false, false},    {1, 3, 1, false, false},   {1, 65, 1, false, false},
      {1, 1500, 1, false, false}, {3, 257, 1, false, false}, {1, 1500, 4, false, false},
      {2, 700, 3, false, false},  {1, 333, 1, true, false},  {1, 1500, 1, false, true},
      {2, 301, 1, false, true}};
  using tarvik_rbd_shaders2d::PairWalkForm;
  // Each form where the processor has it; a machine without one runs the next narrower.
  const std::pair<PairWalkForm, const char*> forms[] = {
      {PairWalkForm::sixteen, "walks of sixteen, "},
      {PairWalkForm::sixteen_in_halves, "walks of sixteen in halves, "},
      {PairWalkForm::four, "walks of four, "}};
  for (const auto& [form, form_name] : forms) {
    const PairWalkForm was = tarvik_rbd_shaders2d::limit_pair_walks(form);
    uint32_t seed = 51;
    for (const TreeCase& c : cases) {
      SCOPED_TRACE(testing::Message() << form_name << c.envs
                                      << " x " << c.n << " in " << c.groups
                                      << (c.deep ? ", deep" : "") << (c.nan ? ", NaN boxes" : ""));
      Scene s = case_scene(c, seed);
      g_query_groups = c.groups;
      LbvhRun plain = lbvh_pairs(s, 100000, launch_few_queries);
      LinkedRun linked = linked_pairs(s, plain, c.groups);
      ASSERT_EQ(linked.nodes.size(), plain.nodes.size());
      EXPECT_EQ(std::memcmp(linked.nodes.data(), plain.nodes.data(),
                            plain.nodes.size() * sizeof(gpu::GpuLbvhNode)),
                0);
      for (uint32_t e = 0; e < c.envs; ++e) {
        const uint32_t base = 2 * e * s.capacity;
        const std::vector<uint32_t> next = walk_successors(plain.nodes, base, s.active);
        for (uint32_t node = 0; node < 2 * s.active - 1; ++node)
          ASSERT_EQ(linked.skips[base + node], next[node]) << "env " << e << " node " << node;
      }
      EXPECT_EQ(linked.out.counter, plain.out.counter);
      // The blocks the heads note tile the pairs, and each holds only pairs that a query of
      // its workgroup found (the pair's collider that comes first in the leaf order).
      if (c.envs == 1) {
        std::vector<uint32_t> rank(s.capacity);
        for (uint32_t k = 0; k < s.active; ++k) rank[plain.sorted_values[k]] = k;
        const uint32_t invocations = c.groups * 64;
        const uint32_t per_group = 64 * ((s.active + invocations - 1) / invocations);
        uint32_t p = 0;
        while (p < linked.out.counter) {
          const uint32_t head = linked.heads[p];
          const uint32_t count = head & ((1u << tarvik::kLbvhHeadCountBits) - 1u);
          const uint32_t group = head >> tarvik::kLbvhHeadCountBits;
          ASSERT_GE(count, 1u) << "slot " << p;
          ASSERT_LE(count, 1024u) << "slot " << p;
          ASSERT_LT(group, c.groups) << "slot " << p;
          ASSERT_LE(p + count, linked.out.counter) << "slot " << p;
          for (uint32_t q = p; q < p + count; ++q) {
            const gpu::ColliderPair pair = linked.out.pairs[q];
            EXPECT_EQ(std::min(rank[pair.first], rank[pair.second]) / per_group, group)
                << "slot " << q;
          }
          p += count;
        }
      }
      if (c.groups == 1) {
        for (uint32_t e = 0; e < c.envs; ++e)
          EXPECT_EQ(env_pairs(linked.out, c.envs, e), env_pairs(plain.out, c.envs, e))
              << "env " << e;
      } else {
        EXPECT_EQ(linked.out.set(), plain.out.set());
      }
    }
    tarvik_rbd_shaders2d::limit_pair_walks(was);
  }
}

// The CPU back end builds the linked tree and fits its boxes in one climb from the leaves.
// Its nodes and links must equal, byte for byte, those of the top-down build, the leaf
// refit and the internal refit, whichever climber reaches a split second (the climb spread
// over several workgroups), with NaN boxes, equal keys and deep chains, and when the
// arrays still hold an earlier, larger tree (no stale word may survive where the passes
// write one, and none may be written where they leave the old one). Each build must leave
// every arrival word zero for the next.
void build_in_one_climb(Scene& s, const LbvhRun& plain, TreeArrays& t, uint32_t groups) {
  const uint32_t E = s.env_count, n = s.active;
  gpu::GpuStateCounts counts = state_counts(E, s.capacity, n, n, 100000);
  std::vector<uint32_t> keys = plain.sorted_keys, values = plain.sorted_values;
  launch(kLbvh + "gpu_lbvh_build_refit_linked",
         {storage(0, keys), storage(1, t.nodes), uniform(2, counts), storage(3, t.skips),
          storage(4, values), storage(5, s.poses), storage(6, s.shapes), storage(7, t.arrivals),
          storage(0, s.vertices, 1)},
         {groups, E, 1});
}

TEST(LbvhBuild, OneClimbGivesTheNodesAndLinksOfTheSeparatePasses) {
  const TreeCase cases[] = {
      {1, 1, 1, false, false},    {1, 2, 1, false, false},     {1, 3, 1, false, false},
      {1, 1500, 1, false, false}, {1, 1500, 24, false, false}, {3, 257, 5, false, false},
      {1, 333, 1, true, false},   {1, 333, 6, true, false},    {2, 700, 11, false, true}};
  uint32_t seed = 71;
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.envs << " x " << c.n << " over " << c.groups
                                    << (c.deep ? ", deep" : "") << (c.nan ? ", NaN boxes" : ""));
    Scene s = case_scene(c, seed);
    const uint32_t slots = 2 * s.capacity * s.env_count;
    TreeArrays passes, climb;
    // Both start from the same earlier tree: the whole scene's, then a smaller one's.
    passes.nodes.assign(slots, gpu::GpuLbvhNode{});
    passes.skips.assign(slots, 0xABCDu);
    climb = passes;
    climb.arrivals.assign(s.capacity * s.env_count, 0u);
    const uint32_t full = s.active;
    for (const uint32_t active : {full, std::max(1u, full * 2 / 3), full}) {
      SCOPED_TRACE(testing::Message() << active << " active");
      s.active = active;
      const LbvhRun plain = lbvh_pairs(s, 100000);
      build_in_passes(s, plain, passes);
      build_in_one_climb(s, plain, climb, c.groups);
      ASSERT_EQ(std::memcmp(climb.nodes.data(), passes.nodes.data(),
                            slots * sizeof(gpu::GpuLbvhNode)),
                0);
      EXPECT_EQ(climb.skips, passes.skips);
      EXPECT_EQ(climb.arrivals, std::vector<uint32_t>(climb.arrivals.size(), 0u));
    }
  }
}

}  // namespace
}  // namespace tarvik_test
