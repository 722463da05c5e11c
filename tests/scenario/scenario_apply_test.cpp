// Loading: a valid scenario replaces the world and the settings with their clamps; a
// damaged one (read or checked) changes nothing at all, compared field by field.
#include "scenario/scenario_apply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "particle_data/particle_registry.h"
#include "rigid_bodies/body_readback.h"
#include "rigid_bodies/particle_bodies.h"
#include "scenario/scenario_fixture.h"
#include "scenario/scenario_json.h"

namespace sorvane {
namespace {

using testing::sample_scenario;
using testing::same_bits;

// Everything a load may change, as the frame loop keeps it.
struct LiveState {
  // Many of these starting values differ from what the sample scenario sets (gravity mode negative
  // against radial, canvas resolution 1 against 3, physics resolution 3 against 4), so a setting
  // the load passes over keeps a value the checks can tell apart.
  World world = make_world();
  GravityMode gravity_mode = GravityMode::negative;
  bool infinite_canvas = false;
  uint8_t border_mode = 0;
  uint8_t canvas_resolution = 1;
  uint8_t canvas_aspect_ratio = 0;
  WorldBounds bounds;
  bool particle_gravity_enabled = false;
  float ambient_temperature = 20.0f;
  float pressure_heating_strength = 1.0f;
  float material_repulsion_strength = 1.0f;
  float collision_heat_strength = 1.0f;
  bool bottom_heat_enabled = false;
  bool gases_faded = false;
  bool water_faded = false;
  bool light_rays_enabled = false;
  bool grid_mode = false;
  float brush_radius = 3.5f;
  uint8_t physics_resolution = 3;
  uint8_t pending_physics_resolution = 3;
  // Starts true, so the valid load's check for false shows that the load clears it.
  bool physics_resolution_changed = true;
  ToolCategory selected_category;
  Tool selected_tool;
  LossyPhysicsSettings lossy;
  AdvancedPerformanceSettings advanced;
  float physics_budget_ms = 12.0f;
  uint8_t render_detail = 1;
  uint8_t liquid_fidelity = 5;
  bool particle_outlines = true;
  bool lightning_detail = true;
  bool gpu_rendering = true;
  bool gpu_physics = false;
  bool gpu_fluid_forces = false;
  // Stays false in these tests: the case that asks for both GPU switches counts on it to find them
  // off after the load.
  bool gpu_physics_available = false;
  float sfx_volume = 0.0f;
  tarvik::BatchedWorld rigid_bodies;

