// A new user's first minutes, on the real program under its own X server with synthetic
// input: choose SAND on its tab and paint a pile; zoom in and out about the pointer with the
// wheel; pan with the middle button; erase part of the pile with the right button; paint a
// stone block, copy it with Ctrl+C and a drag and paste it elsewhere with Ctrl+V; last,
// widen the brush with Shift and the wheel and heat the sand with the HEAT tool until its
// colour shows it hot. Everything is checked on the window's pixels: the palette's
// selection, the world box's edges, the particles' colours, the overlays.
#include <glm/vec2.hpp>

#include "ui/palette_layout.h"

// After the program's headers: Xlib's macros clash with them.
#include "e2e/program_harness.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace sorvane::e2e {
namespace {

constexpr int W = 800;
constexpr int H = 600;
// The world region the checks look at: right of it lies the particle info panel, below it
// the palette.
constexpr int REGION_X1 = 545;
constexpr int REGION_Y0 = 60;
constexpr int REGION_Y1 = 477;
constexpr int PARK_X = 3;  // the palette's background, below the tool buttons
constexpr int PARK_Y = 597;

bool near(int v, int target, int tolerance) { return std::abs(v - target) <= tolerance; }
bool is_sand(Rgb c) { return near(c.r, 198, 12) && near(c.g, 173, 12) && near(c.b, 114, 12); }
bool is_stone(Rgb c) { return near(c.r, 158, 12) && near(c.g, 165, 12) && near(c.b, 178, 12); }
// Sand near its transition, or the plasma it becomes: a yellow with red and green alike.
bool is_hot(Rgb c) { return c.r > 150 && c.g > 150 && c.b < 95 && std::abs(c.r - c.g) < 14; }
bool is_box_edge(Rgb c) { return near(c.r, 127, 10) && near(c.g, 135, 10) && near(c.b, 147, 10); }
bool is_selection_outline(Rgb c) { return c.r > 220 && c.g > 175 && c.g < 230 && c.b < 130; }
bool is_paste_outline(Rgb c) { return c.r < 150 && c.g > 170 && c.b > 200; }
// The HEAT tool's brush outline: its colour at 0.72 over the world or the black around it.
bool is_heat_outline(Rgb c) { return c.r > 170 && c.g > 40 && c.g < 90 && c.b < 50; }

// A window that went away while the test looks at it is a failure to report, not a reason
// for Xlib to end the test process (and leave its server behind).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Box {
  int count = 0;
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int cx() const { return (x0 + x1) / 2; }
  int width() const { return x1 - x0 + 1; }
};

using PixelTest = std::function<bool(const Screenshot&, int x, int y)>;

