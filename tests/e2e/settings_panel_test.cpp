// The settings panel and the particle info panel as a new user meets them, through the real
// window with synthetic input: hovering water names it in the info panel's colours, the top
// bar's SETTINGS opens the panel, tabs switch, the wheel and the scroll bar scroll, AMBIENT
// AIR dragged to both ends shows its limits, the fast preset moves the sliders it sets,
// R empties the world, and CIRCLE turns the world into a disc fitted to the window.
#include <algorithm>
#include <cmath>
#include <functional>

#include "e2e/program_harness.h"

namespace sorvane::e2e {
namespace {

// An 800 x 600 window draws the panel at scale 0.96 with its top-left corner at design
// (176.67, 12.5); px() turns design units into window pixels.
constexpr float SCALE = 0.96f;
constexpr float LEFT = 176.6667f;
constexpr float TOP = 12.5f;
int px(float design) { return static_cast<int>(std::lround(design * SCALE)); }

// A panel-relative design point, unscrolled.
struct At {
  int x, y;
};
At panel_at(float x, float y, float scroll = 0.0f) {
  return {px(LEFT + x), px(TOP - scroll + y)};
}

bool near(Rgb c, int r, int g, int b, int tolerance = 6) {
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance &&
         std::abs(c.b - b) <= tolerance;
}
bool white(Rgb c) { return c.r > 235 && c.g > 235 && c.b > 235; }
bool coloured(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 40; }

// The average colour of the bright pixels of a rectangle (text over a dark panel).
struct Mean {
  double r = 0, g = 0, b = 0;
  int n = 0;
};
Mean bright_mean(const Screenshot& s, int x0, int y0, int x1, int y1) {
  Mean m;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb c = s.at(x, y);
      if (std::max({c.r, c.g, c.b}) < 90) continue;
      m.r += c.r;
      m.g += c.g;
      m.b += c.b;
      ++m.n;
    }
  }
  if (m.n > 0) {
    m.r /= m.n;
    m.g /= m.n;
    m.b /= m.n;
  }
  return m;
}

// The leftmost pixel of accent-coloured text (its thin strokes blended with the panel
// included) in a rectangle, or x1 when none.
int leftmost_accent(const Screenshot& s, int x0, int y0, int x1, int y1) {
  for (int x = x0; x < x1; ++x) {
    for (int y = y0; y < y1; ++y) {
      const Rgb c = s.at(x, y);
      if (c.g > 90 && c.g > c.b + 50) return x;
    }
  }
  return x1;
}

bool any_white_near(const Screenshot& s, int cx, int cy, int r = 3) {
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      if (white(s.at(x, y))) return true;
    }
  }
  return false;
}

struct Session {
  std::string display;
  Display* dpy = nullptr;
  Window window = 0;
  std::string id;
  std::string err;

