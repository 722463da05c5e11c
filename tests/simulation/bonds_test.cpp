// Bond capture, the keep and break tests, the position solver and the bond tables.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "simulation/bond_parts.h"
#include "simulation/bonds.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

// A crowd's stones are moved by up to 0.06 each way, so that which partners each meets
// first depends on more than the lattice (a small generator of its own keeps the crowds
// equal on every machine).
float jitter(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.12f;
}

// The capture on a pool and on one thread made the same bonds, in the same list order.
void expect_same_bonds(const World& pooled, const World& serial) {
  ASSERT_EQ(pooled.bonds.size(), serial.bonds.size());
  for (std::size_t i = 0; i < pooled.bonds.size(); ++i) {
    EXPECT_EQ(pooled.bonds[i].first, serial.bonds[i].first) << i;
    EXPECT_EQ(pooled.bonds[i].second, serial.bonds[i].second) << i;
  }
  EXPECT_EQ(pooled.bond_counts, serial.bond_counts);
  EXPECT_EQ(pooled.bond_slots, serial.bond_slots);
}

// After a capture no two stones with free slots still touch unbonded (a member or a
// neighbour cell the search skipped leaves such pairs), and no bond is longer than its
// reach.
void expect_no_free_pair_within_reach(const World& w) {
  const float reach = 0.88f + 0.066f;
  const std::size_t n = w.particles.size();
  const auto distance = [&](std::size_t a, std::size_t b) {
    return std::sqrt(length_squared(w.particles[a].position - w.particles[b].position));
  };
  std::vector<std::vector<uint64_t>> partners(n);
  for (const Bond& b : w.bonds) {
    ASSERT_LT(b.second, n);
    EXPECT_LE(distance(b.first, b.second), reach);
    partners[b.first].push_back(b.second);
    partners[b.second].push_back(b.first);
  }
  for (std::size_t a = 0; a < n; ++a) {
    EXPECT_LE(w.bond_counts[a], 6);
    if (w.bond_counts[a] >= 6) continue;
    for (std::size_t b = a + 1; b < n; ++b) {
      if (w.bond_counts[b] >= 6 || !(distance(a, b) <= reach)) continue;
      EXPECT_NE(std::find(partners[a].begin(), partners[a].end(), b), partners[a].end())
          << a << " and " << b << " touch with free slots";
    }
  }
}

struct BondFixture : ::testing::Test {
  World w = make_world(test::test_kinds());
  WorldBounds bounds;  // 32 x 18, wall

  // Body arrays as the bridge hands them: four walls, then one body per particle.
  std::vector<BodyPose> poses;
  std::vector<BodyVelocity> velocities;
  void bodies_from_particles() {
    poses.assign(FIRST_PARTICLE_BODY + w.particles.size(), BodyPose{});
    velocities.assign(FIRST_PARTICLE_BODY + w.particles.size(), BodyVelocity{});
    for (std::size_t i = 0; i < w.particles.size(); ++i) {
      poses[i + FIRST_PARTICLE_BODY].position = w.particles[i].position;
      velocities[i + FIRST_PARTICLE_BODY].linear = w.particles[i].velocity;
    }
  }
  Vec2 pose(std::size_t particle) const { return poses[particle + FIRST_PARTICLE_BODY].position; }
  Vec2 velocity(std::size_t particle) const {
    return velocities[particle + FIRST_PARTICLE_BODY].linear;
  }

  // The bond solver's passes taken plainly, bond after bond in list order (no wraparound);
  // returns how many position passes ran.
  uint32_t list_order_passes(const std::vector<Bond>& bonds, std::vector<BodyPose>& p,
                         std::vector<BodyVelocity>& v) const {
    auto body = [](uint64_t particle) { return particle + FIRST_PARTICLE_BODY; };
    const float rest = pair_contact_distance(test::test_kinds(), test::STONE, test::STONE);
    uint32_t passes = w.advanced.bond_iterations;
    for (uint32_t pass = 0; pass < w.advanced.bond_iterations; ++pass) {
      bool moved = false;
      for (const Bond& b : bonds) {
        const bool held_a = w.particles[b.first].held, held_b = w.particles[b.second].held;
        if (held_a && held_b) continue;
        Vec2& pa = p[body(b.first)].position;
        Vec2& pb = p[body(b.second)].position;
        const Vec2 d = pa - pb;
        const float q = length_squared(d);
        if (std::fabs(q - rest * rest) <= rest * 0.0002f + 1e-8f) continue;
        const float dist = q <= 1e-6f ? 0.0f : std::sqrt(q);
        const Vec2 u = (dist > 0.0f ? d / dist : Vec2{1.0f, 0.0f}) * (dist - rest);
        if (length_squared(u) <= 1e-8f) continue;
        if (!held_a) pa -= held_b ? u : u / 2.0f;
        if (!held_b) pb += held_a ? u : u / 2.0f;
        moved = true;
      }
      if (!moved) {
        passes = pass + 1;
        break;
      }
    }
    for (const Bond& b : bonds) {
      const bool held_a = w.particles[b.first].held, held_b = w.particles[b.second].held;
      if (held_a && held_b) continue;
      const Vec2 d = p[body(b.first)].position - p[body(b.second)].position;
      const Vec2 n = length_squared(d) <= 1e-6f ? Vec2{1.0f, 0.0f} : d / std::sqrt(length_squared(d));
      Vec2& va = v[body(b.first)].linear;
      Vec2& vb = v[body(b.second)].linear;
      const float f = glm::dot(va - vb, n);
      if (!held_a) va -= n * (held_b ? f : f / 2.0f);
      if (!held_b) vb += n * (held_a ? f : f / 2.0f);
    }
    return passes;
  }

  // A square mesh of stone, `side` a row, each particle bonded to its right and upper
  // neighbours (settling for five passes), listed mostly in place order with runs
  // scrambled; every 29th particle held. `jitter` stretches and squeezes it.
  std::vector<Bond> stone_mesh(uint32_t side, float jitter) {
    const float rest = pair_contact_distance(test::test_kinds(), test::STONE, test::STONE);
    w = make_world(test::test_kinds());
    for (uint32_t k = 0; k < side * side; ++k) {
      const float shift = jitter * (0.2f * static_cast<float>((k * 37) % 11) - 1.0f);
      w.particles.push_back(particle(test::STONE, static_cast<float>(k % side) * rest - 80.0f + shift,
                                     static_cast<float>(k / side) * rest - 80.0f - shift));
      w.particles.back().held = k % 29 == 0;
    }
    std::vector<Bond> bonds;
    for (uint32_t k = 0; k < side * side; ++k) {
      if (k % side + 1 < side) bonds.push_back({k, k + 1, 5});
      if (k + side < side * side) bonds.push_back({k, k + side, 5});
    }
    for (std::size_t i = 0; i + 64 <= bonds.size(); i += 4096) {  // scrambled runs
      for (std::size_t j = 0; j < 64; ++j) std::swap(bonds[i + j], bonds[i + (j * 29) % 64]);
    }
    return bonds;
  }

  // Runs the parts' passes as dealt on one thread, where a part runs only as far as the
  // waits of the part in hand make it run the others: a part dealt first runs far ahead of
  // the rest, so a wait the parts lack shows as a body meeting its groups out of order.
  // Each body must meet its groups in (pass, group) order; returns the first group met out
  // of it (or none), with its pass.
  struct GroupMet {
    uint32_t group = UINT32_MAX, pass = 0;
  };
  GroupMet first_group_out_of_order() {
    struct Met {
      std::span<const BondLanes> groups;
      std::vector<uint64_t> last;  // by body: pass * groups + group + 1 of its last group met
      GroupMet out;
    } met{w.bond_lanes, std::vector<uint64_t>(poses.size(), 0), {}};
    auto batch = [](void* context, std::span<const uint32_t> picks, uint32_t pass, GroupMarks) {
      Met& m = *static_cast<Met*>(context);
      for (const uint32_t g : picks) {
        const uint64_t key = uint64_t{pass} * m.groups.size() + g + 1;
        for (uint32_t j = 0; j < 8; ++j) {
          for (const uint32_t end : {m.groups[g].first_end[j], m.groups[g].second_end[j]}) {
            uint64_t& last = m.last[end / BODY_RECORD_BYTES];
            if (last > key && m.out.group == UINT32_MAX) m.out = {g, pass};
            last = std::max(last, key);
          }
        }
      }
      return true;
    };
    tbb::task_arena one(1);
    one.execute([&] { run_bond_parts(w.bond_parts, w.advanced.bond_iterations, &met, batch); });
    return met.out;
  }

