// Smoke-run pictures of the settings panel.
#include "app/smoke_screenshots.h"

#include <fmt/format.h>

#include "app/window_png.h"
#include "ui/layout.h"

namespace sorvane {

// Picks a file name from the smoke flags and frame number, and saves the window under it. An empty
// path means no picture is due; with both flags set, the advanced name wins.
std::string smoke_screenshot_path(const AppState& app) {
  if (!app.smoke_advanced_performance && !app.smoke_physics_performance) return {};
  if (app.smoke_frames != 10 && app.smoke_frames != 20) return {};
  return fmt::format("target/{}-performance-{}.png",
                     app.smoke_advanced_performance ? "advanced" : "physics",
                     app.smoke_frames == 10 ? "top" : "scrolled");
}

void take_smoke_screenshots(sf::RenderWindow& window, AppState& app) {
  const std::string path = smoke_screenshot_path(app);
  if (path.empty()) return;
  save_window_png(window, path);
  // Scrolled only after the first picture is saved, so frame 10 shows the top and frame 20 the end
  // of the tab.
  if (app.smoke_frames == 10) {
    app.settings_scroll = settings_max_scroll(settings_content_height(app.settings_tab));
  }
}

}  // namespace sorvane
