// Reading the rows of the four tables: defaults, both record forms, the accepted shapes of
// `attraction` and of a transition direction, and the messages of bad rows.
#include "particle_data/record_readers.h"

#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace sorvane {
namespace {

// The outcome of one read. After a failure, value may be no more than its defaults, so the tests
// look at ok before they rely on it.
template <typename T>
struct Read {
  bool ok = false;
  T value{};
  std::string error;  // message only; positions are covered by the loader tests
};

// Parses the text, then runs the given reader on the root value. A text that is not JSON returns
// early with its message marked "parse: ", so a typing slip in a test row cannot pass for a
// message of the reader under test.
template <typename T, typename F>
Read<T> read_as(const std::string& text, F reader) {
  Read<T> out;
  JsonDocument doc;
  JsonError err;
  if (!parse_json(text, doc, err)) {
    out.error = "parse: " + err.message;
    return out;
  }
  JsonReader r{&doc, {}};
  out.ok = reader(r, json_root(), out.value);
  out.error = r.error.message;
  return out;
}

Read<ParticleDefinition> particle(const std::string& text) {
  return read_as<ParticleDefinition>(text, read_particle_definition);
}
// The extra text is one or more `"key": value` pairs added to the base row's object. The base row
// already has a mass, which is why adding another one below gives a duplicate-field error.
std::string row(const std::string& extra) { return test::kind_row("p", "solid", "{}", extra); }

// The base row with one piece of its text replaced.
std::string edited(const std::string& from, const std::string& to) {
  // The text to replace must occur in the base row: if find returns npos, replace throws
  // std::out_of_range. Only the first occurrence is changed.
  std::string t = test::kind_row("p");
  t.replace(t.find(from), from.size(), to);
  return t;
}

TEST(ParticleRecord, AbsentKeysTakeTheirDefaults) {
  Read<ParticleDefinition> p = particle(row(""));
  ASSERT_TRUE(p.ok) << p.error;
  const ParticleDefinition& d = p.value;
  // The float defaults are compared exactly, which holds as long as the reader's defaults are the
  // same float constants. Optional fields are asked for their presence instead, so that "absent"
  // stays distinct from a stored 0.
  EXPECT_EQ(d.absorption_chance, 0.01f);
  EXPECT_EQ(d.size_mass_scale, 1.0f);
  EXPECT_EQ(d.density_thermal_coefficient, 0.0025f);
  EXPECT_FALSE(d.transparent);
  EXPECT_EQ(d.tool_order, 0);
  EXPECT_FALSE(d.spawn_temperature.has_value());
  EXPECT_TRUE(d.attraction.empty());
  EXPECT_TRUE(d.phase.transitions.empty());
  EXPECT_FALSE(d.phase.melting_point.has_value());
  EXPECT_EQ(d.bonding.max_bonds, 0u);
  EXPECT_FALSE(d.thermal_behavior.target_minimum.has_value());
  EXPECT_EQ(d.repulsion.distance, 0.0f);
  EXPECT_EQ(d.gas_behavior.mid_distance, 0.0f);
  EXPECT_TRUE(d.special_behaviors.empty());
  // Leaving tool_visible out hides the kind from the palette.
  Read<ParticleDefinition> hidden = particle(
      R"({"id": "p", "name": "P", "category": "c", "color": [1, 1, 1, 1], "render_layer": 0,
          "behavior": {}, "mass": 3, "temperature_conductance": 1,
          "size": {"collision_radius": 1, "visual_radius": 1}})");
  ASSERT_TRUE(hidden.ok) << hidden.error;
  EXPECT_FALSE(hidden.value.tool_visible);
  EXPECT_EQ(hidden.value.mass, 3.0f);
}