  // The same for every run, whatever the threads and their timing: a run on one thread
  // drags the parts along with each other, and misses a wait whose lack only a part far
  // behind the others would show. Taken in (pass, group) order, each group's part order
  // and waits tell, part by part, how far that part has surely come before the group runs
  // (pass << 32 | its place in the part, + 1; 0: not begun); a body's group before it must
  // be among what its part has surely done.
  GroupMet first_group_unordered() {
    const BondParts& s = w.bond_parts;
    const uint32_t n = s.dealt, parts = s.parts, passes = w.advanced.bond_iterations + 1;
    auto mark = [&](uint32_t pass, uint32_t g) {
      return (uint64_t{pass} << 32) + s.entry_of[g] - s.part_starts[s.part_of[g]] + 1;
    };
    std::vector<uint64_t> done(2 * std::size_t{n} * parts, 0);  // by pass's parity, group: after it
    std::vector<uint64_t> part_done(std::size_t{parts} * parts, 0);  // by part: after its last
    std::vector<uint64_t> last(poses.size(), 0);  // by body: (pass << 32 | group) + 1
    for (uint32_t pass = 0; pass < passes; ++pass) {
      for (uint32_t g = 0; g < n; ++g) {
        const uint32_t p = s.part_of[g];
        uint64_t* const at = &done[((pass & 1u) * std::size_t{n} + g) * parts];
        std::copy_n(&part_done[std::size_t{p} * parts], parts, at);
        for (uint32_t i = s.wait_starts[g]; i < s.wait_ends[g]; ++i) {
          const uint32_t wait = s.waits[i], back = wait & 1u;
          if (back > pass) continue;
          const uint32_t on = s.groups[wait >> 1];
          const uint64_t* const seen = &done[(((pass - back) & 1u) * std::size_t{n} + on) * parts];
          for (uint32_t q = 0; q < parts; ++q) at[q] = std::max(at[q], seen[q]);
        }
        for (uint32_t j = 0; j < 16; ++j) {
          const uint32_t b = (j < 8 ? w.bond_lanes[g].first_end[j] : w.bond_lanes[g].second_end[j - 8]) /
                             BODY_RECORD_BYTES;
          const uint64_t here = (uint64_t{pass} << 32 | g) + 1;
          if (last[b] == here) continue;
          if (last[b] != 0) {
            const auto before_pass = static_cast<uint32_t>((last[b] - 1) >> 32);
            const auto before = static_cast<uint32_t>(last[b] - 1);
            if (at[s.part_of[before]] < mark(before_pass, before)) return {g, pass};
          }
          last[b] = here;
        }
        at[p] = mark(pass, g);
        std::copy_n(at, parts, &part_done[std::size_t{p} * parts]);
      }
    }
    return {};
  }
};

TEST_F(BondFixture, CaptureBondsTouchingPairsThatARuleAllows) {
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 0.94f, 0.0f),
                 particle(test::STONE, 0.0f, 0.95f), particle(test::SAND, 0.0f, -0.8f)};
  form_bonds(w, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);  // 0.95 is beyond 0.88 + 0.066; sand has no rule
  EXPECT_EQ(w.bonds[0].first, 0u);
  EXPECT_EQ(w.bonds[0].second, 1u);
  EXPECT_EQ(w.bonds[0].settle_steps, 1);
  EXPECT_TRUE(w.bonds_formed);
  EXPECT_EQ(w.bond_counts[0], 1);
  EXPECT_EQ(w.bond_slots[1][0], 0u);
  form_bonds(w, bounds);  // nothing new: the pair is already bonded
  EXPECT_EQ(w.bonds.size(), 1u);
  EXPECT_FALSE(w.bonds_formed);
}

TEST_F(BondFixture, CaptureCountsAKindWhereverItsParticlesSit) {
  // A kind takes part in the capture only when enough of its particles exist (two for a
  // rule of the kind with itself). The count goes in several tallies by index and a tail:
  // a pair of stones among sand, at indices that all fall to one tally or to the tail, must
  // still be counted as two.
  struct Case {
    std::size_t n, a, b;
  };
  for (const Case c : {Case{8, 0, 4}, Case{8, 1, 5}, Case{8, 2, 6}, Case{8, 3, 7}, Case{10, 8, 9},
                       Case{9, 3, 8}, Case{2, 0, 1}}) {
    World world = make_world(test::test_kinds());
    for (std::size_t i = 0; i < c.n; ++i)
      world.particles.push_back(particle(test::SAND, -12.0f + 1.5f * static_cast<float>(i), 6.0f));
    world.particles[c.a] = particle(test::STONE, 0.0f, 0.0f);
    world.particles[c.b] = particle(test::STONE, 0.9f, 0.0f);
    form_bonds(world, bounds);
    ASSERT_EQ(world.bonds.size(), 1u) << c.n << " particles, stones at " << c.a << " and " << c.b;
    EXPECT_EQ(world.bonds[0].first, c.a);
    EXPECT_EQ(world.bonds[0].second, c.b);
  }
}

TEST_F(BondFixture, CaptureStopsAtTheKindsBondLimit) {
  // A microbe holds one bond: of two touching sugars only the first met is taken (the
  // search runs row by row, left to right).
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::SUGAR, 0.7f, 0.0f),
                 particle(test::SUGAR, -0.7f, 0.0f)};
  form_bonds(w, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);
  EXPECT_EQ(w.bonds[0].second, 2u);
}

TEST_F(BondFixture, CaptureInACrowdLeavesNoFreePairWithinReach) {
  // A jittered block of stone, some of it in cells of its own beyond the block: every
  // stone can reach up to eight others, more than its six slots.
  uint32_t seed = 12345;
  for (int row = 0; row < 14; ++row) {
    for (int col = 0; col < 20; ++col) {
      const float x = -9.0f + col * 0.9f + jitter(seed);
      w.particles.push_back(particle(test::STONE, x, -6.0f + row * 0.9f + jitter(seed)));
    }
  }
  w.particles.push_back(particle(test::STONE, 12.0f, 5.0f));
  w.particles.push_back(particle(test::STONE, 12.9f, 5.1f));
  form_bonds(w, bounds);
  ASSERT_GT(w.bonds.size(), 400u);
  expect_no_free_pair_within_reach(w);
}

TEST_F(BondFixture, CaptureOfACrowdOnAPoolGivesTheBondsOfOneThread) {
  // Enough stones that the search lists its pairs on the pool, in long runs of members and
  // in short ones: a jittered block in which every stone can reach more partners than it
  // has slots, so which pairs bond depends on the order the search meets them in; some
  // bonds exist already (every fifth stone to its right neighbour).
  for (const uint32_t side : {70u, 30u}) {
    SCOPED_TRACE(side);
    w.particles.clear();
    w.bonds.clear();
    w.bond_places.clear();
    uint32_t seed = 777;
    for (uint32_t k = 0; k < side * side; ++k) {
      const float x = -17.0f + static_cast<float>(k % side) * 0.5f + jitter(seed);
      w.particles.push_back(particle(test::STONE, x, -17.0f + static_cast<float>(k / side) * 0.5f + jitter(seed)));
      if (k % 5 == 0 && k % side + 1 < side) w.bonds.push_back({k, k + 1, 0});
    }
    World serial = w;
    tbb::task_arena pool(4);
    pool.execute([&] { form_bonds(w, bounds); });
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      form_bonds(serial, bounds);
    }
    ASSERT_GT(w.bonds.size(), 2u * side * side);
    expect_same_bonds(w, serial);
    expect_no_free_pair_within_reach(w);
    // The search meets each member's partners in ascending member order: the first bonds
    // made are the first stone's, to the nearer of its two right-hand neighbours first.
    const std::size_t kept = (side * side + 4) / 5;
    EXPECT_EQ(w.bonds[kept].first, 0u);
    for (std::size_t i = kept + 1; i < w.bonds.size(); ++i) EXPECT_LE(w.bonds[i - 1].first, w.bonds[i].first);
  }
}

