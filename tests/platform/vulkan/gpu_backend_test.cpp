// The GPU back end on the software Vulkan driver against the CPU back end: the same kernels
// with the same dispatches must leave the same bytes in every array. The validation layer
// watches every test and must stay silent. (Shared memory starts zeroed on the CPU only: a
// GPU leaves it undefined, so no kernel that relies on it is compared.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "compute/device_array.h"
#include "compute/kernel_launch.h"
#include "gpu_buffer.h"
#include "gpu_context.h"
#include "gpu_recording.h"
#include "platform/compute/test_kernel_launch.h"

namespace sorvane::compute {
namespace {

using testing::DispatchArgs;
using testing::TestArrays;
using testing::TestParams;

// Runs kernels, copies and raw recordings on a software Vulkan device and, where results are
// compared, holds them against the CPU back end. One context serves a whole suite: it is made
// before the suite's first test and deleted after its last. The count of validation messages is
// checked after each test and not reset here, so one message also fails the tests that follow it
// in the suite. Launches follow a fixed path: make arrays on a back end, begin a pass, record, end
// the pass, and only then read back.
class GpuBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<gpu::GpuContext>> c = gpu::create_software_gpu_context_for_tests();
    ASSERT_TRUE(c.ok()) << c.error();
    // The raw pointer now owns the context until TearDownTestSuite deletes it. If the assertion
    // above fails it stays null, which is why TearDown tests for that.
    context_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete context_;
    // A second suite uses this fixture too, and must not find a pointer to the deleted context if
    // its own setup fails.
    context_ = nullptr;
  }
  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(context_->validation_messages.load(), 0);
    }
  }
  // Static because GoogleTest makes a new fixture object for each test, while the context has to
  // outlast them.
  static gpu::GpuContext* context_;
};
gpu::GpuContext* GpuBackend::context_ = nullptr;

// Starting contents from which each run makes its own arrays, so both back ends begin with the
// same data and neither sees the other's writes.
struct ArrayContents {
  TestParams params;
  std::vector<uint32_t> words;
  uint32_t ids = 1;
  DispatchArgs args{0, 0, 0};
};

// Runs `entries` in order in one pass on back end `b` and returns every array's bytes.
std::vector<std::vector<std::byte>> run_all(const Backend& b, const ArrayContents& s,
                                            const std::vector<std::string>& entries,
                                            const std::function<DispatchSize(const TestArrays&)>& size) {
  TestArrays a = testing::make_arrays(b, s.params, s.words, s.ids, s.args);
  Result<ComputePass> pass = begin_pass(b, "compare");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(pass.ok());
  for (const std::string& e : entries) {
    const testing::TestKernel k = testing::load_test_kernel(b, e);
    // plan_dispatch runs on a single thread whatever the case asks for; the case's size is for the
    // kernel after it. The size is a function of the arrays because an indirect size refers to
    // this run's own dispatch arguments.
    testing::launch_test_kernel(*pass, k, e == "plan_dispatch" ? threads(1) : size(a), a);
  }
  EXPECT_TRUE(end_pass(*pass).ok());
  // The order must match the array names in the comparing test, which pairs them by index.
  return {array_read(a.words), array_read(a.counters), array_read(a.ids),
          array_read(a.dispatch_args)};
}

