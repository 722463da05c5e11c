// The reaction pass: clocks and interval gating, the conditions, products, compaction with
// bond renumbering, and replaying a run.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "simulation/random_source.h"
#include "simulation/bonds.h"
#include "simulation/reactions.h"
#include "test_kinds.h"

namespace sorvane {
namespace {

using test::particle;

// With walls, the distance between two particles is the plain difference of their stored
// positions, so the distances in the tests can be read off the coordinates. Only the partner test
// builds wrapping bounds of its own.
const WorldBounds WALLED{20.0f, 20.0f, BorderMode::wall, false, false};

ReactionTable single(SimReaction r) {
  ReactionTable t;
  t.max_reaction_distance = std::max(1.0f, r.reaction_distance);
  t.reactions.push_back(std::move(r));
  finish_reaction_table(t, test::test_kinds().kinds.size());
  return t;
}

// With chance 1 per interval of one second, the clock alone decides when this reaction fires, so
// the tests built on it need no luck.
SimReaction decay() {
  SimReaction r;
  r.reactants = {{test::ZALTRIUM, 1}};
  r.products = {test::STONE};
  r.reaction_distance = 1.0f;
  r.energy = 1.5f;
  r.chance_per_second = 1.0f;
  r.interval_seconds = 1.0f;
  return r;
}

TEST(Reactions, IntervalDecayFiresOnceWhenTheClockCrossesAWholeSecond) {
  World w = make_world(test::test_kinds());
  // The second particle is of the reacting kind too and differs in being held, so any difference
  // in its clock comes from that flag.
  w.particles = {particle(test::ZALTRIUM, 0, 0, 120.0f), particle(test::ZALTRIUM, 5, 0)};
  w.particles[1].held = true;
  const ReactionTable t = single(decay());
  const uint32_t rng_before = w.rng;

  // 600 ms brings the clock to 0.6 s, still short of the first whole interval, so the pass reports
  // no change.
  EXPECT_FALSE(apply_reactions(w, t, WALLED, 600.0f));
  EXPECT_DOUBLE_EQ(w.particles[0].zaltrium_decay_elapsed, 0.6);
  EXPECT_EQ(w.particles[1].zaltrium_decay_elapsed, 0.0);  // a held clock stands still

  // Another 600 ms takes the clock from 0.6 to 1.2 s, past the 1 s mark, and the reaction fires.
  EXPECT_TRUE(apply_reactions(w, t, WALLED, 600.0f));
  const Particle& p = w.particles[0];
  EXPECT_EQ(p.kind, "stone");
  EXPECT_EQ(p.zaltrium_decay_elapsed, 0.0);
  EXPECT_FLOAT_EQ(p.temperature, 120.75f);  // energy 1.5 adds half of itself
  EXPECT_EQ(w.particles[1].kind, "zaltrium");
  EXPECT_TRUE(w.kinds_changed);
  // The list holds particle indices; the held particle at index 1 must not appear in it.
  EXPECT_EQ(w.changed_particles, std::vector<uint64_t>{0});
  // Chance 1 per interval samples without drawing; stone neither tumbles nor has a window.
  EXPECT_EQ(w.rng, rng_before);

  // The product's clock starts again: nothing happens until it crosses 1 s once more.
  w.changed_particles.clear();
  EXPECT_FALSE(apply_reactions(w, t, WALLED, 900.0f));
}

// An interval that is set but zero or negative blocks the reaction for good. That differs from
// leaving the interval unset, where the later tests expect chance 1 to fire in the first call.
TEST(Reactions, IntervalThatIsNotPositiveNeverFires) {
  for (float interval : {0.0f, -1.0f}) {
    SimReaction r = decay();
    r.interval_seconds = interval;
    World w = make_world(test::test_kinds());
    w.particles = {particle(test::ZALTRIUM, 0, 0)};
    const ReactionTable t = single(r);
    // Five calls of 1000 ms add up to 5 s, which would cross a one-second interval five times.
    for (int call = 0; call < 5; ++call) EXPECT_FALSE(apply_reactions(w, t, WALLED, 1000.0f));
    EXPECT_EQ(w.particles[0].kind, "zaltrium");
  }
}

// One organic particle at the origin is the candidate; the case decides its state, its
// surroundings and the reaction's conditions. Chance 1 without interval: every eligible
// candidate reacts in the first call.
struct ConditionCase {
  const char* name;
  float temperature = 20.0f;
  float pressure = 0.0f;
  float charge = 0.0f;
  std::optional<test::Kind> neighbour = std::nullopt;  // placed at (1, 0)
  float neighbour_temperature = 20.0f;
  bool neighbour_held = false;
  bool needs_water = false;
  std::optional<test::Kind> catalyst = std::nullopt;  // a particle catalyst of this kind
  // For this and the other optional limits, an empty value means the reaction is not limited in
  // that respect, which differs from a limit of 0.
  std::optional<float> temperature_min = std::nullopt;
  std::optional<float> temperature_max = std::nullopt;
  std::optional<float> pressure_max = std::nullopt;
  std::optional<float> charge_min = std::nullopt;
  // A case that does not name this field expects no reaction.
  bool fires = false;
};

TEST(Reactions, ConditionsDecideWhetherACandidateReacts) {
  // Designated initializers must follow the order in which the fields are declared, so a new field
  // has to be named at its declared place. In the case of water outside the range, the candidate
  // at 20 meets the maximum of 40 and the water at 90 does not: the limits apply to the water as
  // well. A lone organic particle may also serve as its own catalyst.
  const ConditionCase cases[] = {
      {.name = "no conditions", .fires = true},
      {.name = "water present", .neighbour = test::WATER, .needs_water = true, .fires = true},
      {.name = "water missing", .neighbour = test::STONE, .needs_water = true},
      {.name = "held water does not count",
       .neighbour = test::WATER, .neighbour_held = true, .needs_water = true},
      {.name = "water outside the range",
       .neighbour = test::WATER, .neighbour_temperature = 90.0f, .needs_water = true,
       .temperature_max = 40.0f},
      {.name = "catalyst present", .neighbour = test::STONE, .catalyst = test::STONE,
       .fires = true},
      {.name = "catalyst missing", .neighbour = test::SAND, .catalyst = test::STONE},
      {.name = "catalyst is the reactant itself", .catalyst = test::ORGANIC, .fires = true},
      {.name = "inside the temperature range", .temperature = 30.0f,
       .temperature_min = 10.0f, .temperature_max = 40.0f, .fires = true},
      {.name = "too hot", .temperature = 50.0f, .temperature_min = 10.0f,
       .temperature_max = 40.0f},
      {.name = "too cold", .temperature = 5.0f, .temperature_min = 10.0f},
      {.name = "too much pressure", .pressure = 3.0f, .pressure_max = 2.0f},
      {.name = "charged enough", .charge = 0.6f, .charge_min = 0.5f, .fires = true},
      {.name = "not charged enough", .charge = 0.2f, .charge_min = 0.5f},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimReaction r;
    r.reactants = {{test::ORGANIC, 1}};
    r.products = {test::SUGAR};
    // The neighbour stands 1 away, inside this reach of 1.5, so a case that fails to react does so
    // because of its condition and not because of distance.
    r.reaction_distance = 1.5f;
    r.chance_per_second = 1.0f;
    r.requires_liquid_water = c.needs_water;
    r.temperature_minimum = c.temperature_min;
    r.temperature_maximum = c.temperature_max;
    r.pressure_maximum = c.pressure_max;
    r.charge_minimum = c.charge_min;
    // The catalyst is added only when the case names one; an empty list puts no condition on the
    // reaction.
    if (c.catalyst) r.catalysts.push_back({CatalystKind::particle, {*c.catalyst}, {}, {}, {}});
    const ReactionTable t = single(r);

    World w = make_world(test::test_kinds());
    w.particles = {particle(test::ORGANIC, 0, 0, c.temperature)};
    w.particles[0].pressure = c.pressure;
    w.particles[0].charge = c.charge;
    // The neighbour goes in after the candidate, which therefore stays at index 0 for the checks
    // below.
    if (c.neighbour) {
      w.particles.push_back(particle(*c.neighbour, 1, 0, c.neighbour_temperature));
      w.particles.back().held = c.neighbour_held;
    }
    EXPECT_EQ(apply_reactions(w, t, WALLED, 16.0f), c.fires);
    EXPECT_EQ(w.particles[0].kind, c.fires ? "sugar" : "organic");
  }
}

TEST(Reactions, PartnersAreFoundByMinimumImageDeltasInTheCellWindowOnly) {
  SimReaction r;
  r.reactants = {{test::MICROBE, 1}, {test::SUGAR, 1}};
  r.products = {test::MICROBE, test::MICROBE};
  r.reaction_distance = 2.5f;
  r.chance_per_second = 1.0f;
  const ReactionTable t = single(r);
  World w = make_world(test::test_kinds());
  // 2.6 apart is just beyond the reach of 2.5.
  w.particles = {particle(test::MICROBE, 0, 0), particle(test::SUGAR, 2.6f, 0)};
  EXPECT_FALSE(apply_reactions(w, t, WALLED, 16.0f));

  // 3 apart as stored, 0.12 apart through the seam (period 2 * 2 - 0.88), in adjacent cells.
  const WorldBounds small{2.0f, 2.0f, BorderMode::wraparound, false, false};
  // The stored distance of 3 exceeds the reach of 2.5, so this pair can react only if the distance
  // is measured through the seam.
  w.particles = {particle(test::MICROBE, -1.5f, 0), particle(test::SUGAR, 1.5f, 0)};
  EXPECT_TRUE(apply_reactions(w, t, small, 16.0f));
  EXPECT_EQ(w.particles[0].kind, "microbe");
  EXPECT_EQ(w.particles[1].kind, "microbe");
  // Both products stand on the mean of the stored positions, not of the images.
  EXPECT_FLOAT_EQ(w.particles[1].position.x, 0.0f);
  EXPECT_TRUE(w.kinds_changed);
  // Both slots are listed, including the first, which was a microbe before and after.
  EXPECT_EQ(w.changed_particles, (std::vector<uint64_t>{0, 1}));

  // A pair close only through the seam but several cells apart as stored is not searched.
  const WorldBounds wide{5.0f, 5.0f, BorderMode::wraparound, false, false};
  // The period is 2 * 5 - 0.88 = 9.12 and the stored distance 8.62, so the pair is 0.5 apart
  // through the seam. That is well within reach, which leaves the cell window as the reason it
  // does not react.
  w.particles = {particle(test::MICROBE, -4.4f, 0), particle(test::SUGAR, 4.22f, 0)};
  EXPECT_FALSE(apply_reactions(w, t, wide, 16.0f));
}

TEST(Reactions, FewerProductsCompactParticlesAndRenumberBonds) {
  SimReaction r;
  // One entry with count 2: the initiator and its partner are both water.
  r.reactants = {{test::WATER, 2}};
  r.products = {test::ORGANIC};
  r.reaction_distance = 1.0f;
  r.chance_per_second = 1.0f;
  const ReactionTable t = single(r);
  World w = make_world(test::test_kinds());
  // The waters at indices 1 and 3 are 0.5 apart and react. The stones around them in the list show
  // how the slots after the removed one shift.
  w.particles = {particle(test::STONE, 5, 0), particle(test::WATER, 0, 0),
                 particle(test::STONE, 5, 1), particle(test::WATER, 0.5f, 0),
                 particle(test::STONE, 5, 2)};
  // Traced through the removal of slot 3: {0, 2} stays, {2, 4} becomes {2, 3}, {1, 0} is dropped
  // with the initiator's change of kind, and {3, 4} goes with the partner.
  w.bonds = {{0, 2, 0}, {2, 4, 0}, {1, 0, 0}, {3, 4, 0}};
  // The bolt is there only so that its disappearance can be seen.
  w.lightning.push_back(LightningBolt{});

  EXPECT_TRUE(apply_reactions(w, t, WALLED, 16.0f));
  ASSERT_EQ(w.particles.size(), 4u);
  EXPECT_EQ(w.particles[1].kind, "organic");
  // The two waters weigh the same, so the product stands halfway between 0 and 0.5.
  EXPECT_FLOAT_EQ(w.particles[1].position.x, 0.25f);
  EXPECT_EQ(w.particles[3].position.y, 2.0f);  // the last stone moved down one slot
  // The removed partner's bond is gone and 4 became 3. The initiator's bond to a stone
  // went too: no bond rule joins its product (organic) to stone.
  ASSERT_EQ(w.bonds.size(), 2u);
  EXPECT_EQ(w.bonds[0].first, 0u);
  EXPECT_EQ(w.bonds[0].second, 2u);
  EXPECT_EQ(w.bonds[1].first, 2u);
  EXPECT_EQ(w.bonds[1].second, 3u);
  // A pass that removes particles leaves this flag clear although slot 1 changed kind; the tests
  // that keep or add slots expect it set.
  EXPECT_FALSE(w.kinds_changed);
  EXPECT_TRUE(w.lightning.empty());  // the step tables were emptied
  // The per-particle bond tables follow the renumbering, so the next step does not read
  // another particle's slots or repulsion flag.
  World fresh = w;
  // The tables are rebuilt on a copy, which serves as the reference without hiding a stale table
  // in w itself.
  rebuild_bond_tables(fresh);
  EXPECT_EQ(w.bond_counts, fresh.bond_counts);
  EXPECT_EQ(w.repulsion_disabled, fresh.repulsion_disabled);
  EXPECT_EQ(w.repulsion_disabled.size(), w.particles.size());
}

TEST(Reactions, MoreProductsAppendNewParticlesUpToTheCapacity) {
  SimReaction r;
  r.reactants = {{test::ORGANIC, 1}};
  // The first product takes the reactant's slot and the other two are appended, so one particle
  // becomes three.
  r.products = {test::WATER, test::WATER, test::WATER};
  r.reaction_distance = 1.0f;
  r.chance_per_second = 1.0f;
  r.violent = true;  // one reactant: no direction, so no push
  r.violent_speed = 5.0f;
  const ReactionTable t = single(r);
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::ORGANIC, 1, 2, 30.0f)};
  w.particles[0].velocity = {3, 0};
  EXPECT_TRUE(apply_reactions(w, t, WALLED, 16.0f));
  ASSERT_EQ(w.particles.size(), 3u);
  for (const Particle& p : w.particles) {
    EXPECT_EQ(p.kind, "water");
    EXPECT_EQ(p.position, Vec2(1, 2));
    EXPECT_EQ(p.velocity, Vec2(3, 0));
    EXPECT_EQ(p.temperature, 30.0f);
  }
  EXPECT_TRUE(w.kinds_changed);

