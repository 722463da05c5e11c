// Chooses the window's size from the arguments and fills the rest of the configuration.
// Only "--benchmark-scene" is looked at here; every other option is read later by the
// frame function, so a bad scene name still gets the large window and fails afterwards.
#include "app/window_config.h"

#include <algorithm>

namespace sorvane {

bool wants_benchmark_window(std::span<const std::string_view> args) {
  return std::find(args.begin(), args.end(), BENCHMARK_SCENE_OPTION) != args.end();
}

WindowConfig window_config_for(std::span<const std::string_view> args) {
  WindowConfig config;
  config.title = "sorvane";
  if (wants_benchmark_window(args)) {
    config.width = 1280;
    config.height = 800;
  } else {
    config.width = 800;
    config.height = 600;
  }
  return config;
}

}  // namespace sorvane
