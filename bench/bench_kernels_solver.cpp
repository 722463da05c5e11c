// The contact kernels on the CPU back end over a settled pile of balls (radius 0.44 on a
// hexagonal lattice of spacing 0.88, on a fixed floor), next to plain loops doing the same
// work on one thread: the narrow phase, one solver sweep over all colours, and the
// colouring with its buckets. Each kernel benchmark runs on 1 thread and on all of them;
// "per_item" is the time per candidate pair (narrow phase) or per constraint (sweep, colouring).
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <bit>
#include <cmath>
#include <map>
#include <memory>

#include "contact_rig.h"

namespace {

using namespace tarvik_test;

ContactRig& pile(int balls) {
  static std::map<int, std::unique_ptr<ContactRig>> piles;
  auto& slot = piles[balls];
  if (slot) return *slot;
  slot = std::make_unique<ContactRig>();
  ContactRig& rig = *slot;
  rig.color_capacity = 16;
  const int per_row = int(std::sqrt(float(balls)));
  const float width = per_row * 0.88f + 1.0f;
  rig.add_body(cuboid(width, 0.5f), pose(width * 0.5f, -0.5f), 0.0f, 0.0f);
  // Walls touching the ends of the even rows (left) and the odd rows (right).
  const float height = (balls / per_row + 1) * 0.76210236f;
  rig.add_body(cuboid(0.5f, height), pose(0.5f - 0.44f - 0.5f, height), 0.0f, 0.0f);
  rig.add_body(cuboid(0.5f, height), pose(0.5f + (per_row - 1) * 0.88f + 0.44f + 0.44f + 0.5f, height),
               0.0f, 0.0f);
  for (int i = 0; i < balls; ++i) {
    int row = i / per_row, col = i % per_row;
    rig.add_body(ball(0.44f), pose(0.5f + col * 0.88f + (row % 2) * 0.44f, 0.43f + row * 0.76210236f),
                 1.0f, 1.0f / (0.5f * 0.44f * 0.44f));
  }
  rig.allocate(uint32_t(balls) * 4 + 1024);
  rig.broad_phase();
  rig.narrow_phase();
  rig.prepare();
  rig.warmstart_and_color();
  rig.index_uniforms.resize(rig.color_slots() + 1);
  std::iota(rig.index_uniforms.begin(), rig.index_uniforms.end(), 0u);
  return rig;
}

void per_item(benchmark::State& state, uint64_t items) {
  state.SetItemsProcessed(int64_t(items) * state.iterations());
  // Seconds per item, printed with an SI prefix (n for nanoseconds).
  state.counters["per_item"] =
      benchmark::Counter(double(items), benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}

std::unique_ptr<tbb::global_control> threads(benchmark::State& state) {
  int n = int(state.range(1));
  if (n == 0) n = tbb::info::default_concurrency();
  state.counters["threads"] = n;
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, size_t(n));
}

// ------------------------------------------------------------------ narrow phase ----

void BM_NarrowPhaseKernels(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  auto gc = threads(state);
  for (auto _ : state) rig.narrow_phase();
  per_item(state, rig.pair_counter[0]);
}

// The narrow phase's work for this scene as plain loops: classify every candidate pair by
// its shape tags (all take the closed-form route here), then compute each pair's contact
// in the first collider's frame and write the manifold with the combined coefficients.
void BM_NarrowPhasePlainLoop(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  std::vector<GpuContactManifold> out(rig.manifolds.size());
  const float prediction = rig.params.prediction_distance * rig.params.length_unit;
  const uint32_t n = std::min(rig.pair_counter[0], rig.pair_capacity);
  auto tag = [](const GpuShape& s) { return std::bit_cast<uint32_t>(s.a.w); };
  for (auto _ : state) {
    uint32_t deferred = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t t1 = tag(rig.shapes[rig.pairs[i].first]), t2 = tag(rig.shapes[rig.pairs[i].second]);
      bool immediate = (t1 == 0 && t2 <= 4) || (t2 == 0 && t1 >= 1 && t1 <= 4) || (t1 == 1 && t2 == 1);
      deferred += immediate ? 0 : 1;
    }
    benchmark::DoNotOptimize(deferred);
    for (uint32_t i = 0; i < n; ++i) {
      ColliderPair p = rig.pairs[i];
      GpuContactManifold& m = out[i];
      uint32_t b1 = rig.collider_body[p.first], b2 = rig.collider_body[p.second];
      if (b1 == b2) {
        m.point_count = 0;
        continue;
      }
      const GpuPose& p1 = rig.poses[p.first];
      const GpuPose& p2 = rig.poses[p.second];
      glm::vec2 r1(p1.rotation.cos, p1.rotation.sin);
      glm::vec2 r2(p2.rotation.cos, p2.rotation.sin);
      glm::vec2 rot12(r1.x * r2.x + r1.y * r2.y, r1.x * r2.y - r1.y * r2.x);
      glm::vec2 d = p2.translation - p1.translation;
      glm::vec2 t12(r1.x * d.x + r1.y * d.y, r1.x * d.y - r1.y * d.x);
      const GpuShape& s1 = rig.shapes[p.first];
      const GpuShape& s2 = rig.shapes[p.second];
      glm::vec2 normal, point;
      float dist;
      if (tag(s1) == SHAPE_BALL) {
        float k = std::sqrt(t12.x * t12.x + t12.y * t12.y);
        normal = k == 0.0f ? glm::vec2(0.0f, 1.0f) : t12 / k;
        point = normal * s1.a.x;
        dist = k - (s1.a.x + s2.a.x);
      } else {  // a cuboid first, the ball second: project the centre on the box
        glm::vec2 h(s1.a.x, s1.a.y);
        glm::vec2 q = glm::clamp(t12, -h, h);
        bool inside = q == t12;
        if (inside) {
          glm::vec2 depth = h - glm::abs(t12);
          q = depth.x <= depth.y ? glm::vec2(std::copysign(h.x, t12.x), t12.y)
                                 : glm::vec2(t12.x, std::copysign(h.y, t12.y));
        }
        glm::vec2 v = t12 - q;
        float k = std::sqrt(v.x * v.x + v.y * v.y);
        normal = k == 0.0f ? glm::vec2(0.0f, 1.0f) : v / k;
        if (inside) {
          normal = -normal;
          k = -k;
        }
        point = q;
        dist = k - s2.a.x;
      }
      benchmark::DoNotOptimize(rot12);
      if (dist < prediction) {
        const GpuColliderMaterial& a = rig.materials[p.first];
        const GpuColliderMaterial& b = rig.materials[p.second];
        m.points[0] = {point, dist, 0u};
        m.points[1] = {};
        m.normal = normal;
        m.point_count = 1;
        m.reserved = 0;
        m.colliders = p;
        m.bodies[0] = b1;
        m.bodies[1] = b2;
        m.friction = std::max(a.friction_combine_rule, b.friction_combine_rule) == 0
                         ? (a.friction + b.friction) * 0.5f
                         : std::min(a.friction, b.friction);
        m.restitution = std::max(a.restitution_combine_rule, b.restitution_combine_rule) == 0
                            ? (a.restitution + b.restitution) * 0.5f
                            : std::min(a.restitution, b.restitution);
        m.reserved2[0] = m.reserved2[1] = 0.0f;
      } else {
        m.point_count = 0;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  per_item(state, n);
}

// ------------------------------------------------------------------------ sweeps ----

void BM_SolverSweepKernels(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  auto gc = threads(state);
  for (auto _ : state) rig.sweep(false);
  per_item(state, rig.counts.total);
}

// The unbiased sweep of gpu_step_gauss_seidel over the same constraints in the same
// bucket order, as one loop, and the scan for constraints left out of the buckets.
void BM_SolverSweepPlainLoop(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  std::vector<GpuContactConstraint> cs = rig.constraints;
  std::vector<GpuVelocity> vels = rig.solver_vels;
  const uint32_t listed = rig.buckets.back();
  for (auto _ : state) {
    for (uint32_t slot = 0; slot < listed; ++slot) {
      GpuContactConstraint& c = cs[rig.colored_list[slot]];
      GpuVelocity& v1 = vels[c.body1];
      GpuVelocity& v2 = vels[c.body2];
      glm::vec2 d = c.direction, t(-d.y, d.x);
      for (uint32_t k = 0; k < c.point_count; ++k) {
        GpuContactNormalPart& np = c.elements[k].normal_part;
        float dvel = glm::dot(d, v1.linear) + np.angular1 * v1.angular - glm::dot(d, v2.linear) +
                     np.angular2 * v2.angular + np.rhs_wo_bias;
        float cand = np.impulse - np.effective_mass * dvel;
        float fresh = cand > 0.0f ? cand : 0.0f;
        float delta = fresh - np.impulse;
        np.impulse = fresh;
        v1.linear += d * c.inv_mass1 * delta;
        v1.angular += np.inv_inertia_angular1 * delta;
        v2.linear -= d * c.inv_mass2 * delta;
        v2.angular += np.inv_inertia_angular2 * delta;
      }
      for (uint32_t k = 0; k < c.point_count; ++k) {
        GpuContactTangentPart& tp = c.elements[k].tangent_part;
        float limit = c.friction * c.elements[k].normal_part.impulse;
        float dvel = glm::dot(t, v1.linear) + tp.angular1 * v1.angular - glm::dot(t, v2.linear) +
                     tp.angular2 * v2.angular + tp.rhs_wo_bias;
        float cand = tp.impulse - tp.effective_mass * dvel;
        float fresh = std::min(std::max(cand, -limit), limit);
        float delta = fresh - tp.impulse;
        tp.impulse = fresh;
        v1.linear += t * c.inv_mass1 * delta;
        v1.angular += tp.inv_inertia_angular1 * delta;
        v2.linear -= t * c.inv_mass2 * delta;
        v2.angular += tp.inv_inertia_angular2 * delta;
      }
    }
    uint32_t left_out = 0;
    for (uint32_t i = 0; i < rig.counts.total; ++i) {
      uint32_t color = rig.colors[i];
      left_out += (color == 0 || color >= rig.color_slots() - 1) && cs[i].point_count != 0;
    }
    benchmark::DoNotOptimize(left_out);
    benchmark::DoNotOptimize(vels.data());
  }
  per_item(state, rig.counts.total);
}

// --------------------------------------------------------------------- colouring ----

void BM_ColoringKernels(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  auto gc = threads(state);
  std::fill(rig.prev_list_ends.begin(), rig.prev_list_ends.end(), 0u);  // colour from scratch
  for (auto _ : state) rig.warmstart_and_color();
  per_item(state, rig.counts.total);
}

// The colouring kernels' algorithm as plain loops on one thread: reset, the same number of
// passes of greedy colouring and conflict repair, the conflict mark, then the buckets.
void BM_ColoringPlainLoop(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  const uint32_t m = rig.counts.total;
  const uint32_t slots = rig.color_slots();
  std::vector<uint32_t> colors(m), colored(m), buckets(slots), sorted(m);
  auto neighbours = [&](uint32_t i, auto&& visit) {
    const GpuContactConstraint& c = rig.constraints[i];
    for (uint32_t body : {c.body1, c.body2}) {
      uint32_t s = rig.list_map[body];
      for (uint32_t e = s == 0 ? 0 : rig.list_ends[s - 1]; e < rig.list_ends[s]; ++e)
        if (rig.list[e] != i) visit(rig.list[e]);
    }
  };
  for (auto _ : state) {
    for (uint32_t i = 0; i < m; ++i) {
      colors[i] = 0;
      colored[i] = rig.constraints[i].point_count == 0 ? 1 : 0;
    }
    uint32_t flag = 0;
    for (uint32_t pass = 0; pass < rig.color_capacity; ++pass) {
      flag = 1;
      for (uint32_t i = 0; i < m; ++i) {
        if (colored[i]) continue;
        uint64_t used = 1;
        neighbours(i, [&](uint32_t k) { used |= colors[k] < 64 ? uint64_t(1) << colors[k] : 0; });
        colors[i] = used == ~uint64_t(0) ? 64u : uint32_t(__builtin_ctzll(~used));
        colored[i] = 1;
        flag = 0;
      }
      for (uint32_t i = 0; i < m; ++i) {
        uint32_t c = colors[i];
        if (c == 0) continue;
        if (flag != 0) {
          flag = std::max(flag, c);
          continue;
        }
        neighbours(i, [&](uint32_t k) {
          if (colors[k] == c && i < k) colored[i] = 0;
        });
      }
    }
    for (uint32_t i = 0; i < m; ++i) {
      uint32_t c = colors[i];
      if (c == 0) continue;
      bool clash = false;
      neighbours(i, [&](uint32_t k) { clash = clash || (k > i && colors[k] == c); });
      if (clash) colors[i] |= 0x80000000u;
    }
    std::fill(buckets.begin(), buckets.end(), 0u);
    for (uint32_t i = 0; i < m; ++i)
      if (colors[i] > 0 && colors[i] < slots - 1) ++buckets[colors[i]];
    exclusive_scan_in_place(buckets, buckets.size());
    for (uint32_t i = 0; i < m; ++i)
      if (colors[i] > 0 && colors[i] < slots - 1) sorted[buckets[colors[i]]++] = i;
    benchmark::DoNotOptimize(flag);
    benchmark::DoNotOptimize(sorted.data());
  }
  per_item(state, m);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000})
    for (int t : {1, 0}) b->Args({n, t});
  // Wall-clock time: the pool's worker threads do the work, not the calling thread.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void plain_args(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000}) b->Args({n, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_NarrowPhaseKernels)->Apply(kernel_args);
BENCHMARK(BM_NarrowPhasePlainLoop)->Apply(plain_args);
BENCHMARK(BM_SolverSweepKernels)->Apply(kernel_args);
BENCHMARK(BM_SolverSweepPlainLoop)->Apply(plain_args);
BENCHMARK(BM_ColoringKernels)->Apply(kernel_args);
BENCHMARK(BM_ColoringPlainLoop)->Apply(plain_args);

}  // namespace

BENCHMARK_MAIN();
