// Chooses the window's size from the arguments and fills the rest of the configuration.
// Only "--benchmark-scene" is looked at here; every other option is read later by the
// frame function, so a bad scene name still gets the large window and fails afterwards.
#include "app/window_config.h"

#include <algorithm>
#include <string>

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

std::string without_vertical_sync_notice(std::string_view library_text) {
  constexpr std::string_view NOTICE = "Setting vertical sync not supported";
  std::string kept;
  while (!library_text.empty()) {
    const std::size_t end = library_text.find('\n');
    const std::size_t length = end == std::string_view::npos ? library_text.size() : end + 1;
    const std::string_view line = library_text.substr(0, length);
    library_text.remove_prefix(length);
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (body != NOTICE) kept += line;
  }
  return kept;
}

}  // namespace sorvane
