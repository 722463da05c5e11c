// The scenario document: the writer's exact layout, round trips bit for bit, the two record
// forms with their defaults, and the reader's messages for broken documents.
#include "scenario/scenario_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scenario/scenario_fixture.h"

namespace sorvane {
namespace {

using testing::expect_same_scenario;
using testing::sample_scenario;

// One particle object with the nine required keys; `extra` goes before the closing brace.
std::string particle_text(std::string_view extra = "") {
  // The five `life_` keys are left out, so the reader has to fill in their defaults. `extra` lands
  // directly after `"theta":0` and must bring its own leading comma. Without `extra` the text is
  // 163 characters long, and two of the error columns expected further down count through it, so a
  // change here can move them.
  return std::string(R"({"position":[1,2],"velocity":[0,0],"particle":"sand","temperature":20,)"
                     R"("zaltrium_target_temperature":0,"zaltrium_decay_elapsed":0,"pressure":0,)"
                     R"("charge":0,"theta":0)") +
         std::string(extra) + "}";
}

// Holds 20 of the 24 settings: `gravity_falloff`, `collision_heat_strength`, `water_faded` and
// `light_rays_enabled` are absent, and `performance` lacks `liquid_fidelity`, `advanced` and
// `lossy`. The test of the defaults relies on these gaps; adding one of the keys here would make
// it check a given value instead.
const char* SETTINGS_TEXT =
    R"({"gravity_mode":"negative","gravity_strength":1.0,"particle_gravity_enabled":false,)"
    R"("ambient_temperature":20.0,"pressure_heating_strength":1.0,)"
    R"("material_repulsion_strength":1.0,"time_scale":1.0,"canvas_mode":"finite",)"
    R"("border_mode":"wall","canvas_resolution":"1080p","canvas_aspect_ratio":"16:9",)"
    R"("physics_resolution":3,"bottom_heat_enabled":false,"gases_faded":false,)"
    R"("grid_mode":false,"brush_radius":3.5,"selected_tool":"DRAG","selected_category":"tools",)"
    R"("performance":{"physics_budget_ms":12.0,"render_detail":1,"particle_outlines":true,)"
    R"("lightning_detail":true,"gpu_rendering":true,"gpu_physics":false,"gpu_fluid_forces":false},)"
    R"("sfx_volume":0.0})";

// The pieces are pasted in unchecked, so broken JSON reaches the reader unchanged. The particles
// start after column 43. With two empty lists the settings start after column 68 and the whole
// document is 713 characters long; several expected error positions follow from these sums.
std::string document(std::string_view particles, std::string_view bonds = "[]",
                     std::string_view settings = SETTINGS_TEXT) {
  return std::string(R"({"format_version":1,"name":"t","particles":)") + std::string(particles) +
         R"(,"bonds":)" + std::string(bonds) + R"(,"settings":)" + std::string(settings) + "}";
}

TEST(ScenarioJson, WritesOneCompactObjectInKeyOrder) {
  ScenarioFile f;
  f.name = "n";
  ScenarioParticle p;
  p.position = {1.5f, -2.0f};
  p.particle = "sand";
  p.temperature = 20.0f;
  p.zaltrium_target_temperature = 20.0f;
  f.particles = {p};
  const std::string text = write_scenario_json(f);
  EXPECT_EQ(text.substr(0, 39), R"({"format_version":1,"name":"n","particl)");
  // Whole floats keep their `.0` while the `life_storage` bytes are plain integers. The life
  // fields are written even when they hold their defaults, although the reader could do without
  // them.
  EXPECT_NE(text.find(
                R"("particles":[{"position":[1.5,-2.0],"velocity":[0.0,0.0],"particle":"sand",)"
                R"("temperature":20.0,"zaltrium_target_temperature":20.0,)"
                R"("zaltrium_decay_elapsed":0.0,"pressure":0.0,"charge":0.0,"theta":0.0,)"
                R"("life_genomic_integrity":0.0,"life_membrane_integrity":0.0,)"
                R"("life_peptide_integrity":0.0,"life_energy":0.0,"life_storage":[0,0,0,0,0,0]}],)"
                R"("bonds":[],"settings":{"gravity_mode":"negative","gravity_strength":1.0,)"),
            std::string::npos)
      << text;
  // The float 0.62f has to come out in its short form; printed with the digits of a double it
  // would read about 0.62000000477.
  EXPECT_NE(text.find(R"("advanced":{"bond_iterations":8,"gravity_opening_angle":0.62,)"
                      R"("phase_checks_per_second":30,"max_substeps":8,"gpu_min_particles":2048,)"
                      R"("min_render_radius":0.0})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("lossy":{"fast_contacts":false,"coarse_thermal":false,)"
                      R"("coarse_charge":false})"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // These 18 characters end with the braces of the settings and of the document, so `sfx_volume`
  // must stay the last setting and `settings` the last member.
  EXPECT_EQ(text.substr(text.size() - 18), R"("sfx_volume":0.0}})");
}

TEST(ScenarioJson, EveryFieldReadsBackBitForBit) {
  const ScenarioFile f = sample_scenario();
  const std::string text = write_scenario_json(f);
  // No white space outside strings: the name holds the only spaces.
  std::string outside = text;
  // The length is that of the escaped name as it stands in the JSON, 18 bytes, not the 15 of the
  // name itself. Erasing only 15 would leave a space behind and fail the next check.
  outside.erase(outside.find("Dam"), std::string_view("Dam \\\"break\\\" \\\\ 2").size());
  EXPECT_EQ(outside.find_first_of(" \t\n\r"), std::string::npos) << outside;
  EXPECT_NE(text.find(R"("name":"Dam \"break\" \\ 2")"), std::string::npos);
  Result<ScenarioFile> back = read_scenario_file(text);
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_scenario(*back, f);

  // Empty lists must be written as `[]` and not dropped, because a document without `particles` is
  // refused.
  ScenarioFile empty;
  Result<ScenarioFile> empty_back = read_scenario_file(write_scenario_json(empty));
  ASSERT_TRUE(empty_back.ok()) << empty_back.error();
  EXPECT_TRUE(empty_back->particles.empty());
  EXPECT_TRUE(empty_back->bonds.empty());
}

TEST(ScenarioJson, RecordsReadFromEitherFormWithDefaults) {
  // Objects with the required keys only, keys in reverse order with an unknown nested key,
  // and the positional form of nine values: all read the same, life fields defaulted.
  const std::string reversed =
      R"({"theta":0,"charge":0,"pressure":0,"zaltrium_decay_elapsed":0,)"
      R"("zaltrium_target_temperature":0,"extra":{"deep":[1,{"x":null}]},"temperature":20,)"
      R"("particle":"sand","velocity":[0,0],"position":[1,2]})";
  const std::string positional = R"([[1,2],[0,0],"sand",20,0,0,0,0,0])";
  const std::string settings_without_defaults = SETTINGS_TEXT;
  // The bond is given by position in all three rounds, so a positional bond is also read next to
  // particles written as objects.
  for (const std::string& p : {particle_text(), reversed, positional}) {
    SCOPED_TRACE(p);
    Result<ScenarioFile> f = read_scenario_file(document("[" + p + "]", R"([[0,0,3]])"));
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_EQ(f->particles.size(), 1u);
    const ScenarioParticle& q = f->particles[0];
    EXPECT_EQ(q.position[1], 2.0f);
    EXPECT_EQ(q.temperature, 20.0f);
    EXPECT_EQ(q.life_energy, 0.0f);
    EXPECT_EQ(q.life_storage, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(f->bonds[0].settle_steps, 3);
    // Settings without their optional keys, performance with its required keys only.
    const ScenarioSettings& s = f->settings;
    // These four are the settings that SETTINGS_TEXT leaves out.
    EXPECT_EQ(s.gravity_falloff, 2.0f);
    EXPECT_EQ(s.collision_heat_strength, 1.0f);
    EXPECT_FALSE(s.water_faded);
    EXPECT_FALSE(s.light_rays_enabled);
    // `advanced` and `lossy` are missing as whole records here, and their fields must still get
    // their own defaults rather than zeros.
    EXPECT_EQ(s.performance.liquid_fidelity, 5);
    EXPECT_EQ(s.performance.advanced.gpu_min_particles, 2048u);
    EXPECT_EQ(s.performance.advanced.gravity_opening_angle, 0.62f);
    EXPECT_FALSE(s.performance.lossy.fast_contacts);
  }
  // Empty object and empty array both give the defaults of the all-optional records.
  for (const char* empty : {"{}", "[]"}) {
    std::string settings = SETTINGS_TEXT;
    // `"performance":{` is 15 characters long, so the offset points just behind the brace, and a
    // replaced length of 0 makes this an insertion. The trailing comma joins the new members to
    // the ones already there.
    settings.replace(settings.find(R"("performance":{)") + 15, 0,
                     std::string(R"("advanced":)") + empty + R"(,"lossy":)" + empty + ",");
    Result<ScenarioFile> f = read_scenario_file(document("[]", "[]", settings));
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->settings.performance.advanced.bond_iterations, 8);
    EXPECT_EQ(f->settings.performance.advanced.max_substeps, 8);
  }
  // Whole numbers read as floats; past the f32 range as an infinity.
  Result<ScenarioFile> big = read_scenario_file(
      document("[" + particle_text().replace(particle_text().find("\"pressure\":0"), 12,
                                             "\"pressure\":1e39") +
               "]"));
  ASSERT_TRUE(big.ok()) << big.error();
  // The largest 32-bit float is about 3.4e38, so 1e39 overflows. The reader accepts it, which
  // means that code needing finite values has to look for them after the read.
  EXPECT_TRUE(std::isinf(big->particles[0].pressure));
}

// Messages are compared in full, so editing a helper text above means counting the columns again.
struct Broken {
  std::string text;
  std::string message;  // the whole error text, position included
};

TEST(ScenarioJson, BrokenDocumentsFailWithTheReadersMessage) {
  const std::string p = particle_text();
  std::string short_settings = SETTINGS_TEXT;
  // Two values in the positional form; the error is placed at the closing bracket, column 68 + 16
  // = 84.
  short_settings = R"(["negative",1.0])";
  std::string no_volume = SETTINGS_TEXT;
  // The 17 characters include the leading comma, so what remains is still well-formed JSON and
  // only the missing field can fail. The document shrinks from 713 to 696 characters, and the
  // error stands at the brace that closes the settings, column 695.
  no_volume.replace(no_volume.find(R"(,"sfx_volume":0.0)"), 17, "");
  const Broken cases[] = {
      {document(R"([[[1,2],[0,0],"sand",20,0,0,0,0]])"),
       "invalid length 8, expected struct ScenarioParticle with 14 elements at line 1 column 75"},
      {R"({"format_version":1,"name":"t","Particles":[],"bonds":[],"settings":)" +
           std::string(SETTINGS_TEXT) + "}",
       "missing field `particles` at line 1 column 713"},
      {R"({"format_version":1,"format_version":1})", "duplicate field `format_version` at line 1 column 36"},
      {document("[" + p + "]", R"([{"first":0,"second":0,"settle_steps":256}])"),
       "invalid value: integer `256`, expected u8 at line 1 column 258"},
      {R"({"format_version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {document("[" + particle_text().replace(particle_text().find("\"temperature\":20"), 16,
                                              "\"temperature\":null") +
                "]"),
       "invalid type: null, expected f32 at line 1 column 115"},
      {document("[]", "[]", short_settings),
       "invalid length 3, expected struct ScenarioSettings with 24 elements at line 1 column 84"},
      {document("[]", "[]", no_volume), "missing field `sfx_volume` at line 1 column 695"},
      {document("[]", "{}"), "invalid type: map, expected a sequence at line 1 column 55"},
      {document("[]") + "x", "trailing characters at line 1 column 714"},
      {document("[]").substr(0, 100), "EOF while parsing a string at line 1 column 100"},
      {"{\"format_version\":1,\"name\":\"a\nb\"}",
       "control character (\\u000A) while parsing a string at line 1 column 30"},
  };
  for (const Broken& c : cases) {
    // Only the start of the text is shown on failure; shorter texts are shown whole.
    SCOPED_TRACE(c.text.substr(0, 120));
    Result<ScenarioFile> f = read_scenario_file(c.text);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), c.message);
  }
}

TEST(ScenarioJson, ADocumentOfTooManyValuesIsRefusedBeforeItTakesTheirMemory) {
  // Two bytes a value: the value count, not the file size, decides the parsed size.
  std::string many = R"({"format_version":1,"extra":[)";
  // The loop adds the permitted number of values and the line after it one more. The text is only
  // about 16 MiB, and the values sit under a key that is not part of the format, so skipped values
  // have to count too.
  for (std::size_t i = 0; i < MAX_SCENARIO_VALUES; ++i) many += "0,";
  many += "0]}";
  Result<ScenarioFile> f = read_scenario_file(many);
  ASSERT_FALSE(f.ok());
  // Only the beginning of the message is compared, which leaves the column open.
  EXPECT_EQ(f.error().rfind("more than 8388608 values in the document at line 1", 0), 0u)
      << f.error();
}

TEST(ScenarioJson, FirstNonFiniteValueNamesTheValue) {
  ScenarioFile f = sample_scenario();
  EXPECT_FALSE(first_non_finite_value(f).has_value());
  f.particles[1].temperature = std::nanf("");
  EXPECT_EQ(first_non_finite_value(f), "`temperature` of particle 1 is not finite (nan)");
  // One value is reported per call, so the particle must be finite again before the setting can be
  // tested on its own.
  f.particles[1].temperature = 1.0f;
  f.settings.gravity_strength = -INFINITY;
  // An empty optional never equals a text, so this also checks that a value was found.
  EXPECT_EQ(first_non_finite_value(f), "setting `gravity_strength` is not finite (-inf)");
}

}  // namespace
}  // namespace sorvane
