// The TARVIK GPU PHYSICS switch in the test-only build on the software driver, as a user
// works it: paint a stroke and let it settle on GPU physics, pause, open the settings panel
// on its GPU tab, switch the rigid bodies to the CPU and back, close the panel. The paused
// pile is still there, in the same place; resumed, it is not thrown about; the program runs
// on; the validation layer stays silent.
#include <algorithm>
#include <cmath>

// The layout headers before Xlib's, whose macros (Status, None) clash with their names.
#include "ui/layout.h"
#include "ui/palette_layout.h"
#include "ui/settings_rows.h"

#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

struct Coverage {
  int count = 0;
  double mean_x = 0.0;
  double mean_y = 0.0;
};

Coverage particles_in(const Screenshot& shot) {
  Coverage c;
  double sx = 0.0, sy = 0.0;
  for (int y = TOP_Y; y <= FLOOR_Y && y < shot.height; ++y)
    for (int x = LEFT_X; x <= RIGHT_X && x < shot.width; ++x)
      if (particle_pixel(shot.at(x, y))) {
        ++c.count;
        sx += x;
        sy += y;
      }
  if (c.count > 0) {
    c.mean_x = sx / c.count;
    c.mean_y = sy / c.count;
  }
  return c;
}

// The pixels of a window rectangle given in design units of the panel.
std::vector<Rgb> pixels_of(const Screenshot& shot, const PanelRect& r, float scale) {
  std::vector<Rgb> out;
  for (int y = static_cast<int>(r.y0 * scale); y <= static_cast<int>(r.y1 * scale) && y < shot.height; ++y)
    for (int x = static_cast<int>(r.x0 * scale); x <= static_cast<int>(r.x1 * scale) && x < shot.width; ++x)
      out.push_back(shot.at(x, y));
  return out;
}

bool same(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].r != b[i].r || a[i].g != b[i].g || a[i].b != b[i].b) return false;
  return true;
}

std::vector<std::string> centre_of(const PanelRect& r, float scale) {
  return {std::to_string(static_cast<int>(std::lround((r.x0 + r.x1) * 0.5f * scale))),
          std::to_string(static_cast<int>(std::lround((r.y0 + r.y1) * 0.5f * scale)))};
}