  // A full world rewrites the reactant but has no room for the extra products.
  World full = make_world(test::test_kinds());
  // With capacity - 1 stones and the organic particle added below, every slot is taken.
  full.particles.assign(PARTICLE_CAPACITY - 1, particle(test::STONE, 0, 0));
  for (std::size_t i = 0; i < full.particles.size(); ++i) {
    // Rows of 300 at unit spacing keep the stones from piling up in one place; for example, i =
    // 301 lands at (1, 1).
    full.particles[i].position = {static_cast<float>(i % 300), static_cast<float>(i / 300)};
  }
  full.particles.push_back(particle(test::ORGANIC, -5, -5));
  EXPECT_TRUE(apply_reactions(full, t, WALLED, 16.0f));
  // The two extra products are dropped, while the pass still reports a change.
  EXPECT_EQ(full.particles.size(), PARTICLE_CAPACITY);
  EXPECT_EQ(full.particles.back().kind, "water");
}

TEST(Reactions, ViolentPairIsPushedApartAlongTheReactantAxis) {
  SimReaction r;
  r.reactants = {{test::WATER, 1}, {test::SAND, 1}};
  r.products = {test::STONE, test::STONE};
  r.reaction_distance = 2.0f;
  r.chance_per_second = 1.0f;
  r.violent = true;
  r.violent_speed = 10.0f;
  r.violent_offset = 0.5f;
  const ReactionTable t = single(r);
  World w = make_world(test::test_kinds());
  // The first reactant lies on the positive x side of the second, so the first product is expected
  // to move towards +x and the second towards -x.
  w.particles = {particle(test::WATER, 1, 0), particle(test::SAND, 0, 0)};
  ASSERT_TRUE(apply_reactions(w, t, WALLED, 16.0f));
  // The products start from the mean weighted by mass: (1 * 1 + 1.2 * 0) / 2.2, about 0.4545. The
  // offset of 0.5 is then added for one and taken off for the other.
  const float mean = 1.0f / 2.2f;  // masses 1 and 1.2
  EXPECT_FLOAT_EQ(w.particles[0].position.x, mean + 0.5f);
  EXPECT_FLOAT_EQ(w.particles[0].velocity.x, 10.0f);
  EXPECT_FLOAT_EQ(w.particles[1].position.x, mean - 0.5f);
  EXPECT_FLOAT_EQ(w.particles[1].velocity.x, -6.0f);
}

