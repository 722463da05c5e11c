// Tarvik's mass-property, prefix-sum, radix-sort and broad-phase kernels on the CPU back end,
// each next to the same work written as a plain serial loop, on a settled pile of balls
// (radius 0.44 on a hexagonal lattice of spacing 0.88) of 10,000 and 100,000 balls.
// Every benchmark reports time_per_ball: wall time per ball of the pile.
//
// The kernels run through the test fixture's launcher (tests/tarvik/src_rbd_shaders), which
// binds host vectors the way the step's launch code does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

#include "broad_phase_scene.h"
#include "prefix_sum_pyramid.h"
#include "radix_sort_driver.h"

namespace {

using namespace tarvik_test;

// Rows of the hexagonal lattice, as many balls per row as rows, every other row shifted by
// half a spacing.
Scene pile(uint32_t balls) {
  Scene s(1, balls, balls);
  // Rounded up so that the rows hold every ball: 10,000 give 100 per row; 100,000 give 317, with
  // 315 full rows and 145 balls in the last.
  const uint32_t per_row = static_cast<uint32_t>(std::ceil(std::sqrt(double(balls))));
  // The row height is 0.88 times sin 60°, so a ball is also 0.88 from its neighbours in the next
  // row. With radius 0.44 the balls just touch, and an inner ball has six neighbours, which makes
  // about three pairs per ball.
  const float dx = 0.88f, dy = 0.88f * 0.8660254f;
  for (uint32_t i = 0; i < balls; ++i) {
    const uint32_t row = i / per_row, col = i % per_row;
    s.poses[i] = pose_cs(1, 0, {dx * float(col) + (row % 2 ? 0.44f : 0.0f), dy * float(row)});
    s.shapes[i] = ball(0.44f);
  }
  // The distance by which the pair searches widen a box. BM_Lbvh_PlainLoop repeats 0.002 and the
  // radius 0.44 as constants, so change them together.
  s.params.prediction_distance = 0.002f;
  return s;
}

// The rate flag gives balls times iterations per second and the invert flag turns that into
// seconds per ball: 10,000 balls in 1 ms show as 100 ns.
void per_ball(benchmark::State& state, uint32_t balls) {
  state.counters["time_per_ball"] = benchmark::Counter(
      double(balls), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

uint32_t balls_of(const benchmark::State& state) { return static_cast<uint32_t>(state.range(0)); }

// ---- mass properties and collider poses ------------------------------------------------

struct MpropsData {
  std::vector<gpu::GpuMassProperties> local, world;
  std::vector<gpu::GpuPose> bodies, local_poses, world_poses;
  std::vector<uint32_t> body_of;
  gpu::GpuStateCounts counts{};
  explicit MpropsData(uint32_t n) {
    Scene s = pile(n);
    bodies = s.poses;
    // In order: inverse mass, centre of mass, an integer left at 0, and inverse inertia. The
    // centre is off the origin, so the world centre differs from the body's position.
    local.assign(n, {{1, 1}, {0.01f, -0.02f}, 0u, 2.0f});
    world.assign(n, {});
    local_poses.assign(n, pose_cs(1, 0, {0, 0}));
    world_poses.assign(n, {});
    body_of.resize(n);
    // Collider c belongs to body c. With the identity local poses above, each collider's world
    // pose comes out equal to its body's pose.
    std::iota(body_of.begin(), body_of.end(), 0u);
    counts = state_counts(1, n, n, n, 0);
  }
};

void BM_MassProperties_Kernels(benchmark::State& state) {
  MpropsData d(balls_of(state));
  // Groups of 64, rounded up, for both kernels; there are as many colliders as bodies here.
  const uint32_t groups = (balls_of(state) + 63) / 64;
  for (auto _ : state) {
    launch("dynamics::mprops_update::gpu_update_mprops",
           {storage(0, d.world), storage(1, d.local), storage(2, d.bodies), uniform(3, d.counts)},
           {groups, 1, 1});
    launch("dynamics::mprops_update::gpu_sync_collider_poses",
           {storage(0, d.bodies), storage(1, d.local_poses), storage(2, d.world_poses),
            storage(3, d.body_of), uniform(4, d.counts)},
           {groups, 1, 1});
    benchmark::DoNotOptimize(d.world_poses.data());
  }
  per_ball(state, balls_of(state));
}

void BM_MassProperties_PlainLoop(benchmark::State& state) {
  MpropsData d(balls_of(state));
  for (auto _ : state) {
    for (std::size_t i = 0; i < d.local.size(); ++i) {
      const gpu::GpuPose& p = d.bodies[i];
      const gpu::GpuMassProperties& l = d.local[i];
      // Turns the local centre of mass by the body's rotation and then shifts it. A body at (0.88,
      // 0) without rotation puts (0.01, -0.02) at (0.89, -0.02).
      d.world[i] = {l.inv_mass,
                    {p.rotation.cos * l.com.x - p.rotation.sin * l.com.y + p.translation.x,
                     p.rotation.sin * l.com.x + p.rotation.cos * l.com.y + p.translation.y},
                    0u,
                    l.inv_inertia};
    }
    for (std::size_t c = 0; c < d.local_poses.size(); ++c) {
      const gpu::GpuPose& b = d.bodies[d.body_of[c]];
      const gpu::GpuPose& l = d.local_poses[c];
      // Body pose times local pose: the rotations combine like complex numbers, and the local
      // translation is turned by the body before the body's translation is added. The order
      // matters, since swapping the two poses gives another result.
      d.world_poses[c] = {{b.rotation.cos * l.rotation.cos - b.rotation.sin * l.rotation.sin,
                           b.rotation.cos * l.rotation.sin + b.rotation.sin * l.rotation.cos},
                          {b.rotation.cos * l.translation.x - b.rotation.sin * l.translation.y + b.translation.x,
                           b.rotation.sin * l.translation.x + b.rotation.cos * l.translation.y + b.translation.y}};
    }
    benchmark::DoNotOptimize(d.world_poses.data());
  }
  per_ball(state, balls_of(state));
}

// ---- prefix sum: per-ball contact counts -------------------------------------------------

std::vector<uint32_t> contact_counts(uint32_t n) {
  std::vector<uint32_t> v(n);
  // Repeats 3, 6, 5, 4, an average of 4.5, so the total for 100,000 balls is 450,000 and fits
  // easily in 32 bits.
  for (uint32_t i = 0; i < n; ++i) v[i] = 3 + (i * 7) % 4;
  return v;
}

void BM_PrefixSum_Kernels(benchmark::State& state) {
  const std::vector<uint32_t> input = contact_counts(balls_of(state));
  std::vector<uint32_t> data;
  for (auto _ : state) {
    // Every iteration starts again from the same counts. This copy is inside the timed part, while
    // the plain loop below reads input directly and needs none.
    data = input;
    benchmark::DoNotOptimize(pyramid_scan(data, 1));
  }
  per_ball(state, balls_of(state));
}

void BM_PrefixSum_PlainLoop(benchmark::State& state) {
  const std::vector<uint32_t> input = contact_counts(balls_of(state));
  std::vector<uint32_t> data(input.size());
  for (auto _ : state) {
    // Each entry becomes the sum of those before it: 3, 6, 5, 4 turn into 0, 3, 9, 14.
    std::exclusive_scan(input.begin(), input.end(), data.begin(), 0u);
    benchmark::DoNotOptimize(data.data());
  }
  per_ball(state, balls_of(state));
}

// ---- radix sort: the pile's Morton keys, collider indices as values -----------------------

std::vector<uint32_t> morton_keys(uint32_t n) {
  Scene s = pile(n);
  LbvhRun r;
  gpu::GpuStateCounts counts = state_counts(1, n, n, n, 0);
  r.domains.assign(1, {});
  r.keys.assign(n, 0u);
  // The domain has to be computed first, because the Morton kernel reads it from r.domains.
  launch("broad_phase::lbvh::gpu_lbvh_compute_domain",
         {storage(0, s.poses), storage(1, r.domains), uniform(2, counts)}, {1, 1, 1});
  launch("broad_phase::lbvh::gpu_lbvh_compute_morton",
         {storage(0, s.poses), storage(1, r.domains), storage(2, r.keys), uniform(3, counts)},
         {(n + 63) / 64, 1, 1});
  // Shuffle them so the sort has work to do (the lattice order is nearly sorted already).
  std::vector<uint32_t> keys = r.keys;
  // A swap from the end downwards, with a multiplicative hash in place of a random number, so the
  // order is the same in every run. The product is meant to wrap at 32 bits. n must be at least 1,
  // or n - 1 wraps.
  for (uint32_t i = n - 1; i > 0; --i) std::swap(keys[i], keys[(i * 2654435761u) % (i + 1)]);
  return keys;
}

void BM_RadixSort_Kernels(benchmark::State& state) {
  const uint32_t n = balls_of(state);
  const std::vector<uint32_t> keys = morton_keys(n);
  RadixSort s({n}, n);
  for (auto _ : state) {
    // Refills the first buffer pair and points current back at it, because the sort leaves its
    // result in whichever buffer current names afterwards. The refill is timed, as it is in the
    // plain loop.
    s.keys[0] = keys;
    std::iota(s.values[0].begin(), s.values[0].end(), 0u);
    s.current = 0;
    s.sort(32);
    benchmark::DoNotOptimize(s.keys[s.current].data());
  }
  per_ball(state, n);
}

// The same least-significant-digit passes (4-bit digits, counts, offsets, stable scatter),
// serially.
void BM_RadixSort_PlainLoop(benchmark::State& state) {
  const uint32_t n = balls_of(state);
  const std::vector<uint32_t> keys = morton_keys(n);
  std::vector<uint32_t> k[2], v[2];
  for (auto _ : state) {
    k[0] = keys;
    v[0].resize(n);
    std::iota(v[0].begin(), v[0].end(), 0u);
    k[1].resize(n);
    v[1].resize(n);
    // Eight passes of 4 bits, each reading buffer cur and writing the other one. Eight is even, so
    // the sorted data ends up back in k[0], which is what is read after the loop. Another digit
    // width could leave it in k[1].
    for (uint32_t shift = 0, cur = 0; shift < 32; shift += 4, cur ^= 1) {
      uint32_t offsets[16] = {};
      for (uint32_t key : k[cur]) ++offsets[(key >> shift) & 15];
      // Turns the digit counts into start positions in place: counts 2, 0, 3 become 0, 2, 2.
      std::exclusive_scan(offsets, offsets + 16, offsets, 0u);
      for (uint32_t i = 0; i < n; ++i) {
        // Taking elements in order and advancing the digit's position keeps equal digits in their
        // earlier order. Later passes rely on this, since otherwise the order set by the lower
        // digits would be lost.
        const uint32_t at = offsets[(k[cur][i] >> shift) & 15]++;
        k[cur ^ 1][at] = k[cur][i];
        v[cur ^ 1][at] = v[cur][i];
      }
    }
    benchmark::DoNotOptimize(k[0].data());
  }
  per_ball(state, n);
}

// What the CPU back end's sort driver does instead of the kernels.
void BM_RadixSort_HostStableSort(benchmark::State& state) {
  const uint32_t n = balls_of(state);
  const std::vector<uint32_t> keys = morton_keys(n);
  std::vector<std::pair<uint32_t, uint32_t>> kv(n);
  for (auto _ : state) {
    for (uint32_t i = 0; i < n; ++i) kv[i] = {keys[i], i};
    // Compares keys only; stability leaves equal keys in index order, as the radix passes do.
    std::stable_sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(kv.data());
  }
  per_ball(state, n);
}

// ---- brute-force broad phase ----------------------------------------------------------

void BM_BruteForceBoxes_Kernel(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(bf_boxes(s).data());
  per_ball(state, balls_of(state));
}

void BM_BruteForceBoxes_PlainLoop(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  std::vector<gpu::GpuAabb> boxes(s.active);
  for (auto _ : state) {
    for (uint32_t i = 0; i < s.active; ++i) {
      // For a ball, a.x is the radius, and rotation has no effect on its box.
      const float r = s.shapes[i].a.x;
      const glm::vec2 t = s.poses[i].translation;
      boxes[i] = {t - glm::vec2(r), t + glm::vec2(r)};
    }
    benchmark::DoNotOptimize(boxes.data());
  }
  per_ball(state, balls_of(state));
}

// All n^2 pair slots, as the step would for an environment of this size (it switches to
// the LBVH above 64 colliders; 100,000 balls would be 10^10 invocations, past the 32-bit
// dispatch range).
void BM_BruteForcePairs_Kernel(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  uint32_t found = 0;
  // Room for four pairs per ball, against the roughly three that this lattice produces.
  for (auto _ : state) found = bf_pairs(s, 4 * balls_of(state)).counter;
  state.counters["pairs"] = found;
  per_ball(state, balls_of(state));
}

void BM_BruteForcePairs_PlainLoop(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  // Computed once before timing, so the loop below measures the pair tests alone.
  std::vector<gpu::GpuAabb> boxes = bf_boxes(s);
  std::vector<gpu::ColliderPair> pairs(4 * s.active);
  uint32_t found = 0;
  for (auto _ : state) {
    found = 0;
    const float m = s.params.prediction_distance * s.params.length_unit;
    for (uint32_t i = 0; i < s.active; ++i)
      for (uint32_t j = i + 1; j < s.active; ++j) {
        const gpu::GpuAabb& a = boxes[i];
        const gpu::GpuAabb& b = boxes[j];
        // Only box a is widened, by m on each side, which is enough for the pair. Boxes that just
        // touch count as overlapping. The last condition drops two colliders of the same body.
        if (a.mins.x - m <= b.maxs.x && a.maxs.x + m >= b.mins.x && a.mins.y - m <= b.maxs.y &&
            a.maxs.y + m >= b.mins.y && s.parents[i].body != s.parents[j].body) {
          // Writing stops when the list is full but counting goes on, so found is the true total
          // even if it exceeds the capacity.
          if (found < pairs.size()) pairs[found] = {i, j};
          ++found;
        }
      }
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["pairs"] = found;
  per_ball(state, balls_of(state));
}

// ---- LBVH broad phase ----------------------------------------------------------------

void BM_Lbvh_Kernels(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  uint32_t found = 0;
  for (auto _ : state) found = lbvh_pairs(s, 4 * balls_of(state)).out.counter;
  state.counters["pairs"] = found;
  per_ball(state, balls_of(state));
}

// The same stages as plain serial loops: centre box, Morton keys, host sort, Karras build,
// leaf and internal boxes, and the stack traversal.
uint32_t spread16(uint32_t v) {
  // Moves the low 16 bits to the even positions, leaving a zero between neighbours: binary 11
  // becomes 101, and 5 becomes 17. Higher bits are cut off first.
  v &= 0xFFFF;
  v = (v | (v << 8)) & 0x00FF00FF;
  v = (v | (v << 4)) & 0x0F0F0F0F;
  v = (v | (v << 2)) & 0x33333333;
  return (v | (v << 1)) & 0x55555555;
}
uint32_t quantise(float q) {
  // Maps 0..1 to 0..65535: 0.5 gives 32768, and 1.0 would give 65536 and is clamped. A NaN fails
  // the first comparison and gives 0, which covers 0 / 0 when all centres share one coordinate.
  const float x = q * 65536.0f;
  return x > 0.0f ? (x < 65535.0f ? uint32_t(x) : 65535u) : 0u;
}

void BM_Lbvh_PlainLoop(benchmark::State& state) {
  Scene s = pile(balls_of(state));
  // Signed, because the build below steps in both directions and asks for index -1.
  const int n = int(s.active);
  std::vector<std::pair<uint32_t, uint32_t>> kv(n);
  // Internal nodes take 0 to n - 2 with the root at 0, and the leaves take n - 1 to 2n - 2 in
  // sorted key order.
  std::vector<gpu::GpuLbvhNode> nodes(2 * n);
  std::vector<gpu::ColliderPair> pairs(4 * n);
  uint32_t found = 0;
  for (auto _ : state) {
    glm::vec2 lo(1e18f), hi(-1e18f);
    for (int i = 0; i < n; ++i) {
      lo = glm::min(lo, s.poses[i].translation);
      hi = glm::max(hi, s.poses[i].translation);
    }
    for (int i = 0; i < n; ++i) {
      const glm::vec2 q = (s.poses[i].translation - lo) / (hi - lo);
      // x fills the even bits and y the odd ones. The index goes along so that a leaf can be
      // traced back to its collider.
      kv[i] = {spread16(quantise(q.x)) | (spread16(quantise(q.y)) << 1), uint32_t(i)};
    }
    std::stable_sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // Length of the common prefix of two sorted keys, or -1 outside the array. Equal keys are told
    // apart by their positions: keys that differ in the last bit give 31, while equal keys at
    // positions 2 and 3 give 32 + 31 = 63. Without that, runs of equal keys could not be split.
    auto delta = [&](int i, int j) {
      if (j < 0 || j > n - 1) return -1;
      const uint32_t x = kv[i].first ^ kv[j].first;
      return x ? std::countl_zero(x) : 32 + std::countl_zero(uint32_t(i ^ j));
    };
    for (int i = 0; i < n - 1; ++i) {
      // The node's range extends towards the neighbour with the longer common prefix. For i = 0
      // the left side gives -1, so the root extends to the right.
      const int d = (delta(i, i + 1) - delta(i, i - 1)) > 0 ? 1 : -1;
      const int dmin = delta(i, i - d);
      // Doubles the reach until the prefix is no longer than the one on the other side. An index
      // outside the array gives -1, which is never above dmin, so this ends at the latest there.
      int lmax = 2;
      while (delta(i, i + lmax * d) > dmin) lmax *= 2;
      // Binary search below that bound for the exact length l, which puts the far end of the range
      // at j.
      int l = 0;
      for (int t = lmax / 2; t >= 1; t /= 2)
        if (delta(i, i + (l + t) * d) > dmin) l += t;
      const int j = i + l * d, dnode = delta(i, j);
      int split = 0;
      // Finds the farthest key that shares more than the whole range's prefix with key i; the
      // range splits after it. The step is halved rounding up and ends after a step of 1: for l =
      // 5 it is 3, 2, 1.
      for (int t = (l + 1) / 2;; t = (t + 1) / 2) {
        if (delta(i, i + (split + t) * d) > dnode) split += t;
        if (t == 1) break;
      }
      // The last key of the left child. When the range runs downwards, the split was counted from
      // the right end, hence the shift by one.
      const int gamma = i + split * d + std::min(d, 0);
      // A child that covers a single key is a leaf, stored at n - 1 plus its position; any other
      // child is the internal node with that index.
      const uint32_t left = std::min(i, j) == gamma ? n - 1 + gamma : gamma;
      const uint32_t right = std::max(i, j) == gamma + 1 ? n + gamma : gamma + 1;
      nodes[i].left = left;
      nodes[i].right = right;
      // Serves as the arrival counter in the next stage, so it must be zero again in every
      // iteration.
      nodes[i].last_leaf = 0;
      nodes[left].parent = nodes[right].parent = uint32_t(i);
    }
    for (int k = 0; k < n; ++k) {
      gpu::GpuLbvhNode& leaf = nodes[n - 1 + k];
      const glm::vec2 t = s.poses[kv[k].second].translation;
      leaf.aabb = {t - glm::vec2(0.44f), t + glm::vec2(0.44f)};
      // In a leaf, left holds the collider index and not a child.
      leaf.left = kv[k].second;
      leaf.last_leaf = uint32_t(k);
      for (uint32_t cur = leaf.parent; n > 1;) {
        // The first child to arrive stops here and the second goes on, so both child boxes are
        // ready when they are merged. With a single ball there is no parent and the loop is
        // skipped.
        if (nodes[cur].last_leaf++ == 0) break;
        const gpu::GpuLbvhNode& a = nodes[nodes[cur].left];
        const gpu::GpuLbvhNode& b = nodes[nodes[cur].right];
        nodes[cur].aabb = {glm::min(a.aabb.mins, b.aabb.mins), glm::max(a.aabb.maxs, b.aabb.maxs)};
        // Replaces the arrival count with the highest leaf position below this node, which the
        // traversal uses to skip subtrees.
        nodes[cur].last_leaf = std::max(a.last_leaf, b.last_leaf);
        if (cur == 0) break;
        cur = nodes[cur].parent;
      }
    }
    found = 0;
    for (int k = 0; k < n; ++k) {
      const gpu::GpuAabb q = {nodes[n - 1 + k].aabb.mins - glm::vec2(0.002f),
                              nodes[n - 1 + k].aabb.maxs + glm::vec2(0.002f)};
      // A visited internal node takes one entry off and puts at most two on, so the stack grows by
      // at most one per level.
      uint32_t stack[65], depth = 1;
      stack[0] = 0;
      while (depth > 0) {
        const uint32_t node = stack[--depth];
        // Reaching a leaf means its box has already passed the test below, so the pair is recorded
        // without another one.
        if (node >= uint32_t(n - 1)) {
          if (found < pairs.size()) pairs[found] = {nodes[n - 1 + k].left, nodes[node].left};
          ++found;
          continue;
        }
        for (uint32_t c : {nodes[node].left, nodes[node].right}) {
          const gpu::GpuAabb& b = nodes[c].aabb;
          // Enters only subtrees that hold a leaf after k, so a pair is found once, from its
          // earlier leaf, and no leaf meets itself. For k = 3, leaf 3 and every subtree ending at
          // or before it are skipped.
          if (uint32_t(k) < nodes[c].last_leaf && q.mins.x <= b.maxs.x && q.maxs.x >= b.mins.x &&
              q.mins.y <= b.maxs.y && q.maxs.y >= b.mins.y && depth < 65)
            stack[depth++] = c;
        }
      }
    }
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["pairs"] = found;
  per_ball(state, balls_of(state));
}

// Expands to a chain of member calls, so it can only follow "->". Real time is used because pool
// threads may do the work, which the calling thread's CPU time would miss.
#define PILE_SIZES Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_MassProperties_Kernels)->PILE_SIZES;
BENCHMARK(BM_MassProperties_PlainLoop)->PILE_SIZES;
BENCHMARK(BM_PrefixSum_Kernels)->PILE_SIZES;
BENCHMARK(BM_PrefixSum_PlainLoop)->PILE_SIZES;
BENCHMARK(BM_RadixSort_Kernels)->PILE_SIZES;
BENCHMARK(BM_RadixSort_PlainLoop)->PILE_SIZES;
BENCHMARK(BM_RadixSort_HostStableSort)->PILE_SIZES;
BENCHMARK(BM_BruteForceBoxes_Kernel)->PILE_SIZES;
BENCHMARK(BM_BruteForceBoxes_PlainLoop)->PILE_SIZES;
BENCHMARK(BM_BruteForcePairs_Kernel)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Kept to the kernel's single size so that the two compare; this loop tests each pair once,
// 49,995,000 for 10,000 balls.
BENCHMARK(BM_BruteForcePairs_PlainLoop)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lbvh_Kernels)->PILE_SIZES;
BENCHMARK(BM_Lbvh_PlainLoop)->PILE_SIZES;

}  // namespace

BENCHMARK_MAIN();