  // What a load writes through the returned targets lands in this object, which is how the tests
  // see the result, so the object has to outlive them.
  ScenarioApplyTargets targets() {
    // The members are matched by position, and long runs of them share a type (bool, float,
    // uint8_t), so two swapped neighbours would still compile. The function at the end gives 1/30
    // for 0 and 1/150 for 4.
    return ScenarioApplyTargets{
        world, gravity_mode, infinite_canvas, border_mode, canvas_resolution,
        canvas_aspect_ratio, bounds, particle_gravity_enabled, ambient_temperature,
        pressure_heating_strength, material_repulsion_strength, collision_heat_strength,
        bottom_heat_enabled, gases_faded, water_faded, light_rays_enabled, grid_mode,
        brush_radius, physics_resolution, pending_physics_resolution,
        physics_resolution_changed, selected_category, selected_tool, lossy, advanced,
        physics_budget_ms, render_detail, liquid_fidelity, particle_outlines, lightning_detail,
        gpu_rendering, gpu_physics, gpu_fluid_forces, gpu_physics_available, sfx_volume,
        rigid_bodies, [](uint8_t r) { return 1.0f / (30.0f + 30.0f * r); }};
  }
};

// A live state with some particles and a bond of its own, to see that a failure leaves it.
LiveState populated_state() {
  LiveState s;
  Particle p;
  // The id comes from the registry, so two states built here hold the same kind and
  // expect_unchanged can compare their particles byte by byte.
  p.kind = *ParticleRegistry::canonical_id("stone");
  p.temperature = 55.0f;
  p.position = {1.0f, 1.0f};
  s.world.particles.push_back(p);
  p.position = {1.9f, 1.0f};
  s.world.particles.push_back(p);
  // One bond is held in three places that have to agree: the list of pairs, a count for each
  // particle, and each particle's slots with the index of its partner.
  s.world.bonds.push_back(Bond{0, 1, 4});
  s.world.bond_counts = {1, 1};
  BondSlots a;
  // The slots a particle does not use must read as NO_BOND_PARTNER, so the whole array is filled
  // before the one partner is written.
  a.fill(NO_BOND_PARTNER);
  a[0] = 1;
  BondSlots b;
  b.fill(NO_BOND_PARTNER);
  b[0] = 0;
  s.world.bond_slots = {a, b};
  // From here on the values are neither the sample's nor the defaults of LiveState: a failed load
  // must leave them, and the valid one must replace them (gravity 3 by 2.5, volume 0.4 by 0.8,
  // MOVE by HEAT).
  s.world.paused = true;
  s.world.gravity_strength = 3.0f;
  s.brush_radius = 9.0f;
  s.sfx_volume = 0.4f;
  s.selected_tool = *Tool::find_by_name("MOVE");
  // Built last, since the bodies are made from the particles the world has by now.
  s.rigid_bodies = build_rbd_state(s.world, s.bounds, 1.0f / 90.0f);
  return s;
}

// The size checks are ASSERTs because what follows them reads b as far as a's size; a failed one
// leaves this function, and the caller goes on.
void expect_unchanged(const LiveState& a, const LiveState& b) {
  ASSERT_EQ(a.world.particles.size(), b.world.particles.size());
  // Compares raw bytes, so even a change from 0 to -0 in a float counts as a difference.
  EXPECT_EQ(std::memcmp(a.world.particles.data(), b.world.particles.data(),
                        a.world.particles.size() * sizeof(Particle)),
            0);
  ASSERT_EQ(a.world.bonds.size(), b.world.bonds.size());
  for (std::size_t i = 0; i < a.world.bonds.size(); ++i) {
    EXPECT_EQ(a.world.bonds[i].first, b.world.bonds[i].first);
    EXPECT_EQ(a.world.bonds[i].second, b.world.bonds[i].second);
  }
  EXPECT_EQ(a.world.bond_counts, b.world.bond_counts);
  EXPECT_EQ(a.world.bond_slots, b.world.bond_slots);
  EXPECT_EQ(a.world.paused, b.world.paused);
  EXPECT_TRUE(same_bits(a.world.gravity_strength, b.world.gravity_strength));
  EXPECT_EQ(a.gravity_mode, b.gravity_mode);
  EXPECT_EQ(a.infinite_canvas, b.infinite_canvas);
  EXPECT_EQ(a.border_mode, b.border_mode);
  EXPECT_EQ(a.canvas_resolution, b.canvas_resolution);
  EXPECT_EQ(a.canvas_aspect_ratio, b.canvas_aspect_ratio);
  EXPECT_TRUE(same_bits(a.bounds.half_width, b.bounds.half_width));
  EXPECT_EQ(a.ambient_temperature, b.ambient_temperature);
  EXPECT_EQ(a.brush_radius, b.brush_radius);
  EXPECT_EQ(a.physics_resolution, b.physics_resolution);
  EXPECT_EQ(a.physics_resolution_changed, b.physics_resolution_changed);
  EXPECT_TRUE(a.selected_tool == b.selected_tool);
  EXPECT_EQ(a.render_detail, b.render_detail);
  EXPECT_EQ(a.sfx_volume, b.sfx_volume);
  // The bodies are compared by their number alone.
  EXPECT_EQ(live_body_count(a.rigid_bodies), live_body_count(b.rigid_bodies));
}

// Reading and applying report through the same Status, so a case need not say which of them should
// refuse it. When reading fails, apply_scenario is not called at all.
Status load(std::string_view text, LiveState& s) {
  Result<ScenarioFile> f = read_scenario_file(text);
  if (!f.ok()) return std::move(f).take_error();
  return apply_scenario(std::move(*f), s.targets());
}

// Either function may be null. The text edit is for what the records cannot hold, such as a string
// in place of a number or a file cut in half.
struct Damaged {
  const char* what;
  std::function<void(ScenarioFile&)> damage;  // applied to the sample before writing
  std::function<void(std::string&)> edit;     // applied to the written text
  std::string message;                        // the start of the error text
};

TEST(ScenarioApply, DamagedFilesChangeNothing) {
  // Replaces the first value of `key` (up to the next comma or bracket) by `value`.
  auto set_text = [](std::string key, std::string value) {
    // Captures by value, because the returned function runs long after the parameters of set_text
    // are gone.
    return [key, value](std::string& t) {
      // Steps over the key, its two quotes and the colon: 6 + 3 = 9 characters for "charge". The
      // text must contain the key, with no space before the colon; the first match is the one
      // edited.
      const std::size_t at = t.find("\"" + key + "\":") + key.size() + 3;
      // For a position the value starts at its bracket and ends at the first comma, so only the
      // bracket and the first coordinate are replaced. That is why the case passes "[1e39" with no
      // closing bracket.
      t.replace(at, t.find_first_of(",]}", at) - at, value);
    };
  };
  // The cases lean on the sample: it has three particles, so 3 is the first index past the end; 0
  // and 2 are stone and sand, a pair with no bond rule; and {1, 0} is its own bond 0-1 with the
  // ends swapped. The number 1e39 is beyond the largest float, about 3.4e38. Names are matched
  // with their case: "sand" loads, "Sand" does not.
  const Damaged cases[] = {
      {"truncated", nullptr, [](std::string& t) { t.resize(t.size() / 2); }, "EOF while parsing"},
      {"wrong type", nullptr, set_text("charge", R"("x")"),
       "invalid type: string \"x\", expected f32 at line 1"},
      {"unknown kind", [](ScenarioFile& f) { f.particles[2].particle = "Sand"; }, nullptr,
       "unknown particle `Sand`"},
      {"non-finite position", nullptr, set_text("position", "[1e39"),
       "scenario contains non-finite particle state"},
      {"non-finite setting", nullptr,
       set_text("gravity_strength", "-1e39"),
       "scenario contains a non-finite setting `gravity_strength`"},
      {"version 2", [](ScenarioFile& f) { f.format_version = 2; }, nullptr,
       "unsupported scenario version"},
      {"bond to itself", [](ScenarioFile& f) { f.bonds[0].second = 0; }, nullptr,
       "scenario contains an invalid bond index"},
      {"bond past the end", [](ScenarioFile& f) { f.bonds[0].second = 3; }, nullptr,
       "scenario contains an invalid bond index"},
      {"bond without a rule", [](ScenarioFile& f) { f.bonds.push_back({0, 2, 0}); }, nullptr,
       "scenario contains a bond with no authored bond rule"},
      {"reversed duplicate", [](ScenarioFile& f) { f.bonds.push_back({1, 0, 0}); }, nullptr,
       "scenario contains a duplicate bond"},
      {"bond limit", [](ScenarioFile& f) {
         // All three become one kind that bonds with itself, so that the missing rule between
         // stone and sand does not refuse the file first.
         for (ScenarioParticle& p : f.particles) p.particle = "quantium";
         f.bonds = {{0, 1, 0}, {0, 2, 0}, {1, 2, 0}};
         // Copied after the kinds were changed, so the fourth particle is quantium too, and index
         // 3 in the next bond is valid.
         f.particles.push_back(f.particles[0]);
         // Particle 0 now has three bonds (to 1, 2 and 3), while 1 and 2 have two and 3 has one,
         // so it is particle 0 that goes over the limit.
         f.bonds.push_back({3, 0, 0});
       },
       nullptr, "scenario exceeds a particle bond limit"},
      {"border mode", [](ScenarioFile& f) { f.settings.border_mode = "Wall"; }, nullptr,
       "invalid border mode"},
      {"canvas mode", [](ScenarioFile& f) { f.settings.canvas_mode = "Infinite"; }, nullptr,
       "invalid canvas mode"},
      {"aspect", [](ScenarioFile& f) { f.settings.canvas_aspect_ratio = "round"; }, nullptr,
       "invalid aspect ratio"},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.what);
    ScenarioFile f = sample_scenario();
    // Calling an empty std::function throws, hence the test here and before the edit. The damage
    // has to come before the writing and the edit after it.
    if (c.damage) c.damage(f);
    std::string text = write_scenario_json(f);
    if (c.edit) c.edit(text);
    LiveState before = populated_state();
    LiveState live = populated_state();
    Status s = load(text, live);
    ASSERT_FALSE(s.ok());
    // Only the start is compared, so a case can leave out what follows, such as the place in the
    // text. An error shorter than the expected start fails as well.
    EXPECT_EQ(s.error().substr(0, c.message.size()), c.message) << s.error();
    expect_unchanged(before, live);
  }
}

TEST(ScenarioApply, TooManyParticlesFailsAtOneMoreThanTheLimit) {
  ScenarioFile f;
  ScenarioParticle p;
  p.particle = "sand";
  f.particles.assign(MAX_PARTICLES + 1, p);
  LiveState live = populated_state();
  // Passes a copy, because f is used again below with one particle fewer.
  Status s = apply_scenario(f, live.targets());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "scenario has too many particles");
  EXPECT_EQ(live.world.particles.size(), 2u);
  f.particles.pop_back();
  // Exactly MAX_PARTICLES is still accepted, which fixes the limit as inclusive.
  EXPECT_TRUE(apply_scenario(std::move(f), live.targets()).ok());
  EXPECT_EQ(live.world.particles.size(), MAX_PARTICLES);
}