TEST(ParticleRecord, EmptyBehaviorObjectAndArrayReadAlike) {
  // The empty array is the positional form with no values given. It is accepted because each
  // behavior field has a default, whereas a particle row that stops too early is refused.
  for (const char* text : {"{}", "[]"}) {
    Read<ParticleBehavior> b = read_as<ParticleBehavior>(text, read_particle_behavior);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_FALSE(b.value.fluid || b.value.gas || b.value.buoyant || b.value.solid_or_granular);
    EXPECT_TRUE(b.value.affected_by_gravity) << "gravity acts unless a row says otherwise";
    EXPECT_EQ(b.value.friction, 0.0f);
    EXPECT_EQ(b.value.restitution, 0.25f);
    EXPECT_FALSE(b.value.gas_collides_with_gases || b.value.minimum_friction_combine);
  }
}

TEST(ParticleRecord, PositionalFormStopsAfterSize) {
  // 16 values, ending with the size array: every later key takes its absent value.
  Read<ParticleDefinition> p = particle(
      R"(["p", "P", "c", true, 2, [1, 0.5, 0, 1], 3, [true], 4, 0.5, true, 1, 0.1, 7, null,
          [0.25, 0.5]])");
  ASSERT_TRUE(p.ok) << p.error;
  // Position alone gives a value its meaning: the 5th is tool_order, the 6th color, the 8th
  // behavior, the 14th conductance and the 16th size. The nested `[true]` is positional too: its
  // first value is fluid, and the flags after it keep their defaults, gravity among them.
  EXPECT_EQ(p.value.tool_order, 2);
  EXPECT_EQ(p.value.color[1], 0.5f);
  EXPECT_TRUE(p.value.behavior.fluid);
  EXPECT_TRUE(p.value.behavior.affected_by_gravity);
  EXPECT_EQ(p.value.temperature_conductance, 7.0f);
  EXPECT_EQ(p.value.size.visual_radius, 0.5f);
  EXPECT_TRUE(p.value.attraction.empty());
}

// The text is a std::string because many rows are put together at run time by row() and edited().
struct BadRow {
  std::string text;
  std::string message;
};

TEST(ParticleRecordFailures, Message) {
  // The length in a positional error is the place where reading stopped, not the size of the
  // array. `["p", "P", "c"]` has 3 values; the 4th and 5th, tool_visible and tool_order, fall back
  // to defaults, and the 6th, color, has none, so the message says 5. With named keys one missing
  // field is reported: the second row lacks both id and color, and id is named.
  const BadRow cases[] = {
      BadRow{R"({"id": "p", "name": "P", "category": "c", "render_layer": 0, "behavior": {},
                   "temperature_conductance": 1, "size": [1, 1]})",
             "missing field `color`"},
      BadRow{R"({"name": "P", "size": [1, 1]})", "missing field `id`"},
      BadRow{row(R"("mass": 1)"), "duplicate field `mass`"},
      BadRow{R"(["p", "P", "c"])",
             "invalid length 5, expected struct ParticleDefinition with 25 elements"},
      BadRow{edited("\"render_layer\": 0", "\"render_layer\": 256"),
             "invalid value: integer `256`, expected u8"},
      BadRow{edited("\"render_layer\": 0", "\"render_layer\": -1"),
             "invalid value: integer `-1`, expected u8"},
      BadRow{edited("\"render_layer\": 0", "\"render_layer\": 1.5"),
             "invalid type: floating point `1.5`, expected u8"},
      BadRow{row(R"("tool_order": 70000)"), "invalid value: integer `70000`, expected u16"},
      BadRow{row(R"("phase": null)"), "invalid type: null, expected struct PhaseDefinition"},
      BadRow{row(R"("bonding": {"max_bonds": -1})"), "invalid value: integer `-1`, expected u64"},
      BadRow{row(R"("bonding": {"max_bonds": 1.5})"),
             "invalid type: floating point `1.5`, expected u64"},
      BadRow{row(R"("phase": {"transitions": null})"), "invalid type: null, expected a sequence"},
      BadRow{row(R"("phase": [1, 2])"),
             "invalid length 2, expected struct PhaseDefinition with 5 elements"},
      BadRow{row(R"("thermal_behavior": [null])"),
             "invalid length 1, expected struct ThermalBehavior with 3 elements"},
      BadRow{row(R"("size_mass_scale": null)"), "invalid type: null, expected f32"}};
  // Integers fail in two ways: 256 and -1 for a u8, or 70000 for a u16 (at most 65535), are bad
  // values, while 1.5 is a bad type. A null phase is refused even though leaving the key out is
  // fine.
  for (const BadRow& c : cases) {
    SCOPED_TRACE(c.text);
    Read<ParticleDefinition> p = particle(c.text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.message) << c.text;
  }
}

