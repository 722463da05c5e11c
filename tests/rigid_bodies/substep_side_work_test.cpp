// Work the substep runs beside other work on the pool, against the two one after the other
// on the same state, bit for bit: the second charge run with the bond solver beside it (the
// same charges, contacts and draws, bonds and bodies), and the first charge run's pooling
// and discharges, with or without its contact search, beside the rigid-body step (the same
// contacts, charges, draws and bolts).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "bridge_fixture.h"
#include "simulation/bonds.h"
#include "simulation/parallel_pass.h"
#include "simulation/random_source.h"

namespace sorvane::testing {
namespace {

// A bonded pyrite block in a crowd of moving gas with sand: enough particles for the charge
// run's pooled passes, about one bond for five particles, and the gas charged by the
// contacts of a few substeps.
void fill(Bridge& b) {
  b.bounds.half_width = 50.0f;
  b.bounds.half_height = 35.0f;
  uint32_t rng = 777;
  for (int row = 0; row < 22; ++row)
    for (int col = 0; col < 22; ++col) b.add("pyrite", {-36.5f + col * 0.88f, -33.0f + row * 0.88f});
  for (int k = 0; k < 3600; ++k) {
    const Vec2 at{-20.0f + static_cast<float>(k % 60) * 1.1f, -30.0f + static_cast<float>(k / 60) * 1.05f};
    b.add("co2", at, {8.0f * rng_unit(rng) - 4.0f, 8.0f * rng_unit(rng) - 4.0f});
  }
  for (int k = 0; k < 400; ++k) b.add("sand", {-45.0f + static_cast<float>(k % 40) * 0.9f, 5.0f + static_cast<float>(k / 40) * 0.9f});
  b.rebuild();
  b.run(3);
}

// The same knocks for both copies before each call: pyrite bodies on the block's side that
// faces the gas pushed into it hard enough to break bonds or pulled out of place, so that
// the solver's moves change which pairs touch; the gas stirred so that new contacts form.
void knock(World& w, BodyArrays& fresh, int call) {
  uint32_t rng = 99u + static_cast<uint32_t>(call);
  for (std::size_t k = 0; k < w.particles.size(); ++k) {
    BodyPose& pose = fresh.poses[k + FIRST_PARTICLE_BODY];
    BodyVelocity& vel = fresh.velocities[k + FIRST_PARTICLE_BODY];
    if (k < 484 && k % 22 >= 16 && k % 3 == static_cast<std::size_t>(call) % 3) vel.linear += Vec2{60.0f, -45.0f};
    if (k < 484 && k % 22 >= 18 && k % 2 == static_cast<std::size_t>(call) % 2) pose.position.x += 0.3f;
    if (k >= 484 && k % 5 == static_cast<std::size_t>(call) % 5) {
      pose.position += Vec2{0.3f * rng_unit(rng) - 0.15f, 0.3f * rng_unit(rng) - 0.15f};
      vel.linear += Vec2{rng_unit(rng) - 0.5f, rng_unit(rng) - 0.5f};
    }
    w.particles[k].position = pose.position;
    w.particles[k].velocity = vel.linear;
  }
}

// What a charge run leaves, the same in both copies: the draws, the bolts, the contacts
// and every particle's charge to the bit.
void expect_same_charge_run(const World& beside, const World& serial) {
  EXPECT_EQ(beside.rng, serial.rng);
  EXPECT_EQ(beside.lightning_bolts, serial.lightning_bolts);
  EXPECT_EQ(beside.charge_contacts[0].row_start, serial.charge_contacts[0].row_start);
  EXPECT_EQ(beside.charge_contacts[0].others, serial.charge_contacts[0].others);
  ASSERT_EQ(beside.particles.size(), serial.particles.size());
  for (std::size_t i = 0; i < serial.particles.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(beside.particles[i].charge), std::bit_cast<uint32_t>(serial.particles[i].charge))
        << "particle " << i;
  }
}

// The filled bridge, on a pool of two threads or more (on one, nothing runs beside).
struct SubstepSideWork : ::testing::Test {
  Bridge b;
  void SetUp() override {
    if (pool_concurrency() < 2) GTEST_SKIP() << "one thread: nothing runs beside";
    fill(b);
    ASSERT_GE(b.world.particles.size(), PARALLEL_MIN_ITEMS);
  }
};

TEST_F(SubstepSideWork, ChargeRunWithTheBondSolverBesideItGivesTheBitsOfOneAfterTheOther) {
  World& start = b.world;
  // Few bonds against the particles and their contacts: the two run side by side.
  ASSERT_GT(start.bonds.size(), 600u);
  ASSERT_LT(11 * start.bonds.size(), 3 * start.particles.size());
  World beside = start, serial = start;
  BodyArrays beside_bodies = b.arrays.saved, serial_bodies = b.arrays.saved;
  for (World* w : {&beside, &serial}) {
    ensure_kind_indices(*w);
    w->kind_indices_held = true;
    ASSERT_TRUE(w->kinds_with_gas);
  }
  std::size_t broken = 0;
  for (int call = 0; call < 6; ++call) {
    SCOPED_TRACE(call);
    knock(beside, beside_bodies, call);
    knock(serial, serial_bodies, call);
    const std::size_t bonds_before = serial.bonds.size();
    const bool moved = charge_beside_bond_solver(beside, b.bounds, b.dt, beside_bodies);
    update_charge(serial, b.bounds, b.dt);
    EXPECT_EQ(moved, update_bonds(serial, serial_bodies.poses, serial_bodies.velocities, b.dt, b.bounds));
    broken += bonds_before - serial.bonds.size();

    expect_same_charge_run(beside, serial);
    ASSERT_EQ(beside.bonds.size(), serial.bonds.size());
    for (std::size_t k = 0; k < serial.bonds.size(); ++k) {
      ASSERT_EQ(beside.bonds[k].first, serial.bonds[k].first) << "bond " << k;
      ASSERT_EQ(beside.bonds[k].second, serial.bonds[k].second) << "bond " << k;
      ASSERT_EQ(beside.bonds[k].settle_steps, serial.bonds[k].settle_steps) << "bond " << k;
    }
    ASSERT_EQ(beside_bodies.poses.size(), serial_bodies.poses.size());
    EXPECT_EQ(std::memcmp(beside_bodies.poses.data(), serial_bodies.poses.data(),
                          serial_bodies.poses.size() * sizeof(BodyPose)),
              0);
    EXPECT_EQ(std::memcmp(beside_bodies.velocities.data(), serial_bodies.velocities.data(),
                          serial_bodies.velocities.size() * sizeof(BodyVelocity)),
              0);
  }
  EXPECT_GT(broken, 0u) << "the knocks broke no bond";
  EXPECT_GT(contact_rows_count(serial.charge_contacts[0]), 1000u);
}

// Beside the rigid-body step go the pooling alone (its search on the pool before the step) or
// the search and the pooling both, the search's passes then on the side's one thread.
TEST_F(SubstepSideWork, ChargeRunBesideTheRigidStepGivesTheChargesOfOneAfterTheOther) {
  // Charged particles, some past what a discharge needs, gas among them a few units from the
  // pyrite: the discharges run too, some of them long enough for bolts.
  for (std::size_t k = 0; k < b.world.particles.size(); k += 9) {
    Particle& p = b.world.particles[k];
    p.charge = p.kind == kind_id("co2") && p.position.x < -8.0f ? 4.0f : k % 4 == 0 ? 3.0f : 0.2f;
  }
  const World start = b.world;
  const BodyArrays start_bodies = b.arrays.saved;
  for (const bool search_beside : {false, true}) {
    SCOPED_TRACE(search_beside ? "search and pooling beside" : "pooling beside");
    World beside = start, serial = start;
    BodyArrays beside_bodies = start_bodies, serial_bodies = start_bodies;
    for (int call = 0; call < 6; ++call) {
      SCOPED_TRACE(call);
      // The same stir for both: new contacts every call.
      knock(beside, beside_bodies, call);
      knock(serial, serial_bodies, call);
      if (!search_beside) find_charge_contacts(beside, b.bounds, b.dt);
      Status st = ok_status();
      side_by_side(
          [&] {
            if (search_beside) find_charge_contacts(beside, b.bounds, b.dt);
            pool_charge_and_discharge(beside, b.bounds);
          },
          [&] { st = step_particle_bodies(b.pipeline, b.backend, b.rbd); });
      ASSERT_TRUE(st.ok()) << st.error();
      update_charge(serial, b.bounds, b.dt);
      expect_same_charge_run(beside, serial);
    }
    EXPECT_GT(serial.lightning_bolts, start.lightning_bolts);
  }
}

}  // namespace
}  // namespace sorvane::testing
