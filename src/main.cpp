// The program's entry: picks the window size from the arguments, builds the window
// configuration with the three icons made from the embedded picture, opens the window and
// runs the frame loop until the window is closed. Everything else (options, environment,
// GPU, world) belongs to the frame function and is read inside the loop, not here.
#include <SFML/Graphics.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/icon.h"
#include "app/window_config.h"
#include "app/x11_window_icons.h"
#include "sorvane_assets.h"
#ifdef SORVANE_FRAME_FUNCTION
#include "app/window_loop.h"
#endif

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
  window.create(mode, sf::String::fromUtf8(config.title.begin(), config.title.end()),
                window_style(config), context);
  if (config.icon) {
    window.setIcon(64, 64, config.icon->big.data());
    sorvane::set_x11_window_icons(static_cast<unsigned long>(window.getSystemHandle()),
                                  *config.icon);
  }
  window.setVerticalSyncEnabled(true);
}

#ifndef SORVANE_FRAME_FUNCTION
// One pass per frame until the window closes. The view follows the window size so one
// drawing unit stays one logical pixel after a resize (the display scale is 1 on X11).
void run_frames(sf::RenderWindow& window) {
  while (window.isOpen()) {
    sf::Event event;
    while (window.pollEvent(event)) {
      if (event.type == sf::Event::Closed) {
        window.close();
      } else if (event.type == sf::Event::Resized) {
        sf::FloatRect area(0.0f, 0.0f, static_cast<float>(event.size.width),
                           static_cast<float>(event.size.height));
        window.setView(sf::View(area));
      }
    }
    if (!window.isOpen()) break;
    window.clear(sf::Color::Black);
    window.display();
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  sorvane::WindowConfig config = sorvane::window_config_for(args);
  config.icon = sorvane::make_window_icons(sorvane::assets::embedded_file("icon.png"));
  sf::RenderWindow window;
  open_window(window, config);
#ifdef SORVANE_FRAME_FUNCTION
  sorvane::run_window_loop(window, std::vector<std::string>(argv, argv + argc));
#else
  run_frames(window);
#endif
  return 0;
}
