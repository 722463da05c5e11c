// Launches of one real kernel (the pair-counter reset: every invocation below the array's
// length writes 0) in the three dispatch forms, and the launches that must stop.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/kernel_sets.h"
#include "pipeline/kernel_launch.h"

namespace tarvik {
namespace {

constexpr KernelId kReset = KernelId::gpu_lbvh_reset_collision_pairs;  // 64 wide

std::vector<uint32_t> run(DispatchSize size, uint32_t n, const DeviceArray* args = nullptr) {
  const Backend cpu = cpu_backend();
  const std::vector<uint32_t> sevens(n, 7u);
  DeviceArray a = array_of<uint32_t>(cpu, sevens, kUsageStorage);
  if (args != nullptr) size.indirect = args;
  Encoder e = open_encoder(cpu, nullptr);
  Pass pass(e, "[RBD] test");
  EXPECT_TRUE(launch_kernel(pass, Kernel{}, kReset, size, {&a}).ok());
  auto s = host_span<uint32_t>(a);
  return {s.begin(), s.end()};
}

TEST(KernelLaunch, DispatchFormsDecideHowManyInvocationsRun) {
  EXPECT_EQ(run(threads(0), 3), (std::vector<uint32_t>{7, 7, 7}));  // zero threads: nothing
  EXPECT_EQ(run(threads(1), 3), (std::vector<uint32_t>{0, 0, 0}));  // one whole workgroup
  const std::vector<uint32_t> r = run(threads(65), 130);            // two workgroups: 128
  EXPECT_EQ(r[127], 0u);
  EXPECT_EQ(r[128], 7u);
  EXPECT_EQ(run(workgroups(3), 200)[191], 0u);

  const Backend cpu = cpu_backend();
  const uint32_t none[3] = {0, 1, 1}, two[3] = {2, 1, 1};
  DeviceArray zero_args = array_from(cpu, none, 12, 1, kUsageIndirect);
  DeviceArray two_args = array_from(cpu, two, 12, 1, kUsageIndirect);
  EXPECT_EQ(run(indirect(zero_args), 2), (std::vector<uint32_t>{7, 7}));
  const std::vector<uint32_t> ind = run(indirect(two_args), 130);
  EXPECT_EQ(ind[127], 0u);
  EXPECT_EQ(ind[128], 7u);
}

TEST(KernelLaunch, PassesCarryTheirLabelsAndLaunchesAreRecorded) {
  TimestampRecorder t;
  Encoder e = open_encoder(cpu_backend(), &t);
  DeviceArray a = array_zeroed_of<uint32_t>(cpu_backend(), 4, kUsageStorage);
  {
    Pass p(e, "[RBD] first");
    ASSERT_TRUE(launch_kernel(p, Kernel{}, kReset, threads(4), {&a}).ok());
  }
  { Pass p(e, "[RBD] second"); }
  ASSERT_EQ(t.passes.size(), 2u);
  EXPECT_EQ(t.passes[0].label, "[RBD] first");
  EXPECT_EQ(t.passes[1].label, "[RBD] second");
  EXPECT_EQ(t.launches, (std::vector<KernelId>{kReset}));
}

TEST(KernelLaunchDeathTest, BackEndMismatchesStop) {
  DeviceArray gpu_array;
  gpu_array.backend = BackendKind::gpu;
  gpu_array.shape[0] = 4;
  {
    Encoder e = open_encoder(cpu_backend(), nullptr);
    Pass p(e, "[RBD] test");
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, threads(1), {&gpu_array}),
                 "cannot unwrap a buffer on backends other than CPU");
    DeviceArray a = array_zeroed_of<uint32_t>(cpu_backend(), 4, kUsageStorage);
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, indirect(gpu_array), {&a}),
                 "cannot unwrap a buffer on backends other than CPU");
  }
  {
    const GpuDevice device;
    Encoder e = open_encoder(Backend{BackendKind::gpu, nullptr, &device}, nullptr);
    Pass p(e, "[RBD] test");
    EXPECT_DEATH((void)launch_kernel(p, Kernel{}, kReset, threads(1), {&gpu_array}),
                 "Mismatched pass/function backend types");
  }
}

}  // namespace
}  // namespace tarvik
