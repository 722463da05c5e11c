// The scenario overlays drawn into a real window (Xvfb): the LOAD list's rows (one row with
// "NO SCENARIOS" when empty, at most 12), the save dialog, and the saving box whose bar is
// progress / 100 of 444 pixels long.
#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <gtest/gtest.h>

#include "app/app_setup.h"
#include "app/scenario_overlays.h"
#include "ui/overlay_text.h"

namespace sorvane {
namespace {

constexpr unsigned WIDTH = 800;
constexpr unsigned HEIGHT = 600;

struct ScenarioOverlays : ::testing::Test {
  void SetUp() override {
    window.create(sf::VideoMode(WIDTH, HEIGHT), "scenario overlays test");
    ASSERT_TRUE(window.isOpen());
    app.font = load_overlay_font();
    ASSERT_TRUE(app.font);
    app.input.window_width = WIDTH;
    app.input.window_height = HEIGHT;
  }

  sf::Image frame() {
    window.clear(sf::Color::Black);
    draw_scenario_overlays(window, app);
    sf::Texture t;
    EXPECT_TRUE(t.create(WIDTH, HEIGHT));
    t.update(window);
    return t.copyToImage();
  }

  sf::RenderWindow window;
  AppState app;
};

bool is_accent(sf::Color c) { return c.g > 200 && c.r > 150 && c.r < 230 && c.b < 120; }
bool is_black(sf::Color c) { return c.r == 0 && c.g == 0 && c.b == 0; }

TEST_F(ScenarioOverlays, ListShowsOneRowPerEntryUpToTwelve) {
  app.scenario_list_open = true;
  sf::Image empty = frame();
  // One row (60-88) outlined in the accent colour; nothing below it.
  EXPECT_TRUE(is_accent(empty.getPixel(199, 74)));
  EXPECT_TRUE(is_black(empty.getPixel(240, 95)));
  for (int i = 0; i < 20; ++i) app.scenarios.push_back({"entry " + std::to_string(i), "p"});
  sf::Image full = frame();
  EXPECT_TRUE(is_accent(full.getPixel(199, 60 + 28 * 12 - 10)));
  EXPECT_TRUE(is_black(full.getPixel(240, 60 + 28 * 12 + 6))) << "12 rows at most";
  EXPECT_FALSE(is_black(full.getPixel(201, 60 + 28 * 11 + 3)));
}

TEST_F(ScenarioOverlays, SavingBoxBarFollowsTheProgress) {
  SaveChannelEnds ends = make_save_channel();
  auto progress = std::make_shared<SaveProgress>();
  progress->percent = 42;
  app.save_results = RunningSave{ends.receiver, "world", "", progress};
  sf::Image img = frame();
  // Box left 150, top 215; the bar starts at x 178, y 310 and is 186.48 pixels long.
  EXPECT_TRUE(is_accent(img.getPixel(178 + 180, 316)));
  EXPECT_FALSE(is_accent(img.getPixel(178 + 190, 316)));
  EXPECT_TRUE(is_accent(img.getPixel(151, 300))) << "the box's accent edge";
  progress->percent = 100;
  sf::Image done = frame();
  EXPECT_TRUE(is_accent(done.getPixel(178 + 440, 316)));
}

TEST_F(ScenarioOverlays, DialogDimsTheWindowAndShowsItsBox) {
  app.save_name = SaveDialog{"name", std::nullopt};
  sf::Image img = frame();
  // Box 470 x 220 at (165, 190): its accent edge, the field inside it.
  EXPECT_TRUE(is_accent(img.getPixel(166, 300)));
  EXPECT_FALSE(is_black(img.getPixel(200, 290)));
}

}  // namespace
}  // namespace sorvane