TEST_F(BondFixture, CaptureAfterAPruneThatFreesSlotsBondsTheFreedStones) {
  // A crowd of stones filled by one capture, most of them full; then every bond of each
  // seventh stone (as the first end) points past the list, so the next capture's prune
  // drops it and frees both ends, whose slot rows the last capture left full. The freed
  // stones must bond again with their free neighbours (a grid that took them as full from
  // before the prune leaves them out), with the bonds of one thread.
  const uint32_t side = 70;
  uint32_t seed = 4242;
  for (uint32_t k = 0; k < side * side; ++k) {
    const float x = -17.0f + static_cast<float>(k % side) * 0.5f + jitter(seed);
    w.particles.push_back(particle(test::STONE, x, -17.0f + static_cast<float>(k / side) * 0.5f + jitter(seed)));
  }
  tbb::task_arena pool(4);
  pool.execute([&] { form_bonds(w, bounds); });
  const auto full = std::count(w.bond_counts.begin(), w.bond_counts.end(), uint8_t{6});
  ASSERT_GT(full, static_cast<std::ptrdiff_t>(side * side / 2));
  const uint64_t n = w.particles.size();
  std::size_t stale = 0;
  for (Bond& b : w.bonds) {
    if (b.first % 7 != 0) continue;
    b.second = n + b.first;
    ++stale;
  }
  ASSERT_GT(stale, 500u);
  World serial = w;
  pool.execute([&] { form_bonds(w, bounds); });
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    form_bonds(serial, bounds);
  }
  EXPECT_TRUE(w.bonds_formed);
  expect_same_bonds(w, serial);
  expect_no_free_pair_within_reach(w);
}

TEST_F(BondFixture, FewerThanTwoParticlesEmptyTheBondList) {
  w.particles = {particle(test::STONE, 0.0f, 0.0f)};
  w.bonds = {{0, 0, 0}};
  form_bonds(w, bounds);
  EXPECT_TRUE(w.bonds.empty());
  EXPECT_TRUE(w.bond_counts.empty());
}

TEST_F(BondFixture, WraparoundCapturesAcrossTheEdge) {
  bounds.border_mode = BorderMode::wraparound;
  w.particles = {particle(test::STONE, 31.5f, 0.0f), particle(test::STONE, -31.5f, 0.0f)};
  form_bonds(w, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);
  bounds.border_mode = BorderMode::wall;
  w.bonds.clear();
  form_bonds(w, bounds);
  EXPECT_TRUE(w.bonds.empty());
}

TEST_F(BondFixture, TooHotParticlesLoseBondsOfTheirRule) {
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::SUGAR, 0.7f, 0.0f)};
  form_bonds(w, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);
  w.particles[1].temperature = 40.5f;
  form_bonds(w, bounds);
  EXPECT_TRUE(w.bonds.empty());
}

TEST_F(BondFixture, CapturePruneOfManyBondsKeepsListOrderOnAPoolAndOnOneThread) {
  // Enough bonds for the prune's test to take the pool; no two particles within reach, so
  // the capture adds nothing. Each group: a stone hub listed with eight stones (its six
  // slots take the first six in list order, the last two are dropped and leave their
  // stones unbonded) or with six (every slot row fits), a microbe-sugar bond named sugar
  // first (repulsion off on the microbe only), one whose sugar is too hot, a self bond and
  // a bond to a particle past the list.
  enum : uint32_t { HUB, STONE1, STONE8 = STONE1 + 7, MICROBE_AT, SUGAR_AT, HOT_MICROBE_AT, HOT_SUGAR_AT, LONE, GROUP };
  constexpr uint32_t GROUPS = 420;
  const uint32_t n = GROUPS * GROUP;
  for (const bool overfull : {true, false}) {
    SCOPED_TRACE(overfull ? "hubs listed with eight stones" : "hubs listed with six stones");
    w = make_world(test::test_kinds());
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t role = k % GROUP;
      const test::Kind kind = role == MICROBE_AT || role == HOT_MICROBE_AT ? test::MICROBE
                              : role == SUGAR_AT || role == HOT_SUGAR_AT   ? test::SUGAR
                                                                     : test::STONE;
      w.particles.push_back(particle(kind, static_cast<float>(k % 70) * 2.0f - 70.0f,
                                     static_cast<float>(k / 70) * 2.0f - 70.0f,
                                     role == HOT_SUGAR_AT ? 40.5f : 20.0f));
    }
    for (uint32_t g = 0; g < GROUPS; ++g) {
      auto at = [&](uint32_t role) -> uint64_t { return uint64_t{g} * GROUP + role; };
      const Bond listed[] = {{at(HUB), at(STONE1), 0},     {at(SUGAR_AT), at(MICROBE_AT), 0},
                             {at(HUB), at(STONE1 + 1), 0}, {at(LONE), at(LONE), 0},
                             {at(STONE1 + 2), at(HUB), 0}, {at(HUB), at(STONE1 + 3), 0},
                             {at(HOT_SUGAR_AT), at(HOT_MICROBE_AT), 0}, {at(HUB), at(STONE1 + 4), 0},
                             {at(HUB), at(STONE1 + 5), 2}, {at(HUB), at(STONE1 + 6), 0},
                             {at(LONE), n + g, 0},         {at(STONE8), at(HUB), 0}};
      for (std::size_t i = 0; i < std::size(listed); ++i) {
        if (overfull || (listed[i].first != at(STONE8) && listed[i].second != at(STONE1 + 6)))
          w.bonds.push_back(listed[i]);
      }
    }
    ASSERT_GE(w.bonds.size(), 4096u);
    World serial = w;
    tbb::task_arena pool(4);
    pool.execute([&] { form_bonds(w, bounds); });
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      form_bonds(serial, bounds);
    }
    EXPECT_FALSE(w.bonds_formed);
    ASSERT_EQ(w.bonds.size(), GROUPS * 7u);
    for (uint32_t g = 0; g < GROUPS; ++g) {
      const uint64_t base = uint64_t{g} * GROUP;
      const Bond* kept = &w.bonds[g * 7u];
      EXPECT_EQ(kept[1].first, base + SUGAR_AT);
      EXPECT_EQ(kept[6].second, base + STONE1 + 5);
      EXPECT_EQ(kept[6].settle_steps, 2);
      EXPECT_EQ(w.bond_counts[base + HUB], 6);
      for (uint32_t s = 0; s < 6; ++s) EXPECT_EQ(w.bond_slots[base + HUB][s], base + STONE1 + s);
      for (const uint32_t role : {STONE1 + 6u, uint32_t{STONE8}, uint32_t{HOT_MICROBE_AT}, uint32_t{HOT_SUGAR_AT},
                                  uint32_t{LONE}})
        EXPECT_EQ(w.bond_counts[base + role], 0) << "group " << g << " role " << role;
      EXPECT_EQ(w.repulsion_disabled[base + MICROBE_AT], 1);
      EXPECT_EQ(w.repulsion_disabled[base + SUGAR_AT], 0);
      EXPECT_EQ(w.repulsion_disabled[base + HUB], 0);
    }
    ASSERT_EQ(serial.bonds.size(), w.bonds.size());
    for (std::size_t i = 0; i < w.bonds.size(); ++i) {
      EXPECT_EQ(w.bonds[i].first, serial.bonds[i].first);
      EXPECT_EQ(w.bonds[i].second, serial.bonds[i].second);
      EXPECT_EQ(w.bonds[i].settle_steps, serial.bonds[i].settle_steps);
    }
    EXPECT_EQ(w.bond_counts, serial.bond_counts);
    for (std::size_t p = 0; p < n; ++p) {
      for (uint8_t s = 0; s < w.bond_counts[p]; ++s) EXPECT_EQ(w.bond_slots[p][s], serial.bond_slots[p][s]);
    }
    EXPECT_EQ(w.repulsion_disabled, serial.repulsion_disabled);
  }
}

