// The deterministic kernels of the mass-property, prefix-sum, radix-sort and broad-phase
// families give the same bytes on the GPU (the software driver, through the compute layer
// and the embedded SPIR-V) as on the CPU back end; the pair kernels, whose output order
// depends on scheduling, give the same pair sets and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/stop.h"
#include "broad_phase_scene.h"
#include "compute/kernel_launch.h"
#include "compute/spirv_reflection.h"
#include "gpu_kernel_loader.h"
#include "kernels/embedded_kernel_dir.h"
#include "prefix_sum_pyramid.h"
#include "radix_sort_driver.h"

namespace tarvik_test {
namespace {

namespace compute = sorvane::compute;

// The GPU twin of `launch`: uploads every argument, runs the dispatch in a pass of its own,
// and reads every argument back into the host memory it came from.
void gpu_launch(const std::string& path, std::initializer_list<KernelArg> args, glm::uvec3 groups) {
  // Binding kinds come from the module's reflected SPIR-V, so the `uniform` flag of an argument is
  // not consulted here, unlike in `bind_args`.
  const GpuKernel& k = gpu_kernel(path);
  const compute::Backend b = compute::gpu_backend(*gpu_context());
  // Each array gets every usage flag because the upload happens before the bindings are matched,
  // and the copy flags serve the upload and the readback.
  const uint32_t usage = compute::kUsageStorage | compute::kUsageUniform | compute::kUsageCopySrc |
                         compute::kUsageCopyDst | compute::kUsageIndirect;
  std::vector<compute::DeviceArray> arrays;
  // `bound` keeps the address of each element, so the vector must never grow past this
  // reservation: a reallocation would leave the earlier pointers dangling.
  arrays.reserve(args.size());
  std::vector<compute::KernelArg> bound;
  for (const KernelArg& a : args) {
    // Data is uploaded as 32-bit words, so an argument's size has to be a multiple of 4; a 10-byte
    // record would upload as 2 words.
    arrays.push_back(compute::array_from(b, a.data, 4, {uint32_t(a.bytes / 4), 1, 1, 1}, usage));
    // An argument that matches no reflected binding is left out of `bound` but is still uploaded
    // and read back.
    for (const sorvane::SpirvBinding& sb : k.module.bindings)
      if (sb.set == a.set && sb.binding == a.binding)
        bound.push_back({{a.set, a.binding, binding_kind(sb)}, &arrays.back()});
  }
  sorvane::Result<compute::ComputePass> pass = compute::begin_pass(b, "kernel test");
  // A failed ASSERT returns from this helper only. The calling test goes on with its host memory
  // unchanged and fails again at its comparisons.
  ASSERT_TRUE(pass.ok()) << pass.error();
  sorvane::Status s =
      compute::launch(*pass, k.handle, compute::workgroups(groups.x, groups.y, groups.z), bound);
  ASSERT_TRUE(s.ok()) << s.error();
  s = compute::end_pass(*pass);
  ASSERT_TRUE(s.ok()) << s.error();
  // Arrays were pushed in argument order, so a running index pairs each one with its host memory.
  // Uniforms and read-only inputs are written back too.
  std::size_t i = 0;
  for (const KernelArg& a : args) {
    std::vector<std::byte> bytes = compute::array_read(arrays[i++]);
    std::memcpy(a.data, bytes.data(), a.bytes);
  }
}

using GpuKernels = GpuKernelTest;

template <class T>
void expect_same_bytes(const std::vector<T>& cpu, const std::vector<T>& gpu, const char* what) {
  // Sizes are checked first because the loop indexes `gpu` by the length of `cpu`. The comparison
  // is of bits, so +0 and -0 differ while identical NaNs match, and it stops at the first
  // differing element.
  ASSERT_EQ(cpu.size(), gpu.size()) << what;
  for (std::size_t i = 0; i < cpu.size(); ++i)
    ASSERT_EQ(std::memcmp(&cpu[i], &gpu[i], sizeof(T)), 0) << what << " element " << i;
}

// Mixed shapes at random poses, convex polygons included.
Scene gpu_scene(uint32_t envs, uint32_t n, uint32_t seed) {
  // Every environment has five more slots than active colliders, so a kernel that ignores the
  // active count has something to trip over. The loop below fills those slots as well.
  Scene s(envs, n + 5, n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  s.vertices = {{0, 0}, {-0.3f, -0.2f}, {0.4f, -0.1f}, {0.2f, 0.5f}, {-0.2f, 0.3f}};
  // The square's area grows with n, which keeps the density constant at 1.44 area units per
  // collider; 700 colliders get a side of about 31.7.
  const float side = std::sqrt(float(n)) * 1.2f;
  for (uint32_t i = 0; i < envs * s.capacity; ++i) {
    s.poses[i] = pose(unit(rng) * 6.2831853f, {unit(rng) * side, unit(rng) * side});
    switch (rng() % 4) {
      case 0: s.shapes[i] = ball(0.2f + 0.3f * unit(rng)); break;
      case 1: s.shapes[i] = cuboid(0.3f * unit(rng) + 0.1f, 0.2f); break;
      case 2: s.shapes[i] = capsule({-0.3f, 0.1f}, {0.2f, -0.2f}, 0.15f); break;
      default:
        s.shapes[i] = shape_with_tag(gpu::SHAPE_CONVEX_POLYGON);
        // The polygon's vertex range travels as integer bits in float fields. First 1 and end 5
        // select vertices 1 to 4, so the entry at slot 0 belongs to no polygon.
        s.shapes[i].a.x = std::bit_cast<float>(1u);
        s.shapes[i].a.y = std::bit_cast<float>(5u);
    }
  }
  s.params.prediction_distance = 0.002f;
  return s;
}

TEST_F(GpuKernels, MassPropertiesAndColliderPoses) {
  const uint32_t n = 1000;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  std::vector<gpu::GpuMassProperties> local(n);
  std::vector<gpu::GpuPose> bodies(n), colliders(n);
  std::vector<uint32_t> body_of(n);
  for (uint32_t i = 0; i < n; ++i) {
    local[i] = {{1.0f, 1.0f}, {u(rng), u(rng)}, 0u, 0.5f};
    bodies[i] = pose(u(rng), {u(rng), u(rng)});
    colliders[i] = pose(u(rng), {u(rng), u(rng)});
    // Bodies are drawn with repetition, so some carry several colliders and others none.
    body_of[i] = static_cast<uint32_t>(rng() % n);
  }
  gpu::GpuStateCounts counts = state_counts(1, n, n, n, 0);
  std::vector<gpu::GpuMassProperties> world[2];
  std::vector<gpu::GpuPose> collider_world[2];
  // Index 0 is the CPU and index 1 the GPU throughout. Both have the `Launcher` signature, so one
  // loop issues identical launches.
  Launcher runs[2] = {launch, gpu_launch};
  for (int r = 0; r < 2; ++r) {
    // Both outputs start from the same zeroed records, so an element that a kernel leaves
    // unwritten cannot differ by accident.
    world[r].assign(n, {});
    collider_world[r].assign(n, {});
    runs[r]("dynamics::mprops_update::gpu_update_mprops",
            {storage(0, world[r]), storage(1, local), storage(2, bodies), uniform(3, counts)},
            {3, 1, 1});
    runs[r]("dynamics::mprops_update::gpu_sync_collider_poses",
            {storage(0, bodies), storage(1, colliders), storage(2, collider_world[r]),
             storage(3, body_of), uniform(4, counts)},
            {5, 1, 1});
  }
  expect_same_bytes(world[0], world[1], "world mass properties");
  expect_same_bytes(collider_world[0], collider_world[1], "collider world poses");
}

TEST_F(GpuKernels, PrefixSumPyramid) {
  std::mt19937 rng(2);
  std::vector<uint32_t> data[2];
  data[0].resize(2 * 70000);
  // Values span the full 32 bits, so the running sums soon pass 2^32 and the comparison covers
  // wrap-around as well.
  for (uint32_t& v : data[0]) v = static_cast<uint32_t>(rng());
  // The copy must come before the scans, since `pyramid_scan` leaves its result in the vector it
  // is given.
  data[1] = data[0];
  std::vector<uint32_t> totals[2] = {pyramid_scan(data[0], 2, launch),
                                     pyramid_scan(data[1], 2, gpu_launch)};
  expect_same_bytes(data[0], data[1], "scanned values");
  expect_same_bytes(totals[0], totals[1], "batch totals");
}

TEST_F(GpuKernels, RadixSortPasses) {
  std::mt19937 rng(3);
  RadixSort sorts[2] = {RadixSort({3000, 1100, 0}, 3000, launch),
                        RadixSort({3000, 1100, 0}, 3000, gpu_launch)};
  for (std::size_t i = 0; i < sorts[0].keys[0].size(); ++i) {
    // At most 300 distinct keys occur, so there are many duplicates. The product wraps modulo
    // 2^32: 257 gives 0xFFFFFFFF and 258 gives 0x00FF00FE, which spreads the keys over the high
    // and low digits.
    sorts[0].keys[0][i] = static_cast<uint32_t>(rng() % 300) * 0x00FF00FFu;
    // Each value is its key's starting slot, so two sorts that order equal keys differently would
    // show it here.
    sorts[0].values[0][i] = static_cast<uint32_t>(i);
  }
  sorts[1].keys[0] = sorts[0].keys[0];
  sorts[1].values[0] = sorts[0].values[0];
  for (RadixSort& s : sorts) s.sort(32);
  // The sort alternates between buffers, and `current` names the one that holds the result.
  expect_same_bytes(sorts[0].keys[sorts[0].current], sorts[1].keys[sorts[1].current], "keys");
  expect_same_bytes(sorts[0].values[sorts[0].current], sorts[1].values[sorts[1].current], "values");
  expect_same_bytes(sorts[0].count_table, sorts[1].count_table, "block offsets");
}

TEST_F(GpuKernels, BroadPhaseBoxesTreesAndPairs) {
  for (uint32_t envs : {1u, 2u}) {
    SCOPED_TRACE(envs);
    Scene scene = gpu_scene(envs, 700, 10 + envs);
    expect_same_bytes(bf_boxes(scene, launch), bf_boxes(scene, gpu_launch), "boxes");

    LbvhRun cpu = lbvh_pairs(scene, 20000, launch);
    LbvhRun gpu = lbvh_pairs(scene, 20000, gpu_launch);
    expect_same_bytes(cpu.domains, gpu.domains, "domains");
    expect_same_bytes(cpu.keys, gpu.keys, "Morton keys");
    expect_same_bytes(cpu.nodes, gpu.nodes, "LBVH nodes");
    // Pairs are compared as sets together with the counter. This needs room for every pair: on
    // overflow, the stored subset would depend on scheduling.
    EXPECT_EQ(cpu.out.counter, gpu.out.counter);
    EXPECT_EQ(cpu.out.set(), gpu.out.set());

    // With 60 colliders an environment has at most 60 * 59 / 2 = 1770 pairs, so two environments
    // stay below the capacity of 4000.
    Scene small = gpu_scene(envs, 60, 20 + envs);
    PairOutput bf_cpu = bf_pairs(small, 4000, launch);
    PairOutput bf_gpu = bf_pairs(small, 4000, gpu_launch);
    // Without this, two empty results would count as agreement.
    EXPECT_GT(bf_cpu.counter, 0u);
    EXPECT_EQ(bf_cpu.counter, bf_gpu.counter);
    EXPECT_EQ(bf_cpu.set(), bf_gpu.set());
  }
}

}  // namespace
}  // namespace tarvik_test
