// Charge exchange: gas contacts pool charge once per contact, discharges pick their target
// by distance and threshold, move the charge and leave bolts; the bolt shape's hashes.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include <tbb/global_control.h>

#include "simulation/bolt_shape.h"
#include "simulation/charge_exchange.h"
#include "simulation/random_source.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

const WorldBounds WALLED{40.0f, 40.0f, BorderMode::wall, false, false};
constexpr float DT = 1.0f / 60.0f;

TEST(ChargeExchange, GasContactPoolsChargeOnceUntilThePairSeparates) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::VAPOR, 0, 0), particle(test::STONE, 0.3f, 0)};
  w.particles[0].charge = 0.1f;
  w.particles[1].charge = 0.05f;

  update_charge(w, WALLED, DT);
  EXPECT_FLOAT_EQ(w.particles[0].charge, 0.1f + 0.05f + 1e-5f);
  EXPECT_EQ(w.particles[1].charge, 0.0f);

  // Still touching: no second exchange.
  w.particles[1].charge = 0.02f;
  update_charge(w, WALLED, DT);
  EXPECT_EQ(w.particles[1].charge, 0.02f);

  // Apart, then touching again: a new contact pools again on the one holding more.
  w.particles[1].position = {5, 0};
  update_charge(w, WALLED, DT);
  w.particles[1].position = {0.3f, 0};
  update_charge(w, WALLED, DT);
  EXPECT_FLOAT_EQ(w.particles[0].charge, 0.1f + 0.05f + 1e-5f + 0.02f + 1e-5f);
  EXPECT_EQ(w.particles[1].charge, 0.0f);
}

// A pair that goes on touching is new only if the previous rows lack it. A pair of gas
// particles is listed by the lower one, so when that one turns to stone the other finds the
// pair now and must look in the lower one's row; rows that lost the pair (as when bonds
// forget the contacts of changed particles) make it new again, even where the call would
// otherwise take its old contacts from its own lists.
TEST(ChargeExchange, ATouchingPairIsNewOnlyWhenThePreviousRowsLackIt) {
  struct Case {
    const char* name;
    void (*change)(World&);
    bool pools_again;
  };
  const Case cases[] = {
      {"nothing changed", [](World&) {}, false},
      {"the finder turned to stone",
       [](World& w) { w.particles[0].kind = test::test_kinds().kinds[test::STONE].id; }, false},
      {"the rows forgot the pair",
       [](World& w) { contact_rows_retain(w.charge_contacts[0], [](uint64_t, uint64_t) { return false; }); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = make_world(test::test_kinds());
    w.particles = {particle(test::VAPOR, 0, 0), particle(test::VAPOR, 0.3f, 0)};
    w.particles[0].charge = 0.1f;
    update_charge(w, WALLED, DT);
    ASSERT_EQ(contact_rows_count(w.charge_contacts[0]), 1u);
    w.particles[0].charge = 0.1f;
    w.particles[1].charge = 0.05f;
    c.change(w);
    update_charge(w, WALLED, DT);
    EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 1u);
    if (c.pools_again) {
      EXPECT_FLOAT_EQ(w.particles[0].charge, 0.1f + 0.05f + 1e-5f);
      EXPECT_EQ(w.particles[1].charge, 0.0f);
    } else {
      EXPECT_EQ(w.particles[0].charge, 0.1f);
      EXPECT_EQ(w.particles[1].charge, 0.05f);
    }
  }
}

// Calls whose particles have not moved keep the last call's contact grid; one particle that
// moves, far along the particle order, must still be found where it went.
TEST(ChargeExchange, OneParticleOfALargeCrowdThatMovesMeetsItsNewPartner) {
  World w = make_world(test::test_kinds());
  for (int i = 0; i < 300; ++i) {
    w.particles.push_back(particle(test::VAPOR, (i % 20) * 4.0f - 38.0f, (i / 20) * 4.0f - 30.0f));
  }
  update_charge(w, WALLED, DT);
  update_charge(w, WALLED, DT);
  EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 0u);
  w.particles[290].position = w.particles[3].position + Vec2{1.0f, 0.0f};
  update_charge(w, WALLED, DT);
  EXPECT_TRUE(contact_rows_contains(w.charge_contacts[0], 3, 290));
  EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 1u);
  EXPECT_FLOAT_EQ(w.particles[3].charge + w.particles[290].charge, 1e-5f);
  w.particles[290].position = {40.0f, 40.0f};
  update_charge(w, WALLED, DT);
  EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 0u);
}

