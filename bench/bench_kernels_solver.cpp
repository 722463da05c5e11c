// The contact kernels on the CPU back end over a settled pile of balls (radius 0.44 on a
// hexagonal lattice of spacing 0.88, on a fixed floor), next to plain loops doing the same
// work on one thread: the narrow phase, one solver sweep over all colours, and the
// colouring with its buckets. Each kernel benchmark runs on 1 thread and on all of them;
// "per_item" is the time per candidate pair (narrow phase) or per constraint (sweep, colouring).
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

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

// Ball-ball and floor-ball contacts of the candidate pairs, written as manifolds: the work
// of gpu_narrow_phase_shape_shape for this scene, without the kernel model.
void BM_NarrowPhasePlainLoop(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  std::vector<GpuContactManifold> out(rig.manifolds.size());
  const float prediction = rig.params.prediction_distance * rig.params.length_unit;
  const uint32_t n = std::min(rig.pair_counter[0], rig.pair_capacity);
  for (auto _ : state) {
    for (uint32_t i = 0; i < n; ++i) {
      ColliderPair p = rig.pairs[i];
      const GpuPose& p1 = rig.poses[p.first];
      const GpuPose& p2 = rig.poses[p.second];
      glm::vec2 r1(p1.rotation.cos, p1.rotation.sin);
      glm::vec2 d = p2.translation - p1.translation;
      glm::vec2 t12(r1.x * d.x + r1.y * d.y, r1.x * d.y - r1.y * d.x);
      const GpuShape& s1 = rig.shapes[p.first];
      const GpuShape& s2 = rig.shapes[p.second];
      glm::vec2 normal, point;
      float dist;
      if (s1.a.w == tag_bits(SHAPE_BALL)) {
        float k = std::sqrt(t12.x * t12.x + t12.y * t12.y);
        normal = k == 0.0f ? glm::vec2(0.0f, 1.0f) : t12 / k;
        point = normal * s1.a.x;
        dist = k - (s1.a.x + s2.a.x);
      } else {  // an axis-aligned cuboid first, the ball second
        glm::vec2 h(s1.a.x, s1.a.y);
        glm::vec2 q = glm::clamp(t12, -h, h);
        glm::vec2 v = t12 - q;
        float k = std::sqrt(v.x * v.x + v.y * v.y);
        normal = k == 0.0f ? glm::vec2(0.0f, 1.0f) : v / k;
        point = q;
        dist = k - s2.a.x;
      }
      GpuContactManifold& m = out[i];
      if (dist < prediction) {
        m.points[0] = {point, dist, 0u};
        m.normal = normal;
        m.point_count = 1;
        m.colliders = p;
        m.bodies[0] = rig.collider_body[p.first];
        m.bodies[1] = rig.collider_body[p.second];
        const GpuColliderMaterial& a = rig.materials[p.first];
        const GpuColliderMaterial& b = rig.materials[p.second];
        m.friction = (a.friction + b.friction) * 0.5f;
        m.restitution = (a.restitution + b.restitution) * 0.5f;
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
// bucket order, as one loop.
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
    benchmark::DoNotOptimize(vels.data());
  }
  per_item(state, listed);
}

// --------------------------------------------------------------------- colouring ----

void BM_ColoringKernels(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  auto gc = threads(state);
  std::fill(rig.prev_list_ends.begin(), rig.prev_list_ends.end(), 0u);  // colour from scratch
  for (auto _ : state) rig.warmstart_and_color();
  per_item(state, rig.counts.total);
}

// Sequential greedy colouring over the same body lists, then the same buckets.
void BM_ColoringPlainLoop(benchmark::State& state) {
  ContactRig& rig = pile(int(state.range(0)));
  const uint32_t m = rig.counts.total;
  std::vector<uint32_t> colors(m), buckets(rig.color_slots()), sorted(m);
  for (auto _ : state) {
    std::fill(colors.begin(), colors.end(), 0u);
    for (uint32_t i = 0; i < m; ++i) {
      const GpuContactConstraint& c = rig.constraints[i];
      if (c.point_count == 0) continue;
      uint64_t used = 1;
      for (uint32_t body : {c.body1, c.body2}) {
        uint32_t s = rig.list_map[body];
        for (uint32_t e = s == 0 ? 0 : rig.list_ends[s - 1]; e < rig.list_ends[s]; ++e) {
          uint32_t k = rig.list[e];
          if (k != i && colors[k] < 64) used |= uint64_t(1) << colors[k];
        }
      }
      colors[i] = used == ~uint64_t(0) ? 64u : uint32_t(__builtin_ctzll(~used));
    }
    std::fill(buckets.begin(), buckets.end(), 0u);
    for (uint32_t i = 0; i < m; ++i)
      if (colors[i] > 0 && colors[i] < buckets.size() - 1) ++buckets[colors[i]];
    exclusive_scan_in_place(buckets, buckets.size());
    for (uint32_t i = 0; i < m; ++i)
      if (colors[i] > 0 && colors[i] < buckets.size() - 1) sorted[buckets[colors[i]]++] = i;
    benchmark::DoNotOptimize(sorted.data());
  }
  per_item(state, m);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000})
    for (int t : {1, 0}) b->Args({n, t});
  b->Unit(benchmark::kMillisecond);
}
void plain_args(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 100000}) b->Args({n, 1});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_NarrowPhaseKernels)->Apply(kernel_args);
BENCHMARK(BM_NarrowPhasePlainLoop)->Apply(plain_args);
BENCHMARK(BM_SolverSweepKernels)->Apply(kernel_args);
BENCHMARK(BM_SolverSweepPlainLoop)->Apply(plain_args);
BENCHMARK(BM_ColoringKernels)->Apply(kernel_args);
BENCHMARK(BM_ColoringPlainLoop)->Apply(plain_args);

}  // namespace

BENCHMARK_MAIN();
