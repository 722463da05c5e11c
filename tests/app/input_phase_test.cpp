// The input phase over a whole application state: wheel routing, panning, the palette's
// press, the shortcuts, copy and paste with its pause and rigid bodies, and the pointer
// tools' rigid-body follow-up.
#include <gtest/gtest.h>

#include <cmath>

#include "app/copy_paste_step.h"
#include "app/frame_drawing.h"
#include "app/input_phase.h"
#include "app/pointer_tool.h"
#include "headless_app.h"
#include "rigid_bodies/body_readback.h"
#include "ui/palette_layout.h"

namespace sorvane {
namespace {

// The frame top as the frame loop runs it, for a pointer at (x, y) in an 800 x 600 window.
void frame_top(AppState& app, float x, float y, const FrameInput& in) {
  app.input = in;
  app.input.mouse_x = x;
  app.input.mouse_y = y;
  app.mouse_delta = glm::vec2{x, y} - app.mouse;
  app.mouse = {x, y};
  app.pointer_ui = app.mouse / ui_scale(LogicalScreen{800.0f, 600.0f});
  app.frame_dt = 1.0f / 60.0f;
  app.ui_click_consumed = false;
}

// The input steps of one frame, in frame order, then the pointer tool.
void input_frame(AppState& app, float x, float y, const FrameInput& in) {
  frame_top(app, x, y, in);
  read_copy_paste_keys(app);
  copy_and_paste(app);
  camera_and_wheel(app);
  palette_click(app);
  keyboard_shortcuts(app);
  apply_pointer_tool(app, pointer_world_point(app));
}

FrameInput keys(std::initializer_list<Key> down, std::initializer_list<Key> pressed = {}) {
  FrameInput in;
  for (Key k : down) in.keys_down[static_cast<std::size_t>(k)] = true;
  for (Key k : pressed) {
    in.keys_down[static_cast<std::size_t>(k)] = true;
    in.keys_pressed[static_cast<std::size_t>(k)] = true;
  }
  update_modifiers(in);
  return in;
}

TEST(InputPhase, WheelGoesToThePanelTheBrushOrTheZoom) {
  struct Case {
    const char* what;
    bool settings_open, locked, edit, shift;
    float x, y;  // pointer; the settings panel spans x 160..640 at 800 x 600 (scale 0.96)
    bool zooms, brush, scrolls;
  };
  const Case cases[] = {
      {"plain", false, false, false, false, 100, 300, true, false, false},
      {"with Shift", false, false, false, true, 100, 300, false, true, false},
      {"locked", false, true, false, false, 100, 300, false, false, false},
      {"copy or paste mode", false, false, true, false, 100, 300, false, false, false},
      {"panel open, over it", true, false, false, false, 400, 300, false, false, true},
      {"panel open, elsewhere", true, false, false, false, 50, 300, false, false, false},
      {"panel open, locked", true, true, false, false, 400, 300, false, false, false},
      {"panel open, mode active", true, false, true, false, 400, 300, false, false, true},
  };
  for (const Case& c : cases) {
    HeadlessApp h;
    AppState& app = h.app;
    app.settings_open = c.settings_open;
    app.input_locked = c.locked;
    app.edit_active = c.edit;
    app.settings_scroll = 40.0f;
    FrameInput in = keys(c.shift ? std::initializer_list<Key>{Key::LeftShift} : std::initializer_list<Key>{});
    in.wheel = -1.0f;
    frame_top(app, c.x, c.y, in);
    camera_and_wheel(app);
    EXPECT_EQ(app.camera.zoom != 7.5f, c.zooms) << c.what;
    EXPECT_EQ(app.brush_radius != 3.5f, c.brush) << c.what;
    EXPECT_EQ(app.settings_scroll, c.scrolls ? 64.0f : 40.0f) << c.what << ": 32 per notch, at most 64";
  }
}

TEST(InputPhase, MiddleButtonPansUnlessBlocked) {
  struct Case {
    bool locked, edit, settings_open, pans;
  };
  const Case cases[] = {{false, false, false, true}, {true, false, false, false},
                        {false, true, false, false}, {false, false, true, false}};
  for (const Case& c : cases) {
    HeadlessApp h;
    h.app.mouse = {400.0f, 300.0f};
    h.app.input_locked = c.locked;
    h.app.edit_active = c.edit;
    h.app.settings_open = c.settings_open;
    FrameInput in;
    in.middle_down = true;
    frame_top(h.app, 475.0f, 300.0f, in);  // 75 pixels right = 10 units at zoom 7.5
    camera_and_wheel(h.app);
    EXPECT_FLOAT_EQ(h.app.camera.center_x, c.pans ? -10.0f : 0.0f);
  }
}

TEST(InputPhase, PalettePressSelectsTabsAndToolsOnlyOnThePressFrame) {
  const LogicalScreen screen{800.0f, 600.0f};
  const std::vector<ToolCategory> tabs = palette_categories();
  ASSERT_GE(tabs.size(), 2u);
  const ToolCategory tools_tab = tabs.back();
  ASSERT_EQ(tools_tab.kind, ToolCategoryKind::Tools);
  const PanelRect tab = category_tab_rect(screen, tools_tab);

  HeadlessApp h;
  AppState& app = h.app;
  app.last_tool_point = glm::vec2{1.0f, 1.0f};
  FrameInput press;
  press.left_down = press.left_pressed = true;
  input_frame(app, tab.x0, tab.y1, press);  // a corner is inside
  EXPECT_EQ(app.selected_category, tools_tab);
  EXPECT_EQ(app.selected_tool.kind, ToolKind::Drag) << "the tab's first tool";
  EXPECT_FALSE(app.last_tool_point.has_value());

  // Held over another button: nothing; pressed there: that tool.
  const Tool heat{ToolKind::Heat, {}};
  const PanelRect button = *tool_button_rect(screen, heat, tools_tab);
  FrameInput held;
  held.left_down = true;
  input_frame(app, (button.x0 + button.x1) / 2, (button.y0 + button.y1) / 2, held);
  EXPECT_EQ(app.selected_tool.kind, ToolKind::Drag);
  input_frame(app, (button.x0 + button.x1) / 2, (button.y0 + button.y1) / 2, press);
  EXPECT_EQ(app.selected_tool, heat);
  // The gap between two buttons hits nothing.
  input_frame(app, button.x1 + 2.0f, (button.y0 + button.y1) / 2, press);
  EXPECT_EQ(app.selected_tool, heat);
  // With the settings panel open the palette does not take the press.
  app.settings_open = true;
  input_frame(app, tab.x0 + 2.0f, tab.y0 + 2.0f, press);
  EXPECT_EQ(app.selected_tool, heat);
}

TEST(InputPhase, ShortcutsToggleOnThePressFrameOnly) {
  HeadlessApp h;
  AppState& app = h.app;
  app.settings_open = true;
  input_frame(app, 10, 10, keys({}, {Key::F5, Key::G, Key::Space, Key::Escape}));
  EXPECT_TRUE(app.gases_faded && app.grid_mode && app.world.paused);
  EXPECT_FALSE(app.settings_open);
  input_frame(app, 10, 10, keys({Key::F5, Key::G, Key::Space}));  // still held
  EXPECT_TRUE(app.gases_faded && app.grid_mode && app.world.paused);
  input_frame(app, 10, 10, keys({}, {Key::F5, Key::F6, Key::F7}));
  EXPECT_FALSE(app.gases_faded);
  EXPECT_TRUE(app.water_faded && app.ray_paths_visible);
  app.input_locked = true;
  input_frame(app, 10, 10, keys({}, {Key::Space}));
  EXPECT_TRUE(app.world.paused) << "locked";
}

// A bonded block of stone around (0, 0), pasted elsewhere with Ctrl+C / Ctrl+V.
TEST(InputPhase, CopyAndPasteGivesBackThePauseStateAndPastesBondsAndBodies) {
  for (bool paused : {false, true}) {
    HeadlessApp h;
    AppState& app = h.app;
    app.brush_radius = 2.0f;
    paint_frame(app, "stone", {0.0f, 0.0f});
    const std::size_t block = app.world.particles.size();
    ASSERT_GT(block, 5u);
    app.world.bonds.clear();
    for (uint64_t i = 0; i + 1 < block; ++i) app.world.bonds.push_back(Bond{i, i + 1, 1});
    app.world.paused = paused;

    // Ctrl+C, span a rectangle around the block with the left button, release the keys.
    // World (0, 0) is the window's centre (400, 300); 7.5 pixels per unit.
    input_frame(app, 370, 270, keys({Key::LeftControl}, {Key::C}));
    EXPECT_TRUE(app.world.paused);
    EXPECT_TRUE(app.edit_active);
    FrameInput span = keys({Key::LeftControl, Key::C});
    span.left_down = true;
    input_frame(app, 370, 270, span);
    input_frame(app, 430, 330, span);
    EXPECT_EQ(app.world.particles.size(), block) << "no painting while copying";
    input_frame(app, 430, 330, keys({}));
    ASSERT_TRUE(app.clipboard.has_value());
    EXPECT_EQ(app.clipboard->particles.size(), block);
    EXPECT_EQ(app.world.paused, paused) << "the pause state from before the copy";
    EXPECT_TRUE(app.edit_active) << "still blocked in the frame the mode ends";
    input_frame(app, 430, 330, keys({}));
    EXPECT_FALSE(app.edit_active);

    // Ctrl+V, move to 10 units right of the block, release.
    input_frame(app, 475, 300, keys({Key::RightControl}, {Key::V}));
    input_frame(app, 475, 300, keys({Key::RightControl, Key::V}));
    EXPECT_TRUE(app.edit_mode.anchor_valid);
    EXPECT_TRUE(app.world.paused);
    input_frame(app, 475, 300, keys({Key::RightControl}));  // V released, Ctrl still held
    ASSERT_EQ(app.world.particles.size(), 2 * block);
    EXPECT_EQ(app.world.paused, paused);
    EXPECT_EQ(h.particle_bodies(), 2 * block) << "rigid bodies rebuilt for the paste";
    EXPECT_NEAR(app.world.particles[block].position.x - app.world.particles[0].position.x, 10.0f, 1e-3f);
    std::size_t pasted_bonds = 0;
    for (const Bond& b : app.world.bonds) pasted_bonds += (b.first >= block && b.second >= block) ? 1 : 0;
    EXPECT_GE(pasted_bonds, block - 1);
  }
}

TEST(InputPhase, PasteOverAPanelIsCancelled) {
  HeadlessApp h;
  AppState& app = h.app;
  paint_frame(app, "stone", {0.0f, 0.0f});
  app.clipboard = copy_selection(app.world, {-5.0f, -5.0f}, {5.0f, 5.0f});
  const std::size_t before = app.world.particles.size();
  input_frame(app, 400, 580, keys({Key::LeftControl}, {Key::V}));  // over the palette
  EXPECT_FALSE(app.edit_mode.anchor_valid);
  input_frame(app, 400, 580, keys({}));
  EXPECT_EQ(app.world.particles.size(), before);
  EXPECT_FALSE(app.world.paused);
}

TEST(InputPhase, PointerToolsKeepTheBodiesInLine) {
  HeadlessApp h;
  AppState& app = h.app;
  app.brush_radius = 3.0f;
  paint_frame(app, "sand", {0.0f, 0.0f});
  paint_frame(app, "sand", {10.0f, 0.0f});
  const std::size_t painted = app.world.particles.size();

  // Erase the left heap with the right button, whatever the tool; the left button waits.
  FrameInput both;
  both.left_down = both.right_down = true;
  input_frame(app, 400, 300, both);
  const std::size_t left = app.world.particles.size();
  EXPECT_LT(left, painted);
  EXPECT_GT(left, 0u);
  EXPECT_EQ(h.particle_bodies(), left);

  // Move the right heap: the bodies get the new velocities.
  app.selected_tool = Tool{ToolKind::Move, {}};
  FrameInput held;
  held.left_down = true;
  input_frame(app, 475, 300, held);
  input_frame(app, 478, 300, held);  // 0.4 units right in 1/60 s
  Result<BodyArrays> bodies = read_back_bodies_task(app.backend, app.rigid_bodies);
  ASSERT_TRUE(bodies.ok());
  EXPECT_NEAR(bodies->velocities[4].linear.x, 0.55f * 0.4f * 60.0f, 0.05f);

  // Drag holds and carries them; the rebuilt world has a body for every particle.
  app.selected_tool = Tool{ToolKind::Drag, {}};
  input_frame(app, 475, 300, held);
  bool any_held = false;
  for (const Particle& p : app.world.particles) any_held = any_held || p.held;
  EXPECT_TRUE(any_held);
  const float x_before = app.world.particles[0].position.x;
  input_frame(app, 490, 300, held);
  EXPECT_NEAR(app.world.particles[0].position.x - x_before, 2.0f, 1e-4f);
  EXPECT_EQ(h.particle_bodies(), app.world.particles.size());
  input_frame(app, 490, 300, FrameInput{});
  for (const Particle& p : app.world.particles) EXPECT_FALSE(p.held);

  // Heat the heap until it is hot.
  app.selected_tool = Tool{ToolKind::Heat, {}};
  for (int i = 0; i < 60; ++i) input_frame(app, 490, 300, held);
  EXPECT_NEAR(app.world.particles[0].temperature, 20.0f + 90.0f, 0.1f);
}

}  // namespace
}  // namespace sorvane