TEST_F(BondFixture, StepBreakTestHonoursSettleStepsAndHeldEnds) {
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 0.88f, 0.0f)};
  refresh_kind_indices(w);
  const float dt = 1.0f / 60.0f;
  // Reduced mass 1.5: a closing speed of 10 pulls with 900 > 250.
  struct Case {
    uint8_t settle;
    bool held0, held1;
    bool kept;
    Vec2 v0, v1;
  } cases[] = {
      {0, false, false, false, {10, 0}, {0, 0}},
      {1, false, false, true, {5, 0}, {5, 0}},
      {1, false, true, true, {0, 0}, {0, 0}},
      {0, true, true, true, {10, 0}, {0, 0}},  // reduced mass 0: never broken by force
  };
  for (const Case& c : cases) {
    w.particles[0].held = c.held0;
    w.particles[1].held = c.held1;
    std::vector<BodyVelocity> v(2);
    v[0].linear = {10.0f, 0.0f};
    Bond b{0, 1, c.settle};
    EXPECT_EQ(bond_allowed(w, b, v, dt, bounds), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(v[0].linear, c.v0);
    EXPECT_EQ(v[1].linear, c.v1);
    EXPECT_EQ(b.settle_steps, c.settle);
  }
  std::vector<BodyVelocity> short_list(1);
  Bond b{0, 1, 1};
  EXPECT_FALSE(bond_allowed(w, b, short_list, dt, bounds));
}

TEST_F(BondFixture, SolverPullsPosesToRestLengthAndStopsRelativeMotion) {
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 1.0f, 0.0f),
                 particle(test::STONE, 5.0f, 0.0f), particle(test::STONE, 6.0f, 0.0f)};
  w.particles[0].velocity = {-2.0f, 0.0f};
  w.particles[3].held = true;
  w.bonds = {{0, 1, 0}, {2, 3, 0}};
  rebuild_bond_tables(w);
  bodies_from_particles();
  EXPECT_TRUE(update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds));
  EXPECT_NEAR(pose(0).x, 0.06f, 1e-5f);
  EXPECT_NEAR(pose(1).x, 0.94f, 1e-5f);
  EXPECT_NEAR(pose(2).x, 5.12f, 1e-5f);  // the held end does not move
  EXPECT_EQ(pose(3).x, 6.0f);
  EXPECT_NEAR(velocity(0).x, -1.0f, 1e-6f);
  EXPECT_NEAR(velocity(1).x, -1.0f, 1e-6f);
  // At rest length (within the tolerance) and without relative motion nothing changes.
  EXPECT_FALSE(update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds));
}

TEST_F(BondFixture, BondBetweenTwoHeldEndsIsNoChange) {
  // Stretched and pulling apart, but both ends are held: neither pose nor velocity may move,
  // and the caller must not be told to upload.
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 1.5f, 0.0f)};
  w.particles[0].held = true;
  w.particles[1].held = true;
  w.bonds = {{0, 1, 5}};  // still settling: kept whatever the force
  rebuild_bond_tables(w);
  bodies_from_particles();
  velocities[FIRST_PARTICLE_BODY + 1].linear = {3.0f, 0.0f};
  const std::vector<BodyPose> poses_before = poses;
  EXPECT_FALSE(update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds));
  EXPECT_EQ(pose(0), poses_before[FIRST_PARTICLE_BODY].position);
  EXPECT_EQ(pose(1), poses_before[FIRST_PARTICLE_BODY + 1].position);
  EXPECT_EQ(velocity(1), Vec2(3.0f, 0.0f));
  EXPECT_EQ(w.bonds.size(), 1u);
}

TEST_F(BondFixture, PassAfterAnEditOfTheBondListGivesAFreshWorldsBits) {
  // The passes keep their schedule while the bond list stays as it was. After each edit of
  // a scheduled list, a pass must give the bits and the list of a world that schedules
  // afresh.
  struct Case {
    const char* name;
    void (*edit)(World& w, std::vector<BodyVelocity>& velocities);
  };
  const Case cases[] = {
      {"unchanged", [](World&, std::vector<BodyVelocity>&) {}},
      {"two bonds on one body trade places",
       [](World& w, std::vector<BodyVelocity>&) {
         for (std::size_t j = 1; j < w.bonds.size(); ++j) {
           if (w.bonds[j].first == w.bonds[0].first || w.bonds[j].second == w.bonds[0].first) {
             std::swap(w.bonds[0], w.bonds[j]);
             return;
           }
         }
       }},
      {"the list reversed", [](World& w, std::vector<BodyVelocity>&) {
         std::reverse(w.bonds.begin(), w.bonds.end());
       }},
      {"one end moves to another particle",
       [](World& w, std::vector<BodyVelocity>&) { w.bonds[7].second = w.bonds[40].first; }},
      {"one bond more", [](World& w, std::vector<BodyVelocity>&) {
         w.bonds.push_back({w.bonds[3].first, w.bonds[90].second, 3});
       }},
      {"one bond fewer", [](World& w, std::vector<BodyVelocity>&) {
         w.bonds.erase(w.bonds.begin() + 11);
       }},
      {"one bond breaks in the test", [](World& w, std::vector<BodyVelocity>& v) {
         w.bonds[20].settle_steps = 0;
         v[w.bonds[20].first + FIRST_PARTICLE_BODY].linear = {900.0f, -700.0f};
       }},
      {"the pointer takes an end, the list as it was", [](World& w, std::vector<BodyVelocity>&) {
         w.particles[w.bonds[5].second].held = true;
       }},
  };
  constexpr uint32_t side = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w = make_world(test::test_kinds());
    for (uint32_t k = 0; k < side * side; ++k) {
      const float jitter = 0.05f * static_cast<float>((k * 37) % 11) - 0.25f;
      w.particles.push_back(particle(test::STONE, static_cast<float>(k % side) * 0.9f - 5.0f + jitter,
                                     static_cast<float>(k / side) * 0.8f - 5.0f - jitter));
      w.particles.back().velocity = {jitter, -0.5f * jitter};
    }
    for (uint32_t k = 0; k < side * side; ++k) {
      if (k % side + 1 < side) w.bonds.push_back({k, k + 1, 5});
      if (k + side < side * side) w.bonds.push_back({k, k + side, 5});
    }
    for (std::size_t i = 0; i < w.bonds.size(); ++i) {
      std::swap(w.bonds[i], w.bonds[(i * 7919) % w.bonds.size()]);
    }
    rebuild_bond_tables(w);
    bodies_from_particles();
    update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);  // schedules the list

    c.edit(w, velocities);
    World fresh = w;
    fresh.bond_places.clear();  // schedules afresh
    std::vector<BodyPose> fresh_poses = poses;
    std::vector<BodyVelocity> fresh_velocities = velocities;
    update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);
    update_bonds(fresh, fresh_poses, fresh_velocities, 1.0f / 60.0f, bounds);
    EXPECT_EQ(std::memcmp(poses.data(), fresh_poses.data(), poses.size() * sizeof(BodyPose)), 0);
    EXPECT_EQ(std::memcmp(velocities.data(), fresh_velocities.data(),
                          velocities.size() * sizeof(BodyVelocity)), 0);
    ASSERT_EQ(w.bonds.size(), fresh.bonds.size());
    for (std::size_t i = 0; i < w.bonds.size(); ++i) {
      EXPECT_EQ(w.bonds[i].first, fresh.bonds[i].first);
      EXPECT_EQ(w.bonds[i].second, fresh.bonds[i].second);
    }
  }
}