TEST(ChargeExchange, EqualChargesAreDecidedByOneDrawOfTheRandomSource) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::VAPOR, 0, 0), particle(test::VAPOR, 1.0f, 0)};
  uint32_t state = w.rng;
  const bool to_first = rng_unit(state) < 0.5f;
  update_charge(w, WALLED, DT);
  EXPECT_EQ(w.rng, state);
  EXPECT_EQ(w.particles[to_first ? 0 : 1].charge, 1e-5f);
  EXPECT_EQ(w.particles[to_first ? 1 : 0].charge, 0.0f);
}

TEST(ChargeExchange, CoarseModeSamplesGasPairsAndGivesThemMoreCharge) {
  World w = make_world(test::test_kinds());
  w.lossy.coarse_charge = true;
  // A gas line: many touching gas pairs, of which the hash keeps about a quarter.
  for (int i = 0; i < 200; ++i) w.particles.push_back(particle(test::VAPOR, i * 0.5f - 50, 0));
  for (Particle& p : w.particles) p.charge = 0.0f;
  update_charge(w, WALLED, DT);
  float total = 0.0f;
  for (const Particle& p : w.particles) total += p.charge;
  // Each kept pair adds 4e-5. Gas pairs touch within 2.2, so a line of 200 at spacing 0.5
  // has 199 + 198 + 197 + 196 = 790 touching pairs, of which about a quarter are kept.
  const float kept_pairs = total / 4e-5f;
  EXPECT_GT(kept_pairs, 150.0f);
  EXPECT_LT(kept_pairs, 250.0f);
}

TEST(ChargeExchange, WithoutGasNothingMovesAndTheContactSetsEmpty) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::STONE, 0, 0), particle(test::STONE, 1, 0),
                 particle(test::WATER, 2, 0)};
  w.particles[0].charge = 5.0f;
  const ParticlePair stale[] = {{0, 1}};
  contact_rows_from_pairs(w.charge_contacts[0], 3, stale);
  update_charge(w, WALLED, DT);
  EXPECT_EQ(w.particles[0].charge, 5.0f);
  EXPECT_EQ(w.particles[1].charge, 0.0f);
  EXPECT_EQ(contact_rows_count(w.charge_contacts[0]), 0u);
  EXPECT_EQ(w.lightning_bolts, 0u);
}

TEST(ChargeExchange, ThresholdGrowsWithTheTargetDistance) {
  EXPECT_FLOAT_EQ(discharge_threshold(0.0f), 0.25f);
  EXPECT_FLOAT_EQ(discharge_threshold(3.52f), 1.0f);
  EXPECT_FLOAT_EQ(discharge_threshold(14.08f), 2.2672f);
}

// A charged stone at the origin, its nearest non-gas neighbour on the x axis, and a gas
// particle far away (no gas, no discharge).
struct DischargeCase {
  float distance;
  float charge;
  bool discharges;
  bool bolt;
};

TEST(ChargeExchange, DischargeNeedsTheThresholdOfItsNearestTarget) {
  const DischargeCase cases[] = {
      {2.0f, 0.9f, true, false},   // threshold 0.676: a short spark, no bolt
      {5.0f, 1.0f, false, false},  // threshold 1.1776
      {5.0f, 2.0f, true, true},
      {15.0f, 100.0f, false, false},  // beyond 14.08 nothing is a target
  };
  for (const DischargeCase& c : cases) {
    SCOPED_TRACE(c.distance);
    World w = make_world(test::test_kinds());
    w.particles = {particle(test::STONE, 0, 0), particle(test::STONE, c.distance, 0),
                   particle(test::VAPOR, -30, -30)};
    w.particles[0].charge = c.charge;
    update_charge(w, WALLED, DT);
    EXPECT_EQ(w.particles[0].charge, c.discharges ? 0.0f : c.charge);
    EXPECT_EQ(w.particles[1].charge, c.discharges ? c.charge / 2.0f : 0.0f);
    EXPECT_EQ(w.lightning_bolts, c.bolt ? 1u : 0u);
    EXPECT_EQ(w.lightning.size(), c.bolt ? 1u : 0u);
  }
}

