// Window size from the command line, and the fixed parts of the configuration.
#include "app/window_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

TEST(WindowConfig, SizeFromArguments) {
  struct Case {
    const char* what;
    std::vector<std::string_view> args;
    int32_t width, height;
  };
  // The option has to match a whole argument exactly, letter case included, and can sit anywhere
  // in the list, even at index 0. What follows it plays no part, so an unknown scene name or a
  // missing one still gives 1280 x 800.
  const Case cases[] = {
      {"no arguments", {"sorvane"}, 800, 600},
      {"benchmark scene", {"sorvane", "--benchmark-scene", "gas"}, 1280, 800},
      {"option last", {"sorvane", "--cpu", "--benchmark-scene"}, 1280, 800},
      {"unknown scene name", {"sorvane", "--benchmark-scene", "lava-lamp"}, 1280, 800},
      {"equals form", {"sorvane", "--benchmark-scene=gas"}, 800, 600},
      {"capitals", {"sorvane", "--BENCHMARK-SCENE", "gas"}, 800, 600},
      {"prefix only", {"sorvane", "--benchmark-scen"}, 800, 600},
      {"as another option's value", {"sorvane", "--benchmark-report", "--benchmark-scene"}, 1280, 800},
      {"program path itself", {"--benchmark-scene"}, 1280, 800},
      {"no program path", {}, 800, 600},
  };
  for (const Case& c : cases) {
    WindowConfig config = window_config_for(c.args);
    EXPECT_EQ(config.width, c.width) << c.what;
    EXPECT_EQ(config.height, c.height) << c.what;
  }
}

// The list holds the program path alone, so these are the values a plain start gets.
TEST(WindowConfig, FixedSettings) {
  std::vector<std::string_view> args{"sorvane"};
  WindowConfig config = window_config_for(args);
  EXPECT_EQ(config.title, "sorvane");
  EXPECT_TRUE(config.resizable);
  EXPECT_FALSE(config.fullscreen);
  EXPECT_FALSE(config.high_dpi);
  EXPECT_EQ(config.sample_count, 1);
  EXPECT_FALSE(config.redraw_on_input_only);
  EXPECT_EQ(config.max_vertices_per_draw, 10000u);
  EXPECT_EQ(config.max_indices_per_draw, 5000u);
}

// The notice goes as a whole line together with its line break, and the lines around it close up.
// A longer line that merely starts with the same words stays, as the case with the exclamation
// mark shows.
TEST(WindowConfig, LibraryTextLosesOnlyTheVerticalSyncNotice) {
  struct Case {
    const char* text;
    const char* kept;
  };
  const Case cases[] = {
      {"", ""},
      {"Setting vertical sync not supported\n", ""},
      {"Failed to set display mode\nSetting vertical sync not supported\nwarning\n",
       "Failed to set display mode\nwarning\n"},
      {"Setting vertical sync not supported", ""},               // no line break at the end
      {"Setting vertical sync not supported!\n", "Setting vertical sync not supported!\n"},
      {"no break at the end", "no break at the end"},
  };
  // The input text doubles as the failure label, since these cases carry no name of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(without_vertical_sync_notice(c.text), c.kept) << c.text;
  }
}

}  // namespace
}  // namespace sorvane