// Too few and too many numbers fail differently. With three, the fourth is missing and the length
// is reported; with five, four are taken and the one left over counts as trailing characters.
TEST(ParticleRecord, ColorNeedsExactlyFourNumbers) {
  auto with_color = [](const std::string& color) { return edited("[1, 1, 1, 1]", color); };
  EXPECT_EQ(particle(with_color("[1, 1, 1]")).error,
            "invalid length 3, expected an array of length 4");
  EXPECT_EQ(particle(with_color("[1, 1, 1, 1, 1]")).error, "trailing characters");
  Read<ParticleDefinition> white = particle(with_color("[1, 1, 1, 1]"));
  ASSERT_TRUE(white.ok);
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas into
  // extra macro arguments.
  EXPECT_EQ(white.value.color, (Color{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(ParticleRecord, AttractionShapes) {
  // The object form takes the partner under `id`, `particle` or `particle_id` and the strength
  // under `strength` or `attraction`. In the map form the key itself is the partner, and the value
  // holds the other two.
  struct Case {
    const char* value;
    std::size_t entries;
  };
  // Every accepted shape for "strength 2 toward water within 3", and the empty forms.
  const Case cases[] = {
      {R"({"id": "water", "strength": 2, "distance": 3})", 1},
      {R"({"particle": "water", "attraction": 2, "distance": 3})", 1},
      {R"(["water", 2, 3])", 1},
      {R"([["water", 2, 3]])", 1},
      {R"([{"particle_id": "water", "attraction": 2, "distance": 3}])", 1},
      {R"({"water": [2, 3]})", 1},
      {R"({"water": {"strength": 2, "distance": 3}})", 1},
      {R"({"water": [5, 5], "water": [2, 3]})", 1},  // a repeated map key keeps the last
      {"null", 0},
      {"[]", 0},
      {"{}", 0},
  };
  for (const Case& c : cases) {
    Read<ParticleDefinition> p = particle(row(std::string("\"attraction\": ") + c.value));
    ASSERT_TRUE(p.ok) << c.value << ": " << p.error;
    // This must be an ASSERT: the checks below index entry 0, which would be out of bounds if the
    // list came back empty.
    ASSERT_EQ(p.value.attraction.size(), c.entries) << c.value;
    if (c.entries) {
      EXPECT_EQ(p.value.attraction[0].particle_id, "water") << c.value;
      EXPECT_EQ(p.value.attraction[0].attraction, 2.0f) << c.value;
      EXPECT_EQ(p.value.attraction[0].distance, 3.0f) << c.value;
    }
  }
  // The list form keeps repeats in order.
  Read<ParticleDefinition> two = particle(
      row(R"("attraction": [["q", -250, 10], {"id": "q", "strength": 1500, "distance": 5}])"));
  ASSERT_TRUE(two.ok) << two.error;
  ASSERT_EQ(two.value.attraction.size(), 2u);
  // Both entries name "q" and both stay, while the map form above keeps one entry for a repeated
  // key. Arrays and objects may be mixed in one list, and a negative strength is read as given.
  EXPECT_EQ(two.value.attraction[1].attraction, 1500.0f);
}

// In order: no strength, the partner named under two aliases at once, one value too many, a map
// value without a distance, a bare number and a bare string. Each shape is tried and none fits, so
// the message is the same for all and does not say which part was wrong.
TEST(ParticleRecord, AttractionThatFitsNoShapeFailsAsAWhole) {
  for (const char* value :
       {R"([{"particle_id": "water", "distance": 3}])",
        R"([{"id": "water", "particle_id": "water", "attraction": 1, "distance": 3}])",
        R"(["water", 2, 3, 4])", R"({"water": [2]})", "7", "\"water\""}) {
    Read<ParticleDefinition> p = particle(row(std::string("\"attraction\": ") + value));
    EXPECT_FALSE(p.ok) << value;
    EXPECT_EQ(p.error, "data did not match any variant of untagged enum AttractionInput") << value;
  }
}

TEST(ParticleRecord, UndeclaredKeysAreSkippedAtEveryLevel) {
  // The `mass` inside the skipped comment must not count as the row's own, or this row would fail
  // as a duplicate. Skipping therefore has to pass over the whole nested value, not just the key.
  Read<ParticleDefinition> p = particle(row(
      R"("comment": {"mass": [1, {"x": null}]}, "behavior_notes": 1,
         "phase": {"note": "x", "transitions": [{"direction": "at_or_above", "threshold": 1,
                                                  "target": "p", "why": [1]}]})"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.value.phase.transitions.size(), 1u);
}

TEST(PhaseRecords, TransitionsAndDirections) {
  auto phase = [](const std::string& text) {
    return read_as<PhaseDefinition>(text, read_phase_definition);
  };
  // A direction may be a plain string or an object with the variant as its one key and null as its
  // value. The two transitions also show the named and the positional form side by side in one
  // list.
  Read<PhaseDefinition> ok = phase(
      R"({"transitions": [{"direction": {"at_or_above": null}, "threshold": -20, "target": "ice"},
                          ["at_or_below", 5.5, "steam"]], "boiling_point": null})");
  ASSERT_TRUE(ok.ok) << ok.error;
  ASSERT_EQ(ok.value.transitions.size(), 2u);
  EXPECT_EQ(ok.value.transitions[0].direction, TransitionDirection::AtOrAbove);
  EXPECT_EQ(ok.value.transitions[0].threshold, -20.0f);
  EXPECT_EQ(ok.value.transitions[1].direction, TransitionDirection::AtOrBelow);
  EXPECT_EQ(ok.value.transitions[1].target, "steam");
  // Null is accepted here because the field is optional and null means absent. A nested record
  // such as `phase` refuses it.
  EXPECT_FALSE(ok.value.boiling_point.has_value());

  // Three values are the fewest a positional phase can have: `[1, 2]` fails above with length 2,
  // while the last two of the five elements have defaults.
  Read<PhaseDefinition> nulls = phase("[null, null, null]");
  ASSERT_TRUE(nulls.ok) << nulls.error;
  EXPECT_EQ(nulls.value.transition_percent, 0.0f);

  struct Bad {
    const char* text;
    const char* message;
  };
  // Variant names are matched with their case, and the object form checks its key against the same
  // two names. A number is a type error rather than an unknown variant. The row with only a
  // threshold lacks direction and target, and direction is the one reported.
  const Bad bad[] = {
      {R"({"transitions": [{"direction": "AT_OR_ABOVE", "threshold": 1, "target": "x"}]})",
       "unknown variant `AT_OR_ABOVE`, expected `at_or_below` or `at_or_above`"},
      {R"({"transitions": [{"direction": {"sideways": null}, "threshold": 1, "target": "x"}]})",
       "unknown variant `sideways`, expected `at_or_below` or `at_or_above`"},
      {R"({"transitions": [{"direction": 1, "threshold": 1, "target": "x"}]})",
       "invalid type: integer `1`, expected enum TransitionDirection"},
      {R"({"transitions": [{"direction": "at_or_above", "threshold": 1}]})",
       "missing field `target`"},
      {R"({"transitions": [{"threshold": 1}]})", "missing field `direction`"},
      {R"({"transitions": [["at_or_above", 1]]})",
       "invalid length 2, expected struct PhaseTransition with 3 elements"},
  };
  for (const Bad& b : bad) {
    Read<PhaseDefinition> p = phase(b.text);
    EXPECT_FALSE(p.ok) << b.text;
    EXPECT_EQ(p.error, b.message) << b.text;
  }
}

TEST(ThermalAndBondingRecords, PositionalNullsAndBondLimitsAsRead) {
  // Two values are enough, since the third, target_rate, defaults to 0; the single `[null]` among
  // the bad particle rows is one too few.
  Read<ThermalBehavior> t = read_as<ThermalBehavior>("[null, null]", read_thermal_behavior);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.value.target_rate, 0.0f);
  // Reading accepts any unsigned count; the limit of six is the loader's.
  Read<BondingDefinition> b =
      read_as<BondingDefinition>(R"({"max_bonds": 7})", read_bonding_definition);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.value.max_bonds, 7u);
}

TEST(TableRecords, CategoryRows) {
  auto category = [](const char* text) {
    return read_as<CategoryDefinition>(text, read_category_definition);
  };
  Read<CategoryDefinition> c = category(R"(["x", "X", [0.1, 0.2, 0.3, 1], 4])");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.value.order, 4);
  EXPECT_EQ(category(R"({"id": "x", "name": "X", "color": [1, 1, 1], "order": 0})").error,
            "invalid length 3, expected an array of length 4");
  EXPECT_EQ(category(R"({"id": "x", "name": "X", "color": [1, 1, 1, 1], "order": 256})").error,
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(category(R"({"name": "X", "order": 1})").error, "missing field `id`");
  // A category has no default for order, so three positional values are one short. In the named
  // row above, color is left out as well, but the message names id.
  EXPECT_EQ(category(R"(["x", "X", [1, 1, 1, 1]])").error,
            "invalid length 3, expected struct CategoryDefinition with 4 elements");
}

TEST(TableRecords, BondRuleDefaults) {
  auto bond = [](const char* text) { return read_as<BondRule>(text, read_bond_rule); };
  for (const char* text : {R"(["a"], ["b"], 250])", R"({"first": ["a"], "second": ["b"],
                             "break_force": 250, "maximum_temperature": null})"}) {
    std::string t = text;
    // The first text is written without its outer bracket and so begins with the `[` of its first
    // list. Adding one here turns `["a"], ["b"], 250]` into the complete row `[["a"], ["b"],
    // 250]`; the object text begins with `{` and passes unchanged.
    if (t[0] == '[') t = "[" + t;
    Read<BondRule> b = bond(t.c_str());
    ASSERT_TRUE(b.ok) << t << ": " << b.error;
    EXPECT_EQ(b.value.break_force, 250.0f);
    EXPECT_FALSE(b.value.maximum_temperature.has_value());
    EXPECT_EQ(b.value.capture_margin, 0.0f);
    EXPECT_FALSE(b.value.disables_repulsion);
    EXPECT_TRUE(b.value.disable_particle_repulsion.empty());
  }
  // The third value, break_force, has no default, so two values fail at length 2, while the three
  // values above complete a rule and the other four take defaults.
  EXPECT_EQ(bond(R"([["a"], ["b"]])").error,
            "invalid length 2, expected struct BondRule with 7 elements");
  EXPECT_EQ(bond(R"({"first": ["a"], "break_force": 1})").error, "missing field `second`");
  EXPECT_EQ(bond(R"({"first": ["a"], "second": [], "break_force": 1,
                     "disable_particle_repulsion": [1, 256]})")
                .error,
            "invalid value: integer `256`, expected u8");
  // 3 is a byte, so reading takes it; the loader rejects the side.
  EXPECT_TRUE(bond(R"({"first": [], "second": [], "break_force": 1,
                       "disable_particle_repulsion": [3]})")
                  .ok);
}

