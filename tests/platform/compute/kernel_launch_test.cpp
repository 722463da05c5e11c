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

// The words that mark_below_count writes here are i * 2 + 1 with i below 600, so 1199 at most.
// None can equal this fill value, and a word that still holds it was not written.
constexpr uint32_t kUntouched = 0xdeadbeef;

// The kernel runs 256 invocations per workgroup and marks only the words whose index is below the
// count in its params. Each case keeps that count at 257, one more than a full group, so a thread
// count rounded down to whole groups would lose word 256.
TEST(KernelLaunch, DispatchFormsOnTheCpuBackEnd) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  struct Case {
    const char* what;
    DispatchForm form;
    glm::uvec3 counts;  // workgroups or threads; for indirect the stored record
    // Number of words marked, which is also the final counter. Two groups run 512 invocations, but
    // the count in params stops the marking at 257. A zero in any dimension runs nothing.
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
    // Fresh arrays for each case, because the kernel adds to its counter and a reused one would
    // carry the total over. The 512 words cover both groups. The counts are stored as the dispatch
    // record in every case, though only the indirect form passes that array as its size.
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
    // Checks all 512 words, so a stray write past the count fails too: with 257 written, word 256
    // holds 513 and word 257 keeps the fill.
    for (uint32_t i = 0; i < 512; ++i)
      ASSERT_EQ(words[i], i < c.written ? i * 2 + 1 : kUntouched) << "word " << i;
  }
}

TEST(KernelLaunch, IndirectArgumentsAreReadWhenTheLaunchRuns) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel plan = testing::load_test_kernel(cpu, "plan_dispatch");
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  // 600 items need three groups of 256, and 768 words is exactly what those three groups span.
  testing::TestArrays a = testing::make_arrays(cpu, {600, 0, 0}, std::vector<uint32_t>(768, kUntouched));
  Result<ComputePass> pass = begin_pass(cpu, "plan then run");
  testing::launch_test_kernel(*pass, plan, threads(1), a);
  // The order of the two launches matters: this one takes its group count from the record that
  // plan has just written. Two groups would stop the counter at 512, so reaching 600 takes all
  // three.
  testing::launch_test_kernel(*pass, mark, indirect(a.dispatch_args), a);
  ASSERT_TRUE(end_pass(*pass).ok());
  EXPECT_EQ(array_read_as<DispatchArgs>(a.dispatch_args)[0].x, 3u);
  EXPECT_EQ(array_read_as<uint32_t>(a.counters)[0], 600u);
}

TEST(KernelLaunch, SiblingVariablesAtALaunchedSlotAreLeftAlone) {
  // Entries of one module declare different variables at one slot; a launch binds only what
  // its own entry uses there.
  const Backend cpu = cpu_backend();
  {
    SCOPED_TRACE("slot 0.0 read as words, where the siblings' 12-byte uniform sits");
    const testing::TestKernel sum = testing::load_test_kernel(cpu, "sum_slot0_words");
    // The arguments below are bound by position in slots, so the kind is checked first: this entry
    // must see slot 0.0 as read-only storage and not as the siblings' uniform.
    ASSERT_EQ(sum.slots[0].kind, kl::BindingKind::storage_read_only);
    // Two words are 8 bytes, fewer than the 12 the siblings' uniform needs. If the launch also
    // bound that uniform here, it would stop on the size check that the death test below
    // exercises.
    const uint32_t two_words[] = {40, 2};
    const DeviceArray slot0 = array_of<uint32_t>(cpu, two_words, kUsageStorage);
    const DeviceArray words = array_zeroed_of<uint32_t>(cpu, 2, kUsageStorage);
    const KernelArg args[] = {{sum.slots[0], &slot0}, {sum.slots[1], &words}};
    Result<ComputePass> pass = begin_pass(cpu, "alias");
    ASSERT_TRUE(launch(*pass, sum.handle, workgroups(1), args).ok());
    // Read while the pass is still open: this relies on the CPU back end having run the launch by
    // the time it returns. The first word becomes 40 + 2.
    EXPECT_EQ(array_read_as<uint32_t>(words), (std::vector<uint32_t>{42, 2}));
  }
  {
    SCOPED_TRACE("slot 0.1 written as words, where a sibling keeps a writable record");
    const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
    // One group runs 256 invocations over a buffer of four words. That is enough because
    // invocations at or above the count of 3 write nothing, which the untouched fourth word
    // confirms.
    testing::TestArrays a = testing::make_arrays(cpu, {3, 0, 0}, std::vector<uint32_t>(4, kUntouched));
    Result<ComputePass> pass = begin_pass(cpu, "alias");
    testing::launch_test_kernel(*pass, mark, workgroups(1), a);
    EXPECT_EQ(array_read_as<uint32_t>(a.words), (std::vector<uint32_t>{1, 3, 5, kUntouched}));
  }
}

