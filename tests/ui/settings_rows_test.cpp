// The settings row table: no two clickable rows of a tab overlap, every row fits its tab's
// scrolling content, the named rectangle functions read the same rows, and the fast preset
// takes clicks only while fully shown.
#include "ui/settings_rows.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// Rows of the remaining kinds take no part in the overlap and height checks.
bool clickable(SettingsRowKind k) {
  return k == SettingsRowKind::Button || k == SettingsRowKind::Toggle || k == SettingsRowKind::Slider;
}

// Opposite halves are the one pairing that can sit side by side; two rows in the same half, or any
// pairing with another span, compete for the same height range.
bool share_columns(SettingsRowSpan a, SettingsRowSpan b) {
  return !((a == SettingsRowSpan::LeftHalf && b == SettingsRowSpan::RightHalf) ||
           (a == SettingsRowSpan::RightHalf && b == SettingsRowSpan::LeftHalf));
}

// Compares each pair once by starting at i + 1, and skips pairs on different tabs or in opposite
// halves. Heights are compared exactly: 28 for a slider, 44 for a button or toggle.
TEST(SettingsRows, ClickableRowsOfATabNeverOverlap) {
  auto rows = settings_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingsRowPlacement& a = rows[i];
    if (!clickable(a.kind)) continue;
    float expected_height = a.kind == SettingsRowKind::Slider ? 28.0f : 44.0f;
    EXPECT_EQ(a.y1 - a.y0, expected_height) << "row " << i;
    for (size_t j = i + 1; j < rows.size(); ++j) {
      const SettingsRowPlacement& b = rows[j];
      if (!clickable(b.kind) || a.tab != b.tab || !share_columns(a.span, b.span)) continue;
      // The comparison is strict, so rows that merely touch, one ending at 200 and the next
      // starting at 200, count as overlapping.
      EXPECT_TRUE(a.y1 < b.y0 || b.y1 < a.y0) << "rows " << i << " and " << j << " overlap";
    }
  }
}

// Equal y0 and y1 are allowed, since some rows, such as the GPU status, have no height of their
// own.
TEST(SettingsRows, EveryRowFitsItsTabsContent) {
  for (const SettingsRowPlacement& r : settings_rows()) {
    EXPECT_LE(r.y0, r.y1);
    EXPECT_GE(r.y0, 96.0f) << "row " << int(r.row) << " starts under the header";
    EXPECT_LE(r.y1, settings_content_height(r.tab)) << "row " << int(r.row);
  }
}

// Screen y is the panel's top plus the row's y minus the scroll: the resolution button at 394
// gives 100 + 394 - 30 = 464. The halves end 6 px either side of the centre line, at 494 and 506.
TEST(SettingsRows, SpansAndScrolling) {
  PanelLayout p = panel_layout({1000, 800}, {634.0f, 30.0f});  // left 260, top 100, cx 500
  struct Case {
    SettingsRow row;
    float x0, y0, x1, y1;
  };
  const Case cases[] = {
      {SettingsRow::AspectRatioCaption, 506, 456, 712, 456},
      {SettingsRow::CanvasResolutionButton, 288, 464, 494, 508},
      {SettingsRow::LossyHeading, 288, 790, 712, 810},
      {SettingsRow::GpuStatus, 288, 172, 712, 172},
  };
  for (const Case& c : cases) {
    PanelRect r = settings_row_rect(p, c.row);
    EXPECT_FLOAT_EQ(r.x0, c.x0) << int(c.row);
    EXPECT_FLOAT_EQ(r.y0, c.y0) << int(c.row);
    EXPECT_FLOAT_EQ(r.x1, c.x1) << int(c.row);
    EXPECT_FLOAT_EQ(r.y1, c.y1) << int(c.row);
  }
}

// Slider indexes run on across tabs while y starts again: index 3 is at 320, index 4 at 148 on
// Advanced. An index outside the table stops the program and names it.
TEST(SettingsRows, SliderIndexesMapToTheirTabs) {
  EXPECT_EQ(settings_row_placement(settings_slider_row(0)).tab, SettingsTab::Perf);
  EXPECT_EQ(settings_row_placement(settings_slider_row(3)).y0, 320.0f);
  EXPECT_EQ(settings_row_placement(settings_slider_row(4)).tab, SettingsTab::Advanced);
  EXPECT_EQ(settings_row_placement(settings_slider_row(4)).y0, 148.0f);
  EXPECT_EQ(settings_row_placement(settings_slider_row(9)).y0, 528.0f);
  EXPECT_DEATH(settings_slider_row(200), "slider row 200");
}

// Both ends of the range are inclusive, so the cases sit on each limit and just past it: 247.5 and
// 661 must refuse clicks, 248 and 660 must accept them.
TEST(SettingsRows, FastPresetTakesClicksOnlyWhenFullyShown) {
  struct Case {
    float scroll;
    bool shown;
  };
  // Shown from scroll 248 (bottom + 18 reaches the body's end) to 660 (top reaches the header).
  for (Case c : {Case{0, false}, Case{247.5f, false}, Case{248, true}, Case{502, true}, Case{660, true},
                 Case{661, false}}) {
    PanelLayout p = panel_layout({1000, 800}, {1072.0f, c.scroll});
    EXPECT_EQ(fast_preset_button_shown(p), c.shown) << c.scroll;
  }
}

}  // namespace
}  // namespace sorvane
