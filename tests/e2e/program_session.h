// A run of the program in a private working folder on a test display, as the window
// tests that save and read scenarios drive it: clicks, screenshots, whether the save
// dialog or the scenario list shows, and the files it writes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/program_harness.h"

namespace sorvane::e2e {

// Particle pixels inside the start view's world box.
inline int particle_pixels(const Screenshot& shot) {
  int n = 0;
  for (int y = TOP_Y; y <= FLOOR_Y && y < shot.height; ++y) {
    for (int x = LEFT_X; x <= RIGHT_X && x < shot.width; ++x) n += particle_pixel(shot.at(x, y));
  }
  return n;
}

// Stone's light grey (and the brighter greys of lit stone) inside the world box, between
// rows y0 and y1. Right of x 545 the particle info panel's light text covers the world down
// to row 397; below it the floor is in view to the right wall, and stone that slid there
// (it has no friction) is counted too.
inline int stone_pixels(const Screenshot& shot, int y0, int y1) {
  constexpr int PANEL_LEFT_X = 545, BELOW_PANEL_Y = 400;
  int n = 0;
  for (int y = std::max(y0, TOP_Y + 3); y < std::min(y1, FLOOR_Y - 2); ++y) {
    const int right = y >= BELOW_PANEL_Y ? RIGHT_X - 3 : PANEL_LEFT_X;
    for (int x = LEFT_X + 3; x < right; ++x) {
      const Rgb c = shot.at(x, y);
      n += std::min({c.r, c.g, c.b}) > 120 ? 1 : 0;
    }
  }
  return n;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The accent outline of the scenario list's panel, left of its first row.
inline bool scenario_list_shown(const Screenshot& shot) {
  const Rgb c = shot.at(199, 74);
  return c.g > 200 && c.r > 150 && c.b < 120;
}

struct Session {
  std::string display;
  Display* dpy = nullptr;
  Window window = 0;
  std::string id;
  Child program;
  std::string err;
  // The working folder and output file start_fresh_session made (remove_session_files).
  std::filesystem::path dir;
  std::string out;

  bool click(int x, int y) {
    return xdotool(display, {"mousemove", "--window", id, std::to_string(x), std::to_string(y),
                             "click", "1"});
  }
  Screenshot shot() { return capture(dpy, window); }
  bool list_shown() { return scenario_list_shown(shot()); }
  // The accent outline of the save dialog's box (470 x 220, centred) on its left edge.
  bool dialog_shown() {
    const Rgb c = shot().at(166, 300);
    return c.g > 200 && c.r > 150 && c.b < 120;
  }
  // Clicks the palette tab at x and waits until its accent outline shows. The program reads
  // its input once a frame and places a click where the pointer is then, so on a busy
  // machine, with frames of half a second, a pointer moved on before the next frame would
  // take the click with it: the pointer stays on the tab until the tab is chosen.
  bool choose_tab(int x) {
    if (!click(x, 507)) return false;
    return wait_until(
        [&] {
          const Screenshot s = shot();
          for (int y = 484; y <= 486; ++y) {
            const Rgb c = s.at(x, y);
            if (c.g > 200 && c.r > 150 && c.b < 120) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
  }
};

// Starts the program in `dir` and waits for its start view.
inline bool start_session(Session& s, const std::filesystem::path& dir, const std::string& out) {
  s.program.pid = start_program(s.display, {}, out, s.err, {}, dir.string());
  if (s.program.pid <= 0) return false;
  std::optional<Window> w = place_window(s.display, s.dpy, std::chrono::seconds(30));
  if (!w) return false;
  s.window = *w;
  s.id = std::to_string(*w);
  // The start view: the grey world box drawn.
  return wait_until([&] {
    Screenshot shot = s.shot();
    return shot.width == 800 && shot.height == 600 && shot.at(400, 300).r > 20;
  }, std::chrono::seconds(60));
}

// Starts the program on `display` in a fresh temporary working folder, its output and errors
// in temporary files, all named from `stem`, and waits for its start view.
inline bool start_fresh_session(Session& s, const TestDisplay& display, const std::string& stem) {
  s.display = display.name;
  s.dpy = display.dpy;
  s.dir = temp_path(stem.c_str());
  std::filesystem::remove(s.dir);
  std::filesystem::create_directory(s.dir);
  s.out = temp_path((stem + "-out").c_str());
  s.err = temp_path((stem + "-err").c_str());
  return start_session(s, s.dir, s.out);
}

// Removes the folder and files start_fresh_session made.
inline void remove_session_files(const Session& s) {
  std::filesystem::remove_all(s.dir);
  std::filesystem::remove(s.out);
  std::filesystem::remove(s.err);
}

}  // namespace sorvane::e2e
