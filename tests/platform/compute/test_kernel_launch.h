// Launching the test kernels through the compute layer on either back end, with the five
// arrays of the test module (params, words, counters, ids, dispatch arguments).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/device_array.h"
#include "compute/embedded_shader_dir.h"
#include "compute/kernel_launch.h"
#include "compute/kernel_registry.h"
#include "compute/spirv_reflection.h"
#include "test_records.h"

namespace sorvane_tests {
// Lets a test run one kernel from its SPIR-V to a dispatch. The kernel is loaded from the embedded
// directory declared here, and reflection of its SPIR-V decides which binding slots it gets. The
// five arrays are built separately, and launching picks from them by those slots, so one array set
// serves kernels that use different subsets. Failed loads and launches are reported as test
// failures from inside the helpers.
const sorvane::EmbeddedShaderDir& kernel_test_dir();
}

namespace sorvane::testing {

using kernel_test_records::DispatchArgs;
using kernel_test_records::TestParams;

struct TestKernel {
  compute::KernelHandle handle;
  std::vector<compute::LayoutSlot> slots;  // what the entry's SPIR-V uses
};

// The kernel's bindings as its SPIR-V declares them.
inline TestKernel load_test_kernel(const compute::Backend& b, const std::string& entry) {
  // The entry name forms both names: "foo" reads kernel_test-foo.spv and registers as
  // sorvane_tests::kernel_test::foo.
  const std::string file = "kernel_test-" + entry + ".spv";
  const EmbeddedDirEntry* e = lookup_file(sorvane_tests::kernel_test_dir(), file);
  if (e == nullptr) ADD_FAILURE() << "missing " << file;
  TestKernel k;
  Result<SpirvModule> m = reflect_spirv(e->contents);
  for (const SpirvBinding& sb : m->bindings) {
    // A module can declare bindings this entry never touches; they get no slot, and so no argument
    // at launch.
    if (!sb.used_by_entry) continue;
    // Uniform storage is decided first, so the non-writable flag only separates the two storage
    // kinds.
    const kl::BindingKind kind = sb.storage == SpirvStorage::uniform ? kl::BindingKind::uniform
                                 : sb.non_writable ? kl::BindingKind::storage_read_only
                                                   : kl::BindingKind::storage;
    k.slots.push_back({sb.set, sb.binding, kind});
  }
  Result<compute::KernelHandle> h = compute::load_kernel(
      b, kl::kernel("sorvane_tests::kernel_test::" + entry), e->contents, k.slots);
  if (!h.ok()) ADD_FAILURE() << h.error();
  k.handle = *h;
  return k;
}

struct TestArrays {
  compute::DeviceArray params, words, counters, ids, dispatch_args;
};

inline TestArrays make_arrays(const compute::Backend& b, const TestParams& p,
                              const std::vector<uint32_t>& words, uint32_t ids = 1,
                              DispatchArgs args = {0, 0, 0}) {
  using namespace compute;
  TestArrays a;
  a.params = array_of<TestParams>(b, std::span(&p, 1), kUsageUniform);
  // With no words given, a single zeroed word keeps the binding backed by a real element.
  a.words = words.empty() ? array_zeroed_of<uint32_t>(b, 1, kUsageStorage)
                          : array_of<uint32_t>(b, words, kUsageStorage);
  a.counters = array_zeroed_of<uint32_t>(b, 2, kUsageStorage);
  a.ids = array_zeroed_of<glm::uvec4>(b, ids, kUsageStorage);
  // Both usages are needed for the same array to be bound as storage and to supply indirect
  // dispatch arguments.
  a.dispatch_args = array_of<DispatchArgs>(b, std::span(&args, 1), kUsageStorage | kUsageIndirect);
  return a;
}

// Launches `k` with the arrays at the slots its SPIR-V uses.
inline void launch_test_kernel(compute::ComputePass& pass, const TestKernel& k,
                               const compute::DispatchSize& size, const TestArrays& a) {
  // Indexed by binding number alone, the set being ignored: 0 is params, 1 words, 2 counters, 3
  // ids, 4 dispatch arguments. Reordering this table or adding an array means matching the
  // kernels' declarations.
  const compute::DeviceArray* by_binding[] = {&a.params, &a.words, &a.counters, &a.ids,
                                              &a.dispatch_args};
  std::vector<compute::KernelArg> args;
  for (const compute::LayoutSlot& s : k.slots) args.push_back({s, by_binding[s.binding]});
  Status st = compute::launch(pass, k.handle, size, args);
  if (!st.ok()) ADD_FAILURE() << st.error();
}

}  // namespace sorvane::testing