TEST(KernelLaunch, SingleRecordBuffersReachLaterLaunches) {
  const Backend cpu = cpu_backend();
  {
    SCOPED_TRACE("atomics of every workgroup combine in the one record");
    const testing::TestKernel count = testing::load_test_kernel(cpu, "count_into_record");
    ASSERT_EQ(count.slots.size(), 1u);
    // Each field starts with a value that tells how it is treated: x is added to, y is raised to a
    // maximum, and z must come back as it went in.
    const DispatchArgs start{5, 0, 77};
    const DeviceArray tally = array_of<DispatchArgs>(cpu, std::span(&start, 1), kUsageStorage);
    const KernelArg args[] = {{count.slots[0], &tally}};
    Result<ComputePass> pass = begin_pass(cpu, "record");
    ASSERT_TRUE(launch(*pass, count.handle, workgroups(10), args).ok());
    const DispatchArgs got = array_read_as<DispatchArgs>(tally)[0];
    // Ten groups of 64 invocations add 640 to the starting 5. The highest invocation index, 639,
    // replaces the 0 in y.
    EXPECT_EQ(got.x, 5u + 640u);
    EXPECT_EQ(got.y, 639u);
    EXPECT_EQ(got.z, 77u);
  }
  {
    SCOPED_TRACE("a record written by one launch sizes the next, indirect one");
    const testing::TestKernel plan = testing::load_test_kernel(cpu, "plan_dispatch_record");
    const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
    testing::TestArrays a = testing::make_arrays(cpu, {600, 0, 0}, std::vector<uint32_t>(768, kUntouched));
    // Needs both usages: the first launch writes it as storage and the second reads it as its
    // indirect size. It is separate from a.dispatch_args, so the group count can only come from
    // this record.
    const DeviceArray planned = array_zeroed_of<DispatchArgs>(cpu, 1, kUsageStorage | kUsageIndirect);
    const KernelArg plan_args[] = {{plan.slots[0], &a.params}, {plan.slots[1], &planned}};
    Result<ComputePass> pass = begin_pass(cpu, "plan then run");
    ASSERT_TRUE(launch(*pass, plan.handle, threads(1), plan_args).ok());
    testing::launch_test_kernel(*pass, mark, indirect(planned), a);
    EXPECT_EQ(array_read_as<DispatchArgs>(planned)[0].x, 3u);
    EXPECT_EQ(array_read_as<uint32_t>(a.counters)[0], 600u);
  }
}

TEST(KernelLaunch, RecordsRereadTheirMemoryWhenBoundToItAgain) {
  // A launch binds the same arrays as the one before, whose records the host has changed
  // in between: the kernel sees the new records, and the kernel's own record goes back
  // to memory whether or not it changed.
  const Backend cpu = cpu_backend();
  {
    SCOPED_TRACE("a uniform");
    const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
    testing::TestArrays a = testing::make_arrays(cpu, {2, 0, 0}, std::vector<uint32_t>(8, kUntouched));
    Result<ComputePass> pass = begin_pass(cpu, "uniform");
    testing::launch_test_kernel(*pass, mark, workgroups(1), a);
    const TestParams more{5, 0, 0};
    // Changes the count from 2 to 5 in the same array, between two launches of one open pass.
    array_write(cpu, a.params, 0, &more, 1);
    testing::launch_test_kernel(*pass, mark, workgroups(1), a);
    // The counter is not reset between launches, so it holds the sum of both. A second launch that
    // kept the old uniform would give 2 + 2, and would leave word 4 untouched.
    EXPECT_EQ(array_read_as<uint32_t>(a.counters)[0], 2u + 5u);
    EXPECT_EQ(array_read_as<uint32_t>(a.words)[4], 9u);
    EXPECT_EQ(array_read_as<uint32_t>(a.words)[5], kUntouched);
  }
  {
    SCOPED_TRACE("a writable record");
    const testing::TestKernel count = testing::load_test_kernel(cpu, "count_into_record");
    const DispatchArgs start{5, 0, 77};
    DeviceArray tally = array_of<DispatchArgs>(cpu, std::span(&start, 1), kUsageStorage);
    const KernelArg args[] = {{count.slots[0], &tally}};
    Result<ComputePass> pass = begin_pass(cpu, "record");
    ASSERT_TRUE(launch(*pass, count.handle, workgroups(1), args).ok());
    // The first launch leaves x at 5 + 64 = 69, y at 63 and z at 77. Every field of the reset
    // differs from that, so a stale record would show in each of them: x, for one, would reach 133
    // and not 65.
    const DispatchArgs reset{1, 500, 9};
    array_write(cpu, tally, 0, &reset, 1);
    ASSERT_TRUE(launch(*pass, count.handle, workgroups(1), args).ok());
    DispatchArgs got = array_read_as<DispatchArgs>(tally)[0];
    EXPECT_EQ(got.x, 1u + 64u);
    EXPECT_EQ(got.y, 500u);
    EXPECT_EQ(got.z, 9u);
    // The host puts back what the last launch read; the kernel's result must still land.
    array_write(cpu, tally, 0, &reset, 1);
    // Memory now equals what the previous launch read, not what it wrote. Two groups add 128 to
    // the 1, while y stays at 500 because the highest index is only 127.
    ASSERT_TRUE(launch(*pass, count.handle, workgroups(2), args).ok());
    got = array_read_as<DispatchArgs>(tally)[0];
    EXPECT_EQ(got.x, 1u + 128u);
    EXPECT_EQ(got.y, 500u);
  }
}

