// Cost of the kernel model on the CPU back end: a plain grid-stride kernel against a
// hand-written loop doing the same arithmetic on the same data, both on the worker pool
// (and the loop also on one thread). The "ratio" counter is kernel time / hand-written time.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_kernel_model_records.h"
#include "cpu_kernel_runner.h"
#include "kernel_registry.h"

namespace {
using namespace bench_records;
using glm::mat2;
using glm::vec2;

// Holds one benchmark's data: poses and shapes are read, out receives the boxes. bind_kernel
// passes the addresses of these members to the kernel, so the scene must stay in place and its
// vectors keep their size while a bound kernel may run.
struct Scene {
  BenchParams params{};
  std::vector<BenchPose> poses;
  std::vector<BenchShape> shapes;
  std::vector<BenchAabb> out;
};

Scene make_scene(uint32_t n) {
  Scene s;
  // The fixed seed gives every benchmark in this program the same scene for the same n, so their
  // times compare like with like.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pos(-10.0f, 110.0f), ang(0.0f, 6.2831853f),
      off(-0.5f, 0.5f), rad(0.05f, 1.0f);
  s.poses.resize(n);
  s.shapes.resize(n);
  s.out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float a = ang(rng);
    s.poses[i] = BenchPose{vec2(pos(rng), pos(rng)), vec2(std::cos(a), std::sin(a))};
    s.shapes[i] = BenchShape{vec2(off(rng), off(rng)), rad(rng)};
  }
  // params.count must match the vectors' length, because the loops and the dispatch size are taken
  // from it.
  s.params = {n, 0.01f};
  return s;
}

// Fills out[begin, end) and writes nothing else, so disjoint ranges of one scene can run at the
// same time.
void hand_written(const Scene& s, BenchAabb* out, uint32_t begin, uint32_t end) {
  const float margin = s.params.margin;
  for (uint32_t i = begin; i < end; ++i) {
    const BenchPose& p = s.poses[i];
    const BenchShape& sh = s.shapes[i];
    // glm matrices are built by columns, so this is (cos, sin), (-sin, cos), a counter-clockwise
    // turn. With rot (0, 1), an offset of (0.5, 0) becomes (0, 0.5).
    const mat2 rot(p.rot.x, p.rot.y, -p.rot.y, p.rot.x);
    const vec2 c = p.position + rot * sh.offset;
    // The margin widens the box on all four sides: radius 0.5 and margin 0.01 around (0, 0.5) give
    // lo (-0.51, -0.01) and hi (0.51, 1.01).
    const float r = sh.radius + margin;
    out[i] = BenchAabb{c - vec2(r), c + vec2(r)};
  }
}

void hand_written_parallel(const Scene& s, BenchAabb* out) {
  const uint32_t n = s.params.count;
  // The grain of 64 equals the group size the kernel's dispatch is counted in, so neither form may
  // split its work much finer than the other.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, n, 64),
                    [&](const tbb::blocked_range<uint32_t>& r) { hand_written(s, out, r.begin(), r.end()); });
}

// Ties the kernel to this scene's memory in slots 0 to 3: params, poses, shapes, out. Every
// benchmark builds its own scene, so it has to bind before it runs the kernel. The sizes are in
// bytes.
const sorvane::kl::KernelInfo& bind_kernel(Scene& s) {
  const sorvane::kl::KernelInfo& k = sorvane::kl::kernel("sorvane_bench::kernel_model::circle_aabbs");
  sorvane::kl::bind(k, 0, 0, &s.params, sizeof s.params);
  sorvane::kl::bind(k, 0, 1, s.poses.data(), s.poses.size() * sizeof(BenchPose));
  sorvane::kl::bind(k, 0, 2, s.shapes.data(), s.shapes.size() * sizeof(BenchShape));
  sorvane::kl::bind(k, 0, 3, s.out.data(), s.out.size() * sizeof(BenchAabb));
  return k;
}

// Rounds up to whole groups of 64: 64 elements need 1 group, 65 need 2, and 1 << 20 need 16,384.
// When n is not a multiple of 64, the last group has more invocations than there are elements
// left.
glm::uvec3 one_invocation_per_element(uint32_t n) { return {(n + 63) / 64, 1, 1}; }

// Both forms must give the same bytes, or the comparison means nothing.
void check_same_results(Scene& s) {
  // The loop writes to a buffer of its own, because the kernel's results go to s.out and the two
  // are compared afterwards.
  std::vector<BenchAabb> want(s.params.count);
  hand_written(s, want.data(), 0, s.params.count);
  sorvane::kl::run_workgroups(bind_kernel(s), one_invocation_per_element(s.params.count));
  // The comparison is exact to the bit, so even a difference in rounding counts as a disagreement.
  // A box is four floats in 16 bytes, so no padding bytes enter into it. On a mismatch the whole
  // program ends before this benchmark reports a time.
  if (std::memcmp(want.data(), s.out.data(), want.size() * sizeof(BenchAabb)) != 0) {
    std::fprintf(stderr, "kernel and hand-written loop disagree\n");
    std::exit(1);
  }
}

