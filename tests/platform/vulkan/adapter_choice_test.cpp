// Adapter choice and limit capping over described adapters: the program's refusal of
// software rasterisers, the preference for the most capable type, and the granted limits
// against the rigid bodies' needs, with the software driver's own numbers among them.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_adapter_choice.h"

namespace sorvane::gpu {
namespace {

// Checks adapter choice and limit capping on plain descriptions, so no driver or device is needed.
// One table expects either an index into the adapter list or an exact error text. The other caps
// an adapter's limits and then asks whether the granted ones still meet the needs. The same
// constant serves as cap and as requirement, so the rigid bodies fit only when all three limits
// are granted in full.
constexpr uint64_t GiB = 1073741824ull;
// The order is binding size, buffer size and workgroup storage, all in bytes.
constexpr GpuLimits CAP{GiB, GiB, 19904};

// The default limits all exceed CAP and the kernels run, so a case spells out only what it varies.
AdapterDescription adapter(const char* name, AdapterType type, GpuLimits limits = {2 * GiB, 2 * GiB, 32768},
                           bool runs_kernels = true) {
  return AdapterDescription{name, type, runs_kernels, limits};
}

// llvmpipe as the software driver here reports it: 128 MiB bindings, 2 GiB allocations,
// 32 KiB of workgroup storage.
const AdapterDescription SOFTWARE = adapter("llvmpipe", AdapterType::cpu, {134217728ull, 2 * GiB, 32768});

TEST(AdapterChoice, PicksTheMostCapableAllowedAdapter) {
  // Type outranks list order, and among equals the first wins: igpu, dgpu, dgpu2 gives 1. Adapters
  // that cannot run the kernels drop out before the ranking, so an old discrete one loses to an
  // integrated one.
  const struct {
    const char* what;
    std::vector<AdapterDescription> adapters;
    bool allow_software;
    int chosen;  // -1: an error
    // The software-only text is for lists that hold nothing else. In the last row a hardware
    // adapter is present but unfit, so the other message is due.
    const char* error;
  } cases[] = {
      {"software only, refused", {SOFTWARE}, false, -1, SOFTWARE_ONLY_TEXT},
      {"two software adapters, refused", {SOFTWARE, SOFTWARE}, false, -1, SOFTWARE_ONLY_TEXT},
      {"software only, allowed", {SOFTWARE}, true, 0, nullptr},
      {"nothing at all", {}, true, -1, "no Vulkan adapter found"},
      {"hardware beside software", {SOFTWARE, adapter("igpu", AdapterType::integrated)}, false, 1, nullptr},
      {"allowed software still ranks last", {SOFTWARE, adapter("vgpu", AdapterType::virtual_gpu)}, true, 1,
       nullptr},
      {"discrete before integrated",
       {adapter("igpu", AdapterType::integrated), adapter("dgpu", AdapterType::discrete),
        adapter("dgpu2", AdapterType::discrete)},
       false, 1, nullptr},
      {"an adapter that cannot run the kernels is passed over",
       {adapter("old dgpu", AdapterType::discrete, {2 * GiB, 2 * GiB, 32768}, false),
        adapter("igpu", AdapterType::integrated)},
       false, 1, nullptr},
      {"no adapter runs the kernels",
       {adapter("old dgpu", AdapterType::discrete, {2 * GiB, 2 * GiB, 32768}, false), SOFTWARE}, false, -1,
       "no GPU adapter offers a compute queue with scalar block layout and the Vulkan memory model"},
  };
  for (const auto& c : cases) {
    Result<std::size_t> r = choose_adapter(c.adapters, AdapterPolicy{c.allow_software});
    if (c.chosen < 0) {
      // Stops the test on a wrong outcome, because the next line reads the error, which only a
      // failed result has.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      // The message is put together only if the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.chosen)) << c.what;
    }
  }
}

TEST(AdapterChoice, LimitsAreCappedAndTestedAgainstTheRigidBodies) {
  const struct {
    const char* what;
    GpuLimits adapter;
    GpuLimits granted;
    bool rigid_bodies_fit;
  } cases[] = {
      {"large limits are granted up to the cap", {2 * GiB, 4 * GiB, 65536}, {GiB, GiB, 19904}, true},
      {"exactly the cap", {GiB, GiB, 19904}, {GiB, GiB, 19904}, true},
      {"too little workgroup storage", {2 * GiB, 2 * GiB, 16384}, {GiB, GiB, 16384}, false},
      {"bindings below 1 GiB", {GiB - 4, 2 * GiB, 32768}, {GiB - 4, GiB, 19904}, false},
      {"buffers below 1 GiB", {2 * GiB, GiB / 2, 32768}, {GiB, GiB / 2, 19904}, false},
      {"the software driver's numbers", SOFTWARE.limits, {134217728ull, GiB, 19904}, false},
  };
  for (const auto& c : cases) {
    // Each limit becomes the smaller of the two: {2 GiB, 4 GiB, 65536} is granted as {1 GiB, 1
    // GiB, 19904}. Capping never raises one, so 16384 bytes of workgroup storage stay 16384.
    const GpuLimits g = capped_limits(c.adapter, CAP);
    EXPECT_EQ(g.max_storage_buffer_binding_size, c.granted.max_storage_buffer_binding_size) << c.what;
    EXPECT_EQ(g.max_buffer_size, c.granted.max_buffer_size) << c.what;
    EXPECT_EQ(g.max_compute_workgroup_storage_size, c.granted.max_compute_workgroup_storage_size) << c.what;
    // One short limit is enough to refuse, even by four bytes as in the GiB - 4 row. Equality
    // passes, as the row at exactly the cap shows.
    EXPECT_EQ(limits_at_least(g, CAP), c.rigid_bodies_fit) << c.what;
  }
}

}  // namespace
}  // namespace sorvane::gpu