TEST_F(BondFixture, FramesOfBreakingAndCaptureGiveAFreshWorldsBits) {
  // Frame after frame as the window runs them: the step's test breaks the bonds of a jolted
  // particle, a bond pass, the capture takes the pair back at the end of the list, a bond
  // pass. The passes carry their groups over these edits; every pass must give the bits and
  // the list of a world whose passes schedule afresh.
  constexpr uint32_t side = 12;
  for (uint32_t k = 0; k < side * side; ++k) {
    const float jitter = 0.05f * static_cast<float>((k * 37) % 11) - 0.25f;
    w.particles.push_back(particle(test::STONE, static_cast<float>(k % side) * 0.9f - 5.0f + jitter,
                                   static_cast<float>(k / side) * 0.8f - 5.0f - jitter));
    w.particles.back().velocity = {jitter, -0.5f * jitter};
  }
  const float dt = 1.0f / 60.0f;
  form_bonds(w, bounds);
  ASSERT_GT(w.bonds.size(), 100u);
  bodies_from_particles();
  World fresh = w;
  std::vector<BodyPose> fresh_poses = poses;
  std::vector<BodyVelocity> fresh_velocities = velocities;
  auto pass = [&](World& world, std::vector<BodyPose>& p, std::vector<BodyVelocity>& v,
                  bool afresh) {
    if (afresh) world.bond_places.clear();
    update_bonds(world, p, v, dt, bounds);
    for (std::size_t i = 0; i < world.particles.size(); ++i) {
      world.particles[i].position = p[i + FIRST_PARTICLE_BODY].position;
      world.particles[i].velocity = v[i + FIRST_PARTICLE_BODY].linear;
    }
  };
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(std::memcmp(poses.data(), fresh_poses.data(), poses.size() * sizeof(BodyPose)), 0);
    EXPECT_EQ(std::memcmp(velocities.data(), fresh_velocities.data(),
                          velocities.size() * sizeof(BodyVelocity)), 0);
    ASSERT_EQ(w.bonds.size(), fresh.bonds.size());
    for (std::size_t i = 0; i < w.bonds.size(); ++i) {
      EXPECT_EQ(w.bonds[i].first, fresh.bonds[i].first);
      EXPECT_EQ(w.bonds[i].second, fresh.bonds[i].second);
    }
  };
  pass(w, poses, velocities, false);
  pass(fresh, fresh_poses, fresh_velocities, true);
  same("first pass");
  std::size_t broken = 0, captured = 0;
  for (uint32_t frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    // A different particle each frame, some at the mesh's edge, some inside.
    const uint32_t jolted = (frame * 53 + 7) % (side * side);
    for (auto* v : {&velocities, &fresh_velocities}) {
      (*v)[jolted + FIRST_PARTICLE_BODY].linear = {900.0f, -700.0f};
    }
    const std::size_t listed = w.bonds.size();
    keep_allowed_bonds(w, std::span(velocities).subspan(FIRST_PARTICLE_BODY), dt, bounds);
    keep_allowed_bonds(fresh, std::span(fresh_velocities).subspan(FIRST_PARTICLE_BODY), dt,
                       bounds);
    broken += listed - w.bonds.size();
    pass(w, poses, velocities, false);
    pass(fresh, fresh_poses, fresh_velocities, true);
    same("after the step's test");
    const std::size_t kept = w.bonds.size();
    form_bonds(w, bounds);
    form_bonds(fresh, bounds);
    captured += w.bonds.size() - kept;
    pass(w, poses, velocities, false);
    pass(fresh, fresh_poses, fresh_velocities, true);
    same("after the capture");
  }
  EXPECT_GT(broken, 12u);  // the frames did break bonds and take pairs back
  EXPECT_GT(captured, 12u);
}

TEST_F(BondFixture, MeshAtRestIsNoChange) {
  // Every bond of a wide mesh at its rest length, nothing moving: the passes take whole
  // groups of a level side by side, and none of them may report a change or move a bit.
  constexpr uint32_t side = 16;
  const float rest = pair_contact_distance(test::test_kinds(), test::STONE, test::STONE);
  for (uint32_t k = 0; k < side * side; ++k) {
    w.particles.push_back(particle(test::STONE, static_cast<float>(k % side) * rest - 7.0f,
                                   static_cast<float>(k / side) * rest - 7.0f));
  }
  for (uint32_t k = 0; k < side * side; ++k) {
    if (k % side + 1 < side) w.bonds.push_back({k, k + 1, 0});
    if (k + side < side * side) w.bonds.push_back({k, k + side, 0});
  }
  for (std::size_t i = 0; i < w.bonds.size(); ++i) {  // a fixed scramble: wide levels
    std::swap(w.bonds[i], w.bonds[(i * 7919) % w.bonds.size()]);
  }
  rebuild_bond_tables(w);
  bodies_from_particles();
  const std::vector<BodyPose> poses_before = poses;
  EXPECT_FALSE(update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds));
  EXPECT_EQ(std::memcmp(poses.data(), poses_before.data(), poses.size() * sizeof(BodyPose)), 0);
  EXPECT_EQ(w.bonds.size(), 2u * side * (side - 1));
}

TEST_F(BondFixture, KeepTestSparesANewBondOnceThenBreaksItByForce) {
  w.particles = {particle(test::STONE, 0.0f, 0.0f), particle(test::STONE, 0.9f, 0.0f)};
  form_bonds(w, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);
  w.particles[0].velocity = {-100.0f, 0.0f};
  bodies_from_particles();
  update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);
  ASSERT_EQ(w.bonds.size(), 1u);
  EXPECT_EQ(w.bonds[0].settle_steps, 0);
  velocities[FIRST_PARTICLE_BODY].linear = {-100.0f, 0.0f};
  update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);
  EXPECT_TRUE(w.bonds.empty());
}

TEST_F(BondFixture, RepulsionSideFollowsTheRuleNotTheBondOrder) {
  // The rule lists microbe first and switches side 1 (the microbe) off, whichever
  // particle the bond names first.
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::SUGAR, 0.7f, 0.0f),
                 particle(test::SUGAR, 5.0f, 0.0f), particle(test::MICROBE, 5.7f, 0.0f)};
  w.bonds = {{0, 1, 0}, {2, 3, 0}};
  rebuild_repulsion_flags(w);
  EXPECT_EQ(w.repulsion_disabled, (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST_F(BondFixture, TableRebuildKeepsFittingBondsAndDropsStaleContacts) {
  w.particles = {particle(test::MICROBE, 0.0f, 0.0f), particle(test::SUGAR, 0.7f, 0.0f),
                 particle(test::SUGAR, -0.7f, 0.0f), particle(test::STONE, 5.0f, 0.0f)};
  w.bonds = {{0, 1, 0}, {0, 2, 0}, {3, 3, 0}};
  w.changed_particles = {2, 1, 2};
  w.thermal_cache = {{1, 1}};
  pair_set_add(w.contact_pairs, {0, 1});
  pair_set_add(w.contact_pairs, {0, 3});
  const ParticlePair charge_contact[] = {{2, 3}, {3, 0}};
  contact_rows_from_pairs(w.charge_contacts[0], 4, charge_contact);
  rebuild_bond_tables(w);
  ASSERT_EQ(w.bonds.size(), 1u);  // the microbe's limit is one bond; no self bond
  EXPECT_EQ(w.bonds[0].second, 1u);
  EXPECT_EQ(w.changed_particles, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(w.contact_pairs.pairs, (std::vector<ParticlePair>{{0, 3}}));
  // Particle 2 changed: its contact goes, the one between 3 and 0 stays.
  EXPECT_FALSE(contact_rows_contains(w.charge_contacts[0], 2, 3));
  EXPECT_TRUE(contact_rows_contains(w.charge_contacts[0], 0, 3));
  EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 1u);
  EXPECT_TRUE(w.thermal_cache.empty());
  EXPECT_EQ(w.bond_counts, (std::vector<uint8_t>{1, 1, 0, 0}));
}

TEST_F(BondFixture, ManyBondsGiveTheSameBitsOnAPoolAsOnOneThread) {
  // Enough bonds for the keep test and the constraints to run on the pool: pairs that
  // settle, keep, break (too fast apart) or have a held end, stretched by varied amounts,
  // so the kept bonds must close up in order and the solver see them in that order. A
  // list of thousands, and one long enough for the test to take longer pieces of it.
  for (const uint32_t pairs : {4700u, 70000u}) {
    SCOPED_TRACE(pairs);
    w = make_world(test::test_kinds());
    for (uint32_t k = 0; k < pairs; ++k) {
      const float x = static_cast<float>(k % 70) * 3.0f - 100.0f;
      const float y = static_cast<float>(k / 70) * 3.0f - 100.0f;
      w.particles.push_back(particle(test::STONE, x, y));
      w.particles.push_back(particle(test::STONE, x + 0.8f + 0.001f * static_cast<float>(k % 13), y));
      w.particles.back().held = k % 11 == 0;
      w.bonds.push_back({2 * k, 2 * k + 1, static_cast<uint8_t>(k % 5 == 0 ? 1 : 0)});
    }
    rebuild_bond_tables(w);
    ASSERT_EQ(w.bonds.size(), pairs);
    bodies_from_particles();
    for (uint32_t k = 0; k < pairs; k += 7) velocities[FIRST_PARTICLE_BODY + 2 * k].linear = {-100.0f, 0.0f};
    for (uint32_t k = 3; k < pairs; k += 7) velocities[FIRST_PARTICLE_BODY + 2 * k + 1].linear = {0.5f, 0.25f};

    World serial = w;
    std::vector<BodyPose> serial_poses = poses;
    std::vector<BodyVelocity> serial_velocities = velocities;
    tbb::task_arena pool(4);
    pool.execute([&] { update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds); });
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      update_bonds(serial, serial_poses, serial_velocities, 1.0f / 60.0f, bounds);
    }
    ASSERT_EQ(w.bonds.size(), serial.bonds.size());
    EXPECT_LT(w.bonds.size(), pairs);
    for (std::size_t i = 0; i < w.bonds.size(); ++i) {
      EXPECT_EQ(w.bonds[i].first, serial.bonds[i].first);
      EXPECT_EQ(w.bonds[i].second, serial.bonds[i].second);
      EXPECT_EQ(w.bonds[i].settle_steps, serial.bonds[i].settle_steps);
    }
    EXPECT_EQ(std::memcmp(poses.data(), serial_poses.data(), poses.size() * sizeof(BodyPose)), 0);
    EXPECT_EQ(std::memcmp(velocities.data(), serial_velocities.data(),
                          velocities.size() * sizeof(BodyVelocity)), 0);
  }
}