// The charge a new contact gathers can discharge in the same exchange: the stone takes the
// vapour's charge, now past the threshold of the stone 1.0 above it, and hands it on.
TEST(ChargeExchange, ChargeGatheredByANewContactDischargesAtOnce) {
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::VAPOR, 0, 0), particle(test::STONE, 0.3f, 0),
                 particle(test::STONE, 0.3f, 1.0f)};
  w.particles[0].charge = 0.24f;
  w.particles[1].charge = 0.245f;
  update_charge(w, WALLED, DT);
  EXPECT_EQ(w.particles[0].charge, 0.0f);
  EXPECT_FLOAT_EQ(w.particles[2].charge, (0.24f + 0.245f + 1e-5f) / 2.0f);
  EXPECT_LT(w.particles[1].charge, 0.2f);
}

struct BranchCall {
  Vec2 start;
  Vec2 direction;
  float length;
  uint32_t kind;
  uint32_t seed;
};
std::vector<BranchCall> branch_calls;

void record_branch(std::vector<std::vector<Vec2>>& branches, Vec2 start, Vec2 direction,
                   float length, uint32_t kind, uint32_t seed) {
  branch_calls.push_back({start, direction, length, kind, seed});
  branches.push_back({start, start + direction * length});
}

TEST(ChargeExchange, LongDischargeLeavesABoltAlongItsPath) {
  World w = make_world(test::test_kinds());
  w.bolt_brancher = record_branch;
  w.particles = {particle(test::STONE, 0, 0), particle(test::STONE, 5, 0),
                 particle(test::VAPOR, -30, -30)};
  w.particles[0].charge = 2.0f;
  branch_calls.clear();
  update_charge(w, WALLED, DT);

  // Source and target make the whole path; the target's 1.0 stays below the 1.1776 it
  // would need to discharge back.
  EXPECT_EQ(w.particles[0].charge, 0.0f);
  EXPECT_EQ(w.particles[1].charge, 1.0f);
  EXPECT_EQ(w.lightning_bolts, 1u);
  ASSERT_EQ(w.lightning.size(), 1u);
  const LightningBolt& bolt = w.lightning[0];
  EXPECT_EQ(bolt.life, 0.15f);
  // One long segment: its ends and two points jittered sideways by at most 0.792.
  ASSERT_EQ(bolt.points.size(), 4u);
  EXPECT_EQ(bolt.points[0], Vec2(0, 0));
  EXPECT_EQ(bolt.points[3], Vec2(5, 0));
  EXPECT_FLOAT_EQ(bolt.points[1].x, 0.33f * 5.0f);
  EXPECT_FLOAT_EQ(bolt.points[2].x, 0.66f * 5.0f);
  EXPECT_LE(std::abs(bolt.points[1].y), 0.792f);
  EXPECT_LE(std::abs(bolt.points[2].y), 0.792f);
  // Branches start mid-segment, with kind 2, lengths in [1.21, 2.64] and seeds 271 apart.
  ASSERT_FALSE(branch_calls.empty());
  EXPECT_EQ(bolt.branches.size(), branch_calls.size());
  for (const BranchCall& b : branch_calls) {
    const uint32_t l = (b.seed - 0u) / 271u;
    EXPECT_EQ(b.seed, 271u * l);
    EXPECT_EQ(b.kind, 2u);
    EXPECT_GE(b.length, 1.21f);
    EXPECT_LE(b.length, 2.64f);
    EXPECT_FLOAT_EQ(b.start.x, 0.5f * (bolt.points[l].x + bolt.points[l + 1].x));
    EXPECT_NEAR(std::sqrt(length_squared(b.direction)), 1.0f, 1e-6f);
  }
}

TEST(ChargeExchange, BoltWithoutAnyGatedBranchGetsOnePlainBranch) {
  // A source index whose three segment hashes all fall below -0.15.
  uint32_t source = 0;
  auto gated_out = [](uint32_t s) {
    for (uint32_t l = 0; l < 3; ++l) {
      if (bolt_hash(s + 211u * l) >= -0.15f) return false;
    }
    return true;
  };
  while (!gated_out(source)) ++source;
  const Vec2 path[] = {{0, 0}, {0, 4}};
  branch_calls.clear();
  LightningBolt bolt = shape_lightning_bolt(path, source, record_branch);
  ASSERT_EQ(branch_calls.size(), 1u);
  EXPECT_EQ(branch_calls[0].kind, 1u);
  EXPECT_EQ(branch_calls[0].seed, source + 307u);
  EXPECT_EQ(branch_calls[0].length, 2.2f);
  const Vec2 first = bolt.points[1] - bolt.points[0];
  EXPECT_FLOAT_EQ(branch_calls[0].start.y, 0.5f * first.y);
}

