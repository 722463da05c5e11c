// The device forms of the prefix sum (multi-level scan) and of the radix sort (single-batch
// passes, flattened batches) on the software GPU driver, against the host forms the CPU
// back end uses.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_context.h"
#include "kernels/kernel_sets.h"
#include "kernels/vulkan_device.h"
#include "pipeline/kernel_launch.h"
#include "utils/host_scan_sort.h"
#include "utils/prefix_sum.h"
#include "utils/radix_sort.h"

namespace tarvik {
namespace {

// One context and device serve the whole suite. If no software driver can be created, both stay
// null and every test is skipped instead of failing.
class GpuPrimitives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = sorvane::gpu::create_software_gpu_context_for_tests();
    if (!c.ok()) return;
    context_ = std::move(*c).release();
    device_ = new GpuDevice(vulkan_gpu_device(*context_));
  }
  static void TearDownTestSuite() {
    // The device was made from the context, so it goes first. Deleting null is harmless when setup
    // found no driver.
    delete device_;
    delete context_;
    device_ = nullptr;
    context_ = nullptr;
  }
  void SetUp() override {
    if (context_ == nullptr) {
      GTEST_SKIP() << "no software GPU driver";
    }
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, so the context may be null here. Nothing in the
    // fixture resets the message count, so one message also fails the later tests of the suite.
    if (context_ != nullptr) {
      EXPECT_EQ(context_->validation_messages.load(), 0);
    }
  }
  Backend gpu() const { return gpu_backend(*context_, *device_); }

  static sorvane::gpu::GpuContext* context_;
  static GpuDevice* device_;
};
sorvane::gpu::GpuContext* GpuPrimitives::context_ = nullptr;
GpuDevice* GpuPrimitives::device_ = nullptr;

TEST_F(GpuPrimitives, MultiLevelScanEqualsTheHostScan) {
  auto k = load_kernel_group(gpu(), embedded_shader_dir(), prefix_sum_order());
  ASSERT_TRUE(k.ok());
  PrefixSum ps;
  // The sizes sit on both sides of the points where another level is needed. 256 elements fit one
  // group, 257 need a second level, and 65537 is one more than 256 * 256 and needs a third.
  for (uint32_t n : {1u, 256u, 257u, 1000u, 65537u}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = (i * 7u) % 5u;
    DeviceArray a = array_of<uint32_t>(gpu(), data, kUsageStorage);
    Encoder e = open_encoder(gpu(), nullptr);
    {
      Pass pass(e, "[RBD] scan");
      ASSERT_TRUE(prefix_sum_dispatch(*k, gpu(), pass, ps, a, 1).ok());
    }
    ASSERT_TRUE(submit(e).ok());
    // Scans `data` in place, turning the input into the expected result. It has to come after the
    // upload above, which needs the unscanned values.
    host_exclusive_scan(data, 1);
    EXPECT_EQ(sorvane::compute::array_read_as<uint32_t>(a), data);
  }
  // The levels left by the last size, 65537: dividing by 256 and rounding up gives 257, then 2,
  // then 1.
  EXPECT_EQ(ps.level_groups, (std::vector<uint32_t>{257, 2, 1}));
}

TEST_F(GpuPrimitives, RadixSortEqualsTheHostSortInItsValidPart) {
  auto k = load_kernel_group(gpu(), embedded_shader_dir(), radix_sort_order());
  ASSERT_TRUE(k.ok());
  RadixSort rs = radix_sort_new(gpu());
  uint32_t seed = 99;
  // Unsigned arithmetic wraps, and the seed is fixed, so every run sorts the same keys. The seed
  // carries on from case to case, which gives each its own keys.
  auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
  struct Case {
    uint32_t batches, stride;
  } cases[] = {{1, 1025}, {2, 4}, {17, 300}, {1, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batches << " x " << c.stride);
    const uint32_t n = c.batches * c.stride;
    std::vector<uint32_t> keys(n), values(n), counts(c.batches);
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = next() % 977u;  // many equal keys: the sort must be stable
      // The value is the key's starting position, so equal keys must come out with rising values,
      // and any loss of stability shows up in the value comparison.
      values[i] = i;
    }
    // Gives the batches different lengths: with a stride of 300 the counts run 300, 299, 298, 300
    // and so on. The entries past a count are not valid, so the comparison below stops there.
    for (uint32_t b = 0; b < c.batches; ++b) counts[b] = c.stride - (b % 3);
    DeviceArray dk = array_of<uint32_t>(gpu(), keys, kUsageStorage);
    DeviceArray dv = array_of<uint32_t>(gpu(), values, kUsageStorage);
    DeviceArray dc = array_of<uint32_t>(gpu(), counts, kUsageStorage);
    DeviceArray ok = array_zeroed_of<uint32_t>(gpu(), n, kUsageStorage);
    DeviceArray ov = array_zeroed_of<uint32_t>(gpu(), n, kUsageStorage);
    Encoder e = open_encoder(gpu(), nullptr);
    {
      Pass pass(e, "[RBD] sort");
      ASSERT_TRUE(radix_sort(*k, gpu(), pass, rs, dk, dv, dc, 32, c.batches, ok, ov).ok());
    }
    ASSERT_TRUE(submit(e).ok());
    std::vector<uint32_t> hk(n), hv(n);
    HostSortScratch scratch;
    host_sort_batches(keys, values, counts, c.batches, hk, hv, scratch);
    const auto gk = sorvane::compute::array_read_as<uint32_t>(ok);
    const auto gv = sorvane::compute::array_read_as<uint32_t>(ov);
    for (uint32_t b = 0; b < c.batches; ++b)
      for (uint32_t j = 0; j < counts[b]; ++j) {
        // A fatal check ends the test at the first difference, so a wrong sort does not print
        // thousands of lines.
        ASSERT_EQ(gk[b * c.stride + j], hk[b * c.stride + j]) << b << "/" << j;
        ASSERT_EQ(gv[b * c.stride + j], hv[b * c.stride + j]) << b << "/" << j;
      }
  }
}

}  // namespace
}  // namespace tarvik
