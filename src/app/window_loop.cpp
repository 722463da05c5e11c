// Drives app_main from the window's event loop. Every event of a frame is folded into the
// frame's input record before the frame function runs. The view follows the window size,
// so one drawing unit stays one logical pixel after a resize (the display scale is 1 on X11).
#include "app/window_loop.h"

#include <SFML/Graphics.hpp>

#include "app/app_main.h"
#include "app/input_events.h"
#include "scenario/scenario_save.h"

namespace sorvane {

void run_window_loop(sf::RenderWindow& window, std::vector<std::string> args,
                     const GpuStartPolicy& gpu_policy) {
  AppHost host;
  host.window = &window;
  host.args = std::move(args);
  host.gpu_policy = gpu_policy;
  FrameTask task = app_main(host);
  sf::Clock clock;
  while (window.isOpen()) {
    FrameInput& in = host.input;
    begin_frame_input(in);
    sf::Event event;
    while (window.pollEvent(event)) {
      if (event.type == sf::Event::Closed) {
        window.close();
      } else if (event.type == sf::Event::Resized) {
        sf::FloatRect area(0.0f, 0.0f, static_cast<float>(event.size.width),
                           static_cast<float>(event.size.height));
        window.setView(sf::View(area));
      }
      apply_input_event(in, event);
    }
    if (!window.isOpen()) break;
    in.frame_time = clock.restart().asSeconds();
    const sf::Vector2i mouse = sf::Mouse::getPosition(window);
    in.mouse_x = static_cast<float>(mouse.x);
    in.mouse_y = static_cast<float>(mouse.y);
    const sf::Vector2u size = window.getSize();
    in.window_width = static_cast<float>(size.x);
    in.window_height = static_cast<float>(size.y);
    if (!task.resume()) break;
  }
  // A save still being written when the window closed is finished, not cut off.
  wait_for_running_saves();
}

}  // namespace sorvane