  Screenshot shot() const { return capture(dpy, window); }
  void act(const std::vector<std::string>& args) const {
    ASSERT_TRUE(xdotool(display, args)) << args.front();
  }
  void move(int x, int y) const {
    act({"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
  }
  // Polls the window until `ok` holds (true) or `seconds` pass (false). A loaded machine may
  // draw only a few frames a second.
  bool until(const std::function<bool(const Screenshot&)>& ok, int seconds = 60) const {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if (ok(shot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A press held until a frame has seen it, then a move, then the release seen too.
  void press_drag_release(At from, At to, const std::function<bool(const Screenshot&)>& pressed,
                          const std::function<bool(const Screenshot&)>& dragged) const {
    move(from.x, from.y);
    act({"mousedown", "1"});
    EXPECT_TRUE(until(pressed)) << "the press did not show";
    move(to.x, to.y);
    EXPECT_TRUE(until(dragged)) << "the drag did not show";
    act({"mouseup", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void click(At at, const std::function<bool(const Screenshot&)>& done) const {
    press_drag_release(at, at, done, done);
  }
};

TEST(ProgramSettingsPanel, NewUserWalksThroughThePanels) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  Child server;
  std::optional<std::string> display = start_xvfb(server, "1024x768x24");
  ASSERT_TRUE(display) << "Xvfb did not start";
  Session s;
  s.display = *display;
  s.dpy = open_display(*display);
  ASSERT_NE(s.dpy, nullptr);
  const std::string out = temp_path("sorvane-settings-out");
  s.err = temp_path("sorvane-settings-err");
  Child program;
  program.pid = start_program(*display, {"--cpu"}, out, s.err);
  ASSERT_GT(program.pid, 0);
  std::optional<Window> window = place_window(*display, s.dpy, std::chrono::seconds(20));
  ASSERT_TRUE(window) << "no window; stderr:\n" << read_file(s.err);
  s.window = *window;
  s.id = std::to_string(*window);
  ASSERT_TRUE(s.until([](const Screenshot& x) {
    return x.width == 800 && x.height == 600 && x.at(400, 300).r > 20;
  })) << "no world; stderr:\n" << read_file(s.err);

  // Water (the first tool) poured near the floor of the 64 x 36 world, 7.5 pixels a unit.
  const auto water_pixel = [](const Screenshot& x) -> std::optional<At> {
    for (int y = 434; y > 380; --y) {
      for (int x0 = 300; x0 < 520; ++x0) {
        const Rgb c = x.at(x0, y);
        if (c.b > 200 && c.r < 120) return At{x0, y};
      }
    }
    return std::nullopt;
  };
  s.move(400, 380);
  s.act({"mousedown", "1"});
  ASSERT_TRUE(s.until([&](const Screenshot& x) { return water_pixel(x).has_value(); }));
  s.act({"mouseup", "1"});
  s.move(400, 590);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The granular tab selects sand; over empty world the info panel describes the tool.
  s.click({264, 501}, [](const Screenshot&) { return true; });
  s.move(400, 200);
  const auto type_line = [](const Screenshot& x) { return bright_mean(x, 568, 123, 780, 140); };
  ASSERT_TRUE(s.until([&](const Screenshot& x) {
    const Mean m = type_line(x);
    return m.n > 20 && m.r > m.b + 40;  // SAND's colour
  })) << "the info panel does not show the selected tool";
  // Over the water it names the water, in the water's colour, with its temperature.
  std::optional<At> water = water_pixel(s.shot());
  ASSERT_TRUE(water);
  s.move(water->x, water->y);
  EXPECT_TRUE(s.until([&](const Screenshot& x) {
    const Mean m = type_line(x);
    return m.n > 20 && m.b > m.r + 80;
  })) << "hovering the water does not name it";
  EXPECT_GT(bright_mean(s.shot(), 568, 181, 780, 198).n, 20) << "no temperature line";

  // R empties the world (the pointer parked over the palette, so no brush outline shows).
  const auto world_pixels = [](const Screenshot& x) {
    int n = 0;
    for (int y = 160; y < 440; ++y) {
      for (int x0 = 150; x0 < 540; ++x0) n += coloured(x.at(x0, y)) ? 1 : 0;
    }
    return n;
  };
  s.move(400, 590);
  ASSERT_GT(world_pixels(s.shot()), 100) << "no water to reset";
  s.act({"key", "r"});
  EXPECT_TRUE(s.until([&](const Screenshot& x) { return world_pixels(x) == 0; }))
      << "R did not empty the world";

  // Zoomed in far enough that a disc of the same height would not fit the window.
  s.move(400, 300);
  s.act({"click", "--repeat", "60", "--delay", "20", "4"});
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // SETTINGS opens the panel on its GENERAL tab.
  const auto panel_open = [](const Screenshot& x) {
    return near(x.at(px(LEFT + 10.0f), 300), 30, 33, 38);
  };
  s.click({61, 29}, panel_open);
  ASSERT_TRUE(s.until(panel_open)) << "SETTINGS did not open the panel";
  const At general_tab = panel_at(32.0f, 63.0f);
  const At physics_tab = panel_at(28.0f + 85.6f + 4.0f, 63.0f);
  EXPECT_TRUE(near(s.shot().at(general_tab.x, general_tab.y), 76, 81, 91));

  // PHYSICS.
  s.click(panel_at(28.0f + 85.6f + 40.0f, 75.0f), [&](const Screenshot& x) {
    return near(x.at(physics_tab.x, physics_tab.y), 76, 81, 91);
  });
  EXPECT_TRUE(near(s.shot().at(general_tab.x, general_tab.y), 51, 53, 61));

  // The wheel scrolls the body to its end: the thumb moves from the top to the bottom.
  const int thumb_x = px(LEFT + 464.0f);
  const auto thumb_at_top = [&](const Screenshot& x) {
    return near(x.at(thumb_x, px(TOP + 200.0f)), 122, 130, 145);
  };
  const auto thumb_at_bottom = [&](const Screenshot& x) {
    return near(x.at(thumb_x, px(TOP + 520.0f)), 122, 130, 145) && !thumb_at_top(x);
  };
  EXPECT_TRUE(s.until(thumb_at_top));
  s.move(400, 300);
  s.act({"click", "--repeat", "20", "--delay", "20", "5"});
  EXPECT_TRUE(s.until(thumb_at_bottom)) << "the wheel did not scroll the panel";
  // Dragging the thumb up scrolls back to the top.
  s.press_drag_release({thumb_x, px(TOP + 520.0f)}, {thumb_x, 5}, thumb_at_bottom, thumb_at_top);
  EXPECT_TRUE(s.until(thumb_at_top)) << "the scroll bar did not scroll the panel";

  // AMBIENT AIR to its left end (-277.0 C) and its right end (200.0 C): the knob sits at the
  // track's ends and the longer limit text reaches further left.
  const At ambient = panel_at(240.0f, 512.0f);
  const int knob_y = px(TOP + 498.0f + 13.0f);
  const int left_end = px(LEFT + 28.0f);
  const int right_end = px(LEFT + 452.0f);
  const auto value_left = [&](const Screenshot& x) {
    return leftmost_accent(x, px(LEFT + 300.0f), px(TOP + 498.0f - 22.0f), right_end + 2,
                           px(TOP + 498.0f - 7.0f));
  };
  s.press_drag_release(
      ambient, {5, ambient.y},
      [&](const Screenshot& x) { return any_white_near(x, ambient.x, knob_y); },
      [&](const Screenshot& x) { return any_white_near(x, left_end, knob_y); });
  const int cold_text = value_left(s.shot());
  s.press_drag_release(
      ambient, {795, ambient.y},
      [&](const Screenshot& x) { return any_white_near(x, ambient.x, knob_y); },
      [&](const Screenshot& x) { return any_white_near(x, right_end, knob_y); });
  const int hot_text = value_left(s.shot());
  EXPECT_GT(hot_text - cold_text, 4) << "-277.0 C is one character longer than 200.0 C";
  EXPECT_LT(right_end - hot_text, 90) << "no value text";

  // The fast preset, at the bottom of the tab: FAST CONTACT SOLVER turns on.
  s.move(400, 300);
  s.act({"click", "--repeat", "20", "--delay", "20", "5"});
  ASSERT_TRUE(s.until(thumb_at_bottom));
  const At fast_contact_box = panel_at(290.0f, 840.0f, 502.0f);
  const auto fast_contact_on = [&](const Screenshot& x) {
    return near(x.at(fast_contact_box.x, fast_contact_box.y), 58, 68, 63);
  };
  EXPECT_TRUE(near(s.shot().at(fast_contact_box.x, fast_contact_box.y), 51, 53, 61));
  s.click(panel_at(240.0f, 778.0f, 502.0f), fast_contact_on);
  EXPECT_TRUE(s.until(fast_contact_on)) << "the preset did not switch the fast contacts on";
  // ADVANCED: 4 bond passes (knob at 0.2 of the track), 2 steps a frame (1/7).
  s.click(panel_at(28.0f + 3.0f * 85.6f + 40.0f, 75.0f), [](const Screenshot&) { return true; });
  const auto knob = [&](float fraction, float row_top) {
    return At{px(LEFT + 28.0f + fraction * 424.0f), px(TOP + row_top + 13.0f)};
  };
  const At bonds = knob(0.2f, 148.0f);
  const At steps = knob(1.0f / 7.0f, 376.0f);
  EXPECT_TRUE(s.until([&](const Screenshot& x) {
    return any_white_near(x, bonds.x, bonds.y) && any_white_near(x, steps.x, steps.y);
  })) << "the preset's values do not show on ADVANCED";
  EXPECT_FALSE(any_white_near(s.shot(), knob(0.6f, 148.0f).x, bonds.y)) << "8 bond passes left";
  // PERF: a budget of 32 ms puts its knob at the track's right end.
  s.click(panel_at(28.0f + 2.0f * 85.6f + 40.0f, 75.0f), [](const Screenshot&) { return true; });
  const At budget = knob(1.0f, 184.0f);
  EXPECT_TRUE(s.until([&](const Screenshot& x) { return any_white_near(x, budget.x, budget.y); }));

  // GENERAL: ASPECT RATIO, then CIRCLE. Closed with Escape, the world is a disc whose
  // height fills the window: the zoom was fitted down from the zoomed-in view.
  s.click(panel_at(40.0f, 75.0f), [&](const Screenshot& x) {
    return near(x.at(general_tab.x, general_tab.y), 76, 81, 91);
  });
  const At aspect_button = panel_at(340.0f, 416.0f);
  const At circle_entry = panel_at(340.0f, 320.0f + 8.0f * 28.0f + 14.0f);
  s.click(aspect_button, [&](const Screenshot& x) {
    return near(x.at(circle_entry.x, circle_entry.y - 10), 51, 53, 61);  // the list is open
  });
  s.click(circle_entry, [&](const Screenshot& x) {
    return !near(x.at(circle_entry.x, circle_entry.y - 10), 51, 53, 61);
  });
  s.move(400, 590);
  s.act({"key", "Escape"});
  const auto disc_fits_height = [](const Screenshot& x) {
    // Radius 18 units at 600 / 36 pixels a unit: 300 pixels around the window's centre.
    return x.at(115, 300).r > 20 && x.at(400, 70).r > 20 && x.at(70, 300).r == 0 &&
           x.at(110, 100).r == 0;
  };
  EXPECT_TRUE(s.until(disc_fits_height)) << "no disc fitted to the window; stderr:\n"
                                         << read_file(s.err);

  EXPECT_FALSE(program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << read_file(s.err);
  XCloseDisplay(s.dpy);
  std::remove(out.c_str());
  std::remove(s.err.c_str());
}

}  // namespace
}  // namespace sorvane::e2e