TEST_F(BondFixture, BreakTestDecidesAtTheBreakForceToTheLastBit) {
  // Pairs of their own, slanted, each pulled apart at the fastest speed whose pull the
  // one-bond form keeps or at the next float up, which it breaks; some with a held end (the
  // whole mass pulls), some with both ends in one place (the normal is x), some settling
  // (kept at any speed, counting down). Among them: a NaN speed, a microbe too hot for its
  // rule, one cool enough, and an end past the list. A list shorter than a block, off the
  // pool, and one of a few blocks with a short last one, on the pool and off it. Steps of
  // 1/60 and 1/90 s: over the latter, a product with the step's reciprocal breaks most
  // bonds the division keeps.
  for (const auto& [pairs, dt] : {std::pair{37u, 1.0f / 60.0f}, std::pair{203u, 1.0f / 60.0f},
                                  std::pair{203u, 1.0f / 90.0f}}) {
    SCOPED_TRACE(testing::Message() << pairs << " pairs, step " << dt);
    auto pull_of = [&](Vec2 d, Vec2 dv, float mu) {
      const float q = length_squared(d);
      const Vec2 n = q <= 1e-6f ? Vec2{1.0f, 0.0f} : d / std::sqrt(q);
      return std::fabs(glm::dot(dv, n)) * mu / std::max(dt, 0.0001f);
    };
    w = make_world(test::test_kinds());
    std::vector<Vec2> speeds;
    std::vector<bool> expected;
    for (uint32_t k = 0; k < pairs; ++k) {
      const bool microbe = k % 17 == 3, too_hot = k % 34 == 3;
      const Vec2 a{static_cast<float>(k % 20) * 3.0f - 40.0f, static_cast<float>(k / 20) * 3.0f - 40.0f};
      const Vec2 b = k % 13 == 6 ? a
                                 : a + Vec2{0.7f + 0.01f * static_cast<float>(k % 7),
                                            0.3f - 0.02f * static_cast<float>(k % 5)};
      w.particles.push_back(particle(microbe ? test::MICROBE : test::STONE, a.x, a.y));
      w.particles.push_back(particle(microbe ? test::SUGAR : test::STONE, b.x, b.y, too_hot ? 40.5f : 20.0f));
      w.particles[2 * k].held = k % 5 == 1;
      const uint8_t settling = k % 9 == 4 ? 2 : 0;
      w.bonds.push_back({2 * k, 2 * k + 1, settling});
      const float mass = microbe ? 1.2f : 3.0f;
      const float mu = reduced_mass(mass, mass, w.particles[2 * k].held, false);
      const float force = microbe ? 100.0f : 250.0f;
      const Vec2 along{std::cos(0.37f * static_cast<float>(k)), std::sin(0.37f * static_cast<float>(k))};
      // The fastest speed along `along` the test keeps: the float scales are in the order
      // of their bits, and the pull grows with the scale.
      uint32_t kept = 0, broken = std::bit_cast<uint32_t>(1e6f);
      while (broken - kept > 1) {
        const uint32_t mid = kept + (broken - kept) / 2;
        (pull_of(a - b, along * std::bit_cast<float>(mid), mu) <= force ? kept : broken) = mid;
      }
      const bool breaks = k % 2 == 1;
      Vec2 speed = along * std::bit_cast<float>(breaks ? broken : kept);
      if (k % 23 == 11) speed.x = std::numeric_limits<float>::quiet_NaN();
      speeds.push_back(speed);
      expected.push_back(!too_hot && (settling > 0 || (!breaks && k % 23 != 11)));
    }
    w.bonds.push_back({2 * pairs - 1, 2 * pairs + 5, 0});
    expected.push_back(false);
    ensure_kind_indices(w);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), true) > 5, true);
    for (const int threads : {4, 1}) {
      SCOPED_TRACE(threads);
      World tested = w;
      bodies_from_particles();
      for (uint32_t k = 0; k < pairs; ++k) velocities[FIRST_PARTICLE_BODY + 2 * k].linear = speeds[k];
      tbb::task_arena pool(threads);
      pool.execute([&] { update_bonds(tested, poses, velocities, dt, bounds); });
      std::vector<Bond> kept;
      for (std::size_t i = 0; i < w.bonds.size(); ++i) {
        if (!expected[i]) continue;
        kept.push_back(w.bonds[i]);
        if (kept.back().settle_steps > 0) --kept.back().settle_steps;
      }
      ASSERT_EQ(tested.bonds.size(), kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(tested.bonds[i].first, kept[i].first) << i;
        EXPECT_EQ(tested.bonds[i].settle_steps, kept[i].settle_steps) << i;
      }
    }
  }
}

TEST_F(BondFixture, StepTestOnAWideMeshGivesTheBitsOfOneBondAtATime) {
  // Meshes with enough bonds for the step's test to find its terms on the pool (a short
  // list in short pieces, longer ones in list-order pieces, and a long one whose pieces take
  // the mesh's rows side by side), across the wrapping edge, with held ends, settling
  // bonds, bonds whose rule lapsed or whose end is gone, and jolts that break some: the
  // test must give what `bond_allowed` gives bond after bond in list order.
  constexpr uint32_t LONG_LIST_ROWS = 450;
  for (uint32_t rows : {10u, 40u, 60u, LONG_LIST_ROWS}) {
    SCOPED_TRACE(rows);
    w = make_world(test::test_kinds());
    bounds = WorldBounds{};
    bounds.border_mode = BorderMode::wraparound;
    bounds.half_height = rows == LONG_LIST_ROWS ? 400.0f : bounds.half_height;
    constexpr uint32_t columns = 78;
    const float spacing = wrap_period_x(bounds) / columns;  // the columns meet across the edge
    for (uint32_t k = 0; k < columns * rows; ++k) {
      const float jitter = 0.015f * static_cast<float>((k * 37) % 5) - 0.03f;
      w.particles.push_back(particle(test::STONE, static_cast<float>(k % columns) * spacing - 31.0f + jitter,
                                     static_cast<float>(k / columns) * 0.8f - 16.0f - jitter));
      w.particles.back().velocity = {jitter, 2.0f * jitter};
      w.particles.back().held = k % 97 == 5;
    }
    form_bonds(w, bounds);
    ASSERT_GT(w.bonds.size(), 1024u);
    // The capture's bonds settle: every ninth goes on settling, the others break by force.
    for (std::size_t i = 0; i < w.bonds.size(); ++i) w.bonds[i].settle_steps = i % 9 == 0 ? 1 : 0;
    w.bonds.push_back({3, w.particles.size() + 2, 0});  // an end that is gone
    for (uint32_t k = 11; k < w.particles.size(); k += 401) w.particle_kind_indices[k] = test::WATER;
    bodies_from_particles();
    std::vector<BodyVelocity> v(velocities.begin() + FIRST_PARTICLE_BODY, velocities.end());
    World one = w;
    std::vector<BodyVelocity> one_v = v;
    tbb::task_arena pool(4);
    std::size_t broken = 0;
    for (uint32_t round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (uint32_t k = 17 + round * 5; k < w.particles.size(); k += 113) {
        v[k].linear = one_v[k].linear = {60.0f, -40.0f};
      }
      // A push along the row beside held stones, which breaks a bond to the held one only by
      // the whole mass of the free end (a pull of about 360 against 250), not by the reduced
      // mass of two free ends (about 180).
      for (uint32_t k = round == 1 ? 4 : 6; k < w.particles.size(); k += 97) {
        v[k].linear = one_v[k].linear = {round == 1 ? -2.0f : 2.0f, 0.0f};
      }
      const std::size_t listed = w.bonds.size();
      pool.execute([&] { keep_allowed_bonds(w, v, 1.0f / 60.0f, bounds); });
      // The long list's pieces took the mesh's rows side by side: a step back in a piece to
      // other than its first bond.
      if (rows == LONG_LIST_ROWS) {
        ASSERT_GT(listed, 65536u);
        const auto& order = w.bond_keep_order;
        EXPECT_NE(std::adjacent_find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(listed),
                                     [](uint16_t a, uint16_t b) { return b < a && b != 0; }),
                  order.begin() + static_cast<std::ptrdiff_t>(listed));
      }
      std::vector<Bond> kept;
      for (Bond b : one.bonds) {
        if (bond_allowed(one, b, one_v, 1.0f / 60.0f, bounds)) kept.push_back(b);
      }
      one.bonds = kept;
      broken += listed - w.bonds.size();
      ASSERT_EQ(w.bonds.size(), one.bonds.size());
      for (std::size_t i = 0; i < w.bonds.size(); ++i) {
        EXPECT_EQ(w.bonds[i].first, one.bonds[i].first);
        EXPECT_EQ(w.bonds[i].second, one.bonds[i].second);
        EXPECT_EQ(w.bonds[i].settle_steps, one.bonds[i].settle_steps);
      }
      EXPECT_EQ(std::memcmp(v.data(), one_v.data(), v.size() * sizeof(BodyVelocity)), 0);
    }
    EXPECT_GT(broken, 5u);  // jolts and lapsed rules did break bonds
  }
}

