// Loading damaged tables: every check in its fixed order, each with its exact message, and
// the reader's errors wrapped with the table's label, line and column.
#include <gtest/gtest.h>

#include "particle_data/particle_registry.h"
#include "registry_fixture.h"

namespace sorvane {
namespace {

using test::gas_row;
using test::kind_row;

// The text comes in by value, so a shared row such as kRock stays as it is. Just the first match
// is replaced, so `from` carries its key: 0.5 stands twice in a row, as collision radius and as
// visual radius. If `from` is missing, find gives npos and replace throws std::out_of_range, so a
// reworded fixture row cannot quietly turn a damaged case into a valid one.
std::string swap(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string list(std::initializer_list<std::string> rows) {
  std::string out = "[";
  for (const std::string& r : rows) out += (out.size() > 1 ? ",\n" : "") + r;
  return out + "]";
}

// A reaction row turning `reactants` into `products` (JSON arrays of ingredients).
std::string reaction(const std::string& id, const std::string& reactants,
                     const std::string& products, const std::string& extra = "") {
  // The distance is fixed at the valid value 1, so cases about other checks do not trip over it;
  // those with distance 0 write out their whole row instead. `extra` is ready-made JSON members
  // without a leading comma.
  return "{\"id\": \"" + id + "\", \"reactants\": " + reactants + ", \"products\": " + products +
         ", \"reaction_distance\": 1" + (extra.empty() ? "" : ", " + extra) + "}";
}

// One damaged load and the error it must give. A case fills in just the tables that matter to it
// and the fixture's valid ones stand in for the rest, so a table without rows has to be written
// "[]", as no_kinds does. Values are given by position, so reordering the members would silently
// move texts to other tables.
struct LoadCase {
  const char* name;
  std::string particles;  // empty: the fixture's table
  std::string categories;
  std::string bonds;
  std::string reactions;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase. Without it, a failure would print the struct as raw bytes instead of the case name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it lets the three suites below share one test body. Their naming lambdas make
// LoadCase::name part of the test name, so names must be unique within a suite and consist of
// letters, digits and underscores.
class LoaderFailures : public testing::TestWithParam<LoadCase> {};

// Starts from a fresh set of valid tables and overlays the case's texts, so the failure can come
// from nothing but those. The message is compared whole: a second error appended to the first, or
// a missing position, fails the case.
TEST_P(LoaderFailures, FirstFailedCheckIsTheWholeError) {
  const LoadCase& c = GetParam();
  test::Tables t;
  if (!c.particles.empty()) t.particles = c.particles;
  if (!c.categories.empty()) t.categories = c.categories;
  if (!c.bonds.empty()) t.bonds = c.bonds;
  if (!c.reactions.empty()) t.reactions = c.reactions;
  Result<ParticleRegistry> r = load_registry(t.texts());
  // Has to be an ASSERT, because error() is read next and a successful load has none to compare.
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error(), c.message);
}

// Same text as the fixture's rock row. Using it twice in one list gives a duplicate id, and
// passing it through swap gives a row with exactly one value changed.
const std::string kRock = kind_row("rock");
const std::string kMud = kind_row("mud", "liquid", R"({"fluid": true})");

// Lines and columns count from 1. For a bad string or key the column is that of its closing quote:
// in duplicate_field the second "id" fills columns 14 to 17, and in wrong_type "heavy" ends at
// 148. A missing field is reported at the closing brace, here column 41. In wrong_type the
// position also depends on the text kind_row writes before the mass, so changing that part of the
// row shifts the number.
INSTANTIATE_TEST_SUITE_P(
    Parsing, LoaderFailures,
    testing::Values(
        LoadCase{"trailing", "[\n" + kRock + "\n]\n x", "", "", "",
                 "invalid JSON in embedded particles.json at line 4, column 2: trailing characters"},
        LoadCase{"not_an_array", "", R"({"id": "solid"})", "", "",
                 "invalid JSON in embedded categories.json at line 1, column 1: invalid type: map, "
                 "expected a sequence"},
        LoadCase{"missing_field", "", "", "[\n  {\"first\": [\"rock\"], \"second\": [\"rock\"]}\n]",
                 "",
                 "invalid JSON in embedded bonds.json at line 2, column 41: missing field "
                 "`break_force`"},
        LoadCase{"duplicate_field", "", "", "", R"([{"id": "r", "id": "s"}])",
                 "invalid JSON in embedded reactions.json at line 1, column 17: duplicate field "
                 "`id`"},
        LoadCase{"wrong_type", list({swap(kRock, "\"mass\": 1", "\"mass\": \"heavy\"")}), "", "", "",
                 "invalid JSON in embedded particles.json at line 1, column 148: invalid type: "
                 "string \"heavy\", expected f32"},
        LoadCase{"malformed", "", "", "", "[{\"id\": }]",
                 "invalid JSON in embedded reactions.json at line 1, column 9: expected value"},
        // Records are read as the text goes: a bad record is reported before broken JSON
        // further on.
        LoadCase{"record_before_syntax", "[{\"id\": 5},\n  oops]", "", "", "",
                 "invalid JSON in embedded particles.json at line 1, column 9: invalid type: "
                 "integer `5`, expected a string"},
        // A JSON error in a later table shows only once the earlier ones parsed; before that
        // no validation runs (the empty id here is never reported).
        LoadCase{"json_before_validation", list({kind_row("")}), "", "[1]", "",
                 "invalid JSON in embedded bonds.json at line 1, column 2: invalid type: integer "
                 "`1`, expected struct BondRule"}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Several rows break two rules at once to pin the order. The second rock is both a duplicate and
// has radius 0, and the duplicate is reported; visual radius -1 wins over absorption chance 2. The
// values 1e39 and -1e39 are valid JSON but exceed the largest float, about 3.4e38, so they test
// the non-finite checks. In gas_order, mid 0.4 lies below near 0.5. Ids match by exact case, so
// `Rock` is an unknown target although `rock` exists.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LoaderFailures,
    testing::Values(
        LoadCase{"empty_id", list({kRock, kind_row("")}), "", "", "", "particle id cannot be empty"},
        LoadCase{"duplicate_before_size",
                 list({kRock, swap(kRock, "\"collision_radius\": 0.5", "\"collision_radius\": 0")}),
                 "", "", "", "particle `rock` was defined more than once"},
        LoadCase{"size_before_absorption",
                 list({swap(kind_row("rock", "solid", "{}", "\"absorption_chance\": 2"),
                            "\"visual_radius\": 0.5", "\"visual_radius\": -1")}),
                 "", "", "", "particle `rock` has a non-positive size"},
        LoadCase{"absorption_high", list({kind_row("rock", "solid", "{}", "\"absorption_chance\": 1.5")}),
                 "", "", "", "particle `rock` has an invalid absorption chance"},
        LoadCase{"absorption_infinite",
                 list({kind_row("rock", "solid", "{}", "\"absorption_chance\": -1e39")}), "", "", "",
                 "particle `rock` has an invalid absorption chance"},
        LoadCase{"spawn_temperature",
                 list({kind_row("rock", "solid", "{}", "\"spawn_temperature\": 1e39")}), "", "", "",
                 "particle `rock` has a non-finite spawn temperature"},
        // Values are checked before any target is resolved: the second entry is named.
        LoadCase{"attraction_value",
                 list({kind_row("rock", "solid", "{}",
                                R"("attraction": [["nowhere", 1, 1], ["rock", 1, 0]])")}),
                 "", "", "", "particle `rock` has an invalid attraction rule for `rock`"},
        LoadCase{"attraction_strength",
                 list({kind_row("rock", "solid", "{}", R"("attraction": [["rock", 1e39, 1]])")}), "",
                 "", "", "particle `rock` has an invalid attraction rule for `rock`"},
        LoadCase{"gas_order", list({swap(gas_row("fog"), "\"mid_distance\": 1", "\"mid_distance\": 0.4")}),
                 "", "", "",
                 "gas particle `fog` needs a positive far/near range and an ordered gas_behavior"},
        LoadCase{"gas_far", list({swap(gas_row("fog"), "\"distance\": 2", "\"distance\": 0")}), "", "",
                 "", "gas particle `fog` needs a positive far/near range and an ordered gas_behavior"},
        LoadCase{"bonds", list({kind_row("rock", "solid", "{}", R"("bonding": {"max_bonds": 7})")}), "",
                 "", "", "particle `rock` exceeds the supported bond count"},
        // Each kind is checked whole before the next: rock's bond count before mud's id.
        LoadCase{"kind_by_kind",
                 list({kind_row("rock", "solid", "{}", R"("bonding": {"max_bonds": 9})"), kind_row("")}),
                 "", "", "", "particle `rock` exceeds the supported bond count"},
        LoadCase{"no_kinds", "[]", "", "", "", "particle registry must define at least one particle"},
        LoadCase{"phase_target",
                 list({kind_row("rock", "solid", "{}",
                                R"("phase": {"transitions": [["at_or_above", 1, "lava"]]})")}),
                 "", "", "", "particle `rock` references unknown phase target `lava`"},
        LoadCase{"attraction_target",
                 list({kind_row("rock", "solid", "{}", R"("attraction": [["Rock", 1, 1]])")}), "", "",
                 "", "unknown attraction target `Rock` for particle `rock`"},
        LoadCase{"category", list({kRock, kind_row("gem", "shiny")}), "", "", "",
                 "particle `gem` references unknown category `shiny`"}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// An ingredient without a count stands for one particle, so too_many_reactants has 3 + 4 = 7 and
// is over the limit of six. In too_many_products the count is the largest 64-bit value; adding
// mud's 1 in plain 64-bit arithmetic would wrap to 0 and pass, so the total must not wrap. A
// special_behavior catalyst has behaviour names in `first`, where an unmatched one is no error,
// but particle ids in `second`, where it is. The index in the repulsion message counts from 0:
// `bond rule 1` is the second row.
INSTANTIATE_TEST_SUITE_P(
    Rules, LoaderFailures,
    testing::Values(
        LoadCase{"bond_unknown_wins_over_reaction", "", "",
                 R"([{"first": ["rock"], "second": ["rock", "lava"], "break_force": 1}])",
                 R"([{"id": "r", "reactants": [{"particle": "rock"}],
                      "products": [{"particle": "mud"}], "reaction_distance": 0}])",
                 "bond rule references unknown particle `lava`"},
        LoadCase{"no_products", "", "", "", "[" + reaction("r", R"([["rock"]])", "[]") + "]",
                 "reaction `r` needs both reactants and products"},
        LoadCase{"too_many_reactants", "", "", "",
                 "[" + reaction("r", R"([["rock", 3], ["mud", 4]])", R"([["fog"]])") + "]",
                 "reaction `r` exceeds the six-particle transaction limit"},
        LoadCase{"too_many_products", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["fog", 18446744073709551615], ["mud"]])") +
                     "]",
                 "reaction `r` exceeds the six-particle transaction limit"},
        LoadCase{"distance", "", "", "",
                 R"([{"id": "r", "reactants": [["rock"]], "products": [["mud"]], "reaction_distance": 0}])",
                 "reaction `r` has a non-positive reaction_distance"},
        LoadCase{"unknown_product_before_catalyst", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["lava"]])",
                                R"("catalysts": [{"kind": "magic", "first": [], "second": []}])") +
                     "]",
                 "reaction `r` references unknown particle `lava`"},
        LoadCase{"unknown_random_product", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["mud"]])",
                                R"("effects": {"random_products": ["mud", "ash"]})") + "]",
                 "reaction `r` references unknown particle `ash`"},
        LoadCase{"catalyst_kind_case", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["mud"]])",
                                R"("catalysts": [{"kind": "Particle", "first": [], "second": []}])") +
                     "]",
                 "reaction `r` has unsupported catalyst kind `Particle`"},
        LoadCase{"catalyst_first_list", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["mud"]])",
                                R"("catalysts": [{"kind": "particle", "first": ["rock", "Mud"],
                                                  "second": []}])") +
                     "]",
                 "reaction `r` references unknown catalyst `Mud`"},
        // Catalysts one by one: the first one's lists before the second one's kind.
        LoadCase{"catalyst_by_catalyst", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["mud"]])",
                                R"("catalysts": [{"kind": "bond", "first": ["rock"], "second": ["ice"]},
                                                 {"kind": "magic", "first": [], "second": []}])") +
                     "]",
                 "reaction `r` references unknown catalyst `ice`"},
        LoadCase{"behavior_catalyst_second_checked", "", "", "",
                 "[" + reaction("r", R"([["rock"]])", R"([["mud"]])",
                                R"("catalysts": [{"kind": "special_behavior", "first": ["whatever"],
                                                  "second": ["ghost"]}])") +
                     "]",
                 "reaction `r` references unknown catalyst `ghost`"},
        LoadCase{"repulsion_side", "", "",
                 R"([{"first": ["rock"], "second": ["rock"], "break_force": 1},
                     {"first": ["mud"], "second": ["rock"], "break_force": 1,
                      "disable_particle_repulsion": [1, 3]}])",
                 "", "bond rule 1 has invalid disable_particle_repulsion side; expected 1 or 2"},
        // The side check runs after every reaction check.
        LoadCase{"side_after_reactions", "", "",
                 R"([{"first": [], "second": [], "break_force": 1, "disable_particle_repulsion": [0]}])",
                 "[" + reaction("r", "[]", "[]") + "]", "reaction `r` needs both reactants and products"}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// The counterpart of the failing cases: values exactly on a limit must load. Absorption chance 0