TEST(ScenarioApply, ValidScenarioReplacesWorldAndSettings) {
  LiveState live = populated_state();
  const ScenarioFile f = sample_scenario();
  ASSERT_TRUE(apply_scenario(f, live.targets()).ok());
  const World& w = live.world;
  ASSERT_EQ(w.particles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const ScenarioParticle& s = f.particles[i];
    const Particle& p = w.particles[i];
    EXPECT_EQ(p.kind, s.particle);
    // Compares addresses, not letters: the kind must point at the registry's text, because the
    // scenario's own string is gone once the scenario is destroyed.
    EXPECT_EQ(p.kind.data(), ParticleRegistry::canonical_id(s.particle)->data())
        << "the registry's own id";
    EXPECT_TRUE(same_bits(p.position.x, s.position[0]));
    EXPECT_TRUE(same_bits(p.velocity.y, s.velocity[1]));
    EXPECT_TRUE(same_bits(p.zaltrium_decay_elapsed, s.zaltrium_decay_elapsed));
    EXPECT_TRUE(same_bits(p.pressure, s.pressure));
    EXPECT_EQ(p.life_storage, s.life_storage);
    EXPECT_FALSE(p.held);
  }
  ASSERT_EQ(w.bonds.size(), 1u);
  EXPECT_EQ(w.bonds[0].settle_steps, 7);
  // Counts and slots follow from the single bond 0-1: each end names the other, and the sand has
  // no partner.
  EXPECT_EQ(w.bond_counts, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(w.bond_slots[0][0], 1u);
  EXPECT_EQ(w.bond_slots[1][0], 0u);
  EXPECT_EQ(w.bond_slots[2][0], NO_BOND_PARTNER);
  EXPECT_FALSE(w.paused);
  EXPECT_EQ(w.gravity_strength, 2.5f);
  EXPECT_EQ(w.time_scale, 0.5f);
  EXPECT_EQ(live.gravity_mode, GravityMode::radial);
  // The sample's names arrive as indices: "void" as 2, "4k" as 3 and "1:1" as 5. The bounds must
  // then be those of the same two presets.
  EXPECT_EQ(live.border_mode, 2);
  EXPECT_EQ(live.canvas_resolution, 3);
  EXPECT_EQ(live.canvas_aspect_ratio, 5);
  EXPECT_EQ(live.bounds.border_mode, BorderMode::void_border);
  EXPECT_EQ(live.bounds.half_width, from_presets(3, 5).half_width);
  EXPECT_EQ(live.physics_resolution, 4);
  EXPECT_EQ(live.pending_physics_resolution, 4);
  // Although the load moved the resolution from 3 to 4, no change is left pending.
  EXPECT_FALSE(live.physics_resolution_changed);
  EXPECT_TRUE(live.selected_tool == *Tool::find_by_name("HEAT"));
  EXPECT_EQ(live.advanced.max_substeps, 3);
  EXPECT_EQ(live.sfx_volume, 0.8f);
  // One body for each of the three particles, besides four that belong to none.
  EXPECT_EQ(live_body_count(live.rigid_bodies), 4u + 3u);
}

// The change is made in the record and applied without going through text, so a case can use
// INFINITY, which JSON has no number for.
struct Clamp {
  const char* what;
  std::function<void(ScenarioFile&)> set;
  std::function<void(const LiveState&)> check;
};

TEST(ScenarioApply, SettingsAreBroughtIntoTheirRanges) {
  const Clamp cases[] = {
      {"physics resolution 9", [](ScenarioFile& f) { f.settings.physics_resolution = 9; },
       [](const LiveState& s) { EXPECT_EQ(s.physics_resolution, 5); }},
      {"brush radius 0 and volume 2",
       [](ScenarioFile& f) {
         f.settings.brush_radius = 0.0f;
         f.settings.sfx_volume = 2.0f;
       },
       [](const LiveState& s) {
         EXPECT_EQ(s.brush_radius, 0.66f);
         EXPECT_EQ(s.sfx_volume, 1.0f);
       }},
      {"brush radius 1000, volume -1, falloff 0, collision heat 50",
       [](ScenarioFile& f) {
         f.settings.brush_radius = 1000.0f;
         f.settings.sfx_volume = -1.0f;
         f.settings.gravity_falloff = 0.0f;
         f.settings.collision_heat_strength = 50.0f;
       },
       [](const LiveState& s) {
         EXPECT_EQ(s.brush_radius, 240.0f);
         EXPECT_EQ(s.sfx_volume, 0.0f);
         // The falloff is held between 0.5 and 3: the next case shows infinity brought down to 3,
         // where an infinite gravity_strength is refused.
         EXPECT_EQ(s.world.gravity_falloff, 0.5f);
         EXPECT_EQ(s.collision_heat_strength, 10.0f);
         // The strength is kept both in the live settings and in the world, and the two must
         // receive the same clamped value.
         EXPECT_EQ(s.world.collision_heat_strength, 10.0f);
       }},
      {"infinite falloff", [](ScenarioFile& f) { f.settings.gravity_falloff = INFINITY; },
       [](const LiveState& s) { EXPECT_EQ(s.world.gravity_falloff, 3.0f); }},
      {"liquid fidelity 200 and render detail 9",
       [](ScenarioFile& f) {
         f.settings.performance.liquid_fidelity = 200;
         f.settings.performance.render_detail = 9;
       },
       [](const LiveState& s) {
         EXPECT_EQ(s.liquid_fidelity, 5);
         EXPECT_EQ(s.render_detail, 2) << "the drawing and the panel know three levels";
       }},
      {"advanced", [](ScenarioFile& f) {
         // Filled by position. The first three values and the last are too high and come down to
         // their upper limits; the 1 and the 0 are too low and come up to 2 and 5.
         f.settings.performance.advanced = {100000, INFINITY, 2.0f, 1, 0, 9};
       },
       [](const LiveState& s) {
         EXPECT_EQ(s.advanced.gpu_min_particles, 8192u);
         EXPECT_EQ(s.advanced.gravity_opening_angle, 0.62f);
         EXPECT_EQ(s.advanced.min_render_radius, 1.5f);
         EXPECT_EQ(s.advanced.bond_iterations, 2);
         EXPECT_EQ(s.advanced.phase_checks_per_second, 5);
         EXPECT_EQ(s.advanced.max_substeps, 8);
       }},
      {"circular infinite canvas",
       [](ScenarioFile& f) {
         // The two settings exclude each other, and the circular shape wins: the canvas ends up
         // finite.
         f.settings.canvas_mode = "infinite";
         f.settings.canvas_aspect_ratio = "circular";
       },
       [](const LiveState& s) {
         EXPECT_FALSE(s.infinite_canvas);
         EXPECT_EQ(s.canvas_aspect_ratio, 8);
         EXPECT_TRUE(s.bounds.circular);
         EXPECT_FALSE(s.bounds.infinite);
       }},
      {"GPU switches where unavailable",
       [](ScenarioFile& f) {
         f.settings.performance.gpu_physics = true;
         f.settings.performance.gpu_fluid_forces = true;
       },
       [](const LiveState& s) {
         EXPECT_FALSE(s.gpu_physics);
         EXPECT_FALSE(s.gpu_fluid_forces);
       }},
      {"temperatures past the limits",
       [](ScenarioFile& f) {
         // Finite temperatures out of range are clamped to 100000 either way, not refused like a
         // non-finite position.
         f.particles[0].temperature = 250000.0f;
         f.particles[1].temperature = -300000.0f;
       },
       [](const LiveState& s) {
         EXPECT_EQ(s.world.particles[0].temperature, 100000.0f);
         EXPECT_EQ(s.world.particles[1].temperature, -100000.0f);
       }},
      {"unknown tool and category keep the live ones",
       [](ScenarioFile& f) {
         // Unknown names are no error here, unlike an unknown border mode. MOVE is the tool of
         // populated_state, so the sample's HEAT must not show up either.
         f.settings.selected_tool = "nothing";
         f.settings.selected_category = "Liquid";
       },
       [](const LiveState& s) { EXPECT_TRUE(s.selected_tool == *Tool::find_by_name("MOVE")); }},
      {"rotate finds the mix tool", [](ScenarioFile& f) { f.settings.selected_tool = "rotate"; },
       [](const LiveState& s) { EXPECT_TRUE(s.selected_tool == *Tool::find_by_name("MIX")); }},
  };
  for (const Clamp& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scenario and a new live state for each case, so no clamp carries over into the next.
    ScenarioFile f = sample_scenario();
    c.set(f);
    LiveState live = populated_state();
    Status s = apply_scenario(std::move(f), live.targets());
    ASSERT_TRUE(s.ok()) << s.error();
    c.check(live);
  }
}

}  // namespace
}  // namespace sorvane