TEST(GpuProgramSwitch, RigidBodiesGoToTheCpuAndBackKeepingThePile) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1024x768x24")) << "Xvfb did not start or took no connection";
  Display* dpy = xvfb.dpy;
  const std::string out = temp_path("sorvane-switch-out");
  const std::string err = temp_path("sorvane-switch-err");
  Child program;
  program.pid = start_program(xvfb.name, {}, out, err,
                              {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"});
  ASSERT_GT(program.pid, 0);
  std::optional<Window> window = place_window(xvfb.name, dpy, std::chrono::seconds(30));
  ASSERT_TRUE(window) << "no window; stderr:\n" << read_file(err);
  const std::string id = std::to_string(*window);

  // A short stroke on GPU physics, held until it shows, then left to settle.
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, "400", "250", "mousedown", "1"}));
  Coverage painted;
  for (auto end = Clock::now() + std::chrono::seconds(90); Clock::now() < end && painted.count < 800;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    painted = particles_in(capture(dpy, *window));
  }
  ASSERT_TRUE(xdotool(xvfb.name, {"mouseup", "1", "mousemove", "--window", id, "400", "590"}));
  ASSERT_GE(painted.count, 800) << "the stroke painted nothing; stderr:\n" << read_file(err);
  // Settled: on the floor, and still between two pictures a second apart.
  auto settled_pile = [&](std::chrono::seconds limit) {
    Coverage last = particles_in(capture(dpy, *window));
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Coverage now = particles_in(capture(dpy, *window));
      const bool still = std::abs(now.mean_y - last.mean_y) < 0.5 && std::abs(now.mean_x - last.mean_x) < 0.5;
      last = now;
      if (still && now.mean_y > 400.0) break;
    }
    return last;
  };
  ASSERT_GT(settled_pile(std::chrono::seconds(120)).mean_y, 400.0) << "the stroke did not settle on the floor";

  // Sand has no friction, so a pile that looks still can go on creeping along the floor by a
  // few pixels a second, and a slow machine takes a minute over the clicks below. Paused,
  // the world moves only if the switch moves it. The pause shows as two pictures alike.
  ASSERT_TRUE(xdotool(xvfb.name, {"key", "--window", id, "space"}));
  Coverage before = particles_in(capture(dpy, *window));
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Coverage now = particles_in(capture(dpy, *window));
    const bool alike = now.count == before.count && now.mean_x == before.mean_x && now.mean_y == before.mean_y;
    before = now;
    if (alike) break;
  }

  // The settings panel on its GPU tab.
  const LogicalScreen screen{800.0f, 600.0f};
  const PanelLayout layout = panel_layout(screen, settings_scroll_state(SettingsTab::Gpu, 0.0f));
  const float scale = layout.scale;
  const PanelRect settings_button = top_bar_button_rect(TopBarButton::Settings);
  const std::vector<std::string> settings_at = centre_of(settings_button, 1.0f);
  const std::vector<std::string> tab_at = centre_of(settings_tab_rect(layout, SettingsTab::Gpu), scale);
  const PanelRect toggle = settings_row_rect(layout, SettingsRow::GpuPhysicsToggle);
  const std::vector<std::string> toggle_at = centre_of(toggle, scale);

  // One click, then the picture is watched until it answers (a busy machine draws few
  // frames a second); the window keeps a press for the next frame, so none is lost.
  auto click_and_wait = [&](const std::vector<std::string>& at, auto done) {
    EXPECT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, at[0], at[1], "click", "1"}));
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (done(pixels_of(capture(dpy, *window), toggle, scale))) return true;
    }
    return false;
  };
  auto changed_from = [](const std::vector<Rgb>& was) {
    return [was](const std::vector<Rgb>& now) { return !same(now, was); };
  };
  const std::vector<Rgb> closed = pixels_of(capture(dpy, *window), toggle, scale);
  ASSERT_TRUE(click_and_wait(settings_at, changed_from(closed))) << "no panel; stderr:\n" << read_file(err);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<Rgb> first_tab = pixels_of(capture(dpy, *window), toggle, scale);
  ASSERT_TRUE(click_and_wait(tab_at, changed_from(first_tab))) << "no GPU tab; stderr:\n" << read_file(err);
  // The pointer rests on the switch before its picture is taken, so that a hover look
  // is in every picture compared.
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, toggle_at[0], toggle_at[1]}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::vector<Rgb> switch_on = pixels_of(capture(dpy, *window), toggle, scale);
  ASSERT_TRUE(click_and_wait(toggle_at, changed_from(switch_on)))
      << "the switch did not turn off; stderr:\n" << read_file(err);
  ASSERT_TRUE(click_and_wait(toggle_at, [&](const std::vector<Rgb>& now) { return same(now, switch_on); }))
      << "the switch did not turn on again; stderr:\n" << read_file(err);
  // The panel closed: the paused world under the switch looks as it did before the panel.
  ASSERT_TRUE(click_and_wait(settings_at, [&](const std::vector<Rgb>& now) { return same(now, closed); }))
      << "the panel did not close; stderr:\n" << read_file(err);
  ASSERT_TRUE(xdotool(xvfb.name, {"mousemove", "--window", id, "400", "590"}));

  // The pile is where it was: every particle kept, none moved. Exact positions across the
  // switch are checked headless, body by body.
  const Coverage paused = particles_in(capture(dpy, *window));
  EXPECT_NEAR(paused.count, before.count, before.count / 100);
  EXPECT_NEAR(paused.mean_x, before.mean_x, 1.0);
  EXPECT_NEAR(paused.mean_y, before.mean_y, 1.0);

  // Resumed, the bodies go on from rest: a pile given wrong speeds by the switch would fly.
  ASSERT_TRUE(xdotool(xvfb.name, {"key", "--window", id, "space"}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Coverage after = particles_in(capture(dpy, *window));
  EXPECT_NEAR(after.count, before.count, before.count / 10);
  EXPECT_NEAR(after.mean_y, before.mean_y, 5.0);
  EXPECT_NEAR(after.mean_x, before.mean_x, 20.0);
  EXPECT_FALSE(program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(err);
  const std::string errors = read_file(err);
  EXPECT_EQ(errors.find("[vulkan validation]"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("GPU unavailable"), std::string::npos) << errors;
  std::remove(out.c_str());
  std::remove(err.c_str());
}

}  // namespace
}  // namespace sorvane::e2e