// and 1, six bonds, and near equal to mid at 0.5 are all accepted, so tightening one of these
// comparisons by accident shows up here.
TEST(RegistryLoading, LimitsAndBoundariesThatPass) {
  test::Tables t;
  t.particles = list({kind_row("rock", "solid", "{}",
                               R"("absorption_chance": 0, "bonding": {"max_bonds": 6})"),
                      kind_row("mud", "liquid", R"({"fluid": true})",
                               R"("absorption_chance": 1, "special_behaviors": ["Life"])"),
                      swap(gas_row("fog"), "\"mid_distance\": 1", "\"mid_distance\": 0.5"),
                      // Not a gas: its gas ranges are never checked.
                      kind_row("ash", "solid", "{}",
                               R"("gas_behavior": {"near_distance": 5, "mid_distance": 1},
                                  "special_behaviors": ["LIFE", "tumbling"])")});
  // Listing a side again is accepted; just values other than 1 and 2 are rejected.
  t.bonds = R"([{"first": ["rock"], "second": ["mud"], "break_force": 1,
                 "disable_particle_repulsion": [2, 1, 1]}])";
  // Both sides reach the limit of six exactly: 3 + 3 reactants and 0 + 6 products. The count 0 for
  // fog is valid too.
  t.reactions = "[" +
                reaction("r", R"([["rock", 3], ["mud", 3]])", R"([["fog", 0], ["ash", 6]])",
                         R"("catalysts": [{"kind": "special_behavior", "first": ["life", "nothing"],
                                           "second": []},
                                          {"kind": "bond", "first": ["mud", "rock", "mud"],
                                           "second": ["ash"]}])") +
                "]";
  Result<ParticleRegistry> r = load_registry(t.texts());
  ASSERT_TRUE(r.ok()) << r.error();
  // Safe to index because the load succeeded and the table above holds one reaction.
  const ReactionDefinition& x = r->reactions[0];
  // Catalyst lists come out in registry order without repeats, behaviour names in any case.
  EXPECT_EQ(x.catalysts[0].resolved_first, (std::vector<InternedId>{"mud", "ash"}));
  // An empty list in the row stays empty; it does not come to mean every kind.
  EXPECT_TRUE(x.catalysts[0].resolved_second.empty());
  // The row says mud, rock, mud; the kinds are numbered rock 0, mud 1, so the result is rock, mud.
  EXPECT_EQ(x.catalysts[1].resolved_first, (std::vector<InternedId>{"rock", "mud"}));
  EXPECT_EQ(x.catalysts[1].resolved_second, (std::vector<InternedId>{"ash"}));
  // Reactants keep one entry per ingredient with its count, unlike products, which are spread out
  // into one entry per particle.
  ASSERT_EQ(x.resolved_reactants.size(), 2u);
  EXPECT_EQ(x.resolved_reactants[1].id, "mud");
  EXPECT_EQ(x.resolved_reactants[1].count, 3u);
  // Fog with count 0 adds nothing and ash with count 6 adds six entries, so six ids remain.
  EXPECT_EQ(x.resolved_products, std::vector<InternedId>(6, "ash"));
}

