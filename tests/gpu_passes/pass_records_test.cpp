// The records of the GPU passes as their kernels' SPIR-V lays them out (Offset and
// ArrayStride decorations) against the C++ declarations the host fills: both must
// describe the same bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "compute/spirv_reflection.h"
#include "shaders/fluid_records.h"
#include "shaders/pass_shader_dir.h"
#include "shaders/ray_records.h"

namespace sorvane {
namespace {

namespace sh = sorvane_shaders;

// One record to check: the SPIR-V module that declares it, its binding in descriptor set 0, its
// array stride, and its member offsets in declaration order. The offsets are compared as a whole
// list, so a member left out, added or reordered on one side fails the test as surely as one that
// moved.
struct Expected {
  const char* module;
  uint32_t binding;
  std::size_t stride;  // 0 for a uniform record
  std::vector<uint32_t> offsets;
};

// The record name is looked up in the shader namespace, so callers pass it bare. The cast turns
// offsetof's std::size_t into the uint32_t that the offsets list holds.
#define OFF(T, m) static_cast<uint32_t>(offsetof(sh::T, m))

TEST(PassRecords, KernelsLayOutEveryRecordAsTheHostDoes) {
  // For array records the stride comes from sizeof, which also catches a difference in tail
  // padding that the member offsets alone would not show. A member added to a listed record needs
  // its OFF entry here, at the same place in the order.
  const Expected records[] = {
      {"fluid-forces.spv", 0, sizeof(sh::FluidParticle),
       {OFF(FluidParticle, position), OFF(FluidParticle, mass), OFF(FluidParticle, flags),
        OFF(FluidParticle, expansion), OFF(FluidParticle, distance), OFF(FluidParticle, strength),
        OFF(FluidParticle, response), OFF(FluidParticle, temperature),
        OFF(FluidParticle, conductance), OFF(FluidParticle, cohesion_distance),
        OFF(FluidParticle, cohesion_strength), OFF(FluidParticle, gas_near_distance),
        OFF(FluidParticle, gas_mid_distance), OFF(FluidParticle, gas_close_strength),
        OFF(FluidParticle, gas_mid_strength), OFF(FluidParticle, gas_exponential_rate),
        OFF(FluidParticle, cell_x), OFF(FluidParticle, cell_y), OFF(FluidParticle, source_index),
        OFF(FluidParticle, padding), OFF(FluidParticle, padding2),
        OFF(FluidParticle, repulsion_disabled), OFF(FluidParticle, bond_neighbors),
        OFF(FluidParticle, padding3)}},
      {"fluid-forces.spv", 5, 0,
       {OFF(FluidConfig, count), OFF(FluidConfig, hash_mask), OFF(FluidConfig, heat_dt),
        OFF(FluidConfig, cell_size), OFF(FluidConfig, strength), OFF(FluidConfig, sampling_mask),
        OFF(FluidConfig, p1), OFF(FluidConfig, p2)}},
      {"light_rays-trace.spv", 0, sizeof(sh::RayParticle),
       {OFF(RayParticle, position), OFF(RayParticle, radius), OFF(RayParticle, absorption_chance),
        OFF(RayParticle, cell_x), OFF(RayParticle, cell_y), OFF(RayParticle, sample_index),
        OFF(RayParticle, padding)}},
      {"light_rays-trace.spv", 3, sizeof(sh::Ray),
       {OFF(Ray, origin), OFF(Ray, direction), OFF(Ray, source_index), OFF(Ray, seed)}},
      {"light_rays-trace.spv", 4, sizeof(sh::RayMetadata),
       {OFF(RayMetadata, target_index), OFF(RayMetadata, segment_count), OFF(RayMetadata, padding0),
        OFF(RayMetadata, padding1)}},
      {"light_rays-trace.spv", 6, 0,
       {OFF(RayConfig, counts), OFF(RayConfig, bounds), OFF(RayConfig, limits),
        OFF(RayConfig, scene_bounds)}},
  };
  for (const Expected& e : records) {
    SCOPED_TRACE(std::string(e.module) + " binding " + std::to_string(e.binding));
    const EmbeddedDirEntry* f = lookup_file(pass_shader_dir(), e.module);
    // A module that is not embedded ends the whole test here, so the records after it in the table
    // go unchecked.
    ASSERT_NE(f, nullptr);
    Result<SpirvModule> m = reflect_spirv(f->contents);
    ASSERT_TRUE(m.ok()) << m.error();
    // The pointer refers into m's bindings, so it is good only within this pass of the loop, while
    // m is alive.
    const SpirvBinding* b = nullptr;
    for (const SpirvBinding& candidate : m->bindings) {
      if (candidate.set == 0 && candidate.binding == e.binding) b = &candidate;
    }
    ASSERT_NE(b, nullptr);
    // These two are EXPECTs, so one run reports both a wrong stride and wrong offsets, and then
    // goes on to the next record.
    EXPECT_EQ(b->element_stride, e.stride);
    EXPECT_EQ(b->element.member_offsets, e.offsets);
  }
}

}  // namespace
}  // namespace sorvane