TEST(Reactions, RandomProductDrawsAdvanceTheSourceEvenWhenTheyCannotBeUsed) {
  SimReaction r;
  r.reactants = {{test::ORGANIC, 1}};
  r.reaction_distance = 1.0f;
  r.chance_per_second = 1.0f;
  r.random_products = true;
  r.random_choices = {test::WATER, test::SAND, test::STONE};

  r.random_product_count = 7;  // more than six products: never happens
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::ORGANIC, 0, 0)};
  uint32_t expected = w.rng;
  // One step for each of the seven products: the draws are made before the count is turned down,
  // so the source moves on although nothing reacts. Replays depend on this number of draws.
  for (int i = 0; i < 7; ++i) expected = rng_step(expected);
  EXPECT_FALSE(apply_reactions(w, single(r), WALLED, 16.0f));
  EXPECT_EQ(w.rng, expected);

  r.random_product_count = 0;  // still one product
  // The coming draw is predicted on a copy, so the world's own source stays where the pass will
  // find it.
  uint32_t state = w.rng;
  const float u = rng_unit(state);
  const char* const names[] = {"water", "sand", "stone"};
  EXPECT_TRUE(apply_reactions(w, single(r), WALLED, 16.0f));
  EXPECT_EQ(w.particles.size(), 1u);
  // The draw is scaled to the three choices and cut to an index: u = 0.5 gives 1.5, so index 1,
  // sand. The minimum keeps the index at 2 should the product round up to 3.
  EXPECT_EQ(w.particles[0].kind, names[std::min(static_cast<int>(u * 3.0f), 2)]);
}