TEST(ChargeExchange, BoltHashHasItsFixedValues) {
  EXPECT_EQ(bolt_hash(0), -0x1.63830ap-1f);
  EXPECT_EQ(bolt_hash(1), 0x1.df5978p-2f);
  EXPECT_EQ(bolt_hash(12345), 0x1.9ac2dp-3f);
  EXPECT_EQ(bolt_hash(0xFFFFFFFFu), 0x1.41697p-3f);
}

TEST(ChargeExchange, TargetAcrossTheSeamKeepsStoredCoordinatesInTheBolt) {
  const WorldBounds wrapped{20.0f, 20.0f, BorderMode::wraparound, false, false};
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::STONE, 19, 0), particle(test::STONE, -15, 0),
                 particle(test::VAPOR, 0, 10)};
  w.particles[0].charge = 2.0f;  // 5.12 away through the seam: threshold 1.1924
  update_charge(w, wrapped, DT);
  EXPECT_EQ(w.particles[0].charge, 0.0f);
  EXPECT_EQ(w.particles[1].charge, 1.0f);
  ASSERT_EQ(w.lightning.size(), 1u);
  EXPECT_EQ(w.lightning[0].points.front(), Vec2(19, 0));
  EXPECT_EQ(w.lightning[0].points.back(), Vec2(-15, 0));
}

TEST(ChargeExchange, SpreadReachesNeighboursBeyondANarrowContactCell) {
  // Gas reach 0.5 makes the contact grid's cells 0.5 wide; the spread reach is 1.056.
  KindTable kinds = test::make_test_kinds();
  kinds.kinds[test::VAPOR].repulsion_distance = 0.5f;
  finish_kind_table(kinds);
  ASSERT_EQ(kinds.max_gas_distance, 0.5f);
  World w = make_world(kinds);
  w.particles = {particle(test::STONE, 0, 0), particle(test::STONE, 1.0f, 0),
                 particle(test::STONE, 2.0f, 0), particle(test::VAPOR, -30, -30)};
  w.particles[0].charge = 0.8f;
  update_charge(w, WALLED, DT);
  // The target keeps its delivery; its two neighbours one unit away (the emptied source
  // among them) share half of it. In 3 x 3 cells of 0.5 neither would be seen.
  EXPECT_EQ(w.particles[0].charge, 0.1f);
  EXPECT_EQ(w.particles[1].charge, 0.4f);
  EXPECT_EQ(w.particles[2].charge, 0.1f);
}

// The contact search prunes candidates by a bound on how fast a pair can close and skips
// the gas entries below the searching particle: it must still list exactly the pairs an
// all-pairs check of the rule finds (touching now, or able to have met within the elapsed
// time, within the neighbouring cells), here in a scatter of gas and solids at all speeds, with pairs placed right on the
// swept reach of a head-on approach, and particles whose velocity is not finite.
// 1800 particles, half of them gas, strewn over 76 x 76, mostly slow, some fast or not
// finite, and head-on pairs at the swept reach.
World strewn() {
  World w = make_world(test::test_kinds());
  uint32_t rng = 12345;
  auto unit = [&] { return rng_unit(rng); };
  const test::Kind kinds[] = {test::VAPOR, test::VAPOR, test::STONE, test::SAND};
  for (int i = 0; i < 1800; ++i) {
    w.particles.push_back(particle(kinds[i % 4], 76.0f * unit() - 38.0f, 76.0f * unit() - 38.0f));
    // Mostly slow, a tenth fast enough to close several contact distances in one step.
    const float speed = i % 10 == 0 ? 300.0f * unit() : 4.0f * unit();
    const float angle = 6.2831853f * unit();
    w.particles.back().velocity = {speed * std::cos(angle), speed * std::sin(angle)};
  }
  // Head-on pairs at the swept reach (both speeds count fully): gas with gas, gas with stone.
  for (int k = 0; k < 12; ++k) {
    const float s = 20.0f + 15.0f * static_cast<float>(k);
    const bool both_gas = k % 2 == 0;
    const float contact = both_gas ? 2.2f : 0.001f + 0.44f;
    const float y = -36.0f + 6.0f * static_cast<float>(k);
    const float gap = contact + 2.0f * s * DT * (k % 3 == 0 ? 1.0f : k % 3 == 1 ? 0.9999f : 1.0001f);
    w.particles.push_back(particle(test::VAPOR, 39.0f - gap, y));
    w.particles.back().velocity = {s, 0.0f};
    w.particles.push_back(particle(both_gas ? test::VAPOR : test::STONE, 39.0f, y));
    w.particles.back().velocity = {-s, 0.0f};
  }
  for (std::size_t i : {3u, 40u, 41u}) w.particles[i].velocity.x = std::nanf("");
  w.particles[8].velocity = {1e30f, -1e30f};
  w.particles[9].velocity.y = INFINITY;
  return w;
}

