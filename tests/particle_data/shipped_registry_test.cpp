// Facts of the shipped tables as the process-wide registry answers them: kinds and their
// order, categories, the maxima, bond rules, phase targets, transition proximity, id
// lookups and the room-stable kind; and the stops on ids the registry lacks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

// Written as bits because the exact float matters: it is one representable step below 0.33f, and
// the decimal is just a rounded reading of it.
constexpr float kMax = std::bit_cast<float>(0x3EA8F5C2u);  // 0.32999998

// Pins the raw bytes before any parsing. The particle table begins with a UTF-8 byte order mark,
// three bytes, so the fourth is the opening bracket; the other three tables start with the bracket
// directly. A tool that strips or adds a mark, or drops the final newline, fails here.
TEST(ShippedTables, FileLevelFacts) {
  RegistryTexts t = embedded_registry_texts();
  EXPECT_EQ(t.particles.substr(0, 4), "\xEF\xBB\xBF[");
  for (std::string_view text : {t.categories, t.bonds, t.reactions}) {
    EXPECT_EQ(text.front(), '[');
  }
  for (std::string_view text : {t.particles, t.categories, t.bonds, t.reactions}) {
    EXPECT_EQ(text.substr(text.size() - 2), "]\n");
  }
}

// A kind's position in the table is its index, so the order of this list matters as much as its
// contents: inserting or moving a row renumbers the kinds after it.
TEST(ShippedRegistry, KindsCategoriesRulesAndReactions) {
  const ParticleRegistry& r = particle_registry();
  const std::vector<InternedId> ids = {
      "water",       "organic",      "sand",       "sugar", "microbe",  "stone",    "pyrite",
      "zaltrium",    "neutronium",   "quantium",   "stardust", "stardust_i", "stardust_ii",
      "stardust_iii", "stardust_u",  "co2",        "ice",   "vapor",    "lava",     "plasma"};
  EXPECT_EQ(r.ids, ids);
  // Stops here on a wrong size, since the loop below indexes kinds by the positions of the
  // expected list.
  ASSERT_EQ(r.kinds.size(), 20u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(r.kinds[i].id, ids[i]);
    EXPECT_EQ(ParticleRegistry::kind_index(ids[i]), i);
  }
  EXPECT_EQ(r.category_ids, (std::vector<std::string>{"liquid", "granular", "solid", "nuclear"}));
  EXPECT_EQ(r.categories.at("nuclear").name, "RADIOACTIVE");
  // `order` is a sort key, not a position: nuclear has 4 but stands fourth, at index 3.
  EXPECT_EQ(r.categories.at("nuclear").order, 4);
  EXPECT_EQ(r.bond_rules.size(), 8u);
  // front() and back() need a non-empty vector, so a wrong count has to end the test first.
  ASSERT_EQ(r.reactions.size(), 25u);
  EXPECT_EQ(r.reactions.front().id, "zaltrium_decay");
  EXPECT_EQ(r.reactions.back().id, "quantium_decay3");
}

TEST(ShippedRegistry, SpotChecksOfTranscribedRows) {
  const ParticleRegistry& r = particle_registry();
  const ParticleDefinition& neutronium = kind(r, ParticleRegistry::kind_index("neutronium"));
  EXPECT_EQ(neutronium.absorption_chance, 0.0001f);
  EXPECT_EQ(neutronium.density_thermal_coefficient, 0.5f);
  EXPECT_FALSE(neutronium.thermal_behavior.target_minimum.has_value());
  const ParticleDefinition& zaltrium = kind(r, ParticleRegistry::kind_index("zaltrium"));
  // Comparing an optional with a plain value is false when it is empty, so this also checks that
  // the bound is present, in contrast to neutronium above.
  EXPECT_EQ(zaltrium.thermal_behavior.target_minimum, 110.0f);
  EXPECT_EQ(zaltrium.thermal_behavior.target_maximum, 150.0f);
  EXPECT_EQ(zaltrium.thermal_behavior.target_rate, 0.02f);
  const ParticleDefinition& vapor = kind(r, ParticleRegistry::kind_index("vapor"));
  EXPECT_FALSE(vapor.behavior.affected_by_gravity);
  EXPECT_EQ(vapor.size.collision_radius, 0.001f);
  EXPECT_EQ(vapor.repulsion.strength, 50.0f);
  const ParticleDefinition& stardust = kind(r, ParticleRegistry::kind_index("stardust"));
  EXPECT_TRUE(stardust.transparent);
  EXPECT_EQ(stardust.color, (Color{1.0f, 1.0f, 0.1f, 0.72f}));
  const ParticleDefinition& stone = kind(r, ParticleRegistry::kind_index("stone"));
  EXPECT_EQ(stone.phase.melting_point, 250.0f);
  EXPECT_EQ(stone.bonding.max_bonds, 6u);
  EXPECT_EQ(kind(r, ParticleRegistry::kind_index("organic")).phase.transitions.size(), 0u);
  // Quantium lists itself twice; both entries stay, in file order.
  const ParticleDefinition& quantium = kind(r, ParticleRegistry::kind_index("quantium"));
  ASSERT_EQ(quantium.resolved_attractions.size(), 2u);
  EXPECT_EQ(quantium.resolved_attractions[0].strength, -250.0f);
  EXPECT_EQ(quantium.resolved_attractions[1].strength, 1500.0f);
  // Reactions are picked by position here and below, so a row inserted earlier in the table makes
  // these checks read another reaction.
  const ReactionDefinition& replication = r.reactions[1];
  EXPECT_EQ(replication.temperature.minimum, 10.0f);
  EXPECT_EQ(replication.temperature.maximum, 40.0f);
  EXPECT_EQ(replication.resolved_products, (std::vector<InternedId>{"microbe", "microbe"}));
  ASSERT_EQ(replication.catalysts.size(), 1u);
  EXPECT_EQ(replication.catalysts[0].resolved_first, (std::vector<InternedId>{"water"}));
  EXPECT_EQ(r.reactions[0].chance_per_second, 8e-5f);
  EXPECT_FALSE(r.reactions[0].effects.clear_charge);
  EXPECT_EQ(r.reactions[8].interval_seconds, 0.1f);
}