TEST(Reactions, ParticleTakenByTheFirstReactionIsSkippedByLaterOnes) {
  ReactionTable t;
  SimReaction to_sugar;
  to_sugar.reactants = {{test::ORGANIC, 1}};
  to_sugar.products = {test::SUGAR};
  to_sugar.reaction_distance = 1.0f;
  to_sugar.chance_per_second = 1.0f;
  // The copy differs in its product alone, so the kind found afterwards tells which of the two
  // reactions ran.
  SimReaction to_water = to_sugar;
  to_water.products = {test::WATER};
  t.reactions = {to_sugar, to_water};
  finish_reaction_table(t, test::test_kinds().kinds.size());
  World w = make_world(test::test_kinds());
  w.particles = {particle(test::ORGANIC, 0, 0)};
  EXPECT_TRUE(apply_reactions(w, t, WALLED, 16.0f));
  EXPECT_EQ(w.particles[0].kind, "sugar");
  // One entry, so the particle was not rewritten a second time by the later reaction.
  EXPECT_EQ(w.changed_particles.size(), 1u);
}

// A mixed scene with partial chances, so sampling draws; two worlds from the same start
// end in the same bits.
TEST(Reactions, TwoRunsFromTheSameStartAreBitwiseEqual) {
  ReactionTable t;
  // Two reactants and one product, so each firing removes a particle. The sugar it makes is what
  // the second reaction consumes.
  SimReaction synth;
  synth.reactants = {{test::WATER, 1}, {test::ORGANIC, 1}};
  synth.products = {test::SUGAR};
  synth.reaction_distance = 1.5f;
  synth.chance_per_second = 0.3f;
  synth.energy = 2.0f;
  SimReaction split;
  split.reactants = {{test::SUGAR, 1}};
  split.random_products = true;
  split.random_choices = {test::MICROBE, test::ZALTRIUM, test::WATER};
  // Two products from one reactant add a particle, so the run goes through both compaction and
  // appending.
  split.random_product_count = 2;
  split.reaction_distance = 1.0f;
  split.chance_per_second = 0.2f;
  t.reactions = {synth, split};
  // The search distance has to cover the longest reach in the table, here 1.5 from the first
  // reaction.
  t.max_reaction_distance = 1.5f;
  finish_reaction_table(t, test::test_kinds().kinds.size());

  // Each call builds its own world and shares only the table, so nothing carries over from the
  // first run to the second.
  auto run = [&]() {
    World w = make_world(test::test_kinds());
    for (int i = 0; i < 900; ++i) {
      // Rows are 30 long, a multiple of 3, so each column holds a single kind. Water and organic
      // columns lie 0.9 apart, within the reach of 1.5.
      test::Kind k = i % 3 == 0 ? test::WATER : (i % 3 == 1 ? test::ORGANIC : test::STONE);
      w.particles.push_back(particle(k, static_cast<float>(i % 30) * 0.9f,
                                     static_cast<float>(i / 30) * 0.9f));
    }
    // 40 frames of 50 ms make 2 s, enough for chances of 0.3 and 0.2 per second to show among 900
    // particles.
    for (int frame = 0; frame < 40; ++frame) {
      w.changed_particles.clear();
      w.kinds_changed = false;
      apply_reactions(w, t, WALLED, 50.0f);
    }
    return w;
  };
  World a = run();
  World b = run();
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(a.particles.size(), b.particles.size());
  EXPECT_EQ(a.rng, b.rng);
  // Without this check, two runs that never drew a number would pass as equal.
  EXPECT_NE(a.rng, RNG_START);
  for (std::size_t i = 0; i < a.particles.size(); ++i) {
    const Particle& p = a.particles[i];
    const Particle& q = b.particles[i];
    EXPECT_EQ(p.kind, q.kind);
    // Compares position and the Vec2 stored right after it as raw bytes, so even 0 and -0 count as
    // different. It depends on the order of the members in Particle.
    EXPECT_EQ(std::memcmp(&p.position, &q.position, sizeof(Vec2) * 2), 0);
    // Covers the bytes from this member up to held. A member moved out of that range would
    // silently drop out of the comparison.
    EXPECT_EQ(std::memcmp(&p.zaltrium_decay_elapsed, &q.zaltrium_decay_elapsed,
                          offsetof(Particle, held) - offsetof(Particle, zaltrium_decay_elapsed)),
              0);
  }
}

}  // namespace
}  // namespace sorvane