TEST_F(GpuBackend, SameBytesAsTheCpuBackEnd) {
  // The standard fixes the output of mt19937 for a seed. Taking it modulo 1000, and not through a
  // distribution, keeps the words the same with each standard library.
  std::mt19937 rng(7);
  std::vector<uint32_t> random_words(1000);
  for (uint32_t& w : random_words) w = rng() % 1000;
  std::vector<uint32_t> iota(512);
  for (uint32_t i = 0; i < 512; ++i) iota[i] = i;
  // There are 512 words for counts of 257 and 300, so the tail shows a write past the count and
  // the front shows a missing one.
  const std::vector<uint32_t> sentinels(512, 0xdeadbeef);
  // The size is captured by value, since the returned function outlives this call's parameter.
  auto fixed = [](DispatchSize d) { return [d](const TestArrays&) { return d; }; };
  auto from_args = [](const TestArrays& a) { return indirect(a.dispatch_args); };

  // With groups 256 wide, 257 threads need two groups, which is 512 calls: the last 255 must leave
  // their words alone. The zero-sized rows must leave each sentinel in place. In the plan_dispatch
  // row the stored arguments start at zero, so the second launch has to read what the first one
  // wrote in the same pass.
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    ArrayContents setup;
    std::function<DispatchSize(const TestArrays&)> size;
  } cases[] = {
      {"ids in a 3-D grid", {"write_ids"}, {{0, 0, 0}, {}, 12 * 4 * 4}, fixed(workgroups(3, 2, 2))},
      {"dialect semantics", {"dialect_semantics"}, {{40, 0, 0}, {}, 64}, fixed(workgroups(2))},
      {"one call per workgroup natively", {"mark_by_workgroup"}, {{90, 0, 0}, sentinels, 6},
       fixed(workgroups(3, 2))},
      {"257 threads, 256 wide", {"mark_below_count"}, {{257, 0, 0}, sentinels}, fixed(threads(257))},
      {"zero workgroups", {"mark_below_count"}, {{257, 0, 0}, sentinels}, fixed(workgroups(0))},
      {"indirect, two workgroups", {"mark_below_count"}, {{257, 0, 0}, sentinels, 1, {2, 1, 1}}, from_args},
      {"indirect, stored x is 0", {"mark_below_count"}, {{257, 0, 0}, sentinels, 1, {0, 1, 1}}, from_args},
      {"indirect arguments written by the launch before",
       {"plan_dispatch", "mark_below_count"}, {{300, 0, 0}, sentinels}, from_args},
      {"grid-stride loop in one workgroup", {"grid_stride_increment"}, {{1000, 0, 0}, std::vector<uint32_t>(1000, 0)},
       fixed(workgroups(1))},
      {"atomics from many workgroups", {"count_atomically"}, {{0, 0, 0}, {}}, fixed(workgroups(1000))},
      {"barriers inside a helper", {"scan_blocks"}, {{1000, 0, 0}, random_words}, fixed(workgroups(4))},
      {"shared memory across a barrier", {"reverse_in_group"}, {{0, 0, 0}, iota}, fixed(workgroups(2))},
      {"barrier in a plain kernel", {"barrier_in_plain_kernel"}, {{0, 0, 0}, std::vector<uint32_t>(128, 0)},
       fixed(workgroups(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto on_cpu = run_all(cpu_backend(), c.setup, c.entries, c.size);
    const auto on_gpu = run_all(gpu_backend(*context_), c.setup, c.entries, c.size);
    const char* arrays[] = {"words", "counters", "ids", "dispatch arguments"};
    // Compared as a bool, so a failure names the array and does not print all its bytes.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(on_cpu[i] == on_gpu[i]) << arrays[i] << " differ: " << c.what;
  }
}

TEST_F(GpuBackend, CopiesRunInOrderWithLaunches) {
  // mark_below_count writes words 0..256; the copy right after it in the same pass must see
  // them, and a launch after the copy must see the copied records.
  auto run = [](const Backend& b) {
    TestArrays a = testing::make_arrays(b, {257, 0, 0}, std::vector<uint32_t>(512, 7));
    Result<ComputePass> pass = begin_pass(b, "copy");
    testing::launch_test_kernel(*pass, testing::load_test_kernel(b, "mark_below_count"), threads(257), a);
    // Source words 253..256 and target words 100..103 lie in one array but do not overlap. Offsets
    // and count are in elements. The first launch leaves 2i + 1 in word i, hence 507 for word 253.
    copy_array(*pass, a.words, 253, a.words, 100, 4);  // 507, 509, 511, 513 land at 100..103
    testing::launch_test_kernel(*pass, testing::load_test_kernel(b, "grid_stride_increment"),
                                workgroups(1), a);
    EXPECT_TRUE(end_pass(*pass).ok());
    return array_read_as<uint32_t>(a.words);
  };
  const std::vector<uint32_t> on_cpu = run(cpu_backend());
  // If the copy ran before the first launch, the launch would overwrite word 100 with 201 and it
  // would end at 202.
  EXPECT_EQ(on_cpu[100], 508u);  // copied 507, then incremented
  EXPECT_EQ(on_cpu[103], 514u);
  // The word just past the copied range: 2 * 104 + 1 = 209, then incremented. It shows that the
  // copy stopped after four words.
  EXPECT_EQ(on_cpu[104], 210u);
  EXPECT_EQ(run(gpu_backend(*context_)), on_cpu);
}

TEST_F(GpuBackend, PollingSeesASubmittedRecordingFinish) {
  Result<std::shared_ptr<gpu::GpuBuffer>> src = gpu::create_buffer(*context_, 16);
  Result<std::shared_ptr<gpu::GpuBuffer>> dst = gpu::create_buffer(*context_, 16);
  ASSERT_TRUE(src.ok() && dst.ok());
  const uint32_t words[4] = {1, 2, 3, 4};
  gpu::write_buffer(**src, 0, std::as_bytes(std::span(words)));
  Result<std::unique_ptr<gpu::GpuRecording>> r = gpu::begin_recording(*context_);
  ASSERT_TRUE(r.ok());
  // Polling before a submit is an error and not a plain "not done", so a caller cannot wait
  // forever on work that was never sent.
  EXPECT_FALSE(gpu::poll(**r).ok());  // nothing submitted yet
  // Offsets and length are in bytes: skipping 4 and copying 12 moves the words 2, 3 and 4 to the
  // start of the target.
  gpu::record_copy(**r, **src, 4, **dst, 0, 12);
  ASSERT_TRUE(gpu::submit(**r).ok());
  bool done = false;
  // At most 5000 polls with a millisecond between them, so a recording that never finishes fails
  // the test and does not hang it.
  for (int i = 0; i < 5000 && !done; ++i) {
    Result<bool> p = gpu::poll(**r);
    ASSERT_TRUE(p.ok()) << p.error();
    done = *p;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done);
  uint32_t got[4];
  // Read only once the poll has reported the end; before that the copy might be partly done.
  std::memcpy(got, gpu::buffer_contents(**dst).data(), sizeof got);
  // The last word was not copied to, so the 0 also shows that a new buffer starts zeroed.
  EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{2, 3, 4, 0}));
}