TEST(ShippedRegistry, DistanceMaxima) {
  const ParticleRegistry& r = particle_registry();
  EXPECT_EQ(r.max_reaction_distance, 2.5f);
  EXPECT_EQ(r.max_fluid_distance, 3.08f);
  EXPECT_EQ(r.max_gas_distance, 3.08f);
  // The reach of a bond rule is both collision radii plus its capture margin. The sum is written
  // in this order because float addition rounds at each step; the next check pins that it lands on
  // the same float as 1.266.
  EXPECT_EQ(r.max_bond_distance, 0.6f + 0.6f + 0.066f);
  EXPECT_EQ(r.max_bond_distance, 1.266f);
  EXPECT_EQ(r.max_attraction_distance, 200.0f);
}

// Compares pointers, not just contents: both orders must lead to the same rule object. A known
// pair without a rule gives null, which differs from an id the registry lacks, where the program
// stops.
TEST(ShippedRegistry, BondRulesInBothOrders) {
  const BondRule* sp = ParticleRegistry::bond_rule("stone", "pyrite");
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp, ParticleRegistry::bond_rule("pyrite", "stone"));
  EXPECT_EQ(sp->break_force, 450.0f);
  const BondRule* ms = ParticleRegistry::bond_rule("sugar", "microbe");
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->maximum_temperature, 40.0f);
  EXPECT_EQ(ms->capture_margin, 0.066f);
  EXPECT_EQ(ParticleRegistry::bond_rule("water", "stone"), nullptr);
  EXPECT_EQ(ParticleRegistry::bond_rule("stone", "sand"), nullptr);
}

// Thresholds are inclusive: water is ice at exactly -20 and still water at -19.9, and lava is
// stone at exactly 200. Comparisons with NaN are false, so no transition holds and the kind stays
// as it is.
TEST(ShippedRegistry, PhaseTargets) {
  struct Case {
    const char* id;
    float t;
    const char* target;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"water", 20.0f, "water"},  {"water", -20.0f, "ice"},   {"water", -19.9f, "water"},
      {"water", 1000.0f, "plasma"}, {"lava", 200.0f, "stone"}, {"lava", 500.0f, "lava"},
      {"lava", 1000.0f, "plasma"}, {"sugar", 200.0f, "water"}, {"sugar", 199.0f, "sugar"},
      {"ice", 0.0f, "water"},     {"water", nan, "water"},    {"lava", nan, "lava"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParticleRegistry::phase_target(c.id, c.t), c.target) << c.id << " at " << c.t;
  }
  // The interned id comes back when a transition holds; the caller's text when none does.
  std::string caller = "water";
  // With no transition the result points into the caller's own string, so it must not outlive that
  // string. The interned id in the next check belongs to the registry instead.
  EXPECT_EQ(ParticleRegistry::phase_target(caller, 20.0f).data(), caller.data());
  const ParticleRegistry& r = particle_registry();
  EXPECT_EQ(ParticleRegistry::phase_target(caller, -40.0f).data(),
            r.ids[ParticleRegistry::kind_index("ice")].data());
  EXPECT_EQ(phase_target_index(r, ParticleRegistry::kind_index("water"), -40.0f),
            ParticleRegistry::kind_index("ice"));
}