// Checks the mark twice: on a valid table, where it must change nothing, and on a broken one,
// where it must not shift the reported column.
TEST(RegistryLoading, ByteOrderMarkIsDroppedAndPositionsCountFromAfterIt) {
  test::Tables plain;
  test::Tables marked;
  marked.particles = "\xEF\xBB\xBF" + plain.particles;
  Result<ParticleRegistry> a = load_registry(plain.texts());
  Result<ParticleRegistry> b = load_registry(marked.texts());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->ids, b->ids);

  // After the mark, "[" is column 1 and the number column 2. Counting the mark's three bytes would
  // give column 5.
  marked.particles = "\xEF\xBB\xBF[1]";
  Result<ParticleRegistry> bad = load_registry(marked.texts());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid JSON in embedded particles.json at line 1, column 2: invalid type: integer "
            "`1`, expected struct ParticleDefinition");
}

// With no rules to take a maximum over, the bond distance stays 0, while the reaction distance
// keeps its lower bound of 1.
TEST(RegistryLoading, EmptyRuleTablesLoad) {
  // The temporary Tables lives until the end of this full expression, so its strings are still
  // there while load_registry reads them.
  Result<ParticleRegistry> r = load_registry(test::Tables{}.texts());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->bond_rules.empty());
  EXPECT_TRUE(r->reactions.empty());
  EXPECT_EQ(r->max_reaction_distance, 1.0f);
  EXPECT_EQ(r->max_bond_distance, 0.0f);
}

// The id is quoted with its case as given, and no table label or position is added.
TEST(RegistryLoading, UnknownParticleErrorNamesTheId) {
  EXPECT_EQ(unknown_particle_error("Sand").message, "unknown particle `Sand`");
}

}  // namespace
}  // namespace sorvane