// Two worlds' last exchanges agree: the same rows, draws and charges, bit for bit.
void expect_same_exchange(const World& w, const World& fresh) {
  EXPECT_EQ(w.charge_contacts[0].row_start, fresh.charge_contacts[0].row_start);
  EXPECT_EQ(w.charge_contacts[0].others, fresh.charge_contacts[0].others);
  EXPECT_EQ(w.rng, fresh.rng);
  for (std::size_t i = 0; i < w.particles.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(w.particles[i].charge), std::bit_cast<uint32_t>(fresh.particles[i].charge))
        << "particle " << i;
  }
}

TEST(ChargeExchange, ContactSearchListsExactlyThePairsAnAllPairsCheckFinds) {
  World w = strewn();
  const std::vector<Particle> before = w.particles;
  update_charge(w, WALLED, DT);

  std::set<std::pair<uint32_t, uint32_t>> expected, found;
  const KindTable& table = test::test_kinds();
  auto kind_of = [&](const Particle& p) { return table.kinds[kind_index(table, p.kind)]; };
  for (uint32_t i = 0; i < before.size(); ++i) {
    for (uint32_t j = i + 1; j < before.size(); ++j) {
      const KindPhysics a = kind_of(before[i]), b = kind_of(before[j]);
      if (!a.gas && !b.gas) continue;
      const float contact = a.gas && b.gas ? std::min(a.repulsion_distance, b.repulsion_distance)
                                           : a.collision_radius + b.collision_radius;
      // The search looks as far as the neighbouring cells of the widest gas reach.
      const float cell = std::max(table.max_gas_distance, 0.44f);
      const CellKey ci = cell_of(before[i].position, cell), cj = cell_of(before[j].position, cell);
      if (std::abs(ci.x - cj.x) > 1 || std::abs(ci.y - cj.y) > 1) continue;
      const float q = length_squared(before[i].position - before[j].position);
      const float closing = std::sqrt(length_squared(before[i].velocity - before[j].velocity));
      const float swept = closing * DT + contact;
      if (q <= contact * contact || q <= swept * swept) expected.insert({i, j});
    }
  }
  const ContactRows& rows = w.charge_contacts[0];
  ASSERT_EQ(rows.row_start.size(), before.size() + 1);
  for (uint32_t i = 0; i < before.size(); ++i) {
    for (uint32_t k = rows.row_start[i]; k < rows.row_start[i + 1]; ++k) {
      const uint32_t j = rows.others[k];
      EXPECT_TRUE(found.insert({std::min(i, j), std::max(i, j)}).second) << i << " lists " << j << " twice";
    }
  }
  EXPECT_GT(expected.size(), 1500u);
  EXPECT_EQ(found, expected);
}

TEST(ChargeExchange, AWrappingCanvasFindsTheSameContactsAwayFromItsSeams) {
  // Far from every seam a wrapping canvas meets the same pairs as a walled one, though its
  // search takes another path (nearest images): the same rows, charges and draws, call
  // after call.
  World walled = strewn();
  for (std::size_t i = 0; i < walled.particles.size(); ++i) {
    walled.particles[i].charge = static_cast<float>(i % 5) * 0.01f;
  }
  World wrapping = walled;
  for (int call = 0; call < 3; ++call) {
    update_charge(walled, {1000.0f, 1000.0f, BorderMode::wall, false, false}, DT);
    update_charge(wrapping, {1000.0f, 1000.0f, BorderMode::wraparound, false, false}, DT);
    EXPECT_EQ(walled.charge_contacts[0].row_start, wrapping.charge_contacts[0].row_start);
    EXPECT_EQ(walled.charge_contacts[0].others, wrapping.charge_contacts[0].others);
    EXPECT_EQ(walled.rng, wrapping.rng);
    for (std::size_t i = 0; i < walled.particles.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(walled.particles[i].charge),
                std::bit_cast<uint32_t>(wrapping.particles[i].charge)) << "particle " << i;
      walled.particles[i].position += walled.particles[i].velocity * DT * 0.1f;
      wrapping.particles[i].position += wrapping.particles[i].velocity * DT * 0.1f;
    }
  }
  EXPECT_GT(contact_rows_count(walled.charge_contacts[0]), 1500u);
}

