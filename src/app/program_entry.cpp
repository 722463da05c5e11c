// Everything behind main(): picks the window size from the arguments, builds the window
// configuration with the three icons made from the embedded picture, opens the window and
// runs the frame loop until the window is closed. Everything else (options, environment,
// GPU, world) belongs to the frame function and is read inside the loop, not here.
#include "app/program_entry.h"

#include <SFML/Graphics.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/heap_policy.h"
#include "app/icon.h"
#include "app/window_config.h"
#include "app/x11_display_check.h"
#include "app/x11_window_icons.h"
#include "app/window_loop.h"
#include "base/stop.h"
#include "sorvane_assets.h"

namespace {

sf::Uint32 window_style(const sorvane::WindowConfig& config) {
  if (config.fullscreen) return sf::Style::Fullscreen;
  sf::Uint32 style = sf::Style::Titlebar | sf::Style::Close;
  if (config.resizable) style |= sf::Style::Resize;
  return style;
}

void open_window(sf::RenderWindow& window, const sorvane::WindowConfig& config) {
  sf::ContextSettings context;
  // A sample count of 1 means one sample per pixel, which SFML spells as level 0.
  context.antialiasingLevel = config.sample_count > 1 ? static_cast<unsigned>(config.sample_count) : 0;
  sf::VideoMode mode(static_cast<unsigned>(config.width), static_cast<unsigned>(config.height));
  // The library's own lines go through a buffer while the window is made, so that its
  // notice about vertical sync (which it switches off itself) stays off the error stream.
  std::ostringstream library_lines;
  std::streambuf* error_stream = sf::err().rdbuf(library_lines.rdbuf());
  window.create(mode, sf::String::fromUtf8(config.title.begin(), config.title.end()),
                window_style(config), context);
  sf::err().rdbuf(error_stream);
  std::fputs(sorvane::without_vertical_sync_notice(library_lines.str()).c_str(), stderr);
  if (config.icon) {
    window.setIcon(64, 64, config.icon->big.data());
    sorvane::set_x11_window_icons(static_cast<unsigned long>(window.getSystemHandle()),
                                  *config.icon);
  }
  // Vertical sync is never asked for: the frame loop paces itself.
}

}  // namespace

namespace sorvane {

int run_program(int argc, char** argv, const GpuStartPolicy& gpu_policy) {
  set_heap_policy();
  if (std::optional<std::string> problem = display_problem(std::getenv("DISPLAY"))) stop(*problem);
  std::vector<std::string_view> args(argv, argv + argc);
  sorvane::WindowConfig config = sorvane::window_config_for(args);
  config.icon = sorvane::make_window_icons(sorvane::assets::embedded_file("icon.png"));
  sf::RenderWindow window;
  open_window(window, config);
  sorvane::run_window_loop(window, std::vector<std::string>(argv, argv + argc), gpu_policy);
  return 0;
}

}  // namespace sorvane