TEST_F(GpuBackend, PipelinesFromUnalignedSpirvAndRefusedText) {
  const EmbeddedDirEntry* e = lookup_file(sorvane_tests::kernel_test_dir(), "kernel_test-write_ids.spv");
  ASSERT_NE(e, nullptr);
  // One spare byte in front puts the module at an odd address. SPIR-V is made of 32-bit words, so
  // pipeline creation has to cope with bytes that are not aligned for them.
  std::vector<std::byte> shifted(e->contents.size() + 1);
  std::memcpy(shifted.data() + 1, e->contents.data(), e->contents.size());
  const LayoutSlot ids{0, 3, kl::BindingKind::storage};
  Result<std::shared_ptr<gpu::GpuPipeline>> p = create_pipeline(
      *context_, std::span(shifted).subspan(1), "kernel_test::write_ids", std::span(&ids, 1));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)->set_layouts.size(), 1u);
  // The text does not begin with the SPIR-V magic number, so it has to be refused with a message
  // and never reach the driver as a module.
  const char text[] = "#version 460\nvoid main() {}\n";
  Result<std::shared_ptr<gpu::GpuPipeline>> t = create_pipeline(
      *context_, std::as_bytes(std::span(text)), "main", {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "not a SPIR-V module (shader text is not supported)");
}

TEST_F(GpuBackend, ProgramRefusesSoftwareAdapters) {
  // The outcome depends on the machine: with a suitable hardware adapter a context is made and
  // must not be on a CPU device, otherwise the refusal text must match exactly.
  Result<std::unique_ptr<gpu::GpuContext>> c = gpu::create_gpu_context({});
  if (c.ok()) {
    EXPECT_NE((*c)->properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
  } else {
    EXPECT_EQ(c.error(), gpu::SOFTWARE_ONLY_TEXT);
  }
  // The context made for tests does sit on a CPU device, so the driver was there for the program's
  // own choice to turn down.
  EXPECT_EQ(context_->properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
}

using GpuBackendDeathTest = GpuBackend;

// GoogleTest runs suites whose names end in DeathTest before the others, so this one makes and
// deletes its own context first.
TEST_F(GpuBackendDeathTest, ArgumentsOfTheOtherBackEndStop) {
  const testing::TestKernel on_gpu = testing::load_test_kernel(gpu_backend(*context_), "mark_below_count");
  const testing::TestKernel on_cpu = testing::load_test_kernel(cpu_backend(), "mark_below_count");
  TestArrays host = testing::make_arrays(cpu_backend(), {1, 0, 0}, {0});
  TestArrays dev = testing::make_arrays(gpu_backend(*context_), {1, 0, 0}, {0});
  // Each call below swaps in one thing from the CPU side and leaves the rest on the GPU, so the
  // message can only be about that one. The counters always come from the GPU arrays.
  auto run = [&](const testing::TestKernel& k, const DeviceArray& params, const DeviceArray& words,
                 const DispatchSize& size) {
    Result<ComputePass> pass = begin_pass(gpu_backend(*context_), "test");
    const KernelArg args[] = {{k.slots[0], &params}, {k.slots[1], &words}, {k.slots[2], &dev.counters}};
    (void)launch(*pass, k.handle, size, args);
  };
  // Each statement runs in a child process, so the cases do not affect each other. The pattern is
  // anchored at both ends: the message must be the whole error output, and the exit code must be
  // 1, not an abort.
  EXPECT_EXIT(run(on_gpu, dev.params, host.words, workgroups(1)), ::testing::ExitedWithCode(1),
              "^Invalid mutable buffer slice/dispatch type combination\n$");
  // The parameters are only read by the kernel, so this message lacks the word "mutable" that the
  // written words get above.
  EXPECT_EXIT(run(on_gpu, host.params, dev.words, workgroups(1)), ::testing::ExitedWithCode(1),
              "^Invalid buffer slice/dispatch type combination\n$");
  // Both arrays are on the right side here; an indirect size names a buffer too, and its back end
  // is checked as well.
  EXPECT_EXIT(run(on_gpu, dev.params, dev.words, indirect(host.dispatch_args)),
              ::testing::ExitedWithCode(1), "^Invalid buffer type for WebGpu dispatch\n$");
  // Here only the kernel is from the CPU side, and the mismatch between pass and kernel is what
  // gets reported.
  EXPECT_EXIT(run(on_cpu, dev.params, dev.words, workgroups(1)), ::testing::ExitedWithCode(1),
              "^Mismatched pass/function backend types\n$");
}

}  // namespace
}  // namespace sorvane::compute