// The value rises linearly and is clamped at both ends: for sand it is 0 at 20 and kMax at 620, so
// 320 gives (320 - 20) / 600 = half. It is not the phase change itself: water already turns to ice
// at -20 but reaches kMax at -40. Organic has no listed transitions and still gets a value at 320.
// NaN gives 0.
TEST(ShippedRegistry, TransitionProximity) {
  struct Case {
    const char* id;
    float t;
    float expected;
  };
  const Case cases[] = {
      {"sand", 20.0f, 0.0f},         {"sand", 320.0f, kMax * 0.5f},  {"sand", 620.0f, kMax},
      {"sand", 5000.0f, kMax},       {"sand", -500.0f, 0.0f},        {"water", -40.0f, kMax},
      {"water", -30.0f, kMax * 0.5f}, {"ice", 0.0f, 0.0f},           {"ice", 10.0f, kMax * 0.5f},
      {"ice", 20.0f, kMax},          {"vapor", 80.0f, kMax * 0.1f},  {"vapor", 70.0f, kMax * 0.5f},
      {"vapor", 60.0f, kMax},        {"organic", 20.0f, 0.0f},       {"organic", 320.0f, kMax * 0.5f},
      {"sand", std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const Case& c : cases) {
    // Allows a few rounding steps, since the halves and tenths come out of float arithmetic. The
    // clamped end is checked for exact equality after the loop.
    EXPECT_FLOAT_EQ(ParticleRegistry::transition_proximity(c.id, c.t), c.expected)
        << c.id << " at " << c.t;
  }
  EXPECT_EQ(ParticleRegistry::transition_proximity("sand", 1e9f), kMax);
  EXPECT_LT(kMax, 0.33f);
}

TEST(ShippedRegistry, IdLookupsAndKindQuestions) {
  const ParticleRegistry& r = particle_registry();
  // The argument is a temporary string that is gone after this line, so the result has to point at
  // the registry's own copy; the data() comparison proves that it does.
  std::optional<InternedId> water = ParticleRegistry::canonical_id(std::string("water"));
  ASSERT_TRUE(water);
  EXPECT_EQ(water->data(), r.ids[0].data());
  EXPECT_FALSE(ParticleRegistry::canonical_id("WATER"));
  EXPECT_FALSE(ParticleRegistry::canonical_id(""));
  EXPECT_FALSE(find_kind_index(r, "lava "));

  for (const char* id : {"water", "organic", "lava"}) EXPECT_TRUE(ParticleRegistry::is_liquid(id));
  for (const char* id : {"vapor", "co2", "sand"}) EXPECT_FALSE(ParticleRegistry::is_liquid(id));

  // Behaviour names ignore case but must match in full, unlike particle ids, where `WATER` finds
  // nothing.
  EXPECT_TRUE(ParticleRegistry::has_special_behavior("microbe", "TUMBLING"));
  EXPECT_TRUE(ParticleRegistry::has_special_behavior("microbe", "tumbling"));
  EXPECT_FALSE(ParticleRegistry::has_special_behavior("microbe", "tumbl"));
  EXPECT_FALSE(ParticleRegistry::has_special_behavior("water", "life"));
  EXPECT_TRUE(kind_traits(r, ParticleRegistry::kind_index("microbe")).tumbling);
  EXPECT_FALSE(kind_traits(r, ParticleRegistry::kind_index("microbe")).life);

  EXPECT_EQ(ParticleRegistry::mass("stardust_iii"), 52.0f);
  // Contact distance is the sum of the two collision radii, 0.44 + 0.3 = 0.74.
  EXPECT_EQ(pair_contact_distance(r, ParticleRegistry::kind_index("stone"),
                                  ParticleRegistry::kind_index("water")),
            0.44f + 0.3f);
  EXPECT_EQ(first_room_stable_kind(r), "water");
  // Walking on: microbe tumbles, the hidden kinds are skipped, plasma turns to stone.
  std::size_t cursor = 0;
  // The cursor carries the position between calls and starts at 0; each call moves it past the
  // kind it returns, and an empty result ends the walk.
  std::vector<InternedId> stable;
  while (std::optional<InternedId> k = next_room_stable_kind(r, &cursor)) stable.push_back(*k);
  EXPECT_EQ(stable, (std::vector<InternedId>{"water", "organic", "sand", "sugar", "stone",
                                             "pyrite", "zaltrium", "neutronium", "quantium",
                                             "stardust"}));
}

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the ordinary suites, before
// the threads of the last test exist. Each statement runs in a child process whose stderr is
// matched against the pattern. With both ids missing, the first is named; with a valid first id,
// the second is still checked.
TEST(ShippedRegistryDeathTest, MissingIdsStopTheProgram) {
  EXPECT_DEATH(ParticleRegistry::mass("unobtainium"),
               "particle kind `unobtainium` is not in the loaded registry");
  EXPECT_DEATH(ParticleRegistry::bond_rule("ghost", "spirit"),
               "particle kind `ghost` is not in the loaded registry");
  EXPECT_DEATH(ParticleRegistry::bond_rule("stone", "spirit"),
               "particle kind `spirit` is not in the loaded registry");
  // Anchored at both ends, so the message must be the entire output, final newline included.
  EXPECT_DEATH(registry_load_failed(error("particle id cannot be empty")),
               "^failed to load embedded particle registry: particle id cannot be empty\n$");
}

TEST(ShippedRegistry, BuiltOnceAcrossThreads) {
  // Every caller, whichever thread comes first, sees the same instance.
  std::vector<const ParticleRegistry*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. `i` is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = &particle_registry(); });
  }
  // Joining before reading makes the threads' writes visible here and keeps `seen` alive for as
  // long as they use it.
  for (std::thread& t : threads) t.join();
  for (const ParticleRegistry* p : seen) EXPECT_EQ(p, &particle_registry());
}

}  // namespace
}  // namespace sorvane
