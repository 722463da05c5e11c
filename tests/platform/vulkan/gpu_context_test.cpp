// The context on the software driver: the limits it was granted are enforced before the
// driver sees a buffer or a binding, the device carries its label, and an error scope
// reports the validation errors raised between its push and its pop.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include "compute/device_array.h"
#include "compute/kernel_launch.h"
#include "gpu_buffer.h"
#include "gpu_context.h"
#include "gpu_recording.h"
#include "platform/compute/test_kernel_launch.h"
#include "support/validation_error.h"

namespace sorvane::gpu {
namespace {

// Each test builds its own context here and is skipped when no software driver can be opened. The
// small limit cap lets a few kilobytes of data cross a limit, so the tests step from the largest
// accepted size to the first refused one. Requests over a limit come back as error results, while
// a copy out of range ends the process. The context's count of validation messages shows whether a
// bad request got as far as the driver.
Result<std::unique_ptr<GpuContext>> small_software_context() {
  GpuContextOptions o;
  o.software_only = true;
  o.validation = true;
  o.limit_cap = GpuLimits{1024, 4096, 19904};
  o.label = "limit test";
  return create_gpu_context(o);
}

TEST(GpuContextLimits, GrantedLimitsAreCappedAndEnforced) {
  Result<std::unique_ptr<GpuContext>> c = small_software_context();
  if (!c.ok()) GTEST_SKIP() << "no software GPU driver: " << c.error();
  GpuContext& ctx = **c;
  EXPECT_EQ(ctx.limits.max_storage_buffer_binding_size, 1024u);
  EXPECT_EQ(ctx.limits.max_buffer_size, 4096u);
  EXPECT_EQ(ctx.limits.max_compute_workgroup_storage_size, 19904u);
  EXPECT_EQ(ctx.label, "limit test");
  EXPECT_TRUE(ctx.passthrough_usable);

  EXPECT_TRUE(create_buffer(ctx, 4096).ok());
  // One byte over the cap. The message is compared whole, so it must name both the requested size
  // and the limit.
  Result<std::shared_ptr<GpuBuffer>> big = create_buffer(ctx, 4097);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "a GPU buffer of 4097 bytes is larger than the device allows (4096)");

  // 256 words fit the 1 KiB binding; 257 do not, and the launch is refused, not recorded.
  const compute::Backend b{compute::BackendKind::gpu, &ctx};
  const sorvane::testing::TestKernel k = sorvane::testing::load_test_kernel(b, "mark_below_count");
  for (uint32_t words : {256u, 257u}) {
    sorvane::testing::TestArrays a =
        sorvane::testing::make_arrays(b, {words, 0, 0}, std::vector<uint32_t>(words, 7));
    Result<compute::ComputePass> pass = compute::begin_pass(b, "limits");
    ASSERT_TRUE(pass.ok());
    // Indexed by binding number, so the order here must match the kernel's bindings. The words
    // array sits at 1, which is the binding the refusal below names as 0.1.
    const compute::DeviceArray* by_binding[] = {&a.params, &a.words, &a.counters, &a.ids, &a.dispatch_args};
    std::vector<compute::KernelArg> args;
    for (const compute::LayoutSlot& s : k.slots) args.push_back({s, by_binding[s.binding]});
    Status st = compute::launch(*pass, k.handle, compute::threads(words), args);
    if (words == 256) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      // 257 words of 4 bytes make 1028, one word over the 1024 allowed.
      EXPECT_EQ(st.error(), "a GPU binding of 1028 bytes at 0.1 is larger than the device allows (1024)");
    }
    // The pass must still end cleanly after a refused launch, since nothing half recorded is left
    // in it.
    EXPECT_TRUE(compute::end_pass(*pass).ok());
  }
  // Zero messages after both rounds means the refusals came from the context's own checks, not
  // from the validation layer.
  EXPECT_EQ(ctx.validation_messages.load(), 0);
}

TEST(GpuContextLimitsDeathTest, ACopyPastABufferStopsBeforeItIsRecorded) {
  Result<std::unique_ptr<GpuContext>> c = small_software_context();
  if (!c.ok()) GTEST_SKIP() << "no software GPU driver: " << c.error();
  std::shared_ptr<GpuBuffer> a = *create_buffer(**c, 64);
  std::shared_ptr<GpuBuffer> b = *create_buffer(**c, 32);
  Result<std::unique_ptr<GpuRecording>> rec = begin_recording(**c);
  ASSERT_TRUE(rec.ok());
  GpuRecording& r = **rec;
  record_copy(r, *a, 32, *b, 0, 32);  // the last byte of each fits
  // The target range would end at 1 + 32 = 33, past its 32 bytes; the next line overruns the
  // source instead, at 40 + 32 = 72 of 64.
  EXPECT_DEATH(record_copy(r, *a, 0, *b, 1, 32), "GPU copy past the end of a buffer");
  EXPECT_DEATH(record_copy(r, *a, 40, *b, 0, 32), "GPU copy past the end of a buffer");
  // Death tests run their statement in a child process, so this recording still holds just the one
  // valid copy and can be submitted.
  EXPECT_TRUE(submit_and_wait(r).ok());
}

TEST(GpuContextErrorScope, CapturesOnlyErrorsBetweenPushAndPop) {
  Result<std::unique_ptr<GpuContext>> c = small_software_context();
  if (!c.ok()) GTEST_SKIP() << "no software GPU driver: " << c.error();
  GpuContext& ctx = **c;
  // Validation was asked for, but the context reports whether it was granted; without it the noisy
  // scope would capture nothing.
  if (!ctx.validation) GTEST_SKIP() << "the validation layer is not installed";
  const ErrorScope quiet = push_error_scope(ctx);
  ASSERT_TRUE(create_buffer(ctx, 64).ok());
  EXPECT_EQ(pop_error_scope(ctx, quiet), std::nullopt);

  const ErrorScope noisy = push_error_scope(ctx);
  sorvane::testing::provoke_validation_error(ctx);
  const std::optional<std::string> captured = pop_error_scope(ctx, noisy);
  ASSERT_TRUE(captured.has_value());
  EXPECT_NE(captured->find("size"), std::string::npos) << *captured;
  // A scope pushed after the error sees none.
  EXPECT_EQ(pop_error_scope(ctx, push_error_scope(ctx)), std::nullopt);
}

}  // namespace
}  // namespace sorvane::gpu
