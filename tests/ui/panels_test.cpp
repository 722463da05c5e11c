// What the settings panel and the particle info panel show, read from their draw lists
// with a stand-in text measure: the start values of every tab's rows (texts and knob
// positions), the visibility rules of scrolled rows, the status line's cut, and the info
// panel's lines for a tool, a plain particle and a living one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "draw_kinds_fixture.h"
#include "ui/particle_info.h"
#include "ui/settings_panel.h"
#include "ui/settings_rows.h"

namespace sorvane {
namespace {

// Every character 0.5 x size wide, every text 0.7 x size high.
TextExtent fake_extent(std::string_view text, unsigned size) {
  return {0.5f * static_cast<float>(size) * static_cast<float>(text.size()),
          0.7f * static_cast<float>(size)};
}
const TextMeasure MEASURE = &fake_extent;

// A window of 1000 x 800: scale 1, the panel at (260, 100) .. (740, 700).
constexpr LogicalScreen SCREEN{1000.0f, 800.0f};
constexpr float LEFT = 260.0f;
constexpr float TOP = 100.0f;
constexpr float TRACK_X0 = LEFT + 28.0f;
constexpr float TRACK_W = 424.0f;

DrawList panel(const SettingsPanelView& v, float scroll = 0.0f) {
  DrawList list;
  draw_settings_panel(list, SCREEN, scroll, v, MEASURE);
  return list;
}

std::optional<size_t> find_text(const DrawList& l, std::string_view text, size_t from = 0) {
  for (size_t i = from; i < l.commands.size(); ++i) {
    if (l.commands[i].op == DrawOp::Text && l.commands[i].text == text) return i;
  }
  return std::nullopt;
}

// The next text after command i.
std::string text_after(const DrawList& l, size_t i) {
  for (size_t j = i + 1; j < l.commands.size(); ++j) {
    if (l.commands[j].op == DrawOp::Text) return l.commands[j].text;
  }
  return "";
}

// The knob of the slider whose label is command i: the first polygon after it, as a
// fraction of the track.
float knob_after(const DrawList& l, size_t i) {
  for (size_t j = i + 1; j < l.commands.size(); ++j) {
    if (l.commands[j].op == DrawOp::Polygon) return (l.commands[j].a.x - TRACK_X0) / TRACK_W;
  }
  return -1.0f;
}

TEST(SettingsPanel, StartValuesOfEveryRow) {
  struct Row {
    SettingsTab tab;
    const char* label;
    const char* shown;  // value text, ON/OFF or option name
    float knob;         // fraction of the track, or -1 for rows without a knob
    float scroll = 0.0f;  // rows below the body's end need the tab scrolled
  };
  const Row rows[] = {
      {SettingsTab::General, "BORDER", "WALL", -1},
      {SettingsTab::General, "FINITE CANVAS", "ON", -1},
      {SettingsTab::General, "BOTTOM HEAT", "OFF", -1},
      {SettingsTab::General, "PHYSICS RESOLUTION", "3/5", 0.6f},
      {SettingsTab::General, "CANVAS RESOLUTION", "1080P", -1},
      {SettingsTab::General, "ASPECT RATIO", "16:9", -1},
      {SettingsTab::General, "LIGHT RAY SIMULATION", "OFF", -1},
      {SettingsTab::Physics, "GRAVITY MODE", "NEGATIVE (DOWN)", -1},
      {SettingsTab::Physics, "GRAVITY STRENGTH", "1.00x", 0.2f},
      {SettingsTab::Physics, "PARTICLE GRAVITY", "OFF", -1},
      {SettingsTab::Physics, "GRAVITY FALLOFF", "r^-2.00", 0.6f},
      {SettingsTab::Physics, "PRESSURE HEATING", "1.00x", 0.1f},
      {SettingsTab::Physics, "AMBIENT AIR", "20.0 C", 297.0f / 477.0f},
      {SettingsTab::Physics, "MATERIAL REPULSION", "1.00x", 0.5f, 200.0f},
      {SettingsTab::Physics, "COLLISION HEAT", "1.00x", 0.1f, 200.0f},
      {SettingsTab::Physics, "FAST CONTACT SOLVER", "OFF", -1, 502.0f},
      {SettingsTab::Physics, "COARSE LOCAL PHYSICS", "OFF", -1, 502.0f},
      {SettingsTab::Physics, "COARSE GAS CHARGING", "OFF", -1, 502.0f},
      {SettingsTab::Perf, "PHYSICS BUDGET", "12 ms", 8.0f / 28.0f},
      {SettingsTab::Perf, "PARTICLE DETAIL", "Balanced", 0.5f},
      {SettingsTab::Perf, "LIQUID FIDELITY", "5/5", 1.0f},
      {SettingsTab::Perf, "PARTICLE OUTLINES", "ON", -1},
      {SettingsTab::Perf, "LIGHTNING BRANCHES", "ON", -1},
      {SettingsTab::Advanced, "BOND SOLVER ITERATIONS", "8", 0.6f},
      {SettingsTab::Advanced, "GRAVITY OPENING ANGLE", "0.62", 0.27f / 0.65f},
      {SettingsTab::Advanced, "PHASE CHECK RATE", "30 Hz", 25.0f / 55.0f},
      {SettingsTab::Advanced, "MAX STEPS / FRAME", "8", 1.0f},
      {SettingsTab::Advanced, "GPU COMPUTE MINIMUM", "2048 particles", 0.2f},
      {SettingsTab::Advanced, "SMALL-PARTICLE CULLING", "0.00 px", 0.0f},
      {SettingsTab::Gpu, "TARVIK GPU PHYSICS", "OFF", -1},
      {SettingsTab::Gpu, "GPU FLUIDS + HEAT", "OFF", -1},
      {SettingsTab::Gpu, "GPU CIRCLES", "OFF", -1},
  };
  for (const Row& r : rows) {
    SettingsPanelView v;
    v.tab = r.tab;
    const DrawList l = panel(v, r.scroll);
    const std::optional<size_t> at = find_text(l, r.label);
    ASSERT_TRUE(at) << r.label;
    EXPECT_EQ(text_after(l, *at), r.shown) << r.label;
    if (r.knob >= 0.0f) {
      EXPECT_NEAR(knob_after(l, *at), r.knob, 1e-5f) << r.label;
    }
  }
}

TEST(SettingsPanel, ValueTextsAndKnobsAtTheSlidersEnds) {
  struct Case {
    const char* label;
    SettingsPanelView view;
    const char* value;
    float knob;
  };
  SettingsPanelView cold;
  cold.tab = SettingsTab::Physics;
  cold.ambient_temperature = -277.0f;
  SettingsPanelView hot = cold;
  hot.ambient_temperature = 200.0f;
  SettingsPanelView beyond = cold;
  beyond.gravity_strength = 6.5f;  // 1.3 of the track: the PHYSICS rows stop at its end
  SettingsPanelView culling;
  culling.tab = SettingsTab::Advanced;
  culling.advanced.min_render_radius = 1.95f;  // 1.3 of the track: the indexed rows do not
  SettingsPanelView between = culling;
  between.advanced.gpu_min_particles = 1000;  // from a file, between the slider's steps
  const Case cases[] = {
      {"AMBIENT AIR", cold, "-277.0 C", 0.0f},
      {"AMBIENT AIR", hot, "200.0 C", 1.0f},
      {"GRAVITY STRENGTH", beyond, "6.50x", 1.0f},
      {"SMALL-PARTICLE CULLING", culling, "1.95 px", 1.3f},
      {"GPU COMPUTE MINIMUM", between, "1000 particles", 488.0f / 7680.0f},
  };
  for (const Case& c : cases) {
    const DrawList l = panel(c.view);
    const std::optional<size_t> at = find_text(l, c.label);
    ASSERT_TRUE(at) << c.label;
    EXPECT_EQ(text_after(l, *at), c.value) << c.label;
    EXPECT_NEAR(knob_after(l, *at), c.knob, 1e-5f) << c.label;
  }
}

TEST(SettingsPanel, ScrolledRowsShowOnlyWhenWhollyInsideTheBody) {
  SettingsPanelView v;
  v.tab = SettingsTab::Physics;
  const DrawList top = panel(v, 0.0f);
  EXPECT_TRUE(find_text(top, "GRAVITY STRENGTH"));
  EXPECT_FALSE(find_text(top, "APPLY 10K FAST PRESET"));
  EXPECT_FALSE(find_text(top, "FAST CONTACT SOLVER"));

  const DrawList bottom = panel(v, 502.0f);
  EXPECT_FALSE(find_text(bottom, "GRAVITY STRENGTH"));
  for (const char* shown : {"LOSSY PHYSICS OPTIMIZATIONS", "APPLY 10K FAST PRESET",
                            "FAST CONTACT SOLVER", "COARSE LOCAL PHYSICS", "COARSE GAS CHARGING",
                            "30 Hz, quarter of gas pairs, compensated charge yield."}) {
    EXPECT_TRUE(find_text(bottom, shown)) << shown;
  }
  // The gravity-mode button has no visibility test: drawn before the frame, which covers it.
  const std::optional<size_t> caption = find_text(bottom, "GRAVITY MODE");
  const std::optional<size_t> title = find_text(bottom, "SETTINGS");
  ASSERT_TRUE(caption && title);
  EXPECT_LT(*caption, *title);

  // The preset button is drawn exactly where it takes clicks: its row is 756 .. 800.
  const std::optional<size_t> preset = find_text(bottom, "APPLY 10K FAST PRESET");
  const DrawCommand& box = bottom.commands[*preset - 2];
  EXPECT_EQ(box.op, DrawOp::Rect);
  EXPECT_FLOAT_EQ(box.a.y, TOP - 502.0f + 756.0f);
  EXPECT_FLOAT_EQ(box.b.y, TOP - 502.0f + 800.0f);

  // ADVANCED: row 4 (top 148) vanishes once its label could reach into the header.
  SettingsPanelView a;
  a.tab = SettingsTab::Advanced;
  EXPECT_TRUE(find_text(panel(a, 30.0f), "BOND SOLVER ITERATIONS"));
  EXPECT_FALSE(find_text(panel(a, 31.0f), "BOND SOLVER ITERATIONS"));
}

TEST(SettingsPanel, OpenListsAreDrawnOverTheFrame) {
  SettingsPanelView v;
  v.resolution_list_open = true;
  const DrawList l = panel(v, 64.0f);
  const std::optional<size_t> footer = find_text(l, "Scroll for more settings");
  const std::optional<size_t> first = find_text(l, "720P");
  const std::optional<size_t> last = find_text(l, "128K");
  ASSERT_TRUE(footer && first && last);
  EXPECT_GT(*first, *footer);
  // Kept inside the panel whatever the scroll: the list starts at top + 320.
  const DrawCommand& entry = l.commands[*first - 2];
  EXPECT_FLOAT_EQ(entry.a.y, TOP + 320.0f);
  // The current value's entry stands out.
  const DrawCommand& current = l.commands[*find_text(l, "1080P", *first) - 2];
  EXPECT_NE(current.color, entry.color);
  EXPECT_EQ(text_after(l, *find_text(l, "CANVAS RESOLUTION")), "1080P");
  // Its button shows the list open.
  EXPECT_TRUE(find_text(l, "^"));
}

TEST(SettingsPanel, GpuTabCutsTheStatusAndTellsWhenGpuPhysicsIsUnavailable) {
  SettingsPanelView v;
  v.tab = SettingsTab::Gpu;
  const std::string long_status(100, 'x');  // 700 wide at size 14; 424 fits 60 characters
  v.status = long_status;
  v.gpu_physics_available = false;
  DrawList l = panel(v);
  EXPECT_TRUE(find_text(l, std::string(60, 'x')));
  EXPECT_TRUE(find_text(l, "Tarvik GPU is unavailable on this device."));

  v.gpu_physics_available = true;
  v.gpu_physics = true;
  v.status = "CPU physics mode";
  l = panel(v);
  EXPECT_TRUE(find_text(l, "CPU physics mode"));
  EXPECT_FALSE(find_text(l, "Tarvik GPU is unavailable on this device."));
  EXPECT_EQ(text_after(l, *find_text(l, "TARVIK GPU PHYSICS")), "ON");
}

TEST(SettingsPanel, PublishesTheContentHeightOfTheTabItDraws) {
  SettingsPanelView v;
  v.tab = SettingsTab::Physics;
  (void)panel(v, 12.0f);
  EXPECT_EQ(current_settings_scroll().content_height, 1072.0f);
  v.tab = SettingsTab::Gpu;
  (void)panel(v, 12.0f);
  EXPECT_EQ(current_settings_scroll().content_height, 634.0f);
}

// rock, and cell (a living kind: its special behaviour in any letter case).
ParticleRegistry info_kinds() {
  const std::string particles =
      "[" + test::draw_kind("rock", "[0.5, 0.25, 0.75, 1.0]", 1.5f) + "," +
      R"({"id": "cell", "name": "CELL", "category": "solid", "tool_visible": true,
          "color": [0.2, 0.9, 0.3, 1.0], "render_layer": 0, "behavior": {}, "mass": 1,
          "temperature_conductance": 1, "special_behaviors": ["Life"],
          "size": {"collision_radius": 0.3, "visual_radius": 0.5}}])";
  const std::string categories =
      R"([{"id": "solid", "name": "SOLID", "color": [0, 0, 0, 1], "order": 0}])";
  Result<ParticleRegistry> r = load_registry(RegistryTexts{particles, categories, "[]", "[]"});
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

