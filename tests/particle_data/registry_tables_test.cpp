// The registry's derived tables on small hand-made data: bond-rule and attraction pair
// tables, the distance maxima, the category order and the resolved reaction lists.
#include <gtest/gtest.h>

#include "particle_data/particle_registry.h"
#include "registry_fixture.h"

namespace sorvane {
namespace {

using test::kind_row;

// Four plain solids a, b, c, d; `attractions` gives each kind's `attraction` value.
test::Tables solids(const std::string& a_attr = "[]", const std::string& b_attr = "[]",
                    const std::string& c_attr = "[]") {
  test::Tables t;
  t.particles = "[" + kind_row("a", "solid", "{}", "\"attraction\": " + a_attr) + "," +
                kind_row("b", "solid", "{}", "\"attraction\": " + b_attr) + "," +
                kind_row("c", "solid", "{}", "\"attraction\": " + c_attr) + "," + kind_row("d") +
                "]";
  return t;
}

std::optional<std::uint32_t> rule_of(const ParticleRegistry& r, KindIndex a, KindIndex b) {
  return r.bond_rule_pairs[a * r.kinds.size() + b];
}

TEST(RegistryTables, EarliestBondRuleGovernsAPairInBothOrders) {
  test::Tables t = solids();
  t.bonds = R"([{"first": ["a"], "second": [], "break_force": 1, "capture_margin": 50},
                {"first": ["b", "c"], "second": ["a"], "break_force": 2},
                {"first": ["a"], "second": ["b", "a"], "break_force": 3, "capture_margin": 0.25}])";
  ParticleRegistry r = test::load_ok(t);
  const std::size_t n = r.kinds.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(r.bond_rule_pairs[i * n + j], r.bond_rule_pairs[j * n + i]) << i << "," << j;
    }
  }
  EXPECT_EQ(rule_of(r, 0, 1), 1u);  // rule 2 names a-b again but does not override
  EXPECT_EQ(rule_of(r, 2, 0), 1u);
  EXPECT_EQ(rule_of(r, 0, 0), 2u);  // a self pair fills the diagonal
  EXPECT_FALSE(rule_of(r, 1, 2));
  EXPECT_FALSE(rule_of(r, 3, 3));
  // The rule with an empty side pairs nothing and adds nothing to the maximum.
  EXPECT_EQ(r.max_bond_distance, 0.5f + 0.5f + 0.25f);
  EXPECT_EQ(bond_rule(r, 1, 0)->break_force, 2.0f);
  EXPECT_EQ(bond_rule(r, 3, 0), nullptr);
}

TEST(RegistryTables, PairAttractionCombinesWhatEachSideSays) {
  struct Case {
    const char* name;
    std::string a, b;
    std::optional<PairAttraction> ab;  // entry (a, b) and (b, a)
  };
  const Case cases[] = {
      {"one side", R"([["b", 2, 3]])", "[]", PairAttraction{2, 3}},
      {"both sides: mean strength, larger distance", R"([["b", 2, 3]])", R"([["a", 4, 1]])",
       PairAttraction{3, 3}},
      {"cancelling", R"([["b", 1, 3]])", R"([["a", -1, 9]])", std::nullopt},
      {"zero strength", R"([["b", 0, 50]])", "[]", std::nullopt},
      {"first entry for a repeated target", R"([["b", 5, 2], ["b", 7, 9]])", "[]",
       PairAttraction{5, 2}},
  };
  for (const Case& c : cases) {
    ParticleRegistry r = test::load_ok(solids(c.a, c.b));
    for (const PairAttraction* p : {attraction_pair(r, 0, 1), attraction_pair(r, 1, 0)}) {
      ASSERT_EQ(p != nullptr, c.ab.has_value()) << c.name;
      if (p) {
        EXPECT_EQ(p->strength, c.ab->strength) << c.name;
        EXPECT_EQ(p->distance, c.ab->distance) << c.name;
      }
    }
  }
  ParticleRegistry self = test::load_ok(solids(R"([["a", -3, 4]])"));
  ASSERT_NE(attraction_pair(self, 0, 0), nullptr);
  EXPECT_EQ(attraction_pair(self, 0, 0)->strength, -3.0f);
  EXPECT_EQ(attraction_pair(self, 0, 0)->distance, 4.0f);
}

TEST(RegistryTables, MaxAttractionDistanceReadsEveryEntryWithStrength) {
  // The second entry for b is ignored by the pair table but counts here; the zero-strength
  // entry does not count however far it reaches; cancelling pairs still count.
  ParticleRegistry r = test::load_ok(
      solids(R"([["b", 5, 2], ["b", 7, 9], ["c", 0, 50]])", R"([["c", 1, 3]])",
             R"([["b", -1, 4]])"));
  EXPECT_EQ(r.max_attraction_distance, 9.0f);
  EXPECT_EQ(attraction_pair(r, 1, 2), nullptr);
  ASSERT_EQ(r.kinds[0].resolved_attractions.size(), 3u);
  EXPECT_EQ(r.kinds[0].resolved_attractions[1].target, "b");
  EXPECT_EQ(r.kinds[0].resolved_attractions[1].strength, 7.0f);
}