TEST(DeviceArray, CreatedZeroedOrFromDataWrittenAtAnOffset) {
  const Backend cpu = cpu_backend();
  // Six elements of 8 bytes make 48 bytes, or 12 words when read back as uint32_t.
  DeviceArray a = array_zeroed(cpu, 8, {2, 3, 1, 1}, kUsageStorage);
  EXPECT_EQ(element_count(a), 6u);
  EXPECT_EQ(byte_size(a), 48u);
  EXPECT_EQ(array_read_as<uint32_t>(a), std::vector<uint32_t>(12, 0));
  const uint32_t two_records[] = {1, 2, 3, 4};
  // The offset and count are in elements, not bytes or words: element 4 starts at word 8, and two
  // elements fill words 8 to 11, the end of the array. Word 7 guards against a write that starts
  // too early.
  array_write(cpu, a, 4, two_records, 2);
  const std::vector<uint32_t> words = array_read_as<uint32_t>(a);
  EXPECT_EQ(std::vector<uint32_t>(words.begin() + 8, words.end()), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(words[7], 0u);
}

using KernelLaunchDeathTest = ::testing::Test;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run and the
// arrays set up here serve every case.
TEST(KernelLaunchDeathTest, BrokenInvariantsStopTheProgram) {
  const Backend cpu = cpu_backend();
  const testing::TestKernel mark = testing::load_test_kernel(cpu, "mark_below_count");
  testing::TestArrays a = testing::make_arrays(cpu, {1, 0, 0}, {0});
  // Only this copy is altered; the later cases still pass a.words as a valid CPU array.
  DeviceArray gpu_array = a.words;  // an array that claims to live on the GPU
  gpu_array.backend = BackendKind::gpu;
  gpu_array.host.clear();
  // Takes words before params, although the kernel's slots are in the order params, words,
  // counters. The launch result is dropped because each call is expected to exit inside launch.
  auto run = [&](const DeviceArray& words, const DeviceArray& params, const DispatchSize& size) {
    Result<ComputePass> pass = begin_pass(cpu, "test");
    const KernelArg args[] = {{mark.slots[0], &params}, {mark.slots[1], &words},
                              {mark.slots[2], &a.counters}};
    (void)launch(*pass, mark.handle, size, args);
  };
  // The exit must be a normal one with status 1, so an abort would fail. The anchors make the
  // message the whole of the error output.
  EXPECT_EXIT(run(gpu_array, a.params, workgroups(1)), ::testing::ExitedWithCode(1),
              "^cannot unwrap a buffer on backends other than CPU\n$");
  // The bound arrays are all valid here; the array that holds the dispatch size has to pass the
  // same back-end check.
  EXPECT_EXIT(run(a.words, a.params, indirect(gpu_array)), ::testing::ExitedWithCode(1),
              "^cannot unwrap a buffer on backends other than CPU\n$");
  // The element size is the 12 bytes the uniform needs, so what fails is the missing record and
  // not its size. The same array then serves as an indirect size with no record to read.
  const DeviceArray empty = array_zeroed(cpu, 12, {0, 1, 1, 1}, kUsageUniform);
  EXPECT_EXIT(run(a.words, empty, workgroups(1)), ::testing::ExitedWithCode(1),
              "empty uniform buffer at binding 0.0");
  EXPECT_EXIT(run(a.words, a.params, indirect(empty)), ::testing::ExitedWithCode(1),
              "index out of bounds");
  // Not empty, so it gets past the previous check and fails on size: 4 bytes where the uniform
  // needs 12.
  const DeviceArray one_word = array_zeroed_of<uint32_t>(cpu, 1, kUsageUniform);
  EXPECT_EXIT(run(a.words, one_word, workgroups(1)), ::testing::ExitedWithCode(1),
              "^uniform 'params' at binding 0.0 needs 12 bytes but its buffer holds 4\n$");

  const testing::TestKernel count = testing::load_test_kernel(cpu, "count_into_record");
  const DeviceArray two_words = array_zeroed_of<uint32_t>(cpu, 2, kUsageStorage);
  // Declared outside EXPECT_EXIT because the preprocessor would split the macro's arguments at a
  // comma that only braces enclose. The run helper cannot be used, as it binds the slots of the
  // other kernel.
  const KernelArg short_record[] = {{count.slots[0], &two_words}};
  EXPECT_EXIT(
      {
        Result<ComputePass> pass = begin_pass(cpu, "test");
        (void)launch(*pass, count.handle, workgroups(1), short_record);
      },
      ::testing::ExitedWithCode(1),
      "^record buffer 'tally' at binding 0.4 needs 12 bytes but its buffer holds 8\n$");
}

}  // namespace
}  // namespace sorvane::compute