void BM_Kernel(benchmark::State& state) {
  Scene s = make_scene(static_cast<uint32_t>(state.range(0)));
  // Runs outside the timed loop, and it has already written s.out once when timing starts.
  check_same_results(s);
  const sorvane::kl::KernelInfo& k = bind_kernel(s);
  for (auto _ : state) {
    sorvane::kl::run_workgroups(k, one_invocation_per_element(s.params.count));
    // Makes the compiler assume that all memory is read here, so it can't drop the writes to
    // s.out.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HandWrittenParallel(benchmark::State& state) {
  Scene s = make_scene(static_cast<uint32_t>(state.range(0)));
  // The calls go through the default pool, as the kernel's do in BM_Kernel, which makes these two
  // the pair to compare.
  for (auto _ : state) {
    hand_written_parallel(s, s.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HandWrittenOneThread(benchmark::State& state) {
  Scene s = make_scene(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Called directly on the benchmark's thread, with no arena or range splitting, so this is the
    // bare cost of the arithmetic.
    hand_written(s, s.out.data(), 0, s.params.count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The kernel on one worker against the loop on one thread: the per-invocation overhead of
// the model without the pool's scheduling in the picture.
void BM_KernelOneThread(benchmark::State& state) {
  Scene s = make_scene(static_cast<uint32_t>(state.range(0)));
  // An arena with a single slot: parallel TBB work started inside execute stays on one thread.
  tbb::task_arena one(1);
  const sorvane::kl::KernelInfo& k = bind_kernel(s);
  for (auto _ : state) {
    one.execute([&] { sorvane::kl::run_workgroups(k, one_invocation_per_element(s.params.count)); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Alternates both forms and reports their time ratio (best of the iterations).
void ratio(benchmark::State& state, bool one_thread) {
  Scene s = make_scene(static_cast<uint32_t>(state.range(0)));
  const sorvane::kl::KernelInfo& k = bind_kernel(s);
  // Both forms run inside this same arena, so they get the same number of threads and pay the same
  // cost of entering it.
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  // Start values in seconds, far above any real time, so the first iteration replaces them.
  double best_kernel = 1e30, best_hand = 1e30;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    arena.execute([&] { sorvane::kl::run_workgroups(k, one_invocation_per_element(s.params.count)); });
    // t1 ends the kernel's interval and starts the loop's, so nothing untimed lies between the
    // two.
    auto t1 = clock::now();
    arena.execute([&] {
      if (one_thread) hand_written(s, s.out.data(), 0, s.params.count);
      else hand_written_parallel(s, s.out.data());
    });
    auto t2 = clock::now();
    // The minimum discards iterations slowed by other load. The two bests may come from different
    // iterations.
    best_kernel = std::min(best_kernel, std::chrono::duration<double>(t1 - t0).count());
    best_hand = std::min(best_hand, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["kernel_ms"] = best_kernel * 1e3;
  state.counters["hand_ms"] = best_hand * 1e3;
  // 2 ms against 1 ms gives 2; a value of 1 means the model costs nothing extra. The time the
  // library prints for this benchmark covers both forms together, so the counters are what to
  // read.
  state.counters["ratio"] = best_kernel / best_hand;
}
void BM_RatioPool(benchmark::State& state) { ratio(state, false); }
void BM_RatioOneThread(benchmark::State& state) { ratio(state, true); }

// Barrier kernels on one worker: time per invocation for zero barriers (coroutine set-up
// and completion) and per invocation and barrier (one suspension and one resumption).
void BM_BarrierKernelOneThread(benchmark::State& state) {
  const sorvane::kl::KernelInfo& k = sorvane::kl::kernel("sorvane_bench::kernel_model::barrier_loop");
  // The benchmark's argument travels in the count field. params is bound by address and must
  // outlive the loop below.
  BenchParams params{static_cast<uint32_t>(state.range(0)), 0.0f};
  sorvane::kl::bind(k, 0, 0, &params, sizeof params);
  tbb::task_arena one(1);
  const uint32_t groups = 64;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    one.execute([&] { sorvane::kl::run_workgroups(k, {groups, 1, 1}); });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // 64 groups of 256 invocations make 16,384 per iteration. The 256 has to equal the kernel's own
  // group size, or both counters are off by that factor.
  const double invocations = static_cast<double>(state.iterations()) * groups * 256;
  state.counters["ns_per_invocation"] = seconds * 1e9 / invocations;
  // Skips the division when there are no barriers. With 16 barriers, 800 ns per invocation are
  // reported as 50 ns per barrier, and that share still includes the set-up cost measured by the
  // zero-barrier case.
  if (state.range(0) > 0)
    state.counters["ns_per_invocation_barrier"] =
        seconds * 1e9 / (invocations * static_cast<double>(state.range(0)));
}

BENCHMARK(BM_BarrierKernelOneThread)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Kernel)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWrittenParallel)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KernelOneThread)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWrittenOneThread)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed 30 iterations sets how many samples the minimum is taken from, where the library would
// otherwise choose the count from the run time.
BENCHMARK(BM_RatioPool)->Arg(1 << 20)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RatioOneThread)->Arg(1 << 20)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