// Between the exchange after one rigid-body step and the one before the next only the
// velocities change, and the second call tests just the entries the first listed as
// possible contacts. Whatever changed in between, it must find what a search from scratch
// finds: the same rows, draws and charges.
TEST(ChargeExchange, ACallAfterTheParticlesStayedPutFindsWhatAFreshSearchFinds) {
  struct Case {
    const char* name;
    void (*change)(World&);
  };
  const Case cases[] = {
      // Small changes: pairs met only at their closing speed come and go.
      {"every velocity nudged",
       [](World& w) {
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           const float a = static_cast<float>(i) * 2.4f;
           w.particles[i].velocity += Vec2{1.4f * std::cos(a), 1.4f * std::sin(a)};
         }
       }},
      {"the head-on pairs stopped",
       [](World& w) {
         for (std::size_t i = 1800; i < w.particles.size(); ++i) w.particles[i].velocity = {0.0f, 0.0f};
       }},
      {"a slow gas particle shot towards its neighbours",
       [](World& w) { w.particles[5].velocity = {150.0f, 90.0f}; }},
      {"a velocity no longer finite", [](World& w) { w.particles[6].velocity.y = std::nanf(""); }},
      {"gas turned to stone in place",
       [](World& w) {
         for (std::size_t i = 0; i < 1800; i += 8) w.particles[i].kind = test::test_kinds().kinds[test::STONE].id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = strewn();
    for (std::size_t i = 0; i < w.particles.size(); ++i) {
      Particle& p = w.particles[i];
      if (!std::isfinite(p.velocity.x) || !std::isfinite(p.velocity.y)) p.velocity = {3.0f, -2.0f};
      if (length_squared(p.velocity) > 1e6f) p.velocity = {-250.0f, 40.0f};
      p.charge = static_cast<float>(i % 5) * 0.01f;
    }
    update_charge(w, WALLED, DT);
    const std::vector<uint32_t> first_rows = w.charge_contacts[0].others;
    c.change(w);
    World fresh = w;
    fresh.charge_scratch = ChargeScratch{};
    update_charge(w, WALLED, DT);
    update_charge(fresh, WALLED, DT);
    EXPECT_NE(w.charge_contacts[0].others, first_rows);
    expect_same_exchange(w, fresh);
  }
}

// Particles that moved between calls, within their cells of the contact grid or out of
// them: the call finds what a call with a grid built from scratch finds (the same rows,
// draws and charges). Calls alternate in two turns, and a call whose turn last saw a point
// leave its cell builds its grid again instead of updating it: both are asked.
TEST(ChargeExchange, ACallAfterSomePointsMovedFindsWhatAFreshGridFinds) {
  struct Case {
    const char* name;
    void (*change)(World&);
  };
  // The contact grid's cells are as wide as the widest gas reach.
  static const float cell = std::max(test::test_kinds().max_gas_distance, 0.44f);
  static constexpr auto nudged = [](World& w) {
    for (std::size_t i = 0; i < w.particles.size(); i += 10) {
      Particle& p = w.particles[i];
      const Vec2 to = p.position + Vec2{0.05f, -0.03f};
      if (cell_of(to, cell) == cell_of(p.position, cell)) p.position = to;
    }
  };
  const Case cases[] = {
      {"a tenth nudged within their cells", nudged},
      // As between the exchange after a rigid-body step and the next: the bonds nudge a few
      // points, and the particle step changes every velocity.
      {"a tenth nudged within their cells and every velocity changed",
       [](World& w) {
         nudged(w);
         for (std::size_t i = 0; i < w.particles.size(); ++i) {
           const float a = static_cast<float>(i) * 1.7f;
           w.particles[i].velocity += Vec2{2.5f * std::cos(a), 2.5f * std::sin(a)};
         }
       }},
      {"one moved within its cell onto a gas neighbour",
       [](World& w) {
         for (std::size_t a = 0; a < w.particles.size(); ++a) {
           for (std::size_t b = a + 1; b < w.particles.size(); ++b) {
             const Vec2 to = w.particles[b].position + Vec2{0.02f, 0.0f};
             const std::string_view vapor = test::test_kinds().kinds[test::VAPOR].id;
             if (w.particles[a].kind != vapor || w.particles[b].kind != vapor ||
                 length_squared(w.particles[a].position - w.particles[b].position) < 5.0f ||
                 !(cell_of(to, cell) == cell_of(w.particles[a].position, cell))) {
               continue;
             }
             w.particles[a].position = to;
             return;
           }
         }
         FAIL() << "no gas pair apart in one cell";
       }},
      {"one crossed into the next cell", [](World& w) { w.particles[7].position.x += cell; }},
      // A few points crossing are taken to their new cells; many make the grid built again.
      {"a few crossed into the cells above",
       [](World& w) {
         for (std::size_t i = 0; i < w.particles.size(); i += 300) w.particles[i].position.y += cell;
       }},
      {"a tenth crossed into the cells beside",
       [](World& w) {
         for (std::size_t i = 0; i < w.particles.size(); i += 10) w.particles[i].position.x -= cell;
       }},
  };
  for (const int calls_before : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(calls_before == 1 ? "the first call of its turn" : "after a build in its turn");
      World w = strewn();
      for (std::size_t i = 0; i < w.particles.size(); ++i) {
        Particle& p = w.particles[i];
        if (!std::isfinite(p.velocity.x) || !std::isfinite(p.velocity.y)) p.velocity = {3.0f, -2.0f};
        p.charge = static_cast<float>(i % 5) * 0.01f;
      }
      for (int call = 0; call < calls_before; ++call) update_charge(w, WALLED, DT);
      c.change(w);
      World fresh = w;
      clear_grid(fresh.contact_grid);
      fresh.charge_scratch = ChargeScratch{};
      update_charge(w, WALLED, DT);
      update_charge(fresh, WALLED, DT);
      expect_same_exchange(w, fresh);
    }
  }
}