TEST(RegistryTables, FluidGasAndReactionMaxima) {
  test::Tables t;  // rock (solid), mud (fluid), fog (gas, repulsion 2)
  t.particles = "[" + kind_row("rock", "solid", "{}", R"("repulsion": {"distance": 9})") + "," +
                kind_row("mud", "liquid", R"({"fluid": true})",
                         R"("repulsion": {"distance": 0.7}, "liquid_behavior":
                            {"surface_tension_distance": 1.4})") +
                "," + test::gas_row("fog") + "]";
  t.reactions = R"([{"id": "r", "reactants": [["rock"]], "products": [["mud"]],
                     "reaction_distance": 0.5}])";
  ParticleRegistry r = test::load_ok(t);
  EXPECT_EQ(r.max_fluid_distance, 2.0f);  // fog is fluid too; rock's 9 is not a fluid's
  EXPECT_EQ(r.max_gas_distance, 2.0f);
  EXPECT_EQ(r.max_reaction_distance, 1.0f) << "never below 1";

  ParticleRegistry solid_only = test::load_ok(solids());
  EXPECT_EQ(solid_only.max_gas_distance, 0.0f);
  EXPECT_EQ(solid_only.max_fluid_distance, 0.0f);
}

TEST(RegistryTables, CategoryOrderIsStableAndTheMapKeepsTheLaterRow) {
  test::Tables t = solids();
  t.categories = R"([{"id": "solid", "name": "FIRST", "color": [0, 0, 0, 1], "order": 4},
                     {"id": "x", "name": "X", "color": [0, 0, 0, 1], "order": 0},
                     {"id": "solid", "name": "SECOND", "color": [0, 0, 0, 1], "order": 2},
                     {"id": "y", "name": "Y", "color": [0, 0, 0, 1], "order": 0}])";
  ParticleRegistry r = test::load_ok(t);
  EXPECT_EQ(r.category_ids, (std::vector<std::string>{"x", "y", "solid", "solid"}));
  EXPECT_EQ(r.categories.at("solid").name, "FIRST") << "last in sorted order wins";
}

TEST(RegistryTables, ResolvedProductsRepeatByCount) {
  test::Tables t = solids();
  t.reactions = R"([{"id": "r", "reactants": [["a"]], "products": [["b", 2], ["c"], ["d", 0]],
                     "reaction_distance": 1, "effects": {"random_products": ["d", "a"]}}])";
  ParticleRegistry r = test::load_ok(t);
  const ReactionDefinition& x = r.reactions[0];
  EXPECT_EQ(x.resolved_products, (std::vector<InternedId>{"b", "b", "c"}));
  EXPECT_EQ(x.resolved_random_products, (std::vector<InternedId>{"d", "a"}));
  // Resolved ids are the registry's own copies, not the record's text.
  EXPECT_EQ(x.resolved_products[0].data(), r.ids[1].data());
}

TEST(RegistryTables, InternedAndOtherViewsFindTheSameKinds) {
  ParticleRegistry r = test::load_ok(solids());
  InternedId c = r.ids[2];
  std::string copy(c);
  EXPECT_EQ(find_kind_index(r, c), 2u);
  EXPECT_EQ(find_kind_index(r, copy), 2u) << "text elsewhere goes through the hash map";
  // Views that start where an interned id starts but are not that id.
  EXPECT_EQ(find_kind_index(r, std::string_view(c.data(), 0)), std::nullopt);
  EXPECT_EQ(find_kind_index(r, std::string_view(c.data(), c.size() + 1)), std::nullopt);
  // A view that starts inside the buffer between ids: "b\0c" begins at b's terminator.
  EXPECT_EQ(find_kind_index(r, std::string_view(r.ids[1].data() + 1, 1)), std::nullopt);
  // Another registry's interned id is plain text to this one.
  ParticleRegistry other = test::load_ok(solids());
  EXPECT_EQ(find_kind_index(r, other.ids[3]), 3u);
}

TEST(RegistryTables, InternedIdsSurviveMovingTheRegistry) {
  ParticleRegistry r = test::load_ok(solids());
  const char* before = r.ids[2].data();
  ParticleRegistry moved = std::move(r);
  EXPECT_EQ(moved.ids[2].data(), before);
  EXPECT_EQ(kind_index(moved, "c"), 2u);
  EXPECT_EQ(canonical_id(moved, std::string("c"))->data(), before);
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

TEST(RegistryTablesDeathTest, UnresolvedPhaseTargetIsABrokenInvariant) {
  test::Tables t;
  t.particles = "[" + test::kind_row("rock", "solid", "{}",
                                     R"("phase": {"transitions": [["at_or_above", 100, "rock"]]})") +
                "]";
  t.categories = R"([{"id": "solid", "name": "S", "color": [0, 0, 0, 1], "order": 0}])";
  ParticleRegistry r = test::load_ok(t);
  EXPECT_EQ(phase_target(r, 0, 150.0f), "rock");
  r.kinds[0].phase.transitions[0].resolved_target.reset();  // what loading never leaves
  EXPECT_EQ(phase_target(r, 0, 50.0f), "rock") << "not reached below the threshold";
  EXPECT_DEATH(phase_target(r, 0, 150.0f), "phase targets are validated particle ids");
}

}  // namespace
}  // namespace sorvane
