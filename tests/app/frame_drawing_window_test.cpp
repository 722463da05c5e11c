// One frame's drawing over a whole application state into a real window (Xvfb without a
// display of its own): the status line on the settings panel's GPU tab, the particle info
// panel in its corner, the brush outline only
// where the pointer points into the world and no edit is active, and the GPU fluid switch
// shown off while the fluid pass is missing.
#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_setup.h"
#include "app/frame_drawing.h"
#include "ui/overlay_text.h"

namespace sorvane {
namespace {

constexpr unsigned WIDTH = 800;
constexpr unsigned HEIGHT = 600;

struct FrameDrawing : ::testing::Test {
  void SetUp() override {
    window.create(sf::VideoMode(WIDTH, HEIGHT), "frame drawing test");
    ASSERT_TRUE(window.isOpen());
    choose_initial_tool(app);
    build_start_world(app);
    app.particle_mesh = make_particle_renderer();
    app.font = load_overlay_font();
    ASSERT_TRUE(app.font);
    app.input.window_width = WIDTH;
    app.input.window_height = HEIGHT;
  }

  sf::Image frame() {
    sf::Texture t;
    EXPECT_TRUE(t.create(WIDTH, HEIGHT));
    // The frame is not presented yet, so the buffer being drawn holds exactly it.
    draw_frame(window, app);
    t.update(window);
    return t.copyToImage();
  }

  sf::RenderWindow window;
  AppState app;
};

// Pixels whose colour is the accent (0.78, 1.0, 0.24) or close to it, in a rectangle.
int accent_pixels(const sf::Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const sf::Color c = img.getPixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
      n += (c.g > 180 && c.r > 120 && c.r < 230 && c.b < 120) ? 1 : 0;
    }
  }
  return n;
}

// Pixels on a ring of `radius` around a screen point that differ from the same frame
// drawn without the pointer over the world (120 samples, those off the window skipped).
int ring_changes(const sf::Image& img, const sf::Image& plain, sf::Vector2f centre,
                 float radius) {
  int n = 0;
  for (int k = 0; k < 120; ++k) {
    const float a = 6.2831853f * static_cast<float>(k) / 120.0f;
    const long x = std::lround(centre.x + radius * std::cos(a));
    const long y = std::lround(centre.y + radius * std::sin(a));
    if (x < 0 || y < 0 || x >= long{WIDTH} || y >= long{HEIGHT}) continue;
    const sf::Color c = img.getPixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
    const sf::Color p = plain.getPixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
    n += (std::abs(c.r - p.r) + std::abs(c.g - p.g) + std::abs(c.b - p.b) > 30) ? 1 : 0;
  }
  return n;
}

TEST_F(FrameDrawing, StatusLineShowsOnTheGpuTabOnly) {
  // 800 x 600 draws the panel at scale 0.96, its left edge at 176.67 and top at 12.5 design
  // units: the status baseline (left + 28, top + 102) lands at about (196, 110) pixels.
  const auto band = [](const sf::Image& img) { return accent_pixels(img, 190, 99, 610, 113); };
  app.performance.status = "GPU unavailable; CPU fallback";
  // Left of the particle info panel, whose heading is accent-coloured too.
  EXPECT_EQ(accent_pixels(frame(), 0, 0, WIDTH - 260, 120), 0) << "nothing over the world";

  app.settings_open = true;
  app.settings_tab = SettingsTab::Gpu;
  const int with_status = band(frame());
  app.performance.status = "";
  const int without = band(frame());
  EXPECT_GT(with_status - without, 60);

  app.performance.status = "GPU unavailable; CPU fallback";
  app.settings_tab = SettingsTab::Perf;
  EXPECT_LT(band(frame()), without + 10) << "other tabs show no status";
}

TEST_F(FrameDrawing, ParticleInfoPanelStandsInTheTopRightCorner) {
  const sf::Image img = frame();
  // Panel fill (0.12, 0.13, 0.15) inside x W-248..W-18, y 72..398; the world's black beside.
  const sf::Color fill = img.getPixel(WIDTH - 60, 380);
  EXPECT_EQ(fill.r, 30);
  EXPECT_EQ(fill.g, 33);
  EXPECT_EQ(fill.b, 38);
  EXPECT_GT(accent_pixels(img, WIDTH - 232, 84, WIDTH - 30, 102), 20) << "PARTICLE INFO heading";
  EXPECT_EQ(img.getPixel(WIDTH - 10, 380), sf::Color::Black);
}

TEST_F(FrameDrawing, BrushOutlineOnlyWherePaintingWouldReachTheWorld) {
  // The start view: 7.5 pixels per unit, world box 160..640 x 165..435; brush 3.5 units.
  struct Case {
    float mouse_x, mouse_y;
    bool edit_active;
    bool drawn;
  };
  const Case cases[] = {
      {400.0f, 300.0f, false, true},
      {400.0f, 300.0f, true, false},   // a copy or paste interaction hides it
      {400.0f, 20.0f, false, false},   // over the top bar
      {400.0f, 560.0f, false, false},  // over the palette strip
      {100.0f, 300.0f, false, false},  // outside the finite world
  };
  app.brush_radius = 3.5f;
  app.mouse = {400.0f, 20.0f};
  const sf::Image plain = frame();
  for (const Case& c : cases) {
    app.mouse = {c.mouse_x, c.mouse_y};
    app.edit_active = c.edit_active;
    const sf::Image img = frame();
    const int ring = ring_changes(img, plain, {c.mouse_x, c.mouse_y}, 3.5f * 7.5f);
    if (c.drawn) {
      EXPECT_GT(ring, 60) << c.mouse_x << ", " << c.mouse_y;
    } else {
      EXPECT_LT(ring, 10) << c.mouse_x << ", " << c.mouse_y << " edit " << c.edit_active;
    }
  }
}

TEST_F(FrameDrawing, MissingFluidPassShowsTheGpuFluidSwitchOffAndUnavailable) {
  app.performance.gpu_fluid_forces = true;
  app.performance.gpu_fluid_forces_available = true;
  (void)frame();
  EXPECT_FALSE(app.performance.gpu_fluid_forces);
  EXPECT_FALSE(app.performance.gpu_fluid_forces_available);
}

}  // namespace
}  // namespace sorvane
