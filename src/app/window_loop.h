// The window framework's side of the frame loop: events, the frame's input snapshot and
// one resumption of the frame function per frame, until the window closes or the frame
// function finishes (a smoke run's end).
#pragma once

#include <string>
#include <vector>

#include "app/gpu_start_policy.h"

namespace sf {
class RenderWindow;
}

namespace sorvane {

void run_window_loop(sf::RenderWindow& window, std::vector<std::string> args,
                     const GpuStartPolicy& gpu_policy = {});

}  // namespace sorvane