std::vector<std::string> info_texts(const ParticleRegistry& reg, const Particle* p) {
  DrawList l;
  draw_particle_info(l, {400.0f, 600.0f}, Tool{}, p, 20.0f, reg);
  std::vector<std::string> texts;
  for (const DrawCommand& c : l.commands) {
    if (c.op == DrawOp::Text) texts.push_back(c.text);
  }
  return texts;
}

TEST(ParticleInfo, LinesForTheToolAPlainParticleAndALivingOne) {
  const ParticleRegistry reg = info_kinds();
  using Lines = std::vector<std::string>;
  EXPECT_EQ(info_texts(reg, nullptr),
            (Lines{"PARTICLE INFO", "TYPE           DRAG", "PRESSURE       0.00",
                   "TEMPERATURE    20.0 C", "CHARGE         0.0000"}));

  Particle rock;
  rock.kind = "rock";
  rock.temperature = -3.25f;
  rock.pressure = 1.005f;
  rock.charge = 0.5f;
  EXPECT_EQ(info_texts(reg, &rock),
            (Lines{"PARTICLE INFO", "TYPE           rock", "PRESSURE       1.00",
                   "TEMPERATURE    -3.2 C", "CHARGE         0.5000"}));

  Particle cell;
  cell.kind = "cell";
  cell.temperature = 20.0f;
  cell.life_genomic_integrity = 0.875f;
  cell.life_membrane_integrity = 1.0f;
  cell.life_peptide_integrity = 0.5f;
  cell.life_energy = -3.0f;
  cell.life_storage = {3, 0, 2, 0, 0, 1};
  EXPECT_EQ(info_texts(reg, &cell),
            (Lines{"PARTICLE INFO", "TYPE           CELL", "PRESSURE       0.00",
                   "TEMPERATURE    20.0 C", "CHARGE         0.0000", "LIFE INTERNAL STATE",
                   "GENOMIC        0.88", "MEMBRANE       1.00", "PEPTIDE        0.50",
                   "ENERGY         0.00", "STORAGE        6/20"}));
  // The counters add up as one byte.
  cell.life_storage = {200, 100, 0, 0, 0, 0};
  EXPECT_EQ(info_texts(reg, &cell).back(), "STORAGE        44/20");
}

TEST(ParticleInfo, PanelHangsFromTheRightEdgeAndTypeLineTakesTheKindsColour) {
  const ParticleRegistry reg = info_kinds();
  Particle rock;
  rock.kind = "rock";
  DrawList l;
  draw_particle_info(l, {400.0f, 600.0f}, Tool{}, &rock, 20.0f, reg);
  const DrawCommand& fill = l.commands.front();
  EXPECT_EQ(fill.a, glm::vec2(152.0f, 72.0f));
  EXPECT_EQ(fill.b, glm::vec2(382.0f, 398.0f));
  const DrawCommand& type = l.commands[*find_text(l, "TYPE           rock")];
  EXPECT_EQ(type.color, (Color{0.5f, 0.25f, 0.75f, 1.0f}));
  EXPECT_EQ(type.a, glm::vec2(168.0f, 136.0f));
  // No separator line for a kind that does not live.
  for (const DrawCommand& c : l.commands) EXPECT_NE(c.op, DrawOp::Line);
}

}  // namespace
}  // namespace sorvane