TEST_F(BondFixture, SolverPassesGiveTheListOrdersBits) {
  // A stretched and squeezed mesh whose bonds are listed in a scrambled order, some ends
  // held: the solver may take its bonds in another order only where that cannot change a
  // bit, so it must match the passes taken plainly in list order.
  constexpr uint32_t side = 24;
  for (uint32_t k = 0; k < side * side; ++k) {
    const float jitter = 0.07f * static_cast<float>((k * 37) % 11) - 0.35f;
    w.particles.push_back(particle(test::STONE, static_cast<float>(k % side) * 0.9f - 10.0f + jitter,
                                   static_cast<float>(k / side) * 0.75f - 9.0f - jitter));
    w.particles.back().held = k % 29 == 0;
    w.particles.back().velocity = {jitter, 0.3f * jitter};
  }
  // Ends painted onto one point: the bond has no direction of its own there.
  for (uint32_t k : {100u, 301u, 455u}) w.particles[k + 1].position = w.particles[k].position;
  std::vector<Bond> bonds;
  for (uint32_t k = 0; k < side * side; ++k) {
    if (k % side + 1 < side) bonds.push_back({k, k + 1, 5});
    if (k + side < side * side) bonds.push_back({k, k + side, 5});
  }
  for (std::size_t i = 0; i < bonds.size(); ++i) {  // a fixed scramble
    std::swap(bonds[i], bonds[(i * 7919) % bonds.size()]);
  }
  w.bonds = bonds;
  rebuild_bond_tables(w);
  ASSERT_EQ(w.bonds.size(), bonds.size());  // settling: every bond is kept
  bodies_from_particles();
  std::vector<BodyPose> expected_poses = poses;
  std::vector<BodyVelocity> expected_velocities = velocities;
  update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);
  list_order_passes(bonds, expected_poses, expected_velocities);
  EXPECT_EQ(std::memcmp(poses.data(), expected_poses.data(), poses.size() * sizeof(BodyPose)), 0);
  EXPECT_EQ(std::memcmp(velocities.data(), expected_velocities.data(),
                        velocities.size() * sizeof(BodyVelocity)), 0);
}

TEST_F(BondFixture, PassesInPartsOnAPoolGiveTheListOrdersBits) {
  // A mesh with enough bonds for the passes to run in parts on the pool's threads, listed
  // mostly in place order with runs scrambled. Four substeps' passes (in parts from the
  // first, dealt as the groups are made) must give the bits of the passes taken plainly in
  // list order. Stretched: long bonds join far corners (parts
  // that meet nowhere else), some ends are held, two ends share a point and one bond joins
  // a particle to itself, and every pass moves something. At rest: the list order stops
  // after the first position pass, and whatever passes the parts run must change nothing.
  // And run on one thread, the parts must meet each body's groups in order. Marking the
  // groups others wait on as they are taken (as runs do where the parts wait often) must
  // give the same bits.
  struct Case {
    const char* name;
    float jitter;
    bool marked_as_taken;
  };
  const Case cases[] = {{"stretched and squeezed", 0.35f, false},
                        {"stretched, marked as taken", 0.35f, true},
                        {"at rest", 0.0f, false}};
  constexpr uint32_t side = 192;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bond> bonds = stone_mesh(side, c.jitter);
    const bool stretched = c.jitter != 0.0f;
    if (stretched) w.particles[301].position = w.particles[300].position;
    for (uint32_t k = 0; stretched && k < 40; ++k) bonds.push_back({k, side * side - 1 - k, 5});
    w.bonds = bonds;
    rebuild_bond_tables(w);
    ASSERT_EQ(w.bonds.size(), bonds.size());
    if (stretched) {
      w.bonds.push_back({500, 500, 5});
      bonds.push_back({500, 500, 5});
    }
    bodies_from_particles();
    std::vector<BodyPose> expected_poses = poses;
    std::vector<BodyVelocity> expected_velocities = velocities;

    // Four threads whatever the machine: the parts need four, and a two-core machine
    // would otherwise give the arena two and the passes their one-thread path.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
    tbb::task_arena pool(4);
    pool.execute([&] {
      ASSERT_GT(bond_part_count(w.bonds.size() / 8, w.advanced.bond_iterations), 1u);
      for (int substep = 0; substep < 4; ++substep) {
        if (c.marked_as_taken) w.bond_parts.mark_as_taken = true;
        update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds);
      }
    });
    ASSERT_EQ(w.bonds.size(), bonds.size());  // settling: every bond is kept
    ASSERT_EQ(w.bond_parts.parts, 4u);
    const GroupMet out = first_group_out_of_order();
    EXPECT_EQ(out.group, UINT32_MAX) << "group " << out.group << ", pass " << out.pass;
    const GroupMet unordered = first_group_unordered();
    EXPECT_EQ(unordered.group, UINT32_MAX) << "group " << unordered.group << ", pass " << unordered.pass;
    const uint32_t passes = list_order_passes(bonds, expected_poses, expected_velocities);
    EXPECT_EQ(passes < w.advanced.bond_iterations, !stretched);
    for (int substep = 1; substep < 4; ++substep) {
      list_order_passes(bonds, expected_poses, expected_velocities);
    }
    EXPECT_EQ(std::memcmp(poses.data(), expected_poses.data(), poses.size() * sizeof(BodyPose)), 0);
    EXPECT_EQ(std::memcmp(velocities.data(), expected_velocities.data(),
                          velocities.size() * sizeof(BodyVelocity)), 0);
  }
}