// Leaving `effects` out and giving it empty are different: the default of the whole record keeps
// charge, but the field's own default inside a given record clears it. Merging the two defaults
// into one would break either the bare case or the given case.
TEST(TableRecords, ReactionDefaultsDependOnWhetherARecordIsGiven) {
  auto reaction = [](const std::string& text) {
    return read_as<ReactionDefinition>(text, read_reaction_definition);
  };
  // The text has no outer braces, so each case can add keys before closing it. The product's count
  // of 0 shows that a written 0 is kept, while the reactant without a count gets 1.
  const std::string head = R"("id": "r", "reactants": [{"particle": "a"}],
                              "products": [{"particle": "b", "count": 0}], "reaction_distance": 1)";
  Read<ReactionDefinition> bare = reaction("{" + head + "}");
  ASSERT_TRUE(bare.ok) << bare.error;
  const ReactionDefinition& r = bare.value;
  EXPECT_EQ(r.chance_per_second, 1.0f);
  EXPECT_EQ(r.reactants[0].count, 1u);
  EXPECT_EQ(r.products[0].count, 0u);
  // These are optionals, so the test is whether a limit is present, not whether it is nonzero.
  EXPECT_FALSE(r.temperature.minimum || r.temperature.maximum);
  EXPECT_FALSE(r.charge.minimum.has_value());
  EXPECT_FALSE(r.effects.clear_charge) << "no effects record: charge is kept";
  EXPECT_FALSE(r.interval_seconds.has_value());

  Read<ReactionDefinition> given =
      reaction("{" + head +
               R"(, "effects": {}, "charge": {"minimum": 1}, "temperature": {"maximum": 0},
           "interval_seconds": null})");
  ASSERT_TRUE(given.ok) << given.error;
  EXPECT_TRUE(given.value.effects.clear_charge) << "an effects record clears charge by default";
  EXPECT_EQ(given.value.charge.scope, "any_reactant");
  // An empty optional never equals a value, so this also proves that the limit of 0 was stored and
  // not taken for "no limit".
  EXPECT_EQ(given.value.temperature.maximum, 0.0f);
  EXPECT_FALSE(given.value.temperature.minimum.has_value());

  Read<ChargeCondition> one = read_as<ChargeCondition>("[null]", read_charge_condition);
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.value.scope, "any_reactant");

  // Positional: six values complete the record, five do not.
  const std::string six = R"(["r", [["a"]], [["b", 2]], {}, [null, null], 1.5)";
  Read<ReactionDefinition> arr = reaction(six + "]");
  ASSERT_TRUE(arr.ok) << arr.error;
  EXPECT_EQ(arr.value.products[0].count, 2u);
  EXPECT_EQ(arr.value.reaction_distance, 1.5f);
  // The sixth value, reaction_distance, is required, so reading stops at 5. The seven elements
  // after it may be left out.
  EXPECT_EQ(reaction(R"(["r", [["a"]], [["b"]], {}, {}])").error,
            "invalid length 5, expected struct ReactionDefinition with 13 elements");

  struct Bad {
    std::string text;
    const char* message;
  };
  // The cases built on head are valid up to the added key, so the message can only come from that
  // key. Null is refused for the charge and effects records, though both may be absent, while
  // `interval_seconds` took null above.
  const Bad bad[] = {
      {"{" + head + R"(, "charge": null})", "invalid type: null, expected struct ChargeCondition"},
      {"{" + head + R"(, "effects": null})", "invalid type: null, expected struct ReactionEffects"},
      {"{" + head + R"(, "catalysts": [{"kind": "particle", "first": ["w"]}]})",
       "missing field `second`"},
      {"{" + head + R"(, "temperature": [1]})",
       "invalid length 1, expected struct RangeCondition with 2 elements"},
      {R"({"id": "r", "reactants": [], "products": []})", "missing field `reaction_distance`"},
      {R"({"id": "r", "reactants": [{"count": 1}], "products": [], "reaction_distance": 1})",
       "missing field `particle`"},
  };
  for (const Bad& b : bad) {
    Read<ReactionDefinition> x = reaction(b.text);
    EXPECT_FALSE(x.ok) << b.text;
    EXPECT_EQ(x.error, b.message) << b.text;
  }
}

}  // namespace
}  // namespace sorvane
