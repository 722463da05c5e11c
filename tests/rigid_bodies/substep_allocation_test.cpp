// Steady substeps allocate nothing: after a warm-up the whole substep as the program runs
// it (particle step, light rays, charge, the rigid-body step and its read-back, impact
// heat, bonds) only clears and refills storage it already has. This program counts heap
// allocations itself, so it is a test binary of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "bridge_fixture.h"
#include "simulation/bonds.h"
#include "support/allocation_counter.h"

namespace sorvane::testing {
namespace {

TEST(SubstepAllocations, SteadySubstepsAllocateNothing) {
  // Grains, a liquid, a gas that charges what it touches, bonding pyrite and hot lava
  // that sends light rays; small and large worlds (serial and pooled passes). No charge
  // is high enough to discharge: a lightning bolt is an event with storage of its own.
  const char* kinds[] = {"sand", "water", "co2", "pyrite", "lava"};
  for (std::size_t n : {500u, 6000u}) {
    SCOPED_TRACE(n);
    Bridge b;
    b.bounds.half_width = 50.0f;
    b.bounds.half_height = 40.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float x = static_cast<float>(k % 100) * 0.95f - 47.0f;
      const float y = static_cast<float>(k / 100) * 0.95f - 38.0f;
      Particle& p = b.add(kinds[k % 5], {x, y});
      if (k % 5 == 4) p.temperature = 1800.0f;
    }
    form_bonds(b.world, b.bounds);
    b.rebuild();
    SubstepSettings settings;
    settings.step.dt = b.dt;
    settings.light_rays = true;
    PhysicsBodies bodies = b.bodies();
    ASSERT_TRUE(run_physics_substeps(bodies, b.world, b.bounds, settings, 80, b.arrays).ok());
    // The pile still settles, and a new high of contacts, pairs or bonds may grow one of
    // the many capacities now and then (each to twice its size, so ever more rarely);
    // storage a substep takes every time shows in every window. Five windows were too few:
    // about one run in twelve met a growth in each of them.
    uint64_t fewest = ~uint64_t{0};
    for (int window = 0; window < 16 && fewest != 0; ++window) {
      const uint64_t before = test::allocation_count();
      ASSERT_TRUE(run_physics_substeps(bodies, b.world, b.bounds, settings, 3, b.arrays).ok());
      fewest = std::min(fewest, test::allocation_count() - before);
    }
    EXPECT_EQ(fewest, 0u) << "every window of three substeps allocated";
  }
}

}  // namespace
}  // namespace sorvane::testing
