// Panel geometry in design units, checked against the positions the panel is drawn at,
// and the pointer's way through the panels to the world.
#include "ui/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

// NaN compares false with everything, itself included, so each case using it pins down which way a
// function's comparisons fall: a window ratio that is skipped, a point that is outside, a scroll
// that becomes 0.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The scroll goes through settings_scroll_state, so the layout gets the content height of the tab
// along with the offset, and a negative or NaN scroll arrives as 0. Sizes are logical pixels; the
// resulting layout is in design units.
PanelLayout layout_for(float w, float h, SettingsTab tab = SettingsTab::General, float scroll = 0.0f) {
  return panel_layout({w, h}, settings_scroll_state(tab, scroll));
}

// The four numbers are corners, not a position and a size. A failure is reported from inside this
// helper, so the text in what is the only thing that tells which rectangle was wrong.
void expect_rect(const PanelRect& r, float x0, float y0, float x1, float y1, const char* what) {
  EXPECT_FLOAT_EQ(r.x0, x0) << what;
  EXPECT_FLOAT_EQ(r.y0, y0) << what;
  EXPECT_FLOAT_EQ(r.x1, x1) << what;
  EXPECT_FLOAT_EQ(r.y1, y1) << what;
}

TEST(UiScale, FromWindowSize) {
  struct Case {
    float w, h, scale;
  };
  // The expected values follow the smaller of (w - 24) / 480 and (h - 24) / 600, held between 0.01
  // and 1. For 1000 x 324 the ratios are 2.03 and 300 / 600 = 0.5, so height decides; a width of
  // 20 gives a negative ratio and lands on the floor.
  const Case cases[] = {
      {504, 624, 1.0f},   {1000, 800, 1.0f},  {3000, 3000, 1.0f},  // capped at 1
      {1000, 324, 0.5f},                                          // height-limited
      {264, 2000, 0.5f},                                          // width-limited
      {28.8f, 600, 0.01f}, {20, 600, 0.01f}, {600, 29, 0.01f},   // floor
      {NaN, 324, 0.5f},    {1000, NaN, 1.0f},                      // one NaN ratio is ignored
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(ui_scale({c.w, c.h}), c.scale) << c.w << " x " << c.h;
  // With no usable ratio the NaN comes through instead of the floor. It needs isnan, since an
  // equality check against NaN fails even when the value is right.
  EXPECT_TRUE(std::isnan(ui_scale({NaN, NaN})));
  EXPECT_FLOAT_EQ(ui_scale(logical_screen(2016, 2496, 4.0f)), 1.0f);  // 504 x 624 logical
}

// The rectangle is closed on all four sides, so the corners (1, 2) and (3, 4) both belong. A NaN
// coordinate is outside because a point counts as inside only when its comparisons hold; testing
// for "not outside" instead would let NaN in.
TEST(PanelRect, EdgesBelongAndNaNIsOutside) {
  const PanelRect r{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_TRUE(contains(r, 1.0f, 2.0f));
  EXPECT_TRUE(contains(r, 3.0f, 4.0f));
  EXPECT_FALSE(contains(r, 3.0001f, 3.0f));
  EXPECT_FALSE(contains(r, NaN, 3.0f));
  EXPECT_FALSE(contains(r, 2.0f, NaN));
}

TEST(PanelLayout, CentresTheDesignPanel) {
  struct Case {
    float w, h, left, top;
  };
  // Left and top are in design units, the window size divided by the scale. For 1000 x 324 at
  // scale 0.5 the window is 2000 x 648 units, so left is (2000 - 480) / 2 = 760 and top is (648 -
  // 600) / 2 = 24.
  const Case cases[] = {{504, 624, 12, 12}, {1000, 800, 260, 100}, {1000, 324, 760, 24}};
  for (const Case& c : cases) {
    PanelLayout p = layout_for(c.w, c.h);
    expect_rect(settings_panel_rect(p), c.left, c.top, c.left + 480, c.top + 600, "panel");
    EXPECT_FLOAT_EQ(p.cx, c.left + 240);
  }
  // At scale 0.5 the panel covers 240 x 300 logical pixels, centred in the window.
  PanelLayout half = layout_for(1000, 324);
  PanelRect r = settings_panel_rect(half);
  EXPECT_FLOAT_EQ((r.x1 - r.x0) * half.scale, 240.0f);
  EXPECT_FLOAT_EQ(r.y0 * half.scale, 12.0f);
  // The camera spans the window in design units: the full 2000 x 648 maps to a range of 2 on each
  // axis, and the target is the middle of that area. Rectangles in design units can therefore be
  // drawn without scaling them first.
  PanelCamera cam = panel_camera({1000, 324});
  EXPECT_FLOAT_EQ(cam.zoom_x, 2.0f / 2000.0f);
  EXPECT_FLOAT_EQ(cam.zoom_y, 2.0f / 648.0f);
  EXPECT_FLOAT_EQ(cam.target_x, 1000.0f);
  EXPECT_FLOAT_EQ(cam.target_y, 324.0f);
}

TEST(PanelLayout, TabsShareTheInsetWidthWithGaps) {
  PanelLayout p = layout_for(1000, 800);  // left 260, top 100
  for (int i = 0; i < SETTINGS_TAB_COUNT; ++i) {
    // The tabs fill the panel between insets of 28, from 288 to 712. Five tabs with four gaps of 4
    // leave (424 - 16) / 5 = 81.6 each, a step of 85.6. Adding a tab changes both numbers.
    PanelRect r = settings_tab_rect(p, static_cast<SettingsTab>(i));
    EXPECT_NEAR(r.x0, 288.0f + 85.6f * i, 1e-3f) << i;
    EXPECT_NEAR(r.x1 - r.x0, 81.6f, 1e-3f) << i;
    EXPECT_FLOAT_EQ(r.y0, 160.0f);
    EXPECT_FLOAT_EQ(r.y1, 190.0f);
  }
  EXPECT_NEAR(settings_tab_rect(p, SettingsTab::Gpu).x1, p.right - 28.0f, 1e-3f);
}

TEST(PanelLayout, ScrolledRowsMoveFixedOnesDoNot) {
  // GENERAL scrolled to its maximum, 64.
  PanelLayout p = layout_for(1000, 800, SettingsTab::General, settings_max_scroll(settings_content_height(SettingsTab::General)));
  const float top = 100.0f;
  // Scrolling by 64 lifts this row from top + 120 to top + 56, where it overlaps the tabs at top +
  // 60 to top + 90. The rectangle is neither clipped nor held back at the header.
  expect_rect(first_row_button_rect(p), 288, top + 56, 712, top + 100, "border button over the header");
  expect_rect(finite_canvas_toggle_rect(p), 288, top + 116, 712, top + 160, "finite canvas");
  expect_rect(canvas_resolution_button_rect(p), 288, top + 330, 494, top + 374, "canvas resolution");
  expect_rect(aspect_ratio_button_rect(p), 506, top + 330, 712, top + 374, "aspect ratio");
  expect_rect(settings_tab_rect(p, SettingsTab::General), 288, top + 60, 288 + 81.6f, top + 90, "tab");
  expect_rect(settings_panel_rect(p), 260, top, 740, top + 600, "panel");

  // One unscrolled GENERAL layout serves for all the rectangles below, although some of the rows
  // overlap in y: a row's place comes from the panel and the scroll, whichever tab is open.
  PanelLayout s0 = layout_for(1000, 800);
  expect_rect(bottom_heat_toggle_rect(s0), 288, top + 236, 712, top + 280, "bottom heat");
  expect_rect(particle_gravity_toggle_rect(s0), 288, top + 262, 712, top + 306, "particle gravity");
  expect_rect(light_rays_toggle_rect(s0), 288, top + 490, 712, top + 534, "light rays");
  // List entries are 28 high and start right under their button, which ends at top + 164
  // unscrolled. Entry 2 is then at 164 + 2 * 28 = 220, and gravity entry 3 at 164 + 3 * 28 = 248.
  expect_rect(border_option_rect(s0, 2), 288, top + 220, 712, top + 248, "third border entry");
  expect_rect(gravity_mode_option_rect(s0, 3), 288, top + 248, 712, top + 276, "fourth gravity entry");
}

TEST(PanelLayout, SliderRows) {
  PanelLayout p = layout_for(504, 624, SettingsTab::Advanced, 10.0f);
  // Two separate runs: rows 0 to 3 step by 68 from 116, rows 4 to 9 step by 76 from 148. The runs
  // overlap in y, so the tops do not grow with the row number across the whole table.
  const float tops[10] = {116, 184, 252, 320, 148, 224, 300, 376, 452, 528};
  for (uint8_t row = 0; row < 10; ++row) {
    PanelRect r = settings_slider_row_rect(p, row);
    // The panel top is 12 in a 504 x 624 window and the scroll of 10 is subtracted, so row 0 is
    // expected at 118. The row is cast to int in the message because a uint8_t would print as a
    // character.
    EXPECT_FLOAT_EQ(r.y0, 12.0f - 10.0f + tops[row]) << int(row);
    EXPECT_FLOAT_EQ(r.y1 - r.y0, 28.0f) << int(row);
    EXPECT_FLOAT_EQ(r.x0, 40.0f);
    EXPECT_FLOAT_EQ(r.x1, 464.0f);
  }
  // A row past the table ends the process. The death test runs the call in a child process and
  // looks for this text in its error output.
  EXPECT_DEATH(settings_slider_row_rect(p, 10), "slider row 10");
}

TEST(PanelLayout, DropDownListsStayInsideThePanel) {
  const float top = 100.0f;
  struct Case {
    float scroll, list_top;
  };
  // Below the buttons unless that would run past top + 320.
  for (Case c : {Case{0, top + 320}, Case{64, top + 320}, Case{118, top + 320}, Case{200, top + 238}}) {
    PanelLayout p = layout_for(1000, 800, SettingsTab::Physics, c.scroll);
    // The buttons end at top + 438 - scroll. At scroll 118 that is exactly top + 320, at 200 it is
    // top + 238; for less scroll the list stays at top + 320 and may cover its own buttons.
    EXPECT_FLOAT_EQ(option_list_top(p), c.list_top) << c.scroll;
  }
  PanelLayout p = layout_for(1000, 800);
  expect_rect(canvas_resolution_option_rect(p, 0), 288, top + 320, 494, top + 348, "first resolution");
  // The limit of 320 leaves room for nine entries: 320 + 9 * 28 = 572, still inside the panel
  // height of 600. A tenth entry would end exactly on the panel's edge.
  expect_rect(canvas_resolution_option_rect(p, 8), 288, top + 544, 494, top + 572, "last resolution");
  expect_rect(aspect_ratio_option_rect(p, 8), 506, top + 544, 712, top + 572, "last aspect");
}

TEST(ScrollBar, ThumbSizeAndTravel) {
  const float top = 100.0f;
  struct Case {
    SettingsTab tab;
    float scroll;
    float y0, h;
  };
  // The track runs from top + 96 to top + 570, 474 units, and the thumb is 474 * 474 / content:
  // 354.3785 for 634 and 209.5858 for 1072. PHYSICS has 474 - 209.5858 = 264.4142 of travel, and
  // scroll 251 of 502 uses half of it.
  const Case cases[] = {
      {SettingsTab::General, 0, top + 96, 354.3785f},
      {SettingsTab::General, 64, top + 570 - 354.3785f, 354.3785f},  // ends at the track bottom
      {SettingsTab::General, 500, top + 570 - 354.3785f, 354.3785f},  // past the end: clamped
      {SettingsTab::General, -5, top + 96, 354.3785f},
      {SettingsTab::Physics, 0, top + 96, 209.5858f},
      {SettingsTab::Physics, 251, top + 96 + 264.4142f * 0.5f, 209.5858f},
      {SettingsTab::Physics, 502, top + 96 + 264.4142f, 209.5858f},
  };
  for (const Case& c : cases) {
    PanelLayout p = layout_for(1000, 800, c.tab);
    // The scroll is passed separately and the layout's own is 0 here, so the thumb's position must
    // come from the argument.
    PanelRect r = settings_scrollbar_rect(p, c.scroll);
    EXPECT_NEAR(r.y0, c.y0, 2e-3f) << int(c.tab) << " scroll " << c.scroll;
    EXPECT_NEAR(r.y1 - r.y0, c.h, 2e-3f) << int(c.tab) << " scroll " << c.scroll;
    EXPECT_FLOAT_EQ(r.x0, 718.0f);
    EXPECT_FLOAT_EQ(r.x1, 730.0f);
  }
  // Content shorter than the body: the thumb fills the track. Very tall content: 36 units.
  PanelLayout shortc = panel_layout({1000, 800}, {300.0f, 0.0f});
  EXPECT_FLOAT_EQ(settings_thumb_height(shortc), 474.0f);
  PanelLayout tall = panel_layout({1000, 800}, {100000.0f, 0.0f});
  EXPECT_FLOAT_EQ(settings_thumb_height(tall), 36.0f);
}

TEST(ScrollBar, DragAndWheel) {
  PanelLayout p = layout_for(1000, 800, SettingsTab::Physics);
  // The thumb's centre can only move between 196 + h / 2 and 670 - h / 2, so the mapping from
  // pointer to scroll depends on the thumb height. The middle, 433, gives half the maximum, 251;
  // pointers beyond either end are clamped.
  const float h = settings_thumb_height(p);
  // The thumb's centre follows the pointer: centre at the track top -> 0, at the bottom -> max.
  EXPECT_FLOAT_EQ(settings_scroll_from_thumb_drag(p, 196.0f + h / 2), 0.0f);
  EXPECT_NEAR(settings_scroll_from_thumb_drag(p, 670.0f - h / 2), 502.0f, 1e-3f);
  EXPECT_NEAR(settings_scroll_from_thumb_drag(p, 433.0f), 251.0f, 1e-2f);
  EXPECT_FLOAT_EQ(settings_scroll_from_thumb_drag(p, -1000.0f), 0.0f);
  EXPECT_FLOAT_EQ(settings_scroll_from_thumb_drag(p, 5000.0f), 502.0f);
  // A drag lands where the thumb is drawn.
  PanelLayout moved = layout_for(1000, 800, SettingsTab::Physics, settings_scroll_from_thumb_drag(p, 433.0f));
  PanelRect thumb = settings_scrollbar_rect(moved, moved.scroll);
  EXPECT_NEAR((thumb.y0 + thumb.y1) / 2, 433.0f, 1e-2f);

  struct Case {
    float scroll, wheel, content, result;
  };
  // One wheel unit moves 32, negative meaning further down, and the result is held between 0 and
  // content - 570. From 50 a step reaches 82 and is cut to 634 - 570 = 64; content of 500 fits, so
  // it cannot scroll at all.
  const Case cases[] = {{0, -1, 634, 32}, {50, -1, 634, 64}, {10, 1, 634, 0}, {100, -2, 1072, 164}, {0, -1, 500, 0}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(settings_scroll_from_wheel(c.scroll, c.wheel, c.content), c.result)
        << c.scroll << " " << c.wheel << " " << c.content;
  }
}

TEST(SettingsScroll, StateAndPerThreadCopy) {
  EXPECT_FLOAT_EQ(settings_scroll_state(SettingsTab::Physics, 12.0f).content_height, 1072.0f);
  for (SettingsTab t : {SettingsTab::General, SettingsTab::Perf, SettingsTab::Advanced, SettingsTab::Gpu}) {
    EXPECT_FLOAT_EQ(settings_scroll_state(t, 0.0f).content_height, 634.0f);
  }
  EXPECT_EQ(settings_scroll_state(SettingsTab::General, -3.0f).scroll, 0.0f);
  EXPECT_EQ(settings_scroll_state(SettingsTab::General, NaN).scroll, 0.0f);
  EXPECT_EQ(settings_scroll_state(SettingsTab::General, 40.0f).scroll, 40.0f);

  set_current_settings_scroll({1072.0f, 99.0f});
  EXPECT_EQ(current_settings_scroll().scroll, 99.0f);
  EXPECT_EQ(current_settings_scroll().content_height, 1072.0f);
}

// over_ui is the expected answer, and it is the reverse of what pointer_over_ui hands back: the
// function returns the world point when the pointer is free, and an empty optional when a panel
// covers it.
struct PointerCase {
  const char* what;
  float mx, my;
  bool settings_open, load_open;
  bool over_ui;
};

TEST(PointerOverUi, PanelsHideTheWorld) {
  // 1000 x 800 window; camera at the origin with zoom 10; infinite world.
  const PointerCamera cam{0.0f, 0.0f, 10.0f};
  // The fields are the two half-extents, then the infinite flag, then the circular one. With an
  // infinite world the limits refuse nothing, so an empty result in this table can only come from
  // a panel.
  const PointerWorldLimits infinite{10.0f, 10.0f, true, false};
  const PointerCase cases[] = {
      {"palette strip edge", 500, 678, false, false, true},
      {"just above the strip", 500, 677.9f, false, false, false},
      {"bottom edge", 0, 800, false, false, true},
      {"top bar edge", 500, 58.0f, false, false, true},
      {"below the top bar", 500, 58.01f, false, false, false},
      {"info panel corner", 752, 72, false, false, true},
      {"info panel far corner", 982, 398, false, false, true},
      {"right of the info panel", 982.5f, 200, false, false, false},
      {"scenario list closed", 240, 300, false, false, false},
      {"scenario list open", 240, 300, false, true, true},
      {"scenario list edge", 284, 396, false, true, true},
      {"settings closed", 300, 400, false, false, false},
      {"settings open", 300, 400, true, false, true},
      {"settings edge", 260, 100, true, false, true},
      {"left of settings", 259.9f, 400, true, false, false},
      {"outside the window", -5, 400, false, false, false},
  };
  for (const PointerCase& c : cases) {
    // The info panel cases count as covered without the last argument, so its default treats that
    // panel as drawn. A pointer outside the window is not refused: x = -5 still yields a world
    // point, (-5 - 500) / 10 = -50.5.
    auto pt = pointer_over_ui({1000, 800}, c.mx, c.my, cam, c.settings_open, c.load_open, infinite);
    EXPECT_EQ(!pt.has_value(), c.over_ui) << c.what;
  }
}

TEST(PointerOverUi, InfoPanelPlaceIsWorldWhileThePanelIsNotDrawn) {
  const PointerCamera cam{0.0f, 0.0f, 1.0f};
  const PointerWorldLimits infinite{1.0f, 1.0f, true, false};
  EXPECT_FALSE(pointer_over_ui({1000, 800}, 900, 200, cam, false, false, infinite, true));
  auto pt = pointer_over_ui({1000, 800}, 900, 200, cam, false, false, infinite, false);
  ASSERT_TRUE(pt.has_value());
  EXPECT_FLOAT_EQ(pt->x, 400.0f);
  // The strips stay panels either way.
  EXPECT_FALSE(pointer_over_ui({1000, 800}, 900, 30, cam, false, false, infinite, false));
}

TEST(PointerOverUi, SettingsPanelIsTestedInDesignUnits) {
  // Scale 0.5: the panel spans logical x 380..620 and y 12..312.
  const PointerCamera cam{0.0f, 0.0f, 1.0f};
  const PointerWorldLimits infinite{1.0f, 1.0f, true, false};
  // The panel's design edges 760 and 1240 become 380 and 620 at scale 0.5. Comparing the raw
  // pointer with the design rectangle would miss it here. The height 200 lies within the panel, so
  // x alone decides these three cases.
  EXPECT_FALSE(pointer_over_ui({1000, 324}, 380, 200, cam, true, false, infinite).has_value());
  EXPECT_TRUE(pointer_over_ui({1000, 324}, 379, 200, cam, true, false, infinite).has_value());
  EXPECT_TRUE(pointer_over_ui({1000, 324}, 621, 200, cam, true, false, infinite).has_value());
}

TEST(PointerOverUi, WorldPointAndFiniteLimits) {
  const LogicalScreen screen{1000, 800};
  const PointerCamera cam{5.0f, -2.0f, 20.0f};
  const PointerWorldLimits infinite{1.0f, 1.0f, true, false};
  auto far = pointer_over_ui(screen, 700, 300, cam, false, false, infinite);
  ASSERT_TRUE(far.has_value());
  EXPECT_FLOAT_EQ(far->x, 5.0f + 200.0f / 20.0f);
  EXPECT_FLOAT_EQ(far->y, -2.0f + 100.0f / 20.0f);  // world y grows upwards

  // Pointer offsets of (dx, -dy) * zoom reach the world point (dx, dy) with a centred camera.
  const PointerCamera centred{0.0f, 0.0f, 10.0f};
  // Inverts the screen mapping so that the cases can be written as world points: (7, 5) becomes
  // the pointer (570, 350). The points used stay near the window centre, away from the strips and
  // the info panel, so only the world limits can refuse them.
  auto at = [&](float wx, float wy, const PointerWorldLimits& w) {
    return pointer_over_ui(screen, 500.0f + wx * 10.0f, 400.0f - wy * 10.0f, centred, false, false, w);
  };
  const PointerWorldLimits circle{10.0f, 6.0f, false, true};
  EXPECT_TRUE(at(0.0f, 6.0f, circle).has_value());
  EXPECT_FALSE(at(0.0f, 6.01f, circle).has_value());
  EXPECT_FALSE(at(7.0f, 0.0f, circle).has_value()) << "radius is the smaller half-extent";
  const PointerWorldLimits box{10.0f, 6.0f, false, false};
  EXPECT_TRUE(at(10.0f, -6.0f, box).has_value()) << "edges belong to the world";
  // This point is about 8.6 from the centre, beyond the circle's radius of 6 but inside the box,
  // so it tells the two shapes apart.
  EXPECT_TRUE(at(7.0f, 5.0f, box).has_value());
  EXPECT_FALSE(at(10.1f, 0.0f, box).has_value());
  EXPECT_FALSE(at(0.0f, -6.1f, box).has_value());

  // A NaN pointer passes every panel test: an infinite world hands it on, a finite one refuses.
  EXPECT_TRUE(pointer_over_ui(screen, NaN, NaN, cam, true, true, infinite).has_value());
  EXPECT_FALSE(pointer_over_ui(screen, NaN, 300, cam, false, false, box).has_value());
  const PointerCamera zero_zoom{0.0f, 0.0f, 0.0f};
  // Dividing the pointer's offsets of 200 and 100 by a zoom of 0 gives infinite coordinates, which
  // a finite box refuses.
  EXPECT_FALSE(pointer_over_ui(screen, 700, 300, zero_zoom, false, false, box).has_value());
  // A zero-sized window with a zero display scale makes every test fail.
  EXPECT_FALSE(pointer_over_ui(logical_screen(0, 0, 0), 1, 1, cam, false, false, box).has_value());
}

}  // namespace
}  // namespace sorvane
