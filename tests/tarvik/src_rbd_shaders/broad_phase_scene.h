// Collider sets for the broad-phase tests and benchmarks, in the layout the kernels read
// (global index = local index * env_count + environment), with the brute-force and LBVH
// pipelines run end to end on the CPU back end.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kernel_launch.h"

namespace tarvik_test {

inline gpu::GpuShape ball(float r) {
  gpu::GpuShape s{};
  // The shape tag travels as raw bits in a float lane, so it has to be written with a bit cast; a
  // numeric conversion would store another pattern.
  s.a = {r, 0, 0, std::bit_cast<float>(gpu::SHAPE_BALL)};
  return s;
}
inline gpu::GpuShape cuboid(float hx, float hy) {
  gpu::GpuShape s{};
  s.a = {hx, hy, 0, std::bit_cast<float>(gpu::SHAPE_CUBOID)};
  return s;
}
inline gpu::GpuShape capsule(glm::vec2 a, glm::vec2 b, float r) {
  gpu::GpuShape s{};
  // The end points take the xy lanes of `a` and `b`. The tag occupies `a.w`, so the radius goes to
  // `b.w`, unlike the ball's, which sits in `a.x`.
  s.a = {a.x, a.y, 0, std::bit_cast<float>(gpu::SHAPE_CAPSULE)};
  s.b = {b.x, b.y, 0, r};
  return s;
}
inline gpu::GpuShape shape_with_tag(uint32_t tag) {
  gpu::GpuShape s{};
  s.a.w = std::bit_cast<float>(tag);
  return s;
}

struct Scene {
  uint32_t env_count = 1;
  uint32_t capacity = 0;  // per environment
  uint32_t active = 0;    // active colliders per environment
  std::vector<gpu::GpuPose> poses;
  std::vector<gpu::GpuShape> shapes;
  std::vector<gpu::GpuCollisionGroups> groups;
  std::vector<gpu::GpuColliderParent> parents;
  std::vector<glm::vec2> vertices = {glm::vec2(0.0f)};  // never empty, as the state keeps it
  gpu::GpuSimParams params{};

