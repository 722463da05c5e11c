// Host rigid-body sets under the loads the program puts on them: filling a world with one
// ball body per particle (what every rebuild of the rigid-body world does on the host), and
// flattening a hierarchy over many boxes (what converting a large mesh or polyline does).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "rigid2d/body_set.h"
#include "rigid2d/bvh.h"
#include "rigid2d/collider_set.h"

namespace {

using namespace sorvane::rigid2d;

void BM_InsertBallBodies(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool reserve = state.range(1) != 0;
  for (auto _ : state) {
    BodySet bodies;
    ColliderSet colliders;
    if (reserve) {
      reserve_bodies(bodies, static_cast<std::size_t>(n));
      reserve_colliders(colliders, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < n; ++i) {
      glm::vec2 at{static_cast<float>(i % 300), static_cast<float>(i / 300)};
      BodyHandle b = insert_body(bodies, build_body({.translation = at, .linvel = {0, -1}}));
      insert_collider_with_parent(
          colliders,
          build_collider({.shape = ball(0.44f), .mass_setting = with_mass(1.0f), .friction = 0.3f}),
          b, bodies);
    }
    benchmark::DoNotOptimize(bodies.arena.slots.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Second argument: 1 when the sets reserve their slots first.
BENCHMARK(BM_InsertBallBodies)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BuildFlatBvh(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<BvhPrimitive> prims;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (std::size_t i = 0; i < n; ++i) {
    glm::vec2 lo{next() * 1000.0f, next() * 1000.0f};
    prims.push_back({Aabb{lo, lo + glm::vec2(next(), next())}, static_cast<uint32_t>(i)});
  }
  for (auto _ : state) {
    std::vector<BvhNode> nodes = build_flat_bvh(prims);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_BuildFlatBvh)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