// The search takes sixteen or eight candidates at a time where the processor allows it and
// four otherwise: all find the same rows, draws and charges, in calls that search and list
// and in calls served by the lists, with velocities that are not finite among them. (Where
// the processor has no wider form, the runs take the widest it has.)
TEST(ChargeExchange, SixteenEightAndFourLaneSearchesAreBitwiseEqual) {
  struct Run {
    World w;
    std::vector<std::vector<uint32_t>> rows;
  };
  auto run = [](int lanes) {
    const bool was = allow_wide_charge_lanes(lanes > 4);
    const bool was_sixteen = allow_sixteen_charge_lanes(lanes > 8);
    Run r{strewn(), {}};
    World& w = r.w;
    for (std::size_t i = 0; i < w.particles.size(); ++i) w.particles[i].charge = static_cast<float>(i % 5) * 0.01f;
    for (int call = 0; call < 3; ++call) {
      update_charge(w, WALLED, DT);
      r.rows.push_back(w.charge_contacts[0].others);
      for (std::size_t i = 0; i < w.particles.size(); ++i) {
        const float a = static_cast<float>(i + call) * 2.4f;
        w.particles[i].velocity += Vec2{0.8f * std::cos(a), 0.8f * std::sin(a)};
      }
      update_charge(w, WALLED, DT);
      r.rows.push_back(w.charge_contacts[0].others);
      for (Particle& p : w.particles) p.position += p.velocity * DT * 0.1f;
    }
    allow_wide_charge_lanes(was);
    allow_sixteen_charge_lanes(was_sixteen);
    return r;
  };
  const Run four = run(4);
  for (const int lanes : {8, 16}) {
    SCOPED_TRACE(lanes);
    const Run wider = run(lanes);
    ASSERT_EQ(four.rows.size(), wider.rows.size());
    for (std::size_t k = 0; k < four.rows.size(); ++k) {
      EXPECT_GT(four.rows[k].size(), 1500u);
      EXPECT_EQ(four.rows[k], wider.rows[k]) << "call " << k;
    }
    EXPECT_EQ(four.w.rng, wider.w.rng);
    for (std::size_t i = 0; i < four.w.particles.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(four.w.particles[i].charge),
                std::bit_cast<uint32_t>(wider.w.particles[i].charge)) << "particle " << i;
    }
  }
}