  // Fills the whole capacity, not just the active part, with balls of radius 0.5 at the origin, so
  // a test overwrites only what it cares about.
  Scene(uint32_t envs, uint32_t cap, uint32_t n) : env_count(envs), capacity(cap), active(n) {
    poses.assign(envs * cap, pose_cs(1, 0, {0, 0}));
    shapes.assign(envs * cap, ball(0.5f));
    groups.assign(envs * cap, gpu::GpuCollisionGroups{0xFFFFFFFFu, 0xFFFFFFFFu, 0u});
    parents.resize(envs * cap);
    // Each collider gets its own body, the local index i / envs, because two colliders on one body
    // are filtered out. The zero exclusion id excludes nothing.
    for (uint32_t i = 0; i < envs * cap; ++i) parents[i] = {i / envs, 0u};
    params.length_unit = 1.0f;
    params.prediction_distance = 0.02f;
  }
  // With two environments, local collider 2 of environment 1 is at 2 * 2 + 1 = 5.
  uint32_t slot(uint32_t env, uint32_t local) const { return local * env_count + env; }
};

using PairSet = std::set<std::pair<uint32_t, uint32_t>>;

struct PairOutput {
  std::vector<gpu::ColliderPair> pairs;
  uint32_t counter = 0;
  // Invocations may append in any order, so results are compared as a set. That hides duplicates,
  // which is why tests also check `counter`.
  PairSet set() const {
    PairSet s;
    // The counter can exceed the room in the list, so it is clamped before indexing: a count of 5
    // with two stored pairs reads two.
    for (uint32_t i = 0; i < std::min<uint32_t>(counter, uint32_t(pairs.size())); ++i)
      s.insert({pairs[i].first, pairs[i].second});
    return s;
  }
};

inline std::vector<gpu::GpuAabb> bf_boxes(Scene& s, Launcher run = launch) {
  // Boxes come out blocked by environment, e * capacity + i, unlike the interleaved inputs. They
  // start at zero, so a box the kernel skips stays recognisable.
  std::vector<gpu::GpuAabb> boxes(s.env_count * s.capacity, gpu::GpuAabb{});
  gpu::GpuStateCounts counts = state_counts(s.env_count, s.capacity, s.active, s.active, 0);
  run("broad_phase::brute_force::gpu_bf_compute_aabbs",
         {storage(0, s.poses), storage(1, s.shapes), storage(2, boxes), uniform(3, counts),
          storage(0, s.vertices, 1)},
         groups_for_threads("broad_phase::brute_force::gpu_bf_compute_aabbs",
                            s.active * s.env_count));
  return boxes;
}

inline PairOutput bf_pairs(Scene& s, uint32_t pair_capacity, Launcher run = launch) {
  std::vector<gpu::GpuAabb> boxes = bf_boxes(s, run);
  PairOutput out;
  // At least one element is kept so that a capacity of 0 still binds a real buffer; the kernel
  // gets the true capacity through the counts.
  out.pairs.assign(std::max(pair_capacity, 1u), gpu::ColliderPair{});
  std::vector<uint32_t> counter = {0};
  gpu::GpuStateCounts counts = state_counts(s.env_count, s.capacity, s.active, s.active, pair_capacity);
  // Sized for active * active candidates in each environment, for example 2 * 3 * 3 = 18 for two
  // environments of three colliders.
  run("broad_phase::brute_force::gpu_bf_find_pairs",
         {storage(0, boxes), storage(1, out.pairs), storage(2, counter), storage(3, s.groups),
          uniform(4, counts), storage(5, s.parents), uniform(6, s.params)},
         groups_for_threads("broad_phase::brute_force::gpu_bf_find_pairs",
                            s.env_count * s.active * s.active));
  out.counter = counter[0];
  return out;
}

// Workgroups along x for the grid-stride LBVH kernels: enough to spread the work over the
// pool, few enough that every invocation also loops (which the tests rely on).
inline uint32_t lbvh_groups(uint32_t n) { return std::clamp((n + 63) / 64, 1u, 64u); }

// The LBVH pipeline as the step runs it on the CPU back end: the keys are sorted on the
// host with a stable sort (the radix-sort kernels are checked on their own).
struct LbvhRun {
  // The intermediate arrays are kept beside the result so that a test can inspect a stage or rerun
  // the later ones on altered data.
  std::vector<gpu::GpuAabb> domains;
  std::vector<uint32_t> keys, sorted_keys, sorted_values;
  std::vector<gpu::GpuLbvhNode> nodes;
  PairOutput out;
};

// `sorted_keys` and `sorted_values` must be filled beforehand. The leaves have to be refitted
// before the internal nodes, whose boxes are merged from those of their children.
inline void lbvh_build_and_refit(Scene& s, LbvhRun& r, const gpu::GpuStateCounts& counts,
                                 Launcher run = launch) {
  const std::string lbvh = "broad_phase::lbvh::";
  const uint32_t E = s.env_count;
  // A binary tree over n leaves has 2n - 1 nodes, so twice the capacity per environment is enough
  // room. Reassigning also clears the nodes of an earlier build.
  r.nodes.assign(2 * s.capacity * E, gpu::GpuLbvhNode{});
  run(lbvh + "gpu_lbvh_build",
         {storage(0, r.sorted_keys), storage(1, r.nodes), uniform(2, counts)},
      {lbvh_groups(s.active), E, 1});
  run(lbvh + "gpu_lbvh_refit_leaves",
         {storage(0, s.poses), storage(1, s.shapes), storage(2, r.sorted_values),
          storage(3, r.nodes), uniform(4, counts), storage(0, s.vertices, 1)},
      {lbvh_groups(s.active), E, 1});
  run(lbvh + "gpu_lbvh_refit_internal", {storage(0, r.nodes), uniform(1, counts)}, {1, E, 1});
}

inline void lbvh_find_pairs(Scene& s, LbvhRun& r, const gpu::GpuStateCounts& counts,
                            uint32_t pair_capacity, Launcher run = launch) {
  r.out.pairs.assign(std::max(pair_capacity, 1u), gpu::ColliderPair{});
  // The junk start value makes the pair count wrong unless the reset kernel clears it before the
  // search.
  std::vector<uint32_t> counter = {12345};
  run("broad_phase::lbvh::gpu_lbvh_reset_collision_pairs", {storage(0, counter)}, {1, 1, 1});
  run("broad_phase::lbvh::gpu_lbvh_find_collision_pairs",
         {storage(0, r.nodes), storage(1, r.out.pairs), storage(2, counter), storage(3, s.groups),
          uniform(4, counts), storage(5, s.parents)},
      {lbvh_groups(s.active), s.env_count, 1});
  r.out.counter = counter[0];
}

inline LbvhRun lbvh_pairs(Scene& s, uint32_t pair_capacity, Launcher run = launch) {
  const std::string lbvh = "broad_phase::lbvh::";
  const uint32_t E = s.env_count, K = s.capacity, n = s.active;
  gpu::GpuStateCounts counts = state_counts(E, K, n, n, pair_capacity);
  LbvhRun r;
  r.domains.assign(E, gpu::GpuAabb{});
  r.keys.assign(E * K, 0u);
  // The domain comes first because the Morton codes are computed from positions relative to it.
  run(lbvh + "gpu_lbvh_compute_domain",
         {storage(0, s.poses), storage(1, r.domains), uniform(2, counts)}, {1, E, 1});
  run(lbvh + "gpu_lbvh_compute_morton",
         {storage(0, s.poses), storage(1, r.domains), storage(2, r.keys), uniform(3, counts)},
      {lbvh_groups(n), E, 1});
  // Slots past the active colliders hold the largest key, as if they had been sorted behind the
  // active ones.
  r.sorted_keys.assign(E * K, 0xFFFFFFFFu);
  r.sorted_values.assign(E * K, 0u);
  for (uint32_t e = 0; e < E; ++e) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Equal keys, as from colliders at the same point, stay in ascending index order, so the tree
    // is the same on every run.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return r.keys[e * K + a] < r.keys[e * K + b]; });
    for (uint32_t k = 0; k < n; ++k) {
      r.sorted_keys[e * K + k] = r.keys[e * K + order[k]];
      // The value is the local index within the environment, not the global slot: keys 7, 3, 7
      // sort to 3, 7, 7 with values 1, 0, 2.
      r.sorted_values[e * K + k] = order[k];
    }
  }
  lbvh_build_and_refit(s, r, counts, run);
  lbvh_find_pairs(s, r, counts, pair_capacity, run);
  return r;
}

}  // namespace tarvik_test
