// Launches through the compute layer on the CPU back end: the three dispatch forms, indirect
// arguments written by an earlier launch, and the back-end checks.
#include <gtest/gtest.h>

#include "compute/device_array.h"
#include "compute/kernel_launch.h"
#include "platform/compute/test_kernel_launch.h"

namespace sorvane::compute {
namespace {

using testing::DispatchArgs;
using testing::TestParams;

constexpr uint32_t kUntouched = 0xdeadbeef;

TEST(KernelLaunch, DispatchFormsOnTheCpuBackEnd) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  struct Case {
    const char* what;
    DispatchForm form;
    glm::uvec3 counts;  // workgroups or threads; for indirect the stored record
    uint32_t written;
  } cases[] = {
      {"threads, 257 on a 256-wide kernel", DispatchForm::threads, {257, 1, 1}, 257},
      {"threads, none", DispatchForm::threads, {0, 1, 1}, 0},
      {"workgroups, two", DispatchForm::workgroups, {2, 1, 1}, 257},
      {"workgroups, zero along z", DispatchForm::workgroups, {2, 1, 0}, 0},
      {"indirect, two", DispatchForm::indirect, {2, 1, 1}, 257},
      {"indirect, stored x is 0", DispatchForm::indirect, {0, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestArrays a = testing::make_arrays(cpu, {257, 0, 0}, std::vector<uint32_t>(512, kUntouched),
                                                 1, {c.counts.x, c.counts.y, c.counts.z});
    DispatchSize size = c.form == DispatchForm::indirect ? indirect(a.dispatch_args)
                        : c.form == DispatchForm::threads ? threads(c.counts.x, c.counts.y, c.counts.z)
                                                          : workgroups(c.counts.x, c.counts.y, c.counts.z);
    Result<ComputePass> pass = begin_pass(cpu, "test");
    ASSERT_TRUE(pass.ok());
    testing::launch_test_kernel(*pass, mark, size, a);
    ASSERT_TRUE(end_pass(*pass).ok());
    const std::vector<uint32_t> words = array_read_as<uint32_t>(a.words);
    EXPECT_EQ(array_read_as<uint32_t>(a.counters)[0], c.written);
    for (uint32_t i = 0; i < 512; ++i)
      ASSERT_EQ(words[i], i < c.written ? i * 2 + 1 : kUntouched) << "word " << i;
  }
}

TEST(KernelLaunch, IndirectArgumentsAreReadWhenTheLaunchRuns) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel plan = testing::load_test_kernel(cpu, "plan_dispatch");
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  testing::TestArrays a = testing::make_arrays(cpu, {600, 0, 0}, std::vector<uint32_t>(768, kUntouched));
  Result<ComputePass> pass = begin_pass(cpu, "plan then run");
  testing::launch_test_kernel(*pass, plan, threads(1), a);
  testing::launch_test_kernel(*pass, mark, indirect(a.dispatch_args), a);
  ASSERT_TRUE(end_pass(*pass).ok());
  EXPECT_EQ(array_read_as<DispatchArgs>(a.dispatch_args)[0].x, 3u);
  EXPECT_EQ(array_read_as<uint32_t>(a.counters)[0], 600u);
}

TEST(KernelLaunch, ASlotMayHoldDifferentRecordsForDifferentEntries) {
  // Slot 0.0 is the 12-byte uniform of most entries; this one reads it as words. Binding a
  // buffer shorter than the uniform's record there is fine for the entry that reads words.
  const Backend cpu = cpu_backend();
  const testing::TestKernel sum = testing::load_test_kernel(cpu, "sum_slot0_words");
  ASSERT_EQ(sum.slots[0].kind, kl::BindingKind::storage_read_only);
  const uint32_t two_words[] = {40, 2};
  const DeviceArray slot0 = array_of<uint32_t>(cpu, two_words, kUsageStorage);
  const DeviceArray words = array_zeroed_of<uint32_t>(cpu, 2, kUsageStorage);
  const KernelArg args[] = {{sum.slots[0], &slot0}, {sum.slots[1], &words}};
  Result<ComputePass> pass = begin_pass(cpu, "alias");
  ASSERT_TRUE(launch(*pass, sum.handle, workgroups(1), args).ok());
  EXPECT_EQ(array_read_as<uint32_t>(words), (std::vector<uint32_t>{42, 2}));
}

TEST(DeviceArray, CreatedZeroedOrFromDataWrittenAtAnOffset) {
  const Backend cpu = cpu_backend();
  DeviceArray a = array_zeroed(cpu, 8, {2, 3, 1, 1}, kUsageStorage);
  EXPECT_EQ(element_count(a), 6u);
  EXPECT_EQ(byte_size(a), 48u);
  EXPECT_EQ(array_read_as<uint32_t>(a), std::vector<uint32_t>(12, 0));
  const uint32_t two_records[] = {1, 2, 3, 4};
  array_write(cpu, a, 4, two_records, 2);
  const std::vector<uint32_t> words = array_read_as<uint32_t>(a);
  EXPECT_EQ(std::vector<uint32_t>(words.begin() + 8, words.end()), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(words[7], 0u);
}

using KernelLaunchDeathTest = ::testing::Test;

TEST(KernelLaunchDeathTest, BrokenInvariantsStopTheProgram) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  testing::TestArrays a = testing::make_arrays(cpu, {1, 0, 0}, {0});
  DeviceArray gpu_array = a.words;  // an array that claims to live on the GPU
  gpu_array.backend = BackendKind::gpu;
  gpu_array.host.clear();
  auto run = [&](const DeviceArray& words, const DeviceArray& params, const DispatchSize& size) {
    Result<ComputePass> pass = begin_pass(cpu, "test");
    const KernelArg args[] = {{mark.slots[0], &params}, {mark.slots[1], &words},
                              {mark.slots[2], &a.counters}};
    (void)launch(*pass, mark.handle, size, args);
  };
  EXPECT_EXIT(run(gpu_array, a.params, workgroups(1)), ::testing::ExitedWithCode(1),
              "^cannot unwrap a buffer on backends other than CPU\n$");
  EXPECT_EXIT(run(a.words, a.params, indirect(gpu_array)), ::testing::ExitedWithCode(1),
              "^cannot unwrap a buffer on backends other than CPU\n$");
  const DeviceArray empty = array_zeroed(cpu, 12, {0, 1, 1, 1}, kUsageUniform);
  EXPECT_EXIT(run(a.words, empty, workgroups(1)), ::testing::ExitedWithCode(1),
              "empty uniform buffer at binding 0.0");
  EXPECT_EXIT(run(a.words, a.params, indirect(empty)), ::testing::ExitedWithCode(1),
              "index out of bounds");
}

}  // namespace
}  // namespace sorvane::compute