// A call that does not list lays the cells out with their gas entries first and tests the
// others only where a gas particle's short reach crosses into their cell; it must list what
// a listing call lists, in the same order, and pool the same pairs. Crowds of gas, stone and
// sand sit on the corners of the contact grid's cells, so most contacts of other kinds cross
// a cell's side, a few at speeds that reach a cell's width within the step, some not finite.
TEST(ChargeExchange, ACallThatDoesNotListFindsTheContactsOfOneThatLists) {
  World w = make_world(test::test_kinds());
  const float cell = std::max(test::test_kinds().max_gas_distance, 0.44f);
  uint32_t rng = 777;
  auto unit = [&] { return rng_unit(rng); };
  const test::Kind kinds[] = {test::VAPOR, test::STONE, test::SAND, test::VAPOR, test::STONE};
  for (int cx = -8; cx <= 8; ++cx) {
    for (int cy = -8; cy <= 8; ++cy) {
      for (int k = 0; k < 7; ++k) {
        const Vec2 at{static_cast<float>(cx) * cell + 1.2f * unit() - 0.6f,
                      static_cast<float>(cy) * cell + 1.2f * unit() - 0.6f};
        w.particles.push_back(particle(kinds[(cx + cy + k + 16) % 5], at.x, at.y));
        const float speed = k == 0 && (cx + cy) % 4 == 0 ? 150.0f * unit() : 6.0f * unit();
        const float angle = 6.2831853f * unit();
        w.particles.back().velocity = {speed * std::cos(angle), speed * std::sin(angle)};
        w.particles.back().charge = static_cast<float>(k) * 0.01f;
      }
    }
  }
  w.particles[10].velocity.x = std::nanf("");
  w.particles[20].velocity = {INFINITY, 0.0f};
  // The first two calls list (the second because its turn has not been tried yet); their
  // lists do not serve, as the particles move after each, so the third call searches alone.
  for (int call = 0; call < 2; ++call) {
    update_charge(w, WALLED, DT);
    for (Particle& p : w.particles) {
      if (std::isfinite(p.velocity.x) && std::isfinite(p.velocity.y)) p.position += p.velocity * DT * 0.05f;
    }
  }
  World listing = w;
  listing.charge_scratch.near_served = {true, true};
  update_charge(w, WALLED, DT);
  update_charge(listing, WALLED, DT);
  EXPECT_GT(contact_rows_count(w.charge_contacts[0]), 2000u);
  expect_same_exchange(w, listing);
}

// Enough particles for the contact search to run on the pool: the pooled runs and a run
// on one thread give the same bits.
TEST(ChargeExchange, PooledAndSerialRunsAreBitwiseEqual) {
  auto run = [] {
    World w = make_world(test::test_kinds());
    for (int i = 0; i < 6020; ++i) {
      const float x = static_cast<float>(i % 70) * 0.8f - 38.0f;
      const float y = static_cast<float>(i / 70) * 0.8f - 34.0f;
      w.particles.push_back(particle(i % 4 == 0 ? test::STONE : test::VAPOR, x, y));
      w.particles.back().charge = static_cast<float>(i % 7) * 0.1f;
    }
    // Lone pairs far out: long discharges with bolts.
    for (int i = 0; i < 4; ++i) {
      w.particles.push_back(particle(test::STONE, 30.0f, -30.0f + 12.0f * i));
      w.particles.back().charge = 2.5f;
      w.particles.push_back(particle(test::STONE, 35.0f, -30.0f + 12.0f * i));
    }
    for (int call = 0; call < 8; ++call) {
      for (std::size_t i = 0; i < w.particles.size(); ++i) {
        w.particles[i].position.x += (i + call) % 3 == 0 ? 0.3f : -0.2f;
      }
      update_charge(w, WALLED, DT);
    }
    return w;
  };
  World a = run();
  World b;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    b = run();
  }
  EXPECT_EQ(a.charge_contacts[0].others, b.charge_contacts[0].others);
  EXPECT_EQ(a.charge_contacts[0].row_start, b.charge_contacts[0].row_start);
  EXPECT_GT(contact_rows_count(a.charge_contacts[0]), 6000u);
  EXPECT_EQ(a.rng, b.rng);
  EXPECT_EQ(a.lightning_bolts, b.lightning_bolts);
  EXPECT_GT(a.lightning_bolts, 0u);
  for (std::size_t i = 0; i < a.particles.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(a.particles[i].charge),
              std::bit_cast<uint32_t>(b.particles[i].charge));
  }
}

}  // namespace
}  // namespace sorvane