Box find_where(const Screenshot& shot, const PixelTest& test, int x0, int x1) {
  Box b;
  if (shot.width != W || shot.height != H) return b;
  for (int y = REGION_Y0; y <= REGION_Y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (!test(shot, x, y)) continue;
      ++b.count;
      b.x0 = std::min(b.x0, x);
      b.x1 = std::max(b.x1, x);
      b.y0 = std::min(b.y0, y);
      b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

Box find(const Screenshot& shot, const std::function<bool(Rgb)>& pred, int x0 = 0,
         int x1 = REGION_X1) {
  return find_where(
      shot, [&](const Screenshot& s, int x, int y) { return pred(s.at(x, y)); }, x0, x1);
}

// The stone blocks: stone pixels with stone above and below. Where a sand grain lies on the
// floor, the grain's edge and the floor's edge blend into a stone-like grey one row high;
// counted as stone, those pixels stretch a block's box along the whole floor, move as the
// grains roll, and give any side of the world a "block" on the floor.
Box find_stone(const Screenshot& shot, int x0 = 0, int x1 = REGION_X1) {
  return find_where(
      shot,
      [](const Screenshot& s, int x, int y) {
        return is_stone(s.at(x, y)) && is_stone(s.at(x, y - 1)) && is_stone(s.at(x, y + 1));
      },
      x0, x1);
}

// A block is down when its bottom lies on the floor, whose line starts at row `floor_y`, or on
// the layer of sand grains spread along it (a grain is about 6 pixels high).
bool down(const Box& b, int floor_y) { return b.y1 >= floor_y - 8; }

// The world box's left edge on row 300 and its top edge on column 300.
struct Edges {
  int left = -1;
  int top = -1;
};
Edges box_edges(const Screenshot& shot) {
  Edges e;
  if (shot.width != W || shot.height != H) return e;
  for (int x = 0; x <= REGION_X1 && e.left < 0; ++x) {
    if (is_box_edge(shot.at(x, 300))) e.left = x;
  }
  for (int y = REGION_Y0; y <= REGION_Y1 && e.top < 0; ++y) {
    if (is_box_edge(shot.at(300, y))) e.top = y;
  }
  return e;
}

// The top row of the world box's floor line: the first row, 200 or more below the top edge, in
// which at least 20 pixels right of the left wall have the edge colour (sand grains lying on
// the floor hide part of it). The wheel's round trip brings the zoom back only to within a
// percent of 7.5 pixels a unit, so the floor is looked for rather than reckoned from the top
// edge: the row below the line may already lie outside the world.
int floor_line(const Screenshot& shot, const Edges& e) {
  if (shot.width != W || shot.height != H || e.left < 0 || e.top < 0) return -1;
  for (int y = e.top + 200; y <= REGION_Y1; ++y) {
    int n = 0;
    for (int x = e.left + 3; x <= REGION_X1; ++x) n += is_box_edge(shot.at(x, y)) ? 1 : 0;
    if (n >= 20) return y;
  }
  // Sand spread along the whole floor may hide the line under its grains. The left wall's
  // outer column lies outside the world, where no grain is drawn, and runs down through the
  // line's two rows.
  int last = -1;
  for (int y = e.top + 200; y <= REGION_Y1 && is_box_edge(shot.at(e.left, y)); ++y) last = y;
  return last > 0 ? last - 1 : -1;
}

glm::vec2 centre(const PanelRect& r) { return {(r.x0 + r.x1) / 2.0f, (r.y0 + r.y1) / 2.0f}; }

struct Session {
  Child server;
  std::string display;
  Display* dpy = nullptr;
  Child program;
  Window window = 0;
  std::string id;
  std::string out = temp_path("sorvane-hands-out");
  std::string err = temp_path("sorvane-hands-err");

  ~Session() {
    if (dpy) XCloseDisplay(dpy);
    std::remove(out.c_str());
    std::remove(err.c_str());
  }
  bool alive() { return !program.wait_for(std::chrono::milliseconds(1)).has_value(); }
  Screenshot shot() { return alive() ? capture(dpy, window) : Screenshot{}; }
  bool tool(std::vector<std::string> args) { return xdotool(display, args); }
  bool move(int x, int y) {
    return tool({"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
  }
  bool click(glm::vec2 p) {
    return tool({"mousemove", "--window", id, std::to_string(static_cast<int>(p.x)),
                 std::to_string(static_cast<int>(p.y)), "click", "1"});
  }
  bool park() { return move(PARK_X, PARK_Y); }
  // Clicks a palette tab or button until it shows the selected edge, as a user clicks again
  // when a click went unseen (the program is still starting, or a frame is slow).
  bool select(const PanelRect& r) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!click({(r.x0 + r.x1) / 2.0f, (r.y0 + r.y1) / 2.0f})) return false;
      const Screenshot x = wait_for(
          [&](const Screenshot& y) {
            const Rgb c = y.at(static_cast<int>(r.x0) + 1, static_cast<int>(r.y0) + 1);
            return near(c.r, 199, 3) && near(c.g, 255, 3) && near(c.b, 61, 3);
          },
          5);
      if (x.width == W) {
        const Rgb c = x.at(static_cast<int>(r.x0) + 1, static_cast<int>(r.y0) + 1);
        if (near(c.r, 199, 3) && near(c.g, 255, 3) && near(c.b, 61, 3)) return true;
      }
    }
    return false;
  }
  // Captures until `done` holds for a capture or `seconds` pass; the last capture.
  Screenshot wait_for(const std::function<bool(const Screenshot&)>& done, int seconds) {
    Screenshot s;
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      s = shot();
      if (s.width == W && s.height == H && done(s)) return s;
      if (program.pid < 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }
  // A capture taken after at least two more frames were drawn: two captures in a row agree.
  Screenshot settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return shot();
  }
  std::string errors() { return read_file(err); }
};

TEST(ProgramHandsOn, PaletteCameraEraseHeatAndCopyPaste) {
  if (std::string(XVFB_PROGRAM).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no Xvfb";
  Session s;
  std::optional<std::string> display = start_xvfb(s.server, "1024x768x24");
  ASSERT_TRUE(display) << "Xvfb did not start";
  s.display = *display;
  s.dpy = open_display(s.display);
  ASSERT_NE(s.dpy, nullptr);
  XSetErrorHandler(ignore_x_errors);
  s.program.pid = start_program(s.display, {}, s.out, s.err);
  ASSERT_GT(s.program.pid, 0);
  std::optional<Window> window = find_window(s.dpy, "sorvane", std::chrono::seconds(20));
  ASSERT_TRUE(window) << "no window; stderr:\n" << s.errors();
  s.window = *window;
  s.id = std::to_string(*window);
  ASSERT_TRUE(s.tool({"windowmove", "--sync", s.id, "0", "0"}));
  ASSERT_TRUE(s.park());

  const LogicalScreen screen{static_cast<float>(W), static_cast<float>(H)};
  const ToolCategory granular = *category_by_name("granular");
  const ToolCategory solid = *category_by_name("solid");
  const ToolCategory tools = *category_by_name("tools");
  const Tool sand{ToolKind::Sand, {}};
  const Tool stone{ToolKind::Stone, {}};
  const Tool heat{ToolKind::Heat, {}};

  // The start view: the world box and the palette are drawn.
  Screenshot start = s.wait_for(
      [](const Screenshot& x) { return box_edges(x).left == 160 && x.at(400, 300).r > 20; }, 60);
  ASSERT_EQ(box_edges(start).left, 160) << "no world drawn; stderr:\n" << s.errors();
  EXPECT_EQ(box_edges(start).top, 165);

  // 1. SAND on the GRANULAR tab: its button shows the selected fill (0.9, 0.78, 0.52).
  ASSERT_TRUE(s.select(category_tab_rect(screen, granular))) << "GRANULAR not selected";
  const glm::vec2 sand_button = centre(*tool_button_rect(screen, sand, granular));
  ASSERT_TRUE(s.select(*tool_button_rect(screen, sand, granular)));
  Screenshot chosen = s.wait_for(
      [&](const Screenshot& x) {
        const Rgb c = x.at(static_cast<int>(sand_button.x), static_cast<int>(sand_button.y) - 15);
        return near(c.r, 229, 3) && near(c.g, 198, 3) && near(c.b, 132, 3);
      },
      20);
  const Rgb fill = chosen.at(static_cast<int>(sand_button.x), static_cast<int>(sand_button.y) - 15);
  ASSERT_TRUE(near(fill.r, 229, 3) && near(fill.g, 198, 3) && near(fill.b, 132, 3))
      << "SAND not selected: " << int(fill.r) << "," << int(fill.g) << "," << int(fill.b);

  // 2. A pile painted near the floor.
  ASSERT_TRUE(s.tool({"mousemove", "--window", s.id, "300", "400", "mousedown", "1"}));
  Screenshot painted = s.wait_for([](const Screenshot& x) { return find(x, is_sand).count > 1200; }, 60);
  ASSERT_TRUE(s.tool({"mouseup", "1"}));
  ASSERT_TRUE(s.park());
  ASSERT_GT(find(painted, is_sand).count, 1200) << "nothing painted; stderr:\n" << s.errors();

  // 3. Three wheel notches away from the user zoom in about the pointer at (400, 400): the
  // box's left edge and top edge move out by the same factor from that point.
  ASSERT_TRUE(s.move(400, 400));
  ASSERT_TRUE(s.tool({"click", "--repeat", "3", "--delay", "60", "4"}));
  Screenshot zoomed = s.wait_for([](const Screenshot& x) { return box_edges(x).left < 150; }, 20);
  zoomed = s.settled();
  const Edges in = box_edges(zoomed);
  const float kx = (400.0f - static_cast<float>(in.left)) / 240.0f;
  const float ky = (400.0f - static_cast<float>(in.top)) / 235.0f;
  EXPECT_GT(kx, 1.05f) << "left edge " << in.left;
  EXPECT_NEAR(kx, ky, 0.02f) << "zoomed about the pointer: left " << in.left << ", top " << in.top;
  ASSERT_TRUE(s.tool({"click", "--repeat", "3", "--delay", "60", "5"}));
  Screenshot unzoomed = s.wait_for([](const Screenshot& x) { return box_edges(x).left > 150; }, 20);
  unzoomed = s.settled();
  const Edges out = box_edges(unzoomed);
  EXPECT_NEAR(out.left, 160, 8);
  EXPECT_NEAR(out.top, 165, 8);

  // 4. The middle button drags the world along: 60 right and 30 down.
  // The pointer first comes to rest: the press frame's own movement would pan too.
  ASSERT_TRUE(s.move(350, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(s.tool({"mousedown", "2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(s.move(380, 315));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(s.move(410, 330));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(s.tool({"mouseup", "2"}));
  ASSERT_TRUE(s.park());
  Screenshot panned = s.wait_for(
      [&](const Screenshot& x) { return box_edges(x).left >= out.left + 58; }, 20);
  panned = s.settled();
  const Edges moved = box_edges(panned);
  EXPECT_NEAR(moved.left, out.left + 60, 2);
  EXPECT_NEAR(moved.top, out.top + 30, 2);

  // 5. The right button erases the pile's left end, and only that.
  const Box pile = find(panned, is_sand);
  ASSERT_GT(pile.count, 600);
  ASSERT_TRUE(s.tool({"mousemove", "--window", s.id, std::to_string(pile.x0 + 8),
                      std::to_string(pile.y1 - 3), "mousedown", "3"}));
  Screenshot erased = s.wait_for(
      [&](const Screenshot& x) { return find(x, is_sand).count < pile.count * 9 / 10; }, 30);
  ASSERT_TRUE(s.tool({"mouseup", "3"}));
  ASSERT_TRUE(s.park());
  erased = s.settled();
  const Box left_over = find(erased, is_sand);
  EXPECT_LT(left_over.count, pile.count * 9 / 10) << "nothing erased";
  EXPECT_GT(left_over.count, pile.count / 5) << "erased more than the brush";

  // 6. A stone block on the floor at the left, copied with Ctrl+C and a drag around it.
  ASSERT_TRUE(s.select(category_tab_rect(screen, solid)));
  ASSERT_TRUE(s.select(*tool_button_rect(screen, stone, solid)));
  const int floor_y = floor_line(panned, moved);
  ASSERT_GT(floor_y, 0) << "no floor line below the top edge at " << moved.top;
  ASSERT_TRUE(s.tool({"mousemove", "--window", s.id, std::to_string(moved.left + 60),
                      std::to_string(floor_y - 60), "mousedown", "1"}));
  s.wait_for([](const Screenshot& x) { return find_stone(x).count > 500; }, 60);
  ASSERT_TRUE(s.tool({"mouseup", "1"}));
  ASSERT_TRUE(s.park());
  // Landed: down, and its top where it was a second before. A block that came down on sand
  // grains may ride on them sideways for half a minute as they roll, so its box is read
  // only once Ctrl+C has paused the world for the selection.
  Box landed, before;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    landed = find_stone(s.shot());
    if (landed.count > 300 && down(landed, floor_y) && landed.y0 == before.y0) break;
    before = landed;
  }
  ASSERT_GT(landed.count, 300) << "no stone block; stderr:\n" << s.errors();
  ASSERT_TRUE(s.tool({"keydown", "ctrl", "keydown", "c"}));
  // Paused: two captures in a row show the same block.
  Box source;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    const Box now = find_stone(s.settled());
    const bool same = now.x0 == source.x0 && now.x1 == source.x1 && now.y0 == source.y0;
    source = now;
    if (now.count > 300 && same) break;
  }
  ASSERT_GT(source.count, 300) << "no stone block after Ctrl+C; stderr:\n" << s.errors();
  // The first corner inside the world, and held long enough for a slow frame to see the
  // button down there before the pointer moves on to the second corner.
  const int corner_x = std::max(source.x0 - 8, moved.left + 3);
  const int corner_y = std::max(source.y0 - 8, moved.top + 3);
  ASSERT_TRUE(s.move(corner_x, corner_y));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(s.tool({"mousedown", "1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The second corner on the floor line's top row, which still lies inside the world.
  ASSERT_TRUE(s.move(std::min(source.x1 + 8, REGION_X1), floor_y));
  Screenshot selecting = s.wait_for(
      [](const Screenshot& x) { return find(x, is_selection_outline).count > 60; }, 20);
  EXPECT_GT(find(selecting, is_selection_outline).count, 60)
      << "no selection rectangle from (" << corner_x << ", " << corner_y << "); block x "
      << source.x0 << ".." << source.x1 << ", y " << source.y0 << ".." << source.y1;
  ASSERT_TRUE(s.tool({"mouseup", "1", "keyup", "c", "keyup", "ctrl"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // 7. Ctrl+V shows the preview under the pointer, in the air on the other side of the world;
  // releasing the keys pastes it there.
  const bool source_left = source.cx() < (moved.left + REGION_X1) / 2;
  const int paste_x = source_left ? REGION_X1 - 70 : moved.left + 70;
  const int paste_y = moved.top + 60;
  const int split = (source.cx() + paste_x) / 2;
  const int side_x0 = source_left ? split : 0;
  const int side_x1 = source_left ? REGION_X1 : split;
  ASSERT_TRUE(s.tool({"keydown", "ctrl", "keydown", "v"}));
  ASSERT_TRUE(s.move(paste_x, paste_y));
  // A slow frame can still draw the preview where the pointer was when the keys went down
  // (by the floor): wait for the one that has followed the pointer.
  Screenshot preview = s.wait_for(
      [&](const Screenshot& x) {
        const Box b = find(x, is_paste_outline);
        return b.count > 60 && near((b.y0 + b.y1) / 2, paste_y, 4);
      },
      20);
  const Box frame = find(preview, is_paste_outline);
  EXPECT_GT(frame.count, 60) << "no paste preview";
  // Around the pointer (its right part may lie under the info panel, out of this count).
  EXPECT_NEAR((frame.y0 + frame.y1) / 2, paste_y, 4);
  EXPECT_LT(frame.x0, paste_x);
  EXPECT_GT(frame.x1, std::min(paste_x, REGION_X1 - 2));
  ASSERT_TRUE(s.tool({"keyup", "v", "keyup", "ctrl"}));
  ASSERT_TRUE(s.park());
  // The world runs again after the paste: the pasted stones fall to the floor, and the
  // world holds both blocks. Part of the pasted block may lie under the info panel until it
  // falls, so its showing part is counted once it has landed; the count of both blocks
  // below takes the whole of it. On a slow machine the fall can take many seconds.
  Box copy;
  for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    copy = find_stone(s.shot(), side_x0, side_x1);
    if (copy.count > source.count / 5 && down(copy, floor_y)) break;
  }
  EXPECT_GT(copy.count, source.count / 5) << "nothing pasted";
  EXPECT_TRUE(down(copy, floor_y)) << "the paste did not fall: the world stayed paused; bottom "
                                   << copy.y1 << ", floor " << floor_y;
  EXPECT_GT(find_stone(s.shot()).count, source.count * 14 / 10) << "not two blocks";

  // 8. HEAT on the TOOLS tab; Shift and the wheel widen the brush over the whole sand layer,
  // and holding the button over it heats the sand until it glows.
  ASSERT_TRUE(s.select(category_tab_rect(screen, tools)));
  const glm::vec2 heat_button = centre(*tool_button_rect(screen, heat, tools));
  ASSERT_TRUE(s.select(*tool_button_rect(screen, heat, tools)));
  const Box rest = find(s.settled(), is_sand);
  ASSERT_GT(rest.count, 100);
  ASSERT_TRUE(s.move(rest.cx(), rest.y1 - 3));
  const int small_brush = find(s.settled(), is_heat_outline).count;
  ASSERT_TRUE(s.tool({"keydown", "shift"}));
  ASSERT_TRUE(s.tool({"click", "--repeat", "30", "--delay", "30", "4"}));
  ASSERT_TRUE(s.tool({"keyup", "shift"}));
  const int wide_brush = find(s.settled(), is_heat_outline).count;
  EXPECT_GT(wide_brush, 2 * small_brush) << "Shift and the wheel did not widen the brush";
  ASSERT_TRUE(s.tool({"mousedown", "1"}));
  Screenshot glowing = s.wait_for([](const Screenshot& x) { return find(x, is_hot).count > 40; }, 240);
  ASSERT_TRUE(s.tool({"mouseup", "1"}));
  EXPECT_GT(find(glowing, is_hot).count, 40) << "the heated sand shows no heat";
  const Rgb heat_fill =
      glowing.at(static_cast<int>(heat_button.x), static_cast<int>(heat_button.y) - 15);
  EXPECT_TRUE(near(heat_fill.r, 255, 3) && near(heat_fill.g, 107, 3) && near(heat_fill.b, 40, 3))
      << "HEAT not selected";

  EXPECT_FALSE(s.program.wait_for(std::chrono::milliseconds(1)).has_value())
      << "the program ended; stderr:\n" << s.errors();
}

}  // namespace
}  // namespace sorvane::e2e
