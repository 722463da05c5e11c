// A steady run allocates nothing per step: after a warm-up every scratch array and cell
// map of the World has its working size, and later steps only clear and refill them.
// This program counts heap allocations itself, so it is a test binary of its own.
#include <gtest/gtest.h>

#include <vector>

#include "simulation/bonds.h"
#include "simulation/physics_step.h"
#include "test_kinds.h"
#include "support/allocation_counter.h"

namespace sorvane {
namespace {

TEST(StepAllocations, SteadyStepsAllocateNothing) {
  // Every stage has work: liquids, gases, bonded stones, charges, swimmers, attraction,
  // particle gravity, bottom heat; small and large worlds (serial and pooled passes).
  const test::Kind kinds[] = {test::WATER, test::VAPOR, test::STONE, test::SAND,
                              test::MICROBE, test::ORGANIC, test::DUST, test::CLUMP};
  for (std::size_t n : {600u, 5000u}) {
    World w = make_world(test::test_kinds());
    for (std::size_t k = 0; k < n; ++k) {
      const float x = static_cast<float>(k % 80) * 0.7f - 28.0f;
      const float y = static_cast<float>(k / 80) * 0.55f - 17.0f;
      Particle p = test::particle(kinds[k % 8], x, y, 20.0f + static_cast<float>(k % 5) * 90.0f);
      if (k % 11 == 0) p.charge = 0.5f;
      w.particles.push_back(p);
    }
    WorldBounds bounds;
    bounds.half_width = 40.0f;
    bounds.half_height = 40.0f;
    form_bonds(w, bounds);
    StepInputs in;
    in.particle_gravity_enabled = true;
    in.bottom_heat_enabled = true;
    std::vector<BodyVelocity> bodies(n);
    for (int s = 0; s < 3; ++s) step(w, bodies, bounds, in);
    const uint64_t before = test::allocation_count();
    for (int s = 0; s < 5; ++s) step(w, bodies, bounds, in);
    EXPECT_EQ(test::allocation_count() - before, 0u) << n << " particles";
  }
}

}  // namespace
}  // namespace sorvane
