// Drives app_main from the window's event loop. The view follows the window size, so one
// drawing unit stays one logical pixel after a resize (the display scale is 1 on X11).
#include "app/window_loop.h"

#include <SFML/Graphics.hpp>

#include "app/app_main.h"

namespace sorvane {

void run_window_loop(sf::RenderWindow& window, std::vector<std::string> args) {
  AppHost host;
  host.window = &window;
  host.args = std::move(args);
  FrameTask task = app_main(host);
  sf::Clock clock;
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
    FrameInput& in = host.input;
    in.frame_time = clock.restart().asSeconds();
    const sf::Vector2i mouse = sf::Mouse::getPosition(window);
    in.mouse_x = static_cast<float>(mouse.x);
    in.mouse_y = static_cast<float>(mouse.y);
    const sf::Vector2u size = window.getSize();
    in.window_width = static_cast<float>(size.x);
    in.window_height = static_cast<float>(size.y);
    // The button state is the whole display's: a press counts only over this window.
    const bool over_window = mouse.x >= 0 && mouse.y >= 0 && in.mouse_x < in.window_width &&
                             in.mouse_y < in.window_height;
    in.left_down = over_window && sf::Mouse::isButtonPressed(sf::Mouse::Left);
    in.right_down = over_window && sf::Mouse::isButtonPressed(sf::Mouse::Right);
    in.ctrl_down = sf::Keyboard::isKeyPressed(sf::Keyboard::LControl) ||
                   sf::Keyboard::isKeyPressed(sf::Keyboard::RControl);
    if (!task.resume()) break;
  }
}

}  // namespace sorvane