TEST_F(BondFixture, ScheduleMadeOnAPoolHoldsEachBondOnceInItsBodiesOrder) {
  // A mesh long enough for a fresh schedule to place its bonds in pieces side by side, with
  // held ends and a bond of a particle to itself. Every kept bond must have a lane of its
  // own that holds its ends, rest and held flags; each body's bonds must lie in groups in
  // list order, and no group may take one body twice side by side. Scheduled again afresh
  // with other ends held, over the groups of the first schedule: no flag of those may stay.
  constexpr uint32_t side = 192;
  std::vector<Bond> bonds = stone_mesh(side, 0.3f);
  w.bonds = bonds;
  rebuild_bond_tables(w);
  w.bonds.push_back({500, 500, 5});
  bodies_from_particles();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena pool(4);
  auto expect_schedule_holds = [&] {
    const std::vector<BondConstraint>& listed = w.bond_scratch;
    ASSERT_EQ(listed.size(), w.bonds.size());
    ASSERT_EQ(w.bond_places.size(), listed.size());
    std::vector<uint8_t> taken(w.bond_lanes.size() * 8, 0);
    std::vector<uint32_t> last_group(poses.size(), 0);  // by body: its last bond's group + 1
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const BondConstraint& c = listed[i];
      const uint32_t place = w.bond_places[i], g = place / 8, j = place % 8;
      ASSERT_LT(place, taken.size()) << "bond " << i;
      ASSERT_EQ(taken[place]++, 0) << "bond " << i << " shares lane " << place;
      const BondLanes& l = w.bond_lanes[g];
      EXPECT_TRUE((l.own >> j) & 1u) << "bond " << i;
      EXPECT_EQ(l.first_end[j], c.first_body * BODY_RECORD_BYTES) << "bond " << i;
      EXPECT_EQ(l.second_end[j], c.second_body * BODY_RECORD_BYTES) << "bond " << i;
      EXPECT_EQ(l.rest[j], c.rest) << "bond " << i;
      EXPECT_EQ((l.first_held >> j) & 1u, c.first_held) << "bond " << i;
      EXPECT_EQ((l.second_held >> j) & 1u, c.second_held) << "bond " << i;
      if (c.first_body == c.second_body) {
        EXPECT_EQ(l.lane_by_lane, 1) << "bond " << i;
        continue;
      }
      for (const uint32_t b : {c.first_body, c.second_body}) {
        EXPECT_LT(last_group[b], g + 1) << "bond " << i << " at body " << b;
        last_group[b] = g + 1;
      }
    }
    std::size_t own = 0;
    for (const BondLanes& l : w.bond_lanes) own += static_cast<std::size_t>(std::popcount(l.own));
    EXPECT_EQ(own, listed.size());
  };
  pool.execute([&] { update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds); });
  ASSERT_GT(w.bond_parts.bands, 1u);
  {
    SCOPED_TRACE("first schedule");
    expect_schedule_holds();
  }
  for (std::size_t i = 0; i < w.particles.size(); ++i) w.particles[i].held = i % 31 == 3;
  pool.execute([&] { update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds); });
  {
    SCOPED_TRACE("afresh, other ends held");
    expect_schedule_holds();
  }
}

TEST_F(BondFixture, GroupsAppendedToDealtPartsGiveTheListOrdersBits) {
  // Bonds captured into a mesh whose passes already run in parts: their groups are dealt
  // on to the parts, round after round, and every substep must give the list order's bits
  // and meet each body's groups in order. The new bonds join bodies whose groups lie in
  // other parts (diagonals, some across band lines), bodies with no groups yet (a chain of
  // loose stones, tied to the mesh at points), far corners, and bodies that lost a bond
  // since (their lanes left the groups) or in the same substep, a patch of hundreds of
  // groups in one part, and at last a capture of thousands of groups across every part, as
  // frames in churn capture (looked through on the pool), for which the parts make room. A
  // particle whose bonds break takes no new ones: its speed would
  // spread and break more.
  constexpr uint32_t side = 192, loose = 96;
  std::vector<Bond> bonds = stone_mesh(side, 0.3f);
  const uint32_t meshed = side * side;
  const float rest = pair_contact_distance(test::test_kinds(), test::STONE, test::STONE);
  for (uint32_t k = 0; k < loose; ++k) {
    w.particles.push_back(particle(test::STONE, static_cast<float>(k) * rest * 1.1f - 60.0f, 100.0f));
  }
  // Slow enough that no bond breaks by itself, and the velocity pass has work to do.
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    w.particles[i].velocity = {0.001f * static_cast<float>(i % 7), -0.001f * static_cast<float>(i % 5)};
  }
  w.bonds = bonds;
  rebuild_bond_tables(w);
  ASSERT_EQ(w.bonds.size(), bonds.size());
  bodies_from_particles();
  std::vector<BodyPose> expected_poses = poses;
  std::vector<BodyVelocity> expected_velocities = velocities;

  // Each round's breaks (particles whose bonds all break) and captures.
  struct Round {
    std::vector<uint32_t> breaking;
    std::vector<Bond> captured;
  };
  std::vector<Round> rounds(5);
  for (uint32_t k = 0; k + side + 1 < meshed; k += 89) rounds[0].captured.push_back({k, k + side + 1, 5});
  for (uint32_t k = 0; k + 1 < loose / 2; ++k) rounds[0].captured.push_back({meshed + k, meshed + k + 1, 5});
  rounds[0].captured.push_back({meshed, meshed / 2 + 7, 5});
  rounds[0].captured.push_back({side * 3, meshed - 5, 5});
  rounds[0].breaking = {meshed / 4 + 45, meshed / 2 + 100, 3 * meshed / 4 + 3};
  for (uint32_t k = 0; k + side + 1 < meshed; k += 89) rounds[1].captured.push_back({k + 1, k + side, 5});
  for (uint32_t k = loose / 2 - 1; k + 1 < loose; ++k) rounds[1].captured.push_back({meshed + k, meshed + k + 1, 5});
  rounds[1].captured.push_back({meshed + loose - 1, meshed / 4 + 45 + side, 5});
  rounds[1].breaking = {meshed / 4 + 47, meshed / 2 + side + 90};
  // Bonds between the neighbours of a particle whose bonds break in the same substep.
  const uint32_t kicked = meshed / 2 + 3 * side + 10;
  rounds[2].breaking = {kicked};
  rounds[2].captured = {{kicked + 1, kicked + side, 5}, {kicked - 1, kicked - side, 5}};
  // A patch of the mesh captures hundreds of groups in one part.
  for (uint32_t k = 2 * side; k < 24 * side; ++k) {
    if (k % side + 1 < side && k % 89 != 0) rounds[3].captured.push_back({k, k + side + 1, 5});
  }
  // The other diagonals the first rounds left, all over the mesh.
  for (uint32_t k = 0; k + side + 1 < meshed; ++k) {
    if (k % side + 1 < side && k % 89 != 0) rounds[4].captured.push_back({k + 1, k + side, 5});
  }

  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena pool(4);
  // Every other substep marks the groups others wait on as they are taken.
  int substeps = 0;
  auto substep = [&] {
    w.bond_parts.mark_as_taken = substeps++ % 2 == 1;
    pool.execute([&] { update_bonds(w, poses, velocities, 1.0f / 60.0f, bounds); });
    list_order_passes(bonds, expected_poses, expected_velocities);
  };
  for (int k = 0; k < 4; ++k) substep();
  ASSERT_EQ(w.bond_parts.parts, 4u);
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    // A break: the bond done settling, its end too fast for it.
    for (const uint32_t k : rounds[r].breaking) {
      for (Bond& b : w.bonds) {
        if (b.first == k || b.second == k) b.settle_steps = 0;
      }
      std::erase_if(bonds, [&](const Bond& b) { return b.first == k || b.second == k; });
      velocities[k + FIRST_PARTICLE_BODY].linear = expected_velocities[k + FIRST_PARTICLE_BODY].linear = {40.0f, 30.0f};
    }
    for (const Bond& b : rounds[r].captured) {
      w.bonds.push_back(b);
      w.bond_places.push_back(UINT32_MAX);  // as the capture lists them: not in a group yet
      bonds.push_back(b);
    }
    const std::size_t groups_before = w.bond_lanes.size();
    substep();
    ASSERT_EQ(w.bonds.size(), bonds.size());
    // The groups were extended, not made afresh, and the parts cover them all.
    ASSERT_GT(w.bond_lanes.size(), groups_before);
    ASSERT_EQ(w.bond_parts.parts, 4u);
    ASSERT_EQ(w.bond_parts.dealt, w.bond_lanes.size());
    const GroupMet out = first_group_out_of_order();
    EXPECT_EQ(out.group, UINT32_MAX) << "group " << out.group << ", pass " << out.pass;
    const GroupMet unordered = first_group_unordered();
    EXPECT_EQ(unordered.group, UINT32_MAX) << "group " << unordered.group << ", pass " << unordered.pass;
    substep();
    for (const uint32_t k : rounds[r].breaking) {  // no longer bonded: at rest again
      velocities[k + FIRST_PARTICLE_BODY].linear = expected_velocities[k + FIRST_PARTICLE_BODY].linear = {};
    }
  }
  EXPECT_EQ(std::memcmp(poses.data(), expected_poses.data(), poses.size() * sizeof(BodyPose)), 0);
  EXPECT_EQ(std::memcmp(velocities.data(), expected_velocities.data(),
                        velocities.size() * sizeof(BodyVelocity)), 0);
}

}  // namespace
}  // namespace sorvane
